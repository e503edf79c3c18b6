// The HID interface of simulated devices (trillo_sim/Hid.h): the unit that stays the same device
// across its appearances, the IDeviceAttributes and IHidReport objects the runtime hands out,
// and the world's operations on HID devices. Everything is guarded by ModelMutex(); no behaviour
// is called with it held.
#pragma once

#include <atomic>
#include <cstdint>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Model.h"
#include "trillo/Hid.h"
#include "trillo_sim/Hid.h"

namespace TrilloSim {

class SimDevice;
using DevicePtr = std::shared_ptr<SimDevice>;
class OtaUnit;
class TiChipUnit;
class CsrHidUnit;

// One simulated HID device across its appearances: it keeps its behaviour, fault script, stored
// reports and step count when it leaves and comes back under another path.
struct HidUnit {
  HidDeviceSpec spec;
  int vendorId = 0;
  int productId = 0;
  std::string serial;
  HidCaps caps{};
  // Last input report and stored feature reports, by (kind, report id).
  std::map<std::pair<int, int>, std::vector<std::uint8_t>> stored;
  HidFault fault;
  int steps = 0;
  int instance = 0;  // of the present (or last) appearance
  std::string path;  // of the present (or last) appearance
  std::shared_ptr<OtaUnit> ota;  // an over-the-air device's state (devices/OtaDevices.h), or null
  std::shared_ptr<TiChipUnit> tiChip;  // a TI-chip device's state (devices/TiChipDevices.h), or null
  std::shared_ptr<CsrHidUnit> csrHid;  // a CSR HID headset's state (devices/CsrHidDevices.h), or null
  std::atomic<int> versionNumber{0};   // IDevice::getVersionNumber; 0: the runtime's default

  // The usage of that kind (-1: any kind), or null.
  const HidUsageSpec* Find(int usagePage, int usage, int kind) const;
  // The length of the report of that kind and id (0: no such report).
  int ReportLength(int kind, int reportId) const;
  // The stored bytes of a report, created zero-filled with its id at first use.
  std::vector<std::uint8_t>& Stored(int kind, int reportId);
};
using HidUnitPtr = std::shared_ptr<HidUnit>;

// Every path a device simulator's device had, so that a test or a person can follow the device
// with its first one.
class PathHistory {
 public:
  void NotePath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_pathsLock);
    m_paths.push_back(path);
  }
  bool HadPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(m_pathsLock);
    return std::find(m_paths.begin(), m_paths.end(), path) != m_paths.end();
  }

 private:
  std::mutex m_pathsLock;
  std::vector<std::string> m_paths;
};

// The units of one device simulator (each a PathHistory), kept while their devices live and found
// by any path their device had.
template <class Unit>
class UnitsByPath {
 public:
  // ModelMutex held.
  void Add(const std::shared_ptr<Unit>& unit) { m_units.push_back(unit); }
  std::shared_ptr<Unit> Find(const std::string& path) {
    std::vector<std::shared_ptr<Unit>> units;
    {
      ModelLock lock(ModelMutex());
      for (auto it = m_units.begin(); it != m_units.end();) {
        if (std::shared_ptr<Unit> unit = it->lock()) {
          units.push_back(std::move(unit));
          ++it;
        } else {
          it = m_units.erase(it);
        }
      }
    }
    for (const auto& unit : units) {
      if (unit->HadPath(path)) return unit;
    }
    return nullptr;
  }

 private:
  std::vector<std::weak_ptr<Unit>> m_units;  // guarded by ModelMutex
};

// Reads and writes a usage's value in report bytes; false when the report is too short.
bool ReadUsage(const HidUsageSpec& usage, const std::vector<std::uint8_t>& report, int* value);
bool WriteUsage(const HidUsageSpec& usage, std::vector<std::uint8_t>& report, int value);

// The device's HID interface (IDevice::getDeviceAttributes). Belongs to the device.
class HidAttributes final : public IDeviceAttributes {
 public:
  explicit HidAttributes(SimDevice& device) : m_device(device) {}
  const HidCaps* getCaps() override;
  bool supportsUsage(int usagePage, int usage) override;
  int findUsage(int usagePage, int usage, int where) override;
  bool supportsStandardUsage(int usage, int selector) override;
  IHidReport* createReport(int kind) override;
  std::uint16_t getReportLength(int usagePage, int usage, int kind) override;

 private:
  SimDevice& m_device;
};

// Checks a device spec and fills in its defaults: "" or the error.
std::string CheckHidSpec(HidDeviceSpec& spec);
// A new unit for a checked spec (a serial number made up when it has none; ModelMutex held).
HidUnitPtr NewHidUnit(const HidDeviceSpec& spec);

// The paths of a HID device: the Windows device-interface form (lower case).
std::u16string HidDevicePath(const HidUnit& unit);

// ---- the world's HID operations (ModelMutex held) ----

std::string AttachHidUnit(const HidUnitPtr& unit, std::u16string* path);
std::string LeaveHid(const DevicePtr& device);
// The device of that path, full or bare, present now.
DevicePtr FindAnyDevice(const std::u16string& path);

// Writes the device-interface list for other processes (while the runtime runs).
void PublishDeviceInterfaces();

}  // namespace TrilloSim
