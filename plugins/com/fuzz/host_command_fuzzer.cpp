// Drives the host command object's members, row by row of its member table, with VARIANT
// arguments of any type and shape a client could pass (numbers, flags, texts including null,
// byte and 16-bit arrays of any length and bounds, two-dimensional arrays, out references or
// none) while the simulated device answers each operation as the input scripts it (any result,
// any out values, counts beyond the buffers). Every call must answer an HRESULT, write its out
// values only on success, and never crash.
//
// ComBridge runs in this process on the simulated runtime, as the runtime's host loads it, with
// every folder of the system moved to a scratch folder and no session bus.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "HostCommandTable.h"
#include "platform/com/Runtime.h"
#include "trillo/Exports.h"
#include "trillo/PluginExports.h"
#include "trillo_sim/Control.h"

using namespace Velmora::Com;
using Velmora::ComBridge::HostMember;
using Velmora::ComBridge::HostMembers;

namespace {

const IID kFaces[] = {MakeGuid("E0297419-31FA-4D32-ABD9-9DF0060DA40B"), MakeGuid("055CD687-A242-4BC2-BC48-107114586455"),
                      MakeGuid("945EB89D-4C5B-4397-8373-D3AC482D1E8D"), MakeGuid("C0951795-9697-4B7D-BA3F-F4B744C2102B"),
                      MakeGuid("AA74CF53-10A3-46F4-9F66-E62746865000"), MakeGuid("E7CCC8DB-AC17-4E8D-8345-E9B382B1E957"),
                      MakeGuid("F9B8B405-651F-499E-A9A7-08472973E900")};

std::string g_scratch;
std::string g_device;
ComPtr<IDispatch> g_faces[7];
std::vector<ComPtr<IDispatch>> g_kept;  // the session manager, session and device
void* g_library = nullptr;
IPlugin* g_plugin = nullptr;

// At exit: the objects go, the plug-in exits, the runtime stops and the scratch folder goes.
void Leave() {
  for (ComPtr<IDispatch>& face : g_faces) face.Reset();
  g_kept.clear();
  if (g_plugin != nullptr) g_plugin->exit();
  if (g_library != nullptr) reinterpret_cast<ReleasePluginFunction>(dlsym(g_library, kReleasePluginName))();
  CoUninitialize();
  ShutDownTrilloRuntime();
  StopLogger();
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch, ignored);
}

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  __builtin_trap();
}

// The input, read a byte or a few at a time (zeros once it runs out).
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
  std::uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  std::int32_t Int() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
    return static_cast<std::int32_t>(value);
  }

 private:
  const std::uint8_t* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

Variant Array(VARTYPE type, std::uint32_t dims, std::uint32_t count, std::int32_t lowerBound, Input& in) {
  SAFEARRAYBOUND bounds[2] = {{count, lowerBound}, {2, 0}};
  SAFEARRAY* array = SafeArrayCreate(type, dims, bounds);
  if (array == nullptr) return Variant();
  void* data = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(array, &data))) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    const std::size_t total = static_cast<std::size_t>(count) * (dims == 2 ? 2 : 1) * SafeArrayGetElemsize(array);
    for (std::size_t i = 0; i < total; ++i) bytes[i] = in.Byte();
    SafeArrayUnaccessData(array);
  }
  return Variant::Array(array);
}

Variant Argument(Input& in) {
  switch (in.Byte() % 12) {
    case 0: return Variant();
    case 1: return Variant::Int32(in.Int());
    case 2: {
      Variant flag;
      flag.vt = VT_BOOL;
      flag.boolVal = static_cast<VARIANT_BOOL>(in.Int());
      return flag;
    }
    case 3: return Variant::UInt16(static_cast<std::uint16_t>(in.Int()));
    case 4: {
      std::u16string text(in.Byte() % 40, u'0');
      for (char16_t& unit : text) unit = static_cast<char16_t>(in.Byte() | (in.Byte() << 8));
      return Variant::Text(text);
    }
    case 5: {
      Variant null;
      null.vt = VT_BSTR;
      null.bstrVal = nullptr;
      return null;
    }
    case 6: return Array(VT_UI1, 1, static_cast<std::uint32_t>(in.Byte()) * 2, in.Byte() % 8, in);
    case 7: return Array(VT_UI1, 1, 4, 0, in);
    case 8: return Array(VT_UI1, 1, 20, 0, in);
    case 9: return Array(VT_UI2, 1, in.Byte() % 16, 0, in);
    case 10: return Array(VT_UI1, 2, in.Byte() % 8, 0, in);
    default: return Variant::Double(static_cast<double>(in.Int()));
  }
}

