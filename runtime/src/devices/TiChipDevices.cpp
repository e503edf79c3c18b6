/*
 * Simulates the TI chip of a HID device: a report pipe that takes a firmware image, and a store of
 * tuning packets. AttachTiChip builds the chip from a spec and ties it to a HID unit; output
 * reports then reach OnOutputReport, which answers with input reports, while host-command calls
 * find the same chip through TiChipOf. A firmware update runs enter, init, data and reset, and the
 * reset installs the version found in the image. Tuning requests pass from SendTuningCommand to
 * TuningAnswer once tuning is active. The chip's state is kept under m_lock, the HID unit under
 * the model lock, and TiChipUnit's methods take these one after the other, not nested.
 */
#include "devices/TiChipDevices.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include "devices/Devices.h"
#include "Model.h"
#include "Simulation.h"
#include "foundation/Products.h"
#include "platform/Clock.h"

namespace TrilloSim {

namespace {

constexpr int kPipePage = 0xFFA2;
constexpr int kPipeUsage = 0x30;
constexpr int kCheckPage = 0xFFA0;
constexpr int kCheckUsage = 0xB4;
// Reserved for the check usage: AttachTiChip refuses a pipe with this report id even when the spec
// leaves that usage out.
constexpr int kCheckReportId = 7;
// An image shorter than this installs no version at reset, which also keeps the version reads at
// bytes 12 and 16 inside the image.
constexpr std::size_t kImageHeaderSize = 72;
// The largest image the simulated flash takes.
constexpr std::uint32_t kMaxImageBytes = 16u << 20;

// Pipe commands and response codes.
constexpr std::uint8_t kEnterDfu = 0x91;
constexpr std::uint8_t kExitDfu = 0x92;
constexpr std::uint8_t kInitDfu = 0x94;
constexpr std::uint8_t kReset = 0x97;
constexpr std::uint8_t kData = 0x99;
constexpr std::uint8_t kOk = 0x00;
// Answers init without enter, and also data without init.
constexpr std::uint8_t kNotInDfu = 0x03;
constexpr std::uint8_t kBadBlock = 0x04;
constexpr std::uint8_t kUnknownCommand = 0x05;

// Tuning packets and their error codes.
constexpr std::uint16_t kInitialize = 0x0001;
constexpr std::uint16_t kBaseToken = 0x000A;
constexpr std::uint16_t kEntryCount = 0x000B;
constexpr std::uint16_t kEntries = 0x000C;
constexpr std::uint16_t kAddEntry = 0x000D;
constexpr std::uint16_t kClear = 0x000F;
constexpr std::uint16_t kHeader = 0x0011;
constexpr std::uint16_t kBlock = 0x0013;
constexpr std::uint16_t kVerify = 0x001B;
// First word of a refusal; the refused packet's id and an error code follow.
constexpr std::uint16_t kErrorPacket = 0x00FF;
constexpr std::uint16_t kUnknownPacket = 1;
constexpr std::uint16_t kBadLength = 2;
constexpr std::uint16_t kNotActive = 3;
constexpr std::uint16_t kNoSuchEntry = 4;
constexpr std::uint16_t kNoSuchFile = 5;
// The verify codes travel as the second word of an ordinary kVerify answer, so they may reuse the
// numbers of the error codes above.
constexpr std::uint16_t kVerifyMissingBlock = 1;
constexpr std::uint16_t kVerifyBadLength = 2;
constexpr std::uint16_t kVerifyNoHeader = 3;
constexpr std::size_t kTuningHeaderSize = 16;

// Reads low byte first. A word that is not wholly inside the bytes reads as 0, so fields can be
// read from a short request before or after its length is checked.
std::uint16_t Word(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return at + 1 < bytes.size() ? static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8) : 0;
}

void PutWord(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value));
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Does no bounds check: the caller must know that bytes at to at + 3 exist. The image header is
// big-endian, unlike the tuning packets.
std::uint32_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

}  // namespace

// Copies out of the spec the parts that resets and tuning packets change later.
TiChipUnit::TiChipUnit(const TiChipSpec& spec)
    : m_spec(spec),
      m_versions(spec.componentVersions),
      m_directoryInitialised(spec.directoryInitialised),
      m_entries(spec.entries) {}

// The pending return captures this, so it has to be stopped before the members go away.
TiChipUnit::~TiChipUnit() { m_back.Stop(); }

