// The preference services against a preference store of the test's own: values written and read
// back, plug-ins named both ways, and every error form. (The simulated runtime's store, and its
// survival of a restart, are the curl test's part.)
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "FakeRuntime.h"
#include "ServiceTesting.h"

namespace Velmora::Rest {
namespace {

using ServiceTesting::BoolBody;
using ServiceTesting::ErrorBody;
using ServiceTesting::TextBody;

// Keeps what it is given; refuses the value "refused" (3) and writes to locked preferences (4),
// as the runtime's store refuses values it does not take and preferences an administrator
// locked; throws on reads when told to.
class StoredPreferences final : public FakeTrillo::FakePreferences {
 public:
  // Each getter and its setter share one key, and the tests use the same keys to inspect or lock
  // an entry.
  const char16_t* getMediaPlayerActionIncomingCall() override { return Text("incoming"); }
  const char16_t* getMediaPlayerActionEndedCall() override { return Text("ended"); }
  bool getRingPCAndHS() override { return Flag("ring"); }
  int getDefaultSoftphone() override { return Id("default"); }
  int getEscalateToVoiceSoftPhone() override { return Id("escalate"); }
  bool getKeepLinkUp() override { return Flag("keep"); }
  bool getAutoPresence() override { return Flag("presence"); }
  const char16_t* getDonAction() override { return Text("don"); }
  const char16_t* getDoffAction() override { return Text("doff"); }
  // The text setters copy the value into a std::u16string, so the caller's buffer is not kept; the
  // pointer must not be null.
  int setMediaPlayerActionIncomingCall(const char16_t* value) override { return Set(texts, "incoming", std::u16string(value)); }
  int setMediaPlayerActionEndedCall(const char16_t* value) override { return Set(texts, "ended", std::u16string(value)); }
  int setRingPCAndHS(bool value) override { return Set(flags, "ring", value); }
  int setDefaultSoftphone(int id) override { return Set(ids, "default", id); }
  int setEscalateToVoiceSoftPhone(int id) override { return Set(ids, "escalate", id); }
  int setKeepLinkUp(bool value) override { return Set(flags, "keep", value); }
  int setAutoPresence(bool value) override { return Set(flags, "presence", value); }
  int setDonAction(const char16_t* value) override { return Set(texts, "don", std::u16string(value)); }
  int setDoffAction(const char16_t* value) override { return Set(texts, "doff", std::u16string(value)); }

  // Guards the tables and the locked set inside the accessors, because requests reach the store
  // while the test thread also uses it.
  std::mutex lock;
  // The texts start out non-empty, so a test can tell an untouched entry from one overwritten with
  // an empty value.
  std::map<std::string, std::u16string> texts{{"incoming", u"Pause"}, {"ended", u"Play"}, {"don", u"available"},
                                              {"doff", u"beRightBack"}};
  std::map<std::string, bool> flags{{"ring", false}, {"keep", false}, {"presence", false}};
  std::map<std::string, int> ids{{"default", 0}, {"escalate", 0}};
  // Holds table keys such as "keep", not the resource names used in the URL.
  std::set<std::string> locked;
  // Atomic because the test switches it while the plug-in is running, and Text reads it without
  // taking the lock.
  std::atomic<bool> throws{false};

