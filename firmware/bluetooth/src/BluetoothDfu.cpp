/*
 * Carries a firmware update of a CSR Bluetooth device from start to finish and keeps the user's
 * settings across it. DoUpdateThread drives the sequence: check the file, read and save the
 * settings, flash through update_device, wait for the device to return in HID mode, write the
 * settings back, erase the saved copy. Each switch of mode makes the device leave and come back
 * under another path, so the arrival and departure callbacks replace the shared device and path
 * under deviceLock while the sequence polls them through detectHIDDevice. Reading and writing
 * settings both go through OpenSettingsStore, after which the caller must close the store and
 * switch back to HID mode.
 */
#include "BluetoothDfu.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "firmware/DevicePath.h"
#include "firmware/FWUEvents.h"
#include "firmware/UpdateFile.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/Log.h"
#include "foundation/Products.h"
#include "platform/AtomicFile.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "trillo/HostCommand.h"

using namespace Velmora::Bluetooth;
using Velmora::kLogExtra;
using Velmora::Platform::ToUtf16;
using Velmora::Platform::ToUtf8;

namespace {

constexpr std::u16string_view kCompletedText = u"Firmware update completed.";
constexpr std::u16string_view kCannotReadSettings = u"Firmware update failed. Can not read settings.";
// Put into the failure event only when the settings cannot be read or saved before flashing. A
// failed write-back after flashing sends the same text with state 0.
constexpr std::int32_t kSettingsFailureState = 6;
constexpr auto kOneSecond = std::chrono::milliseconds(1000);
constexpr int kHidChecks = 10;
// Compared with the operation the engine reports in onProgress; an operation outside these three
// sends no progress event.
constexpr int kDownloadPrepare = 8;
constexpr int kDownloadProgress = 9;
constexpr int kDownloadVerify = 10;
constexpr std::size_t kMaxSettingsFileBytes = 1 << 20;
// loadHCIsettings: the file holds the settings of another product.
constexpr std::int32_t kOtherProduct = 3;

// Stops at the first zero or at the capacity, so a field filled to its last unit without a
// terminator is still read within its bounds.
std::u16string FieldText(const char16_t* field, std::size_t capacity) {
  std::size_t length = 0;
  while (length < capacity && field[length] != 0) ++length;
  return std::u16string(field, length);
}

// Drops characters outside ASCII. It serves the log line only; the event sent by report_error
// keeps the full text.
std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c < 128) out += static_cast<char>(c);
  }
  return out;
}

// Reads at most 256 bytes, so a field without a terminator does not run on beyond that.
std::string Text(const char* field) { return std::string(field, strnlen(field, 256)); }

}  // namespace

// Null paths become empty strings and a missing info gives product 0. The controller receives the
// raw modeSwitch pointer, so modeSwitch has to be created first.
BluetoothDfu::BluetoothDfu(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
                           const DfuDeviceInfo* info)
    : devicePath(devicePath != nullptr ? devicePath : u""),
      updateFile(updateFile != nullptr ? updateFile : u""),
      deviceManager(deviceManager),
      productId(info != nullptr ? info->productId : 0) {
  VLM_TRACE_SCOPE();
  const Velmora::Bluetooth::Sleep sleep = [this](std::chrono::milliseconds length) { return PauseFor(length); };
  modeSwitch = std::make_unique<ModeSwitchUtils>(sleep);
  controller = std::make_unique<BfuProcessController>(&BluetoothDfu::onProgress, this, modeSwitch.get(), sleep,
                                                      [this] { return RestorePsKeys(); });
  if (deviceManager != nullptr) {
    IDevice* present = nullptr;
    deviceManager->getDevice(this->devicePath.c_str(), &present);
    // The reference from getDevice is kept here and released by the next ReplaceDevice. This
    // happens before the callbacks are registered, so an announcement cannot be overwritten by
    // this older lookup.
    device = present;
    deviceManager->registerGenericCallback(this);
    deviceManager->registerCallback(this);
  }
}

