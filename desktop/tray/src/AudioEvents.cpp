// The audio side of the tray: mute state and its balloons, the mute reminder, the battery query
// and events, and the agent device's audio controls driven by the call state.
#include <sstream>

#include "TrayInternal.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/DeviceSettings.h"
#include "foundation/Log.h"
#include "tray/SysTrayMenu.h"

using namespace Velmora::Platform;
using TrayInternal::FieldText;
using TrayInternal::Holding;
using TrayInternal::InSet;
using TrayInternal::Nothing;
using Velmora::ProductSet;

namespace {

// Codes for ProcessAgentAudioControls, which keeps voice notes and PC audio exclusive on the agent
// device. The call-state and mute callbacks below pass kCallEnded and kUnmuted; the first two
// codes flip a mode on or off.
enum AgentAudioControl { kToggleVoiceNotes = 1, kTogglePcAudio = 2, kCallEnded = 3, kUnmuted = 4 };

}  // namespace

// Compares and stores the state under m_deviceLock, so a repeated report of the same state ends
// here without a refresh or a balloon. The lock is released before the rest, because
// ProcessAgentAudioControls and the refresh take it themselves and it is not recursive.
void SysTrayMenu::onMuteStateChanged(const DeviceEventArgs& args) {
  VLM_TRACE_SCOPE();
  const bool muted = args.mute != 0;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    if (muted == m_primaryMuted) return;
    m_primaryMuted = muted;
    VLM_LOG_DEBUG("Mute is: " << (muted ? "ON" : "OFF"));
  }
  if (!muted) ProcessAgentAudioControls(kUnmuted);
  UpdateSysTrayState(false);
  // A change the tray menu asked for is shown by the icon alone.
  if (m_muteFromMenu.exchange(false)) return;
  int productId = 0;
  const std::u16string name = GetDeviceName(productId);
  m_tray->ShowBalloon(Text(muted ? "menuMUTEON" : "menuMUTEOFF"), name, Nothing,
                      muted ? std::optional<int>(BALLOON_ICON_MUTED) : std::nullopt, 2000);
}

// Asks for the opposite of the stored mute state but does not store the new one; m_primaryMuted
// changes when the device reports back through onMuteStateChanged. The device is called with
// m_deviceLock released, since that callback needs the lock.
void SysTrayMenu::ProcessMute() {
  VLM_TRACE_SCOPE();
  // The reference keeps the device (and so its face) while it is asked, also when another
  // device becomes primary meanwhile.
  DevicePtr primary;
  IHostCommandExt* ext = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    ext = getHostCommandExt(primary);
  }
  if (ext == nullptr) return;
  // Marked before the call: the device may report the change before the call returns.
  m_muteFromMenu.exchange(true);
  // A non-zero result means the request failed, so the mark is taken back; left set, it would
  // swallow the balloon of the next change made on the headset itself.
  if (ext->setMuteHeadset(!getMuted()) != 0) m_muteFromMenu.exchange(false);
}

bool SysTrayMenu::getMuted() {
  const bool muted = m_primaryMuted;
  VLM_LOG_DEBUG("Mute State: " << (muted ? "MUTED" : "UNMUTED"));
  return muted;
}

// Reads the mute state from the device without a balloon or a refresh. If the device cannot be
// asked, the previous value stays. The caller must not hold m_deviceLock.
void SysTrayMenu::UpdateMute() {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(m_deviceLock);
  if (m_primaryDevice == nullptr || !IsValid(m_primaryDevice.get()) ||
      InSet(ProductSet::TrayBlacklist, m_primaryDevicePid)) {
    return;
  }
  IHostCommand* hostCommand = nullptr;
  if (m_primaryDevice->getHostCommand(&hostCommand) != 0 || hostCommand == nullptr) return;
  bool muted = false;
  if (hostCommand->getMute(&muted) == 0) m_primaryMuted = muted;
}

