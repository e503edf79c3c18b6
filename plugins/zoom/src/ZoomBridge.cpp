/*
 * Connects Zoom's audio kit with the headset runtime through one command-loop thread. Attaching
 * stores the session in live and starts that thread, or posts it an attach message if it already
 * runs. Headset call states and device changes are posted to the loop, which turns them into kit
 * calls; kit events enter through AudioCallback, are posted likewise and become calls on the
 * session's call command. loopThreadId is the address for these posts and is zero once the loop
 * has ended. Detaching clears live but leaves the loop running for the next attach.
 */
#include "ZoomBridge.h"

#include <array>
#include <cstring>

#include "foundation/Products.h"
#include "foundation/SoftphoneNames.h"
#include "framework/CallValues.h"
#include "framework/PluginLog.h"
#include "framework/RecordText.h"
#include "platform/ThreadMessages.h"
#include "platform/WindowMessages.h"

using Velmora::kLogDebug;
using Velmora::kLogError;
using Velmora::kLogInfo;
using Velmora::LogLine;
namespace Platform = Velmora::Platform;

namespace {

constexpr const char* kOnSoftphoneAttach = "CZoomBridge::OnSoftphoneAttach";
constexpr const char* kOnSoftphoneDetach = "CZoomBridge::OnSoftphoneDetach";
constexpr const char* kOnActiveDeviceChanged = "CZoomBridge::OnActiveDeviceChanged";
constexpr const char* kOnSessionCallStateChanged = "CZoomBridge::OnSessionCallStateChanged";
constexpr const char* kAttachToZoomSDK = "CZoomBridge::AttachToZoomSDK";
constexpr const char* kCommandLoop = "CZoomBridge::CommandLoop";

// Each Zoom event is reported under this one call id, as the events handled here carry only a
// code.
constexpr std::int32_t kZoomCallId = 1;
constexpr int kProductNameCapacity = 201;

// Kit audio events and commands.
enum ZoomAudioEvent : std::int64_t { ZoomCallEnded = 1, ZoomCallConnected = 2, ZoomMuted = 3, ZoomUnmuted = 4, ZoomIncoming = 5 };
enum ZoomAudioCommand : int { ZoomEndCall = 1, ZoomInProgress = 2, ZoomMute = 3, ZoomUnmute = 4 };

// The loop's messages, registered when the library is loaded.
struct ZoomMessages {
  std::uint32_t callStateChanged = Platform::RegisterWindowMessage(u"WM_PIVRA_CALL_STATE_CHANGED_MSG");
  std::uint32_t sessionManagerCallState = Platform::RegisterWindowMessage(u"WM_PIVRA_SM_CALL_STATE_CHANGED_MSG");
  std::uint32_t quit = Platform::RegisterWindowMessage(u"WM_ZOOM_QUIT");
  std::uint32_t attach = Platform::RegisterWindowMessage(u"WM_ZOOM_ATTACH");
  std::uint32_t event = Platform::RegisterWindowMessage(u"WM_ZOOM_EVENT_MSG");
  // A new active headset: the loop registers it with the kit (the kit is called on the loop only).
  std::uint32_t deviceChanged = Platform::RegisterWindowMessage(u"WM_ZOOM_DEVICE_CHANGED");
};
const ZoomMessages kMessages;

// Builds the text from the lowest digit up, inserting at the front. The do-while gives "0" for
// zero; 0x4A with a width of 4 becomes "4a" and is then padded to "004a".
std::u16string HexDigits(std::uint32_t value, const char* digits, std::size_t minimumWidth) {
  std::u16string text;
  do {
    text.insert(text.begin(), static_cast<char16_t>(digits[value & 0xF]));
    value >>= 4;
  } while (value != 0);
  while (text.size() < minimumWidth) text.insert(text.begin(), u'0');
  return text;
}

}  // namespace

std::u16string ZoomProductIdText(std::int32_t productId) {
  // The cast matters for negative ids: a signed right shift would keep the sign bit and never
  // reach zero.
  return HexDigits(static_cast<std::uint32_t>(productId), "0123456789ABCDEF", 1);
}

std::u16string ZoomVendorIdText() { return u"0x" + HexDigits(VLM_USB_VENDOR_ID, "0123456789abcdef", 4); }

void ReadyEvent::Set() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_set = true;
  m_changed.notify_one();
}

