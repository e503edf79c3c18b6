// The program's commands that the tray menu, the close listener and the stop signals share.
#pragma once

namespace MenuHandler {

// True while the runtime runs a firmware update.
bool IsAnyDFUongoing();

// Quits the program unless a firmware update runs: every browser is closed and the program ends
// when the last one has closed. True when the closing has begun, false when it was refused (or
// there is nothing to close yet).
bool OnQuit();

// Brings the main window of this user's running instance to the front.
void ShowMainWindow();

}  // namespace MenuHandler
