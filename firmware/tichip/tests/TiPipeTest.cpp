// The TI chip's image header, the pipe's report layouts, the response check and the block plan.
#include <gtest/gtest.h>

#include "tichip/TiPipe.h"

namespace {

using namespace Velmora::Dfu::Ti;
using Bytes = std::vector<std::uint8_t>;

TEST(TiPipeTest, TheHeaderNeeds72BytesAndIsBigEndian) {
  Bytes image(72, 0);
  // The seven fields lie one after another from offset 0. 0xABCDEF01 has four different bytes and
  // its top bit set, so a wrong byte order or a signed shift would change it, and the last eight
  // bytes check that the 64-bit value takes its high half first.
  const Bytes fields = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0x00, 0x00, 0x02, 0x15, 0xAB, 0xCD, 0xEF, 0x01,
                        1, 2, 3, 4, 5, 6, 7, 8};
  std::copy(fields.begin(), fields.end(), image.begin());
  ImageHeader header;
  ASSERT_TRUE(ParseImageHeader(image, &header));
  EXPECT_EQ(header.word0, 1u);
  EXPECT_EQ(header.word2, 3u);
  EXPECT_EQ(header.majorVersion, 0x215u);
  EXPECT_EQ(header.minorVersion, 0xABCDEF01u);
  EXPECT_EQ(header.value20, 0x0102030405060708u);

  // The header still holds 0x215 from the successful call, so the zero below can only come from
  // the refused one.
  image.resize(71);
  EXPECT_FALSE(ParseImageHeader(image, &header));
  EXPECT_EQ(header.majorVersion, 0u) << "a refused header is cleared";
}

TEST(TiPipeTest, BlockRoomIsEvenAndFitsTheLengthByte) {
  struct Case {
    std::size_t output;
    std::size_t room;
  };
  // 9 - 8 leaves 1, which rounds down to 0, and 57 rounds down to 56. From 262 on the room stays
  // at 254, the largest even number a length byte can hold: 300 would otherwise give 292.
  for (const Case& c : {Case{64, 56}, Case{65, 56}, Case{10, 2}, Case{9, 0}, Case{0, 0}, Case{128, 120},
                        Case{262, 254}, Case{300, 254}}) {
    EXPECT_EQ(BlockRoom(c.output), c.room) << c.output;
  }
}

// The blocks of an image in 64-byte output reports, as the write loop sends them.
struct Block {
  std::uint32_t address;
  int length;
  int percent;
};

std::vector<Block> Plan(const Bytes& image, std::vector<Bytes>* reports) {
  // The filler makes leftovers visible: a byte that FillDataReport failed to clear would still
  // read 0xEE.
  Bytes report(64, 0xEE);
  std::vector<Block> blocks;
  const std::size_t room = BlockRoom(report.size());
  std::uint8_t sequence = 7;
  for (std::size_t offset = 0; offset < image.size();) {
    const std::size_t length = std::min(image.size() - offset, room);
    // Rounds up to even, 1 to 2 for example. The room is even itself, so the result never exceeds
    // it.
    const std::size_t padded = (length + 1) & ~std::size_t{1};
    EXPECT_TRUE(FillDataReport(report, 5, sequence++, image, offset, padded, static_cast<std::uint32_t>(offset)));
    reports->push_back(report);
    offset += padded;
    // The offset has moved on already, hence the subtraction for the address; the percentage wants
    // the new offset, since it counts this block as done.
    blocks.push_back({static_cast<std::uint32_t>(offset - padded), report[3], DownloadPercent(offset, image.size())});
  }
  return blocks;
}

