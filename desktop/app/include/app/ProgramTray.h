// The program's tray menu: the tray controller over the desktop's notification area (without a
// display, over a back end that only logs), with the program's texts, windows and commands.
#pragma once

#include <memory>

#include "app/UiFaces.h"

// Main thread, once the message queue exists: the desktop back end opens the display here.
std::unique_ptr<ITrayMenu> CreateProgramTrayMenu();
