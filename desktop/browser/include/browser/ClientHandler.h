// DeskConsole's browser host: the application and client handler of the embedded browser that
// shows the user interface, the routing of its requests and the handlers that answer them.
//
// How the program drives it (main thread = the browser's UI thread):
//
//   start-up, after the single-instance checks:
//     auto runtime = InitializeBrowser(std::make_shared<Velmora::Platform::MessageQueueTaskRunner>(queue),
//                                      std::make_unique<Velmora::Platform::HeadlessBackend>(),  // or the
//                                      cachePath, commandLine);                  // WebKitGTK back end
//     RegisterSchemeHandlers(*runtime, std::make_shared<Velmora::Platform::DesktopUrlLauncher>());
//   creating the main window (wmCreate):
//     auto client = std::make_shared<ClientHandler>(loadEndAction, uiReadyAction, services);
//     SetProcessClientHandler(client);
//     client->SetMainWindow(mainWindow);
//     CreateMainBrowser(*runtime, client, mainWindow);        // loads GetStartUrl()
//   quitting (the tray's Quit, the close event, the "shutdown" command):
//     client->CloseAllBrowsers(true);   // any thread; when the last browser has closed,
//                                       // services.quitMessageLoop runs on the main thread
//   the main window's close handling asks client->IsClosing();
//   page commands (tray, log maker): client->FirePageCommand(number) or FirePageCommand(number);
//   after the message loop:
//     SetProcessClientHandler(nullptr);
//     runtime->ClearSchemeHandlerFactories();
//     runtime->Shutdown();
//
// Requests of the pages: "trilloapi" requests go to the runtime (RestHandler.h), "engineapi"
// commands are answered here (EngineHandler.h), the user interface's files come from the resource
// library (UiResourceTable.h); both request families are answered only to pages under UiOrigin.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/EngineHandler.h"
#include "browser/UiResourceTable.h"
#include "platform/CommandLine.h"
#include "platform/browser/Browser.h"
#include "platform/browser/BrowserRuntime.h"

struct ClientHandlerServices {
  // Ends the main thread's message loop; runs on the UI thread when the last browser has closed.
  std::function<void()> quitMessageLoop;
  EngineServices engine;
  // The resource library; "" : libUiResources.so in the program's folder.
  std::string uiResourcesLibrary;
};

