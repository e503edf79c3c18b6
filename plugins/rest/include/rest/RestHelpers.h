// Small helpers shared by the REST service: digests, hexadecimal text, session ids, times.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace Velmora::Rest {

// The MD5 digest of the bytes as 32 lower-case hexadecimal digits.
std::string GetMd5Hex(std::string_view text);
// The same over the low byte of each character, widened.
std::u16string GetMd5HexWide(std::u16string_view text);

// Writes 16 bytes as 32 lower-case hexadecimal characters, high half first, and a terminator;
// `buffer` holds at least 33 characters. Returns 0.
int BytesToHex(char16_t* buffer, const std::uint8_t* bytes);

// A new device-session id: 16 bytes of the operating system's cryptographic random source as
// 32 lower-case hexadecimal digits. Throws std::runtime_error when the source fails.
std::u16string NewSessionId();

// Texts that only travel as keys (client names, session ids) keep their bytes: each byte one
// character 0-255, and back.
std::u16string WidenBytes(std::string_view bytes);
std::string NarrowLowBytes(std::u16string_view text);

// The local time as "2021-Jul-01 17:23:45.123456"; the fraction only when the microseconds are
// not zero.
std::string LocalTimeToText(std::chrono::system_clock::time_point time);

}  // namespace Velmora::Rest