void Setup() {
  const char* parent = std::getenv("VLM_TEST_SCRATCH");
  std::string pattern = std::string(parent != nullptr && parent[0] == '/' ? parent : "/tmp") + "/vlm-fuzz-hostcommand.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot create the scratch folder");
  g_scratch = pattern;
  for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "VLM_COMMON_APPDATA", "VLM_RUN_DIR",
                               "VLM_REGISTRY_ROOT", "VLM_DBUS_SERVICE_DIR", "TMPDIR"}) {
    const std::string path = g_scratch + "/" + variable;
    ::mkdir(path.c_str(), 0700);
    ::setenv(variable, path.c_str(), 1);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + g_scratch + "/no-bus").c_str(), 1);
  if (InitLogger(0, 0, 0, 0, 1) != 0 || InitTrilloRuntime() != 0) Fail("the runtime does not start");
  TrilloSim::Control* control = TrilloSimControl();
  TrilloSim::DeviceSpec spec;
  spec.kind = TrilloSim::DeviceKind::BaseHeadset;
  if (!control->AttachDevice(spec, &g_device).ok || !control->SetActiveDevice(g_device).ok) Fail("no device");
  ISessionManager* manager = nullptr;
  ISessionManagerInt* host = nullptr;
  getSessionManager(&manager);
  getSessionManagerInt(&host);
  g_library = dlopen(VLM_COMBRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (g_library == nullptr) Fail("ComBridge does not load");
  reinterpret_cast<GetPluginFunction>(dlsym(g_library, kGetPluginName))(nullptr, &g_plugin);
  if (g_plugin == nullptr || g_plugin->init(manager, host) != 0) Fail("ComBridge does not start");
  reinterpret_cast<int (*)(int)>(dlsym(g_library, "VlmComBridgeDrain"))(20000);
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComPtr<IDispatch> sessions;
  if (FAILED(CoCreateInstance(MakeGuid("6941A5F3-9F47-4787-9AB1-11CC72204122"), nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid,
                              sessions.PutVoid()))) {
    Fail("no session manager");
  }
  Variant holder, session, device, command;
  Variant reference;
  reference.vt = VT_BYREF | VT_VARIANT;
  reference.pvarVal = &holder;
  if (FAILED(InvokeByName(sessions.Get(), u"Register", DISPATCH_METHOD, {Variant::Text(u"Fuzzer"), reference})) || holder.vt != VT_DISPATCH ||
      FAILED(InvokeByName(holder.pdispVal, u"GetActiveDevice", DISPATCH_METHOD, {}, &device)) || device.vt != VT_DISPATCH ||
      FAILED(InvokeByName(device.pdispVal, u"HostCommand", DISPATCH_PROPERTYGET, {}, &command)) || command.vt != VT_DISPATCH) {
    Fail("no host command");
  }
  for (int i = 0; i < 7; ++i) {
    if (FAILED(command.pdispVal->QueryInterface(kFaces[i], g_faces[i].PutVoid()))) Fail("a face is missing");
  }
  // The session manager, session and device stay until the end.
  g_kept = {sessions, ComPtr<IDispatch>(holder.pdispVal), ComPtr<IDispatch>(device.pdispVal)};
  std::atexit(Leave);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const auto& rows = HostMembers();
  const HostMember& row = rows[in.Byte() % rows.size()];
  TrilloSim::Control& control = *TrilloSimControl();

  // The device's answer to the operation: a result, out values (counts beyond any buffer among
  // them), a text; or its own behaviour.
  static const int kResults[] = {0, 3, 5, 6, 1, -1};
  const std::uint8_t how = in.Byte();
  if (how % 4 != 0) {
    TrilloSim::HostAnswer answer;
    answer.result = kResults[how % 6];
    for (int i = in.Byte() % 12; i > 0; --i) answer.outs.push_back(in.Int());
    answer.hasText = (how & 0x40) != 0;
    answer.text = "scripted";
    answer.times = 1 + in.Byte() % 7;
    control.ScriptHostAnswer(g_device, row.operation, answer);
  }

  // The arguments as the member declares them, or not: a byte decides.
  const bool shaped = (in.Byte() & 1) != 0;
  std::vector<Variant> holders(row.member.params.size() + 2, Variant::Int32(42));
  std::vector<Variant> args;
  const std::size_t count = shaped ? row.member.params.size() : in.Byte() % 4;
  for (std::size_t i = 0; i < count; ++i) {
    const bool out = i < row.member.params.size() && (row.member.params[i].type & VT_BYREF) != 0;
    if (out && (in.Byte() & 3) != 0) {
      Variant reference;
      reference.vt = VT_BYREF | VT_VARIANT;
      reference.pvarVal = &holders[i];
      args.push_back(reference);
    } else {
      args.push_back(Argument(in));
    }
  }
  Variant result = Variant::Int32(42);
  const std::uint16_t flags = (in.Byte() & 7) == 0 ? static_cast<std::uint16_t>(1 + in.Byte() % 4) : row.member.kind;
  const HRESULT hr = InvokeDispatch(g_faces[static_cast<int>(row.face)].Get(), row.member.id, flags, args, &result);
  if (FAILED(hr)) {
    if (result.vt != VT_I4 || result.lVal != 42) Fail("a failed member wrote its result");
    for (const Variant& holder : holders) {
      if (holder.vt != VT_I4 || holder.lVal != 42) Fail("a failed member wrote an out value");
    }
  }
  control.ClearHostAnswers(g_device);
  std::vector<std::string> calls;
  control.HostCalls(g_device, true, &calls);
  return 0;
}
