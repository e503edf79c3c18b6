// Blocks from the Swyx plug-in's end of the pipe, as the add-in's pipe hands them to its record
// reader: the whole input as one block, then as records of the pipe's size. The add-in object is
// bound to the Swyx client's double, so commands reach its lines, microphone and dial face.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzFiles.h"
#include "PipeFuzzing.h"
#include "SwyxAddIn.h"
#include "platform/Clock.h"
#include "swyx_client/SwyxClientDouble.h"

namespace {

struct Fixture {
  Fixture() {
    const std::string folder = FuzzFiles::MakeFolder("swyx-addin");
    ::setenv("VLM_RUN_DIR", (folder + "/run").c_str(), 1);
    ::setenv("VLM_REGISTRY_ROOT", (folder + "/registry").c_str(), 1);
    ::setenv("VLM_COMMON_APPDATA", (folder + "/common").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder + "/local").c_str(), 1);
    // A hold waits 700 ms on the suite's clock: let it pass quickly.
    Velmora::Platform::Clock::Run(10000.0);
    client.Start();
    client.RunOnClientThread([this] {
      addIn = SwyxAddIn::CClientLineMgrEventsImpl::Make();
      addIn->Initialize(nullptr);
    });
  }

  Swyx::Double::SwyxClient client;
  Velmora::Com::ComPtr<SwyxAddIn::CClientLineMgrEventsImpl> addIn;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* fixture = new Fixture();
  SwyxAddIn::CSwyxProxy* proxy = fixture->addIn->Adapter()->Proxy();
  proxy->DecodeAndFire(data, static_cast<int>(size));
  PipeFuzzing::ForEachMessage(data, size, sizeof(SwyxPipeRecord),
                              [proxy](const std::uint8_t* bytes, int length) { proxy->DecodeAndFire(bytes, length); });
  fixture->client.Take();
  return 0;
}
