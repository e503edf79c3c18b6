// The built trillohost and trilloctl as child processes of a test. The programs reach the folders
// of the test's environment (see ScratchFolders.h), so tests run in parallel.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace TrilloSim::Testing {

// Guards only: a broken build fails the test instead of hanging it. Nothing measures speed.
inline constexpr int kGuardMs = 30000;

struct Child {
  pid_t pid = -1;
  int output = -1;  // the child's standard output
};

// With `ownGroup` the child leads a process group of its own, which takes in the processes it
// starts (kill(-pid, ...) ends them all).
inline Child Spawn(const std::vector<std::string>& args, bool ownGroup = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (failed != 0) {
    ::close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

// The child's exit code; -1 when it died of a signal or had to be killed at the guard.
inline int Reap(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// trilloctl with one command; its reply line and exit code.
class Ctl {
 public:
  // Runs the program for each command.
  explicit Ctl(std::string program) : m_program(std::move(program)) {}
  // Speaks the runtime's control socket itself, as trilloctl speaks it, with the reply line and
  // exit code trilloctl would give: for tests that drive the runtime with dozens of commands, where
  // a program start per command (under the sanitizers, with the leak check at its exit) took most
  // of the time on a loaded machine. trilloctl's own tests run the program.
  Ctl() = default;

  struct Reply {
    int exitCode = -1;
    std::string line;
  };

  Reply Run(const std::vector<std::string>& args) const {
    if (m_program.empty()) return RunOnSocket(args);
    std::vector<std::string> argv{m_program};
    argv.insert(argv.end(), args.begin(), args.end());
    const Child child = Spawn(argv);
    Reply reply;
    if (child.pid < 0) return reply;
    char buffer[4096];
    for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      reply.line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(child.output);
    reply.exitCode = Reap(child.pid);
    while (!reply.line.empty() && reply.line.back() == '\n') reply.line.pop_back();
    return reply;
  }

  // One connection per command (the host may be restarted in between): the command as one line,
  // one reply line back; exit code 0 for an OK reply, 1 otherwise.
  Reply RunOnSocket(const std::vector<std::string>& args) const {
    Reply reply{1, {}};
    const char* run = std::getenv("VLM_RUN_DIR");
    const std::string path = std::string(run != nullptr ? run : "") + "/trillo-control";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (run == nullptr || path.size() >= sizeof address.sun_path) return reply;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return reply;
    std::string line;
    for (const auto& word : args) {
      // Every word quoted, with \ and \" inside quotes, as the control grammar reads them.
      line += line.empty() ? "\"" : " \"";
      for (char c : word) {
        if (c == '"' || c == '\\') line += '\\';
        line += c;
      }
      line += '"';
    }
    line += '\n';
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    for (std::size_t done = 0; sent && done < line.size();) {
      const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) sent = false;
      else done += static_cast<std::size_t>(n);
    }
    // The reply comes once the command is done: a wait command takes up to the guard itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2 * kGuardMs);
    std::string answer;
    bool complete = false;
    while (sent && !complete) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd ready{fd, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left));
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) break;
      char buffer[4096];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
      complete = answer.find('\n') != std::string::npos;
    }
    ::close(fd);
    if (!complete) return reply;
    reply.line = answer.substr(0, answer.find('\n'));
    reply.exitCode = reply.line == "OK" || reply.line.rfind("OK ", 0) == 0 ? 0 : 1;
    return reply;
  }

  // A command that must succeed; its detail after "OK ".
  std::string Ok(const std::vector<std::string>& args) const {
    const Reply reply = Run(args);
    std::string command;
    for (const auto& arg : args) command += arg + " ";
    EXPECT_EQ(reply.exitCode, 0) << command << "-> " << reply.line;
    EXPECT_TRUE(reply.line == "OK" || reply.line.rfind("OK ", 0) == 0) << command << "-> " << reply.line;
    return reply.line.size() > 3 ? reply.line.substr(3) : std::string();
  }

  // Waits until the runtime's journal holds `text`.
  bool WaitJournal(const std::string& text) const {
    return Run({"waitjournal", text, std::to_string(kGuardMs)}).exitCode == 0;
  }
  // Waits until the callbacks caused so far have been delivered.
  void Wait() const { Ok({"wait", std::to_string(kGuardMs)}); }

 private:
  std::string m_program;
};

// trillohost loading the plug-ins of one folder.
class Host {
 public:
  // `extra`: further arguments, such as "--load <double>".
  Host(std::string program, std::string pluginFolder, std::vector<std::string> extra = {})
      : m_program(std::move(program)), m_folder(std::move(pluginFolder)), m_extra(std::move(extra)) {}
  ~Host() {
    if (m_child.pid > 0) {
      ::kill(m_child.pid, SIGKILL);
      ::waitpid(m_child.pid, nullptr, 0);
    }
    if (m_child.output >= 0) ::close(m_child.output);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Starts it and waits for its "ready" line.
  bool Start() {
    std::vector<std::string> args{m_program, "--plugins", m_folder};
    args.insert(args.end(), m_extra.begin(), m_extra.end());
    m_child = Spawn(args);
    if (m_child.pid < 0) return false;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (seen.find("ready\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd fd{m_child.output, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(m_child.output, buffer, sizeof buffer);
      if (n <= 0) return false;  // the host ended before it was ready
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // SIGTERM; the exit code.
  int Stop() {
    if (m_child.pid <= 0) return -1;
    ::kill(m_child.pid, SIGTERM);
    const int code = Reap(m_child.pid);
    m_child.pid = -1;
    return code;
  }

 private:
  std::string m_program;
  std::string m_folder;
  std::vector<std::string> m_extra;
  Child m_child;
};

}  // namespace TrilloSim::Testing
