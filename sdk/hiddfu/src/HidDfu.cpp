// Stand-in for the chip maker's HID DFU kit: libhidDfu.so. It reaches the device through the
// Trillo runtime of its process (the export getDeviceManager) and speaks the chip's update mode
// as hiddfu/HidDfu.h describes: begin, the image in blocks, end; then it follows the device's
// verification until it reports the image taken (progress 100) or refused. One connection at a
// time; the download runs on a thread of its own, paced by the suite's clock.
#include "hiddfu/HidDfu.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "trillo/Device.h"
#include "trillo/Hid.h"

#define HIDDFU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Velmora::Platform::Clock;

// Major 3 in the high 16 bits, minor 2 in the low.
constexpr std::int32_t kVersion = 0x00030002;
// How often the device's state is read while it verifies the image.
constexpr auto kVerifyPoll = std::chrono::milliseconds(100);

// State shared by the exported functions and the download thread. The lock guards the device
// pointer, the stop flag and the error texts; progress and result are atomic, so a caller can poll
// them without waiting for the lock.
struct Kit {
  std::mutex lock;
  std::condition_variable changed;
  IDevice* device = nullptr;  // the connected device, one reference
  std::thread worker;
  bool stop = false;
  std::atomic<int> progress{0};
  std::atomic<std::int32_t> result{0};
  std::string lastError = "no error";
  // Backs the pointer hidDfuGetLastError returns, so a later error from the worker does not change
  // text the caller is still reading.
  std::string errorCopy;

  // The worker has to be joined before its std::thread is destroyed, or the process would be
  // terminated.
  ~Kit() { Disconnect(); }

  // Takes the lock itself, so it must not be called by code that already holds it.
  void SetError(std::int32_t code, const std::string& text) {
    {
      std::lock_guard<std::mutex> guard(lock);
      lastError = text;
    }
    // Set after the text, so a caller that sees the failure in the result already finds its
    // message.
    result = code;
  }

  // Ends a running download and waits for it; does nothing much when none runs. Call it without
  // the lock: the worker needs the lock in Pause and SetError, so joining while holding it would
  // deadlock.
  void StopWorker() {
    {
      std::lock_guard<std::mutex> guard(lock);
      stop = true;
    }
    changed.notify_all();
    if (worker.joinable()) worker.join();
    std::lock_guard<std::mutex> guard(lock);
    // Cleared only after the join, so the old worker cannot miss the request and the next one does
    // not start out stopped.
    stop = false;
  }

  void Disconnect() {
    // The worker uses the device without a reference of its own, so it must be gone before the
    // release below.
    StopWorker();
    IDevice* device_ = nullptr;
    {
      std::lock_guard<std::mutex> guard(lock);
      // Taking the pointer out under the lock makes a second Disconnect find null, so the
      // reference is released once.
      std::swap(device_, device);
    }
    if (device_ != nullptr) device_->release();
  }

  // Sleeps on the suite's clock; false when the download is to stop.
  bool Pause(Clock::duration length) {
    std::unique_lock<std::mutex> guard(lock);
    // Setting stop and notifying ends the wait early, so StopWorker need not sit out a whole poll
    // interval.
    Clock::WaitUntil(guard, changed, Clock::Deadline(length), [this] { return stop; });
    return !stop;
  }
};

Kit& TheKit() {
  // Built on first use; its destructor disconnects at the end.
  static Kit kit;
  return kit;
}

IDeviceManager* DeviceManager() {
  using GetDeviceManager = int (*)(IDeviceManager**);
  // Looked up among the symbols loaded in the process, so this library needs no link to the
  // runtime; without the export there is simply no manager.
  auto get = reinterpret_cast<GetDeviceManager>(::dlsym(RTLD_DEFAULT, "getDeviceManager"));
  IDeviceManager* manager = nullptr;
  if (get == nullptr || get(&manager) != 0) return nullptr;
  return manager;
}

// A raw command report to the device: its answer (0 taken).
int SendCommand(IDevice* device, std::uint8_t command, const std::uint8_t* data, std::size_t length) {
  IDeviceAttributes* attributes = nullptr;
  if (device->getDeviceAttributes(&attributes) != 0 || attributes == nullptr) return 1;
  IHidReport* report = attributes->createReport(HidReport_Output);
  if (report == nullptr) return 1;
  // The report is written at its full 64 bytes whatever the data length; unused bytes stay zero
  // and the length byte tells how many count.
  std::uint8_t bytes[kHidDfuReportLength] = {};
  bytes[0] = kHidDfuCommandReport;
  bytes[1] = command;
  // At most 61 bytes fit after the three header bytes; anything longer is cut off.
  length = std::min<std::size_t>(length, kHidDfuBlockBytes);
  bytes[2] = static_cast<std::uint8_t>(length);
  if (length > 0) std::copy_n(data, length, bytes + 3);
  const int answer = report->write(bytes, kHidDfuReportLength);
  report->release();
  return answer;
}

