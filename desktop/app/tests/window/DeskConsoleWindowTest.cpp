// DeskConsole on a display (ctest runs this program under xvfb-run): its window, its page and the
// page's requests through the real browser engine, the close box, bringing the window back and to
// the front, and the window's size rules. The page is driven through the page control test hook
// (PageControlTestHook.h); the window is looked at with Xlib, as another program on the display.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "e2e/DeskConsoleRun.h"

// Xlib names macros such as None and Bool that the test framework uses as names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace DeskConsoleTesting {
namespace {

constexpr const char kTitle[] = "Velmora Pivra";

class DeskConsoleWindowTest : public DeskConsoleRun {
 protected:
  void SetUp() override {
    // What the program loads from its folder.
    for (const char* name : {"libUiResources.so", "webkit-extension", "tray-icons"}) {
      std::error_code error;
      std::filesystem::create_symlink(std::string(VLM_PROGRAM_FOLDER) + "/" + name, folders.root + "/bin/" + name,
                                      error);
    }
    // Windows of other programs come and go while they are looked at.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr) << "no display: run this program under xvfb-run";
  }
  void TearDown() override {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // DeskConsole with its window; false when the window or its start page does not appear.
  bool StartWindow(std::vector<std::string> arguments = {}) {
    // GTK and WebKit keep their caches to the end: no leak report for them.
    const char* asan = std::getenv("ASAN_OPTIONS");
    pid_ = Start(arguments, {"VLM_DESKCONSOLE_HEADLESS=0", "VLM_TEST_PAGE_CONTROL=1",
                             std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0"});
    if (pid_ <= 0) return false;
    if (!Eventually([&] { return (window_ = FindWindow(pid_)) != 0 && Shown(window_); })) return false;
    return Eventually([&] {
      return Script("return location.pathname + ' ' + document.readyState") == "ok \"/html/index.html complete\"";
    });
  }

  // Runs a script (the body of an async function) in the page: "ok <JSON result>" or "error <message>".
  std::string Script(const std::string& body) {
    const std::string pipe = folders.root + "/run/page-control-" + std::to_string(pid_);
    const std::string id = "s" + std::to_string(++scripts_);
    {
      std::ofstream out(pipe, std::ios::app);
      if (!out) return "no pipe";
      out << id << " " << body << "\n";
    }
    std::string answer = "no answer";
    Eventually([&] {
      std::istringstream lines(ReadFile(pipe + ".out"));
      for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, id.size() + 1, id + " ") == 0) {
          answer = line.substr(id.size() + 1);
          return true;
        }
      }
      return false;
    });
    return answer;
  }

  // The top-level window of the process with the title (shown or not), or 0.
  Window FindWindow(pid_t pid, const std::string& title = kTitle) {
    for (const Window window : Stack()) {
      if (WindowPid(window) == pid && WindowName(window) == title) return window;
    }
    return 0;
  }

  // Shown windows that the window manager does not handle: menus and other popups.
  int ShownPopups() {
    int count = 0;
    for (const Window window : Stack()) {
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable &&
          attributes.override_redirect) {
        ++count;
      }
    }
    return count;
  }

  long WindowPid(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                           &type, &format, &items, &after, &data) == Success &&
        data != nullptr && items == 1) {
      pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  std::string WindowName(Window window) {
    char* name = nullptr;
    std::string text;
    if (XFetchName(display_, window, &name) != 0 && name != nullptr) text = name;
    if (name != nullptr) XFree(name);
    return text;
  }

  bool Shown(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  XWindowAttributes Attributes(Window window) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return attributes;
  }

  // The user's close box: the window manager's request to close.
  void PressCloseBox(Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // The top-level windows from the bottom of the stack to the top.
  std::vector<Window> Stack() {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    std::vector<Window> stack;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) != 0 && children) {
      stack.assign(children, children + count);
    }
    if (children != nullptr) XFree(children);
    return stack;
  }

  bool IsAbove(Window upper, Window lower) {
    const std::vector<Window> stack = Stack();
    const auto up = std::find(stack.begin(), stack.end(), upper);
    const auto low = std::find(stack.begin(), stack.end(), lower);
    return up != stack.end() && low != stack.end() && up > low;
  }

  // A window of another program, mapped, with a title.
  Window OtherWindow(const std::string& title) {
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XStoreName(display_, window, title.c_str());
    XMapWindow(display_, window);
    XFlush(display_);
    Eventually([&] { return Shown(window); });
    return window;
  }

  // The CLIPBOARD selection as UTF-8 text, asked for as any program on the display would.
  std::string ClipboardText() {
    const Window requestor = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    const Atom property = XInternAtom(display_, "VLM_CLIPBOARD_TEST", False);
    XConvertSelection(display_, clipboard, utf8, property, requestor, CurrentTime);
    XFlush(display_);
    std::string text;
    Eventually([&] {
      XEvent event;
      while (XCheckTypedWindowEvent(display_, requestor, SelectionNotify, &event)) {
        if (event.xselection.property == None) return true;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, requestor, property, 0, 65536, True, AnyPropertyType, &type, &format, &items,
                               &after, &data) == Success &&
            data != nullptr) {
          text.assign(reinterpret_cast<const char*>(data), items);
        }
        if (data != nullptr) XFree(data);
        return true;
      }
      return false;
    });
    XDestroyWindow(display_, requestor);
    return text;
  }

  Display* display_ = nullptr;
  pid_t pid_ = 0;
  Window window_ = 0;
  int scripts_ = 0;
};

