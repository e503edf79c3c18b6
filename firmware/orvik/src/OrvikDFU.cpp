/*
 * Runs a firmware update on one headset or its USB adapter, and chooses which files of a package
 * suit a device. DoUpdateThread leads: it settles the device path, prepares the operations object,
 * then either writes only the set-id or sends the image, waits out the restart and opens the file
 * again as proof. The steps share devicePath, deviceSerial, image and operations, so their order
 * matters: the path must be settled before operations are made, and the serial number known before
 * the restart. Most steps return 0 for success, and DoUpdateThread turns failures into a reported
 * error. The package filter works apart from this, with short-lived operations objects of its own.
 */
#include "OrvikDFU.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "firmware/FWUEvents.h"
#include "foundation/Log.h"
#include "foundation/Products.h"
#include "foundation/Strings.h"
#include "framework/RecordText.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "trillo/Exports.h"

using namespace Velmora::Dfu;
using Velmora::kLogDebug;
using Velmora::kLogError;
using Velmora::kLogInfo;
using Velmora::ProductGroup;

namespace {

// Largest number of image bytes in one write. An image of 1000 bytes goes out as blocks of 400,
// 400 and 200.
constexpr std::uint32_t kBlockSize = 400;
constexpr int kOpenAttempts = 3;
constexpr auto kOpenPause = std::chrono::seconds(5);
// TransferFile counts this pause as 5 in its running total of seconds, so the two must be changed
// together.
constexpr auto kNakPause = std::chrono::milliseconds(5000);
// Tested with "greater than" after steps of 5, so 30 still passes and 35 does not: seven retries
// in a row are the most one block gets.
constexpr int kNakPauseLimitSeconds = 30;
// The pause total starts again with each block, so it cannot stop a device that keeps sending the
// transfer back. This count runs over the whole transfer and does.
constexpr int kMaxRepairsPerTransfer = 1000;
constexpr int kPrepareMs = 5000;
constexpr int kBluetoothReconnectMs = 60000;
constexpr auto kBeforeClose = std::chrono::milliseconds(10000);
// With the 100 ms pause below, the device has about 40 seconds to vanish after the file is closed.
constexpr int kDisconnectChecks = 400;
constexpr auto kDisconnectPause = std::chrono::milliseconds(100);
constexpr auto kBeforeSearch = std::chrono::seconds(90);
constexpr int kReappearChecks = 60;
constexpr auto kReappearPause = std::chrono::milliseconds(1000);
constexpr int kReadBackRetries = 3;
constexpr auto kReadBackPause = std::chrono::milliseconds(1000);
constexpr auto kConnectedWait = std::chrono::milliseconds(5000);

// Wide texts in the log keep only their characters below 128.
std::string toAsciiText(const std::u16string& text) { return Velmora::ToAsciiString(text); }

bool IsAdapter(int productId) { return Velmora::IsInProductGroup(ProductGroup::ZylAdapters, productId); }

// Device interfaces are given back through release(), not delete, so a unique_ptr holding one
// needs this deleter. It lets the search loops return early without losing a reference.
struct DeviceRelease {
  void operator()(IDevice* device) const { device->release(); }
};
struct EnumeratorRelease {
  void operator()(IDeviceEnumerator* enumerator) const { enumerator->release(); }
};

// Gives an empty path when the device cannot tell its own, which callers treat the same as no
// device found.
std::u16string PathOf(IDevice* device) {
  char16_t text[256] = {};
  if (device->getDevicePath(text, 256) != 0) return {};
  // Forces an end to the text even if the call filled all 256 places, so at most 255 characters
  // are used.
  text[255] = 0;
  return text;
}

// Waits for a headset to be reported connected through one device.
class ConnectionWaiter final : public IConnectedDeviceCallback {
 public:
  explicit ConnectionWaiter(IDeviceManager* manager) : m_manager(manager) {}

  // Counts a connection only when the reporting device can be found and yields details of the
  // headset. Any missing link in that chain leaves the waiter waiting.
  void onConnected(IConnectedDeviceRef** reference) override {
    VLM_TRACE_SCOPE();
    IDevice* reporter = reference != nullptr && *reference != nullptr ? (*reference)->getParentDevice() : nullptr;
    if (reporter == nullptr) return;
    auto* ext = dynamic_cast<IDeviceExt*>(m_manager->getDeviceBaseExt(reporter, 0));
    if (ext == nullptr) return;
    IConnectedDeviceInfo* headset = nullptr;
    if (ext->getConnectedDevice(*reference, &headset) != 0 || headset == nullptr) return;
    headset->release();
    {
      // The flag is changed under the lock that Wait holds while testing it, so a signal cannot
      // slip in between the test and the sleep.
      std::lock_guard<std::mutex> lock(m_lock);
      m_connected = true;
    }
    m_signal.notify_all();
  }
  void onDisconnected(IConnectedDeviceRef**) override {}
  void onHeadsetStateChanged(const HeadsetStateEventArgs&) override {}
  void onMuteStateChanged(const DeviceEventArgs&) override {}
  void onBatteryLevelChanged(int) override {}
  void onButtonPressed(const DeviceEventArgs&) override {}

