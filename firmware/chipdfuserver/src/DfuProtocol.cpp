#include "chipdfuserver/DfuProtocol.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace Velmora::ChipDfu {

namespace {

template <std::size_t N>
const char* NameIn(const char* const (&names)[N], unsigned value) {
  return value < N ? names[value] : "<unknown>";
}

std::uint16_t Word(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)); }

bool EndsWithDfu(const std::string& name) {
  if (name.size() < 4) return false;
  const std::string tail = name.substr(name.size() - 4);
  return tail[0] == '.' && (tail[1] | 0x20) == 'd' && (tail[2] | 0x20) == 'f' && (tail[3] | 0x20) == 'u';
}

}  // namespace

const char* StateName(unsigned state) {
  static const char* const names[] = {"DPR_NULL",     "DPR_GET_DEVICE",   "DPR_GET_VERSION", "DPR_GET_FUNCTIONAL",
                                      "DPR_GET_STATUS", "DPR_CLEAR_STATUS", "DPR_DETACH",      "DPR_RESET",
                                      "DPR_DOWNLOAD", "DPR_DN_CHECK",     "DPR_MANIFEST",    "DPR_WAIT_DONE",
                                      "DPR_WAIT_RESET", "DPR_WAIT_RUNNING", "DPR_WAIT_VERSION"};
  return NameIn(names, state);
}

const char* RequestName(unsigned request) {
  static const char* const names[] = {"DFU_DETACH",   "DFU_DNLOAD",    "DFU_UPLOAD", "DFU_GET_STATUS",
                                      "DFU_CLR_STATUS", "DFU_GET_STATE", "DFU_ABORT",  "DFU_RESET",
                                      "DFU_GET_DEVICE", "DFU_GET_FUNCT"};
  if (request == DFU_GET_VERSION) return "DFU_GET_VERSION";
  return NameIn(names, request);
}

const char* StatusName(unsigned status) {
  static const char* const names[] = {"OK",      "errTARGET",   "errFILE",     "errWRITE",   "errERASE",   "errCHECK_ERASED",
                                      "errPROG", "errVERIFY",   "errADDRESS",  "errNOTDONE", "errFIRMWARE", "errVENDOR",
                                      "errUSBR", "errPOR",      "errUNKNOWN",  "errSTALLEDPKT"};
  switch (status) {
    case DFU_errNO_FILES_FOUND: return "errNO_FILES_FOUND";
    case DFU_errNO_FILES_MATCHING: return "errNO_FILES_MATCHING";
    case DFU_errNO_RESPONSE: return "errNO_RESPONSE";
    default: return NameIn(names, status);
  }
}

const char* DeviceStateName(unsigned state) {
  static const char* const names[] = {"appIDLE",         "appDETACH",    "dfuIDLE",
                                      "dfuDNLOAD_SYNC",  "dfuDNBUSY",    "dfuDNLOAD_IDLE",
                                      "dfuMANIFEST_SYNC", "dfuMANIFEST", "dfuMANIFEST_WAIT_RESET",
                                      "dfuUPLOAD_IDLE",  "dfuERROR"};
  return NameIn(names, state);
}

const char* ResponseName(unsigned status) {
  static const char* const names[] = {"Success", "Busy", "Error"};
  return NameIn(names, status);
}

const char* ProgressName(unsigned progress) {
  static const char* const names[] = {"Idle", "GettingInfo", "Updating", "Done"};
  return NameIn(names, progress);
}

std::uint32_t DfuCrc(const std::uint8_t* bytes, std::size_t length) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> made{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      made[n] = c;
    }
    return made;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < length; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

DfuFileCheck CheckDfuFile(const std::uint8_t* bytes, std::size_t length) {
  DfuFileCheck check;
  if (bytes == nullptr || length < sizeof(DfuFileSuffixType)) return check;
  std::memcpy(&check.suffix, bytes + length - sizeof(DfuFileSuffixType), sizeof(DfuFileSuffixType));
  const std::uint8_t* signature = check.suffix.ucDfuSignature;
  if (signature[0] != 'U' || signature[1] != 'F' || signature[2] != 'D') {
    check.verdict = DfuFileVerdict::InvalidSignature;
    return check;
  }
  if (check.suffix.bLength < sizeof(DfuFileSuffixType) || check.suffix.bLength > length) {
    check.verdict = DfuFileVerdict::InvalidLength;
    return check;
  }
  check.computedCrc = DfuCrc(bytes, length - sizeof(check.suffix.dwCRC));
  if (check.computedCrc != check.suffix.dwCRC) {
    check.verdict = DfuFileVerdict::InvalidCrc;
    return check;
  }
  check.payloadLength = length - check.suffix.bLength;
  check.verdict = DfuFileVerdict::Ok;
  return check;
}

