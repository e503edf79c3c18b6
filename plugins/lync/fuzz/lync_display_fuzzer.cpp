// Display data from a display headset, as the Lync plug-ins' call model takes it: records of any
// kind, count, ids, states and texts (no terminators), one after another into the same call list.
// Each record lies in a buffer of its exact size, so a read past it is caught; the call model may
// command only calls it told the runtime about.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "CallModel.h"

namespace {

class CheckedCallCommand final : public ICallCommand {
 public:
  int release() override { return 0; }
  int IncomingCall(ICall* call, IContact* contact, int, int) override { return Announce(call, contact); }
  int OutgoingCall(ICall* call, IContact* contact, int) override { return Announce(call, contact); }
  int TerminateCall(ICall* call) override { return Known(call); }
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

 private:
  int Announce(ICall* call, IContact* contact) {
    Read(contact);
    m_announced.insert(call->getId());
    return 0;
  }
  // A call command for a call the runtime never heard of is a fault of the model.
  int Known(ICall* call) {
    if (m_announced.count(call->getId()) == 0) std::abort();
    return 0;
  }
  static void Read(IContact* contact) {
    if (contact == nullptr) return;
    volatile std::size_t length = std::char_traits<char16_t>::length(contact->getName()) +
                                  std::char_traits<char16_t>::length(contact->getFriendlyName());
    (void)length;
  }

  std::set<int> m_announced;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckedCallCommand command;
  Lync::CallModel calls;
  calls.SetCallCommand(&command);
  for (std::size_t at = 0; at < size; at += sizeof(MOCDisplayData)) {
    auto record = std::make_unique<MOCDisplayData>();
    std::memset(record.get(), 0, sizeof(MOCDisplayData));
    std::memcpy(record.get(), data + at, std::min(sizeof(MOCDisplayData), size - at));
    calls.MOCDisplayDataReceived(*record);
  }
  return 0;
}
