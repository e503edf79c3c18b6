// Holding up shutdown and sleep while something must not be cut short, in place of refusing the
// end-of-session query (WM_QUERYENDSESSION): a logind inhibitor lock, taken with
// org.freedesktop.login1.Manager.Inhibit and held as a file descriptor until it is released.
#pragma once

#include <memory>
#include <string>

namespace Velmora::Platform {

// What an inhibitor lock asks logind for (the arguments of Inhibit).
struct InhibitRequest {
  std::string what;  // "shutdown:sleep"
  std::string who;   // the program, as logind shows it
  std::string why;   // the reason, as logind shows it
  std::string mode;  // "block" or "delay"
};

class SessionInhibitor {
 public:
  virtual ~SessionInhibitor() = default;
  // Takes the lock (a held one is kept as it is). False when it could not be taken; Error() says
  // why.
  virtual bool Hold(const InhibitRequest& request) = 0;
  // Gives the lock back; nothing when none is held.
  virtual void Release() = 0;
  virtual bool Held() const = 0;
  const std::string& Error() const { return m_error; }

 protected:
  std::string m_error;
};

// logind on the system bus ($DBUS_SYSTEM_BUS_ADDRESS moves it). The lock is released at the
// latest when the object goes.
class LogindInhibitor : public SessionInhibitor {
 public:
  LogindInhibitor() = default;
  ~LogindInhibitor() override;
  LogindInhibitor(const LogindInhibitor&) = delete;
  LogindInhibitor& operator=(const LogindInhibitor&) = delete;
  bool Hold(const InhibitRequest& request) override;
  void Release() override;
  bool Held() const override { return m_fd >= 0; }

 private:
  int m_fd = -1;
};

// For tests without logind: appends one line per call to a file, "hold <what> <mode> <who>: <why>"
// or "release", and holds nothing.
class RecordingInhibitor : public SessionInhibitor {
 public:
  explicit RecordingInhibitor(std::string file) : m_file(std::move(file)) {}
  bool Hold(const InhibitRequest& request) override;
  void Release() override;
  bool Held() const override { return m_held; }

 private:
  bool Append(const std::string& line);
  std::string m_file;
  bool m_held = false;
};

// The recording inhibitor when $VLM_TEST_INHIBITOR_RECORD names a file (an absolute path), else
// logind's.
std::unique_ptr<SessionInhibitor> MakeSessionInhibitor();

}  // namespace Velmora::Platform