BluetoothDfu::~BluetoothDfu() {
  VLM_TRACE_SCOPE();
  if (deviceManager != nullptr) {
    // Unregistering comes first because the callbacks use modeSwitch, which is destroyed below.
    deviceManager->unregisterGenericCallback(this);
    deviceManager->unregisterCallback(this);
  }
  // The controller holds a plain pointer to modeSwitch and must go before it.
  controller.reset();
  modeSwitch.reset();
  ReplaceDevice(nullptr, u"");
}

bool BluetoothDfu::PauseFor(std::chrono::milliseconds length) { return Pause(length); }

// ---- the device as the runtime announces it ----

IDevice* BluetoothDfu::Device() {
  // The null check and the lookup by path happen under one lock, so an arrival or departure cannot
  // change the pair in between. Every non-null result must be released by the caller, also on its
  // error paths.
  std::lock_guard<std::mutex> lock(deviceLock);
  if (device == nullptr) return nullptr;
  // A reference of the caller's own: the device manager hands out the same object again.
  IDevice* reference = nullptr;
  if (deviceManager == nullptr || deviceManager->getDevice(devicePath.c_str(), &reference) != 0) return nullptr;
  return reference;
}

std::u16string BluetoothDfu::DevicePath() {
  std::lock_guard<std::mutex> lock(deviceLock);
  return devicePath;
}

bool BluetoothDfu::HaveDevice() {
  std::lock_guard<std::mutex> lock(deviceLock);
  return device != nullptr;
}

// Takes over the caller's reference to the replacement and releases the one held before. Device
// and path change together under the lock, so a reader does not see the new device with the old
// path. A null replacement is allowed, with or without a path.
void BluetoothDfu::ReplaceDevice(IDevice* replacement, const std::u16string& path) {
  IDevice* old;
  {
    std::lock_guard<std::mutex> lock(deviceLock);
    old = device;
    device = replacement;
    devicePath = path;
  }
  // Released after the lock is given up, so no foreign code runs while deviceLock is held.
  if (old != nullptr) old->release();
}

// Decides by mode first, then by product, then by serial number. With no serial recorded, which is
// the case when the update began in a CSR mode, the product alone is enough.
bool BluetoothDfu::IsUpdatedDevice(IDevice* candidate, const std::u16string& path) {
  // The chip in its HCI or DFU mode names no product of its own.
  if (IsCsrModePath(path)) return true;
  if (candidate->getProductId() != productId) return false;
  std::u16string expected;
  {
    std::lock_guard<std::mutex> lock(deviceLock);
    // Copied out so that the serial number of the candidate is read from the device without
    // holding the lock.
    expected = expectedSerial;
  }
  return expected.empty() || Velmora::DeviceDecorator(candidate).getSerialNumber() == expected;
}

// Owns the reference it is given: it passes it on to onDeviceArrived or releases it. A chip in a
// CSR mode that reports another product id is dropped here and can be taken in only through
// onDeviceArrived itself.
void BluetoothDfu::onDeviceAdded(IDevice* added, const char16_t* path) {
  if (added == nullptr) return;
  if (path != nullptr && added->getProductId() == productId) {
    onDeviceArrived(added, path);
  } else {
    added->release();
  }
}

// Owns the arrived reference as well. A null device is accepted and still records the path, so
// IsCsrModePath can be true while HaveDevice is false. An ignored device answers true; otherwise
// the answer is that of modeSwitch.
bool BluetoothDfu::onDeviceArrived(IDevice* arrived, const char16_t* path) {
  const std::u16string text = path != nullptr ? path : u"";
  // Another device plugged in meanwhile (another product, or another one of this product) is not
  // the one being updated: it neither takes its place nor counts as its return.
  if (arrived != nullptr && !IsUpdatedDevice(arrived, text)) {
    arrived->release();
    return true;
  }
  // The new device and path are stored before modeSwitch hears of the arrival, so code that
  // continues because of it already finds the current path.
  ReplaceDevice(arrived, text);
  return modeSwitch->DeviceAdded(text);
}

