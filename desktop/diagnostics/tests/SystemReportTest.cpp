/*
 * Builds the diagnostics report as one text and compares it with the expected lines. SystemReport
 * is given a device manager, a session manager, a configuration manager and a request interface,
 * and a null for one of them shortens the section that needs it instead of failing. Its sections
 * can be asked for one by one, and compose() joins them: configuration files, plug-ins, devices,
 * profiles and plug-in state. The fixture supplies the folders and the machine tree, while fakes
 * record the requests and the references given back.
 */
#include "diagnostics/SystemReport.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "DiagnosticsTestSupport.h"
#include "platform/Text.h"

namespace Velmora {
namespace {

using Platform::ToUtf16;
using Platform::ToUtf8;
using namespace Testing;

// Common ground for the report tests. The locale is fixed because the client profile prints it and
// would otherwise follow the machine the tests run on.
class SystemReportTest : public ::testing::Test {
 protected:
  void SetUp() override { environment.environment.Set("LC_ALL", "en_US.UTF-8"); }

  // Parent of the Plugins and Devices folders that the report lists. It lies in the scratch
  // folder, so the expected texts are put together from it at run time.
  std::string Bin() const { return environment.scratch / "bin"; }

  DiagnosticsEnvironment environment;
};

// Without runtime objects, configuration files or plug-in folders each section is its headings;
// the profile comes from the fixture machine with the host name anonymised (no configuration:
// the records' defaults).
TEST_F(SystemReportTest, EmptyReportOnTheFixtureMachine) {
  SystemReport report(nullptr, nullptr, nullptr, nullptr);
  // Both directory lines appear although neither folder has been made. The profile lines have no
  // processorInfo, lastReboot or permissionLevel, because without a configuration the detail level
  // is 0.
  const std::string expected =
      "********************\n"
      "Default system configuration: \n"
      "********************\n"
      "********************\n"
      "User configuration: \n"
      "********************\n"
      "==================================================\n"
      "Installed plugin list: \n"
      "Directory " + Bin() + "/Plugins\n"
      "Directory " + Bin() + "/Devices\n"
      "==================================================\n"
      "Currently attached device info: \n"
      "==================================================\n"
      "System profile: \n"
      "{\"anonymizedHostName\":true,\"defaultAudioDevice\":\"\",\"defaultCommDevice\":\"\",\"hostName\":"
      "\"b5cd2c3c83064195bf41078497dbd7109d3836f6d81966099f865ccb4747d6d07a18647ea9365a89e310341ea4b28166365a8630af78e"
      "cd4f301e27e97c2781f\",\"model\":\"Nimbus Systems, Nimbus Book 14\",\"os\":\"Debian GNU/Linux 12 (bookworm)\","
      "\"osVer\":\"6.1.0-18-amd64\",\"platform\":\"x86_64-based PC\",\"soundCardInfo\":\"HDA Intel PCH\"}\n"
      "ClientProfile: \n"
      "{\"appName\":\"Velmora Pivra\",\"appVersion\":\"3.4\",\"displayVersion\":\"\",\"locale\":\"en-US\"}\n"
      "==================================================\n"
      "Plugin State: \n";
  EXPECT_EQ(ToUtf8(report.compose()), expected);
}

TEST(SystemReportSecretLineTest, Words) {
  // A word counts anywhere in the line and in upper or lower case, so "tokenless" is dropped as
  // well: losing a harmless line is accepted. "pass" alone is not one of the words, and an
  // ordinary address stays.
  const std::pair<const char*, bool> cases[] = {
      {"authToken=abc", true},          {"AUTHTOKEN=abc", true},      {"proxyPassword=x", true},
      {"db_passwd: x", true},           {"client_Secret=s", true},    {"refresh_token=t", true},
      {"ApiKey=1", true},               {"api_key=1", true},          {"PrivateKey=-----", true},
      {"<Credentials user=\"a\"/>", true}, {"server=https://example.test", false},
      {"tokenless", true},              {"pass=word", false},         {"a=1", false},
      {"    \"profileSalt\" : \"5f0c\",", true}, {"ProfileSALT=1", true},
      {"", false},
  };
  for (const auto& [line, secret] : cases) EXPECT_EQ(IsSecretConfigurationLine(line), secret) << line;
}

// Both configuration files are copied line by line, each without its secrets; other lines
// (also a Windows line end, or bytes that are not UTF-8) stay as they are.
TEST_F(SystemReportTest, ConfigurationWithoutSecrets) {
  // The last line has no line end in the file but gets one in the report; otherwise the next
  // heading would be glued to "mode=1".
  WriteFile(environment.DefaultConfig(), "server=https://updates.example.test\nproxyPassword=hunter2\nmode=1");
  WriteFile(environment.UserConfig(),
            "a=1\nauthToken=x\nb=2\r\nAPI_KEY=zzz\n  \"profileSalt\" : \"9c1e77\",\nlatin=\xE9t\xE9\n\nlast\n");
  SystemReport report(nullptr, nullptr, nullptr, nullptr);
  const std::u16string section = report.getConfigurationSection();
  // Dropped lines leave no gap or mark, while the empty line of the file is kept. The carriage
  // return after b=2 is gone. A byte that is not UTF-8 is carried as the lone surrogate 0xDC00
  // plus its value, so E9 becomes DCE9 and can be told apart from a real é.
  EXPECT_EQ(section, u"********************\n"
                     u"Default system configuration: \n"
                     u"********************\n"
                     u"server=https://updates.example.test\n"
                     u"mode=1\n"
                     u"********************\n"
                     u"User configuration: \n"
                     u"********************\n"
                     u"a=1\n"
                     u"b=2\n"
                     u"latin=\xDCE9t\xDCE9\n"
                     u"\n"
                     u"last\n");
}

TEST_F(SystemReportTest, InstalledPlugins) {
  const std::string plugins = Bin() + "/Plugins";
  // The subfolder must not show up in the list, which names files only.
  std::filesystem::create_directories(plugins + "/sub");
  // A library with a version note (this test program carries one) and a file without.
  std::filesystem::copy_file("/proc/self/exe", plugins + "/libSample.so");
  WriteFile(plugins + "/readme.txt", "text");
  SystemReport report(nullptr, nullptr, nullptr, nullptr);
  // The file system promises no order when a folder is read, so this text holds only if the
  // section sorts its files. A file without a version note keeps its line with nothing after
  // "version: ", and the Devices heading appears although that folder does not exist.
  EXPECT_EQ(ToUtf8(report.getInstalledPluginsSection()),
            "Installed plugin list: \n"
            "Directory " + plugins + "\n"
            "File libSample.so version: 7.1.2.3\n"
            "File readme.txt version: \n"
            "Directory " + Bin() + "/Devices\n");
}

// Three devices that lead the device section down different paths: the first has a battery and a
// stored settings reply, the second has neither and is the active one, and the third has no host
// command. The fakes point at one another by address, so they are members here and live as long as
// the test.
class SystemReportDevicesTest : public SystemReportTest {
 protected:
  void SetUp() override {
    // This override replaces the base version, so it has to call it or the locale would be left
    // unset.
    SystemReportTest::SetUp();
    first.path = u"/dev/hidraw1";
    first.productName = u"Corvin 100 Mono";
    first.manufacturer = u"Velmora";
    first.serial = u"SN1";
    first.productId = 0xA101;
    first.hostCommand = &batteryHostCommand;
    batteryHostCommand.versions = {{FirmwareVersion_Usb, u"0112"}, {FirmwareVersion_Bluetooth, u"0203"}};
    batteryHostCommand.hasBattery = true;
    batteryHostCommand.batteryStatus = 4;
    batteryHostCommand.batteryLife = 120;
    batteryHostCommand.batteryCharge = 1;
    batteryHostCommand.batteryLevel = 10;

    // The space is there to show that the path is percent-encoded when it goes into a request.
    second.path = u"/dev/hid raw2";
    second.productName = u"Sela 20 \u00e9";
    second.manufacturer = u"Velmora";
    second.productId = 0x1A2F;
    second.hostCommand = &plainHostCommand;
    plainHostCommand.versions = {{FirmwareVersion_Usb, u"0042"}};

    broken.path = u"/dev/hidraw3";
    broken.productName = u"Broken";
    broken.productId = 0;

    // The fake looks replies up by the complete request text, so the key holds the path in encoded
    // form, with %2F for each slash. The second device has no entry here.
    rest.replies[u"trilloapi/devices/getallsettings?path=%2Fdev%2Fhidraw1"] = u"{\"settings\":1}";
    rest.replies[u"trilloapi/plugins/getsoftphonelist"] = u"[{\"id\":1}]";
    devices.enumerator = &enumerator;
    sessions.active = &second;
  }

