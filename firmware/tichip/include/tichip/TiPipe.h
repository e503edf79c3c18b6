// The TI chip's DFU pipe: the image file a TI-chip device is updated with, and the reports of the
// vendor-defined HID pipe (usage 0xFFA2/0x30) that carry its commands, image blocks and responses.
//
// Image file: read whole and downloaded whole, file byte n to device address n. Its first 72 bytes
// are a header of big-endian fields; only the two versions in it are looked at (and logged).
//
// Output reports (the pipe's full output length, zero-filled):
//   command  [report id][code][sequence number]
//   data     [report id][0x99][sequence number][block length, even][address, 4 bytes LE][bytes]
// Input report (response): [report id][code answered][sequence number answered][response code];
// response codes 0x00, 0x01 and 0x0E mean success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Velmora::Dfu::Ti {

inline constexpr std::size_t kImageHeaderSize = 72;
inline constexpr int kPipeUsagePage = 0xFFA2;
inline constexpr int kPipeUsage = 0x30;
// The largest input report the pipe's receive buffer holds.
inline constexpr std::size_t kMaxInputReportSize = 128;
// The shortest output report that still carries one 2-byte block after its 8-byte data header.
inline constexpr std::size_t kMinOutputReportSize = 10;
// A block's length travels in one byte: the longest even length.
inline constexpr std::size_t kMaxBlockLength = 254;

enum Command : std::uint8_t {
  kEnterDfu = 0x91,
  kExitDfu = 0x92,
  kInitDfu = 0x94,
  kResetDevice = 0x97,
  kDataBlock = 0x99,
};

struct ImageHeader {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  std::uint32_t word2 = 0;
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint64_t value20 = 0;
};

// The header of an image; false (header cleared) when the image is shorter than 72 bytes.
bool ParseImageHeader(const std::vector<std::uint8_t>& image, ImageHeader* header);

// Whether a response code means success.
inline bool IsSuccessResponse(std::uint8_t code) { return code == 0x00 || code == 0x01 || code == 0x0E; }

// The image bytes one data report carries for an output report of that length: the room after
// the 8-byte data header, at most 254, rounded down to even; 0 when the report is too short.
std::size_t BlockRoom(std::size_t outputReportSize);

// Fills `report` (its size kept) as a command report.
void FillCommandReport(std::vector<std::uint8_t>& report, std::uint8_t reportId, std::uint8_t code,
                       std::uint8_t sequence);

// Fills `report` (its size kept) as the data report of the block of `padded` bytes (even, at most
// BlockRoom of its size) that starts at image offset `offset` and goes to device address
// `address`; bytes past the image's end are 0. False, with nothing written, when the block does
// not fit the report or starts past the image.
bool FillDataReport(std::vector<std::uint8_t>& report, std::uint8_t reportId, std::uint8_t sequence,
                    const std::vector<std::uint8_t>& image, std::size_t offset, std::size_t padded,
                    std::uint32_t address);

// Compares a response with the report it answers: "" when it is a success response to it, else
// the log text naming the first mismatch ("TiChipDfu: Bad response from device: ..." or
// "TiChipDfu: command: 0x.. failed with response code: 0x..").
std::string CheckResponse(const std::vector<std::uint8_t>& sent, const std::vector<std::uint8_t>& received,
                          bool checkSequence);

// The percentage of an image of `size` bytes written when `done` bytes are: rounded up, at most 100.
int DownloadPercent(std::size_t done, std::size_t size);

}  // namespace Velmora::Dfu::Ti
