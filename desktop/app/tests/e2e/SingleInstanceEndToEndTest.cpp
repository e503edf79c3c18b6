// One DeskConsole per user and session, and the close requests of installers, with real processes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e/DeskConsoleRun.h"
#include "platform/KernelObjects.h"

namespace DeskConsoleTesting {
namespace {

using Velmora::Platform::NamedEvent;
using Velmora::Platform::WaitResult;

// Logged by the instance that already runs, so the tests count it in the first one's log, not in
// that of the later start.
constexpr char kBroughtToFront[] = "Main window brought to the foreground";

// Works whether the test or DeskConsole comes first. The mode is automatic: one successful wait
// uses the signal up.
NamedEvent OpenEvent(const char16_t* name) { return NamedEvent::CreateOrOpen(name, NamedEvent::ResetMode::Automatic); }

// Adds what is needed to run DeskConsole as a second user: finding the libraries it loads, and
// asking beforehand whether that user can reach the copy.
class SingleInstanceEndToEndTest : public DeskConsoleRun {
 protected:
  // The shared libraries of this build that the running process has loaded.
  static std::vector<std::string> BuildLibrariesOf(pid_t pid) {
    // Two levels above the program: "/b/build/app/DeskConsole" gives "/b/build/". The closing
    // slash keeps a neighbour such as "/b/build2" from matching.
    const std::string build = std::filesystem::path(VLM_DESKCONSOLE).parent_path().parent_path().string() + "/";
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    // The maps file has a line for each mapped part of a library, so the same path turns up
    // several times; the set keeps one.
    std::set<std::string> found;
    for (std::string line; std::getline(maps, line);) {
      const std::size_t at = line.find(build);
      if (at == std::string::npos) continue;
      // The path is the last field of a maps line, so everything from the match on belongs to it.
      const std::string path = line.substr(at);
      if (path.find(".so") != std::string::npos) found.insert(path);
    }
    return {found.begin(), found.end()};
  }

