/*
 * Simulates headsets that take firmware over the air. The control checks a spec, attaches a HID
 * device for it and finds the unit again by path; the unit then answers partition, language and
 * file requests from state kept under m_lock. Writes meet in one routine that stores bytes and
 * plays scripted faults. A file opened by openFile takes effect as a version at the next reboot,
 * whereas closing a complete image transfer commits it and resets the device at once. Path() and
 * Reachable() take the model mutex, so they are called while m_lock is not held.
 */
#include "devices/OtaDevices.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "devices/Devices.h"
#include "rest/RestApi.h"
#include "Model.h"
#include "Simulation.h"
#include "foundation/Products.h"
#include "trillo_sim/Hid.h"

namespace TrilloSim {

namespace {

constexpr int kOtaPage = 0xFFA2;
constexpr int kOtaUsage = 0xBE;
// Used twice: in the usage that AttachOta declares and as the first byte of the report SendNak
// builds. The two must agree for the report to belong to the declared usage.
constexpr int kOtaInputReportId = 5;
constexpr int kOtaReportLength = 64;
// Marks the partition that holds firmware. mountPartition will not overwrite it, closeFile looks
// for it to decide whether a file carries a new version, and TakeVersion stamps that version on
// it.
constexpr std::uint16_t kFirmwareContent = 0x8002;
// The largest file the simulated flash takes.
constexpr std::uint32_t kMaxFileBytes = 64u << 20;
// How long a write waits for its acknowledgement report to reach the handlers.
constexpr int kNakDeliveryMs = 5000;

// Empty input gives 0, the start value of zlib's CRC. closeFile reads a CRC of 0 as giving the
// file up, so the two meanings coincide for an empty file.
std::uint32_t Crc32(const std::vector<std::uint8_t>& bytes) {
  uLong value = crc32(0L, Z_NULL, 0);
  if (!bytes.empty()) value = crc32(value, bytes.data(), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(value);
}

// The plain byte sum modulo 2^32: {0xFF, 0x02} gives 257. A file near the size limit can exceed 32
// bits and wraps, which is well defined for the unsigned type.
std::uint32_t Sum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t byte : bytes) sum += byte;
  return sum;
}

// The version an image names in its first line, "VLMFW <decimal version>"; 0 when it names none.
int VersionOfImage(const std::vector<std::uint8_t>& bytes) {
  static const std::string kMark = "VLMFW ";
  // At least one byte has to follow the mark, hence <= and not <.
  if (bytes.size() <= kMark.size() || !std::equal(kMark.begin(), kMark.end(), bytes.begin())) return 0;
  long version = 0;
  std::size_t at = kMark.size();
  // Nine digits at most keep the value within an int. "VLMFW 1234\n" gives 1234; with a tenth
  // digit the loop stops in front of it, no line end is found there and the result is 0. A number
  // that runs to the end of the data without a line end gives 0 as well.
  for (; at < bytes.size() && at < kMark.size() + 9 && bytes[at] >= '0' && bytes[at] <= '9'; ++at) {
    version = version * 10 + (bytes[at] - '0');
  }
  const bool ended = at < bytes.size() && (bytes[at] == '\n' || bytes[at] == '\r');
  return ended && at > kMark.size() ? static_cast<int>(version) : 0;
}

std::vector<OtaPartition> DefaultPartitions(const OtaDeviceSpec& spec) {
  // Three slots numbered 0 to 2: firmware, one other content and an empty one. Content 0 means
  // empty, the same mark removePartition leaves behind. The version is cut to 16 bits because
  // getPartitionInfo reports it in that width.
  return {{kFirmwareContent, spec.firmwareVersion & 0xFFFF, 0}, {1033, 0x0100, 1}, {0, 0, 2}};
}

// A file name's bytes in a request: a text element (a count, then two bytes a character).
std::uint64_t NameBytes(const char* name) { return 2 + 2 * std::uint64_t{name != nullptr ? std::strlen(name) : 0}; }

// The device the unit belongs to, when it is present (ModelMutex held).
DevicePtr PresentDevice(const std::string& path) {
  if (path.empty()) return nullptr;
  DevicePtr device = FindAnyDevice(U16(path));
  return device != nullptr && device->attached ? device : nullptr;
}

}  // namespace

// Serial, partitions, language and firmware version are copied out of the spec because they change
// while the unit runs; m_spec stays as the record of what was attached.
OtaUnit::OtaUnit(const OtaDeviceSpec& spec, int headsetProductId)
    : m_spec(spec),
      m_headsetProductId(headsetProductId),
      m_serial(spec.serialNumber),
      m_partitions(spec.partitions.empty() ? DefaultPartitions(spec) : spec.partitions),
      m_language(spec.language),
      m_firmwareVersion(spec.firmwareVersion) {}

