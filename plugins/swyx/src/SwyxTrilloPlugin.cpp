/*
 * Translates call control in both directions between the runtime and the Swyx add-in. Outgoing,
 * the callbacks turn a call state or dial request into a command number, which CSwyxStub packs
 * into a record and writes to the pipe. Incoming, HandleSwyxCommand turns an event number into a
 * call on callCommand and uses the reported map to tell an answer from a resume. The pipe starts
 * with the first softphone attach and stops with the last detach, which also empties the map.
 * reportedLock guards the map and is released before the runtime is called.
 */
#include "SwyxTrilloPlugin.h"

#include "foundation/Strings.h"
#include "framework/CallValues.h"
#include "framework/PluginLog.h"
#include "framework/RecordText.h"

using Velmora::kLogDebug;
using Velmora::kLogInfo;
using Velmora::kLogWarning;
using Velmora::LogLine;

namespace {

constexpr const char* kOnTrilloCallStateChanged = "CSwyxTrilloPlugin::OnTrilloCallStateChanged";
constexpr const char* kOnSessionCallStateChanged = "CSwyxTrilloPlugin::OnSessionCallStateChanged";
constexpr const char* kOnSessionCallRequested = "CSwyxTrilloPlugin::OnSessionCallRequested";
constexpr const char* kHandleSwyxCommand = "CSwyxTrilloPlugin::HandleSwyxCommand";
constexpr const char* kOnSoftphoneAttach = "CSwyxTrilloPlugin::OnSoftphoneAttach";
constexpr const char* kOnSoftphoneDetach = "CSwyxTrilloPlugin::OnSoftphoneDetach";
constexpr const char* kCreateAndConnectPipe = "CSwyxStub::CreateAndConnectPipe";
constexpr const char* kClosePipe = "CSwyxStub::ClosePipe";
constexpr const char* kSend = "CSwyxStub::Send";
constexpr const char* kSendMute = "CSwyxStub::SendMute";

// The empty braces zero the whole record, so the name stays empty and no leftover memory goes out
// over the pipe.
SwyxPipeRecord MakeRecord(std::int32_t kind, std::int32_t command, std::int32_t callId, const std::u16string& number) {
  SwyxPipeRecord record{};
  record.kind = kind;
  record.command = command;
  record.callId = callId;
  Velmora::SetFieldText(record.number, number);
  return record;
}

}  // namespace

// ---- CSwyxStub ----

CSwyxStub::CSwyxStub(Velmora::PipeTimings timings)
    : RecordPipeStub(kSwyxPipeName, sizeof(SwyxPipeRecord), &CSwyxTrilloPlugin::HandleSwyxCommand, "CSwyxStub", timings) {}

void CSwyxStub::CreateAndConnectPipe() {
  Pipe().Start();
  LogLine(kLogDebug, kCreateAndConnectPipe) << "Swyx pipe started (trillo side).";
}

void CSwyxStub::ClosePipe() {
  Pipe().Stop();
  LogLine(kLogDebug, kClosePipe) << "Swyx pipe stoped (trillo side).";
}

void CSwyxStub::Send(std::int32_t command, std::int32_t callId, const std::u16string& number, std::int32_t kind) {
  Velmora::FunctionTracer trace(kSend);
  Write(MakeRecord(kind, command, callId, number));
}

void CSwyxStub::SendMute(std::int32_t command, std::int32_t callId) {
  Velmora::FunctionTracer trace(kSendMute);
  Write(MakeRecord(SwyxKind_CallCommand, command, callId, u""));
}

// ---- CSwyxTrilloPlugin ----

CSwyxTrilloPlugin::CSwyxTrilloPlugin(Velmora::PipeTimings timings) : stub(std::make_unique<CSwyxStub>(timings)) {
  executables = {u"SwyxIt!", u"NetPhone Client"};
  pluginName = u"Swyx plugin";
  pluginId = kPluginId;
  watchActiveDevice = false;
  stub->subscribe(this);
}

// The pipe is stopped first, while this object is still whole, because incoming records use
// reportedLock and reported. Left to member destruction, the stub would go last, after the map and
// the lock, since it is declared before them.
CSwyxTrilloPlugin::~CSwyxTrilloPlugin() {
  stub->ClosePipe();
  stub->cancel_subscription(this);
  stub.reset();
}

// Pressing talk with no call, for example, sends command 9 with call id -1, provided this is the
// default softphone.
void CSwyxTrilloPlugin::OnTrilloCallStateChanged(const CallStateEventArgs& args) {
  if (args.callState != CallState_HookIdle || !IsDefaultSoftphone()) return;
  stub->Send(SwyxCommand_CallInProgress, args.callId, u"", SwyxKind_CallCommand);
  LogLine(kLogDebug, kOnTrilloCallStateChanged) << "Dial tone sent to Swyx...";
}