// 120 bytes split into 56, 56 and 8. The shares 46.7 and 93.3 round up to 47 and 94.
TEST(TiPipeTest, AnImageGoesOutInBlocksByAddressWithRisingProgress) {
  Bytes image(120);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i + 1);
  std::vector<Bytes> reports;
  const std::vector<Block> blocks = Plan(image, &reports);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].address, 0u);
  EXPECT_EQ(blocks[1].address, 56u);
  EXPECT_EQ(blocks[2].address, 112u);
  EXPECT_EQ(blocks[2].length, 8);
  EXPECT_EQ(blocks[0].percent, 47);
  EXPECT_EQ(blocks[1].percent, 94);
  EXPECT_EQ(blocks[2].percent, 100);
  const Bytes& last = reports[2];
  // Sequence 9 is the third number counting from 7, and the address 112 goes out with its low byte
  // first.
  EXPECT_EQ(Bytes(last.begin(), last.begin() + 8), (Bytes{5, 0x99, 9, 8, 112, 0, 0, 0}));
  // Each image byte is its index plus one, so the block at 112 starts with 113 and ends with 120.
  EXPECT_EQ(last[8], 113);
  EXPECT_EQ(last[15], 120);
  EXPECT_EQ(last[16], 0) << "the rest of the report is zero";
}

// The second block starts at 56 with a single byte left. It moves the offset to 58, past the 57
// bytes, where the percentage would be 102 without its cap.
TEST(TiPipeTest, AnOddImageEndsWithAPaddedBlock) {
  const Bytes image(57, 0xAA);
  std::vector<Bytes> reports;
  const std::vector<Block> blocks = Plan(image, &reports);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].length, 2) << "one byte left, padded to two";
  EXPECT_EQ(reports[1][8], 0xAA);
  EXPECT_EQ(reports[1][9], 0x00);
  EXPECT_EQ(blocks[1].percent, 100);
}

// Each call breaks one rule only: 58 is even but above the 56 that fit, 7 fits but is odd, and
// offset 100 is the first one behind the image.
TEST(TiPipeTest, ABlockThatDoesNotFitIsRefused) {
  Bytes report(64, 0x11);
  const Bytes image(100, 1);
  EXPECT_FALSE(FillDataReport(report, 5, 0, image, 0, 58, 0)) << "more than the room";
  EXPECT_FALSE(FillDataReport(report, 5, 0, image, 0, 7, 0)) << "odd";
  EXPECT_FALSE(FillDataReport(report, 5, 0, image, 100, 2, 0)) << "past the image";
  EXPECT_EQ(report, Bytes(64, 0x11)) << "nothing written";
}

TEST(TiPipeTest, TheResponseCheckNamesTheFirstMismatch) {
  Bytes sent(64, 0);
  FillCommandReport(sent, 5, Command::kDataBlock, 0x10);
  struct Case {
    Bytes received;
    bool checkSequence;
    std::string failure;
  };
  // The checks run in the order report ID, command, sequence number, result code, and the first
  // failure is reported. The three-byte answer fails although its message shows 0x0, a code that
  // passes when really present: a missing byte is printed as zero but isn't taken for success.
  const Case cases[] = {
      {{6, 0x99, 0x10, 0x00}, true, "TiChipDfu: Bad response from device: report ID do not match, out: 0x5, in: 0x6"},
      {{5, 0x94, 0x10, 0x00}, true, "TiChipDfu: Bad response from device: command do not match, out: 0x99, in: 0x94"},
      {{5, 0x99, 0x11, 0x00}, true,
       "TiChipDfu: Bad response from device: sequence number do not match, out: 0x10, in: 0x11"},
      {{5, 0x99, 0x11, 0x00}, false, ""},
      {{5, 0x99, 0x10, 0x01}, true, ""},
      {{5, 0x99, 0x10, 0x0E}, true, ""},
      {{5, 0x99, 0x10, 0x02}, true, "TiChipDfu: command: 0x99 failed with response code: 0x2"},
      {{5, 0x99, 0x10}, true, "TiChipDfu: command: 0x99 failed with response code: 0x0"},
      {{}, true, "TiChipDfu: Bad response from device: report ID do not match, out: 0x5, in: 0x0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckResponse(sent, c.received, c.checkSequence), c.failure);
  }
}

}  // namespace
