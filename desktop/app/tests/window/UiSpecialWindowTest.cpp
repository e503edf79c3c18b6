// The Special Mode Settings page in DeskConsole's window against the simulated runtime, with a
// DECT headset system whose profile has special settings: the read with its progress, the write
// with its progress, the settings archive the read needs first, and a write the device refuses.
// The runtime's steps are held (trilloctl pace 0) and moved on by hand (advance).
#include "window/WindowFixture.h"

namespace DeskConsoleTesting {
namespace {

// The special page's list of a setting, by its id.
std::string List(const std::string& id) { return SettingList(id, "#specialSettingsPage select"); }

class UiSpecialWindowTest : public WindowTestBase {
 protected:
  // The window with the headset system attached, its settings pages built, and the runtime's
  // long operations held.
  void StartWithDevice() {
    ASSERT_NO_FATAL_FAILURE(StartShell());
    ASSERT_EQ(Ctl({"attach", "base", "pid=0xA211"}), 0);
    std::string last;
    ASSERT_TRUE(WaitForScript("return $('#settingsSpecialLink').closest('li').hasClass('hidden') === false && "
                              "$('.special-static-list li').length > 0",
                              "true", &last))
        << last;
    ASSERT_EQ(Ctl({"pace", "0"}), 0);
    ASSERT_EQ(Ctl({"clearjournal"}), 0);
  }

  // A dialog shown and faded in, for a picture of it.
  void WaitOpen(const std::string& dialog) {
    WaitShown("#" + dialog);
    std::string last;
    ASSERT_TRUE(WaitForScript("return getComputedStyle($('#" + dialog + "')[0]).opacity", "\"1\"", &last)) << last;
  }

  bool InJournal(const std::string& text, int ms = 5000) {
    return Ctl({"waitjournal", text, std::to_string(ms)}) == 0;
  }

  // The special page, Continue, and Read: the read runs (held) with its progress dialog.
  void StartRead(const std::string& picture = "") {
    Click("#settingsSpecialLink");
    WaitShown("#specialSettingsPage");
    Click("#specialSettingsPage .special-continue-read");
    WaitOpen("readHCIsettings");
    if (!picture.empty()) Screenshot(picture);
    Click("#readHCIsettings .special-read");
    WaitShown("#progressHCI");
  }

  // The held read completes; its rows appear.
  void FinishRead() {
    ASSERT_EQ(Ctl({"advance", "5"}), 0);
    WaitShown("#progressHCI", false);
    std::string last;
    ASSERT_TRUE(WaitForScript("return " + List("vMuteAlertInternalParent3") + ".is(':visible')", "true", &last))
        << last;
  }