// The defaults stand for whatever the device's report does not contain.
struct Status {
  int state = kHidDfuIdle;
  int error = 0;
  std::uint32_t taken = 0;
};

// The device's state: false when it cannot be read.
bool ReadStatus(IDevice* device, Status* status) {
  IDeviceAttributes* attributes = nullptr;
  if (device->getDeviceAttributes(&attributes) != 0 || attributes == nullptr) return false;
  IHidReport* report = attributes->createReport(HidReport_Feature);
  if (report == nullptr) return false;
  // The usage picks the feature report before it is read; if either step fails, no values are
  // looked up.
  bool read = report->selectUsage(kHidDfuUsagePage, kHidDfuStateUsage) == 0 && report->readFeature() == 0;
  const HidUsageValue* state = read ? report->findUsageValue(kHidDfuStateUsage) : nullptr;
  // The values are copied out while the report is still held. Only the state is required; error
  // and bytes taken keep their defaults when not found.
  if (state != nullptr) status->state = state->value;
  const HidUsageValue* error = read ? report->findUsageValue(kHidDfuErrorUsage) : nullptr;
  if (error != nullptr) status->error = error->value;
  const HidUsageValue* taken = read ? report->findUsageValue(kHidDfuTakenUsage) : nullptr;
  if (taken != nullptr) status->taken = static_cast<std::uint32_t>(taken->value);
  report->release();
  return read && state != nullptr;
}

// The download: the blocks as fast as the device takes them, then its verification.
void Download(IDevice* device, std::vector<std::uint8_t> image) {
  // The image is passed by value, so the thread owns its bytes, while the device stays borrowed
  // from the kit.
  Kit& kit = TheKit();
  // Never zero, since hidDfuUpgrade refuses an empty image, so the percentage can be divided by
  // it. With 61 of 150 bytes taken the progress is 61 * 98 / 150 = 39; the product is 64-bit
  // because 98 times a large image exceeds 32 bits.
  const std::size_t size = image.size();
  // An image of 150 bytes goes out as blocks of 61, 61 and 28 bytes at offsets 0, 61 and 122.
  for (std::size_t offset = 0; offset < size; offset += kHidDfuBlockBytes) {
    // A zero pause serves as the check for a stop request between blocks.
    if (!kit.Pause(Clock::duration::zero())) return;
    const std::size_t length = std::min<std::size_t>(kHidDfuBlockBytes, size - offset);
    if (SendCommand(device, kHidDfuBlock, image.data() + offset, length) != 0) {
      return kit.SetError(kHidDfuDeviceRefused, "the device refused a block at offset " + std::to_string(offset));
    }
    Status status;
    if (!ReadStatus(device, &status)) return kit.SetError(kHidDfuDeviceRefused, "the device's state cannot be read");
    // A device may take the report and still fail the image, so its state is checked after each
    // block too.
    if (status.state == kHidDfuFailed) {
      return kit.SetError(kHidDfuImageRejected, "the device refused the image (" + std::to_string(status.error) + ")");
    }
    // What the device confirmed, never the last percent before it verified the image.
    kit.progress = static_cast<int>(std::min<std::uint64_t>(98, std::uint64_t{status.taken} * 98 / size));
  }
  if (SendCommand(device, kHidDfuEnd, nullptr, 0) != 0) {
    return kit.SetError(kHidDfuDeviceRefused, "the device refused the end of the image");
  }
  // Polls until the device reports success or failure or a stop is requested; any other state just
  // leads to another round.
  while (kit.Pause(kVerifyPoll)) {
    Status status;
    if (!ReadStatus(device, &status)) return kit.SetError(kHidDfuDeviceRefused, "the device's state cannot be read");
    if (status.state == kHidDfuFailed) {
      return kit.SetError(kHidDfuImageRejected, "the device refused the image (" + std::to_string(status.error) + ")");
    }
    if (status.state == kHidDfuVerifying) kit.progress = 99;
    if (status.state == kHidDfuVerified) {
      // Progress comes before the result, so a caller that sees the result turn from busy to 0
      // also finds 100.
      kit.progress = 100;
      kit.result = 0;
      return;
    }
  }
}

}  // namespace

HIDDFU_EXPORT std::int32_t hidDfuGetVersion() { return kVersion; }