  // Returns at once if the connection was reported before the call, because the flag is tested as
  // well as the signal. The flag is never cleared, so one waiter serves for one wait.
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    return Velmora::Platform::Clock::WaitFor(lock, m_signal, limit, [this] { return m_connected; });
  }

 private:
  IDeviceManager* const m_manager;
  std::mutex m_lock;
  std::condition_variable m_signal;
  bool m_connected = false;
};

}  // namespace

// A null info is allowed: the numbers become 0 and the set-id text stays empty.
OrvikDFU::OrvikDFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
                   IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info)
    : OtaHandlerBase("OrvikDFU", devicePath, updateFile, deviceManager, activityNotifier),
      languageId(info != nullptr ? info->languageId : 0),
      SetIdText(info != nullptr ? Velmora::FieldText(info->versionText) : std::u16string()),
      configuredProductId(info != nullptr ? info->productId : 0),
      crc(info != nullptr ? info->crc : 0) {}

OrvikDFU::~OrvikDFU() {
  VLM_TRACE_SCOPE();
  // Ends the device operations while the other members and the base class still exist; they are
  // destroyed only after this body.
  operations.reset();
}

// Builds a new object from the path as it stands at the time of the call, so a later change of
// devicePath does not reach objects already made.
std::unique_ptr<IOTADFUOperations> OrvikDFU::MakeOperations() {
  return StopAware(MakeOtaOperations(OtaFamily::Zyl, deviceManager, devicePath, configuredProductId));
}

// ---- the update sequence ----

void OrvikDFU::DoUpdateThread() {
  VLM_TRACE_SCOPE();
  try {
    LogAt(kLogInfo, "Trying OTA DFU on device with path:" + toAsciiText(devicePath) + " with file " +
                        toAsciiText(updateFile),
          VLM_FUNC);
    // Checked before the device is touched, so a bad version text ends the run with nothing opened
    // or written.
    if (!ParseUpdateVersion(SetIdText, parsedVersion, VLM_FUNC)) return report_error(u"Bad version of update file.");
    VerifyDevicePath();
    // The old object is destroyed first. A plain assignment would build the new one while the old
    // one was still alive.
    operations.reset();
    operations = MakeOperations();
    if (operations->Prepare(devicePath, kPrepareMs) != 0) {
      // Prepare can also fail because the update is being stopped. This check then leads to the
      // Stopped handler below, which only logs, instead of reporting a device error.
      ThrowIfStopped();
      return report_error(u"Get device failed.");
    }
    // An unreadable serial number does not end the update. It is left empty, which later checks
    // take as unknown.
    if (operations->GetSerialNumber(deviceSerial) != 0) deviceSerial.clear();

    // No file name means a set-id update only: the readiness query, the transfer and the restart
    // are all skipped.
    if (updateFile.empty()) {
      if (PerformSetIDUpdate() != 0) return report_error(u"SetID setting failed.");
      notify(CompletedEvent(u"SetID update succeeded."));
      return;
    }
    bool ready = true;
    // Only a clear "not ready" stops the update. If the query itself fails, the device is taken as
    // ready.
    if (operations->QueryUpdateReady(ready) == 0 && !ready) {
      return report_error(u"OTA DFU ready command reports device not ready. Quit without loading file.");
    }
    CloseStaleTransfer();
    if (!ReadUpdateFile(updateFile, image, VLM_FUNC)) {
      // Nothing would be written, and an empty transfer cannot prove anything.
      LogAt(kLogError, "The update file cannot be read whole: " + toAsciiText(updateFile), VLM_FUNC);
      return report_error(u"File transfer failed.");
    }
    LogAt(kLogInfo, "maxBlockSize: " + std::to_string(kBlockSize), VLM_FUNC);
    if (TransferFile() != 0) return report_error(u"File transfer failed.");
    notify(CompletedEvent());
  } catch (const Stopped&) {
    LogAt(kLogInfo, "The update was stopped by its release.", VLM_FUNC);
  }
}

