/*
 * Tests the lookup of configuration, program and temporary folders, the cutting of file names, and
 * the reading of version and product name from ELF files. The fixture points the environment
 * variables behind the folder lookups into a scratch folder, so the tests create nothing in the
 * real user's folders and can change a variable midway to provoke another result. For the ELF
 * part, small files are put together in memory, some of them with false sizes, and written to
 * disk. The two macros below also place notes in this test program, which is read back through
 * /proc/self/exe.
 */
#include "foundation/Paths.h"
#include "foundation/FileProductName.h"

#include <gtest/gtest.h>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "../../platform/tests/ScratchFolder.h"
#include "platform/Text.h"

// The tests for /proc/self/exe expect exactly these numbers and the name below, so both places
// have to change together.
VLM_FILE_VERSION(3, 4, 1207, 65535);
VLM_FILE_PRODUCT_NAME("Trillo Test Suite \xc3\xa9");

namespace Velmora {
namespace {

using Platform::ToUtf16;
using Testing::ScopedEnvironment;
using Testing::ScratchFolder;

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link in place of a folder shows its own mode. The
  // failure value lies outside the 07777 mask and cannot equal a real mode.
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFFFFF;
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test works with paths
    // built on an empty root.
    ASSERT_FALSE(scratch.Path().empty());
    environment.Set("XDG_DATA_HOME", scratch / "local");
    environment.Set("VLM_COMMON_APPDATA", scratch / "common");
    environment.Set("VLM_EXECUTABLE_DIR", scratch / "bin");
    environment.Set("VLM_RUN_DIR", scratch / "run");
  }

  // Members are destroyed in reverse order, so environment goes first, while the folder its
  // variables point into still exists.
  ScratchFolder scratch;
  ScopedEnvironment environment;
};

TEST_F(PathsTest, ConfigurationFilesAndProgramFolders) {
  EXPECT_EQ(GetUserConfigFilePath(), ToUtf16(scratch / "local/Velmora/TrilloUser.config"));
  EXPECT_EQ(GetDefaultConfigFilePath(), ToUtf16(scratch / "common/Velmora/Trillo3G/Trillo.config"));
  EXPECT_EQ(GetExecutableFolderPath(), ToUtf16(scratch / "bin"));
  EXPECT_EQ(GetPluginsFolder(), ToUtf16(scratch / "bin/Plugins"));
  EXPECT_EQ(GetDevicesFolder(), ToUtf16(scratch / "bin/Devices"));
  for (const std::u16string& path : {GetUserConfigFilePath(), GetDefaultConfigFilePath(), GetPluginsFolder()}) {
    EXPECT_EQ(path.find(u'\\'), std::u16string::npos);
  }
  // The application-data folders are made on the way, as the shell call was asked to.
  EXPECT_EQ(ModeOf(scratch / "local"), 0700u);
  EXPECT_EQ(access((scratch / "common").c_str(), F_OK), 0);

  std::u16string folder;
  ASSERT_EQ(GetExecutableFolder(folder), 0);
  EXPECT_EQ(folder, ToUtf16(scratch / "bin"));
  std::string path;
  ASSERT_EQ(GetExecutablePath(path), 0);
  // With start position 0, rfind can match only at the front, which makes this a test for the
  // prefix.
  EXPECT_EQ(path.rfind(scratch / "bin/", 0), 0u);
}

TEST_F(PathsTest, NonAsciiFolderNamesSurviveWhole) {
  const std::string local = scratch / "d\xC3\xA4t\xC3\xA4-\xE2\x82\xAC";  // "dätä-€"
  environment.Set("XDG_DATA_HOME", local);
  std::string folder;
  ASSERT_EQ(GetLocalAppDataFolder(folder), 0);
  EXPECT_EQ(folder, local);
  EXPECT_EQ(GetUserConfigFilePath(), ToUtf16(local + "/Velmora/TrilloUser.config"));
  // The euro sign takes three bytes in UTF-8 but one unit in UTF-16; finding that unit shows that
  // the bytes were decoded together and not widened one by one.
  EXPECT_NE(GetUserConfigFilePath().find(u'\u20AC'), std::u16string::npos);
}

TEST_F(PathsTest, FoldersThatCannotBeMadeAreFailures) {
  // A regular file stands where a parent folder is needed, so creating anything below it fails
  // even for root, whom permission bits would not stop.
  std::ofstream(scratch / "file") << "x";
  environment.Set("VLM_COMMON_APPDATA", scratch / "file/common");
  environment.Set("XDG_DATA_HOME", scratch / "file/local");
  std::string folder = "unchanged";
  EXPECT_EQ(GetCommonAppDataFolder(folder), 1);
  EXPECT_EQ(GetLocalAppDataFolder(folder), 1);
  // The folder functions report failure by their return value and leave the target alone, while
  // the configuration paths below turn the same failure into an empty string.
  EXPECT_EQ(folder, "unchanged");
  EXPECT_EQ(GetDefaultConfigFilePath(), u"");
  EXPECT_EQ(GetUserConfigFilePath(), u"");
}

