/*
 * Tests named events and mutexes that processes share through files, with forked children as the
 * other processes and, under root, as other users. The fixture gives each test its own global
 * folder, run folder and session through the environment, which children inherit at the fork.
 * Parent and child keep in step with one-byte reports: the child sends a letter once it has
 * reached a point, the parent acts on the shared object, then reads the next letter or the exit
 * code. Children return nonzero codes for failures, because a test assertion inside them would not
 * reach the parent.
 */
#include "platform/KernelObjects.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "ForkedChild.h"
#include "ScratchFolder.h"

namespace Velmora::Platform {
namespace {

using namespace std::chrono_literals;
using Testing::Channel;
using Testing::ForkedChild;
using Mode = NamedEvent::ResetMode;

// The part before the backslash picks the folder and the rest ends up in the file name: the first
// name becomes velmora.event.Trillo_Close_Event in the global folder, while Local objects get a
// file such as event.Private in the folder of their session. The views refer to string literals,
// so children can use them freely after the fork.
constexpr std::u16string_view kCloseEvent = u"Global\\Trillo_Close_Event";
constexpr std::u16string_view kSessionMutex = u"Local\\CA7FAB7C-3420-4698-BA85-4E1CA5A67997";
constexpr std::u16string_view kScheduledEvent = u"Global\\Trillo_Scheduled_Event";
constexpr std::u16string_view kGlobalMutex = u"Global\\720EB516-A4E4-4313-B69B-7B9B03C79958";

class KernelObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_scratch.Path().empty());
    m_environment.Set("VLM_GLOBAL_DIR", m_scratch / "global");
    m_environment.Set("VLM_RUN_DIR", m_scratch / "run");
    m_environment.Set("XDG_SESSION_ID", "t1");
  }

  static std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  // Returns 0 when the file is missing, which matches none of the modes expected in these tests.
  static mode_t ModeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
  }

  Testing::ScratchFolder m_scratch;
  Testing::ScopedEnvironment m_environment;
};

// A child that opens the event, says 'r', waits for it without time-out and says 'w'.
int WaitForEvent(const Channel& talk, std::u16string_view name, Mode mode) {
  NamedEvent event = NamedEvent::CreateOrOpen(name, mode);
  if (!event) return 2;
  // The report comes before the wait, so the parent knows only that the event is open. A set that
  // falls between the two must not be lost: the event stays signalled and the wait then returns at
  // once.
  talk.Send('r');
  if (event.Wait() != WaitResult::Signalled) return 3;
  talk.Send('w');
  return 0;
}

TEST_F(KernelObjects, AutomaticResetReleasesExactlyOneWaiterPerSet) {
  NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  ASSERT_TRUE(event);
  ForkedChild first([](const Channel& talk) { return WaitForEvent(talk, kCloseEvent, Mode::Automatic); });
  ForkedChild second([](const Channel& talk) { return WaitForEvent(talk, kCloseEvent, Mode::Automatic); });
  ASSERT_EQ(first.Talk().Receive(), 'r');
  ASSERT_EQ(second.Talk().Receive(), 'r');

  ASSERT_TRUE(event.Set());
  // Either child may be the one released, so the test polls both report pipes and takes whichever
  // has data. The poll has no time-out of its own, so it returns only once a child has reported or
  // ended.
  pollfd reports[2] = {{first.ReportFd(), POLLIN, 0}, {second.ReportFd(), POLLIN, 0}};
  ASSERT_EQ(poll(reports, 2, -1) > 0, true);
  ForkedChild& woken = (reports[0].revents & POLLIN) ? first : second;
  EXPECT_EQ(woken.Talk().Receive(), 'w');
  EXPECT_EQ(woken.ExitCode(), 0);

  // The second set releases the other waiter. Had the first set released both, this set would
  // find no waiter and stay signalled.
  ASSERT_TRUE(event.Set());
  ForkedChild& other = &woken == &first ? second : first;
  EXPECT_EQ(other.Talk().Receive(), 'w');
  EXPECT_EQ(other.ExitCode(), 0);
  // Both sets must have been used up by one waiter each, so nothing is left for this wait.
  EXPECT_EQ(event.Wait(0ms), WaitResult::TimedOut);
}

