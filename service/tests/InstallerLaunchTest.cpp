// Installers that really run (as root, since they start programs as root and as another user):
// the installer job with the machine's actions, and the built UpdateWarden, each against signed
// installers in the download folder. dpkg and the notification sender are recorders at the
// process boundary (VLM_DPKG, VLM_NOTIFY_PROGRAM); installer programs record who ran them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "HostProcess.h"
#include "ServiceTestSupport.h"
#include "TrustedSigner.h"
#include "platform/Process.h"
#include "service/InstallerJob.h"
#include "service/OutsideFiles.h"
#include "service/ProcessLaunch.h"

namespace {

using namespace ServiceTesting;
using namespace Velmora::Service;
using ::testing::HasSubstr;
using ::testing::Not;
using Velmora::Platform::SessionUser;
using Velmora::Platform::StartProcess;
using Velmora::Platform::WaitResult;

// Gives each test a scratch machine whose outside programs are shell scripts. Each script appends
// a line with its user id and arguments to a file in `out`, and the tests read these lines back to
// see what ran, as whom and with which switches.
class InstallerLaunchTest : public ServiceFixture {
 protected:
  void SetUp() override {
    // Checked first, so a run without root rights leaves before anything is set up.
    if (geteuid() != 0) GTEST_SKIP() << "installs run as root and as another user";
    ServiceFixture::SetUp();
    // Every user passes through to the copies and the record folder.
    chmod(scratch.Path().c_str(), 0755);
    // The configuration must be in place before LogWriter_init reads it. The tests that call
    // InstallerPass directly never go through OnStart, so the log is opened here with the same
    // program name.
    PlaceLogConfiguration();
    ASSERT_TRUE(PrepareServiceDataFolder());
    ASSERT_EQ(LogWriter_init((scratch / "common/Velmora/Trillo3G log4cxx/Trillo.log4cxx").c_str(),
                             (scratch / "common/Velmora/Trillo3G/Logs").c_str(), "Trillo_Update_Service", nullptr, true),
              0);
    std::filesystem::create_directories(out);
    // Scripts run as another user create files here too. A separate chmod is used because the
    // umask would limit the mode given at creation.
    chmod(out.c_str(), 0777);
    trusted.Trust(scratch.Path());
    // The recorder exits with the number in dpkg-status, or with 0 when that file is missing, so a
    // test picks dpkg's outcome by writing the file.
    environment.Set("VLM_DPKG", Script("dpkg", "echo \"$(id -u) $*\" >> " + out + "/dpkg\nexit $(cat " + out +
                                                   "/dpkg-status 2>/dev/null || echo 0)"));
    environment.Set("VLM_NOTIFY_PROGRAM", Script("notify", "echo \"$(id -u) $*\" >> " + out + "/notify"));
  }