// Clears up after an earlier transfer that never reached its end, which is known by the marker
// TransferFile saved for this serial number. Without a marker nothing is sent to the device. The
// marker is removed whatever the close returns.
void OrvikDFU::CloseStaleTransfer() {
  ResumeMarker marker;
  if (RestoreResumeMarker(Velmora::Platform::ToUtf8(deviceSerial), marker, VLM_FUNC) != 0) return;
  if (!MarkerIsFor(marker, deviceSerial)) {
    LogAt(kLogInfo, "The resume marker names a transfer on another device; it is left for that device.", VLM_FUNC);
    return;
  }
  operations->CloseTransfer(static_cast<std::uint32_t>(image.size()));
  if (RemoveResumeMarker(Velmora::Platform::ToUtf8(deviceSerial), VLM_FUNC) == 0) {
    LogAt(kLogInfo, "Removing file handle sucessfull.", VLM_FUNC);
  } else {
    LogAt(kLogError, "Removing file handle failed.", VLM_FUNC);
  }
}

// ---- finding the device ----

void OrvikDFU::VerifyDevicePath() {
  VLM_TRACE_SCOPE();
  if (!devicePath.empty()) {
    LogAt(kLogInfo, "Path is valid, no change needed.", VLM_FUNC);
    return;
  }
  LogAt(kLogInfo, "Empty path detected - examining case 4", VLM_FUNC);
  if (IsAdapter(configuredProductId)) {
    // Any adapter of the group will do, not just the configured one; the first in group order that
    // is plugged in wins.
    for (int adapter : Velmora::ProductGroupIds(ProductGroup::ZylAdapters)) {
      const std::u16string found = FindMatchingDevicePathByPID(adapter);
      if (found.empty()) continue;
      LogAt(kLogInfo, "Case 4 yielded valid Nimbel path, verification complete, proceeding with new path.", VLM_FUNC);
      UpdateDevicePath(found);
      return;
    }
    LogAt(kLogInfo, "Case 4 yielded no results, Nimbel unplugged, proceed with empty path.", VLM_FUNC);
    return;
  }
  // Looks for the device under the product id it takes while updating. Where there is no such id
  // the lookup gives 0, and the search answers with an empty path.
  std::u16string found = FindMatchingDevicePathByPID(Velmora::ZylDfuProductIdFor(configuredProductId));
  if (!found.empty()) {
    LogAt(kLogInfo, "Case 1 yielded non-empty path, verification complete, proceeding with new path.", VLM_FUNC);
    return UpdateDevicePath(found);
  }
  LogAt(kLogInfo, "Examining case 2", VLM_FUNC);
  const int headsetBehindAdapter = Velmora::kZylAdapterHeadsetProductId;
  // Needs at least one id in the group, since front() on an empty list is undefined.
  const int firstUpdatedAs = Velmora::ProductGroupIds(ProductGroup::ZylGroup1).front();
  // Picks the first id of the group that has a separate id for updating, or 0 if none has.
  const int firstUpdatingAsAnother = [] {
    for (int id : Velmora::ProductGroupIds(ProductGroup::ZylGroup1)) {
      if (Velmora::ZylDfuProductIdFor(id) != 0) return id;
    }
    return 0;
  }();
  // Only these three products go on to cases 2 and 3, where the headset is sought under the id it
  // has with an adapter, or through the adapter it is connected to.
  if (configuredProductId != firstUpdatedAs && configuredProductId != firstUpdatingAsAnother &&
      configuredProductId != headsetBehindAdapter) {
    LogAt(kLogError,
          "Case 2 yielded empty path, verification complete, proceeding with empty path - device is not the Non Teams "
          "version so we are not dealing with pid change.",
          VLM_FUNC);
    return UpdateDevicePath({});
  }
  found = FindMatchingDevicePathByPID(headsetBehindAdapter);
  if (!found.empty()) {
    LogAt(kLogInfo, "Case 2 yielded non-empty path, verification complete, proceeding with new path.", VLM_FUNC);
    return UpdateDevicePath(found);
  }
  LogAt(kLogInfo, "Examining case 3", VLM_FUNC);
  // If no adapter holds the headset the id is 0, so the search returns an empty path without
  // listing any devices.
  found = FindMatchingDevicePathByPID(findAdapterProductId());
  if (!found.empty()) {
    LogAt(kLogInfo, "Case 3 yielded non-empty path, verification complete, proceeding with new path.", VLM_FUNC);
  } else {
    LogAt(kLogError,
          "Case 3 yielded empty path, verification complete, proceeding with empty path - assume device unplugged or "
          "lost connection.",
          VLM_FUNC);
  }
  UpdateDevicePath(found);
}