void SysTrayMenu::MuteReminder(HeadsetStateEventArgs event) {
  VLM_TRACE_SCOPE();
  // Cleared first, so that every early return and failed query below leaves the reminder off.
  m_muteAlert = false;
  IDeviceManager* deviceManager = m_deviceManager;
  IDevice* rawDevice = nullptr;
  const std::u16string path = FieldText(event.devicePath);
  if (deviceManager == nullptr || deviceManager->getDevice(path.c_str(), &rawDevice) != 0 || rawDevice == nullptr) {
    return;
  }
  {
    const auto device = Holding(rawDevice);
    IHostCommand* hostCommand = nullptr;
    if (device->getHostCommand(&hostCommand) == 0 && hostCommand != nullptr) {
      if (auto* advanced = dynamic_cast<IAdvanceSettingsExt*>(hostCommand)) {
        int value = 0;
        // The settings face is asked only when this call fails; a successful answer other than 1
        // or 3 simply means no visible reminder.
        if (advanced->getMuteAlert(&value) == 0) {
          m_muteAlert = value == 1 || value == 3;
        } else if (auto* settings = dynamic_cast<IDeviceSettingsExt*>(hostCommand)) {
          if (settings->getMuteAlert(&value) == 0) {
            m_muteAlert =
                value == MuteAlertParameter_VisibleReminder || value == MuteAlertParameter_VisibleAndAudibleReminder;
          }
        }
      }
    }
  }
  if (!m_muteAlert) return;
  std::u16string name;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    name = m_primaryDeviceName;
  }
  // m_deviceLock is already released here, because Text may wait for the pages to post their
  // texts.
  if (name.empty()) name = Text("menuNoHeadset");
  m_tray->ShowBalloon(Text("muteison"), name, Nothing, BALLOON_ICON_MUTED, 6000);
}

// Unlike MuteReminder, this does not query the device: the alert-on and alert-off events set the
// flag, and detected voice shows the balloon only while it is set. m_lock guards both the flag and
// the device name.
void SysTrayMenu::ConnectedDeviceCallbaks::onHeadsetStateChanged(const HeadsetStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  switch (args.state) {
    case HeadsetState_VoiceDetected: {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_muteAlert) {
        m_owner->m_tray->ShowBalloon(m_owner->Text("muteison"), m_deviceName, Nothing, BALLOON_ICON_MUTED, 6000);
      }
      break;
    }
    case HeadsetState_VisibleMuteAlertOn: {
      std::lock_guard<std::mutex> lock(m_lock);
      m_muteAlert = true;
      break;
    }
    case HeadsetState_VisibleMuteAlertOff: {
      std::lock_guard<std::mutex> lock(m_lock);
      m_muteAlert = false;
      break;
    }
    default:
      break;
  }
}

// ---- battery ----

void SysTrayMenu::OnBatteryEvent() {
  // The refresh is a delayed one, so the battery is not queried on the runtime's callback thread.
  VLM_TRACE_SCOPE();
  Velmora::LogDebug("SysTrayMenu BatteryInfoPull", VLM_FUNC, Velmora::kLogExtra);
  UpdateSysTrayState(true);
}

void SysTrayMenu::onBatteryLevelChanged(int) {
  VLM_TRACE_SCOPE();
  UpdateSysTrayState(true);
}

void SysTrayMenu::ConnectedDeviceCallbaks::onBatteryLevelChanged(int) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(m_lock);
  m_owner->UpdateSysTrayState(true);
}

// Fills `out` and returns true only when the watcher answers 1; on false `out` is untouched. Takes
// m_deviceLock, so a refresh must not run with that lock held.
bool SysTrayMenu::QueryBatteryInfo(BatteryInfo& out) {
  VLM_TRACE_SCOPE();
  IVelmoraPivraAPI* api = getVelmoraPivraAPI();
  IBatteryWatcher* watcher = api != nullptr ? api->getBatteryWatcher() : nullptr;
  if (watcher == nullptr) return false;
  std::lock_guard<std::mutex> lock(m_deviceLock);
  BatteryInfo record{};
  if (m_primaryDevice != nullptr) {
    const std::u16string path = m_primaryDevicePath;
    // A base without a known headset is scanned first, so that a headset found by the scan can be
    // passed to the query on the next line.
    if (m_connectedDevice == nullptr && InSet(ProductSet::Bases, m_primaryDevicePid)) ScanForConnectedDevices();
    // With a primary device there is no fallback: if its query fails, the battery of another
    // device is not reported in its place.
    if (watcher->queryBatteryInfo(path.c_str(), record, m_connectedDevice) != 1) return false;
    out = record;
    return true;
  }
  // Without a primary device, the first one in path order that answers wins. The record is reset
  // on each pass so nothing from a failed query carries over.
  for (const auto& [path, name] : m_deviceNames) {
    record = BatteryInfo{};
    if (watcher->queryBatteryInfo(path.c_str(), record, nullptr) == 1) {
      out = record;
      return true;
    }
  }
  return false;
}

