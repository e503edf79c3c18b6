// The call table: one entry per softphone line (the line is the runtime's call id), the softphone's
// line states, caller numbers and command answers reported to the runtime, and the runtime's call
// states and dial requests carried out on the softphone. Answer, hold and resume wait in a
// requested status until the softphone confirms them; a failed confirmation puts the status back.
#include <exception>
#include <string>

#include "NecPlugin.h"
#include "foundation/Log.h"
#include "foundation/SoftphoneNames.h"
#include "framework/PluginLog.h"
#include "framework/RecordText.h"
#include "platform/Text.h"

namespace Nec {

using Velmora::LogLine;
using namespace Velmora::Com;

namespace {

// Line states the plug-in tells apart.
constexpr std::int32_t necIdle = 0;
constexpr std::int32_t necConnected = 5;
constexpr std::int32_t necOnHold = 6;
constexpr std::int32_t necIncoming = 9;
// On a line without an entry this starts an outgoing call, as 5 and 20 do. For a call already in
// the table it changes no status.
constexpr std::int32_t necConference = 12;
constexpr std::int32_t necOutgoing = 20;
// Treated like necIdle for a call in the table: the entry is reported as terminated and erased.
constexpr std::int32_t necInUseAnyone = 21;

// Numbers and data from the softphone pass through PeerText before they reach a log line.
std::string U8(const std::u16string& text) { return Velmora::PeerText(Velmora::Platform::ToUtf8(text)); }

// An entry as the log lines show it.
std::string Show(const NECCall* call) {
  // Null is accepted because the handlers log the result of a lookup before they test it.
  if (call == nullptr) return "nullptr";
  return "{line " + std::to_string(call->line) + ", status " + std::to_string(call->status) + "}";
}

// One softphone command: a failed HRESULT at level 2, a refusing result at level 5.
template <class Call>
void Command(const char* function, const std::string& failedText, const std::string& returnsText, Call call) {
  // Starting at 0 means that a command which succeeds without writing a result counts as accepted.
  // Failures end in the log and are not returned, so a status set by the caller before the command
  // stays as it is until an event changes it.
  std::int32_t result = 0;
  const HRESULT hr = call(&result);
  if (FAILED(hr)) {
    LogLine(kError, function) << failedText << Velmora::HresultText(hr);
  } else if (result != 0) {
    LogLine(kDebug, function) << returnsText << result;
  }
}

}  // namespace

// Both parts are needed: the softphone's object and a finished initialization. Answer, hold, dial
// and drop test this, while the smaller helpers such as SetLine test the pointer alone.
bool NECPlugin::IsReady() const { return p_NECinterface && _isInitialized; }

// ---- the softphone's events ------------------------------------------------------------------------

void NECPlugin::handle_NECevent(const NECEventRecord& record) {
  constexpr const char* kFunction = "NECPlugin::handle_NECevent";
  switch (record.kind) {
    case 0:
      LogLine(kDebug, kFunction) << "CommandResponse";
      // The record's fields change meaning with its kind. Here a is the command number and b the
      // line; for a line state a is the state and b the line.
      handle_OnCommandResponse(record.a, record.result, record.b);
      break;
    case 1:
      LogLine(kDebug, kFunction) << "InitResponse";
      handle_OnInitResponse(record.result);
      break;
    case 2:
      LogLine(kDebug, kFunction) << "CidNotify";
      handle_OnCidNotify(record.text, record.b);
      break;
    case 3:
      // The end notice is only logged. Entries stay in the table until a line state, a drop answer
      // or the runtime ends them.
      LogLine(kInfo, kFunction) << "EndNotify. dwResult " << record.c;
      break;
    case 4:
      LogLine(kDebug, kFunction) << "LineStatusChange";
      handle_OnLineStatusChange(record.a, record.b);
      break;
    case 5:
      LogLine(kDebug, kFunction) << "CommandResponseString";
      handle_OnCommandResponseString(record.a, record.result, record.text);
      break;
    default:
      break;
  }
}

// The table keeps ownership. The returned pointer is good only until the entry is erased, which
// TerminateCall does.
NECCall* NECPlugin::LocateCall(std::int32_t line) {
  const auto found = m_callMap.find(line);
  return found != m_callMap.end() ? found->second.get() : nullptr;
}

NECCall* NECPlugin::GetCallByStatus(const std::vector<std::int32_t>& statuses) {
  for (const std::int32_t status : statuses) {
    for (const auto& [line, call] : m_callMap) {
      if (call->status == status) {
        LogLine(kDebug, "NECPlugin::GetCallByStatus") << "Call found: " << Show(call.get());
        return call.get();
      }
    }
  }
  LogLine(kDebug, "NECPlugin::GetCallByStatus") << "Call not found";
  return nullptr;
}

NECCall* NECPlugin::LocateCall(std::int32_t line, std::int32_t lineState) {
  NECCall* call = LocateCall(line);
  if (call == nullptr && line == 0) {
    LogLine(kDebug, "NECPlugin::LocateCall") << "Call is nullptr and lineNumber = 0";
    switch (lineState) {
      case necIdle:
      case necOnHold:
      case necIncoming:
      case necConference:
        call = GetCallByStatus({NECCall::Connected});
        break;
      // A connect can follow ringing or hold. A ringing call is preferred when both exist.
      case necConnected:
        call = GetCallByStatus({NECCall::Ringing, NECCall::Held});
        break;
      default:
        break;
    }
  }
  LogLine(kInfo, "NECPlugin::LocateCall") << "line Number = " << line << ", incoming Status = " << lineState << ", call = " << Show(call);
  return call;
}

// Assigning to the slot would destroy an entry already there, so call this only after a lookup for
// the line gave null. The status is left to the event method that the caller runs next.
NECCall* NECPlugin::NewCall(std::int32_t line) {
  auto call = std::make_unique<NECCall>();
  call->line = line;
  // The raw pointer is taken before the move, because the local unique_ptr is null afterwards.
  NECCall* entry = call.get();
  m_callMap[line] = std::move(call);
  return entry;
}

void NECPlugin::handle_OnLineStatusChange(std::int32_t state, std::int32_t line) {
  constexpr const char* kFunction = "NECPlugin::handle_OnLineStatusChange";
  LogLine(kInfo, kFunction) << "dwLineState = " << state << ", dwLineNumber = " << line;
  NECCall* call = nullptr;
  try {
    call = LocateCall(line, state);
    if (call != nullptr) {
      // The entry's own line is used because the event may have said 0. This has to come before
      // the switch, where the entry can be deleted.
      AskCaller(call->line);
      switch (state) {
        case necIdle:
        case necInUseAnyone:
          OnTerminateEvent(call);
          // OnTerminateEvent has deleted the entry. Without this reset the closing log line would
          // read freed memory through Show.
          call = nullptr;
          break;
        case necConnected:
          // State 5 alone does not say whether a call was answered or resumed. Only a Held entry
          // is reported as resumed; any other status is reported as answered.
          if (call->status == NECCall::Held) {
            OnResumeEvent(call);
          } else {
            OnAnswerEvent(call);
          }
          break;
        case necOnHold:
          OnHoldEvent(call);
          break;
        default:
          break;
      }
    } else {
      LogLine(kDebug, kFunction) << "call is nullptr";
      // Idle, hold and in-use states without a matching entry are dropped, as there is no call to
      // change. A line first seen connected, in conference or dialing is announced as outgoing,
      // because only state 9 marks an incoming call.
      if (state == necConnected || state == necConference || state == necOutgoing) {
        call = NewCall(line);
        LogLine(kDebug, kFunction) << "Connected: create new call " << line;
        OnOutgoingCallEvent(call);
      } else if (state == necIncoming) {
        call = NewCall(line);
        LogLine(kDebug, kFunction) << "Incoming: create new call " << line;
        OnIncomingCallEvent(call);
      }
    }
  } catch (const std::exception&) {
    // A standard exception stops here, so one bad event does not unwind into the code that
    // delivers the events. The other event handlers with a try block do the same.
    LogLine(kError, kFunction) << "Exception";
  }
  LogLine(kDebug, kFunction) << "dwLineState = " << state << ", dwLineNumber = " << line << ", call " << Show(call);
}

void NECPlugin::handle_OnCidNotify(const std::u16string& number, std::int32_t line) {
  constexpr const char* kFunction = "NECPlugin::handle_OnCidNotify";
  LogLine(kInfo, kFunction) << "strSenderNumber = " << U8(number) << ", dwLineNumber = " << line;
  try {
    NECCall* call = LocateCall(line);
    if (call == nullptr) return;
    LogLine(kDebug, kFunction) << "start processing";
    if (number.empty()) {
      LogLine(kInfo, kFunction) << "strSenderNumber is empty";
      return;
    }
    LogLine(kDebug, kFunction) << "Set phone number " << U8(number);
    // The number is stored before the check for a call command, so the entry has it even when the
    // runtime cannot be told.
    call->contact->setPhone(number.c_str());
    if (m_callCommand == nullptr) return;
    LogLine(kDebug, kFunction) << "insertCall for callId " << call->line;
    Velmora::CallID id(call->line);
    const int result = m_callCommand->InsertCall(&id, call->contact.get());
    if (result != 0) LogLine(kDebug, kFunction) << "insertCall returns " << result;
  } catch (const std::exception&) {
    LogLine(kError, kFunction) << "Exception";
  }
}

void NECPlugin::handle_OnCommandResponse(std::int32_t command, std::int32_t result, std::int32_t line) {
  constexpr const char* kFunction = "NECPlugin::handle_OnCommandResponse";
  LogLine(kInfo, kFunction) << "dwCommandNumber = " << command << " blResult = " << (result != 0 ? "true" : "false")
                            << " dwLineNumber = " << line;
  try {
    NECCall* call = nullptr;
    if (line != 0) {
      call = LocateCall(line);
      LogLine(kDebug, kFunction) << "located call by dwLineNumber " << Show(call);
    } else {
      // An answer without a line goes to a call that is waiting for one, hold requests first. A
      // ResumePending call is not searched for, since nothing has been sent to the softphone for
      // it yet.
      call = GetCallByStatus({NECCall::HoldRequested, NECCall::ResumeRequested, NECCall::AnswerRequested});
      LogLine(kDebug, kFunction) << "dwLineNumber == 0 find " << Show(call) << " call by status ";
    }
    if (call == nullptr) {
      LogLine(kDebug, kFunction) << "call is nullptr";
      return;
    }
    // An entry in none of the three requested statuses is left alone, so a repeated confirmation
    // has no effect once the first has changed the status.
    if (command == 0 && result != 0) {
      if (call->status == NECCall::AnswerRequested) {
        LogLine(kDebug, kFunction) << "AnswerRequested";
        OnAnswerEvent(call);
      } else if (call->status == NECCall::HoldRequested) {
        LogLine(kDebug, kFunction) << "HoldRequested";
        OnHoldEvent(call);
      } else if (call->status == NECCall::ResumeRequested) {
        LogLine(kDebug, kFunction) << "ResumeRequested";
        OnResumeEvent(call);
      }
    } else if (command == 0) {
      // Each requested status returns to the one it came from in the normal course: answer to
      // Ringing, hold to Connected, resume to Held. The runtime is told nothing at this point.
      LogLine(kDebug, kFunction) << "Request failed. Put state back";
      if (call->status == NECCall::AnswerRequested) {
        LogLine(kDebug, kFunction) << "AnswerRequested";
        call->status = NECCall::Ringing;
      } else if (call->status == NECCall::HoldRequested) {
        LogLine(kDebug, kFunction) << "HoldRequested";
        call->status = NECCall::Connected;
      } else if (call->status == NECCall::ResumeRequested) {
        LogLine(kDebug, kFunction) << "ResumeRequested";
        call->status = NECCall::Held;
      }
      // The line's state comes back as a line-state event.
      AskLineState(call->line);
    } else if (command == 3) {
      LogLine(kDebug, kFunction) << "Drop";
      // Deletes the entry, so call must not be used after this. The closing log line prints only
      // the numbers from the event.
      OnTerminateEvent(call);
    } else if (command == 6) {
      LogLine(kDebug, kFunction) << "Retrieve";
      OnResumeEvent(call);
    }
  } catch (const std::exception&) {
    LogLine(kError, kFunction) << "Exception";
  }
  LogLine(kInfo, kFunction) << "response = " << command << " boolResult = " << result << " dwLineNumber = " << line;
}

// Only command 301 has an effect. A zero result ends the handling before the command number is
// looked at.
void NECPlugin::handle_OnCommandResponseString(std::int32_t command, std::int32_t result, const std::u16string& data) {
  constexpr const char* kFunction = "NECPlugin::handle_OnCommandResponseString";
  LogLine(kInfo, kFunction) << "dwCommandNumber " << command << ", blResult = " << result << ", strData = " << U8(data);
  if (result == 0) return;
  NECCall* call = nullptr;
  try {
    if (command == 102) {
      LogLine(kDebug, kFunction) << "LineStatus";
      return;
    }
    if (command == 301) {
      LogLine(kDebug, kFunction) << "SendVolume";
      // The volume answer carries no line, so a call is chosen by status, the connected one first.
      // Without such a call the mute change is not reported.
      call = GetCallByStatus({NECCall::Connected, NECCall::Ringing, NECCall::Held});
      LogLine(kDebug, kFunction) << "Found call " << Show(call);
      // The texts are the ones SetMuteState sends: "0" for muted and "1" for unmuted. Any other
      // text is ignored.
      if (call != nullptr && data == u"0") {
        LogLine(kDebug, kFunction) << "OnMuteEvent(call, true)";
        OnMuteEvent(call, true);
      } else if (call != nullptr && data == u"1") {
        LogLine(kDebug, kFunction) << "OnMuteEvent(call, false)";
        OnMuteEvent(call, false);
      }
    }
  } catch (const std::exception&) {
    LogLine(kError, kFunction) << "Exception";
  }
  LogLine(kInfo, kFunction) << "call = " << Show(call);
}

// ---- the entries' events, reported to the runtime ---------------------------------------------------

template <class Operation>
void NECPlugin::Tell(const char* function, const char* what, NECCall* call, Operation operation) {
  // Skipped without a call command (a failed registration, or events queued before a detach).
  if (m_callCommand == nullptr) return;
  LogLine(kDebug, function) << what << call->line;
  // The id object lives on the stack and is valid only until Tell returns.
  Velmora::CallID id(call->line);
  const int result = operation(id);
  // A refusal by the runtime is only logged. The entry keeps the status that the event method set
  // before calling Tell.
  if (result != 0) LogLine(kDebug, function) << "Failed for callid " << call->line << " with the error code " << result;
}

// The contact is passed as null because the caller's number is not known yet. It follows through
// handle_OnCidNotify, which stores it in the entry and calls InsertCall.
void NECPlugin::OnIncomingCallEvent(NECCall* call) {
  constexpr const char* kFunction = "NECPlugin::OnIncomingCallEvent";
  if (call == nullptr) return (void)(LogLine(kDebug, kFunction) << "Call is nullptr");
  LogLine(kDebug, kFunction) << "Ringing call " << Show(call);
  call->status = NECCall::Ringing;
  Tell(kFunction, "incomingCall for call ", call, [&](Velmora::CallID& id) { return m_callCommand->IncomingCall(&id, nullptr, 0, 0); });
}

void NECPlugin::OnOutgoingCallEvent(NECCall* call) {
  constexpr const char* kFunction = "NECPlugin::OnOutgoingCallEvent";
  if (call == nullptr) return (void)(LogLine(kDebug, kFunction) << "Call is nullptr");
  LogLine(kDebug, kFunction) << "Connecting call " << Show(call);
  call->status = NECCall::Connected;
  SetMuteState(false);
  Tell(kFunction, "outgoingCall for call ", call,
       [&](Velmora::CallID& id) { return m_callCommand->OutgoingCall(&id, call->contact.get(), 0); });
}

// Reached from line state 5 and from a confirmed AnswerRequested. The status is set before Tell,
// so the table follows the softphone even when there is no call command.
void NECPlugin::OnAnswerEvent(NECCall* call) {
  constexpr const char* kFunction = "NECPlugin::OnAnswerEvent";
  if (call == nullptr) return (void)(LogLine(kDebug, kFunction) << "Call is nullptr");
  LogLine(kDebug, kFunction) << "Connecting call " << Show(call);
  call->status = NECCall::Connected;
  SetMuteState(false);
  Tell(kFunction, "answeredCall for call ", call, [&](Velmora::CallID& id) { return m_callCommand->AnsweredCall(&id); });
}

void NECPlugin::OnHoldEvent(NECCall* call) {
  constexpr const char* kFunction = "NECPlugin::OnHoldEvent";
  if (call == nullptr) return (void)(LogLine(kDebug, kFunction) << "Call is nullptr");
  LogLine(kDebug, kFunction) << "Holding call " << Show(call);
  call->status = NECCall::Held;
  SetMuteState(false);
  Tell(kFunction, "holdCall for call ", call, [&](Velmora::CallID& id) { return m_callCommand->HoldCall(&id); });
  // A resume that waited for this call to be held goes ahead now.
  LogLine(kDebug, kFunction) << "Find call in ResumePending ";
  // This works only because the held call's status was changed above. If it were still Connected
  // or HoldRequested, ResumeCall would find it busy and leave the other call pending.
  if (NECCall* pending = GetCallByStatus({NECCall::ResumePending})) {
    LogLine(kDebug, kFunction) << "Resume call " << Show(pending);
    ResumeCall(pending);
  }
}

// Reached from line state 5 on a Held entry, from a confirmed ResumeRequested and from the answer
// to command 6.
void NECPlugin::OnResumeEvent(NECCall* call) {
  constexpr const char* kFunction = "NECPlugin::OnResumeEvent";
  if (call == nullptr) return (void)(LogLine(kDebug, kFunction) << "Call is nullptr");
  LogLine(kDebug, kFunction) << "Connecting call " << Show(call);
  call->status = NECCall::Connected;
  SetMuteState(false);
  Tell(kFunction, "resumeCall for callId ", call, [&](Velmora::CallID& id) { return m_callCommand->ResumeCall(&id); });
}

// The runtime is told first because Tell reads the entry, which TerminateCall then deletes. The
// caller's pointer is dangling when this returns.
void NECPlugin::OnTerminateEvent(NECCall* call) {
  constexpr const char* kFunction = "NECPlugin::OnTerminateEvent";
  if (call == nullptr) return (void)(LogLine(kDebug, kFunction) << "Call is nullptr");
  LogLine(kDebug, kFunction) << "terminateCall for callId " << call->line;
  Tell(kFunction, "terminateCall for callId ", call, [&](Velmora::CallID& id) { return m_callCommand->TerminateCall(&id); });
  LogLine(kDebug, kFunction) << "TerminateCall(" << Show(call) << ")";
  TerminateCall(call);
}

// MuteCall takes no call id, so the entry serves only for the null check and the log. The entry
// itself stores no mute state here.
void NECPlugin::OnMuteEvent(NECCall* call, bool mute) {
  constexpr const char* kFunction = "NECPlugin::OnMuteEvent";
  if (call == nullptr) return (void)(LogLine(kDebug, kFunction) << "Call is nullptr");
  LogLine(kDebug, kFunction) << "NECPlugin::OnMuteEvent() " << (mute ? "M" : "Unm") << "uting call " << call->line;
  Tell(kFunction, "muteCall for callId ", call, [&](Velmora::CallID&) { return m_callCommand->MuteCall(mute); });
}

// Only removes the entry; telling the runtime or the softphone is up to the caller. The pointer
// comparison makes sure that the entry erased under this line is the one passed in.
void NECPlugin::TerminateCall(NECCall* call) {
  const std::int32_t line = call->line;
  const auto found = m_callMap.find(line);
  if (found != m_callMap.end() && found->second.get() == call) {
    LogLine(kDebug, "NECPlugin::TerminateCall") << "Erase callId " << line << " from callMap";
    m_callMap.erase(found);  // deletes the entry with its contact
  }
}

// ---- the runtime's requests, carried out on the softphone ---------------------------------------------

void NECPlugin::handle_callRequest(const CallRequestEventArgs& request) {
  // No entry is made for a dial request. The call enters the table when the softphone reports its
  // line, for example with state 20.
  if (!IsReady()) return (void)(LogLine(kDebug, "NECPlugin::handle_callRequest") << "Not ready");
  const std::u16string number = Velmora::FieldText(request.phone);
  LogLine(kInfo, "NECPlugin::handle_callRequest") << "Dial call for the phone = " << U8(number);
  DialCall(number);
}

void NECPlugin::handle_callStateChanged(const CallStateEventArgs& record) {
  constexpr const char* kFunction = "NECPlugin::handle_callStateChanged";
  // Call ids are plain line numbers here, so an id alone cannot show that a call is this
  // softphone's. The source name is compared before the id is looked up.
  if (Velmora::FieldText(record.callSource) != Velmora::kDisplayNameNecSp350) {
    LogLine(kDebug, kFunction) << "callSource and plug-in name are not the same";
    return;
  }
  if (!IsReady()) return (void)(LogLine(kDebug, kFunction) << "Not ready");
  LogLine(kInfo, kFunction) << "callState = " << record.callState << ", callId = " << record.callId;
  // Every state needs a known call, even mute and key states, which do not use the entry
  // afterwards.
  NECCall* call = LocateCall(record.callId);
  if (call == nullptr) return (void)(LogLine(kInfo, kFunction) << "Call is null");
  LogLine(kDebug, kFunction) << "Call already exists: call = " << Show(call);
  switch (record.callState) {
    case 1:
      LogLine(kDebug, kFunction) << "CALL_STATE_ACCEPT_CALL";
      AnswerCall(call);
      break;
    case 2:
    case 8:
      LogLine(kDebug, kFunction) << "CALL_STATE_TERMINATE_CALL || CALL_STATE_CALL_ENDED";
      // The entry goes without OnTerminateEvent, because the runtime itself ended the call and
      // needs no report. With the entry gone, a later idle state or drop answer naming this line
      // finds nothing and is ignored.
      TerminateCall(call);
      DropCall();
      break;
    case 3:
      LogLine(kDebug, kFunction) << "CALL_STATE_HOLD_CALL";
      HoldCall(call);
      break;
    case 4:
      LogLine(kDebug, kFunction) << "CALL_STATE_RESUME_CALL";
      ResumeCall(call);
      break;
    case 11:
      LogLine(kDebug, kFunction) << "CALL_STATE_MUTEON";
      SetMuteState(true);
      break;
    case 12:
      LogLine(kDebug, kFunction) << "CALL_STATE_MUTEOFF";
      SetMuteState(false);
      break;
    case 22:
      LogLine(kDebug, kFunction) << "CALL_STATE_DTMF_KEY";
      internalDTMFKey(record);
      break;
    default:
      LogLine(kDebug, kFunction) << "default";
      break;
  }
}

// The line is selected first because the button press names no line. AnswerRequested is set before
// the press, so that the softphone's answer finds the request: success leads to OnAnswerEvent,
// failure back to Ringing.
void NECPlugin::AnswerCall(NECCall* call) {
  if (!IsReady()) return;
  LogLine(kDebug, "NECPlugin::AnswerCall") << "SetLine for callId " << call->line;
  SetLine(call->line);
  call->status = NECCall::AnswerRequested;
  LogLine(kDebug, "NECPlugin::AnswerCall") << "SetButtonCode for btnAnswer " << 2;
  SetButtonCode();
}

void NECPlugin::HoldCall(NECCall* call) {
  if (!IsReady()) return;
  call->status = NECCall::HoldRequested;
  LogLine(kDebug, "NECPlugin::HoldCall") << "Call " << Show(call);
  LogLine(kDebug, "NECPlugin::HoldCall") << "HoldCall";
  Command("NECPlugin::HoldCall", "HoldCall failed with HRESULT ", "HoldCall returns ",
          [&](std::int32_t* result) { return p_NECinterface->HoldCall(result); });
}

// Lets only one call be active. A resume is sent at once when no call is Connected or
// HoldRequested; otherwise it waits in ResumePending. A call that is already Connected is left
// alone.
void NECPlugin::ResumeCall(NECCall* call) {
  constexpr const char* kFunction = "NECPlugin::ResumeCall";
  if (call == nullptr || call->status == NECCall::Connected) return;
  LogLine(kDebug, kFunction) << "Call is not nullptr and is not connected";
  LogLine(kDebug, kFunction) << "Check call by status";
  if (NECCall* busy = GetCallByStatus({NECCall::Connected, NECCall::HoldRequested})) {
    // The resume waits until the other call is held.
    LogLine(kDebug, kFunction) << "Call is alredy connected, set ResumePending status for call " << Show(call) << " (" << Show(busy) << ")";
    // Nothing is sent to the softphone now. OnHoldEvent calls this method again for the pending
    // entry.
    call->status = NECCall::ResumePending;
    return;
  }
  LogLine(kDebug, kFunction) << "Call not found in Connected or HoldRequested state";
  call->status = NECCall::ResumeRequested;
  LogLine(kDebug, kFunction) << "Set ResumeRequested status for call " << Show(call);
  if (call->line == 1) {
    LogLine(kDebug, kFunction) << "callId == 1 for call " << Show(call);
    LogLine(kDebug, kFunction) << "NECSP::RetrieveCall()";
    if (!p_NECinterface) return;
    Command(kFunction, "RetrieveCall() failed with HRESULT ", "RetrieveCall() returns ",
            [&](std::int32_t* result) { return p_NECinterface->RetrieveCall(result); });
  } else {
    LogLine(kDebug, kFunction) << "SetLine for call " << call->line;
    SetLine(call->line);
    LogLine(kDebug, kFunction) << "SetButtonCode for btnAnswer ";
    SetButtonCode();
  }
}

void NECPlugin::DialCall(const std::u16string& number) {
  if (!IsReady()) return;
  LogLine(kDebug, "NECPlugin::DialCall") << "DialCall: " << U8(number);
  // Owns the string for the length of the command, since the lambda passes only its raw pointer.
  Bstr text(number);
  Command("NECPlugin::DialCall", "DialCall failed with HRESULT ", "DialCall returns ",
          [&](std::int32_t* result) { return p_NECinterface->DialCall(text.Get(), result); });
}

void NECPlugin::DropCall() {
  if (!IsReady()) return;
  LogLine(kDebug, "NECPlugin::DropCall") << "DropCall";
  Command("NECPlugin::DropCall", "DropCall failed with HRESULT ", "DropCall returns ",
          [&](std::int32_t* result) { return p_NECinterface->DropCall(result); });
}

void NECPlugin::SetLine(std::int32_t line) {
  if (!p_NECinterface) return;
  LogLine(kDebug, "NECPlugin::SetLine") << "SetLine(" << line << ")";
  Bstr code(Velmora::Platform::ToUtf16(std::to_string(line)));
  Command("NECPlugin::SetLine", "PushVariableFuncBtn failed with HRESULT ", "PushVariableFuncBtn(" + std::to_string(line) + ") returns ",
          [&](std::int32_t* result) { return p_NECinterface->PushVariableFuncBtn(2, code.Get(), result); });
}

void NECPlugin::SetButtonCode() {
  if (!p_NECinterface) return;
  LogLine(kDebug, "NECPlugin::SetButtonCode") << "SetButtonCode(" << 2 << ")";
  // Not the same 2 as in SetLine, where it is the first argument. Here the first argument is 4 and
  // the 2 is the code sent as text.
  Bstr code(u"2");  // the answer button
  Command("NECPlugin::SetButtonCode", "PushVariableFuncBtn failed with HRESULT ", "PushVariableFuncBtn(2) returns ",
          [&](std::int32_t* result) { return p_NECinterface->PushVariableFuncBtn(4, code.Get(), result); });
}

// Muting is done through the send volume and names no line. The event methods for outgoing,
// answered, held and resumed calls switch it off, so a mute does not carry over from one call
// state to the next.
void NECPlugin::SetMuteState(bool mute) {
  if (!p_NECinterface) return;
  const std::string volume = mute ? "0" : "1";
  LogLine(kDebug, "NECPlugin::SetMuteState") << "SetSendVolume(" << volume << ")";
  Bstr text(Velmora::Platform::ToUtf16(volume));
  Command("NECPlugin::SetMuteState", "SetSendVolume failed with HRESULT ", "SetSendVolume(" + volume + ") returns ",
          [&](std::int32_t* result) { return p_NECinterface->SetSendVolume(text.Get(), result); });
}

// The digits are sent without a line. The record's call id served only to check that the call is
// in the table.
void NECPlugin::internalDTMFKey(const CallStateEventArgs& record) {
  if (!p_NECinterface) return;
  // The key's text, read within its field.
  const std::string digits = Velmora::FieldText(record.properties[0].value);
  LogLine(kDebug, "NECPlugin::internalDTMFKey") << "Send dtmfKey " << Velmora::PeerText(digits);
  Bstr text(Velmora::Platform::ToUtf16(digits));
  Command("NECPlugin::internalDTMFKey", "Failed with HRESULT ", "SendDigits() returns ",
          [&](std::int32_t* result) { return p_NECinterface->SendDigits(text.Get(), result); });
}

// The result tells only whether the query was accepted. Caller numbers reach the entry through
// handle_OnCidNotify.
void NECPlugin::AskCaller(std::int32_t line) {
  if (!p_NECinterface) return;
  LogLine(kDebug, "NECPlugin::AskCaller") << "GetCallerInfo(" << line << ")";
  Command("NECPlugin::AskCaller", "GetCallerInfo failed with HRESULT ", "GetCallerInfo returns ",
          [&](std::int32_t* result) { return p_NECinterface->GetCallerInfo(line, result); });
}

void NECPlugin::AskLineState(std::int32_t line) {
  if (!p_NECinterface) return;
  LogLine(kDebug, "NECPlugin::AskLineState") << "Ask for current state";
  // Command is not used here because it logs only nonzero results, while this query logs each
  // successful one with its line. The value is not taken as the line's state.
  std::int32_t result = 0;
  const HRESULT hr = p_NECinterface->GetLineStatus(line, &result);
  if (FAILED(hr)) {
    LogLine(kError, "NECPlugin::AskLineState") << "GetLineStatus failed with HRESULT " << Velmora::HresultText(hr);
  } else {
    LogLine(kDebug, "NECPlugin::AskLineState") << "GetLineStatus returns " << result << " for callId " << line;
  }
}

}  // namespace Nec
