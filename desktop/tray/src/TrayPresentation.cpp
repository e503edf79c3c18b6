// What the icon shows: picture, tooltip and menu from the device state and the battery record,
// refreshed at once or a little later; device names and headset types.
#include <sstream>
#include <thread>

#include "TrayInternal.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/DeviceSettings.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "tray/MenuCommands.h"
#include "tray/SysTrayMenu.h"

using namespace Velmora::Platform;
using TrayInternal::InSet;
using TrayInternal::Nothing;
using Velmora::ProductSet;

// Turns the device state and a battery record into the icon, tooltip and menu. UpdateSysTrayState
// leads, at once or after a delay, to UpdateSysTrayStateCallback, which fetches the record and
// hands it to DoUpdateSysTray. That method takes one DeviceView copied under m_deviceLock and
// builds everything from it, so picture, tooltip and menu agree on the devices. m_trayLock is held
// for the whole of that work and is taken before m_deviceLock. The two name setters update the
// stored names and then ask for a delayed refresh.
void SysTrayMenu::ShowTray() {
  VLM_TRACE_SCOPE();
  m_tray->AddIcon();
}

// Without a delay the refresh runs on the calling thread and locks m_trayLock and m_deviceLock, so
// the caller must hold neither.
void SysTrayMenu::UpdateSysTrayState(bool delayed) {
  VLM_TRACE_SCOPE();
  if (!delayed) {
    UpdateSysTrayStateCallback();
    return;
  }
  PostDelayed(m_timings.refreshDelay, [this] { UpdateSysTrayStateCallback(); });
}

void SysTrayMenu::UpdateSysTrayStateCallback() {
  VLM_TRACE_SCOPE();
  BatteryInfo record{};
  const bool found = QueryBatteryInfo(record);
  DoUpdateSysTray(record, found);
}

// Copies all the device state a refresh needs in one locked step, so the slower work that follows
// can run without m_deviceLock.
SysTrayMenu::DeviceView SysTrayMenu::ViewDevices() {
  DeviceView view;
  DevicePtr primary;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    view.names = m_deviceNames;
    for (const auto& [path, entry] : m_attachedDevices) {
      if (entry.second) view.attachedPids[path] = entry.second->getProductId();
    }
    view.primaryPath = m_primaryDevicePath;
    view.primaryName = m_primaryDeviceName;
    view.primaryPid = m_primaryDevicePid;
    view.primaryAttached = m_primaryDevice != nullptr && IsValid(m_primaryDevice.get());
    if (view.primaryAttached) primary = m_primaryDevice;
    view.connected = m_connectedDevice != nullptr;
    view.connectedName = m_connectedDeviceName;
    view.connectedPid = m_connectedDevicePid;
    view.blacklisted = m_blacklistedDevices.count(m_primaryDevicePid) != 0;
  }
  // The reference taken under the lock keeps the device while it is asked.
  IHostCommand* hostCommand = nullptr;
  // Stricter than primaryAttached: the device must also hand out a host command.
  view.hasPrimary = primary != nullptr && primary->getHostCommand(&hostCommand) == 0 && hostCommand != nullptr;
  // Looked up here, outside the device lock: the text may wait for the pages.
  if (view.primaryName.empty()) view.primaryName = Text("menuNoHeadset");
  return view;
}

