// The one-X client's events and the runtime's call states and dial requests, as the plug-in takes
// them: events of any DISPID with any number of arguments of any kind (ids, flags, texts), fired
// into the receiver's sink, posted to the worker's queue and handled there; call states with any id
// and dial requests of any number text (no terminator), into the same plug-in. The receiver may
// hold back only the creations and incoming sessions its extended events marked as the client's
// own; every other event reaches the runtime exactly as the table of client events says, with the
// client's connection id, and nothing else does. Commands for calls the runtime never heard of are
// refused as the runtime refuses them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "AvayaReceiver.h"
#include "FuzzInput.h"
#include "OneXPlugin.h"
#include "foundation/SoftphoneNames.h"
#include "framework/RecordText.h"
#include "platform/Clock.h"
#include "platform/ThreadMessages.h"
#include "trillo/Interface.h"

namespace {

using namespace Velmora::Com;

enum class Command { None, Incoming, Outgoing, Answered, Terminate, Hold, Resume };

// The runtime's call command: checks each call against the one the current event must cause.
class CheckedCallCommand final : public ICallCommand {
 public:
  int release() override { return 0; }
  int IncomingCall(ICall* call, IContact* contact, int, int) override {
    Take(Command::Incoming, call);
    if (contact == nullptr || Length(contact->getPhone()) != 0) std::abort();
    return Announce(call, contact);
  }
  int OutgoingCall(ICall* call, IContact* contact, int) override {
    Take(Command::Outgoing, call);
    // The number of the dial request that led to the session, once.
    if (contact == nullptr || std::u16string(contact->getPhone()) != m_phone) std::abort();
    return Announce(call, contact);
  }
  int TerminateCall(ICall* call) override {
    Take(Command::Terminate, call);
    const int result = Known(call);
    m_announced.erase(call->getId());
    return result;
  }
  int AnsweredCall(ICall* call) override { return Take(Command::Answered, call), Known(call); }
  int HoldCall(ICall* call) override { return Take(Command::Hold, call), Known(call); }
  int ResumeCall(ICall* call) override { return Take(Command::Resume, call), Known(call); }
  int InsertCall(ICall*, IContact*) override { std::abort(); }
  int MuteCall(bool) override {
    if (!m_muteAllowed) std::abort();
    return 0;
  }
  int SetAudioRoute(ICall*, int) override { std::abort(); }
  int MakeCall(IContact*) override { std::abort(); }
  int SetConferenceId(ICall*) override { std::abort(); }

  // What the next event must cause: `command` for `id` (at most once), and whether MuteCall may
  // follow.
  void Expect(Command command, std::int32_t id, bool mute, std::u16string phone = {}) {
    m_expected = command;
    m_id = id;
    m_muteAllowed = mute;
    m_phone = std::move(phone);
  }
  // The expected command came, or none was expected.
  void Settle() {
    if (m_expected != Command::None) std::abort();
    m_muteAllowed = false;
  }

 private:
  void Take(Command command, ICall* call) {
    if (call == nullptr || command != m_expected || call->getId() != m_id) std::abort();
    m_expected = Command::None;
  }
  int Announce(ICall* call, IContact* contact) {
    volatile std::size_t length = Length(contact->getName()) + Length(contact->getFriendlyName());
    (void)length;
    m_announced.insert(call->getId());
    return 0;
  }
  // The runtime refuses a call it was never told about.
  int Known(ICall* call) const { return m_announced.count(call->getId()) != 0 ? kTrilloOk : kTrilloInvalidArgument; }
  static std::size_t Length(const char16_t* text) { return text == nullptr ? 0 : std::char_traits<char16_t>::length(text); }

