// The browser objects and the faces a program implements to take part in their life, in place of
// the browser engine's browser, host, frame, client and application classes (CefBrowser,
// CefBrowserHost, CefFrame, CefClient with its handler faces, CefApp, CefRenderProcessHandler).
//
// Only what the program uses is here. Thread rules, as the engine has them: life-span, display,
// load, context-menu, drag and download callbacks arrive on the UI thread; GetResourceHandler and
// every resource handler on the IO thread; OnUncaughtException on the page's script thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser/ResourceHandler.h"

namespace Velmora::Platform {

class CommandLine;

// A window that shows a browser or holds one (the program's main window).
class BrowserWindow {
 public:
  virtual ~BrowserWindow() = default;
  virtual void SetTitle(const std::u16string& title) = 0;
  virtual std::u16string GetTitle() const = 0;
  // The window that holds this one, or null for a top-level window.
  virtual BrowserWindow* GetParent() const = 0;
};

class Frame {
 public:
  virtual ~Frame() = default;
  virtual bool IsMain() const = 0;
  // The address of the document the frame shows ("" before the first load).
  virtual std::string GetURL() const = 0;
  // Runs `code` in the frame's page; from any thread, the script runs later on the page's thread.
  virtual void ExecuteJavaScript(const std::string& code, const std::string& scriptUrl, int startLine) = 0;
};

class BrowserHost {
 public:
  virtual ~BrowserHost() = default;
  // Asks the browser to close; from any thread. `force` skips the page's unload handlers.
  virtual void CloseBrowser(bool force) = 0;
  // The browser's own window (its parent is the window it was created in, if any).
  virtual BrowserWindow* GetWindowHandle() = 0;
};

class Browser {
 public:
  virtual ~Browser() = default;
  virtual int GetIdentifier() const = 0;
  virtual bool IsPopup() const = 0;
  virtual bool IsSame(const std::shared_ptr<Browser>& other) const = 0;
  virtual std::shared_ptr<BrowserHost> GetHost() = 0;
  virtual std::shared_ptr<Frame> GetMainFrame() = 0;
};

// ---- the client's faces ----

class ContextMenuModel {
 public:
  explicit ContextMenuModel(std::vector<std::u16string> items) : items_(std::move(items)) {}
  void Clear() { items_.clear(); }
  int GetCount() const { return static_cast<int>(items_.size()); }
  const std::vector<std::u16string>& Items() const { return items_; }

