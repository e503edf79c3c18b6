/*
 * Converts SDR packets between objects and a queue of bytes. A packet is a two-byte header, an
 * address whose last byte also carries the payload type in its low nibble, and a payload built
 * from typed elements. Reading consumes the queue from the front: the header's kind picks the
 * address class, then kind and type pick the payload class, and some payloads use their first
 * element as an id to look up the rest in a layout table. Since each step starts where the
 * previous one stopped, the order of reads is the wire format. Writing walks the same parts in the
 * same order and takes its length field from their size() methods.
 */
#include "ota/SdrPacket.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <type_traits>

#include "foundation/Log.h"

namespace Velmora::Dfu {

namespace {

// Writes the most significant byte first: the uint16 0x1234 goes out as 12 34. A negative value
// goes out as its two's complement bytes, so the int16 -2 becomes FF FE.
template <class T>
void PutNumber(ByteQueue& queue, T value) {
  using U = std::make_unsigned_t<T>;
  const auto bits = static_cast<U>(value);
  // The counter is signed because the loop ends by stepping from 0 to -8; an unsigned one would
  // wrap and never fall below zero.
  for (int shift = static_cast<int>(sizeof(T) * 8) - 8; shift >= 0; shift -= 8) {
    queue.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
}

// Takes sizeof(T) bytes; the caller has checked that they are there.
template <class T>
T TakeNumber(ByteQueue& queue) {
  using U = std::make_unsigned_t<T>;
  U bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Earlier bytes move up as each new one arrives: 12 then 34 gives 0x1234. For a one-byte type
    // the shift is done in int and the cast drops what was shifted out.
    bits = static_cast<U>((bits << 8) | queue.front());
    queue.pop_front();
  }
  return static_cast<T>(bits);
}

// Takes the uint16 count of a list or text: false when fewer than 2 bytes are left, or when fewer
// than `count * unit` bytes follow the count (which is taken all the same).
bool TakeCount(ByteQueue& queue, std::size_t unit, std::size_t* count) {
  if (queue.size() < 2) return false;
  *count = TakeNumber<std::uint16_t>(queue);
  // A count of 3 with a unit of 2 needs 6 more bytes. Checking here lets the callers take every
  // item without testing the queue again.
  return queue.size() >= *count * unit;
}

}  // namespace

// ---- elements ----

template <class T>
void SDRElement<T>::serialize(ByteQueue& queue) const {
  // bool has to be tested before the integral branch: it counts as integral too, but PutNumber
  // cannot be instantiated for it because bool has no unsigned counterpart.
  if constexpr (std::is_same_v<T, bool>) {
    queue.push_back(value ? 1 : 0);
  } else if constexpr (std::is_integral_v<T>) {
    PutNumber(queue, value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    PutNumber(queue, static_cast<std::uint16_t>(value.size()));
    for (char c : value) {
      // The character's byte sign-extended to a 16-bit unit.
      PutNumber(queue, static_cast<std::int16_t>(static_cast<signed char>(c)));
    }
  } else {
    PutNumber(queue, static_cast<std::uint16_t>(value.size()));
    for (auto each : value) PutNumber(queue, each);
  }
}

// Returns 0 for success and 1 for too few bytes. Bool and one-byte numbers accept an empty queue,
// keeping their value and still returning 0. Wider numbers return 1 and leave the remaining bytes
// in the queue.
template <class T>
int SDRElement<T>::deserialize(ByteQueue& queue) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!queue.empty()) {
      value = queue.front() != 0;
      queue.pop_front();
    }
    return 0;
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (sizeof(T) == 1) {
      if (!queue.empty()) value = TakeNumber<T>(queue);
      return 0;
    } else {
      if (queue.size() < sizeof(T)) return 1;
      value = TakeNumber<T>(queue);
      return 0;
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::size_t count = 0;
    if (!TakeCount(queue, 2, &count)) return 1;
    std::string text(count, '\0');
    // Only the low byte of each unit is kept, which undoes the sign extension done when writing:
    // the byte E9 travels as FF E9 and comes back as E9.
    for (char& c : text) c = static_cast<char>(TakeNumber<std::uint16_t>(queue) & 0xFF);
    value = std::move(text);
    return 0;
  } else {
    using Item = typename T::value_type;
    // Cleared before the count is checked, so a failed read leaves an empty list, whereas a failed
    // text read keeps the old text.
    value.clear();
    std::size_t count = 0;
    if (!TakeCount(queue, sizeof(Item), &count)) return 1;
    value.reserve(count);
    for (std::size_t i = 0; i < count; ++i) value.push_back(TakeNumber<Item>(queue));
    return 0;
  }
}

