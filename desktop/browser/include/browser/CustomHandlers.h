// The common base of DeskConsole's request handlers, and the handlers of the four schemes that
// let the pages leave the user interface ("exthttp", "exthttps", "mailto", "tel").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/browser/BrowserRuntime.h"
#include "platform/browser/ResourceHandler.h"
#include "platform/browser/UrlLauncher.h"

// A handler whose answer is a short text made by ProcessRequest: status 200, the text as body,
// and headers that let the pages' origin read it and keep the browser from caching it.
class CCustomHandler : public Velmora::Platform::ResourceHandler, public std::enable_shared_from_this<CCustomHandler> {
 public:
  void GetResponseHeaders(Velmora::Platform::Response& response, std::int64_t& responseLength,
                          std::string& redirectUrl) override;
  bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead,
                    std::shared_ptr<Velmora::Platform::ResourceCallback> callback) override;
  void Cancel() override {}

  // The body as it stands (tests).
  std::string Data() const;

 protected:
  // Recursive: an answer that completes at once may arrive while ProcessRequest still holds it.
  mutable std::recursive_mutex m_lock;
  std::size_t m_readOffset = 0;
  std::string m_data;
  std::string m_mimeType = "application/json";
};

// A request of the request families that is not let through: the browser cancels it.
class RefusedHandler : public CCustomHandler {
 public:
  bool ProcessRequest(std::shared_ptr<const Velmora::Platform::Request> request,
                      std::shared_ptr<Velmora::Platform::ResourceCallback> callback) override {
    return false;
  }
};

// The browser's question whether the pages' origin may send a request of the families: yes, with
// any method and header the pages use.
class PreflightHandler : public CCustomHandler {
 public:
  bool ProcessRequest(std::shared_ptr<const Velmora::Platform::Request> request,
                      std::shared_ptr<Velmora::Platform::ResourceCallback> callback) override;
  void GetResponseHeaders(Velmora::Platform::Response& response, std::int64_t& responseLength,
                          std::string& redirectUrl) override;

 private:
  std::string m_requestedHeaders;
};

// Opens an "exthttp:" or "exthttps:" address as the same "http:" or "https:" address in the
// user's web browser; the page itself does not change.
class ExtBrowseSchemeHandler : public CCustomHandler {
 public:
  explicit ExtBrowseSchemeHandler(std::shared_ptr<Velmora::Platform::UrlLauncher> launcher)
      : m_launcher(std::move(launcher)) {}
  bool ProcessRequest(std::shared_ptr<const Velmora::Platform::Request> request,
                      std::shared_ptr<Velmora::Platform::ResourceCallback> callback) override;

 private:
  std::shared_ptr<Velmora::Platform::UrlLauncher> m_launcher;
};

// Hands a "mailto:" or "tel:" address to the user's mail or telephony program.
class MailtoSchemeHandler : public CCustomHandler {
 public:
  explicit MailtoSchemeHandler(std::shared_ptr<Velmora::Platform::UrlLauncher> launcher)
      : m_launcher(std::move(launcher)) {}
  bool ProcessRequest(std::shared_ptr<const Velmora::Platform::Request> request,
                      std::shared_ptr<Velmora::Platform::ResourceCallback> callback) override;

 private:
  std::shared_ptr<Velmora::Platform::UrlLauncher> m_launcher;
};

// The address an "exthttp(s):" URL opens: only the scheme is changed, nothing decoded. "" for
// any other URL.
std::string ExternalBrowseAddress(const std::string& url);
// The address a "mailto:" or "tel:" URL opens: every "/" removed (the engine writes these
// standard-scheme addresses as "mailto://..."). "" for any other URL.
std::string MailtoAddress(const std::string& url);

class SchemeHandlerFactory : public Velmora::Platform::SchemeHandlerFactory {
 public:
  SchemeHandlerFactory(std::int32_t kind, std::shared_ptr<Velmora::Platform::UrlLauncher> launcher)
      : m_kind(kind), m_launcher(std::move(launcher)) {}
  // kind 0: ExtBrowseSchemeHandler, kind 1: MailtoSchemeHandler, other kinds: none.
  std::shared_ptr<Velmora::Platform::ResourceHandler> Create(
      std::shared_ptr<Velmora::Platform::Browser> browser, std::shared_ptr<Velmora::Platform::Frame> frame,
      const std::string& schemeName, std::shared_ptr<const Velmora::Platform::Request> request) override;

 private:
  std::int32_t m_kind;
  std::shared_ptr<Velmora::Platform::UrlLauncher> m_launcher;
};

// Registers a factory for every scheme of ExternalSchemeKinds, for any domain.
bool RegisterSchemeHandlers(Velmora::Platform::BrowserRuntime& runtime,
                            std::shared_ptr<Velmora::Platform::UrlLauncher> launcher);
