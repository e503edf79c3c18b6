// The Avaya plug-ins with a fake runtime and the double of the Avaya client on their pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AvayaComm3.h"
#include "FakeRuntime.h"
#include "ScratchRunFolder.h"
#include "avaya_sdk_pipe/AvayaSdkPipe.h"
#include "framework/PluginExports.h"

namespace {

using Velmora::Sdk::AvayaSdkPipe;

// Longest time in milliseconds that one wait may take, so a message that never comes fails the
// test after ten seconds instead of hanging it.
constexpr int kGuardMs = 10000;
// The attach test below expects the number 20 back as its retry delay, so change the two together.
constexpr AvayaTimings kFast{20, 20};

FakeTrillo::Journal& Log() { return FakeTrillo::LogLines::Instance(); }

// The runtime's journal names a call by this number, not by the Avaya client's text id. Both sides
// derive it from the same hash, so the expected lines can be computed here.
std::string Line(const std::string& callId) { return std::to_string(Velmora::CallIdOfText(callId)); }

// Puts a started plug-in between two doubles: the Avaya client on the pipe and the runtime behind
// the plug-in. Tests push an event in at one end and read what comes out at the other.
class AvayaPluginTest : public ::testing::Test {
 protected:
  // The pipe is served before the process starts, so the plug-in finds it on attaching. The final
  // wait matters because the tests raise call states at once, and 3600 is the plug-in's own id.
  void SetUp() override {
    m_avaya.Open();
    m_plugin = Velmora::Singleton<CAvayaEquinoxPlugin>::GetOrCreate(kFast);
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
    m_runtime.StartProcess(u"Avaya Equinox");
    ASSERT_TRUE(m_runtime.journal.WaitFor("status 3600 2", kGuardMs));
  }
  // Runs before the members are destroyed, so the plug-in is released while the runtime it was
  // given in init still exists. The next test then gets a new instance from GetOrCreate, with no
  // calls left over.
  void TearDown() override { releasePlugin(); }

  // The text is the request's type without its "vsdk." prefix, then its body without the
  // transaction id, which differs from run to run and could not be compared.
  std::string NextRequest() { return m_avaya.NextCallRequest(kGuardMs); }
  // Takes the journal's call commands strictly in order. A command that should not have been
  // reported therefore turns up in the next comparison and fails it.
  std::string NextCall() { return m_runtime.journal.TakeNext("call ", m_calls, kGuardMs); }
  // The Avaya client announces a call; the runtime has heard of it once the call command came.
  void Alert(const std::string& callId) {
    ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call(callId, "alerting")));
    // rfind with position 0 tests for a prefix, so the name and number that follow are left open.
    ASSERT_EQ(NextCall().rfind("call IncomingCall call=" + Line(callId), 0), 0u);
  }
  // Waits for the plug-in's next register request.
  void AwaitRegistration() {
    // Requests of other types are passed over. The guard time applies to each request, and the
    // assertion ends the loop when none arrives.
    for (;;) {
      auto request = m_avaya.NextRequest(kGuardMs);
      ASSERT_TRUE(request);
      if (request->type == "RegisterRequest.v1") return;
    }
  }

  // Declared first, so the folder exists before the other members are built and goes away after
  // them.
  PluginTesting::ScratchRunFolder m_run;
  AvayaSdkPipe m_avaya;
  FakeTrillo::FakeRuntime m_runtime;
  // Borrowed from the singleton, which releasePlugin ends; the fixture must not delete it.
  CAvayaEquinoxPlugin* m_plugin = nullptr;
  // Place reached in the journal by NextCall.
  std::size_t m_calls = 0;
};

