/*
 * Events from the runtime end in Send, which packs one fixed-size record, pauses and writes it to
 * the pipe. Messages from the add-in enter through DecodeAndFire, which turns call events into
 * commands on the runtime's call interface and presence events into a status on the active
 * headset. In between, UpdatePresence decides from two busy flags when a call elsewhere makes the
 * user busy or available again. The pipe is started on attach and has to be stopped before the
 * session and the call command are given back, because records arriving on its dispatcher thread
 * use both.
 */
#include "Broadsoft.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "foundation/SoftphoneNames.h"
#include "framework/CallValues.h"
#include "framework/PluginLog.h"
#include "framework/RecordText.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "trillo/Device.h"

using Velmora::kLogDebug;
using Velmora::kLogError;
using Velmora::kLogWarning;
using Velmora::LogLine;

namespace {

// Names that head the log lines and traces. The tests look for several of them word for word, so a
// changed name needs a change there too.
constexpr const char* kSend = "CBroadsoft::Send";
constexpr const char* kDecodeAndFire = "CBroadsoft::DecodeAndFire";
constexpr const char* kDisplayUserStatusOnDevice = "CBroadsoft::DisplayUserStatusOnDevice";
constexpr const char* kUpdatePresence = "CBroadsoft::UpdatePresence";
constexpr const char* kOnSessionCallStateChanged = "CBroadsoft::OnSessionCallStateChanged";
constexpr const char* kOnSessionCallRequested = "CBroadsoft::OnSessionCallRequested";
constexpr const char* kOnSoftphoneAttach = "CBroadsoft::OnSoftphoneAttach";

// 127 bytes: the 128 of the record's text less one for the terminating NUL.
constexpr std::size_t kTextCapacity = sizeof(BroadsoftPipeRecord::text) - 1;

// Works for narrow and UTF-16 strings alike, but both arguments must be of the same string type,
// which is why callers wrap literals in a string.
template <typename Text>
bool EqualsIgnoringCase(const Text& left, const Text& right) {
  // Folds A to Z only: 'D' is 68 and becomes 68 - 65 + 97 = 100, 'd'. Any other unit, such as an
  // accented letter, has to match exactly.
  const auto fold = [](auto unit) { return unit >= 'A' && unit <= 'Z' ? unit - 'A' + 'a' : unit; };
  // The sizes are compared first because std::equal is given no end for the right side and would
  // read past a shorter one.
  return left.size() == right.size() &&
         std::equal(left.begin(), left.end(), right.begin(), [&](auto a, auto b) { return fold(a) == fold(b); });
}

// The value of the event's property named "DTMFKey" (any letter case); empty when there is none.
std::string DtmfKey(const CallStateEventArgs& args) {
  // The count comes with the event, so it is held to the array: a negative count reads nothing,
  // one that is too large stops at kMaxCallProperties.
  const int count = std::clamp(args.propertyCount, 0, kMaxCallProperties);
  for (int index = 0; index < count; ++index) {
    if (EqualsIgnoringCase(Velmora::FieldText(args.properties[index].name), std::string("DTMFKey"))) {
      // The first match wins, even if its value is empty.
      return Velmora::FieldText(args.properties[index].value);
    }
  }
  return {};
}

// The presence a don or doff preference text asks for; -1 for none.
std::int32_t PresenceOfAction(const std::u16string& action) {
  struct Choice {
    const char16_t* text;
    std::int32_t presence;
  };
  // The record has no presence of its own for "doNotDisturb", so it shares Busy. The texts are
  // matched in any letter case; one that is not listed, such as "none", gives -1 and leaves the
  // presence alone.
  static const Choice kChoices[] = {
      {u"available", BroadsoftPresence_Available}, {u"beRightBack", BroadsoftPresence_BeRightBack},
      {u"offline", BroadsoftPresence_Offline},     {u"busy", BroadsoftPresence_Busy},
      {u"doNotDisturb", BroadsoftPresence_Busy},
  };
  for (const auto& choice : kChoices) {
    if (EqualsIgnoringCase(action, std::u16string(choice.text))) return choice.presence;
  }
  return -1;
}

// The headset status that shows a presence of the add-in.
std::int32_t HeadsetStatusOf(std::int32_t presence) {
  switch (presence) {
    case BroadsoftPresence_Available: return DevicePresence_Available;
    case BroadsoftPresence_BeRightBack: return DevicePresence_BeRightBack;
    case BroadsoftPresence_Busy: return DevicePresence_Busy;
    // Offline takes this way, and so does a number outside the enum: 7 or -1 from the add-in shows
    // as offline instead of leaving an old status on the headset.
    default: return DevicePresence_Offline;
  }
}

}  // namespace

