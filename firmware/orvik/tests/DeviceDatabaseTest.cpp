// The device database records: what is written reads back the same (shared records stay shared),
// the text is the archive boost.serialization writes and reads for the same records, and whatever
// else is refused with a reason and leaves the records alone.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/archive/xml_wiarchive.hpp>
#include <boost/archive/xml_woarchive.hpp>
#include <boost/serialization/shared_ptr.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "orvik/DeviceDatabase.h"

namespace {

using namespace Velmora::Dfu;
using boost::serialization::make_nvp;

// ---- the same records for boost.serialization (wide text is 32-bit there) ----

std::wstring Wide(const std::u16string& text) {
  // The loop's own ++i steps over the second half of a surrogate pair, so a pair adds one wide
  // character. A high half that ends the text is copied as it stands.
  std::wstring wide;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    // U+1F3A7 arrives as D83C DFA7: 0x10000 + (0x3C << 10) + 0x3A7 gives 0x1F3A7 back. The unit
    // after a high half is taken for a low half without a check, so the text given must be well
    // formed.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size()) unit = 0x10000 + ((unit - 0xD800) << 10) + (text[++i] - 0xDC00);
    wide += static_cast<wchar_t>(unit);
  }
  return wide;
}

std::u16string Narrow(const std::wstring& wide) {
  std::u16string text;
  for (const wchar_t c : wide) {
    const auto unit = static_cast<char32_t>(c);
    if (unit < 0x10000) {
      text += static_cast<char16_t>(unit);
    } else {
      // For U+1F3A7 the rest above 0x10000 is 0xF3A7: its upper bits, 0x3C, make D83C and its
      // lower ten, 0x3A7, make DFA7.
      text += static_cast<char16_t>(0xD800 + ((unit - 0x10000) >> 10));
      text += static_cast<char16_t>(0xDC00 + ((unit - 0x10000) & 0x3FF));
    }
  }
  return text;
}

// Two orders matter here. ToBoost fills the members by position, so it follows the declaration
// with the name first, while the archive follows serialize, where ProductId comes first.
struct BoostDevice {
  std::wstring name, productId, usagePage, assembly, deviceEventHandler, hostCommandHandler, deviceListenerHandler,
      hostCommandDelay;
  template <class Archive>
  void serialize(Archive& archive, unsigned) {
    archive& make_nvp("ProductId", productId) & make_nvp("UsagePage", usagePage) & make_nvp("Name", name) &
        make_nvp("Assembly", assembly) & make_nvp("DeviceEventHandler", deviceEventHandler) &
        make_nvp("HostCommandHandler", hostCommandHandler) & make_nvp("DeviceListenerHandler", deviceListenerHandler) &
        make_nvp("HostCommandDelay", hostCommandDelay);
  }
};

// The fields sit in an array so that one index serves the tag names in serialize and the record
// members in DfuField. Index 0 is the product id, the other ten are the handlers.
struct BoostDfu {
  std::wstring handlers[11];
  template <class Archive>
  void serialize(Archive& archive, unsigned) {
    // Entry i here must name the same field as entry i in DfuField, or a text would land under
    // another tag. The tag is ProductID in these records and ProductId in the device records.
    static const char* const names[11] = {"ProductID",          "USBDFUHandler",        "BaseDFUHandler",
                                          "HeadsetDFUHandler",  "LanguageDFUHandler",   "HSLanguageDFUHandler",
                                          "BC5DFUHandler",      "TuningDFUHandler",     "HSOTADFUHandler",
                                          "LanguageOTADFUHandler", "PICDFUHandler"};
    for (int i = 0; i < 11; ++i) archive& make_nvp(names[i], handlers[i]);
  }
};

struct BoostInstalled {
  std::vector<std::shared_ptr<BoostDevice>> devices;
  std::vector<std::shared_ptr<BoostDfu>> dfu;
  template <class Archive>
  void serialize(Archive& archive, unsigned) {
    archive& make_nvp("devices", devices) & make_nvp("dfu", dfu);
  }
};

std::u16string DfuField(const DFUConfig& record, int i) {
  const std::u16string DFUConfig::*members[11] = {
      &DFUConfig::productId,         &DFUConfig::usbDfuHandler,        &DFUConfig::baseDfuHandler,
      &DFUConfig::headsetDfuHandler, &DFUConfig::languageDfuHandler,   &DFUConfig::hsLanguageDfuHandler,
      &DFUConfig::bc5DfuHandler,     &DFUConfig::tuningDfuHandler,     &DFUConfig::hsOtaDfuHandler,
      &DFUConfig::languageOtaDfuHandler, &DFUConfig::picDfuHandler};
  return record.*members[i];
}

