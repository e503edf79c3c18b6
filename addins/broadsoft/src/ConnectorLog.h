// The Broadsoft connector's own text log, "Trillo_Broadsoft.log" in <local>/Velmora/Logs: one line
// per message, "<local date and time with milliseconds> <level> 0x<thread id> <message>", appended
// to the file (opened and closed for every line, so others may read it at any time) and copied to
// the debug output (standard error here). Lines are serialised across threads and cut at 2048
// bytes. A line goes into the file whole or not at all (a full disk); the next line written after
// lines that could not be comes after a warning line with their count. The folders are not created: without them only the debug output gets the lines.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

#include "platform/WholeRecords.h"

namespace Broadsoft {

class ConnectorLog {
 public:
  enum Level { kError = 1, kWarning = 2, kDebug = 3, kInfo = 4 };
  static constexpr std::size_t kLineCapacity = 2048;

  // The process's one log.
  static ConnectorLog& Instance();

  // Finds the file's path; a second call only says so.
  void Initialize();
  void Uninitialize();
  bool Initialized();
  std::string Path();

  // printf style: outside texts (URIs, numbers) go in as arguments only.
  void Error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void Info(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // A sink for the foundation's log lines (the pipe client's): errors, warnings, information and
  // debug lines go to the matching writer, trace lines nowhere.
  static int Sink(int level, const char* text, const char* function, const char* extra);

 private:
  ConnectorLog();
  void Write(Level level, const char* format, va_list arguments) __attribute__((format(printf, 3, 0)));
  void AppendLine(const char* line);

  std::recursive_mutex m_lock;  // whole lines
  bool m_initialized = false;
  int m_threshold = kInfo;
  std::string m_path;
  Velmora::Platform::WholeRecords m_records;  // whole lines, and a mark of those that could not be written
};

}  // namespace Broadsoft
