// CitrixBridge: tells the runtime about the virtual-desktop session the user works in. While a
// receiver process runs the plug-in holds a runtime session and the receiver's ICA client object (a
// local server), hears its events and has it monitor one of the computer's sessions; a monitored
// session that is connected and names its user reaches the runtime as its VDI information, a session
// that detaches or disconnects (or a receiver that stops) an empty record. Without a session it
// looks again 60000 ms later.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/Timer.h"
#include "framework/DispatchEventSink.h"
#include "framework/PluginWorker.h"
#include "platform/com/Runtime.h"
#include "trillo/Session.h"

namespace CitrixBridge {

using Velmora::Com::ComPtr;
using Velmora::Com::DISPID;
using Velmora::Com::DWORD;
using Velmora::Com::IDispatch;
using Velmora::Com::LONG;

// The process watcher of the receiver's processes (in the library's exports).
void ProcWatcher_Callback(int event, const char16_t* processName, int processId, void* reserved);

// Whether the process may write the machine's settings (it runs as the superuser): the one place the
// plug-in asks. Tests put their own answer in place with ReplaceAdministratorCheck (null: the real
// check), which answers the check it replaced.
using AdministratorCheck = bool (*)();
bool IsRunAsAdministrator();
AdministratorCheck ReplaceAdministratorCheck(AdministratorCheck check);

class CCitrixVDIPlugin final : public IPlugin {
 public:
  static constexpr int kPluginId = 4000;
  static constexpr int kPollingMs = 60000;

  CCitrixVDIPlugin();
  ~CCitrixVDIPlugin() override;

  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override;
  int exit() override;
  int getPluginName(char16_t* buffer, int length) override;

  // A receiver process started (true) or stopped.
  void OnProcessEvent(bool started);
  // The client's events, from the sink on the worker: each posts its message.
  void OnClientEvent(DISPID event);

  // releasePlugin: destroys the plug-in, or leaves it to a worker that has not ended.
  static void Release(CCitrixVDIPlugin* plugin);

 private:
  friend struct CitrixFuzzing;  // drives the worker's message handling without the worker
  struct Messages {
    Messages();
    std::uint32_t init, logon, sessionAttach, sessionDetach, disconnect, quit;
  };

  bool Post(std::uint32_t message, std::uint64_t wParam = 0, std::int64_t lParam = 0);
  void ThreadMainLoop(Velmora::PluginWorker& worker);
  // A message of the loop; true for the quit.
  bool Handle(std::uint32_t message, std::int64_t lParam);
  void internalCitrixAttachDetach(bool started);
  void AttachToCitrix();
  void DetachFromCitrix();
  void SetupRegistry();
  bool AttachToCitrixSession();
  void GetCitrixInfo();
  void DetachFromCitrixSession();
  void CloseCCMHandle(LONG handle);
  void ResetCitrixInfo();
  void StartPolling();
  void StopPolling();

  const Messages m_messages;
  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  ISession* m_session = nullptr;
  ComPtr<IDispatch> m_pCitrixICAClient;
  Velmora::DispatchEventSink* m_sink = nullptr;
  ComPtr<Velmora::Com::IConnectionPoint> m_point;
  DWORD m_cookie = 0;
  bool m_registered = false;
  std::u16string m_sessionName;
  LONG m_enumHandle = 0;
  int m_receiverCount = 0;
  VDIInfo m_info{};
  std::shared_ptr<Velmora::PluginWorker> m_worker;
  std::atomic<std::uint32_t> m_workerThreadId{0};
  bool m_started = false;
  Velmora::Timer m_pollingTimer{"Timer_CitrixVDIPlugin_Polling"};
};

}  // namespace CitrixBridge
