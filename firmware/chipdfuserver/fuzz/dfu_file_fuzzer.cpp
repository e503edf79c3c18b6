// DFU files of any content as the server checks them before anything is downloaded, and the same
// bytes cut into device answers for the protocol engine (the client hands those in unchecked).
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "chipdfuserver/DfuProtocol.h"

namespace {

using namespace Velmora::ChipDfu;

class NoEvents : public DfuEvents {
 public:
  void OnTxMessage(const std::uint8_t*, std::size_t) override {}
  void OnProgress(DfuProgressType, std::uint8_t, std::uint32_t percentage) override {
    if (percentage > 100) __builtin_trap();
  }
  void StartTimer(std::uint32_t) override {}
  void StopTimer() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const DfuFileCheck check = CheckDfuFile(data, size);
  if (check.verdict == DfuFileVerdict::Ok) {
    if (size < 16 || check.payloadLength > size - 16) __builtin_trap();
    if (DfuCrc(data, size - 4) != check.suffix.dwCRC) __builtin_trap();
  }
  // Answers: a length byte, then that many bytes; a zero length stands for a time-out.
  NoEvents events;
  DfuProtocol engine(events, kFlagTrace, [](const std::string& line) {
    if (line.size() >= 1024) __builtin_trap();
  });
  engine.SetFile("/nonexistent/firmware.dfu");
  engine.SetMode(size > 0 && (data[0] & 1) ? DFM_GET_INFO : DFM_UPDATE);
  for (std::size_t at = 1; at < size;) {
    const std::size_t length = data[at++];
    if (length == 0) {
      engine.Timeout();
      continue;
    }
    const std::size_t taken = length < size - at ? length : size - at;
    engine.Receive(data + at, taken);
    at += taken;
  }
  return 0;
}