// Remembers the report count so that atReport counts from this call: after 10 earlier reports,
// atReport 1 strikes the 11th.
void TiChipUnit::SetFault(const TiChipFault& fault) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_fault = fault;
  m_faultBase = m_reports;
}

// Returns copies. The path is read under the model lock and the rest under m_lock afterwards, so
// the two parts can stem from slightly different moments.
TiChipState TiChipUnit::State() {
  TiChipState state;
  {
    ModelLock lock(ModelMutex());
    if (m_hid != nullptr) state.path = m_hid->path;
  }
  std::lock_guard<std::mutex> lock(m_lock);
  state.inDfu = m_inDfu;
  state.reports = m_reports;
  state.resets = m_resets;
  state.image = m_image;
  state.componentVersions = m_versions;
  state.setIdWriteEnabled = m_setIdEnabled;
  state.setId = m_setId;
  state.tuningActive = m_tuningActive;
  state.directoryInitialised = m_directoryInitialised;
  state.entries = m_entries;
  state.packets = m_packets;
  state.headers = m_headers;
  state.blocks = m_blocks;
  return state;
}

// Gives the path only while the device is attached, otherwise an empty string, which the callers
// turn into kTrilloNotAvailable. It takes the model lock, so call it before taking m_lock.
std::string TiChipUnit::PresentPath() {
  ModelLock lock(ModelMutex());
  if (m_hid == nullptr || m_hid->path.empty()) return {};
  const DevicePtr device = FindAnyDevice(U16(m_hid->path));
  return device != nullptr && device->attached ? m_hid->path : std::string();
}

// ---- the DFU pipe ----

int TiChipUnit::OnOutputReport(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report) {
  // Reports for another id, or too short to hold code and sequence, are accepted but not counted,
  // so they do not move the point at which a fault strikes.
  if (report.size() < 3 || report[0] != m_spec.outputReportId) return kTrilloOk;
  const std::uint8_t code = report[1];
  std::uint8_t sequence = report[2];
  std::uint8_t answer = kOk;
  bool respond = true;
  bool reset = false;
  std::string journal;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_reports;
    // The test is for equality, so an answer fault strikes a single report and the following ones
    // are handled normally.
    const bool faulty = m_fault.answer != TiChipFault::Answer::None && m_reports - m_faultBase == m_fault.atReport;
    // Leaves before the switch: the command has no effect, though the report stays counted.
    if (faulty && m_fault.answer == TiChipFault::Answer::Silence) return kTrilloOk;
    // The set code replaces the command, which is not carried out.
    if (faulty && m_fault.answer == TiChipFault::Answer::ErrorCode) {
      answer = static_cast<std::uint8_t>(m_fault.responseCode);
    } else {
      // The remaining kind of fault carries the command out but answers with the next sequence
      // number; 0xFF wraps to 0.
      if (faulty) ++sequence;
      switch (code) {
        // Leaving DFU also ends the download, so a later reset installs nothing; the bytes
        // received so far stay visible in State.
        case kExitDfu:
          m_inDfu = false;
          m_downloading = false;
          journal = "ti-dfu " + path + " exit";
          break;
        case kEnterDfu:
          m_inDfu = true;
          journal = "ti-dfu " + path + " enter";
          break;
        case kInitDfu:
          if (!m_inDfu) {
            answer = kNotInDfu;
            break;
          }
          // Starts from an empty image, so no bytes of an earlier download remain in gaps of the
          // new one.
          m_image.clear();
          m_downloading = true;
          journal = "ti-dfu " + path + " init";
          break;
        // Layout: report id, code, sequence, length, a four-byte address with the low byte first,
        // then the data from byte 8. Fields missing from a short report read as 0.
        case kData: {
          if (!m_downloading) {
            answer = kNotInDfu;
            break;
          }
          const std::size_t length = report.size() >= 4 ? report[3] : 0;
          const std::uint32_t address = report.size() >= 8 ? static_cast<std::uint32_t>(
                                                                   report[4] | report[5] << 8 | report[6] << 16 |
                                                                   static_cast<std::uint32_t>(report[7]) << 24)
                                                             : 0;
          // Subtracting the length, at most 255, from the limit avoids overflow in address +
          // length. With 4 bytes, address 0xFFFFFC is the last one accepted; 0xFFFFFE is refused.
          if (length == 0 || length % 2 != 0 || 8 + length > report.size() || address > kMaxImageBytes - length) {
            answer = kBadBlock;
            break;
          }
          // Blocks may come in any order or twice. The image grows to the block's end with zeros
          // in the gap: 4 bytes at address 8 of an empty image make 12 bytes, the first 8 zero.
          if (m_image.size() < address + length) m_image.resize(address + length, 0);
          std::copy_n(report.begin() + 8, length, m_image.begin() + address);
          break;
        }
        case kReset: {
          // A reset gets no response; the device leaves the bus instead.
          respond = false;
          reset = true;
          ++m_resets;
          journal = "ti-reset " + path;
          if (m_downloading && m_image.size() >= kImageHeaderSize) {
            // The version is made of the low bytes of two header words: 00 00 00 02 at byte 12 and
            // 00 00 00 1A at byte 16 give 0x021A.
            const int version = static_cast<int>((BigEndian32(m_image, 12) & 0xFF) << 8 | (BigEndian32(m_image, 16) & 0xFF));
            m_versions[m_spec.imageComponent] = version;
            journal += " installed " + std::to_string(m_spec.imageComponent) + " 0x" + Hex(static_cast<unsigned>(version));
          }
          m_inDfu = false;
          m_downloading = false;
          break;
        }
        default: answer = kUnknownCommand; break;
      }
    }
  }
  // From here on m_lock is free. It is not recursive, so a journal or control call that led back
  // into this chip while it was held would deadlock.
  if (!journal.empty()) JournalAdd(journal);
  if (reset) {
    bool neverReturns = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Read under the lock again because SetFault may run meanwhile. It applies to any reset,
      // whatever atReport says.
      neverReturns = m_fault.neverReturns;
    }
    control.Leave(path);
    // The path is captured by value, since the callback runs after this call has returned.
    if (!neverReturns) m_back.StartOnce([this, path] { ComeBack(path); }, std::max(m_spec.rebootMs, 0));
    return kTrilloOk;
  }
  if (!respond) return kTrilloOk;
  // Zero-filled to the full report length. AttachTiChip insists on at least 4 bytes, which keeps
  // the four writes below in range; code and sequence are echoed so that the host can match the
  // answer.
  std::vector<std::uint8_t> response(static_cast<std::size_t>(m_spec.inputReportLength), 0);
  response[0] = static_cast<std::uint8_t>(m_spec.inputReportId);
  response[1] = code;
  response[2] = sequence;
  response[3] = answer;
  control.SendInput(path, response);
  return kTrilloOk;
}

