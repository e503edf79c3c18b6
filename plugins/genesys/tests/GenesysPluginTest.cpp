// The Genesys plug-in with a fake runtime and the add-in double on its pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeRuntime.h"
#include "GenesysBridge.h"
#include "ScratchRunFolder.h"
#include "foundation/JsonDeSerializer.h"
#include "framework/CallIdHash.h"
#include "framework/PluginExports.h"
#include "genesys_addin/GenesysAddin.h"

namespace {

using Velmora::Sdk::GenesysAddin;
using Velmora::Sdk::GenesysAddinMessage;

// An upper bound for each wait that is given it, not a pause: a passing test goes on as soon as
// the event arrives, and only a missing one costs the full ten seconds.
constexpr int kGuardMs = 10000;

// Attach attempts come every 20 ms instead of the default 5000, so a "Registered" from the add-in
// is noticed almost at once and the tests stay short.
GenesysTimings FastTimings() {
  GenesysTimings timings;
  timings.pipe = Velmora::PipeTimings{50, 0};
  timings.attachRetryMs = 20;
  return timings;
}

// The plug-in's log lines. They are kept apart from `m_runtime.journal`, which holds what reached
// the runtime ("status ...", "call ..."), so clearing one does not clear the other.
FakeTrillo::Journal& Log() { return FakeTrillo::LogLines::Instance(); }

// Builds the expected wire text by joining the parts without any escaping: Message("MuteOn", "A1")
// gives {"id":"A1","name":"","number":"","state":"MuteOn"} and a line feed. A value with a quote
// or a backslash therefore has to be written out as a literal, as the wire test does.
std::string Message(const std::string& state, const std::string& id = "", const std::string& name = "",
                    const std::string& number = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","number":")" + number + R"(","state":")" + state + "\"}\n";
}

// ---- the wire form ----

TEST(GenesysWireTest, MessagesAreWrittenCompactSortedAndEndedByALineFeed) {
  GenesysPipeMessage message;
  message.state = GenesysState_MuteOn;
  message.id = "A1";
  EXPECT_EQ(EncodeGenesysMessage(message), Message("MuteOn", "A1"));
  message.state = GenesysState_MakeCall;
  message.id = "-7";
  message.name = "Zo\xC3\xAB \"Q\"";
  message.number = "+49\\30";
  EXPECT_EQ(EncodeGenesysMessage(message),
            "{\"id\":\"-7\",\"name\":\"Zo\xC3\xAB \\\"Q\\\"\",\"number\":\"+49\\\\30\",\"state\":\"MakeCall\"}\n");
  // Three values without a written name: Registered (10) is in the enum but is only ever read, 9
  // is the gap before it, and -1 lies below the range.
  for (int state : {static_cast<int>(GenesysState_Registered), 9, -1}) {
    message.state = state;
    EXPECT_NE(EncodeGenesysMessage(message).find(R"("state":"Uknown")"), std::string::npos) << state;
  }
}

TEST(GenesysWireTest, OnlyObjectsWithAKnownStateAndTextMembersAreRead) {
  struct Case {
    const char* json;
    int state;  // -1: refused
    const char* id;
    const char* name;
  };
  // A member that is left out reads as empty, but one that is present must be a text, so both 7
  // and null are refused. State names are case-sensitive, and "MakeCall" is refused because it
  // only travels towards the add-in.
  const std::vector<Case> cases{
      {R"({"state":"Alerting","id":"X","name":"N","number":"1"})", GenesysState_Alerting, "X", "N"},
      {R"({"state":"Registered"})", GenesysState_Registered, "", ""},
      {R"({"number":"2","state":"OutgoingCall"})", GenesysState_OutgoingCall, "", ""},
      {R"({"state":"MakeCall","id":"X"})", -1, "", ""},
      {R"({"state":"Uknown"})", -1, "", ""},
      {R"({"state":"muteon"})", -1, "", ""},
      {R"({"id":"X"})", -1, "", ""},
      {R"({"state":5})", -1, "", ""},
      {R"({"state":"HoldCall","id":7})", -1, "", ""},
      {R"({"state":"HoldCall","name":null})", -1, "", ""},
      {R"(["state","MuteOn"])", -1, "", ""},
  };
  for (const auto& c : cases) {
    Json::Value value;
    // Each case has to parse, so that a refusal below comes from DecodeGenesysMessage and not from
    // the JSON reader.
    ASSERT_TRUE(Velmora::ParseJson(c.json, value)) << c.json;
    GenesysPipeMessage message;
    std::string problem;
    const bool read = DecodeGenesysMessage(value, message, problem);
    // The test is >= 0 and not > 0 because GenesysState_MuteOn is 0 and is a valid state.
    EXPECT_EQ(read, c.state >= 0) << c.json << " " << problem;
    if (!read) {
      EXPECT_FALSE(problem.empty()) << c.json;
      continue;
    }
    EXPECT_EQ(message.state, c.state) << c.json;
    EXPECT_EQ(message.id, c.id) << c.json;
    EXPECT_EQ(message.name, c.name) << c.json;
  }
}

