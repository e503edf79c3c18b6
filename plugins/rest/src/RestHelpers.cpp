/*
 * Small conversions used for identifiers and display text: MD5 and random bytes to lowercase hex,
 * bytes to UTF-16 units and back, and a time point to local time text. Failures of the digest, the
 * random source or the time conversion are thrown as std::runtime_error, so callers never receive
 * a partial result.
 */
#include "rest/RestHelpers.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace Velmora::Rest {
namespace {

const char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string GetMd5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHexDigits[digest[i] >> 4]);
    hex.push_back(kHexDigits[digest[i] & 0x0F]);
  }
  return hex;
}

std::u16string GetMd5HexWide(std::u16string_view text) {
  return WidenBytes(GetMd5Hex(NarrowLowBytes(text)));
}

// The caller provides room for 33 units, 32 digits and the terminator, and exactly 16 input bytes.
// The high half of each byte comes first: 0xA7 becomes "a7".
int BytesToHex(char16_t* buffer, const std::uint8_t* bytes) {
  for (int i = 0; i < 16; ++i) {
    buffer[2 * i] = static_cast<char16_t>(kHexDigits[bytes[i] >> 4]);
    buffer[2 * i + 1] = static_cast<char16_t>(kHexDigits[bytes[i] & 0x0F]);
  }
  buffer[32] = u'\0';
  return 0;
}

std::u16string NewSessionId() {
  std::uint8_t bytes[16];
  // Throws instead of continuing, because the bytes would otherwise be unset and the id
  // predictable.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the random source failed");
  char16_t text[33];
  BytesToHex(text, bytes);
  return std::u16string(text);
}

std::u16string WidenBytes(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  // Going through unsigned char prevents sign extension: byte 0xE9 becomes U+00E9, not U+FFE9.
  for (char byte : bytes) text.push_back(static_cast<char16_t>(static_cast<unsigned char>(byte)));
  return text;
}

// Keeps the low byte of each unit, so it reverses WidenBytes exactly, but units above 0xFF lose
// their high part: U+0141 becomes 0x41.
std::string NarrowLowBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t c : text) bytes.push_back(static_cast<char>(c & 0xFF));
  return bytes;
}

std::string LocalTimeToText(std::chrono::system_clock::time_point time) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
  auto micros = (sinceEpoch - seconds).count();
  // The cast to seconds truncates toward zero. A time 0.25 s before the epoch gives 0 seconds and
  // -250000 micros, corrected here to second -1 and 750000.
  if (micros < 0) {  // times before 1970: the fraction counts forward from the earlier second
    micros += 1000000;
    seconds -= std::chrono::seconds(1);
  }
  const std::time_t clock = static_cast<std::time_t>(seconds.count());
  std::tm local{};
  if (!localtime_r(&clock, &local)) throw std::runtime_error("the local time cannot be represented");
  char text[64];
  int length = std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", local.tm_year + 1900,
                             kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // A whole second is printed without a fraction; otherwise six digits follow, with leading zeros,
  // so 1500 micros reads ".001500".
  if (micros != 0 && length > 0 && static_cast<std::size_t>(length) < sizeof text) {
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%06lld",
                  static_cast<long long>(micros));
  }
  return text;
}

}  // namespace Velmora::Rest
