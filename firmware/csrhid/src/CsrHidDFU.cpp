/*
 * Drives one headset update from pre-checks to the final record, on the thread that runs
 * DoUpdateThread. Control goes from the checks to the mode switch, then the download in
 * perform_update, the wait for the headset's return and the internal copy in post_process. One
 * progress number is handed from the download to the copy, so the percentage carries on across
 * both. The copy's end arrives through onDataReceived, which sets copyFinished under the base's
 * state lock and wakes the waiting sequence. The kit's entry points may be called only after
 * isThirdPartyOK has returned true.
 */
#include "csrhid/CsrHidDFU.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "csrhid/DevPathUtils.h"
#include "firmware/FWUEvents.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/Log.h"
#include "foundation/Products.h"
#include "framework/RecordText.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "trillo/HostCommand.h"

namespace Velmora::Dfu::CsrHid {

namespace {

using Velmora::kLogExtra;
using Velmora::Platform::Clock;

constexpr std::u16string_view kFailurePrefix = u"CSR HID firmware update failed: ";
// Compared with the lifetime that getBatteryInfo gives; exactly 120 is enough, 119 is not.
constexpr int kMinimumBatteryLife = 120;
constexpr int kBatteryAttempts = 3;
// The device waits: 600 × timeUnit milliseconds.
constexpr int kDeviceWaitUnits = 600;
// A kit whose download progress does not move for this long (× timeUnit ms) has stalled; its
// verification may take up to kDeviceWaitUnits.
constexpr int kDownloadStallUnits = 120;
// Passes of up to timeUnit milliseconds, so 60 seconds in all at the default 1000. The progress
// formula divides by 80 instead, which keeps the percentage below 100 when the passes run out.
constexpr int kCopyPasses = 60;
// Passes of do_scalable_sleep(1000), which is one second at the default timeUnit, hence 40
// seconds.
constexpr int kRevAPasses = 40;
// Bounds both the bytes taken from an input report and the buffer they are parsed from in
// onDataReceived.
constexpr int kMaxReportData = 64;

std::string Narrow(std::u16string_view text) { return Velmora::Platform::ToUtf8(text); }

// A level other than error, debug or trace is logged as information.
void Log(int level, const std::string& text, const char* function) {
  switch (level) {
    case kLogError: Velmora::LogError(text.c_str(), function, kLogExtra); break;
    case kLogDebug: Velmora::LogDebug(text.c_str(), function, kLogExtra); break;
    case kLogTrace: Velmora::LogTrace(text.c_str(), function, kLogExtra); break;
    default: Velmora::LogInfo(text.c_str(), function, kLogExtra); break;
  }
}

// The directory of this handler library.
std::string OwnFolder() {
  // dladdr looks up which loaded object holds this very function, so the answer is the handler
  // library and not the host program. "/opt/x/lib.so" gives "/opt/x", a bare file name gives ".",
  // and a failed lookup gives an empty string.
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&OwnFolder), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A report object of a device's HID interface, released when it goes.
class Report {
 public:
  // Null attributes, or a createReport that gives null, leave the object empty. Test it with
  // operator bool before using the arrow, which does not check.
  Report(IDeviceAttributes* attributes, int kind) : m_report(attributes != nullptr ? attributes->createReport(kind) : nullptr) {}
  ~Report() {
    if (m_report != nullptr) m_report->release();
  }
  Report(const Report&) = delete;
  Report& operator=(const Report&) = delete;
  IHidReport* operator->() const { return m_report; }
  explicit operator bool() const { return m_report != nullptr; }

 private:
  IHidReport* m_report;
};

// Sends an output report carrying one usage set to 1: true when it was sent.
bool SendUsage(IDeviceAttributes* attributes, int usagePage, int usage) {
  // False covers both a report that could not be created and one whose send result is not 0. True
  // says the report went out, not that the device acted on it.
  Report report(attributes, HidReport_Output);
  if (!report) return false;
  report->setUsageValue(usagePage, usage, 1);
  report->send();
  return report->getSendResult() == 0;
}

// Tells the device manager the device is busy with an update, exactly once.
class ActivityScope {
 public:
  // The start is announced on construction, so a return from the enclosing function announces the
  // end through the destructor unless finish() has already done so.
  ActivityScope(IDfuActivityNotifier* notifier, std::uint16_t productId) : m_notifier(notifier), m_productId(productId) {
    m_notifier->beginUpdate(m_productId, m_text.c_str());
  }
  ~ActivityScope() {
    if (!m_done) m_notifier->endUpdate(m_productId, m_text.c_str());
  }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;
  // Lets the end be announced before the scope closes; m_done then keeps the destructor from
  // announcing it a second time.
  void finish() {
    m_notifier->endUpdate(m_productId, m_text.c_str());
    m_done = true;
  }

