// The SP350 softphone's events and the runtime's call states, as the plug-in's worker takes them:
// line states, command answers (with and without data), caller numbers of any text, and call
// states and dial requests with any id, source and key text, one after another into the same call
// table. The plug-in may tell the runtime only about calls it announced and has not ended since.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "FuzzInput.h"
#include "NecPlugin.h"
#include "foundation/SoftphoneNames.h"
#include "framework/RecordText.h"

namespace {

using namespace Velmora::Com;

class CheckedCallCommand final : public ICallCommand {
 public:
  int release() override { return 0; }
  int IncomingCall(ICall* call, IContact* contact, int, int) override { return Announce(call, contact); }
  int OutgoingCall(ICall* call, IContact* contact, int) override { return Announce(call, contact); }
  int TerminateCall(ICall* call) override {
    Known(call);
    m_announced.erase(call->getId());
    return 0;
  }
  int AnsweredCall(ICall* call) override { return Known(call); }
  int HoldCall(ICall* call) override { return Known(call); }
  int ResumeCall(ICall* call) override { return Known(call); }
  int InsertCall(ICall* call, IContact* contact) override {
    Read(contact);
    return Known(call);
  }
  int MuteCall(bool) override { return 0; }
  int SetAudioRoute(ICall* call, int) override { return Known(call); }
  int MakeCall(IContact*) override { return 0; }
  int SetConferenceId(ICall* call) override { return Known(call); }

  // The runtime's own end of a call: the plug-in drops its entry without telling the runtime.
  void Forget(int id) { m_announced.erase(id); }

 private:
  int Announce(ICall* call, IContact* contact) {
    Read(contact);
    m_announced.insert(call->getId());
    return 0;
  }
  int Known(ICall* call) {
    if (m_announced.count(call->getId()) == 0) std::abort();
    return 0;
  }
  static void Read(IContact* contact) {
    if (contact == nullptr) return;
    volatile std::size_t length = std::char_traits<char16_t>::length(contact->getPhone());
    (void)length;
  }
  std::set<int> m_announced;
};

// The softphone's object: accepts every command.
class Softphone final : public ComObject<Softphone, DispatchImpl<Softphone, NecSp350::ISp30Interface>> {
 public:
  static const DispInterface& Description() {
    static const DispInterface description{"ISp30Interface", NecSp350::ISp30Interface::kIid, {}, "NecSp350"};
    return description;
  }
  static const DispatchMap<Softphone>& Handlers() {
    static const DispatchMap<Softphone> handlers;
    return handlers;
  }
  HRESULT Start(std::int32_t* result) override { return Done(result); }
  HRESULT End(std::int32_t* result) override { return Done(result); }
  HRESULT Initialize(std::int32_t* result) override { return Done(result); }
  HRESULT DialCall(BSTR, std::int32_t* result) override { return Done(result); }
  HRESULT DropCall(std::int32_t* result) override { return Done(result); }
  HRESULT HoldCall(std::int32_t* result) override { return Done(result); }
  HRESULT RetrieveCall(std::int32_t* result) override { return Done(result); }
  HRESULT SendDigits(BSTR, std::int32_t* result) override { return Done(result); }
  HRESULT PushVariableFuncBtn(std::int32_t, BSTR, std::int32_t* result) override { return Done(result); }
  HRESULT GetCallerInfo(std::int32_t, std::int32_t* result) override { return Done(result); }
  HRESULT GetLineStatus(std::int32_t, std::int32_t* result) override { return Done(result); }
  HRESULT SetSendVolume(BSTR, std::int32_t* result) override { return Done(result); }

 private:
  static HRESULT Done(std::int32_t* result) {
    *result = 0;
    return S_OK;
  }
};


}  // namespace

namespace Nec {

// The worker's entry points, without the worker.
struct NecFuzzing {
  static void Run(const std::uint8_t* data, std::size_t size) {
    NECPlugin plugin;
    CheckedCallCommand command;
    plugin.p_NECinterface = Softphone::Make();
    plugin.m_callCommand = &command;
    plugin._isInitialized = true;
    FuzzInput::Reader input(data, size, 24, 80);  // small: line states, lines, commands
    while (input.More()) {
      const std::uint8_t what = input.Byte() % 8;
      if (what < 6) {
        NECEventRecord record;
        record.kind = what;
        record.result = input.Number();
        record.a = input.Number();
        record.b = input.Number();
        record.c = input.Number();
        record.text = input.Text();
        plugin.handle_NECevent(record);
      } else if (what == 6) {
        auto* record = new CallStateEventArgs{};
        record->callState = input.Number();
        record->callId = input.Number();
        const std::u16string source = (input.Byte() & 1) != 0 ? Velmora::kDisplayNameNecSp350 : input.Text();
        std::memcpy(record->callSource, source.data(), std::min(source.size(), std::size(record->callSource)) * sizeof(char16_t));
        for (char& c : record->properties[0].value) c = static_cast<char>(input.Byte());  // no terminator
        if (record->callState == 2 || record->callState == 8) {
          const auto known = plugin.m_callMap.find(record->callId);
          if (known != plugin.m_callMap.end() && Velmora::FieldText(record->callSource) == Velmora::kDisplayNameNecSp350) {
            command.Forget(record->callId);
          }
        }
        plugin.handle_callStateChanged(*record);
        delete record;
      } else {
        auto* request = new CallRequestEventArgs{};
        for (char16_t& c : request->phone) c = static_cast<char16_t>(input.Byte() | (input.Byte() << 8));  // no terminator
        plugin.handle_callRequest(*request);
        delete request;
      }
    }
    plugin.m_callCommand = nullptr;
  }
};

}  // namespace Nec

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Nec::NecFuzzing::Run(data, size);
  return 0;
}