// The rows run in order against one call, and the plug-in's memory of that call carries over from
// row to row. Moving a row can change what a later one should send.
TEST_F(AvayaPluginTest, SessionStatesBecomeAvayaRequests) {
  Alert("c1");
  const int line = Velmora::CallIdOfText("c1");
  struct Case {
    int state;
    std::string property;  // the value of the event's first property
    std::string request;   // "" when nothing is sent
  };
  // Mute on appears twice on purpose. After the hold it sends nothing, and after the resume the
  // same state sends muted "true".
  const std::vector<Case> cases{
      {CallState_AcceptCall, "", R"(call.AcceptRequest.v1 {"callId":"c1"})"},
      {CallState_HoldCall, "", R"(call.HoldRequest.v1 {"callId":"c1","held":"true"})"},
      {CallState_MuteOn, "", ""},  // a held call is not muted
      {CallState_ResumeCall, "", R"(call.HoldRequest.v1 {"callId":"c1","held":"false"})"},
      {CallState_MuteOn, "", R"(call.MuteRequest.v1 {"callId":"c1","muted":"true"})"},
      {CallState_MuteOff, "", R"(call.MuteRequest.v1 {"callId":"c1","muted":"false"})"},
      {CallState_DtmfKey, "5", R"(call.DTMFRequest.v1 {"callId":"c1","dtmfstring":"5"})"},
      {CallState_TerminateCall, "", R"(call.TerminateRequest.v1 {"callId":"c1"})"},
      {CallState_RejectCall, "", ""},
      {CallState_CallEnded, "", ""},
  };
  for (const auto& c : cases) {
    // Only the DTMF row carries a property; the other rows raise the state with an empty property
    // name.
    m_runtime.RaiseSessionState(c.state, line, u"", c.property.empty() ? "" : "DTMFKey", c.property);
    // A state that sends nothing is followed by one for a call the plug-in does not know.
    if (c.request.empty()) m_runtime.RaiseSessionState(CallState_TerminateCall, 77);
    EXPECT_EQ(NextRequest(), c.request.empty() ? R"(call.TerminateRequest.v1 {"callId":""})" : c.request)
        << "state " << c.state;
  }
  // This log line names the call by the Avaya client's id, c1, whereas the one for an incoming
  // call in the next test ends in the numeric line id.
  EXPECT_TRUE(Log().Contains("5 CAvayaComm3<CAvayaEquinoxPlugin>::OnSessionCallStateChanged Mute OFF call sent to Avaya Equinox. Line: c1"));
}

// Follows one incoming and one outgoing call through their states. Events that must stay silent
// are proved so by the command of the event after them, so each silent event needs a reported one
// behind it.
TEST_F(AvayaPluginTest, AvayaEventsBecomeCallCommands) {
  const std::string call = " call=" + Line("c1") + " conference=0 inconference=0";
  const std::string longName(300, 'n');
  // 126 digits and a two-byte character make 128 bytes. A cut at 127 would split that character,
  // so it is left out whole and 126 digits remain.
  std::string longNumber(126, '1');
  longNumber += "\xC3\xA9";  // a character across the 127-byte cut
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c1", "alerting", false, false, "Zo\xC3\xAB", "+49")));
  EXPECT_EQ(NextCall(), "call IncomingCall" + call + " name=Zo\xC3\xAB friendly= phone=+49 tone=0 route=0");
  // The same call alerting again is not reported again.
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c1", "alerting")));
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c1", "established")));
  // Had the second alerting event been reported, it would be read here in place of the answer.
  EXPECT_EQ(NextCall(), "call AnsweredCall" + call);
  // An established event yields two commands, the answer or resume first and then the mute state,
  // even when the call is not muted.
  EXPECT_EQ(NextCall(), "call MuteCall mute=off");
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c1", "held")));
  EXPECT_EQ(NextCall(), "call HoldCall" + call);
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c1", "held", false, true)));  // held elsewhere: not this headset's
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c1", "established", true)));
  // The call still counts as held, so established now means a resume and not an answer. That it
  // comes next also shows that the event held elsewhere was not reported.
  EXPECT_EQ(NextCall(), "call ResumeCall" + call);
  EXPECT_EQ(NextCall(), "call MuteCall mute=on");
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c1", "ended")));
  EXPECT_EQ(NextCall(), "call TerminateCall" + call);

  // Outgoing calls are reported each time; texts are cut at a character boundary.
  const std::string out = " call=" + Line("c2") + " conference=0 inconference=0";
  // Both states, remote alerting and then initiating, give the same command. Unlike a repeated
  // incoming call, the second is not suppressed.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c2", i == 0 ? "remote alerting" : "initiating", false, false,
                                                          longName, longNumber)));
    EXPECT_EQ(NextCall(), "call OutgoingCall" + out + " name=" + std::string(255, 'n') + " friendly= phone=" +
                              std::string(126, '1') + " route=0");
  }
  // Established elsewhere ends the call here. Ended calls are forgotten.
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c2", "established", false, true)));
  EXPECT_EQ(NextCall(), "call TerminateCall" + out);
  // c1 ended before c2's events were sent, so by now its line no longer leads to an Avaya id.
  EXPECT_EQ(m_plugin->GetAvayaCallId(Velmora::CallIdOfText("c1")), "");
  EXPECT_TRUE(Log().Contains("5 CAvayaComm3<CAvayaEquinoxPlugin>::HandleAvayaCommand Incoming call from Avaya Equinox. Line: " +
                             Line("c1")));
}

