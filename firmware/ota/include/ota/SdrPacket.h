// Packets of the device protocol (Strider, "SDR") that the maker's headsets and adapters speak over
// HID reports: the packet header with its address, the payload classes with their typed elements,
// and how a packet is written to and read from a byte queue. The over-the-air handlers read the
// packets a device sends during a file transfer (its negative acknowledgements); writing is here
// for the devices' side (the simulated devices build their reports with it) and for tests.
//
// Every multi-byte value on the wire is big-endian.
//
// Packet: byte 0 holds the address kind (high nibble) and bits 11-8 of n, byte 1 bits 7-0 of n,
// where n counts the bytes after byte 1; then the address bytes, the low nibble of the last one
// carrying the payload type; then the payload's elements in order. A reader does not trust n: it
// reads what the kind and type call for and leaves any further bytes in the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Dfu {

// Writing appends at the back; reading takes from the front and removes what it took.
using ByteQueue = std::deque<std::uint8_t>;

// Every object of the protocol writes itself into a queue and reads itself from one.
class sdr_serializable {
 public:
  virtual ~sdr_serializable() = default;
  virtual void serialize(ByteQueue& queue) const = 0;
  // 0 success, 1 failure (each class says what it does with a short queue).
  virtual int deserialize(ByteQueue& queue) = 0;
  // The bytes serialize writes.
  virtual std::size_t size() const = 0;
};

using SDRElementPtr = std::shared_ptr<sdr_serializable>;

// The element kinds of the layout tables.
enum SDRElementType : std::uint8_t {
  SDRElementType_Bool = 1,
  SDRElementType_UInt8 = 2,
  SDRElementType_Int16 = 3,
  SDRElementType_UInt16 = 4,
  SDRElementType_Int32 = 5,
  SDRElementType_UInt32 = 6,
  SDRElementType_Int64 = 7,
  SDRElementType_UInt64 = 8,
  SDRElementType_Bytes = 9,    // uint16 count, then the bytes
  SDRElementType_UInt16s = 10, // uint16 count, then the values
  SDRElementType_Text = 11,    // uint16 count, then one 16-bit unit per 8-bit character
};

// One typed value, zero (or empty) until set or read. T is bool, one of the fixed-width integers,
// std::vector<std::uint8_t>, std::vector<std::uint16_t> or std::string (8-bit characters).
//
// Reading: a bool or uint8 in an empty queue reads nothing and succeeds; a wider number fails
// when fewer bytes than its width are left (nothing is taken). A list or text fails when fewer
// than 2 bytes are left, or, after its count was taken, when fewer bytes follow than the count
// calls for: a list is then emptied, a text keeps its value.
template <class T>
class SDRElement final : public sdr_serializable {
 public:
  SDRElement() = default;
  explicit SDRElement(T v) : value(std::move(v)) {}
  void serialize(ByteQueue& queue) const override;
  int deserialize(ByteQueue& queue) override;
  std::size_t size() const override;

  T value{};
};

// A new element of that kind; null for a code outside 1-11.
SDRElementPtr makeElement(int code);

// The value of a uint16 or uint32 element; 0 for any other element (or none).
std::uint16_t elementAsU16(const SDRElementPtr& element);
std::uint32_t elementAsU32(const SDRElementPtr& element);

// ---- layout tables ----

// One row of a layout table: a message id and the kinds of the elements after it.
struct ElementLayout {
  std::uint16_t id;
  std::uint8_t count;  // 0..20
  std::uint8_t types[20];
};

extern const ElementLayout FileTransferLayouts[19];
extern const ElementLayout ExceptionLayouts[17];
extern const ElementLayout CommandSuccessLayouts[167];
extern const ElementLayout SettingSuccessLayouts[171];
extern const ElementLayout EventLayouts[103];

// New elements of the first row whose id is `id`, in the row's order; empty when no row has the
// id or the row has no elements.
std::vector<SDRElementPtr> findElementLayout(std::uint16_t id, const ElementLayout* table, std::size_t rows);

// ---- payloads ----

// The payload base: an ordered list of elements. Reading reads them in order, ignores their
// answers and answers 0. A payload type without a class of its own is a bare HarloPayload.
class HarloPayload : public sdr_serializable {
 public:
  void serialize(ByteQueue& queue) const override;
  int deserialize(ByteQueue& queue) override;
  std::size_t size() const override;
  // The i-th element; null past the last.
  SDRElementPtr element(std::size_t index) const;
  std::size_t elementCount() const { return m_elements.size(); }
  void addElement(SDRElementPtr element) { m_elements.push_back(std::move(element)); }

 protected:
  // Reads the elements from `first` to the last, ignoring their answers.
  void readFrom(ByteQueue& queue, std::size_t first);
  // Reads the id (element 0), appends its row of the table and reads the rest; the counted list
  // of the id 0x0E22 when `countedList` (answers 0).
  int readTableDriven(ByteQueue& queue, const ElementLayout* table, std::size_t rows, bool countedList);

  std::vector<SDRElementPtr> m_elements;
};

// The payloads whose first element is a uint16 id.
class IdPayload : public HarloPayload {
 public:
  IdPayload();
  std::uint16_t id() const { return elementAsU16(element(0)); }
};

// Type 2: a setting the host asks for; reads its id only.
class SettingFromHostPayload final : public IdPayload {
 public:
  int deserialize(ByteQueue& queue) override;
};

