/*
 * Simulates CSR headsets that take firmware through HID output reports and answer with feature
 * reports. In normal mode a switch report takes the device off the bus and brings it back under
 * the update product id. There, begin, block and end commands collect an image, a timer delivers
 * the verdict, and a reset brings the device back as its own product. A spec that needs a copy
 * makes the new image run only after a successful copy report and one more reset. Timer callbacks
 * and report handlers share their state under m_lock, which is released before a device leaves or
 * returns.
 */
#include "devices/CsrHidDevices.h"

#include <algorithm>
#include <cstdio>

#include "devices/Devices.h"
#include "Model.h"
#include "Simulation.h"
#include "foundation/Products.h"
#include "hiddfu/HidDfu.h"
#include "platform/DeviceInterfaces.h"

namespace TrilloSim {

namespace {

constexpr int kCsrPage = 0xFFA2;
constexpr int kAltPage = 0xFFA0;
constexpr int kAltSwitchUsage = 0x57;
constexpr int kSwitchUsage = 0x97;
constexpr int kStartCopyUsage = 0x9A;
constexpr int kResetUsage = 0x9B;
constexpr int kCopyFinishedUsage = 0x95;
constexpr int kCopyResultUsage = 0x96;

// Report ids of the normal mode.
constexpr int kSwitchReport = 0x21;
constexpr int kCopyReport = 0x22;
constexpr int kResetReport = 0x23;
constexpr int kAltSwitchReport = 0x24;
// The next three are reports the device answers or sends, while the four above are commands from
// the host.
constexpr int kCopyNeededReport = 0x25;
constexpr int kCopyResultReport = 0x26;
constexpr int kCopyFinishedReport = 0x27;

// The largest size a begin command may announce, 16777216 bytes.
constexpr std::uint32_t kMaxImageBytes = 16u << 20;
constexpr int kMaxPartitions = 7;

// Pads to four digits, so 0x97 becomes "0x0097".
std::string Hex4(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

}  // namespace

CsrHidUnit::CsrHidUnit(const CsrHidSpec& spec, bool inDfuMode) : m_spec(spec), m_inDfu(inDfuMode) {
  m_state.inDfuMode = inDfuMode;
}

// The callbacks of all three timers capture this, so they are stopped before the members they use
// are destroyed.
CsrHidUnit::~CsrHidUnit() {
  m_back.Stop();
  m_verify.Stop();
  m_copy.Stop();
}

// The new fault also reaches work under way: a pending copy reads it when its timer fires. A
// pending verification does not, because its verdict was fixed by the end command.
void CsrHidUnit::SetFault(const CsrHidFault& fault) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_fault = fault;
}

// The path needs ModelMutex and the rest m_lock, so they are read in turn without nesting. The
// mode comes from m_inDfu, the copy the report handlers go by.
CsrHidState CsrHidUnit::State() {
  std::string path;
  {
    ModelLock lock(ModelMutex());
    if (m_hid != nullptr) path = m_hid->path;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  CsrHidState state = m_state;
  state.path = path;
  state.inDfuMode = m_inDfu;
  return state;
}

int CsrHidUnit::OnOutputReport(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report) {
  if (report.size() < 2) return kTrilloInvalidArgument;
  bool inDfu = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Copied out so that the lock is free again before dispatching: both handlers lock m_lock
    // themselves, and std::mutex cannot be taken twice by one thread.
    inDfu = m_inDfu;
  }
  return inDfu ? UpdateModeReport(control, path, report) : NormalReport(control, path, report);
}

int CsrHidUnit::NormalReport(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report) {
  const int id = report[0];
  // A command takes effect with the value 1; other values are accepted and do nothing. Unknown
  // report ids are accepted too, unlike in update mode, where they fail.
  if (report[1] != 1) return kTrilloOk;
  if (id == kSwitchReport || id == kAltSwitchReport) {
    // Recorded so that a test can tell which of the two switch usages was sent: "0xffa2/0x0097" or
    // "0xffa0/0x0057".
    const std::string usage = id == kSwitchReport ? Hex4(kCsrPage) + "/" + Hex4(kSwitchUsage)
                                                  : Hex4(kAltPage) + "/" + Hex4(kAltSwitchUsage);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // A refused switch fails the host's write, while an ignored one looks successful and the
      // device simply stays. Neither is counted.
      if (m_fault.refuseSwitch) return kTrilloFailed;
      if (m_fault.ignoreSwitch) return kTrilloOk;
      ++m_state.switches;
      m_state.switchUsage = usage;
    }
    JournalAdd("csr-switch " + path + " " + usage);
    Reenumerate(control, path, Velmora::kDfuModeProductId, m_spec.switchMs, false, false);
    return kTrilloOk;
  }
  if (id == kCopyReport) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // A copy is possible only once the device has come back from update mode with a verified
      // image and the spec needs a copy.
      if (m_fault.refuseCopy || !m_copyNeeded) return kTrilloFailed;
    }
    JournalAdd("csr-copy " + path);
    m_copy.StartOnce(
        [this] {
          bool silent = false;
          int result = 0;
          {
            std::lock_guard<std::mutex> lock(m_lock);
            // A silent copy ends here: no result, no finished report, and the copy is still needed
            // afterwards.
            silent = m_fault.silentCopy;
            if (silent) return;
            // A result other than 0 leaves m_copyNeeded set, so the host can ask for the copy
            // again.
            result = m_copyResult = m_fault.copyResult;
            if (result == 0) {
              m_copyNeeded = false;
              m_copied = true;
              ++m_state.copies;
            }
          }
          // Looked up afresh because the device may have come back under another path while the
          // copy was running.
          std::string now;
          {
            ModelLock lock(ModelMutex());
            if (m_hid != nullptr) now = m_hid->path;
          }
          JournalAdd("csr-copied " + now + " " + std::to_string(result));
          // Sent after the result is stored, so a host that reads the copy result as soon as this
          // report arrives gets the new value.
          TrilloSimHid()->SendInput(now, {static_cast<std::uint8_t>(kCopyFinishedReport), 1});
        },
        std::max(m_spec.copyMs, 0));
    return kTrilloOk;
  }
  if (id == kResetReport) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      ++m_state.resets;
      // The reset after a successful copy is what starts the new image. Clearing m_copied uses
      // that copy up; a reset without one is a plain reboot.
      if (m_copied) m_state.runsNewImage = true;
      m_copied = false;
    }
    JournalAdd("csr-reset " + path);
    Reenumerate(control, path, m_spec.productId, m_spec.rebootMs, true, false);
    return kTrilloOk;
  }
  return kTrilloOk;
}

