// Text helpers the program's parts share: unit-by-unit conversions between wide and narrow text,
// URL escaping, request-URL parsing, splitting, SHA-512 as hexadecimal, single registry values,
// and the COM scope object. Nothing here keeps state or throws.
//
// ToAsciiString and ToWideString are not UTF-8 conversions: they are for log, URL and protocol
// text whose callers rely on their unit rules. Paths and user-visible text go through
// Platform::ToUtf8 / Platform::ToUtf16 instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/Registry.h"

namespace Velmora {

// Keeps every unit below 128 as one byte and drops every other unit.
std::string ToAsciiString(const std::u16string& text);
// One unit per byte, the byte taken as a signed 8-bit value: 0..127 stay, 128..255 become
// 0xFF80..0xFFFF.
std::u16string ToWideString(const std::string& text);

// Percent-escapes every byte but A-Z a-z 0-9 - . _ ~ (libcurl, upper-case digits); "" when
// libcurl fails. The wide form escapes ToAsciiString(text) and widens with ToWideString.
std::string UrlEscape(const std::string& text);
std::u16string UrlEscape(const std::u16string& text);
// Undoes percent escapes (libcurl); the result ends at its first NUL; "" when libcurl fails.
// The wide form works on ToAsciiString(text) and widens with ToWideString.
std::string UrlUnescape(const std::string& text);
std::u16string UrlUnescape(const std::u16string& text);

// Splits a request URL at its first "?": `path` (when not null) receives the part before it (the
// whole URL without "?"), the result holds the query's parameters, split at "&" and then "=".
// A parameter without "=" maps to ""; a later parameter replaces an earlier one of the same name;
// nothing is unescaped; names are case-sensitive.
std::map<std::u16string, std::u16string> ParseUrlQuery(std::u16string url, std::u16string* path);

// The runs of characters that are not in `separators`; never an empty token.
std::vector<std::u16string> SplitString(const std::u16string& text, const std::u16string& separators);

// SHA-512 as 128 lower-case hexadecimal characters; `digest` = "" on failure (a null pointer
// with a non-zero length, or a failing digest engine).
void Sha512Hex(std::string& digest, const void* bytes, std::size_t length);
void Sha512Hex(std::string& digest, const char* text);
void Sha512Hex(std::string& digest, const std::string& text);
// Hashes `prefix` followed by `text`.
void Sha512Hex(std::string& digest, const std::string& text, const std::string& prefix);

// Reads a value of HKEY_LOCAL_MACHINE\<subKey> (64-bit view) as text: the value's bytes as
// RegQueryValueEx gives them must fit a zeroed buffer of 2048 bytes; `text` = the UTF-16 units
// up to the first NUL in that buffer. 0 ok, -1 failure; `text` is untouched on failure.
int ReadRegistryString(const char16_t* subKey, const char16_t* valueName, std::u16string& text);
// Reads a value of an open key into a DWORD: its bytes must fit 4 (a shorter value fills the
// low bytes only). The key is closed in every case (it is taken over). 0 ok, -1 failure;
// `number` is untouched on failure.
int ReadRegistryDword(const char16_t* valueName, std::uint32_t* number, Platform::RegistryKey key);

// Scope object in place of CoInitialize/CoUninitialize. Linux has no COM apartment to enter, so
// construction and destruction do nothing but keep the result a successful CoInitialize gives.
class ComInitializer {
 public:
  ComInitializer() = default;
  ComInitializer(const ComInitializer&) = delete;
  ComInitializer& operator=(const ComInitializer&) = delete;
  // The initialisation's result code: 0 (S_OK).
  long Result() const { return m_result; }

 private:
  long m_result = 0;
};

}  // namespace Velmora
