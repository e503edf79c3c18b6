/*
 * Starts real programs, mainly the shell and sleep, and checks what a process handle reports while
 * they run and after they have ended. A failed start gives a null pointer; a successful one gives
 * a handle that can be waited on, asked for an exit code or told to terminate. A handle for a
 * child learns the exit code, while one opened by id for a foreign process learns only that it
 * ended. Many checks run inside the started shell and come back as its exit code.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ForkedChild.h"
#include "ScratchFolder.h"
#include "platform/Sessions.h"

namespace Velmora::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::Channel;
using Testing::ForkedChild;

// A file that cannot be opened gives an empty string, so the comparison in the test fails and
// shows it.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The result points into the vector, so it is valid only while that lives unchanged; null means
// the id is not listed.
const ProcessInfo* FindProcess(const std::vector<ProcessInfo>& processes, pid_t id) {
  const auto found =
      std::find_if(processes.begin(), processes.end(), [id](const ProcessInfo& info) { return info.id == id; });
  return found == processes.end() ? nullptr : &*found;
}

TEST(Process, StartedProgramsGiveTheirExitCodes) {
  auto done = StartProcess("/bin/sh", {"-c", "exit 7"});
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->IsChild());
  // Signalled means that the process has ended, not that a signal ended it: this one leaves by
  // itself with 7.
  EXPECT_EQ(done->Wait(), WaitResult::Signalled);
  EXPECT_EQ(done->ExitCode(), 7);
  EXPECT_FALSE(done->IsRunning());
  EXPECT_FALSE(done->Terminate());  // nothing left to end
}

TEST(Process, AProgramThatDoesNotExistIsNotStarted) {
  EXPECT_EQ(StartProcess("/nonexistent/DeskConsole", {}), nullptr);
  EXPECT_EQ(StartProcess("", {}), nullptr);
  // No shell and no search in PATH: a bare name is no program.
  EXPECT_EQ(StartProcess("true", {}), nullptr);
}

TEST(Process, ArgumentsReachTheProgramUnchangedAndNoShellReadsThem) {
  // $1 must arrive as one word with its blanks, quotes and $ untouched.
  const std::string tricky = "a b \"c\" $HOME; exit 3";
  // After -c the word "sh" becomes $0 and the two copies $1 and $2. Splitting at a blank would
  // raise $# above 2 and fail the test.
  auto started = StartProcess("/bin/sh", {"-c", "test \"$1\" = \"$2\" && test $# -eq 2", "sh", tricky, tricky});
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->Wait(), WaitResult::Signalled);
  EXPECT_EQ(started->ExitCode(), 0);
}

TEST(Process, TheProgramGetsItsOwnProcessGroupAndNoneOfOurDescriptors) {
  const int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  // The shell looks at itself: its descriptor folder must lack the leaked number, and field 5 of
  // its stat entry, the process group, must equal its own id. Cutting at blanks works because
  // field 2, "(sh)", contains none.
  const std::string check = "test ! -e /proc/$$/fd/" + std::to_string(leaked) + " && test \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\"";
  auto started = StartProcess("/bin/sh", {"-c", check});
  // Closed only after the start, so the descriptor was open at the moment the child was made.
  close(leaked);
  ASSERT_NE(started, nullptr);
  started->Wait();
  EXPECT_EQ(started->ExitCode(), 0);
}

TEST(Process, ARunningProcessCanBeWaitedForAndTerminated) {
  auto sleeper = StartProcess("/bin/sleep", {"1000"});
  ASSERT_NE(sleeper, nullptr);
  EXPECT_TRUE(sleeper->IsRunning());
  EXPECT_EQ(sleeper->ExitCode(), ProcessHandle::kStillActive);
  EXPECT_EQ(sleeper->Wait(20ms), WaitResult::TimedOut);
  EXPECT_TRUE(sleeper->Terminate());
  EXPECT_EQ(sleeper->Wait(), WaitResult::Signalled);
  // A death by signal is given as 128 plus the signal number, as shells do: SIGKILL is 9, so 137.
  EXPECT_EQ(sleeper->ExitCode(), 128 + SIGKILL);
  EXPECT_FALSE(sleeper->IsRunning());
}

TEST(Process, AnotherProcessIsOpenedWaitedForAndTerminatedButItsExitCodeIsUnknown) {
  // The child starts a grandchild: a process that is not ours.
  ForkedChild parent([](const Channel& talk) {
    auto grandchild = StartProcess("/bin/sleep", {"1000"});
    if (!grandchild) return 2;
    const pid_t id = grandchild->Id();
    // The channel carries single characters, so the size goes first and then the id byte by byte.
    // Both ends are the same program on one machine, so the byte order agrees.
    talk.Send(static_cast<char>(sizeof(id)));
    for (std::size_t i = 0; i < sizeof(id); ++i) talk.Send(reinterpret_cast<const char*>(&id)[i]);
    // Keeps the child alive as the parent that reaps the grandchild. It returns once the test has
    // terminated that process, which is why the child's exit code is checked last.
    grandchild->Wait();
    return 0;
  });
  const int size = parent.Talk().Receive();
  ASSERT_EQ(size, static_cast<int>(sizeof(pid_t)));
  pid_t id = 0;
  for (int i = 0; i < size; ++i) reinterpret_cast<char*>(&id)[i] = static_cast<char>(parent.Talk().Receive());

  auto opened = OpenProcess(id);
  ASSERT_NE(opened, nullptr);
  EXPECT_FALSE(opened->IsChild());
  EXPECT_TRUE(opened->IsRunning());
  EXPECT_EQ(opened->ExitCode(), ProcessHandle::kStillActive);
  EXPECT_EQ(opened->Wait(10ms), WaitResult::TimedOut);
  EXPECT_TRUE(opened->Terminate());
  EXPECT_EQ(opened->Wait(), WaitResult::Signalled);
  // Exit statuses go to the parent alone, so once a foreign process has ended its code is unknown
  // rather than some number.
  EXPECT_EQ(opened->ExitCode(), std::nullopt);
  EXPECT_FALSE(opened->IsRunning());
  EXPECT_EQ(parent.ExitCode(), 0);

  // 0 is no process id; kill would take it as the caller's whole process group.
  EXPECT_EQ(OpenProcess(0), nullptr);
  EXPECT_EQ(OpenProcess(0x3FFFFFF0), nullptr);  // above any pid_max
}

TEST(Process, AChildLetGoWhileRunningIsReapedWhenItEnds) {
  auto sleeper = StartProcess("/bin/sleep", {"1000"});
  ASSERT_NE(sleeper, nullptr);
  const pid_t id = sleeper->Id();
  // Nobody in the test waits for the child from here on, so its reaping has to happen without a
  // handle.
  sleeper.reset();
  ASSERT_EQ(kill(id, SIGKILL), 0);
  // A zombie would stay in /proc for as long as this test runs.
  const std::string entry = "/proc/" + std::to_string(id);
  // Polls for at most 2000 * 5 ms = 10 s, since the moment of reaping is not fixed.
  for (int i = 0; i < 2000 && std::filesystem::exists(entry); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST(Process, TheListNamesProcessesByProgramFileWithTheirUser) {
  Testing::ScratchFolder scratch;
  ASSERT_FALSE(scratch.Path().empty());
  // A copy of sleep under a name with several dots: listed whole, not cut.
  const std::string tool = scratch / "tool.extra.bin";
  std::filesystem::copy_file("/bin/sleep", tool);
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  auto started = StartProcess(tool, {"1000"});
  ASSERT_NE(started, nullptr);

  const std::vector<ProcessInfo> processes = ListProcesses();
  EXPECT_TRUE(std::is_sorted(processes.begin(), processes.end(),
                             [](const ProcessInfo& a, const ProcessInfo& b) { return a.id < b.id; }));
  const ProcessInfo* self = FindProcess(processes, getpid());
  ASSERT_NE(self, nullptr);
  // The name of the test executable, so renaming that program means changing this line.
  EXPECT_EQ(self->name, u"platform_tests");
  EXPECT_EQ(self->uid, getuid());
  const ProcessInfo* listed = FindProcess(processes, started->Id());
  ASSERT_NE(listed, nullptr);
  EXPECT_EQ(listed->name, u"tool.extra.bin");
  started->Terminate();
  started->Wait();
}

// Run as root only: the program must run as the session's user, in its home, with its environment.
TEST(Process, AProgramStartedAsTheSessionUserRunsAsThatUser) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  char pattern[] = "/tmp/vlm-home-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string home = pattern;
  // mkdtemp makes the folder for its owner alone, here root, but the program has to create its
  // output file there as user 65534.
  ASSERT_EQ(chmod(home.c_str(), 0777), 0);

  SessionUser user;
  user.uid = 65534;
  user.gid = 65534;
  user.userName = u"nobody";
  user.homeFolder = home;
  user.shell = "/bin/sh";
  user.display = ":5";
  user.sessionId = "c7";
  // The output goes to a relative path, so it lands in the home folder only if the program was
  // started there.
  auto started = StartProcessAsUser(
      user, "/bin/sh",
      {"-c", "{ id -u; id -g; pwd; echo \"$HOME|$USER|$LOGNAME|$DISPLAY|$XDG_SESSION_ID|$XDG_RUNTIME_DIR|$PATH\"; } > out"});
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->Wait(), WaitResult::Signalled);
  EXPECT_EQ(started->ExitCode(), 0);
  // The runtime folder and PATH were not set above: the first is built from the user id, the
  // second is a fixed list and not the PATH of this test.
  EXPECT_EQ(ReadFile(home + "/out"), "65534\n65534\n" + home + "\n" + home +
                                         "|nobody|nobody|:5|c7|/run/user/65534|/usr/local/bin:/usr/bin:/bin\n");

  EXPECT_EQ(StartProcessAsUser(user, "/nonexistent/DeskConsole", {}), nullptr);
  // With an error code the removal does not throw, so a failed tidy-up cannot fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
}

TEST(Process, StartingAsTheOwnUserNeedsNoPrivilege) {
  SessionUser self;
  self.uid = geteuid();
  ASSERT_TRUE(CompleteSessionUser(self));
  // The shell compares its own user id with ours, so exit code 0 means that the user stayed the
  // same.
  auto started = StartProcessAsUser(self, "/bin/sh", {"-c", "test \"$(id -u)\" = " + std::to_string(geteuid())});
  ASSERT_NE(started, nullptr);
  started->Wait();
  EXPECT_EQ(started->ExitCode(), 0);
}

}  // namespace
}  // namespace Velmora::Platform
