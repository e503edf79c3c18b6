/*
 * Updates a headset over the air, either with a firmware image or with a language pack, and trims
 * a package's file list to what the device needs. The update picks a partition, sends the file in
 * blocks, then reboots into the image, or mounts the pack, reboots and selects its language. All
 * its steps share `channel`, which must be prepared first and which a reboot replaces;
 * `devicePath` may change with it. The resume marker spans runs: it is written once a file is open
 * and removed after the close, so a later run can close a handle left behind. The version queries
 * open channels of their own.
 */
#include "OTADFU.h"

#include <algorithm>
#include <cstdlib>

#include "firmware/DevicePath.h"
#include "firmware/FWUEvents.h"
#include "foundation/Log.h"
#include "foundation/Products.h"
#include "foundation/Strings.h"
#include "framework/RecordText.h"
#include "platform/Text.h"

using namespace Velmora::Dfu;
using Velmora::kLogError;
using Velmora::kLogInfo;
using Velmora::ToAsciiString;

namespace {

// The content id of the firmware partition. The partition code reads 0 as a free partition and
// every other id as the language id of a pack.
constexpr std::uint16_t kFirmwareContent = 0x8002;
constexpr const char* kDeviceFileName = "pera.txt";
// The largest block; the last one is whatever remains. A file of 250 bytes goes out as 102, 102
// and 46.
constexpr std::uint32_t kBlockSize = 102;
// Every tenth block is written with an acknowledgement. Without repairs the first of them starts
// at byte 9 * 102 = 918.
constexpr int kAckEvery = 10;
// Six attempts have five pauses between them, so opening gives up after about 25 seconds of
// waiting.
constexpr int kOpenAttempts = 6;
constexpr auto kOpenPause = std::chrono::seconds(5);
constexpr auto kNakPause = std::chrono::seconds(5);
// Counted for each block of the main loop, not for the whole transfer. The check is "greater
// than", so the pauses may add up to 35 seconds: seven rewrites of 5 seconds each.
constexpr int kNakPauseLimitSeconds = 30;
// A device that keeps reporting write errors (each one repaired) does not hold a transfer forever.
constexpr int kMaxRepairsPerTransfer = 1000;
constexpr int kPrepareMs = 5000;
// Used after emptying a partition and also after mounting a language pack; only a firmware image
// uses the upgrade type.
constexpr int kRebootTypeAfterRemove = 2;
constexpr int kRebootTypeUpgrade = 4;
// 200 checks with 100 ms between them give the device about 20 seconds to vanish from USB.
constexpr int kDisconnectChecks = 200;
constexpr auto kDisconnectPause = std::chrono::milliseconds(100);
constexpr auto kReappearPause = std::chrono::seconds(1);
constexpr auto kSettlePause = std::chrono::seconds(5);
// Added to the time the device itself announces: with 20 seconds announced, the search after a
// reboot is given 120.
constexpr int kRebootGraceSeconds = 100;

std::string Narrow(const std::u16string& text) { return ToAsciiString(text); }

bool IsImage(const FileDescriptor& file) { return file.componentType == kDfuComponentImage; }
bool IsLanguagePack(const FileDescriptor& file) { return IsDfuLanguagePack(file.componentType); }

template <class Predicate>
void EraseIf(std::vector<FileDescriptor>& files, Predicate remove) {
  // remove_if moves the kept files to the front in their old order, and erase cuts off the rest.
  // The order matters to callers that take the first match afterwards.
  files.erase(std::remove_if(files.begin(), files.end(), remove), files.end());
}

// A language pack's version text read as a hexadecimal number; -1 when it is not one.
long HexVersion(const std::u16string& text) {
  const std::string narrow = ToAsciiString(text);
  // Empty text, or text whose length changed in the conversion, is refused, so a damaged text
  // cannot pass as a shorter valid number.
  if (narrow.empty() || narrow.size() != text.size()) return -1;
  char* end = nullptr;
  const unsigned long value = std::strtoul(narrow.c_str(), &end, 16);
  // The whole text must be consumed: "112" gives 274, "112x" gives -1. The upper bound keeps the
  // result within a 32-bit long. Device versions come from 16-bit fields and are never negative,
  // so -1 equals none of them.
  if (end == nullptr || *end != '\0' || value > 0x7FFFFFFFul) return -1;
  return static_cast<long>(value);
}

}  // namespace

