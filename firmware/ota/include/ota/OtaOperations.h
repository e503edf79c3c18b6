// The over-the-air file-transfer operations: the one object through which the over-the-air
// handlers (OverTheAirDfu's Vesk headsets, OrvikDfu's Zyl headsets) reach a device, whether it is
// attached by its own USB cable or reached through a Bluetooth adapter. Nearly every operation is
// passed on unchanged to the runtime's over-the-air faces (trillo/OtaSettings.h); the write-error
// acknowledgements the device reports in its input reports, the serial number, the firmware
// version and the wait for a headset connected to an adapter are done here.
//
// The interface has the Zyl generation's operations; the Vesk classes do not have OpenFileForWrite,
// OpenFileForRead, WriteBlockWithAck, CloseTransfer, GetConnectedProductId, EnableSetIdWrite and
// WriteSetId (they answer 5).
//
// Operations answer 0 for success. Forwarded operations answer what the runtime answers, or 1
// when the device or face they need was not found.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "trillo/Device.h"
#include "trillo/Hid.h"
#include "trillo/OtaSettings.h"

namespace Velmora::Dfu {

enum class OtaFamily { Vesk, Zyl };

class IOTADFUOperations {
 public:
  virtual ~IOTADFUOperations() = default;

  // Finds the device (USB: the headset; Bluetooth: the adapter, then waits up to `timeoutMs` on the
  // process's clock for an accepted headset to be connected through it).
  virtual int Prepare(const std::u16string& devicePath, int timeoutMs) = 0;
  // Gives back what Prepare took; a second call does nothing.
  virtual int Release() = 0;
  virtual int QueryRebootTime(const int& rebootType, std::uint16_t& time) = 0;
  virtual int Reboot(const int& rebootType) = 0;
  virtual int QueryUpdateReady(bool& ready) = 0;
  virtual int RemovePartition(const std::uint16_t& partition) = 0;
  // One partition record (index asked for; content id, version and number); nonzero past the last.
  virtual int GetPartitionInfo(std::uint16_t& index, std::uint16_t& contentId, std::uint16_t& version,
                               std::uint16_t& number) = 0;
  virtual int SetTargetPartition(const std::uint16_t& partition) = 0;
  virtual int QueryStackVersion(std::uint8_t& kind, std::uint16_t& build, int& version) = 0;
  // The device's firmware version text read as a decimal number.
  virtual int GetFirmwareVersion(int& version) = 0;
  // Passed on; no handler calls it.
  virtual int ForwardedOperation10(std::uint32_t& value) = 0;
  virtual int MountPartition(const std::uint16_t& partition, const int& language, const std::uint16_t& version) = 0;
  virtual int SetLanguage(int language) = 0;
  virtual int QueryLanguage(std::uint16_t& language) = 0;
  virtual int OpenFile(const char* name, int mode, int flags, std::uint32_t& handle) = 0;
  virtual int OpenFileForWrite(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) = 0;
  virtual int OpenFileForRead(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) = 0;
  virtual int WriteWithAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data,
                           std::uint32_t length) = 0;
  virtual int WriteBlockWithAck(std::uint32_t size, std::uint32_t offset, const std::uint8_t* data,
                                std::uint32_t length) = 0;
  virtual int GetChecksum(std::uint32_t handle, std::uint32_t& checksum) = 0;
  virtual int WriteNoAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data,
                         std::uint32_t length) = 0;
  // Passed on; no handler calls it.
  virtual int ForwardedOperation18(std::uint32_t& value) = 0;
  virtual int CloseTransfer(std::uint32_t size) = 0;
  virtual int CloseFile(std::uint32_t handle, std::uint32_t crc) = 0;
  // 0 and the offset of the first write-error acknowledgement not yet cleared; 4 when none is.
  virtual int GetNAKOffset(std::uint32_t& offset) = 0;
  virtual int ClearNAK() = 0;
  virtual int GetSerialNumber(std::u16string& serial) = 0;
  virtual int SetSingleRemoteLock(const bool& lock) = 0;
  virtual int GetConnectedProductId(int& productId) = 0;
  virtual int EnableSetIdWrite(bool enable) = 0;
  virtual int WriteSetId(std::uint32_t first, std::uint32_t second, std::uint32_t third, std::uint32_t fourth) = 0;

  // From now on the waits of Prepare end (answering 1) as soon as `stopped` answers true: the
  // handler's release must not wait out a reconnection of up to minutes. Only the Bluetooth classes
  // wait.
  virtual void StopWaitsWhen(std::function<bool()> stopped) { (void)stopped; }
};

