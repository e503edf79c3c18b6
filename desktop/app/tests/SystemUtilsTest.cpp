/*
 * Checks starting processes, reading companion applications from the registry, the close signal to
 * them, and launching as the console user, against real processes and registry keys. Each test
 * gets its own TestFolders, which points the registry root and the other folders at a scratch
 * directory, so keys written by RegisterApp start from nothing and go with the test. Processes are
 * held in ProcessPtr and waited for through their handle before their exit code is compared. The
 * active-session tests add a fake session provider, which must be in place before the calls that
 * ask who is at the console.
 */
#include "app/SystemUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "TestFolders.h"
#include "foundation/FileNames.h"
#include "platform/Registry.h"
#include "platform/Sessions.h"
#include "platform/Text.h"

using namespace DeskConsoleTesting;
using Velmora::SystemUtils::Process;
using Velmora::SystemUtils::StartProcess;

namespace {

// Gives the process back through release() instead of delete, also when a failed ASSERT leaves the
// test early.
struct Released {
  void operator()(Process* process) const {
    if (process != nullptr) process->release();
  }
};
using ProcessPtr = std::unique_ptr<Process, Released>;

// Writes one companion entry into the given registry view. A null `path` leaves the "Path" value
// out altogether, which is not the same as storing an empty one. The ASSERTs return from this
// helper only, so the calling test goes on after a failure here.
void RegisterApp(std::uint32_t view, const std::u16string& name, const std::u16string* path, const std::u16string& id) {
  using namespace Velmora::Platform;
  RegistryKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, Velmora::kCompanionAppsKey + name, KEY_ALL_ACCESS | view),
            RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue(u"Id", RegistryValue::String(id)), RegistryStatus::Ok);
  if (path != nullptr) {
    ASSERT_EQ(key.SetValue(u"Path", RegistryValue::String(*path)), RegistryStatus::Ok);
  }
}

class SystemUtilsTest : public ::testing::Test {
 protected:
  TestFolders folders;
};

TEST_F(SystemUtilsTest, StartProcessOfAMissingProgramFails) {
  EXPECT_EQ(StartProcess(folders.root + "/no-such-program", {}), nullptr);
  EXPECT_EQ(StartProcess("", {}), nullptr);
}

TEST_F(SystemUtilsTest, ProcessReportsRunningThenItsExitCode) {
  ProcessPtr sleeper(StartProcess("/bin/sleep", {"600"}));
  ASSERT_NE(sleeper, nullptr);
  EXPECT_TRUE(sleeper->isRunning());
  // An exit status on this platform fits in 0 to 255, so 259 cannot be mistaken for a real one.
  EXPECT_EQ(sleeper->getExitCode(), 259);
  ASSERT_TRUE(sleeper->getHandle()->Terminate());
  // The kill takes effect asynchronously; without this wait the next two checks could still see a
  // running process.
  ASSERT_EQ(sleeper->getHandle()->Wait(kGuard), Velmora::Platform::WaitResult::Signalled);
  EXPECT_FALSE(sleeper->isRunning());
  EXPECT_EQ(sleeper->getExitCode(), 128 + 9);

  ProcessPtr quitter(StartProcess("/bin/sh", {"-c", "exit 7"}));
  ASSERT_NE(quitter, nullptr);
  ASSERT_EQ(quitter->getHandle()->Wait(kGuard), Velmora::Platform::WaitResult::Signalled);
  EXPECT_EQ(quitter->getExitCode(), 7);
}

