// Simulated CSR HID headsets (trillo_sim/CsrHid.h): the headset's vendor usages in its normal
// mode and the chip's update mode as the device's HID behaviour, its partitions, SDR mode and
// battery behind the host command. One CsrHidUnit belongs to the HID device and stays with it
// across leaving and coming back (in either mode).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devices/HidDevices.h"
#include "foundation/Timer.h"
#include "trillo_sim/CsrHid.h"
#include "trillo_sim/Hid.h"

namespace TrilloSim {

struct HidUnit;
class SimDevice;

class CsrHidUnit final : public HidBehaviour, public PathHistory {
 public:
  CsrHidUnit(const CsrHidSpec& spec, bool inDfuMode);
  ~CsrHidUnit() override;

  // The HID unit this state belongs to (set once, before the device is reachable).
  void Bind(HidUnit* hid) { m_hid = hid; }
  void SetFault(const CsrHidFault& fault);
  CsrHidState State();
  const CsrHidSpec& Spec() const { return m_spec; }

  int OnOutputReport(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report) override;
  int OnFeatureGet(HidControl& control, const std::string& path, std::vector<std::uint8_t>& report) override;

  // The host command's faces.
  int SetSdrMode(int mode);
  int PartitionInfo(std::uint16_t partition, std::uint16_t* position, std::uint16_t* version, std::uint16_t* number);

 private:
  int NormalReport(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report);
  int UpdateModeReport(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report);
  // Leaves now and comes back after `delayMs` as `productId` (a reset: unless the fault keeps it
  // away, or as a device stuck in its chip's mode).
  void Reenumerate(HidControl& control, const std::string& path, int productId, int delayMs, bool reset, bool brick);

  const CsrHidSpec m_spec;
  HidUnit* m_hid = nullptr;

  std::mutex m_lock;
  CsrHidFault m_fault;
  bool m_inDfu;
  int m_dfuState = 0;
  int m_dfuError = 0;
  std::uint32_t m_expected = 0;
  std::vector<std::uint8_t> m_taking;
  CsrHidState m_state;
  bool m_copyNeeded = false;
  int m_copyResult = 0;
  bool m_copied = false;

  Velmora::Timer m_back{"Timer_CsrHid_Back"};
  Velmora::Timer m_verify{"Timer_CsrHid_Verify"};
  Velmora::Timer m_copy{"Timer_CsrHid_Copy"};
};

using CsrHidUnitPtr = std::shared_ptr<CsrHidUnit>;

// The CSR HID state of a device, or null (takes ModelMutex).
CsrHidUnitPtr CsrHidOf(SimDevice& device);
// What a CSR HID device shows of itself when it attaches in its normal mode (ModelMutex held).
void ApplyCsrHidDeviceData(SimDevice& device, const CsrHidUnit& unit);

}  // namespace TrilloSim
