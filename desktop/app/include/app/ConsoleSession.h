// Console session changes: DeskConsole gives up the Trillo runtime while the console is taken away
// from its session and starts it again when the console returns. The process, its window and its
// tray stay; only the runtime's side and the global instance mutex go and come back. Both run on
// the main thread.
#pragma once

void OnConsoleDisconnect();
void OnConsoleConnect();
