// Writing a file so that a reader sees the old or the new content only, never a part: a
// temporary file beside it, flushed, then renamed over it, then the folder flushed.
#pragma once

#include <sys/types.h>

#include <string>

// The two steps are apart so that a test can stop between them as a crash would.
namespace Velmora::Platform::AtomicFile {
// Writes `content` to a new temporary file "<path>.tmp-XXXXXX" (mode `mode`, 0600 by default)
// and flushes it to disk. Returns the temporary file's path, or "" with `error` set.
std::string WriteTemporary(const std::string& path, const std::string& content, std::string* error,
                           mode_t mode = 0600);
// Renames the temporary file over `path` and flushes the folder. Removes the temporary file
// when the rename fails.
bool Commit(const std::string& temporaryPath, const std::string& path, std::string* error);
// Both steps; creates the folder (0700) when it is missing.
bool Write(const std::string& path, const std::string& content, std::string* error);
// Removes temporary files of `path` left by an interrupted write.
void RemoveLeftovers(const std::string& path);
}  // namespace Velmora::Platform::AtomicFile
