// The workstation-lock plug-in in the simulated runtime of this process, with a recording session
// lock and a stand-in for the runtime's request interface.
#include "lockhold/LockHoldAgent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "framework/PluginExports.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "trillo/Trillo.h"
#include "trillo_sim/Control.h"

namespace {

// Upper bound for the waits. `WaitForCount` returns as soon as its condition holds, so only a
// failing run spends the whole ten seconds there.
constexpr int kWaitMs = 10000;

// Counts lock calls instead of locking anything. The mutex and condition variable let a test wait
// for a call that a timer makes on another thread.
class RecordingSessionLock : public Velmora::Platform::SessionLock {
 public:
  int Lock() override {
    std::lock_guard<std::mutex> lock(m_lock);
    // Counted whatever the result, so a lock that fails through `FailWith` still shows in
    // `Count()`.
    ++m_count;
    m_locked.notify_all();
    return m_result;
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
  }
  // The predicate is checked before sleeping, so a lock that came before the wait is not missed.
  // It accepts a higher count too; tests that must rule out an extra lock read `SettledCount()` or
  // `Count()`.
  bool WaitForCount(int count, int timeoutMs = kWaitMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_locked.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_count >= count; });
  }
  void FailWith(int result) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_result = result;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_locked;
  int m_count = 0;
  int m_result = 0;
};

// Answers every request with one reply and records what was asked.
class FakeRestApi : public ITrilloRestAPI {
 public:
  int request(const char16_t* uri, ITrilloPostData* postData, char16_t* reply, int capacity) override {
    std::lock_guard<std::mutex> lock(m_lock);
    // Recorded as URI, an optional " with data" mark and the capacity, for example
    // "/trilloapi/configuration/getuserpreferences 16384" for a request without post data.
    requests.push_back(Velmora::Platform::ToUtf8(uri) + (postData != nullptr ? " with data" : "") + " " +
                       std::to_string(capacity));
    const std::size_t length = std::min(answer.size(), static_cast<std::size_t>(capacity));
    std::copy(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(length), reply);
    // The terminator is written only if there is room. An answer of 20000 characters fills a
    // buffer of 16384 to its last element and leaves it without an end, which the "a reply without
    // end" case relies on.
    if (length < static_cast<std::size_t>(capacity)) reply[length] = u'\0';
    return 0;
  }
  std::u16string answer;
  std::vector<std::string> requests;

 private:
  std::mutex m_lock;
};

// `locked` is pasted in as raw JSON, not as a string: `0` gives a number, and a text needs its own
// quotes, as in `R"("false")"`.
std::u16string Reply(const std::string& locked) {
  return Velmora::Platform::ToUtf16(R"({"preferences":{"doffGuard":{"value":"true","locked":)" + locked + "}}}");
}

class LockHoldAgentTest : public ::testing::Test {
 protected:
  // The directories are set before the runtime starts, so whatever reads them from then on finds
  // this test's own scratch directory. The preference is on, the base attached and the answer "not
  // locked" before any test calls `Start`; tests change only what they need.
  void SetUp() override {
    const char* parent = std::getenv("VLM_TEST_SCRATCH");
    // mkdtemp replaces the six X in place, so the pattern must be a writable string that ends in
    // them. A scratch parent that is not an absolute path is ignored in favour of /tmp.
    std::string pattern = std::string(parent != nullptr && parent[0] == '/' ? parent : "/tmp") + "/vlm-lockhold.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_scratch = pattern;
    ::setenv("XDG_DATA_HOME", (m_scratch + "/local").c_str(), 1);
    ::setenv("VLM_COMMON_APPDATA", (m_scratch + "/common").c_str(), 1);
    ::setenv("VLM_RUN_DIR", (m_scratch + "/run").c_str(), 1);
    ::setenv("VLM_REGISTRY_ROOT", (m_scratch + "/registry").c_str(), 1);

    m_control = TrilloSimControl();
    // The journal is the process's: a line of an earlier test must not answer this test's waits.
    m_control->ClearJournal();
    ASSERT_EQ(InitTrilloRuntime(), 0);
    ASSERT_EQ(InitTrilloSupportModules(), 0);
    ASSERT_EQ(getSessionManager(&m_sessionManager), 0);
    ASSERT_EQ(getSessionManagerInt(&m_host), 0);
    Preference("doffGuard", "true");
    TrilloSim::DeviceSpec spec;
    spec.kind = TrilloSim::DeviceKind::BaseHeadset;
    const auto attached = m_control->AttachDevice(spec, &m_device);
    ASSERT_TRUE(attached.ok) << attached.error;
    m_rest.answer = Reply("false");
  }