TEST_F(PathsTest, UniqueTemporaryFoldersArePrivateAndDistinct) {
  std::string temporary;
  ASSERT_TRUE(GetTempFolder(temporary));
  // The temporary folder comes back with a trailing slash, unlike the other folders checked here.
  EXPECT_EQ(temporary, scratch / "run/tmp/");

  std::string first, second;
  ASSERT_TRUE(CreateUniqueTempFolder(first));
  ASSERT_TRUE(CreateUniqueTempFolder(second));
  EXPECT_NE(first, second);
  const std::string parent = scratch / "run/tmp/VelmoraPivra";
  EXPECT_EQ(ModeOf(parent), 0700u);
  const std::string alphabet = "qwertyuioplkjhgfdsazxcvbnm1234567890";
  for (const std::string& folder : {first, second}) {
    ASSERT_EQ(folder.rfind(parent + "/", 0), 0u) << folder;
    const std::string name = folder.substr(parent.size() + 1);
    EXPECT_EQ(name.size(), 36u);
    // The alphabet has 36 different characters. A name of length 36 that contains them all must
    // hold each one exactly once, so the name is a shuffled alphabet.
    EXPECT_EQ(std::set<char>(name.begin(), name.end()), std::set<char>(alphabet.begin(), alphabet.end()));
    EXPECT_EQ(ModeOf(folder), 0700u);
  }
}

