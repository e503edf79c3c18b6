/*
 * Starts, opens, watches, ends and lists Linux processes. The starting and opening functions end
 * in a ProcessHandle, which holds a pid, a pidfd where the kernel gives one, and whether the
 * process is our child. A child's exit status can be collected from the kernel just once, so the
 * handle collects it with waitpid under its mutex and remembers it; of other processes it learns
 * only that they ended. Waiting polls the pidfd or, without one, looks at the pid every few
 * milliseconds. Failed starts return null with the reason in errno. The listing stands apart and
 * reads /proc.
 */
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Clock.h"
#include "platform/Sessions.h"
#include "platform/Text.h"

extern char** environ;

namespace Velmora::Platform {

struct ProcessAccess {
  // The handle takes over pidfd and closes it in its destructor. A pidfd of -1 is accepted and
  // makes the handle work by pid instead.
  static std::unique_ptr<ProcessHandle> Make(pid_t pid, int pidfd, bool child) {
    return std::unique_ptr<ProcessHandle>(new ProcessHandle(pid, pidfd, child));
  }
};

namespace {

// Gives -1 with errno set on failure, ENOSYS where the kernel lacks the call. The kernel marks the
// new descriptor close-on-exec by itself.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137, one ended by
// SIGTERM (15) gives 143.
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The entries point into path and arguments, so both must stay alive and unchanged until the exec.
// Two arguments give four entries: the path, the two and the closing null that exec needs.
std::vector<char*> ArgumentVector(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reads to the end instead of asking for the size first, as files in /proc report a size of 0. A
// file that cannot be opened gives an empty string.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

pid_t ParentOf(pid_t pid) {
  // /proc/<pid>/stat: "pid (comm) state ppid ..."; comm may hold blanks and ")".
  const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  // The last ")" is the one that closes comm: "42 (a) b) S 7" leaves " S 7", so the parent is 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long parent = -1;
  rest >> state >> parent;
  return static_cast<pid_t>(parent);
}

// In a child between fork and exec: only async-signal-safe calls.
void ResetSignals() {
  // A signal that is ignored or blocked stays so across exec, and the new program would never see
  // it without this reset.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    // These two cannot be changed. The result is ignored because the C library refuses the signal
    // numbers it keeps for itself.
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Sends errno to the parent, which waits at the other end of the pipe in StartProcessAsUser. errno
// is saved first because write can change it. _exit is used since exit would run the parent's exit
// handlers and flush its copied buffers a second time.
[[noreturn]] void FailChild(int reportFd) {
  const int error = errno;
  while (write(reportFd, &error, sizeof(error)) < 0 && errno == EINTR) {
  }
  _exit(127);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ProcessHandle

ProcessHandle::~ProcessHandle() {
  // A child that has ended is collected here. One that still runs is left to a detached thread, so
  // the destructor does not block and no zombie remains; the thread gets a copy of the pid because
  // the handle is gone by then.
  if (child_ && !Reap(false)) {
    try {
      const pid_t pid = pid_;
      std::thread([pid]() {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      // Without a thread the ended child stays a zombie until this process ends: no harm done.
    }
  }
  if (pidfd_ >= 0) close(pidfd_);
}

bool ProcessHandle::Ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

void ProcessHandle::MarkEnded() {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
}

// Returns true once the process is known to have ended. The lock spans waitpid, so two threads
// cannot both try to collect the status. With block set, other users of the mutex wait too;
// WaitFor does that only after the pidfd has reported the end.
bool ProcessHandle::Reap(bool block) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_) return true;
  int status = 0;
  pid_t result;
  do {
    // With WNOHANG a running child gives 0, which falls through to the false at the end.
    result = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) {
    ended_ = true;
    exitCode_ = ExitCodeOf(status);
    return true;
  }
  if (result < 0 && errno == ECHILD) {
    // Someone else collected it (SIGCHLD ignored, or another waiter): ended, code unknown.
    ended_ = true;
    return true;
  }
  return false;
}

// Takes a fresh look without waiting before it answers. waitpid serves only children, so for
// another process WaitFor(0) finds out whether it ended, and exitCode_ keeps its initial value.
std::optional<int> ProcessHandle::ExitCode() {
  if (child_) {
    Reap(false);
  } else {
    WaitFor(0);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ended_) return kStillActive;
  return exitCode_;
}

bool ProcessHandle::IsRunning() {
  const auto code = ExitCode();
  return code && *code == kStillActive;
}

WaitResult ProcessHandle::Wait() { return WaitFor(-1); }

WaitResult ProcessHandle::Wait(std::chrono::milliseconds timeout) {
  // A negative timeout counts as 0, since WaitFor takes negative numbers as "no limit". A longer
  // one than an int can hold is cut to INT_MAX milliseconds, about 24 days.
  const auto ms = std::max<long long>(0, timeout.count());
  return WaitFor(static_cast<int>(std::min<long long>(ms, INT_MAX)));
}

WaitResult ProcessHandle::WaitFor(int timeoutMs) {
  if (Ended()) return WaitResult::Signalled;
  // The end is on the process's clock; each sleep lasts at most until the clock is worth a new look.
  const Clock::time_point end = Clock::Deadline(std::chrono::milliseconds(std::max(timeoutMs, 0)));
  auto passed = [&] { return timeoutMs >= 0 && Clock::now() >= end; };
  // The length of the next sleep, where a negative longest means no cap. It is rounded up and is
  // at least 1 while time is left, so that a rest of 0.4 ms does not become a busy loop. With 20
  // ms of real wait left, slice(5) gives 5 and slice(-1) gives 20.
  auto slice = [&](int longest) -> int {
    if (timeoutMs < 0) return longest;
    const Clock::duration left = end - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const long long ms = std::chrono::ceil<std::chrono::milliseconds>(Clock::RealWait(left)).count();
    const long long bounded = std::max<long long>(1, ms);
    return static_cast<int>(longest < 0 ? bounded : std::min<long long>(bounded, longest));
  };
  if (pidfd_ >= 0) {
    for (;;) {
      // A pidfd becomes readable when its process ends.
      pollfd watch{pidfd_, POLLIN, 0};
      const int ready = poll(&watch, 1, slice(-1));
      if (ready > 0) break;
      if (ready == 0) {
        if (passed()) return WaitResult::TimedOut;
        continue;
      }
      if (errno != EINTR) return WaitResult::Failed;
    }
    // A child must also be collected, or its exit code would be missing and a zombie would stay.
    if (child_) return Reap(true) ? WaitResult::Signalled : WaitResult::Failed;
    MarkEnded();
    return WaitResult::Signalled;
  }
  // Without pidfd (old kernels): look every few milliseconds.
  for (;;) {
    // Signal 0 sends nothing and only checks the pid. Only ESRCH means gone: EPERM comes from a
    // living process of another user.
    if (child_ ? Reap(false) : (kill(pid_, 0) != 0 && errno == ESRCH)) {
      MarkEnded();
      return WaitResult::Signalled;
    }
    if (passed()) return WaitResult::TimedOut;
    // At most 5 ms, so the nanoseconds stay at or below 5000000, well under the second that
    // tv_nsec may hold.
    const int pauseMs = slice(5);
    const timespec pause{0, static_cast<long>(pauseMs) * 1000000L};
    nanosleep(&pause, nullptr);
  }
}

// Returns once the signal is sent, not when the process is gone; Wait tells that. A signal through
// the pidfd cannot reach a later process that was given the same pid.
bool ProcessHandle::Terminate() {
  if (Ended()) return false;
  if (pidfd_ >= 0) return syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0;
  return kill(pid_, SIGKILL) == 0;
}

// ---------------------------------------------------------------------------------------------
// Starting and opening

std::unique_ptr<ProcessHandle> StartProcess(const std::string& path, const std::vector<std::string>& arguments) {
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Nothing of ours is handed on: not our descriptors, signal mask or handlers.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Group 0 makes the child the leader of a new process group, so a Ctrl+C meant for our group
  // does not reach it.
  posix_spawnattr_setpgroup(&attributes, 0);
  // Without its flag, each of the attributes set above is ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv = ArgumentVector(path, arguments);
  pid_t pid = -1;
  const int result = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns its error instead of setting errno, so it is copied there for the caller.
  if (result != 0) {
    errno = result;
    return nullptr;
  }
  return ProcessAccess::Make(pid, PidfdOpen(pid), true);
}

// Forks, and lets the child change its user, session and folder before the exec. The child reports
// through a pipe: a successful exec closes it and the parent reads end of file, while a failed
// step sends its errno.
std::unique_ptr<ProcessHandle> StartProcessAsUser(const SessionUser& user, const std::string& path,
                                                  const std::vector<std::string>& arguments) {
  if (path.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  // Only root can become someone else; starting a program as the current user needs no rights.
  const bool changeUser = user.uid != geteuid();
  if (changeUser && geteuid() != 0) {
    errno = EPERM;
    return nullptr;
  }
  // Everything the child needs is prepared here: after fork only async-signal-safe calls are made.
  std::vector<gid_t> groups(1, user.gid);
  const std::string name = ToUtf8(user.userName);
  if (changeUser && !name.empty()) {
    // getgrouplist takes the room in count and returns the number needed. For a user in 80 groups
    // the first call fails and sets count to 80, and the second fills the enlarged list. If that
    // fails too, only the main group is left.
    int count = 64;
    groups.resize(count);
    if (getgrouplist(name.c_str(), user.gid, groups.data(), &count) < 0) {
      groups.resize(count);
      if (getgrouplist(name.c_str(), user.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(count);
    if (groups.empty()) groups.push_back(user.gid);
  }
  const std::string runtimeFolder = "/run/user/" + std::to_string(user.uid);
  std::vector<std::string> environment{
      "HOME=" + user.homeFolder,
      "USER=" + name,
      "LOGNAME=" + name,
      "SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell),
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtimeFolder,
  };
  if (!user.sessionId.empty()) environment.push_back("XDG_SESSION_ID=" + user.sessionId);
  if (!user.display.empty()) environment.push_back("DISPLAY=" + user.display);
  auto isSocket = [&](const char* name) {
    struct stat entry {};
    return stat((runtimeFolder + "/" + name).c_str(), &entry) == 0 && S_ISSOCK(entry.st_mode);
  };
  if (isSocket("bus")) environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeFolder + "/bus");
  // A Wayland compositor of the session listens in the runtime folder.
  if (isSocket("wayland-0")) environment.push_back("WAYLAND_DISPLAY=wayland-0");
  // These pointers lead into the strings of environment, which must not change from here on.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv = ArgumentVector(path, arguments);
  const char* home = user.homeFolder.empty() ? "/" : user.homeFolder.c_str();

  int report[2];
  // O_CLOEXEC is what makes success visible: exec closes the child's end without writing to it.
  if (pipe2(report, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = fork();
  if (pid < 0) {
    close(report[0]);
    close(report[1]);
    return nullptr;
  }
  if (pid == 0) {
    ResetSignals();
    // Leaves our session and its controlling terminal.
    setsid();
    if (changeUser) {
      // The order counts: after setuid the child no longer has the right to change its groups.
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) {
        FailChild(report[1]);
      }
      if (getuid() != user.uid || geteuid() != user.uid || getegid() != user.gid) {
        errno = EPERM;
        FailChild(report[1]);
      }
    }
    if (chdir(home) != 0 && chdir("/") != 0) FailChild(report[1]);
    // Only 0, 1, 2 and the report pipe (closed by exec) go on.
    if (report[1] > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(report[1] - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(report[1] + 1), ~0u, 0u);
    execve(path.c_str(), argv.data(), envp.data());
    FailChild(report[1]);
  }
  // Our copy of the write end must go first, or the read below would never reach end of file.
  close(report[1]);
  int childError = 0;
  ssize_t got;
  do {
    got = read(report[0], &childError, sizeof(childError));
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got > 0) {
    // No handle is made for a failed child, so it is collected here.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    errno = childError;
    return nullptr;
  }
  return ProcessAccess::Make(pid, PidfdOpen(pid), true);
}

std::unique_ptr<ProcessHandle> OpenProcess(pid_t pid) {
  // Zero and negative numbers would address process groups in kill.
  if (pid <= 0) {
    errno = ESRCH;
    return nullptr;
  }
  const int pidfd = PidfdOpen(pid);
  // Without the pidfd call, the process must at least accept signal 0 from us.
  if (pidfd < 0 && (errno != ENOSYS || kill(pid, 0) != 0)) return nullptr;
  // Being the parent decides whether waitpid can later deliver the exit code.
  return ProcessAccess::Make(pid, pidfd, ParentOf(pid) == getpid());
}

// ---------------------------------------------------------------------------------------------
// Listing

namespace {

// Takes the last part of the exe link, so "/usr/bin/tool (deleted)", the form for a program file
// that was removed, gives "tool". Where the link cannot be read, as for kernel threads, comm
// serves instead, which the kernel cuts to 15 characters.
std::string ProgramName(const std::string& folder) {
  char target[PATH_MAX];
  const ssize_t length = readlink((folder + "/exe").c_str(), target, sizeof(target) - 1);
  if (length > 0) {
    std::string path(target, static_cast<std::size_t>(length));
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
      path.resize(path.size() - kDeleted.size());
    }
    return path.substr(path.find_last_of('/') + 1);
  }
  std::string command = ReadSmallFile(folder + "/comm");
  while (!command.empty() && command.back() == '\n') command.pop_back();
  return command;
}

bool RealUid(const std::string& folder, uid_t& uid) {
  std::istringstream status(ReadSmallFile(folder + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") == 0) {
      // The line lists the real, effective, saved and file system ids in this order; the first is
      // taken.
      std::istringstream values(line.substr(4));
      unsigned long real = 0;
      if (!(values >> real)) return false;
      uid = static_cast<uid_t>(real);
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<ProcessInfo> ListProcesses() {
  std::vector<ProcessInfo> processes;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long id = std::strtol(entry->d_name, &end, 10);
    // Keeps the folders named by a whole number: "self" converts to 0 and is skipped.
    if (id <= 0 || end == nullptr || *end != '\0') continue;
    const std::string folder = std::string("/proc/") + entry->d_name;
    ProcessInfo info;
    info.id = static_cast<pid_t>(id);
    // A process that ended while we looked has no status any more: leave it out.
    if (!RealUid(folder, info.uid)) continue;
    info.name = ToUtf16(ProgramName(folder));
    processes.push_back(std::move(info));
  }
  closedir(proc);
  std::sort(processes.begin(), processes.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.id < b.id; });
  return processes;
}

}  // namespace Velmora::Platform
