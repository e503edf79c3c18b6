// Processes the desktop program starts and watches: the companion applications registered by
// installers, the re-launch in the console user's session, the user of that session, the other
// running instances of the program, and the request to the companion applications to close.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ProcessUtilities.h"
#include "platform/KernelObjects.h"
#include "platform/Process.h"

namespace Velmora::SystemUtils {

class SystemObject {};

// A process started by this program. Owned by whoever received it; `release` destroys it (the
// process itself goes on running).
class Process : public SystemObject {
 public:
  virtual Platform::ProcessHandle* getHandle() = 0;
  virtual void release() = 0;
  // True while the process runs (its exit code reads as 259, still active).
  virtual bool isRunning() = 0;
  // The exit code, 259 while it runs, or -1 when it cannot be read.
  virtual int getExitCode() = 0;
  virtual ~Process() = default;
};

class WinProcess : public Process {
 public:
  explicit WinProcess(std::unique_ptr<Platform::ProcessHandle> process) : process(std::move(process)) {}
  Platform::ProcessHandle* getHandle() override { return process.get(); }
  void release() override { delete this; }
  bool isRunning() override;
  int getExitCode() override;

 private:
  std::unique_ptr<Platform::ProcessHandle> process;
};

// Starts the program with the arguments, each handed over as one element (never re-parsed), in a
// new process group with this process's environment and folder. Null when it cannot be started.
// The caller owns the result.
Process* StartProcess(const std::string& programPath, const std::vector<std::string>& arguments);

}  // namespace Velmora::SystemUtils

// Starts the program `commandLine[0]` with the other elements as its arguments as the user of the
// console session, in that session, with the user's login environment and the home folder as
// current folder. False when nobody is logged on at the console or the start fails (starting a
// program as another user needs root).
bool LaunchProcessInActiveSession(const std::vector<std::string>& commandLine);

// One companion application registered under HKEY_LOCAL_MACHINE "Software\Velmora\Apps\".
struct CompanionApp {
  bool enabled = true;
  std::u16string name;  // the registry subkey's name
  std::u16string path;  // value "Path": the program to start
  std::u16string id;    // value "Id"
};

// The companion applications of one registry view (the access mask carries KEY_READ and
// KEY_WOW64_64KEY or KEY_WOW64_32KEY), in enumeration order. Never fails as a whole: unreadable
// subkeys are skipped, an unreadable value reads as empty text.
std::vector<CompanionApp> ReadCompanionApps(std::uint32_t accessMask);

namespace Velmora {

// Asks the companion applications to close: the constructor sets the named event
// "Global\Trillo_Close_Trillo_Apps" (automatic reset, so one waiting application is released)
// and gives them `grace` (1 second) before `Wait` returns.
class AppCloser {
 public:
  static constexpr std::chrono::milliseconds kDefaultGrace{1000};

  explicit AppCloser(std::chrono::milliseconds grace = kDefaultGrace);
  ~AppCloser();
  AppCloser(const AppCloser&) = delete;
  AppCloser& operator=(const AppCloser&) = delete;

  // Sleeps until the deadline; returns at once when it has passed.
  void Wait();
  // Takes back a signal nobody consumed and drops the event.
  void Close();

 private:
  Platform::NamedEvent event;
  std::chrono::steady_clock::time_point deadline;
};

}  // namespace Velmora
