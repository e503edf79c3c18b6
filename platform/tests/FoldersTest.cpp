/*
 * Checks the folder lookup functions against an environment that each test sets up for itself. The
 * fixture clears the variables involved and points HOME into a scratch folder, so a test sets only
 * what it is about and then calls the function. Some tests only compare returned paths; the run
 * folder tests also look at what was created on disk, where an empty string means that a folder
 * was refused.
 */
#include "platform/Folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "ScratchFolder.h"

namespace Velmora::Platform {
namespace {

using Testing::ScopedEnvironment;
using Testing::ScratchFolder;

// Uses lstat, so a link reports on itself and not on its target. The failure value lies outside
// the 07777 mask and equals no real mode; it also fails the `& 077` check, so a missing folder
// cannot pass as a private one.
unsigned ModeOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFFFFFF;
}

std::string ExeName() {
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink writes no terminating zero, so the length decides where the path ends. On failure the
  // path is empty, find_last_of gives npos, and npos + 1 wraps to 0, which makes substr return an
  // empty name.
  const std::string path(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
  return path.substr(path.find_last_of('/') + 1);
}

class FoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch.Path().empty());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "VLM_COMMON_APPDATA", "VLM_EXECUTABLE_DIR",
                             "VLM_RUN_DIR", "XDG_RUNTIME_DIR"}) {
      environment.Set(name, std::nullopt);
    }
    environment.Set("HOME", scratch / "home");
  }

  // Declared before the environment and so destroyed after it: the folder outlives the object
  // whose values point into it.
  ScratchFolder scratch;
  ScopedEnvironment environment;
};

TEST_F(FoldersTest, VariablesMoveEveryFolder) {
  // The trailing slashes here and in "common//" must be gone from the results, also where more is
  // appended: "common//" becomes common/Velmora/Trillo3G.
  environment.Set("XDG_DATA_HOME", scratch / "data/");
  environment.Set("XDG_CONFIG_HOME", scratch / "config");
  environment.Set("VLM_COMMON_APPDATA", scratch / "common//");
  environment.Set("VLM_EXECUTABLE_DIR", scratch / "bin");

  const struct {
    std::string (*folder)();
    std::string expected;
  } cases[] = {
      {LocalAppDataFolder, scratch / "data"},
      {UserConfigFolder, scratch / "config"},
      {CommonAppDataFolder, scratch / "common"},
      {ExecutableFolder, scratch / "bin"},
      {ExecutablePath, scratch / ("bin/" + ExeName())},
      {UserLogFolder, scratch / "data/Velmora/logs"},
      {UserDataFolder, scratch / "data/Velmora/Trillo3G"},
      {CommonDataFolder, scratch / "common/Velmora/Trillo3G"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.folder(), c.expected);
  // None of these creates anything.
  EXPECT_NE(access((scratch / "data").c_str(), F_OK), 0);
}

TEST_F(FoldersTest, DefaultsWithoutVariablesAndRelativeValuesIgnored) {
  environment.Set("XDG_DATA_HOME", "relative/data");
  environment.Set("VLM_EXECUTABLE_DIR", "bin");
  EXPECT_EQ(LocalAppDataFolder(), scratch / "home/.local/share");
  EXPECT_EQ(UserConfigFolder(), scratch / "home/.config");
  EXPECT_EQ(CommonAppDataFolder(), "/var/lib");
  EXPECT_EQ(CommonDataFolder(), "/var/lib/Velmora/Trillo3G");

  // The fallback depends on where the test binary was built, so only its properties are checked:
  // absolute, and leading to an executable file.
  const std::string folder = ExecutableFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder[0], '/');
  EXPECT_EQ(ExecutablePath(), folder + "/" + ExeName());
  EXPECT_EQ(access(ExecutablePath().c_str(), X_OK), 0);
}

TEST_F(FoldersTest, RunFolderCreatedPrivateWithParents) {
  const std::string run = scratch / "a/b/run";
  environment.Set("VLM_RUN_DIR", run + "/");
  EXPECT_EQ(RunFolder(), run);
  EXPECT_EQ(ModeOf(run), 0700u);
  EXPECT_EQ(ModeOf(scratch / "a/b") & 077, 0u);
  EXPECT_EQ(PrivateTempParent(), run + "/tmp");
  EXPECT_EQ(ModeOf(run + "/tmp"), 0700u);
  // A second call adopts the folders it made itself.
  EXPECT_EQ(PrivateTempParent(), run + "/tmp");
}

TEST_F(FoldersTest, RunFolderFollowsRuntimeDirectory) {
  environment.Set("XDG_RUNTIME_DIR", scratch / "xdg");
  EXPECT_EQ(RunFolder(), scratch / "xdg/velmora");
  EXPECT_EQ(ModeOf(scratch / "xdg/velmora"), 0700u);
}

TEST_F(FoldersTest, RunFolderRefusedWhenOthersCouldUseIt) {
  const std::string run = scratch / "run";
  environment.Set("VLM_RUN_DIR", run);

  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  // The umask can only take bits away from mkdir's mode, so the wider mode is set with chmod.
  ASSERT_EQ(chmod(run.c_str(), 0755), 0);
  EXPECT_EQ(RunFolder(), "");
  EXPECT_EQ(PrivateTempParent(), "");
  EXPECT_EQ(ModeOf(run), 0755u) << "a refused folder is left as it was";
  // The three cases share one path, so each must clear it for the next.
  ASSERT_EQ(rmdir(run.c_str()), 0);

  // A link to a private folder is refused as well: the leaf is never followed.
  const std::string target = scratch / "target";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(symlink(target.c_str(), run.c_str()), 0);
  EXPECT_EQ(RunFolder(), "");
  ASSERT_EQ(unlink(run.c_str()), 0);

  std::ofstream(run) << "not a folder";
  EXPECT_EQ(RunFolder(), "");
}

TEST_F(FoldersTest, RunFolderOfAnotherUserRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  const std::string run = scratch / "run";
  environment.Set("VLM_RUN_DIR", run);
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(chown(run.c_str(), 65534, 65534), 0);
  EXPECT_EQ(RunFolder(), "");
}

TEST_F(FoldersTest, TemporaryParentPreparedByOthersRefused) {
  const std::string run = scratch / "run";
  environment.Set("VLM_RUN_DIR", run);
  // The run folder is accepted first, so the refusal below can only come from its tmp folder.
  ASSERT_EQ(RunFolder(), run);
  ASSERT_EQ(mkdir((run + "/tmp").c_str(), 0700), 0);
  ASSERT_EQ(chmod((run + "/tmp").c_str(), 0777), 0);
  EXPECT_EQ(PrivateTempParent(), "");
}

TEST(MakeFoldersTest, CreatesMissingParentsAndFailsUnderAFile) {
  ScratchFolder scratch;
  EXPECT_TRUE(MakeFolders(scratch / "x/y/z", 0755));
  // Folders that already exist count as success; an existing regular file, whether as parent or as
  // leaf, does not.
  EXPECT_TRUE(MakeFolders(scratch / "x/y/z", 0755));
  std::ofstream(scratch / "file") << "text";
  EXPECT_FALSE(MakeFolders(scratch / "file/sub", 0755));
  EXPECT_FALSE(MakeFolders(scratch / "file", 0755));
  EXPECT_FALSE(MakeFolders("", 0755));
}

}  // namespace
}  // namespace Velmora::Platform