// `info` may be null; the language, crc and component type are then 0 and the version text is
// empty.
OTADFU::OTADFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
               IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info)
    : OtaHandlerBase("OTADFU", devicePath, updateFile, deviceManager, activityNotifier),
      languageId(info != nullptr ? info->languageId : 0),
      versionText(info != nullptr ? Velmora::FieldText(info->versionText) : std::u16string()),
      crc(info != nullptr ? info->crc : 0),
      componentType(info != nullptr ? info->componentType : 0) {}

OTADFU::~OTADFU() {
  VLM_TRACE_SCOPE();
  channel.reset();
}

// Decides how RebootDevice waits: a direct USB device is watched as it vanishes and returns, while
// any other path is searched for over Bluetooth.
bool OTADFU::IsDirectUsb(const std::u16string& path) const {
  return IsUsbOtaDevice(OtaFamily::Vesk, IdsOfDevicePath(path).productId);
}

std::unique_ptr<IOTADFUOperations> OTADFU::getOtaOperationsPtr(const std::u16string& path) {
  VLM_TRACE_SCOPE();
  return StopAware(MakeOtaOperations(OtaFamily::Vesk, deviceManager, path));
}

// A prepared operations object of its own, independent of `channel`, so the version and language
// queries also work when no update has set `channel` up. Null when the device cannot be prepared;
// each caller checks for that.
std::unique_ptr<IOTADFUOperations> OTADFU::QueryChannel() {
  std::unique_ptr<IOTADFUOperations> query = getOtaOperationsPtr(devicePath);
  if (query->Prepare(devicePath, kPrepareMs) != 0) return nullptr;
  return query;
}

// ---- the update sequence ----

void OTADFU::DoUpdateThread() {
  VLM_TRACE_SCOPE();
  try {
    LogAt(kLogInfo, "Trying OTA DFU on device with path:" + Narrow(devicePath) + " with file " + Narrow(updateFile),
          VLM_FUNC);
    // Parsed before the device is touched, because MountPartition needs the number at the very end
    // and a bad text should fail early.
    if (!ParseUpdateVersion(versionText, updateVersion, VLM_FUNC)) return report_error(u"Bad version of update file.");

    channel = getOtaOperationsPtr(devicePath);
    if (channel->Prepare(devicePath, kPrepareMs) != 0) {
      // A stop can also make Prepare fail. Throwing here ends the run in the handler for Stopped
      // below instead of reporting a device error.
      ThrowIfStopped();
      return report_error(u"Get device failed.");
    }
    // An unreadable serial number does not end the update; it is kept as empty text. The resume
    // marker is saved and looked up under this value.
    if (channel->GetSerialNumber(deviceSerial) != 0) deviceSerial.clear();

    // Only a device that answers "not ready" stops the update; one that fails the query is taken
    // as ready. The second check, before the final reboot, works the same way.
    bool ready = true;
    if (channel->QueryUpdateReady(ready) == 0 && !ready) {
      return report_error(u"OTA DFU ready command reports device not ready. Quit without loading file.");
    }

    // Must come before TransferFile, which saves a new marker once it has opened its own file.
    CloseStaleTransfer();

    // A partition for the file; a taken one is emptied and the device rebooted, at most once for
    // each partition it has (a device that never frees one would be emptied forever).
    const std::uint16_t language = static_cast<std::uint16_t>(languageId & 0xFFFF);
    std::vector<PartitionInfo> partitions;
    PartitionChoice choice;
    for (std::size_t round = 0;; ++round) {
      partitions.clear();
      // Listed anew in each round, since the removal and reboot of the round before changed what
      // the partitions hold.
      if (EnumeratePartitions(partitions) != 0) return report_error(u"Problem with existing partitions.");
      choice = PartitionChoice{};
      if (round > partitions.size() || FindSuitablePartition(partitions, componentType, language, choice) != 0) {
        return report_error(u"Could not find suitable partition for update.");
      }
      // The loop is left only with a partition that can be written as it is. A firmware image gets
      // one in the first round, as its choice never asks for a removal.
      if (!choice.mustRemove) break;
      if (channel->RemovePartition(choice.contentId) != 0) return report_error(u"Remove partition failed.");
      if (RebootDeviceWithSingleLock(kRebootTypeAfterRemove) != 0) {
        return report_error(u"Reboot after remove partition failedpartition failed.");
      }
    }

    if (channel->SetTargetPartition(choice.number) != 0) return report_error(u"Set target partition failed.");
    if (!readFile() || TransferFile() != 0) return report_error(u"File transfer failed.");

    // An image takes effect through the upgrade reboot alone. The language found on the device is
    // then selected again if it can be read; a failure there does not fail the update.
    if (componentType == kDfuComponentImage) {
      if (RebootDeviceWithSingleLock(kRebootTypeUpgrade) != 0) return report_error(u"Upgrade reboot failed");
      std::int32_t storedLanguage = 0, storedVersion = 0;
      if (GetLanguageIDandVersion(storedLanguage, storedVersion) == 0) channel->SetLanguage(storedLanguage);
    } else {
      partitions.clear();
      if (EnumeratePartitions(partitions) != 0) {
        return report_error(u"Enumerate partitions after file transfer failed.");
      }
      // The new pack is already stored at this point, so a pack in another partition can go. At
      // most one is removed, the first that FindAdditionalLanguagePartition meets.
      PartitionChoice other;
      FindAdditionalLanguagePartition(partitions, choice.number, other);
      if (other.mustRemove && channel->RemovePartition(other.contentId) != 0) {
        return report_error(u"Failed to erase other language partition.");
      }
      if (channel->MountPartition(choice.number, language, updateVersion) != 0) {
        return report_error(u"Partition mounting failed.");
      }
      if (channel->QueryUpdateReady(ready) == 0 && !ready) {
        return report_error(
            u"OTA DFU ready command reports device not ready after file transfer. Quit before rebooting device.");
      }
      if (RebootDeviceWithSingleLock(kRebootTypeAfterRemove) != 0) {
        return report_error(u"Failed to reboot device after removing device.");
      }
      // Selected last, after the mount and the reboot, through the channel that RebootDevice left
      // prepared.
      if (channel->SetLanguage(language) != 0) return report_error(u"Set language failed");
    }
    notify(CompletedEvent());
  } catch (const Stopped&) {
    LogAt(kLogInfo, "The update was stopped by its release.", VLM_FUNC);
  }
}

