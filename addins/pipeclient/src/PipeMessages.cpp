/*
 * Writes JSON compactly and reads waits from the environment, where unusable text counts as unset.
 */
#include "pipeclient/PipeMessages.h"

#include <cerrno>
#include <cstdlib>

namespace Velmora {

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, value);
}

int ShorterWaitFromEnvironment(const char* variable, int fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  // With a fallback of 100, "50" gives 50, while "50x", "0", "100" and an overflowing number give
  // 100.
  if (errno != 0 || *end != '\0' || value <= 0 || value >= fallback) return fallback;
  return static_cast<int>(value);
}

}  // namespace Velmora
