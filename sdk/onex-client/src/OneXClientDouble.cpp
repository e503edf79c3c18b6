// libOneXClient.so: the one-X client's automation object as an in-process COM server, loaded into
// a host beside the plug-ins (`trillohost --load`). It serves the client's class through
// DllGetClassObject once `onex install` has registered it, records every call the plug-ins make,
// and keeps the client's sessions: a session rung in or dialled is answered, held, resumed, muted
// and hung up by the plug-ins' calls, each confirmed by the client's own event, or refused (the
// call fails) when a refusal is scripted. It fires the client's events, shaped as the client
// declares them, in the apartment that created the object, and is driven through the control
// command `onex` (README.md).
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "inproc_double/DoubleSupport.h"
#include "onex_client_double/HeadsetInterface.h"
#include "platform/Text.h"
#include "platform/com/Runtime.h"
#include "trillo_sim/HostCommands.h"

extern "C" Velmora::Com::HRESULT DllCanUnloadNow();

namespace OneX::Client {
namespace {

using namespace Velmora::Com;

class ClientObject;

enum class SessionState { Ringing, Established, Held };

// An event to fire once the world's lock is let go.
struct Pending {
  DISPID id;
  std::vector<Variant> args;
};

// The event `id` with `values` in the types the client declares for it; a value beyond its
// declared type goes as a 32-bit integer, as through a wider parameter.
Pending Shaped(DISPID id, std::vector<long long> values, bool flag = false) {
  Pending event{id, {}};
  for (const EventShape& shape : kEvents) {
    if (shape.id != id) continue;
    for (std::size_t i = 0; i < shape.count; ++i) {
      const long long value = i < values.size() ? values[i] : 0;
      if (shape.params[i] == VT_BOOL) {
        event.args.push_back(Variant::Bool(flag));
      } else if (shape.params[i] == VT_I2 && value >= INT16_MIN && value <= INT16_MAX) {
        event.args.push_back(Variant::Int16(static_cast<std::int16_t>(value)));
      } else if (shape.params[i] == VT_UI2 && value >= 0 && value <= UINT16_MAX) {
        event.args.push_back(Variant::UInt16(static_cast<std::uint16_t>(value)));
      } else {
        event.args.push_back(Variant::Int32(static_cast<std::int32_t>(value)));
      }
    }
  }
  return event;
}

// What the double knows: the live objects, the calls received, the scripted Register answers, the
// client's sessions and mute, and the scripted refusals of the calls on them.
struct World {
  std::mutex lock;
  InprocDouble::LiveObjects<ClientObject> objects;
  int registerFailures = 0;  // the next Register calls that fail (-1: every one)
  int registered = 0;        // Register minus Unregister calls that succeeded
  InprocDouble::RequestLog requests;
  std::map<int, SessionState> sessions;  // by connection id
  int nextSession = 1;                   // the id of the next session the client places
  bool muted = false;
  std::map<std::string, int> refusals;  // "answer", "hangup", "hold", "unhold", "mute", "makecall": times (-1 every)

