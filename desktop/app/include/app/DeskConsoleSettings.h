// Settings DeskConsole reads from its environment once at start-up: the waits of its shutdown and
// of the closing of other instances (so that tests need not wait for seconds), and the test hooks.
//
// | variable                        | default | what it moves                                          |
// |---------------------------------|---------|--------------------------------------------------------|
// | VLM_COMPANION_CLOSE_WAIT_MS     | 1000    | time the companion applications get to close           |
// | VLM_INSTANCE_CLOSE_WAIT_MS      | 3000    | wait for another instance after the close event        |
// | VLM_INSTANCE_TERMINATE_WAIT_MS  | 15000   | wait for that instance after terminating it            |
// | VLM_DESKCONSOLE_PROCESS_NAME    | DeskConsole | process name under which running instances are looked for (tests run copies under unique names) |
// | VLM_TEST_SESSION_CONTROL        | unset   | "1": console-session changes come only from a control pipe (ConsoleSessionTestHook.h) and nobody counts as logged on at the console |
// | VLM_DESKCONSOLE_HEADLESS        | unset   | "1": no window, tray or browser on the display even when there is one (DesktopUi.h) |
// | VLM_TEST_PAGE_CONTROL           | unset   | "1": tests run scripts in the main page through a control pipe (PageControlTestHook.h); never set outside tests |
// | VLM_DESKCONSOLE_LOAD            | unset   | libraries loaded into the program once the runtime runs, before the plug-ins, absolute paths separated by ":" (doubles of in-process servers such as bin/libNecSp350.so, as `trillohost --load` loads them) |
//
// A wait is a decimal number of milliseconds from 0 to 600000; any other value is reported and the
// default kept.
#pragma once

#include <chrono>
#include <string>
#include <vector>

struct DeskConsoleSettings {
  std::chrono::milliseconds companionCloseWait{1000};
  std::chrono::milliseconds instanceCloseWait{3000};
  std::chrono::milliseconds instanceTerminateWait{15000};
  std::u16string instanceProcessName = u"DeskConsole";
  bool sessionTestControl = false;
  bool headless = false;
  bool pageTestControl = false;
  std::vector<std::string> doubles;

  // The settings as the environment gives them; problems are logged.
  static DeskConsoleSettings FromEnvironment();
};

// The settings of this run: read from the environment at the first call.
const DeskConsoleSettings& Settings();

// Parses a wait in milliseconds (see above); false for anything else.
bool ParseWaitMilliseconds(const char* text, std::chrono::milliseconds& wait);
