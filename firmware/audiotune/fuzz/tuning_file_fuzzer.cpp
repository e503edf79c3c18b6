// A tuning file as the handler checks it, and the blocks of a file that passes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audiotune/TuningFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Dfu::Tuning;
  TuningFile file;
  if (!CheckTuningFile(std::vector<std::uint8_t>(data, data + size), &file).empty()) return 0;
  std::size_t words = 0;
  for (const TuningBlock& block : TuningBlocks(file)) {
    if (block.words == 0 || block.words > file.header[5] || block.data.size() != 2u * block.words) __builtin_trap();
    words += block.words;
  }
  if (words != file.header[4]) __builtin_trap();
  std::uint16_t value = 0;
  WordAt(file.bytes, file.bytes.size() - 1, &value);
  return 0;
}
