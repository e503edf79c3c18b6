/*
 * Lays out the reports sent through the chip's pipe, checks the answers and reads the image
 * header, in functions that keep no state of their own. The caller owns the report buffer and the
 * sequence number, takes the block size from BlockRoom, and fills the buffer anew for each report.
 * CheckResponse compares an answer with the report that asked for it, so that report must stay
 * unchanged until its answer is checked.
 */
#include "tichip/TiPipe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Velmora::Dfu::Ti {

namespace {

std::uint32_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) << 24 | static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

}  // namespace

bool ParseImageHeader(const std::vector<std::uint8_t>& image, ImageHeader* header) {
  *header = ImageHeader{};
  if (image.size() < kImageHeaderSize) return false;
  header->word0 = BigEndian32(image, 0);
  header->word1 = BigEndian32(image, 4);
  header->word2 = BigEndian32(image, 8);
  header->majorVersion = BigEndian32(image, 12);
  header->minorVersion = BigEndian32(image, 16);
  header->value20 = static_cast<std::uint64_t>(BigEndian32(image, 20)) << 32 | BigEndian32(image, 24);
  return true;
}

// Eight bytes go to the block's header, and the rest is rounded down to an even count: a report of
// 65 bytes leaves 57, so 56.
std::size_t BlockRoom(std::size_t outputReportSize) {
  if (outputReportSize < kMinOutputReportSize) return 0;
  return std::min(outputReportSize - 8, kMaxBlockLength) & ~std::size_t{1};
}

void FillCommandReport(std::vector<std::uint8_t>& report, std::uint8_t reportId, std::uint8_t code,
                       std::uint8_t sequence) {
  std::fill(report.begin(), report.end(), 0);
  if (report.size() < 3) return;
  report[0] = reportId;
  report[1] = code;
  report[2] = sequence;
}

bool FillDataReport(std::vector<std::uint8_t>& report, std::uint8_t reportId, std::uint8_t sequence,
                    const std::vector<std::uint8_t>& image, std::size_t offset, std::size_t padded,
                    std::uint32_t address) {
  // Tested before the report is touched, so a refused block leaves its old content; offset < size
  // also keeps the subtraction below from wrapping.
  if (padded % 2 != 0 || padded > BlockRoom(report.size()) || offset >= image.size()) return false;
  std::fill(report.begin(), report.end(), 0);
  report[0] = reportId;
  report[1] = kDataBlock;
  report[2] = sequence;
  report[3] = static_cast<std::uint8_t>(padded);
  for (int i = 0; i < 4; ++i) report[4 + i] = static_cast<std::uint8_t>(address >> (8 * i));
  // The last block of an odd image has one byte fewer than `padded`; the zero fill above supplies
  // the missing one.
  const std::size_t count = std::min(padded, image.size() - offset);
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), count, report.begin() + 8);
  return true;
}

std::string CheckResponse(const std::vector<std::uint8_t>& sent, const std::vector<std::uint8_t>& received,
                          bool checkSequence) {
  const auto at = [](const std::vector<std::uint8_t>& bytes, std::size_t i) -> unsigned {
    return i < bytes.size() ? bytes[i] : 0u;
  };
  const auto mismatch = [&](const char* what, std::size_t i) {
    return std::string("TiChipDfu: Bad response from device: ") + what + " do not match, out: 0x" + Hex(at(sent, i)) +
           ", in: 0x" + Hex(at(received, i));
  };
  // A missing byte reads as 0, so without the test for empty an empty answer would match report ID
  // 0.
  if (at(received, 0) != at(sent, 0) || received.empty()) return mismatch("report ID", 0);
  if (at(received, 1) != at(sent, 1)) return mismatch("command", 1);
  if (checkSequence && at(received, 2) != at(sent, 2)) return mismatch("sequence number", 2);
  if (received.size() >= 4 && IsSuccessResponse(received[3])) return {};
  return "TiChipDfu: command: 0x" + Hex(at(received, 1)) + " failed with response code: 0x" + Hex(at(received, 3));
}

int DownloadPercent(std::size_t done, std::size_t size) {
  if (size == 0) return 100;
  // Rounding up gives 6 for 56 of 1000 bytes; the cap is needed because `done` counts the pad
  // byte, as in 58 of 57.
  const double percent = std::ceil(static_cast<double>(done) * 100.0 / static_cast<double>(size));
  return static_cast<int>(std::min(percent, 100.0));
}

}  // namespace Velmora::Dfu::Ti
