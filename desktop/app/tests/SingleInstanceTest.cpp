/*
 * Checks how an instance of the program detects others and closes them, using named events,
 * mutexes and real child processes. The closing cases run /bin/sleep under a name that contains
 * the test's process id, and wait until the process list shows it before they call
 * CloseRunningInstances. Since sleep knows nothing of the close event, such a child ignores the
 * request, and the cases then look at who was ended and who was spared.
 */
#include "app/SingleInstance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "TestFolders.h"
#include "foundation/FileNames.h"
#include "platform/Folders.h"
#include "platform/Process.h"
#include "platform/Text.h"

using namespace DeskConsoleTesting;
using Velmora::Platform::NamedEvent;
using Velmora::Platform::NamedMutex;
using Velmora::Platform::ToUtf16;
using Velmora::Platform::WaitResult;

namespace {

// With automatic reset a successful Wait consumes the signal, so a Wait of zero milliseconds is a
// one-time check of whether the event was set.
NamedEvent OpenEvent(const std::string& name) {
  return NamedEvent::CreateOrOpen(ToUtf16(name), NamedEvent::ResetMode::Automatic);
}

TEST(ExecutableBaseName, IsTheFileNameWithoutItsExtension) {
  // Slashes and backslashes both separate folders, and only the last dot counts: a.b.c gives a.b.
  // In .hidden that dot comes first, so nothing is left.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"/opt/velmora/DeskConsole", u"DeskConsole"},
      {u"/opt/velmora/tool.bin", u"tool"},
      {u"/opt/velmora/a.b.c", u"a.b"},
      {u"C:\\Program Files\\Velmora\\DeskConsole.exe", u"DeskConsole"},
      {u"/opt/velmora/.hidden", u""},
      {u"/opt/velmora/", u""},
      {u"plain", u"plain"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(ExecutableBaseNameOf(path), name) << Velmora::Platform::ToUtf8(path);
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  TestFolders folders;
};

TEST_F(SingleInstanceTest, OnlyTheCreatorOwnsTheMutexAndItGoesWithItsHolder) {
  const std::u16string name = u"Local\\desktop-app-test";
  // Two objects in one process stand for two instances of the program.
  process_mutex first(name);
  first.try_create();
  EXPECT_TRUE(first.owned());
  EXPECT_TRUE(first.held());
  EXPECT_TRUE(NamedMutex::Exists(name));

  process_mutex second(name);
  second.try_create();  // exists: only looked at
  EXPECT_FALSE(second.owned());
  EXPECT_FALSE(second.held());

  // The mutex disappears with this close only because second kept no handle when it found the name
  // taken. Had it kept one, Exists would still be true and the next try_create could not make
  // second the owner.
  first.close();
  EXPECT_FALSE(first.owned());
  EXPECT_FALSE(NamedMutex::Exists(name));

  second.try_create();
  EXPECT_TRUE(second.owned());
}

TEST_F(SingleInstanceTest, AnotherProcessOfThisProgramAndUserCountsAsAnotherInstance) {
  const auto own = GetRunningProcessesMatching([](const ProcessRecord& record) { return record.processId == getpid(); });
  ASSERT_EQ(own.size(), 1u);
  // The process list gives names in lower case, so the expected name is lowered before the
  // comparison.
  std::u16string lower = ExecutableBaseNameOf(ToUtf16(Velmora::Platform::ExecutablePath()));
  for (char16_t& c : lower) c = static_cast<char16_t>(std::tolower(c));
  EXPECT_EQ(own.at(getpid()), lower);

  // A forked child runs this same program under this same user.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child just waits to be killed. Should pause return, _exit ends it without running the
    // test framework's clean-up a second time.
    pause();
    _exit(0);
  }
  process_mutex mutex(u"Local\\desktop-app-test");
  EXPECT_TRUE(mutex.other_instance_running());
  kill(child, SIGKILL);
  // Collects the killed child, so that it does not linger in the process list as another instance
  // for later cases.
  waitpid(child, nullptr, 0);
}

TEST_F(SingleInstanceTest, SetCloseCompleteEventSignalsWhoeverWaits) {
  // Opened before the call and kept open, so the event and its signal outlive any handle that
  // SetCloseCompleteEvent closes.
  NamedEvent complete = OpenEvent(Velmora::kCloseCompleteEventName);
  ASSERT_TRUE(complete);
  SetCloseCompleteEvent();
  EXPECT_EQ(complete.Wait(std::chrono::milliseconds(0)), WaitResult::Signalled);
}

TEST_F(SingleInstanceTest, CloseRunningInstancesWithoutOthersAsksNobody) {
  NamedEvent close = OpenEvent(Velmora::kCloseEventName);
  ASSERT_TRUE(close);
  EXPECT_EQ(CloseRunningInstances(u"vlm-nobody-runs-this", std::chrono::milliseconds(0), std::chrono::milliseconds(0)), 0);
  EXPECT_EQ(close.Wait(std::chrono::milliseconds(0)), WaitResult::TimedOut);
}

// Two processes under one name that ignore the close event: the lowest is terminated, the other
// left alone.
TEST_F(SingleInstanceTest, CloseRunningInstancesTerminatesTheLowestThatIgnoresTheRequest) {
  const std::string name = "vlmsleeper" + std::to_string(getpid());
  const std::string program = folders.root + "/" + name;
  std::error_code error;
  std::filesystem::create_hard_link("/bin/sleep", program, error);
  // A hard link cannot cross file systems, so a copy is the second try. It resets error when it
  // succeeds, and the check below then judges the last attempt alone.
  if (error) std::filesystem::copy_file("/bin/sleep", program, error);
  ASSERT_FALSE(error) << error.message();
  ::chmod(program.c_str(), 0755);

  auto one = Velmora::Platform::StartProcess(program, {"600"});
  auto two = Velmora::Platform::StartProcess(program, {"600"});
  ASSERT_TRUE(one && two);
  // The names are read from the running processes: wait until both run the program.
  ASSERT_TRUE(Eventually([&] {
    return GetRunningProcessesMatching([&](const ProcessRecord& record) { return record.name == ToUtf16(name); }).size() == 2;
  }));
  NamedEvent close = OpenEvent(Velmora::kCloseEventName);

  EXPECT_EQ(CloseRunningInstances(ToUtf16(name), std::chrono::milliseconds(10), kGuard), 0);
  // Nobody consumed the signal, so it is still there to prove that the request was made.
  EXPECT_EQ(close.Wait(std::chrono::milliseconds(0)), WaitResult::Signalled);
  // Process ids can wrap around, so the later start does not surely have the higher id.
  auto& lowest = one->Id() < two->Id() ? one : two;
  auto& highest = one->Id() < two->Id() ? two : one;
  // Ended (the closing already collected its exit code, as its parent may).
  EXPECT_FALSE(lowest->IsRunning());
  EXPECT_TRUE(highest->IsRunning());
  highest->Terminate();
}

// Another user's instance of the program is never asked nor ended, even when it has the lowest
// process id and the caller is root (who may end any process).
TEST_F(SingleInstanceTest, CloseRunningInstancesLeavesAnotherUsersInstanceAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  constexpr uid_t kOtherUid = 65534;
  // A folder the second user may run the program from.
  std::string shared = "/tmp/vlm-instances-XXXXXX";
  ASSERT_NE(::mkdtemp(shared.data()), nullptr);
  // mkdtemp creates the folder for its owner alone, and the second user could not reach the
  // program without this.
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  const std::string name = "vlmoth" + std::to_string(getpid());
  const std::string program = shared + "/" + name;
  std::error_code error;
  std::filesystem::copy_file("/bin/sleep", program, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);

  // Forked before the other two, so it normally gets the lowest id and would be the one chosen if
  // users were not compared.
  const pid_t foreign = fork();
  ASSERT_GE(foreign, 0);
  if (foreign == 0) {
    // The group goes first: once setuid has given up root, setgid would no longer be allowed. Exit
    // codes 10 and 11 tell a failed switch of user from a failed execl.
    if (::setgid(kOtherUid) != 0 || ::setuid(kOtherUid) != 0) _exit(10);
    ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
    _exit(11);
  }
  // Until execl succeeds the child still bears the test program's name, so id and name are both
  // checked.
  ASSERT_TRUE(Eventually([&] {
    return GetRunningProcessesMatching([&](const ProcessRecord& record) {
             return record.processId == foreign && record.name == ToUtf16(name);
           }).size() == 1;
  }));
  auto one = Velmora::Platform::StartProcess(program, {"600"});
  auto two = Velmora::Platform::StartProcess(program, {"600"});
  ASSERT_TRUE(one && two);
  ASSERT_TRUE(Eventually([&] {
    return GetRunningProcessesMatching([&](const ProcessRecord& record) { return record.name == ToUtf16(name); }).size() == 3;
  }));

  EXPECT_EQ(CloseRunningInstances(ToUtf16(name), std::chrono::milliseconds(10), kGuard), 0);
  // Signal 0 delivers nothing and just tests that the process exists, which a dead but uncollected
  // child passes too. The waitpid below settles it: with WNOHANG it returns 0 only while the child
  // has not ended.
  EXPECT_EQ(::kill(foreign, 0), 0) << "the other user's instance still runs";
  int status = 0;
  EXPECT_EQ(::waitpid(foreign, &status, WNOHANG), 0);
  auto& lowest = one->Id() < two->Id() ? one : two;
  auto& highest = one->Id() < two->Id() ? two : one;
  EXPECT_FALSE(lowest->IsRunning()) << "this user's lowest instance was ended instead";
  EXPECT_TRUE(highest->IsRunning());

  highest->Terminate();
  ::kill(foreign, SIGKILL);
  ::waitpid(foreign, nullptr, 0);
  std::filesystem::remove_all(shared, error);
}

}  // namespace
