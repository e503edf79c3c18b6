// The check of a firmware package chosen on disk.
#include <dirent.h>

#include <fstream>
#include <set>

#include "BrowserTestSupport.h"
#include "ZipWriter.h"
#include "browser/LocalArchive.h"
#include "foundation/Paths.h"
#include "foundation/Products.h"

using namespace BrowserTest;

namespace {

::testing::Environment* const g_runFolder = ::testing::AddGlobalTestEnvironment(new RunFolderEnvironment);

// Each test builds its archives in a fresh folder and passes them to the check. Many compare
// TempFolders before and after the call, which shows that the check leaves no temporary folder
// behind, whether it succeeds or fails.
class LocalArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Velmora::CreateUniqueTempFolder(m_folder)); }

  // The number in the name keeps several archives of one test apart. A failed write is reported,
  // but the path is returned all the same.
  std::string Archive(const std::vector<ZipMember>& members) {
    const std::string path = m_folder + "/package" + std::to_string(++m_count) + ".zip";
    EXPECT_TRUE(WriteZip(path, members));
    return path;
  }
  // The folders in the private temporary parent.
  static std::set<std::string> TempFolders() {
    std::string temp;
    EXPECT_TRUE(Velmora::GetTempFolder(temp));
    std::set<std::string> names;
    // If the parent folder does not exist, the set is empty and this is no error. The entries .
    // and .. are included, which does no harm since only whole sets are compared.
    if (DIR* dir = opendir((temp + "VelmoraPivra").c_str())) {
      while (dirent* entry = readdir(dir)) names.insert(entry->d_name);
      closedir(dir);
    }
    return names;
  }

  std::string m_folder;
  int m_count = 0;
};

// The components are pasted in as JSON text, separated by commas; an empty string gives an empty
// list. The type argument is that of the package, not of a component.
std::string FirmwareRules(const std::string& components, const std::string& type = "firmware") {
  return R"({"setid":"s","releaseDate":"2024","version":"1.2","releaseNotes":"n","type":")" + type +
         R"(","components":[)" + components + "]}";
}

