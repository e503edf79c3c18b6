/*
 * Replaces a file's whole content in one step: the new bytes go to a temporary file beside the
 * target, are flushed to disk, and the temporary is then renamed over the target. Write runs the
 * whole sequence; WriteTemporary and Commit are its two halves, and the temporary's path passes
 * from the first to the second. A failure comes back as an empty path or false, with the reason in
 * *error.
 */
#include "platform/AtomicFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Folders.h"

namespace Velmora::Platform::AtomicFile {

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

// "/a/b.txt" gives "/a", "/b.txt" gives "/", and "b.txt" gives ".".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A rename changes the folder's entries, so the folder needs its own fsync for the new name to
// survive a power loss. Failure is ignored here: the new content is already in place.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace


std::string WriteTemporary(const std::string& path, const std::string& content, std::string* error, mode_t mode) {
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // The name starts with the target's own path because rename works only within one file system.
  // mkostemp fills in the X's and creates the file with mode 0600.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a temporary file beside " + path + ": " + ErrnoText(errno);
    return {};
  }
  const std::string temporary(name.data());
  std::size_t done = 0;
  // Any other mode needs fchmod, which the umask does not reduce.
  bool ok = (mode & 07777) == 0600 || ::fchmod(fd, mode & 07777) == 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Must come before the rename, or a crash could leave the target's name on incomplete data.
  if (ok && ::fsync(fd) != 0) ok = false;
  const int savedErrno = errno;
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    *error = "cannot write " + temporary + ": " + ErrnoText(savedErrno);
    ::unlink(temporary.c_str());
    return {};
  }
  return temporary;
}

bool Commit(const std::string& temporaryPath, const std::string& path, std::string* error) {
  if (::rename(temporaryPath.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path + ": " + ErrnoText(errno);
    ::unlink(temporaryPath.c_str());
    return false;
  }
  SyncFolder(FolderOf(path));
  return true;
}

bool Write(const std::string& path, const std::string& content, std::string* error) {
  if (path.empty()) {
    *error = "no file name";
    return false;
  }
  const std::string folder = FolderOf(path);
  if (!MakeFolders(folder, 0700)) {
    *error = "cannot create the folder " + folder + ": " + ErrnoText(errno);
    return false;
  }
  const std::string temporary = WriteTemporary(path, content, error);
  return !temporary.empty() && Commit(temporary, path, error);
}

void RemoveLeftovers(const std::string& path) {
  const std::string folder = FolderOf(path);
  // For "/a/b.txt" the prefix is "b.txt.tmp-", matching the names WriteTemporary makes.
  const std::string prefix = BaseNameOf(path) + ".tmp-";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // mkstemp's suffix is exactly six characters; anything else is not ours.
    if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) {
      ::unlinkat(::dirfd(dir), name.c_str(), 0);
    }
  }
  ::closedir(dir);
}

}  // namespace Velmora::Platform::AtomicFile
