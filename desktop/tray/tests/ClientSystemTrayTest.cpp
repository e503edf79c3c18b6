// The notification-area icon over the recording back end: what reaches the desktop, in order.
#include <atomic>

#include "TrayTestSupport.h"

namespace TrayTesting {
namespace {

using namespace Velmora::Platform;

void Nothing() {}

class ClientSystemTrayTest : public ::testing::Test {
 protected:
  RecordedTray icon;
  ClientSystemTray& tray() { return *icon.tray; }
  RecordingTrayBackend& backend() { return *icon.backend; }
};

TEST_F(ClientSystemTrayTest, MenuIsRebuiltOnlyWhenATextOrFlagChanges) {
  int chosen = 0;
  tray().SetMenu({{u"Headset", [&] { chosen = 1; }, MENU_ITEM_ENABLED},
                  {u"", Nothing, MENU_ITEM_SEPARATOR},
                  {u"Quit", Nothing, MENU_ITEM_ENABLED}});
  ASSERT_EQ(backend().Snapshot().menuBuilds, 1);

  // Equal texts and flags, other actions: nothing is rebuilt and the first actions stay in force.
  tray().SetMenu({{u"Headset", [&] { chosen = 2; }, MENU_ITEM_ENABLED},
                  {u"", Nothing, MENU_ITEM_SEPARATOR},
                  {u"Quit", Nothing, MENU_ITEM_ENABLED}});
  EXPECT_EQ(backend().Snapshot().menuBuilds, 1);
  backend().ChooseMenuEntry(0);
  EXPECT_EQ(chosen, 1);

  // A flag, a text or the count differs: rebuilt each time.
  tray().SetMenu({{u"Headset", Nothing, MENU_ITEM_DISABLED},
                  {u"", Nothing, MENU_ITEM_SEPARATOR},
                  {u"Quit", Nothing, MENU_ITEM_ENABLED}});
  tray().SetMenu({{u"Headset 2", Nothing, MENU_ITEM_DISABLED},
                  {u"", Nothing, MENU_ITEM_SEPARATOR},
                  {u"Quit", Nothing, MENU_ITEM_ENABLED}});
  tray().SetMenu({{u"Quit", Nothing, MENU_ITEM_ENABLED}});
  const auto shown = backend().Snapshot();
  EXPECT_EQ(shown.menuBuilds, 4);
  EXPECT_EQ(MenuTexts(shown.menu), (std::vector<std::string>{"Quit"}));
}

TEST_F(ClientSystemTrayTest, EntriesCarryTheirPositionsAndSeparatorsTheirText) {
  std::vector<int> chosen;
  tray().SetMenu({{u"A", [&] { chosen.push_back(0); }, MENU_ITEM_ENABLED},
                  {u"ignored", [&] { chosen.push_back(1); }, MENU_ITEM_SEPARATOR},
                  {u"B", [&] { chosen.push_back(2); }, MENU_ITEM_DISABLED},
                  {u"C", [&] { chosen.push_back(3); }, MENU_ITEM_ENABLED}});
  const auto shown = backend().Snapshot();
  ASSERT_EQ(shown.menu.size(), 4u);
  EXPECT_TRUE(shown.menu[1].separator);
  EXPECT_EQ(shown.menu[1].text, u"separator");
  EXPECT_FALSE(shown.menu[2].enabled);
  EXPECT_EQ(MenuTexts(shown.menu), (std::vector<std::string>{"A", "---", "B (off)", "C"}));

  for (int index : {3, 0, 1, 2, 4, -1, 99}) backend().ChooseMenuEntry(index);
  EXPECT_EQ(chosen, (std::vector<int>{3, 0}));  // separators, disabled entries and strangers do nothing

  tray().ClearMenu();
  backend().ChooseMenuEntry(0);
  EXPECT_EQ(chosen.size(), 2u);
  EXPECT_TRUE(backend().Snapshot().menu.empty());
}

TEST_F(ClientSystemTrayTest, BalloonPictureFollowsTheIconWhenNoneIsGiven) {
  tray().ShowBalloon(u"text", u"before any picture", Nothing, std::nullopt, 1000);
  tray().SetIcon(TRAY_ICON_CHARGING);
  tray().ShowBalloon(u"text", u"charging", Nothing, std::nullopt, 1000);
  tray().ShowBalloon(u"text", u"own picture", Nothing, BALLOON_ICON_LOCK, 1000);
  tray().SetIcon(42);  // no such picture: the icon stays as it is
  const auto shown = backend().Snapshot();
  ASSERT_EQ(shown.balloons.size(), 3u);
  EXPECT_EQ(shown.balloons[0].picture, BALLOON_ICON_WARNING);
  EXPECT_EQ(shown.balloons[1].picture, BALLOON_ICON_CHARGING);
  EXPECT_EQ(shown.balloons[2].picture, BALLOON_ICON_LOCK);
  EXPECT_EQ(shown.picture, TRAY_ICON_CHARGING);
}

TEST_F(ClientSystemTrayTest, TextsAreFittedToTheFieldsOfTheRecord) {
  const std::u16string forty(40, u'x');
  const std::u16string seventy(70, u'y');
  // 254 units and a surrogate pair: the pair would straddle the cut and is left out whole.
  const std::u16string longText = std::u16string(254, u'z') + u"\U0001F600" + u"tail";
  tray().ShowBalloon(u"short", u"Charging", Nothing, 1, 1000);
  tray().ShowBalloon(longText, forty, Nothing, 1, 1000);
  tray().ShowBalloon(u"short", seventy, Nothing, 1, 1000);
  tray().SetTooltip(std::u16string(200, u't'));
  const auto shown = backend().Snapshot();
  ASSERT_EQ(shown.balloons.size(), 3u);
  EXPECT_EQ(shown.balloons[0].title, u"Charging" + std::u16string(22, u' '));
  EXPECT_EQ(shown.balloons[1].title, forty);
  EXPECT_EQ(shown.balloons[1].text, std::u16string(254, u'z'));
  EXPECT_EQ(shown.balloons[2].title, std::u16string(63, u'y'));
  EXPECT_EQ(shown.tooltip, std::u16string(127, u't'));
}

TEST_F(ClientSystemTrayTest, BalloonClickRunsTheNewestActionOnce) {
  int older = 0;
  int newer = 0;
  tray().ShowBalloon(u"one", u"t", [&] { ++older; }, 9, 60000);
  tray().ShowBalloon(u"two", u"t", [&] { ++newer; }, 9, 60000);
  backend().ClickBalloon();
  backend().ClickBalloon();
  EXPECT_EQ(older, 0);
  EXPECT_EQ(newer, 1);
}

TEST_F(ClientSystemTrayTest, BalloonGoesWhenItsTimeIsUpAndIconAndTooltipStay) {
  tray().SetIcon(TRAY_ICON_DEVICE);
  tray().SetTooltip(u"Headset");
  tray().ShowBalloon(u"text", u"title", Nothing, std::nullopt, 20);
  ASSERT_TRUE(backend().WaitUntil([](const auto& state) { return !state.balloon; }, kWait));
  tray().SetIcon(TRAY_ICON_MUTED);
  const auto shown = backend().Snapshot();
  EXPECT_FALSE(shown.balloon.has_value());  // a later change does not bring it back
  EXPECT_EQ(shown.picture, TRAY_ICON_MUTED);
  EXPECT_EQ(shown.tooltip, u"Headset");
}

TEST_F(ClientSystemTrayTest, IconComesAndGoesAndADoubleClickActivates) {
  EXPECT_EQ(backend().Snapshot().tooltip, u"Velmora Pivra");  // the window title until the first refresh
  tray().AddIcon();
  EXPECT_TRUE(backend().Snapshot().visible);
  backend().DoubleClickIcon();
  EXPECT_EQ(icon.activations, 1);
  tray().RemoveIcon();
  EXPECT_FALSE(backend().Snapshot().visible);
  // Linux desktops replace a notification in place: the countdown form of the warning is used.
  EXPECT_FALSE(tray().IsWindows10());
  EXPECT_TRUE(tray().IsLegacyBalloonEnabled());
}

}  // namespace
}  // namespace TrayTesting
