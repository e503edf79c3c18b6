// The running processes by name and the console session's user, as the desktop program and the
// update service ask for them.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace Velmora::ProcessUtilities {

// A process name as the enumeration stores it: cut at its first "." (tool.extra.bin -> tool).
std::u16string CutProcessName(const std::u16string& name);

// Every process of the machine (every session's): process id to name (cut at its first "."). An
// error line and an empty map when the process table cannot be read.
std::map<pid_t, std::u16string> GetRunningProcesses();
// The entries whose name equals one of `names` exactly (case-sensitive, without extension).
std::map<pid_t, std::u16string> GetRunningProcessesByName(const std::vector<std::u16string>& names);
// The same among the processes whose real user is `user` (the processes of that user's sessions).
std::map<pid_t, std::u16string> GetUserProcessesByName(const std::vector<std::u16string>& names, uid_t user);

}  // namespace Velmora::ProcessUtilities

// The account name of the console session's user; false (and `userName` unchanged) when nobody is
// logged on at the console.
bool GetActiveSessionUserName(std::u16string& userName);
