// What a resource handler sees of one HTTP request, and the one reply it may give.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Velmora::Rest {

// Query parameters as they arrive: names and values still percent-encoded. Equal names keep
// their arrival order, so the first value of a name is the first one the client sent.
using QueryParameters = std::multimap<std::string, std::string>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path, "?" and query
  std::string path;    // the part of target before "?"
  QueryParameters query;  // from the query string and, for form posts, from the body
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool secure = false;  // arrived over TLS

  // The first header of that name (names compared without regard to case), or "".
  std::string header(const std::string& name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::string reason = "OK";
  std::string contentType;
  std::string body;
};

// The reply side of one request. The connection is always closed after the reply; a handler
// that sends nothing gets the connection closed without a reply.
class HttpConnection {
 public:
  // Sets the reply; a later call replaces an earlier one.
  void send(HttpResponse response) { m_reply = std::move(response); }
  bool hasReply() const { return m_reply.has_value(); }
  const std::optional<HttpResponse>& reply() const { return m_reply; }

 private:
  std::optional<HttpResponse> m_reply;
};

using ResourceHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

// The fixed reply for paths that match no resource: 404, "text/html; charset=utf-8", "Not found.".
HttpResponse NotFoundResponse();

}  // namespace Velmora::Rest