  // Whether `user` may run the program at `path` (every folder above it must let the user in).
  static bool CanRun(const User& user, const std::string& path) {
    // The user change cannot be undone, so it happens in a child and the test process stays root.
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The groups go first and the user id last, because after setuid() the process may no longer
      // change its groups. _exit() ends the child without running the exit handlers copied from
      // the test.
      if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0) _exit(2);
      // access() checks against the real user id, which setuid() called by root changes along with
      // the effective one.
      _exit(::access(path.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

TEST_F(SingleInstanceEndToEndTest, SecondStartHandsOverToTheFirstAndEnds) {
  const pid_t first = Start({});
  ASSERT_TRUE(WaitUntilReady());

  // Only the data folder differs, to keep the two logs apart; session and run folder stay the
  // same, so the second start must find the first.
  const std::string secondHome = folders.root + "/second";
  TestFolders::WriteUserConfig(secondHome, "");
  EXPECT_EQ(WaitExit(Start({}, {"XDG_DATA_HOME=" + secondHome})), 0);
  EXPECT_TRUE(WaitForLog(kBroughtToFront, 1));
  const std::string second = LogOf(secondHome);
  EXPECT_EQ(Count(second, "Another instance runs in this session: handing over"), 1);
  EXPECT_EQ(Count(second, "Trillo runtime started"), 0);

  // With "min" the first one is left as it is. Broadcasts reach it in the order they were sent,
  // so once the next start's request has arrived, one from this start would have too.
  EXPECT_EQ(WaitExit(Start({"--min"}, {"XDG_DATA_HOME=" + secondHome})), 0);
  EXPECT_EQ(WaitExit(Start({}, {"XDG_DATA_HOME=" + secondHome})), 0);
  ASSERT_TRUE(WaitForLog(kBroughtToFront, 2));
  // WaitForLog is content with more than two lines; this check is the one that fails if the
  // "--min" start raised the window.
  EXPECT_EQ(Count(Log(), kBroughtToFront), 2);

  EXPECT_TRUE(StillRunning(first));
  ::kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
}

TEST_F(SingleInstanceEndToEndTest, AnotherUsersStartDoesNotHandOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start DeskConsole as a second user";
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  // The ids are copied out at once, since getpwnam() returns storage that a later lookup may
  // overwrite.
  const User other{nobody->pw_uid, nobody->pw_gid};

  const pid_t first = Start({});
  ASSERT_TRUE(WaitUntilReady());

  // The other user's own folders; the global object folder is the machine's, shared. The other
  // user runs a copy of the program and of the build's libraries it has loaded, in its own
  // folders: the build tree may lie below folders that user cannot enter.
  const std::string home = folders.root + "/other";
  TestFolders::WriteUserConfig(home + "/local", "");
  std::filesystem::create_directories(home + "/bin");
  std::filesystem::create_directories(home + "/lib");
  // The copy keeps the file name, because the inherited VLM_DESKCONSOLE_PROCESS_NAME still refers
  // to it.
  const std::string copy = home + "/bin/" + programName;
  // A real copy and not another hard link: the chown below would otherwise change the owner of the
  // built program itself.
  std::filesystem::copy_file(program, copy);
  for (const std::string& library : BuildLibrariesOf(first)) {
    // Libraries from different build folders land in one folder; a file name that is already there
    // is left alone instead of raising an error.
    std::filesystem::copy_file(library, home + "/lib/" + std::filesystem::path(library).filename().string(),
                               std::filesystem::copy_options::skip_existing);
  }
  ::chmod(folders.root.c_str(), 0755);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    ASSERT_EQ(::chown(entry.path().c_str(), other.uid, other.gid), 0);
  }
  // The recursive iterator visits what lies inside `home` but not `home` itself.
  ASSERT_EQ(::chown(home.c_str(), other.uid, other.gid), 0);
  // mkdtemp() creates the scratch folder for its owner only, which the chmod above opens, but a
  // folder further up may still be closed. Checking first gives a skip with a reason instead of a
  // start that fails.
  if (!CanRun(other, copy)) {
    GTEST_SKIP() << "user nobody cannot enter the test folder " << folders.root
                 << ": set VLM_TEST_SCRATCH to a folder every user can enter";
  }
  // VLM_GLOBAL_DIR is left out of the overrides on purpose of the test: both programs share the
  // global objects and must still stay apart.
  const pid_t second = StartProgram(copy, {},
                                    {"XDG_DATA_HOME=" + home + "/local", "VLM_RUN_DIR=" + home + "/run",
                                     "VLM_COMMON_APPDATA=" + home + "/common", "VLM_REGISTRY_ROOT=" + home + "/registry",
                                     "VLM_EXECUTABLE_DIR=" + home + "/bin", "LD_LIBRARY_PATH=" + home + "/lib",
                                     "XDG_SESSION_ID=other"},
                                    other);
  ASSERT_TRUE(WaitUntilReady(home + "/local")) << LogOf(home + "/local");
  EXPECT_EQ(Count(LogOf(home + "/local"), "handing over"), 0);
  // Checked from both sides: the second did not hand over, and the first was not asked to come
  // forward.
  EXPECT_EQ(Count(Log(), kBroughtToFront), 0);

  ::kill(second, SIGTERM);
  EXPECT_EQ(WaitExit(second), 0);
  ::kill(first, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
}

TEST_F(SingleInstanceEndToEndTest, CloseEventEndsTheProgramInOrderAndSetsCloseComplete) {
  const pid_t pid = Start({});
  ASSERT_TRUE(WaitUntilReady());
  NamedEvent complete = OpenEvent(u"Global\\Trillo_Close_Complete_Event");
  ASSERT_TRUE(complete);

  // The running instance already listens, as WaitUntilReady() has shown, so this event may be
  // dropped right after it is set.
  ASSERT_TRUE(OpenEvent(u"Global\\Trillo_Close_Event").Set());
  EXPECT_EQ(complete.Wait(kGuard), WaitResult::Signalled);
  EXPECT_EQ(WaitExit(pid), 0);

  const std::string log = Log();
  const std::vector<std::string> order{"Close Trillo event received", "CEF message loop exited.",
                                       "Calling ShutDownTrilloRuntime",  "Trillo runtime stopped",
                                       "Calling SetCloseCompleteEvent",  "Close the TRILLO_CONNECTED_APPS_CLOSE signal."};
  // Each search starts where the previous line was found. A line that was logged only before its
  // predecessor is therefore not found, which is how a wrong order fails.
  std::size_t at = 0;
  for (const auto& line : order) {
    const std::size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order";
    at = found;
  }
}

TEST_F(SingleInstanceEndToEndTest, CloseRequestDuringFirmwareUpdateIsRefusedAndTheListenerStays) {
  const pid_t pid = Start({});
  ASSERT_TRUE(WaitUntilReady());
  NamedEvent complete = OpenEvent(u"Global\\Trillo_Close_Complete_Event");
  NamedEvent close = OpenEvent(u"Global\\Trillo_Close_Event");

  ASSERT_EQ(Ctl({"update", "running"}), 0);
  ASSERT_TRUE(close.Set());
  ASSERT_TRUE(WaitForLog("Quit refused: a firmware update is running"));
  EXPECT_TRUE(StillRunning(pid));
  // The refusal is in the log by now, so a zero wait is enough to show that completion was not
  // signalled.
  EXPECT_EQ(complete.Wait(std::chrono::milliseconds(0)), WaitResult::TimedOut);

  ASSERT_EQ(Ctl({"update", "idle"}), 0);
  // The first signal was used up by the refused request, so this is a new one. It works only if
  // the listener went back to waiting, and brings the count of received events to two.
  ASSERT_TRUE(close.Set());
  EXPECT_EQ(complete.Wait(kGuard), WaitResult::Signalled);
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(Count(Log(), "Close Trillo event received"), 2);
}

TEST_F(SingleInstanceEndToEndTest, ArchiveUpdateFirstClosesTheRunningInstance) {
  const pid_t first = Start({});
  ASSERT_TRUE(WaitUntilReady());
  WriteFile(folders.root + "/fw.zip", "firmware");

  const std::string updaterHome = folders.root + "/updater";
  TestFolders::WriteUserConfig(updaterHome, "");
  const pid_t updater = Start({"--archive=" + folders.root + "/fw.zip", "--exitonfinish"}, {"XDG_DATA_HOME=" + updaterHome});
  // Code 0 means the first instance ended by itself; a killed one would give 137. Its log, checked
  // below, shows the request that made it close.
  EXPECT_EQ(WaitExit(first), 0);
  EXPECT_EQ(WaitExit(updater), 0);
  EXPECT_EQ(Count(Log(), "Close Trillo event received"), 1);
  EXPECT_EQ(Count(LogOf(updaterHome), "journal: silent-update log= archive=" + folders.root + "/fw.zip"), 1);
}

TEST_F(SingleInstanceEndToEndTest, ArchiveUpdateTerminatesAnInstanceThatDoesNotClose) {
  const pid_t first = Start({});
  ASSERT_TRUE(WaitUntilReady());
  // A firmware update keeps the running instance from closing.
  ASSERT_EQ(Ctl({"update", "running"}), 0);
  WriteFile(folders.root + "/fw.zip", "firmware");

  const std::string updaterHome = folders.root + "/updater";
  TestFolders::WriteUserConfig(updaterHome, "");
  const pid_t updater = Start({"--archive=" + folders.root + "/fw.zip", "--exitonfinish"},
                              {"XDG_DATA_HOME=" + updaterHome, "VLM_INSTANCE_CLOSE_WAIT_MS=100"});
  // 128 + 9 = 137: the updater killed it.
  EXPECT_EQ(WaitExit(first), 128 + SIGKILL);
  EXPECT_EQ(WaitExit(updater), 0);
  // The instance was asked once and refused before it was terminated, so force is the second step
  // and not the first.
  EXPECT_EQ(Count(Log(), "Quit refused: a firmware update is running"), 1);
  EXPECT_EQ(Count(LogOf(updaterHome), "did not close: terminating it"), 1);
  EXPECT_EQ(Count(LogOf(updaterHome), "journal: silent-update"), 1);
}

}  // namespace
}  // namespace DeskConsoleTesting
