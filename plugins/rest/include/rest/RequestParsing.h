// Pure request-parsing and parameter-decoding functions of the REST service: no sockets, so
// they are unit-tested and fuzzed on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rest/HttpRequest.h"

namespace Velmora::Rest {

// Splits a request target at the first "?" into path and query string (without the "?").
void SplitTarget(std::string_view target, std::string& path, std::string& queryString);

// Appends the pairs of an "a=1&b&c=3" text to `parameters`, undecoded. A pair without "=" has
// the empty value; empty pairs and pairs with an empty name are skipped.
void ParseUrlEncoded(std::string_view text, QueryParameters& parameters);

// "%" and two hexadecimal digits become that byte, "+" a blank; every other character, a
// malformed escape included, stays as it is.
std::string UrlDecode(std::string_view text);

// True when every "%" in the text starts an escape of two hexadecimal digits.
bool HasWellFormedEscapes(std::string_view text);

// True for a Content-Type whose media type is application/x-www-form-urlencoded (any letter
// case, parameters such as a charset allowed).
bool IsFormContentType(std::string_view contentType);

// True when a Host header value names this machine's loopback interface: localhost,
// 127.0.0.1 or [::1], each with or without a port. Anything else could be a DNS-rebinding page.
bool IsLoopbackHostHeader(std::string_view host);

// True when a JSONP callback name may be put in front of a reply: dot-separated script
// identifiers of ASCII letters, digits, "_" and "$", none starting with a digit, at most
// 64 characters in all.
bool IsSafeJsonpCallback(std::string_view callback);

// True for "true" in any letter case: the one text a query value that means yes may take.
bool IsTrueText(std::string_view text);

// The first value of exactly that query key, URL-decoded; "" when the key is absent.
std::string getQueryValue(const HttpRequest& request, const std::string& key);

// callback + "(" + text + ")" when the callback is safe (above), else the text alone.
std::string WrapJsonp(std::string_view callback, const std::string& text);

// Strict 32-bit decimal: an optional sign and digits, nothing else. On failure `problem` says why.
bool ParseWholeInt32(std::string_view text, std::int32_t& value, std::string& problem);

// A decimal number at the start of the text (leading blanks skipped, anything after the digits
// ignored), as the C library reads one. On failure `problem` says why.
bool ParseLeadingInt32(std::string_view text, std::int32_t& value, std::string& problem);

// The checks a listener setting passes before anything is changed. Results are those of the
// plug-in's setSettings: 0 valid, 1 unusable address, 2 invalid port.
struct ListenerEndpoint {
  std::string address;  // the address literal, UTF-8
  std::uint16_t port = 0;
};
int CheckListenerSettings(std::u16string_view ip, std::u16string_view port, ListenerEndpoint& endpoint,
                          std::string& problem);

// True for an IPv4 literal in 127.0.0.0/8 or the IPv6 literal ::1 (any spelling).
bool IsLoopbackAddressLiteral(std::string_view address);

}  // namespace Velmora::Rest
