// The files other programs leave for the service in its folder under the all-users folder (the
// schedule file, the installation request): the service runs as root, so it reads such a file only
// when root or the console's user owns it and nobody else may write it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Velmora::Service {

// <common>/Velmora/Trillo3G ("" when the all-users folder is unknown).
std::string ServiceDataFolder();

// Makes the service's folder: owned by the service's user, everyone may add files and only the
// owner of a file may remove or rename it (1777, as /tmp), with its "Logs" (0755) and "Downloads"
// (1777, the service's even when a user made it first) folders. False when it cannot be made so,
// or a link or a file stands in its place.
bool PrepareServiceDataFolder();

// What became of a read.
enum class OutsideRead { Read, Missing, Refused };

// Reads the whole file at `path` when it is a regular file (no link is followed), at most
// `limit` bytes long, owned by root or by `consoleUser` (the console session's user id, when
// somebody is logged on) and not writable by group or others, in a folder that only its owner
// can let others replace files in. A refused file is logged with its reason under `function`.
// `owner` (when given) receives the file's owner.
inline constexpr std::size_t kOutsideFileLimit = 1 << 20;
OutsideRead ReadOutsideFile(const std::string& path, std::optional<uid_t> consoleUser, std::string& text,
                            const char* function, std::size_t limit = kOutsideFileLimit, uid_t* owner = nullptr);

// The user id of the console session's user, nullopt when nobody is logged on at the console.
std::optional<uid_t> ConsoleUserId();

}  // namespace Velmora::Service
