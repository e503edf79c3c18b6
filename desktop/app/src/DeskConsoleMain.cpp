/*
 * Runs the desktop program from its command line to its exit code. DeskConsoleMain stores the
 * checked switches, hands over to the console user's session or to an instance already running,
 * and carries out updates asked for by switch. It then starts the runtime, the browser and the
 * window and stays in the message loop. After the loop the order is fixed: whatever calls into the
 * runtime stops first, then the runtime shuts down, then the browser engine, and only then is the
 * end announced.
 */
#include "app/DeskConsoleMain.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "RegistryText.h"
#include "RuntimeObjects.h"
#include "app/CompanionApps.h"
#include "app/ConsoleSessionTestHook.h"
#include "app/CrashHandler.h"
#include "app/DeskConsoleSettings.h"
#include "app/DesktopUi.h"
#include "app/HeadlessUi.h"
#include "app/MainWindow.h"
#include "app/MenuHandler.h"
#include "app/PageControlTestHook.h"
#include "app/ProcessMemory.h"
#include "app/ProgramObjects.h"
#include "app/SessionEndGuard.h"
#include "app/SingleInstance.h"
#include "app/StartupHandler.h"
#include "app/SystemUtils.h"
#include "browser/ClientHandler.h"
#include "foundation/FileNames.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "foundation/Strings.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "platform/Text.h"
#include "platform/WindowMessages.h"
#include "trillo_sim/Host.h"

using Velmora::Platform::CommandLine;
using Velmora::Platform::ToUtf16;
using Velmora::Platform::ToUtf8;

namespace {

constexpr std::size_t kEnvironmentBufferBytes = 131072;
constexpr const char kCacheFolder[] = "/Velmora/Trillo3G/CEFCache";

// What CheckCommandLine demands of a switch's value.
enum class SwitchForm {
  Flag,           // no value
  Value,          // a value that must not be empty
  OptionalValue,  // any value, also none
  Locale,         // a locale name
};

const std::map<std::u16string, SwitchForm>& KnownSwitches() {
  static const std::map<std::u16string, SwitchForm> switches = {
      {u"archive", SwitchForm::Value},       {u"logdfu", SwitchForm::OptionalValue},
      {u"scheduled", SwitchForm::Flag},      {u"exitonfinish", SwitchForm::Flag},
      {u"installevent", SwitchForm::Flag},   {u"min", SwitchForm::Flag},
      {u"setfocus", SwitchForm::Flag},       {u"language", SwitchForm::Locale},
  };
  return switches;
}

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }
bool IsAsciiAlnum(char16_t c) { return IsAsciiLetter(c) || (c >= u'0' && c <= u'9'); }

// A language tag such as "en", "en-US", "zh-Hant-TW" or "pt_BR": 2 or 3 letters, then parts of
// 1 to 8 letters or digits after "-" or "_".
bool IsLocaleName(const std::u16string& text) {
  if (text.size() > 35) return false;
  std::size_t at = 0;
  while (at < text.size() && IsAsciiLetter(text[at])) ++at;
  // Counts the leading letters: "en" gives 2 and passes, "english" gives 7 and is refused.
  if (at < 2 || at > 3) return false;
  while (at < text.size()) {
    if (text[at] != u'-' && text[at] != u'_') return false;
    const std::size_t start = ++at;
    while (at < text.size() && IsAsciiAlnum(text[at])) ++at;
    // An empty part is refused too: in "en-" the part starts at 3, where the text ends.
    if (at == start || at - start > 8) return false;
  }
  return true;
}

// A name from the command line as it may appear in the log: short.
std::string ForLog(const std::u16string& text) {
  constexpr std::size_t kLongest = 64;
  const std::string utf8 = ToUtf8(text);
  // Cut by bytes of UTF-8, not by characters; the dots are added only when something was cut off.
  const std::string_view cut = Velmora::Platform::Utf8Prefix(utf8, kLongest);
  return std::string(cut) + (cut.size() < utf8.size() ? "..." : "");
}

}  // namespace

