/*
 * Carries out text commands that hold, run or step the clock, and serves them on a Unix domain
 * socket. Server::Start binds the socket and starts one thread, which takes clients one after
 * another and answers each line with an "OK" or "ERROR" line. Answer splits a line into words and
 * passes those after "clock" to Run, which checks them before it touches Clock. The destructor
 * wakes the thread through an eventfd and joins it before the descriptors are closed.
 */
#include "platform/ClockControl.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/Clock.h"

namespace Velmora::Platform::ClockControl {

namespace {

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

// A clock speed: a positive decimal number (1 is real time), at most a million.
bool ParseFactor(const std::string& word, double* factor, std::string* error) {
  char* end = nullptr;
  const double value = std::strtod(word.c_str(), &end);
  // strtod by itself would also take leading spaces, signs, "inf" and "nan"; requiring a digit or
  // a point first rules these out.
  const bool plain = !word.empty() && (std::isdigit(static_cast<unsigned char>(word[0])) || word[0] == '.');
  if (!plain || end == nullptr || *end != '\0' || !(value > 0.0) || value > 1e6) {
    *error = "the factor must be a number above 0 and at most 1000000, not " + Quote(word);
    return false;
  }
  *factor = value;
  return true;
}

// Takes whole milliseconds from 0 to kMaxStepMs. The first character must be a digit, so "-5" is
// refused before the range check, which therefore tests only the upper bound. On overflow strtoll
// returns a clamped value and sets ERANGE, which is why errno is cleared first.
bool ParseStep(const std::string& word, long long* ms, std::string* error) {
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(word.c_str(), &end, 10);
  const bool clean = !word.empty() && std::isdigit(static_cast<unsigned char>(word[0]));
  if (!clean || end == nullptr || *end != '\0' || errno == ERANGE) {
    *error = "the time in ms must be a number, not " + Quote(word);
    return false;
  }
  if (value > kMaxStepMs) {
    *error = "the time in ms must be between 0 and " + std::to_string(kMaxStepMs) + ", not " + word;
    return false;
  }
  *ms = value;
  return true;
}

}  // namespace

// No words at all is a query: the clock stays as it is and the reply describes it. A refused
// command also leaves the clock alone, and *reply then holds the error text. "run" without a
// factor means 1.0, real time.
bool Run(const std::vector<std::string>& args, std::string* reply) {
  if (!args.empty()) {
    if (args[0] == "hold" && args.size() == 1) {
      Clock::Hold();
    } else if (args[0] == "run" && args.size() <= 2) {
      double factor = 1.0;
      if (args.size() == 2 && !ParseFactor(args[1], &factor, reply)) return false;
      Clock::Run(factor);
    } else if (args[0] == "advance" && args.size() == 2) {
      long long ms = 0;
      if (!ParseStep(args[1], &ms, reply)) return false;
      Clock::Advance(std::chrono::milliseconds(ms));
    } else {
      *reply = "expected hold, run [<factor>] or advance <ms>";
      return false;
    }
  }
  *reply = Clock::Describe();
  return true;
}

// ---- the socket ----

namespace {

constexpr std::size_t kMaxLine = 4096;
// A client that sends nothing for this long is let go, so it cannot hold the socket.
constexpr int kIdleLimitMs = 5000;

// send may take only part of the text, hence the loop. MSG_NOSIGNAL makes a vanished client an
// ordinary error instead of a SIGPIPE that could end the process.
bool SendAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t count = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// The kernel supplies the peer's user; only the server's own effective user and root may pass.
bool PeerAllowed(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer) return false;
  return peer.uid == ::geteuid() || peer.uid == 0;
}

}  // namespace

// The server thread works on this object through a plain pointer, so it must live until that
// thread is joined.
struct Server::State {
  std::string path;
  int listenFd = -1;
  int stopFd = -1;
  std::thread thread;

