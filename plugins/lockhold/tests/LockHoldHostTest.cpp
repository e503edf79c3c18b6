// The built LockHoldAgent library in the built trillohost, driven by trilloctl, with a double of
// loginctl that records how it was run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "HostHarness.h"

namespace {

using HostTesting::Ctl;
using HostTesting::WaitUntil;

constexpr int kGraceMs = 500;

class LockHoldHostTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    ::setenv("VLM_LOGINCTL", VLM_FAKE_LOGINCTL, 1);
    ::setenv("VLM_TEST_LOGINCTL_RECORD", m_record.c_str(), 1);
    ::setenv("VLM_TEST_LOGINCTL_STATUS", "0", 1);
    ::setenv("VLM_LOCKHOLD_GRACE_MS", std::to_string(kGraceMs).c_str(), 1);
    ::setenv("XDG_SESSION_ID", "c7", 1);
  }

  // Starts the host with the base of a wireless headset attached and watched by the plug-in, and
  // the user's choice of the lock (none: as the all-users file says).
  void StartWithBase(const char* doffGuard) {
    ASSERT_TRUE(m_host.Start());
    if (doffGuard != nullptr) m_ctl.Ok({"pref", "doffGuard", doffGuard});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3300 2"));
    m_ctl.Ok({"attach", "base"});
    m_ctl.Wait();
  }

  std::string Locks() const {
    std::ifstream in(m_record);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool WaitForLock() const {
    return WaitUntil([this] { return !Locks().empty(); });
  }

  bool WaitForLog(const std::string& text) const {
    return WaitUntil([&] { return m_scratch.Log().find(text) != std::string::npos; });
  }

  // What the double recorded once the host has gone, when nothing more can come.
  std::string LocksOnceStopped() {
    EXPECT_EQ(m_host.Stop(), 0);
    return Locks();
  }

  static std::int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }

  std::string m_record = m_scratch.root + "/loginctl.record";
};

TEST_F(LockHoldHostTest, TheHeadsetGoneLocksTheSessionAfterTheCountdown) {
  StartWithBase("true");
  const auto gone = std::chrono::steady_clock::now();
  m_ctl.Ok({"base", "-", "disconnected"});
  ASSERT_TRUE(WaitForLock());
  // However slow the machine, the lock never comes before the countdown has run out.
  EXPECT_GE(MsSince(gone), kGraceMs);
  EXPECT_EQ(LocksOnceStopped(), "lock-session c7\n");
}

TEST_F(LockHoldHostTest, TheHeadsetBackInTimeCancelsTheLock) {
  // The product's own countdown: long enough for the headset to be back in time on a loaded machine.
  constexpr int kLongGraceMs = 5000;
  ::setenv("VLM_LOCKHOLD_GRACE_MS", std::to_string(kLongGraceMs).c_str(), 1);
  StartWithBase("true");
  // Both reports in one trilloctl run: back to back, however slowly processes start.
  const auto both = Ctl("/bin/sh").Run({"-c", "printf 'base - disconnected\\nbase - connected\\n' | \"$0\" -", VLM_TRILLOCTL});
  ASSERT_EQ(both.exitCode, 0) << both.line;
  ASSERT_TRUE(WaitForLog("Headset back: lock countdown stopped")) << m_scratch.Log();
  EXPECT_EQ(Locks(), "");
  // Gone again, and for good: one lock, a whole countdown after this report (a countdown left
  // running from the first report would lock sooner).
  const auto gone = std::chrono::steady_clock::now();
  m_ctl.Ok({"base", "-", "disconnected"});
  ASSERT_TRUE(WaitForLock());
  EXPECT_GE(MsSince(gone), kLongGraceMs);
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
  m_ctl.Ok({"base", "-", "disconnected"});
  m_ctl.Ok({"base", "-", "connected"});
  m_ctl.Wait();
  EXPECT_EQ(LocksOnceStopped(), "");
  EXPECT_EQ(m_scratch.Log().find("lock countdown"), std::string::npos) << "no countdown may start";
}

TEST_F(LockHoldHostTest, AFailedLockIsLogged) {
  ::setenv("VLM_TEST_LOGINCTL_STATUS", "3", 1);
  StartWithBase("true");
  m_ctl.Ok({"base", "-", "disconnected"});
  EXPECT_TRUE(WaitUntil([this] { return m_scratch.Log().find("LockWorkStation failed with 3") != std::string::npos; }));
  EXPECT_EQ(Locks(), "lock-session c7\n");
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
