// The built LockHoldAgent library in the built trillohost, driven by trilloctl, with a double of
// loginctl that records how it was run. The host's clock is held and moved by trilloctl, so the
// countdown takes its full five seconds of clock time, however slow the machine, and no real time.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "HostHarness.h"

namespace {

using HostTesting::WaitUntil;

constexpr int kGraceMs = 5000;
// Long enough for a timer that wrongly fired to have shown itself; only ever waited for nothing.
constexpr auto kSettle = std::chrono::milliseconds(200);

class LockHoldHostTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    ::setenv("VLM_LOGINCTL", VLM_FAKE_LOGINCTL, 1);
    ::setenv("VLM_TEST_LOGINCTL_RECORD", m_record.c_str(), 1);
    ::setenv("VLM_TEST_LOGINCTL_STATUS", "0", 1);
    ::setenv("XDG_SESSION_ID", "c7", 1);
  }

  // Starts the host with its clock held and the base of a wireless headset attached and watched by
  // the plug-in, and the user's choice of the lock (none: as the all-users file says).
  void StartWithBase(const char* doffGuard) {
    ASSERT_TRUE(m_host.Start());
    m_ctl.Ok({"clock", "hold"});
    if (doffGuard != nullptr) m_ctl.Ok({"pref", "doffGuard", doffGuard});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3300 2"));
    m_ctl.Ok({"attach", "base"});
    m_ctl.Wait();
  }

  // A base state; the plug-in has handled it on return.
  void Base(const char* state) {
    m_ctl.Ok({"base", "-", state});
    m_ctl.Wait();
  }

  // Moves the host's clock on.
  void Advance(int ms) { m_ctl.Ok({"clock", "advance", std::to_string(ms)}); }

  std::string Locks() const {
    std::ifstream in(m_record);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool WaitForLock() const {
    return WaitUntil([this] { return !Locks().empty(); });
  }

  // What the double recorded once a timer that wrongly fired has had the time to show itself.
  std::string SettledLocks() const {
    std::this_thread::sleep_for(kSettle);
    return Locks();
  }

  // What the double recorded once the host has gone, when nothing more can come.
  std::string LocksOnceStopped() {
    EXPECT_EQ(m_host.Stop(), 0);
    return Locks();
  }

  std::string m_record = m_scratch.root + "/loginctl.record";
};

TEST_F(LockHoldHostTest, TheHeadsetGoneLocksTheSessionAfterTheCountdown) {
  StartWithBase("true");
  Base("disconnected");
  Advance(kGraceMs - 1);
  EXPECT_EQ(SettledLocks(), "");  // the countdown runs
  Advance(1);
  ASSERT_TRUE(WaitForLock());
  Advance(2 * kGraceMs);
  EXPECT_EQ(LocksOnceStopped(), "lock-session c7\n");
}

TEST_F(LockHoldHostTest, TheHeadsetBackInTimeCancelsTheLock) {
  StartWithBase("true");
  Base("disconnected");
  Advance(kGraceMs - 1);
  Base("connected");
  EXPECT_TRUE(WaitUntil([this] { return m_scratch.Log().find("Headset back: lock countdown stopped") != std::string::npos; }))
      << m_scratch.Log();
  Advance(2 * kGraceMs);
  EXPECT_EQ(SettledLocks(), "");
  // Gone again, and for good: one lock, a whole countdown after this report.
  Base("disconnected");
  Advance(kGraceMs - 1);
  EXPECT_EQ(SettledLocks(), "");
  Advance(1);
  ASSERT_TRUE(WaitForLock());
  EXPECT_EQ(LocksOnceStopped(), "lock-session c7\n");
}

TEST_F(LockHoldHostTest, APreferenceLockedByTheAdministratorLocksAtOnce) {
  std::filesystem::create_directories(m_scratch.root + "/common/Velmora/Trillo3G");
  std::ofstream(m_scratch.root + "/common/Velmora/Trillo3G/Trillo.config")
      << R"({ "version": 1, "preferences": { "doffGuard": "true" }, "locked": [ "doffGuard" ] })";
  StartWithBase(nullptr);
  m_ctl.Ok({"base", "-", "disconnected"});
  m_ctl.Wait();
  EXPECT_EQ(Locks(), "lock-session c7\n");
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(LockHoldHostTest, TheLibraryDescribesItsPlugin) {
  ASSERT_TRUE(m_host.Start());
  const std::string plugins = m_ctl.Ok({"plugins"});
  EXPECT_NE(plugins.find("3300"), std::string::npos) << plugins;
  EXPECT_NE(plugins.find("Doff Guard/Hold"), std::string::npos) << plugins;
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(LockHoldHostTest, NothingLocksWithoutThePreference) {
  StartWithBase("false");
  Base("disconnected");
  Advance(2 * kGraceMs);
  Base("connected");
  EXPECT_EQ(LocksOnceStopped(), "");
  EXPECT_EQ(m_scratch.Log().find("lock countdown"), std::string::npos) << "no countdown may start";
}

TEST_F(LockHoldHostTest, AFailedLockIsLogged) {
  ::setenv("VLM_TEST_LOGINCTL_STATUS", "3", 1);
  StartWithBase("true");
  Base("disconnected");
  Advance(kGraceMs);
  EXPECT_TRUE(WaitUntil([this] { return m_scratch.Log().find("LockWorkStation failed with 3") != std::string::npos; }));
  EXPECT_EQ(Locks(), "lock-session c7\n");
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
