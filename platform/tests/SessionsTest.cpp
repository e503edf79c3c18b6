/*
 * Checks how session and user facts are looked up and how session changes travel. The id is read
 * from XDG_SESSION_ID and names from the user database of the machine the test runs on, while the
 * provider tests use a fake whose user and changes are set by hand. Injected changes wait in a
 * MessageQueue and reach subscribers when that queue runs.
 */
#include "platform/Sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "ScratchFolder.h"
#include "platform/WindowMessages.h"

namespace Velmora::Platform {
namespace {

TEST(Sessions, TheSessionIdComesFromTheEnvironmentFirstAndIsSafeAsAFileName) {
  Testing::ScopedEnvironment environment;
  environment.Set("XDG_SESSION_ID", "c2/../x y");
  // The slashes, dots and space are dropped and the rest is joined, so "c2/../x y" becomes "c2xy"
  // and cannot climb out of a folder.
  EXPECT_EQ(CurrentSessionId(), "c2xy");
  environment.Set("XDG_SESSION_ID", "7");
  EXPECT_EQ(CurrentSessionId(), "7");
}

TEST(Sessions, UserNamesComeFromTheUserDatabase) {
  EXPECT_EQ(UserNameOf(0), u"root");
  EXPECT_EQ(CurrentUserName(), UserNameOf(geteuid()));
  SessionUser root;
  root.uid = 0;
  ASSERT_TRUE(CompleteSessionUser(root));
  EXPECT_EQ(root.userName, u"root");
  EXPECT_EQ(root.gid, 0u);
  EXPECT_EQ(root.homeFolder, "/root");

  SessionUser unknown;
  // A uid assumed to have no account on the machine; the lookup then returns false and the name
  // comes back empty.
  unknown.uid = 0x7FFFFFF0;
  EXPECT_FALSE(CompleteSessionUser(unknown));
  EXPECT_EQ(UserNameOf(unknown.uid), u"");
}

TEST(Sessions, TheFakeProviderAnswersWithTheUserTheTestSet) {
  FakeSessionProvider provider;
  EXPECT_FALSE(provider.ActiveSessionUser().has_value());
  SessionUser user;
  user.uid = 1000;
  user.userName = u"alice";
  user.sessionId = "3";
  provider.SetActiveSessionUser(user);
  const auto active = provider.ActiveSessionUser();
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->userName, u"alice");
  EXPECT_EQ(active->sessionId, "3");
  provider.SetActiveSessionUser(std::nullopt);
  EXPECT_FALSE(provider.ActiveSessionUser().has_value());
}

TEST(Sessions, InjectedChangesReachEverySubscriberOnItsQueueThreadUntilItUnsubscribes) {
  FakeSessionProvider provider;
  MessageQueue queue;
  std::vector<ConsoleSessionChange> first;
  std::vector<ConsoleSessionChange> second;
  bool offThread = false;
  auto firstSubscription = provider.Subscribe(queue, [&](ConsoleSessionChange change) {
    offThread |= !queue.OnQueueThread();
    first.push_back(change);
  });
  auto secondSubscription = provider.Subscribe(queue, [&](ConsoleSessionChange change) { second.push_back(change); });

  // Injected from another thread, as a session watcher would report.
  std::thread([&]() {
    // The thread is joined before Run starts, so both changes are already queued, in this order,
    // when the loop begins.
    provider.Inject(ConsoleSessionChange::Disconnect);
    provider.Inject(ConsoleSessionChange::Connect);
  }).join();
  queue.Post([&]() {
    // Posted before this task ran: the change is already queued, yet must not arrive.
    provider.Inject(ConsoleSessionChange::Disconnect);
    secondSubscription.reset();
    // Quit is posted rather than called here, so it lines up behind the Disconnect just injected
    // and the first subscriber still gets that one: three changes for it, two for the second.
    queue.Post([&]() { queue.Quit(); });
  });
  queue.Run();

  EXPECT_FALSE(offThread);
  EXPECT_EQ(first, (std::vector<ConsoleSessionChange>{ConsoleSessionChange::Disconnect, ConsoleSessionChange::Connect,
                                                      ConsoleSessionChange::Disconnect}));
  EXPECT_EQ(second, (std::vector<ConsoleSessionChange>{ConsoleSessionChange::Disconnect, ConsoleSessionChange::Connect}));
  EXPECT_EQ(static_cast<int>(ConsoleSessionChange::Connect), 1);
  EXPECT_EQ(static_cast<int>(ConsoleSessionChange::Disconnect), 2);
}

TEST(Sessions, TheProcessWideProviderCanBeReplacedByATest) {
  const auto original = GetConsoleSessionProvider();
  ASSERT_NE(original, nullptr);
  auto fake = std::make_shared<FakeSessionProvider>();
  SetConsoleSessionProvider(fake);
  EXPECT_EQ(GetConsoleSessionProvider(), fake);
  // The provider is shared by the whole process, so later tests would get the fake if it were left
  // in place.
  SetConsoleSessionProvider(original);
  EXPECT_EQ(GetConsoleSessionProvider(), original);
}

}  // namespace
}  // namespace Velmora::Platform
