// What the tray shows for the devices of the simulated runtime: picture, tooltip and menu for no
// device, a headset, a base with its headset, and the battery of each device family.
#include "TrayTestSupport.h"
#include "tray/MenuCommands.h"

namespace TrayTesting {
namespace {

using namespace Velmora::Platform;
using Strings = std::vector<std::string>;

constexpr int kArvel3 = 0xA341;  // a Bluetooth headset that reports a talk time

class TrayPresentationTest : public TrayControllerTest {
 protected:
  std::string AttachAdapter(int headsetId, const std::string& headsetName = "") {
    TrilloSim::DeviceSpec spec;
    spec.kind = TrilloSim::DeviceKind::BluetoothAdapter;
    spec.headsetProductId = headsetId;
    spec.headsetName = headsetName;
    return Attach(spec);
  }
};

TEST_F(TrayPresentationTest, NoDeviceShowsTheCrossedOutHeadsetAndTheShortMenu) {
  CreateMenu();
  const auto shown = Shown();
  EXPECT_TRUE(shown.visible);
  EXPECT_EQ(shown.picture, TRAY_ICON_NO_DEVICE);
  EXPECT_EQ(U8(shown.tooltip), "menuNoHeadset");
  EXPECT_EQ(MenuTexts(shown.menu), (Strings{"menuNoHeadset (off)", "---", "menuOpenClient", "---", "menuQuitApp"}));

  // "Open" shows the About page without choosing a device.
  icon.backend->ChooseMenuEntry(MenuIndex(shown, "menuOpenClient"));
  EXPECT_EQ(host->Calls(), (Strings{"main window", "script " + MenuHandler::AboutPageScript(0)}));
  EXPECT_EQ(MenuHandler::AboutPageScript(0), "EngineAPI.fireCommand(\"showDeviceAboutWithPid\", 0);");
}

TEST_F(TrayPresentationTest, AHeadsetShowsItsNameAndItsMenu) {
  AttachUsb(0xA101, "Desk Headset");
  CreateMenu();
  const auto shown = Shown();
  EXPECT_EQ(shown.picture, TRAY_ICON_DEVICE);  // no battery
  EXPECT_EQ(U8(shown.tooltip), "Desk Headset");
  EXPECT_EQ(MenuTexts(shown.menu), (Strings{"Desk Headset", "menuMute", "---", "menuQuitApp"}));

  icon.backend->ChooseMenuEntry(0);
  EXPECT_EQ(host->Calls(), (Strings{"main window", "script " + MenuHandler::AboutPageScript(0xA101)}));

  // A refresh that changes nothing visible leaves the menu as it is.
  const int builds = Shown().menuBuilds;
  menu->UpdateSysTrayState(false);
  menu->UpdateSysTrayState(true);
  Settle();
  EXPECT_EQ(Shown().menuBuilds, builds);
}

TEST_F(TrayPresentationTest, ABaseShowsTheHeadsetItCarries) {
  AttachAdapter(kArvel3, "Ada's Arvel");
  CreateMenu();
  const auto shown = Shown();
  EXPECT_EQ(U8(shown.tooltip), "Ada's Arvel");
  // The adapter reports a record without a level: the battery line keeps its first text.
  EXPECT_EQ(MenuTexts(shown.menu), (Strings{"Ada's Arvel", "menuBattery (off)", "menuMute", "---", "menuQuitApp"}));
  EXPECT_EQ(shown.picture, TRAY_ICON_DEVICE);
  // The entry opens the headset's page, not the adapter's.
  icon.backend->ChooseMenuEntry(0);
  EXPECT_EQ(host->Calls().back(), "script " + MenuHandler::AboutPageScript(kArvel3));
}

TEST_F(TrayPresentationTest, ADectBaseIsNamedAfterItsDockedHeadset) {
  TrilloSim::DeviceSpec spec;
  spec.kind = TrilloSim::DeviceKind::BaseHeadset;
  spec.productId = 0xA203;  // names its headset by the first column, with the suffix
  Attach(spec);
  CreateMenu();
  EXPECT_EQ(U8(Shown().tooltip), "Kiro K12-M");
  EXPECT_EQ(HeadsetTypeToVelmoraString(1, 0xA201), u"Kiro 12");
  EXPECT_EQ(HeadsetTypeToVelmoraString(99, 0xA201), u"");
}

TEST_F(TrayPresentationTest, BatteryOfEachFamily) {
  struct Case {
    const char* family;
    TrilloSim::DeviceKind kind;
    int productId;
    TrilloSim::BatterySpec battery;
    int picture;
    std::string line;
  };
  const auto spec = [](std::function<void(TrilloSim::BatterySpec&)> fill) {
    TrilloSim::BatterySpec battery;
    fill(battery);
    return battery;
  };
  using K = TrilloSim::DeviceKind;
  // The runtime fills the level index for every reading; a record without one is no reading.
  const Case cases[] = {
      {"level index", K::UsbHeadset, 0xA321, spec([](auto& b) { b.levelIndex = 3; }), TRAY_ICON_BATTERY_HIGH,
       "menuBattery75%"},
      {"talk time", K::UsbHeadset, 0xA331, spec([](auto& b) {
         b.hasTalkTime = true;
         b.level = 2;
         b.talkTimeMinutes = 90;
         b.levelIndex = 1;
       }),
       TRAY_ICON_BATTERY_LOW, "datalabel-battery-talktime: 1hourLabel 30minuteLabel"},
      {"three levels", K::UsbHeadset, 0xA311, spec([](auto& b) { b.levelIndex = 1; }), TRAY_ICON_BATTERY_MEDIUM,
       "menuBatterymedium"},
      {"steps", K::UsbHeadset, 0xA301, spec([](auto& b) {
         b.step = 3;
         b.stepCount = 5;
         b.levelIndex = 3;
       }),
       TRAY_ICON_BATTERY_HIGH, "menuBattery70%"},
      {"base percentage", K::BluetoothAdapter, 0xA401, spec([](auto& b) {
         b.percent = 60;
         b.levelIndex = 2;
       }),
       TRAY_ICON_BATTERY_MEDIUM, "menuBattery50%"},
      {"charging", K::UsbHeadset, 0xA321, spec([](auto& b) {
         b.levelIndex = 1;
         b.chargeState = 4;
       }),
       TRAY_ICON_CHARGING, "menuBattery25%"},
  };
  CreateMenu();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    TrilloSim::DeviceSpec device;
    device.kind = c.kind;
    device.productId = c.productId;
    if (c.kind == K::BluetoothAdapter) device.headsetProductId = kArvel3;
    const std::string path = Attach(device);
    ASSERT_TRUE(control->SetBattery(path, c.battery).ok);
    Settle();
    const auto shown = Shown();
    EXPECT_EQ(shown.picture, c.picture);
    const Strings texts = MenuTexts(shown.menu);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1], c.line + " (off)");
    const std::string charging = c.battery.chargeState != 0 ? "battery-Charging" : c.line;
    EXPECT_EQ(U8(shown.tooltip).substr(U8(shown.tooltip).find('\n') + 1), charging);
    ASSERT_TRUE(control->DetachDevice(path).ok);
    Settle();
    EXPECT_EQ(Shown().picture, TRAY_ICON_NO_DEVICE);
  }
}

TEST_F(TrayPresentationTest, QuitAndTheDeviceEntryStayGrayWhileADialogIsOpen) {
  AttachUsb(0xA101, "Desk Headset");
  CreateMenu();
  menu->EnableQuitMenuItem(false);
  EXPECT_EQ(MenuTexts(Shown().menu), (Strings{"Desk Headset (off)", "menuMute", "---", "menuQuitApp (off)"}));
  ASSERT_TRUE(control->SetMute("", true).ok);
  Settle();
  EXPECT_EQ(MenuTexts(Shown().menu), (Strings{"Desk Headset (off)", "menuUnMute", "---", "menuQuitApp (off)"}));
  icon.backend->ChooseMenuEntry(3);
  EXPECT_TRUE(host->Calls().empty());
  menu->EnableQuitMenuItem(true);
  EXPECT_EQ(MenuTexts(Shown().menu), (Strings{"Desk Headset", "menuUnMute", "---", "menuQuitApp"}));
  icon.backend->ChooseMenuEntry(3);
  EXPECT_EQ(host->Calls(), (Strings{"quit"}));
}

}  // namespace
}  // namespace TrayTesting
