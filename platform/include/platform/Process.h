// Processes: start, open, list, wait for and terminate them, in place of CreateProcessA,
// CreateProcessAsUserW, OpenProcess, WTSEnumerateProcessesW, GetExitCodeProcess,
// WaitForSingleObject on a process and TerminateProcess.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/KernelObjects.h"

namespace Velmora::Platform {

struct SessionUser;

// A process this program started or opened, in place of a process HANDLE.
class ProcessHandle {
 public:
  // The exit code that GetExitCodeProcess reports for a process that still runs.
  static constexpr int kStillActive = 259;

  // A child of ours that is still running when the handle goes is reaped once it ends, so that
  // it never stays behind as a zombie; the process itself goes on running.
  ~ProcessHandle();
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  pid_t Id() const { return pid_; }
  bool IsChild() const { return child_; }

  // kStillActive while the process runs; once it ended, its exit code (128 + the signal number
  // when a signal ended it) for a child of ours; nullopt when it cannot be read (an ended
  // process that is not our child).
  std::optional<int> ExitCode();
  bool IsRunning();

  // Signalled once the process has ended.
  WaitResult Wait();
  WaitResult Wait(std::chrono::milliseconds timeout);

  // Kills the process (SIGKILL): it ends without running any of its own code.
  bool Terminate();

 private:
  friend struct ProcessAccess;
  ProcessHandle(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
  WaitResult WaitFor(int timeoutMs);
  bool Reap(bool block);
  bool Ended() const;
  void MarkEnded();

  pid_t pid_;
  int pidfd_;
  bool child_;
  // The handle may be asked from several threads at once.
  mutable std::mutex mutex_;
  bool ended_ = false;
  std::optional<int> exitCode_;
};

// Starts `path` with `arguments` (argv[0] is the path; no shell, no search in PATH) in a new
// process group, with this process's environment and folder; no file descriptor but 0, 1 and 2
// is passed on. Null when it cannot be started (errno tells why).
std::unique_ptr<ProcessHandle> StartProcess(const std::string& path, const std::vector<std::string>& arguments);

// Starts `path` as `user` (its user id, group and supplementary groups) in its session, with a
// login environment (HOME, USER, LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR, XDG_SESSION_ID, DISPLAY,
// WAYLAND_DISPLAY and the session bus when known) and the home folder as current folder. Needs
// root unless `user` is the effective user. Null on failure.
std::unique_ptr<ProcessHandle> StartProcessAsUser(const SessionUser& user, const std::string& path,
                                                  const std::vector<std::string>& arguments);

// A running process by id (OpenProcess with synchronise and terminate rights); null when there is
// none.
std::unique_ptr<ProcessHandle> OpenProcess(pid_t pid);

struct ProcessInfo {
  pid_t id = 0;
  uid_t uid = 0;  // the real user
  // The file name of the process's program (the base name of /proc/<id>/exe), or, where that
  // cannot be read (another user's process, a kernel thread), its command name (/proc/<id>/comm,
  // at most 15 bytes). Not cut at any ".".
  std::u16string name;
};

// Every process of the machine, in ascending order of id.
std::vector<ProcessInfo> ListProcesses();

}  // namespace Velmora::Platform
