// OrvikDfu's handler: updates a Zyl headset over the device protocol's Zyl file-transfer
// operations, on its own USB cable or through a Zyl adapter. Given no file it writes the set-id
// (the update's version text, four hexadecimal parts separated by points); given an image it
// writes it in acknowledged blocks of 400 bytes, repairs the offsets the device reports as not
// written, closes the transfer (the device then resets into the image), waits for the device to go
// and come back, and proves the result by opening the written image again.
//
// A device path that is empty is looked for by product id first (the product the configured one
// updates as, the Zyl headset behind an adapter, the adapter that carries it). Every failure ends
// the update with one failed record "Firmware update failed: <why>".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ota/OtaHandlerBase.h"
#include "ota/OtaHandlerSupport.h"
#include "ota/OtaOperations.h"

class OrvikDFU : public OtaHandlerBase {
 public:
  OrvikDFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
           IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info);
  ~OrvikDFU() override;

  void DoUpdateThread() override;
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override;

  // The device path the sequence works on (after VerifyDevicePath and a reset).
  const std::u16string& DevicePath() const { return devicePath; }
  // An empty device path looked for by product id; a non-empty one stays.
  void VerifyDevicePath();

 private:
  std::unique_ptr<Velmora::Dfu::IOTADFUOperations> MakeOperations();
  void UpdateDevicePath(const std::u16string& newPath);
  std::u16string FindMatchingDevicePathByPID(int productId);
  std::u16string FindMatchingDevice(const std::u16string& oldPath, const std::u16string& serial);
  int findAdapterProductId();
  std::vector<int> listConnectedDevices(IDeviceManager* manager, IDevice* device);
  bool isDFUDeviceUSBAttached(int productId);

  int PerformSetIDUpdate();
  int TransferFile();
  // The device reset into the image: wait for it to go and come back (USB), or to reconnect.
  int AwaitReset();
  int ReadBack(std::uint32_t size);
  void CloseStaleTransfer();

  int GetStackVersion(std::int32_t& out);
  bool IsSameVersion(const std::u16string& text);

  const std::int32_t languageId;                 // kept, not used
  const std::u16string SetIdText;
  std::uint16_t parsedVersion = 0;
  const int configuredProductId;
  const std::uint32_t crc;
  std::vector<std::uint8_t> image;
  std::unique_ptr<Velmora::Dfu::IOTADFUOperations> operations;
  std::u16string deviceSerial;
};