// An empty path is logged and dropped, so a failed search never overwrites devicePath.
void OrvikDFU::UpdateDevicePath(const std::u16string& newPath) {
  VLM_TRACE_SCOPE();
  if (newPath.empty()) {
    LogAt(kLogError, "New Path is empty, finding device via pid failed.", VLM_FUNC);
    return;
  }
  LogAt(kLogInfo, "Old device path" + toAsciiText(devicePath), VLM_FUNC);
  devicePath = newPath;
  LogAt(kLogInfo, "New device path" + toAsciiText(devicePath), VLM_FUNC);
}

// Returns the path of the first attached device with this product id. Id 0 means "no such product"
// and finds nothing, which lets callers pass on a failed lookup unchecked.
std::u16string OrvikDFU::FindMatchingDevicePathByPID(int productId) {
  VLM_TRACE_SCOPE();
  if (deviceManager == nullptr || productId == 0) return {};
  IDeviceEnumerator* raw = nullptr;
  if (deviceManager->enumerateDevicesByVendor(VLM_USB_VENDOR_ID, &raw) != 0 || raw == nullptr) return {};
  const std::unique_ptr<IDeviceEnumerator, EnumeratorRelease> enumerator(raw);
  while (enumerator->hasNext()) {
    const std::unique_ptr<IDevice, DeviceRelease> device(enumerator->next());
    if (device == nullptr) break;
    if (device->getVendorId() == VLM_USB_VENDOR_ID && device->getProductId() == productId) return PathOf(device.get());
  }
  return {};
}

// Finds the device again after its restart, when its path may have changed, by handing over both
// the old path and the serial number.
std::u16string OrvikDFU::FindMatchingDevice(const std::u16string& oldPath, const std::u16string& serial) {
  VLM_TRACE_SCOPE();
  return FindReturnedDevice(deviceManager, {VLM_USB_VENDOR_ID}, oldPath, serial);
}

// Returns the product ids of the headsets connected through one device. It can block for the full
// wait of 5 seconds when none is reported.
std::vector<int> OrvikDFU::listConnectedDevices(IDeviceManager* manager, IDevice* device) {
  VLM_TRACE_SCOPE();
  std::vector<int> productIds;
  auto* ext = dynamic_cast<IDeviceExt*>(manager->getDeviceBaseExt(device, 1));
  if (ext == nullptr) return productIds;
  if (!device->isAttached()) device->open();
  ConnectionWaiter waiter(manager);
  // Registered before the query, so that an answer arriving at once is not missed.
  ext->registerConnectedDeviceCallback(&waiter);
  // This runtime reports a headset that is already connected only when asked.
  ext->queryConnectedDevices();
  waiter.Wait(kConnectedWait);
  // The waiter lives on this stack frame, so it must be taken off before the function returns, or
  // a later event would call a dead object. The list is read even when the wait ran out.
  ext->unregisterConnectedDeviceCallback(&waiter);
  IConnectedDeviceList* list = nullptr;
  if (ext->getConnectedDevices(&list) == 0 && list != nullptr) {
    while (IConnectedDeviceInfo* headset = list->next()) productIds.push_back(headset->getProductId());
    list->release();
  }
  ext->release();
  return productIds;
}

// Finds which attached device has the headset connected through it, and returns 0 if none does.
// Each device asked may cost the wait in listConnectedDevices.
int OrvikDFU::findAdapterProductId() {
  VLM_TRACE_SCOPE();
  IDeviceManager* manager = nullptr;
  if (getDeviceManager(&manager) != 0 || manager == nullptr) return 0;
  IDeviceEnumerator* raw = nullptr;
  if (manager->enumerateDevices(&raw) != 0 || raw == nullptr) return 0;
  // The devices are gathered first so that the enumerator is released before the slow queries
  // begin.
  std::vector<std::unique_ptr<IDevice, DeviceRelease>> devices;
  {
    const std::unique_ptr<IDeviceEnumerator, EnumeratorRelease> enumerator(raw);
    while (enumerator->hasNext()) {
      IDevice* device = enumerator->next();
      if (device == nullptr) break;
      devices.emplace_back(device);
    }
  }
  for (const auto& device : devices) {
    // The headset is attached in its own right, so there is no adapter to look for.
    if (device->getProductId() == Velmora::kZylAdapterHeadsetProductId) return 0;
  }
  for (const auto& device : devices) {
    const std::vector<int> connected = listConnectedDevices(manager, device.get());
    if (std::find(connected.begin(), connected.end(), Velmora::kZylAdapterHeadsetProductId) != connected.end()) {
      return device->getProductId();
    }
  }
  return 0;
}