TEST_F(KernelObjects, SetWithoutWaiterStaysSignalledUntilOneWaitTakesIt) {
  NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  ASSERT_TRUE(event);
  ASSERT_TRUE(event.Set());
  ForkedChild taker([](const Channel&) {
    NamedEvent mine = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
    // Created() must be false here: the child has joined the parent's object, and the signal it
    // takes was set before it opened the event.
    if (!mine || mine.Created()) return 2;
    return mine.Wait(0ms) == WaitResult::Signalled ? 0 : 1;
  });
  EXPECT_EQ(taker.ExitCode(), 0);
  EXPECT_EQ(event.Wait(0ms), WaitResult::TimedOut);
}

TEST_F(KernelObjects, SetsDoNotAddUp) {
  NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  ASSERT_TRUE(event);
  ASSERT_TRUE(event.Set());
  ASSERT_TRUE(event.Set());
  // The state is a flag and not a counter: two sets leave one signal, which the first wait takes,
  // and the second wait finds nothing.
  EXPECT_EQ(event.Wait(0ms), WaitResult::Signalled);
  EXPECT_EQ(event.Wait(0ms), WaitResult::TimedOut);
}

TEST_F(KernelObjects, TimedWaitTimesOutAndAClosedEventFailsAtOnce) {
  NamedEvent event = NamedEvent::CreateOrOpen(u"Global\\Trillo_Close_Complete_Event", Mode::Automatic);
  ASSERT_TRUE(event);
  EXPECT_EQ(event.Wait(30ms), WaitResult::TimedOut);
  event.Close();
  // This wait has no time-out, so a closed event must report failure instead of sleeping, or the
  // test would hang. The same goes for the default-constructed event below.
  EXPECT_EQ(event.Wait(), WaitResult::Failed);
  EXPECT_FALSE(event.Set());
  EXPECT_EQ(NamedEvent().Wait(), WaitResult::Failed);
}

TEST_F(KernelObjects, AWaiterToldToStopEndsWithoutTakingTheSignalFromAnother) {
  // Two handles to one object, each waited on by its own thread with its own stop flag. The
  // futures are declared after the handles and flags, so they are destroyed first, and their
  // destructors join the threads while everything those threads refer to still exists.
  NamedEvent mine = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  NamedEvent theirs = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(theirs);
  std::atomic<bool> stopMine{false};
  std::atomic<bool> stopTheirs{false};
  auto mineEnds = std::async(std::launch::async, [&] { return mine.Wait(stopMine); });
  auto theirsEnds = std::async(std::launch::async, [&] { return theirs.Wait(stopTheirs); });
  EXPECT_EQ(mineEnds.wait_for(50ms), std::future_status::timeout);
  mine.Wake();  // without the stop flag: sleeps again
  EXPECT_EQ(mineEnds.wait_for(50ms), std::future_status::timeout);
  // The flag must be set before the wake. The other way round, the waiter could wake, find the
  // flag still false and go back to sleep with no further wake to come.
  stopMine = true;
  mine.Wake();
  EXPECT_EQ(mineEnds.get(), WaitResult::Failed);
  EXPECT_EQ(theirsEnds.wait_for(50ms), std::future_status::timeout);  // nudged, not signalled
  // The handle whose wait was stopped can still set the event, and the signal reaches the waiter
  // that is left. The zero wait afterwards shows that this waiter took it.
  ASSERT_TRUE(mine.Set());
  EXPECT_EQ(theirsEnds.get(), WaitResult::Signalled);
  EXPECT_EQ(theirs.Wait(0ms), WaitResult::TimedOut);
}

TEST_F(KernelObjects, ManualResetReleasesEveryWaiterAndStaysSignalledUntilReset) {
  constexpr std::u16string_view name = u"Local\\ManualEvent";
  NamedEvent event = NamedEvent::CreateOrOpen(name, Mode::Manual);
  ASSERT_TRUE(event);
  ForkedChild first([name](const Channel& talk) { return WaitForEvent(talk, name, Mode::Manual); });
  ForkedChild second([name](const Channel& talk) { return WaitForEvent(talk, name, Mode::Manual); });
  ASSERT_EQ(first.Talk().Receive(), 'r');
  ASSERT_EQ(second.Talk().Receive(), 'r');

  ASSERT_TRUE(event.Set());
  // One set must end both children. Their 'w' reports are left unread, which does not hold them
  // up, since a single byte fits in the pipe.
  EXPECT_EQ(first.ExitCode(), 0);
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_EQ(event.Wait(0ms), WaitResult::Signalled);
  EXPECT_EQ(event.Wait(0ms), WaitResult::Signalled);
  ASSERT_TRUE(event.Reset());
  EXPECT_EQ(event.Wait(0ms), WaitResult::TimedOut);
}

