/*
 * Pins the contents of the constant tables: their sizes, their keys, exact spellings and the
 * references between them. Expected values are mostly written out as literals, so a deliberate
 * change to a table usually needs the matching change here. One test compares the sizes together;
 * the others look for what a count cannot show, such as a repeated name, a shifted number or a
 * child without a catalogue entry. The tests only read the tables and do not depend on one
 * another's order.
 */
#include "foundation/DeviceSettings.h"
#include "foundation/FileNames.h"
#include "foundation/SoftphoneNames.h"
#include "foundation/WebConstants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

namespace Velmora {
namespace {

TEST(ConstantTables, HoldTheirNumberOfEntries) {
  const struct {
    const char* table;
    std::size_t size;
    std::size_t expected;
  } cases[] = {
      {"setting catalogue", DeviceSettingCatalog().size(), 98},
      {"switch names", OnOffSettingNames().size(), 48},
      {"valued names", ValuedSettingNames().size(), 51},
      {"display names", SoftphoneDisplayNames().size(), 34},
      {"process names", SoftphoneProcessNames().size(), 34},
      {"plug-in categories", PluginCategories().size(), 3},
      {"setting parents", DeviceSettingChildren().size(), 8},
      {"headset models", HeadsetTypeModelNames().size(), 16},
      {"content types", MimeTypes().size(), 6},
      {"external schemes", ExternalSchemeKinds().size(), 4},
      {"page commands", PageCommandScripts().size(), 3},
  };
  // The table name goes into the message because the rows share this one check.
  for (const auto& c : cases) EXPECT_EQ(c.size, c.expected) << c.table;
}

TEST(DeviceSettingCatalog, FindsNothingOutsideItsNumbers) {
  const auto& catalog = DeviceSettingCatalog();
  // 95 is a gap inside the range and 99 the first number past it; the rest are far outside, up to
  // both ends of int.
  for (int number : {95, 99, 1000, INT_MAX, -1, INT_MIN}) {
    EXPECT_EQ(catalog.find(number), catalog.end()) << number;
  }
  // The other direction: 0 to 98 without 95 are 98 numbers. Together with the catalogue size of 98
  // checked above, this leaves no room for further keys.
  for (int number = 0; number <= 98; ++number) {
    if (number != 95) {
      EXPECT_NE(catalog.find(number), catalog.end()) << number;
    }
  }
}

TEST(DeviceSettingCatalog, OnlyChoicesListValues) {
  std::set<int> valueKind, thresholdKind;
  std::set<std::string> names;
  for (const auto& [number, info] : DeviceSettingCatalog()) {
    // insert answers false in second when the name is already there, so two settings sharing a
    // name fail here.
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    if (info.kind == kSettingChoice) {
      // A choice needs at least two values. The longest list has seven, as in toneControlPstn, and
      // must also fit the shared limit kMaxDeviceSettingValues.
      EXPECT_GE(info.values.size(), 2u) << info.name;
      EXPECT_LE(info.values.size(), 7u) << info.name;
      EXPECT_LE(info.values.size(), kMaxDeviceSettingValues);
    } else {
      EXPECT_TRUE(info.values.empty()) << info.name;
      // A kind added later fails here until the test is told whether it may list values.
      EXPECT_TRUE(info.kind == kSettingSwitch || info.kind == kSettingValue || info.kind == kSettingThreshold);
    }
    if (info.kind == kSettingValue) valueKind.insert(number);
    if (info.kind == kSettingThreshold) thresholdKind.insert(number);
  }
  // The numbers of both rarer kinds are pinned exactly, so a setting that changes kind is noticed
  // even though the catalogue keeps its size.
  EXPECT_EQ(valueKind, (std::set<int>{38, 45, 46, 51, 58, 59, 66}));
  EXPECT_EQ(thresholdKind, (std::set<int>{60}));

  const auto& catalog = DeviceSettingCatalog();
  EXPECT_EQ(catalog.at(6).name, "toneControlPstn");
  EXPECT_EQ(catalog.at(6).values,
            (std::vector<std::string>{"maxBass", "midBass", "minBass", "noBoost", "minTreble", "midTreble",
                                      "maxTreble"}));
  EXPECT_EQ(catalog.at(4).values, (std::vector<std::string>{"sound1", "sound2", "sound3", "off"}));
  EXPECT_EQ(catalog.at(41).values, (std::vector<std::string>{"legacy", "new"}));
  // The entries on both sides of the gap at 95 show that the later numbers have not moved down to
  // fill it.
  EXPECT_EQ(catalog.at(94).name, "reconnectDistance");
  EXPECT_EQ(catalog.at(96).name, "standbyDisconnectBluetooth");
  EXPECT_EQ(catalog.at(98).name, "allCallAnnouncement");
  EXPECT_EQ(catalog.at(98).kind, kSettingSwitch);
}

// 49 lists 43 and 45, and 43 lists 45 again, so a walk down from 49 meets 45 twice. The lists are
// compared in order: that of 36 is not ascending, and sorting it would fail.
TEST(DeviceSettingChildren, MuteAlertIsChildAndParent) {
  const auto& children = DeviceSettingChildren();
  EXPECT_EQ(children.at(49), (std::vector<int>{43, 45}));
  EXPECT_EQ(children.at(43), (std::vector<int>{45}));
  EXPECT_EQ(children.at(36), (std::vector<int>{63, 8, 42, 11, 10, 9}));
  // Parents and children alike must be numbers of the catalogue, so a lookup of either finds an
  // entry.
  for (const auto& [parent, list] : children) {
    EXPECT_EQ(DeviceSettingCatalog().count(parent), 1u) << parent;
    for (int child : list) EXPECT_EQ(DeviceSettingCatalog().count(child), 1u) << child;
  }
}

TEST(SettingNameLists, KeepTheirOwnSpellingsWithoutRepeats) {
  for (const auto* list : {&OnOffSettingNames(), &ValuedSettingNames()}) {
    // A set drops repeats, so equal sizes mean that each name occurs once in its list.
    EXPECT_EQ(std::set<std::string>(list->begin(), list->end()).size(), list->size());
  }
  const auto& onOff = OnOffSettingNames();
  const auto& valued = ValuedSettingNames();
  EXPECT_EQ(onOff.front(), "autoAnswerOnDon");
  EXPECT_EQ(onOff.back(), "allCallAnnouncement");
  EXPECT_EQ(valued.front(), "ringToneVolumePstn");
  EXPECT_EQ(valued.back(), "configSmartButton");
  // Spelling matters: the switch list holds muteOffPrompt, and the form muteOffVP must not be in
  // it.
  EXPECT_NE(std::find(onOff.begin(), onOff.end(), "muteOffPrompt"), onOff.end());
  EXPECT_EQ(std::find(onOff.begin(), onOff.end(), "muteOffVP"), onOff.end());
  EXPECT_EQ(std::find(valued.begin(), valued.end(), "language"), valued.end());
}

TEST(HeadsetTypeModelNames, CoverTheRuntimesHeadsetTypes) {
  // The runtime's named headset types 1 to 11 and 13 to 17; 12 and the ROM codes name no model.
  std::vector<int> codes;
  for (const auto& [code, names] : HeadsetTypeModelNames()) {
    codes.push_back(code);
    EXPECT_FALSE(names.first.empty());
    EXPECT_FALSE(names.second.empty());
    EXPECT_NE(names.first, names.second);
  }
  // Compared in the order the table yields its entries, so this checks ascending order as well as
  // the missing 12.
  EXPECT_EQ(codes, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17}));
}