// Decides how AwaitReset follows the restart. Adapters always count as USB. Any other product does
// too, unless the current operations report a connected product id, which means the headset is
// reached through something else. It must be asked before AwaitReset replaces those operations.
bool OrvikDFU::isDFUDeviceUSBAttached(int productId) {
  if (IsAdapter(productId)) return true;
  int connected = 0;
  return operations == nullptr || operations->GetConnectedProductId(connected) != 0 || connected == 0;
}

// ---- the set-id ----

int OrvikDFU::PerformSetIDUpdate() {
  VLM_TRACE_SCOPE();
  LogAt(kLogInfo, "Setting SetID", VLM_FUNC);
  if (operations == nullptr) return 1;
  std::vector<std::string> parts;
  const std::string text = toAsciiText(SetIdText);
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) {
    LogAt(kLogError, "Failed to get setID components.", VLM_FUNC);
    return 1;
  }
  // Each part read from its leading hexadecimal digits; a part that does not begin with one gives 0.
  std::uint32_t numbers[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    for (char c : parts[i]) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (digit < 0) break;
      // Each digit moves the earlier ones up four bits, so 2a becomes 2 * 16 + 10 = 42. Beyond
      // eight digits the highest are pushed out and the last eight remain.
      numbers[i] = (numbers[i] << 4) | static_cast<std::uint32_t>(digit);
    }
  }
  if (const int result = operations->EnableSetIdWrite(true); result != 0) {
    LogAt(kLogError, "Failed to enable Write SetID,", VLM_FUNC);
    return result;
  }
  if (const int result = operations->WriteSetId(numbers[0], numbers[1], numbers[2], numbers[3]); result != 0) {
    LogAt(kLogError, "Failed to set setID.", VLM_FUNC);
    // The write enable is withdrawn on the way out all the same.
    operations->EnableSetIdWrite(false);
    return result;
  }
  // Failing to switch writing off counts as failure of the whole step, though the new set-id has
  // been written by then.
  if (const int result = operations->EnableSetIdWrite(false); result != 0) {
    LogAt(kLogError, "Failed to disable Write SetID,", VLM_FUNC);
    return result;
  }
  LogAt(kLogDebug, "ZYLDFU: Successfully finished", VLM_FUNC);
  return 0;
}

// ---- the image transfer ----

