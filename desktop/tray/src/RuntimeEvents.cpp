// The runtime's events that are not about devices coming and going, mute, battery or the agent
// device: headset and base states, the screen-lock warning, call control, update notices, the
// soundscape and the preferences.
#include <json/json.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <vector>

#include "TrayInternal.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "tray/MenuCommands.h"
#include "tray/SysTrayMenu.h"

using namespace Velmora::Platform;
using TrayInternal::FieldText;
using TrayInternal::Holding;

namespace {

// Counted in char16_t units, not bytes. The last unit is always overwritten with zero, so at most
// 16383 units of a reply are used.
constexpr int kReplyUnits = 16384;

// Whether an administrator locked the preference. Anything that keeps the answer from being read
// counts as locked.
bool IsUserPrefLocked(const std::string& key) {
  VLM_TRACE_SCOPE();
  ITrilloRestAPI* api = getTrilloRestAPI();
  if (api == nullptr) return true;
  // The buffer starts zeroed and the request's result is not looked at: a request that writes
  // nothing leaves an empty text, which ends as locked.
  std::vector<char16_t> reply(kReplyUnits, 0);
  api->request(u"/trilloapi/configuration/getuserpreferences", nullptr, reply.data(), kReplyUnits);
  // Building the string below stops at the first zero, so this guarantees a terminator inside the
  // buffer even when the reply fills it.
  reply.back() = 0;
  const std::string text = Velmora::ToAsciiString(std::u16string(reply.data()));
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) return true;
  const Json::Value& preferences = root["preferences"];
  // The type is tested before isMember, because jsoncpp does not allow a lookup by name on an
  // array, string or number. The same holds for the isObject test before "locked" is read.
  if (!preferences.isObject() || !preferences.isMember(key) || preferences[key].isNull()) return true;
  const Json::Value& preference = preferences[key];
  if (!preference.isObject()) return true;
  const Json::Value& locked = preference["locked"];
  if (locked.isNull()) return false;
  // A missing or null "locked" means unlocked, so {"doffGuard":{}} gives false. A boolean or
  // number is taken as its truth value, while a string such as "yes" cannot be converted and gives
  // true.
  return locked.isConvertibleTo(Json::booleanValue) ? locked.asBool() : true;
}

}  // namespace

void SysTrayMenu::onHeadsetStateChanged(const HeadsetStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  const std::u16string path = FieldText(args.devicePath);
  switch (args.state) {
    case HeadsetState_InRange:
    case HeadsetState_ProductName: {
      Velmora::LogDebug("HEADSET_STATE_IN_RANGE, HEADSET_STATE_PRODUCT_NAME", VLM_FUNC, Velmora::kLogExtra);
      DevicePtr primary;
      {
        // A path that is not attached ends the handling. The primary's DevicePtr is copied out
        // under the lock, so the two calls below run after m_deviceLock is released. The reporting
        // device need not be the primary.
        std::lock_guard<std::mutex> lock(m_deviceLock);
        if (m_attachedDevices.count(path) == 0) return;
        const auto found = m_attachedDevices.find(m_primaryDevicePath);
        if (found != m_attachedDevices.end()) primary = found->second.second;
      }
      if (primary != nullptr) {
        updateSystrayForBlacklistDevice(primary.get(), true);
        SetHeadsetName(primary.get(), FieldText(args.name).c_str());
      }
      const std::u16string reporter = path;
      // The job may run after this handler has returned, so it captures its own copy of the path
      // instead of args. A failed name lookup is logged inside the job and skips that job's
      // UpdateSysTrayState call.
      m_trayWorker->Send([this, reporter] {
        try {
          UpdatePrimaryDeviceName(reporter);
          UpdateSysTrayState(true);
        } catch (...) {
          Velmora::LogWarning("The primary device's name could not be read", VLM_FUNC, Velmora::kLogExtra);
        }
      });
      break;
    }
    case HeadsetState_OutofRange: {
      Velmora::LogDebug("HEADSET_STATE_OUT_OF_RANGE", VLM_FUNC, Velmora::kLogExtra);
      IDeviceManager* deviceManager = m_deviceManager;
      IDevice* device = nullptr;
      // The device comes from the manager, not from m_attachedDevices, so this branch works
      // without m_deviceLock. An error code or a null device leaves the tray as it is.
      if (deviceManager != nullptr && deviceManager->getDevice(path.c_str(), &device) == 0 && device != nullptr) {
        const auto held = Holding(device);
        updateSystrayForBlacklistDevice(device, false);
        SetProductName(device);
      }
      break;
    }
    case HeadsetState_Docked:
    case HeadsetState_UnDocked:
    case HeadsetState_DockedCharging:
      Velmora::LogDebug("HEADSET_STATE_DOCKED, HEADSET_STATE_DOCKED_CHARGING, HEADSET_STATE_UNDOCKED", VLM_FUNC,
                        Velmora::kLogExtra);
      UpdateSysTrayState(true);
      break;
    case HeadsetState_InConference:
      VLM_LOG_DEBUG("HEADSET_STATE_IN_CONFERENCE " << "Number of HS in conference: " << args.headsetsInConference);
      headsetNotificationBalloon(args.headsetsInConference);
      UpdateSysTrayState(false);
      break;
    case HeadsetState_BatteryInfo:
      Velmora::LogDebug("HEADSET_STATE_BATTERY_INFO", VLM_FUNC, Velmora::kLogExtra);
      UpdateSysTrayState(true);
      break;
    case HeadsetState_VoiceDetected: {
      std::lock_guard<std::mutex> lock(m_tasksLock);
      // Finished reminders are dropped here, so the list does not grow with each voice event. The
      // zero wait only polls. The destructor of a std::async future blocks until its task ends, so
      // erasing only ready ones keeps this from stalling under m_tasksLock.
      m_tasks.erase(std::remove_if(m_tasks.begin(), m_tasks.end(),
                                   [](std::future<void>& task) {
                                     return !task.valid() ||
                                            task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                                   }),
                    m_tasks.end());
      const HeadsetStateEventArgs copy = args;
      // The future has to be stored: a discarded one would wait for MuteReminder right here and
      // hold up the event. The destructor and DrainWorkers later wait on the stored ones.
      m_tasks.push_back(std::async(std::launch::async, [this, copy] { MuteReminder(copy); }));
      break;
    }
    default:
      break;
  }
}