// Each message ends with a NUL. The test checks that a read may hold several messages or part of
// one, and that a bad message costs only itself.
TEST_F(AvayaPluginTest, MessagesAreFramedAcrossReadsAndBadOnesDoNotTakeTheNextWithThem) {
  const std::string name(3000, 'n');
  // Two messages in one write, then one longer than a read.
  ASSERT_TRUE(m_avaya.SendRaw(AvayaSdkPipe::CallEvent(AvayaSdkPipe::Call("a", "alerting")) +
                              AvayaSdkPipe::CallEvent(AvayaSdkPipe::Call("b", "alerting"))));
  EXPECT_EQ(NextCall().rfind("call IncomingCall call=" + Line("a"), 0), 0u);
  EXPECT_EQ(NextCall().rfind("call IncomingCall call=" + Line("b"), 0), 0u);
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("c", "alerting", false, false, name)));
  EXPECT_EQ(NextCall().rfind("call IncomingCall call=" + Line("c") + " conference=0 inconference=0 name=" + std::string(255, 'n'), 0), 0u);
  // Not JSON, an error, an event nobody reads, a message that never ends: each dropped (and
  // logged), and the message after it read.
  ASSERT_TRUE(m_avaya.SendRaw(std::string("{broken", 7) + '\0'));
  ASSERT_TRUE(m_avaya.SendMessage("Error.v1", Json::Value("no")));
  ASSERT_TRUE(m_avaya.SendMessage("call.Unknown.v1", Json::Value(Json::objectValue)));
  // No NUL is sent here, so the plug-in sees more than a megabyte without an end.
  ASSERT_TRUE(m_avaya.SendRaw("{\"x\":\"" + std::string(1024 * 1024 + 10, 'x')));
  // The tail and its NUL finish the oversized message. What follows must be read as a new message,
  // not as part of the dropped one.
  ASSERT_TRUE(m_avaya.SendRaw(std::string("x\"}\n") + '\0'));
  ASSERT_TRUE(m_avaya.SendCallEvent(AvayaSdkPipe::Call("a", "ended")));
  // The end of call a comes directly after c's command, so none of the dropped messages caused a
  // call command.
  EXPECT_EQ(NextCall().rfind("call TerminateCall call=" + Line("a"), 0), 0u);
  // The seven bytes are "{broken"; the NUL that ends the message is not counted.
  EXPECT_TRUE(Log().Contains("Message from Avaya Equinox that is not a JSON object dropped, bytes: 7"));
  EXPECT_TRUE(Log().Contains("2 CAvayaPipeClient<CAvayaEquinoxPlugin>::DecodeAndFire Error message recevied from Avaya Equinox: "));
  EXPECT_TRUE(Log().Contains("Message from Avaya Equinox without its end dropped after"));
}

