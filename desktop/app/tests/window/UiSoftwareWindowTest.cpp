// The software settings in DeskConsole's window against the simulated runtime: softphone plug-ins
// switched off and on and the default softphone chosen, the software preferences of the settings
// pages and the soundscape theme, each checked in what the runtime recorded and in what the page
// shows.
#include <cstdio>
#include <filesystem>

#include "window/WindowFixture.h"

namespace DeskConsoleTesting {
namespace {

// The softphone plug-ins DeskConsole loads from its Plugins folder for these tests.
constexpr const char* kPlugins[] = {"libSwyxBridge.so", "libJabberBridge.so"};

class UiSoftwareWindowTest : public WindowTestBase {
 protected:
  void SetUp() override {
    WindowTestBase::SetUp();
    const std::filesystem::path plugins = folders.root + "/bin/Plugins";
    std::filesystem::create_directories(plugins);
    for (const char* name : kPlugins) {
      const std::string built = std::string(VLM_PROGRAM_FOLDER) + "/Plugins/" + name;
      ASSERT_TRUE(std::filesystem::exists(built)) << built << " is not built";
      std::filesystem::create_symlink(built, plugins / name);
    }
  }

  // trilloctl's reply line ("OK ..." or "ERROR ...") to one command of fixed words.
  static std::string CtlReply(const std::vector<std::string>& words) { return TrilloSim::Testing::Ctl().Run(words).line; }

  // The window with the runtime up, a device of `kind` attached (`extra` words follow), the
  // device selected and the settings pages set up with the software settings read.
  void StartWithDevice(const std::vector<std::string>& attach) {
    ASSERT_TRUE(StartWindow({"--language=en-US"}));
    ASSERT_TRUE(Eventually([] { return Ctl({"running"}) == 0; }));
    std::vector<std::string> command{"attach"};
    command.insert(command.end(), attach.begin(), attach.end());
    ASSERT_EQ(Ctl(command), 0);
    std::string last;
    ASSERT_TRUE(WaitForScript("const device = pageScripts.selectedDevice();"
                              "return !!device && $('#logLevel').length === 1 && !$('#logLevel').prop('disabled')"
                              " && $('#page-settingsSoftphonesLink .software-plugin-row').length > 0",
                              "true", &last))
        << last;
  }

  // Applies the pending changes with the Apply button of the page of `menuItem`.
  void Apply(const std::string& menuItem) {
    std::string last;
    ASSERT_TRUE(WaitForScript("return $('#page-" + menuItem + " .settings-buttons .settings-apply').prop('disabled')",
                              "false", &last))
        << last;
    ASSERT_NO_FATAL_FAILURE(Click("#page-" + menuItem + " .settings-buttons .settings-apply"));
  }

