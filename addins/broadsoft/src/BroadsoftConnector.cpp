/*
 * Bridges two event sources: communicator notifications become fixed-size pipe records through
 * Send, and records read from the pipe go through DecodeAndFire to a handler that calls the
 * communicator API. Run registers first, and the pipe is started once that has succeeded; after
 * that it keeps pumping events until m_running is cleared. Both directions share m_held, which
 * tells a resumed call from an answered one, so it is guarded by m_callLock. A shutdown record
 * only raises the atomic m_stopPipe, and the loop in Run does the actual stopping.
 */
#include "BroadsoftConnector.h"

#include <chrono>
#include <cstring>

#include "framework/RecordText.h"
#include "platform/Clock.h"

namespace Broadsoft {

namespace {

void Pause(int milliseconds) { Velmora::Platform::Clock::SleepFor(std::chrono::milliseconds(milliseconds)); }

CommunicatorApi::ConnectionInfo ConnectorInformation() {
  CommunicatorApi::ConnectionInfo info;
  info.connectorId = kConnectorId;
  info.version = "1.0";
  info.enabled = true;
  CommunicatorApi::LocalizedTexts english;
  english.language = "en";
  english.name = "Velmora Add-in";
  english.vendor = "Velmora Inc.";
  english.description = "Add-in to interface with Velmora Pivra software and headsets.";
  info.texts.push_back(english);
  return info;
}

}  // namespace

// The pipe client is only built here; Connect starts it. Its interval is taken from the parameter
// because m_timings is declared after m_pipe and is not yet set when the pipe client is
// constructed.
BroadsoftConnector::BroadsoftConnector(ConnectorTimings timings)
    : m_api(std::make_unique<CommunicatorApi::Api>(*this)),
      m_pipe(std::make_unique<Velmora::CClientPipe>(
          kBroadsoftPipeName, [this](const std::uint8_t* data, int size) { return DecodeAndFire(data, size); }, [] {},
          timings.pipeIntervalMs, Velmora::Platform::PipeMode::Message)),
      m_timings(timings),
      m_log(ConnectorLog::Instance()) {}

// The pipe goes first because its delivery callback ends in DecodeAndFire, which uses m_api; a
// record arriving after m_api was gone would call through a null pointer.
BroadsoftConnector::~BroadsoftConnector() {
  m_pipe->Stop();
  m_pipe.reset();
  m_api.reset();
}

int BroadsoftConnector::Run() {
  // Set before Connect, so that a sign-out or a lost connection reported while registering is not
  // overwritten and still ends the loop.
  m_running = true;
  if (!Connect()) {
    m_log.Error("Could not initialize plugin.");
    return 1;
  }
  m_log.Debug("Plugin initialized.");
  for (;;) {
    const CommunicatorApi::ApiResult result = m_api->processEvents();
    // An error from processEvents is logged but does not end the loop; only a cleared m_running
    // does.
    if (result != 0) m_log.Error("API processEvents returned: %i", result);
    StopPipeIfAsked();
    // Tested after the events and before the pause, so a flag cleared during this round ends the
    // loop without another wait.
    if (!Running()) break;
    Pause(m_timings.loopPauseMs);
  }
  // The pipe may already have been stopped by StopPipeIfAsked after a shutdown record, so Stop has
  // to bear being called again, here and in the destructor.
  m_pipe->Stop();
  m_stopPipe = false;
  m_log.Debug("Plugin uninitialized.");
  return 0;
}

bool BroadsoftConnector::Connect() {
  m_log.Debug("Starting to connect to BTBC.");
  const CommunicatorApi::ConnectionInfo info = ConnectorInformation();
  // Counts 5 down to 0, which makes six attempts. The last failure logs "Tries left: 0" and still
  // pauses, so with the default 250 ms a complete failure spends 1500 ms in pauses before Run
  // returns 1.
  for (int triesLeft = 5; triesLeft >= 0; --triesLeft) {
    m_log.Debug("Trying to connect...");
    const CommunicatorApi::ApiResult result = m_api->connect(info);
    m_log.Debug("API connect returned: %i", result);
    if (result == 0) {
      m_log.Debug("Connected to BTBC.");
      if (!m_pipe) {
        m_log.Error("Could not start pipe.");
        return false;
      }
      // Cleared before Start: a request left from an earlier run must not stop the new pipe, and
      // clearing it afterwards could wipe out a shutdown record that had just come in.
      m_stopPipe = false;
      m_pipe->Start();
      return true;
    }
    m_log.Error("Could not connect to BTBC. Tries left: %i", triesLeft);
    Pause(m_timings.connectPauseMs);
  }
  return false;
}

void BroadsoftConnector::StopPipeIfAsked() {
  // The exchange reads and clears in one step, so a request raised at the same moment is either
  // taken now or left for the next round, not lost.
  if (m_stopPipe.exchange(false)) m_pipe->Stop();
}

// ---- the communicator's notifications ----

void BroadsoftConnector::connectionStateChange(std::int32_t state) {
  m_log.Debug("BroadsoftConnector::connectionStateChange");
  switch (state) {
    // Ends Run's loop, which then returns 0 just as after a sign-out.
    case 0:
      m_log.Debug("BroadsoftConnector::connectionStateChange, Not connected");
      m_running = false;
      break;
    case 1: m_log.Debug("BroadsoftConnector::connectionStateChange, Connecting"); break;
    // Events are subscribed to once the connection is up. A refusal of either request is only
    // logged and the connection is kept. Contact 0 is the local user, the same number
    // contactPresence and the presence request rely on.
    case 2:
      if (m_api->receiveEvents(CommunicatorApi::kAllEvents) != 0) {
        m_log.Error("BroadsoftConnector::connectionStateChange: Setting the interesting events with BTBC did not succeed.");
      }
      if (m_api->requestContactProperties(0) != 0) {
        m_log.Error(
            "BroadsoftConnector::connectionStateChange: Requesting properties of the local user from BTBC did not succeed.");
      }
      m_log.Debug("BroadsoftConnector::connectionStateChange, Connected");
      break;
    default: break;
  }
}

// Only logged; ending the loop is left to connectionStateChange with state 0 and to signedOut.
void BroadsoftConnector::disconnectReason(std::int32_t reason) {
  m_log.Debug("BroadsoftConnector::disconnectReason, Reason: %i", reason);
}

void BroadsoftConnector::signedOut() {
  m_log.Debug("The user has signed out. Exiting");
  m_running = false;
}

// This and the notifications down to clearLogs are only logged; they send no record to the plug-in
// and change no state.
void BroadsoftConnector::applicationLanguage(const CommunicatorApi::String&) {
  m_log.Debug("BroadsoftConnector::applicationLanguage");
}
void BroadsoftConnector::sessionCapabilities(std::int32_t) { m_log.Debug("BroadsoftConnector::sessionCapabilities"); }
void BroadsoftConnector::contactProperties(std::int32_t, const CommunicatorApi::String&, const CommunicatorApi::String&) {
  m_log.Debug("BroadsoftConnector::contactProperties");
}
void BroadsoftConnector::groupDetails(std::int32_t, const CommunicatorApi::String&, std::int32_t) {
  m_log.Debug("BroadsoftConnector::groupDetails");
}
void BroadsoftConnector::contactRemoved(std::int32_t) { m_log.Debug("BroadsoftConnector::contactRemoved"); }
void BroadsoftConnector::groupRemoved(std::int32_t) { m_log.Debug("BroadsoftConnector::groupRemoved"); }
void BroadsoftConnector::voicemailDetails(std::int32_t) { m_log.Debug("BroadsoftConnector::voicemailDetails"); }
void BroadsoftConnector::clearLogs() { m_log.Debug("BroadsoftConnector::clearLogs"); }

// Folds several communicator states into one signal: 1 and 2 are Available, 3 and 4 BeRightBack, 5
// to 7 Busy. Every other value, including ones not known here, is reported as Offline, so there is
// always a signal to send.
std::int32_t BroadsoftConnector::PresenceSignalOfState(CommunicatorApi::PresenceState state) {
  switch (state) {
    case 1:
    case 2: return BroadsoftPresence_Available;
    case 3:
    case 4: return BroadsoftPresence_BeRightBack;
    case 5:
    case 6:
    case 7: return BroadsoftPresence_Busy;
    default: return BroadsoftPresence_Offline;
  }
}

// Picks the lowest state of each group in PresenceSignalOfState, so a round trip can lose detail:
// state 7 is reported as Busy, and Busy sets state 5. The -1 lets HandlePresenceEvent refuse an
// unknown signal before it reaches the API.
std::int32_t BroadsoftConnector::PresenceStateOfSignal(std::int32_t signal) {
  switch (signal) {
    case BroadsoftPresence_Available: return 1;
    case BroadsoftPresence_Offline: return 0;
    case BroadsoftPresence_BeRightBack: return 3;
    case BroadsoftPresence_Busy: return 5;
    default: return -1;
  }
}

void BroadsoftConnector::contactPresence(const CommunicatorApi::Presence& presence) {
  m_log.Debug("Entering BroadsoftConnector::contactPresence");
  // Only the local user's own presence is passed on; a report for contact 7, say, ends here.
  if (presence.contact != 0) return;
  const std::int32_t signal = PresenceSignalOfState(presence.state);
  switch (signal) {
    case BroadsoftPresence_Available: m_log.Debug("Sending Online status"); break;
    case BroadsoftPresence_BeRightBack: m_log.Debug("Sending Away status"); break;
    case BroadsoftPresence_Busy: m_log.Debug("Sending Busy status"); break;
    default: m_log.Debug("Sending Offline status"); break;
  }
  Send(BroadsoftKind_PresenceEvent, signal, 0, "");
}

void BroadsoftConnector::newCall(const CommunicatorApi::Call& call) {
  m_log.Debug("BroadsoftConnector::newCall, Send Incoming/Outgoing call signal");
  const char* uri = call.remoteUri.Ptr();
  Send(BroadsoftKind_CallEvent, call.direction != 0 ? BroadsoftSignal_Outgoing : BroadsoftSignal_Incoming, call.id, uri);
  // Overwrites a held flag left by an earlier call with the same id; otherwise the first state 2
  // of this call would be sent as Resume instead of Answer.
  SetHeld(call.id, false);
  m_log.Debug("CallId: %i", call.id);
  m_log.Debug("Changing Presence to 'Busy'");
  SetPresenceOfSignal(BroadsoftPresence_Busy);
  m_log.Debug("URI: %s", uri);
}

void BroadsoftConnector::callStateChanged(const CommunicatorApi::Call& call, std::int32_t state) {
  switch (state) {
    case 0:
      m_log.Debug("BroadsoftConnector::callStateChanged, Send TerminateCall signal");
      Send(BroadsoftKind_CallEvent, BroadsoftSignal_End, call.id, "");
      SetPresenceOfSignal(BroadsoftPresence_Available);
      break;
    // State 2 means in progress, whether just answered or taken off hold, and the held flag
    // decides which. States 2, 3, 2 give Answer, Hold, Resume. If the plug-in resumed the call,
    // HandleCallEvent has already cleared the flag, so the same state 2 goes out as Answer.
    case 2:
      if (IsHeld(call.id)) {
        m_log.Debug("BroadsoftConnector::callStateChanged, Send ResumeCall signal");
        Send(BroadsoftKind_CallEvent, BroadsoftSignal_Resume, call.id, "");
        SetHeld(call.id, false);
      } else {
        m_log.Debug("BroadsoftConnector::callStateChanged, Send AcceptCall signal");
        Send(BroadsoftKind_CallEvent, BroadsoftSignal_Answer, call.id, "");
      }
      break;
    case 3:
    case 4:
      m_log.Debug("BroadsoftConnector::callStateChanged, Send HoldCall signal");
      Send(BroadsoftKind_CallEvent, BroadsoftSignal_Hold, call.id, "");
      SetHeld(call.id, true);
      break;
    default: break;
  }
}

void BroadsoftConnector::callTerminated(const CommunicatorApi::Call& call) {
  m_log.Debug("BroadsoftConnector::callTerminated, Send TerminateCall signal");
  Send(BroadsoftKind_CallEvent, BroadsoftSignal_End, call.id, "");
}

void BroadsoftConnector::callMuteState(bool muted) {
  m_log.Debug("BroadsoftConnector::callMuteState, Send Mute signal");
  // The notification names no call, so the record carries call id 0.
  Send(BroadsoftKind_CallEvent, muted ? BroadsoftSignal_Mute : BroadsoftSignal_Unmute, 0, "");
}

// Callers pass Available or Busy, which map to states 1 and 5, so the -1 for unknown signals does
// not arise here. A failure is only logged, since the call record has already been handed to Send.
void BroadsoftConnector::SetPresenceOfSignal(std::int32_t signal) {
  const CommunicatorApi::ApiResult result = m_api->setPresence(PresenceStateOfSignal(signal), "");
  if (result != 0) m_log.Error("API function returned error: %i", result);
}

bool BroadsoftConnector::IsHeld(std::int32_t callId) {
  // The lock is needed even for this lookup, because operator[] may insert into the map while a
  // notification or a pipe record is changing it.
  std::lock_guard<std::mutex> guard(m_callLock);
  return m_held[callId];  // an unknown call is entered as not held
}

void BroadsoftConnector::SetHeld(std::int32_t callId, bool held) {
  std::lock_guard<std::mutex> guard(m_callLock);
  m_held[callId] = held;
}

// ---- the pipe ----

void BroadsoftConnector::Send(std::int32_t kind, std::int32_t signal, std::int32_t callId, const std::string& text) {
  m_log.Debug("Entering BroadsoftConnector::Send()");
  // Zeroed first, so that bytes not filled below go over the pipe as zeros and not as leftover
  // stack contents.
  BroadsoftPipeRecord record{};
  record.kind = kind;
  record.signal = signal;
  record.callId = callId;
  Velmora::SetFieldText(record.text, text);
  // Sleeps on the caller's thread, so each notification that sends a record is held up by
  // sendPauseMs, 100 ms by default.
  Pause(m_timings.sendPauseMs);
  // Without a connection the record is logged and dropped; nothing is queued for a later
  // connection.
  if (!m_pipe->IsConnected()) {
    m_log.Error("CClientPipe::Send, Could not write to pipe.");
    return;
  }
  m_pipe->Send(&record, sizeof record);
}

int BroadsoftConnector::DecodeAndFire(const std::uint8_t* data, int size) {
  m_log.Debug("Entering BroadsoftConnector::DecodeAndFire");
  // The size must match exactly: a shorter message would be read past its end, and a longer one is
  // not a single record.
  if (data == nullptr || size != static_cast<int>(sizeof(BroadsoftPipeRecord))) return 1;
  BroadsoftPipeRecord record;
  // Copied out because the byte buffer need not be aligned for the record's integers.
  std::memcpy(&record, data, sizeof record);
  switch (record.kind) {
    case BroadsoftKind_CallEvent:
      if (!HandleCallEvent(record)) {
        m_log.Error("Error handling CallEvent");
        return 2;
      }
      return 0;
    case BroadsoftKind_PresenceEvent:
      if (!HandlePresenceEvent(record)) {
        m_log.Error("Error handling PresenceEvent");
        return 2;
      }
      return 0;
    case BroadsoftKind_RequestPresence: {
      m_log.Debug("Entering BroadsoftConnector::HandleRequestPresence");
      const CommunicatorApi::ApiResult result = m_api->requestContactPresence(0);
      // Unlike the other handlers' failures, a refused request is only logged and still counts as
      // handled.
      if (result != 0) m_log.Error("API function returned error: %i", result);
      return 0;
    }
    case BroadsoftKind_DialOut:
      if (!HandleDialOut(record)) {
        m_log.Error("Error handling DialOut");
        return 2;
      }
      return 0;
    case BroadsoftKind_ShutDown:
      m_log.Debug("Entering BroadsoftConnector::HandleShutDown");
      // Only a flag, since this runs inside the pipe client's own delivery. Run's loop acts on it
      // in its next round, so the pipe stays open for up to about loopPauseMs longer.
      m_stopPipe = true;
      return 0;
    // Unknown kinds are ignored and count as handled.
    default: return 0;
  }
}

// The API calls take no call id; the record's id serves only the held flag and the log. Each case
// leaves its outcome in result, which is judged once at the end.
bool BroadsoftConnector::HandleCallEvent(const BroadsoftPipeRecord& record) {
  m_log.Debug("Entering BroadsoftConnector::HandleCallEvent");
  const std::string text = Velmora::FieldText(record.text);
  CommunicatorApi::ApiResult result = 0;
  switch (record.signal) {
    case BroadsoftSignal_Answer:
      result = m_api->answerCall();
      m_log.Debug("Answered call. ApiResult: %i", result);
      // The flag follows the request only if the API accepted it; after a refusal the call's state
      // is unchanged, and a wrong flag would mislabel the next state 2.
      if (result == 0) SetHeld(record.callId, false);
      break;
    case BroadsoftSignal_Reject:
      result = m_api->hangupCall();
      m_log.Debug("Rejected call. ApiResult: %i", result);
      break;
    case BroadsoftSignal_End:
      result = m_api->hangupCall();
      m_log.Debug("Terminated call. ApiResult: %i", result);
      break;
    case BroadsoftSignal_Hold:
      result = m_api->holdCall(true);
      m_log.Debug("Held call. ApiResult: %i", result);
      if (result == 0) SetHeld(record.callId, true);
      break;
    case BroadsoftSignal_Resume:
      result = m_api->holdCall(false);
      m_log.Debug("Resumed call. ApiResult: %i", result);
      if (result == 0) SetHeld(record.callId, false);
      break;
    case BroadsoftSignal_Mute:
      result = m_api->muteCall(true);
      m_log.Debug("Muted call. ApiResult: %i", result);
      m_log.Debug("CallId: %i", record.callId);
      break;
    case BroadsoftSignal_Unmute:
      result = m_api->muteCall(false);
      m_log.Debug("Unmuted call. ApiResult: %i", result);
      break;
    case BroadsoftSignal_Dtmf:
      // An empty text has no digit to send.
      if (text.empty()) return false;
      // One digit per record: a text of "12" sends '1' only.
      result = m_api->sendDTMF(text[0]);
      m_log.Debug("Sent DTMF code: %s", text.c_str());
      break;
    // A signal with no action here, such as Incoming or Outgoing, is logged and still counts as
    // handled.
    default: m_log.Debug("Did not handle received signal: %i", record.signal); return true;
  }
  if (result != 0) {
    m_log.Error("API function returned error: %i", result);
    return false;
  }
  return true;
}

bool BroadsoftConnector::HandlePresenceEvent(const BroadsoftPipeRecord& record) {
  m_log.Debug("Entering BroadsoftConnector::HandlePresenceEvent");
  const std::int32_t state = PresenceStateOfSignal(record.signal);
  // State 0 is valid, as Offline maps to it, so only negative values are refused.
  if (state < 0) {
    m_log.Error("Invalide presence state.");
    return false;
  }
  const CommunicatorApi::ApiResult result = m_api->setPresence(state, "");
  if (result != 0) {
    m_log.Error("API function returned error: %i", result);
    return false;
  }
  m_log.Debug("Presence state changed to: %i", state);
  return true;
}

bool BroadsoftConnector::HandleDialOut(const BroadsoftPipeRecord& record) {
  m_log.Debug("Entering BroadsoftConnector::HandleDialOut");
  const std::string number = Velmora::FieldText(record.text);
  // An empty number is refused before the API is asked, and DecodeAndFire then returns 2. Any
  // other text is passed on as it stands, spaces included.
  if (number.empty()) return false;
  m_log.Debug("Calling: %s", number.c_str());
  const CommunicatorApi::ApiResult result =
      m_api->startCommunication(CommunicatorApi::kVoiceCommunication, {CommunicatorApi::String(number)});
  if (result != 0) {
    m_log.Error("API function returned error: %i", result);
    m_log.Error("Could not make call to %s", number.c_str());
    return false;
  }
  return true;
}

}  // namespace Broadsoft
