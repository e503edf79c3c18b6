// What the media player answers ITunesBridge, as the plug-in's worker takes it: player states,
// positions and mute flags of any value and any type (numbers, flags, texts, nothing), failures of
// any read or command, player events of any DISPID through the plug-in's event sink, and the
// runtime's call states with the user's preference texts, one after another. The plug-in may
// command the player only as the message it handles allows: pause or mute when a call rings or is
// in progress, play or unmute when calls are idle again (or on the delayed resume), and play, pause
// or stop at the runtime's request; the player's own events never command it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "FakeRuntime.h"
#include "FuzzDispatch.h"
#include "FuzzInput.h"
#include "ITunesPlugin.h"
#include "framework/DispatchEventSink.h"
#include "itunes/ITunesApi.h"
#include "platform/Clock.h"
#include "platform/ThreadMessages.h"

namespace {

using namespace Velmora::Com;


// The user's media player preferences: the known words or any text.
class Preferences final : public FakeTrillo::FakePreferences {
 public:
  const char16_t* getMediaPlayerActionIncomingCall() override { return incoming.c_str(); }
  const char16_t* getMediaPlayerActionEndedCall() override { return ended.c_str(); }
  std::u16string incoming = u"Pause";
  std::u16string ended = u"Play";
};

class Runtime final : public FakeTrillo::FakeRuntime {
 public:
  int getUserPreference(IUserPreference** out) override {
    if (out == nullptr || fail) return kTrilloFailed;
    *out = &mine;
    return 0;
  }
  Preferences mine;
  bool fail = false;
};

// What the player may be told while one message is handled.
enum Allowed : unsigned { kPlay = 1, kPause = 2, kStop = 4, kMuteOn = 8, kMuteOff = 16 };

// The player's object: answers each property read from the input, refuses or accepts commands as
// the input says, and aborts on a command the current message does not allow.
class Player final : public FuzzDispatch::Object {
 public:
  explicit Player(FuzzInput::Reader& input) : Object(ITunes::IiTunes::kIid), m_input(input) {}
  HRESULT Invoke(DISPID member, REFIID, LCID, std::uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 std::uint32_t*) override {
    if (result != nullptr) VariantInit(result);
    if ((flags & DISPATCH_PROPERTYGET) != 0) {
      if (member != ITunes::DISPID_PlayerState && member != ITunes::DISPID_PlayerPosition && member != ITunes::DISPID_Mute) std::abort();
      if (result == nullptr) std::abort();
      Variant answer;
      switch (m_input.Byte() % 8) {
        case 0:
        case 1:
        case 2: answer = Variant::Int32(m_input.Number()); break;
        case 3: answer = Variant::Bool((m_input.Byte() & 1) != 0); break;
        case 4: answer = Variant::Text(m_input.Text()); break;
        case 5: answer = Variant::Double(m_input.Number()); break;
        case 6: answer = Variant::Int16(static_cast<std::int16_t>(m_input.Number())); break;
        default: return (m_input.Byte() & 1) != 0 ? E_FAIL : DISP_E_EXCEPTION;
      }
      VariantCopy(result, &answer);
      return S_OK;
    }
    unsigned command = 0;
    if ((flags & DISPATCH_PROPERTYPUT) != 0) {
      if (member != ITunes::DISPID_Mute || params == nullptr || params->cArgs != 1) std::abort();
      command = params->rgvarg[0].boolVal != VARIANT_FALSE ? kMuteOn : kMuteOff;
    } else if (member == ITunes::DISPID_Play) {
      command = kPlay;
    } else if (member == ITunes::DISPID_Pause) {
      command = kPause;
    } else if (member == ITunes::DISPID_Stop) {
      command = kStop;
    }
    if (command == 0 || (allowed & command) == 0) std::abort();
    return (m_input.Byte() & 7) == 0 ? E_FAIL : S_OK;
  }

  unsigned allowed = 0;

 private:
  FuzzInput::Reader& m_input;
};

}  // namespace

