// What the ICA client answers CitrixBridge, as the plug-in's worker takes it: enumeration handles,
// name counts, session names, the connected flag, session texts and the session number of any value
// and type (numbers, flags, texts of any units, nothing), failures of any call, and the client's
// events of any DISPID through the plug-in's event sink, one after another. Every VDI record the
// runtime receives is either zeroed or names its user and kind, each field terminated inside itself
// and cut at a character boundary; the plug-in stops monitoring only the session it monitors and
// closes only enumerations the client opened.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "CitrixPlugin.h"
#include "FakeRuntime.h"
#include "FuzzDispatch.h"
#include "FuzzInput.h"
#include "framework/DispatchEventSink.h"
#include "framework/RecordText.h"
#include "ica_client/IcaClientApi.h"
#include "platform/Clock.h"
#include "platform/ThreadMessages.h"

namespace {

using namespace Velmora::Com;

// The runtime: checks each VDI record it is handed.
class Runtime final : public FakeTrillo::FakeRuntime {
 public:
  int setVdiInfo(const VDIInfo* info) override {
    if (info == nullptr) std::abort();
    const char* fields[] = {info->kind,      info->user,      info->domain,    info->session, info->property1,
                            info->property2, info->property3, info->property4, info->reserved};
    bool empty = true;
    for (const char* field : fields) {
      const void* end = std::memchr(field, 0, sizeof info->kind);
      if (end == nullptr) std::abort();  // no terminator inside the field
      const std::size_t length = static_cast<const char*>(end) - field;
      // Cut at a character boundary: the reader keeps every byte.
      if (Velmora::ReadFieldText(field, sizeof info->kind).size() != length) std::abort();
      empty = empty && length == 0;
    }
    if (empty) {
      if (info->value != 0) std::abort();
    } else if (Velmora::FieldText(info->kind) != "Citrix" || Velmora::FieldText(info->user).empty()) {
      std::abort();
    }
    return 0;
  }
};

// The ICA client's object: answers every call from the input and checks what it is asked.
class Client final : public FuzzDispatch::Object {
 public:
  explicit Client(FuzzInput::Reader& input) : Object(IcaClient::IICAClient::kIid), m_input(input) {}
  HRESULT Invoke(DISPID member, REFIID, LCID, std::uint16_t, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 std::uint32_t*) override {
    if (result != nullptr) VariantInit(result);
    const std::uint32_t count = params == nullptr ? 0 : params->cArgs;
    // Arguments arrive reversed: the last one first.
    const auto argument = [&](std::uint32_t index) -> const VARIANT& {
      if (index >= count) std::abort();
      return params->rgvarg[count - 1 - index];
    };
    switch (member) {
      case IcaClient::DISPID_StartMonitoringCCMSession: {
        const VARIANT& name = argument(0);
        if (name.vt != VT_BSTR || Variant(name).TextValue().empty() || argument(1).lVal != 0) std::abort();
        const HRESULT hr = Answer(nullptr);
        if (SUCCEEDED(hr)) m_monitored = Variant(name).TextValue();
        return hr;
      }
      case IcaClient::DISPID_StopMonitoringCCMSession:
        if (argument(0).vt != VT_BSTR || Variant(argument(0)).TextValue() != m_monitored) std::abort();
        m_monitored.clear();
        return Answer(nullptr);
      case IcaClient::DISPID_EnumerateCCMSessions: {
        const HRESULT hr = Answer(result);
        if (SUCCEEDED(hr) && result != nullptr && result->vt == VT_I4) m_open.insert(m_last = result->lVal);
        return hr;
      }
      case IcaClient::DISPID_GetEnumNameCount:
      case IcaClient::DISPID_GetEnumNameByIndex:
        // Only the enumeration just opened is read.
        if (argument(0).vt != VT_I4 || argument(0).lVal != m_last) std::abort();
        return Answer(result);
      case IcaClient::DISPID_CloseEnumHandle:
        // Only an enumeration the client opened is closed, once.
        if (argument(0).vt != VT_I4 || argument(0).lVal == 0 || m_open.erase(argument(0).lVal) == 0) std::abort();
        return Answer(result);
      case IcaClient::DISPID_GetSessionString:
      case IcaClient::DISPID_IsConnected:
      case IcaClient::DISPID_ClientName:
      case IcaClient::DISPID_ClientAddress:
      case IcaClient::DISPID_ServerName:
      case IcaClient::DISPID_PublishedName:
      case IcaClient::DISPID_SessionId: return Answer(result);
      default: std::abort();  // the plug-in asks nothing else
    }
  }

