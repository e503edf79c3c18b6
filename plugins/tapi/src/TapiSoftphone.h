// The TAPI softphone engine and the ShoreTel Communicator plug-in made from it.
//
// The engine runs one worker thread with a thread-message loop that owns all TAPI work: it
// follows the softphone's process through the runtime, opens a TAPI connection while the
// softphone runs, selects the softphone's lines, registers a runtime session while such a line is
// present, and checks the lines on a one-shot line timer (3000 ms after the softphone starts, then
// every 10000 ms). Calls of the selected lines get runtime call ids and reach the runtime through
// the session's call command; the runtime's call actions and dial requests reach the softphone as
// TAPI requests.
//
// Threads: the runtime's (init, exit, the process watcher, ICallEvents), the worker, the line
// timer's thread and the connection's message threads. Everything but the worker only copies its
// event and posts it; the line timer tests the lines under the engine lock. Events of lines that
// are no longer selected (a connection that was shut down) are dropped by the worker.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TapiLayer.h"
#include "framework/CallValues.h"
#include "framework/PluginWorker.h"
#include "framework/Singleton.h"
#include "platform/Clock.h"
#include "trillo/Session.h"

namespace TapiBridge {

class CTrilloTapiLine;

// From the softphone's lines to the engine (called on the connection's line thread).
class ITapiEventHandler {
 public:
  virtual void OnCallInfoChange(CTrilloTapiLine* line, HCALL call, DWORD infoState) = 0;
  virtual void OnCallStateChange(CTrilloTapiLine* line, HCALL call, DWORD state, DWORD detail, DWORD privilege) = 0;
  virtual void OnNewCall(CTrilloTapiLine* line, const std::shared_ptr<CTapiCall>& call) = 0;

 protected:
  ~ITapiEventHandler() = default;
};

// A line of the engine's connection: its call events go to the engine's handler.
class CTrilloTapiLine : public CTapiLine {
 public:
  const char* ClassName() const override { return "CTrilloTapiLine"; }
  void SetEventHandler(ITapiEventHandler* handler) { m_handler = handler; }

  void OnCallInfoChange(HCALL call, DWORD infoState) override;
  void OnCallStateChange(HCALL call, DWORD state, DWORD detail, DWORD privilege) override;
  void OnNewCall(const std::shared_ptr<CTapiCall>& call) override;

  // Whether the line can be opened as owner for interactive voice (a live line of the softphone).
  bool TestLine();

 private:
  std::atomic<ITapiEventHandler*> m_handler{nullptr};
};

class CTrilloTapiCall : public CTapiCall {
 public:
  const char* ClassName() const override { return "CTrilloTapiCall"; }
};

// A one-shot timer on a thread of its own, on the process's clock: Start replaces a pending run,
// Stop cancels it without waiting for a run in progress. Destroying it waits for a run in
// progress.
class OneShotTimer {
 public:
  explicit OneShotTimer(std::function<void()> callback);
  ~OneShotTimer();
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;
  void Start(std::int64_t dueMs);
  void Stop();
  bool Pending() const;

 private:
  void Run();
  std::function<void()> m_callback;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_pending = false;
  bool m_ending = false;
  Velmora::Platform::Clock::time_point m_due{};
  std::thread m_thread;
};

class CTapiSoftphone : public IPlugin, public ICallEvents, public ITapiEventHandler {
 public:
  CTapiSoftphone(int pluginId, std::u16string displayName, std::u16string processName);
  ~CTapiSoftphone() override;
  CTapiSoftphone(const CTapiSoftphone&) = delete;
  CTapiSoftphone& operator=(const CTapiSoftphone&) = delete;

  // IPlugin
  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override;
  int exit() override;
  int getPluginName(char16_t* buffer, int size) override;

  virtual bool IsTapiLine(CTapiLine* line) = 0;
  virtual void AddProcessWatcher(const std::u16string& processName) = 0;
  virtual void RemoveProcessWatcher(const std::u16string& processName) = 0;

  // ICallEvents (runtime threads)
  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnCallRequest(const CallRequestEventArgs& args) override;

  // ITapiEventHandler (line thread)
  void OnCallInfoChange(CTrilloTapiLine* line, HCALL call, DWORD infoState) override;
  void OnCallStateChange(CTrilloTapiLine* line, HCALL call, DWORD state, DWORD detail, DWORD privilege) override;
  void OnNewCall(CTrilloTapiLine* line, const std::shared_ptr<CTapiCall>& call) override;

