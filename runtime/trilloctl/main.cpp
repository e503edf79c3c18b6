// trilloctl: sends commands to the simulated runtime's control socket and prints the replies.
//
//   trilloctl [--socket PATH] [--timeout-ms N] <command> [arguments...]
//   trilloctl [--socket PATH] [--timeout-ms N] -      (commands from standard input, one a line)
//
// Exit code 0 when every reply is "OK ...", 1 on an "ERROR" reply or when the runtime cannot
// be reached, 2 on a usage error.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"

namespace {

// Applies to each reply, not to the whole run: ReadLine sets a fresh deadline on every call.
constexpr int kDefaultTimeoutMs = 30000;

void Usage() {
  std::cerr << "usage: trilloctl [--socket PATH] [--timeout-ms N] <command> [arguments...]\n"
               "       trilloctl [--socket PATH] [--timeout-ms N] -   (commands from standard input)\n"
               "The commands are listed in runtime/README.md (\"Control grammar\"); \"help\" asks the "
               "runtime for them.\n";
}

// Owns the socket and the bytes received but not yet returned as lines. Open must succeed before
// Send or ReadLine is used. Pass it by reference, as Exchange does, since the destructor closes
// the descriptor and a copy would close it again.
class Connection {
 public:
  ~Connection() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // On failure a descriptor that was already created stays in m_fd, and the destructor closes it.
  bool Open(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) {
      *error = "the run folder cannot be used (see VLM_RUN_DIR / XDG_RUNTIME_DIR)";
      return false;
    }
    // The comparison is >= because the terminating zero must fit too: with the 108-byte sun_path
    // of Linux, 107 characters is the longest path, and the memcpy below then fills all 108 bytes.
    if (path.size() >= sizeof address.sun_path) {
      *error = "the socket path is too long: " + path;
      return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      *error = "cannot connect to the runtime at " + path + ": " + std::strerror(errno);
      return false;
    }
    // Commands go only to a runtime of our own user (or root).
    ucred peer{};
    socklen_t length = sizeof peer;
    // Checked before anything is sent. Run as uid 1000, this accepts a peer with uid 1000 or 0 and
    // refuses 1001; a failed lookup counts as a refusal.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0)) {
      *error = "the process serving " + path + " belongs to another user";
      return false;
    }
    return true;
  }

  bool Send(const std::string& line, std::string* error) {
    if (TrilloSim::SendControlLine(m_fd, line)) return true;
    *error = std::string("cannot send the command: ") + std::strerror(errno);
    return false;
  }

  // Looks in m_buffer first and waits on the socket only while no full line is there. The deadline
  // is fixed once on the steady clock, so neither a reply arriving in pieces nor a change of the
  // system time extends the wait.
  bool ReadLine(int timeoutMs, std::string* line, std::string* error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        *line = m_buffer.substr(0, newline);
        // Bytes after the newline stay for the next call: if one recv brings "OK a\nOK b\n", this
        // call returns "OK a" and the next returns "OK b" without polling.
        m_buffer.erase(0, newline + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // The cast drops fractions, so less than one millisecond left already counts as expired.
      if (left <= 0) {
        *error = "no reply from the runtime within " + std::to_string(timeoutMs) + " ms";
        return false;
      }
      pollfd fd{m_fd, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      // An expired poll is not reported here; the next pass finds the deadline reached and sets
      // the message.
      if (ready <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the peer closed its end. A partial line still in m_buffer is not returned.
      if (n <= 0) {
        *error = "the runtime closed the connection without a reply";
        return false;
      }
      m_buffer.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int m_fd = -1;
  std::string m_buffer;
};

// Sends one line and prints its reply; false on an ERROR reply or a broken connection.
bool Exchange(Connection& connection, const std::string& line, int timeoutMs, bool* connectionLost) {
  std::string error;
  std::string reply;
  // Nothing is read if sending failed. A timeout also counts as a lost connection, because a late
  // reply would otherwise be taken for the answer to the next command.
  if (!connection.Send(line, &error) || !connection.ReadLine(timeoutMs, &reply, &error)) {
    std::cerr << "trilloctl: " << error << "\n";
    *connectionLost = true;
    return false;
  }
  std::cout << reply << std::endl;
  // An ERROR reply returns false but leaves connectionLost alone, so a batch can go on.
  return TrilloSim::IsControlOk(reply);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  bool socketGiven = false;
  int timeoutMs = kDefaultTimeoutMs;
  int index = 1;
  for (; index < argc; ++index) {
    const std::string arg = argv[index];
    if (arg == "--socket" && index + 1 < argc) {
      socketPath = argv[++index];
      socketGiven = true;
    } else if (arg == "--timeout-ms" && index + 1 < argc) {
      const std::string value = argv[++index];
      char* end = nullptr;
      const long parsed = std::strtol(value.c_str(), &end, 10);
      // The end pointer catches trailing text such as "30s". A number too large for long is
      // clamped by strtol and fails the upper bound, which also makes the cast to int fit.
      if (value.empty() || *end != '\0' || parsed <= 0 || parsed > 3600000) {
        std::cerr << "trilloctl: --timeout-ms needs a number of milliseconds from 1 to 3600000\n";
        return 2;
      }
      timeoutMs = static_cast<int>(parsed);
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else if (arg == "--") {
      // Steps past "--" so that the next word is the command, even if it looks like an option.
      ++index;
      break;
    } else {
      break;
    }
  }
  if (index >= argc) {
    Usage();
    return 2;
  }

  // "-" means standard input only as the last argument; with words after it, it is sent as a
  // command.
  const bool fromStdin = std::string(argv[index]) == "-" && index + 1 == argc;
  std::string line;
  if (!fromStdin) {
    std::vector<std::string> words(argv + index, argv + argc);
    for (const auto& word : words) {
      // Checked before connecting, so a bad argument gives exit code 2 whether or not a runtime is
      // there.
      if (word.find_first_of("\r\n") != std::string::npos) {
        std::cerr << "trilloctl: arguments must not contain line breaks\n";
        return 2;
      }
    }
    line = TrilloSim::JoinControlLine(words);
  }

  if (!socketGiven) socketPath = TrilloSim::ControlSocketPath();
  Connection connection;
  std::string error;
  if (!connection.Open(socketPath, &error)) {
    std::cerr << "trilloctl: " << error << "\n";
    return 1;
  }

  bool lost = false;
  if (!fromStdin) return Exchange(connection, line, timeoutMs, &lost) ? 0 : 1;

  bool allOk = true;
  while (std::getline(std::cin, line)) {
    // Accepts input with CRLF line ends; a line holding only "\r" becomes empty and is skipped
    // below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;  // blank lines and comments
    // The line goes out as typed, leading blanks included, without JoinControlLine. An ERROR reply
    // only turns the final exit code to 1, while a lost connection ends the batch at once.
    if (!Exchange(connection, line, timeoutMs, &lost)) allOk = false;
    if (lost) return 1;
  }
  return allOk ? 0 : 1;
}