  void Add(const std::string& request) { requests.Add(request); }
  bool Refuses(const std::string& kind) {
    auto found = refusals.find(kind);
    if (found == refusals.end() || found->second == 0) return false;
    if (found->second > 0) --found->second;
    return true;
  }
  std::string Describe() const {
    static const char* const kNames[] = {"ringing", "established", "held"};
    std::string text;
    for (const auto& [id, state] : sessions) {
      text += (text.empty() ? "" : " ") + std::to_string(id) + "=" + kNames[static_cast<int>(state)];
    }
    return (text.empty() ? "none" : text) + (muted ? " muted" : "");
  }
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
    std::vector<Pending> events;
    {
      World& world = TheWorld();
      std::lock_guard<std::mutex> guard(world.lock);
      if (world.Refuses("makecall")) return E_FAIL;
      // The client places the call as a new session, in progress at once.
      while (world.sessions.count(world.nextSession) != 0) ++world.nextSession;
      const int id = world.nextSession++;
      world.sessions[id] = SessionState::Established;
      events.push_back(Shaped(kSessionCreatedEvent, {id}));
    }
    FireAll(std::move(events));
    return S_OK;
  }
  HRESULT AnswerCall(std::int32_t callId) override {
    return Act("AnswerCall " + std::to_string(callId), "answer", callId, SessionState::Ringing, SessionState::Established,
               kEstablishedEvent);
  }
  HRESULT HangupCall(std::int32_t callId) override {
    return Act("HangupCall " + std::to_string(callId), "hangup", callId, std::nullopt, std::nullopt, kSessionEndedEvent);
  }
  HRESULT NotForHeadsets() override {
    Note("NotForHeadsets");
    return E_NOTIMPL;
  }
  HRESULT HoldCall(std::int32_t callId) override {
    return Act("HoldCall " + std::to_string(callId), "hold", callId, SessionState::Established, SessionState::Held, kHeldEvent);
  }
  HRESULT UnholdCall(std::int32_t callId) override {
    return Act("UnholdCall " + std::to_string(callId), "unhold", callId, SessionState::Held, SessionState::Established, kUnheldEvent);
  }
  HRESULT MuteCall(std::int32_t first, std::int32_t second) override {
    return Mute("MuteCall " + std::to_string(first) + " " + std::to_string(second), true);
  }
  HRESULT UnmuteCall(std::int32_t first, std::int32_t second) override {
    return Mute("UnmuteCall " + std::to_string(first) + " " + std::to_string(second), false);
  }

