// A C++ program using ComBridge from another process through the COM layer's local-server proxy,
// as a softphone written against the COM API would: the bus starts the runtime's host for
// COMSessionManager (D-Bus activation); the program creates the manager by CLSID and by ProgID,
// calls it by name and by DISPID, registers a session, hands the call command a call and a contact
// of its own (read back by the server through the bus), advises a sink on the session and hears
// the headset's talk button as an event, releases everything, stops the host and sees every bus
// name of the class go.
//
// Usage: combridge-bus-client <trilloctl>
//        combridge-bus-client --table   (the host command's member table for a script's walk)
// Prints one line per failed check and "N passed, N failed"; exits non-zero on a failure.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostCommandWalk.h"
#include "Interfaces.h"
#include "TypeLibraryData.h"
#include "com/BusProcess.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "platform/com/Bus.h"
#include "platform/com/Runtime.h"

namespace {

using namespace Velmora::Com;
namespace ComBridge = Velmora::ComBridge;

using ComBridge::IID_ICOMCallEvents;
constexpr const char* kNames[] = {"Velmora.COMSessionManager", "com.velmora.Com.Clsid.C6941A5F39F4747879AB111CC72204122"};
constexpr auto kLimit = std::chrono::seconds(60);

int g_passed = 0;
int g_failed = 0;

bool Check(const std::string& what, bool condition) {
  ++(condition ? g_passed : g_failed);
  if (!condition) std::fprintf(stderr, "FAILED: %s\n", what.c_str());
  return condition;
}

std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// An object of this program's own with read-only properties by DISPID (a call or a contact the
// server reads through its getters), answering the face it stands for.
class OwnObject final : public ComObject<OwnObject, WithoutTypeInfo<IDispatch>> {
 public:
  OwnObject(const IID& face, std::map<DISPID, Variant> values) : m_face(face), m_values(std::move(values)) {}
  HRESULT QueryOther(REFIID iid, void** out) {
    if (iid != m_face) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, std::uint32_t count, LCID, DISPID* ids) override {
    for (std::uint32_t i = 0; ids != nullptr && i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT Invoke(DISPID member, REFIID, LCID, std::uint16_t flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                 std::uint32_t*) override {
    const auto found = m_values.find(member);
    if (found == m_values.end() || (flags & DISPATCH_PROPERTYGET) == 0) return DISP_E_MEMBERNOTFOUND;
    ++m_reads;
    return result != nullptr ? VariantCopy(result, &found->second) : S_OK;
  }
  int Reads() const { return m_reads; }

 private:
  IID m_face;
  std::map<DISPID, Variant> m_values;
  std::atomic<int> m_reads{0};
};

ComPtr<IDispatch> Object(const Variant& value) { return value.vt == VT_DISPATCH ? ComPtr<IDispatch>(value.pdispVal) : nullptr; }

Variant Get(IDispatch* object, std::u16string_view name) {
  Variant value;
  const HRESULT hr = InvokeByName(object, name, DISPATCH_PROPERTYGET, {}, &value);
  Check("get " + Velmora::Platform::ToUtf8(std::u16string(name)) + ": " + Hex(hr), hr == S_OK);
  return value;
}

// trilloctl <words>: its reply, "" when it failed.
std::string Control(const std::string& trilloctl, const std::string& words) {
  FILE* pipe = popen((trilloctl + " " + words + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return {};
  std::string reply;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) reply += buffer;
  const int status = pclose(pipe);
  Check("trilloctl " + words + ": " + reply, status == 0);
  return status == 0 ? reply : std::string();
}

template <class Condition>
bool WaitFor(Condition done) {
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One command on the runtime's control socket (as trilloctl sends it): the reply's detail after
// "OK ", or nullopt-like "ERROR" text checked by the caller.
class ControlSocket {
 public:
  ControlSocket() {
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = Velmora::Platform::RunFolder() + "/trillo-control";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~ControlSocket() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Open() const { return m_fd >= 0; }
  std::string Send(const std::string& line) {
    const std::string out = line + "\n";
    for (std::size_t sent = 0; sent < out.size();) {
      const ssize_t n = write(m_fd, out.data() + sent, out.size() - sent);
      if (n <= 0) return "ERROR write";
      sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    for (;;) {
      const std::size_t end = m_buffer.find('\n');
      if (end != std::string::npos) {
        reply = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return reply;
      }
      char chunk[4096];
      const ssize_t n = read(m_fd, chunk, sizeof chunk);
      if (n <= 0) return "ERROR read";
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int m_fd = -1;
  std::string m_buffer;
};

// A JSON list of texts, as hostcalls answers it.
std::vector<std::string> TextsOf(const std::string& json) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '"') continue;
    std::string text;
    for (++i; i < json.size() && json[i] != '"'; ++i) {
      if (json[i] == '\\' && i + 1 < json.size()) ++i;
      text.push_back(json[i]);
    }
    texts.push_back(text);
  }
  return texts;
}

// The host command's seven faces, known here as dispinterfaces (a proxy stands for each by DISPID).
void RegisterHostFaces() {
  static std::vector<DispInterface> faces;
  for (int face = 0; face < ComBridge::kHostFaceCount; ++face) {
    faces.push_back(ComBridge::HostFaceTable(static_cast<ComBridge::HostFace>(face)));
    faces.back().dispatchOnly = true;
  }
  for (const DispInterface& face : faces) RegisterDispInterface(face);
  // The second faces of the call-manager state and the call information too.
  static std::vector<DispInterface> seconds;
  for (const char* name : {"ICOMCallManagerStateExt", "ICOMCallInfoExt"}) {
    seconds.push_back(ComBridge::DispatchTable(name));
    seconds.back().dispatchOnly = true;
  }
  for (const DispInterface& face : seconds) RegisterDispInterface(face);
}

// Every member of every host-command face, from the member table, through this process's proxies
// against the simulated device's record: the walk the in-process test takes.
void WalkHostCommand(IDispatch* session) {
  ControlSocket control;
  if (!Check("the control socket", control.Open())) return;
  const std::string base = control.Send("attach base");
  if (!Check("a base attached: " + base, base.rfind("OK ", 0) == 0)) return;
  const std::string activated = control.Send("activate " + base.substr(3));
  Check("the base active: " + activated, activated.rfind("OK", 0) == 0);
  Variant device;
  HRESULT hr = InvokeByName(session, u"GetActiveDevice", DISPATCH_METHOD, {}, &device);
  ComPtr<IDispatch> host = Object(device) ? Object(Get(Object(device).Get(), u"HostCommand")) : nullptr;
  if (!Check("the base's host command: " + Hex(hr), hr == S_OK && host)) return;
  ComBridge::HostWalk::DeviceRecord record;
  record.script = [&](const std::string& operation, int result, const std::vector<long long>& outs, int times, const char* text) {
    std::string line = "hostanswer - " + operation + " " + std::to_string(result);
    if (!outs.empty()) {
      line += " outs=";
      for (std::size_t i = 0; i < outs.size(); ++i) line += (i == 0 ? "" : ",") + std::to_string(outs[i]);
    }
    if (text != nullptr) line += std::string(" text=") + text;
    line += " times=" + std::to_string(times);
    const std::string reply = control.Send(line);
    Check(line + ": " + reply, reply.rfind("OK", 0) == 0);
  };
  record.calls = [&] {
    const std::string reply = control.Send("hostcalls - clear");
    Check("hostcalls: " + reply, reply.rfind("OK", 0) == 0);
    return TextsOf(reply.size() > 3 ? reply.substr(3) : std::string());
  };
  std::map<int, ComPtr<IDispatch>> faces;
  ComBridge::HostWalk::WalkEveryMember(
      [&](ComBridge::HostFace face) {
        ComPtr<IDispatch>& found = faces[static_cast<int>(face)];
        if (!found) {
          const HRESULT qi = host->QueryInterface(ComBridge::HostWalk::FaceIid(face), found.PutVoid());
          Check(std::string("the face ") + ComBridge::HostFaceName(face) + ": " + Hex(qi), qi == S_OK);
        }
        return found;
      },
      record, [](bool ok, const std::string& what) { Check("across processes, " + what, ok); });
  // A DISPID of one face never runs another face's member: put DISPID 1 on the device settings
  // (VOIPRing) is not the host command's SetRing.
  record.calls();
  record.script("setVOIPRing", 0, {}, 1, nullptr);
  hr = InvokeDispatch(faces[static_cast<int>(ComBridge::HostFace::DeviceSettings)].Get(), 1, DISPATCH_PROPERTYPUT, {Variant::Int32(2)});
  const std::vector<std::string> calls = record.calls();
  Check("VOIPRing by DISPID: " + Hex(hr) + (calls.empty() ? std::string() : " " + calls.front()),
        hr == S_OK && calls == std::vector<std::string>{"setVOIPRing 2"});
  control.Send("hostanswer - off");
}

int Run(const std::string& trilloctl) {
  const CLSID kSessionManager = ComBridge::FindCoclass("COMSessionManager")->clsid;
  if (!Check("on a session bus", Bus::Available())) return 1;
  Check("nothing runs before the first client", Bus::NameOwner(kNames[0]).empty());

  // By CLSID and by ProgID: one host serves both.
  ComPtr<IDispatch> manager, byProgId;
  HRESULT hr = CoCreateInstance(kSessionManager, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, manager.PutVoid());
  if (!Check("created by CLSID: " + Hex(hr), hr == S_OK && manager)) return 1;
  const std::string host = Bus::NameOwner(kNames[0]);
  Check("the host owns both names", !host.empty() && host != Bus::UniqueName() && Bus::NameOwner(kNames[1]) == host);
  CLSID clsid{};
  hr = CLSIDFromProgID(u"Velmora.COMSessionManager", &clsid);
  Check("the ProgID names the class: " + Hex(hr), hr == S_OK && clsid == kSessionManager);
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, byProgId.PutVoid());
  Check("created by ProgID: " + Hex(hr), hr == S_OK && byProgId);

  // By DISPID: the call-manager state (DISPID 4); a wrong argument type is refused.
  Variant state;
  hr = InvokeDispatch(manager.Get(), 4, DISPATCH_PROPERTYGET, {}, &state);
  Check("CallManagerState by DISPID: " + Hex(hr), hr == S_OK && Object(state));
  hr = InvokeDispatch(manager.Get(), 2, DISPATCH_METHOD, {Variant::Int32(1)});
  Check("a wrong argument type: " + Hex(hr), hr == DISP_E_TYPEMISMATCH);

  // By name: a session and its call command.
  Control(trilloctl, "attach usb");
  Variant holder;
  Variant session;
  session.vt = VT_BYREF | VT_VARIANT;
  session.pvarVal = &holder;
  hr = InvokeByName(byProgId.Get(), u"Register", DISPATCH_METHOD, {Variant::Text(u"CppSoftphone"), session});
  session.vt = VT_EMPTY;
  ComPtr<IDispatch> mine = Object(holder);
  if (!Check("Register by name: " + Hex(hr), hr == S_OK && mine)) return 1;
  Check("the session's name", Get(mine.Get(), u"PluginName").TextValue() == u"CppSoftphone");
  Variant commandValue;
  hr = InvokeByName(mine.Get(), u"GetCallCommand", DISPATCH_METHOD, {}, &commandValue);
  ComPtr<IDispatch> command = Object(commandValue);
  if (!Check("GetCallCommand: " + Hex(hr), hr == S_OK && command)) return 1;

  // A sink of this program on the session.
  std::mutex lock;
  std::condition_variable heard;
  std::vector<std::pair<DISPID, ComPtr<IDispatch>>> events;
  auto sink = DispatchSink::Make(IID_ICOMCallEvents);
  for (DISPID id : {1, 2}) {
    sink->On(id, [&, id](std::vector<Variant>& args) {
      std::lock_guard<std::mutex> guard(lock);
      events.emplace_back(id, args.empty() ? nullptr : Object(args[0]));
      heard.notify_all();
      return S_OK;
    });
  }
  DWORD cookie = 0;
  hr = AdviseSink(mine.Get(), IID_ICOMCallEvents, static_cast<IDispatch*>(sink.Get()), &cookie);
  Check("advised: " + Hex(hr), hr == S_OK && cookie != 0);

  // A call and a contact of this program's own, read back by the server.
  auto call = OwnObject::Make(ComBridge::ICOMCall::kIid, std::map<DISPID, Variant>{{1, Variant::Int32(7)}, {2, Variant::Int32(0)}, {3, Variant::Bool(false)}});
  auto contact = OwnObject::Make(ComBridge::ICOMContact::kIid, std::map<DISPID, Variant>{{1, Variant::Text(u"Ada Cpp")}, {2, Variant::Text(u"")},
                                                                          {3, Variant::Int32(0)}, {5, Variant::Text(u"555 0142")}});
  hr = InvokeByName(command.Get(), u"IncomingCall", DISPATCH_METHOD,
                    {Variant::Dispatch(static_cast<IDispatch*>(call.Get())), Variant::Dispatch(static_cast<IDispatch*>(contact.Get())),
                     Variant::Int32(0), Variant::Int32(1)});
  Check("IncomingCall with objects of its own: " + Hex(hr), hr == S_OK);
  Check("the server read the call and the contact", call->Reads() > 0 && contact->Reads() > 0);
  const std::string calls = Control(trilloctl, "calls");
  Check("the runtime's call: " + calls, calls.find("\"callId\":7") != std::string::npos && calls.find("Ada Cpp") != std::string::npos &&
                                            calls.find("555 0142") != std::string::npos);

  // The headset's talk button: the sink hears the request with its argument object.
  Control(trilloctl, "press - talk");
  std::pair<DISPID, ComPtr<IDispatch>> event;
  {
    std::unique_lock<std::mutex> guard(lock);
    if (heard.wait_for(guard, kLimit, [&] { return !events.empty(); })) event = events.front();
  }
  Check("heard onCallStateChanged", event.first == 2 && event.second);
  if (event.second) {
    Check("the call state is accept", Get(event.second.Get(), u"CallState").lVal == 1);
    ComPtr<IDispatch> eventCall = Object(Get(event.second.Get(), u"call"));
    Check("the event's call", eventCall && Get(eventCall.Get(), u"Id").lVal == 7);
    Check("the event's source", Get(event.second.Get(), u"CallSource").TextValue() == u"CppSoftphone");
  }
  event = {};
  {
    std::lock_guard<std::mutex> guard(lock);
    events.clear();
  }

  // The call-manager state's second face finds the call by its id; the call information's
  // second face answers its own DISPIDs (5 on, which the first face does not have).
  ComPtr<IDispatch> managerState = Object(Get(byProgId.Get(), u"CallManagerState"));
  ComPtr<IDispatch> stateExt, infoExt;
  hr = managerState ? managerState->QueryInterface(ComBridge::ICOMCallManagerStateExt::kIid, stateExt.PutVoid()) : E_POINTER;
  if (Check("ICOMCallManagerStateExt: " + Hex(hr), hr == S_OK)) {
    Variant info;
    hr = InvokeByName(stateExt.Get(), u"GetCallById", DISPATCH_METHOD, {Variant::Int32(7)}, &info);
    Check("GetCallById(7): " + Hex(hr), hr == S_OK && Object(info));
    if (Object(info)) {
      Check("the call's id", Get(Object(info).Get(), u"CallId").lVal == 7);
      hr = Object(info)->QueryInterface(ComBridge::ICOMCallInfoExt::kIid, infoExt.PutVoid());
      Check("ICOMCallInfoExt: " + Hex(hr), hr == S_OK);
      if (infoExt) {
        // As in the runtime's process: the runtime's call keeps no ringing duration (E_FAIL from
        // the member), and the first face has no DISPID 5.
        hr = InvokeDispatch(infoExt.Get(), 5, DISPATCH_PROPERTYGET, {});
        Check("RingingDuration by DISPID on its face: " + Hex(hr), hr == E_FAIL);
        hr = InvokeDispatch(Object(info).Get(), 5, DISPATCH_PROPERTYGET, {});
        Check("DISPID 5 on the first face: " + Hex(hr), hr == DISP_E_MEMBERNOTFOUND);
      }
    }
  }
  infoExt.Reset();
  stateExt.Reset();
  managerState.Reset();

  // Every member of the host command, as in the runtime's process.
  WalkHostCommand(mine.Get());

  // The end: the call, the sink, the session, the objects.
  hr = InvokeByName(command.Get(), u"TerminateCall", DISPATCH_METHOD, {Variant::Dispatch(static_cast<IDispatch*>(call.Get()))});
  Check("TerminateCall: " + Hex(hr), hr == S_OK);
  Check("unadvised", UnadviseSink(mine.Get(), IID_ICOMCallEvents, cookie) == S_OK);
  hr = InvokeByName(byProgId.Get(), u"Unregister", DISPATCH_METHOD, {Variant::Dispatch(mine.Get())});
  Check("Unregister: " + Hex(hr), hr == S_OK);
  command.Reset();
  mine.Reset();
  state = Variant();
  byProgId.Reset();
  manager.Reset();
  Check("nothing of this program is served any more", WaitFor([] { return Bus::ExportedObjectCount() == 0; }));

  // The host stops (ComBridge's exit revokes the class objects): every name of the class goes.
  const pid_t pid = Velmora::Testing::BusNameProcess(host);
  if (!Check("the host's process", pid != 0 && kill(pid, SIGTERM) == 0)) return 1;
  Check("every name of the class gone after exit",
        WaitFor([] { return Bus::NameOwner(kNames[0]).empty() && Bus::NameOwner(kNames[1]).empty(); }));
  Check("the host ended", WaitFor([&] { return kill(pid, 0) != 0; }));
  return 0;
}

}  // namespace

// The member table for a script's walk, one member a line, tab-separated: the face, the kind (1
// method, 2 get, 4 put), the name, the runtime operation, the line the device writes down for the
// sample call, whether the read value is checked and the value wanted, then the sample arguments
// of the walk as <type>:<value> (i, q, b, s; ay in hex for a byte array or a record's bytes).
void PrintTable() {
  using namespace ComBridge::HostWalk;
  for (const HostMember& row : HostMembers()) {
    const bool checked = !row.custom && row.member.kind == DISPATCH_PROPERTYGET;
    const std::int32_t wanted = row.conversion == Conversion::Bool ? VARIANT_TRUE : row.conversion == Conversion::Enum ? Convert(row.converter, 2) : 2;
    std::string line = std::string(ComBridge::HostFaceName(row.face)) + "\t" + std::to_string(row.member.kind) + "\t" + row.member.name + "\t" +
                       row.operation + "\t" + (row.custom ? CustomLines().at(row.operation) : CommonLine(row)) + "\t" +
                       (checked ? std::to_string(wanted) : std::string("-"));
    for (const auto& param : row.member.params) {
      if ((param.type & VT_BYREF) != 0) continue;
      const Variant sample = SampleArgument(row, param.type);
      if (sample.vt == VT_BOOL) {
        line += "\tb:1";
      } else if (sample.vt == VT_UI2) {
        line += "\tq:" + std::to_string(sample.uiVal);
      } else if (sample.vt == VT_BSTR) {
        line += "\ts:" + Velmora::Platform::ToUtf8(sample.TextValue());
      } else if (sample.vt == (VT_ARRAY | VT_UI1)) {
        line += "\tay:";
        for (std::uint8_t byte : BytesOf(sample)) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", byte);
          line += hex;
        }
      } else {
        line += "\ti:" + std::to_string(sample.lVal);
      }
    }
    std::printf("%s\n", line.c_str());
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--table") {
    PrintTable();
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: combridge-bus-client <trilloctl>\n");
    return 2;
  }
  RegisterHostFaces();  // before the library's own tables, which register the faces as dual
  ComBridge::RegisterTables();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  Run(argv[1]);
  CoUninitialize();
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
