// The over-the-air faces of the runtime's devices: what the over-the-air update handlers ask of a
// headset's settings, over the headset's own USB connection or through the Bluetooth adapter it is
// connected to. The operations carry the device protocol's file transfer (open, write with and
// without acknowledgement, checksum, close), the flash partitions, the language, reboots and the
// set-id. A device answers 0 for success; failures are its own codes, passed on to the handlers.
//
// USB: the host command's accessor (IHostCommand::getInterfaces) is also the device's
// IHostSettings, found by a type-testing cast (dynamic_cast) as the catalogue finds ISDRSettings;
// IHostSettings::getSettings answers the settings object, whose first face (ISettingsFileFace) has
// the image-transfer operations of the Zyl devices and whose second face (ISettingsOperations) has
// the rest. Bluetooth: IConnectedDeviceInfo::getRemoteSettings answers an IRemoteSettings that is
// also an IRemoteOtaSettings, one face with all of them.
//
// Write errors are reported by the device as a negative acknowledgement: an input report of the
// device (the adapter's, for a headset behind one) whose id is the one of usage 0xFFA2/0xBE, whose
// second and third bytes are 1, followed by a device-protocol packet of address kind 3 with the
// message 0x4006 or 0x4009 (element 2: the file offset that failed).
//
// operationNN: operations the runtime has in that slot that the handlers pass on but never call.
#pragma once

#include <cstdint>

#include "trillo/Device.h"
#include "trillo/Interface.h"

// IDevice::hasCapability: the device answers the host command's getFirmwareVersion for the
// over-the-air handlers.
inline constexpr int kDeviceCapability_OtaFirmwareVersion = 132;

#define VLM_OTA_RESERVED(n) \
  virtual int reserved##n() { return kTrilloNotSupported; }