  // The agent goes first: it was given the runtime's interfaces, and its `restApi` function
  // captures this fixture. As a singleton it would otherwise outlive both.
  void TearDown() override {
    Velmora::ReleaseSingleton<LockHoldAgent>();
    ShutDownTrilloRuntime();
    for (const auto& device : m_control->Devices()) m_control->DetachDevice(device.path);
    // With an error code, `remove_all` reports failure without throwing, so a leftover directory
    // does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(m_scratch, ignored);
  }

  // A failed ASSERT in a helper leaves only the helper. The test is marked as failed but its body
  // goes on; the same holds for `Start` and `Base`.
  void Preference(const std::string& key, const std::string& value) {
    const auto result = m_control->SetUserPreference(key, value);
    ASSERT_TRUE(result.ok) << result.error;
  }

  // Starts the plug-in with this grace period; it watches the base once attached.
  void Start(std::int64_t gracePeriodMs, bool withRestApi = true) {
    LockHoldAgent::Environment environment;
    environment.sessionLock = m_lock;
    // Returning null plays a runtime that has no request interface.
    environment.restApi = [this, withRestApi]() -> ITrilloRestAPI* { return withRestApi ? &m_rest : nullptr; };
    environment.gracePeriodMs = gracePeriodMs;
    // The singleton: the runtime's process-watcher reports reach the plug-in through it.
    m_agent = LockHoldAgent::GetOrCreate(environment);
    ASSERT_EQ(m_agent->init(m_sessionManager, m_host), 0);
    // Base states may be sent only after this status shows; `SetUp` cleared the journal, so the
    // line belongs to this start.
    ASSERT_TRUE(m_control->WaitForJournal("plugin-status 3300 2", kWaitMs));
  }

  // Waits until the events are handled, so tests of an immediate lock can read `Count()` right
  // afterwards without a wait of their own.
  void Base(int state) {
    const auto result = m_control->SetBaseState(m_device, state);
    ASSERT_TRUE(result.ok) << result.error;
    ASSERT_TRUE(m_control->WaitForEvents(kWaitMs));
  }

  std::string m_scratch;
  TrilloSim::Control* m_control = nullptr;
  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  std::string m_device;
  std::shared_ptr<RecordingSessionLock> m_lock = std::make_shared<RecordingSessionLock>();
  FakeRestApi m_rest;
  // Not owned: `TearDown` releases the singleton.
  LockHoldAgent* m_agent = nullptr;
};

// The grace period runs on the process's clock: held here and moved on by the tests, so the
// five seconds take no real time.
class LockHoldGraceTest : public LockHoldAgentTest {
 protected:
  // Held after the runtime is up but before a test calls `Start`, so every countdown begins on a
  // clock that stands still.
  void SetUp() override {
    LockHoldAgentTest::SetUp();
    Velmora::Platform::Clock::Hold();
  }
  // The agent is released while the clock still stands, so a pending countdown cannot run out
  // during the teardown. The clock belongs to the process and has to run again for later tests.
  void TearDown() override {
    LockHoldAgentTest::TearDown();
    Velmora::Platform::Clock::Run(1.0);
  }
  static void Advance(std::int64_t ms) { Velmora::Platform::Clock::Advance(std::chrono::milliseconds(ms)); }
  // The lock count once a timer that wrongly fired has had the time to show itself.
  int SettledCount() {
    // This sleep takes real time even though the clock is held: a timer thread that is already due
    // needs it to run.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return m_lock->Count();
  }
};

