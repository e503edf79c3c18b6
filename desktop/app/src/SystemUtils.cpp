/*
 * Starts and queries processes, reads the registered companion applications from the registry, and
 * keeps a named event signalled for a grace period. Failed platform calls are reported as null,
 * false, -1 or a shorter list, so callers must check what they get.
 */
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

// Gives -1 both without a process and when its code cannot be read, so callers cannot tell the two
// apart.
int WinProcess::getExitCode() {
  if (!process) return -1;
  const std::optional<int> code = process->ExitCode();
  return code ? *code : -1;
}

// The caller owns the returned object and must delete it.
Process* StartProcess(const std::string& programPath, const std::vector<std::string>& arguments) {
  std::unique_ptr<Platform::ProcessHandle> process = Platform::StartProcess(programPath, arguments);
  if (!process) return nullptr;
  return new WinProcess(std::move(process));
}

}  // namespace Velmora::SystemUtils

bool LaunchProcessInActiveSession(const std::vector<std::string>& commandLine) {
  // Checked first because the program is the front element and begin() + 1 below needs at least
  // one element.
  if (commandLine.empty() || commandLine.front().empty()) return false;
  const std::optional<Velmora::Platform::SessionUser> user =
      Velmora::Platform::GetConsoleSessionProvider()->ActiveSessionUser();
  if (!user) return false;
  const std::vector<std::string> arguments(commandLine.begin() + 1, commandLine.end());
  // The new process runs on by itself; its handle is not kept.
  return Velmora::Platform::StartProcessAsUser(*user, commandLine.front(), arguments) != nullptr;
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
  // The same mask opens the parent here and each subkey below, so both come from one registry
  // view.
  if (appsKey.Open(HKEY_LOCAL_MACHINE, Velmora::kCompanionAppsKey, accessMask) != RegistryStatus::Ok) return apps;
  std::vector<std::u16string> names;
  if (appsKey.EnumSubKeys(names) != RegistryStatus::Ok) return apps;
  for (const auto& name : names) {
    RegistryKey appKey;
    // An entry that cannot be opened is skipped, but one with unreadable values is still listed.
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

// The deadline is fixed at construction: with a grace of 1000 ms and 300 ms already spent, this
// sleeps about 700 ms.
void AppCloser::Wait() { std::this_thread::sleep_until(deadline); }

void AppCloser::Close() {
  if (!event) return;
  // Reset before closing, since another process may keep the named event alive and would still
  // find it signalled.
  event.Reset();
  event.Close();
}

}  // namespace Velmora
