// The key maps, the key reader and writer over a store in memory, and the saved settings file:
// values in each storage format, shadowed keys, and descriptions and files that do not fit,
// refused setting by setting.
#include <gtest/gtest.h>

#include <string>

#include "MemoryTestEngine.h"
#include "bluetooth/PsKeys.h"
#include "platform/Text.h"

namespace Velmora::Bluetooth {
namespace {

using Testing::MemoryStore;
using Velmora::Platform::ToUtf8;
using Words = std::vector<std::uint16_t>;

// A key map holding one key per setting: (id, key attributes, setting attributes, options).
struct Described {
  // Comes back as the name of the loaded setting. An empty id gets the setting refused.
  std::string id;
  std::string key;      // attributes of the key element
  std::string setting;  // further attributes of the setting element
  std::string options;  // Option elements
};

// Setting i and key i are tied together by the generated name K0, K1 and so on, so ids and
// addresses may repeat or be wrong without one setting picking up another's key. The pieces are
// joined without escaping, so the texts in Described must themselves be valid XML apart from the
// fault a test is after.
std::string Map(const std::vector<Described>& settings) {
  std::string text = "<?xml version=\"1.0\"?>\n<PStoreSettingConfiguration><PStoreSettings>";
  for (std::size_t i = 0; i < settings.size(); ++i) {
    text += "<S id=\"" + settings[i].id + "\" psKey=\"K" + std::to_string(i) + "\" " + settings[i].setting + ">" +
            settings[i].options + "</S>";
  }
  text += "</PStoreSettings><PSKeys>";
  for (std::size_t i = 0; i < settings.size(); ++i) {
    text += "<Key name=\"K" + std::to_string(i) + "\" " + settings[i].key + "/>";
  }
  return text + "</PSKeys></PStoreSettingConfiguration>";
}

class PsKeysTest : public ::testing::Test {
 protected:
  // The store is one static object that outlives each test, so keys, recorded writes and forced
  // failures would leak into the next one. Assigning in place keeps the reference held by the
  // fixture and the engine functions on the same object.
  void SetUp() override { MemoryStore::Current() = MemoryStore{}; }

  // Loads a map of one setting; fails the test when it is refused.
  BTDeviceSettingParams One(const Described& setting) {
    // The count goes in as the room in the table and comes back as the number of settings loaded,
    // so it has to be set again before each load.
    int count = kMaxSettings;
    EXPECT_EQ(cache.LoadPSMapText(Map({setting}), table, count), 0);
    EXPECT_EQ(count, 1) << setting.id << " was refused";
    // Returned as a copy, so a setting taken earlier stays intact when the next call loads another
    // map over the same table and cache. The checks above do not stop the test, so after a refusal
    // the caller still gets whatever the entry holds.
    return table[0];
  }

  std::string Read(BTDeviceSettingParams setting, int tableIndex = -1) {
    // The 7 is the handle the memory engine's open function gives out; its read and write
    // functions ignore it. A failure becomes a text no case expects as a value, so callers can
    // compare success and failure in the same way.
    if (keys.ReadPSKeyStore(7, setting, tableIndex) != 0) return "<failed>";
    return ToUtf8(setting.value);
  }

  int Write(BTDeviceSettingParams setting, const std::u16string& value, int tableIndex = -1) {
    // A setting that still carries its size is turned down by WritePStoreKey, so the size is
    // cleared in this copy before each write.
    setting.keyValSize = 0;
    // Zeroing the whole buffer gives the copied text its closing zero, so the text has to be
    // shorter than the buffer.
    std::fill(std::begin(setting.value), std::end(setting.value), 0);
    std::copy(value.begin(), value.end(), setting.value);
    return keys.WritePStoreKey(7, setting, tableIndex);
  }

