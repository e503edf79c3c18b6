/*
 * Answers requests from memory and takes apart what a request is made of: body elements, headers
 * and the address. The stream handler goes on as soon as it is asked, then reports its status,
 * headers and exact length, and then hands out its bytes piece by piece while an offset remembers
 * how far it got. Request headers are stored under lower-case names, while response headers keep
 * the names they were given and are compared at lookup.
 */
#include "platform/browser/ResourceHandler.h"

#include <algorithm>
#include <cstring>

namespace Velmora::Platform {

namespace {

// Changes A to Z only, whatever the locale, so the bytes of UTF-8 text pass through as they are.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lower;
}

bool IsSchemeCharacter(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

}  // namespace

PostDataElement PostDataElement::FromBytes(std::string bytes) {
  PostDataElement element;
  element.type_ = Type::Bytes;
  element.bytes_ = std::move(bytes);
  return element;
}

PostDataElement PostDataElement::FromFile(std::string path) {
  PostDataElement element;
  element.type_ = Type::File;
  element.file_ = std::move(path);
  return element;
}

// Copies from the start on each call and returns the count copied; a file element or a null buffer
// gives 0.
std::size_t PostDataElement::GetBytes(std::size_t size, void* bytes) const {
  if (type_ != Type::Bytes || bytes == nullptr) return 0;
  const std::size_t count = std::min(size, bytes_.size());
  if (count > 0) std::memcpy(bytes, bytes_.data(), count);
  return count;
}

std::string Request::GetHeader(std::string_view name) const {
  const auto found = headers.find(Lower(name));
  return found == headers.end() ? std::string() : found->second;
}

void Request::SetHeader(std::string_view name, std::string value) { headers[Lower(name)] = std::move(value); }

// Of several names that differ only in letter case, the first in the map's order wins.
std::string Response::GetHeader(std::string_view name) const {
  const std::string wanted = Lower(name);
  for (const auto& [key, value] : headers) {
    if (Lower(key) == wanted) return value;
  }
  return {};
}

// The owner is held as long as the handler, so that it can keep the memory behind the bytes alive.
StreamResourceHandler::StreamResourceHandler(int status, std::string statusText, std::string mimeType,
                                             HeaderMap headers, std::string_view bytes,
                                             std::shared_ptr<const void> owner)
    : status_(status),
      statusText_(std::move(statusText)),
      mimeType_(std::move(mimeType)),
      headers_(std::move(headers)),
      bytes_(bytes),
      owner_(std::move(owner)) {}

StreamResourceHandler::StreamResourceHandler(int status, std::string statusText, std::string mimeType,
                                             HeaderMap headers, std::string bytes)
    : status_(status),
      statusText_(std::move(statusText)),
      mimeType_(std::move(mimeType)),
      headers_(std::move(headers)),
      copy_(std::move(bytes)) {
  // Taken from the member, because the parameter has already been moved from.
  bytes_ = copy_;
}

bool StreamResourceHandler::ProcessRequest(std::shared_ptr<const Request>, std::shared_ptr<ResourceCallback> callback) {
  callback->Continue();
  return true;
}

void StreamResourceHandler::GetResponseHeaders(Response& response, std::int64_t& responseLength, std::string&) {
  response.status = status_;
  response.statusText = statusText_;
  response.mimeType = mimeType_;
  response.headers = headers_;
  responseLength = static_cast<std::int64_t>(bytes_.size());
}

bool StreamResourceHandler::ReadResponse(void* dataOut, int bytesToRead, int& bytesRead,
                                         std::shared_ptr<ResourceCallback>) {
  return ReadNextBytes(bytes_, offset_, dataOut, bytesToRead, bytesRead);
}

// False means the end, or that no room was offered. Ten bytes read four at a time give 4, 4 and 2,
// then false with bytesRead 0.
bool ReadNextBytes(std::string_view bytes, std::size_t& offset, void* dataOut, int bytesToRead, int& bytesRead) {
  bytesRead = 0;
  if (offset >= bytes.size() || bytesToRead <= 0) return false;
  const std::size_t count = std::min(bytes.size() - offset, static_cast<std::size_t>(bytesToRead));
  std::memcpy(dataOut, bytes.data() + offset, count);
  offset += count;
  bytesRead = static_cast<int>(count);
  return true;
}

// Fails only when no scheme and colon lead the text, and then leaves parts empty. Nothing is
// percent-decoded.
bool ParseUrl(std::string_view url, UrlParts& parts) {
  parts = UrlParts();
  std::size_t colon = 0;
  while (colon < url.size() && IsSchemeCharacter(url[colon], colon == 0)) ++colon;
  if (colon == 0 || colon >= url.size() || url[colon] != ':') return false;
  parts.spec = std::string(url);
  parts.scheme = Lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);

  // The fragment is cut off before the query is sought, so a question mark after the hash stays in
  // the fragment.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // Without an authority, as in about:blank, the rest is all path, and host and origin stay empty.
  if (rest.substr(0, 2) != "//") {
    parts.path = std::string(rest);
    return true;
  }
  rest = rest.substr(2);
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  parts.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The last @ divides, so a password may contain one.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    const std::size_t userColon = user.find(':');
    parts.username = std::string(user.substr(0, userColon));
    if (userColon != std::string_view::npos) parts.password = std::string(user.substr(userColon + 1));
    authority = authority.substr(at + 1);
  }
  // A bracketed IPv6 host keeps its colons.
  const std::size_t bracket = authority.rfind(']');
  // In [::1]:80 the last colon follows the bracket and starts the port; in [::1] it comes before
  // the bracket, so there is no port.
  const std::size_t portColon = authority.rfind(':');
  if (portColon != std::string_view::npos && (bracket == std::string_view::npos || portColon > bracket)) {
    parts.port = std::string(authority.substr(portColon + 1));
    authority = authority.substr(0, portColon);
  }
  parts.host = Lower(authority);
  parts.origin = parts.scheme + "://" + parts.host + (parts.port.empty() ? "" : ":" + parts.port);
  return true;
}

}  // namespace Velmora::Platform
