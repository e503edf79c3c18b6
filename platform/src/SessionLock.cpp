#include "platform/SessionLock.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/Process.h"
#include "platform/Sessions.h"

namespace Velmora::Platform {

namespace {
constexpr const char* kProgramVariable = "VLM_LOGINCTL";
constexpr const char* kSystemPrograms[] = {"/usr/bin/loginctl", "/bin/loginctl"};
}  // namespace

LogindSessionLock::LogindSessionLock() : LogindSessionLock(DefaultProgram(), CurrentSessionId(), kDefaultTimeout) {}

LogindSessionLock::LogindSessionLock(std::string program, std::string sessionId, std::chrono::milliseconds timeout)
    : m_program(std::move(program)), m_sessionId(std::move(sessionId)), m_timeout(timeout) {}

std::string LogindSessionLock::DefaultProgram() {
  const char* moved = std::getenv(kProgramVariable);
  // A relative name would depend on the current folder: it counts as unset.
  if (moved != nullptr && moved[0] == '/') return moved;
  for (const char* program : kSystemPrograms) {
    if (::access(program, X_OK) == 0) return program;
  }
  return {};
}

std::vector<std::string> LogindSessionLock::Arguments() const {
  // Without an id loginctl locks the session it runs in. An id that starts like an option is
  // never passed on (session ids are letters, digits, "_" and "-").
  std::vector<std::string> arguments{"lock-session"};
  if (!m_sessionId.empty() && m_sessionId.front() != '-') arguments.push_back(m_sessionId);
  return arguments;
}

int LogindSessionLock::Lock() {
  if (m_program.empty()) return ENOENT;
  const std::unique_ptr<ProcessHandle> process = StartProcess(m_program, Arguments());
  if (process == nullptr) return errno != 0 ? errno : ENOENT;
  if (process->Wait(m_timeout) != WaitResult::Signalled) {
    process->Terminate();
    return ETIMEDOUT;
  }
  const std::optional<int> exitCode = process->ExitCode();
  if (!exitCode.has_value()) return ECHILD;
  return *exitCode;
}

}  // namespace Velmora::Platform
