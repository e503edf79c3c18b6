// The objects DeskConsole keeps for its whole life. Each exists before its first use and outlives
// its last one; the shared references may be read from any thread.
#pragma once

#include <memory>
#include <string>

#include "app/UiFaces.h"
#include "foundation/ActiveObj.h"
#include "platform/CommandLine.h"

// The application worker: runs the jobs DeskConsole hands to it (the tray menu's initialisation)
// one at a time; at exit it runs the jobs still queued and ends.
ActiveObj& ApplicationWorker();
// Returns once every job sent to the application worker before the call has run.
void DrainApplicationWorker();

// The tray menu owner (main thread only): resetting it destroys the tray menu.
std::unique_ptr<ITrayMenu>& TrayMenuOwner();

std::shared_ptr<IClientHandler> GetClientHandler();
void SetClientHandler(std::shared_ptr<IClientHandler> handler);

std::shared_ptr<IMainWindow> GetMainWindow();
void SetMainWindow(std::shared_ptr<IMainWindow> window);

// The browser application object.
std::shared_ptr<IBrowserHost> GetBrowserHost();
void SetBrowserHost(std::shared_ptr<IBrowserHost> host);

// The process command line (null before InitCommandLine).
std::shared_ptr<const Velmora::Platform::CommandLine> GetCommandLineObject();
void SetCommandLineObject(std::shared_ptr<const Velmora::Platform::CommandLine> commandLine);

// The user-interface language, such as "en-US": written once at start, read afterwards.
std::string GetUiLanguage();
void SetUiLanguage(std::string language);

// The window title of the last "bring process to front" request of the user interface.
std::string GetProcessToFrontText();
void SetProcessToFrontText(std::string title);
