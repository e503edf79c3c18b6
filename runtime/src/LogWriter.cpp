/*
 * Formats log lines and appends them to a size-limited file that is rotated, with an optional copy
 * to standard error. A line goes from the proxy function through the process-wide writer into
 * Write, which filters by level, formats, opens the file if needed, rotates and appends. The
 * process-wide lock guards the writer pointer and is taken before the writer's own m_lock, which
 * guards descriptor, size and level. Methods ending in Locked expect m_lock to be held. The file
 * is opened by the first line that needs it, not by the constructor.
 */
#include "LogWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/Folders.h"
#include "platform/WholeRecords.h"

namespace TrilloSim {

namespace {

// A folder that cannot be created is tried again after this long, not on every line.
constexpr std::int64_t kReopenDelayMs = 5000;

// Steady time, so that setting the wall clock neither shortens nor stretches the delay before the
// next open attempt.
std::int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Names are padded to five characters so that the columns after them line up. Null tells
// FormatLogLine to print the number instead.
const char* LevelName(int level) {
  switch (level) {
    case 1: return "FATAL";
    case Velmora::kLogError: return "ERROR";
    case Velmora::kLogWarning: return "WARN ";
    case Velmora::kLogInfo: return "INFO ";
    case Velmora::kLogDebug: return "DEBUG";
    case Velmora::kLogTrace: return "TRACE";
    default: return nullptr;
  }
}

void AppendEscaped(std::string& out, const char* text) {
  if (text == nullptr) {
    out += "(null)";
    return;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
    // characters and turn UTF-8 text into hex escapes.
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
}

using Velmora::Platform::WriteSome;

}  // namespace

std::string FormatLogLine(int level, const char* text, const char* function, const char* extra) {
  using namespace std::chrono;
  // One clock reading supplies both seconds and milliseconds; two could fall on different sides of
  // a second boundary.
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);

  char head[96];
  const char* name = LevelName(level);
  char levelText[16];
  if (name == nullptr) {
    // A level without a name keeps the five-character width: 7 gives "L7" and three spaces.
    std::snprintf(levelText, sizeof levelText, "L%-4d", level);
    name = levelText;
  }
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%5ld] %s ",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis), static_cast<long>(::syscall(SYS_gettid)),
                name);
  std::string line(head);
  AppendEscaped(line, function);
  line += ' ';
  AppendEscaped(line, extra);
  line += ' ';
  AppendEscaped(line, text);
  return line;
}

// Matching is exact, including case: "High" is unknown and gives the same threshold as "low".
int LogLevelForPreference(const std::string& preference) {
  if (preference == "medium") return Velmora::kLogDebug;
  if (preference == "high") return Velmora::kLogTrace;
  if (preference == "verbose") return 1000;
  return Velmora::kLogInfo;
}

// m_path is built from m_options, which is declared first and so already holds the moved value.
// The callback makes the line that stands for lost ones and adds its own line feed because it is a
// complete line.
LogWriter::LogWriter(Options options)
    : m_options(std::move(options)),
      m_path(m_options.folder.empty() ? std::string() : m_options.folder + "/" + m_options.fileName),
      m_level(m_options.level),
      m_records("\n", [](std::uint64_t missing) {
        return FormatLogLine(Velmora::kLogWarning,
                             (std::to_string(missing) + " log lines are missing here: they could not be written").c_str(),
                             "TrilloSim::LogWriter::Write", Velmora::kLogExtra) +
               "\n";
      }) {}

LogWriter::~LogWriter() {
  if (m_fd >= 0) ::close(m_fd);
}

std::string LogWriter::FilePath() const { return m_path; }

void LogWriter::SetLevel(int level) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_level = level;
}

int LogWriter::Level() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_level;
}

std::string LogWriter::BackupPath(int index) const { return m_path + "." + std::to_string(index); }

// Takes the size of an existing file as m_size, so that earlier content counts towards the limit.
// After a failure the file system is left alone for a while: a failure at 20000 ms makes calls
// return false until 25000 ms.
bool LogWriter::OpenLocked() {
  if (m_path.empty()) return false;
  const std::int64_t now = SteadyMs();
  if (now < m_nextOpenAttemptMs) return false;
  if (!Velmora::Platform::MakeFolders(m_options.folder, 0700)) {
    m_nextOpenAttemptMs = now + kReopenDelayMs;
    return false;
  }
  // O_NOFOLLOW refuses a symbolic link in place of the log file, and O_CLOEXEC keeps the
  // descriptor out of programs started with exec.
  const int fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    m_nextOpenAttemptMs = now + kReopenDelayMs;
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    m_nextOpenAttemptMs = now + kReopenDelayMs;
    return false;
  }
  m_fd = fd;
  m_size = static_cast<std::uint64_t>(info.st_size);
  return true;
}

