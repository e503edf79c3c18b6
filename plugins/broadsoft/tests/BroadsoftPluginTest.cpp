// The Broadsoft plug-in with a fake runtime and the connector double on its pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <mutex>
#include <string>
#include <vector>

#include "Broadsoft.h"
#include "FakeRuntime.h"
#include "ScratchRunFolder.h"
#include "broadsoft_addin/BroadsoftAddin.h"
#include "framework/PluginExports.h"
#include "framework/RecordText.h"

namespace {

using Velmora::Sdk::BroadsoftAddinRecord;
using Velmora::Sdk::PipeAddin;

// The longest wait for something that must happen, in milliseconds; only a failing test uses it
// up.
constexpr int kGuardMs = 10000;

// The plug-in's log lines, apart from the runtime's journal of calls and statuses. A line begins
// with its level: 5 for debug, 3 for a warning, 2 for an error.
FakeTrillo::Journal& Log() { return FakeTrillo::LogLines::Instance(); }

// Preferences a test can change.
class Preferences : public FakeTrillo::FakePreferences {
 public:
  bool getAutoPresence() override {
    ++autoPresenceReads;
    return autoPresence;
  }
  int getDefaultSoftphone() override {
    ++defaultSoftphoneReads;
    return defaultSoftphone;
  }
  const char16_t* getDonAction() override { return Text(m_don); }
  const char16_t* getDoffAction() override { return Text(m_doff); }
  void SetActions(std::u16string don, std::u16string doff) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_don = std::move(don);
    m_doff = std::move(doff);
  }
  std::atomic<bool> autoPresence{true};
  // How often the plug-in asked, so that a test changes a setting only after the question.
  std::atomic<int> autoPresenceReads{0};
  std::atomic<int> defaultSoftphoneReads{0};

 private:
  // The pointer leads into the member itself, so it holds only until SetActions next replaces that
  // text.
  const char16_t* Text(const std::u16string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    return text.c_str();
  }
  std::mutex m_lock;
  std::u16string m_don = u"available";
  std::u16string m_doff = u"beRightBack";
};

// Lends out its preferences, or fails on request to show how the plug-in behaves without them.
class Runtime : public FakeTrillo::FakeRuntime {
 public:
  int getUserPreference(IUserPreference** out) override {
    // On failure the caller's pointer is left untouched, so the plug-in has to go by the return
    // value or its own null.
    if (out == nullptr || failPreferences) return kTrilloFailed;
    *out = &settings;
    return 0;
  }
  Preferences settings;
  std::atomic<bool> failPreferences{false};
};

// A device whose listener offers the status setter, recording what is set.
class StatusDevice : public FakeTrillo::FakeDevice,
                     public FakeTrillo::FakeListener,
                     public IDeviceListenerInterfaces,
                     public IDeviceStatus {
 public:
  // One object plays device, listener, interface table and status setter, so the plug-in's whole
  // walk from the active device to setStatus ends here. It writes to the journal it is given,
  // which has to outlive it.
  explicit StatusDevice(FakeTrillo::Journal& journal) : FakeDevice(u"/dev/status", 0xA101, u"Headset", u"S1"), m_journal(journal) {}
  int getDeviceListener(IDeviceListener** out) override {
    *out = static_cast<FakeTrillo::FakeListener*>(this);
    return 0;
  }
  IDeviceListenerInterfaces* getInterfaces() override { return this; }
  bool getDeviceStatus(IDeviceStatus** out) override {
    *out = this;
    return true;
  }
  // Journalled before the result is returned, so a status that the device refuses can still be
  // awaited by a test.
  int setStatus(int entry, int value) override {
    m_journal.Add("device status " + std::to_string(entry) + " " + std::to_string(value));
    return result;
  }
  int getStatus(int, int*) override { return kTrilloNotSupported; }
  // What setStatus answers: 0 accepts, anything else is a refusal.
  std::atomic<int> result{0};

 private:
  FakeTrillo::Journal& m_journal;
};

// The readable form of an expected record, made the same way as that of a received one, so a
// mismatch prints as text.
std::string Record(int kind, int signal, int callId = 0, const std::string& text = "") {
  return Velmora::Sdk::Describe(BroadsoftAddinRecord(kind, signal, callId, text));
}

