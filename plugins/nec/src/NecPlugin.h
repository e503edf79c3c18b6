// NecBridge: the runtime plug-in of the SP350 softphone (process "ClientPhone32"). While the
// softphone runs, its worker creates the softphone's automation object in the worker's apartment,
// sinks its events, asks it to start and initialise, and registers a session once the softphone
// confirms the initialisation (every 3 s it starts over until then). It never attaches where the
// softphone's headset adapter, or a headset driver in the softphone's folder, is installed.
//
// Threads: runtime threads and the process watcher only copy and post; the timer posts. Everything
// else runs on the worker, one message at a time: the softphone's object and events, the session,
// the call command and the call table.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Timer.h"
#include "framework/CallValues.h"
#include "framework/PluginWorker.h"
#include "framework/Singleton.h"
#include "nec_sp350/NecSp350Api.h"
#include "platform/com/Runtime.h"
#include "trillo/Session.h"

namespace Nec {

using Velmora::Com::ComPtr;
using Velmora::Com::HRESULT;

// The log levels of the plug-in's lines (1: failures caught by a catch-all and failed registrations).
inline constexpr int kDebug = 5;
inline constexpr int kInfo = 4;
inline constexpr int kError = 2;
inline constexpr int kFailure = 1;

// One softphone event, as the receiver copies it for the worker.
struct NECEventRecord final : Velmora::PostedRecord {
  std::int32_t kind = 0;    // 0 CommandResponse, 1 InitResponse, 2 CidNotify, 3 EndNotify, 4 LineStatusChange,
                            // 5 CommandResponseString
  std::int32_t result = 0;  // kinds 0 and 5
  std::u16string text;      // the sender number (2) or the response data (5)
  std::int32_t a = 0;       // command (0, 5) or line state (4)
  std::int32_t b = 0;       // line (0, 2, 4)
  std::int32_t c = 0;       // end result (3)
};

// One call per softphone line.
struct NECCall {
  enum Status : std::int32_t {
    New = 0,
    Ringing = 1,
    Connected = 2,
    Held = 3,
    AnswerRequested = 4,
    HoldRequested = 5,
    ResumePending = 6,
    ResumeRequested = 7,
  };
  std::int32_t line = 0;
  std::int32_t status = New;
  std::unique_ptr<Velmora::Contact> contact = std::make_unique<Velmora::Contact>();
};

// The softphone's object and its event sink.
class NECReceiver {
 public:
  virtual ~NECReceiver();

 protected:
  NECReceiver() = default;
  // Creates the object, advises the sink, starts and initialises the softphone; failures are
  // logged and the later steps still run where they can.
  void AttachToNEC();
  // Ends the softphone's use, unadvises and releases the object, leaves the apartment.
  void DetachNEC();

  virtual void Receiver_OnCommandResponse(std::int32_t command, std::int32_t result, std::int32_t line) = 0;
  virtual void Receiver_OnInitResponse(std::int32_t result) = 0;
  virtual void Receiver_OnCidNotify(const std::u16string& number, std::int32_t line) = 0;
  virtual void Receiver_OnEndNotify(std::int32_t result) = 0;
  virtual void Receiver_OnLineStatusChange(std::int32_t state, std::int32_t line) = 0;
  virtual void Receiver_OnCommandResponseString(std::int32_t command, std::int32_t result, const std::u16string& data) = 0;

  // Hands an event's declared arguments to its operation.
  void Receive(Velmora::Com::DISPID id, const std::vector<Velmora::Com::Variant>& declared);

  ComPtr<NecSp350::ISp30Interface> p_NECinterface;

 private:
  ComPtr<Velmora::Com::DispatchSink> m_sink;
  Velmora::Com::DWORD m_cookie = 0;  // 0: not advised
  bool m_comInitialized = false;
};

class NECPlugin final : public ICallEvents, public IPlugin, public NECReceiver, public Velmora::Singleton<NECPlugin> {
  friend struct NecFuzzing;  // drives the worker's entry points without the worker

 public:
  NECPlugin();
  ~NECPlugin() override;

  // IPlugin
  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override;
  int exit() override;
  int getPluginName(char16_t* buffer, int capacity) override;
  // ICallEvents
  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnCallRequest(const CallRequestEventArgs& args) override;