// Renames from the highest number down, so that no backup overwrites one still to be moved. With
// three backups, .3 is deleted, .2 becomes .3, .1 becomes .2 and the current file becomes .1.
// Callers must check m_fd afterwards, because reopening can fail.
void LogWriter::RotateLocked() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
  if (m_options.maxBackups <= 0) {
    ::unlink(m_path.c_str());
  } else {
    ::unlink(BackupPath(m_options.maxBackups).c_str());
    for (int index = m_options.maxBackups - 1; index >= 1; --index) {
      ::rename(BackupPath(index).c_str(), BackupPath(index + 1).c_str());
    }
    ::rename(m_path.c_str(), BackupPath(1).c_str());
  }
  // Lets the new file be opened at once, whatever delay was noted before.
  m_nextOpenAttemptMs = 0;
  OpenLocked();
}

int LogWriter::Write(int level, const char* text, const char* function, const char* extra) {
  try {
    {
      // Lines above the level are turned away before the cost of formatting, which itself needs no
      // member and runs without m_lock.
      std::lock_guard<std::mutex> guard(m_lock);
      if (level > m_level) return 0;
    }
    std::string line = FormatLogLine(level, text, function, extra);
    line += '\n';

    std::lock_guard<std::mutex> guard(m_lock);
    if (m_options.console) WriteSome(STDERR_FILENO, line);
    if (m_path.empty()) return 0;
    if (m_fd < 0 && !OpenLocked()) {
      m_records.Missing();
      return 1;
    }
    std::string record = m_records.Next(line);
    // A line longer than the whole limit still goes into a file of its own rather than being lost.
    if (m_size > 0 && m_size + record.size() > m_options.maxBytes) {
      // With a limit of 10485760 and a size of 10485700, a record of 80 bytes rotates, while one
      // of 60 reaches the limit exactly and still fits.
      RotateLocked();
      if (m_fd < 0) {
        m_records.Missing();
        return 1;
      }
      m_records.NewFile();  // a cut line stays in the backup; this file starts anew
      record = m_records.Next(line);
    }
    if (!m_records.Append(m_fd, record)) return 1;
    m_size += record.size();
    return 0;
  } catch (...) {
    // The sink is called from everywhere, also from destructors: it must never throw.
    return 1;
  }
}

// ---- process-wide writer ----

namespace {

// Never destroyed: plug-in threads may still log while static objects are torn down.
std::mutex& RuntimeLogLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

LogWriter*& RuntimeLogInstance() {
  static LogWriter* writer = nullptr;
  return writer;
}

// The lock is held for the whole write, so StopRuntimeLog cannot delete the writer in the middle
// of a line. It is not recursive: code reached from Write must not log through this function.
int RuntimeLogSink(int level, const char* text, const char* function, const char* extra) {
  std::lock_guard<std::mutex> guard(RuntimeLogLock());
  LogWriter* writer = RuntimeLogInstance();
  if (writer == nullptr) return 0;
  return writer->Write(level, text, function, extra);
}

}  // namespace

bool StartRuntimeLog(const LogWriter::Options& options) {
  std::lock_guard<std::mutex> guard(RuntimeLogLock());
  LogWriter*& writer = RuntimeLogInstance();
  if (writer != nullptr) {
    writer->SetLevel(options.level);
    return true;
  }
  writer = new LogWriter(options);
  return true;
}

bool StartRuntimeLog(int level, bool file, bool console) {
  LogWriter::Options options;
  options.folder = file ? Velmora::Platform::UserLogFolder() : std::string();
  options.level = level;
  options.console = console;
  // The writer is started before the folder is tested, so console output works even when the
  // result is false.
  return StartRuntimeLog(options) && (!file || !options.folder.empty());
}

void SetRuntimeLogLevel(int level) {
  std::lock_guard<std::mutex> guard(RuntimeLogLock());
  if (LogWriter* writer = RuntimeLogInstance()) writer->SetLevel(level);
}

LogCallback RuntimeLogProxy() { return &RuntimeLogSink; }

void StopRuntimeLog() {
  std::lock_guard<std::mutex> guard(RuntimeLogLock());
  LogWriter*& writer = RuntimeLogInstance();
  delete writer;
  writer = nullptr;
}

}  // namespace TrilloSim
