// Folders of the system, in place of the Windows shell folders (CSIDL_*), the temporary folder
// and the object namespace. Every folder can be moved by an environment variable, so tests run
// in parallel and never touch the user's own files.
//
// | folder                       | Linux default                                   | moved by             |
// |------------------------------|-------------------------------------------------|----------------------|
// | local application data       | $XDG_DATA_HOME, else ~/.local/share             | XDG_DATA_HOME        |
// | common application data      | /var/lib                                        | VLM_COMMON_APPDATA   |
// | run folder (pipes, objects)  | $XDG_RUNTIME_DIR/velmora, else /run/user/<uid>/velmora | VLM_RUN_DIR, XDG_RUNTIME_DIR |
// | private temporary parent     | <run folder>/tmp                                | (follows run folder) |
// | user configuration           | $XDG_CONFIG_HOME, else ~/.config                | XDG_CONFIG_HOME      |
// | registry store               | see Registry.h                                  | VLM_REGISTRY_ROOT    |
// | device-interface list (file) | <run folder>/device-interfaces.json             | VLM_DEVICE_INTERFACES |
// | executable folder            | folder of /proc/self/exe                        | VLM_EXECUTABLE_DIR   |
//
// A variable that is unset, empty or holds a relative path counts as unset (the XDG rule), so no
// folder ever depends on the current directory.
//
// Derived: logs in <local>/Velmora/logs, the runtime's files in <local>/Velmora/Trillo3G and
// <common>/Velmora/Trillo3G.
#pragma once

#include <string>

namespace Velmora::Platform {

// Each returns the folder as a UTF-8 path without a trailing slash, or "" when it cannot be
// determined. None creates the folder unless it says so.
std::string LocalAppDataFolder();
std::string CommonAppDataFolder();
std::string UserConfigFolder();
std::string ExecutableFolder();
// The program file: /proc/self/exe, or its file name inside VLM_EXECUTABLE_DIR when that is set.
std::string ExecutablePath();
// The library (or program) file the code at `address` was loaded from, resolved (in place of
// GetModuleFileName on a module handle); "" when it cannot be told.
std::string ModulePath(const void* address);

// The per-user run folder: created 0700 when missing (parents too); "" when it exists but is
// not a directory owned by the user with no access for others.
std::string RunFolder();

// The parent of private temporary folders (<run folder>/tmp), created 0700 with the same checks.
std::string PrivateTempParent();

// <local>/Velmora/logs and <local>/Velmora/Trillo3G (not created).
std::string UserLogFolder();
std::string UserDataFolder();
// <common>/Velmora/Trillo3G (not created).
std::string CommonDataFolder();

// Creates `path` and its missing parents with `mode` (umask applies). True when `path` is a
// directory afterwards, whether created now or before.
bool MakeFolders(const std::string& path, unsigned mode);

// Creates the folder `path` (not its parents) with mode 0700 when missing. True only when it is
// then a real directory (no symbolic link) owned by the effective user with no group or other
// access; a folder someone else prepared is never adopted.
bool MakePrivateFolder(const std::string& path);

}  // namespace Velmora::Platform