TEST_F(AvayaPluginTest, ARestartedAvayaClientRegistersThePluginAgain) {
  Alert("c1");
  // Switched off before the restart, so that the new registration stays unanswered until the test
  // sends the response itself.
  m_avaya.AnswerRegistrations(false);
  m_avaya.Close();
  // The plug-in must have noticed the lost connection before the old requests are cleared and the
  // pipe is opened again.
  ASSERT_TRUE(Log().WaitFor("Client Pipe in Receive error: 109"));
  while (m_avaya.PendingRequests() > 0) m_avaya.NextRequest(0);  // those of the first connection
  m_avaya.Open();
  AwaitRegistration();
  // Until the new registration is answered, call states are not forwarded, and a hold leaves no
  // held mark behind.
  m_runtime.RaiseSessionState(CallState_HoldCall, Velmora::CallIdOfText("c1"));
  m_runtime.RaiseSessionState(CallState_AcceptCall, Velmora::CallIdOfText("c1"));
  // A dial goes out even while the registration is unanswered. As it is the next request seen, the
  // hold and the accept before it were not sent.
  m_runtime.RequestCall(4, u"0049 \u00E9");
  EXPECT_EQ(NextRequest(), R"(call.CreateRequest.v1 {"conferenceId":0,"conferencePasscode":"","lineAppearanceId":0,)"
                           R"("lineAppearanceOwner":"","remotePartyNumber":"0049 )" "\xC3\xA9" R"(","subject":"","video":false})");
  // SetUp's registration may have logged the same line, so the log is emptied before the answer to
  // the new one is sent.
  Log().Clear();
  ASSERT_TRUE(m_avaya.SendMessage("RegisterResponse.v1", Json::Value(Json::objectValue)));
  ASSERT_TRUE(Log().WaitFor("Avaya Equinox successfuly registered."));
  m_runtime.RaiseSessionState(CallState_MuteOn, Velmora::CallIdOfText("c1"));
  // A held call would not be muted, so this request shows that the hold raised too early left no
  // mark. It also shows that c1's line id outlived the reconnect.
  EXPECT_EQ(NextRequest(), R"(call.MuteRequest.v1 {"callId":"c1","muted":"true"})");
  EXPECT_EQ(m_avaya.PendingRequests(), 0u);
}

// Stopping the process must send the unregister request while the pipe is still open, and only
// then disconnect.
TEST_F(AvayaPluginTest, DetachUnregistersAndClosesThePipe) {
  m_runtime.StopProcess(u"Avaya Equinox");
  EXPECT_EQ(NextRequest(), R"(UnregisterRequest.v1 {"applicationId":"Velmora"})");
  EXPECT_TRUE(m_avaya.WaitForDisconnect(kGuardMs));
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 3600 5"));
  EXPECT_FALSE(m_plugin->IsRegistered());
  // The line ids stay; a new start registers again.
  m_runtime.StartProcess(u"Avaya Equinox");
  // The count is two because SetUp's start already put one such line in the journal.
  ASSERT_TRUE(m_runtime.journal.WaitForCount("status 3600 2", 2, kGuardMs));
}

TEST(AvayaPipeNameTest, WithoutAUserNameNothingConnects) {
  PluginTesting::ScratchRunFolder run;
  Log().Clear();
  // No runtime is set up in this test, so it directs the log to the test's lines itself.
  Velmora::SetLogger(&FakeTrillo::LogLines::Sink);
  std::u16string user;
  ASSERT_TRUE(Velmora::SystemInfo::getCurrentUserId(user));
  EXPECT_EQ(AvayaPipeName(), u"\\\\.\\pipe\\AvayaCSDK-" + user);
  for (char16_t unit : user) EXPECT_FALSE(unit >= u'A' && unit <= u'Z');

  CAvayaIXWorkspacePlugin plugin(kFast, u"");
  int retryMs = 0;
  // The attach fails and hands back the delay from kFast, after which it can be tried again.
  EXPECT_FALSE(plugin.OnSoftphoneAttach(&retryMs));
  EXPECT_EQ(retryMs, 20);
  EXPECT_TRUE(Log().Contains("Not connecting to the Avaya client: without the user name its pipe is unknown"));
  EXPECT_TRUE(Log().Contains("2 CClientPipe::Send Skipping Send, pipe is not connected."));
  // The missing line shows that no attempt was made to open a pipe, not merely that one failed.
  EXPECT_FALSE(Log().Contains("Client Pipe creating failed"));
}

