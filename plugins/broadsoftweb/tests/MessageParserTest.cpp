/*
 * Feeds hand-built JSON notifications to BroadsoftMessageParser::parse and checks the kind, line,
 * name and number that come back, or the reason given when a message is rejected. Contact messages
 * fill the ContactCache singleton and later call messages read names and numbers from it, so the
 * fixture empties the cache before and after every test. Static helpers paste the message text
 * together, which lets most cases stand as rows of a table. The last test works on the cache alone
 * and pins down its size limit and which entry leaves first.
 */
#include <gtest/gtest.h>

#include <string>

#include "BroadsoftMessageParser.h"

namespace {

class MessageParserTest : public ::testing::Test {
 protected:
  MessageParserTest() { ContactCache::Instance().clear(); }
  ~MessageParserTest() override { ContactCache::Instance().clear(); }

  // Both arguments are pasted in unescaped, so parameters must already be JSON text. An empty
  // string leaves the member out, which is how the cases without 'parameters' are made:
  // Message("UCVersion", "") gives {"notification":{"event":"UCVersion"}}.
  static std::string Message(const std::string& event, const std::string& parameters) {
    return "{\"notification\":{\"event\":\"" + event + "\"" + (parameters.empty() ? "" : ",\"parameters\":" + parameters) + "}}";
  }
  // The extra text goes in just before the closing brace and must bring its own comma, as in
  // ,"state":"open". Left empty, the object is complete for NewCall but lacks the state that
  // CallState requires.
  static std::string Call(const std::string& address, int contactId, const std::string& extra) {
    return "{\"address\":\"" + address + "\",\"type\":\"VoIP\",\"direction\":\"incoming\",\"contact_id\":" +
           std::to_string(contactId) + extra + "}";
  }
  // Folds the three outcomes of a parse into one string so that a table can hold them. The
  // ParsingException handler stands first because its text is compared; other standard exceptions
  // count as the JSON library's, whose wording is not checked.
  static std::string Rejection(const std::string& message) {
    try {
      BroadsoftMessageParser::parse(message);
    } catch (const ParsingException& error) {
      return error.what();
    } catch (const std::exception&) {
      return "json library";
    }
    return "accepted";
  }
};

// Flags may come as JSON booleans or as the strings "true" and "false". An accepted value of "yes"
// is a refusal and not an error, and event names are case-sensitive, so "Registration" is ignored.
TEST_F(MessageParserTest, EventsBecomeTheirKinds) {
  struct Case {
    std::string message;
    int kind;
  };
  const Case cases[] = {
      {Message("registration", "{\"accepted\":true}"), Registered},
      {Message("registration", "{\"accepted\":\"true\"}"), Registered},
      {Message("registration", "{\"accepted\":false}"), RegistrationRefused},
      {Message("registration", "{\"accepted\":\"yes\"}"), RegistrationRefused},
      {Message("Registration", "{\"accepted\":true}"), Ignored},
      {Message("UCVersion", ""), Ignored},
      {Message("Presence", "{\"status\":\"busy\"}"), Ignored},
      {Message("SomethingNew", ""), Ignored},
      {Message("CallMuteState", "{\"muted\":true}"), MuteOn},
      {Message("CallMuteState", "{\"muted\":\"false\"}"), MuteOff},
      {Message("NewCall", Call("sip:1@x", 1, "")), IncomingCall},
      {Message("NewCall", "{\"address\":\"a\",\"type\":\"t\",\"direction\":\"outgoing\",\"contact_id\":1}"), OutgoingCall},
      {Message("CallState", Call("a", 1, ",\"state\":\"ringing\"")), CallRinging},
      {Message("CallState", Call("a", 1, ",\"state\":\"open\"")), CallOpen},
      {Message("CallState", Call("a", 1, ",\"state\":\"closed\"")), CallClosed},
      {Message("CallState", Call("a", 1, ",\"state\":\"onhold\"")), CallHeld},
      {Message("CallState", Call("a", 1, ",\"state\":\"onholdbypeer\"")), CallHeld},
      {Message("ContactProperties", "{\"id\":5,\"properties\":[]}"), Ignored},
  };
  for (const auto& c : cases) EXPECT_EQ(BroadsoftMessageParser::parse(c.message).kind, c.kind) << c.message;
}

// A null notification gets the same reason as an absent one, and a null muted value is reported as
// missing. An unknown state or muted value is quoted at the end of its reason, here "busy" and 1.
TEST_F(MessageParserTest, MalformedMessagesAreRejectedWithTheirReason) {
  struct Case {
    std::string message;
    std::string reason;
  };
  const Case cases[] = {
      {"not json", "Cannot parse JSON message."},
      {"{\"notification\":", "Cannot parse JSON message."},
      {"{}", "Message missing 'notification' object."},
      {"{\"notification\":null}", "Message missing 'notification' object."},
      {"{\"notification\":{}}", "Message missing 'event' value."},
      {Message("registration", ""), "Registration message missing 'parameters' object."},
      {Message("registration", "{}"), "Registration message missing 'accepted' value."},
      {Message("NewCall", ""), "NewCall message missing 'parameters' object."},
      {Message("NewCall", "{\"address\":\"a\",\"direction\":\"incoming\",\"contact_id\":1}"),
       "NewCall message missing required parameter."},
      {Message("CallState", ""), "CallState message missing 'parameters' object."},
      {Message("CallState", Call("a", 1, "")), "CallState message missing required parameter."},
      {Message("CallState", Call("a", 1, ",\"state\":\"busy\"")), "CallState message has invalid state: busy"},
      {Message("CallMuteState", ""), "CallMuteState message missing 'parameters' object."},
      {Message("CallMuteState", "{\"muted\":null}"), "CallMuteState message missing 'muted' value."},
      {Message("CallMuteState", "{\"muted\":1}"), "CallMuteState message has invalid muted state: 1"},
      {Message("ContactProperties", ""), "ContactProperties message missing 'parameters' object."},
      {Message("ContactProperties", "{\"properties\":[]}"), "ContactProperties message missing 'id' value."},
      // Members of unexpected types: the JSON library's own exception.
      {"[1,2]", "json library"},
      {"\"text\"", "json library"},
      {Message("NewCall", "{\"address\":\"a\",\"type\":\"t\",\"direction\":\"incoming\",\"contact_id\":\"x7\"}"), "json library"},
      {Message("CallMuteState", "{\"muted\":[true]}"), "json library"},
      {"{\"notification\":{\"event\":\"NewCall\",\"parameters\":7}}", "json library"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rejection(c.message), c.reason) << c.message;
}

// The same NewCall is parsed before and after contact 77 becomes known. At first the name falls
// back to the contact id and the number to the digits in the sip address; afterwards both come
// from the cache, the number with its spaces kept.
TEST_F(MessageParserTest, CallsTakeNameAndNumberFromTheCacheElseFromTheAddress) {
  const std::string ringing = Message("NewCall", Call("sip:+4930123@uc.example;user=phone", 77, ""));
  BroadsoftNotification call = BroadsoftMessageParser::parse(ringing);
  EXPECT_EQ(call.line, "sip:+4930123@uc.example;user=phone");
  EXPECT_EQ(call.name, "77");
  EXPECT_EQ(call.number, "+4930123");

  // The result is dropped because the effect wanted is the cache entry for id 77. The key "Other"
  // shows that an unknown property does no harm.
  BroadsoftMessageParser::parse(Message(
      "ContactProperties",
      "{\"id\":77,\"properties\":[{\"property\":{\"key\":\"DisplayName\",\"value\":\"Ada\"}},"
      "{\"property\":{\"key\":\"WorkPhone\",\"value\":\"+49 30 1\"}},{\"property\":{\"key\":\"Other\",\"value\":\"x\"}}]}"));
  call = BroadsoftMessageParser::parse(ringing);
  EXPECT_EQ(call.name, "Ada");
  EXPECT_EQ(call.number, "+49 30 1");

  struct Address {
    std::string address;
    std::string number;
  };
  // A number needs "sip:" before it and "@" after it, so "tel:+123" and "sip:+1" give none. In "x
  // sip:+@h sip:99@h" the first match has no digits, and the search goes on to 99.
  const Address addresses[] = {
      {"tel:+123", ""}, {"sip:12-34@h", "12-34"}, {"sip:alice@h", ""}, {"x sip:+@h sip:99@h", "99"}, {"sip:+1", ""},
      {std::string(200000, 'x') + "sip:5@h", "5"},
  };
  for (const auto& a : addresses) {
    // Contact 1 is not cached, so the number has to come from the address. The failure text is cut
    // to 40 characters because one address is over 200000 long.
    EXPECT_EQ(BroadsoftMessageParser::parse(Message("CallState", Call(a.address, 1, ",\"state\":\"open\""))).number, a.number)
        << a.address.substr(0, 40);
  }
}

// The number is the first non-empty one of ExtensionNumber, WorkPhone and BwUserDn; without a name
// the entry is called "ID" plus the id. Every case reuses id 9, so each also shows that a new
// message replaces the stored entry: "ID9" follows "Grace Hopper".
TEST_F(MessageParserTest, ContactPropertiesGiveNameAndNumberByPrecedence) {
  struct Case {
    std::string properties;
    std::string name;
    std::string number;
  };
  const auto property = [](const std::string& key, const std::string& value) {
    return "{\"property\":{\"key\":\"" + key + "\",\"value\":\"" + value + "\"}}";
  };
  const Case cases[] = {
      {"[" + property("FirstName", "Grace") + "]", "Grace ", ""},
      {"[" + property("LastName", "Hopper") + "," + property("FirstName", "Grace") + "]", "Grace Hopper", ""},
      {"[" + property("BwUserDn", "555") + "]", "ID9", "555"},
      {"[" + property("ExtensionNumber", "") + "," + property("WorkPhone", "321") + "," + property("BwUserDn", "555") + "]",
       "ID9", "321"},
      {"[" + property("ExtensionNumber", "12") + "," + property("WorkPhone", "321") + "]", "ID9", "12"},
      {"[" + property("DisplayName", "Old") + "," + property("DisplayName", "New") + "]", "New", ""},
      {"{\"a\":" + property("DisplayName", "From object") + "}", "From object", ""},
      {"\"not a list\"", "ID9", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BroadsoftMessageParser::parse(Message("ContactProperties", "{\"id\":9,\"properties\":" + c.properties + "}")).kind,
              Ignored);
    const ContactCache::Entry entry = ContactCache::Instance().lookup("9");
    EXPECT_EQ(entry.name, c.name) << c.properties;
    EXPECT_EQ(entry.number, c.number) << c.properties;
  }
}

// Renaming "0" in a full cache does not renew its age, so it is still the one to go when "new"
// arrives, while "1" stays. A lookup of a forgotten id gives empty texts.
TEST_F(MessageParserTest, TheCacheForgetsItsOldestContactWhenFull) {
  ContactCache& cache = ContactCache::Instance();
  for (std::size_t i = 0; i < ContactCache::kMaxEntries; ++i) cache.store(std::to_string(i), "n", "1");
  cache.store("0", "renamed", "2");  // an update takes no room
  EXPECT_EQ(cache.lookup("0").name, "renamed");
  cache.store("new", "n", "3");
  EXPECT_EQ(cache.lookup("0").name, "");
  EXPECT_EQ(cache.lookup("1").name, "n");
  EXPECT_EQ(cache.lookup("new").number, "3");
}

}  // namespace