void SysTrayMenu::onBaseStateChanged(const DeviceListenerEventArgs& args) {
  VLM_TRACE_SCOPE();
  if (args.baseState != BASE_STATE_CHANGE_HEADSET_CONNECTED && args.baseState != BASE_STATE_CHANGE_HEADSET_DISCONNECTED) {
    return;
  }
  const bool connected = args.baseState == BASE_STATE_CHANGE_HEADSET_CONNECTED;
  Velmora::LogDebug(connected ? "BASE_STATE_CHANGE_HEADSET_CONNECTED" : "BASE_STATE_CHANGE_HEADSET_DISCONNECTED",
                    VLM_FUNC, Velmora::kLogExtra);
  const std::u16string path = FieldText(args.devicePath);
  // Events from a base other than the primary's are ignored. This is settled before
  // IsScreenLockingNotificationAllowed, which sends a request and is therefore asked only for the
  // primary.
  bool primary = false;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    primary = m_primaryDevice != nullptr && IsValid(m_primaryDevice.get()) &&
              DeviceDecorator(m_primaryDevice.get()).getDevicePath() == path;
  }
  // The countdown's tick takes the device lock: the warning starts and stops without it.
  if (!primary || !IsScreenLockingNotificationAllowed()) return;
  if (connected) {
    UpdateDoffGuardNotification(false);
    return;
  }
  const bool windows10 = m_tray->IsWindows10();
  VLM_LOG_DEBUG("Windows10 = " << (windows10 ? 1 : 0));
  // The toast variant is used only on Windows 10 with legacy balloons turned off; the other
  // combinations take UpdateDoffGuardNotification.
  if (!windows10 || m_tray->IsLegacyBalloonEnabled()) {
    UpdateDoffGuardNotification(true);
  } else {
    UpdateDoffGuardNotificationPreToast(true);
  }
}

// The answer is yes only if the preference was read as unlocked and the session manager reports it
// on. Any failure on the way, such as no session manager or an unreadable reply, means no warning.
bool SysTrayMenu::IsScreenLockingNotificationAllowed() {
  VLM_TRACE_SCOPE();
  if (IsUserPrefLocked("doffGuard")) return false;
  ISessionManager* sessionManager = m_sessionManager;
  IUserPreference* preference = nullptr;
  return sessionManager != nullptr && sessionManager->getUserPreference(&preference) == 0 && preference != nullptr &&
         preference->isScreenLockEnabled();
}

void SysTrayMenu::onCallControlChanged(bool enabled) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> life(m_lifecycleLock);
  // While the controller is not running, nothing is registered; the value is only noted, and
  // StartLocked asks the configuration afresh.
  if (m_runState != RunState::Running) {
    m_callControlEnabled = enabled;
    return;
  }
  // Only a change of the flag acts, so a repeated "enabled" does not register for device events
  // twice.
  if (enabled && !m_callControlEnabled) {
    std::u16string primaryPath;
    {
      // Listing and registering share one hold of the lock, as in StartLocked. The primary path is
      // copied so that AdoptAgain runs after the lock is released.
      std::lock_guard<std::mutex> lock(m_deviceLock);
      getAllAttachedDevice();
      registerForDeviceEvent();
      primaryPath = m_primaryDevicePath;
    }
    AdoptAgain(primaryPath);
  } else if (!enabled && m_callControlEnabled) {
    unregisterForDeviceEvent();
  }
  m_callControlEnabled = enabled;
}