HIDDFU_EXPORT std::int32_t hidDfuConnect(std::uint16_t vendorId, std::uint16_t productId, std::uint16_t, std::uint16_t) {
  Kit& kit = TheKit();
  // The old connection is dropped first, so it is gone even when the new attempt fails.
  kit.Disconnect();
  kit.progress = 0;
  kit.result = 0;
  IDeviceManager* manager = DeviceManager();
  if (manager == nullptr) {
    kit.SetError(kHidDfuNotConnected, "no device manager in this process");
    return kHidDfuNotConnected;
  }
  IDevice* device = nullptr;
  if (manager->getDeviceByIds(vendorId, productId, &device) != 0 || device == nullptr) {
    // A device handed out along with an error code still carries a reference to give back.
    if (device != nullptr) device->release();
    kit.SetError(kHidDfuNotConnected, "no device in its update mode");
    return kHidDfuNotConnected;
  }
  Status status;
  // Only a device that answers the status report is kept; it is asked before the kit stores it.
  if (!ReadStatus(device, &status)) {
    device->release();
    kit.SetError(kHidDfuNotConnected, "the device does not answer in its update mode");
    return kHidDfuNotConnected;
  }
  // Locked only now, because SetError on the paths above takes the same lock. From here the kit
  // owns the reference.
  std::lock_guard<std::mutex> guard(kit.lock);
  kit.device = device;
  return 0;
}

HIDDFU_EXPORT std::int32_t hidDfuDisconnect() {
  TheKit().Disconnect();
  return 0;
}

HIDDFU_EXPORT std::int32_t hidDfuBackup(const char*, std::uint32_t) { return kHidDfuNotSupported; }

HIDDFU_EXPORT std::int32_t hidDfuUpgrade(const char* path) {
  Kit& kit = TheKit();
  // Ends an earlier download before the device gets a new begin, and leaves the thread object
  // joined: assigning over a joinable std::thread would terminate the process.
  kit.StopWorker();
  IDevice* device = nullptr;
  {
    std::lock_guard<std::mutex> guard(kit.lock);
    device = kit.device;
  }
  if (device == nullptr) {
    kit.SetError(kHidDfuNotConnected, "not connected");
    return kHidDfuNotConnected;
  }
  std::vector<std::uint8_t> image;
  if (path != nullptr) {
    std::ifstream file(path, std::ios::binary);
    if (file) image.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file || file.bad()) image.clear();
  }
  // A null path, an unreadable file and an empty one all end here. The upper limit is what the
  // 4-byte size of the begin command can hold.
  if (image.empty() || image.size() > 0xFFFFFFFFu) {
    kit.SetError(kHidDfuFileError, std::string("the image cannot be read: ") + (path != nullptr ? path : ""));
    return kHidDfuFileError;
  }
  const auto size = static_cast<std::uint32_t>(image.size());
  // Lowest byte first: 70000 (0x00011170) is sent as 70 11 01 00 in hex.
  const std::uint8_t begin[4] = {static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
                                 static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24)};
  if (SendCommand(device, kHidDfuBegin, begin, sizeof begin) != 0) {
    kit.SetError(kHidDfuDeviceRefused, "the device refused the download");
    return kHidDfuDeviceRefused;
  }
  kit.progress = 0;
  // Marked busy before the thread starts; set afterwards, it could overwrite the result of a
  // download that failed at once.
  kit.result = kHidDfuBusy;
  std::lock_guard<std::mutex> guard(kit.lock);
  kit.worker = std::thread(Download, device, std::move(image));
  return 0;
}

HIDDFU_EXPORT std::int32_t hidDfuResetDevice() {
  Kit& kit = TheKit();
  // Before the lock below, which StopWorker takes itself.
  kit.StopWorker();
  std::lock_guard<std::mutex> guard(kit.lock);
  if (kit.device == nullptr) return kHidDfuNotConnected;
  if (SendCommand(kit.device, kHidDfuReset, nullptr, 0) != 0) {
    // Written directly because the lock is held here and SetError would lock it again. The
    // download's result stays as it was.
    kit.lastError = "the device refused the reset";
    return kHidDfuDeviceRefused;
  }
  return 0;
}

HIDDFU_EXPORT std::uint32_t hidDfuGetProgress() { return static_cast<std::uint32_t>(TheKit().progress.load()); }

HIDDFU_EXPORT std::int32_t hidDfuGetResult() { return TheKit().result.load(); }

HIDDFU_EXPORT const char* hidDfuGetLastError() {
  Kit& kit = TheKit();
  std::lock_guard<std::mutex> guard(kit.lock);
  kit.errorCopy = kit.lastError;
  return kit.errorCopy.c_str();
}

#ifndef HIDDFU_WITHOUT_SEND_COMMAND
// Defining HIDDFU_WITHOUT_SEND_COMMAND builds the library without this entry point, so a lookup by
// name does not find it.
HIDDFU_EXPORT std::int32_t hidDfuSendCommand(std::uint32_t, std::uint32_t) { return kHidDfuNotSupported; }
#endif