// The pipe is declared before the timings and so is built first: it has to take its times from the
// parameter, as the member is not yet set. Both callbacks hold this object's address, so the pipe
// must not outlive it.
CBroadsoft::CBroadsoft(BroadsoftTimings pluginTimings)
    : pipe(std::make_unique<Velmora::CServerPipe>(
          kBroadsoftPipeName, [this](const std::uint8_t* bytes, int size) { return DecodeAndFire(bytes, size); },
          [this] { OnAddinConnected(); }, pluginTimings.pipe)),
      timings(pluginTimings) {
  executables = {Velmora::kProcessNameCommunicator1};
  pluginName = Velmora::kDisplayNameBroadSoftUcOne;
  pluginId = kPluginId;
  watchActiveDevice = false;
  // An add-in that leaves while the softphone runs (reloaded, reconnecting) is listened for again.
  pipe->OnClientLeft([this] { pipe->RestartConnect(); });
}

// Goodbye comes before Stop, while there is still a connection to write to. The pipe is then
// destroyed by hand: left to the member order, the ignored counters and timings would go before
// it, although its callbacks use them.
CBroadsoft::~CBroadsoft() {
  // The runtime's exit has normally detached already, which said goodbye and stopped the pipe.
  if (pipe->IsConnected()) Send(BroadsoftKind_ShutDown, 0, 0, "");
  pipe->Stop();
  pipe.reset();
}

void CBroadsoft::OnAddinConnected() {
  // Also called when a wait for the add-in is stopped; only a connected add-in can answer.
  if (pipe->IsConnected()) Send(BroadsoftKind_RequestPresence, 0, 0, "");
}

// Starts listening and returns true whether or not an add-in is there yet; retryMs is left
// untouched.
bool CBroadsoft::OnSoftphoneAttach(int* retryMs) {
  LogLine(kLogDebug, kOnSoftphoneAttach) << "Starting Pipe!!!";
  // The presence request goes out once the add-in has connected (OnAddinConnected): written now
  // it would find no add-in yet.
  pipe->Start();
  return true;
}

// The shutdown record has to be written before Stop ends the connection, or the add-in would see
// only a disconnect.
void CBroadsoft::OnSoftphoneDetach() {
  if (pipe->IsConnected()) Send(BroadsoftKind_ShutDown, 0, 0, "");
  pipe->Stop();
}

void CBroadsoft::OnActiveDeviceChanged(const DeviceStateEventArgs& args) { Send(BroadsoftKind_RequestPresence, 0, 0, ""); }

void CBroadsoft::OnTrilloCallStateChanged(const CallStateEventArgs& args) { UpdatePresence(args); }

