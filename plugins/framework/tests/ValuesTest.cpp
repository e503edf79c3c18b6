// The small value types and helpers of the plug-ins: call and contact values, record texts,
// call ids of text, the properties record and trace names of template members.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "FakeRuntime.h"
#include "framework/CallIdHash.h"
#include "framework/CallValues.h"
#include "framework/DeviceTexts.h"
#include "framework/PluginExports.h"
#include "framework/RecordText.h"
#include "framework/TemplateName.h"

namespace Velmora {
namespace {

// Checks the plug-ins' small value types and text helpers one by one, mostly at their edges: null
// or empty text, a text that just fits its field, one that is a unit too long, and a field without
// a terminator. Each test builds its own inputs, so the tests can run in any order. The call and
// contact values are exercised mainly through their interfaces, the way plug-in code hands them
// on. The device tests at the end read from FakeTrillo's devices and use its reference count to
// see that none is kept.
TEST(CallValuesTest, ANewCallIdAnswersItsIdAndNoConference) {
  CallID call(7);
  ICall& face = call;
  EXPECT_EQ(face.getId(), 7);
  EXPECT_EQ(face.getConferenceId(), 0);
  EXPECT_FALSE(face.getInConference());
  face.setConferenceId(3);
  face.setInConference(true);
  EXPECT_EQ(face.getConferenceId(), 3);
  EXPECT_TRUE(face.getInConference());
}

TEST(CallValuesTest, ContactTextsAreOwnedCopiesAndNeverNull) {
  IContact* contact = new Contact();
  EXPECT_EQ(contact->getId(), 0);
  EXPECT_EQ(std::u16string(contact->getName()), u"");
  contact->setName(nullptr);
  ASSERT_NE(contact->getName(), nullptr);
  EXPECT_EQ(contact->getName()[0], u'\0');
  std::u16string phone(300, u'5');
  contact->setPhone(phone.c_str());
  // Changing the source after the call shows that the contact holds its own copy; a kept pointer
  // would now read a 9 first.
  phone[0] = u'9';
  EXPECT_EQ(std::u16string(contact->getPhone()), std::u16string(300, u'5'));
  contact->setId(-5);
  EXPECT_EQ(contact->getId(), -5);
  contact->setEmail(u"ada@example.org");
  EXPECT_EQ(std::u16string(contact->getEmail()), u"ada@example.org");
  EXPECT_EQ(std::u16string(contact->getPhone()), std::u16string(300, u'5')) << "phone and email are separate";
  delete contact;  // through the interface's deleting destructor
}

TEST(CallValuesTest, AContactFromADialRequestNeverReadsBeyondAField) {
  CallRequestEventArgs request{};
  std::fill(std::begin(request.name), std::end(request.name), u'n');  // no terminator
  // Ten bytes are the four digits and the terminator, two bytes each.
  std::memcpy(request.phone, u"0049", 10);
  request.id = 12;
  Contact contact(request);
  EXPECT_EQ(std::u16string(contact.getName()), std::u16string(128, u'n'));
  EXPECT_EQ(std::u16string(contact.getPhone()), u"0049");
  EXPECT_EQ(contact.getId(), 12);
}

TEST(RecordTextTest, WideFieldsAreCutAtACharacterBoundary) {
  struct Case {
    std::u16string text;
    std::u16string stored;
  };
  const std::u16string clef = u"\U0001D11E";  // two units
  // The field below has four units, so three hold text. A letter and the clef make exactly three
  // and stay whole; two letters and the clef make four, and a cut after three would leave half the
  // pair.
  const std::vector<Case> cases{
      {u"", u""},
      {u"abc", u"abc"},
      {u"abcd", u"abc"},                  // 3 units and the terminator fit
      {u"ab" + clef, u"ab"},             // the pair would be split: both units go
      {u"a" + clef, u"a" + clef},
      {std::u16string(u"a\0b", 3), u"a"},
  };
  for (const auto& c : cases) {
    char16_t field[4];
    // The filler makes leftovers visible: for the empty text, the last unit is zero only if the
    // whole field was written.
    std::fill(std::begin(field), std::end(field), u'#');
    SetFieldText(field, c.text);
    EXPECT_EQ(FieldText(field), c.stored);
    EXPECT_EQ(field[3], u'\0') << "the rest of the field is zero-filled";
  }
}

TEST(RecordTextTest, FieldsFilledToTheEndAreReadWithinThem) {
  const char16_t wide[4] = {u'a', u'b', u'c', 0xD834};  // ends in half a pair, no terminator
  EXPECT_EQ(FieldText(wide), u"abc");
  const char narrow[5] = {'a', 'b', 'c', '\xC3', '\xA9'};
  EXPECT_EQ(FieldText(narrow), "abc\xC3\xA9");
  const char cut[4] = {'a', 'b', 'c', '\xC3'};  // the second byte of the character is missing
  EXPECT_EQ(FieldText(cut), "abc");
  // Three bytes are left for text, which would end in the first byte of the two-byte character, so
  // that byte is dropped as well.
  char written[4];
  SetFieldText(written, "ab\xC3\xA9");  // "abé" needs 4 bytes and the terminator
  EXPECT_EQ(FieldText(written), "ab");
}

// The hash is taken as a signed number and its sign dropped: 0xE40C292C is -468965076 as an int
// and becomes 468965076. 0x80000000 is INT_MIN, whose positive value no int can hold, so it stays
// negative.
TEST(CallIdHashTest, IdsAreNonNegativeExceptTheOneWithoutCounterpart) {
  EXPECT_EQ(Fnv1a32(""), 2166136261u);
  EXPECT_EQ(CallIdOfText(""), 2128831035);
  EXPECT_EQ(Fnv1a32("a"), 0xE40C292Cu);
  EXPECT_EQ(CallIdOfText("a"), 468965076);
  EXPECT_EQ(CallIdOfHash(0xFFFFFFFFu), 1);
  EXPECT_EQ(CallIdOfHash(0x7FFFFFFFu), INT_MAX);
  EXPECT_EQ(CallIdOfHash(0x80000000u), INT_MIN);
  EXPECT_EQ(CallIdOfText("call-7\xC3\xA9"), CallIdOfHash(Fnv1a32("call-7\xC3\xA9"))) << "bytes, not characters";
}

TEST(PluginExportsTest, ThePropertiesRecordHoldsTheTextsThatFit) {
  PluginDescription description;
  description.pluginId = 3100;
  description.displayName = u"Cisco Jabber";
  description.key = u"CJabberBridge";
  description.processName = u"CiscoJabber";
  PluginProperties record;
  // A pattern other than zero shows which bytes the fill really writes.
  std::memset(&record, 0xAB, sizeof record);
  EXPECT_EQ(FillPluginProperties(&record, description), &record);
  EXPECT_EQ(record.pluginId, 3100);
  EXPECT_EQ(std::u16string(record.displayName), u"Cisco Jabber");
  EXPECT_EQ(std::u16string(record.key), u"CJabberBridge");
  EXPECT_EQ(std::u16string(record.category), u"Softphone");
  EXPECT_EQ(std::u16string(record.versionDigit), u"3");
  EXPECT_EQ(std::u16string(record.processName), u"CiscoJabber");
  EXPECT_EQ(std::vector<int>(record.flags, record.flags + 4), (std::vector<int>{1, 0, 1, 0}));
  EXPECT_EQ(record.displayName[63], 0) << "the whole record is written, no old bytes stay";

  // A text that does not fit with its terminator leaves its field empty instead of being cut: 64
  // units are refused for the key, while 63 still fit the display name.
  description.key = std::u16string(64, u'k');
  description.displayName = std::u16string(63, u'd');
  FillPluginProperties(&record, description);
  EXPECT_EQ(record.key[0], 0);
  EXPECT_EQ(std::u16string(record.displayName), std::u16string(63, u'd'));
  EXPECT_EQ(FillPluginProperties(nullptr, description), nullptr);
}

// Case and trailing spaces count, and a null key equals nothing.
TEST(PluginExportsTest, KeysMatchExactly) {
  EXPECT_TRUE(KeyEquals(u"CJabberBridge", u"CJabberBridge"));
  EXPECT_FALSE(KeyEquals(u"cjabberbridge", u"CJabberBridge"));
  EXPECT_FALSE(KeyEquals(u"CJabberBridge ", u"CJabberBridge"));
  EXPECT_FALSE(KeyEquals(nullptr, u"CJabberBridge"));
}

TEST(DeviceTextsTest, TextsAreReadIntoTheBufferSizeAsked) {
  // The path needs 301 units with its terminator, so 128 is too small and 1024 is enough; a
  // refused read gives an empty text.
  FakeTrillo::FakeDevice device(std::u16string(300, u'p'), 0xAC01, u"Stavo Desk 40", u"SN1");
  EXPECT_EQ(ReadDeviceText(&device, &IDevice::getDevicePath, 128), u"") << "the device answers 1: too long";
  EXPECT_EQ(ReadDeviceText(&device, &IDevice::getDevicePath, 1024), std::u16string(300, u'p'));
  EXPECT_EQ(ReadDeviceText(&device, &IDevice::getSerialNumber, 128), u"SN1");
  EXPECT_EQ(ReadDeviceText(nullptr, &IDevice::getSerialNumber, 128), u"");
}

TEST(DeviceTextsTest, AWalkOverTheDevicesStopsAtTheFirstMatchAndGivesEveryDeviceBack) {
  FakeTrillo::FakeRuntime runtime;
  runtime.AddDevice(u"/a", 1, u"A", u"S-A");
  runtime.AddDevice(u"/b", 2, u"B", u"S-B");
  runtime.AddDevice(u"/c", 3, u"C", u"S-C");
  std::vector<std::u16string> visited;
  // The visitor returns true to end the walk, so the third device is never visited.
  VisitDevices(&runtime, [&](OwnedDeviceDecorator& device) {
    visited.push_back(device.getDevicePath());
    return device.getProductName() == u"B";
  });
  EXPECT_EQ(visited, (std::vector<std::u16string>{u"/a", u"/b"}));
  // The count must also be zero after an early stop, when the matching device was still in use by
  // the walk.
  EXPECT_EQ(runtime.OutstandingDeviceReferences(), 0);
  VisitDevices(nullptr, [](OwnedDeviceDecorator&) { return true; });
}

template <typename First, typename Second>
struct Pair {
  // The macro stands inside a member of the template so that it sees the function name together
  // with the template's arguments.
  static const char* Name() { return VLM_TEMPLATE_FUNC; }
};
struct Alpha {};

TEST(TemplateNameTest, TemplateArgumentsAreFilledIntoTheName) {
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_STREQ((Pair<Alpha, Alpha*>::Name()), "Velmora::{anonymous}::Pair<Velmora::{anonymous}::Alpha, Velmora::{anonymous}::Alpha*>::Name");
}

}  // namespace
}  // namespace Velmora