// The settings object's first face.
class TRILLO_INTERFACE ISettingsFileFace {
 public:
  VLM_OTA_RESERVED(0) VLM_OTA_RESERVED(1) VLM_OTA_RESERVED(2) VLM_OTA_RESERVED(3) VLM_OTA_RESERVED(4)
  VLM_OTA_RESERVED(5) VLM_OTA_RESERVED(6) VLM_OTA_RESERVED(7) VLM_OTA_RESERVED(8) VLM_OTA_RESERVED(9)
  VLM_OTA_RESERVED(10) VLM_OTA_RESERVED(11) VLM_OTA_RESERVED(12) VLM_OTA_RESERVED(13) VLM_OTA_RESERVED(14)
  VLM_OTA_RESERVED(15) VLM_OTA_RESERVED(16) VLM_OTA_RESERVED(17) VLM_OTA_RESERVED(18) VLM_OTA_RESERVED(19)
  VLM_OTA_RESERVED(20) VLM_OTA_RESERVED(21) VLM_OTA_RESERVED(22) VLM_OTA_RESERVED(23) VLM_OTA_RESERVED(24)
  VLM_OTA_RESERVED(25) VLM_OTA_RESERVED(26) VLM_OTA_RESERVED(27) VLM_OTA_RESERVED(28) VLM_OTA_RESERVED(29)
  VLM_OTA_RESERVED(30) VLM_OTA_RESERVED(31) VLM_OTA_RESERVED(32) VLM_OTA_RESERVED(33) VLM_OTA_RESERVED(34)
  VLM_OTA_RESERVED(35) VLM_OTA_RESERVED(36) VLM_OTA_RESERVED(37) VLM_OTA_RESERVED(38) VLM_OTA_RESERVED(39)
  VLM_OTA_RESERVED(40) VLM_OTA_RESERVED(41) VLM_OTA_RESERVED(42) VLM_OTA_RESERVED(43) VLM_OTA_RESERVED(44)
  VLM_OTA_RESERVED(45) VLM_OTA_RESERVED(46) VLM_OTA_RESERVED(47) VLM_OTA_RESERVED(48) VLM_OTA_RESERVED(49)
  VLM_OTA_RESERVED(50) VLM_OTA_RESERVED(51) VLM_OTA_RESERVED(52) VLM_OTA_RESERVED(53) VLM_OTA_RESERVED(54)
  VLM_OTA_RESERVED(55) VLM_OTA_RESERVED(56) VLM_OTA_RESERVED(57) VLM_OTA_RESERVED(58) VLM_OTA_RESERVED(59)
  VLM_OTA_RESERVED(60) VLM_OTA_RESERVED(61) VLM_OTA_RESERVED(62) VLM_OTA_RESERVED(63) VLM_OTA_RESERVED(64)
  VLM_OTA_RESERVED(65) VLM_OTA_RESERVED(66) VLM_OTA_RESERVED(67) VLM_OTA_RESERVED(68) VLM_OTA_RESERVED(69)
  // Opens the one image transfer for writing `size` bytes (Zyl devices).
  virtual int openFileForWrite(const char* name, int mode, std::uint32_t size, std::uint32_t& handle)
      { return kTrilloNotSupported; }  // 70
  // Opens the committed image of `size` bytes for reading back.
  virtual int openFileForRead(const char* name, int mode, std::uint32_t size, std::uint32_t& handle)
      { return kTrilloNotSupported; }  // 71
  // Ends the transfer: a complete image is committed and the device resets into it.
  virtual int closeTransfer(std::uint32_t size) { return kTrilloNotSupported; }  // 72
  virtual int writeBlockWithAck(std::uint32_t size, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
      { return kTrilloNotSupported; }  // 73

 protected:
  ~ISettingsFileFace() = default;
};
// The settings object's operations face.
class TRILLO_INTERFACE ISettingsOperations {
 public:
  // One partition record (`index` from 0): its content (0 free, 0x8002 firmware, else a language
  // id), version and number; 4 past the last.
  virtual int getPartitionInfo(std::uint16_t& index, std::uint16_t& contentId, std::uint16_t& version, std::uint16_t& number)
      { return kTrilloNotSupported; }  // 0
  virtual int removePartition(const std::uint16_t& contentId) { return kTrilloNotSupported; }  // 1
  virtual int setTargetPartition(const std::uint16_t& number) { return kTrilloNotSupported; }  // 2
  // Reboot types: 2 after a partition change, 4 into a new firmware image.
  virtual int reboot(const int& rebootType) { return kTrilloNotSupported; }  // 3
  // Seconds the reboot of that type takes.
  virtual int queryRebootTime(const int& rebootType, std::uint16_t& seconds) { return kTrilloNotSupported; }  // 4
  virtual int queryUpdateReady(bool& ready) { return kTrilloNotSupported; }  // 5
  VLM_OTA_RESERVED(6)
  virtual int mountPartition(const std::uint16_t& number, const int& language, const std::uint16_t& version)
      { return kTrilloNotSupported; }  // 7
  virtual int setLanguage(int language) { return kTrilloNotSupported; }  // 8
  virtual int queryLanguage(std::uint16_t& language) { return kTrilloNotSupported; }  // 9
  VLM_OTA_RESERVED(10) VLM_OTA_RESERVED(11) VLM_OTA_RESERVED(12) VLM_OTA_RESERVED(13) VLM_OTA_RESERVED(14)
  VLM_OTA_RESERVED(15) VLM_OTA_RESERVED(16) VLM_OTA_RESERVED(17) VLM_OTA_RESERVED(18) VLM_OTA_RESERVED(19)
  VLM_OTA_RESERVED(20) VLM_OTA_RESERVED(21) VLM_OTA_RESERVED(22) VLM_OTA_RESERVED(23) VLM_OTA_RESERVED(24)
  VLM_OTA_RESERVED(25) VLM_OTA_RESERVED(26) VLM_OTA_RESERVED(27) VLM_OTA_RESERVED(28) VLM_OTA_RESERVED(29)
  VLM_OTA_RESERVED(30) VLM_OTA_RESERVED(31) VLM_OTA_RESERVED(32) VLM_OTA_RESERVED(33) VLM_OTA_RESERVED(34)
  VLM_OTA_RESERVED(35) VLM_OTA_RESERVED(36) VLM_OTA_RESERVED(37) VLM_OTA_RESERVED(38) VLM_OTA_RESERVED(39)
  VLM_OTA_RESERVED(40) VLM_OTA_RESERVED(41) VLM_OTA_RESERVED(42) VLM_OTA_RESERVED(43) VLM_OTA_RESERVED(44)
  VLM_OTA_RESERVED(45) VLM_OTA_RESERVED(46) VLM_OTA_RESERVED(47) VLM_OTA_RESERVED(48) VLM_OTA_RESERVED(49)
  VLM_OTA_RESERVED(50) VLM_OTA_RESERVED(51) VLM_OTA_RESERVED(52) VLM_OTA_RESERVED(53) VLM_OTA_RESERVED(54)
  VLM_OTA_RESERVED(55) VLM_OTA_RESERVED(56) VLM_OTA_RESERVED(57) VLM_OTA_RESERVED(58) VLM_OTA_RESERVED(59)
  VLM_OTA_RESERVED(60) VLM_OTA_RESERVED(61) VLM_OTA_RESERVED(62) VLM_OTA_RESERVED(63) VLM_OTA_RESERVED(64)
  VLM_OTA_RESERVED(65) VLM_OTA_RESERVED(66) VLM_OTA_RESERVED(67) VLM_OTA_RESERVED(68) VLM_OTA_RESERVED(69)
  VLM_OTA_RESERVED(70) VLM_OTA_RESERVED(71) VLM_OTA_RESERVED(72) VLM_OTA_RESERVED(73) VLM_OTA_RESERVED(74)
  VLM_OTA_RESERVED(75) VLM_OTA_RESERVED(76) VLM_OTA_RESERVED(77) VLM_OTA_RESERVED(78) VLM_OTA_RESERVED(79)
  VLM_OTA_RESERVED(80) VLM_OTA_RESERVED(81) VLM_OTA_RESERVED(82) VLM_OTA_RESERVED(83) VLM_OTA_RESERVED(84)
  VLM_OTA_RESERVED(85) VLM_OTA_RESERVED(86) VLM_OTA_RESERVED(87) VLM_OTA_RESERVED(88) VLM_OTA_RESERVED(89)
  VLM_OTA_RESERVED(90) VLM_OTA_RESERVED(91) VLM_OTA_RESERVED(92) VLM_OTA_RESERVED(93) VLM_OTA_RESERVED(94)
  VLM_OTA_RESERVED(95)
  // A handle of the file opened for writing.
  virtual int openFile(const char* name, int mode, int flags, std::uint32_t& handle)
      { return kTrilloNotSupported; }  // 96
  virtual int operation97(std::uint32_t& value) { return kTrilloNotSupported; }  // 97
  // Closes the file; a CRC-32 other than the file's (0: a stale handle given up) discards it.
  virtual int closeFile(std::uint32_t handle, std::uint32_t crc) { return kTrilloNotSupported; }  // 98
  VLM_OTA_RESERVED(99) VLM_OTA_RESERVED(100) VLM_OTA_RESERVED(101)
  // A write the device acknowledges; a write it cannot make is also reported by a write-error
  // acknowledgement in an input report.
  virtual int writeWithAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
      { return kTrilloNotSupported; }  // 102
  // The sum of the file's bytes modulo 2^32.
  virtual int getChecksum(std::uint32_t handle, std::uint32_t& checksum) { return kTrilloNotSupported; }  // 103
  virtual int operation104(std::uint32_t& value) { return kTrilloNotSupported; }  // 104
  virtual int writeNoAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
      { return kTrilloNotSupported; }  // 105
  VLM_OTA_RESERVED(106)
  virtual int queryStackVersion(std::uint8_t& kind, std::uint16_t& build, int& version)
      { return kTrilloNotSupported; }  // 107
  // Adapters: only the one headset may talk to the adapter while on (around a headset's reboot).
  virtual int setSingleRemoteLock(const bool& lock) { return kTrilloNotSupported; }  // 108
  VLM_OTA_RESERVED(109) VLM_OTA_RESERVED(110) VLM_OTA_RESERVED(111) VLM_OTA_RESERVED(112) VLM_OTA_RESERVED(113)
  VLM_OTA_RESERVED(114) VLM_OTA_RESERVED(115) VLM_OTA_RESERVED(116)
  virtual int writeSetId(std::uint32_t first, std::uint32_t second, std::uint32_t third, std::uint32_t fourth)
      { return kTrilloNotSupported; }  // 117
  VLM_OTA_RESERVED(118)
  virtual int enableSetIdWrite(bool enable) { return kTrilloNotSupported; }  // 119

