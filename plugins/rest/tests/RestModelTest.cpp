/*
 * Checks the REST plug-in's data objects and helpers directly, with no listener and no runtime. In
 * the outgoing direction a test builds an object, turns it into JSON text and either compares the
 * exact bytes or parses the text again to look at single fields. In the incoming direction JSON
 * text is read into calls and contacts, and the tests pin down which fields change when part of
 * the input is bad. The remaining tests cover text cut to fixed lengths, hashes, hex, session ids
 * and time text. The tests build their own objects and do not depend on an order.
 */
#include <gtest/gtest.h>

#include <json/reader.h>

#include <memory>

#include "foundation/Products.h"
#include "rest/DeviceRecords.h"
#include "rest/RestCallModel.h"
#include "rest/RestHelpers.h"
#include "rest/RestResponse.h"
#include "rest/TextSerializer.h"

namespace Velmora::Rest {
namespace {

template <class T>
std::string Text(const T& object) {
  return ToJsonText(object);
}

// Uses EXPECT because a function that returns a value cannot contain a fatal gtest assertion.
// After a parse failure the test goes on with whatever root holds, and the message shows the text.
Json::Value Parse(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
  return root;
}

// Writes b before a on purpose, so that sorted output can only come from the serializer and not
// from the order of the calls.
class Pair final : public ITextSerializable {
 public:
  void serialize(ITextSerializer& serializer) const override {
    serializer.write("b", 2);
    serializer.write("a", "x");
  }
};

TEST(JsonSerializer, CompactSortedWithFinalLineFeed) {
  EXPECT_EQ(Text(Pair()), "{\"a\":\"x\",\"b\":2}\n");
}

// Puts the supported kinds of value into one object. The expected text follows the order of the
// keys, not the order of the writes below.
TEST(JsonSerializer, ListsObjectsAndWideText) {
  CJSONSerializer serializer;
  // Empty lists of the three kinds come out as an empty string and not as []. A reader of this
  // JSON has to accept both a string and an array for a list.
  serializer.write("empty", std::make_shared<TextList>());
  serializer.write("emptyInts", std::make_shared<IntList>());
  serializer.write("emptyObjects", std::make_shared<SerializableList>());
  serializer.write("ints", std::make_shared<IntList>(IntList{3, -1}));
  serializer.write("texts", std::make_shared<TextList>(TextList{"a\"b", "c"}));
  serializer.write("objects", std::make_shared<SerializableList>(SerializableList{std::make_shared<Pair>()}));
  serializer.write("nested", std::shared_ptr<ITextSerializable>(std::make_shared<Pair>()));
  // A null object leaves its key out altogether: "missing" does not occur in the expected text.
  serializer.write("missing", std::shared_ptr<ITextSerializable>());
  // The last character is a surrogate pair in UTF-16 and must become one four-byte UTF-8 sequence,
  // F0 9F 98 80, not two separate three-byte ones.
  serializer.write("wide", std::u16string(u"Gr\u00FC\u00DFe \U0001F600"));
  serializer.write("wideC", u"x");
  // Half a surrogate pair has no UTF-8 form. It is replaced by U+FFFD, the bytes EF BF BD, so the
  // output stays valid.
  serializer.write("badSurrogate", std::u16string(1, char16_t(0xD800)));
  // A shared pointer to a bool must come out as the value it points to. Here that is true, and the
  // pointer to 7 below gives 7.
  serializer.write("flag", std::make_shared<bool>(true));
  serializer.write("plainFlag", false);
  serializer.write("number", std::make_shared<std::int32_t>(7));
  serializer.write("replaced", 1);
  // A second write under the same key replaces the first, even with another type: the number 1 is
  // gone and the text stays.
  serializer.write("replaced", "now text");
  serializer.write("control", std::string("a\nb\x01"));
  // The literal is split after \x9F because a hex escape takes in every hex digit that follows,
  // and the next letter is an e.
  EXPECT_EQ(serializer.getText(),
            "{\"badSurrogate\":\"\xEF\xBF\xBD\",\"control\":\"a\\nb\\u0001\",\"empty\":\"\",\"emptyInts\":\"\","
            "\"emptyObjects\":\"\",\"flag\":true,\"ints\":[3,-1],\"nested\":{\"a\":\"x\",\"b\":2},\"number\":7,"
            "\"objects\":[{\"a\":\"x\",\"b\":2}],\"plainFlag\":false,\"replaced\":\"now text\",\"texts\":[\"a\\\"b\","
            "\"c\"],\"wide\":\"Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80\",\"wideC\":\"x\"}\n");
}

// An error decides the shape of the whole envelope: the description passed beside it is dropped,
// there is no Result, and the outer Type is 1. The error's own type, 5, and code, 7, stand inside
// Err.
TEST(RestResponse, ErrorEnvelope) {
  CRestResponse<bool> response(std::make_shared<CRestError>(5, "Plugin exists", 7), "ignored description");
  EXPECT_EQ(Text(response),
            "{\"Description\":\"\",\"Err\":{\"Description\":\"Plugin exists\",\"Error_Code\":7,\"Type\":5},"
            "\"Type\":1,\"Type_Name\":\"Error\",\"isError\":true}\n");
}

// For most results the type number and name follow from the C++ type of the result. Only the texts
// name theirs explicitly.
TEST(RestResponse, SuccessEnvelopesByResultKind) {
  EXPECT_EQ(Text(CRestResponse<bool>(std::make_shared<bool>(true), "Register Plugin")),
            "{\"Description\":\"Register Plugin\",\"Result\":true,\"Type\":2,\"Type_Name\":\"Bool\",\"isError\":false}\n");
  EXPECT_EQ(Parse(Text(CRestResponse<std::int32_t>(std::make_shared<std::int32_t>(30), "Current TTL")))["Type_Name"],
            "Integer");
  const Json::Value names = Parse(Text(CRestResponse<TextList>(std::make_shared<TextList>(), "List of registered plugins")));
  // An empty list shows as an empty string here too. The Type of 12 still tells the reader that a
  // list is meant.
  EXPECT_EQ(names["Result"], "");
  EXPECT_EQ(names["Type"], 12);
  const Json::Value states = Parse(Text(CRestResponse<IntList>(std::make_shared<IntList>(IntList{1, 2}), "Session Events")));
  // A list of integers carries the type name StringArray as well, but its elements stay JSON
  // numbers, as the next check shows.
  EXPECT_EQ(states["Type_Name"], "StringArray");
  EXPECT_EQ(states["Result"][1], 2);
  // One C++ string type serves several JSON types, such as a session hash or plain text, so the
  // caller passes the type number.
  const Json::Value hash = Parse(Text(CRestResponse<std::string>(kTypeSessionHash, std::make_shared<std::string>("ab"), "Session ID")));
  EXPECT_EQ(hash["Type_Name"], "SessionHash");
  EXPECT_EQ(hash["Result"], "ab");
  // A type number without a name does not fail. It is written with the name Unknown.
  EXPECT_EQ(Parse(Text(CRestResponse<std::string>(99, std::make_shared<std::string>(""), "x")))["Type_Name"], "Unknown");
}

// The last argument decides between the two shapes: null gives the success envelope, an error
// gives the error envelope. In the second case the result "x" and the description are dropped
// although both were passed.
TEST(RestResponse, TextEnvelopeTurnsIntoErrorWhenGivenOne) {
  const Json::Value ok = Parse(Text(CRestResponse<std::string>(kTypeString, std::make_shared<std::string>("Supported"),
                                                               "Proximity Configuration", nullptr)));
  EXPECT_FALSE(ok["isError"].asBool());
  EXPECT_EQ(ok["Result"], "Supported");
  const Json::Value error = Parse(Text(CRestResponse<std::string>(
      kTypeString, std::make_shared<std::string>("x"), "Proximity Configuration", std::make_shared<CRestError>(2, "e", -1))));
  EXPECT_TRUE(error["isError"].asBool());
  EXPECT_EQ(error["Description"], "");
  EXPECT_FALSE(error.isMember("Result"));
  EXPECT_EQ(error["Err"]["Error_Code"], -1);
}

TEST(RestResponse, ObjectResultsAndObjectLists) {
  auto calls = std::make_shared<CallInfoList>();
  calls->push_back(std::make_shared<CRestCallInfo>(4, "sess", u"Swyx", true));
  auto state = std::make_shared<CRestCallManagerState>(true, 1, calls);
  const Json::Value manager = Parse(Text(CRestResponse<CRestCallManagerState>(state, "Call Manager State")));
  EXPECT_EQ(manager["Type"], 9);
  EXPECT_EQ(manager["Result"]["CallOnHold"], 1);
  EXPECT_EQ(manager["Result"]["Calls"][0]["Source"], "Swyx");
  EXPECT_EQ(manager["Result"]["Calls"][0]["IsActive"], true);

  // A null list is written like an empty one, so the Calls key is present in both cases.
  EXPECT_EQ(Parse(Text(CRestCallManagerState(false, 0, nullptr)))["Calls"], "");

  // A null result leaves Result out, but it is no error. The type name still says DeviceInfo,
  // because it comes from the template argument and not from the value.
  const Json::Value noInfo = Parse(Text(CRestResponse<CDeviceInfo>(std::shared_ptr<CDeviceInfo>(), "Active Device Info")));
  EXPECT_FALSE(noInfo.isMember("Result"));
  EXPECT_EQ(noInfo["Type_Name"], "DeviceInfo");

  auto events = std::make_shared<SerializableList>();
  events->push_back(std::make_shared<CDeviceEvent>("HeadsetButtonPressed", 4, "Mute", 3,
                                                   std::chrono::system_clock::now(), -1, 17));
  const Json::Value list = Parse(Text(CRestResponse<SerializableList>(kTypeDeviceEventArray, events, "Device Events")));
  EXPECT_EQ(list["Type_Name"], "DeviceEventArray");
  const Json::Value& event = list["Result"][0];
  EXPECT_EQ(event["Event_Log_Type_Name"], "HeadsetButtonPressed");
  EXPECT_EQ(event["Event_Log_Type_Id"], 4);
  EXPECT_EQ(event["Event_Name"], "Mute");
  EXPECT_EQ(event["Event_Id"], 3);
  EXPECT_EQ(event["Age"], -1);  // never delivered
  EXPECT_EQ(event["Order"], 17);
  // The six fields checked above are all there are. The time given to the constructor does not
  // appear as a field of its own.
  EXPECT_EQ(event.size(), 6u);
}

TEST(RestCall, PopulateTable) {
  // Each row gives the input, the expected return value and the three fields afterwards. Values of
  // 5, 6 and true mean that the field was left as it was. A null or absent member counts as not
  // given and is no error, while 2147483648 is one more than a 32-bit integer holds and is
  // refused.
  const struct {
    const char* json;
    std::int32_t result;
    std::int32_t id;
    std::int32_t conferenceId;
    bool inConference;
  } cases[] = {
      {R"({"Id":"12","ConferenceId":"0","InConference":"TRUE"})", kPopulateOk, 12, 0, true},
      {R"({"Id":12,"ConferenceId":-3,"InConference":false})", kPopulateOk, 12, -3, false},  // JSON numbers too
      {R"({"Id":"12a"})", kPopulateInvalid, 5, 6, true},
      {R"({"Id":"12a","ConferenceId":"9"})", kPopulateInvalid, 5, 9, true},  // the good value is still taken
      {R"({"Id":2147483648})", kPopulateInvalid, 5, 6, true},
      {R"({"Id":1.5})", kPopulateInvalid, 5, 6, true},
      {R"({"Id":true})", kPopulateInvalid, 5, 6, true},
      {R"({"Id":["1"]})", kPopulateInvalid, 5, 6, true},
      {R"({"Id":{"a":1}})", kPopulateInvalid, 5, 6, true},
      {R"({"InConference":"yes"})", kPopulateInvalid, 5, 6, true},
      {R"({"InConference":"false"})", kPopulateOk, 5, 6, false},
      {R"({"Id":null,"Other":"x"})", kPopulateOk, 5, 6, true},
      {R"({})", kPopulateOk, 5, 6, true},
      {"", kPopulateInvalid, 5, 6, true},
      {"[1,2]", kPopulateInvalid, 5, 6, true},
      {"\"12\"", kPopulateInvalid, 5, 6, true},
      {R"({"Id":"12")", kPopulateInvalid, 5, 6, true},  // truncated JSON is not half-read
  };
  for (const auto& c : cases) {
    // A fresh call with known contents for each row, so a row shows exactly which fields its input
    // touched. For {"Id":"12a","ConferenceId":"9"} the Id stays 5, the ConferenceId becomes 9, and
    // the result is still kPopulateInvalid: a failure does not mean that nothing changed.
    CRestCall call;
    call.setId(5);
    call.setConferenceId(6);
    call.setInConference(true);
    EXPECT_EQ(call.populateCallFromJsonString(c.json), c.result) << c.json;
    EXPECT_EQ(call.getId(), c.id) << c.json;
    EXPECT_EQ(call.getConferenceId(), c.conferenceId) << c.json;
    EXPECT_EQ(call.getInConference(), c.inConference) << c.json;
  }
  CRestCall call;
  call.populateCallFromJsonString(R"({"Id":"3","InConference":"true"})");
  // Numbers and flags that arrived as text go out as a JSON number and a JSON bool. The
  // ConferenceId that was not given keeps its initial 0.
  EXPECT_EQ(Text(call), "{\"ConferenceId\":0,\"Id\":3,\"InConference\":true}\n");
}

// A contact follows other rules than a call: texts missing from the input are emptied, while a
// missing Id keeps its value.
TEST(RestContact, PopulateReplacesEveryText) {
  CRestContact contact;
  contact.setPhone(u"old");
  contact.setEmail(u"old@example.org");
  EXPECT_EQ(contact.populateContactFromJsonString(R"({"Name":"J\u00f6rg Dupr\u00e9"})"), kPopulateOk);
  EXPECT_EQ(std::u16string(contact.getName()), u"J\u00F6rg Dupr\u00E9");  // UTF-8 decoded, not byte-widened
  EXPECT_EQ(std::u16string(contact.getPhone()), u"");
  EXPECT_EQ(std::u16string(contact.getEmail()), u"");
  EXPECT_EQ(contact.getId(), 0);

  // A number is accepted for a text field and becomes its digits. The Id takes the leading number
  // of "42 x", which gives 42, whereas a call refuses "12a".
  EXPECT_EQ(contact.populateContactFromJsonString(R"({"Phone":5551234,"Id":"42 x"})"), kPopulateOk);
  EXPECT_EQ(std::u16string(contact.getPhone()), u"5551234");
  EXPECT_EQ(std::u16string(contact.getName()), u"");
  EXPECT_EQ(contact.getId(), 42);

  contact.setName(u"kept?");
  // Empty input is a success for a contact but invalid for a call. The Id of 42 survives it.
  EXPECT_EQ(contact.populateContactFromJsonString(""), kPopulateOk);  // empty text empties the texts
  EXPECT_EQ(std::u16string(contact.getName()), u"");
  EXPECT_EQ(contact.getId(), 42);

  // The array makes the result invalid, yet the good SipUri beside it is still taken over.
  EXPECT_EQ(contact.populateContactFromJsonString(R"({"Name":["a"],"SipUri":"sip:a@b"})"), kPopulateInvalid);
  EXPECT_EQ(std::u16string(contact.getSipUri()), u"sip:a@b");
  // There is no leading number to take from "none", so this Id is an error, unlike "42 x" above.
  EXPECT_EQ(contact.populateContactFromJsonString(R"({"Id":"none"})"), kPopulateInvalid);
  EXPECT_EQ(contact.populateContactFromJsonString("[]"), kPopulateInvalid);
  EXPECT_EQ(contact.populateContactFromJsonString("{\"Name\":"), kPopulateInvalid);

  // A null text is stored as an empty one, so the getter still returns a pointer that can be read.
  contact.setName(nullptr);
  EXPECT_EQ(std::u16string(contact.getName()), u"");
  contact.setName(u"\u00C5sa");
  const Json::Value json = Parse(Text(contact));
  EXPECT_EQ(json["Name"], "\xC3\x85sa");
  EXPECT_EQ(json.size(), 9u);
}

// Digits give their own value, # gives 10 and * gives 11. The result 0 also stands for no key at
// all: wrong or differently cased property name, no properties, or unreadable text. " 9#" gives 9
// because leading space and trailing text are ignored, while # counts only when it stands alone,
// so "#1" gives 0.
TEST(RestCallState, DialedKeyAndFields) {
  const struct {
    std::int32_t count;
    const char* name;
    const char* value;
    std::int32_t key;
  } cases[] = {
      {1, "DTMFKey", "#", 10}, {1, "DTMFKey", "*", 11},  {1, "DTMFKey", "7", 7},   {1, "DTMFKey", " 9#", 9},
      {1, "DTMFKey", "x", 0},  {1, "DTMFKey", "", 0},    {1, "dtmfkey", "7", 0},   {1, "Other", "7", 0},
      {0, "DTMFKey", "7", 0},  {1, "DTMFKey", "#1", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(CRestCallState::DialedKeyOf(c.count, c.name, c.value), c.key) << c.name << c.value;

  CallStateValues values;
  values.action = 3;
  values.deviceEvent = 1;
  values.callSource = u"Jabber";
  values.callId = 77;
  values.conferenceId = 2;
  values.inConference = true;
  values.propertyCount = 1;
  values.firstPropertyName = "DTMFKey";
  values.firstPropertyValue = "#";
  // The call's three values are nested under CallId, and the first property has become DialedKey
  // 10. The property itself is not written out.
  EXPECT_EQ(Text(CRestCallState(values)),
            "{\"Action\":3,\"CallId\":{\"ConferenceId\":2,\"Id\":77,\"InConference\":true},\"CallSource\":\"Jabber\","
            "\"DeviceEvent\":1,\"DialedKey\":10}\n");
}

TEST(RestCallInfo, CutsTextsToTheRuntimeBuffers) {
  // The two bytes of the accented letter are the 63rd and 64th of the text. A result of 62 letters
  // shows that the cut moves back to before a character that does not fit whole.
  const std::string longSession = std::string(62, 'a') + "\xC3\xA9" + "zz";
  // The same rule for UTF-16: the pair would take places 127 and 128, so it is dropped whole and
  // 126 characters remain.
  std::u16string longSource(126, u'x');
  longSource += u"\U0001F600";  // a surrogate pair across the 127-character limit
  CRestCallInfo info(1, longSession, longSource, false);
  EXPECT_EQ(info.SessionId, std::string(62, 'a'));
  EXPECT_EQ(info.Source, std::u16string(126, u'x'));
}

// The attached flag decides. A description with a path and a product id but without the flag gives
// the same empty record as no description, with all 15 fields present.
TEST(DeviceInfo, EmptyForMissingOrDetachedDevice) {
  DeviceDescription detached;
  detached.devicePath = u"/dev/x";
  detached.productId = 5;
  for (const CDeviceInfo& info : {CDeviceInfo(), CDeviceInfo(detached)}) {
    const Json::Value json = Parse(Text(info));
    EXPECT_EQ(json.size(), 15u);
    EXPECT_EQ(json["IsAttached"], false);
    EXPECT_EQ(json["DevicePath"], "");
    EXPECT_EQ(json["Uid"], "");
    EXPECT_EQ(json["ProductId"], 0);
  }
}

TEST(DeviceInfo, DescribesAnAttachedDevice) {
  DeviceDescription device;
  device.isAttached = true;
  device.devicePath = u"\\\\?\\hid#vid_1f4b";
  device.productName = std::u16string(200, u'p');
  // The text has 17 characters, nine digits and eight dots, and is cut to 15. The product name
  // above is cut from 200 to 127.
  device.baseFirmwareVersion = u"1.2.3.4.5.6.7.8.9";
  device.vendorId = VLM_USB_VENDOR_ID;
  std::array<std::uint8_t, 16> serial{};
  // Marks at both ends of the serial number show the byte order in the hex text: ab comes first
  // and 01 last. The headset serial number is not set and gives an empty text, not 32 zeros.
  serial[0] = 0xAB;
  serial[15] = 0x01;
  device.baseSerialNumber = serial;
  const CDeviceInfo info(device);
  EXPECT_EQ(info.Uid, GetMd5HexWide(device.devicePath));
  EXPECT_EQ(info.ProductName.size(), 127u);
  EXPECT_EQ(info.BaseFirmwareVersion.size(), 15u);
  EXPECT_EQ(info.BaseSerialNumber, u"ab000000000000000000000000000001");
  EXPECT_EQ(info.HeadsetSerialNumber, u"");
  const Json::Value json = Parse(Text(info));
  EXPECT_EQ(json["VendorId"], VLM_USB_VENDOR_ID);
  EXPECT_EQ(json["IsAttached"], true);

  // Only the low byte of each path character counts towards the Uid.
  DeviceDescription other = device;
  other.devicePath = u"\\\\?\\hid#vid_1f4b";
  // Index 4 is the h of hid. 0x100 + 0x68 is 0x168, whose low byte is again 0x68, so the hash
  // input and with it the Uid stay the same.
  other.devicePath[4] = static_cast<char16_t>(0x100 + u'h');
  EXPECT_EQ(CDeviceInfo(other).Uid, info.Uid);
}

TEST(RestHelpers, Md5AndHex) {
  EXPECT_EQ(GetMd5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetMd5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(GetMd5HexWide(u"abc"), u"900150983cd24fb0d6963f7d28e17f72");
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  char16_t buffer[40];
  // The filler shows that BytesToHex writes the terminator itself. 16 bytes need 32 digits and a
  // zero, 33 of the 40 places; without that zero the comparison would run on into the #
  // characters.
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  EXPECT_EQ(BytesToHex(buffer, bytes), 0);
  EXPECT_EQ(std::u16string(buffer), u"000102030405060708090a0b0c0d0e0f");
}

// Two ids in a row must differ, and each is 32 lower-case hex digits, the text of 16 bytes.
TEST(RestHelpers, SessionIdsAreRandomHex) {
  const std::u16string first = NewSessionId();
  const std::u16string second = NewSessionId();
  EXPECT_NE(first, second);
  for (const auto& id : {first, second}) {
    ASSERT_EQ(id.size(), 32u);
    for (char16_t c : id) EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'));
  }
}

TEST(RestHelpers, BytesRoundTripThroughWideText) {
  // The last byte, FF, cannot occur in UTF-8, so only a byte-by-byte conversion brings this text
  // back unchanged.
  const std::string bytes = "caf\xC3\xA9\xFF";
  const std::u16string wide = WidenBytes(bytes);
  // Index 4 is the byte A9. Widened through a signed char it would become 0xFFA9.
  EXPECT_EQ(wide[4], char16_t(0xA9));  // 0-255, not sign-extended
  EXPECT_EQ(NarrowLowBytes(wide), bytes);
}

TEST(RestHelpers, LocalTimeText) {
  std::tm local{};
  // tm counts years from 1900 and months from 0, so 6 is July. With tm_isdst at -1, mktime works
  // out daylight saving itself and the expected text does not depend on the machine's time zone.
  local.tm_year = 2021 - 1900;
  local.tm_mon = 6;
  local.tm_mday = 1;
  local.tm_hour = 17;
  local.tm_min = 23;
  local.tm_sec = 45;
  local.tm_isdst = -1;
  const auto whole = std::chrono::system_clock::from_time_t(std::mktime(&local));
  EXPECT_EQ(LocalTimeToText(whole), "2021-Jul-01 17:23:45");
  // The fraction is written only when there is one, and then with six digits: 7 microseconds give
  // .000007.
  EXPECT_EQ(LocalTimeToText(whole + std::chrono::microseconds(123456)), "2021-Jul-01 17:23:45.123456");
  EXPECT_EQ(LocalTimeToText(whole + std::chrono::microseconds(7)), "2021-Jul-01 17:23:45.000007");
}

}  // namespace
}  // namespace Velmora::Rest
