// DeskConsole's window and page: the page's requests through the real browser engine, the close
// box, bringing the window back and to the front, the window's size rules and its dialogs.
#include "window/WindowFixture.h"

namespace DeskConsoleTesting {
namespace {

class DeskConsoleWindowTest : public WindowTestBase {};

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

TEST_F(DeskConsoleWindowTest, SaveDialogBelongsToTheMainWindow) {
  ASSERT_TRUE(StartWindow());
  EXPECT_EQ(Script("return EngineAPI.collectlog(false)"), "ok []");
  // The dialog: a shown dialog window that belongs to the main window.
  Window dialog = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const Window window : Stack()) {
      Window owner = 0;
      if (Shown(window) && XGetTransientForHint(display_, window, &owner) != 0 && owner == window_) dialog = window;
    }
    return dialog != 0;
  }));
  EXPECT_EQ(WindowPid(dialog), pid_);
  EXPECT_FALSE(WindowName(dialog).empty());
}

TEST_F(DeskConsoleWindowTest, ChosenNameReceivesTheLogArchive) {
  ASSERT_TRUE(StartWindow());
  EXPECT_EQ(Script("window.logEvents = []; EngineAPI.registerCommand('logMakerStarted', () => "
                   "logEvents.push('started')); EngineAPI.registerCommand('logMakerEnded', () => "
                   "logEvents.push('ended')); return 0;"),
            "ok 0");
  // A name that does not exist yet, chosen in the dialog: the archive is made there, with the page
  // told of the start and the end.
  const std::string folder = folders.root + "/chosen";
  std::filesystem::create_directories(folder);
  const std::string archive = folder + "/new-logs.zip";
  AnswerNextFileDialog(archive);
  EXPECT_EQ(Script("return EngineAPI.collectlog(false)"), "ok []");
  EXPECT_TRUE(WaitForScript("return logEvents.join(' ')", "\"started ended\""));
  std::error_code missing;
  EXPECT_TRUE(Eventually([&] { return std::filesystem::file_size(archive, missing) > 0 && !missing; }));
  // Cancelled: nothing more is made.
  AnswerNextFileDialog("");
  EXPECT_EQ(Script("return EngineAPI.collectlog(false)"), "ok []");
  EXPECT_FALSE(Eventually([&] { return PageValue("return logEvents.length") != "2"; }, std::chrono::milliseconds(500)));
}

TEST_F(DeskConsoleWindowTest, AFileChosenLaterAnswersThePageThatWaits) {
  ASSERT_TRUE(StartWindow());
  // The page waits (a synchronous request) while the dialog is up; the answer reaches it.
  const std::string greeting = folders.root + "/greeting.wav";
  AnswerNextFileDialog(greeting);
  EXPECT_EQ(Script("const reply = EngineAPI.browseLocalPlayGreeting(); return reply.status + ' ' + reply.path;"),
            "ok \"success " + greeting + "\"");
  AnswerNextFileDialog("");
  EXPECT_EQ(Script("return EngineAPI.browseLocalPlayGreeting().status"), "ok \"canceled\"");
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
