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

constexpr std::u16string_view kCloseEvent = u"Global\\Trillo_Close_Event";
constexpr std::u16string_view kSessionMutex = u"Local\\CA7FAB7C-3420-4698-BA85-4E1CA5A67997";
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
  EXPECT_EQ(event.Wait(0ms), WaitResult::TimedOut);
}

TEST_F(KernelObjects, SetWithoutWaiterStaysSignalledUntilOneWaitTakesIt) {
  NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  ASSERT_TRUE(event);
  ASSERT_TRUE(event.Set());
  ForkedChild taker([](const Channel&) {
    NamedEvent mine = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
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
  EXPECT_EQ(event.Wait(0ms), WaitResult::Signalled);
  EXPECT_EQ(event.Wait(0ms), WaitResult::TimedOut);
}

TEST_F(KernelObjects, TimedWaitTimesOutAndAClosedEventFailsAtOnce) {
  NamedEvent event = NamedEvent::CreateOrOpen(u"Global\\Trillo_Close_Complete_Event", Mode::Automatic);
  ASSERT_TRUE(event);
  EXPECT_EQ(event.Wait(30ms), WaitResult::TimedOut);
  event.Close();
  EXPECT_EQ(event.Wait(), WaitResult::Failed);
  EXPECT_FALSE(event.Set());
  EXPECT_EQ(NamedEvent().Wait(), WaitResult::Failed);
}

TEST_F(KernelObjects, AWaiterToldToStopEndsWithoutTakingTheSignalFromAnother) {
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
  stopMine = true;
  mine.Wake();
  EXPECT_EQ(mineEnds.get(), WaitResult::Failed);
  EXPECT_EQ(theirsEnds.wait_for(50ms), std::future_status::timeout);  // nudged, not signalled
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
  EXPECT_EQ(first.ExitCode(), 0);
  EXPECT_EQ(second.ExitCode(), 0);
  EXPECT_EQ(event.Wait(0ms), WaitResult::Signalled);
  EXPECT_EQ(event.Wait(0ms), WaitResult::Signalled);
  ASSERT_TRUE(event.Reset());
  EXPECT_EQ(event.Wait(0ms), WaitResult::TimedOut);
}

TEST_F(KernelObjects, OpeningKeepsTheResetModeOfTheCreator) {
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
    talk.Receive();
    return 0;
  });
  ASSERT_EQ(holder.Talk().Receive(), 'r');
  {
    NamedEvent whileHeld = NamedEvent::CreateOrOpen(name, Mode::Automatic);
    ASSERT_TRUE(whileHeld);
    EXPECT_FALSE(whileHeld.Created());
  }
  holder.Kill(SIGKILL);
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
  ASSERT_TRUE(global && local && plain);
  ASSERT_TRUE(global.Set());
  EXPECT_EQ(local.Wait(0ms), WaitResult::TimedOut);
  ASSERT_TRUE(plain.Set());  // a name without namespace is a Local one
  EXPECT_EQ(local.Wait(0ms), WaitResult::Signalled);
}

TEST_F(KernelObjects, BadNamesAreRefused) {
  for (const std::u16string_view name :
       {u"", u"Global\\", u"Local\\", u"Global\\a\\b", u"global\\lower-case-namespace", u"Local\\a\\..\\b"}) {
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
  int found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(m_scratch.Path())) {
    if (entry.path().filename().string().find("escaped") == std::string::npos) continue;
    ++found;
    const std::string folder = entry.path().parent_path().string();
    EXPECT_TRUE(folder == m_scratch / "global" || folder == m_scratch / "run/objects/t1") << entry.path();
  }
  EXPECT_EQ(found, 2);
  EXPECT_TRUE(fs::exists(m_scratch / "global/velmora.event...%2F..%2Fescaped"));
}

TEST_F(KernelObjects, FilesOthersPlantedInPlaceOfAnObjectAreRefusedWithoutBlocking) {
  ASSERT_TRUE(std::filesystem::create_directory(m_scratch / "global"));
  std::ofstream(m_scratch / "target") << "not an object";
  // A FIFO would block a plain open; a link would lead to a file elsewhere.
  ASSERT_EQ(mkfifo((m_scratch / "global/velmora.mutex.Fifo").c_str(), 0666), 0);
  ASSERT_EQ(mkfifo((m_scratch / "global/velmora.event.Fifo").c_str(), 0666), 0);
  std::filesystem::create_symlink(m_scratch / "target", m_scratch / "global/velmora.event.Symlink");
  std::filesystem::create_hard_link(m_scratch / "target", m_scratch / "global/velmora.event.Hardlink");

  EXPECT_FALSE(NamedMutex::Exists(u"Global\\Fifo"));
  EXPECT_FALSE(NamedMutex::CreateOrOpen(u"Global\\Fifo"));
  EXPECT_FALSE(NamedEvent::CreateOrOpen(u"Global\\Fifo", Mode::Automatic));
  EXPECT_FALSE(NamedEvent::CreateOrOpen(u"Global\\Symlink", Mode::Automatic));
  EXPECT_FALSE(NamedEvent::CreateOrOpen(u"Global\\Hardlink", Mode::Automatic));
  EXPECT_EQ(ReadText(m_scratch / "target"), "not an object");
}

