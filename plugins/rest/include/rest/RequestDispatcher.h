// The resource table of one listener and everything done with a request between reading it and
// writing its reply. Free of sockets, so the whole road of a request is tested and fuzzed
// without a network.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "rest/HttpRequest.h"

namespace Velmora::Rest {

// Plain-text error replies of the listener itself.
HttpResponse ErrorResponse(unsigned status, const std::string& reason, const std::string& text);

class RequestDispatcher {
 public:
  RequestDispatcher();

  // Registers a handler under a path; trailing slashes are ignored and a later registration
  // of the same path replaces the earlier one.
  void addResource(const std::string& path, ResourceHandler handler);
  // The handler for paths that match no resource (the default sends NotFoundResponse()).
  void setNotFoundHandler(ResourceHandler handler);
  // Removes every resource; the not-found handler stays.
  void clear();

  // Completes and serves a request whose method, target, headers, body and secure flag are
  // set: refuses a Host that is not a loopback name (403) and malformed escapes (400), splits
  // the target, collects the query and form parameters and runs the resource whose path is
  // the longest registered prefix of the request path on "/" boundaries. An exception of the
  // handler is logged and gives no reply. Returns the reply, or none when the connection is to
  // be closed without one.
  std::optional<HttpResponse> handle(HttpRequest& request) const;

 private:
  // The handler serving `path`, or the not-found handler.
  ResourceHandler find(const std::string& path) const;

  mutable std::mutex m_mutex;
  std::map<std::string, ResourceHandler> m_resources;
  ResourceHandler m_notFound;
};

}  // namespace Velmora::Rest
