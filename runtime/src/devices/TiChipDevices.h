// Simulated TI-chip devices (trillo_sim/TiChip.h): the chip's HID DFU pipe as the device's HID
// behaviour, its SetID and component versions (answered through the device's IDeviceExtendedInfo)
// and its DSP tuning store (answered through the host command's IDSPTuningCommand). One
// TiChipUnit belongs to the HID device and stays with it across leaving and coming back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/HidDevices.h"
#include "foundation/Timer.h"
#include "trillo_sim/Hid.h"
#include "trillo_sim/TiChip.h"

namespace TrilloSim {

struct HidUnit;
class SimDevice;

class TiChipUnit final : public HidBehaviour, public PathHistory {
 public:
  explicit TiChipUnit(const TiChipSpec& spec);
  ~TiChipUnit() override;

  // The HID unit this state belongs to (set once, before the device is reachable).
  void Bind(HidUnit* hid) { m_hid = hid; }
  void SetFault(const TiChipFault& fault);
  TiChipState State();

  // The DFU pipe.
  int OnOutputReport(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report) override;

  // IDeviceExtendedInfo of the device.
  int SetSetId(std::uint32_t part1, std::uint32_t part2, std::uint32_t part3, std::uint32_t part4);
  int EnableSetIdWrite(int enable);
  int ComponentVersion(std::uint8_t kind, std::uint16_t* version);

  // IDSPTuningCommand of the device's host command.
  int SendTuningCommand(const std::uint8_t* request, int requestLength, std::uint8_t* response, int* responseLength,
                        int timeoutMs);
  int SetTuningActive(int active);

 private:
  // The device's present path ("" while it is away); takes ModelMutex (never with m_lock held).
  std::string PresentPath();
  std::vector<std::uint8_t> TuningAnswer(const std::vector<std::uint8_t>& request, const std::string& path);
  std::uint16_t VerifyCode(std::uint16_t token);
  void ComeBack(const std::string& path);

  const TiChipSpec m_spec;
  HidUnit* m_hid = nullptr;

  std::mutex m_lock;
  TiChipFault m_fault;
  int m_faultBase = 0;  // reports taken when the fault was set
  int m_reports = 0;
  bool m_inDfu = false;
  bool m_downloading = false;
  int m_resets = 0;
  std::vector<std::uint8_t> m_image;
  std::map<int, int> m_versions;
  bool m_setIdEnabled = false;
  std::vector<std::uint32_t> m_setId;
  bool m_tuningActive = false;
  bool m_directoryInitialised;
  std::vector<TuningEntry> m_entries;
  std::vector<int> m_packets;
  std::map<int, std::vector<std::uint8_t>> m_headers;
  std::map<int, std::vector<std::uint8_t>> m_blocks;

  Velmora::Timer m_back{"Timer_TiChip_Back"};
};

using TiChipUnitPtr = std::shared_ptr<TiChipUnit>;

// The TI-chip state of a device, or null (takes ModelMutex).
TiChipUnitPtr TiChipOf(SimDevice& device);

}  // namespace TrilloSim
