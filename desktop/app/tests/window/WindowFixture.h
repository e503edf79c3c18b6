// DeskConsole on a display (ctest runs these programs on a virtual display, on-display.sh), for the window tests: the
// program with its window and page, scripts run in the page through the page control test hook
// (PageControlTestHook.h), and the windows looked at with Xlib, as another program on the display.
// Each test file's suite is named after the file; ctest runs each file on a display of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <json/json.h>

#include "e2e/DeskConsoleRun.h"

// Xlib names macros such as None and Bool that the test framework uses as names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace DeskConsoleTesting {

constexpr const char kTitle[] = "Velmora Pivra";

// Script text for the page's lists of a device setting, by the setting's id, among the lists the
// selector `lists` finds.
inline std::string SettingList(const std::string& id, const std::string& lists = "select.device-setting") {
  return "$('" + lists + "').filter((i, e) => e.getAttribute('settingid') === '" + id + "')";
}

class WindowTestBase : public DeskConsoleRun {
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
    // A display server that is still resetting after the last test's programs left refuses for
    // a moment.
    Eventually([&] { return (display_ = XOpenDisplay(nullptr)) != nullptr; }, std::chrono::seconds(5));
    ASSERT_NE(display_, nullptr) << "no display: run this program on one (on-display.sh)";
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
  // The answer is awaited for `guard`.
  std::string Script(const std::string& body, std::chrono::milliseconds guard = kGuard) {
    const std::string pipe = folders.root + "/run/page-control-" + std::to_string(pid_);
    const std::string id = "s" + std::to_string(++scripts_);
    {
      std::ofstream out(pipe, std::ios::app);
      if (!out) return "no pipe";
      out << id << " " << body << "\n";
    }
    std::string answer = "no answer";
    std::size_t& read = answersRead_[pipe];
    Eventually(
        [&] {
          // Only the lines written since the last look: the answers' file grows all test long.
          std::ifstream in(pipe + ".out", std::ios::binary);
          in.seekg(static_cast<std::streamoff>(read));
          for (std::string line; std::getline(in, line) && !in.eof();) {
            read += line.size() + 1;
            if (line.compare(0, id.size() + 1, id + " ") == 0) {
              answer = line.substr(id.size() + 1);
              return true;
            }
          }
          return false;
        },
        guard);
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


  // The page's own answer to a script, without the "ok " prefix and JSON quotes of a string; ""
  // when the script failed.
  std::string PageValue(const std::string& body) {
    const std::string answer = Script(body);
    if (answer.rfind("ok ", 0) != 0) return std::string();
    std::string value = answer.substr(3);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }

  // Waits until the script's answer is "ok <expected JSON>"; the last answer is kept in `last`. The
  // page tries the script itself, 10 ms apart, and answers once it gives `expected` or two seconds
  // have passed: a wait costs the program and the page a round trip every two seconds, not one every
  // few milliseconds. The answer decides, as it would for the script on its own.
  bool WaitForScript(const std::string& body, const std::string& expected, std::string* last = nullptr,
                     std::chrono::milliseconds limit = kGuard) {
    const std::string inPage = "const end = Date.now() + 2000; for (;;) { const value = await (async () => { " + body +
                               " })(); if (JSON.stringify(value) === " + Json::valueToQuotedString(expected.c_str()) +
                               " || Date.now() >= end) return value; await new Promise(r => setTimeout(r, 10)); }";
    std::string answer;
    const bool met = Eventually(
        [&] { return (answer = Script(inPage, limit + std::chrono::seconds(5))) == "ok " + expected; }, limit);
    if (last != nullptr) *last = answer;
    return met;
  }

  // The window with the page shell started: the menus shown and the loading picture gone.
  void StartShell(const std::string& language = "en-US") {
    ASSERT_TRUE(StartWindow({"--language=" + language}));
    std::string last;
    ASSERT_TRUE(WaitForScript("return $('#topbar').is(':visible') && $('#loading').is(':visible') === false", "true",
                              &last))
        << last;
  }

  // Waits until the page shows (or hides) the element of the selector.
  void WaitShown(const std::string& selector, bool shown = true) {
    std::string last;
    ASSERT_TRUE(WaitForScript("return $('" + selector + "').is(':visible')", shown ? "true" : "false", &last))
        << selector << " " << last;
  }

  // Clicks the first element of the selector, as the user does.
  void Click(const std::string& selector) {
    ASSERT_EQ(Script("$('" + selector + "').first().trigger('click'); return 0;"), "ok 0") << selector;
  }

  // Shows the page of a menu item (About, Updates, Support, a settings page) by a click on it.
  void OpenMenuPage(const std::string& menuId) {
    Click("#" + menuId);
    WaitShown("#page-" + menuId);
  }

  // The runtime's own value of a setting of the selected device, asked without the pages' state.
  std::string DeviceSettingValue(const std::string& id) {
    return PageValue("return TrilloAPI.devices.getsettingbyid({ id: pageScripts.selectedDevice().id, setID: '" + id +
                     "' }, null, null, false).setting.value");
  }

  // The next file dialog of the program answers with `path` without being shown ("" cancels it).
  void AnswerNextFileDialog(const std::string& path) {
    std::ofstream(folders.root + "/run/page-control-" + std::to_string(pid_) + ".dialog") << path << "\n";
  }

  // The screen as a PNG kept in the screenshot folder (<build>/screenshots) under `name`.png, after
  // the page has painted two more frames. False when no picture could be taken.
  bool Screenshot(const std::string& name) {
    Script("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return 0;");
    std::filesystem::create_directories(VLM_SCREENSHOT_FOLDER);
    const std::string shot = std::string(VLM_SCREENSHOT_FOLDER) + "/" + name + ".png";
    const std::string command = "import -window root '" + shot + "'";
    return std::system(command.c_str()) == 0 && std::filesystem::file_size(shot) > 0;
  }

  Display* display_ = nullptr;
  pid_t pid_ = 0;
  Window window_ = 0;
  int scripts_ = 0;
  std::map<std::string, std::size_t> answersRead_;  // per answers' file, the bytes already looked at
};

}  // namespace DeskConsoleTesting