// Keeps the communicator's presence in step with calls elsewhere and with the headset being put on
// or off. Two flags remember which kinds of call made the user busy, so Available goes out only
// when the last of them ends: with both set, the end of the mobile call sends nothing and the
// later idle state sends Available.
void CBroadsoft::UpdatePresence(const CallStateEventArgs& args) {
  IUserPreference* preferences = nullptr;
  ISessionManager* manager = sessionManager;
  // The checks run in this order because each needs the one before it: preferences can be asked
  // only once they were obtained. Without automatic presence the flags stay as they are, too.
  if (manager == nullptr || manager->getUserPreference(&preferences) != 0 || preferences == nullptr ||
      !preferences->getAutoPresence()) {
    return;
  }
  switch (args.callState) {
    case CallState_CallInProgress:
      // A call of this softphone sends nothing and leaves the flag clear, so the idle state after
      // it does not send Available either.
      if (!EqualsIgnoringCase(Velmora::FieldText(args.callSource), Velmora::kDisplayNameBroadSoftUcOne)) {
        SendPresence(BroadsoftPresence_Busy);
        otherCallBusy = true;
      }
      break;
    case CallState_MobileCallInProgress:
      SendPresence(BroadsoftPresence_Busy);
      mobileCallBusy = true;
      break;
    case CallState_MobileCallEnded:
      // The flag is read before it is cleared: a mobile call that ended without having set Busy
      // here must not make the user available.
      if (mobileCallBusy && !otherCallBusy) SendPresence(BroadsoftPresence_Available);
      mobileCallBusy = false;
      break;
    case CallState_CallIdle:
      // The idle state is not checked for its source; otherCallBusy alone tells whether there is a
      // Busy to take back.
      if (otherCallBusy && !mobileCallBusy) SendPresence(BroadsoftPresence_Available);
      otherCallBusy = false;
      break;
    case CallState_Don:
    case CallState_Doff: {
      const char16_t* text = args.callState == CallState_Don ? preferences->getDonAction() : preferences->getDoffAction();
      // A null preference becomes an empty text, which matches no choice, so nothing is sent.
      const std::u16string action = text != nullptr ? text : u"";
      LogLine(kLogDebug, kUpdatePresence) << "Don/Doff action: " << Velmora::Platform::ToUtf8(action);
      const std::int32_t presence = PresenceOfAction(action);
      if (presence >= 0) SendPresence(presence);
      break;
    }
    default: break;
  }
}

// Turns what the runtime asks of this session's call into a signal for the add-in. States without
// a row in the table, such as CallState_CallInProgress, are passed over without a record or a log
// line.
void CBroadsoft::OnSessionCallStateChanged(const CallStateEventArgs& args) {
  struct Forward {
    std::int32_t state;
    std::int32_t signal;
    const char* text;  // the log line before the call id
  };
  static const Forward kForwards[] = {
      {CallState_AcceptCall, BroadsoftSignal_Answer, "Accept call sent to Broadsoft... line:"},
      {CallState_RejectCall, BroadsoftSignal_Reject, "Reject call sent to Broadsoft... line:"},
      {CallState_TerminateCall, BroadsoftSignal_End, "Terminate call sent to Broadsoft... line:"},
      {CallState_HoldCall, BroadsoftSignal_Hold, "Hold call sent to Broadsoft... line:"},
      {CallState_ResumeCall, BroadsoftSignal_Resume, "Resume call sent to Broadsoft... line:"},
      {CallState_MuteOn, BroadsoftSignal_Mute, "Mute ON sent to Broadsoft... line:"},
      {CallState_MuteOff, BroadsoftSignal_Unmute, "Mute OFF sent to Broadsoft... line:"},
  };
  const std::int32_t id = args.callId;
  // Handled apart from the table because it is the one signal here that carries text. An event
  // without a key is still sent, with the text empty.
  if (args.callState == CallState_DtmfKey) {
    const std::string key = DtmfKey(args);
    Send(BroadsoftKind_CallEvent, BroadsoftSignal_Dtmf, id, key);
    LogLine(kLogDebug, kOnSessionCallStateChanged) << "DTMF key '" << key << "' sent to Broadsoft... line:" << id;
    return;
  }
  for (const auto& forward : kForwards) {
    if (forward.state != args.callState) continue;
    Send(BroadsoftKind_CallEvent, forward.signal, id, "");
    LogLine(kLogDebug, kOnSessionCallStateChanged) << forward.text << id;
    return;
  }
}

