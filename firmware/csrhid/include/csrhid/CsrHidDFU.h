// The CSR HID update engine: updates a USB HID headset built on a CSR chip. It switches the
// headset into its driverless DFU mode (a vendor HID report; the headset then enumerates under
// kDfuModeProductId), downloads the image with the chip maker's HID DFU kit (libhidDfu.so, loaded
// at run time), resets the device, lets it finish an internal copy of the image and reports
// started, progress, and one completed or failed record.
//
// The three CSR HID handler libraries derive their device families from it (one class each,
// overriding the operations marked "family"); the engine behaves alike in each.
//
// Pauses and waits run on the suite's clock through BaseDFU (timeUnit scales them); a release
// ends every wait and the sequence then returns without a final record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware/BaseDFU.h"
#include "hiddfu/HidDfu.h"
#include "trillo/Device.h"
#include "trillo/Hid.h"

namespace Velmora::Dfu::CsrHid {

// The vendor page of the CSR HID headsets' own reports and its usages.
inline constexpr int kCsrUsagePage = 0xFFA2;
inline constexpr int kSwitchUsage = 0x97;        // output 1: driverless DFU mode; feature: copy needed
inline constexpr int kStartCopyUsage = 0x9A;     // output 1: start the internal copy
inline constexpr int kCopyFinishedUsage = 0x95;  // input, nonzero: the internal copy has finished
inline constexpr int kCopyResultUsage = 0x96;    // feature: the internal copy's result (0 success)
inline constexpr int kResetUsage = 0x9B;         // output 1: reset
// The mode switch of the Ebrin and Tolan families.
inline constexpr int kAltSwitchUsagePage = 0xFFA0;
inline constexpr int kAltSwitchUsage = 0x57;

// The kit's file name; VLM_HIDDFU_LIBRARY names another file (a path) in its place.
inline constexpr const char* kHidDfuLibraryName = "libhidDfu.so";
// The file the engine loads the kit from: $VLM_HIDDFU_LIBRARY, else kHidDfuLibraryName beside
// the handler library itself.
std::string HidDfuLibraryPath();

// The kit's entry points, loaded by name; an entry point the kit lacks stays null.
struct HidDfuApi {
  struct LibraryHolder;
  explicit HidDfuApi(const std::string& path);
  ~HidDfuApi();
  HidDfuApi(const HidDfuApi&) = delete;
  HidDfuApi& operator=(const HidDfuApi&) = delete;

  std::unique_ptr<LibraryHolder> library;  // null when the kit could not be loaded
  HidDfuGetVersionFunction hidDfuGetVersion = nullptr;
  HidDfuConnectFunction hidDfuConnect = nullptr;
  HidDfuDisconnectFunction hidDfuDisconnect = nullptr;
  HidDfuBackupFunction hidDfuBackup = nullptr;
  HidDfuUpgradeFunction hidDfuUpgrade = nullptr;
  HidDfuResetDeviceFunction hidDfuResetDevice = nullptr;
  HidDfuGetProgressFunction hidDfuGetProgress = nullptr;
  HidDfuGetResultFunction hidDfuGetResult = nullptr;
  HidDfuGetLastErrorFunction hidDfuGetLastError = nullptr;
  HidDfuSendCommandFunction hidDfuSendCommand = nullptr;
};

class CsrHidDFU : public BaseDFU, public IDeviceCallback {
 public:
  CsrHidDFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
            IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info);
  ~CsrHidDFU() override;

  // IDeviceManagerCallback
  void onDeviceAdded(IDevice* device, const char16_t* path) override;
  void onDeviceRemoved(const char16_t* path) override;
  void onSystemSuspending() override;
  void onSystemResuming() override;

  // IDeviceCallback: the device's input reports (the internal copy's end).
  int onDataReceived(const DeviceDataReport& report) override;

  void DoUpdateThread() override;

  // Family operations.
  virtual bool switch_to_driverless_dfu(IDevice* device);
  // `ids`: the vendor id in the low, the product id in the high 16 bits.
  virtual bool post_process(std::uint32_t ids, int* progress);
  virtual bool is_update_acceptable(IDevice* device, std::int32_t languageId, std::u16string versionText);
  virtual bool wait_for_any_target_device(std::uint32_t* ids);
  virtual bool check_battery(IDevice* device);

 protected:
  std::u16string FailurePrefix() const override;

  bool perform_update(std::uint16_t vendorId, int* progress);
  // Waits for a device of the first product id under the maker's or the partner's vendor id.
  bool do_wait_for_any_target_device(std::uint16_t out[2], const std::uint32_t* productIds);
  bool is_release_firmware(std::uint32_t ids);
  bool wait_for_device(std::uint16_t vendorId);
  bool reset_device(IDevice* device);
  bool find_device(std::uint16_t vendorId, std::uint16_t productId);
  // Pauses n × timeUnit microseconds; false when the handler is being released.
  bool do_scalable_sleep(int n);
  bool process_firmware_file();
  void report_error(const char16_t* text);
  bool isThirdPartyOK();

  IDeviceManager* const deviceManager;
  const std::u16string devicePath;
  const std::uint16_t productId;
  std::u16string updateFile;
  std::string narrowUpdateFile;
  IDfuActivityNotifier* const activityNotifier;
  DfuDeviceInfo deviceInfo{};
  std::unique_ptr<HidDfuApi> kit;
  const std::int32_t timeUnit = 1000;

 private:
  // Logs the bricked devices present; true when there is one.
  bool ReportBrickedDevices();
  void SendProgress(int percentage);

  bool copyFinished = false;  // the copy-finished signal, under BaseDFU's state lock
};

}  // namespace Velmora::Dfu::CsrHid