TEST_F(KernelObjects, OpeningKeepsTheResetModeOfTheCreator) {
  // The last argument makes the event start out signalled: both waits below succeed although
  // nothing calls Set. The second of them also proves the manual mode, because under the Automatic
  // mode asked for on opening, the first wait would have taken the signal.
  NamedEvent created = NamedEvent::CreateOrOpen(u"Local\\Kind", Mode::Manual, true);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created.Created());
  NamedEvent opened = NamedEvent::CreateOrOpen(u"Local\\Kind", Mode::Automatic);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened.Created());
  EXPECT_EQ(opened.Mode(), Mode::Manual);
  EXPECT_EQ(opened.Wait(0ms), WaitResult::Signalled);
  EXPECT_EQ(opened.Wait(0ms), WaitResult::Signalled);
}

TEST_F(KernelObjects, AnEventLivesOnlyWhileSomeoneHoldsIt) {
  constexpr std::u16string_view name = u"Global\\Trillo_Close_Trillo_Apps";
  {
    NamedEvent event = NamedEvent::CreateOrOpen(name, Mode::Automatic);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event.Created());
    ASSERT_TRUE(event.Set());
  }
  // The only handle went out of scope with its signal still set. A new event under the same name
  // must be created afresh and unsignalled, not revived from what the old one left behind.
  NamedEvent again = NamedEvent::CreateOrOpen(name, Mode::Automatic);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again.Created());
  EXPECT_EQ(again.Wait(0ms), WaitResult::TimedOut);
  again.Close();

  // A holder that is killed takes the object with it, its signal included.
  ForkedChild holder([name](const Channel& talk) {
    NamedEvent event = NamedEvent::CreateOrOpen(name, Mode::Automatic);
    if (!event || !event.Set()) return 2;
    talk.Send('r');
    // Keeps the event open until the parent kills the child; the parent never sends anything here.
    talk.Receive();
    return 0;
  });
  ASSERT_EQ(holder.Talk().Receive(), 'r');
  {
    // Limited to this block so that the holder is the last one left when it is killed. A handle
    // still open here would keep the object alive and make the checks after the crash fail.
    NamedEvent whileHeld = NamedEvent::CreateOrOpen(name, Mode::Automatic);
    ASSERT_TRUE(whileHeld);
    EXPECT_FALSE(whileHeld.Created());
  }
  holder.Kill(SIGKILL);
  // kill only sends the signal. Waiting for the child makes sure that it has really ended, and its
  // descriptors are closed, before the name is opened again.
  holder.Wait();
  NamedEvent afterCrash = NamedEvent::CreateOrOpen(name, Mode::Automatic);
  ASSERT_TRUE(afterCrash);
  EXPECT_TRUE(afterCrash.Created());
  EXPECT_EQ(afterCrash.Wait(0ms), WaitResult::TimedOut);
}

TEST_F(KernelObjects, GlobalAndLocalNamesAreDifferentObjects) {
  NamedEvent global = NamedEvent::CreateOrOpen(u"Global\\Same", Mode::Manual);
  NamedEvent local = NamedEvent::CreateOrOpen(u"Local\\Same", Mode::Manual);
  NamedEvent plain = NamedEvent::CreateOrOpen(u"Same", Mode::Manual);
  // All three use manual reset, so the zero waits below look at the state without changing it.
  ASSERT_TRUE(global && local && plain);
  ASSERT_TRUE(global.Set());
  EXPECT_EQ(local.Wait(0ms), WaitResult::TimedOut);
  ASSERT_TRUE(plain.Set());  // a name without namespace is a Local one
  EXPECT_EQ(local.Wait(0ms), WaitResult::Signalled);
}