// The id depends on the text alone, so separate plug-in objects agree on it without sharing a
// table. The second member of GetLineId's result is true only when the id is new to that object.
TEST(AvayaLineIdTest, LineIdsAreTheSameForBothPluginsAndNeverNegativeButOne) {
  PluginTesting::ScratchRunFolder run;
  CAvayaEquinoxPlugin equinox(kFast, u"");
  CAvayaIXWorkspacePlugin workplace(kFast, u"");
  // "a" hashes to 0xE40C292C, whose top bit is set: the id is its negation.
  EXPECT_EQ(equinox.GetLineId("a"), std::make_pair(468965076, true));
  EXPECT_EQ(equinox.GetLineId("a"), std::make_pair(468965076, false));
  EXPECT_EQ(workplace.GetLineId("a").first, 468965076);
  EXPECT_EQ(equinox.GetAvayaCallId(468965076), "a");
  equinox.RemoveLine(468965076);
  EXPECT_EQ(equinox.GetAvayaCallId(468965076), "");
  // Negating 0xFFFFFFFF in 32 bits gives 1.
  EXPECT_EQ(Velmora::CallIdOfHash(0xFFFFFFFFu), 1);
  // 0x80000000 is its own negation in 32 bits, so this one hash keeps a negative id.
  EXPECT_EQ(Velmora::CallIdOfHash(0x80000000u), INT32_MIN);
}

TEST(AvayaExportsTest, TheLibraryDescribesTwoPluginsChosenByKey) {
  EXPECT_EQ(getPluginCount(), 2);
  // Filled twice, so the second round also shows that the first plug-in's texts are replaced.
  PluginProperties record;
  ASSERT_EQ(getPluginProperties(&record, 0), &record);
  EXPECT_EQ(record.pluginId, 3600);
  EXPECT_EQ(std::u16string(record.displayName), u"Avaya Equinox");
  EXPECT_EQ(std::u16string(record.key), u"CAvayaEquinoxPlugin");
  EXPECT_EQ(std::u16string(record.processName), u"Avaya Equinox");
  ASSERT_EQ(getPluginProperties(&record, 1), &record);
  EXPECT_EQ(record.pluginId, 4500);
  EXPECT_EQ(std::u16string(record.displayName), u"Avaya IX Workplace");
  EXPECT_EQ(std::u16string(record.key), u"CAvayaIXWorkspacePlugin");
  EXPECT_EQ(std::u16string(record.processName), u"Avaya IX Workplace");
  EXPECT_EQ(std::u16string(record.category), u"Softphone");
  EXPECT_EQ(std::vector<int>(record.flags, record.flags + 4), (std::vector<int>{1, 0, 1, 0}));

  PluginTesting::ScratchRunFolder run;
  IPlugin* equinox = nullptr;
  IPlugin* workplace = nullptr;
  // A marker address that is only compared and never used as a plug-in.
  IPlugin* untouched = reinterpret_cast<IPlugin*>(&record);
  EXPECT_EQ(getPlugin(u"CAvayaEquinoxPlugin", &equinox), 0);
  EXPECT_EQ(getPlugin(u"CAvayaIXWorkspacePlugin", &workplace), 0);
  // The key differs only in case. The call still returns 0, so a caller can tell an unknown key
  // only by its unchanged pointer.
  EXPECT_EQ(getPlugin(u"cavayaequinoxplugin", &untouched), 0);
  EXPECT_EQ(untouched, reinterpret_cast<IPlugin*>(&record));
  ASSERT_NE(equinox, nullptr);
  ASSERT_NE(workplace, nullptr);
  EXPECT_NE(equinox, workplace);
  char16_t name[32];
  ASSERT_EQ(workplace->getPluginName(name, 32), 0);
  EXPECT_EQ(std::u16string(name), u"Avaya IX Workplace");
  EXPECT_EQ(releasePlugin(), 0);
  // Instance only looks the object up, whereas GetOrCreate would build a new one and hide a failed
  // release.
  EXPECT_EQ(Velmora::Singleton<CAvayaEquinoxPlugin>::Instance(), nullptr);
  EXPECT_EQ(Velmora::Singleton<CAvayaIXWorkspacePlugin>::Instance(), nullptr);
}

}  // namespace