TEST_F(SystemUtilsTest, ArgumentsReachTheProgramWhole) {
  const std::string out = folders.root + "/arguments";
  // With `sh -c`, the first argument after the script becomes $0, here the output file, and the
  // rest become "$@". printf repeats its format per argument, so "a b", "" and "c;d" give "a b|",
  // "|" and "c;d|". An argument split, dropped or read by a shell on the way would change that
  // text.
  ProcessPtr process(StartProcess("/bin/sh", {"-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "", "c;d"}));
  ASSERT_NE(process, nullptr);
  ASSERT_EQ(process->getHandle()->Wait(kGuard), Velmora::Platform::WaitResult::Signalled);
  EXPECT_EQ(ReadFile(out), "a b||c;d|");
}

TEST_F(SystemUtilsTest, CompanionAppsAreReadPerRegistryView) {
  using namespace Velmora::Platform;
  EXPECT_TRUE(ReadCompanionApps(KEY_READ | KEY_WOW64_64KEY).empty());

  const std::u16string alpha = u"/opt/apps/alpha bin";
  const std::u16string gamma = u"/opt/apps/gämma";
  RegisterApp(KEY_WOW64_64KEY, u"Alpha", &alpha, u"A-1");
  RegisterApp(KEY_WOW64_64KEY, u"Beta", nullptr, u"B-2");
  RegisterApp(KEY_WOW64_32KEY, u"Gamma", &gamma, u"G-3");

  const auto apps64 = ReadCompanionApps(KEY_READ | KEY_WOW64_64KEY);
  ASSERT_EQ(apps64.size(), 2u);
  EXPECT_TRUE(apps64[0].enabled);
  EXPECT_EQ(apps64[0].name, u"Alpha");
  EXPECT_EQ(apps64[0].path, alpha);
  EXPECT_EQ(apps64[0].id, u"A-1");
  EXPECT_EQ(apps64[1].name, u"Beta");
  EXPECT_EQ(apps64[1].path, u"");  // no "Path" value
  EXPECT_EQ(apps64[1].id, u"B-2");

  const auto apps32 = ReadCompanionApps(KEY_READ | KEY_WOW64_32KEY);
  ASSERT_EQ(apps32.size(), 1u);
  EXPECT_EQ(apps32[0].path, gamma);
}

TEST_F(SystemUtilsTest, CompanionAppValueTooLargeForItsBufferReadsEmpty) {
  const std::u16string longPath(1024, u'x');  // 2050 bytes with the terminator: more than 2048
  RegisterApp(Velmora::Platform::KEY_WOW64_64KEY, u"Long", &longPath, u"L");
  const auto apps = ReadCompanionApps(Velmora::Platform::KEY_READ | Velmora::Platform::KEY_WOW64_64KEY);
  ASSERT_EQ(apps.size(), 1u);
  // Only the value that does not fit is lost: the entry is still listed and its id is still read.
  EXPECT_EQ(apps[0].path, u"");
  EXPECT_EQ(apps[0].id, u"L");
}

TEST_F(SystemUtilsTest, AppCloserSignalsTheCompanionsAndTakesAnUnusedSignalBack) {
  using Velmora::Platform::NamedEvent;
  using Velmora::Platform::WaitResult;
  // Held open as a waiting companion application would.
  NamedEvent closeApps = NamedEvent::CreateOrOpen(Velmora::Platform::ToUtf16(Velmora::kCloseCompanionAppsEventName),
                                                  NamedEvent::ResetMode::Automatic);
  ASSERT_TRUE(closeApps);
  {
    Velmora::AppCloser closer(std::chrono::milliseconds(0));
    // The constructor alone has set the event. This wait also resets it, since the event is
    // automatic.
    EXPECT_EQ(closeApps.Wait(std::chrono::milliseconds(0)), WaitResult::Signalled);
  }
  {
    Velmora::AppCloser closer(std::chrono::milliseconds(0));
    closer.Close();
    // Nobody waited between construction and Close(), so the signal must be gone; left set, it
    // would close a companion started later.
    EXPECT_EQ(closeApps.Wait(std::chrono::milliseconds(0)), WaitResult::TimedOut);
  }
}

// Installs the fake provider for the whole process and takes it out again in the destructor, so
// that a later test does not see it. The test keeps its own pointer to change the user afterwards.
class ActiveSessionTest : public SystemUtilsTest {
 protected:
  ActiveSessionTest() : provider(std::make_shared<Velmora::Platform::FakeSessionProvider>()) {
    Velmora::Platform::SetConsoleSessionProvider(provider);
  }
  ~ActiveSessionTest() override { Velmora::Platform::SetConsoleSessionProvider(nullptr); }

  std::shared_ptr<Velmora::Platform::FakeSessionProvider> provider;
};

TEST_F(ActiveSessionTest, NobodyAtTheConsoleMeansNoUserAndNoLaunch) {
  std::u16string name = u"unchanged";
  EXPECT_FALSE(GetActiveSessionUserName(name));
  // A failed lookup must leave the caller's string as it was.
  EXPECT_EQ(name, u"unchanged");
  EXPECT_FALSE(LaunchProcessInActiveSession({"/bin/true"}));
}

TEST_F(ActiveSessionTest, LaunchRunsTheCommandLineAsTheConsoleUser) {
  Velmora::Platform::SessionUser user;
  user.uid = geteuid();
  ASSERT_TRUE(Velmora::Platform::CompleteSessionUser(user));
  provider->SetActiveSessionUser(user);

  std::u16string name;
  ASSERT_TRUE(GetActiveSessionUserName(name));
  EXPECT_EQ(name, Velmora::Platform::CurrentUserName());

  const std::string out = folders.root + "/launched";
  ASSERT_TRUE(LaunchProcessInActiveSession({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "--archive=/a b.zip"}));
  // The launch reports only success, with no process to wait for, so the output file is polled.
  EXPECT_TRUE(Eventually([&] { return ReadFile(out) == "--archive=/a b.zip|"; }));
  EXPECT_FALSE(LaunchProcessInActiveSession({}));
}

}  // namespace