TEST_F(LocalArchiveTest, DurationIsTheLongestPerTypeRoundedUp) {
  Velmora::RulesFile record;
  const std::string archive =
      Archive({{"rules.json", FirmwareRules(R"({"type":"usb","pid":"0xA100","maxDuration":30},
                                            {"type":"usb","pid":"0xA101","maxDuration":50},
                                            {"type":"base","pid":"0xA102","maxDuration":12})")}});
  // Taken after the archive was written, so the comparison covers the check alone.
  const auto before = TempFolders();
  ASSERT_TRUE(uiDecodeRulesFile(archive, record));
  EXPECT_EQ(TempFolders(), before);
  // The longest usb component is 50 and the only base component 12. Their sum of 62 is rounded up
  // to the next multiple of 5. The pid is that of the first component, not of the longest one.
  EXPECT_EQ(record.duration, 65);
  EXPECT_EQ(record.pid, "0xA100");
  EXPECT_EQ(record.version, "1.2");
}

TEST_F(LocalArchiveTest, TuningAddsTheLargestHeadsetTotal) {
  std::vector<Velmora::RulesComponent> components(4);
  components[0].type = "tuning", components[0].headsetId = 1, components[0].maxDuration = 10;
  components[1].type = "tuning", components[1].headsetId = 1, components[1].maxDuration = 7;
  components[2].type = "tuning", components[2].headsetId = 2, components[2].maxDuration = 12;
  components[3].type = "usb", components[3].maxDuration = 20;
  // Tuning durations are added up per headset: 10 + 7 = 17 for headset 1 and 12 for headset 2. The
  // larger total, 17, is added to the 20 for usb, and 37 is rounded up to 40.
  EXPECT_EQ(EstimateUpdateDuration(components), 40);
  EXPECT_EQ(EstimateUpdateDuration({}), 0);
  // Totals from outside cannot overflow.
  std::vector<Velmora::RulesComponent> huge(2);
  huge[0].type = "a", huge[0].maxDuration = 2147483647;
  huge[1].type = "b", huge[1].maxDuration = 2147483647;
  // The sum stops at the largest int, and rounding up does not push it past that either.
  EXPECT_EQ(EstimateUpdateDuration(huge), 2147483647);
}

TEST_F(LocalArchiveTest, ProductsWithAFixedEstimate) {
  // Any product of the set will do, so the test takes the first one and does not depend on a
  // particular id. The 300 in its descriptor must give way to the fixed value.
  const int fixed = Velmora::ProductIds(Velmora::ProductSet::FixedUpdateDuration).front();
  char pid[16];
  std::snprintf(pid, sizeof(pid), "0x%04X", fixed);
  Velmora::RulesFile record;
  ASSERT_TRUE(uiDecodeRulesFile(
      Archive({{"rules.json", FirmwareRules(std::string(R"({"type":"usb","maxDuration":300,"pid":")") + pid + "\"}")}}),
      record));
  EXPECT_EQ(record.duration, Velmora::kFixedUpdateDuration);
}

TEST_F(LocalArchiveTest, OutcomesOfOddDescriptors) {
  // An archive and what the check must make of it. An empty pid means that the pid is not
  // compared.
  struct Case {
    const char* name;
    std::vector<ZipMember> members;
    bool ok;
    ArchiveCheckError error;
    std::string pid;
    int duration;
  };
  // One byte above the limit, the smallest size that has to be refused.
  const std::string big(kMaxRulesFileSize + 1, ' ');
  // A true result does not promise a described update: a type in other case and a text that is not
  // JSON both succeed with pid 0 and duration 0. Firmware without components fails. A pid that is
  // no number is kept as text, and its 21 is rounded up to 25.
  const std::vector<Case> cases{
      {"other type", {{"rules.json", FirmwareRules(R"({"type":"usb","pid":"0xA100","maxDuration":30})", "Firmware")}},
       true, ArchiveCheckError::None, "0", 0},
      {"no components", {{"rules.json", FirmwareRules("")}}, false, ArchiveCheckError::InvalidPid, "0", 0},
      {"not JSON", {{"rules.json", "{{{"}}, true, ArchiveCheckError::None, "0", 0},
      {"pid that is no number", {{"rules.json", FirmwareRules(R"({"type":"usb","pid":"zz","maxDuration":21})")}}, true,
       ArchiveCheckError::None, "zz", 25},
      {"descriptor only in a folder", {{"sub/rules.json", FirmwareRules("")}}, false, ArchiveCheckError::NoRulesFile,
       "", 0},
      {"descriptor that is a link", {{"rules.json", "/etc/passwd", true}}, false, ArchiveCheckError::RulesNotRegular,
       "", 0},
      {"descriptor too large", {{"rules.json", big}}, false, ArchiveCheckError::RulesTooLarge, "", 0},
      {"other members are ignored",
       {{"../../escape.txt", "x"}, {"/abs.txt", "y"}, {"rules.json", FirmwareRules(R"({"type":"usb","pid":"1","maxDuration":5})")}},
       true, ArchiveCheckError::None, "1", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Velmora::RulesFile record;
    // Starts with a value that none of the cases expects, so a call that leaves the error unset is
    // noticed.
    ArchiveCheckError error = ArchiveCheckError::NoTemporaryFolder;
    const std::string archive = Archive(c.members);
    const auto before = TempFolders();
    EXPECT_EQ(uiDecodeRulesFile(archive, record, &error), c.ok);
    EXPECT_EQ(TempFolders(), before);
    EXPECT_EQ(error, c.error);
    if (!c.pid.empty()) {
      EXPECT_EQ(record.pid, c.pid);
    }
    EXPECT_EQ(record.duration, c.duration);
  }
  // Nothing was written beside the archives either.
  std::ifstream escaped(m_folder + "/../escape.txt");
  EXPECT_FALSE(escaped.good());
}

TEST_F(LocalArchiveTest, FilesThatAreNoArchive) {
  const std::string text = m_folder + "/notes.zip";
  std::ofstream(text) << "PK but not really";
  const auto before = TempFolders();
  // A text that begins with the letters PK, a missing file and a folder all give the same error.
  // The caller cannot tell them apart.
  for (const std::string& path : {text, m_folder + "/missing.zip", m_folder}) {
    SCOPED_TRACE(path);
    Velmora::RulesFile record;
    ArchiveCheckError error = ArchiveCheckError::None;
    EXPECT_FALSE(uiDecodeRulesFile(path, record, &error));
    EXPECT_EQ(error, ArchiveCheckError::NotAnArchive);
    EXPECT_STREQ(ArchiveCheckErrorText(error), "The file is not a zip archive.");
  }
  EXPECT_EQ(TempFolders(), before);
}

TEST_F(LocalArchiveTest, ExtractionNeverWritesThroughAnExistingName) {
  const std::string archive = Archive({{"rules.json", "{}"}});
  const std::string target = m_folder + "/rules.json";
  // The target name is already taken in the destination folder. Extraction has to fail and must
  // not replace or empty the file.
  std::ofstream(target) << "mine";
  std::string out;
  EXPECT_FALSE(ExtractFileFromZip("rules.json", archive, m_folder, &out, ""));
  std::ifstream kept(target);
  std::string content;
  // Reads a single word, which is enough for the text written above.
  kept >> content;
  EXPECT_EQ(content, "mine");
}

TEST(ParseHexNumberTest, Texts) {
  // Leading blanks and a 0x or 0X prefix are skipped, and reading stops at the first character
  // that is no hex digit, so 12zz gives 0x12. A sign, no digits at all, or a value above 16 bits
  // such as 10000 gives 0. A result of 0 therefore also stands for unusable text.
  const std::vector<std::pair<std::string, std::uint16_t>> cases{
      {"0x1F4B", 0x1F4B}, {"  a211", 0xA211}, {"FFFF", 0xFFFF}, {"0XA1", 0xA1}, {"12zz", 0x12},
      {"zz", 0},          {"10000", 0},       {"", 0},          {"0x", 0},     {"-1", 0},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ParseHexNumber(text), value) << text;
}

}  // namespace