// Installs firmware from the package named by the archive switch. It brings up the update modules
// and shuts the runtime down again itself, also when there is no updater, so the caller can start
// the full runtime afterwards.
static void RunArchiveUpdate(const CommandLine& commandLine) {
  InitTrilloUpdateModules();
  if (ISilentUpdater* updater = Obtain(&getSilentUpdater)) {
    const std::string archivePath = ToUtf8(commandLine.GetSwitchValue(u"archive"));
    std::string logPath;
    // Three cases: without the switch the log path stays empty, a bare --logdfu logs to the
    // archive's own path, and --logdfu=/tmp/update.log names the log.
    if (commandLine.HasSwitch(u"logdfu")) {
      logPath = ToUtf8(commandLine.GetSwitchValue(u"logdfu"));
      if (logPath.empty()) logPath = archivePath;
    }
    updater->setLogPath(logPath.c_str());
    updater->setArchivePath(archivePath.c_str());
    const int result = updater->run();
    VLM_LOG_INFO("Firmware update from the package finished, result " << result);
  }
  ShutDownTrilloRuntime();
}

static void RunScheduledUpdate() {
  InitTrilloUpdateModules();
  if (ISilentUpdater* updater = Obtain(&getSilentUpdater)) {
    // Null for both paths, where the package run passes strings: a scheduled run has no package of
    // its own to name.
    updater->setLogPath(nullptr);
    updater->setArchivePath(nullptr);
    const int result = updater->run();
    VLM_LOG_INFO("Scheduled update finished, result " << result);
  }
  ShutDownTrilloRuntime();
  Velmora::LogInfo("Finished Scheduled update, continuing...", VLM_FUNC, Velmora::kLogExtra);
}

// The simulated runtime's surroundings, loaded before the plug-ins: the telephony service a user's
// machine has (the simulated provider beside the program, which TAPI softphones' plug-ins reach)
// and the doubles VLM_DESKCONSOLE_LOAD names. False, said on stderr, when the runtime's control
// socket is another process's or a double cannot be loaded: trilloctl would reach the wrong runtime.
static bool HostSimulatedWorld(TrilloSim::LoadedDoubles& doubles) {
  // Reports on stderr as well as in the log, and returns false so that a caller can report and
  // leave in one statement.
  const auto fail = [](const std::string& text) {
    std::cerr << "DeskConsole: " << text << std::endl;
    Velmora::LogError(text.c_str(), VLM_FUNC, Velmora::kLogExtra);
    return false;
  };
  // Checked before the first library is loaded, so a refused start has loaded nothing.
  const std::string socketProblem = TrilloSim::ControlSocketProblem();
  if (!socketProblem.empty()) return fail("the control socket cannot be served: " + socketProblem);
  std::string error;
  const std::string provider = Velmora::Platform::ExecutableFolder() + "/libTapiProvider.so";
  // The provider is optional: missing or failing to load, it only leaves a log entry, while a
  // double that fails to load below ends the start.
  if (::access(provider.c_str(), F_OK) != 0) {
    VLM_LOG_WARNING("No telephony provider at " << provider << ": softphones on TAPI lines are not seen");
  } else if (!doubles.Load(provider, &error)) {
    VLM_LOG_ERROR("The telephony provider was not loaded: " << error);
  }
  for (const std::string& library : Settings().doubles) {
    // The program works in its own folder: a relative path would name another file.
    if (library.front() != '/') return fail("VLM_DESKCONSOLE_LOAD takes absolute paths, not " + library);
    if (!doubles.Load(library, &error)) return fail(error);
    VLM_LOG_INFO("Loaded " << library);
  }
  return true;
}

// SIGTERM and SIGINT (logout, shutdown, a service manager) end the program in order, as the close
// event does.
static void OnStopSignal(int signal) {
  // Runs from the message queue and not inside the signal handler itself, so it may log and use
  // ordinary program calls.
  VLM_LOG_INFO("Stop requested by signal " << signal);
  MenuHandler::OnQuit();
}

// Reads a machine-wide variable from the 64-bit registry view. On failure it returns false and
// leaves the caller's value as it was.
bool GetSystemEnvironmentVariable(const std::u16string& name, std::u16string& value) {
  VLM_TRACE_SCOPE();
  Velmora::Platform::RegistryKey key;
  if (key.Open(Velmora::Platform::HKEY_LOCAL_MACHINE, Velmora::kMachineEnvironmentKey,
               Velmora::Platform::KEY_READ | Velmora::Platform::KEY_WOW64_64KEY) != Velmora::Platform::RegistryStatus::Ok) {
    return false;
  }
  const std::optional<std::u16string> text = ReadRegistryText(key, name, kEnvironmentBufferBytes);
  if (!text) return false;
  value = *text;
  return true;
}

