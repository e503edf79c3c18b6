// DeskConsole's unattended modes and its normal start, seen through what it asks of the simulated
// runtime (the runtime's journal, written to its log).
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e/DeskConsoleRun.h"

namespace DeskConsoleTesting {
namespace {

// Each test starts the program as a child process, requires exit code 0 and compares the whole
// journal in order, so an extra, missing or reordered request to the runtime fails it. The
// unattended runs end by themselves. The other two are ended by a signal, sent only after the log
// shows the enterprise connection starting, so that both its start and its exit are in the journal
// compared.
class StartModesTest : public DeskConsoleRun {
 protected:
  StartModesTest() { WriteFile(package, "not really firmware"); }

  // The space in the name shows that a path reaches the runtime whole and unquoted. The base class
  // sets up its folders before this member is initialised.
  const std::string package = folders.root + "/fw package.zip";
};

TEST_F(StartModesTest, UnattendedModesDriveTheRuntimeAndEnd) {
  const std::string p = package;
  const std::string log = folders.root + "/dfu.log";
  const std::vector<std::string> installerEvents{"configuration start", "enterprise-connector start",
                                                 "enterprise-connector exit", "configuration exit"};
  // The head is taken by value, so the append changes a copy: one running-mode entry and the four
  // installer events give five entries.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // A bare --logdfu gives the archive's own path as the log. With --scheduled and --archive
  // together, the archive's update comes first, then one with an empty archive. The position of a
  // case names its data folder, and the checks after the loop rely on the last one being index 8.
  const struct {
    std::vector<std::string> arguments;
    std::vector<std::string> journal;
  } cases[] = {
      {{"--archive=" + p, "--exitonfinish"}, {"running-mode pivra", "silent-update log= archive=" + p}},
      {{"--archive=" + p, "--logdfu", "--exitonfinish"}, {"running-mode pivra", "silent-update log=" + p + " archive=" + p}},
      {{"--archive=" + p, "--logdfu=" + log, "--exitonfinish"},
       {"running-mode pivra", "silent-update log=" + log + " archive=" + p}},
      {{"--scheduled", "--exitonfinish"}, {"running-mode pivra", "silent-update log= archive="}},
      {{"--scheduled", "--archive=" + p, "--exitonfinish"},
       {"running-mode pivra", "silent-update log= archive=" + p, "silent-update log= archive="}},
      {{"--exitonfinish"}, {"running-mode pivra"}},
      {{"--installevent"}, with({"running-mode metrics"}, installerEvents)},
      // The update service's form: single dashes.
      {{"-scheduled", "-installevent"}, with({"running-mode metrics", "silent-update log= archive="}, installerEvents)},
      // Unknown and malformed switches and stray arguments are ignored, so nothing is updated.
      {{"--bogus", "--archive", "--scheduled=now", "stray", "--EXITONFINISH"}, {"running-mode pivra"}},
  };
  for (const auto& c : cases) {
    // The loop variable must stay a reference, because its address minus the array's start is the
    // index. A folder per case keeps one run's journal out of the next.
    const std::string dataHome = folders.root + "/run-" + std::to_string(&c - cases);
    TestFolders::WriteUserConfig(dataHome, "");
    const pid_t pid = Start(c.arguments, {"XDG_DATA_HOME=" + dataHome});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(WaitExit(pid), 0) << ::testing::PrintToString(c.arguments);
    const std::string output = LogOf(dataHome);
    EXPECT_EQ(JournalOf(output), c.journal) << ::testing::PrintToString(c.arguments);
    EXPECT_EQ(Count(output, "CEF going into loop."), 0) << ::testing::PrintToString(c.arguments);
  }
  const std::string ignored = LogOf(folders.root + "/run-8");
  for (const char* line : {"--bogus: unknown switch", "--archive: it needs a value", "--scheduled: it takes no value",
                           "Ignoring command-line argument stray"}) {
    EXPECT_EQ(Count(ignored, line), 1) << line;
  }
}

TEST_F(StartModesTest, NormalStartLoadsPluginsAndStopsInOrderOnTerm) {
  const pid_t pid = Start({"--min"});
  ASSERT_TRUE(WaitUntilReady());
  // The user interface counts as ready at once: the enterprise connection follows.
  ASSERT_TRUE(WaitForLog("journal: enterprise-connector start"));
  ::kill(pid, SIGTERM);
  // Waiting for the end first lets the exit entries reach the log before it is read.
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(JournalOf(Log()),
            (std::vector<std::string>{"running-mode pivra", "configuration start",
                                      "load-plugins " + folders.root + "/bin " + folders.root, "client-state 2 1",
                                      "configuration start-completed", "enterprise-connector start",
                                      "enterprise-connector exit", "configuration exit"}));
  EXPECT_EQ(Count(Log(), "Plugins folder cannot be found. Fallback to executable path."), 1);
}

TEST_F(StartModesTest, MassUpdateRunModeStartsOnlyTheEnterpriseConnection) {
  TestFolders::WriteUserConfig(DataHome(), "\"runMode\": \"2\"");
  const pid_t pid = Start({});
  ASSERT_TRUE(WaitUntilReady());
  ASSERT_TRUE(WaitForLog("journal: enterprise-connector start"));
  ::kill(pid, SIGINT);
  EXPECT_EQ(WaitExit(pid), 0);
  // Unlike a normal start, no configuration, plug-in or client-state entry may appear.
  EXPECT_EQ(JournalOf(Log()), (std::vector<std::string>{"running-mode pivra", "enterprise-connector start",
                                                        "enterprise-connector exit"}));
}

}  // namespace
}  // namespace DeskConsoleTesting