TEST_F(DeskConsoleWindowTest, PageRequestsReachTheRuntimeAndTheProgram) {
  ASSERT_TRUE(StartWindow({"--language=en-US"}));
  // The start page, under the user interface's own address.
  EXPECT_EQ(Script("return location.pathname + ' ' + document.title"), "ok \"/html/index.html Velmora Pivra\"");

  // A runtime request through the page's own library (synchronous, as the pages send it), answered
  // by the simulated runtime once its request object is there.
  std::string info;
  EXPECT_TRUE(Eventually([&] {
    info = Script("const reply = TrilloAPI.trillo.info(); return typeof reply.version === 'string' ? reply : null;");
    return info.rfind("ok {", 0) == 0;
  })) << info;
  EXPECT_NE(info.find("\"version\":"), std::string::npos) << info;

  // The same with fetch, a POST body and the raw reply.
  EXPECT_EQ(Script("const r = await fetch('http://localhost:8999/engineapi/language', {method: 'POST', body: 'x=1'});"
                   " return r.status + ' ' + JSON.parse(await r.text()).language;"),
            "ok \"200 en-US\"");
  EXPECT_EQ(Script("return EngineAPI.language()"), "ok \"en-US\"");

  // An engine command with a body: the text lands on the display's clipboard.
  EXPECT_EQ(Script("return EngineAPI.copyToClipboard('copied from the page \\u00e9')"), "ok []");
  std::string copied;
  EXPECT_TRUE(Eventually([&] { return (copied = ClipboardText()) == "copied from the page \xc3\xa9"; })) << copied;

  // A command that is none is refused: the request fails.
  EXPECT_EQ(Script("const x = new XMLHttpRequest(); x.open('GET', 'http://localhost:8999/engineapi/nothing', false);"
                   " try { x.send(); } catch (e) { return 'failed'; } return x.status;"),
            "ok \"failed\"");
  // Nothing leaves for the network: another address is refused with status 400.
  EXPECT_EQ(Script("const r = await fetch('http://pivra.velmora/html/none.html'); return r.status;"), "ok 400");
}

TEST_F(DeskConsoleWindowTest, ConsoleMessagesAndUncaughtExceptionsReachTheLog) {
  ASSERT_TRUE(StartWindow());
  EXPECT_EQ(Script("console.error('console line 4711'); return 1;"), "ok 1");
  EXPECT_EQ(Script("setTimeout(function thrower() { throw new Error('uncaught 4712'); }, 0); return 2;"), "ok 2");
  EXPECT_TRUE(WaitForLog("console line 4711")) << Log();
  EXPECT_TRUE(WaitForLog("JS EXCEPTION: Error: uncaught 4712")) << Log();
}

TEST_F(DeskConsoleWindowTest, CloseBoxHidesAndASecondStartShowsTheWindowAgain) {
  ASSERT_TRUE(StartWindow());
  PressCloseBox(window_);
  ASSERT_TRUE(Eventually([&] { return !Shown(window_); }));
  EXPECT_TRUE(WaitForLog("Minimizing window"));
  EXPECT_TRUE(StillRunning(pid_));

  const pid_t second = Start({}, {"VLM_DESKCONSOLE_HEADLESS=0"});
  EXPECT_EQ(WaitExit(second), 0);
  EXPECT_TRUE(Eventually([&] { return Shown(window_); }));
  EXPECT_EQ(FindWindow(pid_), window_);
}

TEST_F(DeskConsoleWindowTest, PageCommandsBringWindowsToTheFront) {
  ASSERT_TRUE(StartWindow());
  PressCloseBox(window_);
  ASSERT_TRUE(Eventually([&] { return !Shown(window_); }));
  // The page runs on while hidden; "bringtofront" shows the window again.
  EXPECT_EQ(Script("return EngineAPI.bringtofront()"), "ok {\"status\":\"canceled\"}");
  ASSERT_TRUE(Eventually([&] { return Shown(window_); }));

  // Another program's window above DeskConsole's, brought up by its exact title.
  const Window setup = OtherWindow("Velmora Pivra Software Setup");
  const Window other = OtherWindow("Another Program");
  ASSERT_TRUE(IsAbove(other, setup));
  EXPECT_EQ(Script("return EngineAPI.bringprocesstofront('Velmora Pivra Software')"), "ok []");
  EXPECT_EQ(Script("return EngineAPI.bringprocesstofront('Velmora Pivra Software Setup')"), "ok []");
  EXPECT_TRUE(Eventually([&] { return IsAbove(setup, other); }));
  XDestroyWindow(display_, setup);
  XDestroyWindow(display_, other);
}

