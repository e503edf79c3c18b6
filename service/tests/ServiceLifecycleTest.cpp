/*
 * Runs services under a dispatcher inside the test process and checks the states, check points,
 * event log entries and log files that their controls lead to. A scripted service whose hooks can
 * be made to fail covers the base class; the update service with counting job passes covers pace,
 * stopping and logging. The service mostly runs on a thread of its own while the test sends
 * controls and polls what the recording sink and event log have collected. A test therefore waits
 * for a state before it sends the next control, and stops the service before its objects go away.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <system_error>

#include "ServiceTestSupport.h"
#include "platform/Clock.h"
#include "platform/ServiceControl.h"
#include "service/ServiceBase.h"
#include "service/UpdateService.h"

// log4cxx 1.0 (Debian 12) frees its rolling file appender's private part through the base type.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  // AddressSanitizer asks this function for its options at startup; in a build without it nobody
  // calls it. It needs C linkage and default visibility to be found by name, which is why it
  // stands outside the unnamed namespace. The option switches off this one check and leaves the
  // others on.
  return "new_delete_type_mismatch=0";
}

namespace {

using namespace Velmora::Platform;
using namespace Velmora::Service;
using namespace ServiceTesting;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A service whose hooks fail as the test says.
class ScriptedService : public CServiceBase {
 public:
  // WithCode throws an exception that carries an error code, Other one that carries none. The two
  // are reported differently.
  enum class Failure { None, WithCode, Other };
  ScriptedService() : CServiceBase("ScriptedService", true, true, true) {}
  Failure start = Failure::None, stop = Failure::None, pause = Failure::None, resume = Failure::None,
          shutdown = Failure::None;
  // Atomic because the test polls it while the service runs on another thread.
  std::atomic<int> paramChanges{0};

 protected:
  static void Fail(Failure failure) {
    // Code 5 is what the tests look for again, as exit code 5 and as 0x00000005 in the event text.
    if (failure == Failure::WithCode) throw std::system_error(5, std::system_category());
    if (failure == Failure::Other) throw std::runtime_error("failed");
  }
  void OnStart(const std::vector<std::string>&) override { Fail(start); }
  void OnStop() override { Fail(stop); }
  void OnPause() override { Fail(pause); }
  void OnContinue() override { Fail(resume); }
  void OnShutdown() override { Fail(shutdown); }
  void OnParamChange() override { ++paramChanges; }
};

class LifecycleTest : public ServiceFixture {
 protected:
  // The service running under the test's dispatcher on a thread of its own; a test that ends early
  // (a failed assertion) stops it on the way out, with the clock running again.
  struct Running {
    std::future<bool> result;
    ServiceDispatcher* dispatcher;
    Running(std::future<bool> f, ServiceDispatcher* d) : result(std::move(f)), dispatcher(d) {}
    // The destructor below suppresses the implicit move, and a future cannot be copied. The
    // moved-from object holds an invalid future, so its destructor returns at once and stops
    // nothing.
    Running(Running&&) = default;
    ~Running() {
      // The order matters: after a get or a move the future is invalid, and waiting on it would be
      // undefined.
      if (!result.valid() || result.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
      Clock::Run(1.0);
      // After this body the future itself is destroyed, which waits for the thread to end. Without
      // the stop that wait could last forever.
      dispatcher->Control(SERVICE_CONTROL_STOP);
    }
    std::future_status wait_for(std::chrono::seconds limit) { return result.wait_for(limit); }
    bool get() { return result.get(); }
  };
  // The service is taken by reference and used on the other thread, so it must outlive the result.
  // Tests declare the service first and the run after it.
  Running Run(CServiceBase& service) {
    return Running(std::async(std::launch::async, [this, &service] { return CServiceBase::Run(service, dispatcher); }),
                   &dispatcher);
  }
  void TearDown() override {
    Clock::Run(1.0);
    ServiceFixture::TearDown();
  }
  // Looks at the newest state only, so it suits states in which the service rests; a pending state
  // may be gone before the next poll. The sink is looked up anew on each poll, so a test may
  // replace it between runs.
  bool Reached(std::uint32_t state) {
    return Eventually([&] {
      const auto states = sink->States();
      return !states.empty() && states.back() == state;
    });
  }
  std::vector<std::string> EventMessages() const {
    std::vector<std::string> messages;
    // The first string of an entry is the service's name, the second the message. An entry with
    // fewer strings throws here instead of passing unnoticed.
    for (const auto& entry : events->Entries()) messages.push_back(entry.strings.at(1));
    return messages;
  }

  std::shared_ptr<RecordingStatusSink> sink = std::make_shared<RecordingStatusSink>();
  ServiceDispatcher dispatcher{sink, false};
};

// The pending states take the next number of a running counter, START_PENDING 1 and STOP_PENDING
// 2, while RUNNING and STOPPED report 0. Exactly four reports also show that the interrogation
// added none.
TEST_F(LifecycleTest, StartAndStopReportTheirStatesWithCheckPoints) {
  ScriptedService service;
  auto run = Run(service);
  ASSERT_TRUE(Reached(SERVICE_RUNNING));
  dispatcher.Control(SERVICE_CONTROL_INTERROGATE);  // ignored
  dispatcher.Control(SERVICE_CONTROL_STOP);
  ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(run.get());
  const auto reports = sink->Reports();
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_THAT(sink->States(), ElementsAre(SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED));
  EXPECT_EQ(reports[0].checkPoint, 1u);
  EXPECT_EQ(reports[1].checkPoint, 0u);
  EXPECT_EQ(reports[2].checkPoint, 2u);
  EXPECT_EQ(reports[3].checkPoint, 0u);
  for (const auto& report : reports) {
    EXPECT_EQ(report.serviceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(report.waitHint, 0u);
    EXPECT_EQ(report.win32ExitCode, 0u);
  }
}

// An exception with a code passes it on twice, as the exit code and in hexadecimal in the event.
// One without a code leaves exit code 0 and a general message. In both cases RUNNING is never
// reported.
TEST_F(LifecycleTest, AFailedStartLeavesTheServiceStopped) {
  struct Case {
    ScriptedService::Failure failure;
    std::uint32_t exitCode;
    const char* event;
  };
  const Case cases[] = {
      {ScriptedService::Failure::WithCode, 5, "Service Start failed w/err 0x00000005"},
      {ScriptedService::Failure::Other, 0, "Service failed to start."},
  };
  for (const auto& c : cases) {
    Velmora::LogWriter::Testing::Reset();
    sink = std::make_shared<RecordingStatusSink>();
    // The fixture's dispatcher was built with the fixture's first sink, so a new sink for each row
    // needs a dispatcher of its own.
    ServiceDispatcher ownDispatcher(sink, false);
    events = std::make_shared<RecordingEventLog>();
    SetEventLog(events);
    ScriptedService service;
    service.start = c.failure;
    ASSERT_TRUE(CServiceBase::Run(service, ownDispatcher));  // returns by itself: the service stopped
    EXPECT_THAT(sink->States(), ElementsAre(SERVICE_START_PENDING, SERVICE_STOPPED));
    EXPECT_EQ(sink->Reports().back().win32ExitCode, c.exitCode);
    ASSERT_EQ(events->Entries().size(), 1u);
    EXPECT_EQ(events->Entries()[0].type, EVENTLOG_ERROR_TYPE);
    EXPECT_THAT(events->Entries()[0].strings, ElementsAre("ScriptedService", c.event));
  }
}

TEST_F(LifecycleTest, AFailedControlGoesBackToTheStateBefore) {
  struct Case {
    std::uint32_t control;
    // A pointer to member, so that each row can choose which hook of the fresh service is to fail.
    ScriptedService::Failure ScriptedService::*hook;
    // Stop and pause fall back to RUNNING. The continue is sent to a running service and still
    // ends in PAUSED, the state a continue normally starts from. A failed shutdown reports no
    // state at all and leaves nothing but its event.
    std::vector<std::uint32_t> states;  // after RUNNING
    const char* event;
  };
  const Case cases[] = {
      {SERVICE_CONTROL_STOP, &ScriptedService::stop, {SERVICE_STOP_PENDING, SERVICE_RUNNING}, "Service Stop failed w/err 0x00000005"},
      {SERVICE_CONTROL_PAUSE, &ScriptedService::pause, {SERVICE_PAUSE_PENDING, SERVICE_RUNNING}, "Service Pause failed w/err 0x00000005"},
      {SERVICE_CONTROL_CONTINUE, &ScriptedService::resume, {SERVICE_CONTINUE_PENDING, SERVICE_PAUSED}, "Service Continue failed w/err 0x00000005"},
      {SERVICE_CONTROL_SHUTDOWN, &ScriptedService::shutdown, {}, "Service Shutdown failed w/err 0x00000005"},
  };
  for (const auto& c : cases) {
    sink = std::make_shared<RecordingStatusSink>();
    ServiceDispatcher ownDispatcher(sink, false);
    events = std::make_shared<RecordingEventLog>();
    SetEventLog(events);
    ScriptedService service;
    service.*(c.hook) = ScriptedService::Failure::WithCode;
    auto run = std::async(std::launch::async, [&] { return CServiceBase::Run(service, ownDispatcher); });
    // Two states are START_PENDING and RUNNING; the control must not be sent before the start is
    // through.
    ASSERT_TRUE(Eventually([&] { return sink->States().size() == 2; }));
    ownDispatcher.Control(c.control);
    ASSERT_TRUE(Eventually([&] { return events->Entries().size() == 1; })) << c.event;
    EXPECT_EQ(events->Entries()[0].strings.at(1), c.event);
    std::vector<std::uint32_t> expected{SERVICE_START_PENDING, SERVICE_RUNNING};
    expected.insert(expected.end(), c.states.begin(), c.states.end());
    // Polled separately from the event, so the test does not depend on which of the two is written
    // first.
    EXPECT_TRUE(Eventually([&] { return sink->States() == expected; })) << c.event;
    // In the first row the stop hook is the one that fails. Without this the closing stop would
    // fail again and the service would never end.
    service.stop = ScriptedService::Failure::None;
    ownDispatcher.Control(SERVICE_CONTROL_STOP);
    ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
  }
}

TEST_F(LifecycleTest, PauseContinueShutdownAndReloadReachTheirHooks) {
  ScriptedService service;
  auto run = Run(service);
  ASSERT_TRUE(Reached(SERVICE_RUNNING));
  dispatcher.Control(SERVICE_CONTROL_PAUSE);
  ASSERT_TRUE(Reached(SERVICE_PAUSED));
  dispatcher.Control(SERVICE_CONTROL_CONTINUE);
  dispatcher.Control(SERVICE_CONTROL_PARAMCHANGE);
  // The parameter change reports no state, so its counter is the sole sign that it arrived.
  ASSERT_TRUE(Eventually([&] { return service.paramChanges == 1; }));
  dispatcher.Control(SERVICE_CONTROL_SHUTDOWN);
  ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
  EXPECT_THAT(sink->States(), ElementsAre(SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_PAUSE_PENDING, SERVICE_PAUSED,
                                          SERVICE_CONTINUE_PENDING, SERVICE_RUNNING, SERVICE_STOPPED));
  // The counter goes on from where it was.
  EXPECT_EQ(sink->Reports()[2].checkPoint, 2u);
  // PAUSED takes a number as well, unlike RUNNING: 1 for the start, 2 for the pause pending, 3 for
  // paused and 4 for the continue pending.
  EXPECT_EQ(sink->Reports()[3].checkPoint, 3u);
  EXPECT_EQ(sink->Reports()[4].checkPoint, 4u);
}

class UpdateServiceTest : public LifecycleTest {};

TEST_F(UpdateServiceTest, RunsBothJobsUntilStoppedAndLogsItsSteps) {
  PlaceLogConfiguration();
  std::atomic<int> installerPasses{0};
  std::atomic<int> scheduledPasses{0};
  // Set by either job if a pass begins after the stop. Like the counters it is atomic, because
  // passes do not run on the test's thread.
  std::atomic<bool> passAfterStop{false};
  JobPasses passes;
  passes.installer = [&](VlmUpdateService& service) {
    if (service.Stopping()) passAfterStop = true;
    ++installerPasses;
    // True lets the job wait before its next pass; false would have it run again at once.
    return true;
  };
  passes.scheduledUpdate = [&](VlmUpdateService& service) {
    if (service.Stopping()) passAfterStop = true;
    ++scheduledPasses;
  };
  VlmUpdateService service(passes);
  auto run = Run(service);
  ASSERT_TRUE(Reached(SERVICE_RUNNING));
  // Compared as a whole, so accepting a further control, such as pause, would fail here too. Index
  // 1 is the RUNNING report.
  EXPECT_EQ(sink->Reports()[1].controlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
  ASSERT_TRUE(Eventually([&] { return installerPasses >= 1 && scheduledPasses >= 1; }));
  // Both jobs now wait (a minute, two seconds); the stop ends the waits at once.
  dispatcher.Control(SERVICE_CONTROL_STOP);
  ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
  EXPECT_THAT(sink->States(), ElementsAre(SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOP_PENDING, SERVICE_STOPPED));
  EXPECT_TRUE(service.Stopping());
  EXPECT_FALSE(passAfterStop);
  EXPECT_THAT(EventMessages(), ElementsAre("Velmora Update Service in OnStart", "Velmora Update Service in OnStop"));
  const std::string log = ServiceLog();
  EXPECT_THAT(log, HasSubstr("VlmUpdateService::OnStart - Velmora Update Service in OnStart"));
  EXPECT_THAT(log, HasSubstr("VlmUpdateService::OnStop - Velmora Update Service in OnStop"));
}

TEST_F(UpdateServiceTest, TheJobsPaceFollowsTheProcesssClock) {
  Clock::Hold();
  std::atomic<int> installerPasses{0};
  std::atomic<int> scheduledPasses{0};
  JobPasses passes;
  passes.installer = [&](VlmUpdateService&) {
    ++installerPasses;
    return true;
  };
  passes.scheduledUpdate = [&](VlmUpdateService&) { ++scheduledPasses; };
  VlmUpdateService service(passes);
  auto run = Run(service);
  // With the clock held, each job makes its first pass and then stays in its pause, so the counts
  // are exactly one.
  ASSERT_TRUE(Eventually([&] { return installerPasses == 1 && scheduledPasses == 1; }));
  // Moves the held clock on in steps until `done`; answers how far it went. From `near` on, each
  // step waits for the job (half a second at most) before the next: a busy machine's job may take
  // its time to wake and pass, and the clock must not run ahead of it meanwhile.
  auto advanceUntil = [](std::chrono::milliseconds step, std::chrono::milliseconds near, const std::function<bool()>& done) {
    std::chrono::milliseconds moved{0};
    EXPECT_TRUE(Eventually([&] {
      // With a step of 100 ms and near at 1900, the first 19 steps go by quickly; from then on
      // each waits for the job. A job that paused from the start passes at 2000; one that began
      // its pause after the first step passes at 2100.
      if (done() || (moved >= near && Eventually(done, std::chrono::milliseconds(500)))) return true;
      Clock::Advance(step);
      moved += step;
      return false;
    }));
    return moved;
  };
  // The installer job pauses 2000 ms of the clock between passes (a step may come before the job
  // begins its pause, so up to one step more).
  const auto installerPause =
      advanceUntil(std::chrono::milliseconds(100), std::chrono::milliseconds(1900), [&] { return installerPasses == 2; });
  // The lower bound proves that the pause is not cut short, the upper one allows for a single step
  // of 100 ms.
  EXPECT_GE(installerPause, std::chrono::milliseconds(2000));
  EXPECT_LE(installerPause, std::chrono::milliseconds(2100));
  // The scheduled-update job passes once a minute.
  const auto scheduledPause =
      installerPause + advanceUntil(std::chrono::milliseconds(500), std::chrono::milliseconds(59000) - installerPause,
                                    [&] { return scheduledPasses == 2; });
  // The second call counts from zero again, so the first distance is added, and taken off its near
  // value. With 2000 ms gone, close waiting starts at 57000, and a pass after another 58000 makes
  // 60 seconds in all. One step of 500 ms is allowed on top.
  EXPECT_GE(scheduledPause, std::chrono::seconds(60));
  EXPECT_LE(scheduledPause, std::chrono::milliseconds(60500));
  // A minute has room for about 30 pauses of two seconds. The bound is much lower because the
  // quick steps do not wait for the installer job, which may miss some of them.
  EXPECT_GE(installerPasses, 10);
  // A held clock does not hold up a stop.
  dispatcher.Control(SERVICE_CONTROL_STOP);
  ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
  Clock::Run(1.0);
}

TEST_F(UpdateServiceTest, ShutdownStopsTheJobsToo) {
  std::atomic<bool> jobRunning{false};
  JobPasses passes;
  passes.installer = [&](VlmUpdateService&) {
    jobRunning = true;
    return true;
  };
  VlmUpdateService service(passes);
  auto run = Run(service);
  ASSERT_TRUE(Reached(SERVICE_RUNNING));
  // Makes sure that a pass has begun, so the shutdown meets a job that is really at work.
  ASSERT_TRUE(Eventually([&] { return jobRunning.load(); }));
  dispatcher.Control(SERVICE_CONTROL_SHUTDOWN);
  ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
  // A shutdown goes to STOPPED without STOP_PENDING, yet the messages checked below show that the
  // work of OnStop is done all the same.
  EXPECT_THAT(sink->States(), ElementsAre(SERVICE_START_PENDING, SERVICE_RUNNING, SERVICE_STOPPED));
  EXPECT_TRUE(service.Stopping());
  EXPECT_THAT(EventMessages(), ElementsAre("Velmora Update Service in OnStart", "Velmora Update Service in OnStop"));
}

TEST_F(UpdateServiceTest, AFailingPassIsLoggedAndTheJobGoesOn) {
  PlaceLogConfiguration();
  std::atomic<int> passes{0};
  JobPasses jobPasses;
  jobPasses.scheduledUpdate = [&](VlmUpdateService&) {
    ++passes;
    throw std::runtime_error("schedule unreadable");
  };
  // The installer pass runs again at once while it answers false.
  std::atomic<int> installerPasses{0};
  // Answers false, false, true. Three passes therefore come without a pause between them, even
  // though the other job throws.
  jobPasses.installer = [&](VlmUpdateService&) { return ++installerPasses >= 3; };
  VlmUpdateService service(jobPasses);
  auto run = Run(service);
  ASSERT_TRUE(Eventually([&] { return passes >= 1 && installerPasses >= 3; }));
  dispatcher.Control(SERVICE_CONTROL_STOP);
  ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
  // Read after the service has ended. The line carries the text of the exception, and the stop
  // above succeeded in spite of it.
  EXPECT_THAT(ServiceLog(), HasSubstr("VlmUpdateService::ScheduledUpdateThread - Velmora Update Service job failed: schedule unreadable"));
}

TEST_F(UpdateServiceTest, ALogConfigurationOthersMayChangeIsNotUsed) {
  PlaceLogConfiguration();
  const std::string configuration = scratch / "common/Velmora/Trillo3G log4cxx/Trillo.log4cxx";
  const std::string logs = scratch / "common/Velmora/Trillo3G/Logs";
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"file writable by others", [&] { chmod(configuration.c_str(), 0666); }},
      {"folder writable by others", [&] { chmod((scratch / "common/Velmora/Trillo3G log4cxx").c_str(), 0777); }},
      {"log folder a link", [&] {
         std::filesystem::create_directories(scratch / "elsewhere");
         std::filesystem::create_directories(scratch / "common/Velmora/Trillo3G");
         std::filesystem::create_directory_symlink(scratch / "elsewhere", logs);
       }},
  };
  for (const auto& c : cases) {
    // Each round first restores modes and log path, so that the one thing its row arranges is the
    // sole reason for the refusal.
    chmod(configuration.c_str(), 0644);
    chmod((scratch / "common/Velmora/Trillo3G log4cxx").c_str(), 0755);
    // Removes a link itself, not the folder it points to, and does nothing if the path is absent.
    std::filesystem::remove(logs);
    c.arrange();
    events = std::make_shared<RecordingEventLog>();
    SetEventLog(events);
    // Replaces the fixture's member and not a local, because Reached looks there for the states of
    // this round's service.
    sink = std::make_shared<RecordingStatusSink>();
    ServiceDispatcher ownDispatcher(sink, false);
    VlmUpdateService service;
    auto run = std::async(std::launch::async, [&] { return CServiceBase::Run(service, ownDispatcher); });
    ASSERT_TRUE(Reached(SERVICE_RUNNING)) << c.name;
    // The service still reaches RUNNING: a refused configuration costs the log files, not the
    // service.
    EXPECT_FALSE(LogWriter_active()) << c.name;
    ownDispatcher.Control(SERVICE_CONTROL_STOP);
    ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
    ASSERT_GE(events->Entries().size(), 2u);
    // The refusal is told in the event log, as a warning in second place, since there is no log
    // file to hold it.
    EXPECT_EQ(events->Entries()[1].type, EVENTLOG_WARNING_TYPE) << c.name;
    // Nothing was written through the link.
    EXPECT_TRUE(!std::filesystem::exists(scratch / "elsewhere") || std::filesystem::is_empty(scratch / "elsewhere"));
  }
  // As the installation leaves them, they are used.
  chmod(configuration.c_str(), 0644);
  chmod((scratch / "common/Velmora/Trillo3G log4cxx").c_str(), 0755);
  std::filesystem::remove(logs);
  EXPECT_TRUE(ServiceFolders::Trusted(configuration));
  // The log folder has just been removed, so with true as the second argument a path that does not
  // exist yet is accepted.
  EXPECT_TRUE(ServiceFolders::Trusted(logs, true));
}

// No configuration is placed here at all. The service must start and stop as usual and must not
// create a log file on its own.
TEST_F(UpdateServiceTest, WithoutItsConfigurationTheServiceRunsWithoutLogFiles) {
  VlmUpdateService service;
  auto run = Run(service);
  ASSERT_TRUE(Reached(SERVICE_RUNNING));
  EXPECT_FALSE(LogWriter_active());
  dispatcher.Control(SERVICE_CONTROL_STOP);
  ASSERT_EQ(run.wait_for(kGuard), std::future_status::ready);
  EXPECT_FALSE(std::filesystem::exists(scratch / "common/Velmora/Trillo3G/Logs/Trillo_Update_Service.log"));
}

}  // namespace