// Must agree with what serialize writes, because SDRPacket puts this size in its header before the
// payload goes out. The text "abc" takes 2 bytes of count and 3 units of 2 bytes, so 8.
template <class T>
std::size_t SDRElement<T>::size() const {
  if constexpr (std::is_same_v<T, bool>) {
    return 1;
  } else if constexpr (std::is_integral_v<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 2 * value.size() + 2;
  } else {
    return sizeof(typename T::value_type) * value.size() + 2;
  }
}

// The template bodies live in this source file, so other sources can link only against the types
// instantiated here. A new element type needs a line here as well as a case in makeElement.
template class SDRElement<bool>;
template class SDRElement<std::uint8_t>;
template class SDRElement<std::int16_t>;
template class SDRElement<std::uint16_t>;
template class SDRElement<std::int32_t>;
template class SDRElement<std::uint32_t>;
template class SDRElement<std::int64_t>;
template class SDRElement<std::uint64_t>;
template class SDRElement<std::vector<std::uint8_t>>;
template class SDRElement<std::vector<std::uint16_t>>;
template class SDRElement<std::string>;

// An unknown code gives null. findElementLayout stores the result unchecked and the payload loops
// dereference every element, so layout tables may hold only codes listed here.
SDRElementPtr makeElement(int code) {
  switch (code) {
    case SDRElementType_Bool: return std::make_shared<SDRElement<bool>>();
    case SDRElementType_UInt8: return std::make_shared<SDRElement<std::uint8_t>>();
    case SDRElementType_Int16: return std::make_shared<SDRElement<std::int16_t>>();
    case SDRElementType_UInt16: return std::make_shared<SDRElement<std::uint16_t>>();
    case SDRElementType_Int32: return std::make_shared<SDRElement<std::int32_t>>();
    case SDRElementType_UInt32: return std::make_shared<SDRElement<std::uint32_t>>();
    case SDRElementType_Int64: return std::make_shared<SDRElement<std::int64_t>>();
    case SDRElementType_UInt64: return std::make_shared<SDRElement<std::uint64_t>>();
    case SDRElementType_Bytes: return std::make_shared<SDRElement<std::vector<std::uint8_t>>>();
    case SDRElementType_UInt16s: return std::make_shared<SDRElement<std::vector<std::uint16_t>>>();
    case SDRElementType_Text: return std::make_shared<SDRElement<std::string>>();
    default: return nullptr;
  }
}

// The type must match exactly: a uint8 element or a null pointer gives 0, which a caller cannot
// tell from a real 0.
std::uint16_t elementAsU16(const SDRElementPtr& element) {
  const auto* typed = dynamic_cast<const SDRElement<std::uint16_t>*>(element.get());
  return typed != nullptr ? typed->value : 0;
}

std::uint32_t elementAsU32(const SDRElementPtr& element) {
  const auto* typed = dynamic_cast<const SDRElement<std::uint32_t>*>(element.get());
  return typed != nullptr ? typed->value : 0;
}

// The first row with the id wins, and an unknown id gives an empty list. Elements are created anew
// on each call, so payloads never share them through the table.
std::vector<SDRElementPtr> findElementLayout(std::uint16_t id, const ElementLayout* table, std::size_t rows) {
  std::vector<SDRElementPtr> elements;
  for (std::size_t row = 0; row < rows; ++row) {
    if (table[row].id != id) continue;
    for (std::size_t i = 0; i < table[row].count; ++i) elements.push_back(makeElement(table[row].types[i]));
    break;
  }
  return elements;
}

// ---- payloads ----

