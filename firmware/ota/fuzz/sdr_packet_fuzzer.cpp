// Feeds arbitrary bytes to the packet reader as a device's input report would: every input ends in
// an answer, never in an exception, a crash or a read past the bytes given (the queue only
// shrinks); a packet read can be written and read again.
#include <cstdint>
#include <cstdlib>

#include "ota/SdrPacket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace Velmora::Dfu;
  ByteQueue queue(data, data + size);
  SDRPacket packet;
  const int answer = packet.deserialize(queue);
  if (queue.size() > size) std::abort();
  if (answer != 0) return 0;
  // What was read can be written again, as many bytes as the packet says, and read again.
  ByteQueue written;
  packet.serialize(written);
  if (written.size() != packet.size()) std::abort();
  SDRPacket again;
  if (again.deserialize(written) != 0 || again.kind() != packet.kind() || again.type() != packet.type()) std::abort();
  return 0;
}