TEST_F(LockHoldGraceTest, TheHeadsetGoneLocksAfterTheGracePeriod) {
  Start(LockHoldAgent::kGracePeriodMs);
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  Advance(LockHoldAgent::kGracePeriodMs - 1);
  EXPECT_EQ(SettledCount(), 0);  // the grace period runs
  Advance(1);
  ASSERT_TRUE(m_lock->WaitForCount(1));
  // One entry means the preference is asked about once for the whole countdown.
  EXPECT_EQ(m_rest.requests, std::vector<std::string>{"/trilloapi/configuration/getuserpreferences 16384"});
}

TEST_F(LockHoldGraceTest, TheHeadsetBackInTimeCancelsTheLock) {
  Start(LockHoldAgent::kGracePeriodMs);
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  Base(BASE_STATE_CHANGE_HEADSET_CONNECTED);
  Advance(2 * LockHoldAgent::kGracePeriodMs);  // past the cancelled deadline
  EXPECT_EQ(SettledCount(), 0);
  // The next time the headset goes, the grace period starts anew.
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  Advance(LockHoldAgent::kGracePeriodMs);
  ASSERT_TRUE(m_lock->WaitForCount(1));
}

// With a period of 5000 ms the reports come at 0 and 2500 and the lock at 5000. A period restarted
// by the second report would end at 7500, so moving on to 10000 would reveal a second lock.
TEST_F(LockHoldGraceTest, ASecondReportWhileALockIsPendingLocksOnce) {
  Start(LockHoldAgent::kGracePeriodMs);
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  Advance(LockHoldAgent::kGracePeriodMs / 2);
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  Advance(LockHoldAgent::kGracePeriodMs / 2);
  ASSERT_TRUE(m_lock->WaitForCount(1));
  Advance(LockHoldAgent::kGracePeriodMs);  // past where a restarted period would end
  EXPECT_EQ(SettledCount(), 1);
  // Back and gone again: the second lock comes a whole period after that.
  Base(BASE_STATE_CHANGE_HEADSET_CONNECTED);
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  Advance(LockHoldAgent::kGracePeriodMs - 1);
  EXPECT_EQ(SettledCount(), 1);
  Advance(1);
  ASSERT_TRUE(m_lock->WaitForCount(2));
}

// The mark counts as locked unless it is false, zero, null or empty. An answer that cannot be
// read, or has no entry for the preference, counts as locked too. The 60-second period ensures
// that a lock seen right after the report did not come from a countdown.
TEST_F(LockHoldAgentTest, ALockedPreferenceOrNoAnswerLocksAtOnce) {
  struct Case {
    const char* what;
    std::u16string reply;
  };
  const Case cases[] = {
      {"locked true", Reply("true")},
      {"locked 1", Reply("1")},
      {"the text false is a text", Reply(R"("false")")},
      {"a non-empty array", Reply("[0]")},
      {"no entry for the preference", u"{\"preferences\":{\"other\":{\"locked\":false}}}"},
      {"no preferences", u"{\"preferences\":null}"},
      {"an entry that is no object", u"{\"preferences\":{\"doffGuard\":false}}"},
      {"no JSON", u"Service Unavailable"},
      {"an empty reply", u""},
      // A reply that fills the buffer without its end is cut, not read past.
      {"a reply without end", std::u16string(20000, u'x')},
  };
  Start(60000);
  int locks = 0;
  for (const Case& c : cases) {
    m_rest.answer = c.reply;
    Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
    // No connected report comes between the cases: after an immediate lock nothing is pending, so
    // each further disconnected report locks again.
    EXPECT_EQ(m_lock->Count(), ++locks) << c.what;
  }
}