void HarloPayload::serialize(ByteQueue& queue) const {
  for (const auto& each : m_elements) each->serialize(queue);
}

int HarloPayload::deserialize(ByteQueue& queue) {
  readFrom(queue, 0);
  return 0;
}

std::size_t HarloPayload::size() const {
  std::size_t total = 0;
  for (const auto& each : m_elements) total += each->size();
  return total;
}

// An index past the end gives null, which elementAsU16 and elementAsU32 turn into 0.
SDRElementPtr HarloPayload::element(std::size_t index) const {
  return index < m_elements.size() ? m_elements[index] : nullptr;
}

// Results of single elements are dropped and reading goes on after a failure. With one byte left,
// a uint16 leaves it in place and a uint8 after it takes it.
void HarloPayload::readFrom(ByteQueue& queue, std::size_t first) {
  for (std::size_t i = first; i < m_elements.size(); ++i) m_elements[i]->deserialize(queue);
}

// Element 0 must already exist as a uint16, such as the one IdPayload's constructor adds.
// Shrinking to that one element first removes what an earlier read appended, so the same payload
// can be read again.
int HarloPayload::readTableDriven(ByteQueue& queue, const ElementLayout* table, std::size_t rows, bool countedList) {
  m_elements.resize(1);
  m_elements[0]->deserialize(queue);
  const std::uint16_t id = elementAsU16(m_elements[0]);
  if (countedList && id == kSdrCountedListId) {
    auto count = std::make_shared<SDRElement<std::uint16_t>>();
    count->deserialize(queue);
    m_elements.push_back(count);
    // A group takes at least 6 bytes (two uint8 and two empty texts): a count the remaining bytes
    // cannot hold is cut to what they can, so a device's count cannot make us build elements for
    // bytes that are not there.
    const std::size_t groups = std::min<std::size_t>(count->value, queue.size() / 6);
    // The count element keeps the number the device sent, so it can exceed the groups built: a
    // count of 1000 with 20 bytes left gives 20 / 6 = 3 groups. Group g starts at element 2 + 4 *
    // g.
    for (std::size_t i = 0; i < groups; ++i) {
      for (int code : {SDRElementType_UInt8, SDRElementType_UInt8, SDRElementType_Text, SDRElementType_Text}) {
        m_elements.push_back(makeElement(code));
      }
    }
    // Starts at 2 because the id and the count have already been taken from the queue.
    readFrom(queue, 2);
    return 0;
  }
  // An id without a row adds nothing: the payload then holds just its id, and the bytes after it
  // stay in the queue.
  for (auto& each : findElementLayout(id, table, rows)) m_elements.push_back(std::move(each));
  readFrom(queue, 1);
  return 0;
}

IdPayload::IdPayload() { m_elements.push_back(makeElement(SDRElementType_UInt16)); }

// Reads the id alone; bytes that follow it are left in the queue.
int SettingFromHostPayload::deserialize(ByteQueue& queue) {
  m_elements[0]->deserialize(queue);
  return 0;
}

int CommandFromHostPayload::deserialize(ByteQueue& queue) {
  m_elements[0]->deserialize(queue);
  return 0;
}

int SettingSuccessPayload::deserialize(ByteQueue& queue) {
  return readTableDriven(queue, SettingSuccessLayouts, std::size(SettingSuccessLayouts), true);
}

// With the counted list switched off, kSdrCountedListId is looked up in the table like any other
// id.
int ExceptionPayload::deserialize(ByteQueue& queue) {
  return readTableDriven(queue, ExceptionLayouts, std::size(ExceptionLayouts), false);
}

int CommandSuccessPayload::deserialize(ByteQueue& queue) {
  return readTableDriven(queue, CommandSuccessLayouts, std::size(CommandSuccessLayouts), false);
}

int EventPayload::deserialize(ByteQueue& queue) {
  return readTableDriven(queue, EventLayouts, std::size(EventLayouts), true);
}

int FileTransferPayload::deserialize(ByteQueue& queue) {
  return readTableDriven(queue, FileTransferLayouts, std::size(FileTransferLayouts), false);
}