// A candidate file mapped read-only.
struct DfuProtocol::MappedFile {
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  ~MappedFile() {
    if (bytes != nullptr && length > 0) munmap(const_cast<std::uint8_t*>(bytes), length);
  }
  // 0, or the errno of the failure.
  int Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat info {};
    int error = 0;
    if (fstat(fd, &info) != 0) {
      error = errno;
    } else if (!S_ISREG(info.st_mode)) {
      error = EISDIR;
    } else if (info.st_size > 0) {
      void* mapped = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (mapped == MAP_FAILED) {
        error = errno;
      } else {
        bytes = static_cast<const std::uint8_t*>(mapped);
        length = static_cast<std::size_t>(info.st_size);
      }
    }
    ::close(fd);
    return error;
  }
};

DfuProtocol::DfuProtocol(DfuEvents& events, std::uint32_t flags, TraceSink trace)
    : m_events(events), m_flags(flags), m_trace(std::move(trace)) {
  Trace("DfuProtocol entry.\n");
}

DfuProtocol::~DfuProtocol() {
  Reset();
  Trace("DfuProtocol exit.\n");
}

void DfuProtocol::Trace(const char* format, ...) {
  if ((m_flags & kFlagTrace) == 0 || !m_trace) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  m_trace(line);
}

void DfuProtocol::TraceDump(const std::string& title, const std::uint8_t* bytes, std::size_t length) {
  if ((m_flags & kFlagTrace) == 0 || !m_trace) return;
  const std::string indent(title.size(), ' ');
  if (length == 0) {
    Trace("%s\n", title.c_str());
    return;
  }
  for (std::size_t offset = 0; offset < length; offset += 16) {
    std::string line = offset == 0 ? title : indent;
    char part[16];
    std::snprintf(part, sizeof part, " %04X: ", static_cast<unsigned>(offset));
    line += part;
    for (std::size_t i = offset; i < std::min(length, offset + 16); ++i) {
      std::snprintf(part, sizeof part, "%02X.", bytes[i]);
      line += part;
    }
    Trace("%s\n", line.c_str());
  }
}

void DfuProtocol::TraceTx(const std::uint8_t* bytes, std::size_t length) {
  if ((m_flags & kFlagTrace) == 0) return;
  char title[32];
  std::snprintf(title, sizeof title, "TX(%03x) ", static_cast<unsigned>(length));
  const bool known = length >= sizeof(DfuCommandHeaderType) && std::strcmp(RequestName(bytes[1]), "<unknown>") != 0;
  if (!known) {
    TraceDump(std::string(title) + "unknown", bytes, length);
    return;
  }
  DfuCommandHeaderType header;
  std::memcpy(&header, bytes, sizeof header);
  Trace("TX(%03x)%c %s wValue=%X wIndex=%X wLength=%X\n", static_cast<unsigned>(length),
        (header.bRequestType & 0x80) != 0 ? 'I' : 'O', RequestName(header.bRequest), header.wValue, header.wIndex,
        header.wLength);
  if (header.bRequest != DFU_DNLOAD && length > sizeof header) TraceDump("Data", bytes + sizeof header, length - sizeof header);
}