void OTADFU::CloseStaleTransfer() {
  ResumeMarker marker;
  // No marker could be restored, so there is nothing to close.
  if (RestoreHandle(marker) != 0) return;
  if (!MarkerIsFor(marker, deviceSerial)) {
    // Another device's transfer (or one whose device is unknown): its handle means nothing here.
    LogAt(kLogInfo, "The resume marker names a transfer on another device; it is left for that device.", VLM_FUNC);
    return;
  }
  // The answer is ignored, as the device may no longer know the handle. The marker is removed
  // either way, so the next run does not try it again.
  channel->CloseFile(marker.fileHandle, 0);
  if (RemoveHandle() == 0) {
    LogAt(kLogInfo, "Removing file handle sucessfull.", VLM_FUNC);
  } else {
    LogAt(kLogError, "Removing file handle failed.", VLM_FUNC);
  }
}

int OTADFU::EnumeratePartitions(std::vector<PartitionInfo>& partitions) {
  VLM_TRACE_SCOPE();
  // The device's first refusal ends the list. The index is 32 bits wide so that the loop can end
  // after 0xFFFF; a 16-bit one would wrap to 0 and run on.
  for (std::uint32_t index = 0; index <= 0xFFFF; ++index) {
    PartitionInfo entry;
    entry.index = static_cast<std::uint16_t>(index);
    // A separate copy is passed, so entry.index keeps the number asked for whatever the call does
    // with its argument.
    std::uint16_t asked = entry.index;
    if (channel->GetPartitionInfo(asked, entry.contentId, entry.version, entry.number) != 0) break;
    partitions.push_back(entry);
  }
  if (partitions.size() < 3) {
    LogAt(kLogError, "Less than 3 partitions found on device. This is not expected.", VLM_FUNC);
    return 1;
  }
  return 0;
}