void SysTrayMenu::DoUpdateSysTray(BatteryInfo record, bool found) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> trayLock(m_trayLock);
  const DeviceView view = ViewDevices();
  if (view.names.empty()) {
    GenerateMenuForNoHeadset();
    return;
  }
  std::u16string tooltip = TooltipFor(view);
  const bool charging = BatteryWatcher::isCharging(record.chargeState);
  // Level index 0 counts as a reading only while charging. A found record with index 0 that is not
  // charging therefore keeps the plain device picture and adds no battery line to the tooltip.
  const bool reading = found && (record.levelIndex != 0 || charging);
  const bool muted = getMuted();
  int picture = TRAY_ICON_DEVICE;
  if (!reading) {
    if (muted) tooltip += u"\n" + Text("menuMUTEON");
  } else {
    m_batteryMenuText = getBatteryString(record, view.primaryPid, view.connectedPid);
    // The charging balloon appears once per change to charging, not on every refresh. A refresh
    // without a reading leaves m_wasCharging alone, so a failed query in the middle of a charge
    // does not bring the balloon up again.
    const bool risingEdge = charging && !m_wasCharging;
    m_wasCharging = charging;
    if (charging) {
      if (risingEdge) m_tray->ShowBalloon(Text("battery-Charging"), tooltip, Nothing, BALLOON_ICON_CHARGING, 2000);
      picture = TRAY_ICON_CHARGING;
      tooltip += u"\n" + Text("battery-Charging");
    } else {
      picture = getBatteryIcon(record, view.primaryPid);
      tooltip += muted ? u"\n" + Text("menuMUTEON") + u"\n" + m_batteryMenuText : u"\n" + m_batteryMenuText;
    }
    VLM_LOG_INFO("Update popup menu battery: " << Velmora::ToAsciiString(m_batteryMenuText)
                                               << " device: " << Velmora::ToAsciiString(tooltip));
  }
  // These outrank the battery picture: a blacklisted primary gets the plain device picture even
  // when muted, and mute hides the battery or charging picture. Muted while charging, for example,
  // shows the muted picture while the tooltip still says charging.
  if (view.blacklisted) {
    picture = TRAY_ICON_DEVICE;
  } else if (muted) {
    picture = TRAY_ICON_MUTED;
  }
  m_tray->SetIcon(picture);
  m_tray->SetTooltip(tooltip);
  GenerateMenuForDevices(found, view);
}

std::u16string SysTrayMenu::GetTooltipText() {
  VLM_TRACE_SCOPE();
  return TooltipFor(ViewDevices());
}

std::u16string SysTrayMenu::TooltipFor(const DeviceView& view) {
  if (view.names.empty()) return Text("menuNoHeadset");
  // Without a usable primary, a single known device is shown by name; with two or more, the
  // product name stands for them all.
  if (!view.hasPrimary) return view.names.size() == 1 ? view.names.begin()->second : Text("product-name");
  int productId = 0;
  return DeviceNameFor(view, productId);
}

std::u16string SysTrayMenu::GetDeviceName(int& productId) {
  VLM_TRACE_SCOPE();
  return DeviceNameFor(ViewDevices(), productId);
}

std::u16string SysTrayMenu::DeviceNameFor(const DeviceView& view, int& productId) {
  productId = view.primaryPid;
  // A base shows the headset it carries.
  if (InSet(ProductSet::Bases, view.primaryPid) && view.connected && !view.connectedName.empty()) {
    // The id follows the name that is shown, but a connected id of 0 leaves the base's own id in
    // place beside the headset's name.
    if (view.connectedPid != 0) productId = view.connectedPid;
    return view.connectedName;
  }
  return view.primaryName;
}

void SysTrayMenu::GenerateMenuForNoHeadset() {
  VLM_TRACE_SCOPE();
  // The menu actions capture this shared pointer, so the host stays alive as long as a stored
  // action can still call it.
  const std::shared_ptr<ITrayHost> host = m_host;
  m_menuItems = {
      {Text("menuNoHeadset"), Nothing, MENU_ITEM_DISABLED},
      {u"", Nothing, MENU_ITEM_SEPARATOR},
      {Text("menuOpenClient"), [host] { MenuHandler::ShowAboutPageWithPid(*host, 0); }, MENU_ITEM_ENABLED},
      {u"", Nothing, MENU_ITEM_SEPARATOR},
      {Text("menuQuitApp"), [host] { host->OnQuit(); }, m_quitItemFlags},
  };
  m_tray->SetMenu(m_menuItems);
  m_tray->SetIcon(TRAY_ICON_NO_DEVICE);
  m_tray->SetTooltip(Text("menuNoHeadset"));
}

bool SysTrayMenu::SoundscapeAvailable() {
  ISessionManager* sessionManager = m_sessionManager;
  if (sessionManager == nullptr) return false;
  bool active = false;
  // The call's result is not looked at; active starts as false, so a call that leaves it unset
  // counts as inactive.
  sessionManager->isPluginActive(TrayInternal::kSoundscapePluginId, &active);
  if (!active) return false;
  IUserPreference* preference = nullptr;
  return sessionManager->getUserPreference(&preference) == 0 && preference != nullptr &&
         preference->isSoundscapeEnabled();
}

