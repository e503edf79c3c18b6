// The requests of the Avaya plug-ins and their reading of the Avaya client's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AvayaProtocol.h"
#include "FakeRuntime.h"
#include "avaya_sdk_pipe/AvayaSdkPipe.h"

namespace {

using Velmora::Sdk::AvayaSdkPipe;

FakeTrillo::Journal& Log() { return FakeTrillo::LogLines::Instance(); }

// Compares whole texts, so key order, spacing and value types all count. held and muted travel as
// the strings "true" and "false", while video is a JSON boolean.
TEST(AvayaRequestsTest, RequestsAreOneCompactObjectWithTheirBodyInKeyOrder) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Two rows carry awkward input: a quote in a call id is escaped, and the lone surrogate 0xD800,
  // which has no UTF-8 form, is left out of the dialled number.
  const std::vector<Case> cases{
      {RegisterRequestText("1"), R"({"vsdk.RegisterRequest.v1":{"applicationId":"Velmora","transactionId":"1"}})"},
      {UnregisterRequestText("2"), R"({"vsdk.UnregisterRequest.v1":{"applicationId":"Velmora","transactionId":"2"}})"},
      {AcceptRequestText("c\"1", "3"), R"({"vsdk.call.AcceptRequest.v1":{"callId":"c\"1","transactionId":"3"}})"},
      {TerminateRequestText("c1", "4"), R"({"vsdk.call.TerminateRequest.v1":{"callId":"c1","transactionId":"4"}})"},
      {HoldRequestText("c1", true, "5"), R"({"vsdk.call.HoldRequest.v1":{"callId":"c1","held":"true","transactionId":"5"}})"},
      {HoldRequestText("c1", false, "6"), R"({"vsdk.call.HoldRequest.v1":{"callId":"c1","held":"false","transactionId":"6"}})"},
      {MuteRequestText("c1", true, "7"), R"({"vsdk.call.MuteRequest.v1":{"callId":"c1","muted":"true","transactionId":"7"}})"},
      {DtmfRequestText("c1", "12#", "8"), R"({"vsdk.call.DTMFRequest.v1":{"callId":"c1","dtmfstring":"12#","transactionId":"8"}})"},
      {CreateRequestText(u"+49 \u00E9\xD800", "9"),
       "{\"vsdk.call.CreateRequest.v1\":{\"conferenceId\":0,\"conferencePasscode\":\"\",\"lineAppearanceId\":0,"
       "\"lineAppearanceOwner\":\"\",\"remotePartyNumber\":\"+49 \xC3\xA9\",\"subject\":\"\",\"transactionId\":\"9\","
       "\"video\":false}}"},
  };
  // Every request ends with a line feed, added here so that the rows stay readable.
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected + "\n");
}

TEST(AvayaRequestsTest, TransactionIdsCountHundredNanosecondsSince1970) {
  const std::string first = NewTransactionId();
  const std::string second = NewTransactionId();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos) << first;
  EXPECT_NE(first[0], '0');
  // 16000000000000000 units of 100 ns are 1600000000 seconds, which falls in September 2020. An id
  // counted in milliseconds or microseconds would be far smaller and fail.
  EXPECT_GT(std::stoll(first), 16000000000000000LL) << "after 2020";
  // Equality is allowed because both ids can be taken within the same clock step.
  EXPECT_LE(std::stoll(first), std::stoll(second));
}