  FakeHostCommand batteryHostCommand;
  PlainHostCommand plainHostCommand;
  FakeDevice first, second, broken;
  FakeEnumerator enumerator{{&first, &second, &broken}};
  FakeDeviceManager devices;
  FakeSessionManager sessions;
  FakeRestApi rest;
};

// Two devices, the second active; the third's host command cannot be had, so its block ends
// after its active line. Only the product id is hexadecimal.
TEST_F(SystemReportDevicesTest, Devices) {
  SystemReport report(&devices, &sessions, nullptr, &rest);
  // The first device shows the stored reply under "Settings"; the second, for which none is
  // stored, shows "{}". The second also has no battery lines, and its missing serial leaves the
  // label standing alone. Product ids are lower-case hex without padding: 0xA101 gives 0xa101 and
  // 0 gives 0x0.
  EXPECT_EQ(report.getDevicesSection(), u"Currently attached device info: \n"
                                        u"Product Name: Corvin 100 Mono\n"
                                        u"Device Path: /dev/hidraw1\n"
                                        u"Manufacturer Name: Velmora\n"
                                        u"PID: 0xa101\n"
                                        u"Serial ID:SN1\n"
                                        u"Active: false\n"
                                        u"Usb Version: 0112\n"
                                        u"BT Version: 0203\n"
                                        u"Battery Info: life(120) status (4) charge (1)\n"
                                        u"Battery level: 10\n"
                                        u"Settings\n"
                                        u"{\"settings\":1}\n"
                                        u"Product Name: Sela 20 \u00e9\n"
                                        u"Device Path: /dev/hid raw2\n"
                                        u"Manufacturer Name: Velmora\n"
                                        u"PID: 0x1a2f\n"
                                        u"Serial ID:\n"
                                        u"Active: true\n"
                                        u"Usb Version: 0042\n"
                                        u"Settings\n"
                                        u"{}\n"
                                        u"Product Name: Broken\n"
                                        u"Device Path: /dev/hidraw3\n"
                                        u"Manufacturer Name: \n"
                                        u"PID: 0x0\n"
                                        u"Serial ID:\n"
                                        u"Active: false\n");
  // The device manager is asked for one USB vendor, so devices of other makers are not requested.
  EXPECT_EQ(devices.askedVendor, 0x1F4B);
  // Two requests for three devices: the block of the third ends before its settings are asked for.
  // The space in the second path is sent as %20.
  EXPECT_EQ(rest.uris, (std::vector<std::u16string>{u"trilloapi/devices/getallsettings?path=%2Fdev%2Fhidraw1",
                                                     u"trilloapi/devices/getallsettings?path=%2Fdev%2Fhid%20raw2"}));
  EXPECT_FALSE(rest.postDataSeen);
  // Every reference is given back: the active device was handed out twice.
  EXPECT_EQ(first.releases, 1);
  // One reference came from the enumerator and one from the session manager. A missing release
  // would leak the device, and one too many could free it while others still use it.
  EXPECT_EQ(second.releases, 2);
  EXPECT_EQ(broken.releases, 1);
  EXPECT_EQ(enumerator.releases, 1);
}

// Without a session manager no device counts as active. Without a request interface the "Settings"
// heading stays but no reply line follows, so the next device starts directly below it.
TEST_F(SystemReportDevicesTest, NoActiveDeviceNoRequestInterface) {
  SystemReport report(&devices, nullptr, nullptr, nullptr);
  const std::string section = ToUtf8(report.getDevicesSection());
  EXPECT_EQ(section.find("Active: true"), std::string::npos);
  EXPECT_NE(section.find("Battery level: 10\nSettings\nProduct Name: Sela"), std::string::npos);
}

TEST_F(SystemReportDevicesTest, NoDevices) {
  FakeEnumerator empty{{}};
  devices.enumerator = &empty;
  SystemReport report(&devices, &sessions, nullptr, &rest);
  EXPECT_EQ(report.getDevicesSection(), u"Currently attached device info: \n");
  // The enumerator has to be given back even when it held no devices.
  EXPECT_EQ(empty.releases, 1);
  devices.enumerator = nullptr;  // the runtime gives no enumerator
  // The same report object is used again, so the device manager has to be asked anew on each call.
  EXPECT_EQ(report.getDevicesSection(), u"Currently attached device info: \n");
}

TEST_F(SystemReportDevicesTest, WholeReport) {
  FakeConfigurationManager configuration;
  // Level 1 brings in the reboot time and the permission level checked below.
  configuration.detailLevel = 1;
  SystemReport report(&devices, &sessions, &configuration, &rest);
  const std::string text = ToUtf8(report.compose());
  std::size_t separators = 0;
  // The line ends on both sides make sure that a whole line of 50 signs is found. Moving on by one
  // character, not by the length of the match, lets the line end that closes one separator also
  // open the next.
  for (std::size_t at = text.find("\n" + std::string(50, '=') + "\n"); at != std::string::npos;
       at = text.find("\n" + std::string(50, '=') + "\n", at + 1)) {
    ++separators;
  }
  // Five sections need four separators between them, with none at the start or the end.
  EXPECT_EQ(separators, 4u);
  EXPECT_NE(text.find("\"hostName\":\"fixture-host\""), std::string::npos);
  EXPECT_NE(text.find("\"lastReboot\":1700000000000"), std::string::npos);
  // The value is left open because it depends on the account that runs the tests.
  EXPECT_NE(text.find("\"permissionLevel\":"), std::string::npos);
  const std::string ending = "Plugin State: \n[{\"id\":1}]\n";
  // The plug-in state comes last and ends with its reply line, with nothing after it.
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
}

// A runtime that fills the whole reply buffer without a terminator gives a cut reply, never a
// read past the buffer.
TEST_F(SystemReportDevicesTest, UnterminatedReply) {
  rest.fillWithoutEnd = true;
  SystemReport report(nullptr, nullptr, nullptr, &rest);
  const std::u16string section = report.getPluginStateSection();
  // 16383 characters of the reply are kept, followed by the report's own line end.
  EXPECT_EQ(section, u"Plugin State: \n" + std::u16string(16383, u'x') + u"\n");
}

}  // namespace
}  // namespace Velmora
