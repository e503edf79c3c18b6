// The battery record as a picture and as the menu's battery line, per device family.
#include "TrayTestSupport.h"

namespace TrayTesting {
namespace {

using namespace Velmora::Platform;

// Checks how SysTrayMenu turns a battery record into a picture and a menu line, using tables of
// edge values. Record builds each input from a value-initialized BatteryInfo, setting just the
// fields a case is about. Pictures come from getBatteryIcon, called without an object, while texts
// go through the fixture's menu. The product id selects the scale, so equal fields can give
// different results: level index 2 is a full battery for kJx9 but a medium one for kLevelIndex.
constexpr int kJx9 = 0xA311;
constexpr int kBase = 0xA401;     // a Bluetooth adapter: reports the carried headset's percentage
constexpr int kTalkTime = 0xA331;
constexpr int kLevelIndex = 0xA321;
constexpr int kTarnok = 0xA301;

BatteryInfo Record(std::function<void(BatteryInfo&)> fill) {
  BatteryInfo record{};
  fill(record);
  return record;
}

class BatteryPresentationTest : public ::testing::Test {
 protected:
  // Declared before menu because menu is constructed from icon.tray and host; members are built in
  // this order and destroyed in reverse.
  RecordedTray icon;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  SysTrayMenu menu{icon.tray, nullptr, host, FastTimings()};