// Runs when the reboot time is over. The path comes from Return rather than being taken as
// unchanged, and NotePath records it for later lookups; if Return fails, nothing is recorded.
void TiChipUnit::ComeBack(const std::string& path) {
  std::string back;
  if (!TrilloSimHid()->Return(path, 0, &back)) return;
  NotePath(back);
  JournalAdd("ti-back " + back);
}

// ---- extended information ----

int TiChipUnit::SetSetId(std::uint32_t part1, std::uint32_t part2, std::uint32_t part3, std::uint32_t part4) {
  const std::string path = PresentPath();
  if (path.empty()) return kTrilloNotAvailable;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Writing must have been enabled first through EnableSetIdWrite. A successful write does not
    // use the permission up.
    if (!m_setIdEnabled || m_fault.refuseSetId) return kTrilloFailed;
    m_setId = {part1, part2, part3, part4};
  }
  JournalAdd("ti-setid " + path + " " + Hex(part1) + "." + Hex(part2) + "." + Hex(part3) + "." + Hex(part4));
  return kTrilloOk;
}

// Any non-zero value enables. The state lasts until the next call; a reset leaves it alone.
int TiChipUnit::EnableSetIdWrite(int enable) {
  if (PresentPath().empty()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> lock(m_lock);
  m_setIdEnabled = enable != 0;
  return kTrilloOk;
}

int TiChipUnit::ComponentVersion(std::uint8_t kind, std::uint16_t* version) {
  if (PresentPath().empty()) return kTrilloNotAvailable;
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_versions.find(kind);
  // An unknown kind leaves *version unwritten. After an installing reset the image component
  // reports the new version.
  if (found == m_versions.end()) return kTrilloNotSupported;
  *version = static_cast<std::uint16_t>(found->second);
  return kTrilloOk;
}

// ---- the tuning store ----

int TiChipUnit::SetTuningActive(int active) {
  const std::string path = PresentPath();
  if (path.empty()) return kTrilloNotAvailable;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Only opens or closes the gate that TuningAnswer checks; directory, headers and blocks are
    // kept.
    m_tuningActive = active != 0;
  }
  JournalAdd("tuning-active " + path + (active != 0 ? " on" : " off"));
  return kTrilloOk;
}