// Sending a command leaves the reported map alone; it changes only when the add-in reports an
// event. Holding call 5 sends kind 0, command 2, call 5, and the entry becomes Held once the
// add-in answers with SwyxEvent_Held.
void CSwyxTrilloPlugin::OnSessionCallStateChanged(const CallStateEventArgs& args) {
  const std::int32_t id = args.callId;
  switch (args.callState) {
    case CallState_TerminateCall:
      stub->Send(SwyxCommand_Terminate, id, u"", SwyxKind_CallCommand);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Terminate call sent to Swyx... line:" << id;
      break;
    case CallState_HoldCall:
      stub->Send(SwyxCommand_Hold, id, u"", SwyxKind_CallCommand);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Hold call sent to Swyx... line:" << id;
      break;
    case CallState_MuteOn:
      stub->SendMute(SwyxCommand_MuteOn, id);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Mute ON sent to Swyx... line:" << id;
      break;
    case CallState_MuteOff:
      stub->SendMute(SwyxCommand_MuteOff, id);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Mute OFF sent to Swyx... line:" << id;
      break;
    case CallState_CallInProgress:
      stub->Send(SwyxCommand_CallInProgress, id, u"", SwyxKind_CallCommand);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Call in progress sent to Swyx... line:" << id;
      break;
    case CallState_AcceptCall:
    case CallState_ResumeCall:
      // The client answers a ringing line and takes a held one back with the same command.
      stub->Send(SwyxCommand_AnswerOrResume, id, u"", SwyxKind_CallCommand);
      LogLine(kLogDebug, kOnSessionCallStateChanged)
          << (args.callState == CallState_AcceptCall ? "Accept call sent to Swyx... line:" : "Resume call sent to Swyx... line:")
          << id;
      break;
    case CallState_RejectCall:
      stub->Send(SwyxCommand_Reject, id, u"", SwyxKind_CallCommand);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Reject call sent to Swyx... line:" << id;
      break;
    case CallState_CallEnded:
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Call ended state - NOP" << id;
      break;
    default: break;
  }
}

// The request's id travels in the callId field: dialling "0049 30 5550" with id 0 gives kind 1,
// command 13, call 0. The call enters the map only when the add-in reports it.
void CSwyxTrilloPlugin::OnSessionCallRequested(const CallRequestEventArgs& args) {
  const std::u16string number = Velmora::FieldText(args.phone);
  stub->Send(SwyxCommand_DialOut, args.id, number, SwyxKind_DialOut);
  LogLine(kLogDebug, kOnSessionCallRequested) << "Dial out sent to Swyx... id:" << args.id
                                               << " phone:" << Velmora::ToAsciiString(number);
}

