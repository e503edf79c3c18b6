// The browser host's resource protocol, in place of the browser engine's request, post data,
// response, callback, resource handler, stream resource handler, scheme handler factory and URL
// parsing (CefRequest, CefPostData, CefResponse, CefCallback, CefResourceHandler,
// CefStreamResourceHandler, CefSchemeHandlerFactory, CefParseURL).
//
// A request is answered by one handler object, on the host's IO thread:
//   ProcessRequest  once; false refuses the request (it is cancelled). Otherwise the handler calls
//                   the callback's Continue when the answer is ready (at once or later, from any
//                   thread) or Cancel to drop the request.
//   GetResponseHeaders  once after Continue: status, status text, MIME type, headers, length.
//   ReadResponse    until it answers false: each call copies at most bytesToRead bytes. True with
//                   0 bytes read means "more later": the handler calls Continue when it has them.
//   Cancel          when the request ends before its answer was read (the browser went away).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velmora::Platform {

class Browser;
class Frame;

// One element of a request body.
class PostDataElement {
 public:
  enum class Type { Empty, Bytes, File };

  static PostDataElement FromBytes(std::string bytes);
  static PostDataElement FromFile(std::string path);
  PostDataElement() = default;  // empty

  Type GetType() const { return type_; }
  // Bytes elements: their size; other kinds 0.
  std::size_t GetBytesCount() const { return type_ == Type::Bytes ? bytes_.size() : 0; }
  // Copies at most `size` bytes of a bytes element; the number copied.
  std::size_t GetBytes(std::size_t size, void* bytes) const;
  const std::string& GetFile() const { return file_; }

 private:
  Type type_ = Type::Empty;
  std::string bytes_;
  std::string file_;
};

// A request as the page sent it. Header names are kept lower-cased.
struct Request {
  std::string url;  // UTF-8
  std::string method = "GET";
  std::map<std::string, std::string> headers;
  // Absent when the request carries no body.
  std::optional<std::vector<PostDataElement>> postData;

  // The header's value, or "" (the name is compared without case).
  std::string GetHeader(std::string_view name) const;
  void SetHeader(std::string_view name, std::string value);
};

using HeaderMap = std::multimap<std::string, std::string>;

struct Response {
  int status = 0;
  std::string statusText;
  std::string mimeType;
  HeaderMap headers;

  // The first value of the header, or "" (the name is compared without case).
  std::string GetHeader(std::string_view name) const;
};

class ResourceCallback {
 public:
  virtual ~ResourceCallback() = default;
  // From any thread; only the first of Continue and Cancel per step counts.
  virtual void Continue() = 0;
  virtual void Cancel() = 0;
};

class ResourceHandler {
 public:
  virtual ~ResourceHandler() = default;
  virtual bool ProcessRequest(std::shared_ptr<const Request> request, std::shared_ptr<ResourceCallback> callback) = 0;
  // `responseLength` is -1 when unknown; a non-empty `redirectUrl` redirects the request.
  virtual void GetResponseHeaders(Response& response, std::int64_t& responseLength, std::string& redirectUrl) = 0;
  virtual bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, std::shared_ptr<ResourceCallback> callback) = 0;
  virtual void Cancel() {}
};

// One ReadResponse over bytes known in advance: copies the next at most `bytesToRead` bytes from
// `offset` on and advances it; false (0 bytes) once everything was read.
bool ReadNextBytes(std::string_view bytes, std::size_t& offset, void* dataOut, int bytesToRead, int& bytesRead);

// A complete answer known in advance: status, headers and bytes.
class StreamResourceHandler : public ResourceHandler {
 public:
  // Reads `bytes` in place: `owner` keeps them alive while the handler exists.
  StreamResourceHandler(int status, std::string statusText, std::string mimeType, HeaderMap headers,
                        std::string_view bytes, std::shared_ptr<const void> owner);
  // Reads its own copy of `bytes`.
  StreamResourceHandler(int status, std::string statusText, std::string mimeType, HeaderMap headers,
                        std::string bytes);

  bool ProcessRequest(std::shared_ptr<const Request> request, std::shared_ptr<ResourceCallback> callback) override;
  void GetResponseHeaders(Response& response, std::int64_t& responseLength, std::string& redirectUrl) override;
  bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, std::shared_ptr<ResourceCallback> callback) override;

 private:
  int status_;
  std::string statusText_;
  std::string mimeType_;
  HeaderMap headers_;
  std::string copy_;
  std::string_view bytes_;
  std::shared_ptr<const void> owner_;
  std::size_t offset_ = 0;
};

// Makes the handler of a request for one scheme (registered with the runtime).
class SchemeHandlerFactory {
 public:
  virtual ~SchemeHandlerFactory() = default;
  // Null: no handler (the request fails).
  virtual std::shared_ptr<ResourceHandler> Create(std::shared_ptr<Browser> browser, std::shared_ptr<Frame> frame,
                                                  const std::string& schemeName,
                                                  std::shared_ptr<const Request> request) = 0;
};

// The parts of a URL, each as written in it (nothing decoded). The scheme is lower-cased.
struct UrlParts {
  std::string spec;
  std::string scheme;
  std::string username;
  std::string password;
  std::string host;
  std::string port;
  std::string origin;  // scheme "://" host [":" port], for URLs with an authority
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
};

// False for a text without a scheme. URLs with an authority ("scheme://host...") have a path of
// at least "/"; others ("mailto:x", "about:blank") keep the rest as their path.
bool ParseUrl(std::string_view url, UrlParts& parts);

}  // namespace Velmora::Platform