void BluetoothDfu::onDeviceDeparted(const char16_t* path) {
  if (path == nullptr) return;
  const std::u16string text = path;
  {
    std::lock_guard<std::mutex> lock(deviceLock);
    // Folds only A to Z, so two spellings of a path that differ in ASCII case count as the same
    // device. The argument is a copy, and devicePath itself stays as it was.
    const auto lower = [](std::u16string value) {
      for (char16_t& c : value) {
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
      }
      return value;
    };
    // The departure of some other device must not clear the one being updated. The lock ends with
    // this block because ReplaceDevice takes the same non-recursive mutex.
    if (lower(text) != lower(devicePath)) return;
  }
  ReplaceDevice(nullptr, u"");
  modeSwitch->DeviceRemoved(text);
}

// ---- IFWUpdate ----

void BluetoothDfu::setParameters(const DfuParameter* first, std::int32_t count, std::int32_t value) {
  VLM_TRACE_SCOPE();
  // Repeated calls add to the parameters collected so far, whereas the key table index below is
  // overwritten. That index is passed along with each key read from or written to the persistent
  // store.
  if (first != nullptr && count > 0) parameters.insert(parameters.end(), first, first + count);
  keyTableIndex = value;
}

bool BluetoothDfu::SwitchToHidMode() {
  VLM_TRACE_SCOPE();
  return controller->SwitchToHidMode(*modeSwitch);
}

// Looks the device up again by its current path and stores that reference, then takes a second one
// for the switch. The departure callback releases the stored reference while the switch is under
// way, so the call needs one of its own.
bool BluetoothDfu::SwitchToHciMode() {
  VLM_TRACE_SCOPE();
  if (deviceManager == nullptr) return false;
  const std::u16string path = DevicePath();
  IDevice* present = nullptr;
  if (deviceManager->getDevice(path.c_str(), &present) != 0 || present == nullptr) return false;
  ReplaceDevice(present, path);
  IDevice* reference = Device();
  if (reference == nullptr) return false;
  const bool switched = modeSwitch->SwitchToHciMode(reference);
  reference->release();
  return switched;
}

// Keeps the files of the wanted language and those with language 0. The language comes from the
// parameters if given there, else from the device's settings, else it stays 1033. Example: wanted
// 1031 with files 1031, 1033 and 0 leaves 1031 and 0.
void BluetoothDfu::DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) {
  VLM_TRACE_SCOPE();
  if (files.empty()) return;
  std::string language = "1033";
  const auto given = std::find_if(params.begin(), params.end(), [](const DfuParameter& parameter) {
    return FieldText(parameter.name, kDfuParameterNameLength) == kDfuParamLang;
  });
  if (given != params.end()) {
    language = ToUtf8(FieldText(given->value, kDfuParameterValueLength));
  } else {
    HciSetting settings[kMaxSettings] = {};
    int count = kMaxSettings;
    // Costly compared with the parameter: this sends the device into HCI mode and back. A failure
    // is tolerated and leaves the default language.
    if (getHCISettings(settings, count) == 0) {
      Velmora::LogInfo("We got settings", "BluetoothDfu::DFUFileDescriptorFilter", kLogExtra);
      for (int i = 0; i < count; ++i) {
        if (Text(settings[i].name) == "language") language = Text(settings[i].value);
      }
    }
  }
  // If the text yields 0, just the files with language 0 remain.
  const std::int64_t wanted = NumberOrZero(language);
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const FileDescriptor& file) {
                               return file.languageId != wanted && file.languageId != 0;
                             }),
              files.end());
}

// ---- the sequence ----

