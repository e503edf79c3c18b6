// The Broadsoft web plug-in with a fake runtime and the UC-One double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "BroadsoftWeb.h"
#include "FakeRuntime.h"
#include "framework/CallIdHash.h"
#include "framework/PluginExports.h"
#include "ucone/UcOneDouble.h"
#include "webcommon/SecretMask.h"

namespace {

using Velmora::Sdk::UcOneDouble;
using Velmora::Sdk::UcOneRequest;

// Upper bound for waits that are expected to succeed on work done by other threads. Waits that
// must find nothing pass 100 or 200 ms instead, because they have to run to their end.
constexpr int kGuardMs = 10000;
// TearDown searches the log for this exact text, so it must not be something an ordinary log line
// could contain.
constexpr const char* kApplicationId = "9e8d7c6b-5a49-4838-a726-150f4e3d2c1b";

class PresencePreferences : public FakeTrillo::FakePreferences {
 public:
  // The fields behind these getters are public so that a test can change a preference between two
  // events.
  bool getAutoPresence() override { return autoPresence; }
  // The pointer leads into the string field itself, so assigning new text can invalidate one
  // handed out earlier. Tests therefore change the text only after the plug-in has handled the
  // previous event.
  const char16_t* getDonAction() override { return don.c_str(); }
  const char16_t* getDoffAction() override { return doff.c_str(); }
  bool autoPresence = true;
  // With these defaults CallState_Don leads to "status=online" and CallState_Doff to
  // "status=away", which is what the presence table expects.
  std::u16string don = u"available";
  std::u16string doff = u"beRightBack";
};

class PresenceRuntime : public FakeTrillo::FakeRuntime {
 public:
  // Hands out the address of the member, not a copy, so later edits through m_runtime.presence are
  // visible to a plug-in that kept the pointer. The member belongs to the runtime, and the runtime
  // must outlive such a pointer.
  int getUserPreference(IUserPreference** out) override {
    if (out == nullptr) return kTrilloInvalidArgument;
    *out = &presence;
    return 0;
  }
  PresencePreferences presence;
};

// Builds the JSON by plain concatenation, so the arguments must not hold quotes or backslashes. An
// empty state leaves the key out altogether. The contact id is fixed at 42, which is why calls are
// expected with name=42 until a contact with that id has been described.
std::string Call(const std::string& address, const std::string& direction, const std::string& state = "") {
  return "{\"address\":\"" + address + "\",\"contact_id\":42,\"direction\":\"" + direction + "\",\"type\":\"VoIP\"" +
         (state.empty() ? "" : ",\"state\":\"" + state + "\"") + "}";
}

class BroadsoftWebPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is shared by the whole process, so a contact described in one test would otherwise
    // still name calls in the next.
    ContactCache::Instance().clear();
    BroadsoftWebSettings settings = BroadsoftWebSettings::Defaults();
    settings.host = "127.0.0.1";
    // The port is known only from this test's own double, so the settings are built anew for each
    // test.
    settings.port = m_double.Port();
    settings.applicationId = kApplicationId;
    // Short enough that a test can see several retries without slowing the run.
    settings.retryMs = 30;
    settings.handshakeTimeoutMs = 300;
    m_plugin = Velmora::Singleton<CBroadsoftWeb>::GetOrCreate(settings);
    // One fake object serves as both arguments, so everything the plug-in reports ends up in the
    // same journal.
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
  }
  void TearDown() override {
    // The plug-in goes first, while the double and the runtime it uses still exist. The log is
    // read afterwards, so lines written during the release are searched too.
    releasePlugin();
    const std::string log = AllLog();
    EXPECT_EQ(log.find(kApplicationId), std::string::npos) << "the application id was logged";
    const std::string session = m_double.LastSessionId();
    // An empty text is found at position 0 of any string, so without this guard a test that never
    // registered would fail.
    if (!session.empty()) {
      EXPECT_EQ(log.find(session), std::string::npos) << "the session id was logged";
    }
    Velmora::ClearSecrets();
  }

  // Starts the softphone and waits until the plug-in is attached and subscribed.
  void Attach() {
    m_runtime.StartProcess(u"Communicator");
    // ASSERT macros return without a value, so helpers that use them must be void.
    ASSERT_TRUE(m_runtime.journal.WaitFor("status 4100 2", kGuardMs));
    ASSERT_TRUE(m_double.WaitFor(Command("RequestContacts"), 1, kGuardMs));
    // NextCommand counts from the start of the request list, so the commands sent while attaching
    // have to be gone. The wait for RequestContacts comes first, or that command could arrive
    // after the clearing and be taken as the test's own.
    m_double.ClearRequests();
  }
  static std::function<bool(const UcOneRequest&)> Command(const std::string& name) {
    // The name is captured by value because the returned function outlives the parameter. The
    // count check comes before at(), which would throw for a request without "cmd".
    return [name](const UcOneRequest& request) { return request.kind == "api" && request.query.count("cmd") && request.query.at("cmd") == name; };
  }
  // The next command the plug-in sent after those taken so far, with its parameters.
  std::string NextCommand() {
    // Waits for a total, not for one more arrival: after two commands were taken it waits until
    // three exist and then reads index 2. Clearing the double's requests after a command was taken
    // would break this count.
    const bool arrived = m_double.WaitFor([](const UcOneRequest& request) { return request.kind == "api"; }, m_commands + 1, kGuardMs);
    if (!arrived) return "nothing";
    std::vector<UcOneRequest> commands;
    for (const auto& request : m_double.Requests()) {
      if (request.kind == "api") commands.push_back(request);
    }
    const UcOneRequest& next = commands[m_commands++];
    std::string text = next.query.at("cmd");
    for (const auto& [name, value] : next.query) {
      // The session id differs between runs and is left out, so CallHold with hold=1 becomes
      // "CallHold hold=1".
      if (name != "cmd" && name != "session_id") text += " " + name + "=" + value;
    }
    return text;
  }
  // Takes journal entries strictly in order, with m_calls as the position kept between uses. A
  // command nobody expected is therefore returned in place of the next expected one, and this is
  // how the tests notice it.
  std::string NextCall() { return m_runtime.journal.TakeNext("call ", m_calls, kGuardMs); }
  void Push(const std::string& event, const std::string& parameters) {
    // A notification that was not delivered as expected fails here at once, not later as a timeout
    // in NextCall.
    ASSERT_EQ(m_double.Push(UcOneDouble::Notification(event, parameters)), 1);
  }
  void RuntimeState(int state, const std::u16string& source = u"") {
    // The value initialisation zeroes callSource, which supplies the terminator that the copy
    // below leaves out. The source must therefore be shorter than that array.
    CallStateEventArgs args{};
    args.callState = state;
    std::memcpy(args.callSource, source.c_str(), source.size() * sizeof(char16_t));
    // Calls the handler directly on the test's thread, without passing through the fake runtime.
    // The cast selects the session manager's event interface.
    static_cast<ISessionManagerEvents*>(m_plugin)->OnCallStateChanged(args);
  }
  static std::string AllLog() {
    std::string all;
    for (const auto& line : FakeTrillo::LogLines::Instance().Lines()) all += line + "\n";
    return all;
  }

  UcOneDouble m_double;
  PresenceRuntime m_runtime;
  CBroadsoftWeb* m_plugin = nullptr;
  // Number of API requests already taken by NextCommand, which is also the index of the next one.
  std::size_t m_commands = 0;
  std::size_t m_calls = 0;
};

