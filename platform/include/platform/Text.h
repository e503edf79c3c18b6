// Text conversions between UTF-16 (the system's wide text) and UTF-8 (everything handed to Linux).
// Replaces MultiByteToWideChar / WideCharToMultiByte with CP_UTF8.
#pragma once

#include <string>
#include <string_view>

namespace Velmora::Platform {

// UTF-16 to UTF-8. An unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16. A malformed or overlong sequence becomes U+FFFD; nothing is narrowed or dropped.
std::u16string ToUtf16(std::string_view text);

// The longest prefix of `text` that is at most `maxBytes` long and ends on a character boundary.
std::string_view Utf8Prefix(std::string_view text, std::size_t maxBytes);

}  // namespace Velmora::Platform
