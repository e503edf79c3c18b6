/*
 * Starts programs either in the service's own session or as a logged-in user, and publishes the
 * new process's id in a file. Both ways take the same mutex, prepare the file's content before the
 * start, and put it in place afterwards, so a reader finds either a real id or "-1". They differ
 * in strictness: a start as a user needs the file to be writable, while a start in the service
 * session needs it only when the caller asks. Failures are logged with their error number and come
 * back as a null handle.
 */
#include "service/ProcessLaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "logwriter/LogWriter.h"
#include "platform/AtomicFile.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/Text.h"

namespace Velmora::Service {

using namespace Velmora::Platform;

namespace {

// Both jobs start programs; their writes of the process-id file take turns.
std::mutex g_processIdFileMutex;

// The process-id file for one start: Open makes the file's new content ready ("-1") where the
// file can be written; Record puts the final content in place whole.
class ProcessIdFile {
 public:
  // An empty path, when there is no common data folder, makes Open fail and Record do nothing.
  ProcessIdFile() : m_path(ProcessIdFilePath()) {}
  ~ProcessIdFile() {
    // Removes the prepared file when Record was never reached; after a Record the name is empty
    // and nothing is removed.
    if (!m_temporary.empty()) unlink(m_temporary.c_str());
  }

  bool Open() {
    if (m_path.empty()) return false;
    std::string error;
    // Writing before the start shows whether the file can be written while the launch can still be
    // called off.
    m_temporary = AtomicFile::WriteTemporary(m_path, "-1", &error);
    if (m_temporary.empty()) return false;
    // Read outside the service (by the installer and the desktop program).
    chmod(m_temporary.c_str(), 0644);
    return true;
  }

  void Record(pid_t id) {
    if (m_temporary.empty()) return;
    std::string error;
    if (id > 0) {
      // The id goes into a second temporary file. If that cannot be written, the "-1" one is still
      // there and is committed instead, so an older id does not stay behind as if it were current.
      const std::string withId = AtomicFile::WriteTemporary(m_path, std::to_string(id), &error);
      if (!withId.empty()) {
        chmod(withId.c_str(), 0644);
        unlink(m_temporary.c_str());
        m_temporary = withId;
      }
    }
    AtomicFile::Commit(m_temporary, m_path, &error);
    m_temporary.clear();
  }

 private:
  std::string m_path;
  std::string m_temporary;
};

// Changes only A to Z, independent of the locale; the bytes of other UTF-8 characters stay as they
// are and must match exactly.
std::string AsciiLower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string ProcessIdFilePath() {
  const std::string common = CommonAppDataFolder();
  return common.empty() ? std::string() : common + "/Velmora/Trillo3G/BSPID";
}

std::string ServiceFolder() {
  const std::string path = ExecutablePath();
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string GetCurrentProcessPath() {
  const std::string path = ExecutablePath();
  if (path.empty()) {
    const std::string text = "Could not get current process path: " + std::to_string(errno);
    LogWriter_error(text.c_str(), "VlmUpdateService::GetCurrentProcessPath", "<>");
  }
  return path;
}

// For example, ENOENT gives "2 (No such file or directory)" on Linux.
std::string ErrorText(int error) { return std::to_string(error) + " (" + std::strerror(error) + ")"; }

std::unique_ptr<ProcessHandle> LaunchInServiceSession(bool requireProcessIdFile, const std::string& program,
                                                      const std::vector<std::string>& arguments) {
  // Declared before the process-id file object, so it is released after that object's destructor
  // has cleaned up.
  std::lock_guard<std::mutex> lock(g_processIdFileMutex);
  ProcessIdFile processIdFile;
  const bool fileOpen = processIdFile.Open();
  if (!fileOpen && requireProcessIdFile) {
    // The errno value is read before any logging call can change it; EIO stands in when no error
    // number was left.
    const std::string text = "Velmora Update Service, process-id file cannot be written: " + ErrorText(errno != 0 ? errno : EIO);
    LogWriter_info(text.c_str(), "VlmUpdateService::StartProcessInServiceSession", "<>");
    return nullptr;
  }
  auto process = StartProcess(program, arguments);
  if (!process) {
    const std::string text = "Velmora Update Service, error detected: " + ErrorText(errno != 0 ? errno : EIO) + " starting " + program;
    LogWriter_info(text.c_str(), "VlmUpdateService::StartProcessInServiceSession", "<>");
  }
  // A failed start also records, replacing the previous id with "-1". When Open failed and the
  // file was optional, this does nothing.
  processIdFile.Record(process ? process->Id() : -1);
  return process;
}

bool StartProcessInServiceSession(bool requireProcessIdFile, const std::string& program,
                                  const std::vector<std::string>& arguments) {
  // The handle is dropped at once; only whether there was one matters here.
  return LaunchInServiceSession(requireProcessIdFile, program, arguments) != nullptr;
}

std::optional<SessionUser> FindUserSession(const std::string& userName) {
  const std::string wanted = AsciiLower(userName);
  std::optional<SessionUser> found;
  for (const auto& session : GetConsoleSessionProvider()->Sessions()) {
    // Sessions that are inactive or have no user, such as a login screen, cannot receive the
    // program.
    if (!session.active || !session.user) continue;
    if (AsciiLower(ToUtf8(session.user->userName)) != wanted) continue;
    found = session.user;  // a later session replaces an earlier one
  }
  return found;
}

bool StartProcessAsUser(const std::string& program, const std::vector<std::string>& arguments,
                        const std::string& userName) {
  return LaunchAsUser(program, arguments, userName) != nullptr;
}

std::unique_ptr<ProcessHandle> LaunchAsUser(const std::string& program, const std::vector<std::string>& arguments,
                                            const std::string& userName) {
  std::unique_ptr<ProcessHandle> started;
  int error = 0;
  // Looked up before the lock is taken, so a missing user neither holds up other starts nor
  // touches the process-id file.
  const std::optional<SessionUser> user = FindUserSession(userName);
  if (!user) {
    error = ESRCH;
  } else {
    std::lock_guard<std::mutex> lock(g_processIdFileMutex);
    ProcessIdFile processIdFile;
    if (!processIdFile.Open()) {
      error = errno != 0 ? errno : EIO;
    } else {
      started = Platform::StartProcessAsUser(*user, program, arguments);
      if (!started) error = errno != 0 ? errno : EIO;
      processIdFile.Record(started ? started->Id() : -1);
    }
  }
  if (error != 0) {
    const std::string text = "Velmora Update Service, error detected: " + ErrorText(error);
    LogWriter_info(text.c_str(), "VlmUpdateService::StartProcessAsUser", "<>");
  }
  return started;
}

}  // namespace Velmora::Service