TEST_F(LockHoldAgentTest, NoRequestInterfaceLocksAtOnce) {
  Start(60000, false);
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  EXPECT_EQ(m_lock->Count(), 1);
}

TEST_F(LockHoldAgentTest, AnUnlockedPreferenceWaits) {
  Start(60000);
  for (const char* locked : {"false", "0", R"("")", "null", "[]", "{}"}) {
    m_rest.answer = Reply(locked);
    Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
    EXPECT_EQ(m_lock->Count(), 0) << locked;
    // Cancels the countdown, so the next value starts with nothing pending.
    Base(BASE_STATE_CHANGE_HEADSET_CONNECTED);
  }
  // An entry without any locked mark counts as not locked, unlike a missing entry.
  m_rest.answer = u"{\"preferences\":{\"doffGuard\":{\"value\":\"true\"}}}";
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  EXPECT_EQ(m_lock->Count(), 0);
}

// With the answer "locked" and no grace period, any lock the agent wrongly decided on would come
// without delay. The empty request list at the end also covers the "hold" step.
TEST_F(LockHoldAgentTest, NothingHappensWithoutThePreferenceOrForOtherStates) {
  m_rest.answer = Reply("true");
  Start(0);
  Preference("doffGuard", "false");
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  EXPECT_TRUE(m_rest.requests.empty());  // the preference is off: not even asked
  Preference("doffGuard", "true");
  Preference("lockHoldAgent", "hold");
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  Preference("lockHoldAgent", "both");
  for (int state : {static_cast<int>(BASE_STATE_CHANGE_HEADSET_CONNECTED), 0, 1, 12}) Base(state);
  EXPECT_TRUE(m_rest.requests.empty());
  EXPECT_EQ(m_lock->Count(), 0);
}

// The logger is a plain function without a context argument, so the lines are kept in a static
// that it can reach.
std::vector<std::string>& LoggedLines() {
  static std::vector<std::string> lines;
  return lines;
}

int RecordLine(int level, const char* text, const char* function, const char*) {
  LoggedLines().push_back(std::to_string(level) + " " + function + ": " + text);
  return 0;
}

int DropLine(int, const char*, const char*, const char*) { return 0; }

TEST_F(LockHoldAgentTest, AFailedLockIsLogged) {
  Start(60000, false);
  Velmora::SetLogger(&RecordLine);  // after init, which hands logging to the runtime
  m_lock->FailWith(5);
  Base(BASE_STATE_CHANGE_HEADSET_DISCONNECTED);
  // Recording stops before the lines are searched, and `RecordLine` does not stay installed for
  // later tests.
  Velmora::SetLogger(&DropLine);
  const auto& lines = LoggedLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "2 LockHoldAgent::LockUserStation: LockWorkStation failed with 5"),
            lines.end());
}

// Checks the parsing alone, without runtime or agent. The last case lacks its final brace:
// although its mark reads false, the text is not valid JSON and so counts as locked.
TEST(LockHoldReplyTest, TheLockedMarkOfAPreference) {
  struct Case {
    const char* reply;
    bool locked;
  };
  const Case cases[] = {
      {R"({"preferences":{"doffGuard":{"locked":true}}})", true},
      {R"({"preferences":{"doffGuard":{"locked":false}}})", false},
      {R"({"preferences":{"doffGuard":{"locked":2.5}}})", true},
      {R"({"preferences":{"doffGuard":{"locked":0.0}}})", false},
      {R"({"preferences":{"doffGuard":{"locked":{"by":"admin"}}}})", true},
      {R"({"preferences":{"doffGuard":{}}})", false},
      {R"({"preferences":{"doffGuard":null}})", true},
      {R"({"preferences":[]})", true},
      {R"([1,2])", true},
      {R"({"preferences":{"doffGuard":{"locked":false}})", true},  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(IsPreferenceLockedInReply(c.reply, "doffGuard"), c.locked) << c.reply;
}

}  // namespace