void BluetoothDfu::DoUpdateThread() {
  VLM_TRACE_SCOPE();
  if (!Velmora::Dfu::UpdateFileExists(updateFile)) return report_error("File not found.");
  HciSetting settings[kMaxSettings] = {};
  int count = kMaxSettings;
  bool settingsRead = false;
  IDevice* present = nullptr;
  const std::u16string path = DevicePath();
  // A path in a CSR mode skips the lookup on purpose: such a chip is not asked for its settings,
  // and the run goes straight to flashing in the else branch.
  const bool found = deviceManager != nullptr && !IsCsrModePath(path) &&
                     deviceManager->getDevice(path.c_str(), &present) == 0 && present != nullptr;
  if (found) {
    ReplaceDevice(present, path);
    IDevice* reference = Device();
    if (reference == nullptr) return report_error("Device neither in HID nor HCI/DFU mode");
    const int devicePid = reference->getProductId();
    // The file's name must name the device's product (a file for another product would be
    // written into this chip); with the product filter off, any file is taken.
    if (getProductIdFilter() && !Velmora::Dfu::FileNameNamesProduct(updateFile, devicePid)) {
      reference->release();
      // Drops the device but keeps its path.
      ReplaceDevice(nullptr, DevicePath());
      return report_error("SKU Validation failed");
    }
    const std::u16string productName = Velmora::DeviceDecorator(reference).getProductName();
    {
      // Recorded before the first switch of mode, since from then on IsUpdatedDevice relies on it
      // to tell the returning device from another one of the same product. It is read before the
      // lock is taken.
      const std::u16string serial = Velmora::DeviceDecorator(reference).getSerialNumber();
      std::lock_guard<std::mutex> lock(deviceLock);
      expectedSerial = serial;
    }
    notify(Velmora::Dfu::StartedEvent(devicePid, reference->getVendorId(), productName, updateFile));
    reference->release();
    // The settings must be on disk before the firmware is touched. If the run breaks off later,
    // the file lets a run that finds the chip in HCI mode restore them.
    if (getHCISettings(settings, count) != 0 || saveHCIsettings(settings, count) != 0) {
      return NotifyPlainFailure(std::u16string(kCannotReadSettings), kSettingsFailureState);
    }
    settingsRead = true;
    if (!detectHIDDevice()) return NotifyPlainFailure(u"Firmware update failed. HID device did not appear.");
  } else {
    if (!IsCsrModePath(path)) return report_error("Device neither in HID nor HCI/DFU mode");
    notify(Velmora::Dfu::StartedEvent(0, VLM_USB_VENDOR_ID, u"Generic BT DFU", updateFile));
  }
  // update_device has already sent the failure event wherever one is due, so a second one here
  // would report the same failure twice.
  if (update_device() == -1) {
    Velmora::LogError("Update failed so we are quiting DFU process. Error is reported from update_device function.",
                      "BluetoothDfu::DoUpdateThread", kLogExtra);
    return;
  }
  if (!detectHIDDevice()) {
    Velmora::LogError("HID device not detected..", "BluetoothDfu::DoUpdateThread", kLogExtra);
    return NotifyPlainFailure(u"Firmware update failed. No HID device after FW update.");
  }
  if (!PauseFor(kOneSecond)) return;
  // getHCISettings lowered count to the number of settings read, but loadHCIsettings takes it as
  // the room in the array, so it goes back to the full size.
  count = kMaxSettings;
  const std::string savedPath = SettingsFilePath();
  std::error_code ignored;
  const bool saved = !savedPath.empty() && std::filesystem::exists(savedPath, ignored);
  const std::int32_t loaded = loadHCIsettings(settings, count);
  // Applies only to a run that began in a CSR mode. A file that exists but cannot be loaded for
  // another reason falls through to the failure below, as does any load failure after this run
  // saved settings itself.
  if (!settingsRead && (!saved || loaded == kOtherProduct)) {
    // Found in HCI mode with no settings of this product saved by an earlier run: there is
    // nothing to restore.
    Velmora::LogInfo("No saved settings of this product to restore.", "BluetoothDfu::DoUpdateThread", kLogExtra);
    notify(Velmora::Dfu::CompletedEvent(kCompletedText));
    return;
  }
  if (loaded != 0 || setHCISettings(settings, count) != 0) {
    return NotifyPlainFailure(std::u16string(kCannotReadSettings));
  }
  // Reached only after setHCISettings answered 0. On the failure paths above, the file stays for a
  // later run.
  eraseHCIsettings();
  notify(Velmora::Dfu::CompletedEvent(kCompletedText));
}

