// DeskConsole on the desktop: the embedded browser (WebKitGTK), the main window (a GTK window with
// the size rules of MainWindowGeometry.h) and the client handler's face for the program.
//
// Desktop or headless: DeskConsole shows its window when it can open the display (X11 through
// DISPLAY, or Wayland) and VLM_DESKCONSOLE_HEADLESS is not "1". Otherwise it runs headless
// (HeadlessUi.h): same life, no window; with VLM_DESKCONSOLE_HEADLESS=1 it also hides the display
// from everything it starts or loads, so that no part of it opens one (tests on a developer's
// desktop).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/MainWindowGeometry.h"
#include "app/UiFaces.h"
#include "platform/WindowMessages.h"
#include "platform/browser/BrowserRuntime.h"
#include "platform/browser/WebKitBackend.h"

class ClientHandler;
typedef struct _GtkWindow GtkWindow;

// Decides the mode once (main thread, before anything opens the display); true for the desktop.
bool OpenDesktopUi();

// The browser engine in the desktop mode. The message loop is GTK's main context, which the main
// thread's queue runs.
class DesktopBrowserHost : public IBrowserHost {
 public:
  explicit DesktopBrowserHost(Velmora::Platform::MessageQueue& queue);
  // WebKit starts its own helper programs: this process is always the program's.
  int ExecuteProcess() override { return -1; }
  void Initialize(const BrowserSettings& settings) override;
  void RegisterSchemeHandlers() override;
  void RunMessageLoop() override { queue_.Run(); }
  void QuitMessageLoop() override { queue_.Quit(); }
  void ClearSchemeHandlerFactories() override;
  void Shutdown() override;

  // Null when the engine did not start.
  std::shared_ptr<Velmora::Platform::BrowserRuntime> Runtime() const { return runtime_; }
  Velmora::Platform::WebKitBackend* Backend() const { return backend_; }
  std::shared_ptr<Velmora::Platform::TaskRunner> UiThread() const { return uiThread_; }

 private:
  Velmora::Platform::MessageQueue& queue_;
  std::shared_ptr<Velmora::Platform::TaskRunner> uiThread_;
  std::shared_ptr<Velmora::Platform::BrowserRuntime> runtime_;
  Velmora::Platform::WebKitBackend* backend_ = nullptr;  // owned by the runtime
};

// The process's desktop browser host, or null in the headless mode.
std::shared_ptr<DesktopBrowserHost> GetDesktopBrowserHost();

// The main window: a top-level GTK window the main browser fills. Main thread only, except
// IsVisible.
class DesktopMainWindow : public IMainWindow, public Velmora::Platform::GtkHostWindow {
 public:
  // Asked when the user closes the window: true lets the window go, false keeps it.
  using CloseRequest = std::function<bool()>;

  // Null when the window cannot be created.
  static std::shared_ptr<DesktopMainWindow> Create(CloseRequest onClose);
  ~DesktopMainWindow() override;

  void Show(ShowMode mode) override;
  void BringToForeground() override;
  bool IsVisible() const override;

  void SetTitle(const std::u16string& title) override;
  std::u16string GetTitle() const override;
  BrowserWindow* GetParent() const override { return nullptr; }
  GtkWidget* ViewContainer() const override { return window_; }
  // The GTK window, null once destroyed.
  GtkWindow* NativeWindow() const;

  const WindowGeometry& Geometry() const { return geometry_; }

  struct Signals;

 private:
  explicit DesktopMainWindow(CloseRequest onClose);
  // Applies the size rules of the monitor that holds the window.
  void FollowMonitor();

  CloseRequest onClose_;
  GtkWidget* window_ = nullptr;  // null once destroyed
  WindowGeometry geometry_;
  WindowRect lastRect_;
  std::u16string title_;
};

// The client handler as the program's start-up and shutdown code sees it.
class BrowserClientFace : public IClientHandler {
 public:
  explicit BrowserClientFace(std::shared_ptr<ClientHandler> client) : client_(std::move(client)) {}
  void CloseAllBrowsers(bool force) override;
  bool IsClosing() const override;

 private:
  std::shared_ptr<ClientHandler> client_;
};

// Brings the first visible top-level window titled exactly `title` (UTF-8) to the front, on the
// program's display. False when there is none (or no display).
bool BringProcessWindowToFront(const std::string& title);
