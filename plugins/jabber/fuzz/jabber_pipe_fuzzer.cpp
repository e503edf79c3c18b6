// Records from the Jabber add-in, as the bridge's pipe stub hands them to the plug-in.
#include <cstddef>
#include <cstdint>

#include "JabberPlugins.h"
#include "PipeFuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* fed = new PipeFuzzing::StubFed<CJabberBridgePlugin, Velmora::CJabberStub<CJabberBridgePlugin>>(
      &CJabberBridgePlugin::HandleJabberCommand, Velmora::PipeTimings());
  fed->Feed(data, size, fed->stub.WireSize());
  return 0;
}