TEST_F(BroadsoftWebPluginTest, AttachesOnceTheClientAcceptsTheRegistration) {
  Attach();
  EXPECT_TRUE(m_plugin->IsRegistered());
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("5 CBroadsoftWeb::HandleBroadsoftCommand BroadsoftWeb successfuly registered."));
  const auto lines = m_runtime.journal.Matching("status 4100");
  // Comparing the whole list also fails on a repeated status or a wrong order, which the wait in
  // Attach would let through.
  EXPECT_EQ(lines, (std::vector<std::string>{"status 4100 1", "status 4100 2"}));
}

TEST_F(BroadsoftWebPluginTest, NotificationsBecomeCallCommands) {
  Attach();
  const std::string line = "sip:+4930555@uc.example";
  // The runtime knows a call by a number derived from its address, so the expected lines are
  // computed with the same function.
  const std::string id = std::to_string(Velmora::CallIdOfText(line));
  const std::string call = " call=" + id + " conference=0 inconference=0";
  const std::string contact = " name=42 friendly= phone=+4930555";

  Push("NewCall", Call(line, "incoming"));
  EXPECT_EQ(NextCall(), "call IncomingCall" + call + contact + " tone=0 route=0");
  Push("CallState", Call(line, "incoming", "ringing"));  // reported by NewCall already: nothing
  Push("CallState", Call(line, "incoming", "open"));
  // Also shows that the ringing state above sent nothing, since a second IncomingCall would be
  // taken here instead.
  EXPECT_EQ(NextCall(), "call AnsweredCall" + call);
  Push("CallMuteState", "{\"muted\":true}");
  // Mute applies to the client as a whole, so the command carries no call id.
  EXPECT_EQ(NextCall(), "call MuteCall mute=on");
  Push("CallMuteState", "{\"muted\":false}");
  EXPECT_EQ(NextCall(), "call MuteCall mute=off");
  Push("CallState", Call(line, "incoming", "onhold"));
  EXPECT_EQ(NextCall(), "call HoldCall" + call);
  Push("CallState", Call(line, "incoming", "open"));
  // The same "open" state gave AnsweredCall earlier. The result depends on the state before it,
  // and after "onhold" it means that the call was resumed.
  EXPECT_EQ(NextCall(), "call ResumeCall" + call);
  Push("CallState", Call(line, "incoming", "closed"));
  EXPECT_EQ(NextCall(), "call TerminateCall" + call);
  // A ringing line never reported before (the same address once its call closed) is incoming.
  Push("CallState", Call(line, "incoming", "ringing"));
  EXPECT_EQ(NextCall(), "call IncomingCall" + call + contact + " tone=0 route=0");
  // This repeats a state already reported, so the next command taken below must belong to the new
  // outgoing line.
  Push("CallState", Call(line, "incoming", "ringing"));
  Push("NewCall", Call("sip:777@uc.example", "outgoing"));
  const std::string other = " call=" + std::to_string(Velmora::CallIdOfText("sip:777@uc.example")) + " conference=0 inconference=0";
  // With no contact known, the name falls back to the contact id 42 and the phone to the part of
  // the address between "sip:" and "@", here 777.
  EXPECT_EQ(NextCall(), "call OutgoingCall" + other + " name=42 friendly= phone=777 route=0");

  // A contact described by the client names the next call.
  Push("ContactProperties", "{\"id\":42,\"properties\":[{\"property\":{\"key\":\"DisplayName\",\"value\":\"Ada L\"}},"
                            "{\"property\":{\"key\":\"ExtensionNumber\",\"value\":\"1234\"}}]}");
  Push("NewCall", Call("sip:888@uc.example", "incoming"));
  // The phone is now the contact's extension 1234, not the 888 of the address.
  EXPECT_NE(NextCall().find(" name=Ada L friendly= phone=1234 tone=0"), std::string::npos);
}

