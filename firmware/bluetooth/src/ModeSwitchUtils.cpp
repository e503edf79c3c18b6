/*
 * Moves a device from HID to HCI mode with a feature report and waits, by polling once a second,
 * for it to come back in the mode wanted. Arrivals and departures reach DeviceAdded and
 * DeviceRemoved, which keep the set of known paths under pathsLock; the wait loops read that set
 * through the Have... checks. SwitchToHciMode sends the toggle through CorruptDevice, watches the
 * platform's own HID list until the old path is gone, and then waits for an HCI path. For the way
 * back, ArmHidWait has to run before the step that returns the device to HID mode.
 */
#include "ModeSwitchUtils.h"

#include <cstdio>
#include <string>

#include "foundation/DeviceDecorator.h"
#include "foundation/Log.h"
#include "foundation/Products.h"
#include "platform/Clock.h"
#include "platform/DeviceInterfaces.h"
#include "trillo/Device.h"
#include "trillo/Hid.h"

namespace Velmora::Bluetooth {

namespace {

using Velmora::Platform::Clock;

// CorruptDevice sets this page and usage to 1 in the feature report.
constexpr int kTogglePage = 0xFFA0;
constexpr int kToggleUsage = 0x08;
// A device that supports this page and usage is refused the toggle.
constexpr int kHid2Page = 0xFFA2;
constexpr int kHid2Usage = 0x8F;
constexpr auto kHciWait = std::chrono::seconds(300);
constexpr auto kHidWait = std::chrono::seconds(180);
constexpr auto kOneSecond = std::chrono::milliseconds(1000);

// Hex digits are lower case and padded to four, so an id of 0x12 would give "vid_0012". The search
// in DeviceAdded is case-sensitive and needs exactly this form.
std::u16string VendorMarker() {
  char text[16];
  std::snprintf(text, sizeof text, "vid_%04x", static_cast<unsigned>(VLM_USB_VENDOR_ID));
  return std::u16string(text, text + std::char_traits<char>::length(text));
}

void Banner(int level, char fill, int width, const std::string& middle, const char* function) {
  const std::string line(static_cast<std::size_t>(width), fill);
  for (const std::string& text : {line, middle, line}) {
    if (level == kLogError) {
      LogError(text.c_str(), function, kLogExtra);
    } else {
      LogDebug(text.c_str(), function, kLogExtra);
    }
  }
}

}  // namespace

bool IsCsrModePath(std::u16string_view path) {
  return path.find(u"pid_0001") != std::u16string_view::npos || path.find(u"pid_ffff") != std::u16string_view::npos;
}

bool isVelmoraCsrHciDevice(std::u16string_view path) { return path.find(u"pid_0001") != std::u16string_view::npos; }

ModeSwitchUtils::ModeSwitchUtils(Sleep sleep) : sleep(std::move(sleep)) { VLM_TRACE_SCOPE(); }

ModeSwitchUtils::~ModeSwitchUtils() { VLM_TRACE_SCOPE(); }

// Paths without the vendor marker are dropped here, which lets HaveHidDevice treat any known path
// outside CSR mode as one of the maker's HID devices. A repeated arrival changes nothing, because
// the paths are a set.
bool ModeSwitchUtils::DeviceAdded(const std::u16string& path) {
  VLM_TRACE_SCOPE();
  static const std::u16string marker = VendorMarker();
  std::lock_guard<std::mutex> lock(pathsLock);
  if (path.find(marker) != std::u16string::npos) knownPaths.insert(path);
  return true;
}

void ModeSwitchUtils::DeviceRemoved(const std::u16string& path) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(pathsLock);
  knownPaths.erase(path);
}

bool ModeSwitchUtils::HaveCsrDevice() {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(pathsLock);
  for (const auto& path : knownPaths) {
    if (IsCsrModePath(path)) return true;
  }
  return false;
}

bool ModeSwitchUtils::HaveCsrHciDevice() {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(pathsLock);
  for (const auto& path : knownPaths) {
    if (isVelmoraCsrHciDevice(path)) return true;
  }
  return false;
}

bool ModeSwitchUtils::HaveHidDevice() {
  std::lock_guard<std::mutex> lock(pathsLock);
  for (const auto& path : knownPaths) {
    if (!IsCsrModePath(path)) return true;
  }
  return false;
}

// Asks the platform afresh instead of reading knownPaths, so the answer does not depend on a
// departure having been forwarded yet. The whole path must match, case included.
bool ModeSwitchUtils::checkIfDeviceIsPresent(const std::u16string& path) {
  VLM_TRACE_SCOPE();
  for (const auto& entry : Velmora::Platform::ListDeviceInterfaces(Velmora::Platform::kHidInterfaceClass)) {
    if (entry.path == path) return true;
  }
  return false;
}

bool ModeSwitchUtils::isVlmHid2UsagePageSupportedDevice(IDeviceAttributes* attributes) {
  return attributes != nullptr && attributes->supportsUsage(kHid2Page, kHid2Usage);
}

bool ModeSwitchUtils::isVlmHid1UsagePageSupportedDevice(IDeviceAttributes* attributes) {
  return attributes != nullptr &&
         (attributes->supportsStandardUsage(0x8D, HidStandardPage_Telephony) ||
          attributes->supportsStandardUsage(8, HidStandardPage_Led));
}