TEST_F(DeskConsoleWindowTest, WindowKeepsItsWidthAndItsLeastHeight) {
  ASSERT_TRUE(StartWindow());
  // A 1280 by 1024 screen: a client area 1024 wide and at least 768 high.
  XWindowAttributes attributes = Attributes(window_);
  EXPECT_EQ(attributes.width, 1024);
  EXPECT_EQ(attributes.height, 768);
  // Centred across (1024 + 300 does not fit in 1280), 150 down (768 + 225 fits in 1024).
  EXPECT_EQ(attributes.x, 128);
  EXPECT_EQ(attributes.y, 150);

  // Made narrower and lower by someone else: the window goes back to its rules.
  XResizeWindow(display_, window_, 600, 400);
  XFlush(display_);
  EXPECT_TRUE(Eventually([&] {
    attributes = Attributes(window_);
    return attributes.width == 1024 && attributes.height >= 768;
  })) << attributes.width << "x" << attributes.height;
  // Higher is allowed; wider is not.
  XResizeWindow(display_, window_, 1200, 900);
  XFlush(display_);
  EXPECT_TRUE(Eventually([&] {
    attributes = Attributes(window_);
    return attributes.width == 1024 && attributes.height == 900;
  })) << attributes.width << "x" << attributes.height;
}

TEST_F(DeskConsoleWindowTest, RightClickShowsNoMenu) {
  ASSERT_TRUE(StartWindow());
  EXPECT_EQ(Script("window.contextMenus = 0; document.addEventListener('contextmenu', () => ++window.contextMenus);"
                   " return 0;"),
            "ok 0");
  const int popupsBefore = ShownPopups();
  const std::string click = "xdotool mousemove --window " + std::to_string(window_) + " 300 300 click 3";
  ASSERT_EQ(std::system(click.c_str()), 0);
  // The page saw the click, and no menu came up.
  ASSERT_TRUE(Eventually([&] { return Script("return window.contextMenus") == "ok 1"; }));
  EXPECT_FALSE(Eventually([&] { return ShownPopups() > popupsBefore; }, std::chrono::milliseconds(500)));
}

TEST_F(DeskConsoleWindowTest, PopupsHaveTheirOwnWindowAndCloseWithTheProgram) {
  ASSERT_TRUE(StartWindow());
  EXPECT_EQ(Script("window.open('http://pivra.velmora/html/about.html'); return 0;"), "ok 0");
  Window popup = 0;
  // The popup's page title goes to its own window; the main window keeps its own.
  ASSERT_TRUE(Eventually([&] { return (popup = FindWindow(pid_, "About")) != 0 && Shown(popup); }));
  EXPECT_NE(popup, window_);
  EXPECT_EQ(WindowName(window_), kTitle);
  EXPECT_EQ(Script("setTimeout(function () { EngineAPI.shutdown(); }, 100); return 0;"), "ok 0");
  EXPECT_EQ(WaitExit(pid_), 0);
}

TEST_F(DeskConsoleWindowTest, SaveDialogTakesANewNameForTheLogArchive) {
  ASSERT_TRUE(StartWindow());
  const std::string folder = folders.root + "/chosen";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(Script("return EngineAPI.collectlog(false)"), "ok []");
  // The dialog: a shown window that belongs to the main window.
  Window dialog = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const Window window : Stack()) {
      Window owner = 0;
      if (Shown(window) && XGetTransientForHint(display_, window, &owner) != 0 && owner == window_) dialog = window;
    }
    return dialog != 0;
  }));
  // A name that does not exist yet, typed as the user would.
  const std::string archive = folder + "/new-logs.zip";
  // Typed again (over what is there) until the dialog takes it: keys that arrive before the
  // dialog has given its name field the focus are lost.
  const std::string type = "xdotool windowfocus --sync " + std::to_string(dialog) + " key ctrl+a type --delay 2 '" +
                           archive + "' && xdotool key Return";
  bool taken = false;
  for (int attempt = 0; attempt < 10 && !taken; ++attempt) {
    ASSERT_EQ(std::system(type.c_str()), 0);
    taken = Eventually([&] { return !Shown(dialog); }, std::chrono::milliseconds(2000));
  }
  EXPECT_TRUE(taken);
  std::error_code missing;
  EXPECT_TRUE(Eventually([&] { return std::filesystem::file_size(archive, missing) > 0 && !missing; }));
}

TEST_F(DeskConsoleWindowTest, ShutdownCommandEndsTheProgram) {
  ASSERT_TRUE(StartWindow());
  // Sent a moment later, so that the answer to the script itself is out first.
  EXPECT_EQ(Script("setTimeout(function () { EngineAPI.shutdown(); }, 100); return 0;"), "ok 0");
  EXPECT_EQ(WaitExit(pid_), 0);
  EXPECT_TRUE(WaitForLog("Exiting WinMain"));
}

}  // namespace
}  // namespace DeskConsoleTesting