TEST_F(BroadsoftWebPluginTest, NonAsciiNamesAndNumbersArriveWholeAndAreCutBetweenCharacters) {
  Attach();
  // 254 ASCII letters and then a two-byte letter: the 255-byte cut falls inside it.
  const std::string longName = std::string(254, 'a') + "\xC3\xA9";
  // The long name has 256 bytes. Keeping 255 would leave a lone \xC3 at the end, so the whole last
  // letter has to go and 254 bytes remain.
  const struct {
    std::string name;
    std::string number;
    std::string expected;
  } cases[] = {
      {"J\xC3\xBCrgen \xE5\xBC\xA0\xF0\x9F\x8E\xA7", "\xD9\xA1\xD9\xA2", " name=J\xC3\xBCrgen \xE5\xBC\xA0\xF0\x9F\x8E\xA7 friendly= phone=\xD9\xA1\xD9\xA2"},
      {longName, "1", " name=" + std::string(254, 'a') + " friendly= phone=1"},
  };
  int contact = 50;
  for (const auto& item : cases) {
    // Ids 51 and 52 give each case its own contact and its own address, so neither a remembered
    // name nor an open line from the previous case plays a part.
    ++contact;
    Push("ContactProperties", "{\"id\":" + std::to_string(contact) + ",\"properties\":[{\"property\":{\"key\":\"DisplayName\",\"value\":\"" +
                                  item.name + "\"}},{\"property\":{\"key\":\"ExtensionNumber\",\"value\":\"" + item.number + "\"}}]}");
    const std::string line = "sip:" + std::to_string(contact) + "@uc.example";
    Push("NewCall", "{\"address\":\"" + line + "\",\"contact_id\":" + std::to_string(contact) +
                        ",\"direction\":\"incoming\",\"type\":\"VoIP\"}");
    const std::string call = NextCall();
    // Including " tone=0" in the search fixes the end of the phone number, so phone=1 cannot match
    // a longer one.
    EXPECT_NE(call.find(item.expected + " tone=0"), std::string::npos) << call;
  }
}

