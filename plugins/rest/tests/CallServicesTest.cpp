// The call services: a web client's calls reaching the simulated runtime and what the headset
// did coming back to the client's polls; their error forms; and, against a scripted runtime,
// what only a misbehaving runtime shows (no call command, failing and throwing commands).
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FakeRuntime.h"
#include "ServiceTesting.h"
#include "TestClient.h"
#include "rest/CallServicesHandler.h"
#include "rest/ServiceLimits.h"

namespace Velmora::Rest {
namespace {

using ServiceTesting::BoolBody;
using Testing::Encode;
using ServiceTesting::ErrorBody;

// Percent-encodes a query value (JSON texts hold braces, quotes and blanks).

// The callID value of a call as clients send it.
std::string CallId(int id) { return Encode(R"({"Id":")" + std::to_string(id) + R"(","ConferenceId":"0","InConference":"false"})"); }

const std::string kCalls = "/Trillo/CallServices/";

class CallServicesTest : public ServiceTesting::SimulatedServiceTest {
 protected:
  void SetUp() override {
    SimulatedServiceTest::SetUp();
    // A fatal failure in the base's SetUp ends only that function. Without this check the request
    // below would still be made, with the simulated service perhaps not set up.
    if (HasFatalFailure()) return;
    ASSERT_EQ(Body("/Trillo/SessionManager/Register?name=web"), BoolBody(true, "Register Plugin"));
  }

  // The result points into the given vector, so the caller has to keep that vector alive; a
  // temporary would leave it dangling. Null means that there is no call with this id.
  const TrilloSim::CallInfo* FindCall(const std::vector<TrilloSim::CallInfo>& calls, int id) {
    for (const auto& call : calls) {
      if (call.callId == id) return &call;
    }
    return nullptr;
  }
};

// The cases share one runtime and build on each other, so their order counts: call 5 comes in, is
// answered, held and resumed, call 6 is inserted, and call 7 is dialled and terminated. What is
// checked after the loop is the sum of all these steps.
TEST_F(CallServicesTest, CommandsReachTheRuntime) {
  const std::string contact = "&contact=" + Encode(R"({"Name":"Zoë","Phone":"123"})");
  struct Case {
    std::string request;
    std::string description;
    std::string journal;
  };
  // Only a spelling of true mutes: "TRUE" gives mute=on, while "1" and a missing value both give
  // mute=off and still succeed. MakeCall likewise works without a contact and dials an empty
  // number.
  const Case cases[] = {
      {"IncomingCall?name=web&callID=" + CallId(5) + contact + "&route=ToSpeaker&tones=Unknown", "Incoming Call",
       "call-command web IncomingCall call=5 tone=0 result=0"},
      {"AnswerCall?name=web&callID=" + CallId(5), "Answered Call", "call-command web AnsweredCall call=5 result=0"},
      {"HoldCall?name=web&callID=" + CallId(5), "Hold Call", "call-command web HoldCall call=5 result=0"},
      {"ResumeCall?name=web&callID=" + CallId(5), "Resume Call", "call-command web ResumeCall call=5 result=0"},
      {"SetAudioRoute?name=web&route=ToHeadset&callID=" + CallId(5), "Set Audio Route",
       "call-command web SetAudioRoute call=5 route=0 result=0"},
      // Ids given as JSON numbers are taken as well as the texts clients usually send.
      {"SetConferenceId?name=web&callID=" + Encode(R"({"Id":5,"ConferenceId":9,"InConference":"TRUE"})"),
       "Set Conference Id", "call-command web SetConferenceId call=5 conference=9 result=0"},
      {"MuteCall?name=web&muted=TRUE", "Mute Call", "call-command web MuteCall mute=on result=0"},
      {"MuteCall?name=web&muted=1", "Mute Call", "call-command web MuteCall mute=off result=0"},
      {"MuteCall?name=web", "Mute Call", "call-command web MuteCall mute=off result=0"},
      {"InsertCall?name=web&callID=" + CallId(6) + contact, "Insert Call", "call-command web InsertCall call=6 result=0"},
      {"OutgoingCall?name=web&route=ToHeadset&callID=" + CallId(7), "Outgoing Call",
       "call-command web OutgoingCall call=7 result=0"},
      {"MakeCall?name=web&contact=" + Encode(R"({"Phone":"555"})"), "Make Call", "call-command web MakeCall number=555 result=0"},
      {"MakeCall?name=web", "Make Call", "call-command web MakeCall number= result=0"},
      {"TerminateCall?name=web&callID=" + CallId(7), "Terminate Call", "call-command web TerminateCall call=7 result=0"},
  };
  for (const Case& c : cases) {
    // Two cases expect the same line, "MuteCall mute=off". Without clearing, the second of them
    // would count 2 and fail.
    control->ClearJournal();
    EXPECT_EQ(Body(kCalls + c.request), BoolBody(true, c.description)) << c.request;
    EXPECT_EQ(JournalCount(c.journal), 1) << c.request;
  }

  // The runtime took the values as sent, the contact's texts decoded from UTF-8.
  const auto calls = control->Calls();
  // Calls 5 and 6 are left: 7 was terminated, and the two MakeCall requests added no entry.
  ASSERT_EQ(calls.size(), 2u);
  const TrilloSim::CallInfo* first = FindCall(calls, 5);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->session, "web");
  EXPECT_EQ(first->state, "active");
  EXPECT_EQ(first->contactName, "Zoë");
  EXPECT_EQ(first->contactNumber, "123");
  // The call came in with ToSpeaker, which is route 1; the later SetAudioRoute with ToHeadset made
  // it 0.
  EXPECT_EQ(first->route, 0);
  EXPECT_NE(FindCall(calls, 6), nullptr);