TEST_F(KernelObjects, BadNamesAreRefused) {
  for (const std::u16string_view name :
       {u"", u"Global\\", u"Local\\", u"Global\\a\\b", u"global\\lower-case-namespace", u"Local\\a\\..\\b"}) {
    // The failure message shows the length, which tells the names apart: in list order 0, 7, 6,
    // 10, 27 and 12 characters.
    const std::u16string text(name);
    EXPECT_FALSE(NamedEvent::CreateOrOpen(name, Mode::Automatic)) << text.size();
    EXPECT_FALSE(NamedMutex::CreateOrOpen(name)) << text.size();
    EXPECT_FALSE(NamedMutex::Exists(name)) << text.size();
  }
}

TEST_F(KernelObjects, NamesCannotLeaveTheirFolder) {
  NamedEvent event = NamedEvent::CreateOrOpen(u"Global\\../../escaped", Mode::Automatic);
  NamedMutex mutex = NamedMutex::CreateOrOpen(u"Local\\../../../escaped");
  ASSERT_TRUE(event);
  ASSERT_TRUE(mutex);
  namespace fs = std::filesystem;
  // Walks the whole scratch tree for files with "escaped" in their name. Exactly two must turn up,
  // one for the event and one for the mutex, each directly in its own object folder. A file
  // written outside the tree would leave the count short.
  int found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(m_scratch.Path())) {
    if (entry.path().filename().string().find("escaped") == std::string::npos) continue;
    ++found;
    const std::string folder = entry.path().parent_path().string();
    EXPECT_TRUE(folder == GlobalObjectFolder() || folder == m_scratch / "run/objects/t1") << entry.path();
  }
  EXPECT_EQ(found, 2);
  // Each slash is written as %2F, so `../../escaped` stays a single file name. The three dots are
  // the one that ends the "velmora.event." prefix followed by the two of the name.
  EXPECT_TRUE(fs::exists(GlobalObjectFolder() + "/velmora.event...%2F..%2Fescaped"));
}

TEST_F(KernelObjects, FilesOthersPlantedInPlaceOfAnObjectAreRefusedWithoutBlocking) {
  const std::string global = GlobalObjectFolder();
  ASSERT_FALSE(global.empty());
  std::ofstream(m_scratch / "target") << "not an object";
  // A FIFO would block a plain open; a link would lead to a file elsewhere.
  ASSERT_EQ(mkfifo((global + "/velmora.mutex.Fifo").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo((global + "/velmora.event.Fifo").c_str(), 0666), 0);
  std::filesystem::create_symlink(m_scratch / "target", global + "/velmora.event.Symlink");
  // Unlike the symbolic link, this is a regular file with the same owner and contents as the
  // target; its link count of 2 is what gives it away.
  std::filesystem::create_hard_link(m_scratch / "target", global + "/velmora.event.Hardlink");

  EXPECT_FALSE(NamedMutex::Exists(u"Global\\Fifo"));
  EXPECT_FALSE(NamedMutex::CreateOrOpen(u"Global\\Fifo"));
  EXPECT_FALSE(NamedEvent::CreateOrOpen(u"Global\\Fifo", Mode::Automatic));
  EXPECT_FALSE(NamedEvent::CreateOrOpen(u"Global\\Symlink", Mode::Automatic));
  EXPECT_FALSE(NamedEvent::CreateOrOpen(u"Global\\Hardlink", Mode::Automatic));
  // The refusal must come before anything is written or resized, since both links lead to this
  // file.
  EXPECT_EQ(ReadText(m_scratch / "target"), "not an object");
}

TEST_F(KernelObjects, FileModesLetOnlyTheOwnerWriteObjects) {
  // With this umask a plain mkdir or open would give no rights to group and others, turning 0755
  // into 0700 and 0644 into 0600. The modes expected below for root therefore have to be set
  // regardless of it.
  const mode_t saved = umask(077);
  NamedEvent globalEvent = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  NamedMutex globalMutex = NamedMutex::CreateOrOpen(kGlobalMutex);
  NamedEvent localEvent = NamedEvent::CreateOrOpen(u"Local\\Private", Mode::Automatic);
  NamedMutex localMutex = NamedMutex::CreateOrOpen(kSessionMutex);
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which would
  // leave the function on failure.
  umask(saved);
  ASSERT_TRUE(globalEvent && globalMutex && localEvent && localMutex);

  // Root's are the machine's (only root adds names; users may wait on its events), every other
  // user's its own.
  const bool root = geteuid() == 0;
  const std::string global = root ? m_scratch / "global" : m_scratch / "run/global";
  EXPECT_EQ(ModeOf(global), root ? 0755u : 0700u);
  EXPECT_EQ(ModeOf(global + "/velmora.event.Trillo_Close_Event"), root ? 0644u : 0600u);
  EXPECT_EQ(ModeOf(global + "/velmora.mutex.720EB516-A4E4-4313-B69B-7B9B03C79958"), 0600u);
  EXPECT_EQ(ModeOf(m_scratch / "run/objects"), 0700u);
  EXPECT_EQ(ModeOf(m_scratch / "run/objects/t1"), 0700u);
  EXPECT_EQ(ModeOf(m_scratch / "run/objects/t1/event.Private"), 0600u);
  EXPECT_EQ(ModeOf(m_scratch / "run/objects/t1/mutex.CA7FAB7C-3420-4698-BA85-4E1CA5A67997"), 0600u);
}

TEST_F(KernelObjects, AMutexExistsWhileItsHolderLivesAndVanishesWhenItIsKilled) {
  ForkedChild holder([](const Channel& talk) {
    NamedMutex mutex = NamedMutex::CreateOrOpen(kSessionMutex);
    // Reports 'x' for no mutex, 'c' for created and 'o' for opened.
    talk.Send(!mutex ? 'x' : mutex.Created() ? 'c' : 'o');
    talk.Receive();
    return 0;
  });
  ASSERT_EQ(holder.Talk().Receive(), 'c');
  EXPECT_TRUE(NamedMutex::Exists(kSessionMutex));
  {
    NamedMutex second = NamedMutex::CreateOrOpen(kSessionMutex);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second.Created());
  }
  // The second handle is closed by now, and closing it must not end a mutex that the child still
  // holds.
  EXPECT_TRUE(NamedMutex::Exists(kSessionMutex));

  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_FALSE(NamedMutex::Exists(kSessionMutex));

  // That this one counts as created also shows that the Exists calls before it left no mutex
  // behind.
  NamedMutex mine = NamedMutex::CreateOrOpen(kSessionMutex);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine.Created());
  EXPECT_TRUE(NamedMutex::Exists(kSessionMutex));
  mine.Close();
  EXPECT_FALSE(NamedMutex::Exists(kSessionMutex));
}