 private:
  IDfuActivityNotifier* m_notifier;
  std::uint16_t m_productId;
  std::u16string m_text;
  bool m_done = false;
};

// The handler's input-report callback on a device, withdrawn when it goes.
class CallbackRegistration {
 public:
  // The device is kept as a plain pointer and used again in the destructor, so it must outlive
  // this object. Declare the registration after the device's owner.
  CallbackRegistration(IDevice* device, IDeviceCallback* callback) : m_device(device), m_callback(callback) {
    m_device->registerCallback(m_callback);
  }
  ~CallbackRegistration() { m_device->unregisterCallback(m_callback); }
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;

 private:
  IDevice* m_device;
  IDeviceCallback* m_callback;
};

// Two lower-case digits a byte with single spaces between: the bytes 10 and 255 give "0a ff". A
// count of 0 gives an empty string.
std::string HexBytes(const std::uint8_t* bytes, int count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

// ---- the kit ----

struct HidDfuApi::LibraryHolder {
  // The entry points in HidDfuApi point into this library and are dead once the handle is closed.
  void* handle = nullptr;
  ~LibraryHolder() {
    if (handle != nullptr) ::dlclose(handle);
  }
};

// An empty variable counts as unset. A set one is taken whole, with no folder put before it.
std::string HidDfuLibraryPath() {
  const char* moved = std::getenv("VLM_HIDDFU_LIBRARY");
  if (moved != nullptr && moved[0] != '\0') return moved;
  return OwnFolder() + "/" + kHidDfuLibraryName;
}

namespace {

// Loads a library by its file name: a holder of its handle, or null.
std::unique_ptr<HidDfuApi::LibraryHolder> LoadSharedLibraryRaw(const std::string& path) {
  constexpr const char* kWhere = "LoadSharedLibraryRaw";
  ::dlerror();
  // RTLD_NOW makes a library with unresolved symbols fail here instead of in the middle of a
  // download, and RTLD_LOCAL keeps its symbols from serving later lookups by other libraries.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlerror hands out its message once and clears it, so the text is fetched straight after the
  // failed dlopen. On success the trace line below shows "0".
  const char* error = handle == nullptr ? ::dlerror() : nullptr;
  Log(kLogTrace, std::string("LoadLibrary error: ") + (error != nullptr ? error : "0"), kWhere);
  if (handle == nullptr) {
    Log(kLogError, "LoadLibrary: handle == nullptr", kWhere);
    return nullptr;
  }
  auto holder = std::make_unique<HidDfuApi::LibraryHolder>();
  holder->handle = handle;
  return holder;
}

// The function type is taken from the pointer passed in, so the member's declared type must match
// the kit's real signature; nothing here can check it. A name that is not found gives null.
template <class Function>
void Resolve(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(handle, name));
}

}  // namespace

// A failed load does not throw: the object exists with a null library and null entry points, and
// isThirdPartyOK turns that into a refusal.
HidDfuApi::HidDfuApi(const std::string& path) : library(LoadSharedLibraryRaw(path)) {
  if (library == nullptr) return;
  void* handle = library->handle;
  Resolve(handle, "hidDfuGetVersion", hidDfuGetVersion);
  Resolve(handle, "hidDfuConnect", hidDfuConnect);
  Resolve(handle, "hidDfuDisconnect", hidDfuDisconnect);
  Resolve(handle, "hidDfuBackup", hidDfuBackup);
  Resolve(handle, "hidDfuUpgrade", hidDfuUpgrade);
  Resolve(handle, "hidDfuResetDevice", hidDfuResetDevice);
  Resolve(handle, "hidDfuGetProgress", hidDfuGetProgress);
  Resolve(handle, "hidDfuGetResult", hidDfuGetResult);
  Resolve(handle, "hidDfuGetLastError", hidDfuGetLastError);
  Resolve(handle, "hidDfuSendCommand", hidDfuSendCommand);
}

// Defined here because the unique_ptr needs the full LibraryHolder type to delete it, and the
// header only declares that type.
HidDfuApi::~HidDfuApi() = default;

// ---- the engine ----

CsrHidDFU::CsrHidDFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
                     IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info)
    : deviceManager(deviceManager),
      devicePath(devicePath != nullptr ? devicePath : u""),
      productId(info != nullptr ? info->productId : 0),
      updateFile(updateFile != nullptr ? updateFile : u""),
      activityNotifier(activityNotifier) {
  FunctionTracer trace("CsrHidDFU::CsrHidDFU");
  // Without info the structure stays zeroed and productId is 0.
  if (info != nullptr) deviceInfo = *info;
  kit = std::make_unique<HidDfuApi>(HidDfuLibraryPath());
  // Only logged at this point; the failed record is sent when DoUpdateThread runs and
  // isThirdPartyOK refuses.
  if (kit->library == nullptr) Log(kLogError, "CSR HID firmware update library not found.", "CsrHidDFU::CsrHidDFU");
}

CsrHidDFU::~CsrHidDFU() {
  FunctionTracer trace("CsrHidDFU::~CsrHidDFU");
  // The kit goes last but one: a download it still runs is ended by its own unloading.
  if (kit != nullptr && kit->hidDfuDisconnect != nullptr) kit->hidDfuDisconnect();
  // Must follow the disconnect above, since unloading the library makes hidDfuDisconnect a
  // dangling pointer.
  kit.reset();
}

std::u16string CsrHidDFU::FailurePrefix() const { return std::u16string(kFailurePrefix); }

// The engine finds devices by polling the device paths, so the object is of no use here, but the
// reference handed in still has to be released.
void CsrHidDFU::onDeviceAdded(IDevice* device, const char16_t*) {
  FunctionTracer trace("CsrHidDFU::onDeviceAdded");
  if (device == nullptr) {
    Log(kLogError, "Device pointer == nullptr", "CsrHidDFU::onDeviceAdded");
    return;
  }
  device->release();
}

void CsrHidDFU::onDeviceRemoved(const char16_t*) { FunctionTracer trace("CsrHidDFU::onDeviceRemoved"); }
void CsrHidDFU::onSystemSuspending() { FunctionTracer trace("CsrHidDFU::onSystemSuspending"); }
void CsrHidDFU::onSystemResuming() { FunctionTracer trace("CsrHidDFU::onSystemResuming"); }

// Asks for the complete set of entry points, including those this engine does not call, so a
// partial kit is refused before the headset is touched. The later calls through the kit rely on
// this and make no null checks.
bool CsrHidDFU::isThirdPartyOK() {
  FunctionTracer trace("CsrHidDFU::isThirdPartyOK");
  constexpr const char* kWhere = "CsrHidDFU::isThirdPartyOK";
  Log(kLogInfo, "Checking for valid third party library", kWhere);
  if (kit == nullptr || kit->library == nullptr) return false;
  Log(kLogInfo, "Module exists", kWhere);
  const bool complete = kit->hidDfuGetVersion != nullptr && kit->hidDfuConnect != nullptr &&
                        kit->hidDfuDisconnect != nullptr && kit->hidDfuBackup != nullptr &&
                        kit->hidDfuUpgrade != nullptr && kit->hidDfuResetDevice != nullptr &&
                        kit->hidDfuGetProgress != nullptr && kit->hidDfuGetResult != nullptr &&
                        kit->hidDfuGetLastError != nullptr && kit->hidDfuSendCommand != nullptr;
  if (complete) Log(kLogError, "There is a valid third party library", kWhere);
  return complete;
}

// At the default timeUnit of 1000, n counts milliseconds: 100 gives 100,000 microseconds, a tenth
// of a second. Callers must leave at once on false, without sending a record.
bool CsrHidDFU::do_scalable_sleep(int n) {
  return Pause(std::chrono::microseconds(static_cast<std::int64_t>(n) * timeUnit));
}

// Sends the final failed record, so the caller must return afterwards. perform_update reports its
// own failures through it, while post_process and the waits return false and leave the report to
// DoUpdateThread.
void CsrHidDFU::report_error(const char16_t* text) {
  FunctionTracer trace("CsrHidDFU::report_error");
  const std::u16string message = std::u16string(kFailurePrefix) + text;
  Log(kLogInfo, Narrow(message), "CsrHidDFU::report_error");
  notify(FailedEvent(message));
}

void CsrHidDFU::SendProgress(int percentage) { notify(ProgressEvent(percentage)); }

// Tests that the path is not empty and that stat can reach it. The content is not looked at here;
// the kit gets the path.
bool CsrHidDFU::process_firmware_file() {
  FunctionTracer trace("CsrHidDFU::process_firmware_file");
  struct stat status {};
  return !updateFile.empty() && ::stat(Narrow(updateFile).c_str(), &status) == 0;
}

// Called before the update starts and again on each pass of wait_for_device, because the mode
// switch itself can leave a device in this state.
bool CsrHidDFU::ReportBrickedDevices() {
  const std::vector<std::u16string> bricked = Velmora::DevPathUtils::get_all_device_paths(kBrickedCsrInterfaceGuid);
  if (bricked.empty()) return false;
  Log(kLogError, "Found device bricked in CSR mode.", "CsrHidDFU::DoUpdateThread");
  for (const std::u16string& path : bricked) {
    Log(kLogError, "Bricked CSR device with path:" + Narrow(path), "CsrHidDFU::DoUpdateThread");
  }
  return true;
}

void CsrHidDFU::DoUpdateThread() {
  FunctionTracer trace("CsrHidDFU::DoUpdateThread");
  constexpr const char* kWhere = "CsrHidDFU::DoUpdateThread";
  Log(kLogInfo, "Trying to apply update file:" + Narrow(updateFile), kWhere);
  if (!isThirdPartyOK()) return report_error(u"Third party driver (HIDDFU) not loaded.");
  if (ReportBrickedDevices()) return report_error(u"There is already a device stuck in CSR mode.");
  if (deviceManager == nullptr || activityNotifier == nullptr) return report_error(u"Device Manager empty.");
  if (!process_firmware_file()) return report_error(u"file not found.");

  const std::uint32_t pathIds = VendorProductIdsOfPath(devicePath);
  const std::uint16_t vendorId = VendorOf(pathIds);
  // The DFU-mode device is sought under the vendor id named by the original path, as only the
  // product id is expected to change.
  const bool found = find_device(vendorId, static_cast<std::uint16_t>(kDfuModeProductId));
  // Created after the pre-checks, so a refusal there announces no activity, while the returns
  // below end it through the destructor.
  ActivityScope activity(activityNotifier, deviceInfo.productId);

  if (found) {
    // Already in driverless DFU mode: nothing to ask the device in its normal mode.
    Log(kLogInfo, "The device is in driverless DFU mode already.", kWhere);
    // There is no device object to ask in this mode, so the ids come from the path and the product
    // name stays empty.
    notify(StartedEvent(ProductOf(pathIds), vendorId, u"", updateFile));
  } else {
    IDevice* raw = nullptr;
    if (deviceManager->getDevice(devicePath.c_str(), &raw) != 0 || raw == nullptr) {
      if (raw != nullptr) raw->release();
      return report_error(u"Could not find device.");
    }
    // Held in an optional so that it can be dropped at the end of this branch, before the kit
    // takes over. raw and sdr must not be used after that.
    std::optional<OwnedDeviceDecorator> device;
    device.emplace(raw);
    notify(StartedEvent(raw->getProductId(), raw->getVendorId(), device->getProductName(), updateFile));
    if (!check_battery(raw)) return report_error(u"Battery condition not satisfied.");
    // An update the family declines ends as completed, not failed, and nothing has been sent to
    // the headset by then.
    if (!is_update_acceptable(raw, deviceInfo.languageId, Velmora::FieldText(deviceInfo.versionText))) {
      Log(kLogInfo, "The device does not take this update; there is nothing to do.", kWhere);
      notify(CompletedEvent(kFirmwareUpdateSucceededText));
      return;
    }
    Log(kLogInfo, "Switching CSR HID device to Driverless DFU mode.", kWhere);
    // Null when the host command does not offer these settings, and then the mode calls are
    // skipped. Mode 0 is set before the switch; mode 1 is put back when the switch or the wait
    // fails, and once the DFU device has appeared.
    auto* sdr = dynamic_cast<ISDRSettings*>(device->getHostCommand());
    if (sdr != nullptr) sdr->setSdrMode(0);
    if (!do_scalable_sleep(1000)) return;
    if (!switch_to_driverless_dfu(raw)) {
      if (sdr != nullptr) sdr->setSdrMode(1);
      return report_error(u"Failed to switch to driverless DFU mode..");
    }
    if (!wait_for_device(vendorId)) {
      if (sdr != nullptr) sdr->setSdrMode(1);
      // A false from the wait can mean a timeout, a bricked device or a release. The release must
      // end without a record, so it is told apart here; the later waits do the same.
      if (StopRequested()) return;
      return report_error(u"Device did not appear as DFU device.");
    }
    if (sdr != nullptr) sdr->setSdrMode(1);
    device.reset();
  }

  int progress = 0;
  // No report here: perform_update has either sent the failed record itself or stopped because of
  // a release.
  if (!perform_update(vendorId, &progress)) return;
  std::uint32_t ids = 0;
  // The family's override fills in the ids under which the headset came back; the base version
  // returns false.
  if (!wait_for_any_target_device(&ids)) {
    if (StopRequested()) return;
    return report_error(u"Device failed to be restored after DFU.");
  }
  if (!post_process(ids, &progress)) {
    if (StopRequested()) return;
    return report_error(u"Could not perform post DFU load processing.");
  }
  IDevice* restored = nullptr;
  // Only proves that the device manager can hand out the restored headset; the object itself is
  // released straight away.
  if (deviceManager->getDeviceByIds(VendorOf(ids), ProductOf(ids), &restored) != 0 || restored == nullptr) {
    if (restored != nullptr) restored->release();
    return report_error(u"Could not get device after restoring.");
  }
  restored->release();
  // The end of the activity is announced before the pause and the completed record, not after
  // them.
  activity.finish();
  if (!do_scalable_sleep(2000)) return;
  notify(CompletedEvent(kFirmwareUpdateSucceededText));
}

// Leaves between 33 and 66 in *progress on success, the point from which post_process counts on.
// It returns false after a reported failure or, with no report, on a release.
bool CsrHidDFU::perform_update(std::uint16_t vendorId, int* progress) {
  FunctionTracer trace("CsrHidDFU::perform_update");
  constexpr const char* kWhere = "CsrHidDFU::perform_update";
  const auto lastError = [this] {
    const char* text = kit->hidDfuGetLastError();
    return std::string(text != nullptr ? text : "");
  };
  // Drops any connection left from before. The result is ignored because there may be none.
  kit->hidDfuDisconnect();
  if (!do_scalable_sleep(100)) return false;
  if (kit->hidDfuConnect(vendorId, static_cast<std::uint16_t>(kDfuModeProductId), 0, 0) != 0) {
    report_error(u"Failed to connect to DFU handler.");
    return false;
  }
  // On Linux a path has no short form: the kit is given the path as it is, in UTF-8.
  narrowUpdateFile = Narrow(updateFile);
  // hidDfuUpgrade only starts the download, which is then polled. The path is kept in a member so
  // that the pointer stays valid beyond this call.
  if (kit->hidDfuUpgrade(narrowUpdateFile.c_str()) != 0) {
    report_error(u"DFU loading failed to start.");
    return false;
  }

  // Download: until the kit reports 99, failing when it reports an error or its progress stalls.
  int previous = 0;
  int p = 0;
  auto lastChange = Clock::now();
  const auto stallLimit = std::chrono::milliseconds(static_cast<std::int64_t>(kDownloadStallUnits) * timeUnit);
  do {
    p = static_cast<int>(kit->hidDfuGetProgress() & 0xFF);
    if (!do_scalable_sleep(100)) return false;
    // Since previous starts at 0, a kit that stays at 0 sends no progress and the stall time runs
    // from the start of the download.
    if (p != previous) {
      Log(kLogInfo, "CSR HID device download progress: " + std::to_string(p), kWhere);
      // The download fills the first third of the scale: 50 is sent as 16 and 99 as 33.
      SendProgress(p / 3);
      previous = p;
      lastChange = Clock::now();
    }
    const std::int32_t result = kit->hidDfuGetResult();
    // Both 0 and busy mean carry on while the download runs; other values are errors.
    if (result != 0 && result != kHidDfuBusy) {
      Log(kLogError, "CSR HID device download failed, reason: " + std::to_string(result) + " " + lastError(), kWhere);
      report_error(u"Firmware update unsuccessful.");
      return false;
    }
    if (p < 99 && Clock::now() - lastChange >= stallLimit) {
      Log(kLogError, "CSR HID device download stalled at " + std::to_string(p) + " %", kWhere);
      report_error(u"Firmware update unsuccessful.");
      return false;
    }
  } while (p < 99);
  *progress = 33;

  // Completion: until the kit reports 100.
  int n = 0;
  // Here the kit's own figure only decides when to stop; the percentage sent is worked out from
  // elapsed passes of about a second. After 600 passes the update fails.
  while ((kit->hidDfuGetProgress() & 0xFF) < 100) {
    if (n >= kDeviceWaitUnits) {
      Log(kLogError, "CSR HID device did not finish the download", kWhere);
      report_error(u"Firmware update unsuccessful.");
      return false;
    }
    if (!do_scalable_sleep(1000)) return false;
    Log(kLogError, "CSR HID seconf part, counter == " + std::to_string(n), kWhere);
    // Climbs from 33 and is held at 66. With n = 40 it is 33 + 1320 / 80 = 49. 2720 is 34 × 80,
    // the point where the quotient would exceed 33, so n = 82 gives 66 by division and n = 83 by
    // the cap.
    const int percentage = 33 * n >= 2720 ? 66 : 33 + (33 * n) / 80;
    const std::int32_t result = kit->hidDfuGetResult();
    if (result != 0 && result != kHidDfuBusy) {
      Log(kLogError,
          "CSR HID second part, progress_ = " + std::to_string(*progress) + ", Fail reason = " + std::to_string(result),
          kWhere);
      report_error(u"Firmware update unsuccessful.");
      return false;
    }
    SendProgress(percentage);
    // Counted after sending, so the total added to *progress below uses one pass more than the
    // last percentage sent: three passes send 33 each time and leave 34.
    ++n;
  }
  *progress += 33 * n >= 2720 ? 33 : (33 * n) / 80;
  Log(kLogDebug, "CSR HID second part, progress_ = " + std::to_string(*progress), kWhere);

  // Reaching 100 is not proof of success. The result must now be exactly 0, and busy counts as a
  // failure too.
  if (kit->hidDfuGetResult() != 0) {
    Log(kLogError, "CSR HID device DFU failed, reason: " + lastError(), kWhere);
    report_error(u"Firmware update unsuccessful.");
    return false;
  }
  if (!do_scalable_sleep(2000)) return false;
  // The reset goes through the kit's open connection, so it has to come before the disconnect. It
  // makes the headset enumerate again, which DoUpdateThread then waits for.
  if (kit->hidDfuResetDevice() != 0) {
    Log(kLogError, "CSR HID device DFU reset failed, reason: " + lastError(), kWhere);
    report_error(u"Failed to reset device at the end of DFU process.");
    return false;
  }
  if (!do_scalable_sleep(2000)) return false;
  if (kit->hidDfuDisconnect() != 0) {
    Log(kLogError, "CSR HID device DFU disconnect failed, reason: " + lastError(), kWhere);
    report_error(u"Failed to disconnect.");
    return false;
  }
  return true;
}

// True means that the report was sent. Whether the headset really changed mode shows only when
// wait_for_device finds it under the DFU product id.
bool CsrHidDFU::switch_to_driverless_dfu(IDevice* device) {
  FunctionTracer trace("CsrHidDFU::switch_to_driverless_dfu");
  if (device == nullptr) return false;
  IDeviceAttributes* attributes = nullptr;
  if (device->getDeviceAttributes(&attributes) != 0 || attributes == nullptr) return false;
  return SendUsage(attributes, kCsrUsagePage, kSwitchUsage);
}

bool CsrHidDFU::is_update_acceptable(IDevice*, std::int32_t, std::u16string) {
  FunctionTracer trace("CsrHidDFU::is_update_acceptable");
  return true;
}

// A family has to override this: with the base version a finished download still ends in "Device
// failed to be restored after DFU."
bool CsrHidDFU::wait_for_any_target_device(std::uint32_t*) {
  FunctionTracer trace("CsrHidDFU::wait_for_any_target_device");
  return false;
}

// A missing device or host command refuses the update, but a battery that cannot be read lets it
// go on. Of the three values read, only the lifetime decides.
bool CsrHidDFU::check_battery(IDevice* device) {
  FunctionTracer trace("CsrHidDFU::check_battery");
  constexpr const char* kWhere = "CsrHidDFU::check_battery";
  if (device == nullptr) {
    Log(kLogError, "Empty device.", kWhere);
    return false;
  }
  IHostCommand* host = nullptr;
  if (device->getHostCommand(&host) != 0 || host == nullptr) {
    Log(kLogError, "Could not get host command.", kWhere);
    return false;
  }
  auto* extended = dynamic_cast<IHostCommandExt*>(host);
  if (extended == nullptr) {
    Log(kLogError, "Could not get extended host command.", kWhere);
    return false;
  }
  int status = 0;
  int lifetime = 0;
  int charging = 0;
  bool read = false;
  // Stops at the first successful read, pausing a tenth of a second at the default timeUnit before
  // each attempt.
  for (int attempt = 1; attempt <= kBatteryAttempts && !read; ++attempt) {
    if (!do_scalable_sleep(100)) return false;
    read = extended->getBatteryInfo(&status, &lifetime, &charging) == 0;
    Log(kLogInfo,
        std::string(read ? "Check battery status: succeeded in attempt: " : "Check battery status: failed in attempt: ") +
            std::to_string(attempt),
        kWhere);
  }
  if (!read) {
    // An unreadable battery does not hold the update back.
    Log(kLogError, "Could not read battery info.", kWhere);
    return true;
  }
  if (lifetime >= kMinimumBatteryLife) return true;
  Log(kLogError, "Battery life not sufficient for DFU.", kWhere);
  return false;
}

// Answers true for any ids, so post_process goes on to ask the device unless a family overrides
// that operation.
bool CsrHidDFU::is_release_firmware(std::uint32_t) {
  FunctionTracer trace("CsrHidDFU::is_release_firmware");
  return true;
}

bool CsrHidDFU::find_device(std::uint16_t vendorId, std::uint16_t productId) {
  FunctionTracer trace("CsrHidDFU::find_device");
  // Both ids are compared as one value: vendor 0x1234 and product 0x5678 make 0x56781234. The
  // paths are listed afresh on each call, so polling sees devices come and go.
  const std::uint32_t wanted = MakeIds(vendorId, productId);
  for (const std::u16string& path : hidal_get_all_paths()) {
    if (VendorProductIdsOfPath(path) == wanted) return true;
  }
  return false;
}

bool CsrHidDFU::wait_for_device(std::uint16_t vendorId) {
  FunctionTracer trace("CsrHidDFU::wait_for_device");
  // 600 × 1000 milliseconds is ten minutes at the default timeUnit.
  const auto end = Clock::Deadline(std::chrono::milliseconds(static_cast<std::int64_t>(kDeviceWaitUnits) * timeUnit));
  while (true) {
    if (Clock::now() >= end) return false;
    if (find_device(vendorId, static_cast<std::uint16_t>(kDfuModeProductId))) return true;
    if (!do_scalable_sleep(1000)) return false;
    // A device stuck in the chip's mode will not turn up in DFU mode, so the wait ends early.
    if (ReportBrickedDevices()) return false;
  }
}

bool CsrHidDFU::do_wait_for_any_target_device(std::uint16_t out[2], const std::uint32_t* productIds) {
  FunctionTracer trace("CsrHidDFU::do_wait_for_any_target_device");
  const auto start = Clock::now();
  const auto end = Clock::Deadline(std::chrono::milliseconds(static_cast<std::int64_t>(kDeviceWaitUnits) * timeUnit));
  // Only the first entry is read, cut to 16 bits. The array needs at least one element and no
  // terminator.
  const auto id = static_cast<std::uint16_t>(productIds[0]);
  const auto dfuMode = static_cast<std::uint16_t>(kDfuModeProductId);
  while (true) {
    if (Clock::now() >= end) return false;
    for (std::uint16_t vendor : {static_cast<std::uint16_t>(VLM_USB_VENDOR_ID), static_cast<std::uint16_t>(PARTNER_USB_VENDOR_ID)}) {
      if (find_device(vendor, id)) {
        // Written on success only: the vendor id goes first, the product id second.
        out[0] = vendor;
        out[1] = id;
        return true;
      }
    }
    if (!do_scalable_sleep(1000)) return false;
    // For the first ten seconds a device in DFU mode is tolerated, as it may still be listed from
    // before its reset. After that it means the headset came back in DFU mode, and waiting longer
    // is pointless.
    if (Clock::now() - start > std::chrono::milliseconds(10 * timeUnit) &&
        (find_device(VLM_USB_VENDOR_ID, dfuMode) || find_device(PARTNER_USB_VENDOR_ID, dfuMode))) {
      Log(kLogError, "We found corrupted CSR HID device while waiting for a regular one.",
          "CsrHidDFU::do_wait_for_any_target_device");
      return false;
    }
  }
}

bool CsrHidDFU::reset_device(IDevice* device) {
  FunctionTracer trace("CsrHidDFU::reset_device");
  if (device == nullptr) return false;
  // The temporary decorator lives until the end of the whole statement, so the attributes stay
  // usable throughout SendUsage.
  return SendUsage(DeviceDecorator(device).getDeviceAttributes(), kCsrUsagePage, kResetUsage);
}

// Asks the restored headset whether it needs an internal copy and, if so, starts it, waits for its
// end, checks its result and resets the device. Failures are logged and returned as false;
// DoUpdateThread sends the record.
bool CsrHidDFU::post_process(std::uint32_t ids, int* progress) {
  FunctionTracer trace("CsrHidDFU::post_process");
  constexpr const char* kWhere = "CsrHidDFU::post_process";
  const int c = *progress;
  if (!is_release_firmware(ids)) return true;
  IDevice* raw = nullptr;
  if (deviceManager->getDeviceByIds(VendorOf(ids), ProductOf(ids), &raw) != 0 || raw == nullptr) {
    if (raw != nullptr) raw->release();
    return false;
  }
  OwnedDeviceDecorator device(raw);
  IDeviceAttributes* attributes = device.getDeviceAttributes();
  {
    Report check(attributes, HidReport_Feature);
    if (!check) return false;
    check->selectUsage(kCsrUsagePage, kSwitchUsage);
    // A device without this usage cannot say whether a copy is needed, so the code just waits.
    if (check->getSelectResult() != 0) {
      Log(kLogInfo, "Found newer version of RevA firmware. Post process = sleep (40 s).", kWhere);
      for (int k = 0; k < kRevAPasses; ++k) {
        if (!do_scalable_sleep(1000)) return false;
        // Starts one below the last value and stays under 100: from c = 66 it runs from 65 to 65 +
        // 34 × 39 / 40 = 98.
        SendProgress(c - 1 + ((100 - c) * k) / kRevAPasses);
      }
      return true;
    }
    check->readFeature();
    const HidUsageValue* value = check->findUsageValue(kSwitchUsage);
    if (value == nullptr || value->value == 0) {
      Log(kLogInfo, "No internal copy is needed.", kWhere);
      return true;
    }
  }

  raw->open();
  // Registered before the start command, so a quick copy-finished report is not missed. Being
  // declared after device, it is withdrawn before the device goes.
  CallbackRegistration registration(raw, this);
  {
    auto lock = LockState();
    // Clears a signal left by an earlier report. This must happen before the start command, or the
    // signal of this copy could be wiped out.
    copyFinished = false;
  }
  int sent = 0;
  {
    Report start(attributes, HidReport_Output);
    if (!start) return false;
    start->setUsageValue(kCsrUsagePage, kStartCopyUsage, 1);
    start->send();
    sent = start->getSendResult();
  }
  Log(kLogInfo, "CSR internal copy command issued.", kWhere);
  if (sent != 0) {
    // Without the copy the device would run a half-installed image: the update has failed.
    Log(kLogInfo, "Can not start internal copy.", kWhere);
    return false;
  }
  int passes = 0;
  bool finished = false;
  for (int k = 0; k < kCopyPasses && !finished; ++k) {
    // Returns early once onDataReceived has set the flag; otherwise one pass lasts a second at the
    // default timeUnit.
    finished = WaitFor(std::chrono::milliseconds(timeUnit), [this] { return copyFinished; });
    if (StopRequested()) return false;
    // From c = 66 the last possible pass, k = 59, sends 66 + 34 × 59 / 80 = 91.
    SendProgress(c + ((100 - c) * k) / 80);
    passes = k + 1;
  }
  if (!finished) {
    Log(kLogError, "Internal copy timed out.", kWhere);
    return false;
  }
  *progress = c + ((100 - c) * passes) / 80;

  {
    Report result(attributes, HidReport_Feature);
    if (!result) return false;
    result->selectUsage(kCsrUsagePage, kCopyResultUsage);
    if (result->getSelectResult() != 0) return false;
    result->readFeature();
    const HidUsageValue* value = result->findUsageValue(kCopyResultUsage);
    // Starts as a failure, so a result that cannot be found is not taken for success.
    int copyResult = 1;
    if (value == nullptr) {
      Log(kLogError, "Copy result usage not found.", kWhere);
    } else {
      copyResult = value->value;
    }
    if (copyResult != 0) {
      Log(kLogError, "Internal copy failed.", kWhere);
      return false;
    }
  }
  if (!reset_device(raw)) {
    Log(kLogError, "Reset failed.", kWhere);
    return false;
  }
  if (!do_scalable_sleep(1000)) return false;
  // Overwrites the local copy of ids only; DoUpdateThread goes on with the ids it passed in.
  if (!wait_for_any_target_device(&ids)) {
    Log(kLogError, "Device didn't appear after reset.", kWhere);
    return false;
  }
  return true;
}

int CsrHidDFU::onDataReceived(const DeviceDataReport& report) {
  FunctionTracer trace("CsrHidDFU::onDataReceived");
  constexpr const char* kWhere = "CsrHidDFU::onDataReceived";
  // A negative length becomes 0 and one above 64 becomes 64, so the copy below cannot overrun the
  // buffer.
  const int count = std::clamp(report.length, 0, kMaxReportData);
  Log(kLogInfo, "Received(<-): " + HexBytes(report.data, count), kWhere);
  if (count == 0 || deviceManager == nullptr) return 0;
  const std::u16string path = Velmora::FieldText(report.devicePath);
  IDevice* raw = nullptr;
  if (deviceManager->getDevice(path.c_str(), &raw) != 0 || raw == nullptr) {
    if (raw != nullptr) raw->release();
    return 0;
  }
  OwnedDeviceDecorator device(raw);
  int value = 0;
  // Exceptions are logged and stopped here so that they do not reach the caller that delivers the
  // report.
  try {
    Report input(device.getDeviceAttributes(), HidReport_Input);
    // Zero-filled because the parser is given the full 64 bytes even when the report was shorter.
    std::uint8_t data[kMaxReportData] = {};
    std::memcpy(data, report.data, static_cast<std::size_t>(count));
    // Reports that do not carry the copy-finished usage end here and leave the signal untouched.
    if (!input || input->parseUsage(kCsrUsagePage, kCopyFinishedUsage, data, kMaxReportData, &value) != 0) return 0;
  } catch (const std::exception& error) {
    Log(kLogError, error.what(), kWhere);
    return 0;
  }
  if (value != 0) {
    Log(kLogInfo, "Received indication that CSR HID firmware update has finished", kWhere);
    {
      // The lock is given up before Wake, so the sequence waiting in post_process can take it at
      // once and see the flag.
      auto lock = LockState();
      copyFinished = true;
    }
    Wake();
  }
  return 0;
}

}  // namespace Velmora::Dfu::CsrHid