// Events 0, 3, 2, 3 for a new call 5 become IncomingCall, AnsweredCall, HoldCall and ResumeCall,
// as long as the runtime accepts each.
void CSwyxTrilloPlugin::HandleSwyxCommand(const SwyxPipeRecord& record) {
  // Read once, so that the null check and the calls below use the same pointer.
  ICallCommand* command = callCommand;
  if (command == nullptr) {
    LogLine(kLogWarning, kHandleSwyxCommand) << "Record from Swyx without a session dropped, id: " << record.callId;
    return;
  }
  Velmora::CallID call(record.callId);
  const std::u16string name = Velmora::FieldText(record.name);
  IContact* contact = new Velmora::Contact();
  contact->setName(name.c_str());
  contact->setFriendlyName(name.c_str());
  contact->setPhone(Velmora::FieldText(record.number).c_str());
  const std::int32_t id = record.callId;
  // known may be used only while guard is held. wasKnown is a copy, because it is needed after the
  // unlock.
  std::unique_lock<std::mutex> guard(reportedLock);
  const auto known = reported.find(id);
  const bool wasKnown = known != reported.end();
  // A call the runtime refused (one it does not know, or one past the calls a session may have)
  // is not kept: a flood of new ids must not grow the map.
  const auto keepIfTaken = [this, id, wasKnown](int result) {
    // 0 means the runtime took the call. A call that was in the map before stays there even when
    // refused, with its new state.
    if (result == 0 || wasKnown) return;
    // std::mutex is not recursive, so guard must be unlocked before this runs or the thread would
    // block on itself.
    std::lock_guard<std::mutex> again(reportedLock);
    reported.erase(id);
  };
  switch (record.command) {
    case SwyxEvent_Ringing:
      LogLine(kLogDebug, kHandleSwyxCommand) << "Ringing call received from Swyx, id: " << id;
      reported[id] = Reported::Ringing;
      guard.unlock();
      keepIfTaken(command->IncomingCall(&call, contact, 0, 0));
      break;
    case SwyxEvent_Terminated:
      LogLine(kLogDebug, kHandleSwyxCommand) << "TerminatedCall received from Swyx, id: " << id;
      // The entry goes whatever the runtime returns, so a later call with the same id starts as
      // unknown.
      if (known != reported.end()) reported.erase(known);
      guard.unlock();
      command->TerminateCall(&call);
      break;
    case SwyxEvent_Held:
      LogLine(kLogDebug, kHandleSwyxCommand) << "HoldCall received from Swyx, id: " << id;
      reported[id] = Reported::Held;
      guard.unlock();
      keepIfTaken(command->HoldCall(&call));
      break;
    case SwyxEvent_Active: {
      LogLine(kLogDebug, kHandleSwyxCommand) << "ActiveCall received from Swyx, id: " << id;
      // A call that was ringing or being placed has been answered; a held one is resumed.
      const bool answered =
          known != reported.end() && (known->second == Reported::Ringing || known->second == Reported::Dialing);
      // answered has to be worked out before this line, which overwrites the state known points
      // to.
      reported[id] = Reported::Active;
      guard.unlock();
      // An id that was unknown, Held or already Active goes out as ResumeCall.
      keepIfTaken(answered ? command->AnsweredCall(&call) : command->ResumeCall(&call));
      break;
    }
    case SwyxEvent_Inactive:
      LogLine(kLogDebug, kHandleSwyxCommand) << "InactiveCall received from Swyx, id: " << id;
      if (known != reported.end()) reported.erase(known);
      guard.unlock();
      command->TerminateCall(&call);
      break;
    // When a ringing call 5 is answered, the client may send Alerting before Active. The entry
    // then stays Ringing, so Active still becomes AnsweredCall.
    case SwyxEvent_Alerting:
      LogLine(kLogDebug, kHandleSwyxCommand) << "AlertingCall received from Swyx, id: " << id;
      // The client announces every call it takes up, also one the runtime has already: only a
      // call the runtime does not know is a new outgoing one.
      if (known != reported.end()) break;
      reported[id] = Reported::Dialing;
      guard.unlock();
      keepIfTaken(command->OutgoingCall(&call, contact, 0));
      break;
    case SwyxEvent_Muted:
      LogLine(kLogDebug, kHandleSwyxCommand) << "MuteOn received from Swyx, id: " << id;
      guard.unlock();
      // MuteCall takes no call id, so the record's id only reaches the log.
      command->MuteCall(true);
      break;
    case SwyxEvent_Unmuted:
      LogLine(kLogDebug, kHandleSwyxCommand) << "MuteOff received from Swyx, id: " << id;
      guard.unlock();
      command->MuteCall(false);
      break;
    // Unknown events, such as 6, change nothing and reach no runtime method.
    default: break;
  }
  // Each case must leave by break, not return, or the contact would leak.
  delete contact;
}

// Only the step from 0 to 1 starts the pipe; further instances share it. With two attaches and one
// detach the count is 1 and the pipe keeps running. retryMs is never written.
bool CSwyxTrilloPlugin::OnSoftphoneAttach(int* retryMs) {
  Velmora::FunctionTracer trace(kOnSoftphoneAttach);
  if (swyxInstanceCount == 0) stub->CreateAndConnectPipe();
  ++swyxInstanceCount;
  LogLine(kLogInfo, kOnSoftphoneAttach) << "Number of Swyx instances running:" << swyxInstanceCount;
  return true;
}

void CSwyxTrilloPlugin::OnSoftphoneDetach() {
  Velmora::FunctionTracer trace(kOnSoftphoneDetach);
  // A detach without an attach (an end reported before any start, or exit with no softphone)
  // leaves the count at 0, so the next attach starts the pipe again.
  if (swyxInstanceCount > 0) --swyxInstanceCount;
  LogLine(kLogInfo, kOnSoftphoneDetach) << "Number of Swyx instances running:" << swyxInstanceCount;
  if (swyxInstanceCount == 0) {
    // Stopped before the lock is taken, since a handler still at work may need reportedLock.
    // Clearing comes afterwards, so that records handled up to the stop leave no entries behind.
    stub->ClosePipe();
    std::lock_guard<std::mutex> guard(reportedLock);
    // A stale id would make the next client's Alerting for it look known, and its outgoing call
    // would not be announced.
    reported.clear();
  }
}
