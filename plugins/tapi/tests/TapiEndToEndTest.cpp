// TapiBridge in the built trillohost with the telephony provider double loaded beside it
// (`--load libTapiProvider.so`), both driven through trilloctl: the softphone's line is found and
// opened, its calls reach the runtime with their ids, and the runtime's call commands and dial
// requests reach the provider as TAPI requests.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "HostHarness.h"

namespace {

using HostTesting::PluginHostTest;

const std::string kSession = "ShoreTel Communicator";

class TapiEndToEndTest : public PluginHostTest {
 protected:
  TapiEndToEndTest() { m_tapiHost = std::make_unique<TrilloSim::Testing::Host>(VLM_TRILLOHOST, m_scratch.PluginFolder(VLM_PLUGIN_LIBRARY),
                                                                            std::vector<std::string>{"--load", VLM_TAPI_PROVIDER}); }
  void SetUp() override {
    ASSERT_TRUE(m_tapiHost->Start());
    // The line timer's 3000 and 10000 ms pass in a few dozen milliseconds.
    m_ctl.Ok({"clock", "run", "50"});
  }
  void TearDown() override { EXPECT_EQ(m_tapiHost->Stop(), 0); }

  std::string Tapi(std::vector<std::string> words) {
    words.insert(words.begin(), "tapi");
    return m_ctl.Ok(words);
  }
  bool WaitRequest(const std::string& text) {
    return m_ctl.Run({"tapi", "waitrequest", text, std::to_string(TrilloSim::Testing::kGuardMs)}).exitCode == 0;
  }
  // Starts the softphone with one line of its own and waits until the plug-in registered.
  std::string Attach() {
    const std::string line = Tapi({"line", "add", "Ada IP Phone 201"});
    Tapi({"line", "add", "Fax modem"});
    m_ctl.Ok({"process", "start", "ShoreTel"});
    EXPECT_TRUE(m_ctl.WaitJournal("plugin-status 2000 2")) << m_ctl.Ok({"journal"});
    EXPECT_TRUE(WaitRequest("lineOpenW line=" + line + " privileges=2")) << Tapi({"requests"});
    return line;
  }
  void Command(int state, int callId) {
    m_ctl.Ok({"callstate", kSession, std::to_string(state), std::to_string(callId)});
  }

  std::unique_ptr<TrilloSim::Testing::Host> m_tapiHost;
};

TEST_F(TapiEndToEndTest, IncomingCallIsFollowedAndTheHeadsetsCommandsReachTheSoftphone) {
  const std::string line = Attach();
  // Only the line whose name says it is the softphone's was opened.
  EXPECT_EQ(Tapi({"requests"}).find("lineOpenW line=1 privileges=2"), std::string::npos);

  const std::string call = Tapi({"call", "new", line, "inbound", "name=Bob Quill", "number=5551234"});
  ASSERT_TRUE(m_ctl.WaitJournal("IncomingCall call=1")) << m_ctl.Ok({"journal"});
  EXPECT_NE(Calls().find("Bob Quill"), std::string::npos) << Calls();

  Command(1, 1);  // accept
  ASSERT_TRUE(WaitRequest("lineAnswer call=" + call)) << Tapi({"requests"});
  EXPECT_TRUE(WaitRequest("lineSetCallPrivilege call=" + call + " privilege=4"));
  ASSERT_TRUE(m_ctl.WaitJournal("ResumeCall call=1")) << m_ctl.Ok({"journal"});

  Command(3, 1);  // hold
  ASSERT_TRUE(WaitRequest("lineHold call=" + call)) << Tapi({"requests"});
  ASSERT_TRUE(m_ctl.WaitJournal("HoldCall call=1")) << m_ctl.Ok({"journal"});

  Command(4, 1);  // resume
  ASSERT_TRUE(WaitRequest("lineUnhold call=" + call)) << Tapi({"requests"});
  ASSERT_TRUE(m_ctl.WaitJournal("ResumeCall call=1 result=0")) << m_ctl.Ok({"journal"});

  Command(2, 1);  // end
  ASSERT_TRUE(WaitRequest("lineDrop call=" + call)) << Tapi({"requests"});
  ASSERT_TRUE(m_ctl.WaitJournal("TerminateCall call=1")) << m_ctl.Ok({"journal"});
  ASSERT_TRUE(m_ctl.WaitJournal("MuteCall mute=off"));
  // The idle call was let go.
  ASSERT_TRUE(WaitRequest("lineDeallocateCall call=" + call)) << Tapi({"requests"});

  // An action for a call the plug-in does not hold changes nothing.
  Tapi({"clearrequests"});
  Command(1, 77);
  m_ctl.Wait();
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return m_scratch.Log().find("noo instance for call, event : 1") != std::string::npos; }));
  EXPECT_EQ(Tapi({"requests"}).find("lineAnswer"), std::string::npos);
}

