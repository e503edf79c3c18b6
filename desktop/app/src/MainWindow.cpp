#include "app/MainWindow.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>

#include "RuntimeObjects.h"
#include "app/ConsoleSession.h"
#include "app/DeskConsoleSettings.h"
#include "app/DesktopUi.h"
#include "app/HeadlessUi.h"
#include "app/PageControlTestHook.h"
#include "app/ProcessMemory.h"
#include "app/ProgramObjects.h"
#include "app/ProgramTray.h"
#include "app/SingleInstance.h"
#include "app/StartupHandler.h"
#include "browser/ClientHandler.h"
#include "foundation/Log.h"
#include "platform/Sessions.h"
#include "platform/browser/GtkDialogs.h"

using Velmora::Platform::ConsoleSessionChange;
using Velmora::Platform::MessageQueue;
using Velmora::Platform::WindowMessage;

namespace {

// The main window's subscription to the console-session changes of this session.
std::unique_ptr<Velmora::Platform::ConsoleSessionProvider::Subscription> g_sessionSubscription;

// The client handler's action when a page has loaded: the tray menu follows the runtime. The pages'
// web process runs by then.
void OnLoadEnd() {
  if (ITrayMenu* tray = TrayMenuOwner().get()) QueueTrayMenuInit(tray);
  EndPageScriptEngineLimits();
}

// The client handler's action when the user interface is ready. The start-up is done once the
// delayed components and the tray have started: its free heap goes back to the system.
void OnUiReady() {
  const std::unique_ptr<IStartupHandler> strategy(GetStartupHandler());
  strategy->StartDelayedComponents();
  static std::once_flag started;
  std::call_once(started, [] { ApplicationWorker().Send(&ReturnFreeHeap); });
}

// The close box: the window only hides while the program goes on; once the close sequence has
// begun it may go. True lets it go.
bool wmClose() {
  VLM_TRACE_SCOPE();
  const std::shared_ptr<IClientHandler> client = GetClientHandler();
  if (client && !client->IsClosing()) {
    Velmora::LogDebug("Minimizing window", VLM_FUNC, Velmora::kLogExtra);
    if (const std::shared_ptr<IMainWindow> window = GetMainWindow()) window->Show(ShowMode::Hide);
    return false;
  }
  return true;
}

// Without a display: a client handler without browsers.
void wmCreateHeadless(MessageQueue& queue) {
  VLM_TRACE_SCOPE();
  auto handler = std::make_shared<HeadlessClientHandler>(queue, &OnLoadEnd, &OnUiReady);
  SetClientHandler(handler);
  handler->Start();
}

// On the desktop: the client handler with what its engine commands reach, and the main browser
// filling the window.
bool wmCreateDesktop(MessageQueue& queue, DesktopBrowserHost& host, const std::shared_ptr<DesktopMainWindow>& window) {
  VLM_TRACE_SCOPE();
  const auto runtime = host.Runtime();
  if (!runtime) return false;
  ClientHandlerServices services;
  services.quitMessageLoop = &AppQuitMessageLoop;
  services.engine.uiLanguage = GetUiLanguage();
  std::weak_ptr<DesktopMainWindow> owner = window;
  services.engine.fileDialogs = std::make_shared<Velmora::Platform::DesktopFileDialogs>(host.UiThread(), [owner]() {
    const auto shown = owner.lock();
    return shown ? shown->NativeWindow() : nullptr;
  });
  if (Settings().pageTestControl) {
    services.engine.fileDialogs = PageControlTestHook::PresetFileDialogs(services.engine.fileDialogs, host.UiThread());
  }
  services.engine.clipboard = std::make_shared<Velmora::Platform::DesktopClipboard>(host.UiThread());
  services.engine.logMaker = MakeDiagnosticsLogMaker();
  // On the application worker, after the tray's initialisation and in order: the tray may wait
  // for the pages' texts, and the main thread is the one that answers the pages.
  services.engine.enableQuitMenuItem = [](bool enabled) {
    ApplicationWorker().Send([enabled]() {
      if (ITrayMenu* tray = TrayMenuOwner().get()) tray->EnableQuitMenuItem(enabled);
    });
  };
  services.engine.postToMainWindow = [&queue](WindowMessage message) { queue.PostMessage(std::move(message)); };

  auto client = std::make_shared<ClientHandler>(&OnLoadEnd, &OnUiReady, std::move(services));
  SetProcessClientHandler(client);
  SetClientHandler(std::make_shared<BrowserClientFace>(client));
  client->SetMainWindow(window.get());
  return CreateMainBrowser(*runtime, client, window.get());
}

}  // namespace