// Returns 0 after a complete flash and -1 otherwise. Except when the first pause is cut short,
// each -1 follows a report_error, so the caller must stay silent.
int BluetoothDfu::update_device() {
  if (!PauseFor(kOneSecond)) return -1;
  // A chip already in a CSR mode needs no switch and goes directly to the engine.
  if (!IsCsrModePath(DevicePath())) {
    IDevice* reference = Device();
    const bool switched = reference != nullptr && modeSwitch->SwitchToHciMode(reference);
    if (reference != nullptr) reference->release();
    if (!switched) {
      // Tries to leave the device usable in HID mode before the failure is reported.
      SwitchToHidMode();
      report_error("Emergency switch to HID mode after HCI mode toggle failed.");
      return -1;
    }
  }
  // The path is read afresh because the arrival callback replaces it during the switch; a
  // successful answer from modeSwitch is not enough to start the engine.
  if (!IsCsrModePath(DevicePath())) {
    report_error("BT Device not switched into proper CSR mode for starting DFU");
    return -1;
  }
  // While this runs, the controller calls back into onProgress and, after a good manifest,
  // RestorePsKeys; a nonzero answer from the latter makes Start fail.
  if (!controller->Start(updateFile)) {
    report_error(controller->Interrupted() ? "We failed to start BT DFU. It was interrupted and can be retried."
                                           : "We failed to start BT DFU.");
    return -1;
  }
  return 0;
}

// Needs both a device object and a path outside the CSR modes, as a departure leaves no device and
// a CSR mode path may come with one. Ten checks with a second after each, then the last one below,
// give about ten seconds in all. A pause that is cut short ends the wait with false.
bool BluetoothDfu::detectHIDDevice() {
  VLM_TRACE_SCOPE();
  for (int check = 0; check < kHidChecks; ++check) {
    if (HaveDevice() && !IsCsrModePath(DevicePath())) return true;
    if (!PauseFor(kOneSecond)) return false;
  }
  if (HaveDevice() && !IsCsrModePath(DevicePath())) return true;
  Velmora::LogError("Device in HID mode did not appear", "BluetoothDfu::detectHIDDevice", kLogExtra);
  return false;
}

void BluetoothDfu::report_error(const std::string& text) {
  const std::u16string message = u"Firmware update failed: " + ToUtf16(text);
  std::ostringstream line;
  line << "BluetoothDfu, " << Ascii(message);
  Velmora::LogStreamError(line, "BluetoothDfu::report_error", kLogExtra);
  notify(Velmora::Dfu::FailedEvent(message));
}

void BluetoothDfu::NotifyPlainFailure(const std::u16string& text, int state) {
  FWUEventArgs event{};
  event.type = FWUEvent_Failed;
  event.state = state;
  // Leaves room for the terminator: the event starts zeroed, so a text cut at this length still
  // ends with a zero.
  const std::size_t length = std::min<std::size_t>(text.size(), kFWUTextLength - 1);
  std::copy_n(text.begin(), length, event.message);
  notify(event);
}

// Maps the engine's percentage to a quarter of the scale during prepare and download, for example
// 80 becomes 20. The engine's counts are not used.
void BluetoothDfu::onProgress(void* context, int, int, const DFUEngine::Status& status) {
  auto* self = static_cast<BluetoothDfu*>(context);
  const int operation = status.activity.GetOperation();
  const int percentage = std::clamp(status.percentage, 0, 100);
  if (operation == kDownloadPrepare || operation == kDownloadProgress) {
    self->notify(Velmora::Dfu::ProgressEvent(percentage / 4));
  } else if (operation == kDownloadVerify) {
    // Each verify report adds one step, so the bar moves on even if the percentage stands still:
    // at 40 percent the first report gives 10, the second 11. The cap of 99 leaves 100 to
    // RestorePsKeys.
    self->notify(Velmora::Dfu::ProgressEvent(std::min(percentage / 4 + self->verifyReports, 99)));
    ++self->verifyReports;
  }
}

// Writes no keys itself; the settings go back later, through setHCISettings in DoUpdateThread. It
// looks for a device of the vendor and reports 100 percent when its path can be read. Finding no
// device counts as success, without that report; only a failed path lookup gives -1 and so fails
// the controller's chain.
int BluetoothDfu::RestorePsKeys() {
  IDeviceEnumerator* enumerator = nullptr;
  if (deviceManager == nullptr || deviceManager->enumerateDevicesByVendor(VLM_USB_VENDOR_ID, &enumerator) != 0 ||
      enumerator == nullptr) {
    return 0;
  }
  IDevice* first = enumerator->next();
  enumerator->release();
  if (first == nullptr) return 0;
  char16_t path[512] = {};
  if (first->getDevicePath(path, 512) != 0) {
    first->release();
    Velmora::LogError("BluetoothDfu - RestorePsKeys failed because getDevicePath failed after firmware install.",
                      "BluetoothDfu::RestorePsKeys", kLogExtra);
    return -1;
  }
  IHostCommand* hostCommand = nullptr;
  first->getHostCommand(&hostCommand);
  first->release();
  notify(Velmora::Dfu::ProgressEvent(100));
  return 0;
}

