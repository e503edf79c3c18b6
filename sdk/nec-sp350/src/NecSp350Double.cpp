// libNecSp350.so: the SP350 softphone's automation object as an in-process COM server, loaded into
// a host beside the plug-ins (`trillohost --load`). It serves the softphone's class through
// DllGetClassObject once `nec install` has registered it, records every call the plug-in makes,
// answers Initialize with the scripted initialisation event, fires the softphone's events in the
// apartment that created the object, and is driven through the control command `nec` (README.md).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "inproc_double/DoubleSupport.h"
#include "nec_sp350/NecSp350Api.h"
#include "platform/Text.h"
#include "platform/com/Runtime.h"
#include "trillo_sim/HostCommands.h"

extern "C" Velmora::Com::HRESULT DllCanUnloadNow();

namespace NecSp350 {
namespace {

using namespace Velmora::Com;

class SoftphoneObject;

struct World {
  std::mutex lock;
  std::string initAnswer = "ok";  // ok, fail or never
  InprocDouble::RequestLog requests;
  InprocDouble::LiveObjects<SoftphoneObject> objects;
};

World& TheWorld() {
  static World* world = new World;  // outlives every object and command
  return *world;
}

std::string Text(BSTR text) { return Velmora::Platform::ToUtf8(BstrView(text)); }

class SoftphoneObject final
    : public ComObject<SoftphoneObject, DispatchImpl<SoftphoneObject, ISp30Interface>, ConnectionPointContainerImpl<SoftphoneObject>> {
 public:
  // Its caller uses the vtable: late-bound calls find no member.
  static const DispInterface& Description() {
    static const DispInterface description{"ISp30Interface", ISp30Interface::kIid, {}, "NecSp350"};
    return description;
  }
  static const DispatchMap<SoftphoneObject>& Handlers() {
    static const DispatchMap<SoftphoneObject> handlers;
    return handlers;
  }

  SoftphoneObject() : m_apartment(InprocDouble::CreatingApartment()), m_events(&AddConnectionPoint(kEventsIid)) {
    TheWorld().objects.Add(this);
  }
  ~SoftphoneObject() override { TheWorld().objects.Remove(this); }

  HRESULT Start(std::int32_t* result) override { return Note("Start", result); }
  HRESULT End(std::int32_t* result) override { return Note("End", result); }
  HRESULT Initialize(std::int32_t* result) override {
    std::string answer;
    {
      std::lock_guard<std::mutex> guard(TheWorld().lock);
      answer = TheWorld().initAnswer;
    }
    // The softphone answers later, with its initialisation event.
    if (answer != "never") Fire(kOnInitResponse, {Variant::Int32(answer == "ok" ? 1 : 0)});
    return Note("Initialize", result);
  }
  HRESULT DialCall(BSTR number, std::int32_t* result) override { return Note("DialCall " + Text(number), result); }
  HRESULT DropCall(std::int32_t* result) override { return Note("DropCall", result); }
  HRESULT HoldCall(std::int32_t* result) override { return Note("HoldCall", result); }
  HRESULT RetrieveCall(std::int32_t* result) override { return Note("RetrieveCall", result); }
  HRESULT SendDigits(BSTR digits, std::int32_t* result) override { return Note("SendDigits " + Text(digits), result); }
  HRESULT PushVariableFuncBtn(std::int32_t type, BSTR code, std::int32_t* result) override {
    return Note("PushVariableFuncBtn " + std::to_string(type) + " " + Text(code), result);
  }
  HRESULT GetCallerInfo(std::int32_t line, std::int32_t* result) override {
    return Note("GetCallerInfo " + std::to_string(line), result);
  }
  HRESULT GetLineStatus(std::int32_t line, std::int32_t* result) override {
    return Note("GetLineStatus " + std::to_string(line), result);
  }
  HRESULT SetSendVolume(BSTR volume, std::int32_t* result) override { return Note("SetSendVolume " + Text(volume), result); }

  // Fires in the object's apartment, the softphone's interface first.
  bool Fire(DISPID id, std::vector<Variant> args) {
    args.insert(args.begin(), Variant::Dispatch(static_cast<IDispatch*>(static_cast<ISp30Interface*>(this))));
    return InprocDouble::FireInApartment(this, m_apartment, m_events, id, std::move(args));
  }
  std::size_t Sinks() const { return m_events->ConnectionCount(); }

 private:
  static HRESULT Note(const std::string& request, std::int32_t* result) {
    TheWorld().requests.Add(request);
    if (result == nullptr) return E_POINTER;
    *result = 0;
    return S_OK;
  }

  std::uint32_t m_apartment;
  ConnectionPoint* m_events;
};

// ---- the control command ----------------------------------------------------------------------

const char kUsage[] =
    "nec install [machine|user] | uninstall | init ok|fail|never | event line <state> <line> | "
    "event command <command> <result> <line> | event string <command> <result> <data> | event cid <number> <line> | "
    "event init <result> | event end <result> | event tone <kind> | requests | clearrequests | waitrequest <text> [<ms>] | state";

struct EventShape {
  const char* name;
  DISPID id;
  const char* arguments;  // n a number, t a text
};
const EventShape kEvents[] = {
    {"line", kOnLineStatusChange, "nn"}, {"command", kOnCommandResponse, "nnn"}, {"tone", kOnToneChange, "n"},
    {"init", kOnInitResponse, "n"},      {"cid", kOnCidNotify, "tn"},          {"end", kOnEndNotify, "n"},
    {"string", kOnCommandResponseString, "nnt"},
};

bool FireEvent(const std::vector<std::string>& words, std::string* reply) {
  const EventShape* shape = nullptr;
  for (const EventShape& known : kEvents) {
    if (words[2] == known.name) shape = &known;
  }
  if (shape == nullptr) return (*reply = "unknown event " + words[2], false);
  const std::string arguments = shape->arguments;
  if (words.size() != 3 + arguments.size()) {
    return (*reply = "event " + words[2] + " takes " + std::to_string(arguments.size()) + " values", false);
  }
  std::vector<Variant> args;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    long long number = 0;
    if (arguments[i] == 't') {
      args.push_back(Variant::Text(Velmora::Platform::ToUtf16(words[3 + i])));
    } else if (InprocDouble::Number(words[3 + i], INT32_MIN, INT32_MAX, &number)) {
      args.push_back(Variant::Int32(static_cast<std::int32_t>(number)));
    } else {
      return (*reply = "value " + words[3 + i] + " must be a 32-bit number", false);
    }
  }
  const ComPtr<SoftphoneObject> target = TheWorld().objects.Newest();
  if (!target) return (*reply = "no softphone object exists", false);
  if (!target->Fire(shape->id, std::move(args))) return (*reply = "the softphone object's apartment is gone", false);
  return true;
}

bool Run(const std::vector<std::string>& words, std::string* reply) {
  World& world = TheWorld();
  const std::string what = words.size() > 1 ? words[1] : "";
  bool ok = false;
  if (InprocDouble::RequestCommand(world.requests, words, reply, &ok) ||
      InprocDouble::InstallCommand(kClsid, reinterpret_cast<const void*>(&DllCanUnloadNow), u"Apartment", words, reply, &ok)) {
    return ok;
  }
  if (what == "init" && words.size() == 3 && (words[2] == "ok" || words[2] == "fail" || words[2] == "never")) {
    std::lock_guard<std::mutex> guard(world.lock);
    world.initAnswer = words[2];
    return true;
  }
  if (what == "event" && words.size() >= 3) return FireEvent(words, reply);
  if (what == "state" && words.size() == 2) {
    *reply = world.objects.Describe();
    return true;
  }
  *reply = std::string("usage: ") + kUsage;
  return false;
}

TrilloSim::HostCommand g_command("nec", kUsage, &Run);

}  // namespace
}  // namespace NecSp350

extern "C" {

__attribute__((visibility("default"))) Velmora::Com::HRESULT DllGetClassObject(Velmora::Com::REFCLSID clsid,
                                                                              Velmora::Com::REFIID iid, void** out) {
  return InprocDouble::ClassObject<NecSp350::SoftphoneObject>(NecSp350::kClsid, clsid, iid, out);
}

__attribute__((visibility("default"))) Velmora::Com::HRESULT DllCanUnloadNow() {
  return Velmora::Com::ModuleLockCount() == 0 ? Velmora::Com::S_OK : Velmora::Com::S_FALSE;
}

}  // extern "C"
