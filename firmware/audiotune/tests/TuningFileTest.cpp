// Tuning files as the handler checks them whole, their blocks, and the packets' words.
#include <gtest/gtest.h>

#include "audiotune/TuningFile.h"

namespace {

using namespace Velmora::Dfu::Tuning;
using Bytes = std::vector<std::uint8_t>;

// A file with header words 1..8 except word4 (payload words) and word5 (block words), and `extra`
// bytes more (or fewer) than its payload length says.
Bytes MakeFile(std::uint16_t payloadWords, std::uint16_t blockWords, int extra = 0) {
  Bytes file;
  // Counting from 0 as the header array does, the two arguments land in word 4 and word 5, and the
  // other words hold distinct values so that a swapped or shifted word would show.
  for (std::uint16_t word : {std::uint16_t{0x0A01}, std::uint16_t{0x0B02}, std::uint16_t{0x0C03},
                             std::uint16_t{0x0D04}, payloadWords, blockWords, std::uint16_t{7}, std::uint16_t{8}}) {
    // Low byte first: 0x0B02 is stored as 02 0B and must come back from header[1] as 0x0B02.
    file.push_back(static_cast<std::uint8_t>(word));
    file.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  // Signed arithmetic, so that a negative `extra` can shorten the payload while the header still
  // claims the full length.
  const int size = 2 * payloadWords + extra;
  for (int i = 0; i < size; ++i) file.push_back(static_cast<std::uint8_t>(i * 3 + 1));
  return file;
}

TEST(TuningFileTest, AValidFileGoesOutInBlocksOfTheBlockLength) {
  TuningFile file;
  // 16 header bytes plus 2 * 100 payload bytes give the 216 checked below, and 100 words in blocks
  // of 40 split as 40, 40 and 20.
  ASSERT_EQ(CheckTuningFile(MakeFile(100, 40), &file), "");
  EXPECT_EQ(file.bytes.size(), 216u);
  EXPECT_EQ(file.header[1], 0x0B02);
  EXPECT_EQ(file.blockCount, 3);
  const std::vector<TuningBlock> blocks = TuningBlocks(file);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].words, 40);
  EXPECT_EQ(blocks[1].words, 40);
  EXPECT_EQ(blocks[2].words, 20);
  EXPECT_EQ(blocks[0].data.front(), 1) << "the payload's first byte";
  EXPECT_EQ(blocks[2].data.size(), 40u);
  EXPECT_EQ(blocks[2].data.back(), file.bytes.back());
}

TEST(TuningFileTest, ABadFileIsRefusedWithItsReason) {
  struct Case {
    Bytes bytes;
    const char* reason;
  };
  // The last case has 16 + 65520 + 100 = 65636 bytes and also breaks the size match, so it pins
  // down that the upper limit is reported ahead of the mismatch. The 15-byte case is one byte
  // short of a header.
  const Case cases[] = {
      {MakeFile(100, 40, -1), "the file's size does not match its payload length"},
      {MakeFile(100, 40, 1), "the file's size does not match its payload length"},
      {MakeFile(10, 0), "the block length is 0"},
      {MakeFile(10, 11), "the block length is above the payload length"},
      {Bytes(15, 0), "the file is shorter than its header"},
      {MakeFile(32760, 100, 100), "the file is longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    TuningFile file;
    EXPECT_EQ(CheckTuningFile(c.bytes, &file), c.reason) << c.bytes.size();
    // A refusal must leave the caller's file empty, with no half-filled result.
    EXPECT_TRUE(file.bytes.empty());
    EXPECT_EQ(file.blockCount, 0);
  }
}

TEST(TuningFileTest, ABlockLengthEqualToThePayloadIsOneBlock) {
  TuningFile file;
  ASSERT_EQ(CheckTuningFile(MakeFile(5, 5), &file), "");
  EXPECT_EQ(file.blockCount, 1);
  EXPECT_EQ(TuningBlocks(file).at(0).words, 5);
}

TEST(TuningFileTest, PacketsAreLittleEndianWordsAndShortOnesAreNotRead) {
  const Bytes request = Request(TIPacketID_WriteTuningFileBlock, {0x1234, 2}, {9, 8, 7, 6});
  EXPECT_EQ(request, (Bytes{0x13, 0x00, 0x34, 0x12, 0x02, 0x00, 9, 8, 7, 6}));
  std::uint16_t value = 0;
  EXPECT_TRUE(WordAt(request, 2, &value));
  EXPECT_EQ(value, 0x1234);
  // In a 10-byte packet, offset 8 is the last where both bytes of a word fit; offset 9 has one
  // byte left and is refused.
  EXPECT_TRUE(WordAt(request, 8, &value));
  EXPECT_FALSE(WordAt(request, 9, &value));
  EXPECT_FALSE(WordAt(Bytes{0x0A}, 0, &value));
  EXPECT_FALSE(WordAt(Bytes{}, 0, &value));
}

}  // namespace