TEST_F(BroadsoftWebPluginTest, ARestartedSoftphoneAttachesAgainOverTheChannelThatStayedOpen) {
  Attach();
  m_runtime.StopProcess(u"Communicator");
  // The old attachment must be gone before the restart, otherwise the test would not show a second
  // attach.
  ASSERT_TRUE(m_runtime.journal.WaitFor("callcommand released", kGuardMs));
  // The client kept its session and channel: the next start attaches without a new notice.
  m_runtime.StartProcess(u"Communicator");
  // The journal still holds this line from the first attach, so only a count of two proves the new
  // one.
  ASSERT_TRUE(m_runtime.journal.WaitForCount("status 4100 2", 2, kGuardMs));
  EXPECT_TRUE(m_plugin->IsRegistered());
  EXPECT_EQ(m_double.OpenChannels(), 1);
  Push("CallMuteState", "{\"muted\":true}");
  EXPECT_EQ(NextCall(), "call MuteCall mute=on");
  m_runtime.RaiseSessionState(CallState_HoldCall, 5);
  EXPECT_TRUE(m_double.WaitFor(Command("CallHold"), 1, kGuardMs));
}

TEST_F(BroadsoftWebPluginTest, HeadsetActionsBecomeUcOneCommands) {
  Attach();
  const std::string line = "sip:+4930555@uc.example";
  Push("NewCall", Call(line, "incoming"));
  // The result is not needed, but taking it waits until the plug-in knows the line. The log text
  // expected below contains the address that belongs to this id.
  NextCall();
  const int id = Velmora::CallIdOfText(line);
  struct Case {
    int state;
    std::string command;  // "" when nothing is sent
  };
  const std::vector<Case> cases{
      {CallState_AcceptCall, "CallAnswer"},  {CallState_TerminateCall, "CallHangup"}, {CallState_HoldCall, "CallHold hold=1"},
      {CallState_ResumeCall, "CallHold hold=0"}, {CallState_MuteOn, "CallMute mute=1"}, {CallState_MuteOff, "CallMute mute=0"},
      {CallState_DtmfKey, "CallSendDTMF dtmf=#"}, {CallState_RejectCall, "CallHangup"}, {CallState_CallInProgress, ""},
      {CallState_Flash, ""},
  };
  for (const auto& c : cases) {
    // The key is passed with every state, and the expected commands show that only
    // CallState_DtmfKey uses it.
    m_runtime.RaiseSessionState(c.state, id, u"", "DTMFKey", "#");
    // Silence cannot be awaited directly, so an accept follows the event that should send nothing.
    // If CallAnswer is the next command, nothing came before it.
    if (c.command.empty()) m_runtime.RaiseSessionState(CallState_AcceptCall, id);
    EXPECT_EQ(NextCommand(), c.command.empty() ? "CallAnswer" : c.command) << "state " << c.state;
  }
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor(
      "5 CBroadsoftWeb::OnSessionCallStateChanged Hold call sent to Broadsoft. Line: " + line, kGuardMs));

  m_runtime.RequestCall(0, u"+1 555 0100");
  EXPECT_EQ(NextCommand(), "StartCommunication addr=+1 555 0100 type=VoIPCall");
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor(
      "5 CBroadsoftWeb::OnSessionCallRequested Make call sent to Broadsoft. Phone: +1 555 0100", kGuardMs));

  // Hook idle shows the client's window only when it is the default softphone.
  m_runtime.presence.defaultSoftphone = 3100;
  m_runtime.RaiseRuntimeState(CallState_HookIdle, -1);
  // 4100 is the number under which the plug-in's own status lines appear, so this makes its client
  // the default softphone.
  m_runtime.presence.defaultSoftphone = 4100;
  m_runtime.RaiseRuntimeState(CallState_HookIdle, -1);
  EXPECT_EQ(NextCommand(), "ShowClientWindow");
}

