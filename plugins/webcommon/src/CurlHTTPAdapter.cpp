/*
 * Sends one HTTP request at a time over a single libcurl handle, trying the proxies chosen for the
 * URL one after another until an attempt succeeds or the machine turns out to be offline.
 * SendRequest sets the options once, with pointers to its own local variables, runs the transfer
 * for each proxy, and resets the handle before those variables go away. During a transfer libcurl
 * calls back to store the body, feed an upload, watch for stalls and collect the verbose trace.
 * That trace gathers in verboseText, which LogRequestResult writes out and empties after an
 * attempt. The handle and the trace belong to the adapter, so calls on one adapter must not
 * overlap.
 */
#include "webcommon/HttpAdapter.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "platform/Clock.h"
#include "webcommon/ProxyDiscovery.h"
#include "webcommon/SecretMask.h"

namespace Velmora {

namespace {

constexpr const char* kConstructor = "CurlHTTPAdapter::CurlHTTPAdapter";
constexpr const char* kDestructor = "CurlHTTPAdapter::~CurlHTTPAdapter";
constexpr const char* kSendRequest = "CurlHTTPAdapter::SendRequest";
constexpr const char* kLogRequestResult = "CurlHTTPAdapter::LogRequestResult";
constexpr const char* kIsResponseSuccessful = "IsResponseSuccessful";
constexpr const char* kSetRequestData = "SetRequestData";
constexpr const char* kGetCurlResponse = "GetCurlResponse";
constexpr const char* kReadCurlCallback = "ReadCurlCallback";
constexpr const char* kIsInternetAccessible = "Velmora::isInternetAccessible";

constexpr std::size_t kDumpWidth = 64;

// Masks the text before the sink sees it, because URLs, headers and bodies pass through here. The
// logger is fetched on each call, so a sink replaced in the meantime takes effect at once.
void Log(int level, const std::string& text, const char* function) {
  GetLogger()(level, MaskSecrets(text).c_str(), function, kLogExtra);
}

// Lets AskConnectivity use the free function through the same interface as a probe supplied in the
// options.
class SystemConnectivity final : public IConnectivityProbe {
 public:
  bool IsInternetAccessible(bool& accessible) override { return isInternetAccessible(accessible); }
};

// The body of a PUT and how much of it libcurl has already taken. It must outlive the transfer,
// since libcurl keeps only a pointer to it.
struct Upload {
  std::string data;
  std::size_t position = 0;
};

// Called once for each piece of the body as it arrives, so it appends. Returning anything but the
// full byte count would make libcurl end the transfer with a write error.
std::size_t GetCurlResponse(char* data, std::size_t size, std::size_t count, void* user) {
  FunctionTracer trace(kGetCurlResponse);
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t ReadCurlCallback(char* buffer, std::size_t size, std::size_t count, void* user) {
  FunctionTracer trace(kReadCurlCallback);
  auto* upload = static_cast<Upload*>(user);
  // The smaller of libcurl's buffer and what is left: with 100000 bytes to send and a 65536-byte
  // buffer, the calls copy 65536, then 34464, then 0. A return of 0 tells libcurl that the upload
  // has ended.
  const std::size_t copied = std::min(size * count, upload->data.size() - upload->position);
  std::memcpy(buffer, upload->data.data() + upload->position, copied);
  upload->position += copied;
  return copied;
}

void SetRequestData(CURL* curl, const std::string& body, std::int32_t method, Upload& upload) {
  FunctionTracer trace(kSetRequestData);
  switch (method) {
    case MethodPost:
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl does not copy the body here, so it must stay unchanged until the transfer ends;
      // the caller's request does. The explicit size below lets a body with zero bytes go out
      // whole instead of ending at the first one.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      break;
    case MethodPut:
      upload.data = body;
      upload.position = 0;
      // With an HTTP URL, upload mode makes libcurl send a PUT whose body is pulled through the
      // read callback. The size announced below becomes the Content-Length.
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadCurlCallback);
      curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
      break;
    default:
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      break;
  }
  // The certificate must lead to a trusted authority and, with the value 2 below, must also name
  // the host being asked.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_REVOKE));
  // Without ALPN no HTTP/2 is negotiated during the TLS handshake, so HTTPS exchanges stay on
  // HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_SSL_ENABLE_ALPN, 0L);
}

// The bytes as lines of at most 64 characters: printable ASCII as itself, any other byte as ".";
// a CR LF pair ends a line and is not printed.
void AppendDump(std::string& out, const std::string& data) {
  std::size_t at = 0;
  // Needs both bytes in range, so a CR at the very end of the data is printed as "." and not taken
  // for half a line break.
  const auto lineBreakAt = [&data](std::size_t i) { return i + 1 < data.size() && data[i] == '\r' && data[i + 1] == '\n'; };
  while (at < data.size()) {
    std::size_t width = 0;
    while (at < data.size() && width < kDumpWidth && !lineBreakAt(at)) {
      const auto byte = static_cast<unsigned char>(data[at++]);
      out.push_back(byte >= 0x20 && byte < 0x80 ? static_cast<char>(byte) : '.');
      ++width;
    }
    // A break right after a full line is consumed here too: 64 characters and CR LF give one line,
    // with no blank one after it. 70 characters and CR LF give lines of 64 and 6, and a CR LF on
    // its own gives an empty line.
    if (lineBreakAt(at)) at += 2;
    out.push_back('\n');
  }
}

// Where the debug callback writes, and whether the response body may be shown.
struct Trace {
  std::string* text;
  bool showResponseBody;
};

// Turns each event of libcurl's verbose output into text for the log record. The data has no
// terminating zero, so its size decides where it ends. The size printed is that of the original
// data, which can differ from the length of the masked dump. The return value is 0 on every path,
// as libcurl requires.
int DebugCallback(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  const auto& trace = *static_cast<Trace*>(user);
  std::string& text = *trace.text;
  // Masked before it is cut into lines, so no secret is split across two of them.
  const std::string chunk = MaskSecrets(std::string(data, size));
  const char* label = nullptr;
  switch (type) {
    case CURLINFO_TEXT:
      // libcurl's informational texts normally bring their own line end, so none is added.
      text += "== Info: " + chunk;
      return 0;
    case CURLINFO_HEADER_IN: label = "<= Recv header"; break;
    case CURLINFO_HEADER_OUT: label = "=> Send header"; break;
    case CURLINFO_DATA_IN: label = "<= Recv data"; break;
    case CURLINFO_DATA_OUT: label = "=> Send data"; break;
    case CURLINFO_SSL_DATA_IN: label = "<= Recv SSL data"; break;
    case CURLINFO_SSL_DATA_OUT: label = "=> Send SSL data"; break;
    default: return 0;
  }
  text += std::string(label) + ", size: " + std::to_string(size) + "\n";
  // Only the content is withheld; the label and the size are already written, so the record still
  // shows that data arrived.
  if (type == CURLINFO_DATA_IN && !trace.showResponseBody) {
    text += "(not shown)\n";
    return 0;
  }
  AppendDump(text, chunk);
  return 0;
}

// Ends a transfer that moves no byte either way for `limitMs` (libcurl's own low-speed check
// averages over seconds and reacts to short limits only after several of them).
struct StallGuard {
  long limitMs = 0;
  Velmora::Platform::Clock::time_point last = Velmora::Platform::Clock::now();
  // No real total is negative, so the first callback counts as movement and starts the clock from
  // there.
  curl_off_t lastTotal = -1;
  bool stalled = false;
};

// Compares the sum of bytes in both directions with the last sum seen, and any change restarts the
// clock. With a limit of 60000 ms, a total that stays at 500 is tolerated until a call finds 60
// seconds gone since it was first seen. The non-zero return then makes libcurl abort, and the flag
// tells SendRequest why.
int StallCallback(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto& guard = *static_cast<StallGuard*>(user);
  const auto now = Velmora::Platform::Clock::now();
  if (downloaded + uploaded != guard.lastTotal) {
    guard.lastTotal = downloaded + uploaded;
    guard.last = now;
    return 0;
  }
  if (now - guard.last < std::chrono::milliseconds(guard.limitMs)) return 0;
  guard.stalled = true;
  return 1;
}

}  // namespace

// State of one SendRequest call, shared by its tries over the different proxies: the request id
// stays the same, while body, codes and error text are those of the latest try. The codes are long
// because curl_easy_getinfo writes a long. libcurl writes into body and errorBuffer directly, so
// the object must stay in place until the handle is reset.
struct CurlHTTPAdapter::Attempt {
  std::string requestId;
  std::string url;
  std::string body;
  long curlCode = CURLE_OK;
  long httpCode = 0;
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

bool HasDefaultRoute(std::string_view ipv4Routes, std::string_view ipv6Routes) {
  constexpr unsigned long kRouteUp = 0x1;
  constexpr unsigned long kRouteReject = 0x200;
  // Splits a table into rows of whitespace-separated fields. An empty text gives no rows and
  // therefore no route.
  const auto lines = [](std::string_view table) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in{std::string(table)};
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> row;
      for (std::string field; fields >> field;) row.push_back(field);
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const auto flags = [](const std::string& hex) { return std::strtoul(hex.c_str(), nullptr, 16); };
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the first line names the columns.
  for (const auto& row : lines(ipv4Routes)) {
    if (row.size() < 8 || row[0] == "Iface" || row[0] == "lo") continue;
    // Destination and mask must both be zero, since a zero destination with a longer mask covers
    // only part of the address space. Flags are hexadecimal: 0003 has the up bit and passes, 0201
    // is up but rejecting and does not count.
    if (row[1] == "00000000" && row[7] == "00000000" && (flags(row[3]) & kRouteUp) != 0 && (flags(row[3]) & kRouteReject) == 0) return true;
  }
  // Destination PrefixLength Source SourcePrefix NextHop Metric RefCnt Use Flags Iface.
  for (const auto& row : lines(ipv6Routes)) {
    if (row.size() < 10 || row[9] == "lo") continue;
    // The IPv6 form of the same test: 32 zero digits with prefix length 00 is the route for all
    // addresses.
    if (row[0] == std::string(32, '0') && row[1] == "00" && (flags(row[8]) & kRouteUp) != 0 && (flags(row[8]) & kRouteReject) == 0) {
      return true;
    }
  }
  return false;
}

bool isInternetAccessible(bool& accessible) {
  FunctionTracer trace(kIsInternetAccessible);
  const auto read = [](const char* path, std::string& out) {
    std::ifstream in(path);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  };
  std::string ipv4;
  std::string ipv6;
  const bool readV4 = read("/proc/net/route", ipv4);
  const bool readV6 = read("/proc/net/ipv6_route", ipv6);
  // One readable table is enough. The other text stays empty and adds no route, so a system
  // without IPv6 still gets an answer.
  if (!readV4 && !readV6) {
    LogDebug("Failed to retrieve internet accessibility information", kIsInternetAccessible, kLogExtra);
    return false;
  }
  accessible = HasDefaultRoute(ipv4, ipv6);
  return true;
}

CurlHTTPAdapter::CurlHTTPAdapter(HTTPAdapterOptions options) : m_options(options) {
  FunctionTracer trace(kConstructor);
  // A failure leaves the handle null; SendRequest checks for that and reports RequestFailed.
  curl = curl_easy_init();
}

CurlHTTPAdapter::~CurlHTTPAdapter() {
  FunctionTracer trace(kDestructor);
  if (curl != nullptr) curl_easy_cleanup(curl);
}

// A transfer error is a failure whatever the HTTP code, except a time-out of a request that does
// not wait: time-out, code 0 and waitForResponse false give true. With a completed transfer only
// 200, 201 and 204 count, so 202 or a redirect such as 302 is a failure.
bool CurlHTTPAdapter::IsResponseSuccessful(long curlCode, long httpCode, bool waitForResponse) {
  FunctionTracer trace(kIsResponseSuccessful);
  if (curlCode != CURLE_OK) return curlCode == CURLE_OPERATION_TIMEDOUT && !waitForResponse;
  return httpCode == 200 || httpCode == 201 || httpCode == 204;
}

// What the system says about the connectivity a URL needs. The local machine needs none: loopback
// URLs are never held back (and the question is not asked).
CurlHTTPAdapter::Reach CurlHTTPAdapter::AskConnectivity(const std::string& url) {
  if (IsLoopbackUrl(url)) return Reach::Loopback;
  SystemConnectivity system;
  IConnectivityProbe& probe = m_options.connectivity != nullptr ? *m_options.connectivity : system;
  bool accessible = false;
  // A probe that cannot answer does not block the request; only a definite "no" leads to Offline.
  if (!probe.IsInternetAccessible(accessible)) return Reach::Unknown;
  if (accessible) return Reach::Accessible;
  Log(kLogError, "Internet is not accessible (while attempting to request for url: " + url + ").", kSendRequest);
  return Reach::Offline;
}

void CurlHTTPAdapter::SendRequest(HTTPResponse& response, const HTTPRequest& request, bool waitForResponse) {
  FunctionTracer trace(kSendRequest);
  // Starts from RequestFailed with zero codes and empty texts, so the early returns leave nothing
  // from an earlier exchange in the caller's object.
  response = HTTPResponse();
  if (curl == nullptr) {
    Log(kLogError, "curl object NULL. Unable to send http requests to the server.", kSendRequest);
    return;
  }
  // Asked before any proxy lookup or transfer, so an offline machine gets its answer without
  // waiting for a connection to time out.
  if (AskConnectivity(request.url) == Reach::Offline) {
    response.status = NoInternet;
    return;
  }
  Attempt attempt;
  attempt.requestId = NewRequestId();
  attempt.url = request.url;
  {
    std::ostringstream line;
    line << "Sending request to the server. RequestId: " << attempt.requestId << ", Size: " << request.body.size()
         << ", Url: " << request.url << ", body: " << request.body << ", headers: ";
    for (const auto& header : request.headers) line << header << ", ";
    Log(kLogInfo, line.str(), kSendRequest);
  }

  const HTTPTimings& timings = m_options.timings;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &GetCurlResponse);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &attempt.body);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timings.connectTimeoutMs);
  StallGuard stall;
  stall.limitMs = timings.stallTimeoutMs;
  // libcurl calls the progress function only when progress reporting is switched on, and the stall
  // guard depends on it.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &StallCallback);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stall);
  // Only requests that do not wait have a limit on their total time. A long transfer that is
  // waited for may go on as long as bytes keep moving.
  if (!waitForResponse) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timings.fireAndForgetTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, attempt.errorBuffer);
  // Keeps libcurl from using signals for its time-outs, which would affect the whole process when
  // several threads run.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  Upload upload;
  SetRequestData(curl, request.body, request.method, upload);

  const std::vector<std::string> proxies =
      FileTransferUtils::getProxyForURL(request.url, m_options.proxies != nullptr ? *m_options.proxies : Platform::SystemProxySettings());

  curl_slist* headers = nullptr;
  for (const char* fixed : {"Accept: application/json", "Content-Type: application/json", "charsets: utf-8"}) {
    headers = curl_slist_append(headers, fixed);
  }
  // libcurl copies each line into the list. A caller's header with the same name as a fixed one is
  // added beside it and does not replace it.
  for (const auto& header : request.headers) headers = curl_slist_append(headers, header.c_str());
  if (request.compression == 1) headers = curl_slist_append(headers, "Content-Encoding: gzip");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &DebugCallback);
  // Must live until the reset below, because the debug callback reads it through the pointer set
  // on the next line.
  Trace debugTrace{&verboseText, request.logResponseBody};
  curl_easy_setopt(curl, CURLOPT_DEBUGDATA, &debugTrace);
  curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);

  std::int32_t status = RequestFailed;
  // Only a success or a known offline state ends the loop early; an HTTP error moves on to the
  // next proxy just as a failed connection does. If the first proxy yields 502 and the second 200,
  // the caller sees success with 200; if all fail, it sees the codes and body of the last.
  for (const std::string& proxy : proxies) {
    // An empty text is passed on too: it tells libcurl to connect directly and to ignore proxies
    // named in the environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
    // Body and error text are cleared for each try; otherwise a failed proxy's error page would
    // stand in front of the next answer, and an old message would show up in a later record.
    attempt.body.clear();
    std::memset(attempt.errorBuffer, 0, sizeof attempt.errorBuffer);
    // A fresh guard gives each proxy the full stall limit.
    stall = StallGuard{timings.stallTimeoutMs};
    attempt.curlCode = curl_easy_perform(curl);
    // Both conditions are needed: the flag shows that the guard asked for the abort, and the code
    // shows that the transfer really ended that way. Rewriting the code lets IsResponseSuccessful
    // treat a stall like any other time-out.
    if (stall.stalled && attempt.curlCode == CURLE_ABORTED_BY_CALLBACK) {
      // A stalled transfer is a time-out, as libcurl's own low-speed limit reports it.
      attempt.curlCode = CURLE_OPERATION_TIMEDOUT;
      std::snprintf(attempt.errorBuffer, sizeof attempt.errorBuffer, "no data moved for %ld ms", timings.stallTimeoutMs);
    }
    attempt.httpCode = 0;
    if (attempt.curlCode != CURLE_OK) {
      // Only a machine that is known to be offline ends the attempts; when the system cannot
      // say, the failure may be this proxy's, and the next one is tried.
      if (AskConnectivity(request.url) == Reach::Offline) {
        status = NoInternet;
        // This try gets no log record, so its trace is dropped here; otherwise it would appear in
        // the record of the next request.
        verboseText.clear();
        break;
      }
    }
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &attempt.httpCode);
    const bool success = IsResponseSuccessful(attempt.curlCode, attempt.httpCode, waitForResponse);
    LogRequestResult(attempt, request, success);
    status = success ? RequestSuccess : RequestFailed;
    if (success) break;
  }

  curl_slist_free_all(headers);
  // Clears the options, which still point to local variables of this call and to the freed header
  // list. The handle keeps its open connections, so a later request to the same host can reuse
  // one.
  curl_easy_reset(curl);
  response.status = status;
  // Offline leaves the codes, body and URL at their initial values, even if an earlier proxy had
  // received an answer.
  if (status == NoInternet) return;
  response.httpCode = static_cast<std::int32_t>(attempt.httpCode);
  response.curlCode = static_cast<std::int32_t>(attempt.curlCode);
  response.body = std::move(attempt.body);
  response.url = request.url;
}