TEST_F(KernelObjects, OfSimultaneousCreatorsExactlyOneCreatesTheMutex) {
  // Manual reset, so one Set releases all six children at about the same moment, and one that
  // reaches its wait late still gets through.
  NamedEvent start = NamedEvent::CreateOrOpen(u"Local\\Start", Mode::Manual);
  ASSERT_TRUE(start);
  std::vector<std::unique_ptr<ForkedChild>> creators;
  for (int i = 0; i < 6; ++i) {
    creators.push_back(std::make_unique<ForkedChild>([](const Channel& talk) {
      NamedEvent go = NamedEvent::CreateOrOpen(u"Local\\Start", Mode::Manual);
      talk.Send('r');
      if (go.Wait() != WaitResult::Signalled) return 2;
      NamedMutex mutex = NamedMutex::CreateOrOpen(kGlobalMutex);
      talk.Send(!mutex ? 'x' : mutex.Created() ? 'c' : 'o');
      talk.Receive();  // hold it until the parent has counted
      return 0;
    }));
  }
  for (auto& creator : creators) ASSERT_EQ(creator->Talk().Receive(), 'r');
  ASSERT_TRUE(start.Set());
  int created = 0;
  int opened = 0;
  for (auto& creator : creators) {
    const int answer = creator->Talk().Receive();
    created += answer == 'c';
    opened += answer == 'o';
  }
  // A child that failed answers 'x', or -1 if it has gone, and counts in neither sum, so 1 and 5
  // account for all six. The children are still blocked in their last Receive; the destructor of
  // ForkedChild kills them.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(opened, 5);
}

TEST_F(KernelObjects, LocalObjectsBelongToOneSession) {
  NamedMutex mine = NamedMutex::CreateOrOpen(kSessionMutex);
  NamedMutex global = NamedMutex::CreateOrOpen(kGlobalMutex);
  ASSERT_TRUE(mine && global);
  // The session is read again on each call, so changing the variable moves only later lookups.
  // Both mutexes stay held throughout, which is why the Local one is found again once the session
  // is back to t1.
  m_environment.Set("XDG_SESSION_ID", "t2");
  EXPECT_FALSE(NamedMutex::Exists(kSessionMutex));
  EXPECT_TRUE(NamedMutex::Exists(kGlobalMutex));
  m_environment.Set("XDG_SESSION_ID", "t1");
  EXPECT_TRUE(NamedMutex::Exists(kSessionMutex));
}