TEST_F(PathsTest, TemporaryFoldersRefusedWhenOthersCouldReachThem) {
  // The parent made by someone else (here: open to everyone) is not used.
  ASSERT_EQ(mkdir((scratch / "run").c_str(), 0700), 0);
  // The folders above the last one are private, so only the mode of VelmoraPivra can be the reason
  // for the refusal.
  ASSERT_EQ(mkdir((scratch / "run/tmp").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((scratch / "run/tmp/VelmoraPivra").c_str(), 0700), 0);
  // mkdir's mode is reduced by the umask, but chmod's is not, so this surely opens the folder to
  // everyone.
  ASSERT_EQ(chmod((scratch / "run/tmp/VelmoraPivra").c_str(), 0777), 0);
  std::string folder = "unchanged";
  EXPECT_FALSE(CreateUniqueTempFolder(folder));
  EXPECT_EQ(folder, "unchanged");

  // 0755 lets others read and enter the run folder but not write to it, and that is already enough
  // for a refusal, before VelmoraPivra is considered.
  ASSERT_EQ(chmod((scratch / "run").c_str(), 0755), 0);
  EXPECT_FALSE(GetTempFolder(folder));
  EXPECT_FALSE(CreateUniqueTempFolder(folder));
}

TEST(FileNameFromPathTest, LastComponentBoundedAndTerminated) {
  const std::string longName(300, 'x');
  // 257 ASCII bytes and then "é" (2 bytes) ending at byte 259, then "€" (3 bytes) crossing it.
  const std::string crossing = std::string(257, 'a') + "\xC3\xA9" + "\xE2\x82\xAC";
  // A trailing slash is ignored, so "/var/log/Velmora/" gives "Velmora". Results are limited to
  // 259 bytes: in the last case 257 + 2 bytes just fit, and the euro sign, which would end at byte
  // 262, is dropped whole so that no partial character remains.
  const struct {
    const char* path;
    std::string expected;
  } cases[] = {
      {"/var/log/Velmora/Pivra.log", "Pivra.log"},
      {"Pivra.log", "Pivra.log"},
      {"/var/log/Velmora/", "Velmora"},
      {"", ""},
      {nullptr, ""},
      {longName.c_str(), std::string(259, 'x')},
      {crossing.c_str(), std::string(257, 'a') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    char buffer[kFileNameBufferSize];
    // Filled with '#' so that a missing terminator shows as extra characters and is not hidden by
    // zeros that happened to be there.
    std::fill(std::begin(buffer), std::end(buffer), '#');
    GetFileNameFromPath(buffer, c.path);
    EXPECT_EQ(std::string(buffer), c.expected) << (c.path != nullptr ? c.path : "(null)");
  }
}

// A minimal ELF file: the header, one note section holding `notes`, and the section table.
std::string MakeElf(const std::string& notes, std::uint64_t noteSizeInTable, std::uint16_t sectionCount = 2) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_type = ET_DYN;
  header.e_ehsize = sizeof header;
  header.e_shentsize = sizeof(Elf64_Shdr);
  header.e_shnum = sectionCount;
  // The section table starts at the next multiple of 8 after the notes. A note of 36 bytes is
  // padded to 40, and with the 64-byte header the table begins at 104.
  header.e_shoff = sizeof header + (notes.size() + 7) / 8 * 8;
  // Entry 0 stays zeroed, as ELF reserves the first section; the note section is entry 1.
  Elf64_Shdr sections[2]{};
  sections[1].sh_type = SHT_NOTE;
  sections[1].sh_offset = sizeof header;
  // Taken from the caller and not from notes.size(), so that a test can claim more bytes than the
  // file has. sectionCount serves the same purpose for the table.
  sections[1].sh_size = noteSizeInTable;
  sections[1].sh_addralign = 4;
  std::string file(reinterpret_cast<const char*>(&header), sizeof header);
  file += notes;
  file.resize(header.e_shoff, '\0');
  file.append(reinterpret_cast<const char*>(sections), sizeof sections);
  return file;
}

// Builds one ELF note: name size, data size and type, then the name padded to 4 bytes, then the
// numbers. The name size is passed separately so that it can contradict the real name. With the
// 8-byte name and four numbers the note takes 12 + 8 + 16 = 36 bytes, with three numbers 32; these
// are the sizes given to MakeElf below.
std::string Note(std::uint32_t nameSize, const std::string& name, std::uint32_t type, std::vector<std::uint32_t> numbers) {
  const std::uint32_t header[3] = {nameSize, static_cast<std::uint32_t>(numbers.size() * 4), type};
  std::string note(reinterpret_cast<const char*>(header), sizeof header);
  note += name;
  note.resize((note.size() + 3) / 4 * 4, '\0');
  note.append(reinterpret_cast<const char*>(numbers.data()), numbers.size() * 4);
  return note;
}

TEST(FileVersionTest, VersionNoteOrDefault) {
  std::string version;
  GetFileVersion(version, "/proc/self/exe", "0.0");
  EXPECT_EQ(version, "3.4.1207.65535") << "the note VLM_FILE_VERSION put into this program";

  ScratchFolder scratch;
  // The length is given because a std::string built from the bare literal would end before the
  // zero byte, which belongs to the note's name.
  const std::string velmora("Velmora\0", 8);
  const std::string other = Note(4, std::string("GNU\0", 4), 3, {9, 9, 9, 9});
  const std::string good = Note(8, velmora, 1, {1, 2, 3, 4});
  // The first file makes the reader step over a foreign note of 32 bytes to reach the right one.
  // The others are damaged or lack a usable note and must give the default: one claims a section
  // of 65536 bytes in a file of 232, another is cut to 40 bytes, less than the ELF header.
  const struct {
    const char* name;
    std::string content;
    const char* expected;
  } cases[] = {
      {"after another note", MakeElf(other + good, other.size() + good.size()), "1.2.3.4"},
      {"wrong type", MakeElf(Note(8, velmora, 2, {1, 2, 3, 4}), 36), "3.4"},
      {"too few numbers", MakeElf(Note(8, velmora, 1, {1, 2, 3}), 32), "3.4"},
      {"name size past the end", MakeElf(Note(0xFFFFFFF0u, velmora, 1, {1, 2, 3, 4}), 36), "3.4"},
      {"section past the end", MakeElf(good, 1 << 16), "3.4"},
      {"section table past the end", MakeElf(good, good.size(), 60000), "3.4"},
      {"truncated header", MakeElf(good, good.size()).substr(0, 40), "3.4"},
      {"text", "no version here", "3.4"},
  };
  for (const auto& c : cases) {
    const std::string file = scratch / c.name;
    std::ofstream(file, std::ios::binary) << c.content;
    GetFileVersion(version, file.c_str(), "3.4");
    EXPECT_EQ(version, c.expected) << c.name;
  }
  // A missing file and a folder, which has no bytes to read as a file, both give the default as
  // well.
  for (const std::string& file : {scratch / "missing", scratch.Path()}) {
    GetFileVersion(version, file.c_str(), "3.4");
    EXPECT_EQ(version, "3.4") << file;
  }
  // Null is accepted for both the path and the default, and the result is then empty.
  GetFileVersion(version, nullptr, nullptr);
  EXPECT_EQ(version, "");
}

TEST(FileVersionTest, ProductNameNote) {
  std::string name;
  EXPECT_TRUE(GetFileProductName(name, "/proc/self/exe"));
  EXPECT_EQ(name, "Trillo Test Suite \xc3\xa9") << "the note VLM_FILE_PRODUCT_NAME put into this program";
  ScratchFolder scratch;
  // Holds a valid Velmora note, but of the type used for the version, so the lookup has to tell
  // notes apart by type as well as by name.
  const std::string versionOnly = scratch / "version-only";
  std::ofstream(versionOnly, std::ios::binary)
      << MakeElf(Note(8, std::string("Velmora\0", 8), 1, {1, 2, 3, 4}), 36);
  for (const std::string& file : {versionOnly, scratch / "missing", scratch.Path()}) {
    // Filled before each call to show that a failed lookup empties the name, unlike the folder
    // functions, which leave their target as it was.
    name = "left over";
    EXPECT_FALSE(GetFileProductName(name, file.c_str())) << file;
    EXPECT_EQ(name, "") << file;
  }
  EXPECT_FALSE(GetFileProductName(name, nullptr));
}

}  // namespace
}  // namespace Velmora
