// The settings pages in DeskConsole's window against the simulated runtime, with a DECT headset
// system attached: a ringtone applied reaches the device, the wearing sensor switched off
// disables the settings that depend on it, a setting the administrator locked cannot be changed,
// and Restore Defaults brings the device's defaults back.
#include "window/WindowFixture.h"

namespace DeskConsoleTesting {
namespace {

class UiSettingsWindowTest : public WindowTestBase {
 protected:
  // The window with a headset system attached and its settings read into the pages.
  void StartWithDevice() {
    ASSERT_NO_FATAL_FAILURE(StartShell());
    ASSERT_EQ(Ctl({"attach", "base", "pid=0xA201"}), 0);
    std::string last;
    const std::string ringtone = SettingList("ringToneVoip");
    ASSERT_TRUE(WaitForScript("return " + ringtone + ".length > 0 && " + ringtone + ".prop('disabled') === false",
                              "true", &last))
        << last;
  }

  // Chooses a value as the user does and presses the page's Apply.
  void ChooseAndApply(const std::string& menuId, const std::string& id, const std::string& value) {
    ASSERT_EQ(Script(SettingList(id) + ".val('" + value + "').trigger('change'); return 0;"), "ok 0");
    ASSERT_NO_FATAL_FAILURE(Click("#page-" + menuId + " .settings-buttons .settings-apply"));
    ASSERT_NO_FATAL_FAILURE(WaitShown("#settingsApplied"));
    ASSERT_NO_FATAL_FAILURE(Click("#settingsApplied .settings-dialog-ok"));
    ASSERT_NO_FATAL_FAILURE(WaitShown("#settingsApplied", false));
  }
};

TEST_F(UiSettingsWindowTest, RingtoneReachesTheDeviceAndTheWearingSensorRulesItsSettings) {
  ASSERT_NO_FATAL_FAILURE(StartWithDevice());
  // The pages name the headset of the system (the label follows the device list, which may come
  // after the settings).
  std::string last;
  EXPECT_TRUE(WaitForScript("return $('#deviceLabel-2').text()", "\"Kiro 12\"", &last)) << last;

  ASSERT_NO_FATAL_FAILURE(OpenMenuPage("settingsRingtonesLink"));
  Screenshot("settings-ringtones");
  ASSERT_NO_FATAL_FAILURE(ChooseAndApply("settingsRingtonesLink", "ringToneVoip", "sound2"));
  EXPECT_EQ(DeviceSettingValue("ringToneVoip"), "sound2");
  EXPECT_TRUE(WaitForScript("return " + SettingList("ringToneVoip") + ".val()", "\"sound2\"", &last)) << last;
  EXPECT_EQ(PageValue("return $('.settings-apply:enabled').length"), "0");

  ASSERT_NO_FATAL_FAILURE(OpenMenuPage("settingsSensorsLink"));
  ASSERT_EQ(PageValue("return " + SettingList("wearingStateSensorEnabled") + ".val()"), "true");
  ASSERT_EQ(Script(SettingList("wearingStateSensorEnabled") + ".val('false').trigger('change'); return 0;"), "ok 0");
  EXPECT_EQ(Script("return [" + SettingList("autoAnswerOnDon") + ".val(), " + SettingList("autoAnswerOnDon") +
                   ".prop('disabled'), " + SettingList("autoMuteCall") + ".val(), " + SettingList("autoMuteCall") +
                   ".prop('disabled')]"),
            "ok [\"false\",true,\"false\",true]");
  Screenshot("settings-sensors-off");
  ASSERT_NO_FATAL_FAILURE(Click("#page-settingsSensorsLink .settings-buttons .settings-apply"));
  EXPECT_TRUE(Eventually([&] { return DeviceSettingValue("wearingStateSensorEnabled") == "false"; }));
  // After the fresh read the dependent settings stay off and disabled.
  EXPECT_TRUE(WaitForScript("return $('.settings-wait').is(':visible') === false && " + SettingList("autoAnswerOnDon") +
                                ".prop('disabled')",
                            "true", &last))
      << last;
}

TEST_F(UiSettingsWindowTest, LockedSettingCannotBeChangedAndDefaultsComeBack) {
  ASSERT_NO_FATAL_FAILURE(StartWithDevice());
  ASSERT_NO_FATAL_FAILURE(OpenMenuPage("settingsGeneralLink"));
  Screenshot("settings-general");
  ASSERT_NO_FATAL_FAILURE(OpenMenuPage("settingsRingtonesLink"));
  ASSERT_EQ(Ctl({"settingstate", "-", "ringToneVoip", "locked", "on"}), 0);
  std::string last;
  const std::string note = SettingList("ringToneVoip") + ".closest('.settings-row').find('.setting-locked-note')";
  EXPECT_TRUE(WaitForScript("return [" + SettingList("ringToneVoip") + ".prop('disabled'), " + note +
                                ".is(':visible'), " + note + ".text()]",
                            "[true,true,\"This setting is managed by your administrator.\"]", &last))
      << last;
  Screenshot("settings-locked");
  // The volume beside it is not locked.
  EXPECT_EQ(PageValue("return " + SettingList("ringToneVolumeVoip") + ".prop('disabled')"), "false");

  // Another setting changed, then the defaults restored: the device and the page show the default.
  const std::string before = DeviceSettingValue("systemToneVolume");
  const std::string other = before == "low" ? "off" : "low";
  ASSERT_NO_FATAL_FAILURE(ChooseAndApply("settingsRingtonesLink", "systemToneVolume", other));
  ASSERT_EQ(DeviceSettingValue("systemToneVolume"), other);
  ASSERT_NO_FATAL_FAILURE(Click("#restoreDefaultsLink"));
  ASSERT_NO_FATAL_FAILURE(WaitShown("#dialog_restore_defaults"));
  ASSERT_NO_FATAL_FAILURE(Click("#restoreDefaultsDialogOk"));
  ASSERT_TRUE(WaitForScript("return $('#settingsAppliedRestored').is(':visible') && "
                            "$('#settingsAppliedRestored .settings-dialog-ok').prop('disabled') === false",
                            "true", &last))
      << last;
  Screenshot("settings-restored");
  EXPECT_EQ(DeviceSettingValue("systemToneVolume"), before);
  EXPECT_EQ(PageValue("return " + SettingList("systemToneVolume") + ".val()"), before);
  // A locked setting is left as it is by the restore, and still cannot be changed.
  EXPECT_EQ(PageValue("return " + SettingList("ringToneVoip") + ".prop('disabled')"), "true");
}

}  // namespace
}  // namespace DeskConsoleTesting