// Run as root only: a child that becomes another user must not reach this user's Local objects.
TEST_F(KernelObjects, AnotherUserCannotCreateOrOpenOurLocalObjects) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  // A folder the second user can pass through (the scratch folder's parents may not be).
  char pattern[] = "/tmp/vlm-users-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string base = pattern;
  // mkdtemp makes the folder private to root. The second user has to pass through it and create
  // its own run folder in it, hence the wider mode.
  ASSERT_EQ(chmod(base.c_str(), 01777), 0);
  m_environment.Set("VLM_RUN_DIR", base + "/root-run");
  NamedMutex ours = NamedMutex::CreateOrOpen(kSessionMutex);
  NamedEvent ourEvent = NamedEvent::CreateOrOpen(u"Local\\Private", Mode::Automatic);
  ASSERT_TRUE(ours && ourEvent);

  ForkedChild stranger([base](const Channel&) {
    // The group goes first: once the user has changed, the process no longer has the right to
    // change its group.
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    // Each bit marks one kind of failure, so one exit code can report several: 5 means that a
    // mutex was reachable (1) and that the file check failed (4).
    int failures = 0;
    // With our run folder: refused, whichever way it is tried.
    setenv("VLM_RUN_DIR", (base + "/root-run").c_str(), 1);
    if (NamedMutex::CreateOrOpen(kSessionMutex)) failures |= 1;
    if (NamedMutex::Exists(kSessionMutex)) failures |= 1;
    if (NamedEvent::CreateOrOpen(u"Local\\Private", Mode::Automatic)) failures |= 2;
    const std::string file = base + "/root-run/objects/t1/event.Private";
    // The error has to be EACCES. ENOENT would mean that the path is wrong and that the check has
    // tested nothing.
    if (open(file.c_str(), O_RDONLY) >= 0 || errno != EACCES) failures |= 4;
    // With its own run folder it gets objects of its own.
    setenv("VLM_RUN_DIR", (base + "/other-run").c_str(), 1);
    NamedMutex its = NamedMutex::CreateOrOpen(kSessionMutex);
    if (!its || !its.Created()) failures |= 8;
    return failures;
  });
  EXPECT_EQ(stranger.ExitCode(), 0);
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
}

// Run as root only: two other users share the global object folder.
class KernelObjectsOfTwoUsers : public KernelObjects {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    KernelObjects::SetUp();
    // A folder both users can pass through (the scratch folder's parents may not be).
    char pattern[] = "/tmp/vlm-users-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_base = pattern;
    ASSERT_EQ(chmod(m_base.c_str(), 01777), 0);
    m_environment.Set("VLM_GLOBAL_DIR", m_base + "/global");
    // This first call runs as root and creates the machine folder, so it is there and owned by
    // root before a child acts as another user.
    ASSERT_FALSE(GlobalObjectFolder().empty());
    ASSERT_EQ(GlobalObjectFolder(), MachineObjectFolder());
  }
  void TearDown() override {
    std::error_code ignored;
    // TearDown also runs when SetUp skipped or failed, and then there may be no folder to remove.
    if (!m_base.empty()) std::filesystem::remove_all(m_base, ignored);
  }
  // The body runs as `uid`, with a run folder of its own.
  std::unique_ptr<ForkedChild> AsUser(uid_t uid, std::function<int(const Channel&)> body) {
    const std::string run = m_base + "/run-" + std::to_string(uid);
    return std::make_unique<ForkedChild>([run, uid, body](const Channel& talk) {
      if (setgid(uid) != 0 || setuid(uid) != 0) return 10;
      // Set after the fork, so the parent keeps its own run folder.
      setenv("VLM_RUN_DIR", run.c_str(), 1);
      return body(talk);
    });
  }
  // Waits up to a minute for the child's next report; -2 when none came.
  static int NextReport(ForkedChild& child) {
    pollfd ready{child.ReportFd(), POLLIN, 0};
    // A closed pipe counts as ready too, so a child that died early gives -1 from Receive, apart
    // from the -2 for silence.
    if (poll(&ready, 1, 60000) != 1) return -2;
    return child.Talk().Receive();
  }
  std::string MachineFile(const std::string& object) const { return m_base + "/global/velmora." + object; }

  static constexpr uid_t kOwner = 61001;
  static constexpr uid_t kStranger = 61002;
  std::string m_base;
};