  // The call manager lists both calls; a held one counts.
  ASSERT_EQ(Body(kCalls + "HoldCall?name=web&callID=" + CallId(6)), BoolBody(true, "Hold Call"));
  // Call 6 is now held while 5 stays active, which gives one active call and a CallOnHold of 1,
  // with both still in the list.
  const Json::Value state = Reply(kCalls + "CallManagerState");
  EXPECT_EQ(state["Type"], 9);
  EXPECT_EQ(state["Type_Name"], "CallManagerState");
  EXPECT_EQ(state["Description"], "Call Manager State");
  EXPECT_EQ(state["Result"]["HasActiveCall"], true);
  EXPECT_EQ(state["Result"]["CallOnHold"], 1);
  const Json::Value& listed = state["Result"]["Calls"];
  ASSERT_EQ(listed.size(), 2u) << state;
  for (const auto& call : listed) {
    EXPECT_EQ(call["Source"], "web");
    // The runtime hands out the session id, so the test asks only that there is one.
    EXPECT_FALSE(call["SessionId"].asString().empty());
    // Compares two truth values: call 5 has to be active and call 6 must not be.
    EXPECT_EQ(call["IsActive"], call["CallId"] == 5) << call;
  }
}

// Plays one call through from both sides. The headset's button only produces an event that the
// client polls; the call becomes active when the client itself sends AnswerCall. The order of
// polls matters throughout, because reading a queue empties it.
TEST_F(CallServicesTest, TheHeadsetAnswersAndTheClientSeesItInItsPolls) {
  std::string path;
  ASSERT_TRUE(control->AttachDevice(TrilloSim::DeviceSpec{}, &path).ok);
  Settle();
  // Whatever the device change left in the queues is not part of this call.
  Body(kCalls + "Events");
  // Each kind of poll has to be drained for itself. An event left over from attaching the device
  // would spoil the exact lists compared below, such as [7,6].
  Body(kCalls + "SessionManagerCallEvents?name=web");
  Body(kCalls + "CallEvents?name=web");

  ASSERT_EQ(Body(kCalls + "IncomingCall?name=web&route=ToHeadset&tones=Unknown&callID=" + CallId(5) +
                 "&contact=" + Encode(R"({"Name":"Ada","Phone":"0123"})")),
            BoolBody(true, "Incoming Call"));
  ASSERT_TRUE(control->PressButton("", TrilloSim::Button::Talk).ok);
  Settle();

  // The talk button asks the client's session to accept its ringing call.
  const Json::Value events = Reply(kCalls + "CallEvents?name=web");
  EXPECT_EQ(events["Type"], 10);
  EXPECT_EQ(events["Type_Name"], "CallStateArray");
  EXPECT_EQ(events["Description"], "Call Events");
  // One press of the button has to give exactly one event; a second one would make a client answer
  // twice.
  ASSERT_EQ(events["Result"].size(), 1u) << events;
  const Json::Value& accept = events["Result"][0];
  EXPECT_EQ(accept["Action"], 1);
  EXPECT_EQ(accept["CallSource"], "web");
  // The id comes back as a number although CallId sent it as the text "5".
  EXPECT_EQ(accept["CallId"]["Id"], 5);
  EXPECT_EQ(accept["DialedKey"], 0);

  // The client answers; the runtime's call is then in progress.
  ASSERT_EQ(Body(kCalls + "AnswerCall?name=web&callID=" + CallId(5)), BoolBody(true, "Answered Call"));
  Settle();
  ASSERT_EQ(control->Calls().size(), 1u);
  EXPECT_EQ(control->Calls()[0].state, "active");

  // The session manager reported ringing, then in progress, to the client and to the plug-in.
  const std::string states =
      R"({"Description":"Session Call Events","Result":[7,6],"Type":12,"Type_Name":"StringArray","isError":false})"
      "\n";
  // Body compares the whole text, so key order, the list's order and the final line break all
  // count. The poll of all session events that follows must still find 7 and 6: reading the
  // client's queue takes nothing from the other one.
  EXPECT_EQ(Body(kCalls + "SessionManagerCallEvents?name=web"), states);
  EXPECT_EQ(Body(kCalls + "Events"),
            R"({"Description":"Session Events","Result":[7,6],"Type":12,"Type_Name":"StringArray","isError":false})"
            "\n");

  // Nothing is delivered twice.
  EXPECT_EQ(Body(kCalls + "CallEvents?name=web"),
            R"({"Description":"Call Events","Result":"","Type":10,"Type_Name":"CallStateArray","isError":false})"
            "\n");
  // An empty queue is answered with "Result":"" and not with an empty list. Clients have to cope
  // with both forms, so a change to [] would show here.
  EXPECT_EQ(Body(kCalls + "SessionManagerCallEvents?name=web"),
            R"({"Description":"Session Call Events","Result":"","Type":12,"Type_Name":"StringArray","isError":false})"
            "\n");

  // A dial request for the client's session.
  ASSERT_TRUE(control->RequestCall("web", "0456", "Bea").ok);
  Settle();
  // The request comes from the runtime's side and waits in a queue of its own. The number stays a
  // text, which keeps the leading zero of "0456".
  const Json::Value requests = Reply(kCalls + "CallRequests?name=web");
  EXPECT_EQ(requests["Type"], 11);
  EXPECT_EQ(requests["Type_Name"], "ContactArray");
  ASSERT_EQ(requests["Result"].size(), 1u) << requests;
  EXPECT_EQ(requests["Result"][0]["Name"], "Bea");
  EXPECT_EQ(requests["Result"][0]["Phone"], "0456");
}

// Each request breaks one rule, apart from one that has both a bad id and a bad route. The fixed
// error text is the same for all bad values, so clients cannot tell from it which value was wrong.
TEST_F(CallServicesTest, BadParametersNeverReachTheRuntime) {
  const std::string invalid = ErrorBody(2, "Invalid parameters", 0);
  // Begins with "&", so it can only follow a first parameter.
  const std::string good = "&callID=" + CallId(5);
  struct Case {
    std::string request;
    std::string reply;
  };
  // The first five cases fail on the name, which is matched with its case: "WEB" is not "web".
  // Among the ids, "5x" is not cut to 5, 1.5 is not rounded, and 3000000000 is refused because it
  // is above 2147483647, the largest 32-bit int. InConference accepts "TRUE" in the test above but
  // not "maybe", whereas a mute value is never refused. In "ToSpeaker+" the plus stands for a
  // blank, and routes are not trimmed.
  const Case cases[] = {
      {"HoldCall?callID=" + CallId(5), ErrorBody(5, "Couldn't find plugin with the given name of: ", 0)},
      {"HoldCall?name=&callID=" + CallId(5), ErrorBody(5, "Couldn't find plugin with the given name of: ", 0)},
      {"HoldCall?name=nobody&callID=" + CallId(5), ErrorBody(5, "Couldn't find plugin with the given name of: nobody", 0)},
      {"HoldCall?name=WEB&callID=" + CallId(5), ErrorBody(5, "Couldn't find plugin with the given name of: WEB", 0)},
      {"MuteCall?muted=true", ErrorBody(5, "Couldn't find plugin with the given name of: ", 0)},
      {"HoldCall?name=web", invalid},
      {"HoldCall?name=web&callID=", invalid},
      {"HoldCall?name=web&callID=abc", invalid},
      {"HoldCall?name=web&callID=" + Encode("[5]"), invalid},
      {"HoldCall?name=web&callID=" + Encode(R"({"Id":"x"})"), invalid},
      {"HoldCall?name=web&callID=" + Encode(R"({"Id":"5x"})"), invalid},
      {"HoldCall?name=web&callID=" + Encode(R"({"Id":1.5})"), invalid},
      {"HoldCall?name=web&callID=" + Encode(R"({"Id":3000000000})"), invalid},
      {"HoldCall?name=web&callID=" + Encode(R"({"Id":[5]})"), invalid},
      {"HoldCall?name=web&callID=" + Encode(R"({"Id":"5","InConference":"maybe"})"), invalid},
      {"TerminateCall?name=web&callID=" + Encode(R"({"Id":"5")"), invalid},
      {"InsertCall?name=web" + good + "&contact=" + Encode("[1]"), invalid},
      {"InsertCall?name=web" + good + "&contact=" + Encode(R"({"Name":{}})"), invalid},
      {"MakeCall?name=web&contact=" + Encode(R"({"Id":"seven"})"), invalid},
      {"IncomingCall?name=web" + good + "&route=ToHeadset", invalid},  // no tones
      {"IncomingCall?name=web" + good + "&route=ToHeadset&tones=unknown", invalid},
      {"IncomingCall?name=web&callID=abc&route=Loud&tones=Unknown", invalid},
      {"OutgoingCall?name=web" + good, invalid},  // no route
      {"SetAudioRoute?name=web" + good + "&route=toheadset", invalid},
      {"SetAudioRoute?name=web" + good + "&route=ToSpeaker+", invalid},
      {"SetAudioRoute?name=web" + good + "&route=ToSpeakers", invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(kCalls + c.request), c.reply) << c.request;
  // The bare word counts call commands of every kind, so zero means that no case got past the
  // checks.
  EXPECT_EQ(JournalCount("call-command"), 0);

  // A call the runtime does not know: its result is passed on.
  EXPECT_EQ(Body(kCalls + "HoldCall?name=web&callID=" + CallId(99)),
            ErrorBody(2, "Executing Hold Call command returned error code: 3", 3));
  // The error text says "Set ConferenceId" where the success reply says "Set Conference Id".
  // Clients see both, so both spellings are pinned.
  EXPECT_EQ(Body(kCalls + "SetConferenceId?name=web&callID=" + CallId(99)),
            ErrorBody(2, "Executing Set ConferenceId command returned error code: 3", 3));
  // Shows the difference from the cases above: this command did reach the runtime, which refused
  // it with 3.
  EXPECT_EQ(JournalCount("call-command web HoldCall call=99 result=3"), 1);
}

TEST_F(CallServicesTest, PollsOfUnknownClients) {
  struct Case {
    std::string request;
    std::string reply;
  };
  // The wording depends on the poll. SessionManagerCallEvents has a blank between the colon and
  // the name, CallEvents and CallRequests have none, and an empty or missing name leaves the text
  // ending at that point.
  const Case cases[] = {
      {"SessionManagerCallEvents?name=nobody", ErrorBody(5, "Couldn't find plugin with the given name of: nobody", 0)},
      {"CallEvents?name=nobody", ErrorBody(5, "Couldn't find plugin with the given name of:nobody", 0)},
      {"CallRequests?name=nobody", ErrorBody(5, "Couldn't find plugin with the given name of:nobody", 0)},
      {"CallEvents", ErrorBody(5, "Couldn't find plugin with the given name of:", 0)},
      {"SessionManagerCallEvents?name=", ErrorBody(5, "Couldn't find plugin with the given name of: ", 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(kCalls + c.request), c.reply) << c.request;

  // An unregistered client's queues went with it.
  ASSERT_EQ(Body("/Trillo/SessionManager/UnRegister?name=web"), BoolBody(true, "Unregister Plugin"));
  // After UnRegister the name is unknown again and gets the error, not the empty result a
  // registered client with no events would see.
  EXPECT_EQ(Body(kCalls + "CallEvents?name=web"), ErrorBody(5, "Couldn't find plugin with the given name of:web", 0));
}

TEST(CallServicesWithoutPlugin, EventsAnswerThatTheServiceIsNotRunning) {
  // The handler is called directly, with no server running. The test needs a process in which no
  // plug-in instance exists; one left behind by another test would stop it here.
  ASSERT_EQ(CPluginInterface::getExistingInstance(), nullptr);
  HttpRequest request;
  HttpConnection connection;
  CCallServicesHandler::handleEvents(request, connection);
  // Fatal, because the next line follows the reply pointer.
  ASSERT_TRUE(connection.hasReply());
  EXPECT_EQ(connection.reply()->body, ErrorBody(5, "Server wasn't started in plugin mode through pure", 0));
}

TEST(CallServicesValues, RoutesAndTonesAreExact) {
  struct Case {
    std::string text;
    int result;
    int route;
  };
  // Matching is by the exact text: a trailing blank, lower case and the number "1" are all
  // refused, even though 1 is what "ToSpeaker" turns into.
  for (const Case& c : {Case{"ToHeadset", 0, 0}, Case{"ToSpeaker", 0, 1}, Case{"ToSpeaker ", 2, -1},
                        Case{"tospeaker", 2, -1}, Case{"", 2, -1}, Case{"1", 2, -1}}) {
    // Starts at -1, which is not a route, so a case that expects -1 proves that a refused text
    // leaves the output untouched.
    int route = -1;
    EXPECT_EQ(CCallServicesHandler::getAudioRoute(c.text, route), c.result) << c.text;
    EXPECT_EQ(route, c.route) << c.text;
  }
  int tone = -1;
  EXPECT_EQ(CCallServicesHandler::getRingTone("Unknown", tone), 0);
  EXPECT_EQ(tone, 0);
  // Put back to -1 after the success above, so the last check can show that neither refused tone
  // wrote to it.
  tone = -1;
  EXPECT_EQ(CCallServicesHandler::getRingTone("Classic", tone), 2);
  EXPECT_EQ(CCallServicesHandler::getRingTone("", tone), 2);
  EXPECT_EQ(tone, -1);
}

// ---- a runtime that misbehaves on purpose ----

// A call command that answers every operation with one result, or throws.
class ScriptedCommand final : public ICallCommand {
 public:
  // Only counts down; the object belongs to the runtime fixture and is not deleted. Each
  // successful getCallCommand counts up, so 0 means that every reference was given back.
  int release() override {
    --references;
    return 0;
  }
  int IncomingCall(ICall*, IContact*, int, int) override { return Answer(); }
  int OutgoingCall(ICall*, IContact*, int) override { return Answer(); }
  int TerminateCall(ICall*) override { return Answer(); }
  int AnsweredCall(ICall*) override { return Answer(); }
  int HoldCall(ICall*) override { return Answer(); }
  int ResumeCall(ICall*) override { return Answer(); }
  int InsertCall(ICall*, IContact*) override { return Answer(); }
  int MuteCall(bool) override { return Answer(); }
  int SetAudioRoute(ICall*, int) override { return Answer(); }
  int MakeCall(IContact*) override { return Answer(); }
  int SetConferenceId(ICall*) override { return Answer(); }

  // The test sets these three while server threads read or change them, hence the atomics.
  std::atomic<int> result{0};
  std::atomic<bool> throws{false};
  std::atomic<int> references{0};

 private:
  int Answer() {
    // Throwing wins over the result: while throws is set, result is not looked at.
    if (throws) throw std::runtime_error("the softphone went away");
    return result;
  }
};

// The web clients' session: its call command is the scripted one, or there is none.
class ScriptedSession final : public ISession {
 public:
  explicit ScriptedSession(ScriptedCommand& command) : m_command(command) {}
  int release() override { return 0; }
  int getSessionId(char16_t*, int) override { return kTrilloFailed; }
  // The comma expression stores plug-in id 0 and then yields kTrilloOk; a null pointer is refused
  // and nothing is written.
  int getPluginId(int* id) override { return id != nullptr ? (*id = 0, kTrilloOk) : kTrilloInvalidArgument; }
  int getPluginName(char16_t*, int) override { return kTrilloFailed; }
  int registerCallback(ICallEvents*) override { return kTrilloOk; }
  int unregisterCallback(ICallEvents*) override { return kTrilloOk; }
  int getCallCommand(ICallCommand** out) override {
    *out = nullptr;
    // Tested before the count goes up, since a caller that gets no command has nothing to release.
    if (!hasCommand) return kTrilloNotAvailable;
    ++m_command.references;
    *out = &m_command;
    return kTrilloOk;
  }
  int getActiveDevice(IDevice** out) override {
    *out = nullptr;
    return kTrilloNotAvailable;
  }

  std::atomic<bool> hasCommand{true};

 private:
  // Only refers to the command, which must outlive the session. ScriptedRuntime sees to that by
  // declaring the command first.
  ScriptedCommand& m_command;
};

// Replaces just two answers of the recording fake: the session handed out on registration and the
// call-manager state. The rest behaves as in FakeRuntime.
class ScriptedRuntime final : public FakeTrillo::FakeRuntime {
 public:
  using FakeRuntime::registerSession;
  // Ignores the name and hands out the same session each time. Declaring it here would hide the
  // base's other overloads of that name, which is why the using line stands above.
  int registerSession(const char16_t*, ISession** out) override {
    *out = &session;
    return kTrilloOk;
  }
  // Success without a state object.
  int getCallManagerState(ICallManagerState** out) override {
    *out = nullptr;
    return kTrilloOk;
  }

  ScriptedCommand command;
  ScriptedSession session{command};
};

class CallServicesScriptedTest : public ServiceTesting::ServiceTest {
 protected:
  // Registering over HTTP must succeed even though this session cannot give its id or name; the
  // tests then only vary what its call command does.
  void SetUp() override {
    StartPlugin(&runtime, &runtime);
    ASSERT_EQ(Body("/Trillo/SessionManager/Register?name=web"), BoolBody(true, "Register Plugin"));
  }
  bool Logged(const std::string& line) { return FakeTrillo::LogLines::Instance().Contains(line); }

  // A member of the fixture, so it exists from SetUp until after TearDown, for as long as the
  // plug-in may use it.
  ScriptedRuntime runtime;
};

TEST_F(CallServicesScriptedTest, NoCallCommand) {
  // Set after registration, so the client is known and the failure comes from the command lookup
  // alone. The reply then carries -1, since no command ran that could give a result.
  runtime.session.hasCommand = false;
  EXPECT_EQ(Body(kCalls + "HoldCall?name=web&callID=" + CallId(5)),
            ErrorBody(2, "Internal Error(CallCommand): CallCommand is NULL", -1));
  // A log line is checked as level, function and text in one string; 2 is the level of this error.
  EXPECT_TRUE(Logged("2 CCallServicesHandler::handleHoldCall Hold Call: Internal Error(CallCommand): CallCommand is NULL"));
  EXPECT_EQ(Body(kCalls + "MuteCall?name=web&muted=true"),
            ErrorBody(2, "Internal Error(CallCommand): CallComand is NULL", -1));
}

TEST_F(CallServicesScriptedTest, TheRuntimesResultIsPassedOnAndEveryCommandReleased) {
  runtime.command.result = 5;
  EXPECT_EQ(Body(kCalls + "HoldCall?name=web&callID=" + CallId(5)),
            ErrorBody(2, "Executing Hold Call command returned error code: 5", 5));
  EXPECT_TRUE(Logged("2 CCallServicesHandler::handleHoldCall Hold Call: Executing command returned error code: 5"));
  EXPECT_EQ(Body(kCalls + "SetConferenceId?name=web&callID=" + CallId(5)),
            ErrorBody(2, "Executing Set ConferenceId command returned error code: 5", 5));
  EXPECT_EQ(Body(kCalls + "MuteCall?name=web"), ErrorBody(2, "Executing Mute Call command returned error code: 5", 5));
  // A failing command has to be released just like a successful one; three of them have run by
  // now.
  EXPECT_EQ(runtime.command.references, 0);

  // Requests of one client at the same time each hold and give back their own reference.
  runtime.command.result = 0;
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  // Six clients with ten requests each make the 60 answers expected below. The threads only count
  // their successes, and the checks are made on the test's own thread.
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      for (int n = 0; n < 10; ++n) {
        if (Body(kCalls + "ResumeCall?name=web&callID=" + CallId(n)) == BoolBody(true, "Resume Call")) ++answered;
      }
    });
  }
  // Joined before the count is read, and before the locals that the threads hold by reference go
  // away.
  for (auto& client : clients) client.join();
  EXPECT_EQ(answered, 60);
  // The count would stay above 0 if a request kept its reference, and fall below 0 if one were
  // released twice.
  EXPECT_EQ(runtime.command.references, 0);
}

TEST_F(CallServicesScriptedTest, AThrowingCommandGetsNoReplyAndIsReleased) {
  runtime.command.throws = true;
  const Testing::Fetched dropped = Get(kCalls + "AnswerCall?name=web&callID=" + CallId(5));
  // The code libcurl gives when the server closes the connection without sending a byte. The
  // client thus gets neither an error body nor a partial reply.
  EXPECT_EQ(dropped.code, CURLE_GOT_NOTHING);
  EXPECT_TRUE(Logged("2 CCallServicesHandler::handleAnswerCall Error occurred while handling Answered Call response: "
                     "the softphone went away"));
  // The closing trace line appears although the handler was left by an exception.
  EXPECT_TRUE(Logged("5 CCallServicesHandler::handleAnswerCall Leave CCallServicesHandler::handleAnswerCall() method..."));
  // The exception must not skip the release, so the handler has to give the reference back while
  // it is being left.
  EXPECT_EQ(runtime.command.references, 0);

  runtime.command.throws = false;
  // The same session works again at once: a throwing command costs its own request and no other.
  EXPECT_EQ(Body(kCalls + "AnswerCall?name=web&callID=" + CallId(5)), BoolBody(true, "Answered Call"));
}

// The reply is the same for each bad value, so the log is the only place that shows which one
// stopped the request. The first request has two, callID=abc and route=Loud, and only the id may
// be reported.
TEST_F(CallServicesScriptedTest, ValuesAreParsedInOrderAndTheFirstBadOneIsLogged) {
  EXPECT_EQ(Body(kCalls + "IncomingCall?name=web&callID=abc&route=Loud&tones=Unknown"),
            ErrorBody(2, "Invalid parameters", 0));
  EXPECT_TRUE(Logged("Incoming Call: Fail to populate call from Json string: 2"));
  // Has to come before the SetAudioRoute request below, which logs this very text.
  EXPECT_FALSE(Logged("Audio Route: Invalid parameter")) << "values after the bad one are not looked at";
  EXPECT_EQ(Body(kCalls + "InsertCall?name=web&callID=" + CallId(5) + "&contact=" + Encode("[1]")),
            ErrorBody(2, "Invalid parameters", 0));
  EXPECT_TRUE(Logged("Insert Call: Fail to populate contact from Json string: 2"));
  EXPECT_EQ(Body(kCalls + "SetAudioRoute?name=web&callID=" + CallId(5) + "&route=Loud"), ErrorBody(2, "Invalid parameters", 0));
  EXPECT_TRUE(Logged("2 CCallServicesHandler::getAudioRoute Audio Route: Invalid parameter: Loud"));
  EXPECT_EQ(runtime.command.references, 0);
}

TEST_F(CallServicesScriptedTest, CallManagerStateWithoutAnObject) {
  // The runtime reported success but gave no object, so the reply carries -1. When the runtime
  // itself fails, its own code is passed on, as the last test shows with 5.
  EXPECT_EQ(Body(kCalls + "CallManagerState"),
            ErrorBody(2, "Internal Error(CallManagerState): CallManagerState is NULL", -1));
}

// The recording fake: the values the runtime receives, and a call-manager state it refuses.
class CallServicesFakeTest : public ServiceTesting::ServiceTest {
 protected:
  // The same start as in the scripted tests, but with the plain recording fake, whose journal
  // shows the arguments of a command and not just its outcome.
  void SetUp() override {
    StartPlugin(&runtime, &runtime);
    ASSERT_EQ(Body("/Trillo/SessionManager/Register?name=web"), BoolBody(true, "Register Plugin"));
  }
  FakeTrillo::FakeRuntime runtime;
};

TEST_F(CallServicesFakeTest, TheRuntimeReceivesTheValuesAsSent) {
  const std::string contact = Encode(R"({"Name":"Zoë","FriendlyName":"Z","Phone":"+49 1"})");
  // The id and conference arrive as texts and reach the runtime as 12 and 3, "true" becomes 1, and
  // ToSpeaker becomes route 1. Encode matters for the phone number: a raw "+" in a query would be
  // read as a blank.
  ASSERT_EQ(Body(kCalls + "IncomingCall?name=web&route=ToSpeaker&tones=Unknown&contact=" + contact +
                 "&callID=" + Encode(R"({"Id":"12","ConferenceId":"3","InConference":"true"})")),
            BoolBody(true, "Incoming Call"));
  EXPECT_TRUE(runtime.journal.Contains(
      "call IncomingCall call=12 conference=3 inconference=1 name=Zoë friendly=Z phone=+49 1 tone=0 route=1"));
  ASSERT_EQ(Body(kCalls + "MakeCall?name=web"), BoolBody(true, "Make Call"));
  // Without a contact parameter the command still gets a contact, one whose texts are all empty.
  EXPECT_TRUE(runtime.journal.Contains("call MakeCall name= friendly= phone="));
  // Both commands must have given their references back by the time the replies are in.
  EXPECT_EQ(runtime.callCommandReferences, 0);

  EXPECT_EQ(Body(kCalls + "CallManagerState"),
            ErrorBody(2, "Failed to get CallManagerState from Trillo3G. Returned error code: 5", 5));
}

}  // namespace
}  // namespace Velmora::Rest
