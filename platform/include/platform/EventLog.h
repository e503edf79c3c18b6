// The system's event log, in place of RegisterEventSourceW, ReportEventW and
// DeregisterEventSource: entries go to the system journal, the source as the syslog identifier and
// the event type as the priority. Tests replace the process-wide sink with a recorder.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Velmora::Platform {

// Event types (wType).
inline constexpr std::uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr std::uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr std::uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr std::uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr std::uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

struct EventLogEntry {
  std::string source;
  std::uint16_t type = EVENTLOG_INFORMATION_TYPE;
  std::vector<std::string> strings;
};

class EventLogSink {
 public:
  virtual ~EventLogSink() = default;
  // False when the entry could not be written.
  virtual bool Write(const EventLogEntry& entry) = 0;
};

// The journal: MESSAGE is the strings joined by ": ", PRIORITY the type's syslog priority (error 3,
// warning and audit failure 4, audit success 5, information 6), SYSLOG_IDENTIFIER the source.
class JournalEventLog : public EventLogSink {
 public:
  bool Write(const EventLogEntry& entry) override;
  static int Priority(std::uint16_t type);
};

class RecordingEventLog : public EventLogSink {
 public:
  bool Write(const EventLogEntry& entry) override;
  std::vector<EventLogEntry> Entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<EventLogEntry> entries_;
};

// The process-wide event log: the journal unless a test replaced it.
std::shared_ptr<EventLogSink> GetEventLog();
void SetEventLog(std::shared_ptr<EventLogSink> sink);

// ReportEventW through the process-wide event log.
bool ReportEvent(const std::string& source, std::uint16_t type, const std::vector<std::string>& strings);

}  // namespace Velmora::Platform
