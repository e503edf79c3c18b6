/*
 * Checks the shortening of process names, the listing and filtering of running processes, and the
 * name of the console user. The filter tests use this very process as the known entry, taking its
 * name from the unfiltered list. The session test installs a fake provider for the whole program
 * and must remove it again at its end.
 */
#include "foundation/ProcessUtilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "platform/Sessions.h"

namespace {

TEST(ProcessNames, AreCutAtTheirFirstDot) {
  // The cut is at the first dot, not the last, so "tool.extra.bin" gives "tool", and a leading dot
  // leaves nothing.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"tool.extra.bin", u"tool"}, {u"DeskConsole", u"DeskConsole"}, {u".hidden", u""}, {u"", u""}};
  for (const auto& [name, cut] : cases) EXPECT_EQ(Velmora::ProcessUtilities::CutProcessName(name), cut);
}

TEST(ProcessNames, RunningProcessesByNameFindThisProcessByItsNameOnly) {
  const auto all = Velmora::ProcessUtilities::GetRunningProcesses();
  // Fatal, because at() below would throw if this process were not listed.
  ASSERT_EQ(all.count(getpid()), 1u);
  const std::u16string own = all.at(getpid());
  EXPECT_EQ(Velmora::ProcessUtilities::GetRunningProcessesByName({u"no-such-process", own}).count(getpid()), 1u);
  // Names are compared whole: adding ".exe" to the name is enough to lose the match.
  EXPECT_EQ(Velmora::ProcessUtilities::GetRunningProcessesByName({own + u".exe"}).count(getpid()), 0u);
  // Among one user's processes only: this process is its real user's, no other's.
  EXPECT_EQ(Velmora::ProcessUtilities::GetUserProcessesByName({own}, getuid()).count(getpid()), 1u);
  // The next user id merely stands for some other user; the name still fits, so the user alone
  // excludes the process.
  EXPECT_EQ(Velmora::ProcessUtilities::GetUserProcessesByName({own}, getuid() + 1).count(getpid()), 0u);
}

TEST(ActiveSessionUserName, IsTheConsoleUsersNameAndNothingWithoutOne) {
  auto provider = std::make_shared<Velmora::Platform::FakeSessionProvider>();
  Velmora::Platform::SetConsoleSessionProvider(provider);
  std::u16string name = u"unchanged";
  // The fake has no active user yet, so the call fails and leaves the name alone.
  EXPECT_FALSE(GetActiveSessionUserName(name));
  EXPECT_EQ(name, u"unchanged");
  Velmora::Platform::SessionUser user;
  user.userName = u"mira";
  provider->SetActiveSessionUser(user);
  EXPECT_TRUE(GetActiveSessionUserName(name));
  EXPECT_EQ(name, u"mira");
  // The provider is shared by the whole program; without this reset, later tests would still see
  // the fake user.
  Velmora::Platform::SetConsoleSessionProvider(nullptr);
}

}  // namespace
