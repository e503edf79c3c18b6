// The machine is described from its own files (/sys, /proc, /etc, /dev), all read below one root
// folder. VLM_SYSTEM_ROOT moves that root, so tests describe a small fixture machine instead of
// the one they run on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora {

// VLM_SYSTEM_ROOT when it holds an absolute path, else "/"; without a trailing slash ("" for "/").
std::string MachineRoot();

// Whether the root is the running machine, so that facts no file holds (uname, gethostname, the
// process's user) may be asked of the system itself.
bool IsRunningMachine();

// MachineRoot() + `absolutePath` ("/proc/cpuinfo" becomes "<root>/proc/cpuinfo").
std::string MachinePath(std::string_view absolutePath);

// A file's whole content, at most `limit` bytes; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path, std::size_t limit = 4u << 20);

// A one-value file (a sysfs attribute): its content without trailing blanks and line ends;
// nullopt when it cannot be read or holds nothing.
std::optional<std::string> ReadAttribute(const std::string& path);

// The names in a folder (no "." and ".."), sorted; empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& path);

// Blanks, tabs and line ends removed from both ends.
std::string Trim(std::string_view text);

}  // namespace Velmora
