// DeskConsole's life from start to shutdown, in one fixed order on the main thread: logging and
// crash handling, the machine's PATH, the command line, a re-launch in the console user's session,
// the single-instance rule, the runtime's run mode, the unattended firmware-update modes, the
// runtime and the start-up strategy, the user interface, the close listener and the companion
// applications, the message loop, and the shutdown. The user interface is a window with the
// embedded browser where there is a display, and the same program without a window where there is
// none (DesktopUi.h).
//
// Command-line switches ("--name", "-name", "--name=value"; names without regard to case):
//
// | switch       | value                   | effect                                                          |
// |--------------|-------------------------|-----------------------------------------------------------------|
// | archive      | firmware package path   | silent update of that package before the normal start; no re-launch; first closes another running DeskConsole |
// | logdfu       | log file path, or none  | log path of the archive update; without a value the package path |
// | scheduled    | none                    | the scheduled silent update before the normal start             |
// | exitonfinish | none                    | end after the update modes, before the runtime's full start     |
// | installevent | none                    | metrics run mode, installer-events start-up strategy, then end  |
// | min          | none                    | main window hidden; a second instance does not signal the first |
// | setfocus     | none                    | main window brought to the foreground once it exists            |
// | language     | locale name (en-US)     | the user-interface language                                     |
//
// Unknown switches, switches with a value they do not take or without a value they need, and
// plain arguments are logged and ignored.
//
// Exit codes: 0; -1 (255) when the local application-data folder cannot be made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/CommandLine.h"

int DeskConsoleMain(int argc, char** argv);

// A value of the machine's environment in the registry store as text (HKEY_LOCAL_MACHINE, the
// key kMachineEnvironmentKey, 64-bit view); false when the key or value cannot be read or the
// value is larger than 131072 bytes.
bool GetSystemEnvironmentVariable(const std::u16string& name, std::u16string& value);

// The switches of `given` that DeskConsole takes, with the value forms it takes; every other
// switch and every plain argument is logged and left out.
Velmora::Platform::CommandLine CheckCommandLine(const Velmora::Platform::CommandLine& given);

// Makes the checked command line of the process the process-wide one.
void InitCommandLine(int argc, const char* const* argv);

// The user-interface language: the "language" switch, else the user's locale.
void InitUiLanguage();
// A locale name as the environment gives it (de_DE.UTF-8) as a user-interface language (de-DE);
// "en-US" for the C and POSIX locales and for none.
std::string UiLanguageFromLocale(const std::string& locale);

// The program and every switch in ascending order of name ("--name" or "--name=value"), each one
// element, so that values with blanks stay whole.
std::vector<std::string> BuildRelaunchCommandLine(const std::string& executablePath,
                                                  const Velmora::Platform::CommandLine& commandLine);