  static void ProcessWatcherCallback(int event, const char16_t* processName, int processId, void* reserved);
  bool IsStarted() const { return m_started; }
  // releasePlugin: deleted now, or by the worker when it still runs.
  static void Release(NECPlugin* plugin);
  static std::int64_t ExitWaitMs() { return 10000; }

 protected:
  void Receiver_OnCommandResponse(std::int32_t command, std::int32_t result, std::int32_t line) override;
  void Receiver_OnInitResponse(std::int32_t result) override;
  void Receiver_OnCidNotify(const std::u16string& number, std::int32_t line) override;
  void Receiver_OnEndNotify(std::int32_t result) override;
  void Receiver_OnLineStatusChange(std::int32_t state, std::int32_t line) override;
  void Receiver_OnCommandResponseString(std::int32_t command, std::int32_t result, const std::u16string& data) override;

 private:
  struct Messages {
    Messages();
    std::uint32_t exit, attach, detach, callRequest, callState, necRequest;
  };

  // The lifecycle (NecPlugin.cpp).
  void OnProcessEvent(int event);
  void ThreadMainLoop(Velmora::PluginWorker& worker);
  void Handle(const Velmora::Platform::ThreadMessage& message);
  void PostEvent(std::int32_t kind, std::int32_t result, std::u16string text, std::int32_t a, std::int32_t b, std::int32_t c);
  void AttachToNECSp();
  void DetachFromNECSp();
  bool registerTrillo();
  void UnregisterTrillo();
  void armInitTimer();
  void deleteInitTimer();
  void init_timer_Elapsed();
  bool CheckForHeadsetDriver();
  void ClearCalls();

  // The call table and the call mapping (NecCalls.cpp).
  void handle_NECevent(const NECEventRecord& record);
  void handle_OnInitResponse(std::int32_t result);
  void handle_OnLineStatusChange(std::int32_t state, std::int32_t line);
  void handle_OnCidNotify(const std::u16string& number, std::int32_t line);
  void handle_OnCommandResponse(std::int32_t command, std::int32_t result, std::int32_t line);
  void handle_OnCommandResponseString(std::int32_t command, std::int32_t result, const std::u16string& data);
  void handle_callRequest(const CallRequestEventArgs& request);
  void handle_callStateChanged(const CallStateEventArgs& record);
  bool IsReady() const;
  NECCall* LocateCall(std::int32_t line);
  NECCall* LocateCall(std::int32_t line, std::int32_t lineState);
  NECCall* GetCallByStatus(const std::vector<std::int32_t>& statuses);
  NECCall* NewCall(std::int32_t line);
  void OnIncomingCallEvent(NECCall* call);
  void OnOutgoingCallEvent(NECCall* call);
  void OnAnswerEvent(NECCall* call);
  void OnHoldEvent(NECCall* call);
  void OnResumeEvent(NECCall* call);
  void OnTerminateEvent(NECCall* call);
  void OnMuteEvent(NECCall* call, bool mute);
  void TerminateCall(NECCall* call);
  void AnswerCall(NECCall* call);
  void HoldCall(NECCall* call);
  void ResumeCall(NECCall* call);
  // The softphone's commands; each logs its failure and changes nothing then.
  void DialCall(const std::u16string& number);
  void DropCall();
  void SetLine(std::int32_t line);
  void SetButtonCode();
  void SetMuteState(bool mute);
  void internalDTMFKey(const CallStateEventArgs& record);
  void AskCaller(std::int32_t line);
  void AskLineState(std::int32_t line);
  // A runtime call on the entry's call (skipped without a call command).
  template <class Operation>
  void Tell(const char* function, const char* what, NECCall* call, Operation operation);

  const Messages m_messages;
  std::shared_ptr<Velmora::PluginWorker> m_worker;
  std::atomic<std::uint32_t> m_workerThreadId{0};
  bool m_started = false;

  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  ISession* m_session = nullptr;
  ICallCommand* m_callCommand = nullptr;

  std::map<std::int32_t, std::unique_ptr<NECCall>> m_callMap;  // worker only
  bool _isInitialized = false;                                  // read by the timer thread under m_stateLock
  std::mutex m_stateLock;
  bool m_adapterPresent = false;

  Velmora::Timer m_initTimer{"Timer_NECPlugin_InitTimer"};
  bool m_initTimerArmed = false;

  std::mutex m_processLock;
  int m_processCount = 0;
};

}  // namespace Nec
