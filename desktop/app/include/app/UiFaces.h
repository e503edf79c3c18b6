// The faces of the embedded browser, the main window and the tray menu as DeskConsole's start-up,
// shutdown, single-instance and console-session code drive them. DesktopUi.h implements them on
// the desktop, HeadlessUi.h without a display.
#pragma once

#include <string>

class IConfigurationManager;
class IDeviceManager;
class INotificationManager;
class ISessionManager;
class ISessionManagerInt;
class IUpdateNotifier;

// The browser engine's settings for the process.
struct BrowserSettings {
  bool singleProcess = true;
  bool noSandbox = true;
  int logSeverity = 99;  // logging disabled
  int uncaughtExceptionStackSize = 1;
  std::string cachePath;  // UTF-8
};

// The browser application and the engine's process-level operations.
class IBrowserHost {
 public:
  virtual ~IBrowserHost() = default;
  // Runs a helper process of the engine when this is one: its exit code, or a negative value in
  // the program's own process.
  virtual int ExecuteProcess() = 0;
  virtual void Initialize(const BrowserSettings& settings) = 0;
  virtual void RegisterSchemeHandlers() = 0;
  // Runs the main thread's message loop until QuitMessageLoop.
  virtual void RunMessageLoop() = 0;
  // From any thread.
  virtual void QuitMessageLoop() = 0;
  virtual void ClearSchemeHandlerFactories() = 0;
  virtual void Shutdown() = 0;
};

// The client handler: the program's browsers and their close sequence.
class IClientHandler {
 public:
  virtual ~IClientHandler() = default;
  // Asks every browser to close; when the last one has closed the message loop ends. From any
  // thread: the closing itself happens on the main thread.
  virtual void CloseAllBrowsers(bool force) = 0;
  // True once the main browser has been asked to close.
  virtual bool IsClosing() const = 0;
};

enum class ShowMode { Show, Hide };

// The main window.
class IMainWindow {
 public:
  virtual ~IMainWindow() = default;
  virtual void Show(ShowMode mode) = 0;
  // Shows the window (restored when minimised) in front of the others.
  virtual void BringToForeground() = 0;
  virtual bool IsVisible() const = 0;
};

// The tray menu controller.
class ITrayMenu {
 public:
  virtual ~ITrayMenu() = default;
  virtual void ShowTray() = 0;
  virtual void SetNotificationManager(INotificationManager* notificationManager) = 0;
  // Registers with the runtime's objects (any of them may be null) and starts following them.
  virtual void Init(IDeviceManager* deviceManager, ISessionManager* sessionManager,
                    ISessionManagerInt* sessionManagerInt, IConfigurationManager* configurationManager,
                    IUpdateNotifier* updateNotifier) = 0;
  // Unregisters from the runtime's objects.
  virtual void Exit() = 0;
  // The Quit item is disabled while a file dialog is open or a log archive is being made (main
  // thread).
  virtual void EnableQuitMenuItem(bool enable) {}
};