void DfuProtocol::TraceRx(const std::uint8_t* bytes, std::size_t length) {
  if ((m_flags & kFlagTrace) == 0) return;
  const unsigned size = static_cast<unsigned>(length);
  const std::uint16_t status = length >= 2 ? Word(bytes) : 0xFFFF;
  const std::uint16_t reply = length >= 4 ? Word(bytes + 2) : 0xFFFF;
  const bool whole = length >= 4 && length >= 4u + reply;
  const std::uint8_t* data = bytes + 4;
  const char* name = RequestName(static_cast<unsigned>(m_lastRequest));
  if (whole) {
    switch (m_lastRequest) {
      case DFU_DETACH:
      case DFU_DNLOAD:
      case DFU_ABORT:
      case DFU_RESET:
        if (status == 0 && reply == 0) return Trace("RX(%03x)  %s\n", size, name);
        break;
      case DFU_UPLOAD:
        if (status == 0) return Trace("RX(%03x)  %s\n", size, name);
        break;
      case DFU_GET_STATUS:
        if (status == 0 && reply == sizeof(DfuGetStatusType)) {
          DfuGetStatusType record;
          std::memcpy(&record, data, sizeof record);
          return Trace("RX(%03x)  %s Status=%s Timeout=%u State=%s String=%u\n", size, name, StatusName(record.bStatus),
                       PollTimeoutOf(record), DeviceStateName(record.bState), record.iString);
        }
        break;
      case DFU_CLR_STATUS:
        return Trace("RX(%03x)  %s Status=%s\n", size, name, ResponseName(status));
      case DFU_GET_STATE:
        if (reply >= 1) return Trace("RX(%03x)  %s State=%s\n", size, name, DeviceStateName(data[0]));
        break;
      case DFU_GET_DEVICE:
        if (reply == sizeof(DfuDeviceType)) {
          DfuDeviceType record;
          std::memcpy(&record, data, sizeof record);
          return Trace("RX(%03x)  %s Class=%04X SubClass=%04X Protocol=%04X VID=%04X PID=%04X Ver=%04X\n", size, name,
                       record.bDeviceClass, record.bDeviceSubClass, record.bDeviceProtocol, record.idVendor,
                       record.idProduct, record.bcdDevice);
        }
        break;
      case DFU_GET_FUNCT:
        if (reply == sizeof(DfuFunctionalDfuType)) {
          DfuFunctionalDfuType record;
          std::memcpy(&record, data, sizeof record);
          return Trace("RX(%03x)  %s Attributes=%04X DetachTimeout=%04X TransferSize=%04X\n", size, name,
                       record.bmAttributes, record.wDetachTimeout, record.wTransferSize);
        }
        break;
      case DFU_GET_VERSION: {
        const std::string text(reinterpret_cast<const char*>(data), reply > 0 ? reply - 1 : 0);
        return Trace("RX(%03x)  %s \"%s\"\n", size, name, text.c_str());
      }
      default:
        break;
    }
  }
  char title[32];
  std::snprintf(title, sizeof title, "RX(%03x) ", size);
  TraceDump(std::string(title) + "unknown", bytes, length);
}

void DfuProtocol::Send(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t length,
                       const std::uint8_t* data) {
  std::vector<std::uint8_t> message(sizeof(DfuCommandHeaderType) + (data != nullptr ? length : 0));
  const DfuCommandHeaderType header{requestType, request, value, 0, length};
  std::memcpy(message.data(), &header, sizeof header);
  if (data != nullptr && length > 0) std::memcpy(message.data() + sizeof header, data, length);
  TraceTx(message.data(), message.size());
  m_lastRequest = request;
  m_events.OnTxMessage(message.data(), message.size());
}

void DfuProtocol::SetMode(std::int32_t mode) {
  Trace("SetMode(%u) (state=%X=%s)\n", static_cast<unsigned>(mode), m_state, StateName(m_state));
  if (mode != DFM_DISABLED) {
    m_mode = mode;
    Reset();
    m_progress = DPS_GETTING_INFO;
    Report();
    m_state = DPR_GET_DEVICE;
    StartTimer(kAnswerWaitMs);
    SendGetDevice();
    return;
  }
  if (m_state == DPR_DOWNLOAD || m_state == DPR_DN_CHECK) SendAbort();
  m_mode = DFM_DISABLED;
  Reset();
}

void DfuProtocol::SetPath(const std::string& folder) {
  Trace("SetPath(\"%s\")\n", folder.c_str());
  m_folder = folder;
  m_singleFile = false;
}

void DfuProtocol::SetFile(const std::string& path) {
  Trace("SetFile(\"%s\")\n", path.c_str());
  m_candidates.clear();
  m_singleFile = !path.empty();
  if (m_singleFile) m_candidates.push_back(path);
}

void DfuProtocol::Reset() {
  m_state = DPR_NULL;
  m_timeouts = 0;
  m_events.StopTimer();
  m_file.reset();
  m_nextByte = 0;
  m_remaining = 0;
}

void DfuProtocol::Finish() {
  m_progress = DPS_DONE;
  Report();
  Reset();
}