// Copies only known switches whose value fits their form; the rest is logged and dropped, and the
// program still starts. "--min=1" is dropped because a flag takes no value, and "--archive"
// without a value is dropped too, so later code that finds the archive switch can count on a path.
CommandLine CheckCommandLine(const CommandLine& given) {
  CommandLine kept;
  kept.SetProgram(given.GetProgram());
  for (const auto& [name, value] : given.GetSwitches()) {
    const auto known = KnownSwitches().find(name);
    const char* problem = nullptr;
    if (known == KnownSwitches().end()) {
      problem = "unknown switch";
    } else if (known->second == SwitchForm::Flag && !value.empty()) {
      problem = "it takes no value";
    } else if (known->second == SwitchForm::Value && value.empty()) {
      problem = "it needs a value";
    } else if (known->second == SwitchForm::Locale && !IsLocaleName(value)) {
      problem = "not a language name";
    }
    if (problem != nullptr) {
      VLM_LOG_WARNING("Ignoring command-line switch --" << ForLog(name) << ": " << problem);
      continue;
    }
    kept.AppendSwitchWithValue(name, value);
  }
  // No plain argument is carried over, so the result holds switches only.
  for (const auto& argument : given.GetArguments()) {
    VLM_LOG_WARNING("Ignoring command-line argument " << ForLog(argument));
  }
  return kept;
}

// Stores the checked line as a shared constant object; the raw one ends with this call. It must
// run before GetCommandLineObject is relied on.
void InitCommandLine(int argc, const char* const* argv) {
  CommandLine given;
  given.InitFromArgv(argc, argv);
  SetCommandLineObject(std::make_shared<const CommandLine>(CheckCommandLine(given)));
}

// Turns a C library locale name into a language tag by cutting the encoding and modifier and
// joining the parts with a hyphen: "de_DE.UTF-8" becomes "de-DE" and "sr_RS@latin" becomes
// "sr-RS". "C.UTF-8" is cut to "C" and, like an empty name, gives "en-US".
std::string UiLanguageFromLocale(const std::string& locale) {
  const std::string name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return "en-US";
  const std::size_t separator = name.find('_');
  std::string language = Velmora::ToAsciiString(ToUtf16(name.substr(0, separator)));
  if (separator != std::string::npos) language += "-" + Velmora::ToAsciiString(ToUtf16(name.substr(separator + 1)));
  return language;
}

void InitUiLanguage() {
  const auto commandLine = GetCommandLineObject();
  if (!commandLine) return;
  // The switch outranks the environment; its value has already passed IsLocaleName.
  if (commandLine->HasSwitch(u"language")) {
    SetUiLanguage(ToUtf8(commandLine->GetSwitchValue(u"language")));
    return;
  }
  // The user's locale for messages, as the C library chooses it.
  std::string locale;
  // The first variable that is not empty wins, and an empty one counts as unset: with LC_ALL=""
  // and LANG=de_DE.UTF-8 the result is "de-DE".
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      locale = value;
      break;
    }
  }
  SetUiLanguage(UiLanguageFromLocale(locale));
}

// Rebuilds the command line as separate elements, so a value with spaces stays in one piece. A
// start with min and language de-DE gives the program path, "--min" and "--language=de-DE", in the
// order the switch collection yields them. Plain arguments need no handling, because
// CheckCommandLine keeps none.
std::vector<std::string> BuildRelaunchCommandLine(const std::string& executablePath, const CommandLine& commandLine) {
  std::vector<std::string> elements{executablePath};
  for (const auto& [name, value] : commandLine.GetSwitches()) {
    std::string element = "--" + ToUtf8(name);
    if (!value.empty()) element += "=" + ToUtf8(value);
    elements.push_back(std::move(element));
  }
  return elements;
}