void CBroadsoft::OnSessionCallRequested(const CallRequestEventArgs& args) {
  // Converted before it is measured, since the limit is in UTF-8 bytes, not characters: 43 euro
  // signs are 43 UTF-16 units but 129 bytes, over the 127 that fit.
  const std::string number = Velmora::Platform::ToUtf8(Velmora::FieldText(args.phone));
  if (number.size() > kTextCapacity) {
    // Cut short it would dial someone else.
    LogLine(kLogError, kOnSessionCallRequested) << "Dial out refused, the number is longer than " << kTextCapacity
                                                << " bytes... id:" << args.id;
    return;
  }
  Send(BroadsoftKind_DialOut, 0, args.id, number);
  LogLine(kLogDebug, kOnSessionCallRequested) << "Dial out sent to Broadsoft... id:" << args.id << " phone:" << number;
}

// The one way out to the pipe. It blocks the calling thread for the pause, so a handler that sends
// takes at least that long.
void CBroadsoft::Send(std::int32_t kind, std::int32_t signal, std::int32_t callId, const std::string& text) {
  Velmora::FunctionTracer trace(kSend);
  // Zeroing the whole record matters because all 140 bytes are written: the part of the text after
  // the NUL would otherwise carry leftover stack contents.
  BroadsoftPipeRecord record{};
  record.kind = kind;
  record.signal = signal;
  record.callId = callId;
  Velmora::SetFieldText(record.text, text);
  Velmora::Platform::Clock::SleepFor(std::chrono::milliseconds(timings.sendPauseMs));
  pipe->Send(&record, sizeof record);
}

// Checks and unpacks one message. The return value speaks of the size alone: a record that is well
// formed but of an unknown kind or signal still gives 0.
int CBroadsoft::DecodeAndFire(const std::uint8_t* bytes, int size) {
  Velmora::FunctionTracer trace(kDecodeAndFire);
  // A null pointer is counted with the wrong sizes. Only an exact 140 bytes passes, so the copy
  // below neither overruns the message nor leaves fields unset.
  if (bytes == nullptr || size != static_cast<int>(sizeof(BroadsoftPipeRecord))) {
    if (BeginsIgnoring(kWrongSize)) LogLine(kLogWarning, kDecodeAndFire) << "Message of " << size << " bytes from Broadsoft dropped";
    return 1;
  }
  BroadsoftPipeRecord record;
  // Copied instead of cast, because the byte buffer need not be aligned for the record's 32-bit
  // fields.
  std::memcpy(&record, bytes, sizeof record);
  bool taken = false;
  switch (record.kind) {
    case BroadsoftKind_CallEvent: taken = HandleCallEvent(record); break;
    case BroadsoftKind_PresenceEvent:
      DisplayUserStatusOnDevice(HeadsetStatusOf(record.signal));
      // Counts as taken even if the preferences or a missing device keep the status from being
      // set; the record itself was understood.
      taken = true;
      break;
    // Also reached by the kinds that travel only towards the add-in, such as
    // BroadsoftKind_DialOut.
    default:
      if (BeginsIgnoring(kUnknownKind)) {
        LogLine(kLogWarning, kDecodeAndFire) << "Record of kind " << record.kind << " from Broadsoft ignored";
      }
      break;
  }
  // Only a taken record ends the bursts. Ignored ones in a row, of whatever reason, keep adding to
  // their counts.
  if (taken) EndIgnoring();
  return 0;
}

void CBroadsoft::EndIgnoring() {
  // The texts stand in the order of the enum Ignored. A reason added there needs its text at the
  // same place, or its slot is a null pointer.
  static const char* const kWhat[kIgnoredReasons] = {"messages of another size than a record were dropped",
                                                     "records of an unknown kind were ignored",
                                                     "call events without a session were dropped",
                                                     "call events of an unknown signal were ignored"};
  for (int reason = 0; reason < kIgnoredReasons; ++reason) {
    // A count of zero means that reason had no burst, and no line is written for it.
    if (const std::size_t count = ignored[reason].End()) {
      LogLine(kLogWarning, kDecodeAndFire) << count << " " << kWhat[reason] << " (Broadsoft)";
    }
  }
}

