/*
 * Lists running processes as a map from process id to shortened name, optionally limited to given
 * names and one user, and looks up the user of the active session. The process queries share one
 * listing helper that logs a failed read, so callers then see just an empty map.
 */
#include "foundation/ProcessUtilities.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sstream>

#include "foundation/Log.h"
#include "platform/Process.h"
#include "platform/Sessions.h"

namespace Velmora::ProcessUtilities {

// Cuts at the first dot: "a.b.c" becomes "a". A name without a dot is kept whole, because find
// then returns npos.
std::u16string CutProcessName(const std::u16string& name) { return name.substr(0, name.find(u'.')); }

namespace {

// Every process of the machine; an error line and an empty list when the process table cannot be
// read (it always holds this process).
std::vector<Platform::ProcessInfo> ListOrLog() {
  std::vector<Platform::ProcessInfo> found = Platform::ListProcesses();
  if (found.empty()) {
    std::ostringstream text;
    text << "WTSEnumerateProcess failed, error code: " << errno;
    LogStreamError(text, "Velmora::ProcessUtilities::GetRunningProcesses", kLogExtra);
  }
  return found;
}

// Names are compared exactly and after cutting, so a wanted name that contains a dot never
// matches. Without a user, processes of all users are considered.
std::map<pid_t, std::u16string> ProcessesByName(const std::vector<std::u16string>& names, std::optional<uid_t> user) {
  std::map<pid_t, std::u16string> matching;
  for (const auto& process : ListOrLog()) {
    if (user && process.uid != *user) continue;
    const std::u16string name = CutProcessName(process.name);
    if (std::find(names.begin(), names.end(), name) != names.end()) matching[process.id] = name;
  }
  return matching;
}

}  // namespace

std::map<pid_t, std::u16string> GetRunningProcesses() {
  std::map<pid_t, std::u16string> processes;
  for (const auto& process : ListOrLog()) processes[process.id] = CutProcessName(process.name);
  return processes;
}

std::map<pid_t, std::u16string> GetRunningProcessesByName(const std::vector<std::u16string>& names) {
  return ProcessesByName(names, std::nullopt);
}

std::map<pid_t, std::u16string> GetUserProcessesByName(const std::vector<std::u16string>& names, uid_t user) {
  return ProcessesByName(names, user);
}

}  // namespace Velmora::ProcessUtilities

// On false the caller's string is left unchanged; a session whose user name is empty counts as no
// user.
bool GetActiveSessionUserName(std::u16string& userName) {
  const std::optional<Velmora::Platform::SessionUser> user =
      Velmora::Platform::GetConsoleSessionProvider()->ActiveSessionUser();
  if (!user || user->userName.empty()) return false;
  userName = user->userName;
  return true;
}
