// The browser host on the desktop: WebKitGTK 4.1 in place of the browser engine's windowed
// browsers (CefBrowserHost::CreateBrowser with CefWindowInfo::SetAsChild, the engine's loading of
// pages and their resources, its context menu, download, drag and popup handling).
//
// Every page request goes through the host's resource protocol (ResourceHandler.h) on the IO
// thread, as with the headless back end. WebKit answers http and https itself and lets nobody
// intercept them, so a module of ours in WebKit's web processes (the web-process extension, its
// own library in `extensionFolder`) moves every http and https request to a scheme of the same
// name with "velmora-" in front; those schemes are answered here, with the address turned back
// into the one the page asked for. Pages therefore keep their addresses (the user interface's
// origin, the local API address) and no socket is opened; their documents report the moved
// address as their location, which the host turns back wherever it hands an address out.
//
// The pages' console messages reach the client's display handler (sent over by the extension);
// uncaught script exceptions reach the application's render-process handler, on the UI thread
// (reported by a script the host adds to every frame).
//
// Everything here runs on the UI thread, which must be the thread running GTK's main context.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/browser/BrowserRuntime.h"

typedef struct _GtkWidget GtkWidget;

namespace Velmora::Platform {

// A window of the program's that a browser can be shown in: the browser's view fills its
// container.
class GtkHostWindow : public BrowserWindow {
 public:
  // A GtkContainer that holds nothing else.
  virtual GtkWidget* ViewContainer() const = 0;
};

struct WebKitBackendOptions {
  // The folder holding the web-process extension; without it no page can load.
  std::string extensionFolder;
  // Opens an address of a scheme nobody here answers, once the client let it out
  // (OnProtocolExecution).
  std::function<void(const std::string& url)> launchExternal;
  // The back end's own problems (level as in the program's log: 2 error, 3 warning, 5 debug).
  std::function<void(int level, const std::string& text)> log;
};

class WebKitBackend : public BrowserBackend {
 public:
  explicit WebKitBackend(WebKitBackendOptions options);
  ~WebKitBackend() override;

  bool Initialize(BrowserRuntime& runtime) override;
  // A browser whose window is `windowInfo.parent` when that is a GtkHostWindow, else a window of
  // its own.
  std::shared_ptr<Browser> CreateBrowser(const WindowInfo& windowInfo, std::shared_ptr<BrowserClient> client,
                                         const std::string& url, const BrowserViewSettings& settings) override;
  void Shutdown() override;

  // Open browsers in creation order.
  std::vector<int> BrowserIds() const;
  // Runs `functionBody` as the body of an async function in the browser's main frame and hands the
  // JSON text of its result (or the error's message, with ok false) to `done` on the UI thread.
  void EvaluateScript(int browserId, const std::string& functionBody,
                      std::function<void(bool ok, const std::string& result)> done);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The address WebKit loads for a page's address (http and https moved to the host's schemes), and
// back. Other addresses stay as they are.
std::string ToEngineUrl(const std::string& url);
std::string FromEngineUrl(const std::string& url);
// The move pairs handed to the web-process extension.
std::vector<std::pair<std::string, std::string>> EngineUrlMoves();

// One line of a script error's stack as the engine writes it ("function@address:line:column", or
// "address:line:column" for code outside a function); false for a line of another form.
bool ParseScriptStackLine(const std::string& line, ScriptStackFrame& frame);

}  // namespace Velmora::Platform
