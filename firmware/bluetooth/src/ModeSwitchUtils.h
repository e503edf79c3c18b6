// Moves a CSR Bluetooth device from its HID mode into the chip's HCI mode (a feature report the
// device takes as its toggle) and tells when the device has shown up again in either mode. It
// learns which devices exist from the handler, which forwards the runtime's arrivals and
// departures.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

class IDevice;
class IDeviceAttributes;

namespace Velmora::Bluetooth {

// Sleeps on the suite's clock; false when the update is being stopped (the caller gives up).
using Sleep = std::function<bool(std::chrono::milliseconds)>;

// "pid_0001" (HCI mode) or "pid_ffff" (DFU mode) in the path, case-sensitive.
bool IsCsrModePath(std::u16string_view path);
bool isVelmoraCsrHciDevice(std::u16string_view path);

class ModeSwitchUtils {
 public:
  explicit ModeSwitchUtils(Sleep sleep);
  ~ModeSwitchUtils();
  ModeSwitchUtils(const ModeSwitchUtils&) = delete;
  ModeSwitchUtils& operator=(const ModeSwitchUtils&) = delete;

  // Notes a path of the maker's vendor id; always true.
  bool DeviceAdded(const std::u16string& path);
  void DeviceRemoved(const std::u16string& path);
  bool HaveCsrDevice();
  bool HaveCsrHciDevice();
  // Whether the HID device list holds the path.
  static bool checkIfDeviceIsPresent(const std::u16string& path);

  bool SwitchToHciMode(IDevice* device);
  // The toggle into HCI mode.
  bool CorruptDevice(IDevice* device);
  bool WaitForHciDeviceAttached();
  // Starts the watch for the device's return to HID mode: called before what sends it back, so
  // that an announcement that comes before the wait begins still counts.
  void ArmHidWait();
  // True once a device of the maker has been announced in HID mode since the watch was armed (or,
  // unarmed, since the wait began) and no device announced since then is still in CSR mode.
  bool WaitForHidDeviceAttached();

  static bool isVlmHid2UsagePageSupportedDevice(IDeviceAttributes* attributes);
  static bool isVlmHid1UsagePageSupportedDevice(IDeviceAttributes* attributes);

 private:
  bool HaveHidDevice();

  const int toggleAttempts = 2;
  const int presenceChecks = 5;
  const Sleep sleep;
  std::mutex pathsLock;
  std::set<std::u16string> knownPaths;
  bool hidWaitArmed = false;  // guarded by pathsLock
};

}  // namespace Velmora::Bluetooth
