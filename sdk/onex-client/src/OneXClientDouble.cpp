// libOneXClient.so: the one-X client's automation object as an in-process COM server, loaded into
// a host beside the plug-ins (`trillohost --load`). It serves the client's class through
// DllGetClassObject once `onex install` has registered it, records every call the plug-ins make,
// fires the client's events in the apartment that created the object, and is driven through the
// control command `onex` (README.md).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "inproc_double/DoubleSupport.h"
#include "onex_client/OneXClientApi.h"
#include "platform/Text.h"
#include "platform/com/Runtime.h"
#include "trillo_sim/HostCommands.h"

extern "C" Velmora::Com::HRESULT DllCanUnloadNow();

namespace OneX {
namespace {

using namespace Velmora::Com;

class ClientObject;

// What the double knows: the live objects, the calls received, the scripted Register answers.
struct World {
  std::mutex lock;
  InprocDouble::LiveObjects<ClientObject> objects;
  int registerFailures = 0;  // the next Register calls that fail (-1: every one)
  int registered = 0;        // Register minus Unregister calls that succeeded
  InprocDouble::RequestLog requests;

  void Add(const std::string& request) { requests.Add(request); }
};

World& TheWorld() {
  static World* world = new World;  // outlives every object and command
  return *world;
}

class ClientObject final
    : public ComObject<ClientObject, DispatchImpl<ClientObject, IAvayaHeadsetInterface>, ConnectionPointContainerImpl<ClientObject>> {
 public:
  // Its callers use the vtable: late-bound calls find no member.
  static const DispInterface& Description() {
    static const DispInterface description{"IAvayaHeadsetInterface", IAvayaHeadsetInterface::kIid, {}, "OneX"};
    return description;
  }
  static const DispatchMap<ClientObject>& Handlers() {
    static const DispatchMap<ClientObject> handlers;
    return handlers;
  }

  ClientObject() : m_apartment(InprocDouble::CreatingApartment()), m_events(&AddConnectionPoint(kEventsIid)) {
    TheWorld().objects.Add(this);
  }
  ~ClientObject() override { TheWorld().objects.Remove(this); }

  HRESULT Register() override {
    World& world = TheWorld();
    bool fail = false;
    {
      std::lock_guard<std::mutex> guard(world.lock);
      fail = world.registerFailures != 0;
      if (world.registerFailures > 0) --world.registerFailures;
      if (!fail) ++world.registered;
    }
    world.Add(fail ? "Register refused" : "Register");
    return fail ? E_FAIL : S_OK;
  }
  HRESULT Unregister() override {
    {
      std::lock_guard<std::mutex> guard(TheWorld().lock);
      if (TheWorld().registered > 0) --TheWorld().registered;
    }
    TheWorld().Add("Unregister");
    return S_OK;
  }
  HRESULT MakeCall(const char16_t* number, std::int32_t* result) override {
    if (number == nullptr) return E_POINTER;
    TheWorld().Add("MakeCall " + Velmora::Platform::ToUtf8(number));
    if (result != nullptr) *result = 1;
    return S_OK;
  }
  HRESULT AnswerCall(std::int32_t callId) override { return Note("AnswerCall " + std::to_string(callId)); }
  HRESULT HangupCall(std::int32_t callId) override { return Note("HangupCall " + std::to_string(callId)); }
  HRESULT Reserved() override { return Note("Reserved"); }
  HRESULT HoldCall(std::int32_t callId) override { return Note("HoldCall " + std::to_string(callId)); }
  HRESULT UnholdCall(std::int32_t callId) override { return Note("UnholdCall " + std::to_string(callId)); }
  HRESULT MuteCall(std::int32_t first, std::int32_t second) override {
    return Note("MuteCall " + std::to_string(first) + " " + std::to_string(second));
  }
  HRESULT UnmuteCall(std::int32_t first, std::int32_t second) override {
    return Note("UnmuteCall " + std::to_string(first) + " " + std::to_string(second));
  }

  // Fires in the object's apartment (its events reach the sinks there, as the client fires them).
  bool Fire(DISPID id, std::vector<Variant> args) {
    return InprocDouble::FireInApartment(this, m_apartment, m_events, id, std::move(args));
  }
  std::size_t Sinks() const { return m_events->ConnectionCount(); }

 private:
  static HRESULT Note(const std::string& request) {
    TheWorld().Add(request);
    return S_OK;
  }

  std::uint32_t m_apartment;
  ConnectionPoint* m_events;
};

// ---- the control command ----------------------------------------------------------------------

const char kUsage[] =
    "onex install [machine|user] | uninstall | event <name> <value> [true|false] | register ok|fail [<times>] | "
    "requests | clearrequests | waitrequest <text> [<ms>] | state";

struct EventName {
  const char* name;
  DISPID id;
  bool extended;
};
const EventName kEvents[] = {
    {"created", kSessionCreatedEvent, false},     {"established", kEstablishedEvent, false},
    {"incoming", kIncomingSessionEvent, false},   {"ended", kSessionEndedEvent, false},
    {"held", kHeldEvent, false},                  {"unheld", kUnheldEvent, false},
    {"mute", kMuteStateEvent, false},             {"updated", kSessionUpdatedEvent, false},
    {"createdex", kSessionCreatedEventEx, true},  {"incomingex", kIncomingSessionEventEx, true},
};

bool Run(const std::vector<std::string>& words, std::string* reply) {
  World& world = TheWorld();
  const std::string what = words.size() > 1 ? words[1] : "";
  using InprocDouble::Number;
  long long number = 0;
  bool ok = false;
  if (InprocDouble::RequestCommand(world.requests, words, reply, &ok) ||
      InprocDouble::InstallCommand(kClientClsid, reinterpret_cast<const void*>(&DllCanUnloadNow), u"Both", words, reply, &ok)) {
    return ok;
  }
  if (what == "event" && (words.size() == 4 || words.size() == 5)) {
    const EventName* event = nullptr;
    for (const EventName& known : kEvents) {
      if (words[2] == known.name) event = &known;
    }
    if (event == nullptr) return (*reply = "unknown event " + words[2], false);
    if (!Number(words[3], INT32_MIN, INT32_MAX, &number)) return (*reply = "the value must be a 32-bit number", false);
    if ((words.size() == 5) != event->extended || (event->extended && words[4] != "true" && words[4] != "false")) {
      return (*reply = "the extended events take true or false, the others nothing more", false);
    }
    std::vector<Variant> args{Variant::Int32(static_cast<std::int32_t>(number))};
    if (event->extended) args.push_back(Variant::Bool(words[4] == "true"));
    const ComPtr<ClientObject> target = world.objects.Newest();
    if (!target) return (*reply = "no client object exists", false);
    if (!target->Fire(event->id, std::move(args))) return (*reply = "the client object's apartment is gone", false);
    return true;
  }
  if (what == "register" && (words.size() == 3 || words.size() == 4) && (words[2] == "ok" || words[2] == "fail")) {
    long long times = -1;
    if (words.size() == 4 && !Number(words[3], 1, 1000000, &times)) return (*reply = "times must be a positive number", false);
    std::lock_guard<std::mutex> guard(world.lock);
    world.registerFailures = words[2] == "ok" ? 0 : static_cast<int>(times);
    return true;
  }
  if (what == "state" && words.size() == 2) {
    *reply = world.objects.Describe();
    std::lock_guard<std::mutex> guard(world.lock);
    *reply += " registered=" + std::to_string(world.registered);
    return true;
  }
  *reply = std::string("usage: ") + kUsage;
  return false;
}

TrilloSim::HostCommand g_command("onex", kUsage, &Run);

}  // namespace
}  // namespace OneX

extern "C" {

__attribute__((visibility("default"))) Velmora::Com::HRESULT DllGetClassObject(Velmora::Com::REFCLSID clsid,
                                                                              Velmora::Com::REFIID iid, void** out) {
  return InprocDouble::ClassObject<OneX::ClientObject>(OneX::kClientClsid, clsid, iid, out);
}

__attribute__((visibility("default"))) Velmora::Com::HRESULT DllCanUnloadNow() {
  return Velmora::Com::ModuleLockCount() == 0 ? Velmora::Com::S_OK : Velmora::Com::S_FALSE;
}

}  // extern "C"
