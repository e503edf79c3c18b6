// The Zoom plug-in: carries call control between the runtime and the Zoom desktop client through
// the Zoom client kit. It registers an audio callback and the active headset with the kit, hands
// the headset's call actions to the kit as audio commands and turns the kit's audio events into
// the runtime's call commands. Every kit call runs on one command-loop thread that the other
// threads drive with registered thread messages.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "framework/TrilloPlugin.h"
#include "webcommon/LiveSession.h"
#include "zoomsdk/ZoomClientSdk.h"

// An automatic-reset event: a Set releases one Wait, or the next one.
class ReadyEvent {
 public:
  void Set();
  void Wait();

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_set = false;
};

class CZoomBridge : public TrilloPlugin<CZoomBridge> {
 public:
  static constexpr std::int32_t kPluginId = 4300;

  CZoomBridge();
  // Ends the command loop (which unregisters the kit's callback) and waits for it.
  ~CZoomBridge() override;

  void OnActiveDeviceChanged(const DeviceStateEventArgs& args) override;
  void OnSessionCallStateChanged(const CallStateEventArgs& args) override;
  bool OnSoftphoneAttach(int* retryMs) override;
  void OnSoftphoneDetach() override;

  // The kit's audio callback, on the kit's thread: hands the event to the command loop. An event
  // that arrives while no plug-in exists is dropped.
  static int AudioCallback(const ZoomSdkEvent* event);

  // The command loop's thread id, 0 while none runs.
  std::uint32_t LoopThreadId() const { return loopThreadId; }

 private:
  void CommandLoop();
  bool AttachToZoomSDK();
  bool RegisterAudioDevice();
  void HandleCallState(std::int64_t state);
  void HandleZoomEvent(std::int64_t code);

  std::thread loopThread;
  std::atomic<std::uint32_t> loopThreadId{0};
  ReadyEvent readyEvent;
  bool incomingPending = false;  // loop thread only
  // The session and call command for the loop thread; cleared before the template releases them.
  Velmora::LiveSession live;
};

// The product id as the kit takes it: upper-case hexadecimal digits, no prefix, no leading zeros.
std::u16string ZoomProductIdText(std::int32_t productId);
// "0x" and the maker's USB vendor id in four lower-case hexadecimal digits.
std::u16string ZoomVendorIdText();