// What a sequence of messages fires, message by message.
class AvayaDecodeTest : public ::testing::Test {
 protected:
  // The decoder runs without a runtime or plug-in here, so the test connects the log itself.
  void SetUp() override {
    Log().Clear();
    Velmora::SetLogger(&FakeTrillo::LogLines::Sink);
  }
  // Writes the fired commands as number:callId, separated by spaces, with ":remote" and
  // "(name,number)" added where they apply. The flags in m_calls persist between calls, so the
  // result depends on the messages decoded before.
  std::string Decode(const std::string& text) {
    std::string fired;
    // The last argument is the name that starts each log line's text, hence "Decode" in the
    // expected lines.
    for (const auto& command : DecodeAvayaMessage(text, m_calls, "Decode")) {
      if (!fired.empty()) fired += " ";
      fired += std::to_string(command.command) + ":" + command.callId + (command.remote ? ":remote" : "");
      // One of the two texts is enough, so a call with only a number shows as "(,100)".
      if (!command.remotePartyName.empty() || !command.remotePartyNumber.empty()) {
        fired += "(" + command.remotePartyName + "," + command.remotePartyNumber + ")";
      }
    }
    return fired;
  }
  // muted and remote are JSON values and not bools, so a test can also send them as strings or
  // numbers.
  std::string Event(const std::string& callId, const std::string& state, Json::Value muted = false,
                    Json::Value remote = false, const std::string& name = {}, const std::string& number = {}) {
    std::string text = AvayaSdkPipe::CallEvent(AvayaSdkPipe::Call(callId, state, muted, remote, name, number));
    text.pop_back();  // the NUL ends the message on the pipe; the decoder sees what is before it
    return text;
  }

  // The framework builds a new fixture for each test, so every test starts with an empty table.
  AvayaCallFlagTable m_calls;
};

// Each line builds on the flags left by those above it. Established, for example, fires 4 after a
// hold and 5 otherwise, so the order must be kept.
TEST_F(AvayaDecodeTest, CallEventsBecomeCommandsAndKeepTheFlags) {
  EXPECT_EQ(Decode(Event("c1", "alerting", false, false, "Zo\xC3\xAB", "+49")), "1:c1(Zo\xC3\xAB,+49)");
  EXPECT_TRUE(m_calls.HasCall("c1"));
  EXPECT_EQ(Decode(Event("c1", "held")), "3:c1");
  EXPECT_TRUE(m_calls.GetCallFlags("c1").held);
  EXPECT_EQ(Decode(Event("c1", "established", true)), "4:c1 0:c1") << "a resume, then the mute state";
  // The string "true" counts like the boolean. The resume before it cleared the held flag, so this
  // time 5 is fired and not 4.
  EXPECT_EQ(Decode(Event("c1", "established", "true")), "5:c1 0:c1");
  EXPECT_TRUE(m_calls.GetCallFlags("c1").muted);
  EXPECT_FALSE(m_calls.GetCallFlags("c1").held);
  // Only lower-case "true" is taken as true; "True" reads as false and fires 2, the unmuted state.
  EXPECT_EQ(Decode(Event("c1", "established", "True")), "5:c1 2:c1");
  EXPECT_FALSE(m_calls.GetCallFlags("c1").muted);
  EXPECT_EQ(Decode(Event("c1", "established", 1)), "") << "a number makes the whole event ignored";
  EXPECT_EQ(Decode(Event("c1", "ended")), "6:c1");
  EXPECT_FALSE(m_calls.HasCall("c1"));

  // Established elsewhere: nothing for an unknown call, the end of a known one.
  EXPECT_EQ(Decode(Event("c2", "established", false, true)), "");
  // This announces c2, so the same kind of event that was just ignored will end the call further
  // down.
  EXPECT_EQ(Decode(Event("c2", "initiating", false, false, "", "100")), "7:c2(,100)");
  EXPECT_EQ(Decode(Event("c2", "remote alerting")), "7:c2");
  EXPECT_EQ(Decode(Event("c2", "established", false, "true")), "14:c2:remote");
  EXPECT_FALSE(m_calls.HasCall("c2"));

  // Calls never announced: ended still fires, held and established keep no flags.
  EXPECT_EQ(Decode(Event("c3", "ended")), "6:c3");
  EXPECT_EQ(Decode(Event("c3", "held")), "3:c3");
  // 5 and not 4: the hold of the unannounced c3 was fired but not remembered.
  EXPECT_EQ(Decode(Event("c3", "established")), "5:c3 2:c3");
  EXPECT_EQ(Decode(Event("c4", "")), "12:c4");
  // State names are compared with their case, so "Alerting" is treated like the empty state above.
  EXPECT_EQ(Decode(Event("c4", "Alerting")), "12:c4");
  // The decoder passes on a hold made elsewhere with its remote mark; it does not drop it.
  EXPECT_EQ(Decode(Event("c5", "held", false, true)), "3:c5:remote");
  EXPECT_TRUE(Log().Contains("5 Decode Established is Resume call..."));
  EXPECT_TRUE(Log().Contains("5 Decode Alerting received from Avaya Equinox. Line: c1"));
}

