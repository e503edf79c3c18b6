/*
 * Answers page requests and sends log messages by calling the runtime's REST object directly.
 * ProcessRequest reduces a URL to path and query, wraps the body in TrilloPostData and keeps the
 * reply as UTF-8 in m_data, while RuntimeLog sends a form text to the log path through the same
 * call. Both get the object from GetRestApi, whose source can be swapped under a mutex, and do
 * nothing more when it is null.
 */
#include "browser/RestHandler.h"

#include <cstring>
#include <mutex>
#include <sstream>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "platform/Text.h"
#include "trillo/Exports.h"

using namespace Velmora::Platform;

namespace {

std::mutex g_sourceMutex;
// Callers hold g_sourceMutex while they use the returned reference.
RestApiSource& Source() {
  static RestApiSource* source = new RestApiSource([] { return getTrilloRestAPI(); });
  return *source;
}

}  // namespace

// An empty source restores the default, so the stored function can always be called.
void SetRestApiSource(RestApiSource source) {
  std::lock_guard<std::mutex> lock(g_sourceMutex);
  Source() = source ? std::move(source) : RestApiSource([] { return getTrilloRestAPI(); });
}

// The source is copied under the lock and called outside it, so a source that is slow or calls
// SetRestApiSource blocks nobody.
ITrilloRestAPI* GetRestApi() {
  RestApiSource source;
  {
    std::lock_guard<std::mutex> lock(g_sourceMutex);
    source = Source();
  }
  return source();
}

// Only points into the request, which must outlive this object.
TrilloPostData::TrilloPostData(const Request& request) {
  if (request.postData) m_elements = &*request.postData;
}

int TrilloPostData::getElementCount() { return m_elements == nullptr ? 0 : static_cast<int>(m_elements->size()); }

// On entry length holds the buffer's capacity, on success the number of bytes copied. Elements
// that are not bytes are refused.
bool TrilloPostData::getElement(int index, int* length, char* buffer) {
  if (buffer == nullptr || length == nullptr || *length <= 0 || index < 0 || index >= getElementCount()) return false;
  const PostDataElement& element = (*m_elements)[static_cast<std::size_t>(index)];
  if (element.GetType() != PostDataElement::Type::Bytes) return false;
  *length = static_cast<int>(element.GetBytes(static_cast<std::size_t>(*length), buffer));
  return true;
}

LoggerPostData::LoggerPostData(const std::string& message, const std::string& filename, const std::string& line,
                               const std::string& severity)
    : m_text("message=" + Velmora::UrlEscape(message) + "&filename=" + Velmora::UrlEscape(filename) +
             "&line=" + Velmora::UrlEscape(line) + "&severity=" + Velmora::UrlEscape(severity)) {}

// The index is ignored and length stays at the capacity, so readers must stop at the NUL. With a
// capacity of 8, the text is cut to "message" and its terminator.
bool LoggerPostData::getElement(int, int* length, char* buffer) {
  if (buffer == nullptr || length == nullptr || *length <= 0) return false;
  const auto capacity = static_cast<std::size_t>(*length);
  std::memset(buffer, 0, capacity);
  std::memcpy(buffer, m_text.data(), std::min(capacity - 1, m_text.size()));
  return true;
}

// Continue runs with m_lock held; the mutex is recursive, so a callback that re-enters on this
// thread does not deadlock. Without a runtime it returns false and never calls Continue.
bool CRestHandler::ProcessRequest(std::shared_ptr<const Request> request, std::shared_ptr<ResourceCallback> callback) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  ITrilloRestAPI* rest = GetRestApi();
  if (rest == nullptr) return false;
  UrlParts parts;
  ParseUrl(request->url, parts);
  TrilloPostData postData(*request);
  // Scheme, host and port are the pages' business; the runtime knows requests by path and query.
  std::string uri = parts.path;
  if (!parts.query.empty()) uri += "?" + parts.query;
  const std::u16string wideUri = ToUtf16(uri);
  std::u16string reply(kRestReplyCapacity, u'\0');
  const int result = rest->request(wideUri.c_str(), postData.getElementCount() > 0 ? &postData : nullptr,
                                   reply.data(), kRestReplyCapacity);
  // A failed or unterminated reply leaves m_data as it was, and the request still continues.
  if (result == 0) {
    const std::size_t end = reply.find(u'\0');
    if (end == std::u16string::npos) {
      VLM_LOG_WARNING("The runtime's reply to " << uri << " fills its buffer without an end: dropped");
    } else {
      // The pages read JSON as UTF-8: every character of the reply arrives as it was.
      m_data = ToUtf8(std::u16string_view(reply.data(), end));
    }
  }
  callback->Continue();
  return true;
}

void RuntimeLog(const std::string& message, const std::string& filename, const std::string& line,
                const std::string& severity) {
  ITrilloRestAPI* rest = GetRestApi();
  if (rest == nullptr) return;
  LoggerPostData postData(message, filename, line, severity);
  std::u16string reply(kRestReplyCapacity, u'\0');
  rest->request(u"/trilloapi/trillo/log", &postData, reply.data(), kRestReplyCapacity);
}

void RuntimeLogDebug(const std::string& message, const std::string& filename, const std::string& line) {
  RuntimeLog(message, filename, line, "debug");
}

void RuntimeLogError(const std::string& message, const std::string& filename, const std::string& line) {
  RuntimeLog(message, filename, line, "error");
}