// Carries out one call signal as a command on the runtime. Signals sent only by the plug-in,
// reject and DTMF, fall to the default with the unknown ones.
bool CBroadsoft::HandleCallEvent(const BroadsoftPipeRecord& record) {
  // The pipe runs only between attach and detach, while the call command is held.
  ICallCommand* command = callCommand;
  if (command == nullptr) {
    if (BeginsIgnoring(kNoSession)) {
      LogLine(kLogWarning, kDecodeAndFire) << "Call event from Broadsoft without a session dropped, id: " << record.callId;
    }
    return false;
  }
  Velmora::CallID call(record.callId);
  // Carries only the call id; the record's text is not passed on. It belongs to this function and
  // lives just for the command, so both ways out below have to delete it.
  IContact* contact = new Velmora::Contact();
  contact->setId(record.callId);
  switch (record.signal) {
    case BroadsoftSignal_Incoming:
    case BroadsoftSignal_IncomingAlso: command->IncomingCall(&call, contact, 0, 0); break;
    case BroadsoftSignal_Outgoing: command->OutgoingCall(&call, contact, 0); break;
    case BroadsoftSignal_Answer: command->AnsweredCall(&call); break;
    case BroadsoftSignal_End: command->TerminateCall(&call); break;
    case BroadsoftSignal_Hold: command->HoldCall(&call); break;
    case BroadsoftSignal_Resume: command->ResumeCall(&call); break;
    // Muting names no call, so the record's call id plays no part here.
    case BroadsoftSignal_Mute: command->MuteCall(true); break;
    case BroadsoftSignal_Unmute: command->MuteCall(false); break;
    default:
      if (BeginsIgnoring(kUnknownSignal)) {
        LogLine(kLogWarning, kDecodeAndFire) << "Call signal " << record.signal << " from Broadsoft ignored, id: " << record.callId;
      }
      delete contact;
      return false;
  }
  delete contact;
  return true;
}

// Shows a status on the active headset, but only with automatic presence on and this plug-in as
// the default softphone, so that several softphones do not overwrite each other's status.
void CBroadsoft::DisplayUserStatusOnDevice(std::int32_t status) {
  Velmora::FunctionTracer trace(kDisplayUserStatusOnDevice);
  // Logged before the checks, so the line appears even when the headset is left alone.
  LogLine(kLogDebug, kDisplayUserStatusOnDevice) << "Broadsoft Status: " << status;
  IUserPreference* preferences = nullptr;
  ISessionManager* manager = sessionManager;
  if (manager == nullptr || manager->getUserPreference(&preferences) != 0 || preferences == nullptr ||
      !preferences->getAutoPresence() || preferences->getDefaultSoftphone() != kPluginId) {
    return;
  }
  // The session is set before the pipe starts and given back after it has stopped.
  ISession* current = session;
  IDevice* device = nullptr;
  // From here on the device is held and has to reach the release at the end; the steps below
  // therefore nest instead of returning early.
  if (current == nullptr || current->getActiveDevice(&device) != 0 || device == nullptr) return;
  IDeviceListener* listener = nullptr;
  if (device->getDeviceListener(&listener) == 0 && listener != nullptr) {
    IDeviceListenerInterfaces* faces = listener->getInterfaces();
    IDeviceStatus* setter = nullptr;
    // Mind the two conventions: getDeviceStatus returns true for success, setStatus returns 0. A
    // device without a status setter is passed over silently; only a refused status is logged.
    if (faces != nullptr && faces->getDeviceStatus(&setter) && setter != nullptr &&
        setter->setStatus(DeviceStatus_Presence, status) != 0) {
      LogLine(kLogError, kDisplayUserStatusOnDevice) << "Failed to set presence";
    }
  }
  device->release();
}