  void ApplyAndContinue(const std::string& picture = "") {
    Click("#specialSettingsPage .settings-buttons .settings-apply");
    WaitOpen("applyHCIsettings");
    if (!picture.empty()) Screenshot(picture);
    Click("#applyHCIsettings .special-continue");
  }
};

TEST_F(UiSpecialWindowTest, ReadAndWriteFollowTheRuntimeWithTheirProgress) {
  StartWithDevice();
  // The device's own value, set beside the pages, is what the read shows.
  ASSERT_EQ(Script("return TrilloAPI.devices.setsettings({ deviceid: pageScripts.selectedDevice().id, settings: "
                   "{ vMutePromptInternalParent: { value: 'on' } } }, null, null, false)"),
            "ok {\"shouldRestart\":false}");

  Click("#settingsSpecialLink");
  WaitShown("#specialSettingsPage");
  EXPECT_EQ(Script("return $('.special-static-list li').map((i, e) => e.textContent).get()"),
            "ok [\"Repeated mute prompt\",\"Mute prompt repeat\",\"Mute alert\",\"Reminder timing\"]");
  Screenshot("special-static-list");

  StartRead("special-read-dialog");
  EXPECT_TRUE(InJournal("hci-read"));
  EXPECT_EQ(PageValue("return $('#progressHCI .progress-hci-caption').text()"), "Reading settings from your device\u2026");
  // While the runtime holds the read, each progress reply moves the bar on.
  std::string last;
  EXPECT_TRUE(WaitForScript("return parseInt($('#progressHCI .progress-hci-percent').text(), 10) >= 10", "true", &last))
      << last;
  Screenshot("special-read-progress");
  FinishRead();
  EXPECT_EQ(PageValue("return " + List("vMutePromptInternalParent") + ".val()"), "on");
  EXPECT_EQ(PageValue("return " + List("vMuteAlertInternalParent3") + ".val()"), "off");
  EXPECT_EQ(PageValue("return $('.special-static').is(':visible')"), "false");
  Screenshot("special-rows");

  // A mute alert with a timer: its interval follows (the settings pages' rule) and both are written.
  ASSERT_EQ(Script(List("vMuteAlertInternalParent3") + ".val('timed').trigger('change'); return 0;"), "ok 0");
  ASSERT_EQ(PageValue("return $('#specialSettingsPage .settings-buttons .settings-apply').prop('disabled')"), "false");
  ApplyAndContinue("special-apply-dialog");
  WaitShown("#progressHCI");
  EXPECT_EQ(PageValue("return $('#progressHCI .progress-hci-caption').text()"), "Writing settings to your device\u2026");
  EXPECT_TRUE(InJournal("hci-write"));
  EXPECT_NE(DeviceSettingValue("vMuteAlertInternalParent3"), "timed");
  ASSERT_EQ(Ctl({"advance", "5"}), 0);
  WaitShown("#progressHCI", false);
  EXPECT_TRUE(InJournal("vMuteAlertInternalParent3 timed"));
  EXPECT_EQ(DeviceSettingValue("vMuteAlertInternalParent3"), "timed");
  EXPECT_EQ(DeviceSettingValue("vMuteAlertInternalValue3"), "15");
  // Back to the About page; the special page starts with its list again.
  WaitShown("#page-aboutLink");
  EXPECT_EQ(PageValue("return $('#specialSettingsPage .special-static').hasClass('hidden')"), "false");
  EXPECT_EQ(PageValue("return $('#specialSettingsPage select').length"), "0");
  EXPECT_EQ(PageValue("return $('.settings-apply:enabled').length"), "0");
}

TEST_F(UiSpecialWindowTest, ArchiveIsDownloadedFirstAndARefusedWriteShowsItsError) {
  StartWithDevice();
  ASSERT_EQ(Ctl({"property", "-", "hciarchive", "false"}), 0);
  StartRead();
  ASSERT_TRUE(InJournal("hci-read"));
  ASSERT_EQ(Ctl({"clearjournal"}), 0);
  ASSERT_EQ(Ctl({"advance", "5"}), 0);
  // The device lacks its settings archive: the page downloads it as the runtime offers it.
  std::string last;
  EXPECT_TRUE(WaitForScript("return $('#progressHCI .progress-hci-caption').text()", "\"Downloading settings\u2026\"",
                            &last))
      << last;
  EXPECT_TRUE(InJournal("update-start SET-A2111"));
  ASSERT_EQ(Ctl({"advance", "2"}), 0);
  EXPECT_TRUE(WaitForScript("return $('#progressHCI .progress-hci-percent').text()", "\"50 %\"", &last)) << last;
  Screenshot("special-archive-download");
  ASSERT_EQ(Ctl({"advance", "2"}), 0);
  // With the archive there, the page reads again.
  EXPECT_TRUE(InJournal("hci-read"));
  FinishRead();

  // The administrator locks a setting the user has changed: the device refuses the write.
  ASSERT_EQ(Script(List("vMutePromptInternalParent") + ".val('on').trigger('change'); return 0;"), "ok 0");
  ASSERT_EQ(Ctl({"settingstate", "-", "vMutePromptInternalParent", "locked", "on"}), 0);
  ASSERT_EQ(Ctl({"clearjournal"}), 0);
  ApplyAndContinue();
  WaitOpen("errorDialog");
  EXPECT_EQ(PageValue("return $('#errorDialogTitle').text()"), "Writing the settings failed");
  EXPECT_EQ(PageValue("return $('#errorDialogText').text().indexOf('Please reconnect your device and try again.')"),
            "0");
  Screenshot("special-write-failed");
  EXPECT_FALSE(InJournal("hci-write", 500));
  EXPECT_EQ(DeviceSettingValue("vMutePromptInternalParent"), "off");
  WaitShown("#progressHCI", false);
  EXPECT_EQ(PageValue("return $('#specialSettingsPage .special-static').hasClass('hidden')"), "false");
}

}  // namespace
}  // namespace DeskConsoleTesting
