/*
 * Sends events to one process-wide sink, the systemd journal unless SetEventLog has installed
 * another. ReportEvent fetches the current sink and writes to it, while the recording sink keeps
 * its entries in memory.
 */
#include "platform/EventLog.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

namespace Velmora::Platform {

int JournalEventLog::Priority(std::uint16_t type) {
  switch (type) {
    case EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case EVENTLOG_WARNING_TYPE:
    case EVENTLOG_AUDIT_FAILURE: return LOG_WARNING;
    case EVENTLOG_AUDIT_SUCCESS: return LOG_NOTICE;
    default: return LOG_INFO;
  }
}

bool JournalEventLog::Write(const EventLogEntry& entry) {
  std::string message;
  // Joins the texts, so "disk" and "full" become "disk: full"; empty texts at the front add no
  // separator.
  for (const auto& text : entry.strings) message += (message.empty() ? "" : ": ") + text;
  // The texts are arguments, never a format.
  return sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%d", Priority(entry.type), "SYSLOG_IDENTIFIER=%s",
                         entry.source.c_str(), nullptr) == 0;
}

bool RecordingEventLog::Write(const EventLogEntry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(entry);
  return true;
}

// Returns a copy, so the caller can read it without the lock while other threads write.
std::vector<EventLogEntry> RecordingEventLog::Entries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

namespace {
std::mutex g_eventLogMutex;
std::shared_ptr<EventLogSink> g_eventLog;
}  // namespace

std::shared_ptr<EventLogSink> GetEventLog() {
  std::lock_guard<std::mutex> lock(g_eventLogMutex);
  // Also runs after SetEventLog was given null, which therefore brings the journal back.
  if (!g_eventLog) g_eventLog = std::make_shared<JournalEventLog>();
  return g_eventLog;
}

void SetEventLog(std::shared_ptr<EventLogSink> sink) {
  std::lock_guard<std::mutex> lock(g_eventLogMutex);
  g_eventLog = std::move(sink);
}

bool ReportEvent(const std::string& source, std::uint16_t type, const std::vector<std::string>& strings) {
  // The sink's lock is released before Write runs, and the shared pointer keeps the sink alive if
  // another thread replaces it meanwhile.
  return GetEventLog()->Write(EventLogEntry{source, type, strings});
}

}  // namespace Velmora::Platform