// Builds one of two layouts. Without a usable primary it lists the other attached devices; with
// one it shows that device, its battery line and its audio controls. Quit closes both.
// DoUpdateSysTray calls it with m_trayLock held, which guards m_menuItems, so nothing called from
// here may take that lock again.
void SysTrayMenu::GenerateMenuForDevices(bool withBattery, const DeviceView& view) {
  VLM_TRACE_SCOPE();
  const std::shared_ptr<ITrayHost> host = m_host;
  const auto aboutPage = [host](int productId) {
    return [host, productId] { MenuHandler::ShowAboutPageWithPid(*host, productId); };
  };
  const MenuItem separator{u"", Nothing, MENU_ITEM_SEPARATOR};
  m_menuItems.clear();
  if (!view.hasPrimary) {
    for (const auto& [path, name] : view.names) {
      if (path == view.primaryPath) continue;
      const auto attached = view.attachedPids.find(path);
      if (attached == view.attachedPids.end()) continue;
      // Name entries share the Quit entry's flag, so a rebuilt menu enables or disables them
      // together.
      m_menuItems.push_back({name, aboutPage(attached->second), m_quitItemFlags});
    }
    if (withBattery) m_menuItems.push_back({m_batteryMenuText, Nothing, MENU_ITEM_DISABLED});
    if (view.names.size() > 1) m_menuItems.push_back(separator);
  } else if (view.primaryAttached) {
    int productId = 0;
    const std::u16string name = DeviceNameFor(view, productId);
    if (InSet(ProductSet::AgentAudio, productId)) {
      m_agentDevicePresent = true;
      std::lock_guard<std::mutex> lock(m_deviceLock);
      m_agentDevicePath = view.primaryPath;
    }
    m_menuItems.push_back({name, aboutPage(productId), m_quitItemFlags});
    if (!view.blacklisted) {
      if (withBattery) m_menuItems.push_back({m_batteryMenuText, Nothing, MENU_ITEM_DISABLED});
      // A second, separate exclusion: view.blacklisted leaves just the name and Quit, while this
      // set keeps the battery line and a disabled mute entry.
      if (!InSet(ProductSet::TrayBlacklist, view.primaryPid)) {
        m_soundscapeEnabled = SoundscapeAvailable();
        if (m_soundscapeEnabled) {
          // This action and the audio ones below capture this, not the host, so they must not run
          // once the SysTrayMenu is gone.
          m_menuItems.push_back({Text(m_soundscapePlaying ? "soundscapePause" : "soundscapePlay"),
                                 [this] { ProcessSoundscape(); },
                                 m_soundscapeBusy ? MENU_ITEM_DISABLED : MENU_ITEM_ENABLED});
        }
        if (m_agentDevicePresent) {
          // Needs both flags, while the next entry needs only m_agentPstnCall. With that set and
          // m_primaryMuted clear, this entry is disabled and the next enabled.
          m_menuItems.push_back({Text(m_voiceNotes ? "voiceNotesOn" : "voiceNotesOff"),
                                 [this] { ProcessAgentAudioControls(1); },
                                 m_agentPstnCall && m_primaryMuted ? MENU_ITEM_ENABLED : MENU_ITEM_DISABLED});
          m_menuItems.push_back({Text(m_playPcAudio ? "playPCAudioOn" : "playPCAudioOff"),
                                 [this] { ProcessAgentAudioControls(2); },
                                 m_agentPstnCall ? MENU_ITEM_ENABLED : MENU_ITEM_DISABLED});
        }
        m_menuItems.push_back(
            {Text(getMuted() ? "menuUnMute" : "menuMute"), [this] { ProcessMute(); }, MENU_ITEM_ENABLED});
      } else {
        VLM_LOG_DEBUG("Primary Device is Blacklisted; PID: " << std::hex << view.primaryPid);
        m_menuItems.push_back({Text("menuMute"), Nothing, MENU_ITEM_DISABLED});
      }
      m_menuItems.push_back(separator);
    }
  }
  m_menuItems.push_back({Text("menuQuitApp"), [host] { host->OnQuit(); }, m_quitItemFlags});
  m_tray->SetMenu(m_menuItems);
}