// The whole loop from the headset's button: the switch rings, the talk button answers through the
// runtime and the plug-in, the switch connects the call by itself and the runtime shows it active;
// the button ends it and the switch has it idle.
TEST_F(TapiEndToEndTest, TheHeadsetsTalkButtonAnswersAndEndsTheSoftphonesCall) {
  m_ctl.Ok({"attach", "usb"});
  const std::string line = Attach();
  const std::string call = Tapi({"call", "new", line, "inbound", "name=Gil Ames", "number=5557"});
  ASSERT_TRUE(m_ctl.WaitJournal("IncomingCall call=1")) << m_ctl.Ok({"journal"});
  m_ctl.Wait();
  EXPECT_NE(Calls().find(R"("state":"ringing")"), std::string::npos) << Calls();

  m_ctl.Ok({"press", "-", "talk"});
  ASSERT_TRUE(WaitRequest("lineAnswer call=" + call)) << Tapi({"requests"});
  ASSERT_TRUE(m_ctl.WaitJournal("ResumeCall call=1")) << m_ctl.Ok({"journal"});
  EXPECT_NE(Tapi({"calls"}).find(R"("state":"connected")"), std::string::npos) << Tapi({"calls"});
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return Calls().find(R"("state":"active")") != std::string::npos; })) << Calls();

  m_ctl.Ok({"press", "-", "talk"});
  ASSERT_TRUE(WaitRequest("lineDrop call=" + call)) << Tapi({"requests"});
  ASSERT_TRUE(m_ctl.WaitJournal("TerminateCall call=1")) << m_ctl.Ok({"journal"});
  ASSERT_TRUE(WaitRequest("lineDeallocateCall call=" + call)) << Tapi({"requests"});
  EXPECT_EQ(Tapi({"calls"}).find(R"("call":)" + call), std::string::npos) << "idle and let go: " << Tapi({"calls"});
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return Calls().find("Gil Ames") == std::string::npos; })) << Calls();
  EXPECT_EQ(JournalCount("TerminateCall"), 1) << m_ctl.Ok({"journal"});
}