void DfuProtocol::Report() {
  if (m_mode != m_lastMode || m_progress != m_lastProgress || m_status.bStatus != m_lastStatus) {
    m_lastMode = m_mode;
    m_lastProgress = m_progress;
    m_lastStatus = m_status.bStatus;
    m_lastPercentage = m_progress == DPS_DONE ? 100 : 0;
  } else {
    if (m_state != DPR_DOWNLOAD) return;
    std::uint64_t sent = m_total - m_remaining;
    std::uint64_t total = m_total;
    if (total > 0xFA0000) {
      sent = (sent + 128) >> 8;
      total = (total + 128) >> 8;
    }
    const std::uint32_t percentage = total == 0 ? 0 : static_cast<std::uint32_t>(std::min<std::uint64_t>(100, sent * 100 / total));
    if (percentage == m_lastPercentage) return;
    m_lastPercentage = percentage;
  }
  Trace("Progress %u=%s %u=%s %u%%\n", static_cast<unsigned>(m_progress), ProgressName(m_progress), m_status.bStatus,
        StatusName(m_status.bStatus), m_lastPercentage);
  m_events.OnProgress(m_progress, m_status.bStatus, m_lastPercentage);
}

void DfuProtocol::CollectCandidates() {
  if (m_singleFile) return;
  m_candidates.clear();
  const std::string folder = m_folder.empty() ? std::string(".") : m_folder;
  const std::string pattern = folder + "/*.dfu";
  Trace("Searching \"%s\"\n", pattern.c_str());
  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (EndsWithDfu(name)) names.push_back(name);
  }
  closedir(directory);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) m_candidates.push_back(folder + "/" + name);
}

std::uint8_t DfuProtocol::ChooseFile() {
  if (m_candidates.empty()) return DFU_errNO_FILES_FOUND;
  for (const std::string& path : m_candidates) {
    auto file = std::make_unique<MappedFile>();
    if (const int error = file->Open(path); error != 0) {
      Trace("Cannot open \"%s\": 0x%X\n", path.c_str(), static_cast<unsigned>(error));
      continue;
    }
    const DfuFileCheck check = CheckDfuFile(file->bytes, file->length);
    const DfuFileSuffixType& suffix = check.suffix;
    if (check.verdict == DfuFileVerdict::InvalidSize) {
      Trace("Invalid size \"%s\": 0x%X\n", path.c_str(), static_cast<unsigned>(file->length));
      continue;
    }
    if (check.verdict == DfuFileVerdict::InvalidSignature) {
      Trace("Invalid ucDfuSignature \"%s\": %02X%02X%02X\n", path.c_str(), suffix.ucDfuSignature[0], suffix.ucDfuSignature[1],
            suffix.ucDfuSignature[2]);
      continue;
    }
    Trace("%s: bcdDevice=%04X idProduct=%04X idVendor=%04X bcdDFU=%04X bLength=%X dwCRC=%08X\n", path.c_str(),
          suffix.bcdDevice, suffix.idProduct, suffix.idVendor, suffix.bcdDFU, suffix.bLength, suffix.dwCRC);
    if (check.verdict == DfuFileVerdict::InvalidLength) {
      Trace("Invalid bLength \"%s\": %X\n", path.c_str(), suffix.bLength);
      continue;
    }
    if (check.verdict == DfuFileVerdict::InvalidCrc) {
      Trace("Invalid dwCRC \"%s\": %08X\n", path.c_str(), check.computedCrc);
      continue;
    }
    if (suffix.idVendor != m_device.idVendor || (suffix.idProduct != m_device.idProduct && suffix.idProduct != kAnyProduct)) {
      continue;
    }
    m_suffix = suffix;
    m_file = std::move(file);
    m_nextByte = 0;
    m_total = m_remaining = check.payloadLength;
    return DFU_OK;
  }
  return DFU_errNO_FILES_MATCHING;
}

void DfuProtocol::SendNextBlock() {
  const std::size_t length = std::min<std::size_t>(m_remaining, m_transferSize);
  const std::uint16_t block = m_nextBlock++;
  Send(0x21, DFU_DNLOAD, block, static_cast<std::uint16_t>(length), m_file->bytes + m_nextByte);
  StartTimer(kAnswerWaitMs);
  m_nextByte += length;
  m_remaining -= length;
  Report();
}