int OrvikDFU::TransferFile() {
  VLM_TRACE_SCOPE();
  const std::uint32_t size = static_cast<std::uint32_t>(image.size());
  std::uint32_t handle = 0;
  for (int attempt = 1;; ++attempt) {
    if (operations->OpenFileForWrite("", 0, size, handle) == 0) break;
    LogAt(kLogInfo, "Open file for write failed. Closing File & Pausing for 5 seconds", VLM_FUNC);
    // Closes whatever may still be open on the device before the next attempt. Three attempts mean
    // two pauses, as the last failure returns without one.
    operations->CloseTransfer(size);
    if (attempt == kOpenAttempts) {
      LogAt(kLogError, "Open file for write failed.", VLM_FUNC);
      return 1;
    }
    Sleep(kOpenPause);
  }
  std::u16string serial;
  if (operations->GetSerialNumber(serial) != 0) {
    LogAt(kLogError, "Could not read device serial number", VLM_FUNC);
    serial.clear();
  }
  // Saved before the first block, so that a transfer broken off at any later point can be
  // recognised by the next run. ReadBack removes it after success.
  SaveResumeMarker({handle, crc, Velmora::Platform::ToUtf8(serial.empty() ? deviceSerial : serial)}, VLM_FUNC);
  LogAt(kLogInfo, "ZYLDFU: Total size " + std::to_string(size), VLM_FUNC);

  const std::uint8_t* bytes = image.data();
  std::uint32_t offset = 0;
  int repairs = 0;
  while (offset < size) {
    std::uint32_t length = std::min(kBlockSize, size - offset);
    const int written = operations->WriteBlockWithAck(size, offset, bytes + offset, length);
    LogAt(kLogInfo, "ZYLDFU: Writing bytes with ack at address " + std::to_string(offset), VLM_FUNC);
    if (written != 0) {
      LogAt(kLogError, "Acked packet at address " + std::to_string(offset) + "failed to be written.", VLM_FUNC);
    }
    offset += length;
    std::uint32_t pending = 0;
    // A failed write is tolerated only if the device names an offset to resume from. Without one
    // there is no telling what it holds, so the transfer ends.
    if (written != 0 && operations->GetNAKOffset(pending) != 0) return 1;

    // Write errors the device reported: the same length again from the offset it names, 5 s
    // apart, until one is taken; the transfer then goes on from there.
    int pause = 0;
    bool lastRetryOk = true;
    std::uint32_t nak = 0;
    // Runs after successful writes too, since an error may be reported then. It ends when no error
    // is pending and the last retry, if any, was taken.
    for (;;) {
      const bool nakPending = operations->GetNAKOffset(pending) == 0;
      if (!nakPending && lastRetryOk) break;
      // A retry can fail without a new error being reported; the offset named last is then used
      // again.
      if (nakPending) nak = pending;
      // Guards the pointer and the subtraction below: an offset at or past the end would read
      // outside the image and make size - nak wrap around.
      if (nak >= size) {
        LogAt(kLogError, "The device reported a write error at offset " + std::to_string(nak) +
                             ", outside the image of " + std::to_string(size) + " bytes.",
              VLM_FUNC);
        return 1;
      }
      if (pause > kNakPauseLimitSeconds || ++repairs > kMaxRepairsPerTransfer) {
        LogAt(kLogError, "Waiting more than we should" + std::to_string(pause), VLM_FUNC);
        return 1;
      }
      // Moves the whole transfer back, so with an error at 800 after writing up to 1200 the outer
      // loop carries on from 800, and the progress shown can drop.
      offset = nak;
      Sleep(kNakPause);
      operations->ClearNAK();
      // Keeps the retry inside the image. With 1000 bytes and an error at 900, a block of 400
      // shrinks to 100.
      length = std::min(length, size - nak);
      pause += 5;
      if (operations->WriteBlockWithAck(size, offset, bytes + offset, length) != 0) {
        LogAt(kLogError,
              "Retry of writing at " + std::to_string(offset) + "failed. Total wait time = " + std::to_string(pause),
              VLM_FUNC);
        lastRetryOk = false;
        if (pause > kNakPauseLimitSeconds) {
          LogAt(kLogError, "Waiting more than we should" + std::to_string(pause), VLM_FUNC);
          return 1;
        }
      } else {
        LogAt(kLogInfo,
              "Retry of writing at " + std::to_string(offset) + "success. Total pause was = " + std::to_string(pause),
              VLM_FUNC);
        lastRetryOk = true;
      }
    }
    // Multiplied in 64 bits because offset * 100 would overflow 32 bits from about 43 MB on. The
    // division needs no zero check, as the loop is not entered for size 0.
    notify(ProgressEvent(static_cast<int>(std::min<std::uint64_t>(100, std::uint64_t{offset} * 100 / size))));
  }

  LogAt(kLogInfo, "Sleeping... ", VLM_FUNC);
  Sleep(kBeforeClose);
  LogAt(kLogInfo, "ZylDFU file transfer complete - closing file... ", VLM_FUNC);
  if (operations->CloseTransfer(size) != 0) {
    LogAt(kLogError, "Close file failed after completed file transfer.", VLM_FUNC);
    return 1;
  }
  LogAt(kLogInfo, "Close file successful. Proceed to wait for device disconnect.", VLM_FUNC);
  // Must come before the restart: AwaitReset recognises the device by this number, and ReadBack
  // removes the marker stored under it.
  deviceSerial = serial.empty() ? deviceSerial : serial;
  if (AwaitReset() != 0) return 1;
  return ReadBack(size);
}

// Waits for the device to restart and leaves operations prepared on it for ReadBack. A USB device
// is watched as it vanishes and returns; one reached over Bluetooth is only given time and then
// searched for.
int OrvikDFU::AwaitReset() {
  if (isDFUDeviceUSBAttached(configuredProductId)) {
    LogAt(kLogInfo, "Waiting for USB Zyl device to dissappear", VLM_FUNC);
    for (int check = 0;; ++check) {
      IDevice* device = nullptr;
      // Not being able to get the device by its old path is the sign that it has gone. This must
      // be seen first, or the search below could find the device before it restarts.
      if (deviceManager->getDevice(devicePath.c_str(), &device) != 0 || device == nullptr) break;
      device->release();
      if (check + 1 >= kDisconnectChecks) {
        LogAt(kLogError, "Device did not disconnect.", VLM_FUNC);
        return 1;
      }
      LogAt(kLogInfo, "Waiting for device reset for: " + std::to_string(check) + "00 milliseconds.", VLM_FUNC);
      Sleep(kDisconnectPause);
    }
    LogAt(kLogInfo, "Device disconnected. Proceed to wait for device to reappear.", VLM_FUNC);
    LogAt(kLogInfo, "Sleeping before searching for USB device... ", VLM_FUNC);
    Sleep(kBeforeSearch);
    for (int check = 0; check < kReappearChecks; ++check) {
      Sleep(kReappearPause);
      operations.reset();
      operations = StopAware(std::make_unique<USBZylFTOperations>(deviceManager));
      const std::u16string path = FindMatchingDevice(devicePath, deviceSerial);
      if (!path.empty()) {
        // Kept even if Prepare then fails, so the next round searches from the newest known path.
        devicePath = path;
        if (operations->Prepare(devicePath, kPrepareMs) == 0) {
          LogAt(kLogInfo, "Device FOUND", VLM_FUNC);
          return 0;
        }
      }
      LogAt(kLogInfo, "Waiting for device to reappear. Elapsed time:" + std::to_string(check), VLM_FUNC);
    }
    LogAt(kLogError, "Device NOT FOUND after reset.", VLM_FUNC);
    return 1;
  }
  LogAt(kLogInfo, "Sleeping before searching for BT device... ", VLM_FUNC);
  Sleep(kBeforeSearch);
  operations.reset();
  operations = StopAware(std::make_unique<BTZylFTOperations>(deviceManager));
  LogAt(kLogInfo, "Searching for BT connected Zyl device", VLM_FUNC);
  if (operations->Prepare(devicePath, kBluetoothReconnectMs) != 0) {
    ThrowIfStopped();
    LogAt(kLogError, "Failed to find connected device after reboot.", VLM_FUNC);
    return 1;
  }
  std::u16string after;
  // The number is compared only when both sides are known. If it cannot be read now, or was never
  // read, the connected headset is accepted.
  if (operations->GetSerialNumber(after) == 0 && !deviceSerial.empty() && after != deviceSerial) {
    // Another headset connected to the adapter meanwhile: the result is not this device's.
    LogAt(kLogError, "Device with a different serial number appeared after reset.", VLM_FUNC);
    LogAt(kLogError, "Failed to find connected device after reboot.", VLM_FUNC);
    return 1;
  }
  return 0;
}

