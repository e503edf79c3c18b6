// Test helper: runs a function in a forked child process and talks to it through two pipes.
// The child leaves with _exit and the function's result, so nothing of the test framework runs
// twice; a child still running when the helper ends is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace Velmora::Testing {

// One direction each way: the child's Send reaches the parent's Receive and the other way round.
class Channel {
 public:
  Channel(int readFd, int writeFd) : m_read(readFd), m_write(writeFd) {}
  bool Send(char value) const {
    ssize_t written;
    do {
      written = write(m_write, &value, 1);
    } while (written < 0 && errno == EINTR);
    return written == 1;
  }
  // The next byte, or -1 when the other side has gone.
  int Receive() const {
    char value = 0;
    ssize_t got;
    do {
      got = read(m_read, &value, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? static_cast<unsigned char>(value) : -1;
  }

 private:
  int m_read;
  int m_write;
};

class ForkedChild {
 public:
  explicit ForkedChild(const std::function<int(const Channel&)>& body) {
    int down[2];
    int up[2];
    if (pipe2(down, O_CLOEXEC) != 0) return;
    if (pipe2(up, O_CLOEXEC) != 0) {
      close(down[0]);
      close(down[1]);
      return;
    }
    m_pid = fork();
    if (m_pid == 0) {
      close(down[1]);
      close(up[0]);
      int code = 99;
      try {
        code = body(Channel(down[0], up[1]));
      } catch (...) {
      }
      _exit(code);
    }
    close(down[0]);
    close(up[1]);
    m_channel = Channel(up[0], down[1]);
    m_fds[0] = up[0];
    m_fds[1] = down[1];
  }
  ~ForkedChild() {
    if (m_pid > 0 && !m_waited) {
      kill(m_pid, SIGKILL);
      Wait();
    }
    for (int fd : m_fds) {
      if (fd >= 0) close(fd);
    }
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  const Channel& Talk() const { return m_channel; }
  // The end the child's reports arrive on, for poll.
  int ReportFd() const { return m_fds[0]; }

  // The raw wait status.
  int Wait() {
    if (m_waited) return m_status;
    while (waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
    }
    m_waited = true;
    return m_status;
  }
  // The exit code, or -1 when a signal ended the child.
  int ExitCode() {
    const int status = Wait();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill(int signal = SIGKILL) { kill(m_pid, signal); }

 private:
  pid_t m_pid = -1;
  bool m_waited = false;
  int m_status = 0;
  Channel m_channel{-1, -1};
  int m_fds[2] = {-1, -1};
};

}  // namespace Velmora::Testing
