// Messages from the Genesys add-in, as the plug-in's pipe stub frames and decodes them. The first
// byte of the input sets how many bytes each pipe read returns, so messages also arrive in pieces.
#include <cstddef>
#include <cstdint>

#include "GenesysBridge.h"
#include "PipeFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* fed = new PipeFuzzing::StubFed<CGenesysBridge, CGenesysStub>(Velmora::PipeTimings());
  if (size == 0) return 0;
  fed->Feed(data + 1, size - 1, 1 + data[0] * 16u);
  return 0;
}