namespace {

// Which runtime start the queued initialisations belong to; guarded by the lock, which a running
// initialisation holds.
std::mutex g_trayInitLock;
std::uint64_t g_trayInitGeneration = 0;

}  // namespace

void QueueTrayMenuInit(ITrayMenu* tray) {
  IVelmoraPivraAPI* pivra = getVelmoraPivraAPI();
  if (tray == nullptr || pivra == nullptr) return;
  IDeviceManager* deviceManager = Obtain(&getDeviceManager);
  ISessionManager* sessionManager = Obtain(&getSessionManager);
  ISessionManagerInt* sessionManagerInt = Obtain(&getSessionManagerInt);
  IConfigurationManager* configurationManager = Obtain(&getConfigManager);
  IUpdateNotifier* updateNotifier = pivra->getUpdateNotifier();
  std::uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(g_trayInitLock);
    generation = g_trayInitGeneration;
  }
  ApplicationWorker().Send([tray, deviceManager, sessionManager, sessionManagerInt, configurationManager,
                            updateNotifier, generation]() {
    std::lock_guard<std::mutex> lock(g_trayInitLock);
    // Queued before the console was disconnected: these objects belong to a runtime that is gone.
    if (generation != g_trayInitGeneration) return;
    tray->Init(deviceManager, sessionManager, sessionManagerInt, configurationManager, updateNotifier);
  });
}

void RetireQueuedTrayMenuInits() {
  std::lock_guard<std::mutex> lock(g_trayInitLock);
  ++g_trayInitGeneration;
}

bool InitInstance(MessageQueue& queue, ShowMode showMode) {
  VLM_TRACE_SCOPE();
  std::shared_ptr<IMainWindow> window;
  if (const std::shared_ptr<DesktopBrowserHost> host = GetDesktopBrowserHost()) {
    const auto desktopWindow = DesktopMainWindow::Create(&wmClose);
    if (!desktopWindow) {
      Velmora::LogError("Cannot create the main window", VLM_FUNC, Velmora::kLogExtra);
      return false;
    }
    SetMainWindow(desktopWindow);
    if (!wmCreateDesktop(queue, *host, desktopWindow)) {
      Velmora::LogError("Cannot create the main browser", VLM_FUNC, Velmora::kLogExtra);
      SetMainWindow(nullptr);
      return false;
    }
    window = desktopWindow;
  } else {
    window = std::make_shared<HeadlessMainWindow>();
    SetMainWindow(window);
    wmCreateHeadless(queue);
  }

  TrayMenuOwner() = CreateProgramTrayMenu();
  TrayMenuOwner()->SetNotificationManager(Obtain(&getNotificationManager));
  TrayMenuOwner()->ShowTray();

  window->Show(showMode);
  queue.SetMessageHandler(&WndProc);
  g_sessionSubscription = Velmora::Platform::GetConsoleSessionProvider()->Subscribe(
      queue, [](ConsoleSessionChange change) {
        WndProc(WindowMessage{WM_WTSSESSION_CHANGE, static_cast<std::uint64_t>(change), 0, {}});
      });
  if (!queue.ListenForBroadcasts()) {
    Velmora::LogError("Cannot receive the messages of other instances", VLM_FUNC, Velmora::kLogExtra);
  }
  return true;
}

void DestroyMainWindow() {
  g_sessionSubscription.reset();
  SetMainWindow(nullptr);
}

void WndProc(const WindowMessage& message) {
  VLM_TRACE_SCOPE();
  if (message.message == BringToFrontMessage) {
    BringWindowToForeground(GetMainWindow().get());
    return;
  }
  switch (message.message) {
    case WM_WTSSESSION_CHANGE:
      if (message.wParam == WTS_CONSOLE_CONNECT) {
        OnConsoleConnect();
      } else if (message.wParam == WTS_CONSOLE_DISCONNECT) {
        OnConsoleDisconnect();
      }
      break;
    case WM_BRINGTOFRONT:
      BringWindowToForeground(GetMainWindow().get());
      break;
    case WM_BRINGPROCESSTOFRONT:
      wmBringProcessToFront(message.text);
      break;
    default:
      break;
  }
}

void wmBringProcessToFront(const std::string& title) {
  VLM_TRACE_SCOPE();
  // A title that no visible window carries changes nothing.
  if (!BringProcessWindowToFront(title)) VLM_LOG_DEBUG("No window to bring to the front: " << title);
}

void BringWindowToForeground(IMainWindow* window) {
  if (window != nullptr) window->BringToForeground();
}
