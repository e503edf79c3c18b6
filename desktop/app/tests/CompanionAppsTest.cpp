/*
 * Checks StartCompanionApps with registry entries and real child processes. Register writes
 * entries into either registry view, MakeRecorder writes scripts that append their process id and
 * path to a record file, and Recorded reads that file back, so a returned handle can be matched
 * with the program that ran.
 */
#include "app/CompanionApps.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "TestFolders.h"
#include "foundation/FileNames.h"
#include "platform/Registry.h"
#include "platform/Text.h"

using namespace DeskConsoleTesting;
using namespace Velmora::Platform;

namespace {

class CompanionAppsTest : public ::testing::Test {
 protected:
  void Register(std::uint32_t view, const std::u16string& name, const std::string* path) {
    RegistryKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, Velmora::kCompanionAppsKey + name, KEY_ALL_ACCESS | view),
              RegistryStatus::Ok);
    // A null path leaves the key in place without a Path value.
    if (path != nullptr) {
      ASSERT_EQ(key.SetValue(u"Path", RegistryValue::String(ToUtf16(*path))), RegistryStatus::Ok);
    }
  }

  // A program that writes "<its process id> <its path>" to the record file.
  std::string MakeRecorder(const std::string& fileName) {
    const std::string path = folders.root + "/apps/" + fileName;
    WriteFile(path, "#!/bin/sh\necho \"$$ $0\" >> '" + record + "'\n", 0755);
    return path;
  }

  // The record as process id -> program path.
  std::map<pid_t, std::string> Recorded() {
    std::map<pid_t, std::string> started;
    std::istringstream lines(ReadFile(record));
    pid_t id;
    // Skipping the blank and then reading to the end of the line keeps a path with spaces whole.
    std::string path;
    while (lines >> id && std::getline(lines >> std::ws, path)) started[id] = path;
    return started;
  }

  TestFolders folders;
  // Must stay below folders, because members are initialised in order of declaration and this one
  // reads folders.root.
  const std::string record = folders.root + "/record";
};

TEST_F(CompanionAppsTest, NothingRegisteredStartsNothing) { EXPECT_TRUE(StartCompanionApps().empty()); }

TEST_F(CompanionAppsTest, EachProgramStartsOnceThe32BitViewFirst) {
  const std::string shared = MakeRecorder("shared");
  const std::string only32 = MakeRecorder("ünïcode app");  // no character may be lost on the way
  const std::string missing = folders.root + "/apps/missing";
  Register(KEY_WOW64_64KEY, u"Shared", &shared);
  Register(KEY_WOW64_32KEY, u"Shared", &shared);
  Register(KEY_WOW64_32KEY, u"Only32", &only32);
  Register(KEY_WOW64_32KEY, u"Missing", &missing);
  Register(KEY_WOW64_64KEY, u"NoPath", nullptr);

  // Five registrations give two processes: Shared counts once, and Missing and NoPath start
  // nothing.
  std::vector<Velmora::SystemUtils::Process*> started = StartCompanionApps();
  ASSERT_EQ(started.size(), 2u);
  std::vector<pid_t> ids;
  for (auto* process : started) {
    // Every script must have ended before the record is read.
    ASSERT_EQ(process->getHandle()->Wait(kGuard), WaitResult::Signalled);
    ids.push_back(process->getHandle()->Id());
  }
  ReleaseCompanionProcesses(started);
  EXPECT_TRUE(started.empty());

  const auto recorded = Recorded();
  ASSERT_EQ(recorded.size(), 2u) << ReadFile(record);
  // The ids are in starting order; with the 64-bit view first, shared would lead.
  EXPECT_EQ(recorded.at(ids[0]), only32);
  EXPECT_EQ(recorded.at(ids[1]), shared);
}

}  // namespace
