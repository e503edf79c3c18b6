/*
 * Checks the way from single machine facts to the two profile records and on to their JSON lines.
 * The provider takes the class that answers its queries as a template parameter, so the tests give
 * it FakeSystemInfo, whose static methods read the shared facts object that SetUp resets. The JSON
 * tests fill the records by hand and vary the settings that choose the members. The version test
 * goes to the real SystemInfo and reads back the version that the macro below places in this test
 * program.
 */
#include "diagnostics/SystemProfile.h"

#include <gtest/gtest.h>

#include "DiagnosticsTestSupport.h"
#include "foundation/Paths.h"

// The test program's own version, read back as the program file's version.
VLM_FILE_VERSION(7, 1, 2, 3);

namespace Velmora {
namespace {

using Testing::FakeConfigurationManager;
using Testing::ScopedEnvironment;

// The queries' answers, set per test.
struct FakeFacts {
  bool ok = true;
  std::u16string host = u"abc";
  bool administrator = false;
};
// Shared by the whole program because the fake's methods are static and have no object to keep
// answers in. A test changes it before calling the provider.
FakeFacts facts;

// The methods write their outputs even when they return false. A provider that ignored the return
// value would therefore carry a wrong text into the record, which FailedQueriesLeaveFieldsEmpty
// would notice. The reboot time does not follow facts.ok and always succeeds.
struct FakeSystemInfo {
  static bool getComputerModel(std::u16string& model, std::u16string& platform) {
    model = u"Nimbus Systems, Nimbus Book 14";
    platform = u"x86_64-based PC";
    return facts.ok;
  }
  static bool getOsInfo(std::u16string& name, std::u16string& version) {
    name = u"Debian GNU/Linux 12 (bookworm)";
    version = u"6.1.0";
    return facts.ok;
  }
  static bool getProcessorInfo(std::u16string& text) {
    text = u"Intel\u00ae Core";  // converted to UTF-8
    return facts.ok;
  }
  static bool getSoundCardInfo(std::u16string& text) {
    text = u"HDA Intel PCH";
    return facts.ok;
  }
  static bool getHostName(std::u16string& name) {
    name = facts.host;
    return facts.ok;
  }
  static bool isUserAdministrator() { return facts.administrator; }
  static bool getLastRebootTime(std::int64_t& milliseconds) {
    milliseconds = 1700000000123;
    return true;
  }
  // On failure the caller's default is handed back, so a test can see which default the provider
  // passes in.
  static bool getAppVersion(std::string& out, const std::string& defaultVersion) {
    out = facts.ok ? "3.4.1207.0" : defaultVersion;
    return facts.ok;
  }
  static bool getDisplayVersion(std::string& out, const std::string& defaultVersion) {
    out = defaultVersion;
    return false;
  }
};

class SystemProfileTest : public ::testing::Test {
 protected:
  // Without this reset, a failed query or an administrator set by one test would carry over into
  // the next.
  void SetUp() override { facts = FakeFacts(); }
  SystemProfileProviderImpl<FakeSystemInfo> provider;
};

TEST_F(SystemProfileTest, PlainHostName) {
  SystemProfile profile;
  // A salt is passed although the name stays plain, to show that it has no effect without
  // anonymising.
  provider.getSystemProfile(profile, false, "salt");
  EXPECT_EQ(profile.hostName, "abc");
  EXPECT_FALSE(profile.anonymizedHostName);
  EXPECT_EQ(profile.model, "Nimbus Systems, Nimbus Book 14");
  EXPECT_EQ(profile.platform, "x86_64-based PC");
  EXPECT_EQ(profile.os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(profile.osVer, "6.1.0");
  // The registered sign U+00AE is one UTF-16 unit but the two bytes C2 AE in UTF-8. The space
  // after it also ends the hex escape in this literal.
  EXPECT_EQ(profile.processorInfo, "Intel\xC2\xAE Core");
  EXPECT_EQ(profile.soundCardInfo, "HDA Intel PCH");
  // The fake has no query for the audio devices, and both members stay empty.
  EXPECT_EQ(profile.defaultAudioDevice, "");
  EXPECT_EQ(profile.defaultCommDevice, "");
  EXPECT_EQ(profile.lastReboot, 1700000000123);
}

TEST_F(SystemProfileTest, AnonymisedHostName) {
  SystemProfile profile;
  // With an empty salt the digest is that of the name alone, written as 128 lower-case hex digits.
  provider.getSystemProfile(profile, true, "");
  EXPECT_TRUE(profile.anonymizedHostName);
  EXPECT_EQ(profile.hostName,
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");  // SHA-512("abc")
  // The salt goes directly before the name with no separator, so the hashed bytes are those of
  // "pepperfixture-host". The order matters: swapping the two would change the digests of machines
  // already reported.
  facts.host = u"fixture-host";
  provider.getSystemProfile(profile, true, "pepper");
  EXPECT_EQ(profile.hostName,
            "1012c6a5ca52efcb35743b5fc3b1b3a840b065c798a028e9bdc6b42674ae53ae"
            "8e68e231b9b9b7b986fa81383378629704803752f5998813ecc4aeb46428d849");  // SHA-512("pepperfixture-host")
}

// Values of failed queries are not taken; the record starts empty every time.
TEST_F(SystemProfileTest, FailedQueriesLeaveFieldsEmpty) {
  facts.ok = false;
  SystemProfile profile;
  // A leftover from an earlier use of the record; the provider has to clear it even though the
  // model query fails.
  profile.model = "stale";
  provider.getSystemProfile(profile, true, "salt");
  EXPECT_EQ(profile.model + profile.platform + profile.os + profile.osVer + profile.processorInfo +
                profile.soundCardInfo + profile.hostName,
            "");
  // The flag tells what was asked for, not whether a name was found. The missing name stays empty
  // and is not hashed, since a digest of the salt alone would look like a real host.
  EXPECT_TRUE(profile.anonymizedHostName);
  EXPECT_EQ(profile.lastReboot, 1700000000123);
  ClientProfile client;
  provider.getClientProfile(client);
  EXPECT_EQ(client.appVersion, "3.4");
}

TEST_F(SystemProfileTest, ClientProfile) {
  ScopedEnvironment environment;
  // The provider takes the locale from the environment, so it is fixed here; de_AT.UTF-8 becomes
  // de-AT.
  environment.Set("LC_ALL", "de_AT.UTF-8");
  ClientProfile client;
  provider.getClientProfile(client);
  EXPECT_EQ(client.appName, "Velmora Pivra");
  EXPECT_EQ(client.appVersion, "3.4.1207.0");
  EXPECT_EQ(client.displayVersion, "");
  EXPECT_EQ(client.permissionLevel, "User");
  EXPECT_EQ(client.locale, "de-AT");
  facts.administrator = true;
  // The same record is filled again, so the level has to be asked for anew and must replace the
  // earlier "User".
  provider.getClientProfile(client);
  EXPECT_EQ(client.permissionLevel, "Administrator");
}

// The program file's version comes from its version note; without a readable program file the
// default stands.
TEST(SystemInfoVersionTest, AppVersion) {
  ScopedEnvironment environment;
  environment.Set("VLM_EXECUTABLE_DIR", std::nullopt);
  std::string version;
  // With the folder variable unset the running program's own file is read, and the four numbers 7,
  // 1, 2, 3 come back joined with dots.
  EXPECT_TRUE(SystemInfo::getAppVersion(version));
  EXPECT_EQ(version, "7.1.2.3");
  environment.Set("VLM_EXECUTABLE_DIR", "/nonexistent-folder");
  SystemInfo::getAppVersion(version);
  EXPECT_EQ(version, "3.4");
  EXPECT_FALSE(SystemInfo::getDisplayVersion(version));
  EXPECT_EQ(version, "");
}

TEST(SystemProfileJsonTest, MembersFollowTheConfiguration) {
  SystemProfile system;
  system.hostName = "h";
  system.platform = "p";
  system.model = "m";
  system.os = "o";
  system.osVer = "v";
  system.processorInfo = "c";
  system.soundCardInfo = "s";
  system.lastReboot = 1700000000123;
  ClientProfile client{"Velmora Pivra", "3.4", "", "User", "en-US"};

  struct Case {
    int detailLevel;
    bool processorFlag;
    const char* system;
    const char* client;
  };
  // The processor text appears at level 1 or when its own flag is set; the reboot time and the
  // permission level appear at level 1 and are not brought in by the flag. Level 2 gives the same
  // as level 0, so a higher number does not mean more detail. Members come in alphabetical order,
  // as JsonCpp keeps an object's names sorted.
  const Case cases[] = {
      {0, false,
       R"({"anonymizedHostName":false,"defaultAudioDevice":"","defaultCommDevice":"","hostName":"h","model":"m","os":"o","osVer":"v","platform":"p","soundCardInfo":"s"})",
       R"({"appName":"Velmora Pivra","appVersion":"3.4","displayVersion":"","locale":"en-US"})"},
      {0, true,
       R"({"anonymizedHostName":false,"defaultAudioDevice":"","defaultCommDevice":"","hostName":"h","model":"m","os":"o","osVer":"v","platform":"p","processorInfo":"c","soundCardInfo":"s"})",
       R"({"appName":"Velmora Pivra","appVersion":"3.4","displayVersion":"","locale":"en-US"})"},
      {1, false,
       R"({"anonymizedHostName":false,"defaultAudioDevice":"","defaultCommDevice":"","hostName":"h","lastReboot":1700000000123,"model":"m","os":"o","osVer":"v","platform":"p","processorInfo":"c","soundCardInfo":"s"})",
       R"({"appName":"Velmora Pivra","appVersion":"3.4","displayVersion":"","locale":"en-US","permissionLevel":"User"})"},
      {2, false,
       R"({"anonymizedHostName":false,"defaultAudioDevice":"","defaultCommDevice":"","hostName":"h","model":"m","os":"o","osVer":"v","platform":"p","soundCardInfo":"s"})",
       R"({"appName":"Velmora Pivra","appVersion":"3.4","displayVersion":"","locale":"en-US"})"},
  };
  for (const Case& c : cases) {
    ProfileSettings settings;
    settings.detailLevel = c.detailLevel;
    settings.processorInfo = c.processorFlag;
    Json::Value systemJson(Json::objectValue), clientJson(Json::objectValue);
    SystemProfileToJson(systemJson, system, settings);
    ClientProfileToJson(clientJson, client, settings);
    // The line ends with exactly one line end. On failure the level and flag are printed side by
    // side, so "10" means level 1 without the flag.
    EXPECT_EQ(ToCompactJsonLine(systemJson), std::string(c.system) + "\n") << c.detailLevel << c.processorFlag;
    EXPECT_EQ(ToCompactJsonLine(clientJson), std::string(c.client) + "\n") << c.detailLevel << c.processorFlag;
  }
}

TEST(SystemProfileJsonTest, TextsAreEscaped) {
  Json::Value value(Json::objectValue);
  value["model"] = "A \"quoted\"\nname \xC3\xA9";
  EXPECT_EQ(ToCompactJsonLine(value), "{\"model\":\"A \\\"quoted\\\"\\nname \\u00e9\"}\n");
}

TEST(SystemProfileSettingsTest, FromTheConfiguration) {
  // Without a configuration the host name stays private and no detail is given.
  ProfileSettings none = ReadProfileSettings(nullptr);
  EXPECT_TRUE(none.anonymise);
  EXPECT_EQ(none.detailLevel, 0);
  EXPECT_FALSE(none.processorInfo);

  FakeConfigurationManager configuration;
  // The two flags and the level differ from the answers without a configuration checked above, so
  // a setting that was not copied would show.
  configuration.anonymise = false;
  configuration.salt = "pepper";
  configuration.detailLevel = 1;
  configuration.processorInfo = true;
  ProfileSettings settings = ReadProfileSettings(&configuration);
  EXPECT_FALSE(settings.anonymise);
  EXPECT_EQ(settings.salt, "pepper");
  EXPECT_EQ(settings.detailLevel, 1);
  EXPECT_TRUE(settings.processorInfo);
}

}  // namespace
}  // namespace Velmora