  // Waits for `fd` to be readable or for the stop; false on stop, idle limit or error.
  bool WaitReadable(int fd, int limitMs) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    for (;;) {
      const int ready = ::poll(fds, 2, limitMs);
      if (ready < 0 && errno == EINTR) continue;
      // The stop wins when both descriptors are ready. A hang-up on fd counts as readable, and the
      // recv that follows then reports the end.
      return ready > 0 && fds[1].revents == 0 && fds[0].revents != 0;
    }
  }

  void Serve(int fd) {
    if (!PeerAllowed(fd)) {
      SendAll(fd, "ERROR this clock is not yours to move\n");
      return;
    }
    std::string pending;
    char buffer[512];
    while (WaitReadable(fd, kIdleLimitMs)) {
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(count));
      std::size_t end;
      // One recv may bring several lines or part of one. After "clock\nclock ho" the first line is
      // answered and "clock ho" waits in pending for the rest.
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!SendAll(fd, Answer(line) + "\n")) return;
      }
      // Complete lines are already gone from pending, so this limits an unfinished line that would
      // otherwise grow without end.
      if (pending.size() > kMaxLine) {
        SendAll(fd, "ERROR the line is longer than " + std::to_string(kMaxLine) + " bytes\n");
        return;
      }
    }
  }

  void Loop() {
    // Signals are the program's to handle (a service takes its stop signal on its own thread).
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Waiting for a client has no time limit; only the stop or an error ends it.
    while (WaitReadable(listenFd, -1)) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Serve(fd);
      ::close(fd);
    }
  }
};

// "clock run 2" becomes the words "run" and "2" for Run; extra spaces between words do not matter.
std::string Server::Answer(const std::string& line) {
  std::istringstream words(line);
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  if (args.empty() || args[0] != "clock") {
    return "ERROR unknown command" + (args.empty() ? std::string() : " " + Quote(args[0])) +
           "; this socket knows only \"clock [hold|run [<factor>]|advance <ms>]\"";
  }
  args.erase(args.begin());
  std::string reply;
  return Run(args, &reply) ? "OK " + reply : "ERROR " + reply;
}

std::unique_ptr<Server> Server::Start(const std::string& path, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A length equal to the array's size is refused too, as the terminating zero needs a place.
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    *error = "the clock socket's path is empty or too long: " + path;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  struct stat existing{};
  // bind fails on a name that exists, so an old socket has to go first. lstat does not follow a
  // symbolic link, so a link here is refused, even one to a socket.
  if (::lstat(path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      *error = "something other than a socket is in the clock socket's place: " + path;
      return nullptr;
    }
    ::unlink(path.c_str());  // a socket left by an earlier run
  }
  auto state = std::make_unique<State>();
  state->path = path;
  state->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  state->stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Makes bind create the socket with mode 0600. The umask belongs to the whole process, so it is
  // put back right after.
  const mode_t previous = ::umask(0177);
  const bool bound = state->listenFd >= 0 && state->stopFd >= 0 &&
                     ::bind(state->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int bindError = errno;
  ::umask(previous);
  if (!bound || ::listen(state->listenFd, 8) != 0) {
    *error = "cannot serve the clock on " + path + ": " + std::strerror(bound ? errno : bindError);
    if (state->listenFd >= 0) ::close(state->listenFd);
    if (state->stopFd >= 0) ::close(state->stopFd);
    return nullptr;
  }
  // Moving the unique_ptr into the Server moves only the pointer, so this address stays valid for
  // the thread.
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->Loop(); });
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

Server::Server(std::unique_ptr<State> state) : m_state(std::move(state)) {}

Server::~Server() {
  // Nothing reads the eventfd, so it stays readable: it ends a wait inside Serve and then the one
  // in Loop.
  const std::uint64_t one = 1;
  (void)!::write(m_state->stopFd, &one, sizeof one);
  // The thread polls both descriptors, so they may be closed only after it has ended.
  m_state->thread.join();
  ::close(m_state->listenFd);
  ::close(m_state->stopFd);
  ::unlink(m_state->path.c_str());
}

}  // namespace Velmora::Platform::ClockControl
