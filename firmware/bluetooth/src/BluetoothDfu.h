// BluetoothDfu's handler: updates the firmware of a device built on a CSR Bluetooth chip. The
// user's settings are read from the chip's persistent store and saved to a file, the device is
// switched into the chip's HCI mode, the chip maker's DFU engine reconfigures, downloads and
// manifests, the device comes back in HID mode, and the settings are written back and the file
// removed. A device found already in HCI (or DFU) mode is finished, with the settings an earlier
// run of the same product saved, or without settings when none were saved.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BfuProcessController.h"
#include "ModeSwitchUtils.h"
#include "bluetooth/PsKeys.h"
#include "firmware/BaseDFU.h"
#include "trillo/Device.h"
#include "trillo/Hid.h"

// The handler's settings face: the user's settings read from, and written into, the device's
// persistent store (the device is switched to HCI mode and back for each).
class IHCISettings {
 public:
  virtual std::int32_t setHCISettings(const Velmora::Bluetooth::HciSetting settings[], const int& count) = 0;  // 0
  virtual std::int32_t getHCISettings(Velmora::Bluetooth::HciSetting settings[], int& count) = 0;              // 1

 protected:
  ~IHCISettings() = default;
};

class BluetoothDfu : public BaseDFU, public IHCISettings, public IGenericDeviceCallback {
 public:
  BluetoothDfu(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
               const DfuDeviceInfo* info);
  ~BluetoothDfu() override;

  // IFWUpdate
  void setParameters(const DfuParameter* first, std::int32_t count, std::int32_t value) override;
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override;
  bool SwitchToHidMode();
  bool SwitchToHciMode();

  // IHCISettings
  std::int32_t setHCISettings(const Velmora::Bluetooth::HciSetting settings[], const int& count) override;
  std::int32_t getHCISettings(Velmora::Bluetooth::HciSetting settings[], int& count) override;

  // The saved settings file.
  std::int32_t saveHCIsettings(const Velmora::Bluetooth::HciSetting settings[], const int& count);
  // 0 and the settings the file holds; 1 no file or not a settings file; 2 more than count; 3 the
  // settings of another product.
  std::int32_t loadHCIsettings(Velmora::Bluetooth::HciSetting settings[], int& count);
  void eraseHCIsettings();

  // IDeviceManagerCallback
  void onDeviceAdded(IDevice* device, const char16_t* path) override;
  void onDeviceRemoved(const char16_t*) override {}
  void onSystemSuspending() override {}
  void onSystemResuming() override {}

  // IGenericDeviceCallback
  bool onDeviceArrived(IDevice* device, const char16_t* path) override;
  void onDeviceDeparted(const char16_t* path) override;

  // After a good manifest: the device is there again (progress 100). 0, or -1.
  int RestorePsKeys();

 protected:
  void DoUpdateThread() override;

 private:
  static void onProgress(void* context, int done, int total, const DFUEngine::Status& status);
  int update_device();
  // The key map of the device's firmware, the device in HCI mode and its persistent store open:
  // 0, or the key map's answer (4 none), or 1.
  std::int32_t OpenSettingsStore(Velmora::Bluetooth::PSMapCache& cache, Velmora::Bluetooth::BTDeviceSettingParams table[],
                                 int& records, Velmora::Bluetooth::PSKeyStore& store, std::uint32_t* handle);
  bool detectHIDDevice();
  void report_error(const std::string& text);
  void NotifyPlainFailure(const std::u16string& text, int state = 0);
  bool PauseFor(std::chrono::milliseconds length);

  // The present device and its path, as the runtime last announced them.
  IDevice* Device();  // a reference the caller releases, or null
  std::u16string DevicePath();
  bool HaveDevice();
  void ReplaceDevice(IDevice* device, const std::u16string& path);
  // Whether an announced device is the one being updated: the chip in a CSR mode, or a device of
  // the product with the serial number it had when the update began (when that was read).
  bool IsUpdatedDevice(IDevice* candidate, const std::u16string& path);

  std::mutex deviceLock;  // guards device, devicePath and expectedSerial
  std::u16string devicePath;
  std::u16string expectedSerial;  // of the device found in HID mode; "" unknown
  IDevice* device = nullptr;
  const std::u16string updateFile;
  IDeviceManager* const deviceManager;
  std::vector<DfuParameter> parameters;
  std::int32_t keyTableIndex = 0;
  const std::uint16_t productId;
  int verifyReports = 0;  // download_verify reports of this update
  std::unique_ptr<Velmora::Bluetooth::ModeSwitchUtils> modeSwitch;
  std::unique_ptr<Velmora::Bluetooth::BfuProcessController> controller;
};