// Returns 0 with `choice` filled in, or 1 when nothing fits. A language pack takes, in this order,
// a free partition, one with another language, and one with the same language; the last two must
// be emptied first. With contents 0x8002, 1033 and 1031 and a pack for 1033, the partition holding
// 1031 is chosen for removal.
int OTADFU::FindSuitablePartition(const std::vector<PartitionInfo>& partitions, const std::int32_t& componentType,
                                  const std::uint16_t& language, PartitionChoice& choice) {
  VLM_TRACE_SCOPE();
  const auto first = [&](auto accept) {
    return std::find_if(partitions.begin(), partitions.end(), accept);
  };
  if (componentType == kDfuComponentImage) {
    const auto firmware = first([](const PartitionInfo& p) { return p.contentId == kFirmwareContent; });
    if (firmware == partitions.end()) return 1;
    choice.number = firmware->number;
    choice.mustRemove = false;
    return 0;
  }
  if (const auto free = first([](const PartitionInfo& p) { return p.contentId == 0; }); free != partitions.end()) {
    choice = {0, free->number, false};
    return 0;
  }
  const auto otherLanguage =
      first([&](const PartitionInfo& p) { return p.contentId != kFirmwareContent && p.contentId != language; });
  if (otherLanguage != partitions.end()) {
    choice = {otherLanguage->contentId, otherLanguage->number, true};
    return 0;
  }
  // Reached only when every partition that does not hold firmware already holds the language being
  // installed.
  const auto sameLanguage = first([](const PartitionInfo& p) { return p.contentId != kFirmwareContent; });
  if (sameLanguage != partitions.end()) {
    choice = {sameLanguage->contentId, sameLanguage->number, true};
    return 0;
  }
  LogAt(kLogInfo, "Could not find suitable partition for update.", VLM_FUNC);
  return 1;
}

// Looks for a language pack outside the partition just written. Finding none is no error: the
// answer is 0 either way, and `other.mustRemove` tells the caller whether there is one.
int OTADFU::FindAdditionalLanguagePartition(const std::vector<PartitionInfo>& partitions,
                                            const std::uint16_t& chosenNumber, PartitionChoice& other) {
  VLM_TRACE_SCOPE();
  for (const PartitionInfo& entry : partitions) {
    if (entry.contentId == 0 || entry.contentId == kFirmwareContent || entry.number == chosenNumber) continue;
    other.contentId = entry.contentId;
    other.number = entry.number;
    other.mustRemove = true;
    break;
  }
  return 0;
}

// ---- reboots ----

int OTADFU::RebootDeviceWithSingleLock(int rebootType) {
  VLM_TRACE_SCOPE();
  channel->SetSingleRemoteLock(true);
  const int result = RebootDevice(rebootType);
  channel->SetSingleRemoteLock(false);
  return result;
}

// Reboots the device and returns 0 once a new `channel` is prepared on it. The serial number is
// read beforehand, because it is what identifies the device when it comes back.
int OTADFU::RebootDevice(int rebootType) {
  VLM_TRACE_SCOPE();
  std::u16string serial;
  if (channel->GetSerialNumber(serial) != 0) {
    LogAt(kLogError, "Could not get serial number from device.", VLM_FUNC);
    serial.clear();
  }
  std::uint16_t seconds = 0;
  // Asked before the reboot, while the device can still answer; it sets how long the search below
  // may last.
  if (channel->QueryRebootTime(rebootType, seconds) != 0) return 1;
  LogAt(kLogInfo, "Starting reboot of device with serial number" + Narrow(serial), VLM_FUNC);
  if (const int result = channel->Reboot(rebootType); result != 0) return result;
  const int limit = seconds + kRebootGraceSeconds;

  if (!IsDirectUsb(devicePath)) {
    // The old operations object is released before its successor is made, so the two never exist
    // side by side.
    channel.reset();
    channel = StopAware(std::make_unique<BTVeskFTOperations>(deviceManager));
    LogAt(kLogInfo, "Searching for BT connected Vesk device", VLM_FUNC);
    // Prepare does the waiting here, with the whole limit in milliseconds; there is no polling
    // loop as there is for USB.
    if (channel->Prepare(devicePath, limit * 1000) != 0) {
      ThrowIfStopped();
      LogAt(kLogError, "Failed to find connected device after reboot.", VLM_FUNC);
      return 1;
    }
    std::u16string after;
    if (channel->GetSerialNumber(after) != 0) {
      LogAt(kLogError, "Could not get serial number from device after reboot.", VLM_FUNC);
      after.clear();
    }
    LogAt(kLogInfo, "After reboot device with serial number appeared." + Narrow(after), VLM_FUNC);
    // Compared only when both serial numbers could be read; otherwise the device that answered is
    // accepted.
    if (!serial.empty() && !after.empty() && after != serial) {
      // Another headset connected to the adapter meanwhile: the update must not go on there.
      LogAt(kLogError, "Device with a different serial number appeared after reset.", VLM_FUNC);
      LogAt(kLogError, "Failed to find connected device after reboot.", VLM_FUNC);
      return 1;
    }
    return 0;
  }

  // Waits until the path no longer opens. Searching at once could find the device before it has
  // gone down and take it for the returned one.
  for (int waited = 0;; ++waited) {
    IDevice* device = nullptr;
    if (deviceManager->getDevice(devicePath.c_str(), &device) != 0 || device == nullptr) break;
    // Each successful lookup hands out a reference, which is given back before the next check.
    device->release();
    if (waited + 1 >= kDisconnectChecks) {
      LogAt(kLogError, "Device did not disconnect.", VLM_FUNC);
      return 1;
    }
    // The count is in tenths of a second, hence the "00" in the text: 7 checks read as "700
    // milliseconds".
    LogAt(kLogInfo, "Waiting for device reset for: " + std::to_string(waited) + "00 milliseconds.", VLM_FUNC);
    Sleep(kDisconnectPause);
  }

  channel.reset();
  channel = StopAware(std::make_unique<USBVeskFTOperations>(deviceManager));
  // Counts rounds of at least one second. A round that finds the device but cannot prepare it
  // takes longer, so the real wait can exceed `limit` seconds.
  for (int second = 0; second < limit; ++second) {
    Sleep(kReappearPause);
    const std::u16string path = FindMatchingDevice(devicePath, serial);
    if (!path.empty()) {
      Sleep(kSettlePause);
      // The device may return under another path. Later rounds and every later step use the new
      // one.
      devicePath = path;
      if (channel->Prepare(devicePath, kPrepareMs) == 0) return 0;
    }
    LogAt(kLogInfo, "Waiting for device to reappear. Elapsed time:" + std::to_string(second), VLM_FUNC);
  }
  LogAt(kLogError, "Failed to find USB device after reboot.", VLM_FUNC);
  return 1;
}