// A command report holds the report id, the command, a payload length and then the payload. Checks
// run under m_lock, and journaling and leaving the bus wait until it is released.
int CsrHidUnit::UpdateModeReport(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report) {
  if (report[0] != kHidDfuCommandReport || report.size() < 3) return kTrilloFailed;
  const std::uint8_t command = report[1];
  // The length byte is limited to what really arrived: a 64-byte report that claims 70 payload
  // bytes yields 61.
  const std::size_t length = std::min<std::size_t>(report[2], report.size() - 3);
  std::string journal;
  bool reset = false;
  bool brick = false;
  int backAs = m_spec.productId;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    switch (command) {
      case kHidDfuBegin: {
        if (m_fault.refuseBegin || length < 4) return kTrilloFailed;
        // The size is little-endian, so 00 10 00 00 means 4096. The top byte is widened to
        // unsigned first, since shifting it by 24 as an int could run into the sign bit.
        m_expected = static_cast<std::uint32_t>(report[3] | report[4] << 8 | report[5] << 16 |
                                                static_cast<std::uint32_t>(report[6]) << 24);
        if (m_expected == 0 || m_expected > kMaxImageBytes) return kTrilloFailed;
        // Begin is accepted in any state and starts afresh, dropping bytes taken earlier and the
        // verified mark of an earlier image.
        m_taking.clear();
        m_dfuState = kHidDfuTaking;
        m_dfuError = 0;
        m_state.imageVerified = false;
        journal = "csr-begin " + path + " " + std::to_string(m_expected);
        break;
      }
      case kHidDfuBlock: {
        if (m_dfuState != kHidDfuTaking) return kTrilloFailed;
        // From the stall offset on, blocks are accepted but not stored. With stallAt 100 and
        // 61-byte blocks, two blocks are kept and the taken count stays at 122. A value of -1
        // turns this off.
        if (m_fault.stallAt >= 0 && m_taking.size() >= static_cast<std::size_t>(m_fault.stallAt)) return kTrilloOk;
        // Too much data fails the update with error 2, yet this write still succeeds; the host
        // learns of it from the status report. Reaching the announced size exactly is fine.
        if (m_taking.size() + length > m_expected) {
          m_dfuState = kHidDfuFailed;
          m_dfuError = 2;
          break;
        }
        m_taking.insert(m_taking.end(), report.begin() + 3, report.begin() + 3 + static_cast<long>(length));
        break;
      }
      case kHidDfuEnd: {
        if (m_dfuState != kHidDfuTaking) return kTrilloFailed;
        // A stalled device ignores the end command as well and stays in the taking state.
        if (m_fault.stallAt >= 0 && m_taking.size() >= static_cast<std::size_t>(m_fault.stallAt)) return kTrilloOk;
        m_dfuState = kHidDfuVerifying;
        // Decided now and captured by the callback, so later faults do not change it. An image
        // shorter than announced is rejected just as with the rejectImage fault, with error 1.
        const bool good = !m_fault.rejectImage && m_taking.size() == m_expected;
        m_verify.StartOnce(
            [this, good, path] {
              {
                std::lock_guard<std::mutex> guard(m_lock);
                // A new begin, or a return to update mode, during the verify time has changed the
                // state, and this late verdict must not overwrite it.
                if (m_dfuState != kHidDfuVerifying) return;
                m_dfuState = good ? kHidDfuVerified : kHidDfuFailed;
                m_dfuError = good ? 0 : 1;
                if (good) {
                  // The verified bytes are kept for the state snapshot, and the flag beside them
                  // is what Reenumerate looks at when the device leaves update mode.
                  m_state.image = m_taking;
                  m_state.imageVerified = true;
                }
              }
              JournalAdd((good ? "csr-verified " : "csr-rejected ") + path);
            },
            std::max(m_spec.verifyMs, 0));
        break;
      }
      case kHidDfuReset: {
        // Reset does not depend on the update state. Without a verified image the device comes
        // back with its old one still running.
        if (m_fault.refuseReset) return kTrilloFailed;
        reset = true;
        brick = m_fault.brickOnReset;
        // Coming back under the update product id puts the device into update mode again, idle and
        // with an empty buffer.
        if (m_fault.staysInDfu) backAs = Velmora::kDfuModeProductId;
        ++m_state.dfuResets;
        journal = "csr-reset " + path;
        break;
      }
      default: return kTrilloFailed;
    }
  }
  if (!journal.empty()) JournalAdd(journal);
  // Must follow the locked block, because Reenumerate takes m_lock itself.
  if (reset) Reenumerate(control, path, backAs, m_spec.rebootMs, true, brick);
  return kTrilloOk;
}

