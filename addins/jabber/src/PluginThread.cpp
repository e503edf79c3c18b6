// The add-in's worker: the client's call events and the runtime side's commands, one at a time,
// and the tracking of the client's active device.
#include "DeviceText.h"
#include "JabberAddIn.h"
#include "TrilloProxy.h"
#include "foundation/Log.h"

namespace Velmora::Jabber {

namespace {

// The runtime proxy, which lives from start-up to shut-down; a proxy that is gone (a callback of
// the client during shut-down) is stood in for by one without a pipe, which writes nothing.
VLMJabberTrilloProxy& Proxy() {
  if (VLMJabberTrilloProxy* proxy = VLMJabberTrilloProxy::Current()) return *proxy;
  return VLMJabberTrilloProxy::Unconnected();
}

}  // namespace

// Searches a snapshot, so calls added or removed on other threads do not disturb the loop. An id
// that is not in the list gives a null pointer, and call events for it are then dropped.
CallPtr JabberAddIn::FindCall(std::int32_t id) const {
  for (const CallPtr& call : m_callList.snapshot()) {
    if (call->getId() == id) return call;
  }
  return nullptr;
}

// A connected call wins over a held one whatever their order: with call 1 held and call 2
// connected, the result is call 2. Calls that are ringing, being placed or ending do not count, so
// a list holding only those gives null.
CallPtr JabberAddIn::CurrentCall() const {
  const std::vector<CallPtr> calls = m_callList.snapshot();
  for (const CallPtr& call : calls) {
    if (call->state == CALL_CONNECTED) return call;
  }
  for (const CallPtr& call : calls) {
    if (call->state == CALL_HELD) return call;
  }
  return nullptr;
}

// The device fields are written on client threads by OnJabberActiveDevice and read by the worker,
// so this getter and the two below copy them out under m_deviceLock.
bool JabberAddIn::OwnDeviceActive() {
  std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
  return m_ownDeviceActive;
}

std::string JabberAddIn::JabberDevice() {
  std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
  return m_jabberDevice;
}

std::string JabberAddIn::ProductIdText() {
  std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
  return m_productIdText;
}

// Takes one event at a time until STOP_EVENT, in queue order, so the steps for one event finish
// before those of the next begin. A null event is skipped.
void JabberAddIn::pluginThread() {
  SetThreadName(0xFFFFFFFF, "JabberAddIn");
  // Mute commands that the headset sends right after start-up are thus answered with the client's
  // real state and not carried out.
  m_muteGuard.Arm();
  for (;;) {
    const EventPtr event = m_eventQueue.pop();
    if (!event) continue;
    switch (event->kind) {
      case STOP_EVENT:
        // The runtime side is told that every listed call is over before the thread ends. The list
        // itself is left as it is, and events still queued behind this one are not handled.
        for (const CallPtr& call : m_callList.snapshot()) Proxy().performTerminateCall(call.get());
        JabberLog(5, "Stopping JabberAddIn::pluginThread()...");
        return;
      case OUTGOING_CALL_EVENT: announceNewCall(event->callId, true); break;
      case INCOMING_CALL_EVENT: announceNewCall(event->callId, false); break;
      case CONNECTED_CALL_EVENT: {
        JabberLog(5, "into pluginThread() case: CONNECTED_CALL_EVENT");
        const CallPtr call = FindCall(event->callId);
        if (!call) break;
        JabberLog(5, "Connected Call Info: CallID = %d, CallState = %d", call->getId(), call->state.load());
        // The runtime side drops a call that is not on the own device, but the switch below still
        // runs, so the call's state keeps following the client.
        if (!OwnDeviceActive()) Proxy().performTerminateCall(call.get());
        switch (call->state) {
          // An answered outgoing call changes state without a record to the runtime side. If the
          // client reports the same call connected a second time, the state is already
          // CALL_CONNECTED and the call is inserted.
          case CALL_OUTGOING: call->state = CALL_CONNECTED; break;
          // The new state is set before the runtime side hears of it, so that the client's
          // threads, which read it, never lag behind what the runtime side was told.
          case CALL_RINGING:
            JabberLog(5, "into pluginThread() render answered call");
            call->state = CALL_CONNECTED;
            Proxy().performAnsweredCall(call.get());
            break;
          case CALL_CONNECTED:
            JabberLog(5, "into pluginThread() render connected call");
            Proxy().performInsertCall(call.get(), call->contact().get());
            break;
          case CALL_HELD:
            JabberLog(5, "into pluginThread() render resume call");
            call->state = CALL_CONNECTED;
            Proxy().performResumeCall(call.get());
            if (ProductIdText() == MuteGuardProductIdText()) m_muteGuard.Arm();
            break;
          case CALL_ENDING: {
            JabberLog(5, "into pluginThread() try to end call resumed previously from the device");
            // A call the headset has asked to end was reported connected again. The command is
            // queued anew with the current device and comes back through TRILLO_CALL_EVENT to
            // terminateFromHeadset; the state stays CALL_ENDING meanwhile, so another such report
            // repeats the attempt.
            auto again = MakeEvent(TRILLO_CALL_EVENT, call->getId(), JabberCommand_TerminateCall);
            again->device = JabberDevice();
            m_eventQueue.push(std::move(again));
            break;
          }
          default: break;
        }
        break;
      }
      case TERMINATED_CALL_EVENT: {
        JabberLog(5, "into pluginThread() case: TERMINATED_CALL_EVENT");
        const CallPtr call = FindCall(event->callId);
        if (!call) break;
        JabberLog(5, "Terminated Call Info: CallID = %d, CallState = %d", call->getId(), call->state.load());
        Proxy().performTerminateCall(call.get());
        m_callList.remove(call);
        Unregister(call->getId());
        // Mute outlives a call only while another one is connected or held. A call that is merely
        // ringing does not keep it, so that call starts out unmuted in the worker's record.
        if (!CurrentCall()) m_muted = false;
        break;
      }
      case MUTEON_CALL_EVENT:
        JabberLog(5, "into pluginThread() case: MUTEON_CALL_EVENT");
        // Only a change is passed on. When the headset asked for the mute, processTrilloEvent has
        // set m_muted already, so the client's own report of it is not echoed to the runtime side.
        if (!m_muted) {
          m_muted = true;
          Proxy().performMuteCall(true);
        }
        break;
      case MUTEOFF_CALL_EVENT:
        JabberLog(5, "into pluginThread() case: MUTEOFF_CALL_EVENT");
        if (m_muted) {
          m_muted = false;
          Proxy().performMuteCall(false);
        }
        break;
      case TRILLO_CALL_EVENT:
        JabberLog(5, "into pluginThread() case: TRILLO_CALL_EVENT");
        // A command for an id that is no longer listed is dropped. kNoCall gets through without a
        // call, which device changes need because they belong to none.
        if (FindCall(event->callId)) {
          JabberLog(5, "into pluginThread() case: TRILLO_CALL_EVENT call is found, Start processing");
          processTrilloEvent(event);
        } else if (event->callId == kNoCall) {
          JabberLog(5, "into pluginThread() case: TRILLO_CALL_EVENT, Start processing which is not related to a call");
          processTrilloEvent(event);
        }
        break;
      case ON_HOLD_CALL_EVENT: {
        JabberLog(5, "into pluginThread() case: ON_HOLD_CALL_EVENT");
        const CallPtr call = FindCall(event->callId);
        // A repeated hold report sends nothing, and a call being ended stays CALL_ENDING, so the
        // retry in the connected case still recognises it.
        if (!call || call->state == CALL_HELD || call->state == CALL_ENDING) break;
        JabberLog(5, "Held Call Info: CallID = %d, CallState = %d", call->getId(), call->state.load());
        call->state = CALL_HELD;
        Proxy().performHoldCall(call.get());
        break;
      }
      case VLM_JABBER_MAKE_CALL_EVENT:
        // An empty number must not reach makeCall from here: setJabberForeground uses that very
        // call to bring the client forward.
        if (!event->textB.empty()) {
          const JabberClient::CallControlApi* api = m_gAccessoryProviderAPIs.load();
          JabberLog(5, "VLM_JABBER_MAKE_CALL_EVENT put outbound call");
          if (api != nullptr && api->makeCall != nullptr) api->makeCall(JabberDevice().c_str(), event->textB.c_str());
        }
        break;
      default: break;
    }
  }
}

void JabberAddIn::announceNewCall(std::int32_t callId, bool outgoing) {
  JabberLog(5, outgoing ? "into pluginThread() case: OUTGOING_CALL_EVENT" : "into pluginThread() case: INCOMING_CALL_EVENT");
  const CallPtr call = FindCall(callId);
  if (!call) return;
  JabberLog(5, outgoing ? "Outgoing Call Info: CallID = %d, CallState = %d" : "Incoming Call Info: CallID = %d, CallState = %d",
            call->getId(), call->state.load());
  // The event may have waited in the queue while the call moved on. An incoming call that is
  // already CALL_CONNECTED when its event is taken is not announced as ringing.
  if (call->state != (outgoing ? CALL_OUTGOING : CALL_RINGING)) return;
  if (outgoing) {
    JabberLog(5, "into pluginThread() Render outgoing call");
    Proxy().performOutgoingCall(call.get(), call->contact().get());
  } else {
    JabberLog(5, "into pluginThread() render incoming call");
    Proxy().performIncomingCall(call.get(), call->contact().get());
  }
}

// Carries out one command from the runtime side through the client's table. Without the table, or
// without a device text to pass to its entries, nothing is done. The worker calls this after
// checking the call id.
void JabberAddIn::processTrilloEvent(const EventPtr& event) {
  JabberLog(5, "processTrilloEvent(EventPtr comeEvent): CallID = %d", event->callId);
  const JabberClient::CallControlApi* api = m_gAccessoryProviderAPIs.load();
  if (api == nullptr) {
    JabberLog(2, "processTrilloEvent(EventPtr comeEvent): Failed to get Accessory Provider API!");
    return;
  }
  if (event->device.empty()) {
    JabberLog(4, "processTrilloEvent(EventPtr comeEvent): Fake device, ignore events!");
    return;
  }
  const char* dev = event->device.c_str();
  // The client's entries are called only when it filled them.
  auto call = [](auto entry, auto... arguments) {
    if (entry != nullptr) entry(arguments...);
  };
  switch (event->command) {
    case JabberCommand_HookUndocked:
      activeDeviceChanged(event->device);
      setJabberForeground();
      break;
    case JabberCommand_HookIdle:
    case JabberCommand_Hook:
      // A hook command brings the client forward only when no call is listed; during a call it
      // does nothing here.
      if (m_callList.size() == 0) setJabberForeground();
      break;
    case JabberCommand_BaseEvent: setJabberForeground(); break;
    case JabberCommand_AcceptCall:
      JabberLog(5, "processTrilloEvent(EventPtr comeEvent): case: CALL_STATE_ACCEPT_CALL");
      call(api->answerCall, dev);
      break;
    case JabberCommand_TerminateCall:
    case JabberCommand_CallEnded: terminateFromHeadset(event, FindCall(event->callId)); break;
    case JabberCommand_HoldCall:
      JabberLog(5, "processTrilloEvent(EventPtr comeEvent): case: CALL_STATE_HOLD_CALL");
      // The client's entry takes a device and no call id, so hold is passed on only when exactly
      // one call is listed. With none or with two, the command is dropped.
      if (m_callList.size() == 1) call(api->holdCall, dev);
      break;
    case JabberCommand_ResumeCall:
      JabberLog(5, "processTrilloEvent(EventPtr comeEvent): case: CALL_STATE_RESUME_CALL");
      call(api->resumeCall, dev);
      // Armed as soon as the resume is asked for, and again in the connected case once the client
      // reports it, so mute commands arriving between the two are covered as well.
      if (ProductIdText() == MuteGuardProductIdText()) m_muteGuard.Arm();
      break;
    case JabberCommand_MuteOn:
      // While the guard runs, neither m_muted nor the client's microphone changes; the headset is
      // only told the actual state.
      if (m_muteGuard.Running()) {
        JabberLog(5, "processTrilloEvent ignores CALL_STATE_MUTEON");
        reportActualMute();
      } else if (!m_muted) {
        // Set before the client is called, so that its report of the change finds the value in
        // place and causes no second record.
        m_muted = true;
        JabberLog(5, "processTrilloEvent(EventPtr comeEvent): case: CALL_STATE_MUTEON");
        call(api->muteMicrophone, dev);
      }
      break;
    case JabberCommand_MuteOff:
      if (m_muteGuard.Running()) {
        JabberLog(5, "processTrilloEvent ignores CALL_STATE_MUTEOOF");
        reportActualMute();
      } else if (m_muted) {
        m_muted = false;
        JabberLog(5, "processTrilloEvent(EventPtr comeEvent): case: CALL_STATE_MUTEOFF");
        call(api->unmuteMicrophone, dev);
      }
      break;
    case JabberCommand_DtmfKey:
      JabberLog(5, "processTrilloEvent(EventPtr comeEvent): case: CALL_STATE_DTMF_KEY: %s", event->textB.c_str());
      // The text 255 sends no tones. Other text goes out character by character: "12#" makes three
      // sendDtmf calls, and an empty text makes none.
      if (event->textB != "255") {
        for (char digit : event->textB) call(api->sendDtmf, dev, digit);
      }
      break;
    case JabberCommand_RejectCall:
      JabberLog(5, "processTrilloEvent(EventPtr comeEvent): case: CALL_STATE_REJECT_CALL");
      call(api->rejectCall, dev);
      break;
    case JabberCommand_DeviceChange: deviceChangeFromRuntime(event->device); break;
    default: break;
  }
}

// Ends the call through the client and marks it CALL_ENDING. It stays in the list until the
// client's TERMINATED_CALL_EVENT removes it.
void JabberAddIn::terminateFromHeadset(const EventPtr& event, const CallPtr& call) {
  JabberLog(5, "processTrilloEvent(EventPtr comeEvent): case: CALL_STATE_TERMINATE_CALL");
  if (event->callId == kNoCall) return;
  if (call && !OwnDeviceActive()) {
    JabberLog(5, "CALL_STATE_TERMINATE_CALL is ignored as the call is hadled by other vendor");
    return;
  }
  const JabberClient::CallControlApi* api = m_gAccessoryProviderAPIs.load();
  const char* dev = event->device.c_str();
  // The microphone is unmuted before the call ends, and m_muted is cleared even when the client
  // has no unmute entry, so a later mute command is seen as a change.
  if (m_muted) {
    if (api->unmuteMicrophone != nullptr) api->unmuteMicrophone(dev);
    m_muted = false;
  }
  const std::int16_t result = api->endCall != nullptr ? api->endCall(dev) : JabberClient::kFailure;
  JabberLog(5, "CALL_STATE_TERMINATE_CALL: m_gAccessoryProviderAPIs->endCall returns %d", result);
  // Set whatever endCall returned. If the call is still alive and the client reports it connected,
  // this state is what makes the worker try again.
  if (call) call->state = CALL_ENDING;
}

void JabberAddIn::deviceChangeFromRuntime(const std::string& device) {
  // With such a client no report of the new device is awaited: the worker enters it in the device
  // fields itself and counts it as the own active device.
  if (!m_hostChangesDevices) {
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    m_jabberDevice = device;
    m_ownDeviceActive = true;
    m_productIdText = ProductIdAfterAmpersand(device);
    JabberLog(5, "CALL_STATE_DEVICE_CHANGE is gotten but jabber client does not support changing of the active device.");
  }
  activeDeviceChanged(device);
  if (m_callList.size() != 0) reannounce();
}

// Sends the client's microphone state without touching m_muted. Only the value 1 counts as muted;
// if the client cannot be asked, the runtime side is told "not muted".
void JabberAddIn::reportActualMute() {
  const JabberClient::CallControlApi* api = m_gAccessoryProviderAPIs.load();
  if (api == nullptr || api->isMicrophoneMuted == nullptr) {
    JabberLog(2, "isMicrophoneMuted(): Failed to get Accessory Provider API!");
    Proxy().performMuteCall(false);
    return;
  }
  Proxy().performMuteCall(api->isMicrophoneMuted() == 1);
}

void JabberAddIn::setJabberForeground() {
  JabberLog(5, "setJabberForeground() is started");
  const JabberClient::CallControlApi* api = m_gAccessoryProviderAPIs.load();
  if (api != nullptr && api->makeCall != nullptr) api->makeCall(JabberDevice().c_str(), "");
  JabberLog(5, "setJabberForeground() is finished");
}

// Asks the client to leave its current device and take this one. Gives -2 without the client's
// table, 0 when the own device is already active, and otherwise the client's result, or kFailure
// when it has no setActiveDevice entry.
std::int16_t JabberAddIn::activeDeviceChanged(const std::string& device) {
  const JabberClient::CallControlApi* api = m_gAccessoryProviderAPIs.load();
  if (api == nullptr) return -2;
  std::string previous;
  {
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    if (m_ownDeviceActive && device.find(m_productIdText) != std::string::npos) return 0;
    previous = m_jabberDevice;
  }
  // The lock is released around the client's entries. They may lead to OnJabberActiveDevice on
  // another thread, which needs the same lock and would otherwise wait for this one.
  if (api->leaveActiveDevice != nullptr) api->leaveActiveDevice(previous.c_str());
  {
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    m_ownDeviceActive = true;
    m_productIdText = ProductIdAfterAmpersand(m_jabberDevice);
  }
  const std::int16_t result = api->setActiveDevice != nullptr ? api->setActiveDevice(device.c_str()) : JabberClient::kFailure;
  JabberLog(5, "activeDeviceChanged returns '%d' for device '%s' ", result, device.c_str());
  return result;
}

// Takes over the device the client reports; a null text counts as empty. The lock covers only the
// fields, and the results are copied so that writing to the pipe happens after it is released.
int JabberAddIn::OnJabberActiveDevice(const char* device) {
  const std::string text = device != nullptr ? device : "";
  bool own = false;
  std::string productId;
  {
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    // A repeated report of the same device ends here, so the runtime side hears of each change
    // once.
    if (text == m_jabberDevice) return 0;
    MatchMakerDevice(text, m_ownDeviceActive, m_productIdText);
    m_jabberDevice = text;
    own = m_ownDeviceActive;
    productId = m_productIdText;
  }
  if (own) {
    Proxy().setActiveDevice(productId.c_str());
  } else if (const CallPtr call = CurrentCall()) {
    // The client moved to a foreign device, so the runtime side drops the current call. The call
    // stays in m_callList and its state is still tracked.
    Proxy().performTerminateCall(call.get());
  }
  return 0;
}

// Sends the whole list to the runtime side again. With call 3 ringing and call 4 held, the records
// are incoming 3, insert 4, hold 4 and then one mute record.
void JabberAddIn::reannounce() {
  const std::vector<CallPtr> calls = m_callList.snapshot();
  for (const CallPtr& call : calls) {
    // A call still ringing or being placed is announced as such: inserted, the runtime would take
    // it for one in progress.
    const std::int32_t state = call->state;
    if (state == CALL_RINGING) {
      Proxy().performIncomingCall(call.get(), call->contact().get());
    } else if (state == CALL_OUTGOING) {
      Proxy().performOutgoingCall(call.get(), call->contact().get());
    } else {
      Proxy().performInsertCall(call.get(), call->contact().get());
    }
    // Hold follows the insert because an inserted call counts as in progress; without it a held
    // call would appear active. The state was read once above, so both records rest on the same
    // value.
    if (state == CALL_HELD) Proxy().performHoldCall(call.get());
  }
  if (!calls.empty()) Proxy().performMuteCall(m_muted);
}

}  // namespace Velmora::Jabber