// ---- the settings in the persistent store ----

std::int32_t BluetoothDfu::OpenSettingsStore(PSMapCache& cache, BTDeviceSettingParams table[], int& records,
                                             PSKeyStore& store, std::uint32_t* handle) {
  IDevice* reference = Device();
  if (reference == nullptr) return 1;
  // The version selects the key map, so it is read before the switch to HCI mode.
  const int version = reference->getVersionNumber();
  reference->release();
  // A failure here returns the key map's own answer with the device still in HID mode, so nothing
  // has to be undone.
  if (const int loaded = cache.LoadPSMap(productId, version, table, records); loaded != 0) return loaded;
  if (!SwitchToHciMode()) {
    SwitchToHidMode();
    return 1;
  }
  *handle = store.OpenTestEngine();
  // On success the chip stays in HCI mode with the store open. From here the caller must call
  // CloseTestEngine and then SwitchToHidMode on every way out.
  if (*handle != 0) return 0;
  // Left in HCI mode, the chip would be taken by this run or the next one for a device already
  // in HCI mode, and written without the user's settings: it goes back to HID mode and the run
  // fails.
  Velmora::LogError("The persistent store of the device cannot be opened.", "BluetoothDfu::OpenSettingsStore",
                    kLogExtra);
  SwitchToHidMode();
  return 1;
}

std::int32_t BluetoothDfu::getHCISettings(HciSetting settings[], int& count) {
  VLM_TRACE_SCOPE();
  // On entry count is the room in the array, on return the number of settings filled in.
  const int capacity = std::clamp(count, 0, kMaxSettings);
  BTDeviceSettingParams table[kMaxSettings];
  int records = kMaxSettings;
  PSMapCache cache;
  PSKeyStore store(ChipTestEngine());
  std::uint32_t handle = 0;
  if (const std::int32_t opened = OpenSettingsStore(cache, table, records, store, &handle); opened != 0) {
    count = 0;
    return opened;
  }
  int written = 0;
  for (int i = 0; i < records; ++i) {
    // The array is full while records are left, so the answer is 2 with the settings read so far.
    // With room for 2 and 3 records, the third pass ends here, even if that record would have been
    // skipped.
    if (written == capacity) {
      store.CloseTestEngine(handle);
      SwitchToHidMode();
      count = written;
      return 2;
    }
    const std::string name = ToUtf8(FieldText(table[i].name, 256));
    if (!IsSettingSupported(productId, name)) continue;
    // A setting whose key could not be read is not kept: writing its empty value back would
    // change the setting.
    if (store.ReadPSKeyStore(handle, table[i], keyTableIndex) != 0) continue;
    HciSetting& out = settings[written++];
    out = HciSetting{};
    // The store holds an option, the caller gets the user's value for it; setHCISettings turns it
    // back with OptionFromValue.
    const std::string value = cache.ValueFromOption(name, ToUtf8(FieldText(table[i].value, 256)));
    std::snprintf(out.name, sizeof out.name, "%s", name.c_str());
    std::snprintf(out.value, sizeof out.value, "%s", value.c_str());
  }
  count = written;
  store.CloseTestEngine(handle);
  SwitchToHidMode();
  // The switch back takes time, and the caller goes on to use the device in HID mode, so success
  // is reported only once it has returned.
  if (!detectHIDDevice()) {
    Velmora::LogError("Device did not appear in HID mode after HCI get.", "BluetoothDfu::getHCISettings", kLogExtra);
    return 1;
  }
  return 0;
}