// Our records as boost's, shared records shared the same way.
BoostInstalled ToBoost(const InstalledDevices& records) {
  BoostInstalled mirror;
  // Keyed by the record's address, not its contents, so two separate records with equal texts stay
  // two objects in the mirror. The records outlive the map, which keeps the addresses unique.
  std::map<const void*, std::shared_ptr<BoostDevice>> devices;
  for (const auto& record : records.devices) {
    if (record == nullptr) {
      mirror.devices.push_back(nullptr);
      continue;
    }
    // operator[] adds a null pointer at the first sight of a record, and assigning through the
    // reference stores the mirror in the map. With Sample's desk, desk, null, empty this makes two
    // mirrors, the first used twice.
    auto& same = devices[record.get()];
    if (same == nullptr) {
      same = std::make_shared<BoostDevice>(BoostDevice{Wide(record->name), Wide(record->productId), Wide(record->usagePage),
                                                       Wide(record->assembly), Wide(record->deviceEventHandler),
                                                       Wide(record->hostCommandHandler),
                                                       Wide(record->deviceListenerHandler), Wide(record->hostCommandDelay)});
    }
    mirror.devices.push_back(same);
  }
  std::map<const void*, std::shared_ptr<BoostDfu>> dfu;
  for (const auto& record : records.dfu) {
    if (record == nullptr) {
      mirror.dfu.push_back(nullptr);
      continue;
    }
    auto& same = dfu[record.get()];
    if (same == nullptr) {
      same = std::make_shared<BoostDfu>();
      for (int i = 0; i < 11; ++i) same->handlers[i] = Wide(DfuField(*record, i));
    }
    mirror.dfu.push_back(same);
  }
  return mirror;
}

class DeviceDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* parent = std::getenv("VLM_TEST_SCRATCH");
    std::string pattern = std::string(parent != nullptr && parent[0] == '/' ? parent : "/tmp") + "/vlm-devdb.XXXXXX";
    // mkdtemp writes the name it chose over the X characters, so it needs the string's own buffer,
    // and pattern holds the real folder name afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  // A database with every kind of entry: texts that need escaping and characters beyond ASCII, a
  // record listed twice, a null entry, a record of empty texts.
  static InstalledDevices Sample() {
    auto desk = std::make_shared<DeviceConfig>(DeviceConfig{u"Stavo Desk 40 \u00e9\U0001F3A7", u"A101", u"65440",
                                                             u"libStavo.so", u"Stavo<Events>", u"\"Host\" & 'Command'",
                                                             u"Listener\tTab", u"250"});
    auto empty = std::make_shared<DeviceConfig>();
    auto dfu = std::make_shared<DFUConfig>(DFUConfig{u"A101", u"TiChipDfu", u"", u"", u"TiChipDfu", u"", u"", u"AudioTuneDfu",
                                                     u"", u"", u"PicDfu\nline"});
    InstalledDevices records;
    // Tests rely on these positions: the shared record at 0 and 1, the null at 2, the empty one at
    // 3. The length of four also sets this list apart from the dfu list of three, which the edits
    // of the count below need.
    records.devices = {desk, desk, nullptr, empty};
    records.dfu = {dfu, std::make_shared<DFUConfig>(), dfu};
    return records;
  }

  // Compares by value and by which entries are null; whether entries share a record is left to the
  // tests. The ASSERTs end only this function, not the test that called it.
  static void ExpectSame(const InstalledDevices& read, const InstalledDevices& written) {
    ASSERT_EQ(read.devices.size(), written.devices.size());
    ASSERT_EQ(read.dfu.size(), written.dfu.size());
    for (std::size_t i = 0; i < written.devices.size(); ++i) {
      ASSERT_EQ(read.devices[i] == nullptr, written.devices[i] == nullptr) << i;
      EXPECT_TRUE(written.devices[i] == nullptr || *read.devices[i] == *written.devices[i]) << i;
    }
    for (std::size_t i = 0; i < written.dfu.size(); ++i) {
      ASSERT_EQ(read.dfu[i] == nullptr, written.dfu[i] == nullptr) << i;
      EXPECT_TRUE(written.dfu[i] == nullptr || *read.dfu[i] == *written.dfu[i]) << i;
    }
  }

  // boost's text for the records, with the archive version boost 1.59 writes (written through a
  // file, which turns boost's wide text into UTF-8).
  static std::string BoostText(const InstalledDevices& records, const std::string& path) {
    {
      // The inner block matters: on leaving it the archive goes first and writes its end tag, then
      // the stream closes and flushes. Reading the file inside the block could find it incomplete.
      std::wofstream out(path);
      boost::archive::xml_woarchive archive(out);
      const BoostInstalled mirror = ToBoost(records);
      archive << make_nvp("InstalledDevices", mirror);
    }
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search starts at the root element because the XML declaration before it has a version
    // attribute as well.
    const std::string::size_type version = text.find("version=\"", text.find("<boost_serialization"));
    EXPECT_NE(version, std::string::npos);
    // The nine characters of version=" are skipped to find the closing quote, and the replaced
    // length includes that quote: for version="19" it is 9 + 2 + 1 = 12.
    if (version != std::string::npos) text.replace(version, text.find('"', version + 9) + 1 - version, "version=\"13\"");
    return text;
  }

  std::string folder;
};

