// The main window and its window procedure: the program's centre for the messages of other
// instances, of the user interface and of the system. The window is a GTK window on the desktop
// (DesktopUi.h) and only state without a display (HeadlessUi.h).
#pragma once

#include <cstdint>
#include <string>

#include "app/UiFaces.h"
#include "platform/WindowMessages.h"

// Window messages the window procedure answers besides the registered BringToFrontMessage.
inline constexpr std::uint32_t WM_WTSSESSION_CHANGE = 0x02B1;
inline constexpr std::uint64_t WTS_CONSOLE_CONNECT = 1;
inline constexpr std::uint64_t WTS_CONSOLE_DISCONNECT = 2;
// Posted by the user interface's "bringtofront" command.
inline constexpr std::uint32_t WM_BRINGTOFRONT = 1242;
// Posted by the user interface's "bringprocesstofront" command; the message's text is the title
// of the window to bring to the front.
inline constexpr std::uint32_t WM_BRINGPROCESSTOFRONT = 1243;

// The window title and class name.
inline constexpr const char16_t* kWindowTitle = u"Velmora Pivra";
inline constexpr const char16_t* kWindowClassName = u"Velmora Pivra";

// Creates the main window with its client handler and tray menu, makes the window procedure the
// queue's message handler, and subscribes to the console-session changes of this session and to
// the bring-to-front broadcasts. False when the window cannot be created.
bool InitInstance(Velmora::Platform::MessageQueue& queue, ShowMode showMode);

// Ends the window's subscriptions and forgets it (main thread, before the queue goes).
void DestroyMainWindow();

void WndProc(const Velmora::Platform::WindowMessage& message);

// Brings the first visible top-level window titled exactly `title` to the front; nothing when
// there is none.
void wmBringProcessToFront(const std::string& title);

void BringWindowToForeground(IMainWindow* window);

// Hands the tray menu's initialisation with the runtime's objects to the application worker,
// when the runtime offers its API object.
void QueueTrayMenuInit(ITrayMenu* tray);
// Drops the initialisations queued so far (their runtime is about to go): one that runs already
// is waited for. Called before the tray menu's Exit when the console is disconnected.
void RetireQueuedTrayMenuInits();