// *responseLength is the buffer's size on entry and the answer's size on success. A packet that
// the chip refuses still returns kTrilloOk, with the error in the answer's bytes.
int TiChipUnit::SendTuningCommand(const std::uint8_t* request, int requestLength, std::uint8_t* response,
                                  int* responseLength, int timeoutMs) {
  if (request == nullptr || requestLength < 2 || response == nullptr || responseLength == nullptr ||
      *responseLength < 0 || timeoutMs < 0) {
    return kTrilloInvalidArgument;
  }
  const std::string path = PresentPath();
  if (path.empty()) return kTrilloNotAvailable;
  const std::vector<std::uint8_t> bytes(request, request + requestLength);
  const std::uint16_t id = Word(bytes, 0);
  bool silent = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Recorded before it is answered, so packets that are refused or time out appear in State too.
    m_packets.push_back(id);
    silent = m_fault.silentPacket == id;
  }
  // The wait happens without m_lock, so pipe reports and other calls go on meanwhile.
  if (silent) {
    // No answer comes: the caller's time limit runs out on the process's clock.
    Velmora::Platform::Clock::SleepFor(std::chrono::milliseconds(timeoutMs));
    return kTrilloFailed;
  }
  const std::vector<std::uint8_t> answer = TuningAnswer(bytes, path);
  // By now the packet has taken effect; on this return only the answer is withheld, and both
  // outputs stay untouched.
  if (answer.size() > static_cast<std::size_t>(*responseLength)) return kTrilloBufferTooSmall;
  std::copy(answer.begin(), answer.end(), response);
  *responseLength = static_cast<int>(answer.size());
  return kTrilloOk;
}

std::vector<std::uint8_t> TiChipUnit::TuningAnswer(const std::vector<std::uint8_t>& request, const std::string& path) {
  const std::uint16_t id = Word(request, 0);
  std::vector<std::uint8_t> answer;
  // Drops whatever the answer holds already and builds the six-byte refusal. Adding an entry for
  // an unknown file gives FF 00 0D 00 05 00.
  const auto error = [&answer, id](std::uint16_t code) {
    answer.clear();
    PutWord(answer, kErrorPacket);
    PutWord(answer, id);
    PutWord(answer, code);
    return answer;
  };
  std::string journal;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Comes before the active check, so a set error shows even while tuning is off.
    if (m_fault.errorPacket == id) return error(static_cast<std::uint16_t>(m_fault.errorCode));
    if (!m_tuningActive) return error(kNotActive);
    PutWord(answer, id);
    const std::size_t length = request.size();
    switch (id) {
      case kInitialize: break;
      case kBaseToken: PutWord(answer, static_cast<std::uint16_t>(m_spec.baseToken)); break;
      case kEntryCount:
        // 0xFFFF tells a directory that was never initialised from an empty one, which counts 0.
        PutWord(answer, m_directoryInitialised ? static_cast<std::uint16_t>(m_entries.size()) : 0xFFFF);
        break;
      case kEntries: {
        if (length != 6) return error(kBadLength);
        const std::uint16_t index = Word(request, 2);
        // The request's third word must be 1: entries are read one at a time. The answer is 14
        // bytes: id, that 1 and the five words of the entry.
        if (!m_directoryInitialised || index >= m_entries.size() || Word(request, 4) != 1) return error(kNoSuchEntry);
        const TuningEntry& entry = m_entries[index];
        PutWord(answer, 1);
        for (int value : {entry.word1, entry.word2, entry.word3, entry.blockCount, entry.baseToken}) {
          PutWord(answer, static_cast<std::uint16_t>(value));
        }
        break;
      }
      case kAddEntry: {
        if (length != 12) return error(kBadLength);
        TuningEntry entry{Word(request, 2), Word(request, 4), Word(request, 6), Word(request, 8), Word(request, 10)};
        // The file's header must be stored before its entry. The blocks are not looked at here;
        // that is left to kVerify.
        if (m_headers.count(entry.baseToken) == 0) return error(kNoSuchFile);
        m_entries.push_back(entry);
        m_directoryInitialised = true;
        journal = "tuning-entry " + path + " " + std::to_string(entry.baseToken) + " " + std::to_string(entry.blockCount);
        break;
      }
      case kClear:
        // With this fault the clear is answered and journalled as usual, but the store keeps its
        // contents.
        if (!m_fault.keepDirectory) {
          m_entries.clear();
          m_headers.clear();
          m_blocks.clear();
        }
        m_directoryInitialised = true;
        journal = "tuning-cleared " + path;
        break;
      case kHeader:
        // 20 bytes: id, token and the 16-byte header. Sending a token again replaces its header.
        if (length != 4 + kTuningHeaderSize) return error(kBadLength);
        m_headers[Word(request, 2)] = std::vector<std::uint8_t>(request.begin() + 4, request.end());
        break;
      case kBlock: {
        const std::size_t words = Word(request, 4);
        // The third word counts data words, so 3 words need a 12-byte request. A request too short
        // to hold the count reads it as 0 and is refused.
        if (length < 6 || words == 0 || length != 6 + 2 * words) return error(kBadLength);
        m_blocks[Word(request, 2)] = std::vector<std::uint8_t>(request.begin() + 6, request.end());
        break;
      }
      case kVerify:
        if (length != 4) return error(kBadLength);
        PutWord(answer, m_fault.verifyError != 0 ? static_cast<std::uint16_t>(m_fault.verifyError)
                                                 : VerifyCode(Word(request, 2)));
        break;
      default: return error(kUnknownPacket);
    }
    // Cuts the answer to its id after the packet has taken effect; refusals have returned earlier
    // and keep their full length.
    if (m_fault.shortPacket == id) answer.resize(2);
  }
  if (!journal.empty()) JournalAdd(journal);
  return answer;
}

