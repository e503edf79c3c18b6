#include "diagnostics/LogCollection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>

#include "DiagnosticsTestSupport.h"
#include "foundation/Paths.h"
#include "platform/CrashHandler.h"
#include "platform/Text.h"

namespace Velmora {
namespace {

using namespace Testing;

TEST(LogCollectionNamesTest, Patterns) {
  const std::pair<std::string, bool> cases[] = {
      {"Trillo.log", true},
      {"Trillo.log.3", true},
      {"TrilloXlogY", true},  // the patterns are regular expressions, not wildcards
      {"trillo.log", false},
      {"VelmoraDFU.log", true},
      {"VelmoraDFU.log.2", true},
      {"Velmora_Setup.log", true},
      {"crashdump.dmp", true},
      {"UsbTopology.txt", true},
      {"FullSystemInfo.txt", true},
      {"fwuApi.log", true},
      {"fwuApi.log.1", false},
      {"VLMCirrex.log", true},
      {"DeviceManager.log.1", true},
      {"DFUManager.log", true},
      {"SessionManager.log.4", true},
      {"notes.txt", false},
      {"Trillo.config", false},
      {"TrilloUser.config", false},
      // The crash handler's dumps.
      {Platform::CrashDumpFileName(2024, 3, 15, 9, 3, 0), true},
      {Platform::CrashDumpFileName(2025, 12, 31, 23, 59, 59), true},
      {"Velmora_Pivra_Software_2024315930-2.dmp", true},  // a second crash within the same second
      {"Velmora_Pivra_Software_2024315930-.dmp", false},
      {"Velmora_Pivra_Software_.dmp", false},
      {"Velmora_Pivra_Software_1.dmp.txt", false},
  };
  for (const auto& [name, collected] : cases) EXPECT_EQ(IsCollectedLogName(name), collected) << name;
}

class LogCollectionTest : public ::testing::Test {
 protected:
  std::string Archive() const { return environment.scratch / "out/support.zip"; }
  void SetUp() override { std::filesystem::create_directories(environment.scratch / "out"); }

