// Clients for the listener tests: libcurl for ordinary requests, a raw socket for requests no
// well-behaved client sends.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <optional>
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

// The permission bits of a file (a failed stat fails the test).
unsigned ModeOf(const std::string& path);

// An environment variable set for one test and put back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value);
  ~ScopedVariable();
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

// A fresh folder below $VLM_TEST_SCRATCH (else /tmp), removed with the object.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& prefix);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// The whole content of a file, "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace Velmora::Rest::Testing
