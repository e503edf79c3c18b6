/*
 * Turns raw file bytes into a checked TuningFile, cuts its payload into blocks, and builds and
 * reads little-endian packets. TuningBlocks relies on the block length and count that
 * CheckTuningFile has stored.
 */
#include "audiotune/TuningFile.h"

#include <algorithm>

namespace Velmora::Dfu::Tuning {

std::string CheckTuningFile(std::vector<std::uint8_t> bytes, TuningFile* file) {
  *file = TuningFile{};
  // Must come before the header is read, which touches the first 16 bytes.
  if (bytes.size() < kHeaderSize) return "the file is shorter than its header";
  if (bytes.size() > kMaxFileSize) return "the file is longer than 65535 bytes";
  std::array<std::uint16_t, 8> header{};
  for (std::size_t i = 0; i < header.size(); ++i) {
    header[i] = static_cast<std::uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
  const std::uint16_t payloadWords = header[4];
  const std::uint16_t blockWords = header[5];
  // Also keeps the division for blockCount from dividing by zero.
  if (blockWords == 0) return "the block length is 0";
  // With a block length of at least 1, this refuses an empty payload too.
  if (payloadWords < blockWords) return "the block length is above the payload length";
  if (bytes.size() != kHeaderSize + 2 * std::size_t{payloadWords}) {
    return "the file's size does not match its payload length";
  }
  file->header = header;
  // Rounds up: 100 payload words in blocks of 40 make (100 + 39) / 40 = 3 blocks.
  file->blockCount = static_cast<std::uint16_t>((payloadWords + blockWords - 1) / blockWords);
  file->bytes = std::move(bytes);
  return {};
}

std::vector<TuningBlock> TuningBlocks(const TuningFile& file) {
  std::vector<TuningBlock> blocks;
  std::size_t position = kHeaderSize;
  for (std::uint16_t k = 0; k < file.blockCount; ++k) {
    const std::size_t left = file.bytes.size() > position ? file.bytes.size() - position : 0;
    TuningBlock block;
    // For 100 words in blocks of 40 this gives 40, 40 and 20; an odd byte left over would count as
    // a whole word, padded with zero.
    block.words = static_cast<std::uint16_t>(std::min<std::size_t>(file.header[5], (left + 1) / 2));
    block.data.assign(2 * std::size_t{block.words}, 0);
    std::copy_n(file.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(position, file.bytes.size())),
                std::min(left, block.data.size()), block.data.begin());
    position += block.data.size();
    blocks.push_back(std::move(block));
  }
  return blocks;
}

std::vector<std::uint8_t> Request(std::uint16_t packetId, const std::vector<std::uint16_t>& words,
                                  const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> request;
  request.reserve(2 + 2 * words.size() + bytes.size());
  // Low byte first, so 0x0013 goes out as 13 00.
  const auto put = [&request](std::uint16_t value) {
    request.push_back(static_cast<std::uint8_t>(value));
    request.push_back(static_cast<std::uint8_t>(value >> 8));
  };
  put(packetId);
  for (std::uint16_t word : words) put(word);
  request.insert(request.end(), bytes.begin(), bytes.end());
  return request;
}

bool WordAt(const std::vector<std::uint8_t>& packet, std::size_t at, std::uint16_t* value) {
  // The size is tested first because packet.size() - 2 would wrap for shorter packets. On false,
  // `value` is left as it was.
  if (packet.size() < 2 || at > packet.size() - 2) return false;
  *value = static_cast<std::uint16_t>(packet[at] | packet[at + 1] << 8);
  return true;
}

}  // namespace Velmora::Dfu::Tuning
