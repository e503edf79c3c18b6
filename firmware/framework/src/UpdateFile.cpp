/*
 * Tells whether a path names a regular file and reads a file's bytes whole into the caller's
 * vector.
 */
#include "firmware/UpdateFile.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/Text.h"

namespace Velmora::Dfu {

bool UpdateFileExists(const std::u16string& path) {
  struct stat status {};
  return !path.empty() && ::stat(Platform::ToUtf8(path).c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool ReadUpdateFile(const std::u16string& path, std::vector<std::uint8_t>* bytes) {
  // Cleared before the open, so a path that cannot be opened leaves no earlier bytes behind.
  bytes->clear();
  std::ifstream file(Platform::ToUtf8(path), std::ios::binary);
  if (!file) return false;
  bytes->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    bytes->clear();
    return false;
  }
  return true;
}

}  // namespace Velmora::Dfu