TEST_F(KernelObjects, FileModesLetOnlyTheOwnerWriteObjectsAndEveryUserSeeGlobalMutexes) {
  const mode_t saved = umask(077);
  NamedEvent globalEvent = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  NamedMutex globalMutex = NamedMutex::CreateOrOpen(kGlobalMutex);
  NamedEvent localEvent = NamedEvent::CreateOrOpen(u"Local\\Private", Mode::Automatic);
  NamedMutex localMutex = NamedMutex::CreateOrOpen(kSessionMutex);
  umask(saved);
  ASSERT_TRUE(globalEvent && globalMutex && localEvent && localMutex);

  EXPECT_EQ(ModeOf(m_scratch / "global"), 01777u);
  EXPECT_EQ(ModeOf(m_scratch / "global/velmora.event.Trillo_Close_Event"), 0600u);
  EXPECT_EQ(ModeOf(m_scratch / "global/velmora.mutex.720EB516-A4E4-4313-B69B-7B9B03C79958"), 0644u);
  EXPECT_EQ(ModeOf(m_scratch / "run/objects"), 0700u);
  EXPECT_EQ(ModeOf(m_scratch / "run/objects/t1"), 0700u);
  EXPECT_EQ(ModeOf(m_scratch / "run/objects/t1/event.Private"), 0600u);
  EXPECT_EQ(ModeOf(m_scratch / "run/objects/t1/mutex.CA7FAB7C-3420-4698-BA85-4E1CA5A67997"), 0600u);
}

