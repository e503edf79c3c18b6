/*
 * Checks the service program at two levels. The first fixture calls its entry point in the test
 * process with a test double for systemctl, then compares the printed text, the unit file and the
 * calls the double logged. A few of its tests look only at the generated unit text, one of them
 * through systemd-analyze. The second fixture starts the built program as a child, plays systemd's
 * part with signals and reads its notifications from a datagram socket. Both keep their files in
 * the scratch folder, so the order of steps within a test matters while the tests stay
 * independent.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sstream>

#include "ServiceTestSupport.h"
#include "platform/Process.h"
#include "platform/ServiceUnits.h"
#include "service/ProcessLaunch.h"
#include "service/ServiceProgram.h"

namespace {

using namespace Velmora::Platform;
using namespace Velmora::Service;
using namespace ServiceTesting;
using ::testing::HasSubstr;
using ::testing::Not;

// The double is steered and observed through files: it logs its calls in systemctl.log, and marker
// files in the systemctl folder tell it what is active or must fail.
class ServiceProgramTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    environment.Set("VLM_SYSTEMCTL", std::string(VLM_SYSTEMCTL_DOUBLE));
    environment.Set("VLM_SYSTEMCTL_LOG", scratch / "systemctl.log");
    environment.Set("VLM_SYSTEMCTL_STATE", scratch / "systemctl");
    // Flag opens its files without creating folders, so the state folder must exist before a
    // marker can be made.
    std::filesystem::create_directories(scratch / "systemctl");
  }

  // The exit code is expected to be 0 for failed installs and removals as well, so a failure shows
  // only in the returned text.
  std::string Program(const std::vector<std::string>& arguments) {
    std::ostringstream out;
    ServiceDispatcher dispatcher(std::make_shared<RecordingStatusSink>(), false);
    EXPECT_EQ(ServiceProgramMain(arguments, dispatcher, out), 0);
    return out.str();
  }
  std::string Calls() const { return ReadFile(scratch / "systemctl.log"); }
  std::string Unit() const { return scratch / "units/VelmoraUpdateService.service"; }
  // Opening the temporary stream creates an empty file and the end of the statement closes it; the
  // name alone carries the meaning.
  void Flag(const std::string& name) { std::ofstream(scratch / ("systemctl/" + name)); }
  bool Active() const { return std::filesystem::exists(scratch / "systemctl/active-VelmoraUpdateService.service"); }
};

TEST_F(ServiceProgramTest, InstallWritesTheUnitEnablesAndStartsTheService) {
  // The log configuration shipped beside the program goes where the service reads it.
  std::filesystem::copy_file(VLM_LOG_CONFIGURATION, scratch / "bin/Trillo.log4cxx");
  EXPECT_EQ(Program({"-install"}), "VelmoraUpdateService is installed.\n");
  const std::string unit = ReadFile(Unit());
  EXPECT_THAT(unit, HasSubstr("# Velmora Updater keeps your Trillo software up to date.\n"));
  EXPECT_THAT(unit, HasSubstr("Description=Velmora Update Service\n"));
  EXPECT_THAT(unit, HasSubstr("Type=notify\n"));
  EXPECT_THAT(unit, HasSubstr("WantedBy=multi-user.target\n"));
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"" + GetCurrentProcessPath() + "\"\n"));
  // The exact comparison fixes the order as well as the calls: systemd has to reload before it
  // knows a new unit, and --no-block queues the start without waiting for it to finish.
  EXPECT_EQ(Calls(), "daemon-reload\nenable VelmoraUpdateService.service\nstart --no-block VelmoraUpdateService.service\n");
  EXPECT_TRUE(Active());
  EXPECT_EQ(ReadFile(scratch / "common/Velmora/Trillo3G log4cxx/Trillo.log4cxx"), ReadFile(VLM_LOG_CONFIGURATION));
}

TEST_F(ServiceProgramTest, SwitchesIgnoreCaseAndOthersDoNothing) {
  EXPECT_EQ(Program({"/INSTALL"}), "VelmoraUpdateService is installed.\n");
  EXPECT_EQ(Program({"-frobnicate"}), "");
  // The install above left the service active in the double, so removal reports a stop first. The
  // extra argument changes nothing.
  EXPECT_EQ(Program({"/Remove", "ignored"}),
            "Stopping VelmoraUpdateService.\nVelmoraUpdateService is stopped.\nVelmoraUpdateService is removed.\n");
  EXPECT_FALSE(std::filesystem::exists(Unit()));
}

TEST_F(ServiceProgramTest, HelpNamesTheSwitchesTheSettingsAndTheFolders) {
  for (const char* help : {"--help", "-help", "/HELP", "-?"}) {
    const std::string text = Program({help});
    EXPECT_THAT(text, HasSubstr("-install")) << help;
    EXPECT_THAT(text, HasSubstr("-remove"));
    // Expecting scratch paths proves that the help text takes its folders from the environment
    // rather than from fixed names.
    EXPECT_THAT(text, HasSubstr(scratch / "common/Velmora/UpdateWarden/UpdateWarden.json"));
    EXPECT_THAT(text, HasSubstr("\"signerSubjects\": [\"C=.., S=.., L=.., O=.., CN=..\"]"));
    EXPECT_THAT(text, HasSubstr("\"packageName\""));
    EXPECT_THAT(text, HasSubstr(scratch / "common/Velmora/Trillo3G/Downloads"));
    EXPECT_THAT(text, HasSubstr(scratch / "common/Velmora/UpdateWarden/Installers"));
  }
  EXPECT_FALSE(std::filesystem::exists(Unit())) << "help installs nothing";
}

TEST_F(ServiceProgramTest, InstallFailuresAreReportedAndLeaveNoHalfInstalledService) {
  struct Case {
    const char* setup;
    const char* output;
    bool unitAfter;
  };
  // A failed enable takes the new unit file away again, while a failed start keeps it and still
  // reports the service as installed. A unit that already exists is refused and left alone.
  const Case cases[] = {
      {"exists", "CreateService failed w/err 0x00000431\n", true},
      {"fail-enable", "CreateService failed w/err 0x00000001\n", false},
      {"fail-start", "Starting service failed w/err 0x00000001\nVelmoraUpdateService is installed.\n", true},
      {"no-unit-folder", "OpenSCManager failed w/err 0x00000002\n", false},
  };
  for (const auto& c : cases) {
    // Units and markers of the previous case would change the next one, for example a leftover
    // fail-enable would also fail the fail-start case, so both folders are emptied.
    std::filesystem::remove_all(scratch / "units");
    std::filesystem::remove_all(scratch / "systemctl");
    std::filesystem::create_directories(scratch / "systemctl");
    const std::string setup = c.setup;
    // For no-unit-folder the folder stays deleted, which is the failure being tested.
    if (setup != "no-unit-folder") std::filesystem::create_directories(scratch / "units");
    if (setup == "exists") std::ofstream(Unit()) << "kept";
    // rfind with position 0 is a prefix test: fail-enable and fail-start become markers of the
    // same name, exists does not.
    if (setup.rfind("fail-", 0) == 0) Flag(setup);
    EXPECT_EQ(Program({"-install"}), c.output) << setup;
    EXPECT_EQ(std::filesystem::exists(Unit()), c.unitAfter) << setup;
    if (setup == "exists") {
      // The old content shows that the refused install did not rewrite the file.
      EXPECT_EQ(ReadFile(Unit()), "kept");
    }
  }
}

TEST_F(ServiceProgramTest, RemoveStopsARunningServiceFirst) {
  struct Case {
    bool running;
    bool stopFails;
    const char* output;
  };
  // A service that fails to stop is still removed; only the middle line of the output differs.
  const Case cases[] = {
      {false, false, "VelmoraUpdateService is removed.\n"},
      {true, false, "Stopping VelmoraUpdateService.\nVelmoraUpdateService is stopped.\nVelmoraUpdateService is removed.\n"},
      {true, true, "Stopping VelmoraUpdateService.\nVelmoraUpdateService failed to stop.\nVelmoraUpdateService is removed.\n"},
  };
  for (const auto& c : cases) {
    // A minimal unit file is enough for removal to find the service, so no install is needed here.
    std::ofstream(Unit()) << "[Unit]\n";
    std::filesystem::remove_all(scratch / "systemctl");
    std::filesystem::create_directories(scratch / "systemctl");
    if (c.running) Flag("active-VelmoraUpdateService.service");
    if (c.stopFails) Flag("stop-fails-VelmoraUpdateService.service");
    EXPECT_EQ(Program({"-remove"}), c.output);
    EXPECT_FALSE(std::filesystem::exists(Unit()));
  }
  // The log lies beside the systemctl folder, not in it, so it survives the clearing in the loop
  // and holds the calls of all three cases.
  EXPECT_THAT(Calls(), HasSubstr("disable VelmoraUpdateService.service\ndaemon-reload\n"));
  // The last case already deleted the unit, so this removal finds no service.
  EXPECT_EQ(Program({"-remove"}), "OpenService failed w/err 0x00000424\n");
}

TEST_F(ServiceProgramTest, TheUnitFileCarriesAnyProgramPathAsOneWord) {
  // Without the C++ escapes the path is /opt/a b/100%$HOME"x\y. In a unit file % starts a
  // specifier and $ a variable, so each is doubled; the quote and the backslash get a backslash,
  // and the outer quotes keep the space inside one word.
  ServiceDefinition definition{"Svc", "Svc", "A service.", "/opt/a b/100%$HOME\"x\\y", true};
  const auto unit = UnitFileText(definition);
  ASSERT_TRUE(unit);
  EXPECT_THAT(*unit, HasSubstr("ExecStart=\"/opt/a b/100%%$$HOME\\\"x\\\\y\"\n"));
  // A line break would end ExecStart and turn the rest of the path into a directive of its own, so
  // no unit text is produced at all.
  definition.programPath = "/opt/a\nExecStartPre=/bin/evil";
  EXPECT_FALSE(UnitFileText(definition));
}

// A service that fails is started again, but a service that keeps failing is left stopped.
TEST_F(ServiceProgramTest, TheUnitRestartsAFailedServiceWithinAStartRateLimit) {
  ServiceDefinition definition{kServiceName, kServiceDisplayName, kServiceDescription, "/opt/UpdateWarden", true};
  const auto unit = UnitFileText(definition);
  ASSERT_TRUE(unit);
  // With the five-second pause checked below, a program that fails at once is started at about 0,
  // 5, 10, 15 and 20 seconds; a sixth start inside the 300 seconds is refused.
  EXPECT_THAT(*unit, HasSubstr("[Unit]\nDescription=Velmora Update Service\nStartLimitIntervalSec=300\nStartLimitBurst=5\n"));
  EXPECT_THAT(*unit, HasSubstr("\nRestart=on-failure\nRestartSec=5\n"));
  EXPECT_THAT(*unit, Not(HasSubstr("Restart=no")));
}

TEST_F(ServiceProgramTest, SystemdAcceptsTheUnitOfTheBuiltProgram) {
  const std::string analyze = "/usr/bin/systemd-analyze";
  if (access(analyze.c_str(), X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // The path of the real built program is used because systemd-analyze also checks that the
  // ExecStart command exists and is executable.
  ServiceDefinition definition{kServiceName, kServiceDisplayName, kServiceDescription, VLM_UPDATE_WARDEN, true};
  const std::string path = scratch / "units/VelmoraUpdateService.service";
  // The temporary stream is flushed and closed at the end of this statement, before the other
  // process reads the file.
  std::ofstream(path) << *UnitFileText(definition);
  const auto verify = StartProcess(analyze, {"verify", path});
  ASSERT_TRUE(verify);
  // Signalled means that the process ended within the wait, not that a signal killed it, so the
  // exit code can be read next.
  ASSERT_EQ(verify->Wait(), WaitResult::Signalled);
  EXPECT_EQ(verify->ExitCode(), 0);
}

// The built program under a notification socket of the test's own, as systemd runs it.
class ServiceProcessTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    socketPath = scratch / "notify";
    // Datagrams keep message borders, so one recv returns exactly one notification.
    listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // With a receive timeout a missing notification makes recv fail instead of hanging the test.
    timeval guard{static_cast<time_t>(kGuard.count()), 0};
    setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    // The child inherits this variable, so it is set before the program starts. The socket is
    // already bound by then, and early notifications wait in its queue.
    environment.Set("NOTIFY_SOCKET", socketPath);
  }
  void TearDown() override {
    close(listener);
    ServiceFixture::TearDown();
  }
  // The next notification that holds `text` (others are skipped); "" when none came in time.
  std::string Await(const std::string& text) {
    char buffer[4096];
    for (;;) {
      // Skipped messages are gone for good, so callers must await notifications in the order they
      // are sent. The timeout applies to each recv and starts anew after a skipped message.
      const ssize_t got = recv(listener, buffer, sizeof(buffer) - 1, 0);
      if (got < 0) return "";
      const std::string message(buffer, static_cast<std::size_t>(got));
      if (message.find(text) != std::string::npos) return message;
    }
  }

  std::string socketPath;
  int listener = -1;
};

TEST_F(ServiceProcessTest, SystemdSeesItReadyStoppingAndStoppedAndItsLogFollows) {
  PlaceLogConfiguration();
  const auto service = StartProcess(VLM_UPDATE_WARDEN, {});
  ASSERT_TRUE(service);
  EXPECT_THAT(Await("STATUS="), HasSubstr("VelmoraUpdateService starting (check point 1)"));
  EXPECT_THAT(Await("READY=1"), HasSubstr("VelmoraUpdateService running"));
  // systemctl reload
  ASSERT_EQ(kill(service->Id(), SIGHUP), 0);
  // The signal is handled asynchronously, so the log is polled until the line appears.
  ASSERT_TRUE(Eventually([&] { return ServiceLog().find("read its log configuration again") != std::string::npos; }));
  // systemctl stop
  ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
  EXPECT_THAT(Await("STOPPING=1"), HasSubstr("VelmoraUpdateService stopping"));
  // The STOPPING=1 message has been consumed, so the next status is the final one.
  EXPECT_THAT(Await("STATUS="), HasSubstr("VelmoraUpdateService stopped (exit code 0)"));
  ASSERT_EQ(service->Wait(kGuard), WaitResult::Signalled);
  EXPECT_EQ(service->ExitCode(), 0);
  // Read after the process has ended, when no more lines can be added.
  const std::string log = ServiceLog();
  // Lines before the writer is configured (the program's own start) are dropped.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("wmain")));
  EXPECT_THAT(log, HasSubstr("VlmUpdateService::OnStart - Velmora Update Service in OnStart"));
  EXPECT_THAT(log, HasSubstr("VlmUpdateService::OnStop - Velmora Update Service in OnStop"));
}

}  // namespace
