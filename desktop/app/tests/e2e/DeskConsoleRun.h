// The built DeskConsole as separate processes, each test with folders of its own. DeskConsole runs
// under a name of its own per test (a hard link), and is told that name, so that closing "other
// running instances" never reaches a DeskConsole of another test running at the same time.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HostProcess.h"
#include "TestFolders.h"

extern char** environ;

namespace DeskConsoleTesting {

class DeskConsoleRun : public ::testing::Test {
 protected:
  DeskConsoleRun() {
    static std::atomic<int> counter{0};
    programName = "DeskConsole" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    program = folders.root + "/bin/" + programName;
    std::error_code error;
    std::filesystem::create_hard_link(VLM_DESKCONSOLE, program, error);
    if (error) std::filesystem::copy_file(VLM_DESKCONSOLE, program, error);
    if (error) ADD_FAILURE() << "cannot place the program: " << error.message();
    ::setenv("VLM_DESKCONSOLE_PROCESS_NAME", programName.c_str(), 1);
  }

  ~DeskConsoleRun() override {
    for (const pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  struct User {
    uid_t uid;
    gid_t gid;
  };

  // Starts DeskConsole with the arguments; `environment` holds "NAME=value" entries that replace
  // or add to the test's own environment.
  pid_t Start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
              std::optional<User> user = std::nullopt) {
    return StartProgram(program, arguments, environment, user);
  }
  // The same with another copy of the program.
  pid_t StartProgram(const std::string& path, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment = {}, std::optional<User> user = std::nullopt) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t pid = Spawn(argv, MergedEnvironment(environment), user);
    if (pid > 0) running_.insert(pid);
    return pid;
  }

  // The exit code; 128 + the signal when a signal ended it; -1 when it had to be killed.
  int WaitExit(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        running_.erase(pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (done < 0 || std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        running_.erase(pid);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  static bool StillRunning(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
  }

  std::string DataHome() const { return folders.root + "/local"; }
  static std::string LogOf(const std::string& dataHome) { return ReadFile(dataHome + "/Velmora/logs/Trillo.log"); }
  std::string Log() const { return LogOf(DataHome()); }

  // Lines of `log` that contain `text`.
  static int Count(const std::string& log, const std::string& text) {
    int count = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }

  // Waits until the log of `dataHome` holds `count` lines with `text`.
  static bool WaitForLog(const std::string& text, int count, const std::string& dataHome) {
    return Eventually([&] { return Count(LogOf(dataHome), text) >= count; });
  }
  bool WaitForLog(const std::string& text, int count = 1) const { return WaitForLog(text, count, DataHome()); }

  // DeskConsole listens for close requests and is inside its message loop.
  bool WaitUntilReady(const std::string& dataHome) { return WaitForLog("Waiting for the close event", 1, dataHome); }
  bool WaitUntilReady() { return WaitUntilReady(DataHome()); }

  // What DeskConsole asked of the simulated runtime, in order.
  static std::vector<std::string> JournalOf(const std::string& log) {
    static const std::string kMark = "journal: ";
    std::vector<std::string> journal;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(kMark);
      if (at != std::string::npos) journal.push_back(line.substr(at + kMark.size()));
    }
    return journal;
  }

  // One control command against the runtime inside DeskConsole, on its control socket as trilloctl
  // sends it; trilloctl's exit code. (A trilloctl start per command costs a sanitized process start
  // and leak check; trilloctl's own tests and the main job's tour run the program.)
  static int Ctl(const std::vector<std::string>& arguments) {
    return TrilloSim::Testing::Ctl().Run(arguments).exitCode;
  }

  TestFolders folders;
  std::string programName;
  std::string program;

 private:
  static std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
    std::vector<std::string> merged;
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::set<std::string> replaced;
    for (const auto& entry : overrides) replaced.insert(nameOf(entry));
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (replaced.count(nameOf(*entry)) == 0) merged.emplace_back(*entry);
    }
    merged.insert(merged.end(), overrides.begin(), overrides.end());
    return merged;
  }

  static pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                     std::optional<User> user) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    if (!user) {
      pid_t pid = -1;
      return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) == 0 ? pid : -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) _exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  std::set<pid_t> running_;
};

}  // namespace DeskConsoleTesting
