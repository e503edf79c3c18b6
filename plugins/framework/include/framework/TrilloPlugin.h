// The class template every softphone plug-in is made from (T is the concrete plug-in class).
//
// It watches the softphone's processes through the runtime, registers a session when the first
// process starts, asks the concrete plug-in to connect to its softphone (retrying on a timer when
// the plug-in asks for it) and tears everything down when the last process ends or the runtime
// calls exit. Runtime threads only copy an event into the plug-in's queue; one worker thread per
// plug-in runs attach, detach and every event, in order. A job that throws is logged and the
// worker goes on with the next.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/BurstCounter.h"
#include "foundation/HopTrace.h"
#include "foundation/Log.h"
#include "foundation/Timer.h"
#include "framework/Singleton.h"
#include "framework/TemplateName.h"
#include "framework/WorkerQueue.h"
#include "trillo/Device.h"
#include "trillo/Session.h"

namespace Velmora {

// Plug-in statuses reported with ISessionManager::setPluginStatus.
enum PluginStatus : int {
  PluginStatus_SoftphoneSeen = 1,
  PluginStatus_Attached = 2,
  PluginStatus_Detached = 5,
};

}  // namespace Velmora

template <typename T>
class TrilloPlugin : public IPlugin,
                     public ISessionManagerEvents,
                     public IDeviceListenerCallback,
                     public Velmora::Singleton<T> {
 public:
  enum PluginMessageKind : std::int32_t {
    ProcessStarted = 0,
    ProcessStopped = 1,
    Stop = 2,
    TrilloCallState = 3,
    CallRequest = 4,
    SessionCallState = 5,
    DeviceState = 6,
    Function = 7,
  };

  struct PluginMessage {
    std::array<std::uint8_t, sizeof(CallStateEventArgs)> payload{};  // the event record's bytes
    std::function<void()> function;                                   // kind Function only
    std::int32_t kind = Stop;
  };

  // Events and jobs the worker has not taken yet; past this a flood loses the newest.
  static constexpr std::size_t kMaxQueuedMessages = 1024;

  TrilloPlugin() : reconnectTimer("Timer_TrilloPlugin_ReconnectTimer"), messages(kMaxQueuedMessages), callbacks(this) {}

  // ---- IPlugin ----

  int init(ISessionManager* manager, ISessionManagerInt* runtimeHost) override {
    sessionManager = manager;
    host = runtimeHost;
    if (runtimeHost != nullptr) Velmora::SetLogger(runtimeHost->getLogCallback());
    std::lock_guard<std::mutex> guard(lock);
    if (!started) {
      messages.Reset();
      worker = std::thread(&TrilloPlugin::MessageLoop, this);
      if (runtimeHost != nullptr) {
        for (const auto& name : executables) runtimeHost->addProcessWatcher(name.c_str(), &TrilloPlugin::ProcessWatcherCallback);
      }
      started = true;
    }
    return 0;
  }

  int exit() override {
    std::lock_guard<std::mutex> guard(lock);
    if (started) {
      if (ISessionManagerInt* runtimeHost = host) {
        for (const auto& name : executables) runtimeHost->removeProcessWatcher(name.c_str(), &TrilloPlugin::ProcessWatcherCallback);
      }
      if (worker.joinable()) {
        messages.RequestStop();
        worker.join();
      }
      started = false;
      instanceCount = 0;
    }
    return 0;
  }

  int getPluginName(char16_t* buffer, int length) override {
    if (buffer == nullptr || length < 0 || static_cast<std::size_t>(length) < pluginName.size() + 1) return 1;
    std::copy(pluginName.begin(), pluginName.end(), buffer);
    buffer[pluginName.size()] = 0;
    return 0;
  }

  // Frees the members only; the runtime calls exit first (the release helper makes sure of it).
  ~TrilloPlugin() override {
    reconnectTimer.Stop();
    if (worker.joinable()) {
      // Last resort against a running worker whose std::thread would end the process when
      // destroyed; the concrete plug-in is already gone, so its handlers no longer run.
      messages.RequestStop();
      worker.join();
    }
  }

  // ---- hooks of the concrete plug-in ----

  virtual void OnActiveDeviceChanged(const DeviceStateEventArgs& args) {}
  virtual void OnTrilloCallStateChanged(const CallStateEventArgs& args) {}
  virtual void OnSessionCallStateChanged(const CallStateEventArgs& args) {}
  virtual void OnSessionCallRequested(const CallRequestEventArgs& args) {}
  // True when connected; false with *retryMs above 0 asks for another attempt after that delay.
  virtual bool OnSoftphoneAttach(int* retryMs) { return true; }
  virtual void OnSoftphoneDetach() {}
  // True when no process is left. The count never goes below zero: an end reported before any
  // start (the watcher's reports can cross) must not make two later starts both look first.
  virtual bool ReleaseInstance() {
    if (instanceCount > 0) --instanceCount;
    return instanceCount == 0;
  }
  // True when the value before was 0 (the first process started).
  virtual bool AddInstance() { return instanceCount++ == 0; }
  virtual void OnWorkerStopping() {}
  // The worker's apartment: Linux has none to join.
  virtual void InitializeWorkerThread() {}
  virtual void UninitializeWorkerThread() {}

  // ---- ISessionManagerEvents (runtime threads) ----

  bool OnCallStateChanged(const CallStateEventArgs& args) override {
    Enqueue(TrilloCallState, &args, sizeof args);
    return true;
  }

  // The device listener follows the active device at once, before the runtime reports anything
  // of the device that is active now; the worker's session is seen through `watchedSession`.
  bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override {
    if (watchActiveDevice) {
      std::lock_guard<std::mutex> guard(listenerLock);
      if (watchedSession != nullptr) FollowActiveDevice(args);
    }
    Enqueue(DeviceState, &args, sizeof args);
    return true;
  }

  // ---- IDeviceListenerCallback: the template takes no action ----

  void onHeadsetButtonPressed(const DeviceListenerEventArgs& args) override {}
  void onHeadsetStateChanged(const DeviceListenerEventArgs& args) override {}
  void onBaseButtonPressed(const DeviceListenerEventArgs& args) override {}
  void onBaseStateChanged(const DeviceListenerEventArgs& args) override {}
  void onATDStateChanged(const DeviceListenerEventArgs& args) override {}

  // Runs `function` on the worker, in queue order (dropped when the queue is full).
  void Post(std::function<void()> function) {
    PluginMessage message;
    message.kind = Function;
    message.function = std::move(function);
    Queue(std::move(message));
  }

  // Handed to addProcessWatcher: event 0 a process started, any other value one ended (the name,
  // the process id and the fourth value are not needed: the plug-in counts its instances). An
  // event that arrives while no instance exists (before getPlugin, after releasePlugin) is dropped.
  static void ProcessWatcherCallback(int event, const char16_t* processName, int processId, void* reserved) {
    Velmora::Singleton<T>::WithInstance([event](T& plugin) {
      static_cast<TrilloPlugin&>(plugin).Enqueue(event == 0 ? ProcessStarted : ProcessStopped);
    });
  }

  bool IsStarted() {
    std::lock_guard<std::mutex> guard(lock);
    return started;
  }

 protected:
  // True when the user's default softphone is this plug-in; false also when the preferences
  // cannot be read.
  bool IsDefaultSoftphone() {
    IUserPreference* preference = nullptr;
    ISessionManager* manager = sessionManager;
    if (manager == nullptr || manager->getUserPreference(&preference) != 0 || preference == nullptr) return false;
    return preference->getDefaultSoftphone() == pluginId;
  }

  std::vector<std::u16string> executables;
  std::u16string pluginName;
  std::int32_t pluginId = 0;
  Velmora::Timer reconnectTimer;

 private:
  class SessionCallbacks : public ICallEvents {
   public:
    explicit SessionCallbacks(TrilloPlugin* owner) : m_owner(owner) {}
    bool OnCallStateChanged(const CallStateEventArgs& args) override {
      m_owner->Enqueue(SessionCallState, &args, sizeof args);
      Velmora::MarkHop(Velmora::Hop::PluginObserver);
      return true;
    }
    bool OnCallRequest(const CallRequestEventArgs& args) override {
      m_owner->Enqueue(CallRequest, &args, sizeof args);
      return true;
    }

   private:
    TrilloPlugin* m_owner;
  };

 protected:
  Velmora::WorkerQueue<PluginMessage> messages;
  ISession* session = nullptr;                          // worker only
  std::atomic<ISessionManager*> sessionManager{nullptr};
  std::atomic<ISessionManagerInt*> host{nullptr};

 private:
  SessionCallbacks callbacks;
  std::thread worker;
  std::mutex lock;
  bool started = false;
  Velmora::BurstCounter droppedMessages;

 protected:
  bool watchActiveDevice = false;
  std::int32_t instanceCount = 0;                       // worker only (and exit, after the worker)
  ICallCommand* callCommand = nullptr;                  // worker only; the pipe threads read it while attached

 private:
  // Guarded by listenerLock (runtime threads and the worker): the worker's session while it is
  // registered, and the device whose listener this plug-in is registered with, held by a
  // reference so that its listener outlives the device's removal until this plug-in has left it.
  std::mutex listenerLock;
  ISession* watchedSession = nullptr;
  IDevice* listenedDevice = nullptr;
  IDeviceListener* listenedListener = nullptr;

 private:
  void Enqueue(PluginMessageKind kind, const void* record = nullptr, std::size_t size = 0) {
    PluginMessage message;
    message.kind = kind;
    if (record != nullptr) std::memcpy(message.payload.data(), record, std::min(size, message.payload.size()));
    Queue(std::move(message));
  }

  void Queue(PluginMessage message) {
    static const char* const function = VLM_TEMPLATE_FUNC;
    // The softphone's process starts and ends keep the instance count right: never dropped.
    const bool bounded = message.kind != ProcessStarted && message.kind != ProcessStopped;
    const std::int32_t kind = message.kind;
    if (!messages.Push(std::move(message), bounded)) {
      if (droppedMessages.Hit()) {
        std::ostringstream text;
        text << "The plug-in's queue is full (" << messages.Capacity() << " waiting): events are dropped, the first of kind "
             << kind;
        Velmora::LogStreamWarning(text, function, Velmora::kLogExtra);
      }
      return;
    }
    if (const std::size_t dropped = droppedMessages.End()) {
      std::ostringstream text;
      text << "The plug-in's queue dropped " << dropped << " events";
      Velmora::LogStreamWarning(text, function, Velmora::kLogExtra);
    }
  }

  template <typename Record>
  static Record PayloadAs(const PluginMessage& message) {
    static_assert(sizeof(Record) <= sizeof(CallStateEventArgs), "a record must fit the payload");
    Record record;
    std::memcpy(&record, message.payload.data(), sizeof record);
    return record;
  }

  void MessageLoop() {
    Velmora::SetThreadName(0xFFFFFFFF, "PluginWorker");
    static const char* const function = VLM_TEMPLATE_FUNC;
    InitializeWorkerThread();
    // A stop request ends the loop after the job in progress; whatever is queued never runs.
    for (PluginMessage message; messages.Pop(message);) {
      RunGuarded(function, message.kind, [this, &message] { Dispatch(message); });
      message = PluginMessage();
    }
    RunGuarded(function, Stop, [this] { HandleProcessStopped(true); });
    OnWorkerStopping();
    UninitializeWorkerThread();
  }

  // Runs a job; an exception is logged and the worker goes on.
  template <typename Job>
  static void RunGuarded(const char* function, std::int32_t kind, Job&& job) {
    try {
      job();
    } catch (const std::exception& error) {
      LogJobFailure(function, kind, error.what());
    } catch (...) {
      LogJobFailure(function, kind, "unknown exception");
    }
  }

  static void LogJobFailure(const char* function, std::int32_t kind, const char* what) {
    std::ostringstream text;
    text << "Exception in plug-in job of kind " << kind << ": " << what;
    Velmora::LogStreamError(text, function, Velmora::kLogExtra);
  }

  void Dispatch(const PluginMessage& message) {
    switch (message.kind) {
      case ProcessStarted: HandleProcessStarted(); break;
      case ProcessStopped: HandleProcessStopped(false); break;
      case TrilloCallState: OnTrilloCallStateChanged(PayloadAs<CallStateEventArgs>(message)); break;
      case CallRequest: OnSessionCallRequested(PayloadAs<CallRequestEventArgs>(message)); break;
      case SessionCallState:
        Velmora::MarkHop(Velmora::Hop::WorkerTaken);
        OnSessionCallStateChanged(PayloadAs<CallStateEventArgs>(message));
        break;
      case DeviceState: OnActiveDeviceChanged(PayloadAs<DeviceStateEventArgs>(message)); break;
      case Function:
        if (message.function) message.function();
        break;
      default: break;
    }
  }

  void HandleProcessStarted() {
    if (!AddInstance()) return;
    if (session != nullptr) return;  // attached already: a second session would leak the first
    ISessionManager* manager = sessionManager;
    ISessionManagerInt* runtimeHost = host;
    if (manager == nullptr || runtimeHost == nullptr) return;
    manager->setPluginStatus(pluginId, Velmora::PluginStatus_SoftphoneSeen);
    manager->registerCallback(this);
    ISession* registered = nullptr;
    if (runtimeHost->registerSession(pluginName.c_str(), pluginId, &registered) == 0 && registered != nullptr) {
      session = registered;
      session->registerCallback(&callbacks);
      std::lock_guard<std::mutex> guard(listenerLock);
      watchedSession = session;
      if (watchActiveDevice) ListenToActiveDevice(nullptr);
    }
    if (session == nullptr) return;
    ICallCommand* command = nullptr;
    if (session->getCallCommand(&command) != 0) return;
    callCommand = command;
    TryAttachSoftphone();
  }

  void TryAttachSoftphone() {
    // A retry that was already queued when the softphone went away has nothing to attach to.
    if (session == nullptr || callCommand == nullptr) return;
    int retryMs = 0;
    if (OnSoftphoneAttach(&retryMs)) {
      if (ISessionManager* manager = sessionManager) manager->setPluginStatus(pluginId, Velmora::PluginStatus_Attached);
      return;
    }
    if (retryMs <= 0) return;
    reconnectTimer.Stop();
    reconnectTimer.StartOnce([this] { Post([this] { TryAttachSoftphone(); }); }, retryMs);
  }

  void HandleProcessStopped(bool force) {
    if (!force && !ReleaseInstance()) return;
    reconnectTimer.Stop();
    OnSoftphoneDetach();
    {
      std::lock_guard<std::mutex> guard(listenerLock);
      StopListening();
      watchedSession = nullptr;
    }
    ISessionManager* manager = sessionManager;
    if (session != nullptr) {
      session->unregisterCallback(&callbacks);
      if (manager != nullptr) manager->unregisterSession(session);
      session->release();
      session = nullptr;
    }
    if (manager != nullptr) manager->setPluginStatus(pluginId, Velmora::PluginStatus_Detached);
    if (callCommand != nullptr) {
      callCommand->release();
      callCommand = nullptr;
    }
    if (manager != nullptr) manager->unregisterCallback(this);
  }

  // A device came or went: a removed device that this plug-in listens to is left, and the
  // listener moves to whichever device is active now. Other devices' removals change nothing.
  void FollowActiveDevice(const DeviceStateEventArgs& args) {
    std::u16string gone;
    if (args.state == DeviceState_Removed) {
      const auto* end = std::find(std::begin(args.devicePath), std::end(args.devicePath), u'\0');
      gone.assign(std::begin(args.devicePath), end);
      if (listenedDevice != nullptr && DevicePath(listenedDevice) == gone) StopListening();
    }
    ListenToActiveDevice(gone.empty() ? nullptr : &gone);
  }

  // Registers with the active device's listener unless already there; a device whose path is
  // `gone` is not taken (the runtime may still name a device that is going away). Expects
  // listenerLock to be held, as do the two below.
  void ListenToActiveDevice(const std::u16string* gone) {
    IDevice* device = nullptr;
    if (watchedSession == nullptr || watchedSession->getActiveDevice(&device) != 0 || device == nullptr) return;
    IDeviceListener* listener = nullptr;
    const bool usable = (gone == nullptr || DevicePath(device) != *gone) &&
                        device->getDeviceListener(&listener) == 0 && listener != nullptr;
    if (!usable || listener == listenedListener) {
      device->release();
      return;
    }
    StopListening();
    listener->registerCallback(this);
    listenedDevice = device;
    listenedListener = listener;
  }

  void StopListening() {
    if (listenedListener != nullptr) listenedListener->unregisterCallback(this);
    if (listenedDevice != nullptr) listenedDevice->release();
    listenedDevice = nullptr;
    listenedListener = nullptr;
  }

  static std::u16string DevicePath(IDevice* device) {
    char16_t buffer[128] = {};
    if (device->getDevicePath(buffer, 128) != 0) return {};
    buffer[127] = 0;
    return buffer;
  }
};