  MemoryStore& store = MemoryStore::Current();
  PSMapCache cache;
  BTDeviceSettingParams table[kMaxSettings];
  PSKeyStore keys{MemoryStore::Functions()};
};

// Bit fields count words from 1 and include both end bits: bits 4 to 7 of 0x1234 are 0x3. A packed
// string holds its first character in the low byte, so 0x6261, 0x0063 is "abc", and the zero byte
// ends it before 0x6565. With a length word of 2, only 'h' and 'i' are taken and 'j' is left out.
TEST_F(PsKeysTest, ValuesAreReadInEachStorageFormat) {
  const struct {
    std::string key;
    std::string setting;
    Words words;
    std::string value;
  } cases[] = {
      {R"(address="0x10" nWords="1" storageFormat="word")", "", {0x0409}, "0x409"},
      {R"(address="0x10" nWords="2" storageFormat="bitField")", R"(wordN="1" lowBit="4" highBit="7")", {0x1234, 0},
       "0x3"},
      {R"(address="0x10" nWords="2" storageFormat="bitField")", R"(wordN="2" lowBit="0" highBit="15")", {1, 0xBEEF},
       "0xbeef"},
      {R"(address="0x10" nWords="4" storageFormat="littleEndianPackedString")", "", {0x6261, 0x0063, 0x6565}, "abc"},
      {R"(address="0x10" nWords="3" storageFormat="wordString")", "", {'x', 'y', 'z'}, "xyz"},
      {R"(address="0x10" nWords="4" storageFormat="wordStringWithLength")", "", {2, 'h', 'i', 'j'}, "hi"},
  };
  for (const auto& each : cases) {
    store.keys[0x10] = each.words;
    EXPECT_EQ(Read(One({"s", each.key, each.setting, ""})), each.value) << each.key;
  }
}

// Numbers are accepted in hex or decimal. A bit field changes only its own bits: 0x1234 with 5 in
// bits 4 to 7 becomes 0x1254, and the neighbouring 0x9999 is written back as it was. Strings write
// just the words they need, not all four of the key, yet an empty string with a length still
// writes two zero words.
TEST_F(PsKeysTest, ValuesAreWrittenInEachStorageFormat) {
  const struct {
    std::string key;
    std::string setting;
    std::u16string value;
    Words before;
    Words written;
  } cases[] = {
      {R"(address="0x10" nWords="1" storageFormat="word")", "", u"0x409", {}, {0x0409}},
      {R"(address="0x10" nWords="1" storageFormat="word")", "", u"17", {}, {17}},
      {R"(address="0x10" nWords="2" storageFormat="bitField")", R"(wordN="1" lowBit="4" highBit="7")", u"0x5",
       {0x1234, 0x9999}, {0x1254, 0x9999}},
      {R"(address="0x10" nWords="4" storageFormat="littleEndianPackedString")", "", u"abc", {}, {0x6261, 0x0063}},
      {R"(address="0x10" nWords="4" storageFormat="wordString")", "", u"ab", {}, {'a', 'b'}},
      {R"(address="0x10" nWords="4" storageFormat="wordStringWithLength")", "", u"ab", {}, {2, 'a', 'b'}},
      {R"(address="0x10" nWords="4" storageFormat="wordStringWithLength")", "", u"", {}, {0, 0}},
  };
  for (const auto& each : cases) {
    store.writes.clear();
    // Even an empty list creates the key, so a read of it succeeds with no words instead of
    // failing.
    store.keys[0x10] = each.before;
    ASSERT_EQ(Write(One({"s", each.key, each.setting, ""}), each.value), 0) << each.key;
    // One setting must cause exactly one write. This stops the test on a mismatch because the
    // lines below index the first record.
    ASSERT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(std::get<0>(store.writes[0]), 0x10);
    EXPECT_EQ(std::get<1>(store.writes[0]), 128) << "the normal store";
    EXPECT_EQ(std::get<2>(store.writes[0]), each.written) << each.key;
  }
}

TEST_F(PsKeysTest, AShadowedKeyIsReachedThroughItsKeyTableAndWrittenToTheShadowStore) {
  // Position 5 of table 1 names key 0x10, which leads to the shadow key 1208 + 64 + 5 = 1277. The
  // shadow key and the key itself hold different values, so the reads below show which one was
  // reached.
  Words keyTable(64, 0);
  keyTable[5] = 0x10;
  store.keys[1201] = keyTable;  // table 1
  store.keys[1208 + 64 + 5] = {0x0C};
  store.keys[0x10] = {0x01};
  const BTDeviceSettingParams setting =
      One({"s", R"(address="0x10" nWords="1" storageFormat="word" foundInKeyTableInHidMode="1")", "", ""});
  EXPECT_EQ(Read(setting, 1), "0xc");
  EXPECT_EQ(Read(setting, -1), "0x1") << "no key table: the key itself";
  ASSERT_EQ(Write(setting, u"0x7", 1), 0);
  EXPECT_EQ(store.writes.back(), std::make_tuple(1208 + 64 + 5, 1, Words{7}));
  // A key the table does not list stays itself, still written to the shadow store.
  store.keys[1201] = Words(64, 0);
  ASSERT_EQ(Write(setting, u"0x8", 1), 0);
  EXPECT_EQ(store.writes.back(), std::make_tuple(0x10, 1, Words{8}));
  // Any text other than "1" is not shadowed.
  const BTDeviceSettingParams plain =
      One({"s", R"(address="0x10" nWords="1" storageFormat="word" foundInKeyTableInHidMode="yes")", "", ""});
  // The key table is still all zeros here, so the key would be 0x10 either way; store 128 instead
  // of 1 is what shows that the setting was not treated as shadowed.
  ASSERT_EQ(Write(plain, u"0x9", 1), 0);
  EXPECT_EQ(store.writes.back(), std::make_tuple(0x10, 128, Words{9}));
}

TEST_F(PsKeysTest, DescriptionsThatDoNotFitTheKeyAreRefusedOneByOne) {
  // Each bad entry breaks one rule: a word count out of range, a word number outside 1 to 2 for a
  // two-word key, a bit above 15, a low bit above the high one, an address over 16 bits. The good
  // entries stand first and last, to show that loading goes on after a refusal.
  const std::vector<Described> settings = {
      {"good", R"(address="0x10" nWords="1" storageFormat="word")", "", ""},
      {"tooManyWords", R"(address="0x11" nWords="300" storageFormat="wordString")", "", ""},
      {"negativeWords", R"(address="0x11" nWords="-1" storageFormat="wordString")", "", ""},
      {"wordZero", R"(address="0x12" nWords="2" storageFormat="bitField")", R"(wordN="0" lowBit="0" highBit="1")", ""},
      {"wordPastKey", R"(address="0x12" nWords="2" storageFormat="bitField")", R"(wordN="3" lowBit="0" highBit="1")", ""},
      {"bitsPastWord", R"(address="0x12" nWords="2" storageFormat="bitField")", R"(wordN="1" lowBit="4" highBit="16")", ""},
      {"bitsReversed", R"(address="0x12" nWords="2" storageFormat="bitField")", R"(wordN="1" lowBit="5" highBit="4")", ""},
      {"unknownFormat", R"(address="0x13" nWords="1" storageFormat="float")", "", ""},
      {"badAddress", R"(address="0x1ffff" nWords="1" storageFormat="word")", "", ""},
      {"optionWithoutValue", R"(address="0x14" nWords="1" storageFormat="word")", "", R"(<Option id="on"/>)"},
      {"", R"(address="0x15" nWords="1" storageFormat="word")", "", ""},
      {"alsoGood", R"(address="0x16" nWords="1" storageFormat="word")", "", R"(<Option id="on" value="1"/>)"},
  };
  int count = kMaxSettings;
  // The load reports success although ten of the twelve settings are dropped; only the count tells
  // how many were kept.
  ASSERT_EQ(cache.LoadPSMapText(Map(settings), table, count), 0);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ToUtf8(table[0].name), "good");
  // Accepted settings are packed together, so the twelfth description lands in the second entry.
  EXPECT_EQ(ToUtf8(table[1].name), "alsoGood");
  // The address is kept as decimal text: 0x16 is 22.
  EXPECT_EQ(ToUtf8(table[1].address), "22");
}

TEST_F(PsKeysTest, AFileThatIsNoKeyMapIsRefusedAndATableIsNeverOverfilled) {
  for (const std::string& text : {std::string("not xml"), std::string("<other/>"),
                                 std::string("<PStoreSettingConfiguration><PSKeys/></PStoreSettingConfiguration>"),
                                 std::string("<PStoreSettingConfiguration><PStoreSettings>")}) {
    // A refused file sets the count to zero, so each round needs the full room again.
    int count = kMaxSettings;
    EXPECT_EQ(cache.LoadPSMapText(text, table, count), 1) << text;
    EXPECT_EQ(count, 0);
  }
  std::vector<Described> many;
  for (int i = 0; i < 40; ++i) many.push_back({"s" + std::to_string(i), R"(address="0x10" nWords="1" storageFormat="word")", "", ""});
  int count = kMaxSettings;
  ASSERT_EQ(cache.LoadPSMapText(Map(many), table, count), 0);
  EXPECT_EQ(count, kMaxSettings);
  // The limit is the room the caller passes in, not just the size of the table: with 3, the other
  // 37 settings are dropped and the load still succeeds.
  count = 3;
  ASSERT_EQ(cache.LoadPSMapText(Map(many), table, count), 0);
  EXPECT_EQ(count, 3);
}

TEST_F(PsKeysTest, KeysThatDoNotHoldWhatTheMapSaysAreNotRead) {
  // The key answers more words than the setting's buffer.
  store.keys[0x10] = {1, 2, 3};
  // Two words are asked for and copied, but the engine claims three, so the claimed count itself
  // has to be checked against the setting's words.
  store.readReply = 3;
  EXPECT_EQ(Read(One({"s", R"(address="0x10" nWords="2" storageFormat="wordString")", "", ""})), "<failed>");
  store.readReply = -1;
  // A length word past the key's words.
  store.keys[0x10] = {9, 'a', 'b'};
  // The length word promises nine characters where only two follow.
  EXPECT_EQ(Read(One({"s", R"(address="0x10" nWords="3" storageFormat="wordStringWithLength")", "", ""})), "<failed>");
  // A bit field's word the key did not hold.
  store.keys[0x10] = {1};
  EXPECT_EQ(Read(One({"s", R"(address="0x10" nWords="2" storageFormat="bitField")", R"(wordN="2" lowBit="0" highBit="3")", ""})),
            "<failed>");
  // A key that cannot be read.
  store.failRead = 0x10;
  // The key still holds a word that would read as "0x1", so the failure can come only from the
  // refused read.
  EXPECT_EQ(Read(One({"s", R"(address="0x10" nWords="1" storageFormat="word")", "", ""})), "<failed>");
}

TEST_F(PsKeysTest, ValuesThatDoNotFitTheKeyAreNotWritten) {
  // The key has to exist because a bit field is merged into the words already there; without it
  // that case would fail on the read and not on its value.
  store.keys[0x10] = {0, 0};
  const struct {
    std::string key;
    std::string setting;
    std::u16string value;
  } cases[] = {
      {R"(address="0x10" nWords="2" storageFormat="wordString")", "", u"abc"},
      {R"(address="0x10" nWords="2" storageFormat="wordStringWithLength")", "", u"ab"},
      {R"(address="0x10" nWords="1" storageFormat="littleEndianPackedString")", "", u"abc"},
      {R"(address="0x10" nWords="1" storageFormat="word")", "", u""},
      {R"(address="0x10" nWords="1" storageFormat="word")", "", u"0x10000"},
      {R"(address="0x10" nWords="1" storageFormat="word")", "", u"on"},
      {R"(address="0x10" nWords="2" storageFormat="bitField")", R"(wordN="1" lowBit="4" highBit="5")", u"0x4"},
  };
  // The cases are just too large where size is the matter: "ab" with its length word needs three
  // words of two, one packed word holds two characters, 0x10000 needs 17 bits, and bits 4 to 5
  // hold at most 3. An option's name such as "on" is not a number and must be translated before it
  // gets here.
  for (const auto& each : cases) {
    EXPECT_EQ(Write(One({"s", each.key, each.setting, ""}), each.value), -1) << each.key;
  }
  // Refusal has to come before the engine is called, so that a bad value leaves the key untouched.
  EXPECT_TRUE(store.writes.empty());
  // A setting that was read (its size kept) is not written.
  BTDeviceSettingParams setting = One({"s", R"(address="0x10" nWords="1" storageFormat="word")", "", ""});
  // Four units are the three characters and the closing zero. The value is filled in by hand
  // because the Write helper would clear the size this case depends on.
  std::copy_n(u"0x1", 4, setting.value);
  EXPECT_EQ(keys.WritePStoreKey(7, setting, -1), -1);
  EXPECT_TRUE(store.writes.empty());
}

TEST_F(PsKeysTest, OptionsNameRawValuesExceptForPassThroughSettings) {
  // Called only to load the options into the cache; the returned setting is not needed.
  One({"enableDonDoff", R"(address="0x10" nWords="1" storageFormat="word")", "",
       R"(<Option id="on" value="0x1"/><Option id="off" value="0"/><Option id="alsoOn" value="1"/>)"});
  // ValueFromOption goes from a raw value to an option's id, and OptionFromValue goes the other
  // way. Values are compared as numbers, so "0x1" fits both "1" and "0x1", and "alsoOn" sorts
  // before "on". A text that fits no option comes back unchanged.
  EXPECT_EQ(cache.ValueFromOption("enableDonDoff", "0x1"), "alsoOn") << "options in ascending order of their ids";
  EXPECT_EQ(cache.ValueFromOption("enableDonDoff", "0x0"), "off");
  EXPECT_EQ(cache.ValueFromOption("enableDonDoff", "0x7"), "0x7");
  EXPECT_EQ(cache.OptionFromValue("enableDonDoff", "on"), "0x1");
  EXPECT_EQ(cache.OptionFromValue("enableDonDoff", "maybe"), "maybe");
  // The map does offer an option for 5, yet this setting's values pass through in both directions.
  One({"muteReminderTimeout", R"(address="0x10" nWords="1" storageFormat="word")", "", R"(<Option id="x" value="5"/>)"});
  EXPECT_EQ(cache.ValueFromOption("muteReminderTimeout", "5"), "5");
  EXPECT_EQ(cache.OptionFromValue("muteReminderTimeout", "x"), "x");
}

TEST_F(PsKeysTest, EachProductSavesTheSettingsOfItsRowOnly) {
  EXPECT_TRUE(IsSettingSupported(0xA355, "SetMuteOnFrequency"));
  EXPECT_FALSE(IsSettingSupported(0xA355, "enableA2DP"));
  EXPECT_TRUE(IsSettingSupported(0xA356, "parlixPhoneNumber"));
  EXPECT_TRUE(IsSettingSupported(0xA357, "enablemSBCWidebandMobile"));
  EXPECT_FALSE(IsSettingSupported(0xA357, "Language"));
  EXPECT_FALSE(IsSettingSupported(0xA101, "language"));
  // Pins the length of this product's row, so adding or removing a setting there means changing
  // this number too.
  EXPECT_EQ(HciSettingsOf(0xA357).size(), 8u);
}

TEST_F(PsKeysTest, KeyMapFilesAreNamedByProductAndTheVersionsHexDigitsReadAsDecimal) {
  EXPECT_EQ(PsMapFileName(0x10a, 0x0211), "psmap_10a_211.xml");
  EXPECT_EQ(PsMapFileName(0xA355, 0x1234), "psmap_a355_1234.xml");
  // Reading stops at the first digit that is not decimal: 12b4 gives 12, and b4 has none before
  // the b, so it gives 0.
  EXPECT_EQ(PsMapFileName(0xA355, 0x12b4), "psmap_a355_12.xml");
  EXPECT_EQ(PsMapFileName(0xA355, 0xb4), "psmap_a355_0.xml");
}

TEST_F(PsKeysTest, TheSettingsFileKeepsTheSettingsAndTheirProduct) {
  HciSetting settings[3] = {};
  std::snprintf(settings[0].name, 256, "language");
  std::snprintf(settings[0].value, 256, "0x409");
  std::snprintf(settings[1].name, 256, "enableDonDoff");
  std::snprintf(settings[1].value, 256, "on");
  std::snprintf(settings[2].name, 256, "language");
  std::snprintf(settings[2].value, 256, "0x407");
  // The name "language" is given twice; the later value, 0x407, replaces the first, which is why
  // two settings and not three are read back. The product is returned separately and is not
  // counted as a setting.
  const std::string text = SettingsFileText(settings, 3, 0xA355);
  EXPECT_NE(text.find("\t\"language\" : \"0x407\""), std::string::npos) << text;
  HciSetting read[kMaxSettings] = {};
  int count = kMaxSettings;
  int productId = 0;
  ASSERT_EQ(ParseSettingsFileText(text, read, count, &productId), 0);
  EXPECT_EQ(productId, 0xA355);
  ASSERT_EQ(count, 2);
  // With room for one setting and two in the file, the parser answers 2 instead of cutting the
  // list short as the key map loader does.
  count = 1;
  EXPECT_EQ(ParseSettingsFileText(text, read, count, &productId), 2);
}

TEST_F(PsKeysTest, ASettingsFileIsRefusedWholeOnlyWhenItIsNoObjectAndMemberByMemberOtherwise) {
  HciSetting read[kMaxSettings] = {};
  for (const std::string& text : {std::string("["), std::string("[1]"), std::string("\"x\""), std::string("")}) {
    int count = kMaxSettings;
    int productId = 0;
    EXPECT_EQ(ParseSettingsFileText(text, read, count, &productId), 1) << text;
  }
  // Longer than the 256 characters a setting's value can hold, so this member is skipped.
  const std::string longValue(300, 'v');
  const std::string text = R"({"language": 5, "enableDonDoff": "on", "long": ")" + longValue +
                           R"(", "productId": "banana", "x": {"y": "z"}})";
  int count = kMaxSettings;
  // Starts at a value other than zero to show that the parser itself resets the product.
  int productId = 7;
  ASSERT_EQ(ParseSettingsFileText(text, read, count, &productId), 0);
  EXPECT_EQ(productId, 0) << "an unreadable product is no product";
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(read[0].name, "enableDonDoff");
  EXPECT_STREQ(read[0].value, "on");
}

}  // namespace
}  // namespace Velmora::Bluetooth
