/*
 * Turns printf-style messages into single lines that go to standard error and, once Initialize has
 * found a path, to the log file. The four writers all pass through Write, which builds the line in
 * a stack buffer and hands it to AppendLine, while Sink feeds in the foundation's messages. One
 * recursive lock covers the path, the threshold and the record keeper, so lines from different
 * threads do not mix.
 */
#include "ConnectorLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "foundation/Log.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/ThreadMessages.h"

namespace Broadsoft {

namespace {

// Each prefix is padded to ten characters so that the thread ids line up.
const char* Prefix(ConnectorLog::Level level) {
  switch (level) {
    case ConnectorLog::kError: return "[ERROR]   ";
    case ConnectorLog::kWarning: return "[WARNING] ";
    case ConnectorLog::kDebug: return "[DEBUG]   ";
    default: return "[INFO]    ";
  }
}

void DebugOutput(const char* text) { std::fputs(text, stderr); }

// The line's start: "<local date and time with milliseconds> <level> 0x<thread id> ".
std::string Head(ConnectorLog::Level level) {
  const auto now = Velmora::Platform::Clock::WallNow();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part below a second: 1700000000123 gives 123.
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  // The reentrant form fills the caller's struct, not a buffer shared by the whole process.
  localtime_r(&seconds, &local);
  char head[96];
  const int length = std::snprintf(head, sizeof head, "%u-%02u-%02u %02u:%02u:%02u.%03u %s0x%08x ",
                                   static_cast<unsigned>(local.tm_year + 1900), static_cast<unsigned>(local.tm_mon + 1),
                                   static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                                   static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec),
                                   static_cast<unsigned>(milliseconds), Prefix(level),
                                   static_cast<unsigned>(Velmora::Platform::CurrentThreadId()));
  // A usual head takes 45 characters, well within 96. If formatting fails or is cut short, the
  // head is empty and the message is logged without it.
  return length > 0 && static_cast<std::size_t>(length) < sizeof head ? std::string(head, static_cast<std::size_t>(length))
                                                                       : std::string();
}

}  // namespace

// The callback words the warning that stands in for lost lines; it adds its own line end because
// it is a line of its own.
ConnectorLog::ConnectorLog()
    : m_records("\r\n", [](std::uint64_t missing) {
        return Head(kWarning) + std::to_string(missing) + " log lines are missing here: they could not be written\r\n";
      }) {}

ConnectorLog& ConnectorLog::Instance() {
  static ConnectorLog* log = new ConnectorLog();  // outlives every static that logs at unload
  return *log;
}

void ConnectorLog::Initialize() {
  // The lock has to be recursive: Info below takes it again in Write.
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (m_initialized) {
    Info("Attempt to initialize the logger twice");
    return;
  }
  // Without a local folder the path stays empty, and Write then skips the file.
  const std::string local = Velmora::Platform::LocalAppDataFolder();
  m_path = local.empty() ? std::string() : local + "/Velmora/Logs/Trillo_Broadsoft.log";
  // The path is set before the message below, so that line already reaches the file.
  m_initialized = true;
  Info("Logger initialized");
}

void ConnectorLog::Uninitialize() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  if (!m_initialized) return;
  Info("Uninitializing Logger");
  // The path is kept, so later messages still go to the file; the flag does not gate writing.
  m_initialized = false;
}

bool ConnectorLog::Initialized() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_initialized;
}

std::string ConnectorLog::Path() {
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  return m_path;
}

// Generated by macro because a variadic function cannot pass its arguments on directly; each
// writer needs its own va_start and va_end around Write.
#define VLM_CONNECTOR_LOG_WRITER(name, level) \
  void ConnectorLog::name(const char* format, ...) { \
    va_list arguments;                                \
    va_start(arguments, format);                      \
    Write(level, format, arguments);                  \
    va_end(arguments);                                \
  }
VLM_CONNECTOR_LOG_WRITER(Error, kError)
VLM_CONNECTOR_LOG_WRITER(Warning, kWarning)
VLM_CONNECTOR_LOG_WRITER(Debug, kDebug)
VLM_CONNECTOR_LOG_WRITER(Info, kInfo)
#undef VLM_CONNECTOR_LOG_WRITER

void ConnectorLog::Write(Level level, const char* format, va_list arguments) {
  if (format == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(m_lock);
  // Lower numbers are more severe. The threshold kInfo (4) lets all four levels through; a value
  // of 2 would keep errors and warnings.
  if (m_threshold < level) return;
  char line[kLineCapacity];
  const std::string head = Head(level);
  head.copy(line, std::min(head.size(), sizeof line - 1));
  // string::copy adds no terminator, and an empty head must still leave a valid string.
  line[std::min(head.size(), sizeof line - 1)] = '\0';
  // The message gets what the head leaves: after 45 characters, 2003 bytes including the
  // terminator, so longer text is cut at 2002.
  if (head.size() < sizeof line) std::vsnprintf(line + head.size(), sizeof line - head.size(), format, arguments);
  DebugOutput(line);
  DebugOutput("\r\n");
  if (!m_path.empty()) AppendLine(line);
}

// Appends the line to the file, which others may read but not write meanwhile: whole or not at
// all, after the mark of lines that could not be written.
void ConnectorLog::AppendLine(const char* line) {
  // O_APPEND puts each write at the current end, O_CLOEXEC keeps the descriptor out of started
  // programs, and O_NOFOLLOW makes the open fail if the file name is a symbolic link. A new file
  // is accessible to its owner only.
  const int file = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (file < 0) {
    // Counts the lost line for the warning written ahead of the next successful one.
    m_records.Missing();
    DebugOutput("Failed to open the log file\r\n");
    return;
  }
  ::flock(file, LOCK_EX);
  const bool written = m_records.Append(file, m_records.Next(std::string(line) + "\r\n"));
  ::flock(file, LOCK_UN);
  ::close(file);
  if (!written) DebugOutput("Failed to write the log file\r\n");
}

int ConnectorLog::Sink(int level, const char* text, const char* function, const char* extra) {
  const char* message = text != nullptr ? text : "";
  const char* where = function != nullptr ? function : "";
  ConnectorLog& log = Instance();
  switch (level) {
    case Velmora::kLogTrace: break;
    // The text goes in as an argument, so percent signs in it are not taken as format directives.
    case Velmora::kLogDebug: log.Debug("%s, %s", where, message); break;
    case Velmora::kLogInfo: log.Info("%s, %s", where, message); break;
    case Velmora::kLogWarning: log.Warning("%s, %s", where, message); break;
    // Levels not listed above are logged as errors, so they are not lost.
    default: log.Error("%s, %s", where, message); break;
  }
  return 0;
}

}  // namespace Broadsoft
