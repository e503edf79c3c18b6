// Command lines on the runtime's control socket, as the server splits them into words: a line is
// refused with a reason or split, and the words joined again split into the same words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > TrilloSim::kMaxControlLine) return 0;  // the server refuses longer lines unread
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  std::string error;
  if (!TrilloSim::SplitControlLine(line, &words, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  std::vector<std::string> again;
  if (!TrilloSim::SplitControlLine(TrilloSim::JoinControlLine(words), &again, &error) || again != words) __builtin_trap();
  return 0;
}