TEST(SoftphoneNames, DisplayNamesAreDistinctAndProcessNamesRepeatOnlyCommunicator) {
  const auto& display = SoftphoneDisplayNames();
  EXPECT_EQ(std::set<std::u16string>(display.begin(), display.end()).size(), 34u);
  EXPECT_EQ(display.front(), u"Avaya IP Agent");
  EXPECT_EQ(display[7], u"Microsoft Lync & Skype for Business");
  EXPECT_EQ(display.back(), u"WebEx Teams");

  const auto& process = SoftphoneProcessNames();
  // 34 entries give 33 distinct names because Communicator occurs twice. The comparison is
  // case-sensitive, so communicator counts as a name of its own.
  EXPECT_EQ(std::set<std::u16string>(process.begin(), process.end()).size(), 33u);
  EXPECT_EQ(std::count(process.begin(), process.end(), u"Communicator"), 2);
  EXPECT_EQ(std::count(process.begin(), process.end(), u"communicator"), 1);
  EXPECT_EQ(process.front(), u"IpAgent");
  EXPECT_EQ(process.back(), u"CiscoCollabHost");

  // These names must appear once in each of the two lists, spelled the same in both.
  for (const std::u16string_view shared : {u"Avaya Equinox", u"Skype", u"iTunes", u"Zoom", u"Avaya IX Workplace"}) {
    EXPECT_EQ(std::count(display.begin(), display.end(), shared), 1);
    EXPECT_EQ(std::count(process.begin(), process.end(), shared), 1);
  }
  EXPECT_EQ(PluginCategories(), (std::vector<std::u16string>{u"Softphone", u"Media", u"Service"}));
}