std::int32_t BluetoothDfu::setHCISettings(const HciSetting settings[], const int& count) {
  VLM_TRACE_SCOPE();
  BTDeviceSettingParams table[kMaxSettings];
  int records = kMaxSettings;
  PSMapCache cache;
  PSKeyStore store(ChipTestEngine());
  std::uint32_t handle = 0;
  if (const std::int32_t opened = OpenSettingsStore(cache, table, records, store, &handle); opened != 0) return opened;
  for (int i = 0; i < std::clamp(count, 0, kMaxSettings); ++i) {
    const std::string name = Text(settings[i].name);
    const std::u16string wide = ToUtf16(name);
    const std::string option = cache.OptionFromValue(name, Text(settings[i].value));
    // Finds the key record by the setting's name and writes the first match. A setting with no
    // record in this firmware's key map is passed over without an error.
    for (int r = 0; r < records; ++r) {
      if (FieldText(table[r].name, 256) != wide) continue;
      table[r].keyValSize = 0;
      // The field holds 256 units; cutting at 255 and zeroing it first keeps a terminator and
      // removes what is left of a longer earlier value.
      const std::u16string value = ToUtf16(option).substr(0, 255);
      std::fill(std::begin(table[r].value), std::end(table[r].value), 0);
      std::copy(value.begin(), value.end(), table[r].value);
      store.WritePStoreKey(handle, table[r], keyTableIndex);
      break;
    }
  }
  store.CloseTestEngine(handle);
  SwitchToHidMode();
  if (!detectHIDDevice()) {
    Velmora::LogError("Device did not appear in HID mode after HCI set.", "BluetoothDfu::setHCISettings", kLogExtra);
    return 1;
  }
  return 0;
}

// ---- the settings file ----

std::int32_t BluetoothDfu::saveHCIsettings(const HciSetting settings[], const int& count) {
  VLM_TRACE_SCOPE();
  const std::string path = SettingsFilePath();
  if (path.empty()) return 1;
  try {
    std::string error;
    // Everything before the last slash. The folder is created with access for its owner alone.
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!Velmora::Platform::MakeFolders(folder, 0700) ||
        !Velmora::Platform::AtomicFile::Write(path, SettingsFileText(settings, std::clamp(count, 0, kMaxSettings),
                                                                     productId),
                                              &error)) {
      Velmora::LogError(("Failed to save CSR settings to file: " + error).c_str(), "BluetoothDfu::saveHCIsettings",
                        kLogExtra);
      return 1;
    }
  } catch (const std::exception&) {
    // An exception becomes the same answer as a failed write, so it does not escape into the
    // update thread.
    Velmora::LogError("Failed to save CSR settings to file.", "BluetoothDfu::saveHCIsettings", kLogExtra);
    return 1;
  }
  return 0;
}

std::int32_t BluetoothDfu::loadHCIsettings(HciSetting settings[], int& count) {
  VLM_TRACE_SCOPE();
  const char* function = "BluetoothDfu::loadHCIsettings";
  const std::string path = SettingsFilePath();
  if (path.empty()) return 1;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    Velmora::LogInfo("CSR settings file does not exist.", function, kLogExtra);
    return 1;
  }
  // Bounds the memory used whatever the file's size: at most 1048577 bytes are read, one more than
  // the limit. The resize below cuts the buffer to what was read, so a file of 300 bytes gives 300
  // characters.
  std::string text(kMaxSettingsFileBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  int saved = 0;
  const int capacity = std::clamp(count, 0, kMaxSettings);
  int read = capacity;
  // Here read goes in as the room in the array and comes back as the number of settings parsed.
  // The caller's count takes it over only on success.
  const int parsed = ParseSettingsFileText(text, settings, read, &saved);
  if (parsed == 1) {
    Velmora::LogError("Read settings failed.", function, kLogExtra);
    return 1;
  }
  if (parsed == 2) return 2;
  // Only the settings of this product are written into this device.
  if (saved != productId) {
    Velmora::LogError(("The CSR settings file holds the settings of another product (" + std::to_string(saved) + ").")
                          .c_str(),
                      function, kLogExtra);
    return kOtherProduct;
  }
  count = read;
  return 0;
}

void BluetoothDfu::eraseHCIsettings() {
  VLM_TRACE_SCOPE();
  const std::string path = SettingsFilePath();
  // The result is ignored, so a file that is already gone does no harm.
  if (!path.empty()) std::remove(path.c_str());
}