 private:
  // Throws before locking and before touching the table, so the stored text survives. The returned
  // pointer refers to the string in the map and holds only until that key is written again.
  const char16_t* Text(const std::string& key) {
    if (throws) throw std::runtime_error("the store is gone");
    std::lock_guard<std::mutex> hold(lock);
    return texts[key].c_str();
  }
  // Does not look at throws, and neither does Id: only the text getters can be made to fail with
  // an exception.
  bool Flag(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock);
    return flags[key];
  }
  int Id(const std::string& key) {
    std::lock_guard<std::mutex> hold(lock);
    return ids[key];
  }
  // The lock on a preference is checked before its value, so a locked text answers
  // kTrilloNotAvailable even for "refused". Both refusals return before the assignment and leave
  // the old value in place.
  template <class Value>
  int Set(std::map<std::string, Value>& table, const std::string& key, const Value& value) {
    std::lock_guard<std::mutex> hold(lock);
    if (locked.count(key) != 0) return kTrilloNotAvailable;
    // Decided at compile time, since a bool or an int cannot be compared with a u"" literal.
    if constexpr (std::is_same_v<Value, std::u16string>) {
      if (value == u"refused") return kTrilloInvalidArgument;
    }
    table[key] = value;
    return kTrilloOk;
  }
};

// Knows three plug-ins by name and id.
class PreferenceRuntime final : public FakeTrillo::FakeRuntime {
 public:
  // Hands out a pointer to the member, so the runtime keeps ownership and must outlive whoever
  // uses the store.
  int getUserPreference(IUserPreference** out) override {
    *out = &store;
    return kTrilloOk;
  }
  // Compares the whole name with its case: "Swyx" gives 2900, while "swyx" and an empty name give
  // kTrilloNotAvailable and leave *id unwritten.
  int getPluginIdByName(int* id, const char16_t* name) override {
    for (const auto& [known, knownName] : kPlugins) {
      // The comma expression stores the id first and then returns kTrilloOk.
      if (knownName == name) return *id = known, kTrilloOk;
    }
    return kTrilloNotAvailable;
  }
  int getPluginNameById(int id, char16_t* buffer, int length) override {
    const auto found = kPlugins.find(id);
    if (found == kPlugins.end()) return kTrilloNotAvailable;
    // The length counts char16_t units and must leave room for the terminator: "Swyx" has 4 units,
    // so a length of 4 is too small and 5 is enough.
    if (static_cast<int>(found->second.size()) >= length) return kTrilloBufferTooSmall;
    // copy writes no terminator, hence the separate assignment after it.
    found->second.copy(buffer, found->second.size());
    buffer[found->second.size()] = u'\0';
    return kTrilloOk;
  }

  StoredPreferences store;
  // No entry has id 0, the initial value of both softphone preferences, so an unset softphone
  // resolves to no name. The non-ASCII name exercises the conversion between UTF-8 and UTF-16.
  const std::map<int, std::u16string> kPlugins{{2700, u"Rest"}, {2900, u"Swyx"}, {4711, u"Zoë"}};
};

const std::string kPreferences = "/Trillo/UserPreference/";

class UserPreferenceTest : public ServiceTesting::ServiceTest {
 protected:
  // One object plays both roles, session manager and host interface. The fixture's TearDown
  // deletes the plug-in before the members are destroyed, so the runtime outlives it.
  void SetUp() override { StartPlugin(&runtime, &runtime); }
  bool Logged(const std::string& line) { return FakeTrillo::LogLines::Instance().Contains(line); }

