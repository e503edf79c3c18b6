// How the add-in reads device texts, product ids and the client's version, and the records from
// the runtime side.
#include <gtest/gtest.h>

#include <cstring>

#include "AddinFixture.h"
#include "DeviceText.h"
#include "TrilloProxy.h"
#include "framework/RecordText.h"

namespace Velmora::Jabber {
namespace {

// The result tells "nothing to compare" from "compared and not the maker's": 0 with own false when
// there is no text after a backslash, -1 when the piece there is not exactly the vendor's or has
// no closing "&". On a match the result is 0, own is true and the product id comes back in lower
// case, so PID_1A2B gives pid_1a2b.
TEST(MakerDeviceMatch, FindsTheMakersVendorPieceAfterTheFirstBackslashOnly) {
  struct Case {
    const char* text;
    int result;
    bool own;
    const char* productId;
  } cases[] = {
      {"USB\\VID_1F4B&PID_1A2B&MI_03\\7&1234", 0, true, "pid_1a2b"},
      {"HID\\X&VID_1F4B&PID_A351&", 0, true, "pid_a351"},
      {"USB\\vid_1f4b&PID_1A2B&MI_03", -1, false, ""},          // the vendor part is compared case-sensitively
      {"VID_1F4B&PID_1A2B&", 0, false, ""},                      // no backslash
      {"USB\\", 0, false, ""},                                    // nothing after it
      {"USB\\VID_2E6D&PID_1A2B&", -1, false, ""},                // another vendor
      {"USB\\VID_1F4B", -1, false, ""},                           // the piece never ends with "&"
      {"USB\\XVID_1F4B&PID_1A2B&", -1, false, ""},               // a longer piece is not the vendor's
      {"USB\\VID_1F4B&PID_1A2", 0, true, ""},                    // too short to name a product
  };
  for (const Case& c : cases) {
    // Both outputs start out wrong, own as the opposite of the expected value and the id as
    // "stale", so a path that returns without writing them fails here.
    bool own = !c.own;
    std::string productId = "stale";
    EXPECT_EQ(MatchMakerDevice(c.text, own, productId), c.result) << c.text;
    EXPECT_EQ(own, c.own) << c.text;
    EXPECT_EQ(productId, c.productId) << c.text;
  }
}

TEST(ProductIdText, IsTheEightCharactersAfterTheFirstAmpersandOrNothing) {
  // The second "&", in "8&1234", plays no part: the eight characters are counted from the first
  // one.
  EXPECT_EQ(ProductIdAfterAmpersand("\\\\?\\hid#vid_1f4b&pid_a351#8&1234"), "pid_a351");
  EXPECT_EQ(ProductIdAfterAmpersand("\\\\?\\hid#vid_1f4b&pid_a35"), "");  // fewer than eight: no id at all
  EXPECT_EQ(ProductIdAfterAmpersand("\\\\?\\hid#vid_1f4b#pid_a351"), "");
  EXPECT_EQ(ProductIdAfterAmpersand(""), "");
}

// 0 stands for "no device id". The prefix may stand anywhere in the text, and the hex digits end
// at the first character that is not one, so "xx pid_a351 yy" still gives 0xA351.
TEST(ProductIdText, NamesTheDeviceIdInLowerCaseHexOnly) {
  EXPECT_EQ(DeviceIdOfProductIdText("pid_1a2b"), 0x1A2B);
  EXPECT_EQ(DeviceIdOfProductIdText("PID_1A2B"), 0);
  EXPECT_EQ(DeviceIdOfProductIdText("xx pid_a351 yy"), 0xA351);
  EXPECT_EQ(DeviceIdOfProductIdText("pid_"), 0);
  // Nine hex digits need 36 bits, more than the 32 of a device id, and the answer is 0 rather than
  // a truncated number.
  EXPECT_EQ(DeviceIdOfProductIdText("pid_fffffffff"), 0);  // does not fit a device id
  EXPECT_EQ(MuteGuardProductIdText(), "pid_a351");
}

// The parts compare as numbers, major before minor: 10.0 passes although its text sorts before
// "9.6", and 8.12 fails although 12 is above 6. A version that cannot be read counts as too old.
TEST(ClientVersion, ChangesDevicesFromNineSixOn) {
  EXPECT_FALSE(HostChangesDevices("9.5.0.0"));
  EXPECT_TRUE(HostChangesDevices("9.6.0.0"));
  EXPECT_TRUE(HostChangesDevices("10.0.0.0"));
  EXPECT_FALSE(HostChangesDevices("8.12.1.0"));
  EXPECT_FALSE(HostChangesDevices(""));
  EXPECT_FALSE(HostChangesDevices("ten"));
}

JabberPipeRecord RecordOf(std::int32_t kind, std::int32_t command, std::int32_t parameter, std::int32_t callId,
                          const std::u16string& device) {
  // RuntimeRecord takes its device as UTF-8, so the device is left empty there and set below from
  // UTF-16, which lets a test place an exact code unit in the field.
  JabberPipeRecord record = JabberAddinTesting::RuntimeRecord(kind, command, parameter, callId, "");
  SetFieldText(record.device, device);
  return record;
}

TEST(RuntimeRecords, BecomeWorkerEventsWithBoundedAsciiTexts) {
  JabberPipeRecord digits = RecordOf(0, 13, 0, 4, u"\\\\?\\hid#vid_1f4b&pid_a101\u00e9#x");
  SetFieldText(digits.propertyName, "DTMFKey");
  // All 64 bytes are filled, so the reader has to stop at the field's size; reading on for a
  // terminator would run into whatever follows.
  std::memset(digits.propertyValue, '7', sizeof digits.propertyValue);  // no terminator in its field
  PipeRecordMeaning meaning = ReadPipeRecord(digits);
  ASSERT_TRUE(meaning.event);
  EXPECT_EQ(meaning.event->kind, TRILLO_CALL_EVENT);
  EXPECT_EQ(meaning.event->callId, 4);
  EXPECT_EQ(meaning.event->textA, "DTMFKey");
  EXPECT_EQ(meaning.event->textB, std::string(64, '7'));
  EXPECT_EQ(meaning.event->device, "\\\\?\\hid#vid_1f4b&pid_a101#x");  // the character above 127 is dropped
  EXPECT_FALSE(meaning.setsDevice);

  JabberPipeRecord dial = RecordOf(1, 20, 0, 9, u"");
  // U+0661 is a digit outside ASCII. It is dropped, not converted, and the spaces on both sides of
  // it stay, hence the two spaces in the expected text.
  SetFieldText(dial.number, u"+49 \u0661 30");
  meaning = ReadPipeRecord(dial);
  ASSERT_TRUE(meaning.event);
  EXPECT_EQ(meaning.event->kind, VLM_JABBER_MAKE_CALL_EVENT);
  // The record's call id 9 is not carried over, because a dial request belongs to no existing
  // call.
  EXPECT_EQ(meaning.event->callId, 0);
  EXPECT_EQ(meaning.event->textA, "phone");
  EXPECT_EQ(meaning.event->textB, "+49  30");  // never a digit the runtime did not send

  meaning = ReadPipeRecord(RecordOf(2, 20, 0, 0, u"\\\\?\\hid#vid_1f4b&pid_a101"));
  EXPECT_TRUE(meaning.setsDevice && meaning.reannounce);
  EXPECT_EQ(meaning.device, "\\\\?\\hid#vid_1f4b&pid_a101");
  ASSERT_TRUE(meaning.event);
  // The call id -1 marks an event that belongs to no call.
  EXPECT_EQ(meaning.event->callId, -1);
  EXPECT_EQ(meaning.event->command, 19);

  // With parameter 1 the record's own text "gone" is ignored: setsDevice together with an empty
  // device clears the stored text, which differs from leaving it alone.
  meaning = ReadPipeRecord(RecordOf(2, 20, 1, 0, u"gone"));
  EXPECT_TRUE(meaning.setsDevice);
  EXPECT_EQ(meaning.device, "");
  EXPECT_FALSE(meaning.event);

  meaning = ReadPipeRecord(RecordOf(5, 20, 0, 0, u"x"));
  EXPECT_FALSE(meaning.event || meaning.setsDevice || meaning.reannounce);
}

TEST(Contacts, TakeTheClientsTextsWithinTheirFieldsAndCopyWhole) {
  JabberClient::CallInformation information{};
  information.callId = 12;
  std::memset(information.number, '5', sizeof information.number);  // no terminator
  const std::string name = "Zo\xC3\xAB";
  // The copy brings no terminator; the zeroed structure supplies it. The two bytes C3 AB become
  // the single character U+00EB.
  std::memcpy(information.displayName, name.data(), name.size());
  VLMJabberContact contact(information);
  EXPECT_EQ(contact.getId(), 12);
  EXPECT_EQ(std::u16string(contact.getName()), u"Zo\u00eb");
  EXPECT_EQ(std::u16string(contact.getPhone()), std::u16string(33, u'5'));
  contact.setSipUri(u"sip:zoe@example.org");
  // The cast selects the constructor that takes the interface, not the class's own copy
  // constructor.
  VLMJabberContact copy(static_cast<IContact&>(contact));
  EXPECT_EQ(std::u16string(copy.getName()), u"Zo\u00eb");
  EXPECT_EQ(std::u16string(copy.getSipUri()), u"sip:zoe@example.org");
  EXPECT_EQ(copy.getId(), 12);
}

}  // namespace
}  // namespace Velmora::Jabber
