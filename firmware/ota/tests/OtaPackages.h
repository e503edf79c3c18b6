// Update packages for the over-the-air handlers' tests: rules naming images and language packs
// of one product, file contents, and the CRC-32 a device checks.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace TrilloSim::Testing {

inline std::string Hex(int productId) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(productId));
  return text;
}

inline std::string Pattern(std::size_t size, int seed = 3) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + seed);
  return bytes;
}

inline std::uint32_t Crc(const std::string& bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// One component of a package's rules.
struct Component {
  std::string file;
  std::string kind = "image";  // or "language"
  std::string version = "01 02";
  int language = 0;
  bool fullImage = false;
  int stackVersion = 7;
  std::string type = "";  // "": "usb" for an image, "lang" for a language pack
};

inline std::string Rules(int productId, const std::vector<Component>& components, const std::string& parameters = "{}") {
  std::string list;
  for (const Component& c : components) {
    list += std::string(list.empty() ? "" : ",") + R"({"type":")" + (!c.type.empty() ? c.type : c.kind == "image" ? "usb" : "lang") +
            R"(","pid":")" + Hex(productId) + (c.file.empty() ? "" : R"(","file":")" + c.file) + R"(","kind":")" + c.kind +
            R"(","version":")" + c.version + R"(","language":)" + std::to_string(c.language) +
            R"(,"fullImage":)" + (c.fullImage ? "true" : "false") + R"(,"stackVersion":)" +
            std::to_string(c.stackVersion) + "}";
  }
  return R"({"setid":"s1","releaseDate":"2026-01-01","version":"1.2","releaseNotes":"n","type":"firmware",)"
         R"("components":[)" + list + R"(],"parameters":)" + parameters + "}";
}

}  // namespace TrilloSim::Testing