void ReadyEvent::Wait() {
  std::unique_lock<std::mutex> guard(m_lock);
  // The predicate covers a Set that came before this Wait, and spurious wake-ups.
  m_changed.wait(guard, [this] { return m_set; });
  // Resets the event, so the next start of a loop waits for its own Set.
  m_set = false;
}

CZoomBridge::CZoomBridge() {
  executables = {Velmora::kProcessNameZoom};
  pluginName = Velmora::kDisplayNameZoom;
  pluginId = kPluginId;
  watchActiveDevice = false;
}

CZoomBridge::~CZoomBridge() {
  // The loop thread uses this object's members, so it must be gone before they are destroyed. If
  // the id is already zero the loop has ended and the join just collects the thread.
  const std::uint32_t loop = loopThreadId;
  if (loop != 0) Platform::PostThreadMessage(loop, kMessages.quit);
  if (loopThread.joinable()) loopThread.join();
}

bool CZoomBridge::OnSoftphoneAttach(int* retryMs) {
  Velmora::FunctionTracer trace(kOnSoftphoneAttach);
  if (retryMs != nullptr) *retryMs = 5000;
  // Stored before the loop is started or told to attach, because registering the headset reads the
  // active device from this session.
  live.Set(session, callCommand);
  const std::uint32_t loop = loopThreadId;
  if (loop != 0) {
    Platform::PostThreadMessage(loop, kMessages.attach);
  } else {
    // A loop that ended by itself leaves a finished but joinable thread, and assigning over it
    // would terminate the process.
    if (loopThread.joinable()) loopThread.join();
    loopThread = std::thread(&CZoomBridge::CommandLoop, this);
    // Returns once the loop can take messages, not once the kit is attached; a failure to attach
    // shows only in the log.
    readyEvent.Wait();
  }
  return true;
}

void CZoomBridge::OnSoftphoneDetach() {
  Velmora::FunctionTracer trace(kOnSoftphoneDetach);
  live.Clear();
}

void CZoomBridge::OnActiveDeviceChanged(const DeviceStateEventArgs& args) {
  const std::uint32_t loop = loopThreadId;
  // No device data is sent along: the loop asks the session for the active device when it handles
  // the message.
  if (loop != 0 && Platform::PostThreadMessage(loop, kMessages.deviceChanged)) return;
  LogLine(kLogDebug, kOnActiveDeviceChanged) << "No Zoom command loop runs; the headset is registered when it starts";
}

void CZoomBridge::OnSessionCallStateChanged(const CallStateEventArgs& args) {
  switch (args.callState) {
    case CallState_TerminateCall:
    case CallState_HoldCall:
    case CallState_CallInProgress:
    case CallState_CallEnded:
    case CallState_MuteOn:
    case CallState_MuteOff:
    case CallState_RejectCall:
      // The state travels in lParam and comes out again in HandleCallState on the loop's thread.
      if (!Platform::PostThreadMessage(loopThreadId, kMessages.callStateChanged, 0, args.callState)) {
        LogLine(kLogDebug, kOnSessionCallStateChanged) << "No Zoom command loop runs; headset action lost: " << args.callState;
      }
      break;
    default: break;
  }
}

int CZoomBridge::AudioCallback(const ZoomSdkEvent* event) {
  if (event == nullptr) return 0;
  std::int32_t code = 0;
  // The event code is the four bytes at offset 8; copying them avoids any demand on alignment.
  std::memcpy(&code, reinterpret_cast<const char*>(event) + 8, sizeof code);
  int result = 0;
  // Without an instance or a running loop the result stays 0 and the event is not passed on.
  Velmora::Singleton<CZoomBridge>::WithInstance([&result, code](CZoomBridge& plugin) {
    result = Platform::PostThreadMessage(plugin.loopThreadId, kMessages.event, 0, code) ? 1 : 0;
  });
  return result;
}

bool CZoomBridge::AttachToZoomSDK() {
  if ((GetSDKAvailableFeatures() & kZoomFeatureAudio) == 0) {
    LogLine(kLogInfo, kAttachToZoomSDK) << "Attached to ZoomSDK failed!";
    return false;
  }
  // The kit's results differ in sense: here non-zero means failure, while for RegisterMsg and
  // SetAudioDevice zero does.
  if (SetAudioCallBack(&CZoomBridge::AudioCallback) != 0) return false;
  if (RegisterMsg(2, nullptr) == 0) return false;
  // A headset that cannot be registered is logged but does not fail the attach; a later device
  // change tries again.
  if (RegisterAudioDevice()) {
    LogLine(kLogDebug, kAttachToZoomSDK) << "Successfuly register audio device";
  } else {
    LogLine(kLogError, kAttachToZoomSDK) << "Failed to register audio device";
  }
  return true;
}

