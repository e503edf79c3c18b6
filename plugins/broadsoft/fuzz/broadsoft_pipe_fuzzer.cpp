// Records from the UC-One connector add-in, as the plug-in's pipe hands them over.
#include <cstddef>
#include <cstdint>

#include "Broadsoft.h"
#include "PipeFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* hosted = [] {
    BroadsoftTimings timings;
    timings.sendPauseMs = 0;
    return new PipeFuzzing::Hosted<CBroadsoft>(timings);
  }();
  PipeFuzzing::ForEachMessage(data, size, sizeof(BroadsoftPipeRecord),
                              [](const std::uint8_t* bytes, int length) { hosted->plugin.DecodeAndFire(bytes, length); });
  hosted->Forget();
  return 0;
}