// The line checks on the held clock, at their boundaries: the first 3000 ms after the softphone
// started (it attaches), the next 10000 ms after that (it tests the softphone's line). Each counts
// from the moment the worker armed the timer, which its log tells.
TEST_F(TapiEndToEndTest, TheLineChecksComeAtTheirTimesToTheMillisecond) {
  m_ctl.Ok({"clock", "hold"});
  m_ctl.Ok({"pref", "logLevel", "medium"});
  const std::string line = Tapi({"line", "add", "Ada IP Phone 201"});
  const auto armed = [&](int count) {
    return HostTesting::WaitUntil(
        [&] { return HostTesting::Occurrences(m_scratch.Log(), "End CTapiSoftphone::StartLineTimer()") >= count; });
  };
  const auto advance = [&](int ms) {
    m_ctl.Ok({"clock", "advance", std::to_string(ms)});
    m_ctl.Wait();
  };

  m_ctl.Ok({"process", "start", "ShoreTel"});
  ASSERT_TRUE(armed(1));
  advance(2999);
  EXPECT_EQ(Tapi({"requests"}).find("lineInitializeExW"), std::string::npos) << Tapi({"requests"});
  advance(1);
  ASSERT_TRUE(WaitRequest("lineInitializeExW")) << Tapi({"requests"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2000 2")) << m_ctl.Ok({"journal"});

  ASSERT_TRUE(armed(2));
  const std::string test = "lineOpenW line=" + line + " privileges=6";
  Tapi({"clearrequests"});
  advance(9999);
  EXPECT_EQ(Tapi({"requests"}).find(test), std::string::npos) << Tapi({"requests"});
  advance(1);
  ASSERT_TRUE(WaitRequest(test)) << Tapi({"requests"});
}

// The worker's two pauses on the held clock, at their boundaries: a new call whose origin the
// switch does not tell yet is looked at again 500 ms later (and reported once its origin is
// known), and an answer while a request is still pending waits 500 ms and forgets it first. Each
// counts from the worker's log line just before its wait.
TEST_F(TapiEndToEndTest, TheOriginWaitAndTheAnswerPauseEndToTheMillisecond) {
  const std::string line = Attach();
  m_ctl.Ok({"clock", "hold"});
  m_ctl.Ok({"pref", "logLevel", "medium"});
  const auto logged = [&](const std::string& text) {
    return HostTesting::WaitUntil([&] { return m_scratch.Log().find(text) != std::string::npos; });
  };
  const auto advance = [&](int ms) {
    m_ctl.Ok({"clock", "advance", std::to_string(ms)});
    m_ctl.Wait();
  };

  const std::string call = Tapi({"call", "new", line, "unknown", "name=Late Caller", "number=300"});
  ASSERT_TRUE(logged("+++++++++++ OnNewCall +++++++++++"));
  Tapi({"call", "origin", call, "inbound"});
  advance(499);
  EXPECT_EQ(JournalCount("IncomingCall"), 0) << m_ctl.Ok({"journal"});
  advance(1);
  ASSERT_TRUE(m_ctl.WaitJournal("IncomingCall call=1")) << m_ctl.Ok({"journal"});
  EXPECT_TRUE(logged("Call origin was *None* and now after waiting it is *Known*"));
  EXPECT_NE(Calls().find("Late Caller"), std::string::npos) << Calls();

  // The switch stops replying: the first answer's request stays pending, so the next one pauses.
  Tapi({"reply", "never"});
  Command(1, 1);
  ASSERT_TRUE(WaitRequest("lineAnswer call=" + call)) << Tapi({"requests"});
  Tapi({"clearrequests"});
  Command(1, 1);
  ASSERT_TRUE(logged("CTapiCall::Answer BEFORE sleep CTAPIREQUEST COUNT = 1"));
  advance(499);
  EXPECT_EQ(Tapi({"requests"}).find("lineAnswer"), std::string::npos) << Tapi({"requests"});
  advance(1);
  ASSERT_TRUE(WaitRequest("lineAnswer call=" + call)) << Tapi({"requests"});
  EXPECT_TRUE(logged("CTapiCall::Answer AFTER sleep CTAPIREQUEST COUNT = 1"));
}

TEST_F(TapiEndToEndTest, OutgoingDialledHeldTransferredAndConferenceCallsReachTheRuntime) {
  const std::string line = Attach();

  // Made on the softphone: reported as outgoing with the called party.
  Tapi({"call", "new", line, "outbound", "name=Carol Vance", "number=777", "state=dialing"});
  ASSERT_TRUE(m_ctl.WaitJournal("OutgoingCall call=1")) << m_ctl.Ok({"journal"});
  EXPECT_NE(Calls().find("Carol Vance"), std::string::npos) << Calls();

  // Dialled from the headset: the softphone makes the call, the runtime gets it inserted, and the
  // softphone's later report of the new call keeps its id.
  m_ctl.Ok({"dial", kSession, "4242"});
  ASSERT_TRUE(WaitRequest("lineMakeCallW line=" + line + " destination=4242")) << Tapi({"requests"});
  ASSERT_TRUE(m_ctl.WaitJournal("InsertCall call=2")) << m_ctl.Ok({"journal"});
  ASSERT_TRUE(m_ctl.WaitJournal("OutgoingCall call=2")) << m_ctl.Ok({"journal"});

  // A call put on hold for a transfer carries the transfer's conference id.
  const std::string held = Tapi({"call", "new", line, "inbound", "name=Dan", "number=31", "state=connected"});
  ASSERT_TRUE(m_ctl.WaitJournal("IncomingCall call=3")) << m_ctl.Ok({"journal"});
  Tapi({"call", "state", held, "onholdpendtransfer"});
  ASSERT_TRUE(m_ctl.WaitJournal("SetConferenceId call=3")) << m_ctl.Ok({"journal"});
  ASSERT_TRUE(m_ctl.WaitJournal("HoldCall call=3")) << m_ctl.Ok({"journal"});

  ASSERT_TRUE(m_ctl.WaitJournal("SetConferenceId call=3 conference=1043198")) << m_ctl.Ok({"journal"});

  // A conference-origin call is not reported as new (its state change gives it id 4 all the same);
  // the next outgoing call is set into conference 254 before it is reported.
  Tapi({"call", "new", line, "conference", "name=Bridge", "number=900"});
  Tapi({"call", "new", line, "outbound", "name=Eve", "number=12", "state=ringback"});
  ASSERT_TRUE(m_ctl.WaitJournal("OutgoingCall call=5")) << m_ctl.Ok({"journal"});
  EXPECT_EQ(JournalCount("IncomingCall call=4"), 0);
  EXPECT_EQ(JournalCount("OutgoingCall call=4"), 0);
  EXPECT_EQ(JournalCount("SetConferenceId call=5"), 1) << m_ctl.Ok({"journal"});
}

TEST_F(TapiEndToEndTest, LinesWithoutTheSoftphonesNameNeverRegisterAndALostLineUnregisters) {
  const std::string fax = Tapi({"line", "add", "Fax modem"});
  m_ctl.Ok({"process", "start", "ShoreTel"});
  // Several line checks pass: the foreign line is never opened and nothing registers.
  m_ctl.Ok({"clock", "advance", "35000"});
  ASSERT_TRUE(WaitRequest("lineInitializeExW")) << Tapi({"requests"});
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return m_scratch.Log().find("TAPI manager initialized") != std::string::npos; }));
  m_ctl.Wait();
  EXPECT_EQ(JournalCount("plugin-status 2000 2"), 0) << m_ctl.Ok({"journal"});
  EXPECT_EQ(Tapi({"requests"}).find("lineOpenW line=" + fax + " privileges=2"), std::string::npos);

  // A softphone line appears: it is selected at the next check.
  const std::string line = Tapi({"line", "add", "Ada IP Phone 201"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2000 2")) << m_ctl.Ok({"journal"});
  ASSERT_TRUE(WaitRequest("lineOpenW line=" + line + " privileges=2")) << Tapi({"requests"});

  // The line can no longer be owned and carries no call: the check unregisters.
  Tapi({"line", "owner", line, "off"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2000 5")) << m_ctl.Ok({"journal"});

  // The softphone ends: the connection is shut down.
  m_ctl.Ok({"process", "stop", "ShoreTel"});
  ASSERT_TRUE(WaitRequest("lineShutdown")) << Tapi({"requests"});
}

TEST_F(TapiEndToEndTest, AProviderThatNeverRepliesEndsTheDialAtItsTimeLimitAndDetachingIsClean) {
  const std::string line = Attach();
  Tapi({"reply", "never"});
  m_ctl.Ok({"dial", kSession, "5150"});
  ASSERT_TRUE(WaitRequest("lineMakeCallW line=" + line + " destination=5150")) << Tapi({"requests"});
  // The request waits for its 60000 ms; a call the softphone reports meanwhile still arrives.
  Tapi({"call", "new", line, "inbound", "name=Fay", "number=44"});
  m_ctl.Ok({"clock", "advance", "61000"});
  ASSERT_TRUE(m_ctl.WaitJournal("IncomingCall")) << m_ctl.Ok({"journal"});
  m_ctl.Wait();
  // Nothing was inserted for the unanswered dial.
  EXPECT_EQ(JournalCount("InsertCall"), 0) << m_ctl.Ok({"journal"});

  // The softphone goes away with its events still queued: the plug-in detaches cleanly all the same
  // (which of them are dropped is TapiBridgeTest's, where the worker's queue can be held).
  Tapi({"reply", "now"});
  for (int i = 0; i < 20; ++i) Tapi({"call", "new", line, "inbound", "name=Queue", "number=" + std::to_string(i)});
  m_ctl.Ok({"process", "stop", "ShoreTel"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2000 5")) << m_ctl.Ok({"journal"});
  ASSERT_TRUE(WaitRequest("lineShutdown")) << Tapi({"requests"});
}

}  // namespace
