/*
 * Prepares text and result codes for log lines: control bytes are escaped, and a text that is cut
 * gets its full length noted.
 */
#include "framework/PluginLog.h"

#include <cstdio>

#include "platform/Text.h"

namespace Velmora {

std::string PeerText(std::string_view text, std::size_t maxBytes) {
  const std::string_view kept = Platform::Utf8Prefix(text, maxBytes);
  std::string out;
  out.reserve(kept.size() + 24);
  for (const char c : kept) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // Room for four characters and the terminator: byte 0x0A becomes \x0A.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  if (kept.size() < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string HresultText(std::int32_t hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

}  // namespace Velmora
