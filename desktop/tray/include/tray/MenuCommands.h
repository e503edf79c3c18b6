// What the tray menu's entries that open the user interface do.
#pragma once

#include <string>

#include "tray/TrayHost.h"

namespace MenuHandler {

// The device-name entries and "Open" (product id 0): the main window on the About page of that
// product; nothing while a firmware update runs.
void ShowAboutPageWithPid(ITrayHost& host, int productId);
// The update balloon's click: the main window on the updates page.
void ShowUpdatePage(ITrayHost& host);
// The script that selects a product's About page ("EngineAPI.fireCommand(...)").
std::string AboutPageScript(int productId);

}  // namespace MenuHandler