// The timer's callback captures `this`, so it has to be stopped before the members it uses are
// destroyed.
OtaUnit::~OtaUnit() { m_back.Stop(); }

// Replaces the whole fault, remaining refusal counts included, and makes each listed offset fresh
// again. m_writes is not reset, so cutOffAtWrite counts from the unit's first write: after 10
// writes, a value of 12 strikes the second one from now.
void OtaUnit::SetFault(const OtaFault& fault) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_fault = fault;
  m_nakSpent.assign(fault.nakOffsets.size(), false);
}

// Empty until Bind has given the unit its HID device.
std::string OtaUnit::Path() {
  ModelLock lock(ModelMutex());
  return m_hid != nullptr ? m_hid->path : std::string();
}

bool OtaUnit::Reachable() {
  ModelLock lock(ModelMutex());
  const DevicePtr device = m_hid != nullptr ? PresentDevice(m_hid->path) : nullptr;
  if (device == nullptr) return false;
  // Behind an adapter, the adapter's presence is not enough: a headset must be connected to it
  // too. That is how a reboot makes such a unit unreachable while its adapter stays plugged in.
  return !m_spec.throughAdapter || device->Connected() != nullptr;
}

OtaState OtaUnit::State() {
  OtaState state;
  // Fetched ahead of m_lock, since Path() takes the model mutex.
  state.path = Path();
  std::lock_guard<std::mutex> lock(m_lock);
  state.language = m_language;
  state.targetPartition = m_target;
  state.partitions = m_partitions;
  for (const auto& [handle, file] : m_files) {
    OtaFileInfo info;
    info.handle = handle;
    info.name = file.name;
    info.open = file.state == "open";
    info.size = static_cast<std::uint32_t>(file.data.size());
    // Sum and CRC cover the data as held, including zeros in ranges that no write has reached.
    info.sum = Sum(file.data);
    info.crc = Crc32(file.data);
    info.state = file.state;
    state.files.push_back(std::move(info));
  }
  state.writes = m_writes;
  state.naks = m_naks;
  state.reboots = m_reboots;
  state.remoteLock = m_remoteLock;
  state.setIdWriteEnabled = m_setIdEnabled;
  state.setId = m_setId;
  state.committedImageSize = m_imageSize;
  state.committedImageCrc = m_imageCrc;
  state.firmwareVersion = m_firmwareVersion.load();
  return state;
}

// ---- partitions, language, versions ----

