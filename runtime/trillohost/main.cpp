// trillohost: the headless host of the simulated Trillo runtime. It initialises the runtime,
// loads the plug-ins of the folders it is given and runs them (the REST service among them)
// without the desktop window, until SIGTERM or SIGINT; then it shuts everything down in order.
//
//   trillohost [--plugins <folder>]... [--load <library>]...
//
// --load loads a double (an in-process COM server, a telephony provider, ...) into the host once
// the runtime runs, before the plug-ins; it stays until the runtime has shut down. Doubles add
// their own control commands (trillo_sim/HostCommands.h). Prints "ready" on a line of its own once
// the plug-ins are loaded. Exit code 0 after a clean shutdown, 1 when the runtime cannot be
// started, its control socket cannot be served (another runtime of this user serves it, say: the
// reason goes to stderr) or a double cannot be loaded, 2 on a usage error.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "platform/Text.h"
#include "trillo/Exports.h"
#include "trillo_sim/Host.h"

namespace {

void Usage() {
  std::cerr << "usage: trillohost [--plugins <folder>]... [--load <library>]...\n";
}

void Log(int level, const std::string& text) {
  const LogCallback sink = Velmora::GetLogger();
  sink(level, text.c_str(), "trillohost::main", Velmora::kLogExtra);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> folders;
  std::vector<std::string> doubles;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--plugins" && i + 1 < argc) {
      const std::string folder = argv[++i];
      struct stat info {};
      if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::cerr << "trillohost: the plug-in folder " << folder << " does not exist or is not a folder\n";
        return 2;
      }
      folders.push_back(folder);
    } else if (arg == "--load" && i + 1 < argc) {
      doubles.push_back(argv[++i]);
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else {
      std::cerr << "trillohost: unknown argument " << arg << "\n";
      Usage();
      return 2;
    }
  }

  // The stop signals are taken from a signalfd on this thread; every thread the runtime starts
  // inherits the blocked mask, so no handler ever runs inside runtime code.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::cerr << "trillohost: cannot block the stop signals\n";
    return 1;
  }
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::cerr << "trillohost: cannot wait for signals: " << std::strerror(errno) << "\n";
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  InitLogger(0, 0, 0, 0, 1);
  Velmora::SetLogger(getLogWriterProxy());
  Log(Velmora::kLogInfo, "trillohost starting");
  SetPivraRunningMode();
  InitTrilloRuntime();
  InitTrilloSupportModules();

  const auto fail = [](const std::string& text) {
    std::cerr << "trillohost: " << text << "\n";
    Log(Velmora::kLogError, text);
    ShutDownTrilloRuntime();
    StopLogger();
    return 1;
  };
  ISessionManagerInt* host = nullptr;
  if (getSessionManagerInt(&host) != 0 || host == nullptr) return fail("the runtime did not start");
  // Running without the socket would leave trilloctl talking to whichever runtime serves it.
  const std::string socketProblem = TrilloSim::ControlSocketProblem();
  if (!socketProblem.empty()) return fail("the control socket cannot be served: " + socketProblem);
  TrilloSim::LoadedDoubles loaded;
  for (const auto& library : doubles) {
    std::string error;
    // Unloaded after the runtime's shutdown, when `loaded` goes.
    if (!loaded.Load(library, &error)) return fail(error);
    Log(Velmora::kLogInfo, "loaded the double " + library);
  }
  std::vector<std::u16string> pluginFolders;
  for (const auto& folder : folders) pluginFolders.push_back(Velmora::Platform::ToUtf16(folder));
  if (!pluginFolders.empty()) {
    const int answer = host->loadPlugins(pluginFolders);
    if (answer != 0) Log(Velmora::kLogWarning, "loadPlugins answered " + std::to_string(answer));
  }

  std::cout << "ready" << std::endl;
  Log(Velmora::kLogInfo, "trillohost ready");

  int stopSignal = 0;
  for (;;) {
    signalfd_siginfo info{};
    const ssize_t n = ::read(signalFd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) {
      stopSignal = static_cast<int>(info.ssi_signo);
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    Log(Velmora::kLogError, std::string("waiting for a signal failed: ") + std::strerror(errno));
    break;
  }
  ::close(signalFd);

  Log(Velmora::kLogInfo, "trillohost stopping on signal " + std::to_string(stopSignal));
  // The runtime's shutdown ends the plug-ins first (exit, then releasePlugin), then its own parts.
  ShutDownTrilloRuntime();
  loaded.UnloadAll();
  Log(Velmora::kLogInfo, "trillohost stopped");
  StopLogger();
  return 0;
}