  DiagnosticsEnvironment environment;
};

void ExpectPlainEntries(const std::vector<ZipEntry>& entries) {
  for (const ZipEntry& entry : entries) {
    EXPECT_EQ(entry.method, 8) << entry.name;  // deflate
    // A zeroed date and time as the zip library stores it: 1980, month 1, day 0, 00:00:00.
    EXPECT_EQ(entry.dosDate, 0x00200000u) << entry.name;
    EXPECT_EQ(entry.externalAttributes, 0u) << entry.name;
    EXPECT_EQ(entry.extraFieldSize, 0u) << entry.name;
  }
}

// A basic collection: the report and the five current logs, whether they exist or not.
TEST_F(LogCollectionTest, BasicCollection) {
  const std::string logs = environment.LogFolder();
  WriteFile(logs + "/Trillo.log", "line 1\nline 2\n");
  WriteFile(logs + "/DeviceManager.log", "devices\n");
  WriteFile(logs + "/notes.txt", "not collected");
  WriteFile(logs + "/UsbTopology.txt", "stale snapshot");

  ASSERT_TRUE(CollectLogs(Platform::ToUtf16(Archive()), u"Report line 1\nReport \u00e9\n", false));
  bool ok = false;
  const std::vector<ZipEntry> entries = ReadZip(Archive(), &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(EntryNames(entries), (std::vector<std::string>{"FullSystemInfo.txt", "Trillo.log", "VLMCirrex.log",
                                                           "DeviceManager.log", "DFUManager.log",
                                                           "SessionManager.log"}));
  EXPECT_EQ(entries[0].content, "Report line 1\r\nReport \xC3\xA9\r\n");
  EXPECT_EQ(entries[1].content, "line 1\nline 2\n");
  EXPECT_EQ(entries[2].content, "");
  EXPECT_EQ(entries[3].content, "devices\n");
  ExpectPlainEntries(entries);
  // The report stays in the log folder; the old snapshot of an earlier full collection is gone.
  EXPECT_EQ(ReadFile(logs + "/FullSystemInfo.txt"), "Report line 1\r\nReport \xC3\xA9\r\n");
  EXPECT_FALSE(std::filesystem::exists(logs + "/UsbTopology.txt"));
}

// A full collection: the logs and their rotated copies, the crash dumps, the report and snapshot
// written just before, from the log folder, the private temporary folder and the program's folder.
TEST_F(LogCollectionTest, FullCollection) {
  const std::string logs = environment.LogFolder();
  WriteFile(logs + "/Trillo.log", "current");
  WriteFile(logs + "/Trillo.log.1", "rotated");
  WriteFile(logs + "/notes.txt", "not collected");
  WriteFile(logs + "/" + Platform::CrashDumpFileName(2024, 3, 15, 9, 3, 0), "dump");
  std::filesystem::create_directories(logs + "/Trillo.log.d");  // a folder, not a log
  std::string temp;
  ASSERT_TRUE(GetTempFolder(temp));
  WriteFile(temp + "FullSystemInfo.txt", "an older report");
  WriteFile(environment.scratch / "bin/VelmoraDFU.log", "update");

  ASSERT_TRUE(CollectLogs(Platform::ToUtf16(Archive()), u"Report\n", true));
  bool ok = false;
  const std::vector<ZipEntry> entries = ReadZip(Archive(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(EntryNames(entries),
            (std::vector<std::string>{"FullSystemInfo.txt", "Trillo.log", "Trillo.log.1", "UsbTopology.txt",
                                      "Velmora_Pivra_Software_2024315930.dmp", "FullSystemInfo.txt",
                                      "VelmoraDFU.log"}));
  EXPECT_EQ(entries[0].content, "Report\r\n");
  EXPECT_EQ(entries[2].content, "rotated");
  EXPECT_EQ(entries[3].content.rfind("-------------------------\r\n -USB Topology Snapshot- \r\n", 0), 0u);
  EXPECT_NE(entries[3].content.find("\r\n    vid: VID_1F4B\r\n    pid: PID_A101\r\n"), std::string::npos);
  EXPECT_EQ(entries[4].content, "dump");
  EXPECT_EQ(entries[5].content, "an older report");
  EXPECT_EQ(entries[6].content, "update");
  ExpectPlainEntries(entries);
}

// Entry names never carry a folder, whatever separators the path holds; large and binary files
// come back byte for byte.
TEST_F(LogCollectionTest, FlatNamesAndExactContent) {
  const std::string folder = environment.scratch / "in";
  std::string binary(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 generator(7);
  for (char& c : binary) c = static_cast<char>(generator() & 0xFF);
  WriteFile(folder + "/sub\\dir\\Trillo.log", "mixed");
  WriteFile(folder + "/big.bin", binary);
  ASSERT_TRUE(CreateZipArchive({folder + "/sub\\dir\\Trillo.log", folder + "/big.bin", folder + "/missing.log"},
                               Archive()));
  bool ok = false;
  const std::vector<ZipEntry> entries = ReadZip(Archive(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(EntryNames(entries), (std::vector<std::string>{"Trillo.log", "big.bin", "missing.log"}));
  EXPECT_EQ(entries[0].content, "mixed");
  EXPECT_TRUE(entries[1].content == binary);
  EXPECT_EQ(entries[2].content, "");
}

TEST_F(LogCollectionTest, ExistingArchiveIsReplaced) {
  WriteFile(Archive(), std::string(100000, 'z'));
  WriteFile(environment.scratch / "in/Trillo.log", "new");
  ASSERT_TRUE(CreateZipArchive({environment.scratch / "in/Trillo.log"}, Archive()));
  bool ok = false;
  const std::vector<ZipEntry> entries = ReadZip(Archive(), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(EntryNames(entries), std::vector<std::string>{"Trillo.log"});
  EXPECT_EQ(entries[0].content, "new");
}

// A target that cannot be written gives a failure and leaves nothing behind.
TEST_F(LogCollectionTest, UnwritableTarget) {
  WriteFile(environment.scratch / "in/Trillo.log", "log");
  const std::vector<std::string> files{environment.scratch / "in/Trillo.log"};
  EXPECT_FALSE(CreateZipArchive(files, environment.scratch / "no-such-folder/support.zip"));
  EXPECT_FALSE(std::filesystem::exists(environment.scratch / "no-such-folder"));
  // A folder in place of the archive stays a folder.
  std::filesystem::create_directories(Archive());
  EXPECT_FALSE(CreateZipArchive(files, Archive()));
  EXPECT_TRUE(std::filesystem::is_directory(Archive()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(environment.scratch / "out"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(CreateZipArchive(files, ""));
  EXPECT_FALSE(CollectLogs(u"", u"Report\n", false));
}

// A write that fails half-way (here: the file-size limit) fails the archive and removes what was
// written of it; an archive that was there before stays.
TEST_F(LogCollectionTest, FailedWriteRemovesThePartialArchive) {
  std::string noise(2 * 1024 * 1024, '\0');
  std::mt19937 generator(11);
  for (char& c : noise) c = static_cast<char>(generator() & 0xFF);
  WriteFile(environment.scratch / "in/noise.bin", noise);
  WriteFile(Archive(), "previous archive");

  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &previous);
  rlimit limit{}, saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  limit = saved;
  limit.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool made = CreateZipArchive({environment.scratch / "in/noise.bin"}, Archive());
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  EXPECT_FALSE(made);
  EXPECT_EQ(ReadFile(Archive()), "previous archive");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(environment.scratch / "out"),
                          std::filesystem::directory_iterator()),
            1);
}

}  // namespace
}  // namespace Velmora
