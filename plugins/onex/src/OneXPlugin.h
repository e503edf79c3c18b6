// The five plug-ins of the one-X client family. Each watches its client's processes; its worker
// binds the client through the library's shared receiver, registers a session with the runtime and
// maps calls both ways. One class, CAvayaOneX, with its worker and call logic in AvayaPlugin; the
// five subclasses differ in their record and the processes they watch.
//
// Threads: runtime threads only copy their records into the plug-in's queues and post; the
// process watchers count the client's processes under a lock and post. Everything else runs on the
// worker (in its single-threaded apartment, where the client's object lives and fires its events),
// except the dialling, which runs on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AvayaReceiver.h"
#include "framework/CallValues.h"
#include "framework/PluginWorker.h"
#include "framework/Singleton.h"
#include "platform/ThreadMessages.h"
#include "trillo/Session.h"

namespace OneXBridge {

// One row of the library's plug-in records.
struct PluginRow {
  std::int32_t id;
  std::u16string displayName;
  std::u16string key;
  std::u16string processName;
};
// Rows 0 to 4; null for any other index.
const PluginRow* RowAt(int index);

// The thread messages, registered by name.
struct Messages {
  Messages();
  std::uint32_t callStateChanged, internalCall, exit, internalEvent, attach, detach;
};

// The worker and call logic of one plug-in.
class AvayaPlugin : public ICallEvents {
 public:
  AvayaPlugin(std::int32_t pluginId, std::u16string displayName, std::u16string processName);
  virtual ~AvayaPlugin();
  AvayaPlugin(const AvayaPlugin&) = delete;
  AvayaPlugin& operator=(const AvayaPlugin&) = delete;

  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnCallRequest(const CallRequestEventArgs& args) override;

  // init's part: the runtime's pointers, the log sink, the worker (started before any process
  // report can arrive). False when no worker could be started.
  bool Start(ISessionManager* sessionManager, ISessionManagerInt* host);
  // exit's part: posts EXIT_MSG and waits for the worker on the clock. True when it ended.
  bool Stop();
  // A process report: counted, ATTACH_MSG when the first process starts, DETACH_MSG when the last
  // one ends.
  void OnProcessEvent(int event);
  // True when the worker has ended (or never ran): the plug-in may be deleted.
  bool ReleaseWorker(std::function<void()> orphan);

  static std::int64_t ExitWaitMs() { return 10000; }

 protected:
  virtual void DetachFromAvayaOneX();
  virtual void internalAttachToAvaya();

 private:
  bool Post(std::uint32_t message, std::uint64_t wParam = 0, std::int64_t lParam = 0);
  void ThreadMainLoop(Velmora::PluginWorker& worker);
  void Handle(const Velmora::Platform::ThreadMessage& message);
  void DrainCallStates();
  void DrainCallRequests();
  bool registerTrillo();
  void UnregisterTrillo();

  // The client's events.
  void OnClientEvent(std::int16_t value, std::int64_t code);
  void CAvaya_EstablishedEvent(std::int16_t id);
  void CAvaya_IncomingSessionEvent(std::int16_t id);
  void CAvaya_MuteStateEvent(std::uint16_t value);
  void CAvaya_SessionCreatedEvent(std::int16_t id);
  void CAvaya_SessionEndedEvent(std::int16_t id);
  void CAvaya_HeldEvent(std::int16_t id);
  void CAvaya_UnheldEvent(std::int16_t id);
  void SendMute(const char* function, const std::string& detail);
  void Report(const char* function, const char* command, std::int16_t id, int result);

  // The runtime's call states and dial requests.
  void internalAnswer(Velmora::CallID& call);
  void internalTerminate(Velmora::CallID& call);
  void internalHold(Velmora::CallID& call);
  void internalResume(Velmora::CallID& call);
  void internalCallMuteOn(Velmora::CallID* call);
  void internalCallMuteOff(Velmora::CallID* call);
  void internalCallRequest(std::unique_ptr<Velmora::Contact> contact);
  void Dial(std::u16string number);
  void WaitForDialThread();

  const Messages m_messages;
  const std::int32_t m_pluginId;
  const std::u16string m_displayName;
  const std::u16string m_processName;

  // The worker.
  std::shared_ptr<Velmora::PluginWorker> m_worker;
  std::atomic<std::uint32_t> m_workerThreadId{0};
  Velmora::Platform::ThreadMessageQueue* m_queue = nullptr;  // the worker's, while its loop runs

