// What the Avaya plug-ins' pipe client does apart from the pipe: the requests it writes, the
// reading of the Avaya client's messages into commands, and the per-call mute and hold flags.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora::SystemInfo {

// The user name of the process's user in lower case; false (and logged, `out` empty) when the
// system does not know it.
bool getCurrentUserId(std::u16string& out);

}  // namespace Velmora::SystemInfo

enum AvayaCommandType : std::int32_t {
  AvayaCommand_MuteOn = 0,
  AvayaCommand_Incoming = 1,
  AvayaCommand_MuteOff = 2,
  AvayaCommand_Held = 3,
  AvayaCommand_Resumed = 4,
  AvayaCommand_Answered = 5,
  AvayaCommand_Ended = 6,
  AvayaCommand_Outgoing = 7,
  AvayaCommand_Registered = 9,
  AvayaCommand_Unhandled = 12,
  AvayaCommand_PipeConnected = 13,
  AvayaCommand_EndedElsewhere = 14,
};

// What the pipe client tells its subscriber.
struct AvayaCommand {
  std::string callId;  // the bytes as received
  std::int32_t command = AvayaCommand_Unhandled;
  std::string remotePartyName;
  std::string remotePartyNumber;
  bool remote = false;
};

// A call's last known mute and hold state.
struct AvayaCallFlags {
  bool muted = false;
  bool held = false;
};

// The flags of the calls the Avaya client has announced, by callId. Each operation holds the
// table's lock; a callId without an entry reads as {false, false}.
class AvayaCallFlagTable {
 public:
  // Inserts {false, false}; an existing entry stays.
  void AddCall(const std::string& callId);
  AvayaCallFlags GetCallFlags(const std::string& callId);
  // Change an existing entry only.
  void SetHeld(const std::string& callId, bool held);
  void SetMuted(const std::string& callId, bool muted);
  void RemoveCall(const std::string& callId);
  bool HasCall(const std::string& callId);
  std::size_t Size();

  static constexpr std::size_t kMaxCalls = 256;

 private:
  std::map<std::string, AvayaCallFlags> m_flags;
  std::mutex m_lock;
};

// ---- requests ----

// The system time in 100-nanosecond units since 1970-01-01 00:00 UTC, in decimal.
std::string NewTransactionId();

// The text of each request (compact JSON and a line feed; the sender adds the NUL).
std::string RegisterRequestText(const std::string& transactionId);
std::string UnregisterRequestText(const std::string& transactionId);
std::string AcceptRequestText(const std::string& callId, const std::string& transactionId);
std::string TerminateRequestText(const std::string& callId, const std::string& transactionId);
std::string HoldRequestText(const std::string& callId, bool held, const std::string& transactionId);
std::string MuteRequestText(const std::string& callId, bool muted, const std::string& transactionId);
std::string DtmfRequestText(const std::string& callId, const std::string& digits, const std::string& transactionId);
// The number in UTF-8; code units that form no character are left out.
std::string CreateRequestText(const std::u16string& number, const std::string& transactionId);

// ---- reading the Avaya client's messages ----

// The commands one message of the Avaya client makes, in the order to fire them (none for most
// messages), with the flags of `calls` brought up to date. Log lines carry `function`.
std::vector<AvayaCommand> DecodeAvayaMessage(std::string_view text, AvayaCallFlagTable& calls, const char* function);

// ---- the pipe ----

struct AvayaTimings {
  int pipeRetryMs = 2000;    // between attempts to open the Avaya client's pipe
  int attachRetryMs = 5000;  // between attach attempts until the Avaya client has registered the plug-in

  // The defaults; VLM_AVAYA_PIPE_RETRY_MS and VLM_AVAYA_RETRY_MS can shorten them (tests of the
  // hosted library).
  static AvayaTimings FromEnvironment();
};

// "\\.\pipe\AvayaCSDK-" and the user name in lower case; empty when the user name is unknown,
// since the bare prefix names no user's Avaya client.
std::u16string AvayaPipeName();
