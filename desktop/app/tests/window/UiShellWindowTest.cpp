// The page shell in DeskConsole's window against the simulated runtime: the no-device state, the
// device drop-down and the About page of attached headsets (name, product id, battery, firmware),
// the primary-device choice, device names shown as the text they are, and the pages in the
// language DeskConsole names, also after the page is loaded again.
#include "tray/MenuCommands.h"
#include "window/WindowFixture.h"

namespace DeskConsoleTesting {
namespace {

constexpr const char kMarkupName[] = "<img src=x onerror=alert(1)>";

class UiShellWindowTest : public WindowTestBase {
 protected:
  // Waits until the About page shows the device with that name.
  void WaitForAbout(const std::string& name) {
    std::string last;
    ASSERT_TRUE(WaitForScript("return $('#page-aboutLink').is(':visible') && "
                              "$('#page-aboutLink .about-device-name').first().text()",
                              "\"" + name + "\"", &last))
        << last;
  }
};

TEST_F(UiShellWindowTest, DeviceListAndAboutPageOfSimulatedHeadsets) {
  StartShell("en-US");
  EXPECT_EQ(PageValue("return $('#selectedDevice .device-name').text()"), "No device selected");
  EXPECT_EQ(PageValue("return $('#page-aboutLink .nodata-page').is(':visible')"), "true");
  EXPECT_EQ(PageValue("return $('#aboutLink').text()"), "About");
  Screenshot("shell-no-device");

  // A headset whose user gave it a name that looks like markup.
  // The serial comes with the device: the page reads it with the device list.
  ASSERT_EQ(Ctl({"attach", "usb", "path=/sim/one", "serial=SN-1001"}), 0);
  ASSERT_EQ(Ctl({"name", "/sim/one", kMarkupName}), 0);
  ASSERT_EQ(Ctl({"firmware", "/sim/one", "usb", "1.23"}), 0);
  ASSERT_EQ(Ctl({"battery", "/sim/one", "3", "talktime=125"}), 0);
  WaitForAbout(kMarkupName);
  EXPECT_EQ(PageValue("return $('#selectedDevice .device-name').text()"), kMarkupName);
  EXPECT_EQ(PageValue("return $('img[src=\"x\"]').length"), "0");

  // Product id as four hex digits, as the runtime names the device.
  const std::string pid = PageValue("return TrilloAPI.devices.getlist()[0].pid");
  ASSERT_GT(pid.size(), 2u);
  std::string digits = pid.substr(2);
  if (digits.size() == 3) digits = "0" + digits;
  std::string last;
  // The product id and the serial may be shown after the name.
  EXPECT_TRUE(WaitForScript("return $('#page-aboutLink .value-pid').first().text()", "\"" + digits + "\"", &last))
      << last;
  EXPECT_TRUE(WaitForScript("return $('#page-aboutLink .value-serial').first().text()", "\"SN-1001\"", &last))
      << last;
  EXPECT_TRUE(WaitForScript("return $('#page-aboutLink .battery-text').first().text()", "\"2h 5min\"", &last)) << last;
  EXPECT_EQ(PageValue("return $('#page-aboutLink .battery-label').first().text()"), "Talk time");
  EXPECT_TRUE(WaitForScript("return $('#page-aboutLink .value-firmware').first().text().indexOf('1.23') >= 0", "true",
                            &last))
      << last;
  Screenshot("shell-about");

  // A second device is plugged in: it becomes the selected one, the first goes into the
  // drop-down, and the primary-device row appears (two devices can be primary).
  ASSERT_EQ(Ctl({"attach", "usb", "path=/sim/two", "name=Second Headset"}), 0);
  WaitForAbout("Second Headset");
  ASSERT_TRUE(WaitForScript("return $('#deviceList > li').map((i, e) => $(e).data('device').productname).get()",
                            std::string("[\"") + kMarkupName + "\"]", &last))
      << last;
  // Entries go by the model of the headset the runtime names for the device.
  EXPECT_EQ(PageValue("const entry = $('#deviceList > li').first();"
                      "return entry.text().indexOf(TrilloAPI.devices.getheadset({ id: entry.data('device').id })"
                      ".productname) === 0"),
            "true");
  ASSERT_TRUE(WaitForScript("return $('#page-aboutLink .row-primary').is(':visible') && "
                            "$('#page-aboutLink .primary-value').text()",
                            "\"No\"", &last))
      << last;

  // The user makes the second device the primary one.
  ASSERT_EQ(Ctl({"clearjournal"}), 0);
  ASSERT_EQ(Script("$('#page-aboutLink .primary-edit').trigger('click'); return 0;"), "ok 0");
  ASSERT_TRUE(WaitForScript("return $('#selectPrimaryDevice').is(':visible') && "
                            "$('#primaryDeviceChoices label').length",
                            "2", &last))
      << last;
  ASSERT_TRUE(WaitForScript("return $('#selectPrimaryDevice').css('opacity')", "\"1\"", &last)) << last;
  Screenshot("shell-primary-dialog");
  ASSERT_EQ(Script("const id = pageScripts.selectedDevice().id;"
                   "$('#primaryDeviceChoices input[value=\"' + id + '\"]').prop('checked', true);"
                   "$('#buttonMakePrimaryOk').trigger('click'); return 0;"),
            "ok 0");
  EXPECT_EQ(Ctl({"waitjournal", "active-device-request /sim/two", "10000"}), 0);
  EXPECT_TRUE(WaitForScript("return $('#page-aboutLink .primary-value').text()", "\"Yes\"", &last)) << last;
  EXPECT_TRUE(WaitForScript("return [$('#selectedDevice .primary-tiny').is(':visible'), "
                            "$('#deviceList .primary-tiny').is(':visible')]",
                            "[true,false]", &last))
      << last;

  // The second device leaves: the first is selected again and the primary-device row goes.
  ASSERT_EQ(Ctl({"detach", "/sim/two"}), 0);
  WaitForAbout(kMarkupName);
  EXPECT_TRUE(WaitForScript("return $('#deviceList > li').length", "0", &last)) << last;
  EXPECT_TRUE(WaitForScript("return $('#page-aboutLink .row-primary').is(':visible')", "false", &last)) << last;
  // No page script failed on the way.
  EXPECT_EQ(Count(Log(), "JS EXCEPTION"), 0) << Log();
}

TEST_F(UiShellWindowTest, PagesFollowTheLanguageAndAReloadListsTheDevicesAgain) {
  StartShell("de-DE");
  EXPECT_EQ(PageValue("return EngineAPI.localization.language"), "de-DE");
  EXPECT_EQ(PageValue("return $('#aboutLink').text()"), "Info");
  EXPECT_EQ(PageValue("return $('#selectedDevice .device-name').text()"), "Kein Gerät ausgewählt");

  ASSERT_EQ(Ctl({"attach", "usb", "path=/sim/de", "name=Headset Eins"}), 0);
  WaitForAbout("Headset Eins");
  EXPECT_EQ(PageValue("return $('#page-aboutLink #datalabel-manufacturer').text()"), "Hersteller");
  // The Settings menu open, with its entries in German.
  ASSERT_NO_FATAL_FAILURE(Click("#settingsLink"));
  std::string last;
  ASSERT_TRUE(WaitForScript("return $('#settingsRingtonesLink').is(':visible') && $('#settingsGeneralLink').text()",
                            "\"Allgemein\"", &last))
      << last;
  Screenshot("shell-about-de");
  ASSERT_NO_FATAL_FAILURE(Click("#settingsLink"));

  // After a reload the runtime reports no change, yet the device is listed and shown again.
  ASSERT_EQ(Script("setTimeout(() => location.reload(), 0); return 0;"), "ok 0");
  ASSERT_TRUE(Eventually([&] {
    return Script("return $('#topbar').is(':visible') && performance.navigation.type") == "ok 1";
  })) << Script("return location.href");
  WaitForAbout("Headset Eins");
  EXPECT_EQ(PageValue("return $('#selectedDevice .device-name').text()"), "Headset Eins");
  EXPECT_EQ(PageValue("return $('#aboutLink').text()"), "Info");
  EXPECT_EQ(Count(Log(), "JS EXCEPTION"), 0) << Log();
}

// The tray's "About this device" names the device by its product id in the script it runs in the
// page; with several devices attached, the page shows the one the tray named.
TEST_F(UiShellWindowTest, TheTraysAboutEntryShowsTheDeviceItNames) {
  StartShell("en-US");
  ASSERT_EQ(Ctl({"attach", "usb", "path=/sim/first", "pid=0xA101", "name=First Headset"}), 0);
  WaitForAbout("First Headset");
  ASSERT_EQ(Ctl({"attach", "usb", "path=/sim/second", "pid=0xA102", "name=Second Headset"}), 0);
  WaitForAbout("Second Headset");
  ASSERT_EQ(Script(MenuHandler::AboutPageScript(0xA101) + " return 0;"), "ok 0");
  WaitForAbout("First Headset");
  EXPECT_EQ(PageValue("return pageScripts.selectedDevice().productname"), "First Headset");
  EXPECT_EQ(Count(Log(), "JS EXCEPTION"), 0) << Log();
}

}  // namespace
}  // namespace DeskConsoleTesting
