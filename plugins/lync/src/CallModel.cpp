/*
 * Keeps the list of Lync calls and turns display records into the runtime's call commands.
 * `MOCDisplayDataReceived` bounds and logs a record, then passes call states to
 * `UpdateOCCallState` and names to `UpdateOCCall`. Two ids are in play: `callId` comes from the
 * model's own counter and is what commands carry, while the contact's id is the one from the
 * display records and serves to match them. A call started through `NewIncomingCall` or
 * `MakeOutgoingCall` has no contact until a state record gives it one. Commands need the command
 * interface to be set; without it only the list changes.
 */
#include "CallModel.h"

#include <algorithm>
#include <vector>

#include "foundation/Log.h"
#include "framework/PluginLog.h"
#include "platform/Text.h"

namespace Lync {

namespace {

using Velmora::LogLine;

std::string Shown(const std::u16string& text) { return Velmora::PeerText(Velmora::Platform::ToUtf8(text)); }

}  // namespace

// Returns the first match in list order, skipping null entries, or null if there is none. The
// result shares ownership, so it stays usable after the call has left the list.
CallPtr CallModel::Find(const std::function<bool(const OCCall&)>& match) {
  for (const CallPtr& call : m_calls.GetItems()) {
    if (call && match(*call)) return call;
  }
  return nullptr;
}

CallPtr CallModel::FindCallByState(int state) {
  return Find([state](const OCCall& call) { return call.state == state; });
}

CallPtr CallModel::FindCallNotInState(int state) {
  return Find([state](const OCCall& call) { return call.state != state; });
}

CallPtr CallModel::FindCallById(int callId) {
  if (callId == -1) return nullptr;
  return Find([callId](const OCCall& call) { return call.callId == callId; });
}

// Only the list and the IM contacts are touched here; callers that want the runtime to know send
// TerminateCall first.
void CallModel::RemoveCall(int callId) {
  if (callId == -1) return;
  for (const CallPtr& call : m_calls.GetItems()) {
    if (!call || call->callId != callId) continue;
    m_calls.Remove(call);
    if (m_releaseImContacts) m_releaseImContacts();
  }
}

// Ringing, dialling and held calls stay. `pendingHook` is cleared only if a connected call was
// found.
void CallModel::TerminateConnectedCalls() {
  for (const CallPtr& call : m_calls.GetItems()) {
    if (!call || call->state != OCCall_Connected) continue;
    m_calls.Remove(call);
    SendTerminate(*call);
    pendingHook = false;
  }
}

// Sends no commands for the calls it drops. The counter restarts, so the next new call gets id 1
// again.
void CallModel::Clear() {
  m_calls.Clear();
  m_callCounter = 0;
}

// ---- the runtime's call commands ----

template <class Command>
void CallModel::Send(const char* operation, int callId, Command command) {
  if (m_callCommand == nullptr) return;
  // The id object lives only as long as this command.
  Velmora::CallID id(callId);
  // The result is logged and nothing more: a refused command does not undo the model's state
  // change.
  const int result = command(*m_callCommand, &id);
  LogLine(Velmora::kLogDebug, "Lync2010Plugin::CallCommand") << operation << " " << callId << ": " << result;
}

// The contact is passed as null even if the call has one; names reach the runtime later through
// InsertCall.
void CallModel::SendIncoming(const OCCall& call) {
  Send("IncomingCall", call.callId, [&](ICallCommand& c, ICall* id) { return c.IncomingCall(id, nullptr, 0, call.route); });
}
void CallModel::SendTerminate(const OCCall& call) {
  Send("TerminateCall", call.callId, [](ICallCommand& c, ICall* id) { return c.TerminateCall(id); });
}
void CallModel::SendAnswered(OCCall& call) {
  // Set whether or not the command succeeds. `UpdateOCCallState` reads it so that repeated
  // connected records send no second AnsweredCall.
  call.answered = true;
  Send("AnsweredCall", call.callId, [](ICallCommand& c, ICall* id) { return c.AnsweredCall(id); });
}
void CallModel::SendHold(const OCCall& call) {
  Send("HoldCall", call.callId, [](ICallCommand& c, ICall* id) { return c.HoldCall(id); });
}
void CallModel::SendResume(const OCCall& call) { SendResumeById(call.callId); }
void CallModel::SendResumeById(int callId) {
  Send("ResumeCall", callId, [](ICallCommand& c, ICall* id) { return c.ResumeCall(id); });
}
void CallModel::SendInsert(const OCCall& call) {
  Send("InsertCall", call.callId, [&](ICallCommand& c, ICall* id) { return c.InsertCall(id, call.contact.get()); });
}
void CallModel::SendAudioRoute(const OCCall& call, int route) {
  Send("SetAudioRoute", call.callId, [route](ICallCommand& c, ICall* id) { return c.SetAudioRoute(id, route); });
}
void CallModel::SendOutgoing(const OCCall& call) {
  Send("OutgoingCall", call.callId, [&](ICallCommand& c, ICall* id) { return c.OutgoingCall(id, nullptr, call.route); });
}
// Muting belongs to no single call, so it bypasses `Send` and needs its own null check.
void CallModel::SendMute(bool mute) {
  if (m_callCommand == nullptr) return;
  const int result = m_callCommand->MuteCall(mute);
  LogLine(Velmora::kLogDebug, "Lync2010Plugin::CallCommand") << "MuteCall " << mute << ": " << result;
}

// ---- new calls ----

CallPtr CallModel::NewCall(bool incoming, int state, int route) {
  auto call = std::make_shared<OCCall>();
  // Incremented first, so ids start at 1. The call is neither queued nor announced here; that is
  // left to the caller.
  call->callId = ++m_callCounter;
  call->incoming = incoming;
  call->state = state;
  call->route = route;
  return call;
}

CallPtr CallModel::NewIncomingCall(int route) {
  CallPtr call = NewCall(true, OCCall_Ringing, route);
  // Queued before the command goes out, so a lookup made while the command runs already finds the
  // call.
  m_calls.Enqueue(call);
  SendIncoming(*call);
  return call;
}

// Ends the first held call, if any, before the new one starts. `MakeOutgoingCallExt` leaves held
// calls alone.
CallPtr CallModel::MakeOutgoingCall(int route) {
  if (const CallPtr held = FindCallByState(OCCall_Held)) {
    Velmora::LogInfo("Make outgoing call terminating held call", "Lync2010Plugin::MakeOutgoingCall", Velmora::kLogExtra);
    SendTerminate(*held);
    RemoveCall(held->callId);
  }
  return MakeOutgoingCallExt(route);
}

CallPtr CallModel::MakeOutgoingCallExt(int route) {
  // Starts as connected; `UpdateOCCallState` corrects this to dialling when the display record
  // says the call is still ringing.
  CallPtr call = NewCall(false, OCCall_Connected, route);
  m_calls.Enqueue(call);
  Velmora::LogInfo("Make outgoing call creating outgoing call", "Lync2010Plugin::MakeOutgoingCallExt", Velmora::kLogExtra);
  SendOutgoing(*call);
  return call;
}

void CallModel::AssignImName(const std::u16string& name) {
  // The name goes to the first call without one; if all have names it is dropped.
  if (const CallPtr call = Find([](const OCCall& c) { return c.name.empty(); })) call->name = name;
}

// ---- the display data ----

void CallModel::MOCDisplayDataReceived(const MOCDisplayData& record) {
  static const char* const kFunction = "Lync2010Plugin::MOCDisplayDataReceived";
  // The count comes from outside: a negative one reads as none, more than the record holds as 4.
  const int count = std::clamp<std::int32_t>(record.count, 0, kMaxMOCDisplayCalls);
  const char* kind = record.kind == MOCDisplay_CallStates     ? "OC MOCDisplayInfo: Call State"
                     : record.kind == MOCDisplay_CallerNames   ? "OC MOCDisplayInfo: Caller Name"
                     : record.kind == MOCDisplay_FriendlyNames ? "OC MOCDisplayInfo: Caller FriendlyName"
                                                               : nullptr;
  // An unknown kind is dropped before anything is logged or changed.
  if (kind == nullptr) return;
  Velmora::LogDebug(kind, kFunction, Velmora::kLogExtra);
  for (int i = 0; i < count; ++i) {
    const MOCCallRecord& call = record.calls[i];
    LogLine(Velmora::kLogInfo, kFunction) << "ddCall.CallState :" << call.state << "CallId : " << call.callId
                                          << " CallerId :" << Shown(FieldText(call.callerId))
                                          << "FriendlyName : " << Shown(FieldText(call.friendlyName));
  }
  if (record.kind == MOCDisplay_CallStates) {
    UpdateOCCallState(count, record.calls);
  } else {
    UpdateOCCall(count, record.calls);
  }
}

// Fills in names of calls already known and never creates one. Only empty fields are filled, so a
// repeated record changes nothing and sends no second InsertCall.
void CallModel::UpdateOCCall(int count, const MOCCallRecord* records) {
  static const char* const kFunction = "Lync2010Plugin::UpdateOCCall";
  Velmora::LogInfo("OC Update OC Call", kFunction, Velmora::kLogExtra);
  for (int i = 0; i < count; ++i) {
    const MOCCallRecord& record = records[i];
    const CallPtr call = Find([&](const OCCall& c) { return c.contact && c.contact->getId() == record.callId; });
    if (!call) continue;
    bool updated = false;
    const std::u16string friendlyName = FieldText(record.friendlyName);
    if (!friendlyName.empty() && std::u16string(call->contact->getFriendlyName()).empty()) {
      call->contact->setFriendlyName(friendlyName.c_str());
      updated = true;
    }
    const std::u16string callerId = FieldText(record.callerId);
    // A caller id alone sends no InsertCall. It is stored before the command below, so a record
    // with both texts delivers them together.
    if (!callerId.empty() && std::u16string(call->contact->getName()).empty()) call->contact->setName(callerId.c_str());
    if (updated) SendInsert(*call);
  }
}

// Works in two passes. The loop applies each record to its known call and sends TerminateCall and
// HoldCall at once; new calls, answering and resuming are only noted and follow after it, when
// every record has been applied.
void CallModel::UpdateOCCallState(int count, const MOCCallRecord* records) {
  static const char* const kFunction = "Lync2010Plugin::UpdateOCCallState";
  Velmora::LogInfo("OC Update OC Call State", kFunction, Velmora::kLogExtra);
  std::vector<const MOCCallRecord*> newIncoming;
  const MOCCallRecord* outgoing = nullptr;
  CallPtr toAnswer, toResume, held, dialling, lastFound;
  bool holdSent = false;

  for (int i = 0; i < count; ++i) {
    const MOCCallRecord& record = records[i];
    CallPtr found = Find([&](const OCCall& c) { return c.contact && c.contact->getId() == record.callId; });
    if (!found) {
      // A call without a contact adopts the first unmatched record. If call 1 was just dialled and
      // a record with id 7 arrives, call 1 gets contact id 7 and the record's state is skipped;
      // the next update finds the call by 7 and applies the state.
      if (const CallPtr adopter = Find([](const OCCall& c) { return !c.contact; })) {
        adopter->contact = std::make_unique<Velmora::Contact>();
        adopter->contact->setId(record.callId);
        continue;
      }
      if (record.state == MOCCall_IncomingRinging) newIncoming.push_back(&record);
      // Only the last such record is kept, so one update creates at most one outgoing call.
      // Unmatched ended or held records are ignored.
      if (record.state == MOCCall_OutgoingRinging || record.state == MOCCall_Connected) outgoing = &record;
      continue;
    }
    lastFound = found;
    LogLine(Velmora::kLogInfo, kFunction) << "foundCall.CallState :" << found->state << "CallId : " << found->contact->getId()
                                          << "FriendlyName : " << Shown(found->contact->getFriendlyName());
    switch (record.state) {
      case MOCCall_Ended:
        Velmora::LogInfo("UpdatOCCall Terminating call", kFunction, Velmora::kLogExtra);
        found->state = OCCall_Ended;
        // The command goes out before the removal; `found` keeps the call alive through both.
        SendTerminate(*found);
        RemoveCall(found->callId);
        pendingHook = false;
        break;
      case MOCCall_OutgoingRinging: dialling = found; break;
      case MOCCall_Connected:
        Velmora::LogInfo("UpdateOCCall Answered call", kFunction, Velmora::kLogExtra);
        // An outgoing call that gets through is reported with ResumeCall, not AnsweredCall.
        if (found->state == OCCall_Dialling && !found->incoming) {
          found->state = OCCall_Connected;
          toResume = found;
        } else if (found->state == OCCall_Held) {
          toResume = found;
        } else if (!found->answered) {
          // Each update repeats every call: a call the runtime knows as answered is not answered again.
          toAnswer = found;
        }
        break;
      case MOCCall_Held:
        Velmora::LogInfo("UpdatOCCall Holding call", kFunction, Velmora::kLogExtra);
        // Only a connected call is put on hold, so repeated held records send no further HoldCall.
        // `held` is noted either way, for the InsertCall after an answer.
        if (found->state == OCCall_Connected) {
          found->state = OCCall_Held;
          SendHold(*found);
          holdSent = true;
        }
        held = found;
        break;
      default: break;
    }
  }

  if (!newIncoming.empty()) {
    CallPtr active;
    for (const CallPtr& call : m_calls.GetItems()) {
      // No break: the last connected or dialling call in the list wins. Without one, `otherCall`
      // stays null.
      if (call && (call->state == OCCall_Connected || call->state == OCCall_Dialling)) active = call;
    }
    for (const MOCCallRecord* record : newIncoming) {
      CallPtr call = NewCall(true, OCCall_Ringing, kRouteHeadset);
      // The contact is set before queueing, so this call cannot be taken for one that still waits
      // to adopt a record.
      call->contact = std::make_unique<Velmora::Contact>();
      call->contact->setId(record->callId);
      call->otherCall = active;
      m_calls.Enqueue(call);
      SendIncoming(*call);
    }
  }

  if (outgoing != nullptr) {
    // The Ext variant is used so that a held call survives the new outgoing one.
    const CallPtr call = MakeOutgoingCallExt(kRouteHeadset);
    call->state = outgoing->state == MOCCall_Connected ? OCCall_Connected : OCCall_Dialling;
    if (!call->contact) {
      call->contact = std::make_unique<Velmora::Contact>();
      call->contact->setId(outgoing->callId);
    }
    // A new outgoing call takes precedence over a pending answer. The call's `answered` mark stays
    // unset, so a later connected record can raise it again.
    toAnswer.reset();
  }

  if (toAnswer) {
    SendAnswered(*toAnswer);
    toAnswer->state = OCCall_Connected;
    // Once a call is answered, the runtime is given the other one again, a held call before a
    // dialling one.
    if (held) {
      SendInsert(*held);
    } else if (dialling) {
      SendInsert(*dialling);
    }
  }
  if (toResume) {
    SendResume(*toResume);
    toResume->state = OCCall_Connected;
  }
  // `lastFound` is the last matched record's call, not necessarily the held one. Take records 7
  // held and 9 connected, with 7 connected and 9 ringing before: the commands are HoldCall for 7,
  // AnsweredCall for 9, InsertCall for 7, then InsertCall for 9.
  if (holdSent && lastFound) SendInsert(*lastFound);
}

}  // namespace Lync