  PreferenceRuntime runtime;
};

TEST_F(UserPreferenceTest, ValuesAreWrittenAndReadBack) {
  struct Case {
    std::string set;
    std::string setDescription;
    std::string get;
    std::string reply;
  };
  // The cases run in order on one store. A write expected to read back as false follows one that
  // stored true, so the false comes from the write and not from the initial value: keepLinkUp goes
  // true, false, true, false. Only "true", in whatever case, counts as true here; "1", "yes" and
  // an empty value are stored as false.
  const Case cases[] = {
      {"SetKeepLinkUp?keepLinkUp=TRUE", "setKeepLinkUp", "GetKeepLinkUp", BoolBody(true, "getKeepLinkUp")},
      {"SetKeepLinkUp?keepLinkUp=1", "setKeepLinkUp", "GetKeepLinkUp", BoolBody(false, "getKeepLinkUp")},
      {"SetKeepLinkUp?keepLinkUp=tRuE", "setKeepLinkUp", "GetKeepLinkUp", BoolBody(true, "getKeepLinkUp")},
      {"SetKeepLinkUp?keepLinkUp=", "setKeepLinkUp", "GetKeepLinkUp", BoolBody(false, "getKeepLinkUp")},
      {"SetRingPCAndHS?ringPcAndHS=true", "setRingPCAndHS", "GetRingPCAndHS", BoolBody(true, "getRingPCAndHS")},
      {"SetAutoPresence?autoPresence=true", "setAutoPresence", "GetAutoPresence", BoolBody(true, "getAutoPresence")},
      {"SetAutoPresence?autoPresence=yes", "setAutoPresence", "GetAutoPresence", BoolBody(false, "getAutoPresence")},
      {"SetDonAction?donAction=busy", "setDonAction", "GetDonAction", TextBody("busy", "getDonAction")},
      {"SetDonAction?donAction=", "setDonAction", "GetDonAction", TextBody("", "getDonAction")},
      {"SetDoffAction?doffAction=do+not+disturb", "setDoffAction", "GetDoffAction",
       TextBody("do not disturb", "getDoffAction")},
      // UTF-8 both ways: what a client writes comes back whole.
      {"SetDoffAction?doffAction=B%C3%BCro", "setDoffAction", "GetDoffAction", TextBody("Büro", "getDoffAction")},
      {"SetMediaPlayerActionIncomingCall?actionIncoming=Mute", "setMediaPlayerActionIncomingCall",
       "GetMediaPlayerActionIncomingCall", TextBody("Mute", "getMediaPlayerActionIncomingCall")},
      {"SetMediaPlayerActionEndedCall?actionEnded=UnMute", "setMediaPlayerActionEndedCall",
       "GetMediaPlayerActionEndedCall", TextBody("UnMute", "getMediaPlayerActionEndedCall")},
      {"SetDefaultSoftPhone?name=Swyx", "setDefaultSoftphone", "GetDefaultSoftPhone", TextBody("Swyx", "Default Softphone")},
      {"SetEscalateToVoiceSoftPhone?name=Zo%C3%AB", "setEscalateToVoiceSoftPhone", "GetEscalateToVoiceSoftPhone",
       TextBody("Zoë", "EscalateToVoiceSoftPhone")},
  };
  // The write is answered with its own success, not with the value stored:
  // SetKeepLinkUp?keepLinkUp=1 returns true although the preference becomes false.
  for (const Case& c : cases) {
    EXPECT_EQ(Body(kPreferences + c.set), BoolBody(true, c.setDescription)) << c.set;
    EXPECT_EQ(Body(kPreferences + c.get), c.reply) << c.set;
  }
  // The softphones travel as names but are stored as ids: "Swyx" is looked up as 2900 on the write
  // and turned back into its name on the read.
  EXPECT_EQ(runtime.store.ids["default"], 2900);
  EXPECT_EQ(runtime.store.ids["escalate"], 4711);
  EXPECT_TRUE(Logged("4 CUserPreferenceHandler::setDefaultSoftPhone setDefaultSoftphone: Successful"));
  EXPECT_TRUE(Logged("4 CUserPreferenceHandler::getDefaultSoftPhone GetDefaultSoftphone: Successful"));
  // The last keepLinkUp case left the value false. The JSON text keeps its final newline inside
  // the callback's parentheses, so the closing one stands on a line of its own.
  EXPECT_EQ(Body(kPreferences + "GetKeepLinkUp?callback=done"), "done(" + BoolBody(false, "getKeepLinkUp") + ")");
}

TEST_F(UserPreferenceTest, ErrorFormsChangeNothing) {
  // Replies are compared character for character, so the spelling of these texts has to follow
  // what the service sends.
  const std::string invalid = ErrorBody(5, "Invalid Parameters", 0);
  const std::string gone = ErrorBody(5, "Plugin doesn't exsist any more", 0);
  // With this key locked, even a well-formed SetKeepLinkUp is refused by the store with code 4.
  runtime.store.locked.insert("keep");
  // Written straight into the store, because a request by name only gets as far as storing an id
  // the runtime knows.
  runtime.store.ids["escalate"] = 4242;  // a plug-in that has gone
  struct Case {
    std::string request;
    std::string reply;
  };
  // Parameter names are matched with their case, so KeepLinkUp and ringPCAndHS count as missing. A
  // missing parameter is an invalid request, whereas an empty softphone name passes that check and
  // fails at the plug-in lookup. Refusals by the store use error type 2 and repeat the store's
  // code; the other errors here have type 5 and code 0.
  const Case cases[] = {
      {"SetKeepLinkUp", invalid},
      {"SetKeepLinkUp?KeepLinkUp=true", invalid},
      {"SetRingPCAndHS?ringPCAndHS=true", invalid},
      {"SetAutoPresence?presence=true", invalid},
      {"SetDonAction?action=busy", invalid},
      {"SetDoffAction", invalid},
      {"SetMediaPlayerActionIncomingCall?actionEnded=Mute", invalid},
      {"SetMediaPlayerActionEndedCall?actionIncoming=Play", invalid},
      {"SetDefaultSoftPhone?softphone=Swyx", invalid},
      {"SetEscalateToVoiceSoftPhone", invalid},
      {"SetDefaultSoftPhone?name=swyx", ErrorBody(5, "Error setting DeafultSoftPhone", 0)},
      {"SetDefaultSoftPhone?name=", ErrorBody(5, "Error setting DeafultSoftPhone", 0)},
      {"SetEscalateToVoiceSoftPhone?name=Nobody", ErrorBody(5, "Error setting EscalateToVoiceSoftPhone", 0)},
      {"GetDefaultSoftPhone", gone},  // id 0 names no plug-in
      {"GetEscalateToVoiceSoftPhone", gone},
      // The store's refusals are reported, not answered as done.
      {"SetDonAction?donAction=refused", ErrorBody(2, "Executing setDonAction command returned error code: 3", 3)},
      {"SetKeepLinkUp?keepLinkUp=true", ErrorBody(2, "Executing setKeepLinkUp command returned error code: 4", 4)},
  };
  for (const Case& c : cases) EXPECT_EQ(Body(kPreferences + c.request), c.reply) << c.request;

  // These entries were the targets of the failed writes and must still hold their starting values;
  // "escalate" keeps the 4242 set above, so reading a stale id does not reset it.
  EXPECT_EQ(runtime.store.texts["don"], u"available");
  EXPECT_EQ(runtime.store.texts["doff"], u"beRightBack");
  EXPECT_EQ(runtime.store.flags["keep"], false);
  EXPECT_EQ(runtime.store.ids["default"], 0);
  EXPECT_EQ(runtime.store.ids["escalate"], 4242);
  // The log tells apart what the reply does not: both softphone getters answer with the same text,
  // but the log names the preference whose plug-in is gone.
  EXPECT_TRUE(Logged("2 CUserPreferenceHandler::CreateInvalidArgError Invalid Parameters"));
  EXPECT_TRUE(Logged("2 CUserPreferenceHandler::setDefaultSoftPhone Plugin to be set as default doesn't exist"));
  EXPECT_TRUE(Logged("2 CUserPreferenceHandler::getEscalateToVoiceSoftPhone Plugin set to escalate voice no longer exists"));
}

TEST_F(UserPreferenceTest, AnExceptionLeavesNoReplyAndTheServiceGoesOn) {
  // Set after the plug-in has started, so the exception arises inside the handling of a request.
  // GetDonAction reads through Text, the accessor that throws.
  runtime.store.throws = true;
  // curl reports this code when the connection closes without a single byte of reply, so not even
  // an error status was sent.
  EXPECT_EQ(Get(kPreferences + "GetDonAction").code, CURLE_GOT_NOTHING);
  EXPECT_TRUE(Logged("2 CUserPreferenceHandler::getDonAction Error occurred while handling getDonAction response: "
                     "the store is gone"));
  runtime.store.throws = false;
  // The same resource answers with the untouched initial value, which shows that the exception
  // ended one request and not the listener.
  EXPECT_EQ(Body(kPreferences + "GetDonAction"), TextBody("available", "getDonAction"));
}

class UserPreferenceMissingTest : public ServiceTesting::ServiceTest {
 protected:
  // There is no SetUp here: the test has to prepare this runtime before it starts the plug-in
  // itself.
  FakeTrillo::FakeRuntime runtime;
};

TEST_F(UserPreferenceMissingTest, EveryResourceAnswersThatThereIsNoPreferenceObject) {
  // Comes before StartPlugin, so the preference object is unavailable from the plug-in's first use
  // of the runtime.
  runtime.FailPreferences(true);
  StartPlugin(&runtime, &runtime);
  // Covers the nine getters and the nine setters. The setters carry correctly named parameters, so
  // that the reply cannot be the one for invalid parameters.
  const char* const resources[] = {
      "GetDefaultSoftPhone", "GetMediaPlayerActionIncomingCall", "GetAutoPresence", "GetDoffAction", "GetDonAction",
      "GetEscalateToVoiceSoftPhone", "GetKeepLinkUp", "GetMediaPlayerActionEndedCall", "GetRingPCAndHS",
      "SetDefaultSoftPhone?name=Rest", "SetMediaPlayerActionIncomingCall?actionIncoming=Mute",
      "SetAutoPresence?autoPresence=true", "SetDoffAction?doffAction=busy", "SetDonAction?donAction=busy",
      "SetEscalateToVoiceSoftPhone?name=Rest", "SetKeepLinkUp?keepLinkUp=true",
      "SetMediaPlayerActionEndedCall?actionEnded=Play", "SetRingPCAndHS?ringPcAndHS=true"};
  for (const char* resource : resources) {
    EXPECT_EQ(Body(kPreferences + resource), ErrorBody(5, "Error getting UserPreference", 0)) << resource;
  }
  // The failed SetDefaultSoftPhone must not have reached the runtime's own preference object
  // either.
  EXPECT_EQ(runtime.preferences.defaultSoftphone, 0);
}

}  // namespace
}  // namespace Velmora::Rest