void SysTrayMenu::EnableQuitMenuItem(bool enable) {
  VLM_TRACE_SCOPE();
  int productId = 0;
  const std::u16string deviceName = GetDeviceName(productId);
  const std::u16string quit = Text("menuQuitApp");
  std::lock_guard<std::mutex> trayLock(m_trayLock);
  // Stored as well as applied below, so later rebuilds keep the choice.
  m_quitItemFlags = enable ? MENU_ITEM_ENABLED : MENU_ITEM_DISABLED;
  for (MenuItem& item : m_menuItems) {
    // Entries are recognised by their text. Separators are passed over because their text is empty
    // and would match an empty device name, which would overwrite the flag that makes them
    // separators.
    if (item.flags != MENU_ITEM_SEPARATOR && (item.text == quit || item.text == deviceName)) {
      item.flags = m_quitItemFlags;
    }
  }
  m_tray->SetMenu(m_menuItems);
}

void SysTrayMenu::SetProductName(IDevice* device) {
  VLM_TRACE_SCOPE();
  if (device == nullptr) return;
  const DeviceDecorator decorator(device);
  const std::u16string name = decorator.getProductName();
  const std::u16string path = decorator.getDevicePath();
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // With no primary device the name is dropped and no refresh is asked for.
    if (m_primaryDevice == nullptr) return;
    m_deviceNames[path] = name;
    if (path == m_primaryDevicePath) m_primaryDeviceName = name;
    VLM_LOG_INFO("Product Name: " << Velmora::ToAsciiString(m_primaryDeviceName));
  }
  UpdateSysTrayState(true);
}

void SysTrayMenu::SetHeadsetName(IDevice* device, const char* name) {
  VLM_TRACE_SCOPE();
  VLM_LOG_INFO("HS Name is: " << (name != nullptr ? name : ""));
  if (device == nullptr || name == nullptr) return;
  // The runtime reports names in UTF-8: a Bluetooth name may hold any character.
  const std::u16string wide = ToUtf16(name);
  // An empty name never replaces the one already stored.
  if (wide.empty()) return;
  const std::u16string path = DeviceDecorator(device).getDevicePath();
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    if (m_primaryDevice == nullptr) return;
    m_deviceNames[path] = wide;
    if (path == m_primaryDevicePath) m_primaryDeviceName = wide;
  }
  UpdateSysTrayState(true);
}

// Returns a type that is already known at once; otherwise requests it and blocks the caller while
// polling. It gives up on a result other than pending or when the limit has passed, and then
// returns 0, as it does without the extended interface. The limit is checked after each poll, so
// it can be overrun: with poll 100 ms and limit 250 ms, a type that stays pending ends the wait at
// about 300 ms.
int GetHeadsetType(IHostCommand* hostCommand, std::chrono::milliseconds poll, std::chrono::milliseconds limit) {
  VLM_TRACE_SCOPE();
  int type = 0;
  auto* ext = dynamic_cast<IHostCommandExt*>(hostCommand);
  if (ext == nullptr) return 0;
  int value = 0;
  if (ext->getHeadsetType(&value) == kTrilloOk) return value;
  ext->requestHeadsetType();
  const auto requested = Clock::now();
  for (;;) {
    Clock::SleepFor(poll);
    const int result = ext->getHeadsetType(&value);
    if (result == kTrilloOk) {
      type = value;
      break;
    }
    VLM_LOG_WARNING("Headset Type = " << type);
    if (result != kTrilloPending || Clock::now() - requested >= limit) break;
  }
  return type;
}

std::u16string HeadsetTypeToVelmoraString(int headsetType, int productId) {
  VLM_TRACE_SCOPE();
  const auto& models = Velmora::HeadsetTypeModelNames();
  const auto found = models.find(headsetType);
  // An unknown type gives an empty string, without the suffix.
  if (found == models.end()) return {};
  std::u16string name =
      InSet(ProductSet::ModelMapFirstColumn, productId) ? found->second.first : found->second.second;
  // Tested apart from the column choice, so either column's name can get the suffix.
  if (InSet(ProductSet::ModelMapSuffix, productId)) name += u"-M";
  return name;
}
