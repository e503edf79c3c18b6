// The settings pages in DeskConsole's window against the simulated runtime, with a DECT headset
// system attached: a ringtone applied reaches the device, the wearing sensor switched off
// disables the settings that depend on it, a setting the administrator locked cannot be changed,
// and Restore Defaults brings the device's defaults back.
#include "window/WindowFixture.h"

namespace DeskConsoleTesting {
namespace {

// The page's list of a device setting, by its id.
std::string List(const std::string& id) {
  return "$('select.device-setting').filter((i, e) => e.getAttribute('settingid') === '" + id + "')";
}

class UiSettingsWindowTest : public WindowTestBase {
 protected:
  // The window with a headset system attached and its settings read into the pages.
  void StartWithDevice() {
    ASSERT_TRUE(StartWindow({"--language=en-US"}));
    std::string last;
    ASSERT_TRUE(WaitForScript("return $('#topbar').is(':visible')", "true", &last)) << last;
    ASSERT_EQ(Ctl({"attach", "base", "pid=0xA201"}), 0);
    ASSERT_TRUE(WaitForScript("return " + List("ringToneVoip") + ".length > 0 && " + List("ringToneVoip") +
                                  ".prop('disabled') === false",
                              "true", &last))
        << last;
  }

  // Opens a settings page from its menu item.
  void Open(const std::string& menuId) {
    ASSERT_EQ(Script("$('#" + menuId + "').trigger('click'); return 0;"), "ok 0");
    std::string last;
    ASSERT_TRUE(WaitForScript("return $('#page-" + menuId + "').is(':visible')", "true", &last)) << last;
  }

  // The runtime's own value of a device setting, asked by the page without the pages' state.
  std::string DeviceValue(const std::string& id) {
    return PageValue("return TrilloAPI.devices.getsettingbyid({ id: pageScripts.selectedDevice().id, setID: '" + id +
                     "' }, null, null, false).setting.value");
  }

  // Chooses a value as the user does and presses the page's Apply.
  void ChooseAndApply(const std::string& menuId, const std::string& id, const std::string& value) {
    ASSERT_EQ(Script(List(id) + ".val('" + value + "').trigger('change'); return 0;"), "ok 0");
    ASSERT_EQ(Script("$('#page-" + menuId + " .settings-buttons .settings-apply').trigger('click'); return 0;"),
              "ok 0");
    std::string last;
    ASSERT_TRUE(WaitForScript("return $('#settingsApplied').is(':visible')", "true", &last)) << last;
    ASSERT_EQ(Script("$('#settingsApplied .settings-dialog-ok').trigger('click'); return 0;"), "ok 0");
    ASSERT_TRUE(WaitForScript("return $('#settingsApplied').is(':visible')", "false", &last)) << last;
  }
};

TEST_F(UiSettingsWindowTest, RingtoneReachesTheDeviceAndTheWearingSensorRulesItsSettings) {
  ASSERT_NO_FATAL_FAILURE(StartWithDevice());
  // The pages name the headset of the system.
  EXPECT_EQ(PageValue("return $('#deviceLabel-2').text()"), "Kiro 428");

  ASSERT_NO_FATAL_FAILURE(Open("settingsRingtonesLink"));
  Screenshot("settings-ringtones");
  ASSERT_NO_FATAL_FAILURE(ChooseAndApply("settingsRingtonesLink", "ringToneVoip", "sound2"));
  EXPECT_EQ(DeviceValue("ringToneVoip"), "sound2");
  std::string last;
  EXPECT_TRUE(WaitForScript("return " + List("ringToneVoip") + ".val()", "\"sound2\"", &last)) << last;
  EXPECT_EQ(PageValue("return $('.settings-apply:enabled').length"), "0");

  ASSERT_NO_FATAL_FAILURE(Open("settingsSensorsLink"));
  ASSERT_EQ(PageValue("return " + List("wearingStateSensorEnabled") + ".val()"), "true");
  ASSERT_EQ(Script(List("wearingStateSensorEnabled") + ".val('false').trigger('change'); return 0;"), "ok 0");
  EXPECT_EQ(Script("return [" + List("autoAnswerOnDon") + ".val(), " + List("autoAnswerOnDon") + ".prop('disabled'), " +
                   List("autoMuteCall") + ".val(), " + List("autoMuteCall") + ".prop('disabled')]"),
            "ok [\"false\",true,\"false\",true]");
  Screenshot("settings-sensors-off");
  ASSERT_EQ(Script("$('#page-settingsSensorsLink .settings-buttons .settings-apply').trigger('click'); return 0;"),
            "ok 0");
  EXPECT_TRUE(Eventually([&] { return DeviceValue("wearingStateSensorEnabled") == "false"; }));
  // After the fresh read the dependent settings stay off and disabled.
  EXPECT_TRUE(WaitForScript("return $('.settings-wait').is(':visible') === false && " + List("autoAnswerOnDon") +
                                ".prop('disabled')",
                            "true", &last))
      << last;
}

TEST_F(UiSettingsWindowTest, LockedSettingCannotBeChangedAndDefaultsComeBack) {
  ASSERT_NO_FATAL_FAILURE(StartWithDevice());
  ASSERT_NO_FATAL_FAILURE(Open("settingsGeneralLink"));
  Screenshot("settings-general");
  ASSERT_NO_FATAL_FAILURE(Open("settingsRingtonesLink"));
  ASSERT_EQ(Ctl({"settingstate", "-", "ringToneVoip", "locked", "on"}), 0);
  std::string last;
  EXPECT_TRUE(WaitForScript("return [" + List("ringToneVoip") + ".prop('disabled'), " + List("ringToneVoip") +
                                ".closest('.settings-row').find('.setting-locked-note').is(':visible'), " +
                                List("ringToneVoip") + ".closest('.settings-row').find('.setting-locked-note').text()]",
                            "[true,true,\"This setting is managed by your administrator.\"]", &last))
      << last;
  Screenshot("settings-locked");
  // The volume beside it is not locked.
  EXPECT_EQ(PageValue("return " + List("ringToneVolumeVoip") + ".prop('disabled')"), "false");

  // Another setting changed, then the defaults restored: the device and the page show the default.
  const std::string before = DeviceValue("systemToneVolume");
  const std::string other = before == "low" ? "off" : "low";
  ASSERT_NO_FATAL_FAILURE(ChooseAndApply("settingsRingtonesLink", "systemToneVolume", other));
  ASSERT_EQ(DeviceValue("systemToneVolume"), other);
  ASSERT_EQ(Script("$('#restoreDefaultsLink').trigger('click'); return 0;"), "ok 0");
  ASSERT_TRUE(WaitForScript("return $('#dialog_restore_defaults').is(':visible')", "true", &last)) << last;
  ASSERT_EQ(Script("$('#restoreDefaultsDialogOk').trigger('click'); return 0;"), "ok 0");
  ASSERT_TRUE(WaitForScript("return $('#settingsAppliedRestored').is(':visible') && "
                            "$('#settingsAppliedRestored .settings-dialog-ok').prop('disabled') === false",
                            "true", &last))
      << last;
  Screenshot("settings-restored");
  EXPECT_EQ(DeviceValue("systemToneVolume"), before);
  EXPECT_EQ(PageValue("return " + List("systemToneVolume") + ".val()"), before);
  // A locked setting is left as it is by the restore, and still cannot be changed.
  EXPECT_EQ(PageValue("return " + List("ringToneVoip") + ".prop('disabled')"), "true");
}

}  // namespace
}  // namespace DeskConsoleTesting