TEST_F(KernelObjects, AMutexExistsWhileItsHolderLivesAndVanishesWhenItIsKilled) {
  ForkedChild holder([](const Channel& talk) {
    NamedMutex mutex = NamedMutex::CreateOrOpen(kSessionMutex);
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
  EXPECT_TRUE(NamedMutex::Exists(kSessionMutex));

  holder.Kill(SIGKILL);
  holder.Wait();
  EXPECT_FALSE(NamedMutex::Exists(kSessionMutex));

  NamedMutex mine = NamedMutex::CreateOrOpen(kSessionMutex);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine.Created());
  EXPECT_TRUE(NamedMutex::Exists(kSessionMutex));
  mine.Close();
  EXPECT_FALSE(NamedMutex::Exists(kSessionMutex));
}

TEST_F(KernelObjects, OfSimultaneousCreatorsExactlyOneCreatesTheMutex) {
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
  EXPECT_EQ(created, 1);
  EXPECT_EQ(opened, 5);
}

TEST_F(KernelObjects, LocalObjectsBelongToOneSession) {
  NamedMutex mine = NamedMutex::CreateOrOpen(kSessionMutex);
  NamedMutex global = NamedMutex::CreateOrOpen(kGlobalMutex);
  ASSERT_TRUE(mine && global);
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
  ASSERT_EQ(chmod(base.c_str(), 01777), 0);
  m_environment.Set("VLM_RUN_DIR", base + "/root-run");
  NamedMutex ours = NamedMutex::CreateOrOpen(kSessionMutex);
  NamedEvent ourEvent = NamedEvent::CreateOrOpen(u"Local\\Private", Mode::Automatic);
  ASSERT_TRUE(ours && ourEvent);

  ForkedChild stranger([base](const Channel&) {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 10;
    int failures = 0;
    // With our run folder: refused, whichever way it is tried.
    setenv("VLM_RUN_DIR", (base + "/root-run").c_str(), 1);
    if (NamedMutex::CreateOrOpen(kSessionMutex)) failures |= 1;
    if (NamedMutex::Exists(kSessionMutex)) failures |= 1;
    if (NamedEvent::CreateOrOpen(u"Local\\Private", Mode::Automatic)) failures |= 2;
    const std::string file = base + "/root-run/objects/t1/event.Private";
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
    ASSERT_FALSE(GlobalObjectFolder().empty());
  }
  void TearDown() override {
    std::error_code ignored;
    if (!m_base.empty()) std::filesystem::remove_all(m_base, ignored);
  }
  // The body runs as `uid`, with a run folder of its own.
  std::unique_ptr<ForkedChild> AsUser(uid_t uid, std::function<int(const Channel&)> body) {
    const std::string run = m_base + "/run-" + std::to_string(uid);
    return std::make_unique<ForkedChild>([run, uid, body](const Channel& talk) {
      if (setgid(uid) != 0 || setuid(uid) != 0) return 10;
      setenv("VLM_RUN_DIR", run.c_str(), 1);
      return body(talk);
    });
  }
  // Waits up to a minute for the child's next report; -2 when none came.
  static int NextReport(ForkedChild& child) {
    pollfd ready{child.ReportFd(), POLLIN, 0};
    if (poll(&ready, 1, 60000) != 1) return -2;
    return child.Talk().Receive();
  }
  std::string EventFile() const { return m_base + "/global/velmora.event.Trillo_Close_Event"; }

  static constexpr uid_t kOwner = 61001;
  static constexpr uid_t kStranger = 61002;
  std::string m_base;
};

// Another user can neither quit the owner's program through its close event nor crash it by
// truncating the event's shared record (which would end the owner with SIGBUS).
TEST_F(KernelObjectsOfTwoUsers, AnotherUserCannotSetOrDamageAUsersGlobalEvent) {
  auto owner = AsUser(kOwner, [](const Channel& talk) {
    NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
    if (!event) return 2;
    talk.Send('r');
    talk.Receive();  // the stranger has tried
    if (event.Wait(0ms) != WaitResult::TimedOut) return 3;  // nobody set it
    if (!event.Set() || event.Wait(0ms) != WaitResult::Signalled) return 4;
    return 0;
  });
  ASSERT_EQ(NextReport(*owner), 'r');
  const std::string file = EventFile();
  auto stranger = AsUser(kStranger, [file](const Channel&) {
    int failures = 0;
    if (NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic)) failures |= 1;
    if (open(file.c_str(), O_RDWR) >= 0 || errno != EACCES) failures |= 2;
    if (truncate(file.c_str(), 0) == 0) failures |= 4;
    return failures;
  });
  EXPECT_EQ(stranger->ExitCode(), 0);
  owner->Talk().Send('g');
  EXPECT_EQ(owner->ExitCode(), 0) << "wait status " << owner->Wait();

  // Root (the update service, an installer) reaches every user's event.
  auto again = AsUser(kOwner, [](const Channel& talk) {
    NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
    talk.Send(event ? 'r' : 'x');
    return event.Wait() == WaitResult::Signalled ? 0 : 2;
  });
  ASSERT_EQ(NextReport(*again), 'r');
  NamedEvent asRoot = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
  ASSERT_TRUE(asRoot);
  EXPECT_FALSE(asRoot.Created());
  ASSERT_TRUE(asRoot.Set());
  EXPECT_EQ(again->ExitCode(), 0);
}

// A file another user planted under an event's name is refused, never mapped; an event that its
// last holder let go of leaves the name free for any other user.
TEST_F(KernelObjectsOfTwoUsers, PlantedEventFilesAreRefusedAndReleasedNamesAreFree) {
  auto planter = AsUser(kStranger, [this](const Channel&) {
    const int fd = open(EventFile().c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 2;
    fchmod(fd, 0666);
    ftruncate(fd, 4096);
    close(fd);
    return 0;
  });
  ASSERT_EQ(planter->ExitCode(), 0);
  auto victim = AsUser(kOwner, [](const Channel&) {
    return NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic) ? 2 : errno == EACCES ? 0 : 3;
  });
  EXPECT_EQ(victim->ExitCode(), 0);
  ASSERT_EQ(unlink(EventFile().c_str()), 0);

  auto first = AsUser(kStranger, [](const Channel&) {
    NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
    return event && event.Created() ? 0 : 2;
  });
  ASSERT_EQ(first->ExitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(EventFile())) << "the last holder removed the file";
  auto next = AsUser(kOwner, [](const Channel&) {
    NamedEvent event = NamedEvent::CreateOrOpen(kCloseEvent, Mode::Automatic);
    return event && event.Created() ? 0 : 2;
  });
  EXPECT_EQ(next->ExitCode(), 0);
}

// Any user may open a global mutex file; one who keeps its creators' gate does not stop another
// user's program from starting.
TEST_F(KernelObjectsOfTwoUsers, AGateKeptByAnotherUserDoesNotBlockAStart) {
  auto keeper = AsUser(kStranger, [](const Channel& talk) {
    NamedMutex mutex = NamedMutex::CreateOrOpen(kGlobalMutex);
    if (!mutex) return 2;
    const std::string file = GlobalObjectFolder() + "/velmora.mutex.720EB516-A4E4-4313-B69B-7B9B03C79958";
    const int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 3;
    talk.Send('k');
    talk.Receive();
    return 0;
  });
  ASSERT_EQ(NextReport(*keeper), 'k');
  auto starter = AsUser(kOwner, [](const Channel& talk) {
    NamedMutex mutex = NamedMutex::CreateOrOpen(kGlobalMutex);
    talk.Send(mutex ? 'o' : 'f');
    return 0;
  });
  EXPECT_NE(NextReport(*starter), -2) << "creating the mutex waited on the other user's gate";
  keeper->Talk().Send('g');
  EXPECT_EQ(keeper->ExitCode(), 0);
}

}  // namespace
}  // namespace Velmora::Platform