// ---- the plug-in ----

class GenesysPluginTest : public ::testing::Test {
 protected:
  // The order matters: the plug-in needs its runtime before the process starts, and the add-in can
  // connect only once the pipe is up. Connect also announces "Registered" by default, which lets
  // the attach succeed; waiting for status 2 keeps a test from raising call states before they
  // would be forwarded.
  void SetUp() override {
    m_plugin = Velmora::Singleton<CGenesysBridge>::GetOrCreate(FastTimings());
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
    m_runtime.StartProcess(u"InteractionWorkspace");
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
    ASSERT_TRUE(m_runtime.journal.WaitFor("status 3700 2", kGuardMs));
  }
  // Runs before the fixture's members are destroyed, so the runtime whose address was given to
  // init still exists while the plug-in shuts down.
  void TearDown() override { releasePlugin(); }

  std::string NextMessage() { return m_addin.Next(kGuardMs); }
  // Takes the calls one by one in the order they reached the runtime; `m_calls` carries the
  // position from one take to the next, so an unexpected extra call shows up as a mismatch in the
  // next comparison.
  std::string NextCall() { return m_runtime.journal.TakeNext("call ", m_calls, kGuardMs); }
  // Works out the runtime id from the text alone, without asking the plug-in, so that computing an
  // expected value enters no pair in its call id map.
  static std::string Id(const std::string& genesysId) { return std::to_string(Velmora::CallIdOfText(genesysId)); }

  PluginTesting::ScratchRunFolder m_run;
  FakeTrillo::FakeRuntime m_runtime;
  CGenesysBridge* m_plugin = nullptr;
  GenesysAddin m_addin;
  std::size_t m_calls = 0;
};

TEST_F(GenesysPluginTest, SessionStatesBecomeMessagesWithTheDesktopsCallId) {
  ASSERT_TRUE(m_addin.Send("Alerting", "A1", "Ada", "1"));
  // Waiting for this call ensures the pair for "A1" has been entered; a state raised earlier could
  // go out with an empty id. The rfind at position 0 compares only the start of the line.
  ASSERT_EQ(NextCall().rfind("call IncomingCall call=" + Id("A1"), 0), 0u);
  const int call = Velmora::CallIdOfText("A1");
  struct Case {
    int state;
    std::string message;  // "" when nothing is sent
  };
  const std::vector<Case> cases{
      {CallState_AcceptCall, Message("AnswerCall", "A1")},
      {CallState_TerminateCall, Message("TerminateCall", "A1")},
      {CallState_HoldCall, Message("HoldCall", "A1")},
      {CallState_ResumeCall, Message("ResumeCall", "A1")},
      {CallState_MuteOn, Message("MuteOn", "A1")},
      {CallState_MuteOff, Message("MuteOff", "A1")},
      {CallState_RejectCall, ""},
      {CallState_DtmfKey, ""},
      {CallState_CallEnded, ""},
  };
  for (const auto& c : cases) {
    m_runtime.RaiseSessionState(c.state, call);
    // A state that sends nothing is followed by one for a call the desktop never reported.
    if (c.message.empty()) m_runtime.RaiseSessionState(CallState_HoldCall, 77);
    // Absence is proved by order: had the silent state sent anything, that would be read here
    // before the HoldCall. The HoldCall carries an empty id because 77 has no Genesys id.
    EXPECT_EQ(NextMessage(), c.message.empty() ? Message("HoldCall") : c.message) << "state " << c.state;
  }
  EXPECT_TRUE(Log().Contains("5 CGenesysBridge::OnSessionCallStateChanged Mute OFF call sent to Genesys. Line: " +
                             std::to_string(call)));
}