void DfuProtocol::Receive(const std::uint8_t* bytes, std::size_t length) {
  if (m_mode == DFM_DISABLED) return;
  TraceRx(bytes, length);
  if (bytes == nullptr || length < sizeof(DfuResponseHeaderType)) return;
  const std::uint16_t status = Word(bytes);
  const std::uint16_t replyLength = Word(bytes + 2);
  // An answer shorter than the reply it announces is no answer: the running timer decides.
  if (length - sizeof(DfuResponseHeaderType) < replyLength) return;
  const std::uint8_t* reply = bytes + sizeof(DfuResponseHeaderType);
  m_timeouts = 0;
  const bool ok = status == DRS_SUCCESS;
  // A status answer in the states that read one: whole and successful, else nothing happens.
  const auto statusRecord = [&](DfuGetStatusType& out) {
    if (!ok || replyLength != sizeof(DfuGetStatusType)) return false;
    std::memcpy(&out, reply, sizeof out);
    return true;
  };

  switch (m_state) {
    case DPR_GET_DEVICE:
      if (!ok || replyLength != sizeof(DfuDeviceType)) return;
      std::memcpy(&m_device, reply, sizeof m_device);
      m_version.clear();
      if (m_device.bDeviceClass == kDfuModeClass) {
        m_state = DPR_GET_FUNCTIONAL;
        StartTimer(kAnswerWaitMs);
        SendGetFunctional();
      } else {
        m_state = DPR_GET_VERSION;
        StartTimer(kAnswerWaitMs);
        SendGetVersion();
      }
      return;
    case DPR_GET_VERSION:
      if (replyLength != 0) m_version.assign(reply, reply + replyLength - 1);
      m_state = DPR_GET_FUNCTIONAL;
      StartTimer(kAnswerWaitMs);
      SendGetFunctional();
      return;
    case DPR_GET_FUNCTIONAL:
      if (!ok || replyLength != sizeof(DfuFunctionalDfuType)) return;
      std::memcpy(&m_functional, reply, sizeof m_functional);
      m_transferSize = std::min<std::uint16_t>(m_functional.wTransferSize, kMaxTransferSize);
      m_state = DPR_GET_STATUS;
      StartTimer(kAnswerWaitMs);
      SendGetStatus();
      return;
    case DPR_GET_STATUS: {
      DfuGetStatusType record;
      if (!statusRecord(record)) return;
      if (record.bState == DFU_dfuERROR) {
        m_state = DPR_CLEAR_STATUS;
        StartTimer(kAnswerWaitMs);
        SendClearStatus();
        return;
      }
      m_status = record;
      CollectCandidates();
      m_status.bStatus = ChooseFile();
      const bool update = m_mode != DFM_GET_INFO;
      // Blocks of no bytes would end the image at once: a device that takes none cannot be updated.
      if (update && m_status.bStatus == DFU_OK && m_transferSize == 0 && m_remaining > 0) {
        Trace("Invalid wTransferSize 0\n");
        m_status.bStatus = DFU_errTARGET;
      }
      if (!update || m_status.bStatus != DFU_OK) return Finish();
      m_nextBlock = 0;
      m_progress = DPS_UPDATING;
      Report();
      if (m_device.bDeviceClass == kDfuModeClass) {
        m_state = DPR_DN_CHECK;
        StartTimer(kAnswerWaitMs);
        SendGetStatus();
      } else {
        m_state = DPR_DETACH;
        SendDetach();
        StartTimer(kAnswerWaitMs);
      }
      return;
    }
    case DPR_CLEAR_STATUS:
      m_state = DPR_GET_DEVICE;
      StartTimer(kAnswerWaitMs);
      SendGetDevice();
      return;
    case DPR_DETACH:
      m_state = DPR_RESET;
      SendReset();
      StartTimer(kPollWaitMs);
      return;
    case DPR_RESET:
      if (!ok || m_lastRequest == DFU_RESET) {
        StartTimer(kPollWaitMs);
        return;
      }
      m_state = DPR_GET_DEVICE;
      StartTimer(kAnswerWaitMs);
      SendGetDevice();
      return;
    case DPR_DOWNLOAD:
      if (!ok) return;
      m_state = DPR_DN_CHECK;
      if (m_pollDelay > 0) {
        StartTimer(m_pollDelay);
      } else {
        SendGetStatus();
      }
      return;
    case DPR_DN_CHECK: {
      DfuGetStatusType record;
      if (!statusRecord(record)) return;
      m_pollDelay = PollTimeoutOf(record);
      if (m_remaining > 0) m_pollDelay /= 100;
      m_status = record;
      if (m_status.bStatus != DFU_OK) return Finish();
      if (m_status.bState != DFU_dfuIDLE && m_status.bState != DFU_dfuDNLOAD_IDLE) return SendGetStatus();
      if (m_remaining > 0) {
        m_state = DPR_DOWNLOAD;
        SendNextBlock();
      } else {
        m_state = DPR_MANIFEST;
        Send(0x21, DFU_DNLOAD, m_nextBlock, 0);
        StartTimer(kAnswerWaitMs);
      }
      return;
    }
    case DPR_MANIFEST:
      m_state = DPR_WAIT_DONE;
      if (m_pollDelay > 0) {
        StartTimer(m_pollDelay);
      } else {
        SendGetStatus();
      }
      return;
    case DPR_WAIT_DONE: {
      DfuGetStatusType record;
      if (!statusRecord(record)) return;
      m_status = record;
      if (m_status.bStatus != DFU_OK) return Finish();
      // Manifestation under way; a device waiting for its reset (not manifestation-tolerant) gets it.
      if (m_status.bState == DFU_dfuMANIFEST_SYNC || m_status.bState == DFU_dfuMANIFEST) {
        StartTimer(kPollWaitMs);
        return;
      }
      m_state = DPR_WAIT_RESET;
      SendReset();
      StartTimer(kAnswerWaitMs);
      return;
    }
    case DPR_WAIT_RESET:
      m_state = DPR_WAIT_RUNNING;
      StartTimer(kAnswerWaitMs);
      return;
    case DPR_WAIT_RUNNING: {
      DfuGetStatusType record;
      if (statusRecord(record)) {
        m_status = record;
        if (m_status.bState == DFU_appIDLE) m_state = DPR_WAIT_VERSION;
      }
      StartTimer(kPollWaitMs);
      return;
    }
    case DPR_WAIT_VERSION:
      if (replyLength == 0) {
        StartTimer(kPollWaitMs);
        return;
      }
      m_version.assign(reply, reply + replyLength - 1);
      return Finish();
    case DPR_NULL:
      return;
  }
}