namespace ITunesBridge {

// The worker's message handling, without the worker or a player process.
struct ITunesFuzzing {
  static void Run(const std::uint8_t* data, std::size_t size) {
    static const bool fast = Velmora::Platform::Clock::Run(1e6);  // the resume delay takes no time
    (void)fast;
    FuzzInput::Reader input(data, size, 24, 40);
    Runtime runtime;
    Velmora::Platform::ThreadMessageQueue queue;
    auto* player = new Player(input);
    {
      ITunesPlugin plugin;
      plugin.m_sessionManager = &runtime;
      plugin.m_host = &runtime;
      plugin.m_workerThreadId = queue.Owner();
      plugin.m_iTunes = ComPtr<IDispatch>::Attach(player);
      player->AddRef();
      plugin.connectToTrillo();
      // What attach reads of the player.
      plugin.m_suppression = Suppression_NotPlaying;
      plugin.UpdateState();
      Velmora::DispatchEventSink* sink =
          Velmora::DispatchEventSink::Make(ITunes::_IiTunesEvents::kIid, [&plugin](DISPID event) { plugin.OnPlayerEvent(event); });
      while (input.More()) {
        const std::uint8_t what = input.Byte() % 6;
        if (what < 3) {
          std::vector<Variant> args;
          if ((input.Byte() & 1) != 0) args.push_back(Variant::Int32(input.Number()));
          InvokeDispatch(sink, input.Byte() % 12, DISPATCH_METHOD, std::move(args));
        } else if (what < 5) {
          CallStateEventArgs record{};
          const std::uint8_t state = input.Byte();
          record.callState = state < 0xC0 ? CallState_CallInProgress + state % 16 : input.Number();
          record.deviceEvent = input.Byte() % 7;
          plugin.OnCallStateChanged(record);
        } else {
          static const char16_t* const kWords[] = {u"Pause", u"Mute", u"Play", u"UnMute", u""};
          const std::uint8_t which = input.Byte();
          std::u16string& preference = (which & 1) != 0 ? runtime.mine.incoming : runtime.mine.ended;
          preference = (which >> 1) % 6 < 5 ? kWords[(which >> 1) % 6] : input.Text();
          runtime.fail = (which & 0x80) != 0;
          if ((input.Byte() & 0x0F) == 0) {
            // The player goes away: later reads and commands find no object.
            plugin.m_iTunes.Reset();
          }
        }
        Drain(plugin, queue, runtime, *player);
      }
      // A resume still pending is stopped with the plug-in.
      sink->Disconnect();
      sink->Release();
      plugin.m_iTunes.Reset();
      plugin.UnregisterFromTrillo();
      plugin.m_sessionManager = nullptr;
      plugin.m_workerThreadId = 0;
    }
    player->Release();
  }

  // Handles what is queued, each message with the commands it allows.
  static void Drain(ITunesPlugin& plugin, Velmora::Platform::ThreadMessageQueue& queue, Runtime& runtime, Player& player) {
    Velmora::Platform::ThreadMessage message;
    while (queue.PeekMessage(message, Velmora::Platform::PM_REMOVE)) {
      player.allowed = Allowed(plugin, message, runtime);
      plugin.Handle(message.message, message.wParam, message.lParam);
      player.allowed = 0;
      Velmora::FreePostedRecord(message);
    }
  }

  static unsigned Allowed(ITunesPlugin& plugin, const Velmora::Platform::ThreadMessage& message, Runtime& runtime) {
    const std::u16string incoming = runtime.fail ? u"" : runtime.mine.incoming;
    const std::u16string ended = runtime.fail ? u"" : runtime.mine.ended;
    const unsigned suppress = incoming == u"Pause" ? kPause : incoming == u"Mute" ? kMuteOn : 0;
    const unsigned resume = ended == u"Play" ? kPlay : ended == u"UnMute" ? kMuteOff : 0;
    if (message.message == plugin.m_messages.resume) return resume;
    if (message.message != plugin.m_messages.callState) return 0;
    const auto* record = Velmora::PostedRecordOf<CallStateEventArgs>(message.lParam);
    if (record == nullptr) return 0;
    switch (record->callState) {
      case CallState_CallInProgress:
      case CallState_CallRinging: return suppress;
      case CallState_CallIdle: return resume;
      case CallState_Play: return kPlay;
      case CallState_Pause: return kPause;
      case CallState_Stop: return kStop;
      default: return 0;
    }
  }
};

}  // namespace ITunesBridge

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ITunesBridge::ITunesFuzzing::Run(data, size);
  return 0;
}