TEST_F(DeviceDatabaseTest, ReadsBackWhatItWrote) {
  InstalledDevices records = Sample();
  // XML parsers turn a raw carriage return into a line feed, so this text survives only when it is
  // written as a character reference.
  records.devices[3]->hostCommandDelay = u"carriage\rreturn";
  const std::string path = folder + "/VelmoraDevices.xml";
  std::string error;
  ASSERT_TRUE(SaveInstalledDevices(path, records, &error)) << error;
  InstalledDevices read;
  ASSERT_TRUE(LoadInstalledDevices(path, read, &error)) << error;
  ExpectSame(read, records);
  EXPECT_EQ(read.devices[0], read.devices[1]) << "a record listed twice is one record";
  EXPECT_EQ(read.dfu[0], read.dfu[2]);
  EXPECT_NE(read.devices[0], read.devices[3]);

  // read still holds the records loaded above, so empty lists afterwards show that reading
  // replaces the contents instead of adding to them.
  InstalledDevices none;
  std::string text;
  ASSERT_TRUE(WriteInstalledDevices(none, &text, &error));
  ASSERT_TRUE(ReadInstalledDevices(text, read, &error)) << error;
  EXPECT_TRUE(read.devices.empty() && read.dfu.empty());

  EXPECT_FALSE(LoadInstalledDevices(folder + "/missing.xml", read, &error));
  EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
}

TEST_F(DeviceDatabaseTest, IsTheArchiveBoostSerializationWritesAndReads) {
  const InstalledDevices records = Sample();
  std::string ours;
  std::string error;
  ASSERT_TRUE(WriteInstalledDevices(records, &ours, &error)) << error;

  const std::string path = folder + "/boost.xml";
  const std::string theirs = BoostText(records, path);
  EXPECT_EQ(ours, theirs);
  // The class and object numbering where the first of a kind is null or a list is empty.
  InstalledDevices sparse;
  sparse.dfu = {nullptr, Sample().dfu[0], nullptr};
  for (const InstalledDevices& other : {InstalledDevices{}, sparse}) {
    ASSERT_TRUE(WriteInstalledDevices(other, &ours, &error)) << error;
    EXPECT_EQ(ours, BoostText(other, path));
  }
  // The loop left the text of the sparse records in ours, so the sample is written again before
  // boost reads it.
  ASSERT_TRUE(WriteInstalledDevices(records, &ours, &error)) << error;

  // boost reads ours, and we read boost's.
  std::ofstream(path, std::ios::binary) << ours;
  BoostInstalled mirror;
  {
    std::wifstream back(path);
    boost::archive::xml_wiarchive archive(back);
    archive >> make_nvp("InstalledDevices", mirror);
  }
  ASSERT_EQ(mirror.devices.size(), 4u);
  EXPECT_EQ(Narrow(mirror.devices[0]->name), records.devices[0]->name);
  EXPECT_EQ(Narrow(mirror.devices[0]->hostCommandHandler), u"\"Host\" & 'Command'");
  EXPECT_EQ(mirror.devices[0], mirror.devices[1]);
  EXPECT_EQ(mirror.devices[2], nullptr);
  EXPECT_EQ(Narrow(mirror.dfu[2]->handlers[10]), u"PicDfu\nline");
  InstalledDevices read;
  ASSERT_TRUE(ReadInstalledDevices(theirs, read, &error)) << error;
  ExpectSame(read, records);
}

