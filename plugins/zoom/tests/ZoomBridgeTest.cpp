// The Zoom plug-in with a fake runtime and the stand-in kit in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "FakeRuntime.h"
#include "ZoomBridge.h"
#include "framework/PluginExports.h"
#include "platform/ThreadMessages.h"
#include "zoomsdk/ZoomSdkControl.h"

namespace {

// A ceiling, not a delay: WaitKit returns as soon as its condition holds, so the full 10 seconds
// pass only when something is missing.
constexpr int kGuardMs = 10000;

// The plug-in sits between two observers: the fake runtime's journal shows what it asked of the
// runtime, the kit's journal what it asked of Zoom. Work crosses to the command loop's thread, so
// tests wait on a journal before they compare results.
class ZoomBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kit's state is shared by the whole process, so an earlier test's journal, callback and
    // features must go before a new plug-in attaches.
    ZoomSdkStandIn::Reset();
    m_device = &m_runtime.AddDevice(u"/sim/hid/1", 0x0ABC, u"Velmora Tarnok 40", u"SN1");
    m_runtime.SetActiveDevice(m_device);
  }
  // Runs while m_runtime still exists, so the plug-in never outlives the runtime it was given. A
  // test may already have released the plug-in itself.
  void TearDown() override { releasePlugin(); }

  // Status 2 alone does not show that the loop has finished with the kit, hence the second wait.
  // `lastKitCall` must name a call this kit setup really reaches, or the wait runs out.
  void Start(const std::string& lastKitCall = "SetAudioDevice") {
    m_plugin = Velmora::Singleton<CZoomBridge>::GetOrCreate();
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
    m_runtime.StartProcess(u"Zoom");
    ASSERT_TRUE(m_runtime.journal.WaitFor("status 4300 2", kGuardMs));
    ASSERT_TRUE(ZoomSdkStandIn::WaitJournal(lastKitCall, kGuardMs));
  }
  std::string NextCall() { return m_runtime.journal.TakeNext("call ", m_calls, kGuardMs); }
  // The journal lines of the kit that start with `prefix`.
  static std::vector<std::string> Kit(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : ZoomSdkStandIn::Journal()) {
      // Matches only at position 0, so "SetAudioCallBack" finds both the "set" and the "none"
      // lines.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  // Waits until the kit's journal holds `count` lines starting with `prefix`.
  static bool WaitKit(const std::string& prefix, std::size_t count) {
    // Only the sleeps are counted, 2000 rounds of 5 ms, so the real limit is slightly longer than
    // kGuardMs.
    for (int waited = 0; waited < kGuardMs; waited += 5) {
      if (Kit(prefix).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  static bool Logged(const std::string& text) { return FakeTrillo::LogLines::Instance().WaitFor(text, kGuardMs); }

  FakeTrillo::FakeRuntime m_runtime;
  FakeTrillo::FakeDevice* m_device = nullptr;
  CZoomBridge* m_plugin = nullptr;
  // Reading position for NextCall, kept across calls so that each one yields the next call line.
  std::size_t m_calls = 0;
};

TEST_F(ZoomBridgeTest, AttachRegistersTheCallbackAndTheHeadsetOnTheCommandLoop) {
  Start();
  EXPECT_EQ(ZoomSdkStandIn::Journal(),
            (std::vector<std::string>{"GetSDKAvailableFeatures", "SetAudioCallBack set", "RegisterMsg 2 null",
                                      "SetAudioDevice name=Velmora Tarnok 40 vid=0x1f4b pid=ABC"}));
  EXPECT_TRUE(ZoomSdkStandIn::HasCallback());
  EXPECT_TRUE(Logged("5 CZoomBridge::CommandLoop Successfuly attached to Zoom SDK"));
  EXPECT_TRUE(Logged("5 CZoomBridge::AttachToZoomSDK Successfuly register audio device"));
  EXPECT_EQ(m_device->references, 0);

  // A new active headset and a second attach are done on the same loop thread.
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/sim/hid/1");
  ASSERT_TRUE(WaitKit("SetAudioDevice", 2));
  m_runtime.StopProcess(u"Zoom");
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 4300 5", kGuardMs));
  m_runtime.StartProcess(u"Zoom");
  // The first attach's status line is still in the journal, so a plain WaitFor would match it at
  // once; two are required.
  ASSERT_TRUE(m_runtime.journal.WaitForCount("status 4300 2", 2, kGuardMs));
  ASSERT_TRUE(WaitKit("SetAudioDevice", 3));
  // Two attaches set the callback twice, while the headset was registered three times: the device
  // change repeats only that step.
  EXPECT_EQ(Kit("SetAudioCallBack set").size(), 2u);
  const auto threads = ZoomSdkStandIn::CallingThreads();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(Velmora::Platform::CurrentThreadId()), 0u);
}

TEST_F(ZoomBridgeTest, KitEventsBecomeCallCommandsForCallOne) {
  Start();
  struct Case {
    int event;
    std::string call;  // "" when nothing reaches the runtime
  };
  const std::string one = " call=1 conference=0 inconference=0";
  const std::vector<Case> cases{
      {5, "call IncomingCall" + one + " tone=0 route=0"},
      {2, "call AnsweredCall" + one},
      {2, "call OutgoingCall" + one + " route=0"},  // the incoming call was answered already
      {3, "call MuteCall mute=on"},
      {4, "call MuteCall mute=off"},
      {1, "call TerminateCall" + one},
      {0, ""},
      {6, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ZoomSdkStandIn::FireAudioEvent(c.event), 1);
    // An ignored event leaves nothing to wait for, so a mute event follows it. If the next call
    // line is that mute, the event before it produced none.
    if (c.call.empty()) ZoomSdkStandIn::FireAudioEvent(3);
    EXPECT_EQ(NextCall(), c.call.empty() ? "call MuteCall mute=on" : c.call) << "event " << c.event;
  }
}

TEST_F(ZoomBridgeTest, HeadsetActionsBecomeAudioCommands) {
  Start();
  ZoomSdkStandIn::ClearJournal();
  const std::vector<std::pair<int, std::string>> cases{
      {CallState_TerminateCall, "SetAudioCmd 1"}, {CallState_RejectCall, "SetAudioCmd 1"}, {CallState_CallInProgress, "SetAudioCmd 2"},
      {CallState_MuteOn, "SetAudioCmd 3"},        {CallState_MuteOff, "SetAudioCmd 4"},     {CallState_HoldCall, ""},
      {CallState_CallEnded, ""},                  {CallState_AcceptCall, ""},               {CallState_ResumeCall, ""},
  };
  std::vector<std::string> expected;
  // States with an empty command add nothing to `expected`; the five others do.
  for (const auto& [state, command] : cases) {
    m_runtime.RaiseSessionState(state, 1);
    if (!command.empty()) expected.push_back(command);
  }
  // A closing command behind the silent states: once its line arrives, the total is six, and a
  // command sent for a silent state would upset the comparison.
  m_runtime.RaiseSessionState(CallState_MuteOff, 1);
  expected.push_back("SetAudioCmd 4");
  ASSERT_TRUE(WaitKit("SetAudioCmd", expected.size()));
  EXPECT_EQ(Kit("SetAudioCmd"), expected);
}

TEST_F(ZoomBridgeTest, AKitWithoutTheAudioFeatureOrRefusingTheDeviceIsLogged) {
  ZoomSdkStandIn::SetFeatures(4);
  // Without the audio feature the attach stops after this query, so the default wait for
  // SetAudioDevice would never be met.
  Start("GetSDKAvailableFeatures");
  EXPECT_TRUE(Logged("4 CZoomBridge::AttachToZoomSDK Attached to ZoomSDK failed!"));
  EXPECT_TRUE(Logged("2 CZoomBridge::CommandLoop Failed to attach to Zoom SDK"));
  EXPECT_FALSE(ZoomSdkStandIn::HasCallback());

  // The next attach finds the feature, but the kit refuses the headset: attached all the same.
  ZoomSdkStandIn::SetFeatures(kZoomFeatureAudio | 1);
  ZoomSdkStandIn::SetResults(0, 1, 0);
  m_runtime.StopProcess(u"Zoom");
  m_runtime.StartProcess(u"Zoom");
  EXPECT_TRUE(Logged("2 CZoomBridge::AttachToZoomSDK Failed to register audio device"));
  EXPECT_TRUE(ZoomSdkStandIn::HasCallback());
  EXPECT_EQ(ZoomSdkStandIn::FireAudioEvent(5), 1);
  EXPECT_NE(NextCall().find("IncomingCall"), std::string::npos);

  // A product name the kit's buffer cannot hold: the device is not registered.
  ZoomSdkStandIn::SetResults(0, 1, 1);
  m_device->productName = std::u16string(250, u'n');
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/sim/hid/1");
  // Absence can only be checked for a fixed time, so this wait is short: it is expected to run
  // out.
  EXPECT_FALSE(ZoomSdkStandIn::WaitJournal("SetAudioDevice name=nnn", 200));
  EXPECT_EQ(m_device->references, 0);
}

TEST_F(ZoomBridgeTest, EventsWhileDetachedAndAfterReleaseAreDropped) {
  Start();
  m_runtime.StopProcess(u"Zoom");
  // The event must come after the call command is released, or it could still find a session and
  // reach the runtime.
  ASSERT_TRUE(m_runtime.journal.WaitFor("callcommand released", kGuardMs));
  // The result 1 shows that the callback stays registered through a detach; after the release
  // below it is -1.
  EXPECT_EQ(ZoomSdkStandIn::FireAudioEvent(5), 1);
  EXPECT_TRUE(Logged("5 CZoomBridge::CommandLoop Zoom event without a session dropped: 5"));
  // Headset actions still reach the kit through the loop, which outlives the softphone.
  const std::uint32_t loop = m_plugin->LoopThreadId();
  EXPECT_NE(loop, 0u);

  releasePlugin();
  EXPECT_FALSE(ZoomSdkStandIn::HasCallback());
  EXPECT_EQ(Kit("SetAudioCallBack").back(), "SetAudioCallBack none");
  EXPECT_EQ(ZoomSdkStandIn::FireAudioEvent(5), -1);
  // Posting fails because the thread has ended, which shows that the release waited for the loop.
  // The id was saved earlier because the plug-in is gone by now.
  EXPECT_FALSE(Velmora::Platform::PostThreadMessage(loop, 0xC000));
  EXPECT_TRUE(m_runtime.journal.Matching("call ").empty());
}

TEST(ZoomBridgeLifecycleTest, DestroyingAPluginThatNeverAttachedWaitsForNothing) {
  ZoomSdkStandIn::Reset();
  FakeTrillo::FakeRuntime runtime;
  CZoomBridge* plugin = Velmora::Singleton<CZoomBridge>::GetOrCreate();
  ASSERT_EQ(plugin->init(&runtime, &runtime), 0);
  // No Zoom process was started, so init alone must not start the loop; the release then has no
  // thread to join and no callback to take back.
  EXPECT_EQ(plugin->LoopThreadId(), 0u);
  EXPECT_EQ(releasePlugin(), 0);
  EXPECT_TRUE(ZoomSdkStandIn::Journal().empty());
}

TEST(ZoomBridgeTextsTest, ProductAndVendorIdsInTheKitsForm) {
  EXPECT_EQ(ZoomProductIdText(0x0ABC), u"ABC");
  EXPECT_EQ(ZoomProductIdText(0), u"0");
  EXPECT_EQ(ZoomProductIdText(0xC056), u"C056");
  // A negative id is written as its unsigned 32-bit pattern, so -1 gives eight digits; zero above
  // still keeps one digit.
  EXPECT_EQ(ZoomProductIdText(-1), u"FFFFFFFF");
  EXPECT_EQ(ZoomVendorIdText(), u"0x1f4b");
}

}  // namespace
