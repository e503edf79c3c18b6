// The runtime's log writer: the sink that getLogWriterProxy hands out and that the runtime's own
// modules and the plug-ins write through.
//
// One line per call, written with a single write(2) on a file opened with O_APPEND, so lines from
// many threads (and processes) never interleave:
//
//   2025-01-31 14:02:07.123 [ 4711] INFO  Velmora::Timer::Stop <> text
//
// Carriage returns, line feeds and other control characters inside the texts are written as
// \r, \n and \xNN so that every record stays on one line.
//
// A line is written whole or not at all: when the disk fills up in the middle of one, its start is
// taken back. Lines that could not be written leave a mark: the next line that is written comes
// after a warning line with their count.
//
// The file is <user log folder>/Trillo.log; when a line would make it larger than the size
// limit it is rotated: Trillo.log.<n> becomes Trillo.log.<n+1> (the oldest beyond the backup
// count is deleted) and Trillo.log becomes Trillo.log.1. These are the names that log
// collection gathers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Log.h"
#include "platform/WholeRecords.h"

namespace TrilloSim {

class LogWriter {
 public:
  struct Options {
    std::string folder;                      // created 0700 with its parents; "" for no file
    std::string fileName = "Trillo.log";
    std::uint64_t maxBytes = 10u * 1024u * 1024u;  // size at which the file is rotated
    int maxBackups = 5;                      // Trillo.log.1 .. Trillo.log.<maxBackups>
    int level = Velmora::kLogInfo;           // lines with a level above this are dropped
    bool console = false;                    // also write every line to standard error
  };

  explicit LogWriter(Options options);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Writes one line when `level` passes the filter. Null texts are written as "(null)". Returns
  // 0 when the line was written or filtered out, 1 when it could not be written. Never throws.
  int Write(int level, const char* text, const char* function, const char* extra);

  void SetLevel(int level);
  int Level() const;

  // Full path of the current file.
  std::string FilePath() const;

 private:
  bool OpenLocked();
  void RotateLocked();
  std::string BackupPath(int index) const;

  const Options m_options;
  const std::string m_path;
  mutable std::mutex m_lock;
  int m_fd = -1;
  std::uint64_t m_size = 0;
  int m_level;
  std::int64_t m_nextOpenAttemptMs = 0;  // a missing folder is not retried on every line
  // Whole lines or none; lines that could not be written leave a counted mark.
  Velmora::Platform::WholeRecords m_records;
};

// The level threshold for a "logLevel" preference text: "low" 4 (information, warnings and
// errors), "medium" 5 (and debug), "high" 6 (and trace), "verbose" every level. Unknown texts
// give the "low" threshold.
int LogLevelForPreference(const std::string& preference);

// The sink format of one line, without the line feed (exposed for tests).
std::string FormatLogLine(int level, const char* text, const char* function, const char* extra);

// ---- Process-wide writer behind the runtime's logger exports ----
//
// InitLogger      -> StartRuntimeLog(level)
// getLogWriterProxy -> RuntimeLogProxy()
// StopLogger      -> StopRuntimeLog()
//
// The proxy is a plain function that stays callable for the life of the process: before the
// first start and after a stop its lines are dropped. Starting again after a stop opens the
// file anew.

// Starts the writer: with `file`, into <UserLogFolder>/Trillo.log; with `console`, also to
// standard error. Returns false when a file is asked for and the log folder cannot be determined
// (its lines are then dropped). A second start while running only changes the level.
bool StartRuntimeLog(int level, bool file = true, bool console = false);
// The same with explicit options (tests).
bool StartRuntimeLog(const LogWriter::Options& options);
void SetRuntimeLogLevel(int level);
LogCallback RuntimeLogProxy();
void StopRuntimeLog();

}  // namespace TrilloSim