// Each user's "Global" objects are its own: another user who takes the same name first gets an
// object of its own, can neither set nor damage the owner's, and root (which never adopts another
// user's file) gets the machine's.
TEST_F(KernelObjectsOfTwoUsers, AUsersGlobalObjectsAreItsOwnAndOutOfOtherUsersReach) {
  auto squatter = AsUser(kStranger, [](const Channel& talk) {
    NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
    NamedMutex mutex = NamedMutex::CreateOrOpen(kGlobalMutex);
    talk.Send(event && event.Created() && mutex && mutex.Created() ? 's' : 'x');
    talk.Receive();
    return event.Set() ? 0 : 2;
  });
  ASSERT_EQ(NextReport(*squatter), 's');
  auto owner = AsUser(kOwner, [](const Channel& talk) {
    NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
    NamedMutex mutex = NamedMutex::CreateOrOpen(kGlobalMutex);
    if (!event || !event.Created() || !mutex || !mutex.Created()) return 2;
    talk.Send('r');
    talk.Receive();  // the squatter has set its own
    return event.Wait(0ms) == WaitResult::TimedOut ? 0 : 3;
  });
  ASSERT_EQ(NextReport(*owner), 'r');
  const std::string ownersFile = m_base + "/run-" + std::to_string(kOwner) + "/global/velmora.event.Trillo_Close_Event";
  auto prober = AsUser(kStranger, [ownersFile](const Channel&) {
    int failures = 0;
    if (open(ownersFile.c_str(), O_RDWR) >= 0 || errno != EACCES) failures |= 1;
    if (truncate(ownersFile.c_str(), 0) == 0) failures |= 2;
    return failures;
  });
  EXPECT_EQ(prober->ExitCode(), 0);
  // The squatter must have set its event and ended before the owner looks at its own. Otherwise
  // the owner's time-out would prove nothing about the two being separate.
  squatter->Talk().Send('g');
  EXPECT_EQ(squatter->ExitCode(), 0);
  owner->Talk().Send('g');
  EXPECT_EQ(owner->ExitCode(), 0) << "wait status " << owner->Wait();

  NamedEvent asRoot = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  ASSERT_TRUE(asRoot);
  EXPECT_TRUE(asRoot.Created());
  EXPECT_TRUE(std::filesystem::exists(MachineFile("event.Trillo_Close_Event")));
}

// Only root adds names to the machine object folder, and root uses no file there that it does
// not own (one left by an older version or planted by hand) nor a folder that others may add to.
TEST_F(KernelObjectsOfTwoUsers, NoUserCanPlantAMachineObjectAndRootAdoptsOnlyItsOwnFiles) {
  ASSERT_EQ(ModeOf(m_base + "/global"), 0755u);
  auto planter = AsUser(kStranger, [this](const Channel&) {
    // O_EXCL with the EACCES check shows that it is the folder that refuses the new name, not a
    // file already there.
    const int fd = open(MachineFile("event.Trillo_Scheduled_Event").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    return fd < 0 && errno == EACCES ? 0 : 2;
  });
  EXPECT_EQ(planter->ExitCode(), 0);

  for (const char* kind : {"event", "mutex"}) {
    const std::string file = MachineFile(std::string(kind) + ".Planted");
    std::ofstream(file) << std::string(4096, '\0');
    // A regular file with the mode that root's own mutex files have, so the mode gives no ground
    // for refusal, whereas the owner set next does.
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    ASSERT_EQ(chown(file.c_str(), kStranger, kStranger), 0);
  }
  // Cleared so that an EACCES left over from an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_FALSE(NamedEvent::CreateOrOpen(u"Global\\Planted", Mode::Automatic));
  EXPECT_EQ(errno, EACCES);
  EXPECT_FALSE(NamedMutex::CreateOrOpen(u"Global\\Planted"));
  EXPECT_FALSE(NamedMutex::Exists(u"Global\\Planted"));

  // A machine folder that every user may add to (as /dev/shm) is not used at all.
  ASSERT_EQ(chmod((m_base + "/global").c_str(), 01777), 0);
  // The same folder was accepted in SetUp, so its mode has to be checked on each call and not just
  // the first time.
  EXPECT_TRUE(GlobalObjectFolder().empty());
  EXPECT_FALSE(NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic));
  EXPECT_FALSE(NamedMutex::CreateOrOpen(kGlobalMutex));
}