// Whether a device path's product id is reached over its own USB cable (else it is a Bluetooth
// adapter): Vesk, the VeskUsb products; Zyl, the ZylUsb products, and the Zyl adapters when the
// configured product id is one of them too.
bool IsUsbOtaDevice(OtaFamily family, int productId, int configuredProductId = 0);

// The operations object for the path (USB or Bluetooth by its product id), logging at level 4
// which one it searches for. Never null.
std::unique_ptr<IOTADFUOperations> MakeOtaOperations(OtaFamily family, IDeviceManager* manager,
                                                     const std::u16string& devicePath, int configuredProductId = 0);

// What the USB and Bluetooth classes share: the write-error acknowledgements a device reports in
// its input reports, and the trace names.
class FTOperationsBase : public IOTADFUOperations, public IDeviceCallback {
 public:
  int GetNAKOffset(std::uint32_t& offset) override;
  int ClearNAK() override;
  // A report whose first byte is the input report id and whose next two bytes are 1 carries a
  // device-protocol packet; write errors (0x4006, 0x4009) are kept until ClearNAK.
  int onDataReceived(const DeviceDataReport& report) override;

 protected:
  FTOperationsBase(OtaFamily family, IDeviceManager* manager, const char* className);
  ~FTOperationsBase() override = default;
  // "<class>::<operation>", kept for the process's life (trace scopes need a lasting name).
  const char* Name(const char* operation) const;
  // The device's input report id of usage 0xFFA2/0xBE; 0 when any step fails.
  static std::uint8_t FindInputReportId(IDevice* device);
  // The host command's over-the-air settings object, or null.
  static ISettingsObject* SettingsOf(IDevice* device);
  int ReadFirmwareVersion(IDevice* device, int kind, int& version);
  bool IsZyl() const { return m_family == OtaFamily::Zyl; }

  const OtaFamily m_family;
  IDeviceManager* const m_manager;
  const std::string m_className;
  IDevice* m_device = nullptr;
  std::uint8_t m_inputReportId = 0;

 private:
  std::mutex m_nakLock;
  std::uint32_t m_nakOffset = 0;
  bool m_nakPending = false;
};

// The headset on its own USB cable: forwards to the settings object of its host command.
class USBFTOperations : public FTOperationsBase {
 public:
  ~USBFTOperations() override;
  int Prepare(const std::u16string& devicePath, int timeoutMs) override;
  int Release() override;
  int QueryRebootTime(const int& rebootType, std::uint16_t& time) override;
  int Reboot(const int& rebootType) override;
  int QueryUpdateReady(bool& ready) override;
  int RemovePartition(const std::uint16_t& partition) override;
  int GetPartitionInfo(std::uint16_t& index, std::uint16_t& contentId, std::uint16_t& version,
                       std::uint16_t& number) override;
  int SetTargetPartition(const std::uint16_t& partition) override;
  int QueryStackVersion(std::uint8_t& kind, std::uint16_t& build, int& version) override;
  int GetFirmwareVersion(int& version) override;
  int ForwardedOperation10(std::uint32_t& value) override;
  int MountPartition(const std::uint16_t& partition, const int& language, const std::uint16_t& version) override;
  int SetLanguage(int language) override;
  int QueryLanguage(std::uint16_t& language) override;
  int OpenFile(const char* name, int mode, int flags, std::uint32_t& handle) override;
  int OpenFileForWrite(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) override;
  int OpenFileForRead(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) override;
  int WriteWithAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) override;
  int WriteBlockWithAck(std::uint32_t size, std::uint32_t offset, const std::uint8_t* data,
                        std::uint32_t length) override;
  int GetChecksum(std::uint32_t handle, std::uint32_t& checksum) override;
  int WriteNoAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) override;
  int ForwardedOperation18(std::uint32_t& value) override;
  int CloseTransfer(std::uint32_t size) override;
  int CloseFile(std::uint32_t handle, std::uint32_t crc) override;
  int GetSerialNumber(std::u16string& serial) override;
  int SetSingleRemoteLock(const bool& lock) override;
  int GetConnectedProductId(int& productId) override;
  int EnableSetIdWrite(bool enable) override;
  int WriteSetId(std::uint32_t first, std::uint32_t second, std::uint32_t third, std::uint32_t fourth) override;

 protected:
  USBFTOperations(OtaFamily family, IDeviceManager* manager, const char* className)
      : FTOperationsBase(family, manager, className) {}

 private:
  // The operations face and the first face of the device's settings object (null: none).
  ISettingsOperations* Operations();
  ISettingsFileFace* OwnFace();

  IHostSettings* m_settings = nullptr;
};

