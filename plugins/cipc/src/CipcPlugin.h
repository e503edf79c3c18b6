// The Cisco IP Communicator plug-in: follows the softphone's process, holds the shared handset
// object of CiscoHandsetServer while the softphone runs, turns the handset's indications (ringer,
// hook, speaker, mute) into the runtime's calls and the runtime's call states and dial requests
// into the handset's buttons (hook switch, mute, DTMF keys).
//
// Threads: one worker runs every handler, one "INTERNAL_MSG" at a time, in its single-threaded
// apartment, where the handset's events arrive too. Runtime callbacks, timers and the process
// watcher only copy what they carry and post it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "Dialing.h"
#include "HandsetEvents.h"
#include "foundation/BlockingQueue.h"
#include "foundation/Timer.h"
#include "framework/CallValues.h"
#include "framework/PluginWorker.h"
#include "framework/Singleton.h"
#include "platform/Clock.h"
#include "trillo/Session.h"

namespace Cipc {

// A call of the softphone as the plug-in follows it.
struct CIPCCall {
  enum State : std::int32_t { Outgoing = 0, Ringing = 1, Connected = 2 };
  std::int32_t state = Outgoing;
  bool incoming = false;
  std::int32_t cid = 0;
  friend bool operator==(const CIPCCall& a, const CIPCCall& b) { return a.cid == b.cid; }
};

// The worker message kinds.
enum MessageKind : int {
  kExit = 1,
  kCallState = 2,
  kProcessStarted = 3,
  kProcessEnded = 4,
  kRingerOff = 5,
  kRingerOn = 6,
  kMuteOff = 7,
  kMuteOn = 8,
  kOffHook = 9,
  kOnHook = 10,
  kSpeakerOff = 11,
  kSpeakerOn = 12,
  kInternalRingerOn = 13,
  kInternalRingerOff = 14,
  kCallRequest = 15,
  kMoveAudio = 16,
  kTerminateCall = 17,
  kDialDtmf = 18,
};

class CCipcPlugin final : public IPlugin, public ICallEvents, public Velmora::Singleton<CCipcPlugin> {
 public:
  CCipcPlugin();
  ~CCipcPlugin() override;
  CCipcPlugin(const CCipcPlugin&) = delete;
  CCipcPlugin& operator=(const CCipcPlugin&) = delete;

  // IPlugin
  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override;
  int exit() override;
  int getPluginName(char16_t* buffer, int length) override;
  // ICallEvents
  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnCallRequest(const CallRequestEventArgs& args) override;

  // The process watcher's event (runtime thread): 0 the softphone started, anything else it ended.
  void OnProcessEvent(int event);
  // A handset event heard by the receiver (worker thread).
  void PostKind(int kind);

  bool IsStarted() const { return m_started; }
  // releasePlugin: the plug-in is exited when still started and deleted, at once or, when its
  // worker has not ended, by the worker at its end (the library then stays loaded).
  static void Release(CCipcPlugin* plugin);
  static std::int64_t ExitWaitMs() { return 10000; }
  static int LiveCount() { return s_live; }

 private:
  struct Internal;
  class Receiver;

  bool Post(std::unique_ptr<Internal> record);
  void ThreadProcessor(Velmora::PluginWorker& worker);
  void Handle(Internal& record);
  std::string StateString();
  void Log(int level, const char* function, const std::string& text);

  // The binding.
  void attach();
  void detach();

  // Calls, hook, speaker and audio.
  void OnRingerOn();
  void OnRingerOff();
  void internalRingerOn();
  void internalRingerOff();
  void TerminateAllCalls();
  void TerminateAllConnectedCalls();
  void OnDeviceOffHook();
  void OnDeviceOnHook();
  void UpdateActive();
  void OnSpeakerOn();
  void OnSpeakerOff();
  void UpdateAudio(int direction);
  void StartMoveAudioTimer();
  void TransferAudioToHeadset();
  void RuntimeCallState(const CallStateEventArgs& record);
  void Terminate();
  bool RotateFront(CIPCCall& out);
  HRESULT Press(DISPID button, std::vector<Velmora::Com::Variant> args = {});

  // Mute, DTMF and dialling.
  void UpdateMute(bool mute, bool fromRuntime);
  void OnMuteOn();
  void OnMuteOff();
  void StartDTMFDialing(const std::string& text, bool hookSwitch);
  void dialDTMF();
  void CallRequest(const CallRequestEventArgs& request);

  static inline std::atomic<int> s_live{0};
  const std::uint32_t m_message;

  // The lifecycle.
  std::shared_ptr<Velmora::PluginWorker> m_worker;
  std::atomic<std::uint32_t> m_workerThreadId{0};
  bool m_started = false;

  // The runtime.
  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  ISession* m_session = nullptr;
  ICallCommand* m_callCommand = nullptr;

  // The handset (worker thread only).
  std::unique_ptr<Receiver> m_receiver;
  Velmora::Com::ComPtr<Velmora::Com::IDispatch> m_manager;

  // The handset flags and the calls (state lock around the compound steps).
  std::recursive_mutex m_stateLock;
  bool m_speaker = false, m_ring = false, m_offhook = false, m_mute = false;
  std::atomic<bool> m_attached{false};
  int m_callCounter = 0;
  Velmora::BlockingQueue<CIPCCall> m_calls;

  Velmora::Timer m_ringerOnTimer{"Timer_CCipcPlugin_RingerOnTimer"};
  Velmora::Timer m_elapsedTimer{"Timer_CCipcPlugin_ElapsedTimer"};
  Velmora::Timer m_moveAudioTimer{"Timer_CCipcPlugin_MoveAudioTimer"};
  Velmora::Timer m_dtmfTimer{"Timer_CCipcPlugin_DTMFTimer"};
  std::mutex m_moveAudioLock;

  // Mute: the guard before a hang-up after a runtime unmute (never armed: expired), and the last
  // runtime change with its tick on the suite's clock.
  std::optional<Velmora::Platform::Clock::time_point> m_muteGuardDue;
  bool m_lastRuntimeMute = false;
  std::optional<std::int64_t> m_lastRuntimeMuteTick;

  // The DTMF presses still to make.
  std::mutex m_dtmfLock;
  std::deque<std::pair<DtmfAction, char>> m_dtmfActions;

  std::unique_ptr<Velmora::Contact> m_pendingContact;
};

}  // namespace Cipc