// Whether the file at the token arrived whole: its header and every block the header promises
// (m_lock held).
std::uint16_t TiChipUnit::VerifyCode(std::uint16_t token) {
  const auto header = m_headers.find(token);
  if (header == m_headers.end()) return kVerifyNoHeader;
  const std::uint32_t payloadWords = Word(header->second, 8);
  const std::uint32_t blockWords = Word(header->second, 10);
  // A block size of 0 would never reduce what is left in the loop below. A payload smaller than
  // one block is refused as well.
  if (blockWords == 0 || payloadWords < blockWords) return kVerifyBadLength;
  std::uint32_t left = payloadWords;
  // Blocks sit at consecutive tokens from the header's own. With token 0x100, 100 payload words
  // and 40 per block, 0x100 and 0x101 must hold 40 words and 0x102 the last 20.
  for (std::uint32_t k = 0; left > 0; ++k) {
    const auto block = m_blocks.find(static_cast<int>(token + k));
    // Tokens do not wrap: a file that would run past 0xFFFF counts as missing a block.
    if (token + k > 0xFFFF || block == m_blocks.end()) return kVerifyMissingBlock;
    const std::uint32_t words = std::min(left, blockWords);
    // Stored blocks are measured in bytes, two to a word.
    if (block->second.size() != 2 * words) return kVerifyBadLength;
    left -= words;
  }
  return 0;
}

// Null for a device without a HID unit or without a chip. The returned pointer keeps the chip
// alive after the model lock is released.
TiChipUnitPtr TiChipOf(SimDevice& device) {
  ModelLock lock(ModelMutex());
  return device.hid != nullptr ? device.hid->tiChip : nullptr;
}

// ---- the host command's tuning face ----

int HostCommandFace::sendCommand(const std::uint8_t* request, int requestLength, std::uint8_t* response,
                                 int* responseLength, int timeoutMs) {
  const TiChipUnitPtr chip = TiChipOf(m_device);
  // No chip at all answers not supported; a chip whose device is away answers not available, from
  // the call below.
  if (chip == nullptr) return kTrilloNotSupported;
  return chip->SendTuningCommand(request, requestLength, response, responseLength, timeoutMs);
}

int HostCommandFace::setTuningActive(int active) {
  const TiChipUnitPtr chip = TiChipOf(m_device);
  if (chip == nullptr) return kTrilloNotSupported;
  return chip->SetTuningActive(active);
}

// ---- the control face ----