 protected:
  ~ISettingsOperations() = default;
};
// The settings object of a device (IHostSettings::getSettings); it belongs to the device.
class TRILLO_INTERFACE ISettingsObject : public ISettingsFileFace, public ISettingsOperations {
 protected:
  ~ISettingsObject() = default;
};

// The host command accessor's over-the-air face.
class TRILLO_INTERFACE IHostSettings {
 public:
  // The device's settings object; null when the device is not updated over the air.
  virtual ISettingsObject* getSettings() = 0;  // 0

 protected:
  ~IHostSettings() = default;
};

// The over-the-air operations of a headset reached through its adapter: the object that
// IConnectedDeviceInfo::getRemoteSettings answers, found by a type-testing cast (dynamic_cast) of
// it. Slot 0 is IRemoteSettings::release.
class TRILLO_INTERFACE IRemoteOtaSettings : public IRemoteSettings {
 public:
  VLM_OTA_RESERVED(1) VLM_OTA_RESERVED(2) VLM_OTA_RESERVED(3) VLM_OTA_RESERVED(4) VLM_OTA_RESERVED(5)
  VLM_OTA_RESERVED(6) VLM_OTA_RESERVED(7) VLM_OTA_RESERVED(8) VLM_OTA_RESERVED(9) VLM_OTA_RESERVED(10)
  VLM_OTA_RESERVED(11) VLM_OTA_RESERVED(12) VLM_OTA_RESERVED(13) VLM_OTA_RESERVED(14) VLM_OTA_RESERVED(15)
  VLM_OTA_RESERVED(16) VLM_OTA_RESERVED(17) VLM_OTA_RESERVED(18) VLM_OTA_RESERVED(19) VLM_OTA_RESERVED(20)
  VLM_OTA_RESERVED(21) VLM_OTA_RESERVED(22) VLM_OTA_RESERVED(23) VLM_OTA_RESERVED(24) VLM_OTA_RESERVED(25)
  VLM_OTA_RESERVED(26) VLM_OTA_RESERVED(27) VLM_OTA_RESERVED(28) VLM_OTA_RESERVED(29) VLM_OTA_RESERVED(30)
  VLM_OTA_RESERVED(31) VLM_OTA_RESERVED(32) VLM_OTA_RESERVED(33) VLM_OTA_RESERVED(34) VLM_OTA_RESERVED(35)
  VLM_OTA_RESERVED(36) VLM_OTA_RESERVED(37) VLM_OTA_RESERVED(38) VLM_OTA_RESERVED(39) VLM_OTA_RESERVED(40)
  VLM_OTA_RESERVED(41) VLM_OTA_RESERVED(42) VLM_OTA_RESERVED(43) VLM_OTA_RESERVED(44) VLM_OTA_RESERVED(45)
  VLM_OTA_RESERVED(46) VLM_OTA_RESERVED(47)
  virtual int queryLanguage(std::uint16_t& language) { return kTrilloNotSupported; }  // 48
  virtual int setLanguage(int language) { return kTrilloNotSupported; }  // 49
  VLM_OTA_RESERVED(50) VLM_OTA_RESERVED(51) VLM_OTA_RESERVED(52) VLM_OTA_RESERVED(53) VLM_OTA_RESERVED(54)
  VLM_OTA_RESERVED(55) VLM_OTA_RESERVED(56) VLM_OTA_RESERVED(57) VLM_OTA_RESERVED(58) VLM_OTA_RESERVED(59)
  VLM_OTA_RESERVED(60) VLM_OTA_RESERVED(61) VLM_OTA_RESERVED(62) VLM_OTA_RESERVED(63) VLM_OTA_RESERVED(64)
  VLM_OTA_RESERVED(65) VLM_OTA_RESERVED(66) VLM_OTA_RESERVED(67) VLM_OTA_RESERVED(68) VLM_OTA_RESERVED(69)
  VLM_OTA_RESERVED(70) VLM_OTA_RESERVED(71) VLM_OTA_RESERVED(72) VLM_OTA_RESERVED(73) VLM_OTA_RESERVED(74)
  VLM_OTA_RESERVED(75) VLM_OTA_RESERVED(76) VLM_OTA_RESERVED(77) VLM_OTA_RESERVED(78) VLM_OTA_RESERVED(79)
  VLM_OTA_RESERVED(80) VLM_OTA_RESERVED(81) VLM_OTA_RESERVED(82) VLM_OTA_RESERVED(83) VLM_OTA_RESERVED(84)
  VLM_OTA_RESERVED(85) VLM_OTA_RESERVED(86) VLM_OTA_RESERVED(87) VLM_OTA_RESERVED(88) VLM_OTA_RESERVED(89)
  VLM_OTA_RESERVED(90) VLM_OTA_RESERVED(91) VLM_OTA_RESERVED(92) VLM_OTA_RESERVED(93) VLM_OTA_RESERVED(94)
  virtual int getPartitionInfo(std::uint16_t& index, std::uint16_t& contentId, std::uint16_t& version, std::uint16_t& number)
      { return kTrilloNotSupported; }  // 95
  virtual int removePartition(const std::uint16_t& contentId) { return kTrilloNotSupported; }  // 96
  virtual int setTargetPartition(const std::uint16_t& number) { return kTrilloNotSupported; }  // 97
  virtual int mountPartition(const std::uint16_t& number, const int& language, const std::uint16_t& version)
      { return kTrilloNotSupported; }  // 98
  virtual int operation99(std::uint32_t& value) { return kTrilloNotSupported; }  // 99
  virtual int openFile(const char* name, int mode, int flags, std::uint32_t& handle)
      { return kTrilloNotSupported; }  // 100
  virtual int openFileForWrite(const char* name, int mode, std::uint32_t size, std::uint32_t& handle)
      { return kTrilloNotSupported; }  // 101
  virtual int openFileForRead(const char* name, int mode, std::uint32_t size, std::uint32_t& handle)
      { return kTrilloNotSupported; }  // 102
  virtual int writeWithAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
      { return kTrilloNotSupported; }  // 103
  virtual int writeBlockWithAck(std::uint32_t size, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
      { return kTrilloNotSupported; }  // 104
  virtual int writeNoAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length)
      { return kTrilloNotSupported; }  // 105
  virtual int getChecksum(std::uint32_t handle, std::uint32_t& checksum) { return kTrilloNotSupported; }  // 106
  virtual int operation107(std::uint32_t& value) { return kTrilloNotSupported; }  // 107
  virtual int closeFile(std::uint32_t handle, std::uint32_t crc) { return kTrilloNotSupported; }  // 108
  virtual int closeTransfer(std::uint32_t size) { return kTrilloNotSupported; }  // 109
  virtual int queryRebootTime(const int& rebootType, std::uint16_t& seconds) { return kTrilloNotSupported; }  // 110
  virtual int reboot(const int& rebootType) { return kTrilloNotSupported; }  // 111
  virtual int queryStackVersion(std::uint8_t& kind, std::uint16_t& build, int& version)
      { return kTrilloNotSupported; }  // 112
  VLM_OTA_RESERVED(113)
  virtual int queryUpdateReady(bool& ready) { return kTrilloNotSupported; }  // 114
  VLM_OTA_RESERVED(115) VLM_OTA_RESERVED(116) VLM_OTA_RESERVED(117) VLM_OTA_RESERVED(118) VLM_OTA_RESERVED(119)
  VLM_OTA_RESERVED(120) VLM_OTA_RESERVED(121) VLM_OTA_RESERVED(122) VLM_OTA_RESERVED(123) VLM_OTA_RESERVED(124)
  VLM_OTA_RESERVED(125) VLM_OTA_RESERVED(126) VLM_OTA_RESERVED(127) VLM_OTA_RESERVED(128) VLM_OTA_RESERVED(129)
  VLM_OTA_RESERVED(130)
  virtual int writeSetId(std::uint32_t first, std::uint32_t second, std::uint32_t third, std::uint32_t fourth)
      { return kTrilloNotSupported; }  // 131
  VLM_OTA_RESERVED(132)
  virtual int enableSetIdWrite(bool enable) { return kTrilloNotSupported; }  // 133

 protected:
  ~IRemoteOtaSettings() = default;
};
#undef VLM_OTA_RESERVED
