// The USB DFU 1.1 protocol as ChipDfuServer runs it for an outside client: a state machine that
// never touches USB. It hands each request's bytes to its owner (OnTxMessage), takes the device's
// answers (Receive) and its timer's expiry (Timeout), chooses the firmware file by its DFU suffix,
// and reports progress. Everything runs on its owner's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chipdfuserver/DfuApi.h"

namespace Velmora::ChipDfu {

// The engine's callbacks (the server's object implements them).
class DfuEvents {
 public:
  virtual ~DfuEvents() = default;
  virtual void OnTxMessage(const std::uint8_t* bytes, std::size_t length) = 0;
  virtual void OnProgress(DfuProgressType progress, std::uint8_t status, std::uint32_t percentage) = 0;
  // One one-shot timer per engine: a start replaces a running one.
  virtual void StartTimer(std::uint32_t milliseconds) = 0;
  virtual void StopTimer() = 0;
};

// Where trace lines go (each line whole, ending in "\n", without the time stamp).
using TraceSink = std::function<void(const std::string& line)>;

enum ProtocolState : std::uint8_t {
  DPR_NULL = 0,
  DPR_GET_DEVICE = 1,
  DPR_GET_VERSION = 2,
  DPR_GET_FUNCTIONAL = 3,
  DPR_GET_STATUS = 4,
  DPR_CLEAR_STATUS = 5,
  DPR_DETACH = 6,
  DPR_RESET = 7,
  DPR_DOWNLOAD = 8,
  DPR_DN_CHECK = 9,
  DPR_MANIFEST = 10,
  DPR_WAIT_DONE = 11,
  DPR_WAIT_RESET = 12,
  DPR_WAIT_RUNNING = 13,
  DPR_WAIT_VERSION = 14,
};

// The names the trace prints ("<unknown>" for other values).
const char* StateName(unsigned state);
const char* RequestName(unsigned request);
const char* StatusName(unsigned status);
const char* DeviceStateName(unsigned state);
const char* ResponseName(unsigned status);
const char* ProgressName(unsigned progress);

// The CRC of a DFU file: CRC-32 (polynomial 0xEDB88320, start 0xFFFFFFFF) without the final
// inversion, over everything but the suffix's dwCRC.
std::uint32_t DfuCrc(const std::uint8_t* bytes, std::size_t length);

// One DFU file checked: its suffix read and verified (signature "UFD", bLength from 16 to the
// file's size, dwCRC over the file less its last 4 bytes). `why` names the first fault.
enum class DfuFileVerdict { Ok, InvalidSize, InvalidSignature, InvalidLength, InvalidCrc };
struct DfuFileCheck {
  DfuFileVerdict verdict = DfuFileVerdict::InvalidSize;
  DfuFileSuffixType suffix{};
  std::size_t payloadLength = 0;  // the bytes to download: the file less its suffix
  std::uint32_t computedCrc = 0;
};
DfuFileCheck CheckDfuFile(const std::uint8_t* bytes, std::size_t length);

// The engine's timings and limits.
inline constexpr std::uint32_t kAnswerWaitMs = 5000;
inline constexpr std::uint32_t kPollWaitMs = 1000;
inline constexpr std::uint16_t kDetachTimeoutMs = 3000;
inline constexpr std::uint16_t kMaxTransferSize = 256;
inline constexpr unsigned kTimeoutsToGiveUp = 10;

class DfuProtocol {
 public:
  // `flags` is the "Flags" setting (kFlagTrace, kFlagNoTimeouts); trace lines go to `trace`.
  DfuProtocol(DfuEvents& events, std::uint32_t flags, TraceSink trace);
  ~DfuProtocol();
  DfuProtocol(const DfuProtocol&) = delete;
  DfuProtocol& operator=(const DfuProtocol&) = delete;