  // A shell script in the scratch folder (root's, run by anyone).
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = scratch / ("bin/" + name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // `content` as a signed installer in the download folder.
  std::string Installer(const std::string& name, const std::string& content) { return trusted.Installer(name, content); }
  // Replaces the whole request. Its text is user, mode and installer path, as in
  // "root|silent|/path/TrilloSetup.run".
  void Request(const std::string& text) { std::ofstream(InstallRequestPath()) << text; }
  // The last test relies on a file that was never written reading as empty.
  std::string Out(const std::string& name) const { return ReadFile(out + "/" + name); }

  // "nobody" with an active session of its own, as the console's user.
  SessionUser Nobody() {
    SessionUser user;
    const passwd* nobody = getpwnam("nobody");
    // The name is still empty here, which is what callers check before they skip.
    if (nobody == nullptr) return user;
    user.uid = nobody->pw_uid;
    // Needs the uid set first; the callers read the user name it fills in.
    Velmora::Platform::CompleteSessionUser(user);
    user.sessionId = "7";
    user.display = ":7";
    sessions->SetSessions({{"7", true, user}});
    return user;
  }

  // Can be built from `scratch` because the base class is constructed before this member.
  const std::string out = scratch / "out";
  TrustedSigner trusted;
};

// The machine's actions but for the product an installer carries: the launch is what counts here.
class NewerInstallers : public SystemInstallerActions {
 public:
  ProductRecord ProductOf(const std::string&, Velmora::InstallerKind kind) override {
    ProductRecord product;
    // High enough to pass as newer than the current product.
    product.version = {99, 0, 0, 0};
    // A package carries the product name in Debian form: "Trillo Suite" lower-cased, with the
    // blank as '-', gives "trillo-suite".
    product.name = kind == Velmora::InstallerKind::Package ? "trillo-suite" : "Trillo Suite";
    return product;
  }
  // Returns at once, so a pass does not hold up the test.
  void Pause(std::chrono::milliseconds) override {}
};

// Sends the same program through two passes, silent and then normal, and compares the recorded
// user ids and switches.
TEST_F(InstallerLaunchTest, AnInstallerProgramRunsFromItsVerifiedCopyAsRootWhenSilentAndAsTheUserOtherwise) {
  const SessionUser user = Nobody();
  if (user.userName.empty()) GTEST_SKIP() << "no user 'nobody' to start a program as";
  const std::string name = Velmora::Platform::ToUtf8(user.userName);
  const std::string program = Installer("TrilloSetup.run", "#!/bin/sh\necho \"$(id -u) $*\" >> " + out + "/ran\n");
  const InstallerSettings settings = LoadInstallerSettings();
  NewerInstallers actions;
  // Created up front, since a file first made by root's run would normally not be writable for the
  // second user.
  std::ofstream(out + "/ran");
  chmod((out + "/ran").c_str(), 0666);  // both runs add to it
  Request(name + "|silent|" + program);
  // True tells the job's loop to pause after this pass.
  EXPECT_TRUE(InstallerPass(actions, settings)) << ServiceLog();
  // The program may still be running when the pass returns, so the test polls until a full line is
  // there.
  ASSERT_TRUE(Eventually([&] { return Out("ran").find('\n') != std::string::npos; }));
  EXPECT_EQ(Out("ran"), "0 /Quiet /norestart SilentLaunch=1\n");
  Request(name + "|normal|" + program);
  EXPECT_TRUE(InstallerPass(actions, settings));
  ASSERT_TRUE(Eventually([&] {
    const std::string ran = Out("ran");
    return std::count(ran.begin(), ran.end(), '\n') == 2;
  })) << ServiceLog();
  // In normal mode the program gets no arguments, so "$*" is empty and only the blank after the
  // user id remains: uid 65534 gives "65534 ".
  EXPECT_EQ(Out("ran"), "0 /Quiet /norestart SilentLaunch=1\n" + std::to_string(user.uid) + " \n");
  EXPECT_THAT(ReadFile(ProcessIdFilePath()), ::testing::MatchesRegex("[0-9]+"));
  EXPECT_THAT(ServiceLog(), Not(HasSubstr("error detected")));
}

TEST_F(InstallerLaunchTest, APackageIsInstalledByRootInEitherModeWithItsOutcomeLoggedAndTheUserTold) {
  const SessionUser user = Nobody();
  if (user.userName.empty()) GTEST_SKIP() << "no user 'nobody' to tell";
  const std::string name = Velmora::Platform::ToUtf8(user.userName);
  // The content does not matter: dpkg is a recorder and NewerInstallers supplies the product.
  const std::string package = Installer("trillo.deb", "not really a package");
  const InstallerSettings settings = LoadInstallerSettings();
  NewerInstallers actions;
  // Makes the dpkg recorder fail with 3, to follow one failure into both the log and the user's
  // message.
  std::ofstream(out + "/dpkg-status") << "3";
  Request(name + "|normal|" + package);
  EXPECT_TRUE(InstallerPass(actions, settings)) << ServiceLog();
  ASSERT_TRUE(Eventually([&] { return ServiceLog().find("ended with exit status 3") != std::string::npos; }));
  // Waits for the second message, so both lines are there when they are split below.
  ASSERT_TRUE(Eventually([&] { return Out("notify").find("could not be updated") != std::string::npos; }));
  const std::string dpkg = Out("dpkg");
  // User id 0 although the mode is normal, and a path in the copies folder instead of the download
  // folder.
  EXPECT_THAT(dpkg, ::testing::StartsWith("0 -i " + settings.folders.copies + "/copy."));
  EXPECT_THAT(dpkg, ::testing::EndsWith("/trillo.deb\n"));
  std::istringstream told(Out("notify"));
  std::string first, second;
  std::getline(told, first);
  std::getline(told, second);
  EXPECT_THAT(first, ::testing::StartsWith(std::to_string(user.uid) + " call --session"));
  // The two blanks after 0 enclose the empty icon argument of the Notify call.
  EXPECT_THAT(first, HasSubstr("org.freedesktop.Notifications.Notify Velmora Update Service 0  Installing a new version"));
  EXPECT_THAT(second, ::testing::StartsWith(std::to_string(user.uid) + " "));
  EXPECT_THAT(second, HasSubstr("trillo.deb: exit status 3"));

  // Silent: root installs it and nobody is told.
  std::ofstream(out + "/dpkg-status") << "0";
  Request(name + "|silent|" + package);
  EXPECT_TRUE(InstallerPass(actions, settings));
  ASSERT_TRUE(Eventually([&] { return ServiceLog().find("ended with exit status 0") != std::string::npos; }));
  // The leading newline matches only a second record, since the first one begins the file.
  EXPECT_THAT(Out("dpkg"), HasSubstr("\n0 -i "));
  // Exactly the two earlier lines, with the newlines that getline removed put back.
  EXPECT_EQ(Out("notify"), first + "\n" + second + "\n");
}

// The built program, as systemd runs it: its own version (the suite's note) decides, so an older
// signed installer is refused and a newer one, program or package, is installed.
TEST_F(InstallerLaunchTest, TheBuiltServiceRefusesAnOlderInstallerAndInstallsNewerOnes) {
  environment.Set("VLM_EXECUTABLE_DIR", std::nullopt);
  // The service's time stands still until the test advances it through the socket below. These
  // variables must be set before StartProcess for the service to inherit them.
  environment.Set("VLM_CLOCK", "hold");
  const std::string socket = scratch / "clock";
  environment.Set("VLM_CLOCK_CONTROL", socket);
  environment.Set("VLM_TEST_INSTALLER_RECORD", out + "/ran");
  const std::string older = trusted.InstallerFrom(VLM_TEST_INSTALLER_OLD, "TrilloSetup-1.run");
  const std::string newer = trusted.InstallerFrom(VLM_TEST_INSTALLER_NEW, "TrilloSetup-99.run");
  const std::string root = scratch / "package";
  std::filesystem::create_directories(root + "/DEBIAN");
  std::ofstream(root + "/DEBIAN/control") << "Package: trillo-suite\nVersion: 99.0\nArchitecture: all\n"
                                             "Maintainer: Test <test@example.invalid>\nDescription: test package\n";
  const std::string deb = scratch / "trillo.deb";
  // A real package is built here, because the built service reads the name and version itself
  // instead of getting them from NewerInstallers.
  ASSERT_EQ(std::system(("dpkg-deb --root-owner-group --build '" + root + "' '" + deb + "' >/dev/null 2>&1").c_str()), 0);
  std::ifstream debFile(deb, std::ios::binary);
  const std::string package = Installer("trillo-suite_99.0_all.deb", std::string(std::istreambuf_iterator<char>(debFile), {}));

  // Placed before the start, so the request is already waiting when the service begins.
  Request("root|silent|" + older);
  const auto service = StartProcess(VLM_UPDATE_WARDEN, {});
  ASSERT_TRUE(service);
  // A shared_ptr runs its deleter even for a null pointer, so the service is killed when a failed
  // assertion leaves the test early. After a normal end it is no longer running and nothing is
  // sent.
  const std::shared_ptr<void> stopper(nullptr, [&](void*) {
    if (service->IsRunning()) kill(service->Id(), SIGKILL);
  });
  const TrilloSim::Testing::Ctl ctl(VLM_TRILLOCTL);
  // Moves the service's clock on by a poll at a time until `done`.
  const auto until = [&](const std::function<bool()>& done) {
    return Eventually([&] {
      // Tested before the clock moves, so time stops advancing once the condition holds.
      if (done()) return true;
      ctl.Run({"--socket", socket, "clock", "advance", "2000"});
      return false;
    });
  };
  ASSERT_TRUE(until([&] { return ServiceLog().find("Update file is older than current product.") != std::string::npos; }))
      << ServiceLog();
  // The refusal is already logged at this point, so an empty record shows that the older program
  // was not started.
  EXPECT_EQ(Out("ran"), "");
  Request("root|silent|" + newer);
  ASSERT_TRUE(until([&] { return !Out("ran").empty(); })) << ServiceLog();
  EXPECT_EQ(Out("ran"), "0 /Quiet /norestart SilentLaunch=1\n");
  Request("root|silent|" + package);
  ASSERT_TRUE(until([&] { return ServiceLog().find("ended with exit status 0") != std::string::npos; })) << ServiceLog();
  EXPECT_THAT(Out("dpkg"), HasSubstr("/trillo-suite_99.0_all.deb\n"));

  // The clock is not advanced any more: the stop event has to wake both jobs from their pauses.
  ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
  ASSERT_EQ(service->Wait(kGuard), WaitResult::Signalled);
  // Exit code 0 shows that the service ended through its own stop path and was not killed by the
  // signal.
  EXPECT_EQ(service->ExitCode(), 0);
}

}  // namespace