// True at once when the path is already an HCI one. Otherwise the toggle goes out at most twice,
// with five presence checks a second apart after each, so a device that stays put is given up
// after about ten seconds.
bool ModeSwitchUtils::SwitchToHciMode(IDevice* device) {
  VLM_TRACE_SCOPE();
  const char* function = "ModeSwitchUtils::SwitchToHciMode";
  if (device == nullptr) return false;
  const std::u16string path = Velmora::DeviceDecorator(device).getDevicePath();
  if (isVelmoraCsrHciDevice(path)) return true;
  bool gone = false;
  for (int attempt = 0; attempt < toggleAttempts && !gone; ++attempt) {
    if (!CorruptDevice(device)) {
      LogError("\tFailed: ToggleFeatureReport() failed", function, kLogExtra);
      return false;
    }
    for (int check = 0; check < presenceChecks; ++check) {
      if (!checkIfDeviceIsPresent(path)) {
        gone = true;
        break;
      }
      if (!sleep(kOneSecond)) return false;
    }
  }
  if (!gone) {
    LogError("Failed to disappear from HID mode.", function, kLogExtra);
    return false;
  }
  // This wait does not clear knownPaths, so an HCI arrival announced during the presence checks
  // above still counts.
  if (!WaitForHciDeviceAttached()) {
    LogError("\tFailed: WaitForHciDeviceAttached() failed", function, kLogExtra);
    return false;
  }
  return true;
}

// True means the report was handed over, not that the device changed mode; SwitchToHciMode judges
// that by the path disappearing.
bool ModeSwitchUtils::CorruptDevice(IDevice* device) {
  VLM_TRACE_SCOPE();
  const char* function = "ModeSwitchUtils::CorruptDevice";
  IDeviceAttributes* attributes = nullptr;
  try {
    attributes = Velmora::DeviceDecorator(device).getDeviceAttributes();
  } catch (const std::exception& error) {
    LogError(error.what(), function, kLogExtra);
    return false;
  }
  // Tested before the HID 1 usages, so a device that supports both is refused.
  if (isVlmHid2UsagePageSupportedDevice(attributes)) {
    LogError("A Device with HID 2.0 usage page and StriderData usage is not supported by this version of Trillo. "
             "Skipped toggle to HCI mode.",
             function, kLogExtra);
    return false;
  }
  if (!isVlmHid1UsagePageSupportedDevice(attributes)) {
    LogError("Device does not support StandardUsage page for HCI mode toggle", function, kLogExtra);
    return false;
  }
  IHidReport* report = attributes->createReport(HidReport_Feature);
  if (report == nullptr) {
    LogError("Device does not support usage StandardUsage::BTCorruptDevice for HCI mode toggle", function, kLogExtra);
    return false;
  }
  report->setUsageValue(kTogglePage, kToggleUsage, 1);
  // A nonzero result means the report has no such usage. It is checked before sending, and the
  // report is released on this path as well as after a send.
  if (report->getSelectResult() != 0) {
    LogError("Device does not support usage StandardUsage::BTCorruptDevice for HCI mode toggle", function, kLogExtra);
    report->release();
    return false;
  }
  report->send();
  report->getSendResult();
  report->release();
  return true;
}

bool ModeSwitchUtils::WaitForHciDeviceAttached() {
  VLM_TRACE_SCOPE();
  const char* function = "ModeSwitchUtils::WaitForHciDeviceAttached";
  Banner(kLogDebug, '+', 70, "=============== START WAITING FOR HCI DEVICE TO SHOW UP ===============", function);
  const auto deadline = Clock::Deadline(kHciWait);
  // The counter serves the log text alone; the deadline ends the loop.
  for (int waited = 0;; ++waited) {
    if (Clock::now() >= deadline) {
      Banner(kLogError, '-', 69, "=============== FAILED FOR HCI MODE DEVICE TO SHOW UP ===============", function);
      return false;
    }
    if (HaveCsrHciDevice()) {
      Banner(kLogDebug, '+', 70, "=============== SUCCESS FOR HCI MODE DEVICE TO SHOW UP ===============", function);
      return true;
    }
    if (!sleep(kOneSecond)) return false;
    LogDebug(("=============== WAITING FOR HCI DEVICE TO SHOW UP (" + std::to_string(waited) +
              " seconds) ===============").c_str(), function, kLogExtra);
  }
}

// Clearing the set and raising the flag under one lock means that whatever is announced afterwards
// belongs to the new watch, while paths left from the earlier mode cannot satisfy it.
void ModeSwitchUtils::ArmHidWait() {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(pathsLock);
  knownPaths.clear();
  hidWaitArmed = true;
}

bool ModeSwitchUtils::WaitForHidDeviceAttached() {
  VLM_TRACE_SCOPE();
  const char* function = "ModeSwitchUtils::WaitForHidDeviceAttached";
  Banner(kLogDebug, '+', 70, "=============== START WAITING FOR HID DEVICE TO SHOW UP ===============", function);
  {
    std::lock_guard<std::mutex> lock(pathsLock);
    // An armed watch keeps what has arrived since ArmHidWait; an unarmed one starts empty. The
    // flag is then lowered, so one arming serves one wait.
    if (!hidWaitArmed) knownPaths.clear();
    hidWaitArmed = false;
  }
  const auto deadline = Clock::Deadline(kHidWait);
  for (int waited = 0;; ++waited) {
    if (Clock::now() >= deadline) {
      Banner(kLogError, '-', 69, "=============== FAILED FOR HID MODE DEVICE TO SHOW UP ===============", function);
      return false;
    }
    // A HID path alone is not enough: while a pid_0001 or pid_ffff path is still known, the wait
    // goes on.
    if (!HaveCsrDevice() && HaveHidDevice()) {
      Banner(kLogDebug, '+', 70, "=============== SUCCESS FOR HID MODE DEVICE TO SHOW UP ===============", function);
      return true;
    }
    if (!sleep(kOneSecond)) return false;
    LogDebug(("=============== WAITING FOR HID DEVICE TO SHOW UP (" + std::to_string(waited) +
              " seconds) ===============").c_str(), function, kLogExtra);
  }
}

}  // namespace Velmora::Bluetooth