TEST_F(AvayaDecodeTest, OtherMessagesAreDecodedByTheirKind) {
  struct Case {
    std::string text;
    std::string fired;
    std::string logged;  // "" when nothing particular is logged
  };
  // Text around the object is tolerated, and an error wins over a registration response in the
  // same message. A null callId becomes an empty one, but an array or object where a text belongs
  // drops the event. The byte counts are those of the whole input, 5 for "[1,2]".
  const std::vector<Case> cases{
      {R"({"vsdk.RegisterResponse.v1":{}})", "9:", ""},
      {"/* hello */ {\"vsdk.RegisterResponse.v1\":1} trailing", "9:", ""},
      {R"({"vsdk.Error.v1":{"code":3},"vsdk.RegisterResponse.v1":{}})", "",
       R"(2 Decode Error message recevied from Avaya Equinox: {"vsdk.Error.v1":{"code":3},"vsdk.RegisterResponse.v1":{}})"},
      {R"({"vsdk.call.AcceptResponse.v1":{}})", "", "5 Decode Message from Avaya Equinox not handled"},
      {R"({"vsdk.call.UpdatedEvent.v1":{"vsdk.Call.v1":"x"}})", "", "5 Decode Message from Avaya Equinox not handled"},
      {R"({"vsdk.call.UpdatedEvent.v1":{"vsdk.Call.v1":{"callId":["a"]}}})", "",
       "3 Decode Call event from Avaya Equinox with a member of the wrong kind dropped"},
      {R"({"vsdk.call.UpdatedEvent.v1":{"vsdk.Call.v1":{"callId":"a","callState":"alerting","remotePartyName":{}}}})", "",
       "3 Decode Call event from Avaya Equinox with a member of the wrong kind dropped"},
      {R"({"vsdk.call.UpdatedEvent.v1":{"vsdk.Call.v1":{"callId":null,"callState":"ended","remotePartyName":7}}})", "6:", ""},
      {"[1,2]", "", "3 Decode Message from Avaya Equinox that is not a JSON object dropped, bytes: 5"},
      {"{\"vsdk.RegisterResponse", "", "3 Decode Message from Avaya Equinox that is not a JSON object dropped, bytes: 23"},
  };
  for (const auto& c : cases) {
    // Without this, a line logged for an earlier row could satisfy a later one.
    Log().Clear();
    EXPECT_EQ(Decode(c.text), c.fired) << c.text;
    if (!c.logged.empty()) {
      EXPECT_TRUE(Log().Contains(c.logged)) << c.text << " logged: " << ::testing::PrintToString(Log().Lines());
    }
  }
}

TEST_F(AvayaDecodeTest, APeerCannotFloodTheLogOrTheCallTable) {
  // A megabyte of error text with a forged line break is logged cut and escaped.
  const std::string prefix = R"({"vsdk.Error.v1":{"text":")";
  // The line feed followed by "2 " imitates the start of a genuine log line; written as it is, it
  // would look like a separate entry.
  const std::string error = prefix + "\n2 Forged line" + std::string(1 << 20, 'x') + "\"}}";
  EXPECT_EQ(Decode(error), "");
  const auto lines = Log().Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.back().size(), 400u);
  // The cut line still tells the full size of the message, counted over all its bytes.
  EXPECT_NE(lines.back().find("... (" + std::to_string(error.size()) + " bytes)"), std::string::npos) << lines.back().substr(0, 400);
  // Calls that never end stay within the table's bound.
  for (int i = 0; i < 2000; ++i) Decode(Event("flood" + std::to_string(i), "alerting"));
  // The 2000 ids all differ and none of the calls ends, so the table is filled exactly to its
  // bound.
  EXPECT_EQ(m_calls.Size(), AvayaCallFlagTable::kMaxCalls);
}

}  // namespace