int DeskConsoleMain(int argc, char** argv) {
  LimitMallocArenas();
  LimitPageScriptEngine();
  InitLogger(0, 0, 0, 0, 1);
  Velmora::SetLogger(getLogWriterProxy());
  VLM_TRACE_SCOPE();
  Velmora::LogInfo("TRILLO started!", VLM_FUNC, Velmora::kLogExtra);

  CCrashHandler crashHandler;
  crashHandler.installProcessHandlers();
  crashHandler.installThreadHandlers();

  // The main thread's queue; a stop request waits in it until the message loop runs.
  Velmora::Platform::MessageQueue queue;
  queue.WatchStopSignals(&OnStopSignal);
  // Declared after the queue and so destroyed before it: its pipe's event source is attached to
  // the queue's context.
  std::unique_ptr<ConsoleSessionTestHook> sessionTestHook;
  if (Settings().sessionTestControl) sessionTestHook = ConsoleSessionTestHook::Install();

  std::u16string machinePath;
  // Replaces the inherited PATH with the machine's; companion applications started later inherit
  // it. Without the registry value the old PATH stays.
  if (GetSystemEnvironmentVariable(u"Path", machinePath)) setenv("PATH", ToUtf8(machinePath).c_str(), 1);

  InitCommandLine(argc, argv);
  const std::shared_ptr<const CommandLine> commandLine = GetCommandLineObject();

  const std::u16string ownUserName = Velmora::Platform::CurrentUserName();

  // Started outside the console user's session (by a service, say): run there instead.
  if (!commandLine->HasSwitch(u"archive")) {
    std::u16string consoleUserName;
    // When no console user can be found, the program goes on where it is. A package update is
    // exempt and runs in the session it was started in.
    if (GetActiveSessionUserName(consoleUserName) && consoleUserName != ownUserName) {
      VLM_LOG_INFO("Re-launching in the session of " << ToUtf8(consoleUserName));
      LaunchProcessInActiveSession(BuildRelaunchCommandLine(Velmora::Platform::ExecutablePath(), *commandLine));
      return 0;
    }
  }

  // A package update must not run beside another instance. The result 1 means that one survived
  // even termination, so the update is given up.
  if (commandLine->HasSwitch(u"archive") && CloseRunningInstances() == 1) return 0;

  const bool minimised = commandLine->HasSwitch(u"min");
  globalInstanceMutex.try_create();
  sessionInstanceMutex.try_create();
  // Both tests are needed: a mutex this call did not make is not enough by itself, since another
  // process of this user must also be running the program. If the mutex could not be made and no
  // such process exists, the start goes on.
  if (!sessionInstanceMutex.owned() && sessionInstanceMutex.other_instance_running()) {
    Velmora::LogInfo("Another instance runs in this session: handing over", VLM_FUNC, Velmora::kLogExtra);
    // A second start with the min switch leaves the running window as it is.
    if (!minimised) MenuHandler::ShowMainWindow();
    return 0;
  }

  const std::string executableFolder = Velmora::Platform::ExecutableFolder();
  if (executableFolder.empty() || chdir(executableFolder.c_str()) != 0) {
    VLM_LOG_WARNING("Cannot change to the program's folder, errno " << errno);
  }

  const ShowMode showMode = minimised ? ShowMode::Hide : ShowMode::Show;

  if (commandLine->HasSwitch(u"installevent")) {
    SetMetricsRunningMode();
  } else {
    SetPivraRunningMode();
  }

  // Both updates can run in one start, one after the other, each with its own start and shutdown
  // of the runtime. Unless exitonfinish is given, the normal start follows.
  if (commandLine->HasSwitch(u"archive")) RunArchiveUpdate(*commandLine);
  if (commandLine->HasSwitch(u"scheduled")) RunScheduledUpdate();

  if (commandLine->HasSwitch(u"exitonfinish")) return 0;

  InitTrilloRuntime();
  InitTrilloSupportModules();
  // Unloaded when this function returns, after the runtime's shutdown.
  TrilloSim::LoadedDoubles doubles;
  // A start for installer events skips the simulated surroundings altogether, because the left
  // test decides first.
  if (!commandLine->HasSwitch(u"installevent") && !HostSimulatedWorld(doubles)) {
    ShutDownTrilloRuntime();
    StopLogger();
    return 1;
  }
  std::unique_ptr<IStartupHandler> strategy(GetStartupHandler());
  strategy->Start();

  // Installer events are handled between Start and Exit, and the program ends before a browser or
  // window is made.
  if (commandLine->HasSwitch(u"installevent")) {
    strategy->Exit();
    ShutDownTrilloRuntime();
    return 0;
  }

  // The window on the desktop when there is a display, else the same program without one.
  std::shared_ptr<IBrowserHost> browserHost;
  if (OpenDesktopUi()) {
    browserHost = std::make_shared<DesktopBrowserHost>(queue);
  } else {
    browserHost = std::make_shared<HeadlessBrowserHost>(queue);
  }
  SetBrowserHost(browserHost);
  const int processResult = browserHost->ExecuteProcess();
  // Zero or more is the exit code of an engine helper process, which must go no further; a
  // negative value means this is the program itself.
  if (processResult >= 0) return processResult;

  BrowserSettings browserSettings;
  std::string localAppData;
  if (Velmora::GetLocalAppDataFolder(localAppData) != 0) return -1;
  browserSettings.cachePath = localAppData + kCacheFolder;

  InitUiLanguage();
  browserHost->Initialize(browserSettings);
  browserHost->RegisterSchemeHandlers();

  if (!InitInstance(queue, showMode)) return 0;
  // The pipe is opened only once the instance is set up; if that fails, the program runs on
  // without test control.
  if (sessionTestHook && !sessionTestHook->Listen(queue)) {
    Velmora::LogError("The console-session control pipe is not available", VLM_FUNC, Velmora::kLogExtra);
  }
  std::unique_ptr<PageControlTestHook> pageTestHook;
  if (Settings().pageTestControl) {
    pageTestHook = std::make_unique<PageControlTestHook>();
    if (!pageTestHook->Listen(queue)) {
      Velmora::LogError("The page control pipe is not available", VLM_FUNC, Velmora::kLogExtra);
    }
  }

  if (commandLine->HasSwitch(u"setfocus")) BringWindowToForeground(GetMainWindow().get());

  // Shutdown and sleep wait while a firmware update runs, as the end-of-session query is refused.
  auto sessionEndGuard = std::make_unique<SessionEndGuard>(Velmora::Platform::MakeSessionInhibitor(),
                                                           &SessionEndMustWait);
  // Nobody joins this thread, so it may still be waiting when the loop ends;
  // StopCloseTrilloListener then keeps it from acting.
  std::thread(&CloseTrilloListener).detach();
  // Started on a thread of its own so that slow process starts do not hold up the message loop.
  std::future<std::vector<Velmora::SystemUtils::Process*>> companions =
      std::async(std::launch::async, &StartCompanionApps);

  Velmora::LogDebug("CEF going into loop.", VLM_FUNC, Velmora::kLogExtra);
  browserHost->RunMessageLoop();
  Velmora::LogDebug("CEF message loop exited.", VLM_FUNC, Velmora::kLogExtra);

  // From here on the program ends: a late close request has nothing to close.
  StopCloseTrilloListener();
  // Gives back a held inhibitor lock and stops the thread that keeps asking the runtime, which has
  // to happen before the runtime shuts down.
  sessionEndGuard.reset();
  DestroyMainWindow();

  // Waits for the companion starts to finish if the loop ended sooner, so that none is launched
  // after the close request below.
  std::vector<Velmora::SystemUtils::Process*> companionProcesses = companions.get();
  ReleaseCompanionProcesses(companionProcesses);
  // The close request goes out here and the time starts to run, while the strategy and the tray
  // shut down. With a wait of 1000 ms and 400 ms spent on them, Wait sleeps only the remaining 600
  // ms.
  Velmora::AppCloser appCloser(Settings().companionCloseWait);
  strategy->Exit();
  // A reference to the owner itself, so the reset below also empties what TrayMenuOwner returns to
  // others.
  if (std::unique_ptr<ITrayMenu>& tray = TrayMenuOwner()) {
    // A tray initialisation still queued runs first: run after Exit it would follow the runtime
    // again, and the destroyed tray menu would be called back.
    DrainApplicationWorker();
    tray->Exit();
    tray.reset();
  }
  appCloser.Wait();
  Velmora::LogDebug("Calling ShutDownTrilloRuntime", VLM_FUNC, Velmora::kLogExtra);
  ShutDownTrilloRuntime();
  Velmora::LogDebug("Calling CefClearSchemeHandlerFactories", VLM_FUNC, Velmora::kLogExtra);
  browserHost->ClearSchemeHandlerFactories();
  Velmora::LogDebug("Calling CefShutdown", VLM_FUNC, Velmora::kLogExtra);
  browserHost->Shutdown();
  Velmora::LogDebug("Calling _CrtMemDumpAllObjectsSince", VLM_FUNC, Velmora::kLogExtra);
  Velmora::LogDebug("Calling SetCloseCompleteEvent", VLM_FUNC, Velmora::kLogExtra);
  // Set only after the runtime and the browser engine have shut down, so whoever waits for it does
  // not go ahead while they are still in use.
  SetCloseCompleteEvent();
  Velmora::LogDebug("Exiting WinMain", VLM_FUNC, Velmora::kLogExtra);
  Velmora::LogDebug("Close the TRILLO_CONNECTED_APPS_CLOSE signal.", VLM_FUNC, Velmora::kLogExtra);
  // Takes back a request nobody consumed; left set, it could close a companion application that
  // begins to wait later.
  appCloser.Close();
  StopLogger();
  Velmora::LogDebug("Log still running?", VLM_FUNC, Velmora::kLogExtra);

  SetClientHandler(nullptr);
  SetProcessClientHandler(nullptr);
  // The browser host was made with the local queue, so the program-wide reference is dropped
  // before the queue is destroyed on return.
  SetBrowserHost(nullptr);
  return 0;
}