// A fixed layout without a leading id: the order of the elements here is their order on the wire.
DeviceProtocolPayload::DeviceProtocolPayload() {
  m_elements = {makeElement(SDRElementType_UInt8), makeElement(SDRElementType_UInt8)};
}

MetadataPayload::MetadataPayload() {
  m_elements = {makeElement(SDRElementType_UInt16s), makeElement(SDRElementType_UInt16s),
                makeElement(SDRElementType_UInt16s), makeElement(SDRElementType_Bytes)};
}

// ---- addresses ----

void SDRAddress::serialize(ByteQueue& queue) const { queue.insert(queue.end(), m_bytes.begin(), m_bytes.end()); }

// Two running sums, as in Adler-32; the second adds up the first, so byte order matters. For 01
// 02, a goes 1, 2, 4 and b goes 0, 2, 6, giving 0x00060004. Both stay below 65536, so they fit the
// two halves of the result.
std::uint32_t SDRAddress::hashCode() const {
  if (m_bytes.empty()) return 1;
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t byte : m_bytes) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// From 12 34 56 7A the address becomes 12 34 56 70 and 7A stays queued, where SDRPacket::read
// takes A as the type. With fewer than 4 bytes neither the queue nor the address changes.
int SDRType1Address::deserialize(ByteQueue& queue) {
  if (queue.size() < 4) return 1;
  m_bytes.assign(queue.begin(), queue.begin() + 3);
  queue.erase(queue.begin(), queue.begin() + 3);
  // The fourth byte's low nibble is the packet's payload type: the byte stays for the packet.
  m_bytes.push_back(queue.front() & 0xF0);
  return 0;
}

std::shared_ptr<SDRAddress> SDRType1Address::clone() const {
  auto copy = std::make_shared<SDRType1Address>();
  copy->setBytes(m_bytes);
  return copy;
}

bool SDRType1Address::equals(const SDRAddress& other) const {
  return dynamic_cast<const SDRType1Address*>(&other) != nullptr && other.bytes() == m_bytes;
}

// This address is the pattern and the other the candidate, so the test is not symmetric. Nibbles
// are compared from the left until the pattern has a zero, which accepts whatever follows. 12 30
// 00 00 matches 12 3F 45 60, but not the other way round, where F meets 0.
bool SDRType1Address::matches(const SDRAddress& other) const {
  if (dynamic_cast<const SDRType1Address*>(&other) == nullptr) return false;
  const std::vector<std::uint8_t> theirs = other.bytes();
  if (theirs == m_bytes) return true;
  if (theirs.size() != m_bytes.size()) return false;
  if (std::all_of(m_bytes.begin(), m_bytes.end(), [](std::uint8_t byte) { return byte == 0; })) return true;
  for (std::size_t i = 0; i < m_bytes.size(); ++i) {
    const int high = m_bytes[i] >> 4;
    if (high == 0) return true;
    if (high != theirs[i] >> 4) return false;
    const int low = m_bytes[i] & 0x0F;
    if (low == 0) return true;
    if (low != (theirs[i] & 0x0F)) return false;
  }
  return true;
}

// Skips one byte and stores none; the byte after it carries the payload type.
int SDRType2Address::deserialize(ByteQueue& queue) {
  if (!queue.empty()) queue.pop_front();
  return 0;
}

std::shared_ptr<SDRAddress> SDRType2Address::clone() const { return std::make_shared<SDRType2Address>(); }

// There are no bytes to compare, so any two addresses of this class are equal.
bool SDRType2Address::equals(const SDRAddress& other) const {
  return dynamic_cast<const SDRType2Address*>(&other) != nullptr;
}

bool SDRType2Address::matches(const SDRAddress& other) const {
  return dynamic_cast<const SDRType2Address*>(&other) != nullptr;
}

// ---- the packet ----

SDRPacket::SDRPacket() : m_address(std::make_shared<SDRType1Address>()) {}

namespace {

// An address without bytes (kind 2) is written as the byte a reader skips and a byte of its own
// for the payload type, so that what is written reads back.
std::size_t AddressBytesOnWire(const SDRAddress* address) {
  const std::size_t own = address != nullptr ? address->size() : 0;
  return own != 0 ? own : 2;
}

}  // namespace

