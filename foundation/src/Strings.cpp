/*
 * Converts, escapes, splits and hashes strings, and reads text and numbers from the registry. The
 * UTF-16 URL overloads narrow their input, run the byte versions on libcurl and widen the result,
 * while ParseUrlQuery builds on SplitString. The Sha512Hex overloads all end in the
 * pointer-and-length one. String helpers report failure as an empty result, registry readers as -1
 * with the caller's output left unchanged.
 */
#include "foundation/Strings.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

namespace Velmora {

// The escape functions are called without a curl handle, which libcurl accepts since 7.82.
static_assert(LIBCURL_VERSION_NUM >= 0x075200, "libcurl 7.82 or later needed");

namespace {

constexpr std::size_t kRegistryTextBufferBytes = 2048;
constexpr std::size_t kRegistryDwordBytes = 4;

}  // namespace

// Drops every code unit of 128 or above instead of replacing it, so the result can be shorter than
// the input.
std::string ToAsciiString(const std::u16string& text) {
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t unit : text) {
    if (unit < 128) narrow.push_back(static_cast<char>(unit));
  }
  return narrow;
}

std::u16string ToWideString(const std::string& text) {
  std::u16string wide;
  wide.reserve(text.size());
  for (char byte : text) {
    // Sign extension is intended: callers expect bytes 128..255 as 0xFF80..0xFFFF.
    const auto value = static_cast<int>(static_cast<signed char>(byte));
    wide.push_back(static_cast<char16_t>(value & 0xFFFF));
  }
  return wide;
}

// Empty input returns early because curl takes a length of 0 as a request to call strlen; the
// INT_MAX check keeps the cast to int from overflowing.
std::string UrlEscape(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

std::u16string UrlEscape(const std::u16string& text) { return ToWideString(UrlEscape(ToAsciiString(text))); }

std::string UrlUnescape(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return {};
  int length = 0;
  char* plain = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
  if (plain == nullptr) return {};
  std::string result(plain);  // up to the first NUL, as an escaped %00 must not reach callers
  curl_free(plain);
  return result;
}

// Escaped bytes above 127 come out sign-extended by ToWideString: u"%E9" decodes to byte 0xE9 and
// becomes 0xFFE9.
std::u16string UrlUnescape(const std::u16string& text) { return ToWideString(UrlUnescape(ToAsciiString(text))); }

// Names and values stay escaped. For u"/p?a=1&b&a=2" the path is u"/p" and the map holds a=2 and b
// with an empty value, since a later duplicate overwrites the earlier one. The path pointer may be
// null.
std::map<std::u16string, std::u16string> ParseUrlQuery(std::u16string url, std::u16string* path) {
  std::map<std::u16string, std::u16string> parameters;
  const auto question = url.find(u'?');
  if (question == std::u16string::npos) {
    if (path != nullptr) *path = std::move(url);
    return parameters;
  }
  for (const std::u16string& token : SplitString(url.substr(question + 1), u"&")) {
    const std::vector<std::u16string> pieces = SplitString(token, u"=");
    if (pieces.empty()) continue;
    parameters[pieces[0]] = pieces.size() > 1 ? pieces[1] : std::u16string();
  }
  if (path != nullptr) *path = url.substr(0, question);
  return parameters;
}

// Each character of separators splits on its own, and runs of them collapse, so u",a,,b," gives a
// and b with no empty tokens. With no separators, non-empty text comes back as one token.
std::vector<std::u16string> SplitString(const std::u16string& text, const std::u16string& separators) {
  std::vector<std::u16string> tokens;
  std::size_t start = text.find_first_not_of(separators);
  while (start != std::u16string::npos) {
    const std::size_t end = text.find_first_of(separators, start);
    tokens.push_back(text.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start));
    if (end == std::u16string::npos) break;
    start = text.find_first_not_of(separators, end);
  }
  return tokens;
}

// The digest is cleared before the input is read, so it must not own the bytes being hashed.
// Success leaves 128 lowercase hex digits; a null pointer is accepted only with length 0, which
// hashes empty input.
void Sha512Hex(std::string& digest, const void* bytes, std::size_t length) {
  digest.clear();
  if (bytes == nullptr && length != 0) return;
  static const char kDigits[] = "0123456789abcdef";
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int hashLength = 0;
  const unsigned char empty = 0;
  const void* input = bytes != nullptr ? bytes : &empty;
  if (EVP_Digest(input, length, hash, &hashLength, EVP_sha512(), nullptr) != 1) return;
  digest.reserve(hashLength * 2);
  for (unsigned int i = 0; i < hashLength; ++i) {
    // High nibble first: byte 0xA7 appends 'a', then '7'.
    digest.push_back(kDigits[hash[i] >> 4]);
    digest.push_back(kDigits[hash[i] & 0x0F]);
  }
}

void Sha512Hex(std::string& digest, const char* text) {
  if (text == nullptr) {
    digest.clear();
    return;
  }
  Sha512Hex(digest, text, std::strlen(text));
}

void Sha512Hex(std::string& digest, const std::string& text) { Sha512Hex(digest, text.data(), text.size()); }

void Sha512Hex(std::string& digest, const std::string& text, const std::string& prefix) {
  Sha512Hex(digest, prefix + text);
}

// Reads from the 64-bit view of HKEY_LOCAL_MACHINE. Values over 2048 bytes are refused, and the
// text ends at the first zero unit or at the end of the data.
int ReadRegistryString(const char16_t* subKey, const char16_t* valueName, std::u16string& text) {
  if (subKey == nullptr || valueName == nullptr) return -1;
  Platform::RegistryKey key;
  if (key.Open(Platform::HKEY_LOCAL_MACHINE, subKey, Platform::KEY_QUERY_VALUE | Platform::KEY_WOW64_64KEY) !=
      Platform::RegistryStatus::Ok) {
    return -1;
  }
  Platform::RegistryValue value;
  if (key.QueryValue(valueName, value) != Platform::RegistryStatus::Ok) return -1;
  const std::vector<std::uint8_t> bytes = value.Bytes();
  if (bytes.size() > kRegistryTextBufferBytes) return -1;  // ERROR_MORE_DATA for the fixed buffer
  std::u16string found;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint8_t high = i + 1 < bytes.size() ? bytes[i + 1] : 0;  // the zeroed buffer's next byte
    const auto unit = static_cast<char16_t>(bytes[i] | (high << 8));
    if (unit == 0) break;
    found.push_back(unit);
  }
  text = std::move(found);
  return 0;
}

int ReadRegistryDword(const char16_t* valueName, std::uint32_t* number, Platform::RegistryKey key) {
  if (valueName == nullptr || number == nullptr || !key.IsOpen()) return -1;
  Platform::RegistryValue value;
  const Platform::RegistryStatus status = key.QueryValue(valueName, value);
  // Closed before the status is checked, so a failed query closes the key too.
  key.Close();
  if (status != Platform::RegistryStatus::Ok) return -1;
  const std::vector<std::uint8_t> bytes = value.Bytes();
  if (bytes.size() > kRegistryDwordBytes) return -1;
  // Starting from the caller's number lets a value shorter than four bytes replace just the low
  // ones: 0x11223344 with the single byte 0xAA becomes 0x112233AA.
  std::uint32_t result = *number;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned shift = static_cast<unsigned>(i) * 8;
    result = (result & ~(0xFFu << shift)) | (static_cast<std::uint32_t>(bytes[i]) << shift);
  }
  *number = result;
  return 0;
}

}  // namespace Velmora