 private:
  // A value of any kind, or a failure.
  HRESULT Answer(VARIANT* result) {
    Variant answer;
    switch (m_input.Byte() % 8) {
      case 0:
      case 1: answer = Variant::Int32(m_input.Number()); break;
      case 2:
      case 3: answer = Variant::Text(m_input.Text()); break;
      case 4: answer = Variant::Bool((m_input.Byte() & 1) != 0); break;
      case 5: answer = Variant::Double(m_input.Number()); break;
      case 6: break;  // nothing
      default: return (m_input.Byte() & 1) != 0 ? E_FAIL : DISP_E_BADINDEX;
    }
    if (result != nullptr) VariantCopy(result, &answer);
    return S_OK;
  }

  FuzzInput::Reader& m_input;
  std::u16string m_monitored;
  std::set<LONG> m_open;  // enumerations answered and not closed
  LONG m_last = 0;
};

}  // namespace

namespace CitrixBridge {

// The worker's message handling, without the worker or a receiver process.
struct CitrixFuzzing {
  static void Run(const std::uint8_t* data, std::size_t size) {
    static const bool fast = Velmora::Platform::Clock::Run(1e6);  // the polling pause takes no time
    (void)fast;
    FuzzInput::Reader input(data, size, 8, 300);
    Runtime runtime;
    Velmora::Platform::ThreadMessageQueue queue;
    auto* client = new Client(input);
    {
      CCitrixVDIPlugin plugin;
      plugin.m_sessionManager = &runtime;
      plugin.m_host = &runtime;
      plugin.m_workerThreadId = queue.Owner();
      // What attaching leaves: the client held, its events registered.
      plugin.m_pCitrixICAClient = ComPtr<IDispatch>::Attach(client);
      client->AddRef();
      plugin.m_registered = true;
      Velmora::DispatchEventSink* sink = Velmora::DispatchEventSink::Make(
          IcaClient::_IICAClientEvents::kIid, [&plugin](DISPID event) { plugin.OnClientEvent(event); });
      if (plugin.AttachToCitrixSession()) plugin.GetCitrixInfo();
      Drain(plugin, queue);
      while (input.More()) {
        static const DISPID kEvents[] = {IcaClient::DISPID_OnLogon,          IcaClient::DISPID_OnDisconnect,
                                         IcaClient::DISPID_OnWindowCreated,  IcaClient::DISPID_OnWindowDestroyed,
                                         IcaClient::DISPID_OnSessionAttach,  IcaClient::DISPID_OnSessionDetach};
        const std::uint8_t what = input.Byte();
        const DISPID event = what < 0xF0 ? kEvents[what % 6] : input.Number();
        std::vector<Variant> args;
        for (int i = input.Byte() % 6; i > 0; --i) args.push_back(Variant::Int32(input.Number()));
        InvokeDispatch(sink, event, DISPATCH_METHOD, std::move(args));
        Drain(plugin, queue);
      }
      plugin.StopPolling();
      sink->Disconnect();
      sink->Release();
      plugin.DetachFromCitrixSession();
      plugin.m_registered = false;
      plugin.m_pCitrixICAClient.Reset();
      plugin.m_sessionManager = nullptr;
      plugin.m_host = nullptr;
      plugin.m_workerThreadId = 0;
    }
    client->Release();
  }

  static void Drain(CCitrixVDIPlugin& plugin, Velmora::Platform::ThreadMessageQueue& queue) {
    Velmora::Platform::ThreadMessage message;
    while (queue.PeekMessage(message, Velmora::Platform::PM_REMOVE)) plugin.Handle(message.message, message.lParam);
  }
};

}  // namespace CitrixBridge

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CitrixBridge::CitrixFuzzing::Run(data, size);
  return 0;
}