TEST_F(GenesysPluginTest, DesktopEventsBecomeCallCommands) {
  struct Case {
    std::string state;
    std::string call;  // "" when nothing reaches the runtime
  };
  const std::string id = Id("c-5");
  const std::string callText = " call=" + id + " conference=0 inconference=0";
  const std::string contact = " name= friendly=Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC phone=+4930";
  // Each message is sent with a name and a number, yet only the two that announce a call pass them
  // on. All cases share one id, so TerminateCall has to come after the states that act on the
  // call.
  const std::vector<Case> cases{
      {"Alerting", "call IncomingCall" + callText + contact + " tone=0 route=0"},
      {"AnswerCall", "call AnsweredCall" + callText},
      {"MuteOn", "call MuteCall mute=on"},
      {"MuteOff", "call MuteCall mute=off"},
      {"HoldCall", "call HoldCall" + callText},
      {"ResumeCall", "call ResumeCall" + callText},
      {"OutgoingCall", "call OutgoingCall" + callText + contact + " route=0"},
      {"TerminateCall", "call TerminateCall" + callText},
      {"MakeCall", ""},
      {"Uknown", ""},
      {"Registered", ""},
  };
  // The last three produce no call for different reasons: "MakeCall" and "Uknown" are refused
  // while decoding, whereas "Registered" is read but only concerns the attachment. The sentinel's
  // HoldCall, sent after them, shows that nothing came before it.
  for (const auto& c : cases) {
    ASSERT_TRUE(m_addin.Send(c.state, "c-5", "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC", "+4930"));
    if (c.call.empty()) {
      ASSERT_TRUE(m_addin.Send("HoldCall", "sentinel"));
    }
    EXPECT_EQ(NextCall(), c.call.empty() ? "call HoldCall call=" + Id("sentinel") + " conference=0 inconference=0" : c.call)
        << c.state;
  }
  // The terminated call is forgotten; the same id maps to the same runtime id every time.
  EXPECT_EQ(m_plugin->GetGenesysId(Velmora::CallIdOfText("c-5")), "");
  EXPECT_EQ(m_plugin->GetCallId(""), 2128831035);
  EXPECT_EQ(m_plugin->GetGenesysId(2128831035), "");
  EXPECT_TRUE(Log().Contains("5 CGenesysBridge::HandleGenesysCommand Incoming call from Genesys. Line: " + id));
  EXPECT_TRUE(Log().Contains("3 CGenesysStub::DecodeAndFire Message from Genesys dropped: the unknown state \"MakeCall\""));
}

TEST_F(GenesysPluginTest, MessagesAreReassembledAndBadOnesDoNotTakeTheNextWithThem) {
  const std::string longName(3000, 'n');
  const std::string hold = " conference=0 inconference=0";
  // Longer than one read, in two pipe messages.
  ASSERT_TRUE(m_addin.SendText(GenesysAddinMessage("Alerting", "long", longName, "1"), 1500));
  // The text on both sides of the name anchors it, so a byte lost or doubled where the pieces meet
  // would fail the search.
  EXPECT_NE(NextCall().find(" friendly=" + longName + " phone=1 "), std::string::npos);
  // Two messages in one pipe message, then one without its line feed.
  ASSERT_TRUE(m_addin.SendText(GenesysAddinMessage("HoldCall", "a") + GenesysAddinMessage("HoldCall", "b")));
  ASSERT_TRUE(m_addin.SendText(R"({"state":"HoldCall","id":"c"})"));
  EXPECT_EQ(NextCall(), "call HoldCall call=" + Id("a") + hold);
  EXPECT_EQ(NextCall(), "call HoldCall call=" + Id("b") + hold);
  EXPECT_EQ(NextCall(), "call HoldCall call=" + Id("c") + hold);
  // Not JSON, with and without a line feed; a message that never ends; a pipe message longer than
  // a read. Each is logged and dropped, and the message after it is read.
  ASSERT_TRUE(m_addin.SendText("not json\n"));
  ASSERT_TRUE(m_addin.SendText("{\"state\":\"Hold"));
  // This is a whole JSON object in a pipe message of its own, so it ends the fragment before it
  // instead of being appended to it.
  ASSERT_TRUE(m_addin.SendText(GenesysAddinMessage("HoldCall", "d")));
  EXPECT_EQ(NextCall(), "call HoldCall call=" + Id("d") + hold);
  // Over 1 MiB without a line feed, sent in pieces of 2000 bytes so that each fits a read and the
  // limit on the assembled message is what stops it.
  ASSERT_TRUE(m_addin.SendText("{\"state\":\"HoldCall\",\"id\":\"" + std::string(1024 * 1024 + 10, 'x'), 2000));
  ASSERT_TRUE(m_addin.SendText(GenesysAddinMessage("HoldCall", "e")));
  EXPECT_EQ(NextCall(), "call HoldCall call=" + Id("e") + hold);
  // Sent as one pipe message that is too long for a read. The next call taken is "f", which shows
  // that this one was dropped whole.
  ASSERT_TRUE(m_addin.SendText(GenesysAddinMessage("HoldCall", std::string(2100, 'y'))));
  ASSERT_TRUE(m_addin.SendText(GenesysAddinMessage("HoldCall", "f")));
  EXPECT_EQ(NextCall(), "call HoldCall call=" + Id("f") + hold);
  // The count leaves out the line feed: "not json" is 8 bytes. The fragment {"state":"Hold in the
  // next check is 14.
  EXPECT_TRUE(Log().Contains("3 CGenesysStub::DecodeAndFire Message from Genesys that is not JSON dropped, bytes: 8"));
  EXPECT_TRUE(Log().Contains("3 CGenesysStub::DecodeAndFire Unfinished message from Genesys dropped, bytes: 14"));
  EXPECT_TRUE(Log().Contains("3 CGenesysStub::DecodeAndFire Message from Genesys without its end dropped after"));
  EXPECT_TRUE(Log().Contains("message longer than the read buffer dropped"));
}

