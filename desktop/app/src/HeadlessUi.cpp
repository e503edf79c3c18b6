/*
 * Takes the place of the browser client and main window when there is no display: the start-up
 * actions run from the message queue, closing ends the message loop at once, and the window is
 * only a flag.
 */
#include "app/HeadlessUi.h"

#include "app/SingleInstance.h"
#include "foundation/Log.h"

void HeadlessClientHandler::Start() {
  std::weak_ptr<HeadlessClientHandler> weak = weak_from_this();
  // The queued task does not keep the handler alive; if it is gone or closing by then, neither
  // action runs.
  queue_.Post([weak]() {
    const std::shared_ptr<HeadlessClientHandler> self = weak.lock();
    if (!self || self->closing_) return;
    if (self->loadEndAction_) self->loadEndAction_();
    if (self->uiReadyAction_) self->uiReadyAction_();
  });
}

void HeadlessClientHandler::CloseAllBrowsers(bool force) {
  VLM_TRACE_SCOPE();
  if (!queue_.OnQueueThread()) {
    std::weak_ptr<HeadlessClientHandler> weak = weak_from_this();
    queue_.Post([weak, force]() {
      if (const std::shared_ptr<HeadlessClientHandler> self = weak.lock()) self->CloseAllBrowsers(force);
    });
    return;
  }
  // No browser is open, so the last one has closed as soon as the closing begins.
  closing_ = true;
  AppQuitMessageLoop();
}

void HeadlessMainWindow::Show(ShowMode mode) { visible_ = mode == ShowMode::Show; }

void HeadlessMainWindow::BringToForeground() {
  visible_ = true;
  Velmora::LogInfo("Main window brought to the foreground", VLM_FUNC, Velmora::kLogExtra);
}