class ClientHandler : public Velmora::Platform::BrowserClient,
                      public Velmora::Platform::ContextMenuHandler,
                      public Velmora::Platform::DisplayHandler,
                      public Velmora::Platform::DownloadHandler,
                      public Velmora::Platform::DragHandler,
                      public Velmora::Platform::GeolocationHandler,
                      public Velmora::Platform::LifeSpanHandler,
                      public Velmora::Platform::LoadHandler,
                      public Velmora::Platform::RequestHandler,
                      public std::enable_shared_from_this<ClientHandler> {
 public:
  // Loads the resource library at once. `loadEndAction` runs after every load of every frame;
  // `uiReadyAction` when the pages send "uiIsReady".
  ClientHandler(std::function<void()> loadEndAction, std::function<void()> uiReadyAction,
                ClientHandlerServices services = ClientHandlerServices());
  ~ClientHandler() override;

  std::string GetStartUrl() const { return m_startUrl; }
  // The main browser, or null before it exists and after it has closed. Any thread.
  std::shared_ptr<Velmora::Platform::Browser> GetBrowser() const;
  void SetMainWindow(Velmora::Platform::BrowserWindow* window);
  Velmora::Platform::BrowserWindow* GetMainWindow() const;
  // Closes every popup, then the main browser. Any thread: the closing happens on the UI thread.
  void CloseAllBrowsers(bool force);
  // True once the main browser has been asked to close.
  bool IsClosing() const { return m_isClosing.load(); }
  void RunUiReadyAction();
  // Runs the script of a page command (PageCommandScripts) in the main browser's page. False for
  // a number without a script or when there is no main browser. Any thread.
  bool FirePageCommand(int number);

  const EngineServices& Engine() const { return m_services.engine; }
  const UiResourceTable& Resources() const { return m_resourceTable; }
  // Browsers created and not yet closed.
  int BrowserCount() const;

  // ---- the browser's faces ----
  Velmora::Platform::ContextMenuHandler* GetContextMenuHandler() override { return this; }
  Velmora::Platform::DisplayHandler* GetDisplayHandler() override { return this; }
  Velmora::Platform::DownloadHandler* GetDownloadHandler() override { return this; }
  Velmora::Platform::DragHandler* GetDragHandler() override { return this; }
  Velmora::Platform::GeolocationHandler* GetGeolocationHandler() override { return this; }
  Velmora::Platform::LifeSpanHandler* GetLifeSpanHandler() override { return this; }
  Velmora::Platform::LoadHandler* GetLoadHandler() override { return this; }
  Velmora::Platform::RequestHandler* GetRequestHandler() override { return this; }

  void OnBeforeContextMenu(std::shared_ptr<Velmora::Platform::Browser> browser,
                           std::shared_ptr<Velmora::Platform::Frame> frame,
                           Velmora::Platform::ContextMenuModel& model) override;
  void OnTitleChange(std::shared_ptr<Velmora::Platform::Browser> browser, const std::u16string& title) override;
  bool OnConsoleMessage(std::shared_ptr<Velmora::Platform::Browser> browser, const std::u16string& message,
                        const std::u16string& source, int line) override;
  void OnBeforeDownload(std::shared_ptr<Velmora::Platform::Browser> browser, const Velmora::Platform::DownloadItem& item,
                        std::shared_ptr<Velmora::Platform::BeforeDownloadCallback> callback) override;
  bool OnDragEnter(std::shared_ptr<Velmora::Platform::Browser> browser, const Velmora::Platform::DragData& dragData,
                   std::uint32_t mask) override;
  bool OnRequestGeolocationPermission(std::shared_ptr<Velmora::Platform::Browser> browser,
                                      const std::string& requestingUrl, int requestId,
                                      std::shared_ptr<Velmora::Platform::GeolocationCallback> callback) override;
  void OnAfterCreated(std::shared_ptr<Velmora::Platform::Browser> browser) override;
  bool DoClose(std::shared_ptr<Velmora::Platform::Browser> browser) override;
  void OnBeforeClose(std::shared_ptr<Velmora::Platform::Browser> browser) override;
  void OnLoadEnd(std::shared_ptr<Velmora::Platform::Browser> browser, std::shared_ptr<Velmora::Platform::Frame> frame,
                 int httpStatusCode) override;
  std::shared_ptr<Velmora::Platform::ResourceHandler> GetResourceHandler(
      std::shared_ptr<Velmora::Platform::Browser> browser, std::shared_ptr<Velmora::Platform::Frame> frame,
      std::shared_ptr<const Velmora::Platform::Request> request) override;
  bool OnQuotaRequest(std::shared_ptr<Velmora::Platform::Browser> browser, const std::string& originUrl,
                      std::int64_t newSize, std::shared_ptr<Velmora::Platform::QuotaCallback> callback) override;
  void OnProtocolExecution(std::shared_ptr<Velmora::Platform::Browser> browser, const std::string& url,
                           bool& allowOsExecution) override;

 private:
  mutable std::mutex m_browserLock;  // guards the browsers, the count and the main window
  std::shared_ptr<Velmora::Platform::Browser> m_mainBrowser;
  std::vector<std::shared_ptr<Velmora::Platform::Browser>> m_popupBrowsers;
  Velmora::Platform::BrowserWindow* m_mainWindow = nullptr;
  int m_mainBrowserId = 0;
  int m_browserCount = 0;
  std::atomic<bool> m_isClosing{false};
  std::string m_startUrl;
  std::function<void()> m_loadEndAction;
  std::function<void()> m_uiReadyAction;
  ClientHandlerServices m_services;
  UiResourceTable m_resourceTable;
};

// The largest storage quota a page is granted (20 MiB).
inline constexpr std::int64_t kMaxStorageQuota = 20971520;

// The handler of a request of the two families, or null for any other address. `frameUrl` is the
// address of the page that sent it: the families answer only pages under UiOrigin.
std::shared_ptr<Velmora::Platform::ResourceHandler> CreateCustomHandler(
    const std::string& frameUrl, const Velmora::Platform::Request& request, const std::shared_ptr<ClientHandler>& client);

// The process-wide client handler (set when the main window is created).
void SetProcessClientHandler(std::shared_ptr<ClientHandler> client);
std::shared_ptr<ClientHandler> GetProcessClientHandler();
// The process-wide client handler's main browser, or null.
std::shared_ptr<Velmora::Platform::Browser> GetMainBrowser();
// FirePageCommand of the process-wide client handler; false without one.
bool FirePageCommand(int number);

// Starts the browser runtime with DeskConsole's application object (TrilloClientApp). Null when
// it cannot start.
std::shared_ptr<Velmora::Platform::BrowserRuntime> InitializeBrowser(
    std::shared_ptr<Velmora::Platform::TaskRunner> uiThread, std::unique_ptr<Velmora::Platform::BrowserBackend> backend,
    const std::string& cachePath, const Velmora::Platform::CommandLine& commandLine = Velmora::Platform::CommandLine());
// Creates the main browser in `mainWindow` with the start page, web security on.
bool CreateMainBrowser(Velmora::Platform::BrowserRuntime& runtime, const std::shared_ptr<ClientHandler>& client,
                       Velmora::Platform::BrowserWindow* mainWindow);