// Brings the plug-in to the state in which most of its work happens: attached, with a connector on
// the pipe and the first presence request already read.
class BroadsoftPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_runtime.settings.defaultSoftphone = 3500;
    m_runtime.SetActiveDevice(&m_device);
    // The last 0 is the pause before each record, which would otherwise add 100 ms to every one
    // sent.
    m_plugin = Velmora::Singleton<CBroadsoft>::GetOrCreate(BroadsoftTimings{Velmora::PipeTimings{50, 0}, 0});
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
    m_runtime.StartProcess(u"Communicator");
    // The connector has to wait for this line: the pipe starts listening only when the plug-in
    // attaches to the running process.
    ASSERT_TRUE(m_runtime.journal.WaitFor("status 3500 2", kGuardMs));
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
    // The connector is asked for its presence once it is there.
    ASSERT_EQ(NextRecord(), Record(BroadsoftKind_RequestPresence, 0));
  }
  void TearDown() override {
    // The plug-in goes first, which stops its pipe; only then can no record still be holding the
    // device while its references are counted.
    releasePlugin();
    EXPECT_EQ(m_device.references, 0) << "every device handed out came back";
  }

  std::string NextRecord() { return Velmora::Sdk::NextBroadsoftRecord(m_addin, kGuardMs); }
  // Calls and statuses share one journal but keep a position each, so reading one kind does not
  // skip the other.
  std::string NextCall() { return m_runtime.journal.TakeNext("call ", m_calls, kGuardMs); }
  std::string NextStatus() { return m_runtime.journal.TakeNext("device status", m_statuses, kGuardMs); }
  // A runtime state, as the runtime reports the calls of every session.
  void RuntimeState(int state, const std::u16string& callSource = u"Swyx plugin") {
    CallStateEventArgs args{};
    args.callState = state;
    args.callId = 9;
    Velmora::SetFieldText(args.callSource, callSource);
    m_plugin->OnCallStateChanged(args);
  }

  PluginTesting::ScratchRunFolder m_run;
  Runtime m_runtime;
  // Declared after the runtime, whose journal it refers to; the other order would hand it a
  // journal not yet built.
  StatusDevice m_device{m_runtime.journal};
  CBroadsoft* m_plugin = nullptr;
  PipeAddin m_addin{kBroadsoftPipeName};
  std::size_t m_calls = 0;
  std::size_t m_statuses = 0;
};

// A connector that is reloaded while the softphone runs gets call control back: the plug-in listens
// again when its client leaves, and asks the new one for its presence.
TEST_F(BroadsoftPluginTest, AConnectorThatReconnectsGetsCallControlBack) {
  // Two rounds, because listening again once would not show that it also works for the next
  // client. Call ids 40 and 41 tell the rounds apart.
  for (int round = 0; round < 2; ++round) {
    m_addin.Disconnect();
    ASSERT_TRUE(m_addin.Connect(kGuardMs)) << round;
    EXPECT_EQ(NextRecord(), Record(BroadsoftKind_RequestPresence, 0)) << round;
    ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_CallEvent, 6, 40 + round)));
    EXPECT_EQ(NextCall(), "call HoldCall call=" + std::to_string(40 + round) + " conference=0 inconference=0");
  }
}

// Each state raised for call 5 has to arrive as its signal for the same call, with text only for a
// DTMF key.
TEST_F(BroadsoftPluginTest, SessionStatesBecomeCallSignals) {
  struct Case {
    int state;
    std::string property;  // a property of the event, "name=value"
    std::string record;    // "" when nothing is sent
  };
  // "dtmfKEY" shows that the property name matches in any letter case. "LineType" is no key, and
  // the DTMF signal then goes out with empty text. The last two states have no signal at all.
  const std::vector<Case> cases{
      {CallState_AcceptCall, "", Record(0, 3, 5)},
      {CallState_RejectCall, "", Record(0, 4, 5)},
      {CallState_TerminateCall, "", Record(0, 5, 5)},
      {CallState_HoldCall, "", Record(0, 6, 5)},
      {CallState_ResumeCall, "", Record(0, 7, 5)},
      {CallState_MuteOn, "", Record(0, 8, 5)},
      {CallState_MuteOff, "", Record(0, 9, 5)},
      {CallState_DtmfKey, "dtmfKEY=7", Record(0, 10, 5, "7")},
      {CallState_DtmfKey, "LineType=1", Record(0, 10, 5)},
      {CallState_CallInProgress, "", ""},
      {CallState_CallEnded, "", ""},
  };
  for (const auto& c : cases) {
    const auto equals = c.property.find('=');
    // Without the check a property that has no '=' would become its own value, since npos + 1
    // wraps round to 0.
    m_runtime.RaiseSessionState(c.state, 5, u"", c.property.substr(0, equals),
                                equals == std::string::npos ? "" : c.property.substr(equals + 1));
    // Silence cannot be awaited, so a hold for call 77 follows as a marker. Had the state sent a
    // record, that one would be read first and the comparison would fail.
    if (c.record.empty()) m_runtime.RaiseSessionState(CallState_HoldCall, 77);
    EXPECT_EQ(NextRecord(), c.record.empty() ? Record(0, 6, 77) : c.record) << "state " << c.state;
  }
  EXPECT_TRUE(Log().Contains("5 CBroadsoft::OnSessionCallStateChanged DTMF key '7' sent to Broadsoft... line:5"));
}

