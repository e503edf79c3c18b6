/*
 * Answers requests that are not for a file of the user interface. Handlers built on CCustomHandler
 * gather a reply in m_data and call Continue, after which the headers and the bytes are read from
 * that text; m_lock covers this state. A preflight gets headers alone. The scheme handlers give no
 * reply: they pass the address to the launcher and cancel the request, and RegisterSchemeHandlers
 * ties them to their schemes through one factory each.
 */
#include "browser/CustomHandlers.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "foundation/Log.h"
#include "foundation/WebConstants.h"

using Velmora::Platform::Browser;
using Velmora::Platform::BrowserRuntime;
using Velmora::Platform::Frame;
using Velmora::Platform::HeaderMap;
using Velmora::Platform::Request;
using Velmora::Platform::ResourceCallback;
using Velmora::Platform::ResourceHandler;
using Velmora::Platform::Response;
using Velmora::Platform::UrlLauncher;

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           // tolower is undefined for negative values other than EOF, hence the casts for bytes
           // above 127.
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

// Header names as the browser lists them: letters, digits, "-" and "," separators only.
bool IsHeaderNameList(const std::string& text) {
  // The text goes back into a response header, so a line break, a colon or an empty list makes the
  // caller use its default. An underscore and a blank pass too.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == ',' || c == ' ';
  });
}

void Launch(const std::shared_ptr<UrlLauncher>& launcher, const std::string& address, const char* function) {
  if (address.empty() || !launcher || !launcher->Launch(address)) {
    VLM_LOG_WARNING("Could not open the address " << address << " (" << function << ")");
  }
}

}  // namespace

// The status is 200 for failures too, which the reply's own text tells. The length is taken here,
// so m_data must be complete before Continue is called.
void CCustomHandler::GetResponseHeaders(Response& response, std::int64_t& responseLength, std::string&) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  response.headers = HeaderMap{{"Access-Control-Allow-Origin", "*"},
                               {"Cache-Control", "no-cache, no-store, must-revalidate"}};
  response.mimeType = m_mimeType;
  response.status = 200;
  responseLength = static_cast<std::int64_t>(m_data.size());
}

bool CCustomHandler::ReadResponse(void* dataOut, int bytesToRead, int& bytesRead,
                                  std::shared_ptr<ResourceCallback>) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return Velmora::Platform::ReadNextBytes(m_data, m_readOffset, dataOut, bytesToRead, bytesRead);
}

std::string CCustomHandler::Data() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_data;
}

bool PreflightHandler::ProcessRequest(std::shared_ptr<const Request> request, std::shared_ptr<ResourceCallback> callback) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_requestedHeaders = request->GetHeader("Access-Control-Request-Headers");
  // m_lock is recursive, so Continue may call back into this handler on the same thread.
  callback->Continue();
  return true;
}

void PreflightHandler::GetResponseHeaders(Response& response, std::int64_t& responseLength, std::string&) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  response.headers = HeaderMap{
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", IsHeaderNameList(m_requestedHeaders) ? m_requestedHeaders : "Content-Type"},
      {"Access-Control-Max-Age", "600"},
      {"Cache-Control", "no-cache, no-store, must-revalidate"}};
  response.mimeType = m_mimeType;
  response.status = 204;
  response.statusText = "No Content";
  responseLength = 0;
}

std::string ExternalBrowseAddress(const std::string& url) {
  // 9 and 8 are the lengths of the two prefixes. The order of the tests is free, because
  // "exthttps:" has an "s" where "exthttp:" has its colon.
  if (StartsWithNoCase(url, "exthttps:")) return "https:" + url.substr(9);
  if (StartsWithNoCase(url, "exthttp:")) return "http:" + url.substr(8);
  return {};
}

std::string MailtoAddress(const std::string& url) {
  if (!StartsWithNoCase(url, "mailto:") && !StartsWithNoCase(url, "tel:")) return {};
  std::string address = url;
  address.erase(std::remove(address.begin(), address.end(), '/'), address.end());
  return address;
}

bool ExtBrowseSchemeHandler::ProcessRequest(std::shared_ptr<const Request> request,
                                            std::shared_ptr<ResourceCallback> callback) {
  Launch(m_launcher, ExternalBrowseAddress(request->url), "ExtBrowseSchemeHandler::ProcessRequest");
  // The request is taken and then cancelled, so the page that followed the link receives no
  // document in its place.
  callback->Cancel();
  return true;
}

bool MailtoSchemeHandler::ProcessRequest(std::shared_ptr<const Request> request,
                                         std::shared_ptr<ResourceCallback> callback) {
  Launch(m_launcher, MailtoAddress(request->url), "MailtoSchemeHandler::ProcessRequest");
  callback->Cancel();
  return true;
}

std::shared_ptr<ResourceHandler> SchemeHandlerFactory::Create(std::shared_ptr<Browser>, std::shared_ptr<Frame>,
                                                              const std::string&, std::shared_ptr<const Request>) {
  switch (m_kind) {
    case Velmora::kExternalBrowse: return std::make_shared<ExtBrowseSchemeHandler>(m_launcher);
    case Velmora::kExternalMailto: return std::make_shared<MailtoSchemeHandler>(m_launcher);
    default: return nullptr;
  }
}

bool RegisterSchemeHandlers(BrowserRuntime& runtime, std::shared_ptr<UrlLauncher> launcher) {
  bool ok = true;
  for (const auto& [scheme, kind] : Velmora::ExternalSchemeKinds()) {
    // The registration stands left of "&& ok", so one failed scheme does not keep the rest from
    // being registered.
    ok = runtime.RegisterSchemeHandlerFactory(scheme, "", std::make_shared<SchemeHandlerFactory>(kind, launcher)) && ok;
  }
  return ok;
}
