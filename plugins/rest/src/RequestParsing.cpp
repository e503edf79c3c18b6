/*
 * Holds the parsing and checking rules for request text, callbacks, numbers and listener settings.
 * Query text is split first and stored still encoded; getQueryValue decodes a value when it is
 * read, which keeps an escaped "&" or "=" from being taken as a separator. The number parsers
 * share one range-checked digit reader and differ in what they tolerate around the digits. The
 * functions keep no state between calls, and the number parsers and the listener check write their
 * results only on success.
 */
#include "rest/RequestParsing.h"

#include <arpa/inet.h>

#include <climits>
#include <cstring>

#include "platform/Text.h"

namespace Velmora::Rest {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An optional port after a host: ":" and at most five digits up to 65535, or nothing.
bool IsPortSuffix(std::string_view rest) {
  // No port at all is accepted, and so is a lone ":", for which the loop below does not run and
  // port stays 0.
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  rest.remove_prefix(1);
  // The length cap comes before the arithmetic: five digits give at most 99999, so the sum cannot
  // overflow.
  if (rest.size() > 5) return false;
  unsigned long port = 0;
  for (char c : rest) {
    if (!IsAsciiDigit(c)) return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
  }
  return port <= 65535;
}

// Digits after an optional sign, into a value checked against the 32-bit range.
bool ParseDigits(std::string_view text, std::int32_t& value, std::string& problem, std::size_t* used) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::size_t firstDigit = i;
  long long magnitude = 0;
  bool overflow = false;
  while (i < text.size() && IsAsciiDigit(text[i])) {
    // Accumulation stops once the value passes 2147483648, so long digit runs cannot overflow the
    // long long, yet the remaining digits are still consumed. The limit is one above INT32_MAX
    // because "-2147483648" is valid; the positive "2147483648" is refused by the signed check
    // below.
    if (!overflow) {
      magnitude = magnitude * 10 + (text[i] - '0');
      if (magnitude > static_cast<long long>(INT32_MAX) + 1) overflow = true;
    }
    ++i;
  }
  // Catches empty text, a sign alone and text that starts with something else, such as "x1".
  if (i == firstDigit) {
    problem = "not a decimal number";
    return false;
  }
  const long long signedValue = negative ? -magnitude : magnitude;
  if (overflow || signedValue > INT32_MAX || signedValue < INT32_MIN) {
    problem = "out of the 32-bit range";
    return false;
  }
  value = static_cast<std::int32_t>(signedValue);
  if (used) *used = i;
  return true;
}

}  // namespace

// Splits at the first "?" and drops it: "/a?b?c" gives "/a" and "b?c". Neither part is decoded.
void SplitTarget(std::string_view target, std::string& path, std::string& queryString) {
  const std::size_t mark = target.find('?');
  if (mark == std::string_view::npos) {
    path.assign(target);
    queryString.clear();
  } else {
    path.assign(target.substr(0, mark));
    queryString.assign(target.substr(mark + 1));
  }
}

// Appends to what parameters already holds. For "a=1&&b&=x" it adds a with "1" and b with an empty
// value; the empty piece and the nameless "=x" are skipped. A value may itself contain "=", as
// only the first one separates.
void ParseUrlEncoded(std::string_view text, QueryParameters& parameters) {
  while (!text.empty()) {
    const std::size_t end = text.find('&');
    const std::string_view pair = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t equals = pair.find('=');
    const std::string_view name = pair.substr(0, equals);
    if (name.empty()) continue;
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    parameters.emplace(std::string(name), std::string(value));
  }
}

// Lenient by design of its conditions: "%41" becomes "A", while an incomplete or non-hex escape
// such as "%4" is copied unchanged. Callers that must refuse such text use HasWellFormedEscapes
// first.
std::string UrlDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      decoded.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      decoded.push_back(c);
    }
  }
  return decoded;
}

bool HasWellFormedEscapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return false;
    // Skips the two digits just checked, so "%2541" is read as "%25" followed by plain "41", the
    // same way UrlDecode steps through it.
    i += 2;
  }
  return true;
}

bool IsFormContentType(std::string_view contentType) {
  // Parameters after ";" are ignored, so "application/x-www-form-urlencoded; charset=utf-8" still
  // counts as a form.
  const std::string_view mediaType = TrimBlanks(contentType.substr(0, contentType.find(';')));
  return EqualsIgnoringCase(mediaType, "application/x-www-form-urlencoded");
}

bool IsLoopbackHostHeader(std::string_view host) {
  host = TrimBlanks(host);
  // An IPv6 literal contains colons itself, so its port is looked for only after the closing
  // bracket: "[::1]:8080" passes, a bare "::1" does not.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    return host.substr(0, close + 1) == "[::1]" && IsPortSuffix(host.substr(close + 1));
  }
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  const std::string_view rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  return (EqualsIgnoringCase(name, "localhost") || name == "127.0.0.1") && IsPortSuffix(rest);
}

