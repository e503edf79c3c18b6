// The runtime request handler: every "trilloapi" request of the pages is handed to the runtime's
// REST object in one call and its JSON reply returned to the page. The same object carries the
// program's own lines into the runtime's log (RuntimeLog).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "browser/CustomHandlers.h"
#include "trillo/Managers.h"

// The units of the reply buffer handed to the runtime.
inline constexpr int kRestReplyCapacity = 16384;

// The request's body as the runtime reads it during the call.
class TrilloPostData final : public ITrilloPostData {
 public:
  // Refers to the request's elements: the request must outlive the object.
  explicit TrilloPostData(const Velmora::Platform::Request& request);
  int getElementCount() override;
  // Copies at most *length bytes of a bytes element; false for a null buffer, a capacity of 0, an
  // index out of range and elements that are not bytes. No NUL is added.
  bool getElement(int index, int* length, char* buffer) override;

 private:
  const std::vector<Velmora::Platform::PostDataElement>* m_elements = nullptr;
};

// One form text "message=..&filename=..&line=..&severity=..", each value percent-escaped.
class LoggerPostData final : public ITrilloPostData {
 public:
  LoggerPostData(const std::string& message, const std::string& filename, const std::string& line,
                 const std::string& severity);
  int getElementCount() override { return 1; }
  // Fills the buffer with zeros and copies at most *length - 1 bytes of the text (always
  // terminated); *length is left as it is.
  bool getElement(int index, int* length, char* buffer) override;
  const std::string& Text() const { return m_text; }

 private:
  std::string m_text;
};

class CRestHandler : public CCustomHandler {
 public:
  // False (the request is cancelled) when the runtime offers no REST object.
  bool ProcessRequest(std::shared_ptr<const Velmora::Platform::Request> request,
                      std::shared_ptr<Velmora::Platform::ResourceCallback> callback) override;
};

// Where the REST object comes from: the runtime's getTrilloRestAPI unless replaced (tests).
using RestApiSource = std::function<ITrilloRestAPI*()>;
void SetRestApiSource(RestApiSource source);
// The REST object, or null when the runtime offers none.
ITrilloRestAPI* GetRestApi();

// Lines for the runtime's log (URI "/trilloapi/trillo/log"); dropped without a REST object.
// Texts are UTF-8. Any thread.
void RuntimeLog(const std::string& message, const std::string& filename, const std::string& line,
                const std::string& severity);
void RuntimeLogDebug(const std::string& message, const std::string& filename, const std::string& line);
void RuntimeLogError(const std::string& message, const std::string& filename, const std::string& line);
