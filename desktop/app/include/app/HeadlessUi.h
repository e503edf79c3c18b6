// DeskConsole without a display (DesktopUi.h says when): the browser host runs the main thread's
// message queue, the client handler has no browser, the main window exists only as state. The
// program's life (start, single instance, close requests, console sessions, shutdown) is the same
// as on the desktop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "app/UiFaces.h"
#include "platform/WindowMessages.h"

class HeadlessBrowserHost : public IBrowserHost {
 public:
  explicit HeadlessBrowserHost(Velmora::Platform::MessageQueue& queue) : queue_(queue) {}
  int ExecuteProcess() override { return -1; }
  void Initialize(const BrowserSettings&) override {}
  void RegisterSchemeHandlers() override {}
  void RunMessageLoop() override { queue_.Run(); }
  void QuitMessageLoop() override { queue_.Quit(); }
  void ClearSchemeHandlerFactories() override {}
  void Shutdown() override {}

 private:
  Velmora::Platform::MessageQueue& queue_;
};

// A client handler without browsers: it has no page to load, so it reports its load end and the
// user interface as ready as soon as it is started, and closing ends the message loop at once.
class HeadlessClientHandler : public IClientHandler, public std::enable_shared_from_this<HeadlessClientHandler> {
 public:
  HeadlessClientHandler(Velmora::Platform::MessageQueue& queue, std::function<void()> loadEndAction,
                        std::function<void()> uiReadyAction)
      : queue_(queue), loadEndAction_(std::move(loadEndAction)), uiReadyAction_(std::move(uiReadyAction)) {}

  // Runs the load-end and the ready action on the main thread, once.
  void Start();
  void CloseAllBrowsers(bool force) override;
  bool IsClosing() const override { return closing_; }

 private:
  Velmora::Platform::MessageQueue& queue_;
  std::function<void()> loadEndAction_;
  std::function<void()> uiReadyAction_;
  std::atomic<bool> closing_{false};
};

// The main window's state.
class HeadlessMainWindow : public IMainWindow {
 public:
  void Show(ShowMode mode) override;
  void BringToForeground() override;
  bool IsVisible() const override { return visible_; }

 private:
  std::atomic<bool> visible_{false};
};
