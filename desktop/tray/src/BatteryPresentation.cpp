// The battery record as a picture and as the menu's battery line, per device family.
#include <sstream>

#include "TrayInternal.h"
#include "foundation/Log.h"
#include "tray/SysTrayMenu.h"

using namespace Velmora::Platform;
using TrayInternal::InSet;
using Velmora::ProductSet;

namespace {

// std::to_string yields only ASCII digits and perhaps a minus sign, so widening char by char gives
// valid UTF-16.
std::u16string Digits(long long value) {
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

// Copies the primary product id under the device lock and hands it to the overload below, which
// takes no lock; a caller that already has the id can use that one directly.
int SysTrayMenu::getBatteryIcon(const BatteryInfo& record) {
  int primaryPid;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    primaryPid = m_primaryDevicePid;
  }
  return getBatteryIcon(record, primaryPid);
}

// The product family is tested before hasTalkTime because the family decides which field of the
// record is read: levelIndex for Jx9, percent for bases, and level or levelIndex for the rest.
int SysTrayMenu::getBatteryIcon(const BatteryInfo& record, int primaryPid) {
  VLM_TRACE_SCOPE();
  if (InSet(ProductSet::Jx9, primaryPid)) return getBatteryIconForJx9(record.levelIndex);
  if (InSet(ProductSet::Bases, primaryPid)) return getBatteryIconForConnectedDevices(record);
  if (record.hasTalkTime != 0) return getBatteryIcon(TalkTimeLevel{record.level});
  return getBatteryIcon(LevelIndex{record.levelIndex});
}

// Three steps only, so index 2 is already full here, while the general index shown by
// getBatteryString(LevelIndex) gives 50% for 2.
int SysTrayMenu::getBatteryIconForJx9(int levelIndex) {
  switch (levelIndex) {
    case 0: return TRAY_ICON_BATTERY_CRITICAL;
    case 1: return TRAY_ICON_BATTERY_MEDIUM;
    case 2: return TRAY_ICON_BATTERY_FULL;
    default: return TRAY_ICON_NO_DEVICE;
  }
}

int SysTrayMenu::getBatteryIconForConnectedDevices(const BatteryInfo& record) {
  // Unsigned: a negative percentage counts as above 100.
  const auto percent = static_cast<std::uint32_t>(record.percent);
  // Each bound belongs to the next picture up: 24 is critical, 25 low, 73 medium, 74 and 99 high.
  // A percent of -1 becomes 4294967295, passes every test and ends as no device.
  if (percent < 25) return TRAY_ICON_BATTERY_CRITICAL;
  if (percent < 50) return TRAY_ICON_BATTERY_LOW;
  if (percent < 74) return TRAY_ICON_BATTERY_MEDIUM;
  if (percent < 100) return TRAY_ICON_BATTERY_HIGH;
  if (percent == 100) return TRAY_ICON_BATTERY_FULL;
  return TRAY_ICON_NO_DEVICE;
}

// Levels count from 1 and rely on the five battery icon constants being consecutive: level 3 gives
// TRAY_ICON_BATTERY_CRITICAL + 2.
int SysTrayMenu::getBatteryIcon(TalkTimeLevel level) {
  if (level.value < 1 || level.value > 5) return TRAY_ICON_NO_DEVICE;
  return TRAY_ICON_BATTERY_CRITICAL + level.value - 1;
}

// Counts from 0, unlike the talk-time level, so index 2 and talk-time level 3 give the same icon.
int SysTrayMenu::getBatteryIcon(LevelIndex levelIndex) {
  if (levelIndex.value < 0 || levelIndex.value > 4) return TRAY_ICON_NO_DEVICE;
  return TRAY_ICON_BATTERY_CRITICAL + levelIndex.value;
}

// Both product ids are read under one lock, so they describe the same moment.
std::u16string SysTrayMenu::getBatteryString(const BatteryInfo& record) {
  int primaryPid;
  int connectedPid;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    primaryPid = m_primaryDevicePid;
    connectedPid = m_connectedDevicePid;
  }
  return getBatteryString(record, primaryPid, connectedPid);
}

std::u16string SysTrayMenu::getBatteryString(const BatteryInfo& record, int primaryPid, int connectedPid) {
  VLM_TRACE_SCOPE();
  if (InSet(ProductSet::Jx9, primaryPid)) return getBatteryStringForJx9(record.levelIndex);
  // The connected id counts too, because such a headset may be reached through a base that is
  // itself the primary device.
  if (InSet(ProductSet::Tarnok, primaryPid) || InSet(ProductSet::Tarnok, connectedPid)) {
    return getBatteryStringForTarnok(record);
  }
  if (record.hasTalkTime != 0) return getBatteryString(record.level, record.talkTimeMinutes);
  return getBatteryString(LevelIndex{record.levelIndex});
}

// An index outside 0 to 2 gives an empty string, which stands for no battery line.
std::u16string SysTrayMenu::getBatteryStringForJx9(int levelIndex) {
  VLM_TRACE_SCOPE();
  VLM_LOG_DEBUG("Battery Level: " << levelIndex);
  switch (levelIndex) {
    case 0: return Text("menuBattery") + Text("low");
    case 1: return Text("menuBattery") + Text("medium");
    case 2: return Text("menuBattery") + Text("high");
    default: return {};
  }
}

std::u16string SysTrayMenu::getBatteryStringForTarnok(const BatteryInfo& record) {
  VLM_TRACE_SCOPE();
  const int top = record.stepCount - 1;
  int percent = 0;
  // Tested before the range check, so the last step reads 100 without going through the division.
  if (record.step == top) {
    percent = 100;
  } else if (top < 1 || record.step < 0 || record.step > top) {
    // Fewer than two steps (or a step beyond them) has no meaningful percentage: no battery line
    // rather than a division by zero.
    VLM_LOG_DEBUG("Battery Level: step " << record.step << " of " << record.stepCount << " has no percentage");
    return {};
  } else {
    // The integer division by 10 cuts down to whole tens: with 5 steps, top is 4 and step 3 gives
    // 75, shown as 70.
    percent = static_cast<int>(100.0 / top * record.step) / 10 * 10;
  }
  VLM_LOG_DEBUG("Battery Level: " << percent);
  return Text("menuBattery") + Digits(percent) + u"%";
}

std::u16string SysTrayMenu::getBatteryString(int level, int talkTimeMinutes) {
  VLM_TRACE_SCOPE();
  // 135 minutes become 2 hours and 15 minutes.
  const int hours = talkTimeMinutes / 60;
  const int minutes = talkTimeMinutes % 60;
  VLM_LOG_DEBUG("Battery Status: " << hours << " hours" << minutes << " minutes");
  // Level 0 shows talk time as unavailable whatever the minutes say.
  if (level == 0) return Text("menuBattery") + Text("data-battery-talktime-Unavailable");
  return Text("datalabel-battery-talktime") + u": " + Digits(hours) + Text("hourLabel") + u" " + Digits(minutes) +
         Text("minuteLabel");
}

std::u16string SysTrayMenu::getBatteryString(LevelIndex levelIndex) {
  VLM_TRACE_SCOPE();
  VLM_LOG_DEBUG("Battery Level: " << levelIndex.value);
  static const char16_t* const kPercent[] = {u"0%", u"25%", u"50%", u"75%", u"100%"};
  // Must precede the table read, since kPercent has just the entries 0 to 4.
  if (levelIndex.value < 0 || levelIndex.value > 4) return {};
  return Text("menuBattery") + kPercent[levelIndex.value];
}