  Command m_expected = Command::None;
  std::int32_t m_id = 0;
  bool m_muteAllowed = false;
  std::u16string m_phone;
  std::set<std::int32_t> m_announced;
};

// The client's object: accepts every command; a dial answers what the input chose.
class Client final : public ComObject<Client, DispatchImpl<Client, OneX::IAvayaHeadsetInterface>> {
 public:
  static const DispInterface& Description() {
    static const DispInterface description{"IAvayaHeadsetInterface", OneX::IAvayaHeadsetInterface::kIid, {}, "OneX"};
    return description;
  }
  static const DispatchMap<Client>& Handlers() {
    static const DispatchMap<Client> handlers;
    return handlers;
  }
  HRESULT Register() override { return S_OK; }
  HRESULT Unregister() override { return S_OK; }
  HRESULT MakeCall(const char16_t* number, std::int32_t* result) override {
    volatile std::size_t length = std::char_traits<char16_t>::length(number);
    (void)length;
    *result = 0;
    return S_OK;
  }
  HRESULT AnswerCall(std::int32_t) override { return m_answer; }
  HRESULT HangupCall(std::int32_t) override { return m_answer; }
  HRESULT Reserved() override { return E_NOTIMPL; }
  HRESULT HoldCall(std::int32_t) override { return m_answer; }
  HRESULT UnholdCall(std::int32_t) override { return m_answer; }
  HRESULT MuteCall(std::int32_t, std::int32_t) override { return m_answer; }
  HRESULT UnmuteCall(std::int32_t, std::int32_t) override { return m_answer; }

  HRESULT m_answer = S_OK;
};

// The input, with the client's event arguments; small numbers meet its connection ids and the
// runtime's states often.
class Input : public FuzzInput::Reader {
 public:
  Input(const std::uint8_t* data, std::size_t size) : Reader(data, size, 16, 80) {}
  // An event argument: integers of each width, a flag, a number, or a text. The connection id
  // (the first) is an integer of some width or a flag: the binding reads its low 32 bits whatever
  // its type, which for a text would be the address of a copy.
  Variant Argument(bool first) {
    switch (Byte() % (first ? 5 : 7)) {
      case 0: return Variant::Int32(Number());
      case 1: return Variant::Int16(static_cast<std::int16_t>(Number()));
      case 2: return Variant::UInt16(static_cast<std::uint16_t>(Number()));
      case 3: return Variant::Bool((Byte() & 1) != 0);
      case 4: return Variant::UInt8(Byte());
      case 5: return Variant::Double(static_cast<double>(Number()) / 4);
      default: return Variant::Text(Text());
    }
  }

};

Variant Declared(const std::vector<Variant>& args, std::size_t at, VARTYPE type) {
  Variant value;
  if (at < args.size() && !FAILED(VariantChangeType(&value, &args[at], 0, type))) return value;
  return type == VT_BOOL ? Variant::Bool(false) : Variant::Int32(0);
}

}  // namespace

