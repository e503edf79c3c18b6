// TiChipDfu's handler: updates a device built on a TI chip through its HID DFU pipe (switch to DFU,
// download the image, reset, wait for the device to come back, check the updated component's
// version), or writes a four-part SetID into it when the component is "setid".
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/BaseDFU.h"
#include "tichip/TiPipe.h"
#include "trillo/Device.h"
#include "trillo/Hid.h"

class TiChipDfu : public BaseDFU, public IDeviceCallback {
 public:
  TiChipDfu(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
            const DfuDeviceInfo* info);
  ~TiChipDfu() override;

  // IFWUpdate
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override;

  // IDeviceManagerCallback
  void onDeviceAdded(IDevice* device, const char16_t* path) override;
  void onDeviceRemoved(const char16_t*) override {}
  void onSystemSuspending() override {}
  void onSystemResuming() override {}

  // IDeviceCallback: an input report of the pipe.
  int onDataReceived(const DeviceDataReport& report) override;

 protected:
  void DoUpdateThread() override;

 private:
  // The update sequence's steps.
  std::int32_t PerformSetIDUpdate();
  bool process_firmware_file();
  bool read_dfu_file();
  bool verify_image_header();
  bool attach_device(const std::u16string& path);
  void detach_device();
  bool IsValidDevice();
  bool wait_and_attach_to_device();
  bool find_and_attach_to_expected_device();
  bool checkComponentVersion();
  void report_error(const std::string& reason);

  // The HID pipe.
  bool switch_to_dfu();
  bool exitDFU();
  bool enterDFU();
  bool initDFU();
  bool reset_device();
  bool write_firmware();
  // One command report and, unless `timeoutMs` is negative, its checked response.
  bool Exchange(std::uint8_t code, int timeoutMs, bool checkSequence);
  // Writes outputReport through a new output report object: the write's result.
  int WriteOutputReport();
  bool read_and_verify_input_report(int timeoutMs, bool checkSequence);
  bool read_input_report(int timeoutMs);
  bool verify_input_report(bool checkSequence);

  // The response signal: set by onDataReceived, reset before each report goes out.
  void SetResponseSignal();
  void ResetResponseSignal();
  bool WaitResponseSignal(int timeoutMs);

  const std::u16string devicePath;
  const std::u16string updateFile;
  IDeviceManager* const deviceManager;
  IDevice* device = nullptr;

  // Protocol state.
  std::uint8_t outputReportId = 0;
  std::atomic<std::uint8_t> inputReportId{0};
  std::vector<std::uint8_t> outputReport;
  std::vector<std::uint8_t> inputReport;
  std::uint8_t sequenceNumber = 0;
  std::vector<std::uint8_t> image;
  Velmora::Dfu::Ti::ImageHeader imageHeader;
  std::size_t blockRoom = 0;
  bool responseFlag = false;  // guarded by the state lock of BaseDFU
  std::uint8_t receivedReport[Velmora::Dfu::Ti::kMaxInputReportSize] = {};
  std::mutex receivedReportLock;

  const std::uint16_t productId;
  const std::u16string componentName;
  const std::u16string versionText;
  // The path of the device found again after the reset (its version is checked there).
  std::u16string reattachedPath;
};
