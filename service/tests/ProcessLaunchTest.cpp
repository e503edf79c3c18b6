#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ServiceTestSupport.h"
#include "service/ProcessLaunch.h"

namespace {

using namespace Velmora::Platform;
using namespace Velmora::Service;
using namespace ServiceTesting;
using ::testing::HasSubstr;

class ProcessLaunchTest : public ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    std::filesystem::create_directories(scratch / "common/Velmora/Trillo3G");
  }
  std::string ProcessIdFile() const { return ReadFile(ProcessIdFilePath()); }
  // A program that writes its own process id to `file`.
  std::vector<std::string> WritesItsId(const std::string& file) { return {"-c", "echo $$ > \"$0\"", file}; }

  static SessionUser Me() {
    SessionUser user;
    user.uid = geteuid();
    CompleteSessionUser(user);
    return user;
  }
};

TEST_F(ProcessLaunchTest, TheStartedProcessIdIsWrittenWhole) {
  EXPECT_EQ(ProcessIdFilePath(), scratch / "common/Velmora/Trillo3G/BSPID");
  const std::string marker = scratch / "started";
  ASSERT_TRUE(StartProcessInServiceSession(true, "/bin/sh", WritesItsId(marker)));
  ASSERT_TRUE(Eventually([&] { return !ReadFile(marker).empty(); }));
  EXPECT_EQ(ProcessIdFile() + "\n", ReadFile(marker));
  // Readable by others; no temporary file stays behind.
  struct stat file {};
  ASSERT_EQ(stat(ProcessIdFilePath().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0644u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch / "common/Velmora/Trillo3G"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(ProcessLaunchTest, AStartThatFailsWritesMinusOne) {
  EXPECT_FALSE(StartProcessInServiceSession(false, scratch / "missing-program", {}));
  EXPECT_EQ(ProcessIdFile(), "-1");
}

TEST_F(ProcessLaunchTest, WithoutAWritableFileOnlyAStartThatDoesNotRequireItHappens) {
  std::filesystem::remove_all(scratch / "common/Velmora");
  const std::string marker = scratch / "started";
  EXPECT_FALSE(StartProcessInServiceSession(true, "/bin/sh", WritesItsId(marker)));
  EXPECT_TRUE(StartProcessInServiceSession(false, "/bin/sh", WritesItsId(marker)));
  ASSERT_TRUE(Eventually([&] { return !ReadFile(marker).empty(); }));
  // Only the second start ran, and the file's folder was not made.
  EXPECT_FALSE(std::filesystem::exists(scratch / "common/Velmora"));
}

TEST_F(ProcessLaunchTest, StartsFromBothJobsNeverLeaveAPartialFile) {
  std::atomic<bool> running{true};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (running) {
      std::ifstream file(ProcessIdFilePath());
      if (!file.is_open()) continue;  // before the first start
      std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      if (content.empty() || content.find_first_not_of("0123456789") != std::string::npos) ++bad;
    }
  });
  auto starter = [] {
    for (int i = 0; i < 20; ++i) StartProcessInServiceSession(true, "/bin/true", {});
  };
  std::thread a(starter), b(starter);
  a.join();
  b.join();
  running = false;
  reader.join();
  EXPECT_EQ(bad, 0);
}

TEST_F(ProcessLaunchTest, TheUsersLastActiveReadableSessionIsChosen) {
  auto user = [](const char* name, const char* session) {
    SessionUser u = Me();
    u.userName = Velmora::Platform::ToUtf16(name);
    u.sessionId = session;
    return u;
  };
  sessions->SetSessions({
      {"1", false, user("mira", "1")},    // not active
      {"2", true, user("Mira", "2")},     // the name's case does not matter
      {"3", true, std::nullopt},          // its user cannot be read: left out
      {"4", true, user("jonas", "4")},
      {"5", true, user("MIRA", "5")},     // the later one wins
  });
  const auto found = FindUserSession("mira");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sessionId, "5");
  EXPECT_FALSE(FindUserSession("nobody-here"));
  // Only ASCII letters are folded.
  sessions->SetSessions({{"6", true, user("\xc3\x89va", "6")}});
  EXPECT_FALSE(FindUserSession("\xc3\xa9va"));
  EXPECT_TRUE(FindUserSession("\xc3\x89VA"));
}

TEST_F(ProcessLaunchTest, AUserWithoutAnActiveSessionGetsNothingStarted) {
  PlaceLogConfiguration();
  ASSERT_EQ(LogWriter_init((scratch / "common/Velmora/Trillo3G log4cxx/Trillo.log4cxx").c_str(),
                           (scratch / "common/Velmora/Trillo3G/Logs").c_str(), "Trillo_Update_Service", nullptr, true),
            0);
  const std::string marker = scratch / "started";
  EXPECT_FALSE(StartProcessAsUser("/bin/sh", WritesItsId(marker), "mira"));
  EXPECT_FALSE(std::filesystem::exists(ProcessIdFilePath()));
  EXPECT_THAT(ServiceLog(), HasSubstr("VlmUpdateService::StartProcessAsUser - Velmora Update Service, error detected: "));
}

TEST_F(ProcessLaunchTest, AStartAsAUserRunsWithThatUsersIdsInTheSession) {
  // As root the program runs as a second user; otherwise as ourselves.
  SessionUser target = Me();
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user 'nobody' to start a program as";
    target.uid = nobody->pw_uid;
    ASSERT_TRUE(CompleteSessionUser(target));
  }
  target.sessionId = "7";
  target.display = ":7";
  sessions->SetSessions({{"7", true, target}});
  const std::string outputFolder = scratch / "out";
  std::filesystem::create_directories(outputFolder);
  chmod(scratch.Path().c_str(), 0755);
  chmod(outputFolder.c_str(), 0777);
  const std::string report = outputFolder + "/ids";
  ASSERT_TRUE(StartProcessAsUser(
      "/bin/sh", {"-c", "echo \"$(id -u) $(id -g) $(id -G) $DISPLAY $XDG_SESSION_ID $USER\" > \"$0\"", report},
      Velmora::Platform::ToUtf8(target.userName)));
  ASSERT_TRUE(Eventually([&] { return ReadFile(report).find('\n') != std::string::npos; }));
  // The groups the user database gives the user, its own group first.
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  getgrouplist(Velmora::Platform::ToUtf8(target.userName).c_str(), target.gid, groups.data(), &count);
  groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  std::istringstream fields(ReadFile(report));
  uid_t uid = 0;
  gid_t gid = 0;
  fields >> uid >> gid;
  EXPECT_EQ(uid, target.uid);
  EXPECT_EQ(gid, target.gid);
  std::string rest;
  std::getline(fields, rest);
  for (const gid_t group : groups) EXPECT_THAT(rest, HasSubstr(std::to_string(group)));
  EXPECT_THAT(rest, HasSubstr(":7 7 " + Velmora::Platform::ToUtf8(target.userName)));
  // Its id is in the process-id file.
  EXPECT_THAT(ProcessIdFile(), ::testing::MatchesRegex("[0-9]+"));
}

}  // namespace