// A headset reached through a Bluetooth adapter: forwards to the connected headset's remote
// settings; the writes only while the headset is connected.
class BTFTOperations : public FTOperationsBase, public IConnectedDeviceCallback {
 public:
  ~BTFTOperations() override;
  int Prepare(const std::u16string& devicePath, int timeoutMs) override;
  int Release() override;
  int QueryRebootTime(const int& rebootType, std::uint16_t& time) override;
  int Reboot(const int& rebootType) override;
  int QueryUpdateReady(bool& ready) override;
  int RemovePartition(const std::uint16_t& partition) override;
  int GetPartitionInfo(std::uint16_t& index, std::uint16_t& contentId, std::uint16_t& version,
                       std::uint16_t& number) override;
  int SetTargetPartition(const std::uint16_t& partition) override;
  int QueryStackVersion(std::uint8_t& kind, std::uint16_t& build, int& version) override;
  int GetFirmwareVersion(int& version) override;
  int ForwardedOperation10(std::uint32_t& value) override;
  int MountPartition(const std::uint16_t& partition, const int& language, const std::uint16_t& version) override;
  int SetLanguage(int language) override;
  int QueryLanguage(std::uint16_t& language) override;
  int OpenFile(const char* name, int mode, int flags, std::uint32_t& handle) override;
  int OpenFileForWrite(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) override;
  int OpenFileForRead(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) override;
  int WriteWithAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) override;
  int WriteBlockWithAck(std::uint32_t size, std::uint32_t offset, const std::uint8_t* data,
                        std::uint32_t length) override;
  int GetChecksum(std::uint32_t handle, std::uint32_t& checksum) override;
  int WriteNoAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) override;
  int ForwardedOperation18(std::uint32_t& value) override;
  int CloseTransfer(std::uint32_t size) override;
  int CloseFile(std::uint32_t handle, std::uint32_t crc) override;
  int GetSerialNumber(std::u16string& serial) override;
  int SetSingleRemoteLock(const bool& lock) override;
  int GetConnectedProductId(int& productId) override;
  int EnableSetIdWrite(bool enable) override;
  int WriteSetId(std::uint32_t first, std::uint32_t second, std::uint32_t third, std::uint32_t fourth) override;

  // IConnectedDeviceCallback (runtime threads)
  void onConnected(IConnectedDeviceRef** reference) override;
  void onDisconnected(IConnectedDeviceRef** reference) override;
  void onHeadsetStateChanged(const HeadsetStateEventArgs&) override {}
  void onMuteStateChanged(const DeviceEventArgs&) override {}
  void onBatteryLevelChanged(int) override {}
  void onButtonPressed(const DeviceEventArgs&) override {}

  void StopWaitsWhen(std::function<bool()> stopped) override;

 protected:
  BTFTOperations(OtaFamily family, IDeviceManager* manager, const char* className)
      : FTOperationsBase(family, manager, className) {}

 private:
  bool Connected();

  IDeviceExt* m_ext = nullptr;
  IRemoteSettings* m_remote = nullptr;
  IRemoteOtaSettings* m_remoteOta = nullptr;
  std::mutex m_connectedLock;
  std::condition_variable m_connectedSignal;
  IConnectedDeviceInfo* m_connectedDevice = nullptr;
  bool m_connected = false;
  std::function<bool()> m_stopped;  // set before Prepare, on the thread that prepares
};

class USBVeskFTOperations final : public USBFTOperations {
 public:
  explicit USBVeskFTOperations(IDeviceManager* manager)
      : USBFTOperations(OtaFamily::Vesk, manager, "USBVeskFTOperations") {}
};

class BTVeskFTOperations final : public BTFTOperations {
 public:
  explicit BTVeskFTOperations(IDeviceManager* manager) : BTFTOperations(OtaFamily::Vesk, manager, "BTVeskFTOperations") {}
};

class USBZylFTOperations final : public USBFTOperations {
 public:
  explicit USBZylFTOperations(IDeviceManager* manager) : USBFTOperations(OtaFamily::Zyl, manager, "USBZylFTOperations") {}
};

class BTZylFTOperations final : public BTFTOperations {
 public:
  explicit BTZylFTOperations(IDeviceManager* manager) : BTFTOperations(OtaFamily::Zyl, manager, "BTZylFTOperations") {}
};

}  // namespace Velmora::Dfu
