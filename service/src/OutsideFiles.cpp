/*
 * Sets up the data folder that the service shares with ordinary users, and reads files which those
 * users may have put there. PrepareServiceDataFolder makes the folders open to all but sticky, so
 * a user can add names without renaming or deleting another's. ReadOutsideFile relies on that: it
 * opens the file once, checks type, owner, mode and folder, and only then reads from the same
 * descriptor. ConsoleUserId supplies the one ordinary user whose files are accepted besides those
 * of root and the service.
 */
#include "service/OutsideFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "logwriter/LogWriter.h"
#include "platform/Folders.h"
#include "platform/Sessions.h"

namespace Velmora::Service {

std::string ServiceDataFolder() {
  const std::string base = Platform::CommonAppDataFolder();
  return base.empty() ? std::string() : base + "/Velmora/Trillo3G";
}

bool PrepareServiceDataFolder() {
  const std::string folder = ServiceDataFolder();
  if (folder.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(folder.substr(0, folder.rfind('/')), error);
  // An existing folder is accepted here and checked by the lstat below. The mode stays 0755 until
  // the log folder exists; the chmod then opens it.
  if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // Its log folder is made before others may add names beside it.
  if (mkdir((folder + "/Logs").c_str(), 0755) != 0 && errno != EEXIST) return false;
  struct stat entry {};
  if (lstat(folder.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode) || entry.st_uid != geteuid()) return false;
  if (chmod(folder.c_str(), 01777) != 0) return false;
  // The download folder, where users leave installers: the service's, sticky like the folder
  // (one a user made before the service ran becomes the service's).
  const std::string downloads = folder + "/Downloads";
  // The umask may strip bits from the mode given to mkdir, so the chmod at the end sets 01777
  // again.
  if (mkdir(downloads.c_str(), 01777) != 0 && errno != EEXIST) return false;
  if (lstat(downloads.c_str(), &entry) != 0 || !S_ISDIR(entry.st_mode)) return false;
  if (entry.st_uid != geteuid() && lchown(downloads.c_str(), geteuid(), getegid()) != 0) return false;
  return chmod(downloads.c_str(), 01777) == 0;
}

std::optional<uid_t> ConsoleUserId() {
  const auto user = Platform::GetConsoleSessionProvider()->ActiveSessionUser();
  if (!user) return std::nullopt;
  return user->uid;
}

namespace {

void Refuse(const std::string& path, const char* why, const char* function) {
  LogWriter_error(("Ignored " + path + ": " + why).c_str(), function, "<>");
}

// With no console user, only root and the service's own account pass.
bool TrustedOwner(uid_t owner, std::optional<uid_t> consoleUser) {
  return owner == 0 || owner == geteuid() || (consoleUser && owner == *consoleUser);
}

}  // namespace

// Missing means an empty path or no such file; every other failure is Refused and logged. The text
// is empty unless the result is Read.
OutsideRead ReadOutsideFile(const std::string& path, std::optional<uid_t> consoleUser, std::string& text,
                            const char* function, std::size_t limit, uid_t* owner) {
  text.clear();
  if (path.empty()) return OutsideRead::Missing;
  // O_NOFOLLOW makes a link as the last name fail with ELOOP, and O_NONBLOCK keeps a pipe without
  // a writer from hanging the service before the type check.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return OutsideRead::Missing;
    Refuse(path, errno == ELOOP ? "a symbolic link" : std::strerror(errno), function);
    return OutsideRead::Refused;
  }
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat entry {};
  if (fstat(fd, &entry) != 0 || !S_ISREG(entry.st_mode)) {
    Refuse(path, "not a regular file", function);
    return OutsideRead::Refused;
  }
  // Set before the ownership check, so a caller also learns the owner of a file refused from here
  // on.
  if (owner != nullptr) *owner = entry.st_uid;
  if (!TrustedOwner(entry.st_uid, consoleUser)) {
    Refuse(path, "owned by a user who is not at the console", function);
    return OutsideRead::Refused;
  }
  if ((entry.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    Refuse(path, "other users may write it", function);
    return OutsideRead::Refused;
  }
  // Others may add files to the folder only when it is sticky: then nobody but the file's owner
  // can have put it there under this name.
  const auto slash = path.find_last_of('/');
  struct stat folder {};
  const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // The console user is left out on purpose: a folder's owner can replace any file in it, even a
  // sticky one.
  if (stat(folderPath.c_str(), &folder) != 0 ||
      ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0) ||
      !TrustedOwner(folder.st_uid, std::nullopt)) {
    Refuse(path, "its folder lets other users replace it", function);
    return OutsideRead::Refused;
  }
  if (static_cast<std::size_t>(entry.st_size) > limit) {
    Refuse(path, "too large", function);
    return OutsideRead::Refused;
  }
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      Refuse(path, std::strerror(errno), function);
      text.clear();
      return OutsideRead::Refused;
    }
    if (got == 0) break;
    // The file may grow after fstat, so the limit is applied again to the bytes really read.
    if (text.size() + static_cast<std::size_t>(got) > limit) {
      Refuse(path, "too large", function);
      text.clear();
      return OutsideRead::Refused;
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return OutsideRead::Read;
}

}  // namespace Velmora::Service
