// Records from the Webex Teams add-in, as the bridge's pipe stub hands them to the plug-in.
#include <cstddef>
#include <cstdint>

#include "PipeFuzzing.h"
#include "WebexTeamsPlugin.h"

using WebexStub = Velmora::BridgeStub<CWebexTeamsBridgePlugin, Velmora::WebexFlavour>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* fed = new PipeFuzzing::StubFed<CWebexTeamsBridgePlugin, WebexStub>(
      &CWebexTeamsBridgePlugin::HandleWebexCommand, Velmora::PipeTimings());
  fed->Feed(data, size, fed->stub.WireSize());
  return 0;
}