namespace {

class SimTiChipControl final : public TiChipControl {
 public:
  ControlResult AttachTiChip(const TiChipSpec& given, std::string* path) override {
    TiChipSpec spec = given;
    // Product id 0 stands for the first id of the checked TI-chip group.
    if (spec.productId == 0) spec.productId = Velmora::ProductGroupIds(Velmora::ProductGroup::TiChipChecked).front();
    if (spec.outputReportId < 1 || spec.outputReportId > 255 || spec.inputReportId < 1 || spec.inputReportId > 255 ||
        spec.outputReportId == kCheckReportId || spec.inputReportId == kCheckReportId) {
      return ControlResult::Fail("the pipe's report ids must be 1 to 255, not " + std::to_string(kCheckReportId));
    }
    // These minimums match OnOutputReport, which reads id, code and sequence and writes those plus
    // the answer code.
    if (spec.inputReportLength < 4 || spec.outputReportLength < 3) {
      return ControlResult::Fail("the pipe's input report needs 4 bytes and its output report 3");
    }
    if (spec.rebootMs < 0 || spec.rebootMs > 3600 * 1000) return ControlResult::Fail("the reboot time must be 0 to 3600000 ms");
    if (spec.baseToken < 0 || spec.baseToken > 0xFFFF) return ControlResult::Fail("the base token must be 0 to 0xffff");
    // ComponentVersion takes the kind as 8 bits and returns 16, so larger numbers could not be
    // asked for or would be cut.
    for (const auto& [kind, version] : spec.componentVersions) {
      if (kind < 0 || kind > 255 || version < 0 || version > 0xFFFF) {
        return ControlResult::Fail("a component kind is 0 to 255 and its version 0 to 0xffff");
      }
    }
    auto chip = std::make_shared<TiChipUnit>(spec);
    HidDeviceSpec hid;
    hid.productId = spec.productId;
    hid.vendorId = spec.vendorId;
    hid.serialNumber = spec.serialNumber;
    hid.topUsage = spec.capsUsage;
    hid.usages = {{kPipePage, kPipeUsage, HidReport_Output, spec.outputReportId, 1, 1, spec.outputReportLength},
                  {kPipePage, kPipeUsage, HidReport_Input, spec.inputReportId, 1, 1, spec.inputReportLength}};
    if (spec.checkUsage) hid.usages.push_back({kCheckPage, kCheckUsage, HidReport_Feature, kCheckReportId, 1, 1, 0});
    hid.behaviour = chip;
    const std::string error = CheckHidSpec(hid);
    if (!error.empty()) return ControlResult::Fail(error);
    // Every check of the spec is done by now, so a refused spec has created no unit.
    ModelLock lock(ModelMutex());
    HidUnitPtr unit = NewHidUnit(hid);
    // Unit and chip are linked both ways before the unit is attached, so a device that appears
    // already has its chip.
    unit->tiChip = chip;
    chip->Bind(unit.get());
    std::u16string attached;
    const std::string attachError = AttachHidUnit(unit, &attached);
    if (!attachError.empty()) return ControlResult::Fail(attachError);
    // The path is known only after attaching.
    chip->NotePath(U8(attached));
    m_units.Add(chip);
    JournalAdd("ti-attached " + U8(attached));
    if (path != nullptr) *path = U8(attached);
    return ControlResult::Ok();
  }

  ControlResult SetTiChipFault(const std::string& path, const TiChipFault& fault) override {
    // Counting starts at 1 after SetFault, so an atReport of 0 would never match.
    if (fault.atReport < 1 || fault.responseCode < 0 || fault.responseCode > 255 || fault.errorCode < 0 ||
        fault.errorCode > 0xFFFF || fault.verifyError < 0 || fault.verifyError > 0xFFFF) {
      return ControlResult::Fail("a fault acts at report 1 or later with codes of 8 (pipe) or 16 bits (tuning)");
    }
    TiChipUnitPtr chip = m_units.Find(path);
    if (chip == nullptr) return ControlResult::Fail("no TI-chip device with the path \"" + path + "\"");
    chip->SetFault(fault);
    return ControlResult::Ok();
  }

  ControlResult GetTiChipState(const std::string& path, TiChipState* state) override {
    TiChipUnitPtr chip = m_units.Find(path);
    if (chip == nullptr) return ControlResult::Fail("no TI-chip device with the path \"" + path + "\"");
    // A null state turns the call into a mere test of whether the path has a chip.
    if (state != nullptr) *state = chip->State();
    return ControlResult::Ok();
  }

 private:
  UnitsByPath<TiChipUnit> m_units;
};

}  // namespace

}  // namespace TrilloSim

extern "C" TrilloSim::TiChipControl* TrilloSimTiChip() {
  // Created on the first call and never deleted, so the pointer stays valid until the process
  // ends.
  static TrilloSim::SimTiChipControl* control = new TrilloSim::SimTiChipControl;
  return control;
}