TEST_F(BroadsoftWebPluginTest, PresenceFollowsCallsAndTheWearersActions) {
  Attach();
  struct Case {
    int state;
    std::u16string source;
    std::string command;  // "" when nothing is sent
  };
  // The rows build on each other and must stay in this order. Rows one and two start an ordinary
  // and a mobile call, row three ends only the ordinary one and sends nothing, and row four ends
  // the last one and gives "online".
  const std::vector<Case> cases{
      {CallState_CallInProgress, u"Swyx plugin", "SetPresence status=busy"},
      {CallState_MobileCallInProgress, u"", "SetPresence status=busy"},
      {CallState_CallIdle, u"", ""},                              // the mobile call still runs
      {CallState_MobileCallEnded, u"", "SetPresence status=online"},  // the other call is over
      {CallState_CallInProgress, u"broadsoft uc-one", ""},         // the pipe plug-in's own calls
      {CallState_CallInProgress, u"BroadSoft UC-One (HTTP)", ""},  // and this plug-in's
      {CallState_MobileCallInProgress, u"", "SetPresence status=busy"},
      {CallState_MobileCallEnded, u"", "SetPresence status=online"},
      {CallState_CallInProgress, u"Swyx plugin", "SetPresence status=busy"},
      {CallState_CallIdle, u"", "SetPresence status=online"},
      {CallState_Don, u"", "SetPresence status=online"},
      {CallState_Doff, u"", "SetPresence status=away"},
  };
  for (const auto& c : cases) {
    RuntimeState(c.state, c.source);
    // Don has a known answer and starts no call, so it marks the end of a silent row. An unwanted
    // "online" would be taken here in its place, and the shifted order would then fail at the next
    // row that expects "busy".
    if (c.command.empty()) RuntimeState(CallState_Don);
    EXPECT_EQ(NextCommand(), c.command.empty() ? "SetPresence status=online" : c.command) << "state " << c.state;
  }

  struct Action {
    std::u16string text;
    std::string command;
  };
  // "OFFLINE" shows that case does not matter. The preference text "away" sends nothing, although
  // the default "beRightBack" sets the status "away".
  const std::vector<Action> actions{{u"OFFLINE", "SetPresence status=offline"}, {u"busy", "SetPresence status=busy"},
                                    {u"donotdisturb", "SetPresence status=busy"}, {u"away", ""}, {u"none", ""}};
  for (const auto& a : actions) {
    // The round before ended by taking its last command, so the plug-in has already read the old
    // text when it is replaced.
    m_runtime.presence.doff = a.text;
    RuntimeState(CallState_Doff);
    if (a.command.empty()) RuntimeState(CallState_Don);
    EXPECT_EQ(NextCommand(), a.command.empty() ? "SetPresence status=online" : a.command);
  }
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("5 CBroadsoftWeb::UpdatePresence Don/Doff action: away"));

  // Preferences are read when the event is handled: each change waits for the events before it.
  m_runtime.presence.autoPresence = false;
  RuntimeState(CallState_Don);
  // With automatic presence off, Don must send nothing, so the answer command has to be the next
  // one.
  m_runtime.RaiseSessionState(CallState_AcceptCall, 1);
  EXPECT_EQ(NextCommand(), "CallAnswer");
}