// Checks the result by opening the file for reading and closing it; no image bytes are fetched or
// compared. The firmware version is only logged, so failing to read it does not fail the update.
int OrvikDFU::ReadBack(std::uint32_t size) {
  int version = 0;
  if (operations->GetFirmwareVersion(version) != 0) {
    LogAt(kLogError, "Failed to get version after reboot.", VLM_FUNC);
    version = 0;
  }
  LogAt(kLogInfo, "FW ver: " + std::to_string(version), VLM_FUNC);
  LogAt(kLogInfo, "Opening file after file transfer and device reset... ", VLM_FUNC);
  std::uint32_t handle = 0;
  int retries = 0;
  if (operations->OpenFileForRead("", 0, size, handle) != 0) {
    LogAt(kLogError, "Open File after completed transfer and device reset FAILED. Starting retries.", VLM_FUNC);
    bool opened = false;
    // Up to three more attempts after the first. Each closes the file before pausing, as the write
    // side does.
    while (!opened && retries < kReadBackRetries) {
      ++retries;
      operations->CloseTransfer(size);
      Sleep(kReadBackPause);
      LogAt(kLogError, "Opening file retry: " + std::to_string(retries) + "/3", VLM_FUNC);
      opened = operations->OpenFileForRead("", 0, size, handle) == 0;
    }
    if (!opened) {
      LogAt(kLogError, "Open File after completed transfer and device reset FAILED DEFINITELY.", VLM_FUNC);
      return 1;
    }
    LogAt(kLogInfo,
          "Open File after completed transfer and device reset SUCCESSFUL after " + std::to_string(retries) + " retries.",
          VLM_FUNC);
  }
  LogAt(kLogInfo, "Close File after successful open for read.", VLM_FUNC);
  if (const int result = operations->CloseTransfer(size); result != 0) {
    LogAt(kLogInfo, "Close file after open for read failed.", VLM_FUNC);
    return result;
  }
  LogAt(kLogInfo, "Close file after open for read succeeded.", VLM_FUNC);
  // Removed only here, at the very end, so a failure in any earlier step leaves the marker for the
  // next run's CloseStaleTransfer.
  RemoveResumeMarker(Velmora::Platform::ToUtf8(deviceSerial), VLM_FUNC);
  LogAt(kLogInfo, "ZylDFU Component update: SUCCESSFUL.", VLM_FUNC);
  return 0;
}

// ---- the package filter ----

int OrvikDFU::GetStackVersion(std::int32_t& out) {
  VLM_TRACE_SCOPE();
  auto query = MakeOperations();
  if (query->Prepare(devicePath, kPrepareMs) != 0) return 1;
  std::uint8_t kind = 0;
  std::uint16_t build = 0;
  int version = 0;
  const int result = query->QueryStackVersion(kind, build, version);
  if (result == 0) out = version;
  return result;
}