void SysTrayMenu::ReceiveNotification(const char16_t** text) {
  VLM_TRACE_SCOPE();
  Velmora::LogDebug("Update Received", VLM_FUNC, Velmora::kLogExtra);
  // A null pointer at either level becomes an empty notice, which takes the single-update branch
  // with an empty title. A notice "X" shows "X" as the title, whereas "multiple" is a marker and
  // is not shown.
  const std::u16string notice = text != nullptr && *text != nullptr ? std::u16string(*text) : std::u16string();
  std::u16string title;
  std::u16string message;
  if (notice != u"multiple") {
    title = notice;
    message = Text("updateAvailable");
  } else {
    title = u"Velmora";
    message = Text("updatesAvailable");
  }
  // The click action holds the host by shared_ptr and does not capture this, so it can still run
  // after the controller is destroyed.
  const std::shared_ptr<ITrayHost> host = m_host;
  ShowBallon(message, title, [host] { MenuHandler::ShowUpdatePage(*host); }, BALLOON_ICON_INFO);
}

void SysTrayMenu::onPluginStateChanged(const PluginStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  if (args.pluginId != TrayInternal::kSoundscapePluginId) return;
  if (args.state == 1 || args.state == 2) {
    Velmora::LogDebug("Received Soundscape running event.", VLM_FUNC, Velmora::kLogExtra);
    m_soundscapePlaying = false;
    m_soundscapeEnabled = true;
  } else {
    Velmora::LogDebug("Received Soundscape not running event.", VLM_FUNC, Velmora::kLogExtra);
    m_soundscapePlaying = false;
    m_soundscapeEnabled = false;
  }
  // Cleared for either outcome, so a plugin event also ends a busy phase begun by state -1 or by a
  // theme download.
  m_soundscapeBusy = false;
  UpdateSysTrayState(false);
}

void SysTrayMenu::onSoundscapeStateChanged(const SoundscapeStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  switch (args.state) {
    // Playing keeps its last value while busy, until 0 or 1 settles both flags. Other states
    // change neither flag, yet the tray is still updated.
    case -1: m_soundscapeBusy = true; break;
    case 0:
      m_soundscapePlaying = false;
      m_soundscapeBusy = false;
      break;
    case 1:
      m_soundscapePlaying = true;
      m_soundscapeBusy = false;
      break;
    default: break;
  }
  Velmora::FunctionTracer trace("SysTrayMenu::UpdateSysTrayState");
  UpdateSysTrayStateCallback();
}

void SysTrayMenu::onSoundscapeThemeDownloadState(const SoundscapeStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  // 0 starts the busy phase and 1 or 2 end it; another value leaves the flag alone. Playing is not
  // touched here.
  if (args.state == 0) {
    m_soundscapeBusy = true;
  } else if (args.state == 1 || args.state == 2) {
    m_soundscapeBusy = false;
  }
  Velmora::FunctionTracer trace("SysTrayMenu::UpdateSysTrayState");
  UpdateSysTrayStateCallback();
}

void SysTrayMenu::ProcessSoundscape() {
  VLM_TRACE_SCOPE();
  // The flag flips at once, without waiting for the runtime, and a later onSoundscapeStateChanged
  // overwrites it with the reported state. The value sent is the reverse of the one reported:
  // playing sends 0, while an incoming 1 means playing.
  const bool playing = !m_soundscapePlaying;
  m_soundscapePlaying = playing;
  if (ISessionManager* sessionManager = m_sessionManager) sessionManager->setClientState(3, playing ? 0 : 1);
  Velmora::FunctionTracer trace("SysTrayMenu::UpdateSysTrayState");
  UpdateSysTrayStateCallback();
}

void SysTrayMenu::OnUserPreferencesChanged(const UserPreferencesRecord& record) {
  VLM_TRACE_SCOPE();
  // Any nonzero value counts as enabled. The comparison below makes changes to other preferences
  // return without touching the tray.
  const bool enabled = record.soundscapeEnabled != 0;
  if (enabled == m_soundscapeEnabled) return;
  m_soundscapeEnabled = enabled;
  ISessionManager* sessionManager = m_sessionManager;
  // Switching off sends the same value ProcessSoundscape sends to stop. Switching on sends
  // nothing, so playback waits for ProcessSoundscape.
  if (!enabled && sessionManager != nullptr) sessionManager->setClientState(3, 1);
  UpdateSysTrayState(false);
}