// Type 3: a setting's value; its id, then its row of SettingSuccessLayouts.
class SettingSuccessPayload final : public IdPayload {
 public:
  int deserialize(ByteQueue& queue) override;
};

// Types 4 and 7: an exception; its id, then its row of ExceptionLayouts.
class ExceptionPayload final : public IdPayload {
 public:
  int deserialize(ByteQueue& queue) override;
};

// Type 5: a command the host sends; reads its id only.
class CommandFromHostPayload final : public IdPayload {
 public:
  int deserialize(ByteQueue& queue) override;
};

// Type 6: a command's answer; its id, then its row of CommandSuccessLayouts.
class CommandSuccessPayload final : public IdPayload {
 public:
  int deserialize(ByteQueue& queue) override;
};

// Type 8: two uint8 values.
class DeviceProtocolPayload final : public HarloPayload {
 public:
  DeviceProtocolPayload();
};

// Type 9: three uint16 lists and a byte list.
class MetadataPayload final : public HarloPayload {
 public:
  MetadataPayload();
};

// Type 10: an event; its id, then its row of EventLayouts.
class EventPayload final : public IdPayload {
 public:
  int deserialize(ByteQueue& queue) override;
};

// Every payload of an address of kind 3, whatever its type: a file-transfer message; its id,
// then its row of FileTransferLayouts. Ids with the bit 0x4000 are negative acknowledgements;
// 0x4006 and 0x4009 report a failed write, element 2 the file offset.
class FileTransferPayload final : public IdPayload {
 public:
  int deserialize(ByteQueue& queue) override;
};

// The message ids of the file transfer the handlers act on.
inline constexpr std::uint16_t kSdrNakBit = 0x4000;
inline constexpr std::uint16_t kSdrWriteErrorNak = 0x4006;
inline constexpr std::uint16_t kSdrWriteErrorNakAlt = 0x4009;
// The id whose settings and events carry a counted list of (uint8, uint8, text, text).
inline constexpr std::uint16_t kSdrCountedListId = 0x0E22;

// ---- addresses ----

class SDRAddress : public sdr_serializable {
 public:
  void serialize(ByteQueue& queue) const override;
  std::size_t size() const override { return m_bytes.size(); }
  virtual void setBytes(const std::vector<std::uint8_t>& bytes) { m_bytes = bytes; }
  virtual std::vector<std::uint8_t> bytes() const { return m_bytes; }
  virtual std::shared_ptr<SDRAddress> clone() const = 0;
  // Same class and the same bytes.
  virtual bool equals(const SDRAddress& other) const = 0;
  virtual bool matches(const SDRAddress& other) const = 0;
  // 1 for an address without bytes, else the Adler-32 sum of its bytes.
  virtual std::uint32_t hashCode() const;

 protected:
  std::vector<std::uint8_t> m_bytes;
};

// Address kinds 1 and 3: four bytes, each two 4-bit hops (high nibble first): a route of up to
// eight hops, a zero hop ending it. In a packet the low nibble of the fourth byte carries the
// payload type, so the address read from a packet always has it 0.
class SDRType1Address final : public SDRAddress {
 public:
  SDRType1Address() { m_bytes.assign(4, 0); }
  // Needs 4 bytes (else 1, nothing read); takes three, and leaves the fourth in the queue while
  // keeping it with its low nibble cleared.
  int deserialize(ByteQueue& queue) override;
  std::shared_ptr<SDRAddress> clone() const override;
  bool equals(const SDRAddress& other) const override;
  // Whether this address is a route prefix of `other` (the all-zero address matches every one
  // of the same length).
  bool matches(const SDRAddress& other) const override;
};

// Address kind 2: no address bytes. On the wire a byte the address skips follows the header.
class SDRType2Address final : public SDRAddress {
 public:
  // Skips one byte (when there is one) and keeps nothing.
  int deserialize(ByteQueue& queue) override;
  void setBytes(const std::vector<std::uint8_t>&) override {}
  std::shared_ptr<SDRAddress> clone() const override;
  bool equals(const SDRAddress& other) const override;
  bool matches(const SDRAddress& other) const override;
};

// ---- the packet ----

class SDRPacket final : public sdr_serializable {
 public:
  SDRPacket();
  void serialize(ByteQueue& queue) const override;
  // 1 for fewer than 3 bytes, an address kind other than 1, 2 and 3, or no byte left for the
  // payload type (the payload is then not replaced); else the payload's answer. Never throws.
  int deserialize(ByteQueue& queue) override;
  // The bytes serialize writes.
  std::size_t size() const override;
  // The payload's element at that index; null without a payload or past its last element.
  SDRElementPtr element(std::size_t index) const;
  std::uint8_t kind() const { return m_kind; }

  void setKind(std::uint8_t kind) { m_kind = kind; }
  std::uint8_t type() const { return m_type; }
  void setType(std::uint8_t type) { m_type = type & 0x0F; }
  const std::shared_ptr<SDRAddress>& address() const { return m_address; }
  void setAddress(std::shared_ptr<SDRAddress> address) { m_address = std::move(address); }
  const std::shared_ptr<HarloPayload>& payload() const { return m_payload; }
  void setPayload(std::shared_ptr<HarloPayload> payload) { m_payload = std::move(payload); }

 private:
  int read(ByteQueue& queue);

  std::uint8_t m_kind = 1;
  std::uint8_t m_type = 0;
  std::shared_ptr<SDRAddress> m_address;
  std::shared_ptr<HarloPayload> m_payload;
};

}  // namespace Velmora::Dfu