void DfuProtocol::Timeout() {
  ++m_timeouts;
  if (m_timeouts >= kTimeoutsToGiveUp) {
    Trace("Timeout in state 0x%X\n", m_state);
    m_status.bStatus = DFU_errNO_RESPONSE;
    return Finish();
  }
  switch (m_state) {
    case DPR_GET_DEVICE:
      StartTimer(kAnswerWaitMs);
      return SendGetDevice();
    case DPR_GET_VERSION:  // a device without a version answer is accepted
      m_state = DPR_GET_FUNCTIONAL;
      StartTimer(kAnswerWaitMs);
      return SendGetFunctional();
    // Requests left unanswered are asked again, so that every run comes to its end.
    case DPR_GET_FUNCTIONAL:
      StartTimer(kAnswerWaitMs);
      return SendGetFunctional();
    case DPR_GET_STATUS:
      StartTimer(kAnswerWaitMs);
      return SendGetStatus();
    case DPR_CLEAR_STATUS:
      StartTimer(kAnswerWaitMs);
      return SendClearStatus();
    case DPR_DETACH:
      StartTimer(kAnswerWaitMs);
      return SendDetach();
    case DPR_RESET:
      SendGetStatus();
      return StartTimer(kPollWaitMs);
    case DPR_DOWNLOAD:
    case DPR_DN_CHECK:
      m_state = DPR_DN_CHECK;
      StartTimer(kAnswerWaitMs);
      return SendGetStatus();
    case DPR_MANIFEST:  // the end of the image may have been taken: ask how manifestation goes
      m_state = DPR_WAIT_DONE;
      StartTimer(kPollWaitMs);
      return SendGetStatus();
    case DPR_WAIT_RESET:  // a device restarting may not answer its reset
      m_state = DPR_WAIT_RUNNING;
      StartTimer(kPollWaitMs);
      return SendGetStatus();
    case DPR_WAIT_DONE:
    case DPR_WAIT_RUNNING:
      StartTimer(kPollWaitMs);
      return SendGetStatus();
    case DPR_WAIT_VERSION:
      StartTimer(kPollWaitMs);
      return SendGetVersion();
    case DPR_NULL:
      Trace("Timeout in state 0x%X\n", m_state);
      return;
  }
}

}  // namespace Velmora::ChipDfu