TEST_F(BroadsoftWebPluginTest, ARefusedRegistrationKeepsRetryingAndSendsNoCallCommands) {
  m_double.SetRegistrationAccepted(false);
  m_runtime.StartProcess(u"Communicator");
  // Three version checks show that the plug-in is still retrying and did not stop at the first
  // refusal.
  ASSERT_TRUE(m_double.WaitFor(Command("RequestUCVersion"), 3, kGuardMs));
  EXPECT_FALSE(m_plugin->IsRegistered());
  EXPECT_FALSE(m_runtime.journal.Contains("status 4100 2"));
  // The session answers, so each retry only checks it and the open channel is left alone.
  EXPECT_EQ(m_double.WaitFor([](const UcOneRequest& request) { return request.kind == "connect"; }, 2, 200), false);
  m_runtime.RaiseSessionState(CallState_HoldCall, 5);
  m_runtime.RequestCall(0, u"123");
  // Placing a call works without a registration, while hold needs one. The hold was raised first,
  // so once the later request has arrived the hold has had its turn, and a short wait is enough.
  EXPECT_TRUE(m_double.WaitFor(Command("StartCommunication"), 1, kGuardMs));
  EXPECT_FALSE(m_double.WaitFor(Command("CallHold"), 1, 100));
}

TEST_F(BroadsoftWebPluginTest, ALostChannelIsOpenedAgainAndCallControlResumes) {
  Attach();
  m_double.CloseChannels();
  // Attach cleared the requests, so this one can only come from the reopened channel.
  ASSERT_TRUE(m_double.WaitFor(Command("RequestContacts"), 1, kGuardMs));
  EXPECT_TRUE(m_plugin->IsRegistered());
  EXPECT_EQ(m_double.OpenChannels(), 1);
  EXPECT_TRUE(m_runtime.journal.WaitFor("status 4100 2", kGuardMs));
  EXPECT_EQ(m_runtime.journal.Matching("status 4100").size(), 2u);  // attached all along

  Push("CallMuteState", "{\"muted\":true}");
  EXPECT_EQ(NextCall(), "call MuteCall mute=on");

  // The client restarted meanwhile: a new registration and a new channel.
  m_double.DropSessions();
  // The sessions go before the channel. In the other order the plug-in could reconnect with the
  // old session, and no new registration would follow.
  m_double.CloseChannels();
  ASSERT_TRUE(m_double.WaitFor([](const UcOneRequest& request) { return request.kind == "connect"; }, 1, kGuardMs));
  // The first reopening already left one RequestContacts in the list, so the second one brings the
  // count to two.
  ASSERT_TRUE(m_double.WaitFor(Command("RequestContacts"), 2, kGuardMs));
  Push("CallMuteState", "{\"muted\":false}");
  EXPECT_EQ(NextCall(), "call MuteCall mute=off");
}

TEST_F(BroadsoftWebPluginTest, AfterDetachNotificationsNoLongerReachTheRuntime) {
  Attach();
  m_runtime.StopProcess(u"Communicator");
  ASSERT_TRUE(m_runtime.journal.WaitFor("callcommand released", kGuardMs));
  EXPECT_FALSE(m_plugin->IsRegistered());
  // The channel stays open after the detach, so the notification is still delivered and it is the
  // plug-in that must drop it.
  Push("NewCall", Call("sip:1@x", "incoming"));
  Push("CallMuteState", "{\"muted\":true}");
  // Waits for the later of the two messages to be logged. Without this, the empty journal below
  // could just mean that nothing had arrived yet.
  EXPECT_TRUE(FakeTrillo::LogLines::Instance().WaitFor("Received Broadsoft WebSocket message: " +
                                                           UcOneDouble::Notification("CallMuteState", "{\"muted\":true}"),
                                                       kGuardMs));
  EXPECT_TRUE(m_runtime.journal.Matching("call ").empty());

  // The client ends with its softphone and starts again with it: a new registration and channel.
  m_double.CloseChannels();
  m_double.DropSessions();
  m_runtime.StartProcess(u"Communicator");
  // The first attach left the same line in the journal, hence the count of two.
  ASSERT_TRUE(m_runtime.journal.WaitForCount("status 4100 2", 2, kGuardMs));
  Push("CallMuteState", "{\"muted\":true}");
  EXPECT_EQ(NextCall(), "call MuteCall mute=on");
}

}  // namespace
