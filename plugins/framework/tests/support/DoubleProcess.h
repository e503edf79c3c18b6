// A double of an outside program (a softphone's automation server) in a process of its own, its
// standard input and output held by the test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "HostHarness.h"

namespace HostTesting {

// A double of an outside program with its standard input and output held by the test: one command
// a line, one reply line each; the program prints "ready" once it serves.
class DoubleProcess {
 public:
  explicit DoubleProcess(const char* program, const std::vector<std::string>& arguments = {}) {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, program, &actions, nullptr, argv.data(), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    m_input = input[1];
    m_output = output[0];
  }
  ~DoubleProcess() {
    if (m_input >= 0) ::close(m_input);
    if (m_pid > 0) TrilloSim::Testing::Reap(m_pid);
    if (m_output >= 0) ::close(m_output);
  }
  DoubleProcess(const DoubleProcess&) = delete;
  DoubleProcess& operator=(const DoubleProcess&) = delete;

  bool Ready() { return m_pid > 0 && ReadLine() == "ready"; }

  // One command and its reply line.
  std::string Send(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(m_input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
    return ReadLine();
  }
  // Asks again until the reply is `reply`.
  bool WaitFor(const std::string& command, const std::string& reply) {
    return HostTesting::WaitUntil([&] { return Send(command) == reply; });
  }

 private:
  std::string ReadLine() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TrilloSim::Testing::kGuardMs);
    for (;;) {
      const auto newline = m_buffer.find('\n');
      if (newline != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return "no reply";
      pollfd fd{m_output, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(m_output, chunk, sizeof chunk);
      if (n <= 0) return "ended";
      m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t m_pid = -1;
  int m_input = -1;
  int m_output = -1;
  std::string m_buffer;
};

}  // namespace HostTesting
