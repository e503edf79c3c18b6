// Records from the Broadsoft plug-in's end of the pipe, as the connector's pipe client hands them over.
#include <cstddef>
#include <cstdint>

#include "BroadsoftConnector.h"
#include "PipeFuzzing.h"
#include "communicator_api/CommunicatorDouble.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* connector = [] {
    Broadsoft::ConnectorTimings timings;
    timings.sendPauseMs = 0;
    return new Broadsoft::BroadsoftConnector(timings);
  }();
  PipeFuzzing::ForEachMessage(data, size, sizeof(BroadsoftPipeRecord),
                              [](const std::uint8_t* bytes, int length) { connector->DecodeAndFire(bytes, length); });
  CommunicatorApi::Double::Communicator::Instance().ForgetCalls();
  return 0;
}
