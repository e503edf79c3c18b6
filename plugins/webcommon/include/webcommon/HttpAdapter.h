// Every HTTP exchange of the Broadsoft web plug-in goes through one small adapter: IHTTPAdapter,
// implemented by CurlHTTPAdapter on libcurl's easy interface. It sends one request at a time,
// tries each proxy the proxy configuration yields for the URL, tells success from failure by
// libcurl's result and the HTTP status, and logs a record of every exchange (libcurl's verbose
// trace included) with the secrets of SecretMask.h masked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ProxySettings.h"

typedef void CURL;

namespace Velmora {

enum HTTPMethod : std::int32_t {
  MethodGet = 0,
  MethodPost = 1,
  MethodPut = 2,
};

enum HTTPRequestStatus : std::int32_t {
  RequestSuccess = 0,
  RequestFailed = 1,
  NoInternet = 4,
};

struct HTTPRequest {
  std::string url;                   // full URL, query included
  std::string body;
  std::vector<std::string> headers;  // whole header lines, sent after the three fixed ones
  std::int32_t method = MethodGet;
  std::int32_t compression = 0;      // 1: "Content-Encoding: gzip" is added (the body is sent as it is)
  bool logResponseBody = false;
};

struct HTTPResponse {
  std::int32_t status = RequestFailed;  // HTTPRequestStatus
  std::int32_t httpCode = 0;            // of the last attempt, 0 when none
  std::int32_t curlCode = 0;            // libcurl's result of the last attempt
  std::string body;
  std::string url;
};

class IHTTPAdapter {
 public:
  // `waitForResponse` false: fire and forget; the transfer is cut short after a second and a
  // time-out counts as success.
  virtual void SendRequest(HTTPResponse& response, const HTTPRequest& request, bool waitForResponse) = 0;
  virtual ~IHTTPAdapter() = default;
};

// Whether the machine reaches the internet, in place of the Network List Manager's
// IsConnectedToInternet.
class IConnectivityProbe {
 public:
  virtual ~IConnectivityProbe() = default;
  // True with `accessible` set when the system answered; false when it cannot be asked.
  virtual bool IsInternetAccessible(bool& accessible) = 0;
};

// The system's answer, from the kernel's routing tables (/proc/net/route, /proc/net/ipv6_route):
// the internet is reachable when a usable default route leads out through an interface other than
// the loopback one. False, `accessible` untouched, when neither table can be read.
bool isInternetAccessible(bool& accessible);
// The same question answered from the texts of the two tables.
bool HasDefaultRoute(std::string_view ipv4Routes, std::string_view ipv6Routes);

// Limits of one transfer; tests shorten them.
struct HTTPTimings {
  long connectTimeoutMs = 10000;
  // Aborted (as a time-out) when no byte moves either way for this long.
  long stallTimeoutMs = 60000;
  // The whole transfer of a request that does not wait for its response.
  long fireAndForgetTimeoutMs = 1000;
};

struct HTTPAdapterOptions {
  HTTPTimings timings;
  IConnectivityProbe* connectivity = nullptr;    // null: isInternetAccessible
  Platform::IProxySettings* proxies = nullptr;   // null: the system's settings
};

class CurlHTTPAdapter : public IHTTPAdapter {
 public:
  explicit CurlHTTPAdapter(HTTPAdapterOptions options = HTTPAdapterOptions());
  ~CurlHTTPAdapter() override;
  CurlHTTPAdapter(const CurlHTTPAdapter&) = delete;
  CurlHTTPAdapter& operator=(const CurlHTTPAdapter&) = delete;

  void SendRequest(HTTPResponse& response, const HTTPRequest& request, bool waitForResponse) override;

  // Whether an attempt with these codes succeeded (see the .cpp).
  static bool IsResponseSuccessful(long curlCode, long httpCode, bool waitForResponse);

 private:
  struct Attempt;
  enum class Reach { Loopback, Accessible, Unknown, Offline };
  Reach AskConnectivity(const std::string& url);
  void LogRequestResult(const Attempt& attempt, const HTTPRequest& request, bool success);

  CURL* curl = nullptr;
  std::string verboseText;
  HTTPAdapterOptions m_options;
};

class IHTTPAdapterFactory {
 public:
  virtual std::unique_ptr<IHTTPAdapter> create() = 0;
  virtual ~IHTTPAdapterFactory() = default;
};

class CurlHTTPAdapterFactory : public IHTTPAdapterFactory {
 public:
  explicit CurlHTTPAdapterFactory(HTTPAdapterOptions options = HTTPAdapterOptions()) : m_options(options) {}
  std::unique_ptr<IHTTPAdapter> create() override { return std::make_unique<CurlHTTPAdapter>(m_options); }

 private:
  HTTPAdapterOptions m_options;
};

// The 36-character lower-case text of a random version-4 UUID.
std::string NewRequestId();

// `text` percent-escaped by libcurl; "" when libcurl fails.
std::string escapeURLComponent(const std::string& text);

}  // namespace Velmora