// Covers the conversion to UTF-8 and the limit of 127 bytes, from both sides.
TEST_F(BroadsoftPluginTest, ADialRequestCarriesTheNumberWhenItFits) {
  m_runtime.RequestCall(12, u"+49 30 \u00E9");
  EXPECT_EQ(NextRecord(), Record(BroadsoftKind_DialOut, 0, 12, "+49 30 \xC3\xA9"));
  // Waited for, because the plug-in logs only after sending: the record can be here before the
  // line.
  EXPECT_TRUE(Log().WaitFor("5 CBroadsoft::OnSessionCallRequested Dial out sent to Broadsoft... id:12 phone:+49 30 \xC3\xA9"));
  // Cut short, a number would dial someone else: one that does not fit is refused.
  std::string fits;
  // 42 euro signs of three bytes each make 126 bytes, the most whole signs that fit into 127; a
  // 43rd would make 129.
  for (int i = 0; i < 42; ++i) fits += "\xE2\x82\xAC";
  // The refused request goes first. That the next record has id 14 shows that nothing was sent for
  // 13, not even a shortened number.
  m_runtime.RequestCall(13, std::u16string(43, u'\u20AC'));
  m_runtime.RequestCall(14, std::u16string(42, u'\u20AC'));
  EXPECT_EQ(NextRecord(), Record(BroadsoftKind_DialOut, 0, 14, fits));
  EXPECT_TRUE(Log().Contains("2 CBroadsoft::OnSessionCallRequested Dial out refused, the number is longer than 127 bytes... id:13"));
}

// Runs the incoming direction through its signals first, then checks how the log behaves under a
// flood of messages that are not taken.
TEST_F(BroadsoftPluginTest, CallEventsOfTheConnectorBecomeCallCommands) {
  struct Case {
    int signal;
    std::string call;  // "" when nothing reaches the runtime
  };
  const std::string call = " call=5 conference=0 inconference=0";
  // The contact's texts stay empty although the records below carry an address: only the id is
  // passed on.
  const std::string contact = " name= friendly= phone=";
  // Signals 0 and 2 both announce an incoming call. 4 and 10 are signals that the plug-in sends
  // but does not accept, and -1 is none at all.
  const std::vector<Case> cases{
      {0, "call IncomingCall" + call + contact + " tone=0 route=0"},
      {2, "call IncomingCall" + call + contact + " tone=0 route=0"},
      {1, "call OutgoingCall" + call + contact + " route=0"},
      {3, "call AnsweredCall" + call},
      {5, "call TerminateCall" + call},
      {6, "call HoldCall" + call},
      {7, "call ResumeCall" + call},
      {8, "call MuteCall mute=on"},
      {9, "call MuteCall mute=off"},
      {4, ""},
      {10, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_CallEvent, c.signal, 5, "sip:ada@example.org")));
    if (c.call.empty()) {
      // A hold for call 99 marks the place where nothing was expected: a command from the ignored
      // signal would come before it.
      ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_CallEvent, 6, 99)));
    }
    EXPECT_EQ(NextCall(), c.call.empty() ? "call HoldCall call=99 conference=0 inconference=0" : c.call) << c.signal;
  }
  // Messages of another size and kinds the plug-in does not take change nothing; a flood of them
  // costs a line when it begins and one with its count when a record is taken again.
  const BroadsoftPipeRecord incoming = BroadsoftAddinRecord(BroadsoftKind_CallEvent, 0, 6);
  // Three reasons take turns with no valid record between them. Each must therefore count as one
  // burst of 30, not as 30 bursts of one.
  for (int i = 0; i < 30; ++i) {
    // One byte short of a record, so it is dropped for its size although its contents are valid.
    ASSERT_TRUE(m_addin.Send(incoming, 139));
    // Dial requests only go to the connector; coming from it, the kind counts as unknown.
    ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_DialOut, 0, 6, "123")));
    ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_CallEvent, 12, 6)));
  }
  // The first record taken after the flood, which makes the plug-in write its three counts.
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_CallEvent, 5, 7)));
  EXPECT_EQ(NextCall(), "call TerminateCall call=7 conference=0 inconference=0");
  // The counts are logged once the record has been handled: the last of them is waited for.
  EXPECT_TRUE(Log().WaitFor("30 call events of an unknown signal were ignored (Broadsoft)", kGuardMs));
  const auto lines = Log().Lines();
  const auto count = [&lines](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  // One opening line per reason despite 30 messages each; the counts below make up for those not
  // logged singly.
  EXPECT_EQ(count("3 CBroadsoft::DecodeAndFire Message of 139 bytes from Broadsoft dropped"), 1);
  EXPECT_EQ(count("3 CBroadsoft::DecodeAndFire Record of kind 3 from Broadsoft ignored"), 1);
  EXPECT_EQ(count("3 CBroadsoft::DecodeAndFire Call signal 12 from Broadsoft ignored, id: 6"), 1);
  EXPECT_EQ(count("30 messages of another size than a record were dropped (Broadsoft)"), 1);
  EXPECT_EQ(count("30 records of an unknown kind were ignored (Broadsoft)"), 1);
  EXPECT_EQ(count("30 call events of an unknown signal were ignored (Broadsoft)"), 1);
}