namespace OneXBridge {

// The worker's and the receiver's entry points, without the worker or a client.
struct OneXFuzzing {
  static void Run(const std::uint8_t* data, std::size_t size) {
    static const bool fast = Velmora::Platform::Clock::Run(1e6);  // the worker's pauses take no time
    (void)fast;
    Velmora::Platform::ThreadMessageQueue queue;
    AvayaReceiver& receiver = Receiver();
    receiver.MakeSink();
    const ComPtr<Client> client = Client::Make();
    const ComPtr<OneX::IAvayaHeadsetInterface> bound(client.Get());
    {
      std::lock_guard<std::mutex> guard(receiver.m_interfaceLock);
      receiver.m_thread = queue.Owner();
      receiver.m_interface = bound;
    }
    CheckedCallCommand command;
    {
      AvayaPlugin plugin(1000, Velmora::kDisplayNameAvayaOneXCommunicator, Velmora::kProcessNameOneXcUi);
      plugin.m_callCommand = &command;
      plugin.m_workerThreadId = queue.Owner();
      plugin.m_queue = &queue;
      plugin.m_avaya = bound;
      Input input(data, size);
      plugin.m_shouldMuteOnTerminate = (input.Byte() & 1) != 0;
      // The receiver's filter as the client's events define it, and the last dialled number.
      std::map<std::int16_t, bool> createdEx, incomingEx;
      std::u16string dialled;
      while (input.More()) {
        const std::uint8_t what = input.Byte() % 8;
        if (what < 5) {
          const DISPID member = input.Byte() % 12;  // 0 and 11: not the client's
          std::vector<Variant> args;
          const int count = input.Byte() % 4;
          for (int i = 0; i < count; ++i) args.push_back(input.Argument(i == 0));
          // The client's runtime hands each argument over in the event's declared type (a 32-bit
          // id, a flag), converting what it can; the rest read as 0 and false.
          const auto id = static_cast<std::int16_t>(Declared(args, 0, VT_I4).lVal);
          const bool flag = Declared(args, 1, VT_BOOL).boolVal != VARIANT_FALSE;
          switch (member) {
            case OneX::kSessionCreatedEvent:
            case OneX::kIncomingSessionEvent: {
              auto& extended = member == OneX::kSessionCreatedEvent ? createdEx : incomingEx;
              const auto found = extended.find(id);
              if (found != extended.end() && found->second) {
                extended.erase(found);
              } else if (member == OneX::kSessionCreatedEvent) {
                command.Expect(Command::Outgoing, id, true, dialled);
                dialled.clear();
              } else {
                command.Expect(Command::Incoming, id, true);
              }
              break;
            }
            case OneX::kEstablishedEvent: command.Expect(Command::Answered, id, true); break;
            case OneX::kSessionEndedEvent: command.Expect(Command::Terminate, id, false); break;
            case OneX::kHeldEvent: command.Expect(Command::Hold, id, false); break;
            case OneX::kUnheldEvent: command.Expect(Command::Resume, id, false); break;
            case OneX::kMuteStateEvent: command.Expect(Command::None, 0, true); break;
            case OneX::kSessionCreatedEventEx: createdEx.emplace(id, flag); break;
            case OneX::kIncomingSessionEventEx: incomingEx.emplace(id, flag); break;
            default: break;
          }
          InvokeDispatch(receiver.m_sink.Get(), member, DISPATCH_METHOD, std::move(args));
        } else if (what == 5) {
          CallStateEventArgs record{};
          record.callState = input.Number();
          record.callId = input.Number();
          record.conferenceId = input.Number();
          record.inConference = input.Byte() & 1;
          plugin.OnCallStateChanged(record);
        } else if (what == 6) {
          auto request = std::make_unique<CallRequestEventArgs>();
          for (char16_t& c : request->phone) c = static_cast<char16_t>(input.Byte() | (input.Byte() << 8));  // no terminator
          dialled = Velmora::FieldText(request->phone);
          plugin.OnCallRequest(*request);
        } else {
          // The client goes away or comes back; its answers succeed or fail.
          const bool present = (input.Byte() & 1) != 0;
          client->m_answer = (input.Byte() & 1) != 0 ? S_OK : E_FAIL;
          plugin.m_avaya = present ? bound : nullptr;
          std::lock_guard<std::mutex> guard(receiver.m_interfaceLock);
          receiver.m_interface = present ? bound : nullptr;
        }
        Velmora::Platform::ThreadMessage message;
        while (queue.PeekMessage(message, Velmora::Platform::PM_REMOVE)) {
          if (!Velmora::Platform::DispatchMessage(message)) plugin.Handle(message);
        }
        command.Settle();
      }
      plugin.WaitForDialThread();
      plugin.m_callCommand = nullptr;
      plugin.m_queue = nullptr;
      plugin.m_workerThreadId = 0;
    }
    std::lock_guard<std::mutex> guard(receiver.m_interfaceLock);
    receiver.m_thread = 0;
    receiver.m_interface = nullptr;
    receiver.m_sink.Reset();
    receiver.m_incomingEx.clear();
    receiver.m_createdEx.clear();
  }
};

}  // namespace OneXBridge

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OneXBridge::OneXFuzzing::Run(data, size);
  return 0;
}
