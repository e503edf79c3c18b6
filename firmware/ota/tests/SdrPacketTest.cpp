// The device protocol's packets: the wire forms of the elements, the packet header and address,
// the payload classes chosen by kind and type, the table-driven payloads, short and hostile input.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ota/SdrPacket.h"

namespace {

using namespace Velmora::Dfu;
using Bytes = std::vector<std::uint8_t>;

// The front of the queue is the first byte on the wire, so the byte lists in the tests read in
// transmission order.
ByteQueue Queue(const Bytes& bytes) { return ByteQueue(bytes.begin(), bytes.end()); }
// Serializing appends to the queue it is handed, so a new one is used for each call and the result
// holds this object's bytes alone.
Bytes Written(const sdr_serializable& object) {
  ByteQueue queue;
  object.serialize(queue);
  return Bytes(queue.begin(), queue.end());
}

// T is deduced from the argument, so Element(true) makes a bool element, but a bare 0xAB would
// deduce int. That is why the integer rows below name their type explicitly.
template <class T>
std::shared_ptr<SDRElement<T>> Element(T value) {
  return std::make_shared<SDRElement<T>>(std::move(value));
}

// The cast succeeds only when the element holds exactly T; a null element or another type gives a
// null pointer. That records a failure and returns a default value, so the caller's comparison
// goes on without dereferencing null. An ASSERT cannot stand here because it needs a function
// returning void. The reference points into the element, so the element must outlive its use.
template <class T>
const T& ValueOf(const SDRElementPtr& element) {
  const auto* typed = dynamic_cast<const SDRElement<T>*>(element.get());
  EXPECT_NE(typed, nullptr);
  static const T none{};
  return typed != nullptr ? typed->value : none;
}

TEST(SdrElementTest, WireFormsAndSizes) {
  struct Row {
    SDRElementPtr element;
    Bytes wire;
  };
  // Numbers go high byte first: -0x0102 ends in 0xFE, 0xFE. Lists and texts start with a two-byte
  // count of items, not of bytes: the two uint16 values count as 2 though four bytes follow, and
  // "abc" counts as 3 with two bytes for each character.
  const std::vector<Row> rows = {
      {Element(true), {0x01}},
      {Element(false), {0x00}},
      {Element<std::uint8_t>(0xAB), {0xAB}},
      {Element<std::int16_t>(-2), {0xFF, 0xFE}},
      {Element<std::uint16_t>(0x0A1E), {0x0A, 0x1E}},
      {Element<std::int32_t>(-1), {0xFF, 0xFF, 0xFF, 0xFF}},
      {Element<std::uint32_t>(0x01020304), {0x01, 0x02, 0x03, 0x04}},
      {Element<std::int64_t>(-0x0102), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFE}},
      {Element<std::uint64_t>(0x0102030405060708ull), {1, 2, 3, 4, 5, 6, 7, 8}},
      {Element(Bytes{0x10, 0x20}), {0x00, 0x02, 0x10, 0x20}},
      {Element(std::vector<std::uint16_t>{0x1234, 0x0001}), {0x00, 0x02, 0x12, 0x34, 0x00, 0x01}},
      {Element(std::string("abc")), {0x00, 0x03, 0x00, 0x61, 0x00, 0x62, 0x00, 0x63}},
      // A character above 0x7F is sign-extended on the wire.
      {Element(std::string("\xE9")), {0x00, 0x01, 0xFF, 0xE9}},
      {Element(std::string()), {0x00, 0x00}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(Written(*rows[i].element), rows[i].wire);
    // size() has to predict the serialized length including the count prefix, so "abc" gives 2 + 3
    // * 2 = 8.
    EXPECT_EQ(rows[i].element->size(), rows[i].wire.size());
  }
  // Each reads back what it wrote, taking exactly its bytes.
  for (int code = SDRElementType_Bool; code <= SDRElementType_Text; ++code) {
    // One element per type code is reused for all rows of its type. Each read must therefore
    // replace the earlier value: text goes from "abc" to one character to nothing, and leftovers
    // would show when it is written again.
    SDRElementPtr fresh = makeElement(code);
    ASSERT_NE(fresh, nullptr);
    for (const auto& row : rows) {
      // The two typeid calls compare the classes of the objects behind the base pointers, which
      // picks the rows this code can read.
      if (typeid(*row.element) != typeid(*fresh)) continue;
      ByteQueue queue = Queue(row.wire);
      // A marker byte behind the data: reading too much would swallow it, and reading too little
      // would leave data in front of it.
      queue.push_back(0x5A);
      ASSERT_EQ(fresh->deserialize(queue), 0);
      EXPECT_EQ(Written(*fresh), row.wire);
      EXPECT_EQ(queue, Queue({0x5A}));
    }
  }
  // 0 and 12 lie outside the codes walked by the loop above, and makeElement answers null for them
  // instead of some default element.
  EXPECT_EQ(makeElement(0), nullptr);
  EXPECT_EQ(makeElement(12), nullptr);
}

// An answer of 0 is success and 1 is failure. The bytes left in the queue matter as much as the
// answer, since whatever is read next starts from them.
TEST(SdrElementTest, ShortReads) {
  struct Row {
    int code;
    Bytes input;
    int answer;
    Bytes left;
  };
  // A number that finds too few bytes leaves them all in place, as the single 0x01 of the UInt16
  // row. Lists and texts check in two steps: the UInt16s row takes its count of 2, needs four
  // bytes, finds three and leaves those three. A text count of 0xFFFF with nothing behind it fails
  // the same way, with only the count consumed.
  const std::vector<Row> rows = {
      {SDRElementType_Bool, {}, 0, {}},  // an empty queue reads nothing and succeeds
      {SDRElementType_UInt8, {}, 0, {}},
      {SDRElementType_UInt16, {0x01}, 1, {0x01}},
      {SDRElementType_Int32, {1, 2, 3}, 1, {1, 2, 3}},
      {SDRElementType_UInt64, {1, 2, 3, 4, 5, 6, 7}, 1, {1, 2, 3, 4, 5, 6, 7}},
      {SDRElementType_Bytes, {0x00}, 1, {0x00}},
      // The count is taken; the bytes it promises are not there.
      {SDRElementType_Bytes, {0x00, 0x03, 0xAA, 0xBB}, 1, {0xAA, 0xBB}},
      {SDRElementType_UInt16s, {0x00, 0x02, 0x00, 0x01, 0x00}, 1, {0x00, 0x01, 0x00}},
      {SDRElementType_Text, {0x00, 0x02, 0x00, 0x61}, 1, {0x00, 0x61}},
      {SDRElementType_Text, {0xFF, 0xFF}, 1, {}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    SDRElementPtr element = makeElement(rows[i].code);
    ByteQueue queue = Queue(rows[i].input);
    EXPECT_EQ(element->deserialize(queue), rows[i].answer);
    EXPECT_EQ(queue, Queue(rows[i].left));
  }
  // A list that fails is emptied; a text keeps what it held.
  auto list = Element(Bytes{1, 2, 3});
  // The count promises five bytes and one follows, so the read fails after the count and the three
  // old values are gone.
  ByteQueue shortList = Queue({0x00, 0x05, 0x01});
  EXPECT_EQ(list->deserialize(shortList), 1);
  EXPECT_TRUE(list->value.empty());
  auto text = Element(std::string("keep"));
  // Five characters would need ten bytes and only two are present. The text is replaced only by a
  // read that succeeds.
  ByteQueue shortText = Queue({0x00, 0x05, 0x00, 0x61});
  EXPECT_EQ(text->deserialize(shortText), 1);
  EXPECT_EQ(text->value, "keep");
  // Of each text unit only the low byte is the character.
  ByteQueue units = Queue({0x00, 0x02, 0x12, 0x41, 0xFF, 0xE9});
  // The units 0x1241 and 0xFFE9 become 0x41 and 0xE9. Dropping the high byte also undoes the sign
  // extension used in writing, so characters above 0x7F survive a round trip. The earlier failure
  // does not stop the same element from being read again.
  ASSERT_EQ(text->deserialize(units), 0);
  EXPECT_EQ(text->value, "A\xE9");
}

// No kind is set at first, and the leading 0x1 nibble shows that a new packet writes itself as
// kind 1. The count 0x006 is four address bytes plus two payload bytes; the two header bytes are
// not counted, which is why size() is 8.
TEST(SdrPacketTest, WritesTheHeaderAddressAndType) {
  SDRPacket packet;
  auto address = std::make_shared<SDRType1Address>();
  address->setBytes({0x12, 0x30, 0x00, 0x00});
  packet.setAddress(address);
  // The type shares the last address byte: it goes into the low four bits, so the final 0x00 of
  // the address is written as 0x03.
  packet.setType(3);
  auto payload = std::make_shared<SettingSuccessPayload>();
  // A new payload already owns its message id as a uint16 in element 0, which the cast relies on.
  // Setting the value does not add the elements that the id's table row lists; the expected bytes
  // end after the id.
  std::dynamic_pointer_cast<SDRElement<std::uint16_t>>(payload->element(0))->value = 0x0A1E;
  packet.setPayload(payload);
  EXPECT_EQ(Written(packet), (Bytes{0x10, 0x06, 0x12, 0x30, 0x00, 0x03, 0x0A, 0x1E}));
  EXPECT_EQ(packet.size(), 8u);

  // Only the low 12 bits of the count are written.
  auto big = std::make_shared<HarloPayload>();
  // The element writes a two-byte count and 0x1200 data bytes, 0x1202 in all, which together with
  // the address is more than 12 bits can express.
  big->addElement(Element(Bytes(0x1200, 0x77)));
  packet.setPayload(big);
  packet.setKind(3);
  const Bytes wire = Written(packet);
  // The whole payload is still written although the header count cannot hold its length. Checking
  // the size first also protects the indexing below.
  ASSERT_EQ(wire.size(), 2u + 4 + 2 + 0x1200);
  // 0x1206 loses its bit 12 and becomes 0x206: the 2 sits beside the kind in the first byte and
  // 0x06 fills the second.
  EXPECT_EQ(wire[0], 0x32);  // n = 4 + 0x1202 = 0x1206: kind 3 and bits 11-8
  EXPECT_EQ(wire[1], 0x06);
}

TEST(SdrPacketTest, EveryPayloadKindRoundTrips) {
  struct Row {
    std::uint8_t kind;
    std::uint8_t type;
    Bytes payload;             // the payload's bytes on the wire
    // A reference is enough here because type_info objects live until the program ends.
    const std::type_info& payloadClass;
    // The message id counts as an element where the payload has one: id 0x0051 with its single
    // uint8 gives 2, and id 0x0806 with two int64 values gives 3.
    std::size_t elements;
  };
  // For kinds 1 and 2 the type chooses the payload class, and the id in the first two payload
  // bytes then chooses the elements. Types 4 and 7 share one class, while 0, 1 and 15 give the
  // plain payload without elements. The payload bytes must fit the layout of their id, or the
  // element count and the rewritten bytes would differ.
  const std::vector<Row> rows = {
      {1, 0, {}, typeid(HarloPayload), 0},
      {1, 1, {}, typeid(HarloPayload), 0},
      {1, 2, {0x0E, 0x22}, typeid(SettingFromHostPayload), 1},
      {1, 3, {0x00, 0x51, 0x07}, typeid(SettingSuccessPayload), 2},
      {1, 4, {0x08, 0x06, 1, 2, 3, 4, 5, 6, 7, 8, 8, 7, 6, 5, 4, 3, 2, 1}, typeid(ExceptionPayload), 3},
      {1, 5, {0x04, 0x0B}, typeid(CommandFromHostPayload), 1},
      {1, 6, {0x0F, 0x1A, 0x01, 0x02}, typeid(CommandSuccessPayload), 3},
      {1, 7, {0xFF, 0x91, 0x00, 0x01, 0xEE}, typeid(ExceptionPayload), 2},
      {1, 8, {0x05, 0x06}, typeid(DeviceProtocolPayload), 2},
      {1, 9, {0, 1, 0, 2, 0, 0, 0, 1, 0, 3, 0, 1, 9}, typeid(MetadataPayload), 4},
      {1, 10, {0x0A, 0x07, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03}, typeid(EventPayload), 4},
      {1, 15, {}, typeid(HarloPayload), 0},
      {2, 6, {0x00, 0x01}, typeid(CommandSuccessPayload), 1},
      // Kind 3 carries a file-transfer message whatever its type.
      {3, 6, {0x40, 0x09, 0, 0, 0, 1, 0, 0, 0x10, 0, 0, 2}, typeid(FileTransferPayload), 4},
      {3, 0, {0x80, 0x05, 0, 0, 0, 1, 0, 0, 0, 2}, typeid(FileTransferPayload), 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("kind " + std::to_string(row.kind) + " type " + std::to_string(row.type));
    Bytes wire;
    // Kind 2 has a two-byte address part whose second byte is the type; the other kinds used here
    // have four bytes.
    const std::size_t addressBytes = row.kind == 2 ? 2 : 4;
    const std::size_t n = addressBytes + row.payload.size();
    // The kind fills the high four bits and the count's bits 11-8 the low four. Kind 1 with two
    // payload bytes has n = 6 and starts 0x10, 0x06.
    wire.push_back(static_cast<std::uint8_t>((row.kind << 4) | (n >> 8)));
    wire.push_back(static_cast<std::uint8_t>(n));
    if (row.kind == 2) {
      wire.insert(wire.end(), {0x00, row.type});
    } else {
      // Type and address share this byte: type 10 makes it 0x3A. Type 15 is the largest that
      // leaves the address bits alone.
      wire.insert(wire.end(), {0x21, 0x00, 0x00, static_cast<std::uint8_t>(0x30 | row.type)});
    }
    wire.insert(wire.end(), row.payload.begin(), row.payload.end());

    SDRPacket packet;
    ByteQueue queue = Queue(wire);
    ASSERT_EQ(packet.deserialize(queue), 0);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(packet.kind(), row.kind);
    EXPECT_EQ(packet.type(), row.type);
    // The payload is dereferenced in the lines that follow, so a missing one has to end the test
    // here.
    ASSERT_NE(packet.payload(), nullptr);
    // Dereferencing inside typeid yields the class of the actual object, so a payload of a base or
    // sibling class does not pass.
    EXPECT_EQ(typeid(*packet.payload()), row.payloadClass);
    EXPECT_EQ(packet.payload()->elementCount(), row.elements);
    if (row.kind != 2) {
      // Reading splits the shared byte again: the address keeps 0x30 with its low four bits
      // cleared, and the type is held separately.
      EXPECT_EQ(packet.address()->bytes(), (Bytes{0x21, 0x00, 0x00, 0x30}));
    }
    // Writing joins address and type again and works out the count from the elements, so equality
    // covers the header as well as the payload.
    EXPECT_EQ(Written(packet), wire);
    EXPECT_EQ(packet.size(), wire.size());
  }
}

TEST(SdrPacketTest, ReadingEdgeCases) {
  // Kind 1 with one address byte: the address reads nothing, the type comes from that byte.
  {
    SDRPacket packet;
    // The header count of 5 does not match the single byte that follows, yet the read succeeds.
    // The address stays at its four zero bytes.
    ByteQueue queue = Queue({0x10, 0x05, 0x00});
    EXPECT_EQ(packet.deserialize(queue), 0);
    EXPECT_EQ(packet.kind(), 1);
    EXPECT_EQ(packet.address()->bytes(), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(packet.type(), 0);
    ASSERT_NE(packet.payload(), nullptr);
    EXPECT_EQ(typeid(*packet.payload()), typeid(HarloPayload));
  }
  // Refusals leave the payload as it was.
  struct Refusal {
    Bytes input;
    const char* why;
  };
  // The last row has the three bytes that the length check asks for and fails later, because a
  // kind 2 address part needs two. Kind 1 with the same length was accepted above.
  for (const Refusal& row : std::vector<Refusal>{{{}, "empty"},
                                                 {{0x10, 0x00}, "fewer than 3 bytes"},
                                                 {{0x40, 0x00, 0x00}, "kind 4"},
                                                 {{0x00, 0x00, 0x00}, "kind 0"},
                                                 {{0x20, 0x00, 0x00}, "kind 2 without a type byte"}}) {
    SCOPED_TRACE(row.why);
    // A new packet for each row starts without a payload, so a null payload afterwards shows that
    // the refused read installed none.
    SDRPacket packet;
    ByteQueue queue = Queue(row.input);
    EXPECT_EQ(packet.deserialize(queue), 1);
    EXPECT_EQ(packet.payload(), nullptr);
  }
  // The write-error acknowledgement: element 2 is the offset.
  {
    SDRPacket packet;
    // The count 0x010 is four address bytes plus twelve payload bytes. Id 0x4009 is laid out as
    // uint32, uint32, uint16, which with the id makes elements 0 to 3.
    ByteQueue queue = Queue({0x30, 0x10, 0x21, 0x00, 0x00, 0x06, 0x40, 0x09, 0, 0, 0, 7, 0, 0, 0x10, 0, 0, 2});
    ASSERT_EQ(packet.deserialize(queue), 0);
    EXPECT_EQ(elementAsU16(packet.element(0)), 0x4009);
    EXPECT_EQ(elementAsU32(packet.element(1)), 7u);
    EXPECT_EQ(elementAsU32(packet.element(2)), 0x1000u);
    EXPECT_EQ(elementAsU16(packet.element(3)), 2);
    EXPECT_EQ(elementAsU16(packet.element(2)), 0) << "an element of another type reads as 0";
    // An index past the last element gives null, so a caller can probe for an element without
    // asking for the count first.
    EXPECT_EQ(packet.element(4), nullptr);
  }
  // An id without a row keeps only its id; what follows stays in the queue.
  {
    SDRPacket packet;
    // 0x1234 is not in the file-transfer table, so no elements are created to consume 0xAA and
    // 0xBB. The packet still reads successfully, and a caller has to expect bytes left in the
    // queue.
    ByteQueue queue = Queue({0x30, 0x06, 0x21, 0x00, 0x00, 0x00, 0x12, 0x34, 0xAA, 0xBB});
    ASSERT_EQ(packet.deserialize(queue), 0);
    EXPECT_EQ(packet.payload()->elementCount(), 1u);
    EXPECT_EQ(queue, Queue({0xAA, 0xBB}));
  }
  // Short element data does not fail the packet: the short element keeps zero and takes nothing,
  // the next one is still read.
  {
    SDRPacket packet;
    // After the 7 only 0x00, 0x05 remain. The second uint32 needs four bytes and takes none, then
    // the uint16 reads those two as 5. A successful packet read therefore does not prove that each
    // element was filled. The header count of 8 does not limit reading either: all eight payload
    // bytes are consumed beyond the four of the address.
    ByteQueue queue = Queue({0x30, 0x08, 0x21, 0x00, 0x00, 0x00, 0x40, 0x09, 0, 0, 0, 7, 0, 5});
    ASSERT_EQ(packet.deserialize(queue), 0);
    EXPECT_EQ(elementAsU32(packet.element(1)), 7u);
    EXPECT_EQ(elementAsU32(packet.element(2)), 0u);
    EXPECT_EQ(elementAsU16(packet.element(3)), 5);
    EXPECT_TRUE(queue.empty());
  }
}

TEST(SdrPacketTest, CountedListsOfSettingsAndEvents) {
  // Count 0: the id and the count only.
  SDRPacket empty;
  // The table row of 0x0E22 is uint16, uint8, uint8, text, text. The uint16 is a repeat count for
  // the four elements behind it, so a count of 0 leaves just the id and the count.
  ByteQueue none = Queue({0x10, 0x06, 0x21, 0x00, 0x00, 0x03, 0x0E, 0x22, 0x00, 0x00});
  ASSERT_EQ(empty.deserialize(none), 0);
  EXPECT_EQ(empty.payload()->elementCount(), 2u);

  // Two groups of (uint8, uint8, text, text) in an event.
  const Bytes groups = {0x00, 0x02, 1, 2, 0x00, 0x01, 0x00, 0x61, 0x00, 0x00,
                        3, 4, 0x00, 0x00, 0x00, 0x02, 0x00, 0x62, 0x00, 0x63};
  // The header count is left at 0 and the packet is still read in full. The last address byte 0x0A
  // selects type 10, an event.
  Bytes wire = {0x10, 0x00, 0x21, 0x00, 0x00, 0x0A, 0x0E, 0x22};
  wire.insert(wire.end(), groups.begin(), groups.end());
  SDRPacket event;
  ByteQueue queue = Queue(wire);
  ASSERT_EQ(event.deserialize(queue), 0);
  // Id, count and two groups of four make 10 elements. Group g, counted from 0, starts at index 2
  // + 4 * g, so element 4 is the first group's first text and element 7 the second group's second
  // uint8.
  ASSERT_EQ(event.payload()->elementCount(), 10u);
  EXPECT_EQ(ValueOf<std::uint8_t>(event.element(2)), 1);
  EXPECT_EQ(ValueOf<std::string>(event.element(4)), "a");
  EXPECT_EQ(ValueOf<std::uint8_t>(event.element(7)), 4);
  EXPECT_EQ(ValueOf<std::string>(event.element(9)), "bc");
  EXPECT_TRUE(queue.empty());

  // A count far beyond the bytes that follow builds no more groups than those bytes can hold.
  SDRPacket hostile;
  // The count claims 65535 groups but seven bytes follow. A group takes at least 1 + 1 + 2 + 2 = 6
  // bytes, two empty texts included, so one group fits and the 9 is left over. This keeps a small
  // packet from causing a huge number of elements to be created.
  ByteQueue lying = Queue({0x10, 0x00, 0x21, 0x00, 0x00, 0x03, 0x0E, 0x22, 0xFF, 0xFF, 1, 2, 0, 0, 0, 0, 9});
  ASSERT_EQ(hostile.deserialize(lying), 0);
  EXPECT_EQ(hostile.payload()->elementCount(), 2u + 4);
  EXPECT_EQ(lying, Queue({9}));
}

TEST(SdrPacketTest, LayoutTables) {
  struct Table {
    const ElementLayout* rows;
    std::size_t count;
  };
  for (const Table& table : {Table{FileTransferLayouts, std::size(FileTransferLayouts)},
                             Table{ExceptionLayouts, std::size(ExceptionLayouts)},
                             Table{CommandSuccessLayouts, std::size(CommandSuccessLayouts)},
                             Table{SettingSuccessLayouts, std::size(SettingSuccessLayouts)},
                             Table{EventLayouts, std::size(EventLayouts)}}) {
    for (std::size_t i = 0; i < table.count; ++i) {
      // The limit is checked before the inner loop, so a row with an excessive count ends the test
      // before its type codes are read.
      ASSERT_LE(table.rows[i].count, 20);
      for (std::size_t k = 0; k < table.rows[i].count; ++k) {
        // A code in a table row that makeElement does not know would have no element to stand for
        // it.
        EXPECT_NE(makeElement(table.rows[i].types[k]), nullptr) << "row " << i;
      }
    }
  }
  // The first row of an id wins: the event 0x0A0F has an empty row before one with bytes.
  EXPECT_TRUE(findElementLayout(0x0A0F, EventLayouts, std::size(EventLayouts)).empty());
  // This id has two rows, uint8 and later bool. Both hold one element, so the size cannot tell
  // them apart and the cast below decides which row was used.
  EXPECT_EQ(findElementLayout(0x0F18, SettingSuccessLayouts, std::size(SettingSuccessLayouts)).size(), 1u);
  EXPECT_NE(dynamic_cast<SDRElement<std::uint8_t>*>(
                findElementLayout(0x0F18, SettingSuccessLayouts, std::size(SettingSuccessLayouts))[0].get()),
            nullptr);
  const auto wide = findElementLayout(0x0F11, EventLayouts, std::size(EventLayouts));
  // The longest row in the tables, one short of the limit of 20.
  EXPECT_EQ(wide.size(), 19u);
  // An unknown id and an id with an empty row both give an empty list, so the result does not tell
  // a caller which of the two it was.
  EXPECT_TRUE(findElementLayout(0x7777, FileTransferLayouts, std::size(FileTransferLayouts)).empty());
  // The lookup returns only the elements behind the id; the id itself is not among them, unlike in
  // a payload's elementCount().
  EXPECT_EQ(findElementLayout(0x8006, FileTransferLayouts, std::size(FileTransferLayouts)).size(), 2u);
}

// Every row of the five tables, in order, against the protocol's own list of them: the message id
// and its element kinds by name ("-": none).
TEST(SdrPacketTest, EveryRowOfTheLayoutTables) {
  // These names are the vocabulary of the expected lists below; a word that is missing here ends
  // the test.
  const std::map<std::string, std::uint8_t> kinds = {
      {"bool", SDRElementType_Bool},     {"uint8", SDRElementType_UInt8},   {"int16", SDRElementType_Int16},
      {"uint16", SDRElementType_UInt16}, {"int32", SDRElementType_Int32},   {"uint32", SDRElementType_UInt32},
      {"int64", SDRElementType_Int64},   {"uint64", SDRElementType_UInt64}, {"bytes", SDRElementType_Bytes},
      {"uint16s", SDRElementType_UInt16s}, {"text", SDRElementType_Text}};
  struct Table {
    const char* name;
    const ElementLayout* rows;
    std::size_t count;
    const char* expected;
  };
  // Order and repeated ids are part of the expectation, because the first row of an id wins. In
  // SettingSuccessLayouts 0x0F16 is uint8 before it is text, and swapping the two would change how
  // that message is read. A row added to a table needs its entry at the same position here.
  const Table tables[] = {
    {"FileTransferLayouts", &FileTransferLayouts[0], std::size(FileTransferLayouts),
     "0x4000 uint16; 0x4001 uint16; 0x4002 uint16; 0x4003 uint16; 0x4004 uint16; 0x4005 uint32 uint16; "
     "0x4006 uint32 uint32 uint16; 0x4009 uint32 uint32 uint16; 0x8000 uint32; 0x8001 uint32; 0x8002 uint32; "
     "0x8003 uint32; 0x8004 uint32; 0x8005 uint32 uint32; 0x8006 uint32 uint32; 0x8007 uint32 uint32; "
     "0x800A uint32; 0x800B uint32; 0x800C uint32"},
    {"ExceptionLayouts", &ExceptionLayouts[0], std::size(ExceptionLayouts),
     "0x0100 -; 0x0A1E -; 0x0A20 -; 0x0F12 -; 0xFF90 uint16s; 0xFF91 bytes; 0xFF92 bytes; 0x0010 -; 0x0012 -; "
     "0x0014 uint16; 0x0016 uint8; 0x0018 uint16; 0x001A -; 0x001C -; 0x0A38 -; 0x0806 int64 int64; "
     "0x0808 int64"},
    {"CommandSuccessLayouts", &CommandSuccessLayouts[0], std::size(CommandSuccessLayouts),
     "0x0001 -; 0x0050 -; 0x0051 -; 0x0052 -; 0x0053 -; 0x0054 -; 0x0055 -; 0x0056 -; 0x0057 -; 0x0060 -; "
     "0x0061 -; 0x0100 -; 0x0101 -; 0x0102 -; 0x0103 -; 0x0104 -; 0x0105 -; 0x1000 -; 0x1002 -; 0x1004 -; "
     "0x1007 -; 0x100A -; 0x100C -; 0x100E bool; 0x1010 bytes; 0x1018 -; 0x0204 -; 0x0208 -; 0x020C -; "
     "0x0210 -; 0x0216 -; 0x0400 -; 0x0401 -; 0x0403 -; 0x0404 -; 0x0405 -; 0x0407 -; 0x0408 -; 0x0800 -; "
     "0x0301 bytes; 0x0803 bytes; 0x0804 -; 0x0808 -; 0x0A08 -; 0x0A0C -; 0x0A12 -; 0x0A16 -; 0x0A1E -; "
     "0x0A24 -; 0x0A20 -; 0x0A2E -; 0x0A32 -; 0x0A3A -; 0x0E04 -; 0x0E06 -; 0x0E08 -; 0x0E0C -; 0x0E0E -; "
     "0x0E1A -; 0x0E1C -; 0x0F02 -; 0x0F15 -; 0x0F3C -; 0x0F17 -; 0x0F16 -; 0x0F3B -; 0x0F04 -; 0x0F18 -; "
     "0x0F1B -; 0x0F19 -; 0x0F06 -; 0x0F1D -; 0x0F21 -; 0x0F1F -; 0x0F08 -; 0x0F1A uint8 uint8; 0x0F1C bool; "
     "0x0F1E bool; 0x0F20 bool; 0x0F22 bool; 0x0F24 bool; 0x0F26 bool; 0x0F28 uint8; 0x0F2A uint8; "
     "0x0F2C bool; 0x0F2E -; 0x0F0A -; 0x0F0C -; 0x0F3A -; 0x0F0E -; 0x0F10 -; 0x0F30 -; 0x0F32 -; 0x0F34 -; "
     "0x0F42 -; 0x0F44 -; 0x0F12 -; 0x0F16 -; 0x1100 -; 0x1102 -; 0x1104 -; 0xFF00 -; 0xFF0A -; 0x0E0A -; "
     "0x0A07 -; 0x0A09 -; 0x0A0B -; 0x0A0F -; 0x0F01 -; 0x0F03 -; 0x0F07 -; 0x0F09 -; 0x0F0D -; 0x0F0F -; "
     "0x0A01 -; 0x0A03 -; 0x0E09 -; 0x0218 -; 0x021B -; 0x040A -; 0x040B -; 0x040C -; 0x0409 -; 0x0F13 -; "
     "0x0A13 -; 0x0A15 -; 0x0A17 -; 0x0A19 -; 0x0410 -; 0x0F50 -; 0x0F51 -; 0x0F52 -; 0x0F53 -; 0x0F54 -; "
     "0x0F55 -; 0x040D -; 0x040E -; 0x040F -; 0x0E03 -; 0x0E05 -; 0x0411 -; 0x0A1D -; 0x0A21 -; 0x0A23 -; "
     "0x0418 -; 0x0417 -; 0x0419 -; 0x041B -; 0x0412 -; 0x041A -; 0x041C -; 0x040B -; 0x0423 -; 0x0420 -; "
     "0x041D -; 0x080A -; 0x080B -; 0x041E -; 0x0421 -; 0x041F -; 0x0F45 -; 0x0422 -; 0x1241 -; 0x0A51 -; "
     "0x0424 -; 0x0425 -; 0x0413 -"},
    {"SettingSuccessLayouts", &SettingSuccessLayouts[0], std::size(SettingSuccessLayouts),
     "0x0050 bool; 0x0051 uint8; 0x0052 int16; 0x0053 int32; 0x0054 int64; 0x0055 text; 0x0056 uint16s; "
     "0x0057 bytes; 0x0060 bool bool; 0x0061 text text; 0x0100 -; 0x1001 uint16s; 0x1003 uint16s; "
     "0x1005 uint16s; 0x1006 uint16 bytes; 0x1009 bytes; 0x0202 bool; 0x0206 bool; 0x020A bool; 0x020E bool; "
     "0x0212 bool; 0x0214 bool; 0x0401 uint8; 0x0403 uint8; 0x0402 uint8; 0x0405 uint8; 0x0406 uint8; "
     "0x0408 bool; 0x0407 bool; 0x0800 uint8 uint8 uint8; 0x0804 uint8; "
     "0x0806 uint8 bool bool bool bool bool bool uint8 uint8 int16; 0x0808 bool; 0x0815 uint8; 0x0A00 text; "
     "0x0A18 text; 0x0A02 uint16; 0x0A04 uint16 uint16; 0x0A0A bool; 0x0A0E bool; 0x0A10 text; 0x0A14 text; "
     "0x0A1A uint8 uint8 bool uint16 bool; 0x0A1E bytes; 0x0A22 uint16; 0x0A30 bool; 0x0A26 bool; "
     "0x0A34 bool; 0x0A36 text; 0x0A38 bytes; 0x0E02 uint8 text; 0x0E1A uint16; 0x0E1B uint16s; "
     "0x0E1C uint16 uint16 uint16 uint16; 0x0E1E uint8 uint8 uint8 uint8; "
     "0x0E22 uint16 uint8 uint8 text text; 0x0F00 bytes; 0x0F02 bytes; 0x0F15 uint8; 0x0F3C bool; "
     "0x0F17 uint8; 0x0F16 uint8; 0x0F3B bool; 0x0F04 bytes; 0x0F18 uint8; 0x0F1B uint8; 0x0F19 uint8; "
     "0x0F06 bytes; 0x0F1F uint8; 0x0F21 uint8; 0x0F1D uint8; 0x0F08 uint8; 0x0F1A -; 0x0F1C -; 0x0F1E bool; "
     "0x0F20 -; 0x0F22 -; 0x0F24 -; 0x0F26 -; 0x0F28 -; 0x0F2A -; 0x0F2C -; 0x0F2E uint8; 0x0F0A bool; "
     "0x0F0C bool; 0x0F3A uint8; 0x0A11 uint16; 0x0F0E uint8; 0x0F10 uint8; 0x0F40 uint16s; 0x0F42 uint16s; "
     "0x0F12 uint16s; 0x0F16 text; 0x0F18 bool; 0x1100 uint16; 0x1102 uint16 bytes; "
     "0x1104 uint16 uint16 uint8 bytes; 0x1106 uint16s; 0xFF0A uint16 uint16 uint16; 0xFF10 uint16 bytes; "
     "0x0C00 bytes bytes uint8; 0x0E20 uint16s; 0x0A07 uint16 uint16 uint32; 0x0A09 uint16 uint16 uint32; "
     "0x0A0B uint16 uint16 uint32; 0x0A0F bytes; 0x0F01 bool; 0x0F03 int16 uint16; 0x0F07 bool; "
     "0x0F09 uint32; 0x0F0D bool; 0x0F0F uint16; 0x0F14 uint16s; 0x0A01 bytes; 0x0A03 bytes; 0x0E09 bool; "
     "0x021A bool; 0x021B uint8; 0x040A uint8 uint8; 0x040B uint8; 0x040C uint8; 0x0409 uint8; "
     "0x0C04 bytes bytes; 0x0E24 uint16; 0x0814 uint8 uint16; 0x0A1F uint8 uint16 uint16; 0x0A13 uint16; "
     "0x0A15 bytes; 0x0A17 bytes; 0x0A19 bytes; 0x0818 bool; 0x0410 uint8; 0x0F50 -; 0x0F51 -; 0x0F52 uint16; "
     "0x0F53 uint16; 0x0F54 bool; 0x0F55 bool; 0x040D bool; 0x040E bool; 0x040F uint8; 0x0E03 bool; "
     "0x0E05 bool; 0x0411 bool; 0x0A1D uint16 uint16 uint16 uint16; 0x0A21 bool; 0x0A23 uint16 uint16; "
     "0x1202 bytes; 0x0A27 uint8 uint16 uint16; 0x0418 uint8; 0x0417 bool; 0x0419 bool; 0x041B bool; "
     "0x0412 uint8; 0x041A uint8; 0x041C uint8; 0x040B uint8; 0x0423 bool; 0x0420 uint8; 0x041D bool; "
     "0x080A uint8; 0x080B bool; 0x041E bool; 0x0421 bool; 0x041F bool; 0x0F45 uint8; 0x0422 bool; "
     "0x0A51 uint8; 0x0424 bool; 0x0425 bool; 0x0413 bool"},
    {"EventLayouts", &EventLayouts[0], std::size(EventLayouts),
     "0x0004 int64 bytes; 0x0050 bool; 0x0051 uint8; 0x0052 int16; 0x0053 int32; 0x0054 int64; 0x0055 text; "
     "0x0056 uint16s; 0x0057 bytes; 0x0060 bool bool; 0x0061 text text; 0x1000 bool; 0x1007 bool; "
     "0x1008 int16; 0x100A bool; 0x100B int16; 0x100D bytes; 0x100F bool; 0x0200 bool; 0x0204 bool; "
     "0x0208 bool; 0x020C bool; 0x0210 bool; 0x0216 bool; 0x0400 uint8; 0x0401 uint8; 0x0403 uint8; "
     "0x0404 uint8; 0x0405 uint8; 0x0407 bool; 0x0408 bool; "
     "0x0800 uint8 bool bool bool bool bool bool uint8 uint8 int16; 0x0301 bytes; 0x0802 uint8; 0x0803 bytes; "
     "0x0804 uint8; 0x0806 uint8 uint8 uint8; 0x0808 bool uint8; 0x0815 uint8; 0x0816 uint8; 0x0A08 bool; "
     "0x0A0C bool; 0x0A12 text; 0x0A16 text; 0x0A1C uint8 uint8 bool uint16 bool; 0x0A1E bytes; 0x0A24 bool; "
     "0x0A20 uint16; 0x0A2E bool; 0x0A28 uint8; 0x0A32 bool; 0x0A3A -; 0x0C00 uint8; 0x0C02 uint8; "
     "0x0E00 uint8 text; 0x0E1A int16; 0x0E1E uint8 uint8 uint8 uint8; 0x0E22 uint16 uint8 uint8 text text; "
     "0x0F02 uint8 uint8; 0x0F04 uint8 uint8; 0x0F06 uint8 uint8; 0x0F08 uint8; 0x0F2E uint8; 0x0F0A bool; "
     "0x0F0C bool; 0x0F0E uint8; 0x0F10 uint8; 0x0F30 int16 int16 int16 int16 int16; 0x0F32 int16 uint16s; "
     "0x0F34 bool; 0x0F12 uint16s; 0x1100 uint16; 0x1102 uint16 bytes; 0x1104 uint16 uint16 uint8 bytes; "
     "0xFF0A uint16 uint16 uint16; 0xFF1A uint16 bytes; 0x0A0F -; 0x0A07 uint16 uint16 uint32; "
     "0x0A09 uint16 uint16 uint32; 0x0A0F bytes; 0x0F05 int16 uint16 uint16 uint32 int16 int16; "
     "0x0F0B uint32 uint32 int16 int16 int16; "
     "0x0F11 uint16 uint16 uint16 uint16 int16 int16 int16 int16 int16 int16 int16 int16 int16 int16 int16 int16 int16 int16 int16; "
     "0x0F3C bool; 0x0F3B bool; 0x0E09 bool; 0x0F3A uint8; 0x0218 bool; 0x021B uint8; 0x040A uint8 uint8; "
     "0x040B uint8; 0x040C uint8; 0x0409 uint8; 0x0410 uint8; 0x0F50 uint8 uint16 int16 uint16 bytes; "
     "0x0F51 uint8 uint16 int16 uint16 bytes; 0x0F52 uint16; 0x0F53 uint16; 0x0F54 bool; 0x0F55 bool; "
     "0x0E03 bool; 0x0E05 bool; 0x0411 bool"},
  };
  for (const Table& table : tables) {
    SCOPED_TRACE(table.name);
    std::vector<std::string> rows;
    std::stringstream text(table.expected);
    // Splitting at the semicolons leaves a space in front of later rows; the word-by-word reading
    // below skips it.
    for (std::string row; std::getline(text, row, ';');) rows.push_back(row);
    // Equal lengths make it valid to index both lists with i. A mismatch ends the whole test, so
    // the tables after it are not compared in that run.
    ASSERT_EQ(table.count, rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::istringstream words(rows[i]);
      std::string id;
      words >> id;
      std::vector<std::uint8_t> expected;
      // "0x4005 uint32 uint16" gives the id 0x4005 and two expected codes, while a row with "-"
      // leaves the list empty.
      for (std::string word; words >> word;) {
        if (word == "-") continue;
        // Checked before the lookup because at() throws on an unknown name; this way the failure
        // shows the word.
        ASSERT_EQ(kinds.count(word), 1u) << word;
        expected.push_back(kinds.at(word));
      }
      const ElementLayout& row = table.rows[i];
      // Base 16 accepts the 0x prefix, so the id text needs no trimming.
      EXPECT_EQ(row.id, std::stoul(id, nullptr, 16)) << "row " << i;
      ASSERT_LE(row.count, 20) << "row " << i;
      // Only the first count entries of the row are compared; anything stored behind them does not
      // matter. The limit check above has to come first because count sets the end of the range
      // that is read.
      EXPECT_EQ(std::vector<std::uint8_t>(row.types, row.types + row.count), expected) << "row " << i << " " << id;
    }
  }
}

TEST(SdrAddressTest, RoutesMatchAsPrefixes) {
  // setBytes takes lists of other lengths than four for this address class; the three-byte route
  // and the nine-byte text below depend on that.
  auto address = [](Bytes bytes) {
    auto made = std::make_shared<SDRType1Address>();
    made->setBytes(bytes);
    return made;
  };
  struct Row {
    Bytes mine;
    Bytes theirs;
    bool matches;
  };
  // Zero half-bytes at the end of mine are open and accept whatever theirs holds, so 0x10 matches
  // 0x1F and all zeros match any address of the same length. The half-bytes before them must
  // agree. Matching has a direction, as mine is the route and theirs the address tested against
  // it, and different lengths do not match even when the shared bytes agree.
  const std::vector<Row> rows = {
      {{0x12, 0x00, 0x00, 0x00}, {0x12, 0x34, 0x00, 0x00}, true},
      {{0x12, 0x30, 0x00, 0x00}, {0x13, 0x30, 0x00, 0x00}, false},
      {{0x00, 0x00, 0x00, 0x00}, {0x9A, 0xBC, 0xDE, 0xF0}, true},
      {{0x10, 0x00, 0x00, 0x00}, {0x1F, 0x00, 0x00, 0x00}, true},
      {{0x12, 0x34, 0x00, 0x00}, {0x12, 0x35, 0x00, 0x00}, false},
      {{0x12, 0x34, 0x00, 0x00}, {0x12, 0x34, 0x00}, false},
      {{0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}, true},
  };
  for (const auto& row : rows) EXPECT_EQ(address(row.mine)->matches(*address(row.theirs)), row.matches);
  SDRType2Address bare;
  // The two address classes do not match in either direction, not even when the route is all
  // zeros.
  EXPECT_FALSE(address({0, 0, 0, 0})->matches(bare));
  EXPECT_TRUE(bare.matches(SDRType2Address()));
  EXPECT_FALSE(bare.matches(*address({0, 0, 0, 0})));

  auto original = address({0x12, 0x30, 0x00, 0x00});
  auto copy = original->clone();
  // Equality is stricter than matching: a difference in the last byte is enough to fail, and so is
  // another address class.
  EXPECT_TRUE(copy->equals(*original));
  EXPECT_FALSE(copy->equals(bare));
  EXPECT_FALSE(copy->equals(*address({0x12, 0x30, 0x00, 0x01})));
  // The bytes given to this address class are not kept, so it still has none when its hash is
  // taken below.
  bare.setBytes({1, 2});
  EXPECT_TRUE(bare.bytes().empty());
  // Adler-32: "Wikipedia" gives 0x11E60398; an address without bytes hashes to 1.
  auto text = address({'W', 'i', 'k', 'i', 'p', 'e', 'd', 'i', 'a'});
  // Adler-32 keeps two sums. The low half starts at 1 and adds the nine characters, 1 + 919 = 920
  // = 0x0398; the high half adds up the running low sums to 0x11E6. Without bytes only the
  // starting 1 remains.
  EXPECT_EQ(text->hashCode(), 0x11E60398u);
  EXPECT_EQ(bare.hashCode(), 1u);
}

}  // namespace