  // A call rings in as session `id`.
  static std::vector<Pending> Ring(int id) {
    std::lock_guard<std::mutex> guard(TheWorld().lock);
    TheWorld().sessions[id] = SessionState::Ringing;
    return {Shaped(kIncomingSessionEvent, {id})};
  }
  // The far end of session `id` hangs up.
  static std::vector<Pending> HangUp(int id) {
    std::lock_guard<std::mutex> guard(TheWorld().lock);
    if (TheWorld().sessions.erase(id) == 0) return {};
    return {Shaped(kSessionEndedEvent, {id})};
  }
  void FireAll(std::vector<Pending> events) {
    for (Pending& event : events) Fire(event.id, std::move(event.args));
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

  // A call on session `id`: when the client has the session (in state `from`, when given), the
  // call fails if refused; otherwise the session goes to `to` (none: it ends) and the client
  // reports `event`. A call on a session the client does not have is only recorded.
  HRESULT Act(const std::string& request, const std::string& kind, std::int32_t id, std::optional<SessionState> from,
              std::optional<SessionState> to, DISPID event) {
    TheWorld().Add(request);
    std::vector<Pending> events;
    {
      World& world = TheWorld();
      std::lock_guard<std::mutex> guard(world.lock);
      const auto found = world.sessions.find(id);
      if (found == world.sessions.end() || (from && found->second != *from)) return S_OK;
      if (world.Refuses(kind)) return E_FAIL;
      if (to) {
        found->second = *to;
      } else {
        world.sessions.erase(found);
      }
      events.push_back(Shaped(event, {id}));
    }
    FireAll(std::move(events));
    return S_OK;
  }
  // The client's microphone: a change while the client has a session is reported (1 muted, 0 not).
  HRESULT Mute(const std::string& request, bool muted) {
    TheWorld().Add(request);
    std::vector<Pending> events;
    {
      World& world = TheWorld();
      std::lock_guard<std::mutex> guard(world.lock);
      if (world.muted == muted) return S_OK;
      if (!world.sessions.empty() && world.Refuses("mute")) return E_FAIL;
      world.muted = muted;
      if (world.sessions.empty()) return S_OK;
      events.push_back(Shaped(kMuteStateEvent, {muted ? 1 : 0}));
    }
    FireAll(std::move(events));
    return S_OK;
  }

  std::uint32_t m_apartment;
  ConnectionPoint* m_events;
};

// ---- the control command ----------------------------------------------------------------------

const char kUsage[] =
    "onex install [machine|user] | uninstall | ring <id> | hangup <id> | "
    "refuse answer|hangup|hold|unhold|mute|makecall [<times>|off] | sessions | event <name> <value> [true|false] | "
    "register ok|fail [<times>] | requests | clearrequests | waitrequest <text> [<ms>] | state";

bool FireAtNewest(std::vector<Pending> events, std::string* reply) {
  const ComPtr<ClientObject> target = TheWorld().objects.Newest();
  if (!target) return (*reply = "no client object exists", false);
  for (Pending& event : events) {
    if (!target->Fire(event.id, std::move(event.args))) return (*reply = "the client object's apartment is gone", false);
  }
  return true;
}

struct EventName {
  const char* name;
  DISPID id;
  bool extended;
};
const EventName kEventNames[] = {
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
      InprocDouble::InstallCommand(kClsid, reinterpret_cast<const void*>(&DllCanUnloadNow), u"Both", words, reply, &ok)) {
    return ok;
  }
  if (what == "event" && (words.size() == 4 || words.size() == 5)) {
    const EventName* event = nullptr;
    for (const EventName& known : kEventNames) {
      if (words[2] == known.name) event = &known;
    }
    if (event == nullptr) return (*reply = "unknown event " + words[2], false);
    if (!Number(words[3], INT32_MIN, INT32_MAX, &number)) return (*reply = "the value must be a 32-bit number", false);
    if ((words.size() == 5) != event->extended || (event->extended && words[4] != "true" && words[4] != "false")) {
      return (*reply = "the extended events take true or false, the others nothing more", false);
    }
    // Only the event: the client's sessions stay as they are.
    return FireAtNewest({Shaped(event->id, {number}, event->extended && words[4] == "true")}, reply);
  }
  if ((what == "ring" || what == "hangup") && words.size() == 3) {
    if (!Number(words[2], INT16_MIN, INT16_MAX, &number)) return (*reply = "a connection id is a 16-bit number", false);
    const int id = static_cast<int>(number);
    if (what == "ring") {
      {
        std::lock_guard<std::mutex> guard(world.lock);
        if (world.sessions.count(id) != 0) return (*reply = "session " + words[2] + " exists", false);
      }
      if (!world.objects.Newest()) return (*reply = "no client object exists", false);
      return FireAtNewest(ClientObject::Ring(id), reply);
    }
    std::vector<Pending> events = ClientObject::HangUp(id);
    if (events.empty()) return (*reply = "no session " + words[2], false);
    return FireAtNewest(std::move(events), reply);
  }
  if (what == "refuse" && (words.size() == 3 || words.size() == 4)) {
    static const char* const kKinds[] = {"answer", "hangup", "hold", "unhold", "mute", "makecall"};
    if (std::find(std::begin(kKinds), std::end(kKinds), words[2]) == std::end(kKinds)) {
      return (*reply = "refuse answer, hangup, hold, unhold, mute or makecall", false);
    }
    long long times = -1;
    if (words.size() == 4 && words[3] == "off") {
      times = 0;
    } else if (words.size() == 4 && !Number(words[3], 1, 1000000, &times)) {
      return (*reply = "times must be a positive number or off", false);
    }
    std::lock_guard<std::mutex> guard(world.lock);
    world.refusals[words[2]] = static_cast<int>(times);
    return true;
  }
  if (what == "sessions" && words.size() == 2) {
    std::lock_guard<std::mutex> guard(world.lock);
    *reply = world.Describe();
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
}  // namespace OneX::Client

extern "C" {

__attribute__((visibility("default"))) Velmora::Com::HRESULT DllGetClassObject(Velmora::Com::REFCLSID clsid,
                                                                              Velmora::Com::REFIID iid, void** out) {
  return InprocDouble::ClassObject<OneX::Client::ClientObject>(OneX::Client::kClsid, clsid, iid, out);
}

__attribute__((visibility("default"))) Velmora::Com::HRESULT DllCanUnloadNow() {
  return Velmora::Com::ModuleLockCount() == 0 ? Velmora::Com::S_OK : Velmora::Com::S_FALSE;
}

}  // extern "C"
