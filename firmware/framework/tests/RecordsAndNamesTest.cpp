// The event record builders, the ids of device paths and the shared name tables.
#include <gtest/gtest.h>

#include <set>

#include "firmware/DevicePath.h"
#include "firmware/FWUEvents.h"
#include "firmware/NameTables.h"

namespace {

using namespace Velmora::Dfu;

// Whether every field the builder does not name is zero (texts: all units).
bool RestIsZero(const FWUEventArgs& event, bool message, bool startedTexts) {
  // Looks at all kFWUTextLength units instead of stopping at the first zero, so text left behind a
  // terminator fails the check as well.
  auto zero = [](const char16_t* field) {
    for (int i = 0; i < kFWUTextLength; ++i) {
      if (field[i] != 0) return false;
    }
    return true;
  };
  // A true flag skips the fields the builder is meant to fill: `message` for the message,
  // `startedTexts` for the product name and the file text together.
  return (message || zero(event.message)) && (startedTexts || (zero(event.productName) && zero(event.updateFileText)));
}

TEST(FWUEventsTest, BuildersFillTheirFieldsAndZeroTheRest) {
  const FWUEventArgs progress = ProgressEvent(42);
  EXPECT_EQ(progress.type, FWUEvent_Progress);
  EXPECT_EQ(progress.state, 2);
  EXPECT_EQ(progress.percentage, 42);
  EXPECT_EQ(std::u16string(progress.message), u"Writing");
  // The OR is zero only when each of the fields is zero, so one assertion covers them all; the
  // same form is used for the other builders below.
  EXPECT_EQ(progress.productId | progress.vendorId | progress.result, 0);
  EXPECT_TRUE(RestIsZero(progress, true, false));
  // A percentage outside 0 to 100 is clamped to the nearer end, so 130 is carried as 100 and -3 as
  // 0.
  EXPECT_EQ(ProgressEvent(130).percentage, 100);
  EXPECT_EQ(ProgressEvent(-3).percentage, 0);

  const FWUEventArgs completed = CompletedEvent();
  EXPECT_EQ(completed.type, FWUEvent_Completed);
  EXPECT_EQ(std::u16string(completed.message), u"Update completed.");
  EXPECT_EQ(completed.state | completed.percentage | completed.result, 0);
  // The message argument replaces the default text, which the call without arguments above pins as
  // "Update completed."
  EXPECT_EQ(std::u16string(CompletedEvent(kFirmwareUpdateSucceededText).message), u"Firmware update succeeded.");

  const FWUEventArgs started = StartedEvent(0xA101, 0x1F4B, u"Stavo Desk 40", u"/pkg/fw.bin");
  EXPECT_EQ(started.type, FWUEvent_Started);
  EXPECT_EQ(started.productId, 0xA101);
  EXPECT_EQ(started.vendorId, 0x1F4B);
  EXPECT_EQ(std::u16string(started.message), u"Firmware update started.");
  EXPECT_EQ(std::u16string(started.productName), u"Stavo Desk 40");
  EXPECT_EQ(std::u16string(started.updateFileText), u"/pkg/fw.bin");
  EXPECT_EQ(started.state | started.percentage | started.result, 0);
  // Empty texts are accepted, and the fifth argument takes the place of the default start message.
  EXPECT_EQ(std::u16string(StartedEvent(1, 2, u"", u"", kTuningUpdateStartedText).message), u"Tuning update started.");

  const FWUEventArgs failed = FailedEvent(u"Firmware update failed: no device");
  EXPECT_EQ(failed.type, FWUEvent_Failed);
  EXPECT_EQ(failed.result, 2);
  EXPECT_EQ(failed.state, 0);
  EXPECT_EQ(std::u16string(failed.message), u"Firmware update failed: no device");
  EXPECT_TRUE(RestIsZero(failed, true, false));
}

TEST(DevicePathTest, ReadsTheVendorAndProductIdsOfAPath) {
  struct Case {
    const char16_t* path;
    std::uint16_t vendorId;
    std::uint16_t productId;
  };
  // Both ids come back or neither does: a path with one unusable id gives 0 for the other too. In
  // the row with pid_1a101 the product would be 0x1A101, or 106753, which is above 65535, so its
  // valid vendor 1f4b is dropped as well.
  for (const Case& c : {
           Case{u"\\\\?\\hid#vid_1f4b&pid_a101#8&1d2e&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}", 0x1F4B, 0xA101},
           Case{u"\\\\?\\hid#vid_2e6d&pid_0127&mi_03#7&abc", 0x2E6D, 0x0127},
           Case{u"\\\\?\\HID#VID_1F4B&PID_A101#x", 0x1F4B, 0xA101},
           Case{u"/sim/hid/vid_1f4b&pid_a101/3", 0x1F4B, 0xA101},
           Case{u"vid_1f4b&x&pid_0001&y&pid_0002z", 0x1F4B, 0x0002},  // the last product id
           Case{u"vid_&vid_1f4b&pid_12", 0x1F4B, 0x0012},             // the first vendor with digits
           Case{u"vid_1f4b#pid_a101", 0, 0},                          // no "&" after the vendor
           Case{u"pid_a101&vid_1f4b&", 0, 0},                         // no product after the vendor
           Case{u"vid_1f4b&pid_", 0, 0},
           Case{u"vid_1f4b&pid_1a101", 0, 0},  // more than 16 bits
           Case{u"vid_11f4b&pid_a101", 0, 0},
           Case{u"", 0, 0},
       }) {
    // The number printed on a failure is the length of the path in UTF-16 units, a hint to the row
    // that failed.
    const DevicePathIds ids = IdsOfDevicePath(c.path);
    EXPECT_EQ(ids.vendorId, c.vendorId) << std::u16string(c.path).size();
    EXPECT_EQ(ids.productId, c.productId) << std::u16string(c.path).size();
  }
}

TEST(DevicePathTest, AFileNameNamesAProductByItsFourHexDigitsAsATokenOfTheirOwn) {
  struct Case {
    const char16_t* file;
    int productId;
    bool named;
  };
  // A match needs the four digits to stand apart from other hexadecimal digits: in
  // "pell30_a355_300.dfu" the underscores bound a355, while in "ba355" and "a3550" a neighbouring
  // digit makes the token longer. Product 0 is not matched even by a literal 0000.
  for (const Case& c : {
           Case{u"pell30_a355_300.dfu", 0xA355, true},
           Case{u"/run/7/PELL30-A355.DFU", 0xA355, true},  // any case
           Case{u"pell30-firmware_vid_1f4b&pid_a355.dfu", 0xA355, true},
           Case{u"Corvin_0AC1.bin", 0x0AC1, true},  // the four digits, leading zero included
           Case{u"pell30_300.dfu", 0xA355, false},
           Case{u"pell30_ba355_300.dfu", 0xA355, false},  // a longer hexadecimal token
           Case{u"pell30_a3550.dfu", 0xA355, false},
           Case{u"Corvin_AC1.bin", 0x0AC1, false},
           Case{u"/a355/pell30.dfu", 0xA355, false},  // only the name counts, not its folders
           Case{u"pell30_0000.dfu", 0, false},
           Case{u"", 0xA355, false},
       }) {
    EXPECT_EQ(FileNameNamesProduct(c.file, c.productId), c.named) << std::u16string(c.file).size();
  }
}

TEST(NameTablesTest, HoldTheSharedNamesInTheirOrder) {
  const auto& events = EventNames();
  // ASSERT ends the test on a wrong size, so the indexing, front() and back() below run only on a
  // table of the expected length.
  ASSERT_EQ(events.size(), 19u);
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].number, static_cast<int>(i));
  EXPECT_EQ(events.front().name, "userConfigChanged");
  EXPECT_EQ(NameOf(events, 11), "thirdPartyAppPluginStateChanged");
  EXPECT_EQ(events.back().name, "auvoraThemeDownloadFailed");

  const auto& internal = InternalSettingNames();
  ASSERT_EQ(internal.size(), 13u);
  std::vector<int> numbers;
  for (const auto& entry : internal) numbers.push_back(entry.number);
  // Here the number differs from the position, so a lookup has to search by number: 9 stands at
  // position 11 and 2 at position 1. The list pins the order itself, which a sorted table would
  // break.
  EXPECT_EQ(numbers, (std::vector<int>{0, 2, 1, 4, 3, 6, 5, 8, 7, 10, 11, 9, 12}));
  EXPECT_EQ(NameOf(internal, 9), "muteOffVPHCI");
  EXPECT_EQ(NameOf(internal, 2), "vMutePromptInternalParent");
  EXPECT_EQ(NameOf(internal, 12), "vRingToneTarnokOnOff");
  // A number that no entry has gives an empty name rather than a failure.
  EXPECT_EQ(NameOf(internal, 13), "");

  // The set is made anew for each table, so a name has to be unique within its table but may occur
  // in both.
  for (const auto* table : {&events, &internal}) {
    std::set<std::string_view> names;
    for (const auto& entry : *table) EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
  }
}

}  // namespace
