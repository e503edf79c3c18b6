// Moving the process's clock from outside it (stands in for nothing of Windows: the suite's own
// test channel). The "clock" command of the runtime's control socket runs here, and a program
// without a control socket of its own (the update service) can serve the same command on a
// small socket, so `trilloctl --socket <path> clock ...` moves its clock too.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Velmora::Platform::ClockControl {

// One move of the clock: up to a year.
inline constexpr long long kMaxStepMs = 366LL * 24 * 3600 * 1000;

// Runs the words after "clock": none (report), "hold", "run [<factor>]", "advance <ms>". True
// with `reply` the clock's state (Clock::Describe), or false with `reply` a sentence saying what
// was wrong (the clock unchanged).
bool Run(const std::vector<std::string>& args, std::string* reply);

// Serves "clock ..." lines on a Unix socket at `path`, in the control socket's protocol: one
// reply line per command line, "OK <state>" or "ERROR <sentence>". The socket is the caller's
// user's only (mode 0600, and peers of another user than the process's or root are refused).
// Serving stops when the object goes.
class Server {
 public:
  // Null with `error` set when the socket cannot be made (a file of another kind in the way,
  // a path too long, no folder).
  static std::unique_ptr<Server> Start(const std::string& path, std::string* error);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The reply to one command line (what a client gets back).
  static std::string Answer(const std::string& line);

 private:
  struct State;
  explicit Server(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace Velmora::Platform::ClockControl