// The length counts address and payload but not the two header bytes. Its upper 4 bits share a
// byte with the kind: kind 1 and length 0x123 give 11 23. The field has 12 bits, so the two
// together must stay within 4095 bytes.
void SDRPacket::serialize(ByteQueue& queue) const {
  const auto n = static_cast<std::uint16_t>(AddressBytesOnWire(m_address.get()) +
                                            (m_payload != nullptr ? m_payload->size() : 0));
  queue.push_back(static_cast<std::uint8_t>((m_kind << 4) + ((n >> 8) & 0x0F)));
  queue.push_back(static_cast<std::uint8_t>(n & 0xFF));
  if (m_address != nullptr && m_address->size() != 0) {
    m_address->serialize(queue);
    // Adds the type to the last address byte, so 70 with type 10 becomes 7A. This relies on that
    // byte's low nibble being zero, as SDRType1Address::deserialize leaves it.
    queue.back() = static_cast<std::uint8_t>(queue.back() + (m_type & 0x0F));
  } else {
    queue.push_back(0);
    queue.push_back(m_type & 0x0F);
  }
  if (m_payload != nullptr) m_payload->serialize(queue);
}

std::size_t SDRPacket::size() const {
  return 2 + AddressBytesOnWire(m_address.get()) + (m_payload != nullptr ? m_payload->size() : 0);
}

SDRElementPtr SDRPacket::element(std::size_t index) const {
  return m_payload != nullptr ? m_payload->element(index) : nullptr;
}

// Turns an exception into the same result 1 that read gives for a malformed packet; only the
// exception is logged. Bytes consumed before a failure are not put back.
int SDRPacket::deserialize(ByteQueue& queue) {
  try {
    return read(queue);
  } catch (const std::exception&) {
    Velmora::LogError("Deserialization failed", "SDRPacket::deserialize", Velmora::kLogExtra);
    return 1;
  }
}

int SDRPacket::read(ByteQueue& queue) {
  if (queue.size() < 3) return 1;
  const std::uint8_t kind = queue.front() >> 4;
  // The header's length is dropped along with the kind; from here on, reads are bounded by how
  // many bytes the queue holds.
  queue.erase(queue.begin(), queue.begin() + 2);
  std::shared_ptr<SDRAddress> address;
  switch (kind) {
    case 1:
    case 3: address = std::make_shared<SDRType1Address>(); break;
    case 2: address = std::make_shared<SDRType2Address>(); break;
    default: return 1;
  }
  // Set only once the kind is known to be valid, so an unknown kind leaves the packet's fields as
  // they were, though its header is already consumed.
  m_kind = kind;
  m_address = address;
  m_address->deserialize(queue);
  // A kind 2 packet of three bytes ends here: its address skips the only byte after the header and
  // none is left for the type.
  if (queue.empty()) return 1;
  m_type = queue.front() & 0x0F;
  queue.pop_front();

  std::shared_ptr<HarloPayload> payload;
  // Kind 3 is a file transfer whatever the type nibble says; the nibble is still kept in m_type.
  if (kind == 3) {
    payload = std::make_shared<FileTransferPayload>();
  } else {
    switch (m_type) {
      case 2: payload = std::make_shared<SettingFromHostPayload>(); break;
      case 3: payload = std::make_shared<SettingSuccessPayload>(); break;
      case 4:
      case 7: payload = std::make_shared<ExceptionPayload>(); break;
      case 5: payload = std::make_shared<CommandFromHostPayload>(); break;
      case 6: payload = std::make_shared<CommandSuccessPayload>(); break;
      case 8: payload = std::make_shared<DeviceProtocolPayload>(); break;
      case 9: payload = std::make_shared<MetadataPayload>(); break;
      case 10: payload = std::make_shared<EventPayload>(); break;
      // An unlisted type is not an error: the base payload has no elements, so it reads nothing
      // and leaves the remaining bytes in the queue.
      default: payload = std::make_shared<HarloPayload>(); break;
    }
  }
  m_payload = payload;
  return m_payload->deserialize(queue);
}

}  // namespace Velmora::Dfu