// Fills the caller's buffer in place, with byte 0 naming the report. The status report is answered
// in update mode and the copy reports in normal mode.
int CsrHidUnit::OnFeatureGet(HidControl&, const std::string&, std::vector<std::uint8_t>& report) {
  std::lock_guard<std::mutex> lock(m_lock);
  const int id = report.empty() ? 0 : report[0];
  if (id == kHidDfuStatusReport) {
    if (!m_inDfu || m_fault.refuseConnect || report.size() < 7) return kTrilloFailed;
    report[1] = static_cast<std::uint8_t>(m_dfuState);
    report[2] = static_cast<std::uint8_t>(m_dfuError);
    const auto taken = static_cast<std::uint32_t>(m_taking.size());
    // The taken count goes out little-endian in bytes 3 to 6, matching the offset declared at
    // attach: 300 is sent as 2C 01 00 00.
    for (int i = 0; i < 4; ++i) report[3 + i] = static_cast<std::uint8_t>(taken >> (8 * i));
    return kTrilloOk;
  }
  if (m_inDfu || report.size() < 2) return kTrilloFailed;
  if (id == kCopyNeededReport) report[1] = m_copyNeeded ? 1 : 0;
  // SetCsrHidFault limits the result to 0 to 255, so the cast loses nothing.
  if (id == kCopyResultReport) report[1] = static_cast<std::uint8_t>(m_copyResult);
  return kTrilloOk;
}

