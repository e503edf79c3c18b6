/*
 * Downloads an image file into a device over its HID pipe or, for the component named "setid",
 * writes an identifier through the device's host command instead. DoUpdateThread drives the
 * firmware path in a fixed order: load the image, attach, enter DFU mode, send the blocks, reset,
 * wait for the device to return, compare its version. Commands and blocks go out in outputReport;
 * onDataReceived stores the answer in receivedReport under a lock and then raises responseFlag.
 * The sending side clears that flag before it writes, waits for it, and compares the answer with
 * the outputReport it still holds, so that buffer must not change in between.
 */
#include "TiChipDfu.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "firmware/DevicePath.h"
#include "firmware/FWUEvents.h"
#include "firmware/UpdateFile.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/Log.h"
#include "foundation/Products.h"
#include "platform/DeviceInterfaces.h"
#include "platform/Text.h"
#include "trillo/HostCommand.h"

namespace {

using namespace Velmora::Dfu;
using Velmora::kLogExtra;
using Velmora::Platform::ToUtf8;

constexpr const char16_t* kSetIdComponent = u"setid";
constexpr std::u16string_view kSetIdStartedText = u"SEtID update succeeded.";
constexpr std::u16string_view kSetIdCompletedText = u"SetID update succeeded.";
constexpr std::uint16_t kDefaultLanguage = 0x409;

// The wait for the answer to one command, and below it the wait for the answer to one data block.
constexpr int kCommandTimeoutMs = 30000;
constexpr int kBlockTimeoutMs = 10000;
// A 5 second pause follows each failed try, so the tries add up to 60 seconds of pauses to the
// first wait.
constexpr int kReenumerationTries = 12;

// Pipe usages of the device check and of the pipe itself.
constexpr int kCheckUsagePage = 0xFFA0;
constexpr int kCheckUsage = 0xB4;
// Compared with the caps usage in IsValidDevice: only at this value does the product in question
// have to show the check usage above.
constexpr std::uint16_t kCheckCapsValue = 12;

// Gives neither a prefix nor leading zeros: 0x0215 becomes "215". checkComponentVersion reads that
// text back as a decimal number.
std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Stops at the first zero or at the capacity, so a field filled to its end without a terminator is
// not read past.
std::u16string FieldText(const char16_t* field, std::size_t capacity) {
  std::size_t length = 0;
  while (length < capacity && field[length] != 0) ++length;
  return std::u16string(field, length);
}

// The component kind of IDeviceExtendedInfo::getComponentVersion; 0 for other names.
std::uint8_t ComponentKindOf(const std::u16string& name) {
  // Names must match exactly, case included. A result of 0 makes checkComponentVersion accept the
  // update without a comparison.
  if (name == u"usb") return Component_Usb;
  if (name == u"bootloader") return Component_Bootloader;
  if (name == u"tuning") return Component_Tuning;
  if (name == u"tuningpackage") return Component_TuningPackage;
  if (name == u"lang") return Component_Language;
  return 0;
}

// The leading decimal digits of a text (blanks before them skipped); 0 when there are none.
std::uint32_t LeadingDecimal(std::u16string_view text) {
  std::size_t at = 0;
  while (at < text.size() && (text[at] == u' ' || text[at] == u'\t')) ++at;
  std::uint32_t value = 0;
  for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) {
    // Held at 0xFFFFFFF, so the next step reaches at most 2684354559 and cannot wrap 32 bits
    // however many digits follow.
    value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(text[at] - u'0'), 0xFFFFFFF);
  }
  return value;
}

// A number in C notation (decimal, 0x hexadecimal, leading-0 octal), the whole text; false when it
// is not one or does not fit 32 bits.
bool ParseCNumber(const std::string& text, unsigned long* value) {
  // Signs are refused up front because strtoul would take "-1" and return it negated as a large
  // unsigned value.
  if (text.empty() || text.find_first_of("+-") != std::string::npos) return false;
  // strtoul sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  *value = std::strtoul(text.c_str(), &end, 0);
  // The end test refuses trailing text such as "12x". Where unsigned long has 32 bits errno
  // catches a number that is too large, where it has 64 the last comparison does. "0x409" and
  // "1033" give the same value.
  return errno == 0 && end != nullptr && *end == 0 && *value <= 0xFFFFFFFFul;
}

