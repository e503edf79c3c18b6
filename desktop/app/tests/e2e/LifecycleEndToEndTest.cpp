// Companion applications, console-session changes, stop signals and crashes of a running
// DeskConsole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include "e2e/DeskConsoleRun.h"
#include "platform/Folders.h"
#include "platform/KernelObjects.h"
#include "platform/Registry.h"

namespace DeskConsoleTesting {
namespace {

using Velmora::Platform::NamedEvent;
using Velmora::Platform::NamedMutex;

// Adds the two things these tests need beyond DeskConsoleRun: a way to fake console-session
// changes, and a look at the machine-wide instance mutex from outside the program.
class LifecycleEndToEndTest : public DeskConsoleRun {
 protected:
  // Writes a line to the running DeskConsole's console-session control pipe.
  static bool SendSessionChange(pid_t pid, const std::string& line) {
    // The pipe carries the process id in its name, so the line reaches exactly the DeskConsole
    // that was started, for example "console-session-4711" for process 4711.
    const std::string pipe = Velmora::Platform::RunFolder() + "/console-session-" + std::to_string(pid);
    // With O_NONBLOCK, opening a pipe that has no reader fails at once; without it the test would
    // hang until somebody opened the other end.
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    // A partly written line counts as a failure, because the reader could not make out the
    // command.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
  }

