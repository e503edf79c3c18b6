// The update file a handler is given: its wide path opened as the UTF-8 path it is on Linux (never
// narrowed to ASCII, which would name another file or none), and read whole.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Dfu {

// Whether the path names an existing regular file.
bool UpdateFileExists(const std::u16string& path);
// The whole file; false (and `bytes` empty) when it cannot be opened or read.
bool ReadUpdateFile(const std::u16string& path, std::vector<std::uint8_t>* bytes);

}  // namespace Velmora::Dfu