  // The processes (process lock).
  std::mutex m_processLock;
  int m_processCount = 0;

  // The runtime.
  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  ISession* m_session = nullptr;
  ICallCommand* m_callCommand = nullptr;

  // The client (worker only).
  ComPtr<OneX::IAvayaHeadsetInterface> m_avaya;
  bool m_attached = false;
  bool m_attachWanted = false;  // read and written under the call-map lock by the retry
  bool m_muted = false;
  bool m_shouldMuteOnTerminate = false;
  std::u16string m_lastDialled;

  // Avaya connection id to call state (6 in progress, 7 ringing).
  std::mutex m_callMapLock;
  std::map<std::int16_t, std::int32_t> m_callMap;

  // The runtime's records, oldest first.
  std::mutex m_stateLock;
  std::deque<CallStateEventArgs> m_states;
  std::mutex m_requestLock;
  std::deque<CallRequestEventArgs> m_requests;

  // The dial thread and whether it has finished.
  std::thread m_dialThread;
  std::shared_ptr<std::atomic<bool>> m_dialDone;

 public:
  friend struct OneXFuzzing;  // drives the worker's message handling without the worker
  // For tests: the call map as it is now (worker state, read under its lock).
  std::map<std::int16_t, std::int32_t> CallMapForTesting();
};

// The common plug-in class: IPlugin over one AvayaPlugin.
class CAvayaOneX : public IPlugin {
 public:
  explicit CAvayaOneX(const PluginRow& row);
  ~CAvayaOneX() override;

  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override;
  int exit() override;
  int getPluginName(char16_t* buffer, int count) override;

  bool IsStarted() const { return m_started; }
  AvayaPlugin& Plugin() { return *m_plugin; }
  // Deletes the object now, or by its worker when the worker still runs.
  static void Release(CAvayaOneX* plugin);

 protected:
  virtual void AddProcessWatchers() = 0;
  virtual void RemoveProcessWatchers() = 0;
  ISessionManagerInt* Host() const { return m_host; }

 private:
  ISessionManagerInt* m_host = nullptr;
  std::unique_ptr<AvayaPlugin> m_plugin;
  const std::u16string m_displayName;
  bool m_started = false;
};

template <class T>
class OneXPlugin : public CAvayaOneX, public Velmora::Singleton<T> {
 public:
  explicit OneXPlugin(int row) : CAvayaOneX(*RowAt(row)) {}

  // The watcher of T's processes: the plug-in's own object, or nothing once it is released.
  static void Watcher(int event, const char16_t*, int, void*) {
    Velmora::Singleton<T>::WithInstance([event](T& plugin) { plugin.Plugin().OnProcessEvent(event); });
  }

 protected:
  void AddProcessWatchers() override {
    for (const std::u16string& name : T::ProcessNames()) Host()->addProcessWatcher(name.c_str(), &Watcher);
  }
  void RemoveProcessWatchers() override {
    if (Host() == nullptr) return;
    for (const std::u16string& name : T::ProcessNames()) Host()->removeProcessWatcher(name.c_str(), &Watcher);
  }
};

class CAvayaOneXAgent final : public OneXPlugin<CAvayaOneXAgent> {
 public:
  CAvayaOneXAgent() : OneXPlugin(0) {}
  static std::vector<std::u16string> ProcessNames();
};
class CAvayaOneXCommunicator final : public OneXPlugin<CAvayaOneXCommunicator> {
 public:
  CAvayaOneXCommunicator() : OneXPlugin(1) {}
  static std::vector<std::u16string> ProcessNames();
};
class CAvayaAuraAgent final : public OneXPlugin<CAvayaAuraAgent> {
 public:
  CAvayaAuraAgent() : OneXPlugin(2) {}
  static std::vector<std::u16string> ProcessNames();
};
class CAvayaCommunicator final : public OneXPlugin<CAvayaCommunicator> {
 public:
  CAvayaCommunicator() : OneXPlugin(3) {}
  static std::vector<std::u16string> ProcessNames();
};
class CAvayaACA final : public OneXPlugin<CAvayaACA> {
 public:
  CAvayaACA() : OneXPlugin(4) {}
  static std::vector<std::u16string> ProcessNames();
};

}  // namespace OneXBridge