// Takes the device off the bus at once and brings it back after the delay as the given product.
// The product id alone decides which mode it comes back in.
void CsrHidUnit::Reenumerate(HidControl& control, const std::string& path, int productId, int delayMs, bool reset,
                             bool brick) {
  control.Leave(path);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // This fault applies to resets; the switch into update mode passes reset as false and is not
    // affected.
    if (reset && m_fault.neverReturns) return;
  }
  m_back.StartOnce(
      [this, path, productId, brick] {
        // A bricked device does not return. A new one with the bricked interface class and no
        // behaviour of its own appears instead, keeping the vendor id.
        if (brick) {
          HidDeviceSpec stuck;
          stuck.vendorId = m_hid != nullptr ? m_hid->vendorId : 0;
          stuck.productId = Velmora::kDfuModeProductId;
          stuck.productName = "CSR device";
          stuck.interfaceClass = Velmora::Platform::kBrickedCsrInterfaceClass;
          std::string stuckPath;
          TrilloSimHid()->AttachHid(stuck, &stuckPath);
          JournalAdd("csr-bricked " + stuckPath);
          return;
        }
        // What the device is in its new mode holds before anyone can find it there.
        {
          std::lock_guard<std::mutex> lock(m_lock);
          const bool wasInDfu = m_inDfu;
          m_inDfu = productId == Velmora::kDfuModeProductId;
          // Only the step out of update mode with a verified image counts. Then the image either
          // waits for a copy or runs at once. A reboot within normal mode leaves both flags alone.
          if (wasInDfu && !m_inDfu && m_state.imageVerified) {
            m_copyNeeded = m_spec.needsCopy;
            if (!m_spec.needsCopy) m_state.runsNewImage = true;
          }
          if (m_inDfu) {
            m_dfuState = kHidDfuIdle;
            m_dfuError = 0;
            m_taking.clear();
          }
        }
        std::string back;
        // If the device cannot return, no path is noted and nothing is journaled, though the mode
        // has already changed.
        if (!TrilloSimHid()->Return(path, productId, &back)) return;
        NotePath(back);
        JournalAdd((productId == Velmora::kDfuModeProductId ? "csr-dfu-mode " : "csr-back ") + back);
      },
      std::max(delayMs, 0));
}

// Accepts 0 or 1 and records it in call order; nothing else in the device changes.
int CsrHidUnit::SetSdrMode(int mode) {
  if (mode != 0 && mode != 1) return kTrilloInvalidArgument;
  std::lock_guard<std::mutex> lock(m_lock);
  m_state.sdrModes.push_back(mode);
  return kTrilloOk;
}

int CsrHidUnit::PartitionInfo(std::uint16_t partition, std::uint16_t* position, std::uint16_t* version,
                              std::uint16_t* number) {
  // Partition numbers start at 1, so partition 3 is entry 2 of the list. For 0 or a number past
  // the end, the outputs are left untouched.
  if (partition < 1 || partition > m_spec.partitions.size()) return kTrilloInvalidArgument;
  const CsrHidPartition& entry = m_spec.partitions[partition - 1];
  *position = static_cast<std::uint16_t>(entry.position);
  *version = static_cast<std::uint16_t>(entry.version);
  *number = partition;
  return kTrilloOk;
}

// The shared pointer is copied under the lock and keeps the unit alive for the caller afterwards.
// It is null for a device that is not a CSR HID headset.
CsrHidUnitPtr CsrHidOf(SimDevice& device) {
  ModelLock lock(ModelMutex());
  return device.hid != nullptr ? device.hid->csrHid : nullptr;
}

