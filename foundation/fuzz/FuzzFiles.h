// What the fuzz targets that read files share: a folder of the run's own and writing an input
// into a file there.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace FuzzFiles {

// A new folder "/tmp/vlm-fuzz-<name>.XXXXXX"; "" when it cannot be made.
inline std::string MakeFolder(const std::string& name) {
  std::string pattern = "/tmp/vlm-fuzz-" + name + ".XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// Replaces the file at `path` with the bytes; false when it cannot be written.
inline bool Write(const std::string& path, const void* bytes, std::size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

inline bool Write(const std::string& path, const std::string& text) { return Write(path, text.data(), text.size()); }

}  // namespace FuzzFiles