  // The process watcher's event (runtime thread): 1 the softphone ended, any other it started.
  void OnProcessEvent(int event);

  // releasePlugin: deleted at once, or by its worker when that has not ended (the library then
  // stays loaded for the rest of the process).
  static void Release(CTapiSoftphone* engine);

  bool IsStarted() const { return m_started; }
  static constexpr std::int64_t kExitWaitMs = 10000;
  // Engines alive in the process (also one its worker still keeps); for tests.
  static int LiveCount() { return s_live; }

 protected:
  ISessionManagerInt* Host() const { return m_host; }

 private:
  struct Messages {
    Messages();
    std::uint32_t callStateChanged, attach, updateTapiLines, lineActiveResetTimer, attachProcess, detach, internalCall,
        exit, tapiCall, tapiCallInfo, tapiNewCall;
  };
  struct LineCallInstance {
    std::shared_ptr<CTrilloTapiLine> line;
    std::shared_ptr<CTapiCall> call;
    bool SameCall(const LineCallInstance& other) const;
  };
  struct TapiEventArgs;

  bool Post(std::uint32_t message, Velmora::PostedRecord* record = nullptr);
  void ThreadMainLoop(Velmora::PluginWorker& worker);
  bool Handle(std::uint32_t message, std::int64_t lParam);

  // Attachment and the lines.
  void internalAttachToTAPI();
  void internalUpdateTAPILines();
  void StartLineTimer(std::int64_t dueMs);
  void StopLineTimer();
  void lineTimer_Elapsed();
  void UnregisterTrillo();
  void DetachFromTAPISoftphone();
  void DisconnectTAPIConnection();
  std::shared_ptr<CTrilloTapiLine> Selected(CTrilloTapiLine* line);

  // The calls.
  int locateCallId(const LineCallInstance& instance);
  // The id the dictionary holds for the call; 0 when it holds none (nothing is added).
  int knownCallId(const LineCallInstance& instance);
  bool locateLineCall(int callId, LineCallInstance* instance);
  void handle_OnNewCall(const TapiEventArgs& event);
  void handle_OnCallStateChange(const TapiEventArgs& event);
  void handle_OnCallInfoChange(const TapiEventArgs& event);
  void processCall(int callId, const LineCallInstance& instance);
  void processConference(Velmora::CallID& callId);
  void internalProcessCall_Trillo(int callId, int action);
  bool AdjustCallPrivilege(CTapiCall& call);
  void internalCallRequest(Velmora::Contact& contact);
  std::string InstanceText(const LineCallInstance& instance);
  // Runs `operation` on the runtime session's call command, when one is held.
  template <class Operation>
  void CallCommand(Operation operation);

  static inline std::atomic<int> s_live{0};
  // Counts the engine from before its first member to after its last.
  struct Live {
    Live() { ++s_live; }
    ~Live() { --s_live; }
  } m_live;
  const Messages m_messages;
  const int m_pluginId;
  const std::u16string m_displayName;
  const std::u16string m_processName;

  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  std::shared_ptr<Velmora::PluginWorker> m_worker;
  std::atomic<std::uint32_t> m_workerThreadId{0};
  bool m_started = false;

  // Engine lock: the attach state, the connection, the selected lines, the runtime session.
  std::recursive_mutex m_engineLock;
  int m_attachRetries = 0;
  bool m_detached = false;
  std::shared_ptr<CTapiConnection> m_connection;
  std::vector<std::shared_ptr<CTrilloTapiLine>> m_selectedLines;
  ISession* m_session = nullptr;
  ICallCommand* m_callCommand = nullptr;

  // Dictionary lock: the calls the runtime knows.
  std::recursive_mutex m_dictionaryLock;
  std::map<std::int32_t, LineCallInstance> m_callDictionary;
  std::int32_t m_callIdCounter = 0;
  bool m_bIsConference = false;

  OneShotTimer m_lineTimer;
};

// The ShoreTel Communicator plug-in: lines whose name holds "IP Phone", the "ShoreTel" process.
class CShoreTelCommunicator final : public CTapiSoftphone, public Velmora::Singleton<CShoreTelCommunicator> {
 public:
  CShoreTelCommunicator();
  ~CShoreTelCommunicator() override;

  bool IsTapiLine(CTapiLine* line) override;
  void AddProcessWatcher(const std::u16string& processName) override;
  void RemoveProcessWatcher(const std::u16string& processName) override;
};

}  // namespace TapiBridge
