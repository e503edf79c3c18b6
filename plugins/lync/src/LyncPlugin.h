// The Lync, Skype for Business and Teams plug-ins: one class template, Lync2010Plugin<T>, over a
// core that owns the worker thread with its registered thread messages, the three timers, the
// runtime session and the communicator binding. The three classes differ in their records and in
// the softphone processes they watch.
//
// Threads: the worker runs every operation on the plug-in's state, one message at a time, in its
// single-threaded apartment (the communicator's events arrive there too). Runtime callbacks only
// copy their record and post it; the process watchers change the process counters under their
// lock and post.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CallModel.h"
#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "framework/PluginWorker.h"
#include "framework/Singleton.h"
#include "messenger/MessengerApi.h"
#include "trillo/Device.h"
#include "trillo/Session.h"

namespace Lync {

using Velmora::Com::ComPtr;
using Velmora::Com::IDispatch;

// The thread messages, registered by name.
struct Messages {
  Messages();
  std::uint32_t exit, attach, attachLync, detach, callRequest, callState, mocEvent, talkButton, displayData,
      imWindowClosed, speaker;
  // The hook timer's expiry, handled on the worker.
  std::uint32_t hookTimer;
  // Registered when the library loads.
  static std::uint32_t SessionCallState();
  static std::uint32_t SessionDeviceState();
};

class LyncPluginCore;

// ISessionManagerEvents: copies each record and posts it to the worker.
class SessionMgrCallbacks final : public ISessionManagerEvents {
 public:
  explicit SessionMgrCallbacks(std::uint32_t workerThreadId) : m_worker(workerThreadId) {}
  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override;

