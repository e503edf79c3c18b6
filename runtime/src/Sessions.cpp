// Sessions, call commands and the call-manager snapshot.
#include <algorithm>

#include "Runtime.h"
#include "Simulation.h"

namespace TrilloSim {

namespace {

// Plain copies of what a plug-in's call object answers. Once they are read, no method of the
// plug-in's object has to be called while ModelMutex is held.
struct CallValues {
  int id = 0;
  int conferenceId = 0;
  bool inConference = false;
};

// The plug-in's value objects are read before the runtime's lock is taken.
CallValues ReadCall(ICall* call) {
  CallValues values;
  values.id = call->getId();
  values.conferenceId = call->getConferenceId();
  values.inConference = call->getInConference();
  return values;
}

// Turns the null that a contact getter may return into an empty string. Constructing
// std::u16string from a null pointer is undefined, so each text of ReadContact goes through here.
std::u16string Text(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

struct ContactValues {
  std::u16string name, friendlyName, sipUri, phone, email, workPhone, mobilePhone, homePhone;
  int id = 0;
};

// A null contact is allowed and gives empty texts and id 0, so the callers need no null check of
// their own. Like ReadCall, it calls into the plug-in's object and therefore runs before the lock
// is taken.
ContactValues ReadContact(IContact* contact) {
  ContactValues values;
  if (contact == nullptr) return values;
  values.name = Text(contact->getName());
  values.friendlyName = Text(contact->getFriendlyName());
  values.id = contact->getId();
  values.sipUri = Text(contact->getSipUri());
  values.phone = Text(contact->getPhone());
  values.email = Text(contact->getEmail());
  values.workPhone = Text(contact->getWorkPhone());
  values.mobilePhone = Text(contact->getMobilePhone());
  values.homePhone = Text(contact->getHomePhone());
  return values;
}

// Writes one journal line for an operation, whatever its result. With the session Desk, HoldCall
// on call 7 and success it reads "call-command Desk HoldCall call=7 result=0"; an empty detail
// leaves no double space.
void Record(const SimSession& session, const std::string& operation, const std::string& detail, int result) {
  JournalAdd("call-command " + U8(session.name) + " " + operation + (detail.empty() ? "" : " " + detail) +
             " result=" + std::to_string(result));
}

std::string CallDetail(int callId) { return "call=" + std::to_string(callId); }

std::u16string ActivePath() {
  const DevicePtr device = TheWorld().Active();
  return device != nullptr ? device->path : std::u16string();
}

// Tells the session-manager sinks about a call that changed phase. It goes through
// RunningRuntime(), so ModelMutex must be held. The caller sets the new phase first and passes the
// matching state, because the state is not derived from call.phase here.
void PostCallChange(const SimCall& call, int state) {
  CallStateEventArgs args = MakeCallState(state, call.id, call.session->name, ActivePath());
  args.conferenceId = call.conferenceId;
  args.inConference = call.inConference ? 1 : 0;
  PostSessionManagerCallState(args);
}

// One call of a snapshot, held as copies, so it stays readable after the call has ended or its
// session has gone. Both text getters need room for the terminator: an id of 5 characters needs a
// length of at least 6, and a shorter buffer gives false with nothing written.
class CallInfoItem final : public ICallInfo {
 public:
  CallInfoItem(int id, std::string sessionId, std::u16string source, bool active)
      : m_id(id), m_sessionId(std::move(sessionId)), m_source(std::move(source)), m_active(active) {}
  int callId() override { return m_id; }
  bool getSessionId(char* buffer, int length) override {
    if (buffer == nullptr || length <= 0 || m_sessionId.size() + 1 > static_cast<std::size_t>(length)) return false;
    // std::string::copy adds no terminator, so the next statement writes it. The size check above
    // has already reserved its place.
    m_sessionId.copy(buffer, m_sessionId.size());
    buffer[m_sessionId.size()] = 0;
    return true;
  }
  bool getCallSource(char16_t* buffer, int length) override {
    if (buffer == nullptr || length <= 0 || m_source.size() + 1 > static_cast<std::size_t>(length)) return false;
    m_source.copy(buffer, m_source.size());
    buffer[m_source.size()] = 0;
    return true;
  }
  bool isCallActive() override { return m_active; }

 private:
  int m_id;
  std::string m_sessionId;
  std::u16string m_source;
  bool m_active;
};

// A frozen picture of the calls that acts as both the state and its call list. The items are
// filled in by the constructor and not changed later, so the pointers handed out by getCalls,
// getCallById and item stay good until release() deletes the whole object. They need no release of
// their own.
class CallManagerSnapshot final : public ICallManagerStateExt, public ICallList {
 public:
  explicit CallManagerSnapshot(const SimRuntime& runtime) {
    for (const auto& call : runtime.calls) {
      m_items.emplace_back(call.id, call.session->id, call.session->name, call.phase == CallPhase::Active);
      m_hasActive = m_hasActive || call.phase == CallPhase::Active;
      if (call.phase == CallPhase::Held) ++m_held;
    }
  }
  int release() override {
    delete this;
    return 0;
  }
  bool hasActiveCall() override { return m_hasActive; }
  int numberOfHoldCalls() override { return m_held; }
  bool getCalls(ICallList** list) override {
    if (list == nullptr) return false;
    *list = this;
    return true;
  }
  // Call ids are unique only within a session. The loop runs to the end, so if two sessions both
  // have a call 7, the one that began later is returned. On a miss, *info is left null.
  bool getCallById(int callId, ICallInfo** info) override {
    if (info == nullptr) return false;
    *info = nullptr;
    for (CallInfoItem& item : m_items) {
      if (item.callId() == callId) *info = &item;
    }
    return *info != nullptr;
  }
  ICallInfo* item(int index) override {
    return index >= 0 && index < count() ? &m_items[static_cast<std::size_t>(index)] : nullptr;
  }
  int count() override { return static_cast<int>(m_items.size()); }

 private:
  std::vector<CallInfoItem> m_items;
  bool m_hasActive = false;
  int m_held = 0;
};

}  // namespace

ICallManagerState* SnapshotCalls(const SimRuntime& runtime) { return new CallManagerSnapshot(runtime); }

// ---- SimSession ----

ISession* SimSession::HandOut() {
  // The first reference handed out makes the session own itself through m_self, which keeps it
  // alive for an outside caller even after the runtime has dropped its own pointer. Later
  // references only raise the count.
  if (m_externalRefs++ == 0) m_self = shared_from_this();
  return this;
}

int SimSession::release() {
  SessionPtr last;  // destroyed after the lock is released
  ModelLock lock(ModelMutex());
  if (m_externalRefs <= 0) {
    VLM_LOG_ERROR("A session was released more often than it was handed out: " << U8(name));
    return kTrilloFailed;
  }
  // The last release moves the self-reference out instead of resetting it under the lock. After
  // two HandOut calls the count goes 2, 1, 0, and only the second release gets here with 0. Once
  // `last` is destroyed the session may be gone, so no member may be used after that.
  if (--m_externalRefs == 0) last = std::move(m_self);
  lock.unlock();
  return kTrilloOk;
}

int SimSession::getSessionId(char16_t* buffer, int length) {
  // id, name and pluginId are const, so these getters take no lock. WriteText reports success as
  // 0; anything else, such as a buffer that does not suit the text, becomes an invalid argument.
  return WriteText(U16(id), buffer, length) == 0 ? kTrilloOk : kTrilloInvalidArgument;
}

int SimSession::getPluginId(int* out) {
  if (out == nullptr) return kTrilloInvalidArgument;
  *out = pluginId;
  return kTrilloOk;
}

int SimSession::getPluginName(char16_t* buffer, int length) {
  return WriteText(name, buffer, length) == 0 ? kTrilloOk : kTrilloInvalidArgument;
}

int SimSession::registerCallback(ICallEvents* sink) { return RegisterSink(sinks, sink); }
int SimSession::unregisterCallback(ICallEvents* sink) { return UnregisterSink(sinks, sink); }

int SimSession::getCallCommand(ICallCommand** callCommand) {
  if (callCommand == nullptr) return kTrilloInvalidArgument;
  *callCommand = nullptr;
  ModelLock lock(ModelMutex());
  // A session that was unregistered can still be held by a caller, so its own flag is checked as
  // well as the runtime.
  if (!registered || RunningRuntime() == nullptr) return kTrilloNotAvailable;
  int injected = 0;
  // A simulated failure set in the world replaces the normal result. The injected code goes to the
  // caller unchanged, the output stays null, and the refusal is written to the journal.
  if (TheWorld().callCommandFailure.Take(&injected)) {
    JournalAdd("callcommand-refused " + U8(name) + " " + std::to_string(injected));
    return injected;
  }
  *callCommand = new SimCallCommand(shared_from_this());
  return kTrilloOk;
}

int SimSession::notifyMediaResume(int resume) {
  ModelLock lock(ModelMutex());
  if (!registered) return kTrilloNotAvailable;
  JournalAdd("media-resume " + U8(name) + " " + std::to_string(resume));
  return kTrilloOk;
}

// Answers with the active device of the whole world, not with one tied to this session. The
// pointer comes from HandOut() under the lock, and the output is null on each failure after the
// argument check.
int SimSession::getActiveDevice(IDevice** device) {
  if (device == nullptr) return kTrilloInvalidArgument;
  *device = nullptr;
  ModelLock lock(ModelMutex());
  const DevicePtr active = TheWorld().Active();
  if (active == nullptr) return kTrilloNotAvailable;
  *device = active->HandOut();
  return kTrilloOk;
}

// ---- SimCallCommand ----

int SimCallCommand::release() {
  // The count starts at 1 for the caller of getCallCommand. Destroying the command also drops its
  // shared pointer to the session, which until then keeps the session usable for late commands.
  // Nothing after the delete may touch a member.
  if (--m_refs == 0) delete this;
  return kTrilloOk;
}

namespace {

// A call the softphone reports for the first time: ringing, dialing or already in progress.
// 0 (also for a call the session reported before: a softphone that reports it again after a
// reconnection only updates the caller), 1 when the session has as many live calls as it may
// have, 3 without a call, 4 when the runtime or the session is gone.
int NewCall(const SessionPtr& session, ICall* call, IContact* contact, const char* operation, CallPhase phase,
            int route, const std::string& detail) {
  if (call == nullptr) return kTrilloInvalidArgument;
  const CallValues values = ReadCall(call);
  const ContactValues person = ReadContact(contact);
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  int result = kTrilloNotAvailable;
  if (runtime != nullptr && session->registered) {
    // The lookup is limited to this session, so the same id in another session is a different
    // call. A repeated report changes only the caller's name and number; phase and route stay as
    // they are and no event is posted.
    if (SimCall* known = FindCall(*runtime, session.get(), values.id)) {
      known->contactName = person.name;
      known->contactNumber = person.phone;
      result = kTrilloOk;
    } else {
      // BeginCall returns an empty string on success and a reason otherwise. The reason is dropped
      // here and becomes the plain failure code. A duplicate id was handled above, so what remains
      // is the limit on live calls.
      result = BeginCall(*runtime, session, values.id, phase, person.name, person.phone, route).empty() ? kTrilloOk
                                                                                                       : kTrilloFailed;
    }
  }
  Record(*session, operation, CallDetail(values.id) + detail, result);
  return result;
}

// Runs `action` on a call the session reported before: 0, 3 for no or an unknown call, 4 when the
// runtime or the session is gone.
template <class F>
int KnownCall(const SessionPtr& session, ICall* call, const char* operation, F action) {
  if (call == nullptr) return kTrilloInvalidArgument;
  const CallValues values = ReadCall(call);
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  int result = kTrilloNotAvailable;
  std::string detail = CallDetail(values.id);
  if (runtime != nullptr && session->registered) {
    SimCall* known = FindCall(*runtime, session.get(), values.id);
    result = known != nullptr ? kTrilloOk : kTrilloInvalidArgument;
    // The action may remove the call: TerminateCall erases it from runtime.calls. `known` may
    // therefore dangle afterwards, and only the detail text built from copied values is used
    // below. What the action returns is appended to that text, for example " route=2".
    if (known != nullptr) detail += action(*runtime, known, values);
  }
  Record(*session, operation, detail, result);
  return result;
}

// Used to decide whether the headset may stop ringing. It looks at the calls of all sessions,
// because they share the one active device.
bool AnyRinging(const SimRuntime& runtime) {
  return std::any_of(runtime.calls.begin(), runtime.calls.end(),
                     [](const SimCall& call) { return call.phase == CallPhase::Ringing; });
}

}  // namespace

int SimCallCommand::IncomingCall(ICall* call, IContact* contact, int ringTone, int route) {
  return NewCall(m_session, call, contact, "IncomingCall", CallPhase::Ringing, route,
                 " tone=" + std::to_string(ringTone));
}

int SimCallCommand::OutgoingCall(ICall* call, IContact* contact, int route) {
  return NewCall(m_session, call, contact, "OutgoingCall", CallPhase::Dialing, route, "");
}

int SimCallCommand::InsertCall(ICall* call, IContact* contact) {
  return NewCall(m_session, call, contact, "InsertCall", CallPhase::Active, 0, "");
}

int SimCallCommand::TerminateCall(ICall* call) {
  return KnownCall(m_session, call, "TerminateCall", [](SimRuntime& runtime, SimCall* known, const CallValues&) {
    EndCall(runtime, known);
    return std::string();
  });
}

namespace {

// A ringing or dialling call the softphone connected: in progress, and the headset stops ringing
// with the last ringing call.
void Connected(SimRuntime& runtime, SimCall& known) {
  // The phase must change before AnyRinging is asked, or this call would count as still ringing
  // and the headset would never stop. With two ringing calls, answering one leaves the device
  // ringing; answering the second clears it.
  known.phase = CallPhase::Active;
  if (!AnyRinging(runtime)) {
    if (const DevicePtr device = TheWorld().Active()) device->ringing = false;
  }
  PostCallChange(known, CallState_CallInProgress);
}

}  // namespace

int SimCallCommand::AnsweredCall(ICall* call) {
  return KnownCall(m_session, call, "AnsweredCall", [](SimRuntime& runtime, SimCall* known, const CallValues&) {
    // A repeated report for an active call posts no second event. A held call reported as answered
    // goes through Connected too and is announced as in progress.
    if (known->phase != CallPhase::Active) Connected(runtime, *known);
    return std::string();
  });
}

int SimCallCommand::HoldCall(ICall* call) {
  return KnownCall(m_session, call, "HoldCall", [](SimRuntime&, SimCall* known, const CallValues&) {
    // Holding a call that is already held succeeds without a second event.
    if (known->phase != CallPhase::Held) {
      known->phase = CallPhase::Held;
      PostCallChange(*known, CallState_HoldCall);
    }
    return std::string();
  });
}

int SimCallCommand::ResumeCall(ICall* call) {
  return KnownCall(m_session, call, "ResumeCall", [](SimRuntime& runtime, SimCall* known, const CallValues&) {
    // Only a held call is announced as resumed. A ringing or dialing call takes the path of an
    // answered one, and an active call is left alone, so a repeated ResumeCall succeeds silently.
    if (known->phase == CallPhase::Held) {
      known->phase = CallPhase::Active;
      PostCallChange(*known, CallState_ResumeCall);
    } else if (known->phase != CallPhase::Active) {
      // Some softphones report a call they connected as resumed.
      Connected(runtime, *known);
    }
    return std::string();
  });
}

int SimCallCommand::MuteCall(bool mute) {
  ModelLock lock(ModelMutex());
  int result = kTrilloNotAvailable;
  if (RunningRuntime() != nullptr && m_session->registered) {
    // Mute belongs to the active device and not to a call, so no call is needed. This session is
    // passed as the origin so that ApplyMute does not send the change back to it. Without an
    // active device the command still succeeds and only the journal shows it.
    if (const DevicePtr device = TheWorld().Active()) ApplyMute(device, mute, m_session.get());
    result = kTrilloOk;
  }
  Record(*m_session, "MuteCall", std::string("mute=") + (mute ? "on" : "off"), result);
  return result;
}

int SimCallCommand::SetAudioRoute(ICall* call, int route) {
  return KnownCall(m_session, call, "SetAudioRoute", [route](SimRuntime&, SimCall* known, const CallValues&) {
    known->route = route;
    return " route=" + std::to_string(route);
  });
}

int SimCallCommand::MakeCall(IContact* contact) {
  const ContactValues person = ReadContact(contact);
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  int result = kTrilloNotAvailable;
  if (runtime != nullptr && m_session->registered) {
    // Another softphone is asked to dial; the calling session is never its own target. No call is
    // added to runtime.calls here: one appears when a session reports it through its call command.
    // With no suitable session the result is kTrilloNotSupported.
    const SessionPtr target = DialTarget(*runtime, m_session.get());
    result = target != nullptr ? kTrilloOk : kTrilloNotSupported;
    if (target != nullptr) {
      CallRequestEventArgs args{};
      SetField(args.name, person.name);
      SetField(args.friendlyName, person.friendlyName);
      args.id = person.id;
      SetField(args.sipUri, person.sipUri);
      SetField(args.phone, person.phone);
      SetField(args.workPhone, person.workPhone);
      SetField(args.mobilePhone, person.mobilePhone);
      SetField(args.homePhone, person.homePhone);
      SetField(args.email, person.email);
      PostSessionCallRequest(target, args);
    }
  }
  Record(*m_session, "MakeCall", "number=" + U8(person.phone), result);
  return result;
}

int SimCallCommand::SetConferenceId(ICall* call) {
  return KnownCall(m_session, call, "SetConferenceId", [](SimRuntime&, SimCall* known, const CallValues& values) {
    // The values were read from the plug-in's call object before the lock was taken. They are only
    // stored here; PostCallChange and RequestFromOwner put them into later events about this call.
    known->conferenceId = values.conferenceId;
    known->inConference = values.inConference;
    return " conference=" + std::to_string(values.conferenceId);
  });
}

}  // namespace TrilloSim