  // Starts a run (DFM_UPDATE, DFM_GET_INFO; any other non-zero value runs as DFM_UPDATE) or stops
  // one (0).
  void SetMode(std::int32_t mode);
  // The folder searched for "*.dfu" files (UTF-8; empty: the current directory); clears the
  // single-file choice.
  void SetPath(const std::string& folder);
  // One file as the only candidate; empty: no candidate and no single-file choice.
  void SetFile(const std::string& path);
  // One answer of the device (a DfuResponseHeaderType and its reply bytes).
  void Receive(const std::uint8_t* bytes, std::size_t length);
  // The engine's timer ran out.
  void Timeout();
  // Ends any run and frees the chosen file.
  void Reset();

  std::uint32_t Flags() const { return m_flags; }
  ProtocolState State() const { return m_state; }
  std::int32_t Mode() const { return m_mode; }
  const DfuDeviceType& Device() const { return m_device; }
  const DfuFunctionalDfuType& Functional() const { return m_functional; }
  const DfuGetStatusType& Status() const { return m_status; }
  const DfuFileSuffixType& Suffix() const { return m_suffix; }
  const std::vector<std::uint8_t>& Version() const { return m_version; }

 private:
  struct MappedFile;

  void Send(std::uint8_t requestType, std::uint8_t request, std::uint16_t value, std::uint16_t length,
            const std::uint8_t* data = nullptr);
  void SendGetDevice() { Send(0xA1, DFU_GET_DEVICE, 0, sizeof(DfuDeviceType)); }
  void SendGetFunctional() { Send(0xA1, DFU_GET_FUNCT, 0, sizeof(DfuFunctionalDfuType)); }
  void SendGetStatus() { Send(0xA1, DFU_GET_STATUS, 0, sizeof(DfuGetStatusType)); }
  void SendGetVersion() { Send(0xA1, DFU_GET_VERSION, 0, 256); }
  void SendClearStatus() { Send(0x21, DFU_CLR_STATUS, 0, 0); }
  void SendDetach() { Send(0x21, DFU_DETACH, kDetachTimeoutMs, 0); }
  void SendReset() { Send(0x21, DFU_RESET, 0, 0); }
  void SendAbort() { Send(0x21, DFU_ABORT, 0, 0); }
  void SendNextBlock();
  void Finish();  // progress DPS_DONE, report, reset
  void Report();
  std::uint8_t ChooseFile();
  void CollectCandidates();
  void StartTimer(std::uint32_t milliseconds) { m_events.StartTimer(milliseconds); }

  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void TraceDump(const std::string& title, const std::uint8_t* bytes, std::size_t length);
  void TraceTx(const std::uint8_t* bytes, std::size_t length);
  void TraceRx(const std::uint8_t* bytes, std::size_t length);

  DfuEvents& m_events;
  std::uint32_t m_flags;
  TraceSink m_trace;

  std::int32_t m_mode = DFM_DISABLED;
  ProtocolState m_state = DPR_NULL;
  DfuProgressType m_progress = DPS_IDLE;
  unsigned m_timeouts = 0;
  int m_lastRequest = -1;
  DfuDeviceType m_device{};
  DfuFunctionalDfuType m_functional{};
  DfuGetStatusType m_status{};
  std::vector<std::uint8_t> m_version;
  std::uint16_t m_transferSize = 0;
  std::uint16_t m_nextBlock = 0;
  std::string m_folder;
  bool m_singleFile = false;
  std::vector<std::string> m_candidates;
  std::unique_ptr<MappedFile> m_file;
  std::size_t m_nextByte = 0;
  std::size_t m_remaining = 0;
  std::size_t m_total = 0;
  DfuFileSuffixType m_suffix{};
  std::uint32_t m_pollDelay = 0;
  std::int32_t m_lastMode = -1;
  std::int32_t m_lastProgress = -1;
  std::int32_t m_lastStatus = -1;
  std::uint32_t m_lastPercentage = 255;
};

}  // namespace Velmora::ChipDfu
