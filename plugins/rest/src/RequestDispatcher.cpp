/*
 * Turns one HTTP request into one reply. The request is checked first (Host header, target shape,
 * percent escapes), then its target is split into path and parameters, and the handler registered
 * under the longest matching path prefix runs against a fresh connection whose reply is returned.
 * The handler table and the fallback for unmatched paths share one mutex, held during registration
 * and lookup but not while a handler runs. An exception thrown by a handler is logged and yields
 * an empty optional instead of a reply.
 */
#include "rest/RequestDispatcher.h"

#include <exception>
#include <sstream>

#include "foundation/Log.h"
#include "rest/RequestParsing.h"

namespace Velmora::Rest {
namespace {

const char* const kDispatchFunction = "HttpListener::handleRequest";

// Folds ASCII letters only, so the result does not depend on the process locale; other bytes must
// match exactly.
bool HeaderNameEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = (b[i] >= 'A' && b[i] <= 'Z') ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// A registered path without its trailing slashes ("/" becomes "", which every path extends).
std::string ResourceKey(const std::string& path) {
  std::string key = path;
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

}  // namespace

// The first field with a matching name wins. A missing header and one with an empty value both
// come back as an empty string.
std::string HttpRequest::header(const std::string& name) const {
  for (const auto& field : headers) {
    if (HeaderNameEquals(field.first, name)) return field.second;
  }
  return std::string();
}

HttpResponse NotFoundResponse() { return HttpResponse{404, "Not Found", "text/html; charset=utf-8", "Not found."}; }

HttpResponse ErrorResponse(unsigned status, const std::string& reason, const std::string& text) {
  return HttpResponse{status, reason, "text/plain; charset=utf-8", text};
}

RequestDispatcher::RequestDispatcher()
    : m_notFound([](const HttpRequest&, HttpConnection& connection) { connection.send(NotFoundResponse()); }) {}

void RequestDispatcher::addResource(const std::string& path, ResourceHandler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_resources[ResourceKey(path)] = std::move(handler);
}

void RequestDispatcher::setNotFoundHandler(ResourceHandler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_notFound = std::move(handler);
}

// Leaves the fallback in place, so after this every path resolves to m_notFound.
void RequestDispatcher::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_resources.clear();
}

ResourceHandler RequestDispatcher::find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Walk from the whole path towards the root, one "/" segment at a time: the first
  // registered key met is the longest prefix on a segment boundary.
  std::string candidate = ResourceKey(path);
  for (;;) {
    const auto found = m_resources.find(candidate);
    if (found != m_resources.end()) return found->second;
    if (candidate.empty()) break;
    const std::size_t slash = candidate.rfind('/');
    if (slash == std::string::npos) break;
    // Drops the last segment together with its slash: "/a/b" becomes "/a", then "", the root key.
    // Whole segments are cut, so a handler for "/a" is not chosen for "/ab".
    candidate.erase(slash);
  }
  return m_notFound;
}

std::optional<HttpResponse> RequestDispatcher::handle(HttpRequest& request) const {
  // A web page that rebinds its own host name to 127.0.0.1 still sends that name as Host;
  // only clients that address this machine by a loopback name get through.
  std::size_t hostFields = 0;
  bool loopbackHost = false;
  for (const auto& field : request.headers) {
    if (HeaderNameEquals(field.first, "host")) {
      ++hostFields;
      loopbackHost = IsLoopbackHostHeader(field.second);
    }
  }
  // The count matters because each Host field overwrites the verdict of the one before; exactly
  // one field must be present for loopbackHost to speak for the whole request.
  if (hostFields != 1 || !loopbackHost) {
    LogWarning("Request refused: Host is not a loopback name", kDispatchFunction, kLogExtra);
    return ErrorResponse(403, "Forbidden", "Forbidden: the Host header must name the loopback interface.");
  }

  if (request.target.empty() || request.target.front() != '/') {
    return ErrorResponse(400, "Bad Request", "Bad request: the target must be an absolute path.");
  }
  const bool form = IsFormContentType(request.header("content-type"));
  // The body is checked only when it is a form, since in other content a percent sign is ordinary
  // data.
  if (!HasWellFormedEscapes(request.target) || (form && !HasWellFormedEscapes(request.body))) {
    return ErrorResponse(400, "Bad Request", "Bad request: malformed percent-encoding.");
  }

  std::string queryString;
  SplitTarget(request.target, request.path, queryString);
  // Parameters from the target go in before those of a form body. Equal keys keep their insertion
  // order, so getQueryValue prefers the value in the URL.
  request.query.clear();
  ParseUrlEncoded(queryString, request.query);
  if (form) ParseUrlEncoded(request.body, request.query);

  // find returns a copy and has released the mutex by now, so a handler may register or clear
  // resources itself without deadlocking.
  const ResourceHandler handler = find(request.path);
  HttpConnection connection;
  try {
    if (handler) handler(request, connection);
  } catch (const std::exception& error) {
    std::ostringstream text;
    text << "Error occurred while handling request " << request.path << ": " << error.what();
    LogStreamError(text, kDispatchFunction, kLogExtra);
    return std::nullopt;
  } catch (...) {
    LogError("Unexpected error while handling request", kDispatchFunction, kLogExtra);
    return std::nullopt;
  }
  return connection.reply();
}

}  // namespace Velmora::Rest
