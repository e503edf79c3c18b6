// The CSR HID families' file filters and version texts: the language parameter in C notation,
// the Vesk family's language packs, and the folded version of a dotted text.
#include <gtest/gtest.h>

#include <stdexcept>

#include "csrhid/FileFilters.h"

namespace Velmora::Dfu::CsrHid {
namespace {

// Value-initialising the record fills both texts with zeros, so a copied text ends with a null as
// long as it is shorter than its array.
DfuParameter Parameter(std::u16string_view name, std::u16string_view value) {
  DfuParameter param{};
  std::copy(name.begin(), name.end(), param.name);
  std::copy(value.begin(), value.end(), param.value);
  return param;
}

// File names count up from f0 in list order, so a test can tell which of several equal entries was
// kept. The one-character number stays a digit for up to ten files.
std::vector<FileDescriptor> Files(std::initializer_list<std::pair<int, int>> typeAndLanguage) {
  std::vector<FileDescriptor> files;
  int n = 0;
  for (const auto& [type, language] : typeAndLanguage) {
    FileDescriptor file;
    file.componentType = type;
    file.languageId = language;
    file.fileName = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + n++));
    files.push_back(file);
  }
  return files;
}

// List order is kept, so one comparison checks both which files remain and how they are ordered.
std::vector<int> Types(const std::vector<FileDescriptor>& files) {
  std::vector<int> types;
  for (const auto& file : files) types.push_back(file.componentType);
  return types;
}

std::vector<int> Languages(const std::vector<FileDescriptor>& files) {
  std::vector<int> languages;
  for (const auto& file : files) languages.push_back(file.languageId);
  return languages;
}

TEST(CsrFileFiltersTest, TheLanguageParameterIsANumberInCNotation) {
  EXPECT_EQ(LanguageParameter({}), std::nullopt);
  EXPECT_EQ(LanguageParameter({Parameter(u"dfuparamLangX", u"1")}), std::nullopt) << "the exact name only";
  // Hexadecimal: 4 * 256 + 9 = 1033.
  EXPECT_EQ(LanguageParameter({Parameter(u"dfuparamLang", u"0x409")}), 1033);
  EXPECT_EQ(LanguageParameter({Parameter(u"dfuparamLang", u"1031")}), 1031);
  // A leading 0 makes the digits octal, so 010 is 1 * 8 + 0 = 8, not ten.
  EXPECT_EQ(LanguageParameter({Parameter(u"dfuparamLang", u"010")}), 8);
  EXPECT_EQ(LanguageParameter({Parameter(u"dfuparamLang", u"12abc")}), 12) << "a number at its start";
  EXPECT_THROW(LanguageParameter({Parameter(u"dfuparamLang", u"en")}), std::invalid_argument);
  EXPECT_THROW(LanguageParameter({Parameter(u"dfuparamLang", u"99999999999")}), std::out_of_range);
}

TEST(CsrFileFiltersTest, OneLanguageFamiliesKeepTheirLanguageOrTheFirstFile) {
  // 0x409 selects language 1033, so f1 and f3 stay, while f0 goes although it is the image. Files
  // of equal type and language are not merged.
  auto files = Files({{8, 0}, {6, 1033}, {6, 1031}, {6, 1033}});
  FilterByLanguage(files, {Parameter(u"dfuparamLang", u"0x409")}, "test");
  EXPECT_EQ(Languages(files), (std::vector<int>{1033, 1033}));
  EXPECT_EQ(files[0].fileName, u"f1") << "in their order";

  // Without a parameter a single file remains, the first in the list.
  files = Files({{8, 0}, {6, 1033}});
  FilterByLanguage(files, {}, "test");
  EXPECT_EQ(Types(files), (std::vector<int>{8}));

  // A parameter that is not a number keeps the first file instead of failing the filter.
  files = Files({{8, 0}, {6, 1033}});
  FilterByLanguage(files, {Parameter(u"dfuparamLang", u"english")}, "test");
  EXPECT_EQ(Types(files), (std::vector<int>{8}));

  // An empty list has no first file to fall back on and must stay empty.
  files.clear();
  FilterByLanguage(files, {Parameter(u"dfuparamLang", u"1")}, "test");
  EXPECT_TRUE(files.empty());
}

// Every type but the image (8) and a dropped kind (0) is a language pack: the manager's 9 as well
// as the 6 of older lists.
TEST(CsrFileFiltersTest, TheVeskFilterDropsOnlyLanguagePacks) {
  // Without a parameter one language pack survives: of the packs 9, 9 and 6 a single 9 is left,
  // between the two images.
  auto files = Files({{8, 0}, {9, 1}, {9, 2}, {8, 0}, {6, 3}, {0, 0}});
  FilterVeskFiles(files, {}, "test");
  EXPECT_EQ(Types(files), (std::vector<int>{8, 9, 8, 0}));

  // With 1031 given, packs of both types match, so the 6 and the second 9 stay and the 9 with 1033
  // goes.
  files = Files({{8, 0}, {9, 1033}, {6, 1031}, {9, 1031}, {0, 5}});
  FilterVeskFiles(files, {Parameter(u"dfuparamLang", u"1031")}, "test");
  EXPECT_EQ(Types(files), (std::vector<int>{8, 6, 9, 0}));
  EXPECT_EQ(Languages(files), (std::vector<int>{0, 1031, 1031, 5})) << "images and dropped kinds stay whatever their language";

  // A lone pack survives even when the list holds no image.
  files = Files({{6, 7}});
  FilterVeskFiles(files, {}, "test");
  EXPECT_EQ(files.size(), 1u);
}

TEST(CsrFileFiltersTest, VersionTextsFoldIntoSixteenBits) {
  EXPECT_EQ(FoldedVersion(u"1.2"), 0x0102);
  // Three parts give the low 16 bits of 0x010203, so the leading 1 has no effect on the result.
  EXPECT_EQ(FoldedVersion(u"1.2.3"), 0x0203);
  EXPECT_EQ(FoldedVersion(u"7"), 7);
  EXPECT_EQ(FoldedVersion(u"+1.-1"), 0x00FF) << "a sign is taken, a negative part wraps (0x100 + 0xffff)";
  // Each part needs a number: trailing letters, an empty part and an empty text all give no
  // version, as does 70000, which exceeds 65535.
  EXPECT_EQ(FoldedVersion(u"1.x"), std::nullopt);
  EXPECT_EQ(FoldedVersion(u"1..2"), std::nullopt);
  EXPECT_EQ(FoldedVersion(u""), std::nullopt);
  EXPECT_EQ(FoldedVersion(u"70000"), std::nullopt);
}

}  // namespace
}  // namespace Velmora::Dfu::CsrHid
