#include "foundation/ProcessUtilities.h"

#include <cerrno>
#include <optional>
#include <sstream>

#include "foundation/Log.h"
#include "platform/Process.h"
#include "platform/Sessions.h"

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

bool GetActiveSessionUserName(std::u16string& userName) {
  const std::optional<Velmora::Platform::SessionUser> user =
      Velmora::Platform::GetConsoleSessionProvider()->ActiveSessionUser();
  if (!user || user->userName.empty()) return false;
  userName = user->userName;
  return true;
}