TEST_F(DeviceDatabaseTest, RefusesWhatIsNotSuchAnArchive) {
  std::string good;
  ASSERT_TRUE(WriteInstalledDevices(Sample(), &good, nullptr));
  // Changes the first match only, on a fresh copy of the good text, so each case differs in one
  // place; A101, for example, hits the first device record. A pattern that is not there fails the
  // test rather than passing as an unedited archive.
  const auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    std::string reason;
  };
  // Matching the reason shows that the intended check refused the text. The last case, for
  // instance, is one byte of spaces over the limit and no XML either, yet must be reported for its
  // size. The entity case would expand b to eight times ten letters.
  const std::vector<Case> cases{
      {"", "not an XML file"},
      {"<boost_serialization", "not an XML file"},
      {good.substr(0, good.size() / 2), "not an XML file"},
      {edit("<boost_serialization", "<serialization"), "not an XML file"},  // end tag no longer matches
      {edit("serialization::archive", "other"), "signature"},
      {edit("version=\"13\"", "version=\"x\""), "version is not a number"},
      {edit("<count>4</count>", "<count>5</count>"), "counts 5 items and holds 4"},
      {edit("<count>4</count>", "<count>99999999999</count>"), "not a number"},
      {edit("<count>4</count>", "<count>-1</count>"), "not a number"},
      {edit("<item_version>1</item_version>", ""), "\"item\" stands where \"item_version\" belongs"},
      {edit("<UsagePage>65440</UsagePage>", ""), "\"Name\" stands where \"UsagePage\" belongs"},
      {edit("<ProductId>A101</ProductId>", "<ProductId>A1<b/>01</ProductId>"), "holds something other than text"},
      {edit("<Name>", "<Name>x</Name><Name>"), "\"Name\" stands where \"Assembly\" belongs"},
      {edit("</px>", "<Extra></Extra></px>"), "\"Extra\" follows the record's fields"},
      {edit("object_id_reference=\"_0\"", "object_id_reference=\"_7\""), "names no earlier record"},
      {edit("object_id=\"_1\"", "object_id=\"_0\""), "given twice"},
      {edit("<dfu ", "<list "), "not an XML file"},
      {edit("\t<dfu", "\tstray text\t<dfu"), "holds something other than its elements"},
      {edit("<!DOCTYPE boost_serialization>",
            "<!DOCTYPE boost_serialization [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"),
       "declares entities"},
      {edit("<!DOCTYPE boost_serialization>", "<!DOCTYPE boost_serialization SYSTEM \"http://127.0.0.1:1/x.dtd\">"),
       ""},  // read without fetching anything: still the same archive
      {edit("A101", "&undefined;"), "not an XML file"},
      {edit("<InstalledDevices ", "<InstalledDevices xmlns=\"urn:x\" "), "namespace"},
      {std::string(kMaxDeviceDatabaseBytes + 1, ' '), "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + ": " + c.text.substr(0, 300));
    InstalledDevices records = Sample();
    std::string error;
    const bool read = ReadInstalledDevices(c.text, records, &error);
    // Handled apart because searching for an empty text succeeds at position 0, which would make
    // the check of the reason below meaningless.
    if (c.reason.empty()) {
      EXPECT_TRUE(read) << error;
      continue;
    }
    EXPECT_FALSE(read);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    ASSERT_EQ(records.devices.size(), 4u) << "the records given are left alone";
    EXPECT_EQ(records.devices[0]->productId, u"A101");
  }
}

TEST_F(DeviceDatabaseTest, WritesNoCharacterAnXmlFileCannotCarry) {
  // XML 1.0 does not allow U+0007 even as a character reference, and half a surrogate pair is no
  // character. The halves are tried both ways: a high one with no low after it, a low one with no
  // high before it.
  for (const std::u16string& bad : {std::u16string(u"bell\a"), std::u16string(1, u'\xD800') + u"x",
                                    std::u16string(u"x") + std::u16string(1, u'\xDC00')}) {
    InstalledDevices records;
    records.dfu.push_back(std::make_shared<DFUConfig>());
    records.dfu[0]->tuningDfuHandler = bad;
    // A marker text: it must still be there after the refusal, which shows that no partial output
    // is handed back.
    std::string text = "unchanged";
    std::string error;
    EXPECT_FALSE(WriteInstalledDevices(records, &text, &error));
    EXPECT_NE(error.find("TuningDFUHandler"), std::string::npos) << error;
    EXPECT_EQ(text, "unchanged");
  }
}

TEST_F(DeviceDatabaseTest, TheFuzzSeedsAreArchives) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VLM_DEVICE_DATABASE_SEEDS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    InstalledDevices records;
    std::string error;
    EXPECT_TRUE(ReadInstalledDevices(text, records, &error)) << entry.path() << ": " << error;
    ++seeds;
  }
  // An empty folder would run the loop zero times and pass without this count.
  EXPECT_GE(seeds, 2);
}

}  // namespace
