// Clients for the listener tests: libcurl for ordinary requests, a raw socket for requests no
// well-behaved client sends.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

// `text` URL-encoded for a query value.
std::string Encode(const std::string& text);

// A web client of the call services that carries out its session's call requests by itself, as a
// softphone page does: it polls its call events (`callServices`: the service's URL up to and with
// "/CallServices/") and answers an accept with AnswerCall, a terminate or an end with
// TerminateCall, a hold with HoldCall and a resume with ResumeCall, for the request's call.
class FollowingWebClient {
 public:
  FollowingWebClient(std::string callServices, std::string name);
  ~FollowingWebClient();
  FollowingWebClient(const FollowingWebClient&) = delete;
  FollowingWebClient& operator=(const FollowingWebClient&) = delete;

  // What it did so far: "<resource> <call id>" each, with the service's answer ("... true").
  std::vector<std::string> Done();

 private:
  void Run();

  std::string m_callServices;
  std::string m_name;
  std::atomic<bool> m_stop{false};
  std::mutex m_lock;
  std::vector<std::string> m_done;
  std::thread m_thread;
};

}  // namespace Velmora::Rest::Testing