// Derives the battery data from the talk time alone. 150 minutes give level 3 and 25 percent; from
// 600 minutes on the percentage stays at 100. Negative minutes mean no battery, with talk time and
// percentage at 0.
void ApplyCsrHidDeviceData(SimDevice& device, const CsrHidUnit& unit) {
  const int minutes = unit.Spec().batteryMinutes;
  device.hasBattery = minutes >= 0;
  device.battery.talkTimeMinutes = std::max(minutes, 0);
  device.battery.hasTalkTime = true;
  device.battery.level = minutes >= 240 ? 4 : minutes >= 120 ? 3 : 1;
  device.battery.percent = std::min(100, std::max(minutes, 0) / 6);
}

// ---- the host command's faces ----

int HostCommandFace::setSdrMode(int mode) {
  const CsrHidUnitPtr unit = CsrHidOf(m_device);
  if (unit == nullptr) return kTrilloNotSupported;
  return unit->SetSdrMode(mode);
}

int SettingsFaces::getPartitionInfo(std::uint16_t* partition, std::uint16_t* position, std::uint16_t* version,
                                    std::uint16_t* number) {
  // The partition pointer is input here and is read below, while the other three are outputs that
  // PartitionInfo writes without checking.
  if (partition == nullptr || position == nullptr || version == nullptr || number == nullptr) {
    return kTrilloInvalidArgument;
  }
  const CsrHidUnitPtr unit = CsrHidOf(m_owner);
  if (unit == nullptr) return kTrilloNotSupported;
  return unit->PartitionInfo(*partition, position, version, number);
}

// ---- the control face ----