bool CZoomBridge::RegisterAudioDevice() {
  std::u16string productName;
  std::u16string productId;
  bool readFailed = false;
  // Copies the texts out while the session is held, so the kit is called after the block has
  // ended. Without an active device they stay empty and SetAudioDevice is still called, with just
  // the vendor id filled in.
  live.With([&](ISession* attached, ICallCommand*) {
    IDevice* device = nullptr;
    if (attached == nullptr || attached->getActiveDevice(&device) != 0 || device == nullptr) return;
    std::array<char16_t, kProductNameCapacity> buffer{};
    if (device->getProductName(buffer.data(), kProductNameCapacity) != 0) {
      readFailed = true;
    } else {
      productName = Velmora::ReadFieldText(buffer.data(), buffer.size());
      productId = ZoomProductIdText(device->getProductId());
    }
    // Reached on both paths, so the device reference is given back even when the name could not be
    // read.
    device->release();
  });
  if (readFailed) return false;
  return SetAudioDevice(productName.c_str(), ZoomVendorIdText().c_str(), productId.c_str()) != 0;
}

void CZoomBridge::HandleCallState(std::int64_t state) {
  switch (state) {
    case CallState_TerminateCall:
    case CallState_RejectCall: SetAudioCmd(ZoomEndCall); break;
    case CallState_CallInProgress: SetAudioCmd(ZoomInProgress); break;
    case CallState_MuteOn: SetAudioCmd(ZoomMute); break;
    case CallState_MuteOff: SetAudioCmd(ZoomUnmute); break;
    default: break;  // hold and call ended have no audio command
  }
}

void CZoomBridge::HandleZoomEvent(std::int64_t code) {
  Velmora::CallID call(kZoomCallId);
  const bool attached = live.With([&](ISession*, ICallCommand* command) {
    switch (code) {
      case ZoomCallEnded: command->TerminateCall(&call); break;
      case ZoomCallConnected:
        // Connected is reported for both directions, and the flag tells them apart: codes 5 then 2
        // give IncomingCall and AnsweredCall, while 2 alone gives OutgoingCall.
        if (incomingPending) {
          command->AnsweredCall(&call);
          incomingPending = false;
        } else {
          command->OutgoingCall(&call, nullptr, 0);
        }
        break;
      case ZoomMuted: command->MuteCall(true); break;
      case ZoomUnmuted: command->MuteCall(false); break;
      case ZoomIncoming:
        command->IncomingCall(&call, nullptr, 0, 0);
        incomingPending = true;
        break;
      default: break;
    }
  });
  if (!attached) LogLine(kLogDebug, kCommandLoop) << "Zoom event without a session dropped: " << code;
}

void CZoomBridge::CommandLoop() {
  Velmora::SetThreadName(0xFFFFFFFF, "ZoomCommandLoop");
  Platform::ThreadMessageQueue queue;
  // The queue exists before its id is published, and the id is published before the waiting attach
  // is released, so that a post made right after it finds the queue.
  loopThreadId = queue.Owner();
  readyEvent.Set();
  // A failure does not end the loop: it stays up, and a later attach message tries again.
  if (AttachToZoomSDK()) {
    LogLine(kLogDebug, kCommandLoop) << "Successfuly attached to Zoom SDK";
  } else {
    LogLine(kLogError, kCommandLoop) << "Failed to attach to Zoom SDK";
  }
  Platform::ThreadMessage message;
  for (int got; (got = queue.GetMessage(message)) != 0;) {
    // A negative result is a failed read and is skipped; zero ends the loop.
    if (got < 0) continue;
    if (message.message == kMessages.quit || message.message == kMessages.sessionManagerCallState) break;
    // Message ids are registered at run time, so they cannot be case labels of a switch.
    if (message.message == kMessages.attach) {
      AttachToZoomSDK();
    } else if (message.message == kMessages.deviceChanged) {
      RegisterAudioDevice();
    } else if (message.message == kMessages.callStateChanged) {
      HandleCallState(message.lParam);
    } else if (message.message == kMessages.event) {
      HandleZoomEvent(message.lParam);
    }
  }
  // The kit must not call into this library once the loop is gone (it may be unloaded next).
  SetAudioCallBack(nullptr);
  // Cleared last: from here on posts are refused by the callers' checks, and the next attach
  // starts a new thread.
  loopThreadId = 0;
}
