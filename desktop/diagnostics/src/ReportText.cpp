/*
 * Converts raw bytes to UTF-16 report text, and report text to the bytes of a file. Input that is
 * not plain UTF-8 is carried one code unit per byte, so that no byte is lost on the way into the
 * text.
 */
#include "diagnostics/ReportText.h"

#include "platform/Text.h"

namespace Velmora {

namespace {

constexpr char16_t kEscapedByteBase = 0xDC00;

bool IsEscapedByte(char16_t unit) { return unit >= 0xDC80 && unit <= 0xDCFF; }

}  // namespace

std::u16string BytesToReportText(std::string_view bytes) {
  std::u16string text = Platform::ToUtf16(bytes);
  // The round trip is the validity test: a replaced or dropped byte makes the two differ.
  if (Platform::ToUtf8(text) == bytes) return text;
  text.clear();
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    // ASCII keeps its value; byte 0xE9 becomes 0xDC00 + 0xE9 = 0xDCE9.
    text += byte < 0x80 ? static_cast<char16_t>(byte) : static_cast<char16_t>(kEscapedByteBase + byte);
  }
  return text;
}

std::string ReportTextToFileBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() + text.size() / 16);
  std::size_t runStart = 0;
  const auto flushRun = [&](std::size_t end) {
    if (end > runStart) bytes += Platform::ToUtf8(text.substr(runStart, end - runStart));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit != u'\n' && !IsEscapedByte(unit)) continue;
    flushRun(i);
    if (unit == u'\n') {
      bytes += "\r\n";
    } else {
      bytes += static_cast<char>(unit - kEscapedByteBase);
    }
    runStart = i + 1;
  }
  flushRun(text.size());
  return bytes;
}

}  // namespace Velmora
