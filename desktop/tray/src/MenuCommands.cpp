/*
 * Both actions show the main window first and then drive its page: one runs a script built around
 * the numeric id, unless IsAnyDFUongoing() holds, the other fires a page command.
 */
#include "tray/MenuCommands.h"

#include "foundation/Log.h"
#include "foundation/WebConstants.h"

namespace MenuHandler {

std::string AboutPageScript(int productId) {
  return "EngineAPI.fireCommand(\"showDeviceAboutWithPid\", " + std::to_string(productId) + ");";
}

void ShowAboutPageWithPid(ITrayHost& host, int productId) {
  VLM_TRACE_SCOPE();
  if (host.IsAnyDFUongoing()) return;
  host.ShowMainWindow();
  host.RunScriptInMainFrame(AboutPageScript(productId));
}

void ShowUpdatePage(ITrayHost& host) {
  VLM_TRACE_SCOPE();
  host.ShowMainWindow();
  host.FirePageCommand(Velmora::kPageCommandShowUpdatePage);
}

}  // namespace MenuHandler
