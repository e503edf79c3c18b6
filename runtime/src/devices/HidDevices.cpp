/*
 * Builds simulated HID devices from a spec, plugs them in and out of the world, and moves reports
 * between them, the runtime's callers and a scripted behaviour. Control calls check a spec, wrap
 * it in a unit that holds the device's lasting state, and attach that unit either as a full device
 * or as a bare interface. When a device leaves, its unit moves to the departed map under its last
 * path, from where it can come back with its stored reports. Reports that callers send or read
 * first pass a fault script, then the unit's stored bytes, then the behaviour, which runs without
 * ModelMutex. World, units and devices are shared state under that mutex, and the interface list
 * is published anew after each arrival or departure.
 */
#include "devices/HidDevices.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <sstream>

#include "devices/Devices.h"
#include "Lifecycle.h"
#include "Simulation.h"
#include "foundation/Log.h"
#include "platform/DeviceInterfaces.h"

namespace TrilloSim {

namespace {

// Counts the report id in byte 0, so a usage that ends at offset 127 still fits.
constexpr int kMaxReportBytes = 128;
// Counted in UTF-16 units after conversion, so a character outside the basic plane uses up two.
constexpr std::size_t kMaxTextUnits = 127;

std::string Hex4(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

std::string HexBytes(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::string Quoted(const std::u16string& text) { return "\"" + U8(text) + "\""; }

bool IsPlainText(const std::string& text) {
  const std::u16string wide = U16(text);
  return wide.size() <= kMaxTextUnits &&
         std::none_of(wide.begin(), wide.end(), [](char16_t unit) { return unit < 0x20 || unit == 0x7F; });
}

bool IsVendorPage(int usagePage) { return usagePage >= 0xFF00; }

// The maker's products under either of the maker's vendor ids are full devices.
bool IsFullDevice(int vendorId, int productId) {
  // Both conditions must hold: a known product id under a foreign vendor id is attached as a bare
  // interface, and so is an unknown product id under the maker's own vendor id.
  return (vendorId == VLM_USB_VENDOR_ID || vendorId == PARTNER_USB_VENDOR_ID) &&
         Velmora::FindProduct(productId) != nullptr;
}

// Bare interfaces have no row in the product table; each product id gets one stand-in row, kept
// for the life of the process.
const Velmora::ProductInfo& BareProduct(int productId) {
  // SimDevice keeps a reference to its product row, so rows must not move. A deque leaves
  // references to its elements valid on push_back, which a vector would not.
  static std::deque<Velmora::ProductInfo> rows;
  for (const auto& row : rows) {
    if (row.productId == productId) return row;
  }
  rows.push_back({productId, u"", u"", Velmora::ProductKind::UsbHeadset, Velmora::BatteryFamily::None, 0});
  return rows.back();
}

// Bluetooth bases count as adapters here, which is also what lets CheckHidSpec accept a connected
// headset for them. Kinds without a case of their own become USB headsets.
DeviceKind KindFor(const Velmora::ProductInfo& product) {
  switch (product.kind) {
    case Velmora::ProductKind::DectBase: return DeviceKind::BaseHeadset;
    case Velmora::ProductKind::BluetoothAdapter:
    case Velmora::ProductKind::BluetoothBase: return DeviceKind::BluetoothAdapter;
    default: return DeviceKind::UsbHeadset;
  }
}

// Derives the capability record from the usages. Each report kind gets the length of its longest
// report, and a vendor report is counted once per kind and id: two vendor usages in feature report
// 5 count as one, while a vendor usage in input report 5 adds another.
void ComputeCaps(HidUnit& unit) {
  HidCaps caps{};
  caps.usage = static_cast<std::uint16_t>(unit.spec.topUsage);
  caps.usagePage = static_cast<std::uint16_t>(unit.spec.topUsagePage);
  std::vector<std::pair<int, int>> vendorReports;
  for (const auto& usage : unit.spec.usages) {
    const auto length = static_cast<std::uint16_t>(unit.ReportLength(usage.kind, usage.reportId));
    // Binds to the length field for this usage's report kind, so the maximum below updates the
    // record in place.
    std::uint16_t& longest = usage.kind == HidReport_Input    ? caps.inputReportLength
                             : usage.kind == HidReport_Output ? caps.outputReportLength
                                                              : caps.featureReportLength;
    longest = std::max(longest, length);
    const std::pair<int, int> report{usage.kind, usage.reportId};
    if (IsVendorPage(usage.usagePage) &&
        std::find(vendorReports.begin(), vendorReports.end(), report) == vendorReports.end()) {
      vendorReports.push_back(report);
    }
  }
  caps.vendorReportCount = static_cast<std::uint16_t>(vendorReports.size());
  unit.caps = caps;
}

// What the fault script makes of the next step that reaches the device.
enum class StepOutcome { Go, Refused, Stalled, CutOff };

// Counts the step even when no fault is set, and compares its number with the script. With at 3
// and count 2, Refuse turns away steps 3 and 4 and lets step 5 through. Stall ignores count and
// lasts from its step on; CutOff acts on exactly one step. SetFault sets the counter back to 0, so
// numbering starts at 1 after it.
StepOutcome TakeStep(HidUnit& unit) {
  const int step = ++unit.steps;
  const HidFault& fault = unit.fault;
  switch (fault.action) {
    case HidFault::Action::None: return StepOutcome::Go;
    case HidFault::Action::Refuse:
      return step >= fault.at && step < fault.at + fault.count ? StepOutcome::Refused : StepOutcome::Go;
    case HidFault::Action::Stall: return step >= fault.at ? StepOutcome::Stalled : StepOutcome::Go;
    case HidFault::Action::CutOff: return step == fault.at ? StepOutcome::CutOff : StepOutcome::Go;
  }
  return StepOutcome::Go;
}

// ---- report objects ----

class HidReportObject final : public IHidReport {
 public:
  // A caller's working copy of a device's reports of one kind. Values set here stay in the object
  // until send() carries them to the device. The shared pointer keeps device and unit alive even
  // after the device has left the world.
  HidReportObject(DevicePtr device, int kind) : m_device(std::move(device)), m_kind(kind) {}

  // There is no reference count: the first release ends the object, and the pointer must not be
  // used afterwards.
  int release() override {
    delete this;
    return kTrilloOk;
  }

  // Values for usages in the same report gather in one buffer, and the report touched last is the
  // one send() delivers. Setting a usage in report 5 and then one in report 6 sends report 6,
  // while report 5 stays built. A usage that is not found leaves the earlier selection in place.
  int setUsageValue(int usagePage, int usage, int value) override {
    ModelLock lock(ModelMutex());
    const HidUsageSpec* spec = Unit().Find(usagePage, usage, m_kind);
    if (spec == nullptr) return m_selectResult = kTrilloNotAvailable;
    std::vector<std::uint8_t>& bytes = Built(spec->reportId);
    WriteUsage(*spec, bytes, value);
    m_reportId = spec->reportId;
    m_page = usagePage;
    return m_selectResult = kTrilloOk;
  }

  // Picks the report and page for readFeature() and findUsageValue() without building a buffer, so
  // a send() after nothing but a selection is refused.
  int selectUsage(int usagePage, int usage) override {
    ModelLock lock(ModelMutex());
    const HidUsageSpec* spec = Unit().Find(usagePage, usage, m_kind);
    if (spec == nullptr) return m_selectResult = kTrilloNotAvailable;
    m_reportId = spec->reportId;
    m_page = usagePage;
    return m_selectResult = kTrilloOk;
  }

  // Looks on the page of the last set or selected usage. Bytes built in this object win over those
  // stored in the device, so a caller sees its own unsent values and the result of readFeature().
  // The returned pointer refers to a member that the next successful call overwrites.
  const HidUsageValue* findUsageValue(int usage) override {
    ModelLock lock(ModelMutex());
    const HidUsageSpec* spec = Unit().Find(m_page, usage, m_kind);
    if (spec == nullptr || m_reportId < 0) return nullptr;
    const auto built = m_built.find(spec->reportId);
    const std::vector<std::uint8_t>& bytes =
        built != m_built.end() ? built->second : Unit().Stored(m_kind, spec->reportId);
    int value = 0;
    if (!ReadUsage(*spec, bytes, &value)) return nullptr;
    m_value = {m_page, usage, value};
    return &m_value;
  }

  // Copies the bytes under the lock and delivers them after releasing it, because Deliver takes
  // the lock itself and then calls the behaviour. Input reports travel from the device, so they
  // cannot be sent.
  int send() override {
    std::vector<std::uint8_t> bytes;
    {
      ModelLock lock(ModelMutex());
      const auto built = m_built.find(m_reportId);
      if (m_kind == HidReport_Input || built == m_built.end()) return m_sendResult = kTrilloInvalidArgument;
      bytes = built->second;
    }
    return m_sendResult = Deliver(bytes);
  }

  int getReportId(int usagePage, int usage, std::uint8_t* reportId) override {
    if (reportId == nullptr) return kTrilloInvalidArgument;
    ModelLock lock(ModelMutex());
    const HidUsageSpec* spec = Unit().Find(usagePage, usage, m_kind);
    if (spec == nullptr) return kTrilloNotAvailable;
    *reportId = static_cast<std::uint8_t>(spec->reportId);
    return kTrilloOk;
  }

  // Fetches the selected feature report: the stored bytes go to the behaviour, which may change
  // them or fail, and the outcome lands in this object's built reports for findUsageValue(). The
  // device's stored copy is not updated with what the behaviour answered.
  int readFeature() override {
    std::shared_ptr<HidBehaviour> behaviour;
    std::vector<std::uint8_t> bytes;
    std::string path;
    {
      ModelLock lock(ModelMutex());
      if (m_kind != HidReport_Feature || m_reportId < 0) return kTrilloInvalidArgument;
      const int refused = Step(lock);
      // Zero or more is a final answer. A stalled step answers kTrilloOk here, so the caller sees
      // success while the built report keeps its earlier content.
      if (refused >= 0) return refused;
      bytes = Unit().Stored(HidReport_Feature, m_reportId);
      behaviour = Unit().spec.behaviour;
      path = U8(m_device->path);
    }
    int result = kTrilloOk;
    // Called without the lock: the behaviour receives the control face, whose methods take
    // ModelMutex themselves.
    if (behaviour != nullptr) result = behaviour->OnFeatureGet(*TrilloSimHid(), path, bytes);
    if (result != kTrilloOk) return result;
    ModelLock lock(ModelMutex());
    // A behaviour gives back a report of the same id and length.
    bytes.resize(static_cast<std::size_t>(Unit().ReportLength(HidReport_Feature, m_reportId)));
    // The report has at least this byte, since m_reportId came from a feature usage that was found
    // and such a usage ends beyond byte 0.
    bytes[0] = static_cast<std::uint8_t>(m_reportId);
    m_built[m_reportId] = bytes;
    return kTrilloOk;
  }

  // Decodes bytes the caller supplies, such as a received input report, without asking the device,
  // counting a step or changing the selection. Byte 0 must be the id of the report that holds the
  // usage.
  int parseUsage(int usagePage, int usage, const std::uint8_t* bytes, int length, int* value) override {
    if (bytes == nullptr || value == nullptr || length <= 0) return kTrilloInvalidArgument;
    ModelLock lock(ModelMutex());
    const HidUsageSpec* spec = Unit().Find(usagePage, usage, m_kind);
    if (spec == nullptr || bytes[0] != spec->reportId) return kTrilloNotAvailable;
    const std::vector<std::uint8_t> report(bytes, bytes + std::min(length, kMaxReportBytes));
    return ReadUsage(*spec, report, value) ? kTrilloOk : kTrilloNotAvailable;
  }

  // Sends raw bytes whose first byte is the report id. A report may be shorter than declared but
  // not longer, and an id without a report of this kind has length 0 and is refused. The outcome
  // is returned but not kept, so getSendResult() still speaks of the last send().
  int write(const std::uint8_t* bytes, int length) override {
    if (bytes == nullptr || length <= 0 || m_kind == HidReport_Input) return kTrilloInvalidArgument;
    {
      ModelLock lock(ModelMutex());
      const int expected = Unit().ReportLength(m_kind, bytes[0]);
      if (expected == 0 || length > expected) return kTrilloInvalidArgument;
    }
    std::vector<std::uint8_t> report(bytes, bytes + length);
    return Deliver(report);
  }

  int getSendResult() override { return m_sendResult; }
  int getSelectResult() override { return m_selectResult; }

 private:
  HidUnit& Unit() { return *m_device->hid; }

  // A new buffer starts as zeros plus the id, not from the device's stored bytes, so usages the
  // caller leaves unset go out as 0. To change one value and keep the rest, readFeature() must
  // come first, as it fills the same buffer.
  std::vector<std::uint8_t>& Built(int reportId) {
    auto found = m_built.find(reportId);
    if (found == m_built.end()) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(Unit().ReportLength(m_kind, reportId)), 0);
      bytes[0] = static_cast<std::uint8_t>(reportId);
      found = m_built.emplace(reportId, std::move(bytes)).first;
    }
    return found->second;
  }

  // A step that reaches the device: -1 when it goes on, else the answer (ModelMutex held).
  int Step(ModelLock&) {
    // Tested before TakeStep, so calls on a device that has left do not use up steps of the fault
    // script.
    if (!m_device->attached) return kTrilloNotAvailable;
    switch (TakeStep(Unit())) {
      case StepOutcome::Go: return -1;
      case StepOutcome::Refused:
        JournalAdd("hid-refused " + U8(m_device->path) + " step " + std::to_string(Unit().steps));
        return kTrilloFailed;
      // Reports success although nothing is stored, journaled or passed to the behaviour.
      case StepOutcome::Stalled: return kTrilloOk;
      case StepOutcome::CutOff:
        JournalAdd("hid-cut-off " + U8(m_device->path) + " step " + std::to_string(Unit().steps));
        // The device leaves in the middle of the exchange. Its unit goes to the departed map, and
        // this object's own pointer keeps the device usable for the rest of the call.
        LeaveHid(m_device);
        return kTrilloNotAvailable;
    }
    return -1;
  }

  // Shared end of send() and write(). A feature report is stored and journaled before the
  // behaviour sees it, so a failure the behaviour returns does not undo the stored bytes. The
  // shared pointer to the behaviour is copied so that it outlives the lock.
  int Deliver(std::vector<std::uint8_t>& report) {
    std::shared_ptr<HidBehaviour> behaviour;
    std::string path;
    {
      ModelLock lock(ModelMutex());
      const int stopped = Step(lock);
      if (stopped >= 0) return stopped;
      path = U8(m_device->path);
      // Replaces the whole stored report. If write() gave 3 bytes of an 8-byte report, the next
      // Stored() call pads the other 5 with zeros, and their former values are lost.
      if (m_kind == HidReport_Feature) Unit().Stored(HidReport_Feature, report[0]) = report;
      JournalAdd(std::string(m_kind == HidReport_Output ? "hid-output " : "hid-feature ") + path + " " +
                 HexBytes(report));
      behaviour = Unit().spec.behaviour;
    }
    if (behaviour == nullptr) return kTrilloOk;
    return m_kind == HidReport_Output ? behaviour->OnOutputReport(*TrilloSimHid(), path, report)
                                      : behaviour->OnFeatureSet(*TrilloSimHid(), path, report);
  }

  DevicePtr m_device;
  const int m_kind;
  std::map<int, std::vector<std::uint8_t>> m_built;  // by report id
  int m_reportId = -1;                                // of the last usage set or selected
  int m_page = 0;
  int m_selectResult = kTrilloOk;
  int m_sendResult = kTrilloFailed;
  HidUsageValue m_value{};
};

// ---- the device-interface list ----

std::vector<Velmora::Platform::DeviceInterface> InterfaceList() {
  // Needs ModelMutex. Full devices come first, then bare interfaces. A full device without a HID
  // unit is listed too, with the HID class and install state 0.
  std::vector<Velmora::Platform::DeviceInterface> list;
  const auto add = [&list](const SimDevice& device) {
    Velmora::Platform::DeviceInterface entry;
    entry.path = device.path;
    entry.interfaceClass = device.hid != nullptr && !device.hid->spec.interfaceClass.empty()
                               ? device.hid->spec.interfaceClass
                               : Velmora::Platform::kHidInterfaceClass;
    entry.installState = device.hid != nullptr ? static_cast<std::uint32_t>(device.hid->spec.installState) : 0;
    entry.vendorId = static_cast<std::uint16_t>(device.vendorId);
    entry.productId = static_cast<std::uint16_t>(device.product.productId);
    entry.product = device.productName;
    list.push_back(std::move(entry));
  };
  for (const auto& device : TheWorld().devices) add(*device);
  for (const auto& device : TheWorld().interfaces) add(*device);
  return list;
}

// The list goes out while the runtime runs; it is withdrawn when the runtime shuts down.
bool g_publishing = false;

// Exists for its initializer, which registers the start and stop hooks when the program's static
// objects are set up.
const bool g_registered = [] {
  AddLifecycleHook({"device-interface list",
                    [] {
                      ModelLock lock(ModelMutex());
                      // Must precede the publishing call, which does nothing while the flag is
                      // false.
                      g_publishing = true;
                      PublishDeviceInterfaces();
                    },
                    [] {
                      ModelLock lock(ModelMutex());
                      // Cleared before the withdrawal and under the same lock, so a later device
                      // change does not bring the list back.
                      g_publishing = false;
                      Velmora::Platform::WithdrawDeviceInterfaces();
                    }});
  return true;
}();

}  // namespace

// ---- HidUnit ----

const HidUsageSpec* HidUnit::Find(int usagePage, int usage, int kind) const {
  // A negative kind matches any report kind and yields the first usage in spec order. With a
  // definite kind at most one usage matches, since CheckHidSpec refuses duplicates. The pointer
  // leads into the spec's own vector.
  for (const auto& each : spec.usages) {
    if (each.usagePage == usagePage && each.usage == usage && (kind < 0 || each.kind == kind)) return &each;
  }
  return nullptr;
}

// The length includes the id byte and is the larger of the declared length and the end of the
// furthest usage. A 2-byte usage at offset 3 gives 5, or 8 if the report declares 8. Zero means
// there is no such report, which callers use as the test for its existence.
int HidUnit::ReportLength(int kind, int reportId) const {
  int length = 0;
  for (const auto& each : spec.usages) {
    if (each.kind != kind || each.reportId != reportId) continue;
    length = std::max({length, each.offset + each.size, each.reportLength});
  }
  return length;
}

// Creates the device-side copy of a report on first use, zero-filled, and restores its declared
// length if a shorter report was stored.
std::vector<std::uint8_t>& HidUnit::Stored(int kind, int reportId) {
  auto& bytes = stored[{kind, reportId}];
  // At least one byte, so that writing the id below is valid even for a report without usages.
  const auto length = static_cast<std::size_t>(std::max(ReportLength(kind, reportId), 1));
  if (bytes.size() != length) bytes.resize(length, 0);
  bytes[0] = static_cast<std::uint8_t>(reportId);
  return bytes;
}

// Reads little-endian and without sign extension: bytes 34 12 give 0x1234, and a single byte ff
// gives 255, not -1. Offset 0 belongs to the report id. A report too short for the usage gives
// false and leaves the value untouched.
bool ReadUsage(const HidUsageSpec& usage, const std::vector<std::uint8_t>& report, int* value) {
  if (usage.offset < 1 || static_cast<std::size_t>(usage.offset + usage.size) > report.size()) return false;
  std::uint32_t read = 0;
  for (int i = usage.size - 1; i >= 0; --i) read = (read << 8) | report[static_cast<std::size_t>(usage.offset + i)];
  *value = static_cast<int>(read);
  return true;
}

// Writes the low bytes in the order ReadUsage expects and drops what does not fit: 300 is 0x12c,
// so a 1-byte usage stores 0x2c, which is 44. On false the report is unchanged.
bool WriteUsage(const HidUsageSpec& usage, std::vector<std::uint8_t>& report, int value) {
  if (usage.offset < 1 || static_cast<std::size_t>(usage.offset + usage.size) > report.size()) return false;
  auto bits = static_cast<std::uint32_t>(value);
  for (int i = 0; i < usage.size; ++i, bits >>= 8) report[static_cast<std::size_t>(usage.offset + i)] = bits & 0xFF;
  return true;
}

// ---- HidAttributes ----

const HidCaps* HidAttributes::getCaps() { return m_device.hid != nullptr ? &m_device.hid->caps : nullptr; }

bool HidAttributes::supportsUsage(int usagePage, int usage) {
  ModelLock lock(ModelMutex());
  return m_device.hid->Find(usagePage, usage, -1) != nullptr;
}

// The argument is shifted by one against the report kinds: 0 becomes -1, which Find takes as any
// kind, and 1 to 3 become kinds 0 to 2.
int HidAttributes::findUsage(int usagePage, int usage, int where) {
  if (where < 0 || where > 3) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  return m_device.hid->Find(usagePage, usage, where - 1) != nullptr ? kTrilloOk : kTrilloNotAvailable;
}

bool HidAttributes::supportsStandardUsage(int usage, int selector) {
  static const int kPages[] = {0x01, 0x0B, 0x08, 0x0C};
  // Guards the table index; selector 2, for instance, looks the usage up on page 0x08.
  if (selector < 0 || selector > 3) return false;
  return supportsUsage(kPages[selector], usage);
}

// The caller owns the new object and ends it with release(). shared_from_this requires that the
// device is already held by a shared pointer.
IHidReport* HidAttributes::createReport(int kind) {
  if (kind < HidReport_Input || kind > HidReport_Feature) return nullptr;
  ModelLock lock(ModelMutex());
  return new HidReportObject(m_device.shared_from_this(), kind);
}

// Gives the length of the whole report that holds the usage, not the size of the usage, and 0 when
// there is none.
std::uint16_t HidAttributes::getReportLength(int usagePage, int usage, int kind) {
  ModelLock lock(ModelMutex());
  const HidUsageSpec* spec = m_device.hid->Find(usagePage, usage, kind);
  return spec != nullptr ? static_cast<std::uint16_t>(m_device.hid->ReportLength(kind, spec->reportId)) : 0;
}

// ---- the world ----

std::string CheckHidSpec(HidDeviceSpec& spec) {
  // Fills defaults into the spec and normalises it as well as checking it, so the caller must go
  // on with the changed copy. An empty result means the spec is accepted.
  if (spec.vendorId == 0) spec.vendorId = VLM_USB_VENDOR_ID;
  // Defaults to the first USB headset in the product table. If there were none, the id would stay
  // 0 and fail the range check below.
  if (spec.productId == 0) {
    for (const auto& product : Velmora::Products()) {
      if (product.kind == Velmora::ProductKind::UsbHeadset) {
        spec.productId = product.productId;
        break;
      }
    }
  }
  if (spec.vendorId < 1 || spec.vendorId > 0xFFFF) return "the vendor id must be between 1 and 0xffff";
  if (spec.productId < 1 || spec.productId > 0xFFFF) return "the product id must be between 1 and 0xffff";
  if (!IsPlainText(spec.productName) || !IsPlainText(spec.serialNumber)) {
    return "a product name or serial number must have at most 127 characters and no control characters";
  }
  if (spec.topUsagePage < 0 || spec.topUsagePage > 0xFFFF || spec.topUsage < 0 || spec.topUsage > 0xFFFF) {
    return "the top-level usage page and usage must be between 0 and 0xffff";
  }
  if (spec.usages.size() > 256) return "a device has at most 256 usages";
  for (const auto& usage : spec.usages) {
    const std::string which = Hex4(usage.usagePage) + "/" + Hex4(usage.usage);
    if (usage.usagePage < 0 || usage.usagePage > 0xFFFF || usage.usage < 0 || usage.usage > 0xFFFF) {
      return "the usage " + which + " is outside 0..0xffff";
    }
    if (usage.kind < HidReport_Input || usage.kind > HidReport_Feature) {
      return "the usage " + which + " must be in an input, output or feature report";
    }
    if (usage.reportId < 1 || usage.reportId > 255) return "the report id of the usage " + which + " must be 1..255";
    if (usage.size != 1 && usage.size != 2 && usage.size != 4) return "the usage " + which + " has 1, 2 or 4 bytes";
    // Byte 0 is the report id, so usages start at offset 1. A 4-byte usage at offset 124 ends
    // exactly at 128 and passes; at 125 it is refused.
    if (usage.offset < 1 || usage.offset + usage.size > kMaxReportBytes || usage.reportLength < 0 ||
        usage.reportLength > kMaxReportBytes) {
      return "the usage " + which + " must lie inside a report of at most 128 bytes";
    }
    // The usage also counts itself, so 1 is the normal result. The same page and usage may appear
    // once in each report kind.
    int duplicates = 0;
    for (const auto& other : spec.usages) {
      duplicates += other.usagePage == usage.usagePage && other.usage == usage.usage && other.kind == usage.kind;
    }
    if (duplicates > 1) return "the usage " + which + " is given twice for one report kind";
  }
  std::string& guid = spec.interfaceClass;
  std::transform(guid.begin(), guid.end(), guid.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  // The HID class is kept as an empty string, so HidDevicePath and InterfaceList need a single
  // test to tell it from other classes.
  if (guid == Velmora::Platform::kHidInterfaceClass) guid.clear();
  // 36 characters plus two braces. The size test comes first, so front() and back() are not
  // reached on an empty string.
  const bool guidShape = guid.size() == 38 && guid.front() == '{' && guid.back() == '}' &&
                         std::all_of(guid.begin() + 1, guid.end() - 1, [](char c) {
                           return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                         });
  if (!guid.empty() && !guidShape) return "an interface class is a GUID in braces, not \"" + guid + "\"";
  // InterfaceList converts the state to unsigned, where a negative value would turn into a huge
  // one.
  if (spec.installState < 0) return "the install state must not be negative";
  if (spec.headsetProductId != 0) {
    const Velmora::ProductInfo* adapter = Velmora::FindProduct(spec.productId);
    if (adapter == nullptr || KindFor(*adapter) != DeviceKind::BluetoothAdapter) {
      return "only a Bluetooth adapter or base carries a connected headset";
    }
  }
  return {};
}

// Vendor and product id are copied out of the spec because Return may give the unit another
// product id later. A missing serial number is made from the next instance number, 7 giving
// HID00000007. That number advances only in AttachHidUnit, so units created without attaching in
// between would share a serial number.
HidUnitPtr NewHidUnit(const HidDeviceSpec& spec) {
  auto unit = std::make_shared<HidUnit>();
  unit->spec = spec;
  unit->vendorId = spec.vendorId;
  unit->productId = spec.productId;
  unit->serial = spec.serialNumber;
  if (unit->serial.empty()) {
    char text[32];
    std::snprintf(text, sizeof text, "HID%08d", TheWorld().nextHidInstance);
    unit->serial = text;
  }
  return unit;
}

// The serial digest (32-bit FNV-1a, cut to 28 bits for seven hex digits) stays the same when a
// unit returns, while the instance part changes. Instance 5 appears as 0005; since 16 bits are
// kept, 65536 appears as 0000 again, and AttachHidUnit has to check for clashes.
std::u16string HidDevicePath(const HidUnit& unit) {
  // The instance part mimics the bus's: a digest of the serial number and the appearance number.
  std::uint32_t digest = 2166136261u;
  for (unsigned char c : unit.serial) digest = (digest ^ c) * 16777619u;
  char text[160];
  const char* prefix = unit.spec.interfaceClass.empty() ? "hid" : "usb";
  const std::string guid =
      unit.spec.interfaceClass.empty() ? Velmora::Platform::kHidInterfaceClass : unit.spec.interfaceClass;
  std::snprintf(text, sizeof text, "\\\\?\\%s#vid_%04x&pid_%04x#8&%07x&0&%04x#%s", prefix,
                static_cast<unsigned>(unit.vendorId), static_cast<unsigned>(unit.productId),
                static_cast<unsigned>(digest & 0xFFFFFFF), static_cast<unsigned>(unit.instance & 0xFFFF),
                guid.c_str());
  return U16(text);
}

// Covers full devices first, then bare interfaces. Devices that have left are not searched, and a
// path without a match gives null.
DevicePtr FindAnyDevice(const std::u16string& path) {
  if (DevicePtr found = TheWorld().Find(path)) return found;
  for (const auto& device : TheWorld().interfaces) {
    if (device->path == path) return device;
  }
  return nullptr;
}

// Plugs a new or returning unit in under a fresh path; ModelMutex must be held. The instance
// number is used up even if attaching then fails, in which case the error text is returned and the
// path argument is not set.
std::string AttachHidUnit(const HidUnitPtr& unit, std::u16string* path) {
  World& world = TheWorld();
  ComputeCaps(*unit);
  std::u16string devicePath;
  // Departed paths are avoided as well, because they are the keys by which Return and Remove find
  // their units.
  do {
    unit->instance = world.nextHidInstance++;
    devicePath = HidDevicePath(*unit);
  } while (FindAnyDevice(devicePath) != nullptr || world.departed.count(devicePath) != 0);

  DevicePtr device;
  // Decided from the unit's current product id, not the spec's, so a unit that returns with
  // another id can change between full device and bare interface.
  if (IsFullDevice(unit->vendorId, unit->productId)) {
    const Velmora::ProductInfo& product = *Velmora::FindProduct(unit->productId);
    DeviceSpec spec;
    spec.kind = KindFor(product);
    spec.path = U8(devicePath);
    spec.productId = unit->productId;
    spec.productName = unit->spec.productName;
    spec.serialNumber = unit->serial;
    spec.headsetProductId = unit->spec.headsetProductId;
    spec.headsetName = unit->spec.headsetName;
    std::u16string attached;
    const std::string error = AttachDevice(spec, &attached);
    if (!error.empty()) return error;
    device = world.Find(attached);
    device->vendorId = unit->vendorId;
    // Set before the list is published at the end, which takes the interface class and install
    // state from the unit.
    device->hid = unit;
  } else {
    device = std::make_shared<SimDevice>(DeviceKind::UsbHeadset, BareProduct(unit->productId), devicePath);
    device->bare = true;
    device->vendorId = unit->vendorId;
    device->hid = unit;
    device->productName = unit->spec.productName.empty() ? u"HID device" : U16(unit->spec.productName);
    device->serialNumber = U16(unit->serial);
    world.interfaces.push_back(device);
  }
  unit->path = U8(devicePath);
  if (unit->ota != nullptr) ApplyOtaDeviceData(*device, *unit->ota);
  if (unit->csrHid != nullptr && !device->bare) ApplyCsrHidDeviceData(*device, *unit->csrHid);
  if (SimRuntime* runtime = RunningRuntime()) {
    if (device->bare) {
      // A full device's arrival goes out with its attachment.
      PostToSinks(device, runtime->genericDeviceSinks, [device](IGenericDeviceCallback* sink) {
        IDevice* reference;
        {
          ModelLock lock(ModelMutex());
          // Each sink gets a counted reference of its own, taken when the notification runs. The
          // lock covers just that step and is released before the sink is called; the captured
          // pointer keeps the device alive until then.
          reference = device->HandOut();
        }
        sink->onDeviceArrived(reference, device->path.c_str());
      });
    }
  }
  JournalAdd("hid-attached " + U8(devicePath));
  PublishDeviceInterfaces();
  *path = devicePath;
  return {};
}

// Requires ModelMutex and a pointer the caller itself holds. A reference to the element inside
// world.interfaces would not do, as that element is erased here while the device is still needed
// below.
std::string LeaveHid(const DevicePtr& device) {
  World& world = TheWorld();
  if (device->hid == nullptr) return "the device " + Quoted(device->path) + " is not a HID device";
  if (device->bare) {
    device->attached = false;
    device->opened = false;
    world.interfaces.erase(std::remove(world.interfaces.begin(), world.interfaces.end(), device),
                           world.interfaces.end());
    if (SimRuntime* runtime = RunningRuntime()) {
      PostToSinks(device, runtime->genericDeviceSinks,
                  [device](IGenericDeviceCallback* sink) { sink->onDeviceDeparted(device->path.c_str()); });
    }
  } else {
    DetachDevice(device);
  }
  // The unit is kept, not the device: Return builds a new device around it, so stored reports, the
  // fault script and its step count survive the absence.
  world.departed[device->path] = device->hid;
  JournalAdd("hid-left " + U8(device->path));
  PublishDeviceInterfaces();
  return {};
}

// Needs ModelMutex, since it reads the world. A failure is logged and not passed on, so the attach
// or departure that led here still counts as done.
void PublishDeviceInterfaces() {
  if (!g_publishing) return;
  std::string error;
  if (!Velmora::Platform::PublishDeviceInterfaces(InterfaceList(), &error)) {
    VLM_LOG_ERROR("the device-interface list was not published: " << error);
  }
}

// ---- the control face ----

namespace {

ControlResult From(const std::string& error) {
  return error.empty() ? ControlResult::Ok() : ControlResult::Fail(error);
}

// The scripting side of the simulation. Methods take ModelMutex before they touch the world and
// turn the error texts of the functions above into results.
class SimHidControl final : public HidControl {
 public:
  ControlResult AttachHid(const HidDeviceSpec& given, std::string* path) override {
    // Checking fills in defaults, so it works on a copy of the caller's spec. It needs no lock
    // because it does not read the world.
    HidDeviceSpec spec = given;
    const std::string error = CheckHidSpec(spec);
    if (!error.empty()) return ControlResult::Fail(error);
    ModelLock lock(ModelMutex());
    HidUnitPtr unit = NewHidUnit(spec);
    std::u16string attached;
    const std::string attachError = AttachHidUnit(unit, &attached);
    if (attachError.empty() && path != nullptr) *path = U8(attached);
    return From(attachError);
  }

  ControlResult Leave(const std::string& path) override {
    ModelLock lock(ModelMutex());
    DevicePtr device = FindAnyDevice(U16(path));
    if (device == nullptr) return ControlResult::Fail("no device with the path " + Quoted(U16(path)) + " is attached");
    return From(LeaveHid(device));
  }

  // Brings a departed unit back under a new path; product id 0 keeps the one it had.
  ControlResult Return(const std::string& path, int productId, std::string* newPath) override {
    if (productId < 0 || productId > 0xFFFF) return ControlResult::Fail("the product id must be between 1 and 0xffff");
    ModelLock lock(ModelMutex());
    World& world = TheWorld();
    const auto found = world.departed.find(U16(path));
    if (found == world.departed.end()) {
      return ControlResult::Fail("no HID device left with the path " + Quoted(U16(path)));
    }
    HidUnitPtr unit = found->second;
    const int previous = unit->productId;
    if (productId != 0) unit->productId = productId;
    std::u16string attached;
    const std::string error = AttachHidUnit(unit, &attached);
    if (!error.empty()) {
      // A failed return leaves the unit as it was, still departed and under its former product id,
      // so it can be tried again.
      unit->productId = previous;
      return ControlResult::Fail(error);
    }
    // Erased only after attaching, so the old path is still taken while the new one is chosen. The
    // iterator stays valid because attaching does not erase from the map.
    world.departed.erase(found);
    if (newPath != nullptr) *newPath = U8(attached);
    return ControlResult::Ok();
  }

  // Forgets a device for good. One that is still plugged in leaves in the usual way first, and the
  // departed record this creates is then erased, so Return can no longer find it.
  ControlResult Remove(const std::string& path) override {
    ModelLock lock(ModelMutex());
    World& world = TheWorld();
    if (world.departed.erase(U16(path)) != 0) return ControlResult::Ok();
    DevicePtr device = FindAnyDevice(U16(path));
    if (device == nullptr || device->hid == nullptr) {
      return ControlResult::Fail("no HID device with the path " + Quoted(U16(path)));
    }
    const std::string error = LeaveHid(device);
    world.departed.erase(device->path);
    return From(error);
  }

  ControlResult SendInput(const std::string& path, const std::vector<std::uint8_t>& report) override {
    if (report.empty() || report.size() > static_cast<std::size_t>(kMaxReportBytes)) {
      return ControlResult::Fail("an input report has 1 to 128 bytes");
    }
    ModelLock lock(ModelMutex());
    DevicePtr device = FindAnyDevice(U16(path));
    if (device == nullptr || device->hid == nullptr) {
      return ControlResult::Fail("no HID device with the path " + Quoted(U16(path)) + " is attached");
    }
    if (device->hid->ReportLength(HidReport_Input, report[0]) == 0) {
      return ControlResult::Fail("the device has no input report with the id " + std::to_string(report[0]));
    }
    std::vector<std::uint8_t>& stored = device->hid->Stored(HidReport_Input, report[0]);
    // Overwrites just the bytes given: 3 bytes for an 8-byte report leave the other 5 at their
    // earlier values. Bytes beyond the declared length are not stored, though the sinks still
    // receive them.
    std::copy_n(report.begin(), std::min(report.size(), stored.size()), stored.begin());
    DeviceDataReport record{};
    record.length = static_cast<std::int32_t>(report.size());
    std::copy(report.begin(), report.end(), record.data);
    SetField(record.devicePath, device->path);
    PostToSinks(device, device->dataSinks, [record](IDeviceCallback* sink) { sink->onDataReceived(record); });
    return ControlResult::Ok();
  }

  ControlResult SetUsageValue(const std::string& path, int usagePage, int usage, int value) override {
    ModelLock lock(ModelMutex());
    DevicePtr device = FindAnyDevice(U16(path));
    if (device == nullptr || device->hid == nullptr) {
      return ControlResult::Fail("no HID device with the path " + Quoted(U16(path)) + " is attached");
    }
    // Feature reports are tried before input reports, and the first match alone is changed. The
    // new value is written quietly: no sink is told and no step is counted.
    for (int kind : {HidReport_Feature, HidReport_Input}) {
      if (const HidUsageSpec* spec = device->hid->Find(usagePage, usage, kind)) {
        WriteUsage(*spec, device->hid->Stored(kind, spec->reportId), value);
        return ControlResult::Ok();
      }
    }
    return ControlResult::Fail("the device has no input or feature usage " + Hex4(usagePage) + "/" + Hex4(usage));
  }

  ControlResult SetFault(const std::string& path, const HidFault& fault) override {
    if (fault.at < 1 || fault.count < 1) return ControlResult::Fail("a fault acts at step 1 or later, at least once");
    ModelLock lock(ModelMutex());
    HidUnitPtr unit;
    if (DevicePtr device = FindAnyDevice(U16(path))) unit = device->hid;
    // A departed unit can be given a fault too, which then acts once it has returned. An attached
    // device with the same path takes precedence.
    const auto departed = TheWorld().departed.find(U16(path));
    if (unit == nullptr && departed != TheWorld().departed.end()) unit = departed->second;
    if (unit == nullptr) return ControlResult::Fail("no HID device with the path " + Quoted(U16(path)));
    unit->fault = fault;
    // Restarts the count, so a fault at step 1 hits the very next exchange.
    unit->steps = 0;
    return ControlResult::Ok();
  }

  std::vector<HidInterfaceInfo> Interfaces() override {
    ModelLock lock(ModelMutex());
    std::vector<HidInterfaceInfo> list;
    // Uses the same source as the published list, but answers whether or not the runtime is
    // running.
    for (const auto& entry : InterfaceList()) {
      HidInterfaceInfo info;
      info.path = U8(entry.path);
      info.interfaceClass = entry.interfaceClass;
      info.installState = static_cast<int>(entry.installState);
      info.vendorId = entry.vendorId;
      info.productId = entry.productId;
      info.productName = U8(entry.product);
      const DevicePtr device = FindAnyDevice(entry.path);
      info.fullDevice = device != nullptr && !device->bare;
      list.push_back(std::move(info));
    }
    return list;
  }
};

}  // namespace

}  // namespace TrilloSim

extern "C" TrilloSim::HidControl* TrilloSimHid() {
  // Created on first use and not deleted, so the pointer stays valid for behaviours and callers
  // until the process ends.
  static TrilloSim::SimHidControl* control = new TrilloSim::SimHidControl;
  return control;
}