// Writes one record per try and empties verboseText, so the next record holds only its own trace.
// On failure the summary leaves out the body, though the trace may still contain it when
// logResponseBody is set.
void CurlHTTPAdapter::LogRequestResult(const Attempt& attempt, const HTTPRequest& request, bool success) {
  std::ostringstream line;
  if (success) {
    line << "Response from the server (RequestId = " << attempt.requestId << ") : "
         << (request.logResponseBody ? attempt.body : "Not logging the response body as it contains sensitive information")
         << "\n";
  } else {
    line << "Http request failed: RequestId = " << attempt.requestId << "\n";
  }
  line << "url = " << attempt.url << ", curl code = " << attempt.curlCode << ", "
       << curl_easy_strerror(static_cast<CURLcode>(attempt.curlCode)) << "(" << attempt.errorBuffer << ")"
       << ", http code = " << attempt.httpCode << "\n";
  line << "Curl verbose output:\n" << verboseText;
  verboseText.clear();
  Log(success ? kLogInfo : kLogError, line.str(), kLogRequestResult);
}

std::string NewRequestId() {
  static std::mutex lock;
  // The random source is shared by all threads and is not made for simultaneous use, so the whole
  // generation runs under the lock.
  std::lock_guard<std::mutex> guard(lock);
  static std::random_device source;
  std::uint8_t bytes[16];
  for (std::size_t i = 0; i < sizeof bytes; i += 4) {
    const std::uint32_t word = source();
    // Each 32-bit word fills four bytes, lowest first: 0x11223344 gives 44, 33, 22, 11.
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Keeps the random low bits and fixes the high ones: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
    // all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(digits[bytes[i] >> 4]);
    id.push_back(digits[bytes[i] & 0x0F]);
  }
  return id;
}

std::string escapeURLComponent(const std::string& text) { return UrlEscape(text); }

}  // namespace Velmora