  bool PreferenceIs(const std::string& key, const std::string& value) {
    return Eventually([&] {
      return CtlReply({"prefs", key}).find("\"value\":\"" + value + "\"") != std::string::npos;
    });
  }
};

TEST_F(UiSoftwareWindowTest, SoftphonePluginsAndTheDefaultSoftphoneReachTheRuntime) {
  // A Linkra adapter: the one family that plays a greeting, and no link of its own to keep up.
  StartWithDevice({"bt", "pid=0xa401"});
  EXPECT_EQ(PageValue("return ['keepLinkUp', 'playGreeting'].map((k) => $('[data-software-row=' + k + ']')"
                      ".hasClass('hidden')).join()"),
            "true,false");
  OpenMenuPage("settingsSoftphonesLink");
  // The plug-ins the runtime loaded, by their display names, all switched on.
  EXPECT_EQ(PageValue("return $('.software-plugin-row[data-plugin-id=2900] .software-plugin-name').text().trim()"),
            "SwyxIt! Softphone");
  EXPECT_EQ(PageValue("return $('.software-plugin-check').map((i, box) => box.checked).get().every(Boolean)"),
            "true");
  EXPECT_EQ(PageValue("return $('#defaultSoftphone option').map((i, o) => o.value).get().sort().join(' ')"),
            "0 2900 3100 3900");

  ASSERT_EQ(Script("$('.software-plugin-check[data-plugin-id=2900]').prop('checked', false).trigger('change');"
                   "$('#defaultSoftphone').val('3100').trigger('change'); return 0;"),
            "ok 0");
  Screenshot("software-softphones");
  Apply("settingsSoftphonesLink");
  EXPECT_EQ(Ctl({"waitjournal", "plugin-enabled 2900 false", "10000"}), 0);
  EXPECT_TRUE(PreferenceIs("defaultSoftphone", "3100")) << CtlReply({"prefs", "defaultSoftphone"});
  // The page reads both back from the runtime.
  std::string last;
  EXPECT_TRUE(WaitForScript("return [TrilloAPI.plugins.getsoftphonelist(null, null, null, false)"
                            ".find((p) => p.id === 2900).enabled, $('.software-plugin-check[data-plugin-id=2900]')"
                            ".prop('checked'), $('#defaultSoftphone').val()]",
                            "[false,false,\"3100\"]", &last))
      << last;

  // And on again.
  ASSERT_EQ(Script("$('.software-plugin-check[data-plugin-id=2900]').prop('checked', true).trigger('change');"
                   " return 0;"),
            "ok 0");
  Apply("settingsSoftphonesLink");
  EXPECT_EQ(Ctl({"waitjournal", "plugin-enabled 2900 true", "10000"}), 0);
  EXPECT_TRUE(WaitForScript("return $('.software-plugin-check[data-plugin-id=2900]').prop('checked')", "true", &last))
      << last;
}

TEST_F(UiSoftwareWindowTest, SoftwarePreferencesAndTheSoundscapeThemeAreWritten) {
  StartWithDevice({"base"});
  OpenMenuPage("settingsGeneralLink");
  // Changes on five pages wait for one Apply.
  ASSERT_EQ(Script("$('#logLevel').val('medium').trigger('change');"
                   "$('#vpip').val('true').trigger('change');"
                   "$('#ringPCAndHS').val('true').trigger('change');"
                   "$('#lockHoldAgent').val('hold').trigger('change');"
                   "$('#mediaPlayerActionCallIncoming').val('DoNothing').trigger('change');"
                   "$('#defaultSoundscapeTheme').val('forest.flac').trigger('change');"
                   "$('#auvoraSoundscapingActivation').val('true').trigger('change');"
                   "return pageScripts.softwareSettings.hasChanges();"),
            "ok true");
  // The test folders start with the verbose log level; nothing is written before Apply.
  EXPECT_TRUE(PreferenceIs("logLevel", "verbose")) << CtlReply({"prefs", "logLevel"});
  EXPECT_EQ(PageValue("return $('#logLevel option:selected').text()"), "Medium");
  EXPECT_EQ(PageValue("return $('#logLevel option[value=low]').text()"), "Low \xe2\x80\xa2");
  std::string shown;
  EXPECT_TRUE(WaitForScript("$('#page-settingsGeneralLink .software-settings')[0].scrollIntoView();"
                            " return $('#page-settingsGeneralLink .settings-wait').is(':visible')",
                            "false", &shown))
      << shown;
  Screenshot("software-general");
  Apply("settingsGeneralLink");

  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"logLevel", "medium"},
           {"vpip", "true"},
           {"ringPCAndHS", "true"},
           {"lockHoldAgent", "hold"},
           {"mediaPlayerActionCallIncoming", "DoNothing"},
           {"mediaPlayerActionCallEnded", "DoNothing"},
           {"defaultSoundscapeTheme", "forest.flac"},
           {"auvoraSoundscapingActivation", "true"}}) {
    EXPECT_TRUE(PreferenceIs(key, value)) << key << ": " << CtlReply({"prefs", key});
  }
  // The new theme is downloaded; the theme list waits for the end of the download.
  std::string last;
  EXPECT_TRUE(WaitForScript("return TrilloAPI.updates.isAuvoraThemeDownloaded({theme: 'forest.flac'}, null, null,"
                            " false).result",
                            "\"true\"", &last))
      << last;
  EXPECT_TRUE(WaitForScript("return [$('#defaultSoundscapeTheme').prop('disabled'), $('#defaultSoundscapeTheme').val()]",
                            "[false,\"forest.flac\"]", &last))
      << last;
  EXPECT_EQ(PageValue("return pageScripts.softwareSettings.hasChanges()"), "false");

  // A preference changed elsewhere shows on the page.
  ASSERT_EQ(Ctl({"pref", "logLevel", "high"}), 0);
  EXPECT_TRUE(WaitForScript("return $('#logLevel').val()", "\"high\"", &last)) << last;

  // The soundscape page explains the themes in its dialog.
  ASSERT_NO_FATAL_FAILURE(Click("#settingsApplied .close-dialog"));
  EXPECT_NO_FATAL_FAILURE(WaitShown("#settingsApplied", false));
  OpenMenuPage("settingsAuvoraSoundscapingLink");
  ASSERT_EQ(Script("$('.software-learn-more').trigger('click'); return 0;"), "ok 0");
  EXPECT_TRUE(WaitForScript("const dialog = $('#auvoraSoundscapingMoreInfo');"
                            " return dialog.is(':visible') && dialog.css('opacity') === '1'",
                            "true", &last))
      << last;
  EXPECT_EQ(PageValue("return $('#page-settingsAuvoraSoundscapingLink .settings-apply').prop('disabled')"), "true");
  Screenshot("software-soundscape");
}

// A preference write the runtime refuses (here its user file cannot be saved: a folder stands in
// its place) is reported with the runtime's own words, and nothing says the settings were applied.
TEST_F(UiSoftwareWindowTest, ARefusedPreferenceWriteIsReportedNotCalledApplied) {
  StartWithDevice({"base"});
  OpenMenuPage("settingsGeneralLink");
  ASSERT_EQ(Script("$('#vpip').val('true').trigger('change'); return pageScripts.softwareSettings.hasChanges();"),
            "ok true");
  const std::string userFile = DataHome() + "/Velmora/TrilloUser.config";
  std::filesystem::remove(userFile);
  std::filesystem::create_directories(userFile + "/blocked");
  Apply("settingsGeneralLink");
  std::string last;
  EXPECT_TRUE(WaitForScript("return $('#errorDialog').is(':visible') && $('#errorDialogText').text()"
                            ".indexOf('the user configuration could not be saved') >= 0",
                            "true", &last))
      << last;
  EXPECT_EQ(PageValue("return $('#settingsApplied').is(':visible')"), "false");
  EXPECT_TRUE(PreferenceIs("vpip", "false")) << CtlReply({"prefs", "vpip"});
  Screenshot("software-write-refused");
}

}  // namespace
}  // namespace DeskConsoleTesting