 private:
  std::vector<std::u16string> items_;
};

class ContextMenuHandler {
 public:
  virtual ~ContextMenuHandler() = default;
  // An empty model after the call shows no menu.
  virtual void OnBeforeContextMenu(std::shared_ptr<Browser> browser, std::shared_ptr<Frame> frame,
                                   ContextMenuModel& model) {}
};

class DisplayHandler {
 public:
  virtual ~DisplayHandler() = default;
  virtual void OnTitleChange(std::shared_ptr<Browser> browser, const std::u16string& title) {}
  // True suppresses the engine's own output of the message.
  virtual bool OnConsoleMessage(std::shared_ptr<Browser> browser, const std::u16string& message,
                                const std::u16string& source, int line) {
    return false;
  }
};

struct DownloadItem {
  std::string url;
  std::u16string suggestedFileName;
};

class BeforeDownloadCallback {
 public:
  virtual ~BeforeDownloadCallback() = default;
  // Goes on with the download into `downloadPath` ("" lets the engine choose).
  virtual void Continue(const std::u16string& downloadPath, bool showDialog) = 0;
};

class DownloadHandler {
 public:
  virtual ~DownloadHandler() = default;
  // The download goes on only when the callback's Continue is called.
  virtual void OnBeforeDownload(std::shared_ptr<Browser> browser, const DownloadItem& item,
                                std::shared_ptr<BeforeDownloadCallback> callback) = 0;
};

struct DragData {
  bool isLink = false;
  bool isFragment = false;  // text or markup
  bool isFile = false;
  std::string linkUrl;
  bool IsLink() const { return isLink; }
};

class DragHandler {
 public:
  virtual ~DragHandler() = default;
  // True cancels the drag.
  virtual bool OnDragEnter(std::shared_ptr<Browser> browser, const DragData& dragData, std::uint32_t mask) {
    return false;
  }
};

class GeolocationCallback {
 public:
  virtual ~GeolocationCallback() = default;
  virtual void Continue(bool allow) = 0;
};

class GeolocationHandler {
 public:
  virtual ~GeolocationHandler() = default;
  // True: the handler answers through the callback (now or later); false denies at once.
  virtual bool OnRequestGeolocationPermission(std::shared_ptr<Browser> browser, const std::string& requestingUrl,
                                              int requestId, std::shared_ptr<GeolocationCallback> callback) {
    return false;
  }
};

class LifeSpanHandler {
 public:
  virtual ~LifeSpanHandler() = default;
  // True cancels the popup; false lets it open.
  virtual bool OnBeforePopup(std::shared_ptr<Browser> browser, std::shared_ptr<Frame> frame,
                             const std::string& targetUrl) {
    return false;
  }
  virtual void OnAfterCreated(std::shared_ptr<Browser> browser) {}
  // False lets the close go on to the browser's window (and its top-level window).
  virtual bool DoClose(std::shared_ptr<Browser> browser) { return false; }
  virtual void OnBeforeClose(std::shared_ptr<Browser> browser) {}
};

class LoadHandler {
 public:
  virtual ~LoadHandler() = default;
  virtual void OnLoadEnd(std::shared_ptr<Browser> browser, std::shared_ptr<Frame> frame, int httpStatusCode) {}
};

class QuotaCallback {
 public:
  virtual ~QuotaCallback() = default;
  virtual void Continue(bool allow) = 0;
  virtual void Cancel() = 0;
};

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // On the IO thread; null lets the engine go on (scheme factories, built-in addresses).
  virtual std::shared_ptr<ResourceHandler> GetResourceHandler(std::shared_ptr<Browser> browser,
                                                              std::shared_ptr<Frame> frame,
                                                              std::shared_ptr<const Request> request) {
    return nullptr;
  }
  // True: the handler answers through the callback; false denies.
  virtual bool OnQuotaRequest(std::shared_ptr<Browser> browser, const std::string& originUrl, std::int64_t newSize,
                              std::shared_ptr<QuotaCallback> callback) {
    return false;
  }
  // An address of a scheme nobody handles: `allowOsExecution` = true hands it to the system.
  virtual void OnProtocolExecution(std::shared_ptr<Browser> browser, const std::string& url,
                                   bool& allowOsExecution) {}
};

// The client of a browser: each getter names the object answering that face, or null for the
// engine's defaults.
class BrowserClient {
 public:
  virtual ~BrowserClient() = default;
  virtual ContextMenuHandler* GetContextMenuHandler() { return nullptr; }
  virtual DisplayHandler* GetDisplayHandler() { return nullptr; }
  virtual DownloadHandler* GetDownloadHandler() { return nullptr; }
  virtual DragHandler* GetDragHandler() { return nullptr; }
  virtual GeolocationHandler* GetGeolocationHandler() { return nullptr; }
  virtual LifeSpanHandler* GetLifeSpanHandler() { return nullptr; }
  virtual LoadHandler* GetLoadHandler() { return nullptr; }
  virtual RequestHandler* GetRequestHandler() { return nullptr; }
};

// ---- the application's faces ----

class SchemeRegistrar {
 public:
  virtual ~SchemeRegistrar() = default;
  // Makes `schemeName` a custom scheme of the engine. False for a name registered before.
  virtual bool AddCustomScheme(const std::string& schemeName, bool isStandard, bool isLocal,
                               bool isDisplayIsolated) = 0;
};

struct ScriptException {
  std::u16string message;
  std::u16string scriptResourceName;
  int lineNumber = 0;
  int startColumn = 0;
};

struct ScriptStackFrame {
  bool valid = true;
  std::u16string scriptName;
  std::u16string functionName;
  int lineNumber = 0;
  int column = 0;
};

struct ScriptStackTrace {
  bool valid = false;
  std::vector<ScriptStackFrame> frames;
};

class RenderProcessHandler {
 public:
  virtual ~RenderProcessHandler() = default;
  // On the page's script thread. The trace holds at most as many frames as the runtime's
  // settings ask for.
  virtual void OnUncaughtException(std::shared_ptr<Browser> browser, std::shared_ptr<Frame> frame,
                                   const ScriptException& exception, const ScriptStackTrace& stackTrace) {}
};

class BrowserApp {
 public:
  virtual ~BrowserApp() = default;
  // `processType` is "" for the program's own process.
  virtual void OnBeforeCommandLineProcessing(const std::string& processType, CommandLine& commandLine) {}
  virtual void OnRegisterCustomSchemes(SchemeRegistrar& registrar) {}
  virtual RenderProcessHandler* GetRenderProcessHandler() { return nullptr; }
};

}  // namespace Velmora::Platform