std::u16string OTADFU::FindMatchingDevice(const std::u16string& path, const std::u16string& serial) {
  VLM_TRACE_SCOPE();
  return FindReturnedDevice(deviceManager, {VLM_USB_VENDOR_ID, PARTNER_USB_VENDOR_ID}, path, serial);
}

// ---- the file transfer ----

bool OTADFU::readFile() {
  VLM_TRACE_SCOPE();
  return ReadUpdateFile(updateFile, fileContent, VLM_FUNC);
}

void OTADFU::SaveHandle(const std::uint32_t& fileHandle, const std::uint32_t& crcValue) {
  VLM_TRACE_SCOPE();
  SaveResumeMarker({fileHandle, crcValue, Velmora::Platform::ToUtf8(deviceSerial)}, VLM_FUNC);
}

int OTADFU::RestoreHandle(ResumeMarker& marker) {
  VLM_TRACE_SCOPE();
  return RestoreResumeMarker(Velmora::Platform::ToUtf8(deviceSerial), marker, VLM_FUNC);
}

int OTADFU::RemoveHandle() {
  VLM_TRACE_SCOPE();
  return RemoveResumeMarker(Velmora::Platform::ToUtf8(deviceSerial), VLM_FUNC);
}

// Opens the file on the device, writes it block by block with repairs, compares checksums and
// closes it. Returns 0 only when all of that succeeded. A failure before the close leaves the
// resume marker in place, so that CloseStaleTransfer can close the handle in a later run.
int OTADFU::TransferFile() {
  VLM_TRACE_SCOPE();
  std::uint32_t handle = 0;
  for (int attempt = 1;; ++attempt) {
    if (channel->OpenFile(kDeviceFileName, 0, 0, handle) == 0) break;
    if (attempt == kOpenAttempts) {
      LogAt(kLogError, "Open file for write failed.", VLM_FUNC);
      return 1;
    }
    LogAt(kLogInfo, "Open file for write failed. Pausing for 5 seconds", VLM_FUNC);
    Sleep(kOpenPause);
  }
  // Saved before the first block, so that a transfer broken off at any later point leaves its
  // handle on record.
  SaveHandle(handle, crc);

  const std::uint32_t sum = ByteSum(fileContent);
  const std::uint32_t size = static_cast<std::uint32_t>(fileContent.size());
  LogAt(kLogInfo, "OTADFU: Total size " + std::to_string(size), VLM_FUNC);
  const std::uint8_t* bytes = fileContent.data();

  std::uint32_t position = 0;
  int blockCount = 0;
  int repairs = 0;
  // An empty file skips the loop, so the progress division by `size` never sees zero.
  while (position < size) {
    std::uint32_t length = std::min(kBlockSize, size - position);
    if (++blockCount == kAckEvery) {
      blockCount = 0;
      const int result = channel->WriteWithAck(handle, position, bytes + position, length);
      LogAt(kLogInfo, "OTADFU: Writing bytes with ack at address " + std::to_string(position), VLM_FUNC);
      // A failed acknowledged write is fatal only when the device names no offset to repair. The
      // offset read here is just a test; the repair loop below asks for it again.
      if (result != 0) {
        LogAt(kLogError, "Acked packet at address " + std::to_string(position) + "failed to be written.", VLM_FUNC);
        std::uint32_t pending = 0;
        if (channel->GetNAKOffset(pending) != 0) return 1;
      }
    } else {
      // A failure here ends the transfer without a repair. Write errors of these blocks show up
      // through GetNAKOffset instead, possibly some blocks later.
      if (channel->WriteNoAck(handle, position, bytes + position, length) != 0) {
        LogAt(kLogError,
              "Write file with no ack failed. This indicates that device is disconnected. Position =  " +
                  std::to_string(position),
              VLM_FUNC);
        return 1;
      }
      LogAt(kLogInfo, "OTADFU: Writing bytes at address " + std::to_string(position), VLM_FUNC);
    }

    // Write errors the device reported: rewrite from the offset it names, 5 s apart, until one
    // rewrite is taken; the transfer then goes on from there.
    std::uint32_t next = position + length;
    int pause = 0;
    bool lastRewriteOk = true;
    std::uint32_t nak = 0;
    for (;;) {
      std::uint32_t pending = 0;
      const bool nakPending = channel->GetNAKOffset(pending) == 0;
      // Done only when no error is pending and the last rewrite was taken. After a failed rewrite
      // without a new report, the loop tries the previous offset again.
      if (!nakPending && lastRewriteOk) break;
      if (nakPending) nak = pending;
      // The offset comes from the device and is used to index the file, so it must lie inside.
      // This also keeps `size - nak` from wrapping below zero.
      if (nak >= size) {
        LogAt(kLogError, "The device reported a write error at offset " + std::to_string(nak) + ", outside the file of " +
                             std::to_string(size) + " bytes.",
              VLM_FUNC);
        return 1;
      }
      if (++repairs > kMaxRepairsPerTransfer) {
        LogAt(kLogError, "The device reported more than " + std::to_string(kMaxRepairsPerTransfer) + " write errors.",
              VLM_FUNC);
        return 1;
      }
      if (pause > kNakPauseLimitSeconds) {
        // Rewrites the device takes but reports again count against the same limit.
        LogAt(kLogError, "Waiting more than we should" + std::to_string(pause), VLM_FUNC);
        return 1;
      }
      // The main loop goes back to this offset. With the block at 510 just sent and an error
      // reported at 306, the bytes from 306 are rewritten here, and then everything from 306 on is
      // sent again.
      next = nak;
      pause += 5;
      Sleep(kNakPause);
      // Cleared before the rewrite, so that a report found afterwards concerns the rewrite and not
      // the error being repaired.
      channel->ClearNAK();
      // Cuts the block at the end of the file: offset 1000 in a file of 1020 bytes leaves 20. The
      // length can only shrink within one repair round; the main loop sets it afresh.
      length = std::min(length, size - nak);
      if (channel->WriteWithAck(handle, nak, bytes + nak, length) == 0) {
        LogAt(kLogInfo,
              "Retry of writing at " + std::to_string(nak) + "success. Total pause was = " + std::to_string(pause),
              VLM_FUNC);
        lastRewriteOk = true;
      } else {
        LogAt(kLogError,
              "Retry of writing at " + std::to_string(nak) + "failed. Total wait time = " + std::to_string(pause),
              VLM_FUNC);
        lastRewriteOk = false;
        if (pause > kNakPauseLimitSeconds) {
          LogAt(kLogError, "Waiting more than we should" + std::to_string(pause), VLM_FUNC);
          return 1;
        }
      }
    }
    // Multiplied in 64 bits, since 32 bits would overflow for files above about 42 MB. 612 of 1224
    // bytes gives 50; after a repair the value may fall back.
    notify(ProgressEvent(static_cast<int>(std::min<std::uint64_t>(100, std::uint64_t{next} * 100 / size))));
    position = next;
  }

  std::uint32_t deviceSum = 0;
  if (channel->GetChecksum(handle, deviceSum) != 0) {
    LogAt(kLogError, "Device checksum failed.", VLM_FUNC);
    return 1;
  }
  const std::string mismatch =
      "Device checksum " + std::to_string(deviceSum) + "does not match checksum " + std::to_string(sum);
  if (deviceSum != sum) LogAt(kLogError, mismatch, VLM_FUNC);
  LogAt(kLogInfo, "Closing file with CRC = " + std::to_string(crc), VLM_FUNC);
  // The file is closed even when the checksums differ, and the mismatch fails the transfer only
  // after the marker removal was tried. Returning earlier would leave the handle open on the
  // device.
  if (channel->CloseFile(handle, crc) != 0) {
    LogAt(kLogError, "close file failed.", VLM_FUNC);
    return 1;
  }
  RemoveHandle();
  if (deviceSum != sum) {
    LogAt(kLogError, mismatch, VLM_FUNC);
    return 1;
  }
  return 0;
}

