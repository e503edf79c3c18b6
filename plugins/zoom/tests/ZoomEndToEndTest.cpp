// ZoomBridge in the built trillohost, driven by trilloctl, with the stand-in Zoom client kit that
// the library loads; the kit is reached over its control socket and writes its journal to a file.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "HostHarness.h"
#include "zoomsdk/ZoomSdkControl.h"

namespace {

class ZoomEndToEndTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    ::setenv("VLM_ZOOMSDK_CONTROL", Control().c_str(), 1);
    ::setenv("VLM_ZOOMSDK_JOURNAL", JournalFile().c_str(), 1);
    ASSERT_TRUE(m_host.Start());
    m_ctl.Ok({"attach", "usb"});
  }

  std::string Control() const { return m_scratch.root + "/zoomsdk-control"; }
  std::string JournalFile() const { return m_scratch.root + "/zoomsdk-journal.txt"; }
  std::string KitJournal() const {
    std::ifstream in(JournalFile());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits until the kit's journal holds `count` lines equal to `line`.
  bool WaitKit(const std::string& line, std::size_t count = 1) {
    const bool seen = HostTesting::WaitUntil([&] {
      std::istringstream lines(KitJournal());
      std::size_t found = 0;
      for (std::string next; std::getline(lines, next);) found += next == line ? 1 : 0;
      return found >= count;
    });
    if (seen) return true;
    ADD_FAILURE() << "the kit never saw " << count << " x " << line << ":\n" << KitJournal();
    return false;
  }
  // The Zoom client reports an audio event; the runtime hears of it as `operation`.
  void Kit(int event, const std::string& operation) {
    ForgetJournal();
    EXPECT_EQ(ZoomSdkStandIn::SendZoomSdkControl(Control(), "fire " + std::to_string(event)), "OK 1");
    WaitCallCommand("Zoom", operation);
  }
};

TEST_F(ZoomEndToEndTest, CallEventsAndHeadsetCommandsCrossBothWaysUntilTheCallbackIsGone) {
  m_ctl.Ok({"process", "start", "Zoom"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4300 2"));
  ASSERT_TRUE(WaitKit("RegisterMsg 2 null"));
  // The headset is handed to Zoom after the registration, on the plug-in's own thread.
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return KitJournal().find("SetAudioDevice name=") != std::string::npos; }));
  EXPECT_NE(KitJournal().find(" vid=0x1f4b pid="), std::string::npos);

  Kit(5, "IncomingCall call=1");
  Press("talk");  // the accept itself has no audio command; Zoom reports the connection
  Kit(2, "AnsweredCall call=1");
  Press("mute");
  ASSERT_TRUE(WaitKit("SetAudioCmd 3"));
  Kit(3, "MuteCall mute=on");
  Press("mute");
  ASSERT_TRUE(WaitKit("SetAudioCmd 4"));
  Press("talk");
  ASSERT_TRUE(WaitKit("SetAudioCmd 1"));
  Kit(1, "TerminateCall call=1");
  EXPECT_EQ(m_ctl.Ok({"calls"}), "[]");

  Kit(5, "IncomingCall call=1");
  Press("reject");
  ASSERT_TRUE(WaitKit("SetAudioCmd 1", 2));
  Kit(1, "TerminateCall call=1");

  EXPECT_EQ(ZoomSdkStandIn::SendZoomSdkControl(Control(), "callback"), "OK set");
  EXPECT_EQ(m_host.Stop(), 0);
  // Releasing the plug-in took its callback back from the kit before the library went away.
  EXPECT_TRUE(WaitKit("SetAudioCallBack none"));
  EXPECT_EQ(KitJournal().find("dropped"), std::string::npos);
}

// The loop from the headset's buttons, with a Zoom client that carries out the audio commands by
// itself. The answer is the client's own (it hears the headset's hook itself; the plug-in sends no
// command for it), the rest goes round: the talk button ends the call, the client reports it ended
// and the runtime has no call left; a call rejected from the headset goes the same way.
TEST_F(ZoomEndToEndTest, TheHeadsetsButtonsEndACallTheClientConfirmsByItself) {
  EXPECT_EQ(ZoomSdkStandIn::SendZoomSdkControl(Control(), "follow on"), "OK");
  m_ctl.Ok({"process", "start", "Zoom"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4300 2"));
  ASSERT_TRUE(WaitKit("SetAudioCallBack set"));
  Kit(5, "IncomingCall call=1");
  Press("talk");
  Kit(2, "AnsweredCall call=1");
  EXPECT_NE(m_ctl.Ok({"calls"}).find(R"("state":"active")"), std::string::npos) << m_ctl.Ok({"calls"});
  ForgetJournal();
  Press("talk");
  WaitCallCommand("Zoom", "TerminateCall call=1");
  EXPECT_EQ(m_ctl.Ok({"calls"}), "[]");
  Kit(5, "IncomingCall call=1");
  ForgetJournal();
  Press("reject");
  WaitCallCommand("Zoom", "TerminateCall call=1");
  EXPECT_EQ(m_ctl.Ok({"calls"}), "[]");
  ASSERT_TRUE(WaitKit("AudioEvent 1 result=1", 2));
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(ZoomEndToEndTest, AKitWithoutTheAudioFeatureLeavesThePluginAttachedButSilent) {
  EXPECT_EQ(ZoomSdkStandIn::SendZoomSdkControl(Control(), "features 0"), "OK");
  m_ctl.Ok({"process", "start", "Zoom"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4300 2"));
  ASSERT_TRUE(WaitKit("GetSDKAvailableFeatures"));
  EXPECT_EQ(ZoomSdkStandIn::SendZoomSdkControl(Control(), "fire 5"), "OK -1");
  EXPECT_EQ(ZoomSdkStandIn::SendZoomSdkControl(Control(), "callback"), "OK none");

  // The Zoom client offers audio after a restart: the next attach registers.
  EXPECT_EQ(ZoomSdkStandIn::SendZoomSdkControl(Control(), "features 2"), "OK");
  m_ctl.Ok({"process", "stop", "Zoom"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4300 5"));
  m_ctl.Ok({"process", "start", "Zoom"});
  ASSERT_TRUE(WaitKit("SetAudioCallBack set"));
  Kit(5, "IncomingCall call=1");
  EXPECT_EQ(m_host.Stop(), 0);
  EXPECT_NE(m_scratch.Log().find("Attached to ZoomSDK failed!"), std::string::npos);
}

}  // namespace
