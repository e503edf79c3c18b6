// Records from the Swyx add-in, as the plug-in's pipe stub hands them to the plug-in.
#include <cstddef>
#include <cstdint>

#include "PipeFuzzing.h"
#include "SwyxTrilloPlugin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* fed = new PipeFuzzing::StubFed<CSwyxTrilloPlugin, CSwyxStub>(Velmora::PipeTimings());
  fed->Feed(data, size, fed->stub.WireSize());
  return 0;
}