// A user's program never adopts an object file of another user either (none can get into its
// folder but by root's hand).
TEST_F(KernelObjectsOfTwoUsers, AUserRefusesAnObjectFileOfAnotherUser) {
  auto owner = AsUser(kOwner, [](const Channel& talk) {
    // Asking for the folder also creates it, and root needs it to exist before it can place the
    // file there.
    if (GlobalObjectFolder().empty()) return 2;
    talk.Send('r');
    talk.Receive();  // root has placed the stranger's file
    // Exit code 3 means that the stranger's file was adopted and 4 that it was refused for some
    // other reason than its owner.
    return NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic) ? 3 : errno == EACCES ? 0 : 4;
  });
  ASSERT_EQ(NextReport(*owner), 'r');
  const std::string file = m_base + "/run-" + std::to_string(kOwner) + "/global/velmora.event.Trillo_Close_Event";
  std::ofstream(file) << std::string(4096, '\0');
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  ASSERT_EQ(chown(file.c_str(), kStranger, kStranger), 0);
  owner->Talk().Send('g');
  EXPECT_EQ(owner->ExitCode(), 0);
}

// Root's machine-wide signal (the update service's scheduled-update event): a user's program
// waits on it and hears every set, but can neither set it, nor write or truncate its file; a
// waiter told to stop ends without a set; before root made it, the user finds nothing (and
// creates nothing).
TEST_F(KernelObjectsOfTwoUsers, AUserHearsRootsMachineSignalWithoutReachingIt) {
  auto early = AsUser(kOwner, [](const Channel&) {
    // ENOENT tells "not made yet" apart from a refusal.
    return !NamedEvent::OpenMachineSignal(kScheduledEvent) && errno == ENOENT ? 0 : 2;
  });
  EXPECT_EQ(early->ExitCode(), 0);
  // For root the same call creates the event, and the result can be set. For the user it only
  // opens what exists, read-only.
  NamedEvent service = NamedEvent::OpenMachineSignal(kScheduledEvent);
  ASSERT_TRUE(service);
  EXPECT_FALSE(service.ReadOnly());
  ASSERT_EQ(ModeOf(MachineFile("event.Trillo_Scheduled_Event")), 0644u);

  const std::string file = MachineFile("event.Trillo_Scheduled_Event");
  auto waiter = AsUser(kOwner, [file](const Channel& talk) {
    NamedEvent event = NamedEvent::OpenMachineSignal(kScheduledEvent);
    if (!event || !event.ReadOnly()) return 2;
    if (event.Set() || event.Reset()) return 3;
    if (open(file.c_str(), O_RDWR) >= 0 || truncate(file.c_str(), 0) == 0) return 4;
    std::atomic<bool> stop{false};
    talk.Send('r');
    if (event.Wait(stop) != WaitResult::Signalled) return 5;
    talk.Send('w');
    // The next wait, with nothing set, ends when told to stop.
    auto ends = std::async(std::launch::async, [&] { return event.Wait(stop); });
    // The signal that ended the first wait must not end this one as well, so the wait has to be
    // still running after 50 ms. Only then does stopping it, flag first and wake second, show that
    // a read-only waiter can be ended without a set.
    if (ends.wait_for(50ms) != std::future_status::timeout) return 6;
    stop = true;
    event.Wake();
    return ends.get() == WaitResult::Failed ? 0 : 7;
  });
  ASSERT_EQ(NextReport(*waiter), 'r');
  ASSERT_TRUE(service.Set());
  EXPECT_EQ(NextReport(*waiter), 'w');
  EXPECT_EQ(waiter->ExitCode(), 0);
  EXPECT_EQ(ModeOf(file), 0644u) << "the waiter's attempts changed nothing";
}

}  // namespace
}  // namespace Velmora::Platform
