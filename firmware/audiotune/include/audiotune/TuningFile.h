// DSP tuning files and the packets of a device's tuning store.
//
// A tuning file (little-endian): a 16-byte header of eight 16-bit words, then word4 16-bit words of
// payload sent in blocks of word5 words (the last one shorter). Words 1 to 3 also go into the
// store's directory entry; the others travel with the header only.
//
// Packets (little-endian): a request starts with its 16-bit packet id, a good response with the
// same id; an error response is 0x00FF, the failed packet's id and a 16-bit error code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Dfu::Tuning {

inline constexpr std::size_t kHeaderSize = 16;
// The largest file the store's 16-bit read position covers.
inline constexpr std::size_t kMaxFileSize = 65535;

enum PacketId : std::uint16_t {
  TIPacketID_Initialize = 0x0001,
  TIPacketID_GetTuningFileBaseToken = 0x000A,
  TIPacketID_GetTuningFileEntryCount = 0x000B,
  TIPacketID_GetTuningFileEntries = 0x000C,
  TIPacketID_AddTuningFileEntry = 0x000D,
  TIPacketID_ClearTuningFileDirectory = 0x000F,
  TIPacketID_WriteTuningFileHeader = 0x0011,
  TIPacketID_WriteTuningFileBlock = 0x0013,
  TIPacketID_VerifyTuningFile = 0x001B,
  TIPacketID_Error = 0x00FF,
};

// The entry count of a directory that was never initialised.
inline constexpr std::uint16_t kDirectoryNotInitialised = 0xFFFF;

struct TuningFile {
  std::array<std::uint16_t, 8> header{};  // word0 .. word7
  std::uint16_t blockCount = 0;
  std::vector<std::uint8_t> bytes;        // the whole file
};

// Checks a whole file: "" and `file` filled, or why it is refused (too short, too long, block
// length 0 or above the payload length, size not 16 + 2 x word4).
std::string CheckTuningFile(std::vector<std::uint8_t> bytes, TuningFile* file);

// One block of the payload: the words it carries and its bytes (zero past the file's end).
struct TuningBlock {
  std::uint16_t words = 0;
  std::vector<std::uint8_t> data;
};
// The blocks of a checked file, in order.
std::vector<TuningBlock> TuningBlocks(const TuningFile& file);

// A request: the packet id, then each value as a 16-bit word, then the bytes.
std::vector<std::uint8_t> Request(std::uint16_t packetId, const std::vector<std::uint16_t>& words,
                                  const std::vector<std::uint8_t>& bytes = {});
// The 16-bit word at byte `at` of a packet; false when the packet is too short for it.
bool WordAt(const std::vector<std::uint8_t>& packet, std::size_t at, std::uint16_t* value);

}  // namespace Velmora::Dfu::Tuning
