/*
 * Works out the program's folders from environment variables, falling back to the user's home or
 * to fixed system paths. Functions that build on one another pass an empty string along when no
 * folder can be had, so callers must test for it before appending a name. Data, configuration and
 * log paths are only computed, whereas RunFolder and PrivateTempParent also create their folder
 * and check it on each call.
 */
#include "platform/Folders.h"

#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace Velmora::Platform {

namespace {

// Stops at one character, so "/" stays "/" while "/data//" becomes "/data".
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// An environment variable naming a folder. Relative values are ignored, as the XDG rules ask,
// so that a folder never depends on the current directory.
std::string FolderFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return {};
  return WithoutTrailingSlashes(value);
}

std::string HomeFolder() {
  std::string home = FolderFromEnvironment("HOME");
  if (!home.empty()) return home;
  // The strings in `entry` point into this buffer, so the folder must be copied out before
  // returning. A user record too large for it counts as no home folder.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return {};
  }
  return WithoutTrailingSlashes(found->pw_dir);
}

std::string Join(const std::string& folder, const std::string& name) {
  // The root already ends in a slash; without this case the result would start with "//".
  return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string ParentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  // The parent of "/a" is "/", not the empty string that substr would give.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ProcSelfExe() {
  std::vector<char> buffer(1024);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    // readlink cuts a long path without telling and adds no terminator. A result that fills the
    // buffer may be cut, so 1024 bytes back from 1024 means trying again with 2048.
    if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), length);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string LocalAppDataFolder() {
  std::string folder = FolderFromEnvironment("XDG_DATA_HOME");
  if (!folder.empty()) return folder;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : Join(home, ".local/share");
}

std::string UserConfigFolder() {
  std::string folder = FolderFromEnvironment("XDG_CONFIG_HOME");
  if (!folder.empty()) return folder;
  const std::string home = HomeFolder();
  return home.empty() ? std::string() : Join(home, ".config");
}

std::string CommonAppDataFolder() {
  std::string folder = FolderFromEnvironment("VLM_COMMON_APPDATA");
  return folder.empty() ? std::string("/var/lib") : folder;
}

std::string ExecutablePath() {
  const std::string real = ProcSelfExe();
  const std::string moved = FolderFromEnvironment("VLM_EXECUTABLE_DIR");
  if (moved.empty() || real.empty()) return real;
  // The file name still comes from the running program: with "/opt/v/app" running and the variable
  // set to "/tmp/t", the result is "/tmp/t/app".
  const std::string name = real.substr(real.find_last_of('/') + 1);
  return Join(moved, name);
}

std::string ModulePath(const void* address) {
  Dl_info info{};
  // dladdr returns 0 on failure, unlike most calls here. The name it gives may be relative or lead
  // through links, so realpath settles it.
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return {};
  return resolved;
}

std::string ExecutableFolder() {
  std::string moved = FolderFromEnvironment("VLM_EXECUTABLE_DIR");
  // Unlike in ExecutablePath, the variable is enough even when the program's own path cannot be
  // read.
  if (!moved.empty()) return moved;
  return ParentOf(ProcSelfExe());
}

bool MakeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // The search starts after the leading slash. For "/a/b/c" the loop makes "/a" and "/a/b", and
  // the call after it makes "/a/b/c".
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  struct stat info {};
  // EEXIST is also reported for a plain file, so the last step confirms a folder. A symbolic link
  // to one is accepted here, unlike in MakePrivateFolder.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakePrivateFolder(const std::string& path) {
  if (path.empty()) return false;
  // Makes the last folder only, so its parent must exist already.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // lstat, so that a symbolic link planted in place of the folder is refused, not followed.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return false;
  // An existing folder is judged, not repaired: with mode 0755 it is refused, because 0755 & 077
  // leaves 055.
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

std::string RunFolder() {
  std::string folder = FolderFromEnvironment("VLM_RUN_DIR");
  if (folder.empty()) {
    const std::string runtime = FolderFromEnvironment("XDG_RUNTIME_DIR");
    folder = runtime.empty() ? "/run/user/" + std::to_string(geteuid()) + "/velmora" : Join(runtime, "velmora");
  }
  const std::string parent = ParentOf(folder);
  // Missing parents are made with 0700, but existing ones keep their mode and are not checked for
  // ownership; only the last folder must be private.
  if (!parent.empty() && parent != "/" && !MakeFolders(parent, 0700)) return {};
  return MakePrivateFolder(folder) ? folder : std::string();
}

std::string PrivateTempParent() {
  // RunFolder must come first, since it creates the parent that MakePrivateFolder needs.
  const std::string run = RunFolder();
  if (run.empty()) return {};
  const std::string folder = Join(run, "tmp");
  return MakePrivateFolder(folder) ? folder : std::string();
}

std::string UserLogFolder() {
  const std::string local = LocalAppDataFolder();
  return local.empty() ? std::string() : Join(local, "Velmora/logs");
}

std::string UserDataFolder() {
  const std::string local = LocalAppDataFolder();
  return local.empty() ? std::string() : Join(local, "Velmora/Trillo3G");
}

std::string CommonDataFolder() {
  const std::string common = CommonAppDataFolder();
  return common.empty() ? std::string() : Join(common, "Velmora/Trillo3G");
}

}  // namespace Velmora::Platform
