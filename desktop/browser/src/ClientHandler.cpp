/*
 * Receives the browser engine's callbacks for the program and decides what becomes of each.
 * OnAfterCreated and OnBeforeClose keep the record of open browsers under m_browserLock, and the
 * close of the last one ends the message loop. GetResourceHandler offers a request to
 * CreateCustomHandler, which picks a runtime, command or preflight handler, and falls back to the
 * table of user interface files. The functions at the end publish one client to the whole process
 * and start the runtime and the main browser, which has to be the first browser created with that
 * client.
 */
#include "browser/ClientHandler.h"

#include <algorithm>
#include <sstream>

#include "browser/RestHandler.h"
#include "browser/TrilloClientApp.h"
#include "foundation/Log.h"
#include "foundation/WebConstants.h"
#include "platform/Text.h"

using namespace Velmora::Platform;

namespace {

std::mutex g_processClientMutex;
// Allocated once and kept until the process ends, so that no destructor at exit takes the pointer
// from a thread still asking for it.
std::shared_ptr<ClientHandler>& ProcessClient() {
  static auto* client = new std::shared_ptr<ClientHandler>();
  return *client;
}

// The first path segment, "" when the path has none.
std::string FirstSegment(const std::string& path) {
  // For "/trilloapi/trillo/log" start is 1 and the next slash is at 10, so 9 characters are taken.
  // Without a further slash the count is huge and substr stops at the end of the path.
  const std::size_t start = path.find_first_not_of('/');
  if (start == std::string::npos) return {};
  return path.substr(start, path.find('/', start) - start);
}

bool IsUiPage(const std::string& frameUrl) {
  // The closing slash is part of the test: without it a longer host name that begins with the same
  // characters would pass as the user interface.
  const std::string prefix = Velmora::UiOrigin + "/";
  return frameUrl.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// The resource table is built from m_services, so the class must declare m_services before
// m_resourceTable: members are initialized in the order of declaration. An empty library path
// selects the library in the program's folder.
ClientHandler::ClientHandler(std::function<void()> loadEndAction, std::function<void()> uiReadyAction,
                             ClientHandlerServices services)
    : m_startUrl(Velmora::UiOrigin + "/html/index.html"),
      m_loadEndAction(std::move(loadEndAction)),
      m_uiReadyAction(std::move(uiReadyAction)),
      m_services(std::move(services)),
      m_resourceTable(m_services.uiResourcesLibrary) {}

ClientHandler::~ClientHandler() = default;

// Hands out a shared pointer, so the browser object outlives a close that happens while the caller
// still uses it. Null before the first browser exists and after the main one has closed.
std::shared_ptr<Browser> ClientHandler::GetBrowser() const {
  std::lock_guard<std::mutex> lock(m_browserLock);
  return m_mainBrowser;
}

void ClientHandler::SetMainWindow(BrowserWindow* window) {
  std::lock_guard<std::mutex> lock(m_browserLock);
  m_mainWindow = window;
}

BrowserWindow* ClientHandler::GetMainWindow() const {
  std::lock_guard<std::mutex> lock(m_browserLock);
  return m_mainWindow;
}

int ClientHandler::BrowserCount() const {
  std::lock_guard<std::mutex> lock(m_browserLock);
  return m_browserCount;
}

// Runs on the UI thread; a call from elsewhere posts itself there and returns at once, with self
// keeping the handler alive until the task runs. Popups are asked to close before the main
// browser.
void ClientHandler::CloseAllBrowsers(bool force) {
  Velmora::FunctionTracer trace("ClientHandler::CloseAllBrowsers");
  if (!CurrentlyOn(BrowserThreadId::UI)) {
    auto self = shared_from_this();
    PostTask(BrowserThreadId::UI, [self, force] { self->CloseAllBrowsers(force); });
    return;
  }
  std::vector<std::shared_ptr<Browser>> popups;
  std::shared_ptr<Browser> main;
  {
    // Only the copies are made under the lock. CloseBrowser may lead straight to DoClose or
    // OnBeforeClose, which take the same non-recursive mutex, and the latter also erases from
    // m_popupBrowsers.
    std::lock_guard<std::mutex> lock(m_browserLock);
    popups = m_popupBrowsers;
    main = m_mainBrowser;
  }
  for (const auto& popup : popups) popup->GetHost()->CloseBrowser(force);
  if (main) main->GetHost()->CloseBrowser(force);
}

void ClientHandler::RunUiReadyAction() {
  if (m_uiReadyAction) m_uiReadyAction();
}

bool ClientHandler::FirePageCommand(int number) {
  const auto& scripts = Velmora::PageCommandScripts();
  const auto found = scripts.find(number);
  const auto browser = GetBrowser();
  if (found == scripts.end() || !browser) return false;
  browser->GetMainFrame()->ExecuteJavaScript(found->second, "about:blank", 0);
  return true;
}

void ClientHandler::OnBeforeContextMenu(std::shared_ptr<Browser>, std::shared_ptr<Frame>, ContextMenuModel& model) {
  model.Clear();
}

void ClientHandler::OnTitleChange(std::shared_ptr<Browser> browser, const std::u16string& title) {
  BrowserWindow* window = browser->GetHost()->GetWindowHandle();
  bool isMain = false;
  {
    std::lock_guard<std::mutex> lock(m_browserLock);
    // The id keeps its old value after the main browser has closed, so m_mainBrowser is tested
    // first.
    isMain = m_mainBrowser && browser->GetIdentifier() == m_mainBrowserId;
  }
  // The main browser sits inside the main window, whose title bar the user sees.
  if (isMain && window != nullptr) window = window->GetParent();
  if (window != nullptr) window->SetTitle(title);
}

bool ClientHandler::OnConsoleMessage(std::shared_ptr<Browser>, const std::u16string& message,
                                     const std::u16string& source, int line) {
  RuntimeLogError(ToUtf8(message), ToUtf8(source), std::to_string(line));
  return false;
}

void ClientHandler::OnBeforeDownload(std::shared_ptr<Browser>, const DownloadItem&,
                                     std::shared_ptr<BeforeDownloadCallback>) {
  // The user interface offers no downloads: the callback is never continued.
}

bool ClientHandler::OnDragEnter(std::shared_ptr<Browser>, const DragData& dragData, std::uint32_t) {
  return dragData.IsLink();
}

bool ClientHandler::OnRequestGeolocationPermission(std::shared_ptr<Browser>, const std::string&, int,
                                                   std::shared_ptr<GeolocationCallback>) {
  // Taken and never answered: the page's request stays pending.
  return true;
}

// The first browser to arrive while none is main becomes the main one. A later browser that is not
// a popup is only counted.
void ClientHandler::OnAfterCreated(std::shared_ptr<Browser> browser) {
  std::lock_guard<std::mutex> lock(m_browserLock);
  if (!m_mainBrowser) {
    m_mainBrowser = browser;
    m_mainBrowserId = browser->GetIdentifier();
  } else if (browser->IsPopup()) {
    m_popupBrowsers.push_back(browser);
  }
  ++m_browserCount;
}

bool ClientHandler::DoClose(std::shared_ptr<Browser> browser) {
  Velmora::FunctionTracer trace("ClientHandler::DoClose");
  std::lock_guard<std::mutex> lock(m_browserLock);
  if (m_mainBrowser && browser->GetIdentifier() == m_mainBrowserId) m_isClosing.store(true);
  return false;
}

// Undoes OnAfterCreated. With the main browser and one popup open the count is 2; the popup's
// close makes it 1, the main one's 0, and only then is the message loop told to quit.
void ClientHandler::OnBeforeClose(std::shared_ptr<Browser> browser) {
  Velmora::FunctionTracer trace("ClientHandler::OnBeforeClose");
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(m_browserLock);
    if (m_mainBrowser && browser->GetIdentifier() == m_mainBrowserId) {
      m_mainBrowser.reset();
    } else if (browser->IsPopup()) {
      const auto found = std::find_if(m_popupBrowsers.begin(), m_popupBrowsers.end(),
                                      [&](const std::shared_ptr<Browser>& popup) { return popup->IsSame(browser); });
      if (found != m_popupBrowsers.end()) m_popupBrowsers.erase(found);
    }
    last = --m_browserCount == 0;
  }
  // Called after the lock is released, so the action may itself ask this handler for its browsers.
  if (last && m_services.quitMessageLoop) m_services.quitMessageLoop();
}

// Frame and status are ignored: the action runs at every report, so it has to bear being called
// more than once.
void ClientHandler::OnLoadEnd(std::shared_ptr<Browser>, std::shared_ptr<Frame>, int) {
  if (m_loadEndAction) m_loadEndAction();
}

std::shared_ptr<ResourceHandler> ClientHandler::GetResourceHandler(std::shared_ptr<Browser>,
                                                                   std::shared_ptr<Frame> frame,
                                                                   std::shared_ptr<const Request> request) {
  if (auto handler = CreateCustomHandler(frame ? frame->GetURL() : std::string(), *request, shared_from_this())) {
    return handler;
  }
  return m_resourceTable.CreateHandler(request->url);
}

bool ClientHandler::OnQuotaRequest(std::shared_ptr<Browser>, const std::string&, std::int64_t newSize,
                                   std::shared_ptr<QuotaCallback> callback) {
  callback->Continue(newSize <= kMaxStorageQuota);
  return true;
}

void ClientHandler::OnProtocolExecution(std::shared_ptr<Browser>, const std::string& url, bool& allowOsExecution) {
  // Only the schemes the pages are meant to leave by reach the system; anything else a page
  // (or a page it was sent to) names stays inside.
  UrlParts parts;
  allowOsExecution = ParseUrl(url, parts) && Velmora::ExternalSchemeKinds().count(parts.scheme) != 0;
}

std::shared_ptr<ResourceHandler> CreateCustomHandler(const std::string& frameUrl, const Request& request,
                                                     const std::shared_ptr<ClientHandler>& client) {
  const std::string& url = request.url;
  UrlParts parts;
  ParseUrl(url, parts);
  // A runtime request names the family as its first path segment: the word elsewhere (in a
  // page's query, say) does not make one.
  const bool runtimeRequest = url.find("trilloapi") != std::string::npos && FirstSegment(parts.path) == "trilloapi";
  // Here the word may stand anywhere in the address; CEngineHandler::ProcessRequest checks the
  // path's segments and returns false when they do not fit.
  const bool engineCommand = !runtimeRequest && url.find("engineapi") != std::string::npos;
  if (!runtimeRequest && !engineCommand) return nullptr;
  // Tested before the method, so that a preflight from a foreign page is refused as well. A
  // request without a frame comes with an empty address and ends here too.
  if (!IsUiPage(frameUrl)) {
    VLM_LOG_WARNING("Refused a request of " << (frameUrl.empty() ? std::string("no page") : frameUrl) << " to " << url);
    return std::make_shared<RefusedHandler>();
  }
  if (request.method == "OPTIONS") return std::make_shared<PreflightHandler>();
  if (runtimeRequest) return std::make_shared<CRestHandler>();
  return std::make_shared<CEngineHandler>(client);
}

void SetProcessClientHandler(std::shared_ptr<ClientHandler> client) {
  std::lock_guard<std::mutex> lock(g_processClientMutex);
  ProcessClient() = std::move(client);
}

std::shared_ptr<ClientHandler> GetProcessClientHandler() {
  std::lock_guard<std::mutex> lock(g_processClientMutex);
  return ProcessClient();
}

std::shared_ptr<Browser> GetMainBrowser() {
  const auto client = GetProcessClientHandler();
  return client ? client->GetBrowser() : nullptr;
}

bool FirePageCommand(int number) {
  const auto client = GetProcessClientHandler();
  return client && client->FirePageCommand(number);
}

std::shared_ptr<BrowserRuntime> InitializeBrowser(std::shared_ptr<TaskRunner> uiThread,
                                                  std::unique_ptr<BrowserBackend> backend, const std::string& cachePath,
                                                  const CommandLine& commandLine) {
  BrowserProcessSettings settings;
  settings.cachePath = cachePath;
  settings.uncaughtExceptionStackSize = 1;
  return BrowserRuntime::Initialize(std::make_shared<TrilloClientApp>(), settings, std::move(uiThread),
                                    std::move(backend), commandLine);
}

bool CreateMainBrowser(BrowserRuntime& runtime, const std::shared_ptr<ClientHandler>& client, BrowserWindow* mainWindow) {
  WindowInfo windowInfo;
  // Makes the browser a child of the main window, which OnTitleChange relies on when it goes to
  // the parent to set the title.
  windowInfo.parent = mainWindow;
  BrowserViewSettings settings;
  settings.webSecurity = true;  // the request families answer the cross-origin checks themselves
  return runtime.CreateBrowser(windowInfo, client, client->GetStartUrl(), settings);
}
