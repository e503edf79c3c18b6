// The Avaya client's byte stream as the plug-ins read it: reads of any size, framed into messages
// at their NUL, each decoded into commands against one table of call flags. The first byte of the
// input sets the size of each read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "AvayaProtocol.h"
#include "avaya/AvayaSdkProtocol.h"
#include "pipeclient/MessageFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read = 1 + data[0] * 8u;
  ++data;
  --size;
  AvayaCallFlagTable calls;
  // A small limit, so that inputs also reach the dropping of overlong messages.
  Velmora::MessageFramer framer(AvayaSdk::kMessageEnd, 2048);
  while (size > 0) {
    const std::size_t piece = size < read ? size : read;
    framer.Feed(
        data, piece,
        [&calls](std::string_view text) { DecodeAvayaMessage(text, calls, "fuzz"); },
        [](std::size_t dropped) {
          if (dropped <= 2048) __builtin_trap();
        });
    data += piece;
    size -= piece;
  }
  return 0;
}