// Follows the two busy flags through overlapping calls, then the don and doff actions.
TEST_F(BroadsoftPluginTest, PresenceFollowsCallsElsewhereAndTheHeadsetsWear) {
  // Sends nothing, even with the name in other letter case. If it did, the records would be Busy
  // three times before Available, and the last comparison of this part would fail.
  RuntimeState(CallState_CallInProgress, u"broadsoft UC-ONE");  // a call of this softphone
  RuntimeState(CallState_CallInProgress);                      // a call on another softphone
  EXPECT_EQ(NextRecord(), Record(1, BroadsoftPresence_Busy));
  RuntimeState(CallState_MobileCallInProgress);
  EXPECT_EQ(NextRecord(), Record(1, BroadsoftPresence_Busy));
  RuntimeState(CallState_MobileCallEnded);  // the other call still lasts: no available
  // Now neither kind of call is left, so this state sends the one Available. A second one from the
  // mobile call's end would turn up as a wrong record in the first case below.
  RuntimeState(CallState_CallIdle);
  EXPECT_EQ(NextRecord(), Record(1, BroadsoftPresence_Available));

  struct Case {
    int state;
    std::u16string action;
    std::string record;  // "" when nothing is sent
  };
  // The texts vary in letter case on purpose. "doNotDisturb" arrives as Busy, and "none" stands
  // for an action that sets no presence.
  const std::vector<Case> cases{
      {CallState_Doff, u"BERIGHTBACK", Record(1, BroadsoftPresence_BeRightBack)},
      {CallState_Don, u"available", Record(1, BroadsoftPresence_Available)},
      {CallState_Don, u"Offline", Record(1, BroadsoftPresence_Offline)},
      {CallState_Doff, u"busy", Record(1, BroadsoftPresence_Busy)},
      {CallState_Doff, u"doNotDisturb", Record(1, BroadsoftPresence_Busy)},
      {CallState_Don, u"none", ""},
  };
  for (const auto& c : cases) {
    m_runtime.settings.SetActions(c.action, c.action);
    RuntimeState(c.state);
    // The marker for a case that sends nothing: a mobile call in progress sends Busy whatever the
    // flags say.
    if (c.record.empty()) RuntimeState(CallState_MobileCallInProgress);
    EXPECT_EQ(NextRecord(), c.record.empty() ? Record(1, BroadsoftPresence_Busy) : c.record);
  }
  // The action is logged as the preference gives it, before it is matched, so the letter case is
  // kept.
  EXPECT_TRUE(Log().Contains("5 CBroadsoft::UpdatePresence Don/Doff action: BERIGHTBACK"));

  // Without automatic presence, or without the preferences, nothing follows.
  m_runtime.settings.autoPresence = false;
  RuntimeState(CallState_Don);
  m_runtime.settings.autoPresence = true;
  m_runtime.failPreferences = true;
  RuntimeState(CallState_Don);
  m_runtime.failPreferences = false;
  m_runtime.settings.SetActions(u"busy", u"busy");
  RuntimeState(CallState_Don);
  EXPECT_EQ(NextRecord(), Record(1, BroadsoftPresence_Busy));
}