// ---- the package filter and the device's versions ----

int OTADFU::GetStackVersion(std::int32_t& out) {
  VLM_TRACE_SCOPE();
  const auto query = QueryChannel();
  if (query == nullptr) return 1;
  std::uint8_t kind = 0;
  std::uint16_t build = 0;
  int version = 0;
  const int result = query->QueryStackVersion(kind, build, version);
  // Keeps the low 16 bits, so 0x12345 becomes 0x2345. On failure `out` is left untouched.
  if (result == 0) out = version & 0xFFFF;
  return result;
}

// Reports the first partition that is neither free nor firmware; its content id is the language.
// Returns 1, with both outputs unchanged, when the device refuses an index before one is found.
int OTADFU::LanguageAndVersionOn(IOTADFUOperations& on, std::int32_t& language, std::int32_t& version) {
  for (std::uint32_t index = 0; index <= 0xFFFF; ++index) {
    std::uint16_t asked = static_cast<std::uint16_t>(index), contentId = 0, partitionVersion = 0, number = 0;
    if (on.GetPartitionInfo(asked, contentId, partitionVersion, number) != 0) return 1;
    if (contentId == 0 || contentId == kFirmwareContent) continue;
    language = contentId;
    version = partitionVersion;
    return 0;
  }
  return 1;
}