  static bool GlobalInstanceMutexExists() {
    return NamedMutex::Exists(u"Global\\720EB516-A4E4-4313-B69B-7B9B03C79958");
  }
};

// The same program is registered under the same key name in both views and must still be started
// once. The entry with the missing program must cost one log line and not keep the other from
// starting.
TEST_F(LifecycleEndToEndTest, CompanionAppsStartOnceAndAreAskedToCloseAtShutdown) {
  using namespace Velmora::Platform;
  // The empty u"" joins with the narrow literal of the macro and makes the whole a char16_t
  // string.
  const std::u16string companion = u"" VLM_COMPANION_DOUBLE;
  // Registered by a 64-bit and a 32-bit installer; another entry whose program is missing.
  for (const std::uint32_t view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Apps\\Recorder", KEY_ALL_ACCESS | view),
              RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(u"Path", RegistryValue::String(companion)), RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(u"Id", RegistryValue::String(u"recorder")), RegistryStatus::Ok);
  }
  RegistryKey broken;
  ASSERT_EQ(broken.Create(HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Apps\\Broken", KEY_ALL_ACCESS | KEY_WOW64_32KEY),
            RegistryStatus::Ok);
  ASSERT_EQ(broken.SetValue(u"Path", RegistryValue::String(u"/nonexistent/companion")), RegistryStatus::Ok);

  const std::string record = folders.root + "/companions";
  // The companion inherits this variable from DeskConsole, so both halves of the test meet in one
  // record file.
  const pid_t pid = Start({}, {"VLM_TEST_COMPANION_RECORD=" + record});
  ASSERT_TRUE(WaitUntilReady());
  // The signal to stop may only follow once the companion waits on the event: DeskConsole holds
  // the close signal for just 20 ms here, and a companion arriving later would miss it.
  ASSERT_TRUE(Eventually([&] { return Count(ReadFile(record), " waiting") == 1; })) << ReadFile(record);

  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  // The companion writes this line in its own time, possibly after DeskConsole has ended, so it is
  // polled for.
  EXPECT_TRUE(Eventually([&] { return Count(ReadFile(record), " closed") == 1; })) << ReadFile(record);
  EXPECT_EQ(Count(ReadFile(record), " started"), 1);
  EXPECT_EQ(Count(Log(), "Cannot start companion application Broken: /nonexistent/companion"), 1);
}

TEST_F(LifecycleEndToEndTest, ConsoleDisconnectStopsTheRuntimeAndConnectStartsItAgain) {
  const pid_t pid = Start({});
  ASSERT_TRUE(WaitUntilReady());
  // This is the last journal entry of a runtime start, so the start is complete once it appears.
  ASSERT_TRUE(WaitForLog("journal: enterprise-connector start"));
  EXPECT_TRUE(GlobalInstanceMutexExists());
  EXPECT_EQ(Ctl({"running"}), 0);

  ASSERT_TRUE(SendSessionChange(pid, "disconnect"));
  ASSERT_TRUE(WaitForLog("Trillo runtime stopped"));
  EXPECT_FALSE(GlobalInstanceMutexExists());
  EXPECT_NE(Ctl({"running"}), 0);  // the runtime and its control socket are gone

  ASSERT_TRUE(SendSessionChange(pid, "connect"));
  // The log keeps the entries of the first start, so the second start shows as a count of two.
  ASSERT_TRUE(WaitForLog("journal: enterprise-connector start", 2));
  EXPECT_TRUE(GlobalInstanceMutexExists());
  EXPECT_EQ(Ctl({"running"}), 0);
  EXPECT_TRUE(SendSessionChange(pid, "nonsense"));
  ASSERT_TRUE(WaitForLog("Unknown console-session control line ignored"));

  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  const std::vector<std::string> runtimeStart{"configuration start", "load-plugins " + folders.root + "/bin " + folders.root,
                                              "client-state 2 1", "configuration start-completed",
                                              "enterprise-connector start"};
  // The running mode is set once per program, not per runtime start. That makes 1 + 5 entries for
  // the first start, 3 for the disconnect, 5 for the second start and 2 for the final stop, 16 in
  // all. Only the disconnect reports "client-state 2 2"; the stop by SIGTERM goes straight to the
  // exits. An entry caused by the "nonsense" line would show up here too.
  std::vector<std::string> expected{"running-mode pivra"};
  expected.insert(expected.end(), runtimeStart.begin(), runtimeStart.end());
  for (const char* line : {"client-state 2 2", "enterprise-connector exit", "configuration exit"}) expected.push_back(line);
  expected.insert(expected.end(), runtimeStart.begin(), runtimeStart.end());
  for (const char* line : {"enterprise-connector exit", "configuration exit"}) expected.push_back(line);
  EXPECT_EQ(JournalOf(Log()), expected);
  EXPECT_EQ(Count(Log(), "Trillo runtime started"), 2);
}

// While a firmware update runs (or the runtime blocks the session's end), shutdown and sleep are
// held up with a logind "block" inhibitor, here recorded instead of sent to logind; the lock goes
// when the update ends, and at the latest with the program.
TEST_F(LifecycleEndToEndTest, AFirmwareUpdateHoldsUpShutdownAndSleepUntilItEnds) {
  const std::string record = folders.root + "/inhibitor";
  const std::string hold = "hold shutdown:sleep block Velmora Pivra: A firmware update is running\n";
  const pid_t pid = Start({}, {"VLM_TEST_INHIBITOR_RECORD=" + record});
  ASSERT_TRUE(WaitUntilReady());
  EXPECT_EQ(ReadFile(record), "");

  ASSERT_EQ(Ctl({"update", "running"}), 0);
  // The whole file is compared, so a second hold for the same update would fail the test as well.
  ASSERT_TRUE(Eventually([&] { return ReadFile(record) == hold; })) << ReadFile(record);
  ASSERT_EQ(Ctl({"update", "idle"}), 0);
  ASSERT_TRUE(Eventually([&] { return ReadFile(record) == hold + "release\n"; })) << ReadFile(record);

  ASSERT_EQ(Ctl({"shutdownblock", "on"}), 0);
  ASSERT_TRUE(Eventually([&] { return Count(ReadFile(record), "hold ") == 2; })) << ReadFile(record);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(WaitExit(pid), 0);
  // The second lock was still held when SIGTERM came, so its "release" shows that ending the
  // program lets go of it.
  EXPECT_EQ(ReadFile(record), hold + "release\n" + hold + "release\n");
}

TEST_F(LifecycleEndToEndTest, StopSignalsEndTheProgramInOrder) {
  for (const int signal : {SIGTERM, SIGINT}) {
    // Each signal gets its own data folder, for example "signal-15" for SIGTERM, so that the
    // counts below see the log of one run only.
    const std::string dataHome = folders.root + "/signal-" + std::to_string(signal);
    TestFolders::WriteUserConfig(dataHome, "");
    // Opened before the start and kept open, so the signal can still be read after the program has
    // ended.
    NamedEvent complete =
        NamedEvent::CreateOrOpen(u"Global\\Trillo_Close_Complete_Event", NamedEvent::ResetMode::Automatic);
    const pid_t pid = Start({}, {"XDG_DATA_HOME=" + dataHome});
    ASSERT_TRUE(WaitUntilReady(dataHome));
    ::kill(pid, signal);
    EXPECT_EQ(WaitExit(pid), 0) << "signal " << signal;
    // The wait also resets the automatic event, so the second round cannot pass on the signal of
    // the first.
    EXPECT_EQ(complete.Wait(std::chrono::milliseconds(0)), Velmora::Platform::WaitResult::Signalled);
    const std::string log = LogOf(dataHome);
    EXPECT_EQ(Count(log, "Stop requested by signal " + std::to_string(signal)), 1);
    EXPECT_EQ(Count(log, "Trillo runtime stopped"), 1);
    for (const auto& entry : std::filesystem::directory_iterator(dataHome + "/Velmora/logs")) {
      EXPECT_EQ(entry.path().extension(), ".log") << "no dump for a stop request: " << entry.path();
    }
  }
}

// The exit code is 1 and not 128 + 11 = 139: the program catches the signal, writes the dump and
// then exits by itself.
TEST_F(LifecycleEndToEndTest, CrashLeavesADumpInTheLogFolderAndExitCodeOne) {
  const pid_t pid = Start({});
  ASSERT_TRUE(WaitUntilReady());
  ::kill(pid, SIGSEGV);
  EXPECT_EQ(WaitExit(pid), 1);

  const std::regex dumpName("Velmora_Pivra_Software_[0-9]+\\.dmp");
  int dumps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(DataHome() + "/Velmora/logs")) {
    if (!std::regex_match(entry.path().filename().string(), dumpName)) continue;
    ++dumps;
    const std::string content = ReadFile(entry.path().string());
    // Searching backwards from position 0 can match only at the very start, so this checks the
    // first line of the dump.
    EXPECT_EQ(content.rfind("Velmora Pivra Software crash dump\n", 0), 0u);
    EXPECT_NE(content.find("SIGSEGV"), std::string::npos);
  }
  EXPECT_EQ(dumps, 1);
}

}  // namespace
}  // namespace DeskConsoleTesting
