// Simulated over-the-air devices (trillo_sim/Ota.h): the state a headset updated over the device
// protocol keeps, and the faces through which the handlers reach it (trillo/OtaSettings.h). One
// OtaUnit belongs to the HID device the handlers are given (the headset, or the adapter that
// carries it) and stays with it across leaving and coming back.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/HidDevices.h"
#include "foundation/Timer.h"
#include "platform/Clock.h"
#include "trillo/OtaSettings.h"
#include "trillo_sim/Ota.h"

namespace TrilloSim {

struct HidUnit;
class SimDevice;

class OtaUnit final : public ISettingsObject, public IRemoteOtaSettings, public PathHistory {
 public:
  OtaUnit(const OtaDeviceSpec& spec, int headsetProductId);
  ~OtaUnit();

  // The HID unit this state belongs to (set once, before the device is reachable).
  void Bind(HidUnit* hid) { m_hid = hid; }
  void SetFault(const OtaFault& fault);
  OtaState State();
  int HeadsetProductId() const { return m_headsetProductId; }
  const std::string& HeadsetSerial() const { return m_serial; }
  bool ThroughAdapter() const { return m_spec.throughAdapter; }
  // The version it runs: the attached one, or that of the last image it rebooted into.
  int FirmwareVersion() const { return m_firmwareVersion.load(); }

  // ISettingsFileFace
  int openFileForWrite(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) override;
  int openFileForRead(const char* name, int mode, std::uint32_t size, std::uint32_t& handle) override;
  int closeTransfer(std::uint32_t size) override;
  int writeBlockWithAck(std::uint32_t size, std::uint32_t offset, const std::uint8_t* data,
                        std::uint32_t length) override;

  // ISettingsOperations and IRemoteOtaSettings (the same operations in other slots)
  int getPartitionInfo(std::uint16_t& index, std::uint16_t& contentId, std::uint16_t& version,
                       std::uint16_t& number) override;
  int removePartition(const std::uint16_t& contentId) override;
  int setTargetPartition(const std::uint16_t& number) override;
  int reboot(const int& rebootType) override;
  int queryRebootTime(const int& rebootType, std::uint16_t& seconds) override;
  int queryUpdateReady(bool& ready) override;
  int mountPartition(const std::uint16_t& number, const int& language, const std::uint16_t& version) override;
  int setLanguage(int language) override;
  int queryLanguage(std::uint16_t& language) override;
  int openFile(const char* name, int mode, int flags, std::uint32_t& handle) override;
  int closeFile(std::uint32_t handle, std::uint32_t crc) override;
  int writeWithAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) override;
  int getChecksum(std::uint32_t handle, std::uint32_t& checksum) override;
  int writeNoAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) override;
  int queryStackVersion(std::uint8_t& kind, std::uint16_t& build, int& version) override;
  int setSingleRemoteLock(const bool& lock) override;
  int writeSetId(std::uint32_t first, std::uint32_t second, std::uint32_t third, std::uint32_t fourth) override;
  int enableSetIdWrite(bool enable) override;

  // IRemoteOtaSettings: the object belongs to the device; a release changes nothing.
  int release() override { return 0; }

 private:
  struct File {
    std::string name;
    std::vector<std::uint8_t> data;
    std::uint32_t written = 0;  // bytes stored (a transfer is complete when all are)
    std::vector<bool> filled;   // Zyl transfers: which bytes arrived
    std::string state = "open";
  };

  // The device's present path ("" when it is away).
  std::string Path();
  // Whether the handlers can reach it now (the headset attached, or connected to its adapter).
  bool Reachable();
  // A paced device's link carries a request of `payloadBytes` (and its answer): waits while the
  // link is busy, as the HID link would.
  void UseLink(std::uint64_t payloadBytes, bool answered);
  int WriteFile(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length);
  int Write(File* file, std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length,
            std::unique_lock<std::mutex>& lock);
  void SendNak(const std::string& path, std::uint32_t handle, std::uint32_t offset);
  // The device now runs the image's version (when the image names one), shown on its device.
  void TakeVersion(int version);
  // The device goes away (reboot, reset, cut-off) and, unless told otherwise, comes back later.
  void GoAway(bool comeBack);
  void ComeBack();

  const OtaDeviceSpec m_spec;
  const int m_headsetProductId;
  std::string m_serial;
  HidUnit* m_hid = nullptr;

  std::mutex m_lock;
  OtaFault m_fault;
  std::vector<bool> m_nakSpent;  // by position in m_fault.nakOffsets
  std::vector<OtaPartition> m_partitions;
  int m_language;
  int m_target = -1;
  std::map<std::uint32_t, File> m_files;
  std::uint32_t m_nextHandle = 1;
  std::uint32_t m_transfer = 0;  // the handle of the open image transfer (Zyl), 0 none
  bool m_readOpen = false;
  std::uint32_t m_imageSize = 0;
  std::uint32_t m_imageCrc = 0;
  std::atomic<int> m_firmwareVersion;
  int m_pendingVersion = 0;  // of a firmware image closed into the firmware partition, until a reboot
  int m_writes = 0;
  int m_naks = 0;
  int m_reboots = 0;
  bool m_remoteLock = false;
  bool m_setIdEnabled = false;
  std::vector<std::uint32_t> m_setId;
  bool m_away = false;

  std::mutex m_linkLock;
  Velmora::Platform::Clock::time_point m_linkFreeAt{};  // when the queued reports have gone out

  Velmora::Timer m_back{"Timer_OtaDevice_Back"};
};

using OtaUnitPtr = std::shared_ptr<OtaUnit>;

// What the device answers besides its over-the-air faces (firmware versions, the connected
// headset's serial), set on each appearance (ModelMutex held).
void ApplyOtaDeviceData(SimDevice& device, OtaUnit& unit);

}  // namespace TrilloSim
