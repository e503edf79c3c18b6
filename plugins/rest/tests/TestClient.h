// Clients for the listener tests: libcurl for ordinary requests, a raw socket for requests no
// well-behaved client sends.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Velmora::Rest::Testing {

struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  std::string contentType;
};

// One request with libcurl; `configure` may set further options (post fields, CA), `headers`
// are added to the request ("Name: value").
Fetched Fetch(const std::string& url, const std::function<void(CURL*)>& configure = {},
              const std::vector<std::string>& headers = {});

struct RawReply {
  std::string data;     // everything the server sent
  bool closed = false;  // the server closed the connection (rather than the client giving up)
};

// Connects to 127.0.0.1:port, sends `request` and reads until the server closes the connection
// or 10 seconds pass.
RawReply RawExchange(std::uint16_t port, const std::string& request);

}  // namespace Velmora::Rest::Testing