// A device that cannot be reached, a version that cannot be read and a text that is not a decimal
// number all give false, so the filter treats them as different firmware.
bool OrvikDFU::IsSameVersion(const std::u16string& text) {
  VLM_TRACE_SCOPE();
  auto query = MakeOperations();
  if (query->Prepare(devicePath, kPrepareMs) != 0) return false;
  const std::optional<int> wanted = ParseDecimal(text);
  int version = 0;
  return wanted && query->GetFirmwareVersion(version) == 0 && version == *wanted;
}

// Cuts the list down to the image or language files that suit the device, comparing its stack and
// firmware versions with the package. The order of what remains is unchanged, and the list can end
// up with no image if none fits.
void OrvikDFU::DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) {
  VLM_TRACE_SCOPE();
  if (files.empty()) return;
  std::int32_t language = kUsEnglish;
  {
    auto query = MakeOperations();
    std::uint16_t current = 0;
    if (query->Prepare(devicePath, kPrepareMs) == 0 && query->QueryLanguage(current) == 0) language = current;
  }
  LogAt(kLogInfo, "Start filtering, descriptor size =  " + std::to_string(files.size()), VLM_FUNC);
  const DfuParameter* recoveryParameter = FindParameter(params, kDfuParamRecovery);
  const bool recovery = recoveryParameter != nullptr && ParameterValue(*recoveryParameter) == u"true";
  std::int32_t stack = 0;
  // Recovery skips the query. Only the first descriptor is compared, so it stands for the whole
  // package, and an unreadable version counts as different.
  const bool sameStack = !recovery && GetStackVersion(stack) == 0 && stack == files.front().stackVersion;
  const auto withVersion = std::find_if(files.begin(), files.end(),
                                        [](const FileDescriptor& file) { return !file.versionText.empty(); });
  const bool sameFirmware = withVersion != files.end() && IsSameVersion(withVersion->versionText);
  bool languageGiven = false;
  if (const DfuParameter* parameter = FindParameter(params, kDfuParamLang); parameter != nullptr) {
    if (const std::optional<int> wanted = LanguageParameter(*parameter, VLM_FUNC)) {
      language = *wanted;
      // Set only for a usable parameter. The language read from the device does not count as a
      // request, so it cannot lead to the case that keeps just a language file.
      languageGiven = true;
      LogAt(kLogInfo, "Found language parameter, selected language =  " + std::to_string(language), VLM_FUNC);
    }
  }

  const auto image = [](const FileDescriptor& file) { return file.componentType == kDfuComponentImage; };
  const auto pack = [](const FileDescriptor& file) { return IsDfuLanguagePack(file.componentType); };
  // What stays of the images and the language files; components of other kinds always stay.
  std::function<bool(const FileDescriptor&)> keep;
  std::string rule;
  const std::string languageText = std::to_string(language);
  if (recovery) {
    keep = [&](const FileDescriptor& f) { return image(f) && f.fullImage == 1 && (f.languageId == 0 || f.languageId == kUsEnglish); };
    rule = "Filter result for - [recovery]: Full ENG KAP file";
  } else if (sameStack && sameFirmware && languageGiven) {
    keep = [&](const FileDescriptor& f) { return pack(f) && f.languageId == language; };
    rule = "Filter result for - [SAME CSR version | SAME FW version | isLanguage(true)]: Lang file, langId = " + languageText;
  } else if (sameStack && !sameFirmware) {
    // The stack already matches, so the short image is enough. Language 0 is accepted along with
    // the chosen language.
    keep = [&](const FileDescriptor& f) { return image(f) && f.fullImage == 0 && (f.languageId == 0 || f.languageId == language); };
    rule = "Filter result for - [SAME CSR version | DIFF FW version]: Short KAP file, langId = " + languageText;
  } else if (!sameStack && !sameFirmware) {
    keep = [&](const FileDescriptor& f) { return image(f) && f.fullImage == 1 && (f.languageId == 0 || f.languageId == language); };
    rule = "Filter result for - [DIFF CSR version | DIFF FW version]: Full KAP file, langId = " + languageText;
  } else {
    keep = [&](const FileDescriptor& f) { return image(f) && f.fullImage == 1 && f.languageId == kUsEnglish; };
    rule = "Filter result for - [unspecified case]: Full ENG KAP file";
  }
  files.erase(std::remove_if(files.begin(), files.end(),
                             [&](const FileDescriptor& f) { return (image(f) || pack(f)) && !keep(f); }),
              files.end());
  LogAt(kLogInfo, rule, VLM_FUNC);
  std::string contents = "Filtering complete, descriptor size =  " + std::to_string(files.size()) + "\n descriptor contents:";
  for (const FileDescriptor& file : files) contents += "Component filename =  " + toAsciiText(file.fileName);
  LogAt(kLogInfo, contents, VLM_FUNC);
}