// A desktop add-in that is reloaded while the desktop runs gets call control back: the plug-in
// listens again when its client leaves, and a message the old one left unfinished is forgotten.
TEST_F(GenesysPluginTest, AnAddinThatReconnectsGetsCallControlBack) {
  const std::string hold = " conference=0 inconference=0";
  // The process keeps running throughout, so no new start of the desktop helps the plug-in. The
  // second round shows that it listens again after every departure, not just the first.
  for (const std::string id : {"r1", "r2"}) {
    ASSERT_TRUE(m_addin.SendText("{\"state\":\"Hold"));
    m_addin.Disconnect();
    ASSERT_TRUE(m_addin.Connect(kGuardMs)) << id;
    ASSERT_TRUE(m_addin.Send("HoldCall", id));
    EXPECT_EQ(NextCall(), "call HoldCall call=" + Id(id) + hold);
  }
}

TEST_F(GenesysPluginTest, ADialRequestGoesOutRegisteredOrNot) {
  m_runtime.RequestCall(-12, u"+49 30 \u00E9", u"Zo\u00EB");
  // The request gives the number before the name, the message the reverse. The id is the runtime's
  // own in decimal, as the desktop has none for this call yet, and the UTF-16 texts arrive as
  // UTF-8: U+00E9 becomes C3 A9.
  EXPECT_EQ(NextMessage(), Message("MakeCall", "-12", "Zo\xC3\xAB", "+49 30 \xC3\xA9"));
  EXPECT_TRUE(Log().WaitFor("5 CGenesysBridge::OnSessionCallRequested Make call sent to Genesys. Phone: +49 30 \xC3\xA9"));

  // A new desktop that has not registered yet: call states wait, dial requests do not.
  m_runtime.StopProcess(u"InteractionWorkspace");
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 3700 5"));
  EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
  // The flag must be down before the next desktop starts; left set, it would let the plug-in
  // attach to an add-in that has not announced itself.
  EXPECT_FALSE(m_plugin->IsRegistered());
  // Removes the status 2 and the pipe start left by SetUp, so the checks below speak only of the
  // second desktop.
  m_runtime.journal.Clear();
  Log().Clear();
  m_runtime.StartProcess(u"InteractionWorkspace");
  ASSERT_TRUE(m_addin.Connect(kGuardMs, false));
  m_runtime.RaiseSessionState(CallState_HoldCall, 5);
  m_runtime.RequestCall(3, u"123");
  // The hold was raised first, so reading the dial request here shows that the hold was not sent
  // ahead of it.
  EXPECT_EQ(NextMessage(), Message("MakeCall", "3", "", "123"));
  EXPECT_FALSE(m_runtime.journal.Contains("status 3700 2"));

  // Registering attaches on the next attempt, on the same connection.
  ASSERT_TRUE(m_addin.Send("Registered"));
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 3700 2"));
  EXPECT_TRUE(Log().Contains("5 CGenesysBridge::HandleGenesysCommand Genesys successfuly registered."));
  m_runtime.RaiseSessionState(CallState_HoldCall, 5);
  EXPECT_EQ(NextMessage(), Message("HoldCall"));
  ASSERT_TRUE(m_addin.Send("MuteOn"));
  EXPECT_EQ(NextCall(), "call MuteCall mute=on");
  // Attach was retried every 20 ms while the add-in was connected but unregistered. NeedsStart is
  // false in that state, so the one start counted is the one made for this desktop.
  EXPECT_EQ(Log().Matching("5 CGenesysStub::CreateAndConnectPipe").size(), 1u)
      << "the pipe is not restarted under a connected add-in";
}

TEST(GenesysExportsTest, TheLibraryDescribesOnePlugin) {
  EXPECT_EQ(getPluginCount(), 1);
  PluginProperties record;
  ASSERT_EQ(getPluginProperties(&record, 3), &record);
  EXPECT_EQ(record.pluginId, 3700);
  EXPECT_EQ(std::u16string(record.displayName), u"Genesys");
  EXPECT_EQ(record.key[0], 0);
  EXPECT_EQ(std::u16string(record.processName), u"InteractionWorkspace");
  IPlugin* plugin = nullptr;
  EXPECT_EQ(getPlugin(u"", &plugin), 0);
  char16_t name[16];
  ASSERT_EQ(plugin->getPluginName(name, 16), 0);
  EXPECT_EQ(std::u16string(name), u"Genesys");
  // There is no fixture here to do it, so the test itself releases the plug-in it got from
  // getPlugin.
  EXPECT_EQ(releasePlugin(), 0);
}

}  // namespace