  // connectedPid is the headset a base carries; the default 0 is used where no such headset
  // matters.
  std::string Text(const BatteryInfo& record, int primaryPid, int connectedPid = 0) {
    return U8(menu.getBatteryString(record, primaryPid, connectedPid));
  }
};

struct IconCase {
  const char* name;
  int productId;
  BatteryInfo record;
  int picture;
};

TEST_F(BatteryPresentationTest, PictureFollowsEachFamilysScale) {
  const auto index = [](int value) { return Record([value](BatteryInfo& r) { r.levelIndex = value; }); };
  const auto percent = [](int value) { return Record([value](BatteryInfo& r) { r.percent = value; }); };
  const auto talk = [](int level) {
    return Record([level](BatteryInfo& r) {
      r.hasTalkTime = 1;
      r.level = level;
      r.levelIndex = 4;  // not read for a device that reports a talk time
    });
  };
  // The base rows sit on both sides of each change of picture: 24 and 25, 49 and 50, 73 and 74, 99
  // and 100. Each scale also has a row outside its range, which must give TRAY_ICON_NO_DEVICE and
  // not the nearest battery picture.
  const IconCase cases[] = {
      {"jx9 low", kJx9, index(0), TRAY_ICON_BATTERY_CRITICAL},
      {"jx9 medium", kJx9, index(1), TRAY_ICON_BATTERY_MEDIUM},
      {"jx9 high", kJx9, index(2), TRAY_ICON_BATTERY_FULL},
      {"jx9 out of scale", kJx9, index(3), TRAY_ICON_NO_DEVICE},
      {"base 24", kBase, percent(24), TRAY_ICON_BATTERY_CRITICAL},
      {"base 25", kBase, percent(25), TRAY_ICON_BATTERY_LOW},
      {"base 49", kBase, percent(49), TRAY_ICON_BATTERY_LOW},
      {"base 50", kBase, percent(50), TRAY_ICON_BATTERY_MEDIUM},
      {"base 73", kBase, percent(73), TRAY_ICON_BATTERY_MEDIUM},
      {"base 74", kBase, percent(74), TRAY_ICON_BATTERY_HIGH},
      {"base 99", kBase, percent(99), TRAY_ICON_BATTERY_HIGH},
      {"base 100", kBase, percent(100), TRAY_ICON_BATTERY_FULL},
      {"base 101", kBase, percent(101), TRAY_ICON_NO_DEVICE},
      {"base negative counts as above 100", kBase, percent(-1), TRAY_ICON_NO_DEVICE},
      {"talk time 1", kTalkTime, talk(1), TRAY_ICON_BATTERY_CRITICAL},
      {"talk time 2", kTalkTime, talk(2), TRAY_ICON_BATTERY_LOW},
      {"talk time 3", kTalkTime, talk(3), TRAY_ICON_BATTERY_MEDIUM},
      {"talk time 4", kTalkTime, talk(4), TRAY_ICON_BATTERY_HIGH},
      {"talk time 5", kTalkTime, talk(5), TRAY_ICON_BATTERY_FULL},
      {"talk time without level", kTalkTime, talk(0), TRAY_ICON_NO_DEVICE},
      {"index 0", kLevelIndex, index(0), TRAY_ICON_BATTERY_CRITICAL},
      {"index 1", kLevelIndex, index(1), TRAY_ICON_BATTERY_LOW},
      {"index 2", kLevelIndex, index(2), TRAY_ICON_BATTERY_MEDIUM},
      {"index 3", kLevelIndex, index(3), TRAY_ICON_BATTERY_HIGH},
      {"index 4", kLevelIndex, index(4), TRAY_ICON_BATTERY_FULL},
      {"index 5", kLevelIndex, index(5), TRAY_ICON_NO_DEVICE},
      {"tarnok uses the index scale", kTarnok, index(2), TRAY_ICON_BATTERY_MEDIUM},
  };
  for (const IconCase& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so the row's name is what tells failures
    // apart.
    EXPECT_EQ(SysTrayMenu::getBatteryIcon(c.record, c.productId), c.picture) << c.name;
  }
}

TEST_F(BatteryPresentationTest, TarnokPercentagesAreCutToTens) {
  struct Case {
    int steps;
    int step;
    std::string text;
  };
  // Steps count from 0, so the top one is stepCount - 1, and the valid rows match step * 100 /
  // (stepCount - 1) cut down to a multiple of ten. With 5 steps, step 3 is 75 and shows 70; with 4
  // steps, step 2 is 66 and shows 60. The top step shows 100 even for {1, 0} and {0, -1}, where
  // that division is not possible.
  const Case cases[] = {
      {5, 1, "menuBattery20%"}, {5, 2, "menuBattery50%"}, {5, 3, "menuBattery70%"}, {5, 4, "menuBattery100%"},
      {4, 1, "menuBattery30%"}, {4, 2, "menuBattery60%"}, {4, 3, "menuBattery100%"},
      {6, 1, "menuBattery20%"}, {6, 2, "menuBattery40%"}, {6, 3, "menuBattery60%"}, {6, 4, "menuBattery80%"},
      {6, 5, "menuBattery100%"}, {5, 0, "menuBattery0%"},
      // Fewer than two steps gives no percentage at all (no division by zero), unless the step is
      // the top one.
      {1, 5, ""}, {0, 3, ""}, {1, 0, "menuBattery100%"}, {0, -1, "menuBattery100%"},
      // A step beyond the steps is no reading either.
      {5, 9, ""}, {5, -2, ""},
  };
  for (const Case& c : cases) {
    const BatteryInfo record = Record([&c](BatteryInfo& r) {
      r.stepCount = c.steps;
      r.step = c.step;
    });
    EXPECT_EQ(Text(record, kTarnok), c.text) << c.steps << " steps, step " << c.step;
  }
  // A base whose carried headset is a stepped device: the stepped text, the percentage picture.
  const BatteryInfo carried = Record([](BatteryInfo& r) {
    r.stepCount = 5;
    r.step = 2;
    r.percent = 74;
  });
  // Step 2 of 5 means 50 while percent says 74, so a text or picture taken from the other field
  // would fail here.
  EXPECT_EQ(Text(carried, kBase, kTarnok), "menuBattery50%");
  EXPECT_EQ(SysTrayMenu::getBatteryIcon(carried, kBase), TRAY_ICON_BATTERY_HIGH);
}

TEST_F(BatteryPresentationTest, TextsPerFamily) {
  const BatteryInfo talkTime = Record([](BatteryInfo& r) {
    r.hasTalkTime = 1;
    r.level = 3;
    r.talkTimeMinutes = 125;
  });
  // 125 minutes split into 2 hours and 5 minutes.
  EXPECT_EQ(Text(talkTime, kTalkTime), "datalabel-battery-talktime: 2hourLabel 5minuteLabel");
  BatteryInfo unavailable = talkTime;
  // Level 0 makes the talk time unavailable although talkTimeMinutes still holds 125.
  unavailable.level = 0;
  EXPECT_EQ(Text(unavailable, kTalkTime), "menuBatterydata-battery-talktime-Unavailable");
  // A three-level device never reads its talk time.
  EXPECT_EQ(Text(Record([](BatteryInfo& r) {
              r.hasTalkTime = 1;
              r.level = 3;
              r.levelIndex = 1;
            }),
                 kJx9),
            "menuBatterymedium");
  // Indexed by level, with an empty last entry for the first value beyond the scale. The loop
  // bounds below, 4 and 6, are the lengths of these two arrays and must change with them.
  const char* const jx9[] = {"menuBatterylow", "menuBatterymedium", "menuBatteryhigh", ""};
  const char* const indexed[] = {"menuBattery0%", "menuBattery25%", "menuBattery50%", "menuBattery75%",
                                 "menuBattery100%", ""};
  for (int level = 0; level < 4; ++level) {
    EXPECT_EQ(Text(Record([level](BatteryInfo& r) { r.levelIndex = level; }), kJx9), jx9[level]) << level;
  }
  for (int level = 0; level < 6; ++level) {
    EXPECT_EQ(Text(Record([level](BatteryInfo& r) { r.levelIndex = level; }), kLevelIndex), indexed[level]) << level;
  }
}

}  // namespace
}  // namespace TrayTesting
