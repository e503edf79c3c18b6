/*
 * Checks what the machine queries answer when a folder tree is used as the root of a machine.
 * VLM_SYSTEM_ROOT names that tree, so a test first picks the prepared fixture or an empty scratch
 * folder, writes files into the latter, and then calls the static queries, which return a bool and
 * fill their output arguments. The administrator rule is checked on plain text, the locale rule on
 * names and environment variables. The last test unsets the root and asks the real machine, where
 * few answers can be known beforehand.
 */
#include "diagnostics/SystemInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "DiagnosticsTestSupport.h"

namespace Velmora {
namespace {

using Testing::FixtureMachine;
using Testing::ScopedEnvironment;
using Testing::ScratchFolder;
using Testing::WriteFile;

// No root is chosen on construction: a test calls UseFixture or UseScratch before its first query,
// or the answers depend on whatever root the process already has.
class SystemInfoTest : public ::testing::Test {
 protected:
  void UseFixture() { environment.Set("VLM_SYSTEM_ROOT", FixtureMachine()); }
  void UseScratch() { environment.Set("VLM_SYSTEM_ROOT", scratch.Path()); }

  ScratchFolder scratch;
  ScopedEnvironment environment;
};

TEST_F(SystemInfoTest, FixtureMachine) {
  UseFixture();
  std::u16string model, platform, os, osVersion, processor, soundCard, host;
  EXPECT_TRUE(SystemInfo::getComputerModel(model, platform));
  EXPECT_EQ(model, u"Nimbus Systems, Nimbus Book 14");
  EXPECT_EQ(platform, u"x86_64-based PC");
  EXPECT_TRUE(SystemInfo::getOsInfo(os, osVersion));
  EXPECT_EQ(os, u"Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osVersion, u"6.1.0-18-amd64");
  EXPECT_TRUE(SystemInfo::getProcessorInfo(processor));
  EXPECT_EQ(processor, u"x86_64 Family 6 Model 142 Stepping 10, Intel(R) Core(TM) i5-8250U CPU @ 1.60GHz, GenuineIntel");
  // Card 0 is the maker's headset (USB vendor 1f4b): the first other card is named.
  EXPECT_TRUE(SystemInfo::getSoundCardInfo(soundCard));
  EXPECT_EQ(soundCard, u"HDA Intel PCH");
  EXPECT_TRUE(SystemInfo::getHostName(host));
  EXPECT_EQ(host, u"fixture-host");
  std::int64_t boot = 0;
  EXPECT_TRUE(SystemInfo::getLastRebootTime(boot));
  // Milliseconds, not seconds: 1700000000 s times 1000.
  EXPECT_EQ(boot, 1700000000000);
}

// Without the system fields the board's names are used; without os-release files the kernel's
// own name.
TEST_F(SystemInfoTest, Fallbacks) {
  UseScratch();
  // The files' values end in a line end and the expected texts do not, so the queries have to trim
  // what they read.
  WriteFile(scratch / "sys/class/dmi/id/board_vendor", "Nimbus Boards\n");
  WriteFile(scratch / "sys/class/dmi/id/board_name", "NB14-MB\n");
  WriteFile(scratch / "proc/sys/kernel/arch", "aarch64\n");
  WriteFile(scratch / "proc/sys/kernel/ostype", "Linux\n");
  WriteFile(scratch / "proc/sys/kernel/osrelease", "6.6.1\n");
  std::u16string model, platform, os, osVersion;
  EXPECT_TRUE(SystemInfo::getComputerModel(model, platform));
  EXPECT_EQ(model, u"Nimbus Boards, NB14-MB");
  EXPECT_EQ(platform, u"aarch64-based PC");
  EXPECT_TRUE(SystemInfo::getOsInfo(os, osVersion));
  EXPECT_EQ(os, u"Linux");
  EXPECT_EQ(osVersion, u"6.6.1");

  // The distribution's second place for os-release, a file without PRETTY_NAME, quoting.
  WriteFile(scratch / "usr/lib/os-release", "NAME='Fedora Linux'\nVERSION=\"39 (Workstation \\\"Edition\\\")\"\n");
  // The new file outranks proc/sys/kernel/ostype, which still says Linux. NAME and VERSION are
  // joined with a space, single and double quotes are taken off, and a backslashed quote inside
  // the value becomes a plain one.
  EXPECT_TRUE(SystemInfo::getOsInfo(os, osVersion));
  EXPECT_EQ(os, u"Fedora Linux 39 (Workstation \"Edition\")");
}

// A machine tree with nothing in it answers false and leaves the outputs alone.
TEST_F(SystemInfoTest, NothingToRead) {
  UseScratch();
  // Distinct letters let the joined text below show which output was touched; model and platform
  // start empty and must stay so.
  std::u16string model, platform, os = u"o", version = u"v", processor = u"c", card = u"s", host = u"h";
  EXPECT_FALSE(SystemInfo::getComputerModel(model, platform));
  EXPECT_FALSE(SystemInfo::getOsInfo(os, version));
  EXPECT_FALSE(SystemInfo::getProcessorInfo(processor));
  EXPECT_FALSE(SystemInfo::getSoundCardInfo(card));
  EXPECT_FALSE(SystemInfo::getHostName(host));
  EXPECT_EQ(model + platform + os + version + processor + card + host, u"ovcsh");
  std::int64_t boot = 0;
  // The boot time is still answered although the tree is empty, so this query must not depend on
  // the tree's files alone.
  EXPECT_TRUE(SystemInfo::getLastRebootTime(boot));
  EXPECT_GT(boot, 0);
}

// The card's text stays the same throughout and only its usbid changes, which shows that the USB
// vendor decides and not the name.
TEST_F(SystemInfoTest, OnlyTheMakersSoundCard) {
  UseScratch();
  WriteFile(scratch / "proc/asound/cards", " 0 [Halo30         ]: USB-Audio - Velmora Corvin 100 Mono\n"
                                           "                      Velmora Corvin at usb-1, full speed\n");
  WriteFile(scratch / "proc/asound/card0/usbid", "1f4b:a101\n");
  std::u16string card;
  EXPECT_FALSE(SystemInfo::getSoundCardInfo(card));
  WriteFile(scratch / "proc/asound/card0/usbid", "046d:0a44\n");
  EXPECT_TRUE(SystemInfo::getSoundCardInfo(card));
  EXPECT_EQ(card, u"Velmora Corvin 100 Mono");
}

TEST(SystemInfoAdministratorTest, Rule) {
  // Group lines in the form name:password:id:members. Root and wheel have no members, and the last
  // line has no fields at all and must not upset the search.
  const std::string groups = "root:x:0:\nsudo:x:27:alice,bob\nusers:x:100:carol,dave\nwheel:x:10:\nbroken\n";
  struct Case {
    unsigned uid;
    std::string name;
    std::vector<unsigned> groupIds;
    bool administrator;
  };
  // Either way into a group is enough: alice is named in sudo's member list, while erin is in no
  // list but carries id 27 or 10. The empty name must not match the empty member lists of root and
  // wheel.
  const Case cases[] = {
      {0, "root", {0}, true},            // the superuser
      {1000, "alice", {1000}, true},     // listed in sudo, not yet in this login's groups
      {1001, "erin", {1001, 27}, true},  // in sudo by the process's groups
      {1001, "erin", {10}, true},        // wheel
      {1002, "carol", {1002, 100}, false},
      {1003, "alic", {1003}, false},     // names match whole
      {1004, "", {1004}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAdministratorAccount(c.uid, c.name, c.groupIds, groups), c.administrator) << c.name;
  }
  // Without group text nothing ties alice to sudo, so an ordinary user id gives false.
  EXPECT_FALSE(IsAdministratorAccount(1000, "alice", {1000}, ""));
}

TEST(SystemInfoLocaleTest, PosixNames) {
  // The codeset and the modifier are cut off and the underscore becomes a hyphen. C and POSIX name
  // no language and give an empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"de_DE.UTF-8@euro", "de-DE"}, {"en_US", "en-US"}, {"fr", "fr"},  {"C", ""},
      {"C.UTF-8", ""},               {"POSIX", ""},      {"", ""},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(LocaleNameFromPosix(value), name) << value;
}

TEST(SystemInfoLocaleTest, UserLocaleFromEnvironment) {
  ScopedEnvironment environment;
  environment.Set("LC_ALL", std::nullopt);
  environment.Set("LC_MESSAGES", std::nullopt);
  environment.Set("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(GetUserLocaleName(), u"pt-BR");
  environment.Set("LC_MESSAGES", "sv_SE.UTF-8");
  EXPECT_EQ(GetUserLocaleName(), u"sv-SE");
  // LC_ALL decides although LC_MESSAGES still holds sv_SE: a C locale ends the search with the
  // en-US default and does not fall through to the next variable.
  environment.Set("LC_ALL", "C");
  EXPECT_EQ(GetUserLocaleName(), u"en-US");
  environment.Set("LC_ALL", std::nullopt);
  environment.Set("LC_MESSAGES", std::nullopt);
  environment.Set("LANG", std::nullopt);
  EXPECT_EQ(GetUserLocaleName(), u"en-US");
}

// The running machine answers every query without failing; what it has decides the answers.
TEST(SystemInfoRunningMachineTest, RunsWithoutError) {
  ScopedEnvironment environment;
  environment.Set("VLM_SYSTEM_ROOT", std::nullopt);
  std::u16string model, platform, os, version, processor, card, host;
  // The result is ignored here and for the processor and sound card, since a machine may lack that
  // information.
  SystemInfo::getComputerModel(model, platform);
  EXPECT_TRUE(SystemInfo::getOsInfo(os, version));
  EXPECT_FALSE(os.empty());
  EXPECT_FALSE(version.empty());
  EXPECT_TRUE(SystemInfo::getHostName(host));
  EXPECT_FALSE(host.empty());
  SystemInfo::getProcessorInfo(processor);
  SystemInfo::getSoundCardInfo(card);
  std::int64_t boot = 0;
  EXPECT_TRUE(SystemInfo::getLastRebootTime(boot));
  EXPECT_GT(boot, 0);
  // Only for the superuser is the answer certain; for other accounts it depends on their groups.
  if (geteuid() == 0) {
    EXPECT_TRUE(SystemInfo::isUserAdministrator());
  }
}

}  // namespace
}  // namespace Velmora