// The parts of a SetID text between "." characters, empty parts dropped.
std::vector<std::u16string> SetIdParts(const std::u16string& text) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : text) {
    if (c == u'.') {
      // Dropping empty parts means "1..2.3.4" still yields the four parts that PerformSetIDUpdate
      // asks for.
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// The leading hexadecimal digits of a part; 0 when it has none.
std::uint32_t HexPart(const std::u16string& part) {
  std::uint32_t value = 0;
  for (char16_t c : part) {
    int digit = -1;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    // Ends at the first other character: "1Fz" gives 0x1F.
    if (digit < 0) break;
    // The shift binds before the "or". Beyond eight digits the oldest fall off the top, so
    // "123456789" gives 0x23456789.
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

void DumpBuffer(const std::string& prefix, const std::uint8_t* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string line = prefix;
  // Three characters for each byte and one for the closing dot, so the line grows without
  // reallocating.
  line.reserve(prefix.size() + length * 3 + 1);
  for (std::size_t i = 0; i < length; ++i) {
    line += kDigits[bytes[i] >> 4];
    line += kDigits[bytes[i] & 15];
    line += ' ';
  }
  line += '.';
  Velmora::LogInfo(line.c_str(), "dump_buffer", kLogExtra);
}

// A report object of the device's HID interface, released when it goes.
class ReportObject {
 public:
  // A null device, failed attributes or a failed creation all leave m_report null, so users must
  // test get() before they call through it.
  ReportObject(IDevice* device, int kind) {
    IDeviceAttributes* attributes = nullptr;
    if (device != nullptr && device->getDeviceAttributes(&attributes) == 0 && attributes != nullptr) {
      m_report = attributes->createReport(kind);
    }
  }
  ~ReportObject() {
    if (m_report != nullptr) m_report->release();
  }
  // A copy would release the same report a second time.
  ReportObject(const ReportObject&) = delete;
  ReportObject& operator=(const ReportObject&) = delete;
  IHidReport* get() const { return m_report; }

 private:
  IHidReport* m_report = nullptr;
};

}  // namespace

// Null arguments become empty texts and product id 0. With that id
// find_and_attach_to_expected_device matches nothing, so an update without info cannot find its
// device after the reset. The fixed-size fields of info are copied into strings here, so info is
// not needed later.
TiChipDfu::TiChipDfu(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
                     const DfuDeviceInfo* info)
    : devicePath(devicePath != nullptr ? devicePath : u""),
      updateFile(updateFile != nullptr ? updateFile : u""),
      deviceManager(deviceManager),
      productId(info != nullptr ? info->productId : 0),
      componentName(info != nullptr ? FieldText(info->componentName, kDfuComponentNameLength) : u""),
      versionText(info != nullptr ? FieldText(info->versionText, kDfuVersionTextLength) : u"") {
  VLM_TRACE_SCOPE();
}

TiChipDfu::~TiChipDfu() {
  VLM_TRACE_SCOPE();
  // Reached with a device when a run did not detach it, as after PerformSetIDUpdate, which leaves
  // its device in place. The callback is withdrawn before the release so that the device does not
  // call into a destroyed handler.
  if (device != nullptr) {
    device->unregisterCallback(this);
    device->release();
    device = nullptr;
  }
}

void TiChipDfu::DoUpdateThread() {
  VLM_TRACE_SCOPE();
  Velmora::LogDebug(("TiChipDfu: Started with file: " + ToUtf8(updateFile)).c_str(), "TiChipDfu::DoUpdateThread",
                    kLogExtra);
  // Tested first because the steps below call through deviceManager without a test of their own.
  if (deviceManager == nullptr) return report_error("Device Manager is empty.");
  // This path needs no update file, so it branches off before the file is looked at.
  if (componentName == kSetIdComponent) {
    notify(StartedEvent(0, 0, u"", u"", kSetIdStartedText));
    if (PerformSetIDUpdate() != 0) return report_error("SetID setting failed.");
    notify(CompletedEvent(kSetIdCompletedText));
    return;
  }
  // The file is read and its header parsed before the device is touched: a bad file fails while
  // the device still runs its old firmware.
  if (!process_firmware_file()) return report_error("Process firmware file is failed.");
  if (!attach_device(devicePath)) return report_error("Could not attach to device.");
  if (!IsValidDevice()) {
    detach_device();
    return report_error("Device doesn't support DFU");
  }
  {
    const Velmora::DeviceDecorator decorated(device);
    // Sent only once the device is attached and accepted, since the event takes its ids and name
    // from it. Earlier failures therefore send a failed event with no started event before it.
    notify(StartedEvent(device->getProductId(), device->getVendorId(), decorated.getProductName(), updateFile));
  }
  if (!switch_to_dfu()) {
    detach_device();
    return report_error("Failed to switch to DFU mode.");
  }
  if (!write_firmware()) {
    detach_device();
    return report_error("Write firmware failed.");
  }
  if (!reset_device()) {
    detach_device();
    return report_error("Reset device failed.");
  }
  // The reset makes the device go away and return, perhaps under another path, so the old object
  // is given up and the device is searched for anew.
  detach_device();
  if (!wait_and_attach_to_device()) {
    // A requested stop ends the thread without a failed event; only a device that stayed away is
    // reported.
    if (StopRequested()) return;
    return report_error("Device failed to be restored after DFU");
  }
  // Attaching only proved that the device is back. checkComponentVersion gets a device object of
  // its own after the pause.
  detach_device();
  if (!Pause(std::chrono::seconds(5))) return;
  if (checkComponentVersion()) {
    Velmora::LogDebug("TiChipDfu: Successfully finished", "TiChipDfu::DoUpdateThread", kLogExtra);
    notify(CompletedEvent(kFirmwareUpdateSucceededText));
  } else {
    Velmora::LogError("TiChipDfu: Version check failed", "TiChipDfu::DoUpdateThread", kLogExtra);
    report_error("Version check failed");
  }
}

void TiChipDfu::report_error(const std::string& reason) {
  const std::string message = "Firmware update failed: " + reason;
  Velmora::LogError(("TiChipDfu: " + message).c_str(), "TiChipDfu::report_error", kLogExtra);
  notify(FailedEvent(Velmora::Platform::ToUtf16(message)));
}

// Returns 0 on success, the code of the call that failed, or 1 where a call gave no code of its
// own, such as a missing interface or a malformed text.
std::int32_t TiChipDfu::PerformSetIDUpdate() {
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "TiChipDfu::PerformSetIDUpdate";
  Velmora::LogInfo("Setting SetID", kWhere, kLogExtra);
  // Drops a device held from before, so that getDevice does not overwrite the only pointer to it.
  detach_device();
  const int found = deviceManager->getDevice(devicePath.c_str(), &device);
  if (found != 0 || device == nullptr) {
    // A failed call may still have filled the pointer, so it is released before being cleared.
    if (device != nullptr) device->release();
    device = nullptr;
    Velmora::LogError("Failed to get device", kWhere, kLogExtra);
    return found != 0 ? found : 1;
  }
  device->isAttached();
  device->open();
  IHostCommand* host = nullptr;
  const int hostResult = device->getHostCommand(&host);
  if (hostResult != 0 || host == nullptr) {
    Velmora::LogError("Failed to get Host command", kWhere, kLogExtra);
    return hostResult != 0 ? hostResult : 1;
  }
  auto* info = dynamic_cast<IDeviceExtendedInfo*>(host);
  if (info == nullptr) {
    Velmora::LogError("Failed to cast to Extended info.", kWhere, kLogExtra);
    return 1;
  }
  const std::vector<std::u16string> parts = SetIdParts(versionText);
  // Tested before writing is enabled, so a malformed text changes nothing on the device.
  if (parts.size() != 4) {
    Velmora::LogError("Failed to get setID components.", kWhere, kLogExtra);
    return 1;
  }
  // Once this succeeds, both ways out below call enableSetIDWrite(0); a new early return in
  // between must do so too.
  const int enabled = info->enableSetIDWrite(1);
  if (enabled != 0) {
    Velmora::LogError("Failed to enable Write SetID,", kWhere, kLogExtra);
    return enabled;
  }
  const std::string text = ToUtf8(versionText);
  Velmora::LogInfo(("Attempting to write SetID: [" + text + "] to the device.").c_str(), kWhere, kLogExtra);
  // The parts are hexadecimal and keep their order: "1A.2.3.10" passes 0x1A, 2, 3 and 0x10.
  const int written = info->setSetID(HexPart(parts[0]), HexPart(parts[1]), HexPart(parts[2]), HexPart(parts[3]));
  if (written != 0) {
    Velmora::LogError("Failed to set setID.", kWhere, kLogExtra);
    // The write stays allowed no longer than this update needs it.
    if (info->enableSetIDWrite(0) != 0) Velmora::LogError("Failed to disable Write SetID,", kWhere, kLogExtra);
    // The write's own code is returned, even if turning the permission off failed as well.
    return written;
  }
  Velmora::LogInfo(("Successfully wrote SetID: [" + text + "] to the device.").c_str(), kWhere, kLogExtra);
  const int disabled = info->enableSetIDWrite(0);
  // Counts as a failed update although the SetID has been written, because the device would still
  // accept writes.
  if (disabled != 0) {
    Velmora::LogError("Failed to disable Write SetID,", kWhere, kLogExtra);
    return disabled;
  }
  Velmora::LogDebug("TiChipDfu: Successfully finished", kWhere, kLogExtra);
  return 0;
}

// Detaches first, so on failure no device is attached, not even the earlier one. On success
// `device` takes over the reference from getDevice, and detach_device gives it back.
bool TiChipDfu::attach_device(const std::u16string& path) {
  VLM_TRACE_SCOPE();
  detach_device();
  IDevice* found = nullptr;
  if (deviceManager->getDevice(path.c_str(), &found) != 0) {
    if (found != nullptr) found->release();
    return false;
  }
  if (found == nullptr) return false;
  // Registered before the open, so reports that start with the open already have a receiver.
  found->registerCallback(this);
  found->open();
  device = found;
  return true;
}

void TiChipDfu::detach_device() {
  VLM_TRACE_SCOPE();
  // Makes a second call harmless, so callers may detach without knowing whether a device is held.
  if (device == nullptr) return;
  device->unregisterCallback(this);
  device->close();
  device->release();
  device = nullptr;
}

bool TiChipDfu::IsValidDevice() {
  VLM_TRACE_SCOPE();
  if (device == nullptr) return false;
  const int product = device->getProductId();
  IDeviceAttributes* attributes = nullptr;
  if (device->getDeviceAttributes(&attributes) != 0 || attributes == nullptr) return false;
  const HidCaps* caps = attributes->getCaps();
  if (caps == nullptr) return false;
  // Only this product with this caps usage has to prove itself, by findUsage returning 0. Any
  // other device passes once its attributes and caps can be read.
  if (product == Velmora::kTiChipUsageCheckProductId && caps->usage == kCheckCapsValue) {
    return attributes->findUsage(kCheckUsagePage, kCheckUsage, 0) == 0;
  }
  return true;
}

bool TiChipDfu::wait_and_attach_to_device() {
  VLM_TRACE_SCOPE();
  // A bootloader update gets a longer first wait. With the tries after it, the pauses reach 120
  // seconds for a bootloader and 70 for other components.
  if (!Pause(std::chrono::seconds(componentName == u"bootloader" ? 60 : 10))) return false;
  for (int attempt = 0; attempt < kReenumerationTries; ++attempt) {
    if (find_and_attach_to_expected_device()) {
      Velmora::LogDebug("TiChipDfu: Device successfully reenumerated after restart",
                        "TiChipDfu::wait_and_attach_to_device", kLogExtra);
      return true;
    }
    // A false result here also means the wait was cut short; DoUpdateThread tells the two apart
    // with StopRequested.
    if (!Pause(std::chrono::seconds(5))) return false;
  }
  return false;
}

bool TiChipDfu::find_and_attach_to_expected_device() {
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "TiChipDfu::find_and_attach_to_expected_device";
  Velmora::LogDebug("TiChipDfu: Looking for Caskel device", kWhere, kLogExtra);
  // The device comes back under the vendor it had: another maker's device with the same product id
  // is never taken for it.
  const std::uint16_t vendor = IdsOfDevicePath(devicePath).vendorId;
  for (const auto& entry : Velmora::Platform::ListDeviceInterfaces(Velmora::Platform::kHidInterfaceClass)) {
    const DevicePathIds ids = IdsOfDevicePath(entry.path);
    // Product id 0 stands for "not known" and must not match an interface whose path gives no id
    // either.
    if (ids.productId != productId || productId == 0) continue;
    // If the original path yields no vendor id, the two vendor ids named here are accepted
    // instead.
    const bool ourVendor = vendor != 0 ? ids.vendorId == vendor
                                       : ids.vendorId == VLM_USB_VENDOR_ID || ids.vendorId == PARTNER_USB_VENDOR_ID;
    // An interface that cannot be attached is passed over, and the next one with the same ids gets
    // its turn.
    if (!ourVendor || !attach_device(entry.path)) continue;
    if (Velmora::IsInProductGroup(Velmora::ProductGroup::TiChipChecked, ids.productId) && !IsValidDevice()) {
      detach_device();
      // Ends this search rather than trying further interfaces; wait_and_attach_to_device searches
      // again after its pause.
      return false;
    }
    // Kept for checkComponentVersion; devicePath itself stays as the update began.
    reattachedPath = entry.path;
    return true;
  }
  return false;
}

// A version that cannot be asked for (no host command, no extended info, an unknown component
// name, or a device that does not support the query) counts as a pass. A device that cannot be
// got, a failed read and a different version count as failures.
bool TiChipDfu::checkComponentVersion() {
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "TiChipDfu::checkComponentVersion";
  // The device as it came back: its path may differ from the one the update began with.
  const std::u16string& path = reattachedPath.empty() ? devicePath : reattachedPath;
  IDevice* checked = nullptr;
  if (deviceManager->getDevice(path.c_str(), &checked) != 0 || checked == nullptr) {
    if (checked != nullptr) checked->release();
    Velmora::LogError("Failed to get device when checking version.", kWhere, kLogExtra);
    return false;
  }
  // The returns below do not release `checked` themselves; that is left to this object.
  const Velmora::OwnedDeviceDecorator owned(checked);
  checked->open();
  IHostCommand* host = nullptr;
  if (checked->getHostCommand(&host) != 0 || host == nullptr) {
    Velmora::LogError("Failed to get Host command; the version is not checked", kWhere, kLogExtra);
    return true;
  }
  auto* info = dynamic_cast<IDeviceExtendedInfo*>(host);
  if (info == nullptr) {
    Velmora::LogError("Failed to cast to Extended info.; the version is not checked", kWhere, kLogExtra);
    return true;
  }
  const std::uint32_t expected = LeadingDecimal(versionText);
  std::uint8_t kind = ComponentKindOf(componentName);
  if (kind == 0) return true;
  std::uint16_t version = 0;
  std::uint32_t value = 0;
  const int result = info->getComponentVersion(&kind, &version, &value);
  // Must come before the general test, which would turn a device that lacks the query into a
  // failed update.
  if (result == kTrilloNotSupported) {
    Velmora::LogError("The device does not report the component's version; the version is not checked", kWhere,
                      kLogExtra);
    return true;
  }
  if (result != 0) {
    Velmora::LogError(("The component's version could not be read (" + std::to_string(result) + ")").c_str(), kWhere,
                      kLogExtra);
    return false;
  }
  // The device's version written in hexadecimal reads as the decimal version text: 0x0215 is 215.
  const std::uint16_t shown = static_cast<std::uint16_t>(LeadingDecimal(Velmora::Platform::ToUtf16(Hex(version))));
  Velmora::LogDebug(("TiChipDfu: Component version: 0x" + Hex(version) + ", expected: " + std::to_string(expected)).c_str(),
                    kWhere, kLogExtra);
  // Four hexadecimal digits read as decimal give at most 9999, so the cast to 16 bits above loses
  // nothing.
  return shown == expected;
}

// Only logs the arrival and releases the reference it was handed. The return after a reset is
// found by the polling in wait_and_attach_to_device, not here.
void TiChipDfu::onDeviceAdded(IDevice* added, const char16_t* path) {
  if (added == nullptr) return;
  Velmora::LogDebug(("Device added: " + ToUtf8(path != nullptr ? path : u"")).c_str(), "TiChipDfu::onDeviceAdded",
                    kLogExtra);
  added->release();
}

// Narrows the package's files by the language parameter. A readable number keeps the packs of that
// language and all files that are not language packs. An unreadable one keeps only the first file.
// With no parameter the first two files stay and later language packs go.
void TiChipDfu::DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) {
  constexpr const char* kWhere = "TiChipDfu::DFUFileDescriptorFilter";
  try {
    // Leaves at least one file for the rest, which makes the begin() + 1 below valid.
    if (files.empty()) return;
    // The device's language (not used to choose: the package's parameter does).
    std::uint16_t language = kDefaultLanguage;
    IDevice* asked = nullptr;
    if (deviceManager != nullptr && deviceManager->getDevice(devicePath.c_str(), &asked) == 0 && asked != nullptr) {
      const Velmora::OwnedDeviceDecorator owned(asked);
      IHostCommand* host = nullptr;
      if (asked->getHostCommand(&host) == 0 && host != nullptr) {
        if (auto* settings = dynamic_cast<IDeviceSettingsExt*>(host)) settings->getLanguage(&language);
      }
    } else if (asked != nullptr) {
      asked->release();
    }
    const auto parameter = std::find_if(params.begin(), params.end(), [](const DfuParameter& p) {
      return FieldText(p.name, kDfuParameterNameLength) == kDfuParamLang;
    });
    unsigned long wanted = 0;
    bool haveWanted = false;
    if (parameter != params.end()) {
      std::string value;
      for (char16_t c : FieldText(parameter->value, kDfuParameterValueLength)) value += static_cast<char>(c & 0xFF);
      haveWanted = ParseCNumber(value, &wanted);
      if (!haveWanted) {
        Velmora::LogError(("TiChipDfu: dfuparamLang is not a number: " + value + "; the first file is taken").c_str(),
                          kWhere, kLogExtra);
        files.erase(files.begin() + 1, files.end());
        return;
      }
    }
    if (haveWanted) {
      // Only the low 16 bits are compared: 0x10409 selects language 0x409.
      const auto keep = static_cast<std::int32_t>(wanted & 0xFFFF);
      files.erase(std::remove_if(files.begin(), files.end(),
                                 [keep](const FileDescriptor& file) {
                                   return IsDfuLanguagePack(file.componentType) && file.languageId != keep;
                                 }),
                  files.end());
    } else if (files.size() > 1) {
      // The size test makes begin() + 2 valid. The first two files stay even if they are language
      // packs.
      files.erase(std::remove_if(files.begin() + 2, files.end(),
                                 [](const FileDescriptor& file) { return IsDfuLanguagePack(file.componentType); }),
                  files.end());
    }
  } catch (const std::exception& error) {
    Velmora::LogError((std::string("TiChipDfu: the file list was not filtered, the first file is taken: ") + error.what()).c_str(),
                      kWhere, kLogExtra);
    // The exception does not reach the caller. The list may be partly filtered by now, so its size
    // is tested again.
    if (files.size() > 1) files.erase(files.begin() + 1, files.end());
  }
}

// ---- the image file ----

bool TiChipDfu::process_firmware_file() {
  // The order of the tests lets the log name the first thing wrong: no name, no such file,
  // unreadable or empty, too short for a header.
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "TiChipDfu::process_firmware_file";
  // Without an image there is nothing to download: the device would only be reset.
  if (updateFile.empty()) {
    Velmora::LogError("TiChipDfu: DFU file is not given", kWhere, kLogExtra);
    return false;
  }
  if (!UpdateFileExists(updateFile)) {
    Velmora::LogError("TiChipDfu: DFU file is not found", kWhere, kLogExtra);
    return false;
  }
  if (!read_dfu_file()) {
    Velmora::LogError("TiChipDfu: DFU file can't be read", kWhere, kLogExtra);
    return false;
  }
  if (!verify_image_header()) {
    Velmora::LogError("TiChipDfu: Image header is invalid", kWhere, kLogExtra);
    return false;
  }
  return true;
}

bool TiChipDfu::read_dfu_file() {
  VLM_TRACE_SCOPE();
  return ReadUpdateFile(updateFile, &image) && !image.empty();
}

bool TiChipDfu::verify_image_header() {
  VLM_TRACE_SCOPE();
  // Only an image shorter than the header fails; the values of its fields decide nothing here.
  if (!Ti::ParseImageHeader(image, &imageHeader)) {
    Velmora::LogError("TiChipDfu: DFU file size is incorrect", "TiChipDfu::verify_image_header", kLogExtra);
    return false;
  }
  Velmora::LogDebug(("TiChipDfu: Image header info: majorVersion: 0x" + Hex(imageHeader.majorVersion) +
                     " minorVersion: 0x" + Hex(imageHeader.minorVersion))
                        .c_str(),
                    "TiChipDfu::verify_image_header", kLogExtra);
  return true;
}

// ---- the HID pipe ----

bool TiChipDfu::switch_to_dfu() {
  // Finds the pipe's report ids and lengths, sizes both buffers by them, then sends exit and
  // enter. The ids and buffers must be in place before the first Exchange, which uses them all.
  VLM_TRACE_SCOPE();
  const auto fail = [](const char* text) {
    Velmora::LogError(text, "TiChipDfu::switch_to_dfu", kLogExtra);
    return false;
  };
  {
    const ReportObject output(device, HidReport_Output);
    const ReportObject input(device, HidReport_Input);
    if (output.get() == nullptr || output.get()->getReportId(Ti::kPipeUsagePage, Ti::kPipeUsage, &outputReportId) != 0) {
      return fail("TiChipDfu: Output HID pipe data usage is not found");
    }
    std::uint8_t inputId = 0;
    if (input.get() == nullptr || input.get()->getReportId(Ti::kPipeUsagePage, Ti::kPipeUsage, &inputId) != 0) {
      return fail("TiChipDfu: Input HID pipe data usage is not found");
    }
    // Stored only after the lookup succeeded: onDataReceived compares incoming reports with this
    // id and drops them all while it is 0.
    inputReportId = inputId;
  }
  IDeviceAttributes* attributes = nullptr;
  if (device->getDeviceAttributes(&attributes) != 0 || attributes == nullptr) {
    return fail("TiChipDfu: Device attributes is not found");
  }
  const HidCaps* caps = attributes->getCaps();
  if (caps == nullptr) return fail("TiChipDfu: Device caps is not found");
  const std::size_t outputLength = attributes->getReportLength(Ti::kPipeUsagePage, Ti::kPipeUsage, HidReport_Output);
  // Reports the pipe's buffers cannot take are refused rather than cut.
  if (caps->vendorReportCount == 0 || caps->inputReportLength == 0 ||
      caps->inputReportLength > Ti::kMaxInputReportSize || outputLength < Ti::kMinOutputReportSize) {
    return fail("TiChipDfu: HID pipe report size is invalid");
  }
  // The length was limited to kMaxInputReportSize above, which bounds the copy that
  // read_input_report makes by this buffer's size.
  inputReport.assign(caps->inputReportLength, 0);
  outputReport.assign(outputLength, 0);
  // A length of 64 gives 56 bytes a block, and 300 gives the limit of 254. The minimum of 10 still
  // gives 2, so the loop in write_firmware advances.
  blockRoom = Ti::BlockRoom(outputLength);
  if (!exitDFU()) return fail("TiChipDfu: Exit DFU failed");
  if (!enterDFU()) return fail("TiChipDfu: Enter DFU failed");
  return true;
}

bool TiChipDfu::exitDFU() {
  VLM_TRACE_SCOPE();
  // Passes false so that the sequence number in the answer is not compared; an answer is still
  // required.
  return Exchange(Ti::kExitDfu, kCommandTimeoutMs, false);
}

bool TiChipDfu::enterDFU() {
  VLM_TRACE_SCOPE();
  return Exchange(Ti::kEnterDfu, kCommandTimeoutMs, true);
}

bool TiChipDfu::initDFU() {
  VLM_TRACE_SCOPE();
  return Exchange(Ti::kInitDfu, kCommandTimeoutMs, true);
}

bool TiChipDfu::reset_device() {
  VLM_TRACE_SCOPE();
  // The device resets at once and sends no response.
  Exchange(Ti::kResetDevice, -1, false);
  return true;
}

// Sends one command and, unless the timeout is negative, waits for its answer and checks it. True
// without a wait means only that the write succeeded.
bool TiChipDfu::Exchange(std::uint8_t code, int timeoutMs, bool checkSequence) {
  Ti::FillCommandReport(outputReport, outputReportId, code, sequenceNumber);
  // Commands and data blocks share this counter. Its place in the report is one byte, so 255 is
  // followed by 0.
  ++sequenceNumber;
  // Cleared before the write: clearing it afterwards could wipe out an answer that came at once,
  // and the wait would run to its timeout.
  ResetResponseSignal();
  if (WriteOutputReport() != 0) return false;
  if (timeoutMs < 0) return true;
  return read_and_verify_input_report(timeoutMs, checkSequence);
}

int TiChipDfu::WriteOutputReport() {
  const ReportObject output(device, HidReport_Output);
  if (output.get() == nullptr) return kTrilloNotAvailable;
  // The whole buffer is written even for a three-byte command, as the pipe takes reports of its
  // full length.
  return output.get()->write(outputReport.data(), static_cast<int>(outputReport.size()));
}

bool TiChipDfu::write_firmware() {
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "TiChipDfu::write_firmware";
  if (!initDFU()) {
    Velmora::LogError("TiChipDfu: Init DFU failed", kWhere, kLogExtra);
    return false;
  }
  // Serves both as the position in the image and as the device address.
  std::size_t offset = 0;
  int lastPercent = 0;
  while (offset < image.size()) {
    // Looked at between blocks, so a stop waits for the current exchange. It returns false, which
    // DoUpdateThread reports as a failed write.
    if (StopRequested()) return false;
    const std::size_t length = std::min(image.size() - offset, blockRoom);
    // Rounds up to even. With a room of 56, an image of 1001 bytes leaves 49 for its last block:
    // 50 are sent, the last one zero, and offset ends at 1002. The room is even itself, so
    // rounding never exceeds it.
    const std::size_t padded = (length + 1) & ~std::size_t{1};
    const auto address = static_cast<std::uint32_t>(offset);
    if (!Ti::FillDataReport(outputReport, outputReportId, sequenceNumber, image, offset, padded, address)) {
      Velmora::LogError("TiChipDfu: the data block does not fit the output report", kWhere, kLogExtra);
      return false;
    }
    DumpBuffer("TiChipDfu::init_output_report_with_dfu_data, address: 0x" + Hex(address) + ", buffer >>> ",
               outputReport.data(), outputReport.size());
    ++sequenceNumber;
    ResetResponseSignal();
    if (WriteOutputReport() != 0) return false;
    // The next block goes out only after this one was answered with success; there is no second
    // attempt.
    if (!read_and_verify_input_report(kBlockTimeoutMs, true)) return false;
    offset += padded;
    const int percent = Ti::DownloadPercent(offset, image.size());
    // Several blocks can share one percentage, so an event is sent only when the number changes.
    if (percent != lastPercent) {
      Velmora::LogDebug(("TiChipDfu: Download progress: " + std::to_string(percent)).c_str(), kWhere, kLogExtra);
      notify(ProgressEvent(percent));
      lastPercent = percent;
    }
  }
  return true;
}

bool TiChipDfu::read_and_verify_input_report(int timeoutMs, bool checkSequence) {
  constexpr const char* kWhere = "TiChipDfu::read_and_verify_input_report";
  if (!read_input_report(timeoutMs)) {
    Velmora::LogError("TiChipDfu: Read input report for DFU command response is failed", kWhere, kLogExtra);
    return false;
  }
  if (!verify_input_report(checkSequence)) {
    Velmora::LogError("TiChipDfu: Verify input report for DFU command response is failed", kWhere, kLogExtra);
    return false;
  }
  return true;
}

bool TiChipDfu::read_input_report(int timeoutMs) {
  // The result is not needed: after a timeout without a report, the first byte is still 0 and the
  // test below fails.
  WaitResponseSignal(timeoutMs);
  std::lock_guard<std::mutex> lock(receivedReportLock);
  if (receivedReport[0] == 0 || receivedReport[0] != inputReportId) return false;
  // Copies the full input length. If the report was shorter, the rest reads as zeros, because
  // onDataReceived clears the buffer first.
  std::copy_n(receivedReport, inputReport.size(), inputReport.begin());
  // Marks the report as taken, so it cannot pass for the answer to the next command.
  receivedReport[0] = 0;
  return true;
}

bool TiChipDfu::verify_input_report(bool checkSequence) {
  // Compares with outputReport as it was last sent, so this must run before the next report is
  // filled in.
  const std::string failure = Ti::CheckResponse(outputReport, inputReport, checkSequence);
  if (failure.empty()) return true;
  Velmora::LogError(failure.c_str(), "TiChipDfu::verify_input_report", kLogExtra);
  return false;
}

int TiChipDfu::onDataReceived(const DeviceDataReport& report) {
  const std::uint8_t expected = inputReportId;
  // The length is tested before data[0] is read, and its upper limit bounds the copy below.
  // Reports with another id are ignored.
  if (report.length < 1 || report.length > static_cast<std::int32_t>(Ti::kMaxInputReportSize) || expected == 0 ||
      report.data[0] != expected) {
    return 0;
  }
  const auto length = static_cast<std::size_t>(report.length);
  DumpBuffer("TiChipDfu::onDataReceived <<< ", report.data, length);
  {
    std::lock_guard<std::mutex> lock(receivedReportLock);
    // Clears what a longer earlier report left behind. A report that was not taken yet is
    // overwritten, so the latest one counts.
    std::fill(std::begin(receivedReport), std::end(receivedReport), 0);
    std::copy_n(report.data, length, receivedReport);
  }
  // Raised after the copy, so whoever sees the flag also finds the report in the buffer.
  SetResponseSignal();
  return 0;
}

void TiChipDfu::SetResponseSignal() {
  {
    // The inner block ends the lock before Wake, so the woken thread does not find it still held
    // here.
    auto lock = LockState();
    responseFlag = true;
  }
  Wake();
}

void TiChipDfu::ResetResponseSignal() {
  auto lock = LockState();
  responseFlag = false;
}

bool TiChipDfu::WaitResponseSignal(int timeoutMs) {
  // Waits on the flag rather than on the wake-up alone, so an answer that came before the wait
  // began is not missed.
  return WaitFor(std::chrono::milliseconds(timeoutMs), [this] { return responseFlag; });
}
