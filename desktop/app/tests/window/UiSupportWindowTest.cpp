// The Support page in DeskConsole's window against the simulated runtime: the log archive made
// through "collectlog" with the page's controls following the log maker, the troubleshooting mode
// written to the runtime's preferences, and the managed mode's connection status and environment
// test.
#include <cstdint>
#include <filesystem>
#include <set>

#include "window/WindowFixture.h"

namespace DeskConsoleTesting {
namespace {

// The entry names and uncompressed sizes of a zip file, from its central directory; empty when
// the file is no zip.
std::vector<std::pair<std::string, std::uint32_t>> ZipEntries(const std::string& path) {
  const std::string zip = ReadFile(path);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(zip[at]) |
                                      static_cast<unsigned char>(zip[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > zip.size()) return entries;
  std::size_t at = u32(end + 16);
  for (std::uint32_t count = u16(end + 10); count > 0; --count) {
    if (at + 46 > zip.size() || zip.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) return {};
    const std::size_t nameLength = u16(at + 28);
    entries.emplace_back(zip.substr(at + 46, nameLength), u32(at + 24));
    at += 46 + nameLength + u16(at + 30) + u16(at + 32);
  }
  return entries;
}

class UiSupportWindowTest : public WindowTestBase {
 protected:
  // The window with the shell started and the Support page opened from its menu item.
  void OpenSupportPage() {
    ASSERT_NO_FATAL_FAILURE(StartShell());
    // The shell shows the About page once it has listed the devices; the Support item after that.
    ASSERT_NO_FATAL_FAILURE(WaitShown("#page-aboutLink"));
    std::string last;
    ASSERT_TRUE(WaitForScript("if (!$('#page-supportLink').is(':visible')) $('#supportLink').trigger('click');"
                              "return $('#page-supportLink').is(':visible')",
                              "true", &last))
        << last;
  }
};

TEST_F(UiSupportWindowTest, SavesTheLogArchiveWhileItsControlsFollowTheLogMaker) {
  OpenSupportPage();
  // What the controls look like when the page hears the log maker start and end (observers run
  // in the order they were registered: the page's own first).
  ASSERT_EQ(Script("window.logControls = [];"
                   "const look = (when) => window.logControls.push(when + ' ' + ['#supportLogBasic', '#supportLogFull',"
                   "  '#supportSaveLog'].map((c) => $(c).prop('disabled')).join(',') + ' text '"
                   "  + !$('#supportSaveLog .support-button-text').hasClass('hidden'));"
                   "EngineAPI.registerCommand('logMakerStarted', () => look('started'));"
                   "EngineAPI.registerCommand('logMakerEnded', () => look('ended'));"
                   "return 0;"),
            "ok 0");
  EXPECT_EQ(PageValue("return $('#createLogfileSaveAs').text()"), "Save as");

  const std::string archive = folders.root + "/chosen/support logs.zip";
  std::filesystem::create_directories(folders.root + "/chosen");
  AnswerNextFileDialog(archive);
  ASSERT_EQ(Script("$('#supportLogFull').prop('checked', true); $('#supportSaveLog').trigger('click'); return 0;"),
            "ok 0");
  std::string last;
  EXPECT_TRUE(WaitForScript("return window.logControls",
                            "[\"started true,true,true text false\",\"ended false,false,false text true\"]", &last))
      << last;

  // The full collection: the report and the USB snapshot written for it, and the runtime's log.
  std::set<std::string> names;
  std::uint32_t reportSize = 0;
  for (const auto& [name, size] : ZipEntries(archive)) {
    names.insert(name);
    if (name == "FullSystemInfo.txt") reportSize = size;
  }
  EXPECT_EQ(names.count("FullSystemInfo.txt"), 1u);
  EXPECT_EQ(names.count("UsbTopology.txt"), 1u);
  EXPECT_EQ(names.count("Trillo.log"), 1u);
  EXPECT_GT(reportSize, 0u);
  EXPECT_TRUE(WaitForLog("LogMakerEnded callback"));

  // Again, basic: the short list of the runtime's logs, in its order.
  const std::string basic = folders.root + "/chosen/basic.zip";
  AnswerNextFileDialog(basic);
  ASSERT_EQ(Script("$('#supportLogBasic').prop('checked', true); $('#supportSaveLog').trigger('click'); return 0;"),
            "ok 0");
  EXPECT_TRUE(WaitForScript("return window.logControls.length", "4", &last)) << last;
  std::vector<std::string> basicNames;
  for (const auto& entry : ZipEntries(basic)) basicNames.push_back(entry.first);
  EXPECT_EQ(basicNames, (std::vector<std::string>{"FullSystemInfo.txt", "Trillo.log", "VLMCirrex.log",
                                                  "DeviceManager.log", "DFUManager.log", "SessionManager.log"}));
  Script("document.getElementById('supportLogSection').scrollIntoView(); return 0;");
  Screenshot("support-log");
}

TEST_F(UiSupportWindowTest, TroubleshootingModeIsWrittenToThePreferencesFromItsDialog) {
  OpenSupportPage();
  std::string last;
  ASSERT_TRUE(WaitForScript("return $('#callControl').val()", "\"true\"", &last)) << last;
  ASSERT_EQ(Script("$('#callControl').val('false').trigger('change'); return 0;"), "ok 0");
  ASSERT_TRUE(WaitForScript("return $('#troubleshootOnOff').is(':visible') && $('#troubleshootingModeDialogON')"
                            ".is(':visible')",
                            "true", &last))
      << last;
  // The dialog fades in.
  EXPECT_TRUE(WaitForScript("return getComputedStyle(document.getElementById('troubleshootOnOff')).opacity", "\"1\"",
                            &last))
      << last;
  Screenshot("support-troubleshoot-dialog");
  ASSERT_EQ(Script("$('#supportTroubleshootEnable').trigger('click'); return 0;"), "ok 0");
  EXPECT_TRUE(WaitForScript("return $('#troubleshootIndicator').is(':visible')", "true", &last)) << last;
  // The runtime keeps the choice: its user file says so, and the page reads it back.
  EXPECT_TRUE(Eventually([&] {
    const std::string config = ReadFile(DataHome() + "/Velmora/TrilloUser.config");
    const auto at = config.find("\"callControl\"");
    if (at == std::string::npos) return false;
    const auto value = config.find('"', config.find(':', at));
    return value != std::string::npos && config.compare(value, 7, "\"false\"") == 0;
  })) << ReadFile(DataHome() + "/Velmora/TrilloUser.config");
  EXPECT_TRUE(WaitForScript("return TrilloAPI.configuration.getuserpreferences(null, null, null, false)"
                            ".preferences.callControl.value",
                            "\"false\"", &last))
      << last;
  EXPECT_EQ(PageValue("return $('#callControl').val()"), "false");
}

TEST_F(UiSupportWindowTest, BrowseAndRecoveryFollowTheRuntimesAnswersForTheShownDevice) {
  OpenSupportPage();
  ASSERT_EQ(Ctl({"attach", "usb"}), 0);
  std::string last;
  // The About page shows the device; opening the Support page offers Browse for it.
  ASSERT_TRUE(WaitForScript("const shown = pageScripts.state.deviceOnAboutPage; return !!shown && !!shown.pid", "true",
                            &last))
      << last;
  EXPECT_TRUE(WaitForScript("$('#supportLink').trigger('click'); return $('#browseBtn').prop('disabled')", "false",
                            &last))
      << last;
  // Locked centrally: not even for a device that allows updates.
  ASSERT_EQ(Ctl({"config", "localDfuLocked", "true"}), 0);
  EXPECT_TRUE(WaitForScript("$('#supportLink').trigger('click'); return $('#browseBtn').prop('disabled')", "true",
                            &last))
      << last;

  // Recovery by product id: the attached device's id is known and available; another is not.
  const std::string pid = PageValue("return pageScripts.state.deviceOnAboutPage.pid.replace(/^0x/, '').padStart(4, '0')");
  ASSERT_EQ(pid.size(), 4u) << pid;
  const std::string enter = "$('#supportProductId').trigger('click').val('" + pid +
                            "').trigger('keyup'); $('#supportProductIdButton').trigger('click'); return 0;";
  ASSERT_EQ(Script(enter), "ok 0");
  EXPECT_TRUE(WaitForScript("return $('#productIDConfirmed').is(':visible') && $('#supportProductId').val() === ''",
                            "true", &last))
      << last;
  ASSERT_EQ(Script("$('#productIDConfirmed .close-dialog').trigger('click'); return 0;"), "ok 0");
  ASSERT_TRUE(WaitForScript("return $('.reveal-modal:visible').length", "0", &last)) << last;
  ASSERT_EQ(Script("$('#supportProductId').val('zz99').trigger('keyup'); $('#supportProductIdButton').trigger('click');"
                   " return 0;"),
            "ok 0");
  EXPECT_TRUE(WaitForScript("return $('#unknownProductID').is(':visible')", "true", &last)) << last;
}

TEST_F(UiSupportWindowTest, ManagedModeShowsTheServerAsTextAndRunsTheEnvironmentTest) {
  // An administrator's address that looks like markup must stay text.
  TestFolders::WriteUserConfig(DataHome(), "\"clientMode\": \"pro\", \"tenantId\": \"\", "
                                           "\"serverUrl\": \"https://mgmt.example/<b id=bold>x</b>\"");
  OpenSupportPage();
  std::string last;
  EXPECT_TRUE(WaitForScript("return $('#supportAuthUrl').text()", "\"https://mgmt.example/<b id=bold>x</b>\"", &last))
      << last;
  EXPECT_EQ(PageValue("return document.getElementById('bold') === null"), "true");
  EXPECT_EQ(PageValue("return $('#supportClientMode').text() + '|' + $('#supportTenantId').text()"),
            "Managed|Not available");
  EXPECT_EQ(PageValue("return $('.support-share-row').is(':visible')"), "false");

  ASSERT_TRUE(WaitForScript("return $('#supportRunTest').prop('disabled')", "false", &last)) << last;
  ASSERT_EQ(Script("$('#supportRunTest').trigger('click'); return $('#supportRunTest').prop('disabled');"),
            "ok true");
  // The runtime's test ends after a few steps; the page shows its verdict with the time.
  EXPECT_TRUE(WaitForScript("return $('#supportTestProgress').is(':visible') + ' ' + $('#supportTestText').text()",
                            "\"false No problems found.\"", &last))
      << last;
  EXPECT_EQ(PageValue("return $('#supportExportResults').prop('disabled')"), "false");
  EXPECT_EQ(PageValue("return /^\\d\\d-\\d\\d-\\d{4} \\| \\d{1,2}:\\d\\d (am|pm)$/.test($('#supportTestTime').text())"),
            "true");
  Script("document.getElementById('supportConnectionSection').scrollIntoView(); return 0;");
  Screenshot("support-environment-test");

  // "Export results": the runtime's results file lands where the user chose to save it.
  const std::string chosen = folders.root + "/chosen/environment test.csv";
  std::filesystem::create_directories(folders.root + "/chosen");
  AnswerNextFileDialog(chosen);
  ASSERT_EQ(Script("$('#supportExportResults').trigger('click'); return 0;"), "ok 0");
  EXPECT_TRUE(Eventually([&] { return ReadFile(chosen).rfind("Test,Result\r\nServer connection,Passed", 0) == 0; }))
      << ReadFile(chosen);
}

}  // namespace
}  // namespace DeskConsoleTesting