// ---- the agent device's audio controls ----

bool SysTrayMenu::OnCallStateChanged(const CallStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  const std::u16string path = FieldText(args.devicePath);
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // The empty check matters when no agent device is known: both paths would be empty and would
    // otherwise match.
    if (path.empty() || path != m_agentDevicePath) return false;
  }
  const int calls = NumOfActiveCalls();
  if (args.callState == CallState_CallEnded) {
    // The flag outlives a call that ends while others remain, but the audio controls are switched
    // off at every call end.
    if (m_agentPstnCall && calls == 0) m_agentPstnCall = false;
    ProcessAgentAudioControls(kCallEnded);
  } else {
    const bool pstn = FieldText(args.properties[0].value) == Velmora::kLineTypePstn;
    if (pstn) {
      // True only while the PSTN call is the sole one. A first PSTN call (count 1) sets it; a
      // second call of either kind (count 2) clears it, and ending one of the two does not set it
      // again.
      m_agentPstnCall = calls == 1;
    } else if (calls != 1) {
      m_agentPstnCall = false;
    }
  }
  return true;
}

// Any failure counts as 0 calls. The two queries signal success differently: getCallManagerState
// returns 0, getCalls returns a true value.
int SysTrayMenu::NumOfActiveCalls() {
  VLM_TRACE_SCOPE();
  int calls = 0;
  ISessionManager* sessionManager = m_sessionManager;
  ICallManagerState* state = nullptr;
  if (sessionManager != nullptr && sessionManager->getCallManagerState(&state) == 0 && state != nullptr) {
    const auto held = Holding(state);
    ICallList* list = nullptr;
    if (state->getCalls(&list) && list != nullptr) calls = list->count();
  }
  VLM_LOG_DEBUG("Number of calls: " << calls);
  return calls;
}

// Takes m_deviceLock just long enough to copy the device reference, so callers must not hold it.
// With no available agent device or host command it returns early, leaving the mode flags
// unchanged and skipping the refresh.
void SysTrayMenu::ProcessAgentAudioControls(int type) {
  VLM_TRACE_SCOPE();
  DevicePtr device;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    const auto found = m_attachedDevices.find(m_agentDevicePath);
    if (found != m_attachedDevices.end()) device = found->second.second;
  }
  if (device == nullptr || !device->isAvailable()) return;
  IHostCommand* hostCommand = nullptr;
  try {
    hostCommand = DeviceDecorator(device.get()).getHostCommand();
  } catch (const DevMgrExc& error) {
    VLM_LOG_WARNING("Agent audio controls: " << error.what());
    return;
  }
  if (hostCommand == nullptr) return;
  auto* advanced = dynamic_cast<IAdvanceSettingsExt*>(hostCommand);
  // Does nothing without the advanced face; the callers still clear their flags, so the tray's
  // state does not depend on it.
  const auto allOff = [advanced] {
    if (advanced == nullptr) return;
    advanced->setVoiceNotes(false);
    advanced->setThirdAudioControl(false);
    advanced->setPlayPcAudio(false);
  };
  switch (type) {
    case kToggleVoiceNotes:
      // The other mode is dropped first, both in the flags and on the device, before this one is
      // switched. With PC audio on, for example, this turns it off and voice notes on; a second
      // toggle turns voice notes off and leaves both off.
      m_playPcAudio = false;
      m_voiceNotes = !m_voiceNotes;
      if (advanced != nullptr) {
        advanced->setThirdAudioControl(false);
        advanced->setPlayPcAudio(false);
        advanced->setVoiceNotes(m_voiceNotes);
      }
      break;
    case kTogglePcAudio:
      m_voiceNotes = false;
      m_playPcAudio = !m_playPcAudio;
      if (advanced != nullptr) {
        advanced->setVoiceNotes(false);
        advanced->setThirdAudioControl(false);
        advanced->setPlayPcAudio(m_playPcAudio);
      }
      break;
    case kCallEnded:
      m_voiceNotes = false;
      m_playPcAudio = false;
      allOff();
      break;
    case kUnmuted:
      // Unmuting ends voice notes but leaves PC audio playing, as that mode is on only while voice
      // notes are off.
      if (m_voiceNotes) {
        allOff();
        m_voiceNotes = false;
      }
      break;
    default:
      break;
  }
  UpdateSysTrayState(false);
}