 private:
  std::uint32_t m_worker;
};

// The communicator's event sink: a plain IDispatch handing every Invoke to its owner.
class TEventHandler;

class LyncPluginCore : public ICallEvents,
                       public IDeviceEventsCallback,
                       public IMOCEventsCallback,
                       public IMOCEventsExtCallback,
                       public IPlugin {
 public:
  // How the subclasses watch their softphone's processes.
  enum class WatchKind { Common, Teams };

  LyncPluginCore(WatchKind watch);
  ~LyncPluginCore() override;
  LyncPluginCore(const LyncPluginCore&) = delete;
  LyncPluginCore& operator=(const LyncPluginCore&) = delete;

  // ICallEvents
  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnCallRequest(const CallRequestEventArgs& args) override;
  // IDeviceEventsCallback
  void onTalkButtonPressed(const DeviceEventArgs& args) override;
  void onButtonPressed(const DeviceEventArgs& args) override;
  void onMuteStateChanged(const DeviceEventArgs&) override {}
  void onAudioStateChanged(const DeviceEventArgs&) override {}
  void onFlashButtonPressed(const DeviceEventArgs&) override {}
  void onSmartButtonPressed(const DeviceEventArgs&) override {}
  // IMOCEventsCallback, IMOCEventsExtCallback
  void onMOCEvent(const MOCEventArgs& args) override;
  void onMOCStateEvent(const MOCEventArgs&) override {}
  void onMOCKeyEvent(const MOCEventArgs& args) override;
  void onMOCDisplayData(const MOCDisplayData& data) override;
  // IPlugin
  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override;
  int exit() override;
  int getPluginName(char16_t* buffer, int length) override;

  void SetPluginInfo(int id, const std::u16string& name);
  void PostDelayedSpeaker(bool value);
  bool IsStarted() const { return m_started; }

  // Process watchers (runtime thread): `lyncSide` tells the Teams plug-in's Lync watcher from its
  // Teams watcher.
  void OnProcessEvent(int event, const char16_t* processName, bool lyncSide);

  // The release of the object (releasePlugin): deleted at once, or by its worker when the worker
  // has not ended (the library then stays loaded for the rest of the process).
  static void Release(LyncPluginCore* plugin);

  // The communicator sink's Invoke (worker thread).
  Velmora::Com::HRESULT OnEventFiringObjectInvoke(Velmora::Com::DISPID member, Velmora::Com::DISPPARAMS* params);

  // For tests.
  int PluginId() const { return m_pluginId; }
  int ClientKind() const { return m_clientKind; }
  static std::int64_t ExitWaitMs() { return 10000; }
  // Plug-in objects alive in the process (also those a worker still keeps).
  static int LiveCount() { return s_live; }

 protected:
  virtual void AddProcessWatchers() = 0;
  virtual void RemoveProcessWatchers() = 0;

  ISessionManagerInt* Host() const { return m_host; }
  void ResetTeamsCount() {
    std::lock_guard<std::mutex> guard(m_processLock);
    m_teamsProcessCount = 0;
  }

 private:
  friend class TEventHandler;

  bool Post(std::uint32_t message, std::uint64_t wParam = 0, void* record = nullptr);
  template <class Record>
  void PostCopy(std::uint32_t message, const Record& record);
  void ThreadMainLoop(Velmora::PluginWorker& worker);
  void Handle(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);
  void StartAttachTimer();
  void AttachTimerCallback();

  // The calls (the display data and the audio link).
  void UpdateActive();
  void EndCallByHook(int callId);
  void OnImWindowClosed(int callId);
  bool EndingAllowed();
  void EndOrHold(const OCCall& call);

  // The headset's MOC events and the commands sent back to it.
  void OnMOCEvent(const MOCEventArgs& record);
  void process_Hold(bool value);
  void process_Hook(bool value);
  void process_Mute(bool value);
  void process_Ring(bool value);
  void process_Speaker(bool value);
  void process_Speaker_internal();
  void StartHookTimer();
  void hook_TimerCallback();
  void HookTimerExpired();
  void SendFlash();
  void SendForceHook(bool value);
  void OCFlash();
  void MuteOn();
  void MuteOff();
  void DeviceTalkPressed(const DeviceEventArgs& event);
  bool OCCallsOnly();
  bool IsDisplayDevice();
  bool SendMocKey(char key);
  IHostCommand* HostCommand();
  bool HasCapability(int capability);

  // The runtime's call commands, dial requests and session-manager call events.
  void RuntimeCallCommand(const CallStateEventArgs& record);
  void accept(int callId);
  void terminate(const CallStateEventArgs& record);
  void hold(int callId);
  void resume();
  void TransferToHeadset();
  void internalDTMFKey(const CallStateEventArgs& record);
  void reject(const CallStateEventArgs& record);
  void internalCallRequest(std::unique_ptr<Velmora::Contact> contact);
  void DialThroughMessenger(const std::u16string& name);
  void internalSMCallStateChanged(const CallStateEventArgs& record);
  bool PendingHookCondition();
  void ReleaseImContacts();

  // The communicator binding.
  void AttachToOfficeCommunicator();
  void detach();
  bool InitTrillo3G();
  bool AttachDevice(IDevice* device);
  bool attach();
  void DetachFromDevice(IDevice* device, bool terminateConnected);
  void UnregisterDeviceFaces();
  void internalSMDeviceStateChanged(const DeviceStateEventArgs& record);
  void communicator_OnSignin();
  void communicator_OnSignout();
  void communicator_OnIMWindowCreated(IDispatch* window);
  void communicator_OnIMWindowDestroyed(IDispatch* window);
  void DisplayUserStatusOnDevice(int status, bool delay);
  void ShowMyStatus(const char* failure);
  bool CallControlOpen() const;

  static inline std::atomic<int> s_live{0};
  const Messages m_messages;
  const WatchKind m_watch;
  std::u16string m_pluginName;
  int m_pluginId = 0;
  int m_clientKind = 0;

  // The lifecycle.
  std::shared_ptr<Velmora::PluginWorker> m_worker;
  std::atomic<std::uint32_t> m_workerThreadId{0};
  bool m_started = false;
  bool m_attachRequested = false;
  Velmora::Timer m_hookTimer{"Timer_Lync2010Plugin_HookTimer"};
  Velmora::Timer m_attachTimer{"Timer_Lync2010Plugin_AttachTimer"};
  Velmora::Timer m_delayedSpeakerTimer{"Timer_Lync2010Plugin_DelayedSpeakerTimer"};

  // The processes (process-watcher lock).
  std::mutex m_processLock;
  bool m_softphoneRunning = false;
  int m_processCount = 0;
  int m_teamsProcessCount = 0;
  bool m_isCommunicator = false;

  // The runtime.
  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  ISession* m_session = nullptr;
  ICallCommand* m_callCommand = nullptr;
  std::unique_ptr<SessionMgrCallbacks> m_sessionMgrCallbacks;
  bool m_sessionRegistered = false;

  // The device (device lock while unbinding and around the hook, flash and force-hook commands).
  using DeviceLock = std::lock_guard<std::recursive_mutex>;
  std::recursive_mutex m_deviceLock;
  IDevice* m_device = nullptr;
  std::u16string m_devicePath;
  IMOCCommand* m_mocCommand = nullptr;
  bool m_displayDevice = false;  // when the device faces were registered
  // The device's quirks, taken when it is bound.
  struct DeviceGroups {
    bool a = false, b = false, c = false, d = false, e = false, f = false;
    bool nativeLync = false;
    bool keyAck = false;
  } m_groups;
  // The MOC state: taken when a device is bound, changed by its events.
  bool m_hookState = false, m_muteState = false, m_ringState = false, m_speakerState = false, m_holdState = false;
  bool m_mocFlag0 = false, m_mocFlag16 = false, m_mocFlag64 = false, m_mocFlag128 = false;
  // Hook-on events seen since the hook timer started (hook lock around its restart).
  std::mutex m_hookLock;
  std::atomic<int> m_hookSeenCount{0};
  std::int64_t m_lastSpeakerOffTick = 0;
  bool m_ringAfterSpeakerOff = false;
  // The MOC signal: set by the device's key acknowledgement, awaited after a key.
  std::mutex m_signalLock;
  std::condition_variable m_signalChanged;
  bool m_mocSignal = false;

  // The calls.
  CallModel m_calls{[this] { ReleaseImContacts(); }};

  // The communicator.
  ComPtr<IDispatch> m_messanger;
  ComPtr<IDispatch> m_advancedContact;
  TEventHandler* m_eventSink = nullptr;

  // IM windows: the count (session lock) and the remote contacts with the tick their window opened
  // (contact lock).
  std::mutex m_sessionLock;
  int m_imWindowCount = 0;
  std::mutex m_contactLock;
  std::map<std::u16string, std::int64_t> m_imContacts;
};

// One of the three plug-ins.
template <class T>
class Lync2010Plugin : public LyncPluginCore, public Velmora::Singleton<T> {
 protected:
  using LyncPluginCore::LyncPluginCore;
};

class LyncPlugin final : public Lync2010Plugin<LyncPlugin> {
 public:
  LyncPlugin() : Lync2010Plugin(WatchKind::Common) {}
  ~LyncPlugin() override = default;

 protected:
  void AddProcessWatchers() override;
  void RemoveProcessWatchers() override;
};

class CitrixVDIS4B final : public Lync2010Plugin<CitrixVDIS4B> {
 public:
  CitrixVDIS4B() : Lync2010Plugin(WatchKind::Common) {}
  ~CitrixVDIS4B() override = default;

 protected:
  void AddProcessWatchers() override;
  void RemoveProcessWatchers() override;
};

class MicrosoftTeams final : public Lync2010Plugin<MicrosoftTeams> {
 public:
  MicrosoftTeams() : Lync2010Plugin(WatchKind::Teams) {}
  ~MicrosoftTeams() override = default;

 protected:
  void AddProcessWatchers() override;
  void RemoveProcessWatchers() override;
};

}  // namespace Lync