// The first part checks how each presence is translated, the second the conditions under which the
// headset is left alone or refuses.
TEST_F(BroadsoftPluginTest, TheConnectorsPresenceIsShownOnTheHeadset) {
  // Pairs of the connector's presence and the headset's status. 7 and -1 are no presence and have
  // to show as offline, 6, just as 1 does.
  const std::vector<std::pair<int, int>> cases{{0, 1}, {1, 6}, {2, 2}, {3, 3}, {7, 6}, {-1, 6}};
  for (const auto& c : cases) {
    ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_PresenceEvent, c.first)));
    EXPECT_EQ(NextStatus(), "device status 16 " + std::to_string(c.second)) << c.first;
  }
  EXPECT_TRUE(Log().WaitFor("5 CBroadsoft::DisplayUserStatusOnDevice Broadsoft Status: 6"));

  // Only while this is the default softphone with automatic presence; a refusal is logged.
  // Each record is handled on the plug-in's own thread: a setting changes back only once the
  // plug-in has asked for it.
  auto askedAgain = [](const std::atomic<int>& reads, int before) {
    // Polls up to a deadline and reports whether the count rose, so a plug-in that does not ask
    // fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (reads <= before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return reads > before;
  };
  // The count is steady here: the statuses read above were set after the plug-in's questions, so
  // only the next record can raise it.
  int before = m_runtime.settings.defaultSoftphoneReads;
  m_runtime.settings.defaultSoftphone = 2900;
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_PresenceEvent, 3)));
  ASSERT_TRUE(askedAgain(m_runtime.settings.defaultSoftphoneReads, before));
  m_runtime.settings.defaultSoftphone = 3500;
  // Steady again, since the plug-in asks for automatic presence before the default softphone, and
  // the latter question has just been waited for.
  before = m_runtime.settings.autoPresenceReads;
  m_runtime.settings.autoPresence = false;
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_PresenceEvent, 3)));
  ASSERT_TRUE(askedAgain(m_runtime.settings.autoPresenceReads, before));
  // One line from the pairs above and one from each record that was not shown: the status is
  // logged before the conditions are checked.
  ASSERT_TRUE(Log().WaitForCount("Broadsoft Status: 3", 3));
  m_runtime.settings.autoPresence = true;
  // Any result but 0 is a refusal to the plug-in.
  m_device.result = 3;
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_PresenceEvent, 2)));
  // Also shows that the two records before it set nothing, or "16 3" would be read here first.
  EXPECT_EQ(NextStatus(), "device status 16 2");
  EXPECT_TRUE(Log().WaitFor("2 CBroadsoft::DisplayUserStatusOnDevice Failed to set presence"));
}

// Takes the connection through its life: a device added, the process stopped, and a second attach
// with the same plug-in object.
TEST_F(BroadsoftPluginTest, AnActiveDeviceAsksForPresenceAndDetachSaysGoodbye) {
  m_runtime.RaiseDeviceState(DeviceState_Added, u"/dev/status");
  EXPECT_EQ(NextRecord(), Record(BroadsoftKind_RequestPresence, 0));
  // Stopping the process detaches the plug-in. The order matters: the goodbye has to arrive before
  // the pipe is closed.
  m_runtime.StopProcess(u"Communicator");
  EXPECT_EQ(NextRecord(), Record(BroadsoftKind_ShutDown, 0));
  EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 3500 5"));

  // The communicator starts again: its connector is asked for its presence on connecting.
  m_runtime.StartProcess(u"Communicator");
  ASSERT_TRUE(m_addin.Connect(kGuardMs));
  EXPECT_EQ(NextRecord(), Record(BroadsoftKind_RequestPresence, 0));
  // Call control has to reach the runtime again after the restart. The command shows no call id,
  // since muting names none.
  ASSERT_TRUE(m_addin.Send(BroadsoftAddinRecord(BroadsoftKind_CallEvent, 8, 1)));
  EXPECT_EQ(NextCall(), "call MuteCall mute=on");
}

// Uses the exports alone, with no runtime and no pipe started.
TEST(BroadsoftExportsTest, TheLibraryDescribesOnePlugin) {
  EXPECT_EQ(getPluginCount(), 1);
  PluginProperties record;
  // The function returns the record it was given, already filled.
  ASSERT_EQ(getPluginProperties(&record, 0), &record);
  EXPECT_EQ(record.pluginId, 3500);
  EXPECT_EQ(std::u16string(record.displayName), u"BroadSoft UC-One");
  EXPECT_EQ(std::u16string(record.key), u"Communicator");
  EXPECT_EQ(std::u16string(record.processName), u"Communicator");
  IPlugin* first = nullptr;
  IPlugin* second = nullptr;
  EXPECT_EQ(getPlugin(u"ignored", &first), 0);
  // Another key has to lead to the same object, as the key is not looked at.
  EXPECT_EQ(getPlugin(u"Communicator", &second), 0);
  EXPECT_EQ(first, second);
  // Destroys the shared plug-in, so that it is not left over for a later test.
  EXPECT_EQ(releasePlugin(), 0);
}

}  // namespace
