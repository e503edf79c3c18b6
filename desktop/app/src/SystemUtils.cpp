#include "app/SystemUtils.h"

#include <cerrno>
#include <sstream>
#include <thread>

#include "RegistryText.h"
#include "foundation/FileNames.h"
#include "foundation/Log.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "platform/Text.h"

namespace Velmora::SystemUtils {

bool WinProcess::isRunning() { return getExitCode() == Platform::ProcessHandle::kStillActive; }

int WinProcess::getExitCode() {
  if (!process) return -1;
  const std::optional<int> code = process->ExitCode();
  return code ? *code : -1;
}

Process* StartProcess(const std::string& programPath, const std::vector<std::string>& arguments) {
  std::unique_ptr<Platform::ProcessHandle> process = Platform::StartProcess(programPath, arguments);
  if (!process) return nullptr;
  return new WinProcess(std::move(process));
}

}  // namespace Velmora::SystemUtils

namespace Velmora::ProcessUtilities {

std::u16string CutProcessName(const std::u16string& name) { return name.substr(0, name.find(u'.')); }

std::map<pid_t, std::u16string> GetRunningProcesses() {
  std::map<pid_t, std::u16string> processes;
  const std::vector<Platform::ProcessInfo> found = Platform::ListProcesses();
  // The list always holds this process: an empty one means the process table could not be read.
  if (found.empty()) {
    std::ostringstream text;
    text << "WTSEnumerateProcess failed, error code: " << errno;
    LogStreamError(text, "Velmora::ProcessUtilities::GetRunningProcesses", kLogExtra);
    return processes;
  }
  for (const auto& process : found) processes[process.id] = CutProcessName(process.name);
  return processes;
}

std::map<pid_t, std::u16string> GetRunningProcessesByName(const std::vector<std::u16string>& names) {
  std::map<pid_t, std::u16string> matching;
  for (const auto& [id, name] : GetRunningProcesses()) {
    for (const auto& wanted : names) {
      if (name == wanted) {
        matching[id] = name;
        break;
      }
    }
  }
  return matching;
}

}  // namespace Velmora::ProcessUtilities

bool LaunchProcessInActiveSession(const std::vector<std::string>& commandLine) {
  if (commandLine.empty() || commandLine.front().empty()) return false;
  const std::optional<Velmora::Platform::SessionUser> user =
      Velmora::Platform::GetConsoleSessionProvider()->ActiveSessionUser();
  if (!user) return false;
  const std::vector<std::string> arguments(commandLine.begin() + 1, commandLine.end());
  // The new process runs on by itself; its handle is not kept.
  return Velmora::Platform::StartProcessAsUser(*user, commandLine.front(), arguments) != nullptr;
}

bool GetActiveSessionUserName(std::u16string& userName) {
  const std::optional<Velmora::Platform::SessionUser> user =
      Velmora::Platform::GetConsoleSessionProvider()->ActiveSessionUser();
  if (!user || user->userName.empty()) return false;
  userName = user->userName;
  return true;
}

namespace {

// The size of the buffer a companion application's value is read into.
constexpr std::size_t kValueBufferBytes = 2048;

// An unreadable value reads as empty text.
std::u16string ReadValueText(const Velmora::Platform::RegistryKey& key, const std::u16string& name) {
  return ReadRegistryText(key, name, kValueBufferBytes).value_or(std::u16string());
}

}  // namespace

std::vector<CompanionApp> ReadCompanionApps(std::uint32_t accessMask) {
  using namespace Velmora::Platform;
  std::vector<CompanionApp> apps;
  RegistryKey appsKey;
  if (appsKey.Open(HKEY_LOCAL_MACHINE, Velmora::kCompanionAppsKey, accessMask) != RegistryStatus::Ok) return apps;
  std::vector<std::u16string> names;
  if (appsKey.EnumSubKeys(names) != RegistryStatus::Ok) return apps;
  for (const auto& name : names) {
    RegistryKey appKey;
    if (appKey.Open(HKEY_LOCAL_MACHINE, Velmora::kCompanionAppsKey + name, accessMask) != RegistryStatus::Ok) continue;
    CompanionApp app;
    app.enabled = true;
    app.name = name;
    app.id = ReadValueText(appKey, Velmora::kCompanionAppIdValue);
    app.path = ReadValueText(appKey, Velmora::kCompanionAppPathValue);
    apps.push_back(std::move(app));
  }
  return apps;
}

namespace Velmora {

AppCloser::AppCloser(std::chrono::milliseconds grace)
    : event(Platform::NamedEvent::CreateOrOpen(Platform::ToUtf16(kCloseCompanionAppsEventName),
                                               Platform::NamedEvent::ResetMode::Automatic)),
      deadline(std::chrono::steady_clock::now() + grace) {
  if (event) event.Set();
}

AppCloser::~AppCloser() { Close(); }

void AppCloser::Wait() { std::this_thread::sleep_until(deadline); }

void AppCloser::Close() {
  if (!event) return;
  event.Reset();
  event.Close();
}

}  // namespace Velmora
