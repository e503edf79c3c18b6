#include "app/MainWindow.h"

#include <memory>

#include "RuntimeObjects.h"
#include "app/ConsoleSession.h"
#include "app/HeadlessUi.h"
#include "app/ProgramObjects.h"
#include "app/SingleInstance.h"
#include "app/StartupHandler.h"
#include "foundation/Log.h"
#include "platform/Sessions.h"

using Velmora::Platform::ConsoleSessionChange;
using Velmora::Platform::MessageQueue;
using Velmora::Platform::WindowMessage;

namespace {

// The client handler's action when a page has loaded: the tray menu follows the runtime.
void OnLoadEnd() {
  if (ITrayMenu* tray = TrayMenuOwner().get()) QueueTrayMenuInit(tray);
}

// The client handler's action when the user interface is ready.
void OnUiReady() {
  const std::unique_ptr<IStartupHandler> strategy(GetStartupHandler());
  strategy->StartDelayedComponents();
}

void wmCreate(MessageQueue& queue) {
  VLM_TRACE_SCOPE();
  auto handler = std::make_shared<HeadlessClientHandler>(queue, &OnLoadEnd, &OnUiReady);
  SetClientHandler(handler);
  handler->Start();
}

}  // namespace

void QueueTrayMenuInit(ITrayMenu* tray) {
  IVelmoraPivraAPI* pivra = getVelmoraPivraAPI();
  if (tray == nullptr || pivra == nullptr) return;
  IDeviceManager* deviceManager = Obtain(&getDeviceManager);
  ISessionManager* sessionManager = Obtain(&getSessionManager);
  ISessionManagerInt* sessionManagerInt = Obtain(&getSessionManagerInt);
  IConfigurationManager* configurationManager = Obtain(&getConfigManager);
  IUpdateNotifier* updateNotifier = pivra->getUpdateNotifier();
  ApplicationWorker().Send(
      [tray, deviceManager, sessionManager, sessionManagerInt, configurationManager, updateNotifier]() {
        tray->Init(deviceManager, sessionManager, sessionManagerInt, configurationManager, updateNotifier);
      });
}

bool InitInstance(MessageQueue& queue, ShowMode showMode) {
  VLM_TRACE_SCOPE();
  auto window = std::make_shared<HeadlessMainWindow>();
  SetMainWindow(window);
  wmCreate(queue);

  TrayMenuOwner() = std::make_unique<HeadlessTrayMenu>();
  TrayMenuOwner()->SetNotificationManager(Obtain(&getNotificationManager));
  TrayMenuOwner()->ShowTray();

  window->Show(showMode);
  queue.SetMessageHandler(&WndProc);
  window->SetSessionSubscription(Velmora::Platform::GetConsoleSessionProvider()->Subscribe(
      queue, [](ConsoleSessionChange change) {
        WndProc(WindowMessage{WM_WTSSESSION_CHANGE, static_cast<std::uint64_t>(change), 0, {}});
      }));
  if (!queue.ListenForBroadcasts()) {
    Velmora::LogError("Cannot receive the messages of other instances", VLM_FUNC, Velmora::kLogExtra);
  }
  return true;
}

void DestroyMainWindow() { SetMainWindow(nullptr); }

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
    default:
      break;
  }
}

void BringWindowToForeground(IMainWindow* window) {
  if (window != nullptr) window->BringToForeground();
}