int OtaUnit::getPartitionInfo(std::uint16_t& index, std::uint16_t& contentId, std::uint16_t& version,
                              std::uint16_t& number) {
  if (!Reachable()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> lock(m_lock);
  // Lets a caller walk the indexes from 0 until the answer is no longer kTrilloOk; with the
  // default partitions that happens at index 3. The out values are left alone then.
  if (index >= m_partitions.size()) return kTrilloNotAvailable;
  const OtaPartition& entry = m_partitions[index];
  contentId = static_cast<std::uint16_t>(entry.contentId);
  version = static_cast<std::uint16_t>(entry.version);
  number = static_cast<std::uint16_t>(entry.number);
  return kTrilloOk;
}

int OtaUnit::removePartition(const std::uint16_t& contentId) {
  if (!Reachable()) return kTrilloNotAvailable;
  const std::string path = Path();
  std::lock_guard<std::mutex> lock(m_lock);
  for (OtaPartition& entry : m_partitions) {
    // Content 0 marks an empty slot, so it can't be named for removal. Only the first partition
    // with the content is emptied, and it keeps its number so that it can be mounted again.
    if (entry.contentId != contentId || contentId == 0) continue;
    // The fault reports success while the partition stays in place.
    if (m_fault.keepsPartitions) return kTrilloOk;
    entry.contentId = 0;
    entry.version = 0;
    JournalAdd("ota-partition-removed " + path + " " + std::to_string(entry.number));
    return kTrilloOk;
  }
  return kTrilloInvalidArgument;
}

int OtaUnit::setTargetPartition(const std::uint16_t& number) {
  if (!Reachable()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> lock(m_lock);
  const bool known = std::any_of(m_partitions.begin(), m_partitions.end(),
                                 [&](const OtaPartition& entry) { return entry.number == number; });
  if (!known) return kTrilloInvalidArgument;
  // Takes effect in closeFile, which compares this number with the firmware partition's to decide
  // whether the file is new firmware.
  m_target = number;
  return kTrilloOk;
}

int OtaUnit::mountPartition(const std::uint16_t& number, const int& language, const std::uint16_t& version) {
  if (!Reachable()) return kTrilloNotAvailable;
  const std::string path = Path();
  std::lock_guard<std::mutex> lock(m_lock);
  for (OtaPartition& entry : m_partitions) {
    // The firmware slot is passed over, so mounting on its number ends in kTrilloInvalidArgument.
    // Otherwise the language becomes the slot's content id: mounting number 2 with language 2057
    // leaves content 2057 there.
    if (entry.number != number || entry.contentId == kFirmwareContent) continue;
    entry.contentId = language & 0xFFFF;
    entry.version = version;
    JournalAdd("ota-partition-mounted " + path + " " + std::to_string(number) + " " + std::to_string(language));
    return kTrilloOk;
  }
  return kTrilloInvalidArgument;
}

int OtaUnit::setLanguage(int language) {
  if (!Reachable()) return kTrilloNotAvailable;
  // The upper bound matches the 16-bit value queryLanguage hands back; a larger number would be
  // cut there.
  if (language <= 0 || language > 0xFFFF) return kTrilloInvalidArgument;
  const std::string path = Path();
  std::lock_guard<std::mutex> lock(m_lock);
  m_language = language;
  JournalAdd("ota-language " + path + " " + std::to_string(language));
  return kTrilloOk;
}

int OtaUnit::queryLanguage(std::uint16_t& language) {
  if (!Reachable()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> lock(m_lock);
  language = static_cast<std::uint16_t>(m_language);
  return kTrilloOk;
}

int OtaUnit::queryStackVersion(std::uint8_t& kind, std::uint16_t& build, int& version) {
  if (!Reachable()) return kTrilloNotAvailable;
  kind = 1;
  build = 0;
  // Read without m_lock, as the spec does not change after construction.
  version = m_spec.stackVersion;
  return kTrilloOk;
}

int OtaUnit::queryUpdateReady(bool& ready) {
  if (!Reachable()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> lock(m_lock);
  ready = !m_fault.notReady;
  return kTrilloOk;
}

int OtaUnit::queryRebootTime(const int& rebootType, std::uint16_t& seconds) {
  if (!Reachable()) return kTrilloNotAvailable;
  seconds = static_cast<std::uint16_t>(std::clamp(m_spec.rebootSeconds, 0, 0xFFFF));
  return kTrilloOk;
}

int OtaUnit::setSingleRemoteLock(const bool& lock) {
  if (!Reachable()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> guard(m_lock);
  m_remoteLock = lock;
  return kTrilloOk;
}

int OtaUnit::enableSetIdWrite(bool enable) {
  if (!Reachable()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> lock(m_lock);
  m_setIdEnabled = enable;
  return kTrilloOk;
}

int OtaUnit::writeSetId(std::uint32_t first, std::uint32_t second, std::uint32_t third, std::uint32_t fourth) {
  if (!Reachable()) return kTrilloNotAvailable;
  const std::string path = Path();
  std::lock_guard<std::mutex> lock(m_lock);
  // enableSetIdWrite(true) has to come first. The permission is not used up by a write and lasts
  // until it is switched off.
  if (!m_setIdEnabled) return kTrilloFailed;
  m_setId = {first, second, third, fourth};
  JournalAdd("ota-setid " + path + " " + std::to_string(first) + "." + std::to_string(second) + "." +
             std::to_string(third) + "." + std::to_string(fourth));
  return kTrilloOk;
}

// ---- files ----

int OtaUnit::openFile(const char* name, int, int, std::uint32_t& handle) {
  if (name == nullptr) return kTrilloInvalidArgument;
  // Link time is spent before the reachability check, so the device may vanish during the wait and
  // the request then fails. For "a.bin" the payload is 2 + 2 * 5 for the name plus 8, which makes
  // 20 bytes.
  UseLink(NameBytes(name) + 8, true);
  if (!Reachable()) return kTrilloNotAvailable;
  const std::string path = Path();
  std::lock_guard<std::mutex> lock(m_lock);
  // Each refused open uses up one count, shared with openFileForWrite: with 2 set, two opens fail
  // and the third succeeds.
  if (m_fault.refuseOpens > 0) {
    --m_fault.refuseOpens;
    return kTrilloFailed;
  }
  handle = m_nextHandle++;
  m_files[handle].name = name;
  JournalAdd("ota-open " + path + " " + std::to_string(handle) + " " + name);
  return kTrilloOk;
}

// Expects m_lock held through `lock` and the range already checked by the caller. Every path
// releases the lock before it calls something that takes the model mutex or waits for events, and
// `file` must not be touched after that.
int OtaUnit::Write(File* file, std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data,
                   std::uint32_t length, std::unique_lock<std::mutex>& lock) {
  ++m_writes;
  // The write with this ordinal is lost whole: nothing is stored and the device leaves with no
  // return scheduled. As the count is raised first, the first write is number 1 and a setting of 0
  // never matches.
  if (m_fault.cutOffAtWrite == m_writes) {
    const int writes = m_writes;
    lock.unlock();
    JournalAdd("ota-cut-off " + Path() + " write " + std::to_string(writes));
    GoAway(false);
    return kTrilloNotAvailable;
  }
  // A named offset inside the write cuts it short there and is reported.
  std::uint32_t stored = length;
  bool nak = false;
  std::uint32_t nakOffset = 0;
  for (std::size_t i = 0; i < m_fault.nakOffsets.size(); ++i) {
    const std::uint32_t at = m_fault.nakOffsets[i];
    // `at < offset` is tested first because the unsigned subtraction after it would wrap.
    if (at < offset || at - offset >= length || (m_nakSpent[i] && !m_fault.nakAlways)) continue;
    // The lowest matching offset wins whatever the list order. A write of 50 bytes at 100 with
    // offsets {140, 120} stores bytes 100 to 119 and fails at 120; repeating it passes 120, now
    // spent, and fails at 140.
    if (!nak || at < nakOffset) {
      nak = true;
      nakOffset = at;
      stored = at - offset;
    }
  }
  std::uint32_t reported = nakOffset;
  if (nak) {
    // Marks duplicates of the offset together, so an offset listed twice still fails only once
    // unless nakAlways is set.
    for (std::size_t i = 0; i < m_fault.nakOffsets.size(); ++i) {
      if (m_fault.nakOffsets[i] == nakOffset) m_nakSpent[i] = true;
    }
    ++m_naks;
    // Changes only what the report says; the data still ends at the real offset. Zero means no
    // override.
    if (m_fault.nakReportedOffset != 0) reported = m_fault.nakReportedOffset;
  }
  // A write past the end fills the gap with zeros, while `filled` keeps those bytes marked as not
  // received.
  if (file->data.size() < offset + stored) file->data.resize(offset + stored, 0);
  if (file->filled.size() < file->data.size()) file->filled.resize(file->data.size(), false);
  std::copy(data, data + stored, file->data.begin() + offset);
  std::fill(file->filled.begin() + offset, file->filled.begin() + offset + stored, true);
  // Counted from the marks and not added up per write, so repeated or overlapping writes count
  // once: 0 to 99 followed by 50 to 149 gives 150. closeTransfer relies on this.
  file->written = static_cast<std::uint32_t>(std::count(file->filled.begin(), file->filled.end(), true));
  lock.unlock();
  // The caller still gets kTrilloOk; the failure is told only through the input report.
  if (nak) SendNak(Path(), handle, reported);
  return kTrilloOk;
}

void OtaUnit::UseLink(std::uint64_t payloadBytes, bool answered) {
  if (!m_spec.pacedLink) return;
  using Velmora::Platform::Clock;
  Clock::time_point until;
  {
    std::lock_guard<std::mutex> lock(m_linkLock);
    const Clock::time_point now = Clock::now();
    // Requests queue on the link: each starts when the one before it ends, or now if the link is
    // idle. With the link free at 100, the time 40 and a cost of 30, it becomes free at 130. An
    // answered request waits until then, an unanswered one returns kQueueMs earlier, so a sender
    // can run ahead of the link by that much.
    m_linkFreeAt = std::max(m_linkFreeAt, now) + std::chrono::milliseconds(OtaLink::RequestMs(payloadBytes, answered));
    until = answered ? m_linkFreeAt : m_linkFreeAt - std::chrono::milliseconds(OtaLink::kQueueMs);
  }
  // Slept outside m_linkLock, so other requests can reserve their time meanwhile.
  if (until > Clock::now()) Clock::SleepUntil(until);
}

int OtaUnit::writeWithAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) {
  // The 8 bytes are the handle and the offset, four each, ahead of the data.
  UseLink(std::uint64_t{8} + length, true);
  return WriteFile(handle, offset, data, length);
}

int OtaUnit::writeNoAck(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) {
  UseLink(std::uint64_t{8} + length, false);
  return WriteFile(handle, offset, data, length);
}

int OtaUnit::WriteFile(std::uint32_t handle, std::uint32_t offset, const std::uint8_t* data, std::uint32_t length) {
  if (data == nullptr && length != 0) return kTrilloInvalidArgument;
  if (!Reachable()) return kTrilloNotAvailable;
  std::unique_lock<std::mutex> lock(m_lock);
  const auto found = m_files.find(handle);
  if (found == m_files.end() || found->second.state != "open") return kTrilloNotAvailable;
  // Compared by subtraction because offset + length could wrap: 0xFFFFFFF0 + 0x20 would come out
  // as 0x10 and pass. Checking the offset first keeps the subtraction from going below zero.
  if (offset > kMaxFileBytes || length > kMaxFileBytes - offset) return kTrilloInvalidArgument;
  return Write(&found->second, handle, offset, data, length, lock);
}

int OtaUnit::getChecksum(std::uint32_t handle, std::uint32_t& checksum) {
  UseLink(4, true);
  if (!Reachable()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_files.find(handle);
  if (found == m_files.end()) return kTrilloNotAvailable;
  // A file in any state is answered, closed ones included. The fault makes the sum wrong by one.
  checksum = Sum(found->second.data) + (m_fault.badChecksum ? 1 : 0);
  return kTrilloOk;
}

int OtaUnit::closeFile(std::uint32_t handle, std::uint32_t crc) {
  UseLink(8, true);
  if (!Reachable()) return kTrilloNotAvailable;
  const std::string path = Path();
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_files.find(handle);
  const std::string what = "ota-close " + path + " " + std::to_string(handle) + " ";
  // A refused close leaves the file open, so it can be written to or closed again.
  if (m_fault.refuseClose) {
    JournalAdd(what + "refused");
    return kTrilloFailed;
  }
  if (found == m_files.end() || found->second.state != "open") {
    JournalAdd(what + "unknown");
    return kTrilloNotAvailable;
  }
  File& file = found->second;
  // A CRC of 0 gives the file up and still succeeds. Each of the three outcomes ends the open
  // state, so later writes and closes on the handle are turned away; only a mismatch returns
  // kTrilloFailed.
  if (crc == 0) {
    file.state = "stale";
  } else if (crc == Crc32(file.data)) {
    file.state = "closed";
    const bool intoFirmware = std::any_of(m_partitions.begin(), m_partitions.end(), [this](const OtaPartition& entry) {
      return entry.number == m_target && entry.contentId == kFirmwareContent;
    });
    // Only remembered here; the version counts from the next reboot(). An image that names no
    // version stores 0, which TakeVersion ignores.
    if (intoFirmware) m_pendingVersion = VersionOfImage(file.data);
  } else {
    file.state = "crc-mismatch";
  }
  JournalAdd(what + file.state);
  return file.state == "crc-mismatch" ? kTrilloFailed : kTrilloOk;
}

// ---- the image transfer of the Zyl devices ----

int OtaUnit::openFileForWrite(const char* name, int, std::uint32_t size, std::uint32_t& handle) {
  UseLink(NameBytes(name) + 8, true);
  if (!Reachable()) return kTrilloNotAvailable;
  if (size == 0 || size > kMaxFileBytes) return kTrilloInvalidArgument;
  const std::string path = Path();
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fault.refuseOpens > 0) {
    --m_fault.refuseOpens;
    return kTrilloFailed;
  }
  // One image transfer runs at a time, and a new open gives up the one before it.
  if (m_transfer != 0) m_files[m_transfer].state = "stale";
  handle = m_nextHandle++;
  File& file = m_files[handle];
  file.name = name != nullptr ? name : "";
  // The full size is set up at once, so blocks may arrive in any order and `filled` alone tells
  // which bytes have come.
  file.data.assign(size, 0);
  file.filled.assign(size, false);
  m_transfer = handle;
  JournalAdd("ota-open " + path + " " + std::to_string(handle) + " image " + std::to_string(size));
  return kTrilloOk;
}

int OtaUnit::writeBlockWithAck(std::uint32_t size, std::uint32_t offset, const std::uint8_t* data,
                               std::uint32_t length) {
  UseLink(std::uint64_t{8} + length, true);
  if (data == nullptr && length != 0) return kTrilloInvalidArgument;
  if (!Reachable()) return kTrilloNotAvailable;
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_transfer == 0) return kTrilloNotAvailable;
  File& file = m_files[m_transfer];
  // The caller repeats the total size with each block, and it must match the size given at the
  // open. There is no handle to pass: blocks go to the current transfer.
  if (size != file.data.size() || offset > size || length > size - offset) return kTrilloInvalidArgument;
  return Write(&file, m_transfer, offset, data, length, lock);
}

int OtaUnit::closeTransfer(std::uint32_t size) {
  UseLink(4, true);
  if (!Reachable()) return kTrilloNotAvailable;
  const std::string path = Path();
  std::unique_lock<std::mutex> lock(m_lock);
  // Checked before any state changes, so the transfer stays open and the close can be tried again.
  if (m_fault.refuseClose) {
    JournalAdd("ota-close " + path + " transfer refused");
    return kTrilloFailed;
  }
  m_readOpen = false;
  // With no transfer running, the call just ends a read and succeeds.
  if (m_transfer == 0) return kTrilloOk;
  File& file = m_files[m_transfer];
  // Both conditions count: the size must be the announced one and every byte must have arrived.
  // With 990 of 1000 bytes written the file goes stale and nothing is committed, yet the result is
  // kTrilloOk. A block cut short by a reported failure therefore has to be written again.
  const bool complete = size == file.data.size() && file.written == size;
  const std::string handle = std::to_string(m_transfer);
  m_transfer = 0;
  if (!complete) {
    // A transfer given up: nothing is committed.
    file.state = "stale";
    JournalAdd("ota-close " + path + " " + handle + " stale");
    return kTrilloOk;
  }
  file.state = "closed";
  m_imageSize = size;
  m_imageCrc = Crc32(file.data);
  const int version = VersionOfImage(file.data);
  JournalAdd("ota-commit " + path + " " + handle + " " + std::to_string(size));
  const bool stays = m_fault.staysAfterReboot;
  // TakeVersion and GoAway lock m_lock themselves, and a std::mutex held here would deadlock them.
  // The fault flag is copied beforehand for that reason.
  lock.unlock();
  TakeVersion(version);
  // The device resets into the new image.
  if (!stays) GoAway(true);
  return kTrilloOk;
}

int OtaUnit::openFileForRead(const char*, int, std::uint32_t size, std::uint32_t& handle) {
  if (!Reachable()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_fault.refuseReadOpens > 0) {
    --m_fault.refuseReadOpens;
    return kTrilloFailed;
  }
  // Succeeds only for the exact size of the committed image, so it tells the caller whether a
  // commit took place. The handle is not entered in m_files, so writes and closes through it find
  // no file.
  if (m_imageSize == 0 || size != m_imageSize) return kTrilloFailed;
  m_readOpen = true;
  handle = m_nextHandle++;
  return kTrilloOk;
}

// ---- reboots and write errors ----

int OtaUnit::reboot(const int& rebootType) {
  if (!Reachable()) return kTrilloNotAvailable;
  const std::string path = Path();
  bool stays = false;
  int version = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_reboots;
    stays = m_fault.staysAfterReboot;
    // Taking the version and clearing it in one step keeps a second reboot from applying it again.
    version = std::exchange(m_pendingVersion, 0);
    JournalAdd("ota-reboot " + path + " " + std::to_string(rebootType));
  }
  TakeVersion(version);
  if (!stays) GoAway(true);
  return kTrilloOk;
}

void OtaUnit::TakeVersion(int version) {
  if (version <= 0) return;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (OtaPartition& entry : m_partitions) {
      // The partition keeps the low 16 bits while m_firmwareVersion keeps the whole number: 70000
      // becomes 4464 here.
      if (entry.contentId == kFirmwareContent) entry.version = version & 0xFFFF;
    }
  }
  // Set before ApplyOtaDeviceData, which reads the version back from the unit.
  m_firmwareVersion = version;
  ModelLock lock(ModelMutex());
  if (DevicePtr device = m_hid != nullptr ? PresentDevice(m_hid->path) : nullptr; device != nullptr) {
    ApplyOtaDeviceData(*device, *this);
  }
  NoteRestChange(RestChange::kFirmwareVersionChanged);
  JournalAdd("ota-version " + (m_hid != nullptr ? m_hid->path : std::string()) + " " + std::to_string(version));
}

void OtaUnit::GoAway(bool comeBack) {
  bool neverReturns = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    neverReturns = m_fault.neverReturns;
    // Tells ComeBack that there is a departure to undo; it returns at once when the flag is clear.
    m_away = true;
  }
  const std::string path = Path();
  // Behind an adapter only the headset drops off and the adapter stays. On a cable the HID device
  // itself leaves.
  if (m_spec.throughAdapter) {
    ModelLock lock(ModelMutex());
    if (DevicePtr adapter = PresentDevice(path); adapter != nullptr && adapter->Connected() != nullptr) {
      DisconnectHeadset(adapter);
    }
  } else {
    TrilloSimHid()->Leave(path);
  }
  // After a cut-off or with neverReturns set, no timer is started and the unit remains away.
  if (!comeBack || neverReturns) return;
  // The 64-bit factor keeps the multiplication in milliseconds wide: 3 seconds become 3000.
  m_back.StartOnce([this] { ComeBack(); }, std::max(m_spec.rebootSeconds, 0) * std::int64_t{1000});
}

void OtaUnit::ComeBack() {
  std::string newSerial;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_away) return;
    m_away = false;
    newSerial = m_fault.serialAfterReboot;
    if (!newSerial.empty()) m_serial = newSerial;
  }
  const std::string path = Path();
  std::string back = path;
  if (m_spec.throughAdapter) {
    ModelLock lock(ModelMutex());
    DevicePtr adapter = PresentDevice(path);
    // ConnectHeadset answers with an error text, so an empty one means success. Without the
    // adapter or the connection the return is abandoned and no "ota-back" line is written.
    if (adapter == nullptr || !ConnectHeadset(adapter, m_headsetProductId, u"").empty()) return;
    // Set after connecting, because only then does connectedHeadset name the right entry.
    adapter->headsets[adapter->connectedHeadset].serial = m_serial;
  } else {
    {
      ModelLock lock(ModelMutex());
      // Changed before Return, so that the device is already carrying its new serial when it
      // reappears.
      if (m_hid != nullptr && !newSerial.empty()) m_hid->serial = newSerial;
    }
    // The device may come back under another path, which Return writes into `back`; NotePath then
    // records it for the unit.
    if (!TrilloSimHid()->Return(path, 0, &back)) return;
  }
  NotePath(back);
  JournalAdd("ota-back " + back);
}

