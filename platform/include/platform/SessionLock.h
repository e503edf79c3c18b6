// Locking the user's login session, in place of LockWorkStation: logind locks the session when
// asked with `loginctl lock-session <session>`, started from a fixed argument vector (no shell).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace Velmora::Platform {

// Something that locks the session; tests put a recording one in its place.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
  // Asks for the session to be locked and waits for the answer: 0 when the lock was accepted,
  // otherwise an error code for the log.
  virtual int Lock() = 0;
};

// logind's session lock through loginctl.
//
// The program is /usr/bin/loginctl (else /bin/loginctl). VLM_LOGINCTL, when it holds an absolute
// path, names another program to run in its place with the same arguments: the tests' double
// of loginctl.
class LogindSessionLock : public SessionLock {
 public:
  // How long loginctl may take before it counts as failed (and is ended).
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  LogindSessionLock();
  LogindSessionLock(std::string program, std::string sessionId, std::chrono::milliseconds timeout);

  // 0 when loginctl ended with status 0; its exit status when it failed; errno when it could not
  // be started; ETIMEDOUT when it did not end in time.
  int Lock() override;

  // The arguments after the program's name: "lock-session" and the session, when one is known.
  std::vector<std::string> Arguments() const;
  const std::string& Program() const { return m_program; }

  // The program VLM_LOGINCTL names, else the system's loginctl ("" when none is installed).
  static std::string DefaultProgram();

 private:
  std::string m_program;
  std::string m_sessionId;
  std::chrono::milliseconds m_timeout;
};

}  // namespace Velmora::Platform