TEST(WebConstants, UiOriginIsABareHttpOrigin) {
  const std::string scheme = "http://";
  // An ASSERT, because substr below throws if the origin is shorter than the scheme.
  ASSERT_EQ(UiOrigin.compare(0, scheme.size(), scheme), 0);
  const std::string host = UiOrigin.substr(scheme.size());
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find_first_of(":/?#"), std::string::npos);
}

TEST(WebConstants, OnlyTheFourSchemesAreTakenOver) {
  const auto& kinds = ExternalSchemeKinds();
  EXPECT_EQ(kinds.at("exthttp"), kExternalBrowse);
  EXPECT_EQ(kinds.at("exthttps"), kExternalBrowse);
  EXPECT_EQ(kinds.at("mailto"), kExternalMailto);
  EXPECT_EQ(kinds.at("tel"), kExternalMailto);
  // Ordinary web schemes are absent, and so is the upper-case form, since keys are matched by
  // exact case.
  for (const char* other : {"http", "https", "file", "EXTHTTP", "javascript"}) {
    EXPECT_EQ(kinds.count(other), 0u) << other;
  }
}

TEST(WebConstants, PageCommandScriptsAreExact) {
  const auto& scripts = PageCommandScripts();
  EXPECT_EQ(scripts.at(2), "EngineAPI.fireCommand(\"showUpdatepage\");");
  EXPECT_EQ(scripts.at(3), "EngineAPI.fireCommand(\"logMakerStarted\");");
  EXPECT_EQ(scripts.at(4), "EngineAPI.fireCommand(\"logMakerEnded\");");
  // Numbers just outside 2 to 4, and a negative one, have no script.
  for (int number : {0, 1, 5, -2}) EXPECT_EQ(scripts.count(number), 0u) << number;
}

TEST(FileNames, ArePathsOnThisSystem) {
  // Joined to Linux folders: a backslash would become part of a file name.
  EXPECT_EQ(kProductDataFolder.find(u'\\'), std::u16string::npos);
  // The closing slash lets a file name be appended directly.
  EXPECT_EQ(kProductDataFolder.back(), u'/');
  EXPECT_EQ(kRuntimeLibraryFileName.substr(0, 3), u"lib");
  EXPECT_EQ(kRuntimeLibraryFileName.substr(kRuntimeLibraryFileName.size() - 3), u".so");
}

}  // namespace
}  // namespace Velmora
