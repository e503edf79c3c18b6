/*
 * Checks when a scheduled update may run, how the schedule text is parsed, what one pass does and
 * which outside files are accepted. The first tests feed fixed times and texts straight into the
 * window check, the parser and the pass, the last with actions that merely record. The later tests
 * join the pieces: a schedule file is written, then a pass with the system's actions sets a named
 * event that the test itself or a started host receives. The clock belongs to the whole process,
 * so a test that holds it does so before the service starts, and the teardown lets it run again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "HostProcess.h"
#include "ServiceTestSupport.h"
#include "platform/Clock.h"
#include "platform/KernelObjects.h"
#include "platform/ServiceControl.h"
#include "service/OutsideFiles.h"
#include "service/ScheduledUpdates.h"
#include "service/ServiceBase.h"
#include "service/UpdateService.h"

namespace {

using namespace Velmora::Platform;
using namespace Velmora::Service;
using namespace ServiceTesting;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// timegm reads the fields as UTC whatever the machine's time zone, so the cases give the same
// result everywhere. tm counts years from 1900 and months from 0: 2026-12-17 goes in as 126, 11,
// 17.
std::chrono::system_clock::time_point Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm utc {};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&utc));
}

// Sets just the three fields the window cases vary; the others keep their defaults.
ScheduledUpdate Entry(std::string date, std::string start, std::string end) {
  ScheduledUpdate entry;
  entry.startDate = std::move(date);
  entry.startTime = std::move(start);
  entry.endTime = std::move(end);
  return entry;
}

// Both bounds are outside the window. With 22:00:00 to 02:00:00 the window wraps over midnight:
// 23:30 and 01:00 are in, while 12:00, 22:00:00 and 02:00:00 themselves are out. Equal times make
// a window of the whole day less that one second. The start date is a first day, not the single
// day: an entry of 2026-12-17 still opens on 2027-03-01.
TEST(UpdateWindowTest, OpensAndClosesAtItsUtcTimes) {
  const auto night = Entry("2026-12-01", "22:00:00", "02:00:00");
  const auto allDay = Entry("2026-12-01", "10:00:00", "10:00:00");
  const auto later = Entry("2027-01-01", "00:00:00", "23:59:59");
  const auto day = Entry("2026-12-17", "09:00:00", "17:00:00");
  struct Case {
    const char* name;
    std::vector<ScheduledUpdate> updates;
    std::chrono::system_clock::time_point now;
    bool open;
  } cases[] = {
      {"across midnight, before it", {night}, Utc(2026, 12, 17, 23, 30, 0), true},
      {"across midnight, after it", {night}, Utc(2026, 12, 18, 1, 0, 0), true},
      {"across midnight, at noon", {night}, Utc(2026, 12, 17, 12, 0, 0), false},
      {"across midnight, at its start", {night}, Utc(2026, 12, 17, 22, 0, 0), false},
      {"across midnight, at its end", {night}, Utc(2026, 12, 17, 2, 0, 0), false},
      {"equal times, another second", {allDay}, Utc(2026, 12, 17, 10, 0, 1), true},
      {"equal times, that second", {allDay}, Utc(2026, 12, 17, 10, 0, 0), false},
      {"before the start date", {day}, Utc(2026, 12, 16, 12, 0, 0), false},
      {"on the start date", {day}, Utc(2026, 12, 17, 12, 0, 0), true},
      {"days after the start date", {day}, Utc(2027, 3, 1, 12, 0, 0), true},
      {"a future entry is skipped", {later, day}, Utc(2026, 12, 17, 12, 0, 0), true},
      {"an empty end time ends the walk", {Entry("2026-12-01", "09:00:00", ""), day}, Utc(2026, 12, 17, 12, 0, 0),
       false},
      {"an entry without digits is left out", {Entry("x", "09:00:00", "17:00:00"), day}, Utc(2026, 12, 17, 12, 0, 0),
       true},
      {"digits beyond 32 bits are left out", {Entry("99999999999", "09:00:00", "17:00:00")},
       Utc(2026, 12, 17, 12, 0, 0), false},
      {"no entries", {}, Utc(2026, 12, 17, 12, 0, 0), false},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(UpdateWindowOpen(c.updates, c.now), c.open) << c.name;
}

TEST(ScheduleFileTest, ReadsWhatItCanAndNothingElse) {
  // The three elements go from complete to useless: a full entry, one with a number and a null
  // where text belongs, and a bare 7.
  const Schedule full = ParseSchedule(R"({"serviceExited": true, "updates": [
      {"archivePath": "/a.zip", "updateID": "u1", "clientId": "c1", "startDate": "2026-12-17",
       "startTime": "01:00:00", "endTime": "02:00:00"},
      {"startDate": 20261217, "startTime": null}, 7]})");
  EXPECT_TRUE(full.serviceExited);
  // Malformed elements keep their place in the list, so the bare 7 counts as the third. The
  // assertion also guards the indexing below.
  ASSERT_EQ(full.updates.size(), 3u);
  EXPECT_EQ(full.updates[0].archivePath, "/a.zip");
  EXPECT_EQ(full.updates[0].updateID, "u1");
  EXPECT_EQ(full.updates[0].clientId, "c1");
  EXPECT_EQ(full.updates[0].endTime, "02:00:00");
  EXPECT_EQ(full.updates[1].startDate, "");  // a number is no date text
  EXPECT_EQ(full.updates[2].startTime, "");  // an element that is no object has no members
  // Broken JSON, valid JSON that is no object, and an "updates" member that is no array all end in
  // an empty list instead of an exception.
  for (const char* text : {"", "{", "[1,2]", "\"text\"", R"({"updates": 5, "serviceExited": true})",
                           R"({"updates": null, "serviceExited": "true"})"}) {
    const Schedule schedule = ParseSchedule(text);
    EXPECT_TRUE(schedule.updates.empty()) << text;
  }
  // Members are judged one by one: an unusable "updates" does not cost the flag beside it. The
  // flag itself must be a JSON boolean, so the text "true" in the next check counts as false.
  EXPECT_TRUE(ParseSchedule(R"({"updates": 5, "serviceExited": true})").serviceExited);
  EXPECT_FALSE(ParseSchedule(R"({"serviceExited": "true"})").serviceExited);
  EXPECT_FALSE(ParseSchedule("[true]").serviceExited);
}

// Records what the job does; the schedule is the test's text.
class RecordingActions : public ScheduledUpdateActions {
 public:
  // Empty means that no schedule file can be read; ReadScheduleFile then answers false and leaves
  // the caller's text alone.
  std::optional<std::string> schedule;
  bool running = false;
  // Empty means that nobody is at the console, which differs from a user with an empty name.
  std::optional<std::u16string> user;
  bool startSucceeds = true;
  int signals = 0;
  // Arguments and user of each start asked for, in order. An attempt is recorded before
  // startSucceeds is answered, so failed starts are counted too.
  std::vector<std::pair<std::vector<std::string>, std::optional<std::u16string>>> starts;

  bool ReadScheduleFile(std::string& text) override {
    if (!schedule) return false;
    text = *schedule;
    return true;
  }
  bool DesktopProgramRunning() override { return running; }
  std::optional<std::u16string> ConsoleUser() override { return user; }
  void SignalDesktopProgram() override { ++signals; }
  bool StartDesktopProgram(const std::vector<std::string>& arguments,
                           const std::optional<std::u16string>& who) override {
    starts.emplace_back(arguments, who);
    return startSucceeds;
  }
};

class ScheduledPassTest : public ServiceFixture {};

// With the window open, the outcome hangs on two facts. A running program is signalled if a user
// is at the console; a program that is not running is started if nobody is there, or if the
// schedule says that the service exited. The other combinations do nothing.
TEST_F(ScheduledPassTest, SignalsARunningDeskConsoleOrStartsOne) {
  const std::string window =
      R"({"updates": [{"startDate": "2026-12-01", "startTime": "22:00:00", "endTime": "02:00:00"}]})";
  // Same window as above plus the flag, so the flag alone explains why the row with anna at the
  // console leads to a start.
  const std::string exited =
      R"({"serviceExited": true, "updates": [{"startDate": "2026-12-01", "startTime": "22:00:00", "endTime": "02:00:00"}]})";
  const auto inside = Utc(2026, 12, 17, 23, 0, 0);
  const auto outside = Utc(2026, 12, 17, 12, 0, 0);
  // Compared as a whole vector, so both the switches and their order count.
  const std::vector<std::string> scheduled{"-scheduled", "-installevent"};
  struct Case {
    const char* name;
    std::optional<std::string> schedule;
    std::chrono::system_clock::time_point now;
    bool running;
    std::optional<std::u16string> user;
    int signals;
    int starts;
  } cases[] = {
      {"running, user at the console: signal", window, inside, true, u"anna", 1, 0},
      {"running, nobody at the console: nothing", window, inside, true, std::nullopt, 0, 0},
      {"not running, nobody at the console: start", window, inside, false, std::nullopt, 0, 1},
      {"not running, user at the console: nothing", window, inside, false, u"anna", 0, 0},
      {"not running, user, service exited: start as the user", exited, inside, false, u"anna", 0, 1},
      {"window closed", window, outside, true, u"anna", 0, 0},
      {"no schedule file", std::nullopt, inside, false, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    // A new recorder for each row keeps the counts of one row out of the next.
    RecordingActions actions;
    actions.schedule = c.schedule;
    actions.running = c.running;
    actions.user = c.user;
    ScheduledUpdatePass(actions, c.now);
    EXPECT_EQ(actions.signals, c.signals) << c.name;
    // Fatal, because the row's start is read by index below.
    ASSERT_EQ(static_cast<int>(actions.starts.size()), c.starts) << c.name;
    if (c.starts == 1) {
      EXPECT_EQ(actions.starts[0].first, scheduled) << c.name;
      // The console user is handed on unchanged: nobody in the plain start, anna in the start
      // after the service exited.
      EXPECT_EQ(actions.starts[0].second, c.user) << c.name;
    }
  }
  // A failed start is logged; the next pass tries again, again with both switches.
  RecordingActions failing;
  failing.schedule = window;
  failing.startSucceeds = false;
  ScheduledUpdatePass(failing, inside);
  ScheduledUpdatePass(failing, inside);
  // Two passes at the same moment give two attempts, so a failed start is not remembered as done.
  ASSERT_EQ(failing.starts.size(), 2u);
  EXPECT_EQ(failing.starts[1].first, scheduled);
}

class OutsideFileTest : public ServiceFixture {
 protected:
  // Initialized from the base's scratch folder, which exists by then because base members are
  // constructed first. This is just the path; SetUp creates the folder.
  std::string folder = scratch / "outside";
  void SetUp() override {
    ServiceFixture::SetUp();
    std::filesystem::create_directories(folder);
    // Everyone may write here, but the sticky bit keeps users from removing or renaming each
    // other's files, as in /tmp. The chmod is separate because the umask trims the mode of a newly
    // created folder.
    chmod(folder.c_str(), 01777);
  }
  // The mode is set after the write because the umask would trim it at creation: under 022 a
  // wished 0666 would come out as 0644 and the test for an open file would prove nothing. The
  // temporary stream is closed at the end of its statement, so the text is on disk before the path
  // is returned.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) {
    const std::string path = folder + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
};

TEST_F(OutsideFileTest, ReadsOnlyFilesNobodyElseCouldHaveWritten) {
  std::string text;
  EXPECT_EQ(ReadOutsideFile(Write("good.json", "{}"), std::nullopt, text, "test"), OutsideRead::Read);
  EXPECT_EQ(text, "{}");
  EXPECT_EQ(ReadOutsideFile(folder + "/missing.json", std::nullopt, text, "test"), OutsideRead::Missing);
  // The link points to the file that was just read successfully, so the refusal can come from
  // nothing but the link.
  symlink((folder + "/good.json").c_str(), (folder + "/link.json").c_str());
  EXPECT_EQ(ReadOutsideFile(folder + "/link.json", std::nullopt, text, "test"), OutsideRead::Refused);
  EXPECT_EQ(ReadOutsideFile(Write("open.json", "{}", 0666), std::nullopt, text, "test"), OutsideRead::Refused);
  // A hundred bytes against a limit of 99, the smallest excess.
  EXPECT_EQ(ReadOutsideFile(Write("big.json", std::string(100, ' ')), std::nullopt, text, "test", 99),
            OutsideRead::Refused);
  std::filesystem::create_directories(folder + "/dir.json");
  EXPECT_EQ(ReadOutsideFile(folder + "/dir.json", std::nullopt, text, "test"), OutsideRead::Refused);
  // The "{}" of the first read must be gone by now, or a caller could take old content for that of
  // a refused file.
  EXPECT_TRUE(text.empty());
  // A folder everyone writes without the sticky bit lets anybody replace the file.
  const std::string good = Write("good2.json", "{}");
  chmod(folder.c_str(), 0777);
  EXPECT_EQ(ReadOutsideFile(good, std::nullopt, text, "test"), OutsideRead::Refused);
}

TEST_F(OutsideFileTest, AFileOfAUserNotAtTheConsoleIsRefused) {
  // Giving a file to another owner takes root, so an ordinary test run skips this case instead of
  // failing it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  std::string text;
  const std::string path = Write("theirs.json", "{}");
  ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  // The second argument names one more owner whose files are accepted. The file belongs to 4242:
  // without such an owner it is refused, with 4243 as well, and with 4242 it is read.
  EXPECT_EQ(ReadOutsideFile(path, std::nullopt, text, "test"), OutsideRead::Refused);
  EXPECT_EQ(ReadOutsideFile(path, 4243, text, "test"), OutsideRead::Refused);
  EXPECT_EQ(ReadOutsideFile(path, 4242, text, "test"), OutsideRead::Read);
}

// The service's scheduled-update job on a held clock: the schedule file read from the service's
// folder, the real named event set for a waiter of the test's own.
class ScheduledJobTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    environment.Set("VLM_GLOBAL_DIR", scratch / "global");
    // A fatal failure in SetUp keeps the test body from running, so no test writes its schedule
    // into a folder that was not prepared.
    ASSERT_TRUE(PrepareServiceDataFolder());
  }
  void TearDown() override {
    // A held clock would otherwise stay held for the next test in this process.
    Clock::Run(1.0);
    ServiceFixture::TearDown();
  }
  // Declared before the dispatcher because members are initialized in this order and the
  // dispatcher is given the sink.
  std::shared_ptr<RecordingStatusSink> sink = std::make_shared<RecordingStatusSink>();
  ServiceDispatcher dispatcher{sink, false};
};

// The machine's actions but for the process table and the console.
class ConsoleActions : public SystemScheduledUpdateActions {
 public:
  // These two fixed answers, running and a user at the console, lead the pass to the signal, which
  // is then the inherited real one.
  bool DesktopProgramRunning() override { return true; }
  std::optional<std::u16string> ConsoleUser() override { return u"anna"; }
};

// The way back from Utc: a time point written out in UTC. The buffer of 32 bytes holds the formats
// used here, ten characters for a date and eight for a time; a longer result would leave its
// content undefined.
std::string TimeOfDay(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc {};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, format, &utc);
  return text;
}

TEST_F(ScheduledJobTest, TheWindowOpensOnTheServicesClockAndTheRunningDeskConsoleIsSignalled) {
  // Held before the service starts, so that from here on time moves by the test's own steps alone.
  Clock::Hold();
  const auto now = Clock::WallNow();
  // A window from three and a half to six and a half minutes ahead (across midnight when it falls
  // so).
  std::ofstream(ScheduleFilePath()) << R"({"updates": [{"startDate": ")" << TimeOfDay(now, "%Y-%m-%d")
                                    << R"(", "startTime": ")" << TimeOfDay(now + std::chrono::seconds(210), "%H:%M:%S")
                                    << R"(", "endTime": ")" << TimeOfDay(now + std::chrono::seconds(390), "%H:%M:%S")
                                    << R"("}]})";
  // Opened before the service runs, so a signal finds it waiting. Automatic reset means that a
  // successful wait uses the signal up, and each minute's check sees the work of that minute's
  // pass alone.
  NamedEvent waiter = NamedEvent::CreateOrOpen(kScheduledEventName, NamedEvent::ResetMode::Automatic);
  ASSERT_TRUE(waiter);
  auto actions = std::make_shared<ConsoleActions>();
  std::atomic<int> passes{0};
  JobPasses jobs;
  jobs.scheduledUpdate = [&](VlmUpdateService&) {
    ScheduledUpdatePass(*actions, Clock::WallNow());
    // Counted after the pass has returned, so once the test sees the new count the event has
    // already been set.
    ++passes;
  };
  VlmUpdateService service(jobs);
  // Declared after the service, the jobs and the counter: the future's destructor waits for the
  // thread, and that must happen while the objects the thread uses still exist.
  auto run = std::async(std::launch::async, [&] { return CServiceBase::Run(service, dispatcher); });
  // The first pass needs no clock movement. It falls three and a half minutes before the window,
  // so the event must still be unset.
  ASSERT_TRUE(Eventually([&] { return passes >= 1; }));
  EXPECT_EQ(waiter.Wait(std::chrono::milliseconds(0)), WaitResult::TimedOut);
  // Moves the clock on a second at a time until the job has made its next pass (a minute later).
  int seen = passes;
  auto nextPass = [&] {
    const bool passed = Eventually([&] {
      // Looked at before the clock is moved, so that time stands still again as soon as the pass
      // is counted.
      if (passes > seen) return true;
      Clock::Advance(std::chrono::seconds(1));
      return false;
    });
    seen = passes;
    return passed;
  };
  // A pass a minute: closed before the window's start, open inside it (once a minute), closed
  // after its end.
  for (int minute = 1; minute <= 7; ++minute) {
    ASSERT_TRUE(nextPass()) << minute;
    // Passes fall near 60, 120 and so on up to 420 seconds, the window runs from 210 to 390. So
    // 240, 300 and 360 are inside, 180 and 420 outside, each with 30 seconds to spare for passes
    // that come a little late.
    const bool open = minute >= 4 && minute <= 6;
    EXPECT_EQ(waiter.Wait(std::chrono::milliseconds(0)), open ? WaitResult::Signalled : WaitResult::TimedOut)
        << minute;
  }
  dispatcher.Control(SERVICE_CONTROL_STOP);
  ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
}

// The whole way: the service's pass sets the event that the runtime in the running desktop
// program holds (the built host stands in for it), and the runtime runs its silent updater.
TEST_F(ScheduledJobTest, TheRuntimeOfTheRunningDeskConsoleRunsTheScheduledUpdate) {
  // Set before the host is started, because a process gets its environment at launch.
  environment.Set("VLM_RUN_DIR", scratch / "run");
  environment.Set("XDG_DATA_HOME", scratch / "local");
  environment.Set("VLM_REGISTRY_ROOT", scratch / "registry");
  std::filesystem::create_directories(scratch / "plugins");
  TrilloSim::Testing::Host host(VLM_TRILLOHOST, scratch / "plugins");
  ASSERT_TRUE(host.Start());
  const TrilloSim::Testing::Ctl ctl(VLM_TRILLOCTL);
  // The window reaches ten minutes to either side of now. Its start date lies a day back because
  // the start may belong to yesterday: at 00:05 the start time is 23:55.
  const auto now = Clock::WallNow();
  std::ofstream(ScheduleFilePath()) << R"({"updates": [{"startDate": ")" << TimeOfDay(now - std::chrono::hours(24), "%Y-%m-%d")
                                    << R"(", "startTime": ")" << TimeOfDay(now - std::chrono::seconds(600), "%H:%M:%S")
                                    << R"(", "endTime": ")" << TimeOfDay(now + std::chrono::seconds(600), "%H:%M:%S")
                                    << R"("}]})";
  ConsoleActions actions;
  ScheduledUpdatePass(actions, now);
  // The first entry shows that the event arrived, the second that the updater was run because of
  // it.
  EXPECT_TRUE(ctl.WaitJournal("scheduled-update"));
  EXPECT_TRUE(ctl.WaitJournal("silent-update log= archive="));
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