void OtaUnit::SendNak(const std::string& path, std::uint32_t handle, std::uint32_t offset) {
  // [report id][1][1], then a file-transfer packet: kind 3, 16 bytes after the header (a
  // four-byte route whose last low nibble is the type, and the message 0x4009 with a uint32, the
  // failed offset and a uint16 error code).
  std::vector<std::uint8_t> report = {kOtaInputReportId, 0x01, 0x01, 0x30, 0x10, 0x10, 0x00, 0x00, 0x00, 0x40, 0x09};
  // Most significant byte first: handle 3 and offset 0x1200 become 00 00 00 03 00 00 12 00.
  for (std::uint32_t value : {handle, offset}) {
    for (int shift = 24; shift >= 0; shift -= 8) report.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  report.insert(report.end(), {0x00, 0x01});
  JournalAdd("ota-nak " + path + " " + std::to_string(offset));
  // Waits only when the report was accepted, so that the handlers have a chance to see the failure
  // before the write returns. Holding m_lock during this wait would block every other request to
  // the unit.
  if (TrilloSimHid()->SendInput(path, report)) TrilloSimControl()->WaitForEvents(kNakDeliveryMs);
}

// ---- attaching ----

void ApplyOtaDeviceData(SimDevice& device, OtaUnit& unit) {
  const std::u16string version = U16(std::to_string(unit.FirmwareVersion()));
  device.firmware[FirmwareVersion_Base] = version;
  device.firmware[FirmwareVersion_Remote] = version;
  // Behind an adapter the serial belongs to the connected headset's entry, not to the adapter, and
  // without a connected headset there is no entry to fill. The caller holds the model mutex.
  if (unit.ThroughAdapter() && device.connectedHeadset != 0) {
    device.headsets[device.connectedHeadset].serial = unit.HeadsetSerial();
  }
}

namespace {

// The handler library that updates the family's headsets over the air.
std::string_view FamilyLibrary(OtaFamily family) { return family == OtaFamily::Zyl ? "OrvikDfu" : "OverTheAirDfu"; }

// A headset of the family: one that the family's handler library updates. On its own cable a Zyl
// adapter is one too: OrvikDfu updates it as it updates a Zyl headset.
bool IsFamilyHeadset(OtaFamily family, int productId, bool onCable) {
  const Velmora::ProductInfo* product = Velmora::FindProduct(productId);
  if (product == nullptr || Velmora::FirmwareHandlerLibrary(productId, "usb") != FamilyLibrary(family)) return false;
  return product->kind == Velmora::ProductKind::BluetoothHeadset ||
         (onCable && family == OtaFamily::Zyl && Velmora::IsInProductGroup(Velmora::ProductGroup::ZylAdapters, productId));
}

// The family's first headset over USB, and its first adapter or base through which the family's
// handler library reaches a headset.
int DefaultHeadset(OtaFamily family) {
  const Velmora::ProductGroup usb = family == OtaFamily::Vesk ? Velmora::ProductGroup::VeskUsb : Velmora::ProductGroup::ZylUsb;
  for (int id : Velmora::ProductGroupIds(usb)) {
    if (IsFamilyHeadset(family, id, true)) return id;
  }
  return 0;
}
int DefaultAdapter(OtaFamily family) {
  // front() needs the adapter group to have at least one product.
  if (family == OtaFamily::Zyl) return Velmora::ProductGroupIds(Velmora::ProductGroup::ZylAdapters).front();
  for (const auto& product : Velmora::Products()) {
    const bool carrier = product.kind == Velmora::ProductKind::BluetoothAdapter ||
                         product.kind == Velmora::ProductKind::BluetoothBase;
    if (carrier && Velmora::FirmwareHandlerLibrary(product.productId, "usb") == FamilyLibrary(family)) {
      return product.productId;
    }
  }
  return 0;
}

class SimOtaControl final : public OtaControl {
 public:
  ControlResult AttachOta(const OtaDeviceSpec& given, std::string* path) override {
    // Copied because the missing values are filled in below.
    OtaDeviceSpec spec = given;
    if (spec.productId == 0) spec.productId = DefaultHeadset(spec.family);
    // The product table sends each headset's firmware to one handler library: the simulated
    // headset is one that its family's library updates.
    if (!IsFamilyHeadset(spec.family, spec.productId, !spec.throughAdapter)) {
      return ControlResult::Fail("the product " + std::to_string(spec.productId) + " is not a headset that " +
                                 std::string(FamilyLibrary(spec.family)) + " updates over the air");
    }
    if (spec.rebootSeconds < 0 || spec.rebootSeconds > 3600) {
      return ControlResult::Fail("the reboot time must be 0 to 3600 seconds");
    }
    if (spec.partitions.size() > 16) return ControlResult::Fail("a device has at most 16 partitions");
    if (spec.serialNumber.empty()) {
      // The counter is shared by the whole process, so unnamed devices get OTA00000001,
      // OTA00000002 and so on, without repeats across threads.
      static std::atomic<int> next{1};
      char text[32];
      std::snprintf(text, sizeof text, "OTA%08d", next++);
      spec.serialNumber = text;
    }
    HidDeviceSpec hid;
    hid.usages = {{kOtaPage, kOtaUsage, HidReport_Input, kOtaInputReportId, 1, 1, kOtaReportLength}};
    // With an adapter, the HID device is the adapter and the headset is only named in its spec.
    // The headset's serial stays with the unit, from where ApplyOtaDeviceData writes it to the
    // connected headset.
    if (spec.throughAdapter) {
      if (spec.adapterProductId == 0) spec.adapterProductId = DefaultAdapter(spec.family);
      hid.productId = spec.adapterProductId;
      hid.headsetProductId = spec.productId;
    } else {
      hid.productId = spec.productId;
      hid.serialNumber = spec.serialNumber;
    }
    const std::string error = CheckHidSpec(hid);
    if (!error.empty()) return ControlResult::Fail(error);
    auto ota = std::make_shared<OtaUnit>(spec, spec.productId);
    ModelLock lock(ModelMutex());
    HidUnitPtr unit = NewHidUnit(hid);
    unit->ota = ota;
    // The HID unit owns the OTA unit and gets only a plain pointer back. Binding precedes the
    // attach because Path() and Reachable() depend on it.
    ota->Bind(unit.get());
    std::u16string attached;
    const std::string attachError = AttachHidUnit(unit, &attached);
    // A failed attach returns before the unit is added to m_units, so a later lookup cannot find
    // it.
    if (!attachError.empty()) return ControlResult::Fail(attachError);
    ota->NotePath(U8(attached));
    m_units.Add(ota);
    JournalAdd("ota-attached " + U8(attached));
    if (path != nullptr) *path = U8(attached);
    return ControlResult::Ok();
  }

  ControlResult SetOtaFault(const std::string& path, const OtaFault& fault) override {
    if (fault.refuseOpens < 0 || fault.refuseReadOpens < 0 || fault.cutOffAtWrite < 0 || fault.nakOffsets.size() > 64) {
      return ControlResult::Fail("a fault counts from 0 and names at most 64 offsets");
    }
    OtaUnitPtr ota = m_units.Find(path);
    if (ota == nullptr) return ControlResult::Fail("no over-the-air device with the path \"" + path + "\"");
    ota->SetFault(fault);
    return ControlResult::Ok();
  }

  ControlResult GetOtaState(const std::string& path, OtaState* state) override {
    OtaUnitPtr ota = m_units.Find(path);
    if (ota == nullptr) return ControlResult::Fail("no over-the-air device with the path \"" + path + "\"");
    // With a null `state` the call only checks that the path names a unit.
    if (state != nullptr) *state = ota->State();
    return ControlResult::Ok();
  }

 private:
  UnitsByPath<OtaUnit> m_units;
};

}  // namespace

}  // namespace TrilloSim

extern "C" TrilloSim::OtaControl* TrilloSimOta() {
  // Created on the first call and deliberately never deleted, so the pointer stays valid while
  // other statics are destroyed at exit.
  static TrilloSim::SimOtaControl* control = new TrilloSim::SimOtaControl;
  return control;
}
