/*
 * Carries out the menu's commands: quitting closes all browsers unless a firmware update runs, and
 * showing the window goes out as a broadcast message.
 */
#include "app/MenuHandler.h"

#include "app/ProgramObjects.h"
#include "app/SingleInstance.h"
#include "foundation/Log.h"
#include "platform/WindowMessages.h"
#include "trillo/Exports.h"

namespace MenuHandler {

bool IsAnyDFUongoing() {
  VLM_TRACE_SCOPE();
  IUpdateRequester* requester = nullptr;
  if (getUpdateRequester(&requester) != 0 || requester == nullptr) return false;
  return requester->isAnyUpdateRunning();
}

bool OnQuit() {
  VLM_TRACE_SCOPE();
  if (IsAnyDFUongoing()) {
    Velmora::LogInfo("Quit refused: a firmware update is running", VLM_FUNC, Velmora::kLogExtra);
    return false;
  }
  const std::shared_ptr<IClientHandler> handler = GetClientHandler();
  // Without a client handler the result is the same false as for a refusal during an update.
  if (!handler) return false;
  handler->CloseAllBrowsers(true);
  return true;
}

void ShowMainWindow() {
  VLM_TRACE_SCOPE();
  Velmora::Platform::BroadcastMessage(BringToFrontMessage, 0, 0);
}

}  // namespace MenuHandler
