// The runtime's records as the CIPC plug-in reads them to press the softphone's keys: a call
// state's DTMF text and a dial request's number, of any bytes and without terminators, each
// record in a buffer of its exact size (a read past it is caught). The presses are only of the
// dial keys, two for each, with the hook switch last when asked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Dialing.h"

namespace {

bool DialKey(char key) { return (key >= '0' && key <= '9') || key == '*' || key == '#'; }

void Check(const std::string& text, bool hookSwitch) {
  std::string skipped;
  const auto presses = Cipc::DtmfPresses(text, hookSwitch, skipped);
  std::size_t keys = 0;
  for (char key : text) keys += DialKey(key) ? 1 : 0;
  if (presses.size() != 2 * keys + (hookSwitch ? 1 : 0) || skipped.size() + keys != text.size()) std::abort();
  for (std::size_t i = 0; i + 1 < presses.size() || (!hookSwitch && i < presses.size()); i += 2) {
    if (presses[i].first != Cipc::DtmfAction::KeyDown || presses[i + 1].first != Cipc::DtmfAction::KeyUp ||
        presses[i].second != presses[i + 1].second || !DialKey(presses[i].second)) {
      std::abort();
    }
  }
  if (hookSwitch && presses.back().first != Cipc::DtmfAction::HookSwitchUp) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool hookSwitch = (data[0] & 1) != 0;
  ++data;
  --size;
  auto state = std::make_unique<CallStateEventArgs>();
  std::memcpy(state.get(), data, std::min(size, sizeof(CallStateEventArgs)));
  // The DTMF text lies at byte 76, its field's bytes all filled.
  std::memcpy(state->properties[0].value, data, std::min(size, sizeof state->properties[0].value));
  const std::string text = Cipc::DtmfTextOf(*state);
  if (text.size() > 64 || text.find('\0') != std::string::npos) std::abort();
  Check(text, hookSwitch);

  auto request = std::make_unique<CallRequestEventArgs>();
  std::memcpy(request.get(), data, std::min(size, sizeof(CallRequestEventArgs)));
  const std::string number = Cipc::DialNumberOf(*request);
  if (number.size() > 128 || number.find('\0') != std::string::npos) std::abort();
  for (char unit : number) {
    if (static_cast<unsigned char>(unit) >= 0x80) std::abort();
  }
  Check(number, true);
  return 0;
}
