// The structures a telephony provider fills, as TapiBridge's class layer reads them: every size,
// offset, count and text of the line capabilities, call information, call status, call lists and
// provider list comes from the input (only the total size stays the buffer's own), so texts and
// entries that lie outside what the provider filled, counts that run past the list, and needed
// sizes that grow without end must all be taken safely.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "TapiLayer.h"
#include "tapi_sim/SimulatedProvider.h"

namespace {

using namespace Velmora::Platform::Tapi;

class FuzzedProvider final : public TapiSim::SimulatedProvider {
 public:
  void Use(const std::uint8_t* data, std::size_t size) { m_input.assign(data, data + size); }

  LONG lineNegotiateAPIVersion(HLINEAPP, DWORD, DWORD, DWORD high, DWORD* version, LINEEXTENSIONID*) override {
    *version = high;
    return 0;
  }
  LONG lineGetDevCapsW(HLINEAPP, DWORD, DWORD, DWORD, LINEDEVCAPS* caps) override { return Fill(caps); }
  LONG lineGetLineDevStatusW(HLINE, LINEDEVSTATUS* status) override { return Fill(status); }
  LONG lineGetCallInfoW(HCALL, LINECALLINFO* info) override { return Fill(info); }
  LONG lineGetCallStatus(HCALL, LINECALLSTATUS* status) override { return Fill(status); }
  LONG lineGetNewCalls(HLINE, DWORD, DWORD, LINECALLLIST* calls) override { return Fill(calls); }
  LONG lineGetConfRelatedCalls(HCALL, LINECALLLIST* calls) override { return Fill(calls); }
  LONG lineGetProviderListW(DWORD, LINEPROVIDERLIST* list) override { return Fill(list); }

 private:
  // The input over the whole buffer, after its total size.
  template <class T>
  LONG Fill(T* structure) {
    const DWORD total = structure->dwTotalSize;
    const std::size_t room = total - sizeof(DWORD);
    if (!m_input.empty()) {
      std::memcpy(reinterpret_cast<std::uint8_t*>(structure) + sizeof(DWORD), m_input.data(), std::min(room, m_input.size()));
    }
    return 0;
  }
  std::vector<std::uint8_t> m_input;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto provider = std::make_shared<FuzzedProvider>();
  static ProviderInstallation installation(provider);
  provider->Use(data, size);

  // Not started: no message thread, the layer's reads only.
  auto connection = std::make_shared<TapiBridge::CTapiConnection>();
  TapiBridge::CTapiLine line;
  line.Initialize(connection.get(), 0);
  (void)line.GetLineName();
  (void)line.GetProviderInfo();
  (void)line.GetSwitchInfo();
  (void)line.GetLineDevStatus();
  (void)line.GetCallCount();
  if (const auto call = line.GetCallFromHandle(7)) {
    (void)call->GetCallerIDName();
    (void)call->GetCallerIDNumber();
    (void)call->GetCalledIDName();
    (void)call->GetCalledIDNumber();
    (void)call->GetConnectedIDName();
    (void)call->GetRedirectingIDNumber();
    (void)call->IsOriginOutbound();
    (void)call->IsConference();
    (void)call->GetCallStateString();
    std::vector<std::shared_ptr<TapiBridge::CTapiCall>> related;
    call->GetConfRelatedCalls(related);
  }
  DWORD id = 0;
  std::u16string file;
  for (bool more = connection->FirstProvider(&id, &file); more; more = connection->NextProvider(&id, &file)) {
  }
  return 0;
}