// Accepts dotted ASCII identifiers of up to 64 characters, such as "app.on_reply1". Empty segments
// (".a", "a..b", "a.") and segments that begin with a digit are refused, as is anything that could
// add script syntax, such as parentheses.
bool IsSafeJsonpCallback(std::string_view callback) {
  if (callback.empty() || callback.size() > 64) return false;
  bool segmentStart = true;
  for (char c : callback) {
    if (c == '.') {
      if (segmentStart) return false;  // empty segment
      segmentStart = true;
      continue;
    }
    const bool identifierChar = IsAsciiLetter(c) || IsAsciiDigit(c) || c == '_' || c == '$';
    if (!identifierChar || (segmentStart && IsAsciiDigit(c))) return false;
    segmentStart = false;
  }
  return !segmentStart;
}

bool IsTrueText(std::string_view text) { return EqualsIgnoringCase(text, "true"); }

// Decodes the value on the way out. The key is compared with names as they were sent, and a
// missing key is indistinguishable from an empty value.
std::string getQueryValue(const HttpRequest& request, const std::string& key) {
  // find() may return any of several equal keys; lower_bound is the first one sent.
  const auto found = request.query.lower_bound(key);
  return (found == request.query.end() || found->first != key) ? std::string() : UrlDecode(found->second);
}

// An empty or unacceptable callback is no error: the text is returned without a wrapper.
std::string WrapJsonp(std::string_view callback, const std::string& text) {
  if (!IsSafeJsonpCallback(callback)) return text;
  std::string body;
  body.reserve(callback.size() + text.size() + 2);
  body.append(callback).append("(").append(text).append(")");
  return body;
}

bool ParseWholeInt32(std::string_view text, std::int32_t& value, std::string& problem) {
  std::size_t used = 0;
  std::int32_t parsed = 0;
  if (!ParseDigits(text, parsed, problem, &used)) return false;
  // The digit reader stops at the first non-digit, so "12x" reaches this point with 2 of 3
  // characters used and is refused.
  if (used != text.size()) {
    problem = "not a decimal number";
    return false;
  }
  value = parsed;
  return true;
}

// Tolerates leading whitespace and trailing text: " 12abc" gives 12. Text without leading digits
// still fails and leaves value as it was.
bool ParseLeadingInt32(std::string_view text, std::int32_t& value, std::string& problem) {
  while (!text.empty() && (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
    text.remove_prefix(1);
  }
  return ParseDigits(text, value, problem, nullptr);
}

bool IsLoopbackAddressLiteral(std::string_view address) {
  const std::string text(address);
  // inet_pton stops at a zero byte, so without this check only the part before it would be judged.
  if (text.find('\0') != std::string::npos) return false;
  unsigned char bytes[16];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes, loopback, sizeof bytes) == 0;
  }
  return false;
}

// Returns 0 when both settings are usable, 1 for a bad address and 2 for a bad port. The port is
// tested first, so 2 is also the answer when both are bad. The endpoint is written only on
// success; otherwise problem describes the rejected setting.
int CheckListenerSettings(std::u16string_view ip, std::u16string_view port, ListenerEndpoint& endpoint,
                          std::string& problem) {
  const std::string portText = Platform::ToUtf8(port);
  std::int32_t portNumber = 0;
  // ParseWholeInt32 would accept a sign, so "+80" has to be refused here. This also rules out
  // negative numbers before the range check.
  if (portText.empty() || !IsAsciiDigit(portText.front())) {
    problem = "not a decimal number";
    return 2;
  }
  if (!ParseWholeInt32(portText, portNumber, problem)) return 2;
  if (portNumber == 0 || portNumber > 65535) {
    problem = std::to_string(portNumber);
    return 2;
  }
  // Address texts are at most 15 characters, the longest IPv4 literal; longer ones are refused
  // rather than cut.
  const std::string address = Platform::ToUtf8(ip);
  if (address.size() > 15) {
    problem = "address text longer than 15 characters";
    return 1;
  }
  if (!IsLoopbackAddressLiteral(address)) {
    unsigned char bytes[16];
    // The address is already refused; parsing it again only chooses between the two messages.
    const bool literal = inet_pton(AF_INET, address.c_str(), bytes) == 1 || inet_pton(AF_INET6, address.c_str(), bytes) == 1;
    problem = literal ? "not a loopback address: " + address : "not an address literal: " + address;
    return 1;
  }
  endpoint.address = address;
  endpoint.port = static_cast<std::uint16_t>(portNumber);
  return 0;
}

}  // namespace Velmora::Rest