int OTADFU::GetLanguageIDandVersion(std::int32_t& language, std::int32_t& version) {
  VLM_TRACE_SCOPE();
  const auto query = QueryChannel();
  if (query == nullptr) return 1;
  return LanguageAndVersionOn(*query, language, version);
}

bool OTADFU::IsSameVersion(const std::u16string& text) {
  VLM_TRACE_SCOPE();
  const auto query = QueryChannel();
  const std::optional<int> wanted = ParseDecimal(text);
  int version = 0;
  // A text that is not a decimal number, or a device that does not answer, counts as a different
  // version.
  return query != nullptr && wanted && query->GetFirmwareVersion(version) == 0 && version == *wanted;
}

bool OTADFU::IsSameLanguage(std::int32_t language) {
  VLM_TRACE_SCOPE();
  const auto query = QueryChannel();
  std::uint16_t current = 0;
  // The device reports 16 bits, so only the low 16 bits of `language` are compared. No answer
  // counts as a different language.
  return query != nullptr && query->QueryLanguage(current) == 0 && current == (language & 0xFFFF);
}

// Reduces `files` in place in two stages: first one kind of firmware image goes, full or short,
// then the language packs not needed. The device is queried several times on the way, and each
// failed query falls back to a default.
void OTADFU::DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) {
  VLM_TRACE_SCOPE();
  // Needed for the files.front() below, whose stack version stands for the whole package.
  if (files.empty()) return;
  const auto size = [&] { return std::to_string(files.size()); };
  LogAt(kLogInfo, "Start filtering, descriptor size =  " + size(), VLM_FUNC);

  const DfuParameter* recoveryParameter = FindParameter(params, kDfuParamRecovery);
  const bool recovery = recoveryParameter != nullptr && ParameterValue(*recoveryParameter) == u"true";
  std::int32_t stack = 0;
  // True when the full image can go: the device has the package's stack already and no recovery is
  // asked for. When the stack cannot be read, this is false, so the full image stays and the short
  // one is removed.
  const bool full = GetStackVersion(stack) == 0 && stack == files.front().stackVersion && !recovery;
  LogAt(kLogInfo, std::string("Removing ") + (full ? "FULL " : "SHORT ") + " KAP file", VLM_FUNC);
  EraseIf(files, [&](const FileDescriptor& file) { return IsImage(file) && file.fullImage == (full ? 1 : 0); });
  LogAt(kLogInfo, "Start filtering, descriptor size =  " + size(), VLM_FUNC);
  if (recovery) {
    const auto image = std::find_if(files.begin(), files.end(), IsImage);
    // Only the first remaining image is relabelled, and IsImage no longer matches it from here on.
    if (image != files.end()) image->componentType = kDfuComponentNone;
  }

  // The later source wins: US English, then the language the device uses, then a valid language
  // parameter.
  std::int32_t language = kUsEnglish;
  if (const auto query = QueryChannel(); query != nullptr) {
    std::uint16_t current = 0;
    if (query->QueryLanguage(current) == 0) language = current;
  }
  if (const DfuParameter* parameter = FindParameter(params, kDfuParamLang); parameter != nullptr) {
    if (const std::optional<int> wanted = LanguageParameter(*parameter, VLM_FUNC)) {
      language = *wanted;
      LogAt(kLogInfo, "Found language parameter, selected language =  " + std::to_string(language), VLM_FUNC);
    }
  }
  bool sameVersion = false;
  if (const DfuParameter* parameter = FindParameter(params, kDfuParamVersion); parameter != nullptr) {
    const std::u16string value = ParameterValue(*parameter);
    sameVersion = IsSameVersion(value);
    LogAt(kLogInfo,
          "Found version parameter, version from rules.json =  " + Narrow(value) + " and its " +
              (sameVersion ? "same" : "NOT same") + " as device FW version",
          VLM_FUNC);
  }
  const bool sameLanguage = IsSameLanguage(language);

  const auto packOf = [](std::int32_t id) {
    return [id](const FileDescriptor& file) { return IsLanguagePack(file) && file.languageId == id; };
  };
  const auto packNotOf = [](std::int32_t id) {
    return [id](const FileDescriptor& file) { return IsLanguagePack(file) && file.languageId != id; };
  };
  if (std::any_of(files.begin(), files.end(), packOf(language))) {
    EraseIf(files, packNotOf(language));
    LogAt(kLogInfo, "Removed languages not needed, descriptor size =  " + size(), VLM_FUNC);
    // The firmware already matches and only the language differs, so everything except the
    // language packs is dropped.
    if (!sameLanguage && sameVersion) {
      EraseIf(files, [](const FileDescriptor& file) { return !IsLanguagePack(file); });
      LogAt(kLogInfo, "Only language change requested. Removed KAP file, descriptor size =  " + size(), VLM_FUNC);
    }
    std::int32_t deviceLanguage = 0, deviceVersion = 0;
    // Drops a pack the device already stores in the same version. A stored version of 274 matches
    // the text "112", which is hexadecimal. A text that is no number gives -1 and its pack stays.
    if (GetLanguageIDandVersion(deviceLanguage, deviceVersion) == 0) {
      EraseIf(files, [&](const FileDescriptor& file) {
        return IsLanguagePack(file) && file.languageId == deviceLanguage && HexVersion(file.versionText) == deviceVersion;
      });
    }
  } else if (std::any_of(files.begin(), files.end(), IsLanguagePack)) {
    LogAt(kLogInfo, "Requested language not found in rules.json  ", VLM_FUNC);
    if (std::any_of(files.begin(), files.end(), packOf(kUsEnglish))) {
      EraseIf(files, packNotOf(kUsEnglish));
      LogAt(kLogInfo, "Removed languages except US English, descriptor size =  " + size(), VLM_FUNC);
    } else {
      // Only the other language packs go; the firmware images stay.
      const std::int32_t first = std::find_if(files.begin(), files.end(), IsLanguagePack)->languageId;
      // Captured by reference, because remove_if may copy its predicate and the copies must share
      // the flag.
      bool kept = false;
      EraseIf(files, [&](const FileDescriptor& file) {
        if (!IsLanguagePack(file)) return false;
        // The assignment yields true and its negation false, so this pack stays and the flag is
        // set. With packs for 7, 9 and 7 the first stays, and both the 9 and the second 7 are
        // removed.
        if (!kept && file.languageId == first) return !(kept = true);
        return true;
      });
      LogAt(kLogInfo, "Removed languages except first, descriptor size =  " + size(), VLM_FUNC);
    }
  }
}