namespace {

// The first product of a kind in the product table.
int FirstOfKind(Velmora::ProductKind kind) {
  // Returns 0 when the table has no such product.
  for (const auto& product : Velmora::Products()) {
    if (product.kind == kind) return product.productId;
  }
  return 0;
}

class SimCsrHidControl final : public CsrHidControl {
 public:
  // Fills in defaults, checks the spec, then creates and attaches the unit. It is registered for
  // lookup by path only after attaching has succeeded.
  ControlResult AttachCsrHid(const CsrHidSpec& given, std::string* path, bool inDfuMode) override {
    CsrHidSpec spec = given;
    if (spec.productId == 0) spec.productId = Velmora::ProductGroupIds(Velmora::ProductGroup::ZanthFamily).front();
    const Velmora::ProductInfo* product = Velmora::FindProduct(spec.productId);
    // Checked even for a device that starts in update mode, because this is the product it becomes
    // after a reset.
    if (product == nullptr) return ControlResult::Fail("a CSR HID headset is one of the maker's products");
    if (spec.partitions.size() > static_cast<std::size_t>(kMaxPartitions)) {
      return ControlResult::Fail("a CSR HID headset has at most 7 partitions");
    }
    for (int ms : {spec.switchMs, spec.verifyMs, spec.rebootMs, spec.copyMs}) {
      if (ms < 0 || ms > 3600 * 1000) return ControlResult::Fail("a CSR HID headset's times are 0 to 3600000 ms");
    }
    // Adapters and bases carry a headset, by default the first Bluetooth headset in the table. For
    // other kinds a given headset is dropped.
    const bool carrier = product->kind == Velmora::ProductKind::BluetoothAdapter ||
                         product->kind == Velmora::ProductKind::BluetoothBase;
    if (carrier && spec.headsetProductId == 0) spec.headsetProductId = FirstOfKind(Velmora::ProductKind::BluetoothHeadset);
    if (!carrier) spec.headsetProductId = 0;

    auto unit = std::make_shared<CsrHidUnit>(spec, inDfuMode);
    HidDeviceSpec hid;
    hid.productId = inDfuMode ? Velmora::kDfuModeProductId : spec.productId;
    hid.vendorId = spec.vendorId;
    hid.serialNumber = spec.serialNumber;
    // Offsets and sizes here must match the bytes the report handlers use. The status report has
    // the state at 1, the error at 2 and the four-byte count at 3, just as OnFeatureGet writes
    // them.
    hid.usages = {
        {kCsrPage, kSwitchUsage, HidReport_Output, kSwitchReport, 1, 1, 0},
        {kCsrPage, kStartCopyUsage, HidReport_Output, kCopyReport, 1, 1, 0},
        {kCsrPage, kResetUsage, HidReport_Output, kResetReport, 1, 1, 0},
        {kAltPage, kAltSwitchUsage, HidReport_Output, kAltSwitchReport, 1, 1, 0},
        {kCsrPage, kCopyResultUsage, HidReport_Feature, kCopyResultReport, 1, 1, 0},
        {kCsrPage, kCopyFinishedUsage, HidReport_Input, kCopyFinishedReport, 1, 1, 0},
        {kHidDfuUsagePage, kHidDfuCommandUsage, HidReport_Output, kHidDfuCommandReport, 1, 1, kHidDfuReportLength},
        {kHidDfuUsagePage, kHidDfuStateUsage, HidReport_Feature, kHidDfuStatusReport, 1, 1, 0},
        {kHidDfuUsagePage, kHidDfuErrorUsage, HidReport_Feature, kHidDfuStatusReport, 2, 1, 0},
        {kHidDfuUsagePage, kHidDfuTakenUsage, HidReport_Feature, kHidDfuStatusReport, 3, 4, 0},
    };
    // Without this usage the device does not declare a copy-needed report, even if its spec needs
    // a copy.
    if (spec.copyCheck) hid.usages.push_back({kCsrPage, kSwitchUsage, HidReport_Feature, kCopyNeededReport, 1, 1, 0});
    hid.behaviour = unit;
    const std::string error = CheckHidSpec(hid);
    if (!error.empty()) return ControlResult::Fail(error);
    // The headset it carries in its normal mode (a device in the update mode carries none).
    hid.headsetProductId = spec.headsetProductId;
    ModelLock lock(ModelMutex());
    HidUnitPtr hidUnit = NewHidUnit(hid);
    hidUnit->csrHid = unit;
    // Done before attaching, so the unit knows its HID unit by the time the device can be found.
    unit->Bind(hidUnit.get());
    std::u16string attached;
    const std::string attachError = AttachHidUnit(hidUnit, &attached);
    if (!attachError.empty()) return ControlResult::Fail(attachError);
    unit->NotePath(U8(attached));
    m_units.Add(unit);
    JournalAdd("csr-attached " + U8(attached));
    if (path != nullptr) *path = U8(attached);
    return ControlResult::Ok();
  }

  ControlResult SetCsrHidFault(const std::string& path, const CsrHidFault& fault) override {
    // -1 means no stall, and the copy result has to fit the single byte of its report.
    if (fault.stallAt < -1 || fault.copyResult < 0 || fault.copyResult > 255) {
      return ControlResult::Fail("a stall offset is -1 or more and a copy result 0 to 255");
    }
    CsrHidUnitPtr unit = m_units.Find(path);
    if (unit == nullptr) return ControlResult::Fail("no CSR HID headset with the path \"" + path + "\"");
    unit->SetFault(fault);
    return ControlResult::Ok();
  }

  ControlResult GetCsrHidState(const std::string& path, CsrHidState* state) override {
    CsrHidUnitPtr unit = m_units.Find(path);
    if (unit == nullptr) return ControlResult::Fail("no CSR HID headset with the path \"" + path + "\"");
    // A null state is allowed and turns the call into a check that the path is known.
    if (state != nullptr) *state = unit->State();
    return ControlResult::Ok();
  }

 private:
  UnitsByPath<CsrHidUnit> m_units;
};

}  // namespace

}  // namespace TrilloSim

// Created on first use and never deleted, so callers share one set of units and can still use it
// during static destruction.
extern "C" TrilloSim::CsrHidControl* TrilloSimCsrHid() {
  static TrilloSim::SimCsrHidControl* control = new TrilloSim::SimCsrHidControl;
  return control;
}
