/*
 * Turns receiver starts and stops, the ICA client's events and a polling timer into posted
 * messages, which one worker thread handles in turn. init starts the worker before it adds the
 * process watcher, and exit removes the watcher before it posts the quit. On the worker, Handle
 * leads from creating the client to monitoring a session to reading its user into m_info, which
 * goes to the host; detaching undoes these steps. The client, session name, enumeration handle and
 * receiver count have no lock, so code that touches them belongs on the worker.
 */
#include "CitrixPlugin.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include "foundation/Log.h"
#include "foundation/SoftphoneNames.h"
#include "framework/DispatchEventSink.h"
#include "framework/PluginLog.h"
#include "framework/RecordText.h"
#include "ica_client/IcaClientApi.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"
#include "platform/WindowMessages.h"

namespace CitrixBridge {

namespace Platform = Velmora::Platform;
using Velmora::FunctionTracer;
using Velmora::kLogDebug;
using Velmora::kLogError;
using Velmora::kLogInfo;
using Velmora::LogLine;
using namespace Velmora::Com;

namespace {

// The log line in exit spells this number out, so the two change together.
constexpr int kExitWaitMs = 10000;
// The most names read from one enumeration: the client answers the count, and asking for each
// index of a count of billions would hold the worker for hours.
constexpr LONG kMaxEnumNames = 1024;

// The cast prints a failing, negative HRESULT as its eight digits: E_FAIL gives "80004005". Any
// prefix is the caller's to write.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(hr));
  return text;
}

// A text the client answers; false when the call fails or the answer is no text.
bool ClientText(IDispatch* client, DISPID member, std::uint16_t flags, std::vector<Variant> args, std::u16string& out) {
  Variant result;
  if (FAILED(InvokeDispatch(client, member, flags, std::move(args), &result)) || result.vt != VT_BSTR) return false;
  out = result.TextValue();
  return true;
}

// The same for a whole number; hr takes the call's result code either way. A call that succeeds
// with another type than VT_I4 gives false with a success code in hr, so callers decide by the
// return value and only log hr. On false, out keeps its value.
bool ClientLong(IDispatch* client, DISPID member, std::uint16_t flags, std::vector<Variant> args, LONG& out,
                HRESULT* hr = nullptr) {
  Variant result;
  const HRESULT called = InvokeDispatch(client, member, flags, std::move(args), &result);
  if (hr != nullptr) *hr = called;
  if (FAILED(called) || result.vt != VT_I4) return false;
  out = result.lVal;
  return true;
}

}  // namespace

// ---- the plug-in ----

CCitrixVDIPlugin::Messages::Messages()
    : init(Platform::RegisterWindowMessage(u"WM_PROCWATCHER_CITRIX_R_INIT_MSG")),
      logon(Platform::RegisterWindowMessage(u"WM_CITRIX_R_LOGON")),
      sessionAttach(Platform::RegisterWindowMessage(u"WM_CITRIX_R_SESSION_ATTACH")),
      sessionDetach(Platform::RegisterWindowMessage(u"WM_CITRIX_R_SESSION_DETACH")),
      disconnect(Platform::RegisterWindowMessage(u"WM_CITRIX_R_DISCONNECT")),
      quit(Platform::RegisterWindowMessage(u"WM_CITRIX_R_QUIT")) {}

CCitrixVDIPlugin::CCitrixVDIPlugin() { IcaClient::RegisterInterfaces(); }

// The timer's callback captures this, so it is stopped while the members it reads still exist.
CCitrixVDIPlugin::~CCitrixVDIPlugin() { m_pollingTimer.Stop(); }

// The id is read once, so the check and the post use the same value even if the worker ends in
// between. Outside the loop's life it is 0: the message is dropped and the answer is false.
bool CCitrixVDIPlugin::Post(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  const std::uint32_t worker = m_workerThreadId;
  return worker != 0 && Platform::PostThreadMessage(worker, message, wParam, lParam);
}

int CCitrixVDIPlugin::init(ISessionManager* sessionManager, ISessionManagerInt* host) {
  FunctionTracer trace("CCitrixVDIPlugin::init");
  m_sessionManager = sessionManager;
  m_host = host;
  if (host != nullptr) Velmora::SetLogger(host->getLogCallback());
  // A repeated init does not put a second thread on the same state. A failed start returns before
  // m_started is set and the watcher added, so Release then skips exit.
  if (!m_worker) {
    try {
      m_worker = Velmora::PluginWorker::Start([this](Velmora::PluginWorker& worker) { ThreadMainLoop(worker); });
    } catch (const std::system_error& error) {
      LogLine(kLogError, "CCitrixVDIPlugin::init") << "the worker thread could not be started: " << error.what();
      return 1;
    }
  }
  m_started = true;
  // Added last, because Post drops events while no worker loop runs, and a start lost that way
  // would be missing from the receiver count.
  if (host != nullptr) host->addProcessWatcher(Velmora::kProcessNameReceiver.c_str(), &ProcWatcher_Callback);
  return 0;
}

int CCitrixVDIPlugin::exit() {
  FunctionTracer trace("CCitrixVDIPlugin::exit");
  // Removed first, so that process events do not go on queueing behind the quit.
  if (m_host != nullptr) m_host->removeProcessWatcher(Velmora::kProcessNameReceiver.c_str(), &ProcWatcher_Callback);
  const std::shared_ptr<Velmora::PluginWorker> worker = m_worker;
  if (worker) {
    Post(m_messages.quit);
    // After a timeout m_worker stays set, which tells Release that a thread may still be using the
    // plug-in.
    if (worker->WaitForEnd(std::chrono::milliseconds(kExitWaitMs))) {
      m_worker.reset();
    } else {
      LogLine(kLogError, "CCitrixVDIPlugin::exit") << "The worker thread did not end within 10000 ms";
    }
  }
  m_started = false;
  return 0;
}

// Once the worker has ended, m_worker is empty and the plug-in is deleted here. Otherwise the
// worker is handed the deletion, and it happens here only if the worker's Release answers true.
// The local shared pointer keeps the worker object alive while the delete destroys m_worker.
void CCitrixVDIPlugin::Release(CCitrixVDIPlugin* plugin) {
  if (plugin == nullptr) return;
  if (plugin->m_started) plugin->exit();
  const std::shared_ptr<Velmora::PluginWorker> worker = plugin->m_worker;
  if (!worker || worker->Release([plugin] { delete plugin; })) delete plugin;
}

int CCitrixVDIPlugin::getPluginName(char16_t* buffer, int length) {
  const std::u16string& name = Velmora::kDisplayNameCitrixReceiverVdi;
  // The closing zero needs a unit of its own, hence >=: the 21 units of "Citrix Receiver (VDI)"
  // are refused at length 21 and fit at 22.
  if (buffer == nullptr || length <= 0 || name.size() >= static_cast<std::size_t>(length)) {
    LogLine(kLogError, "CCitrixVDIPlugin::getPluginName") << "Length: Invalid parameter: " << length;
    return 1;
  }
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = 0;
  return 0;
}

// Start or stop travels in lParam, the one parameter the loop passes to Handle. The logged event
// type runs the other way: 0 for a start, 1 for a stop.
void CCitrixVDIPlugin::OnProcessEvent(bool started) {
  LogLine(kLogDebug, "ProcWatcher_Callback") << "In Processwatcher callback. Event type: " << (started ? 0 : 1)
                                             << "; bStarted=" << started;
  Post(m_messages.init, 0, started ? 1 : 0);
}

// Makes no call on the client: the posted message lets the client's call into the sink return
// before the worker calls the client back. Events not named in the first switch are dropped
// without a log line.
void CCitrixVDIPlugin::OnClientEvent(DISPID event) {
  const char* name = nullptr;
  switch (event) {
    case IcaClient::DISPID_OnLogon: name = "OnLogOn"; break;
    case IcaClient::DISPID_OnDisconnect: name = "OnDisconnect"; break;
    case IcaClient::DISPID_OnWindowCreated: name = "OnWindowCreated"; break;
    case IcaClient::DISPID_OnWindowDestroyed: name = "OnWindowDestroyed"; break;
    case IcaClient::DISPID_OnSessionAttach: name = "OnSessionAttach"; break;
    case IcaClient::DISPID_OnSessionDetach: name = "OnSessionDetach"; break;
    default: return;
  }
  LogLine(kLogDebug, "CCitrixVDIPlugin::Invoke") << "Received " << name << " from CitrixReceiver.";
  switch (event) {
    case IcaClient::DISPID_OnLogon: Post(m_messages.logon); break;
    case IcaClient::DISPID_OnDisconnect: Post(m_messages.disconnect); break;
    case IcaClient::DISPID_OnWindowCreated:
    case IcaClient::DISPID_OnSessionAttach: Post(m_messages.sessionAttach); break;
    case IcaClient::DISPID_OnWindowDestroyed:
    case IcaClient::DISPID_OnSessionDetach: Post(m_messages.sessionDetach); break;
    default: break;
  }
}

// ---- the administrator check ----

namespace {

bool RunsAsSuperuser() { return ::geteuid() == 0; }

// A static inside the function exists from its first use, whatever the order of other static
// initialisation, and the atomic lets one thread replace the check while another asks it.
std::atomic<AdministratorCheck>& CurrentAdministratorCheck() {
  static std::atomic<AdministratorCheck> check{&RunsAsSuperuser};
  return check;
}

}  // namespace

bool IsRunAsAdministrator() { return CurrentAdministratorCheck().load()(); }

// The standard check is answered as null, so handing the result back restores the earlier state:
// replacing it with f answers null, and passing that null puts RunsAsSuperuser back and answers f.
AdministratorCheck ReplaceAdministratorCheck(AdministratorCheck check) {
  const AdministratorCheck before = CurrentAdministratorCheck().exchange(check != nullptr ? check : &RunsAsSuperuser);
  return before == &RunsAsSuperuser ? nullptr : before;
}

// ---- the worker ----

void CCitrixVDIPlugin::ThreadMainLoop(Velmora::PluginWorker& worker) {
  Velmora::SetThreadName(0xFFFFFFFF, "CitrixVDIPlugin");
  // The queue and the thread id are in place before Ready, so whoever waits for Ready can post at
  // once. COM is entered on this thread because the apartment belongs to the thread that makes the
  // calls.
  Platform::ThreadMessageQueue queue;
  m_workerThreadId = Platform::CurrentThreadId();
  const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  worker.Ready();
  Platform::ThreadMessage message;
  for (;;) {
    if (queue.GetMessage(message) == 0) {
      LogLine(kLogInfo, "CCitrixVDIPlugin::ThreadMainLoop") << "CitrixVDIPlugin::ThreadMainLoop closing down connection";
      break;
    }
    // The quit message ends the loop even when its handling throws.
    bool quit = message.message == m_messages.quit;
    // A handler's exception, whatever it is, is logged and the loop goes on with the next message.
    try {
      quit = Handle(message.message, message.lParam) || quit;
      // An apartment-threaded COM thread has to dispatch what its queue receives, so messages go
      // on from here even when Handle has no branch for them.
      if (!quit) Platform::DispatchMessage(message);
    } catch (const std::exception& error) {
      LogLine(kLogDebug, "CCitrixVDIPlugin::ThreadMainLoop") << " CitrixVDIPlugin::ThreadMainLoop failed. Exception: "
                                                            << error.what();
    } catch (...) {
      LogLine(kLogDebug, "CCitrixVDIPlugin::ThreadMainLoop") << " CitrixVDIPlugin::ThreadMainLoop failed. Unknown exception";
    }
    if (quit) break;
  }
  // Clearing the id first makes Post refuse new messages; then the ones already queued are thrown
  // away.
  m_workerThreadId = 0;
  while (queue.PeekMessage(message, Platform::PM_REMOVE)) {
  }
  // Only a successful CoInitializeEx, S_FALSE included, may be paired with CoUninitialize.
  if (SUCCEEDED(apartment)) CoUninitialize();
}

bool CCitrixVDIPlugin::Handle(std::uint32_t message, std::int64_t lParam) {
  if (message == m_messages.quit) {
    DetachFromCitrix();
    return true;
  }
  // The polling timer's message arrives here too. Without a client the whole attach runs, its own
  // session look included; a monitored session only has its data read again; otherwise a session
  // is looked for first. A look in that last case that finds nothing arms no new timer, so the
  // next one waits for a client event.
  if (message == m_messages.sessionAttach) {
    if (!m_pCitrixICAClient) {
      AttachToCitrix();
    } else if (!m_sessionName.empty()) {
      GetCitrixInfo();
    } else if (AttachToCitrixSession()) {
      GetCitrixInfo();
    }
  } else if (message == m_messages.sessionDetach || message == m_messages.disconnect) {
    DetachFromCitrixSession();
    // The next look is counted from the disconnect: armed before the runtime hears of it.
    if (message == m_messages.disconnect) StartPolling();
    ResetCitrixInfo();
  } else if (message == m_messages.init) {
    internalCitrixAttachDetach(lParam != 0);
    // Every stop hands over the empty record, even while another receiver runs and the session
    // stays monitored; a later attach message fills it again.
    if (lParam == 0) ResetCitrixInfo();
  }
  return false;
}

void CCitrixVDIPlugin::internalCitrixAttachDetach(bool started) {
  FunctionTracer trace("CCitrixVDIPlugin::internalCitrixAttachDetach");
  if (started) {
    // Two starts take the count from 0 to 2 with one attach, and two stops take it back with one
    // detach, at the step from 1 to 0. It is raised before the attach, so a start whose attach
    // fails still has its matching stop.
    if (m_receiverCount++ == 0) {
      AttachToCitrix();
    } else {
      LogLine(kLogDebug, "CCitrixVDIPlugin::internalCitrixAttachDetach")
          << "Detected additional Receiver instance started, do not re-attach.";
    }
    return;
  }
  // A stop without a start leaves the count at 0, so the next start attaches.
  if (m_receiverCount == 0) return;
  if (m_receiverCount-- == 1) {
    DetachFromCitrix();
  } else {
    LogLine(kLogDebug, "CCitrixVDIPlugin::internalCitrixAttachDetach")
        << "Detected additional Receiver instance stopped, do not detach.";
  }
}

void CCitrixVDIPlugin::AttachToCitrix() {
  FunctionTracer trace("CCitrixVDIPlugin::AttachToCitrix");
  const char* function = "CCitrixVDIPlugin::AttachToCitrix";
  if (m_sessionManager != nullptr) m_sessionManager->setPluginStatus(kPluginId, 1);
  // The session is kept until DetachFromCitrix, so a repeated attach registers no second one. If
  // the registration is refused, the attach goes on without it.
  if (m_host != nullptr && m_session == nullptr) {
    ISession* session = nullptr;
    if (m_host->registerSession(Velmora::kDisplayNameCitrixReceiverVdi.c_str(), kPluginId, &session) == 0) m_session = session;
  }
  SetupRegistry();
  if (m_pCitrixICAClient || m_registered) return;
  IDispatch* client = nullptr;
  HRESULT hr = CoCreateInstance(IcaClient::CLSID_ICAClient, nullptr, CLSCTX_ALL, IcaClient::IICAClient::kIid,
                                reinterpret_cast<void**>(&client));
  LogLine(kLogDebug, function) << "Ret value from m_pCitrixICAClient.CreateInstance(). Code: 0x " << Hex(hr);
  if (FAILED(hr) || client == nullptr) {
    LogLine(kLogError, function) << "Error in loading the Citrix interface!";
    return;
  }
  // Takes over the reference CoCreateInstance returned, without adding another.
  m_pCitrixICAClient = ComPtr<IDispatch>::Attach(client);
  ComPtr<IConnectionPointContainer> container;
  hr = m_pCitrixICAClient->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
  // Each step runs only if the one before succeeded, so hr ends as the first failure. The cookie
  // is kept because Unadvise needs it to name this connection.
  if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(IcaClient::_IICAClientEvents::kIid, m_point.Put());
  if (SUCCEEDED(hr)) {
    m_sink = Velmora::DispatchEventSink::Make(IcaClient::_IICAClientEvents::kIid, [this](DISPID event) { OnClientEvent(event); });
    DWORD cookie = 0;
    hr = m_point->Advise(static_cast<IUnknown*>(m_sink), &cookie);
    if (SUCCEEDED(hr)) m_cookie = cookie;
  }
  LogLine(kLogDebug, function) << "Ret value from DispEventAdvise(). Code: 0x" << Hex(hr);
  if (FAILED(hr)) {
    LogLine(kLogError, function) << "Register Events return error. Code: 0x " << Hex(hr);
    return;
  }
  // Set before the look below, which AttachToCitrixSession refuses without it. Looking at once
  // finds a session that was already there; if there is none, the timer brings one more look.
  m_registered = true;
  if (AttachToCitrixSession()) {
    GetCitrixInfo();
  } else {
    StartPolling();
  }
}

void CCitrixVDIPlugin::SetupRegistry() {
  FunctionTracer trace("CCitrixVDIPlugin::SetupRegistry");
  const char* function = "CCitrixVDIPlugin::SetupRegistry";
  // The machine's settings: only the administrator (root) may write them.
  if (!IsRunAsAdministrator()) {
    LogLine(kLogError, function) << "Unable to write Citrix Registry keys..Not running as administrator";
    return;
  }
  using namespace Platform;
  RegistryKey key;
  RegistryStatus status = key.Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Citrix\\ICA Client\\CCM", KEY_ALL_ACCESS);
  if (status == RegistryStatus::Ok) {
    // Live monitoring is all the plug-in needs; the client's input simulation stays as it is.
    RegistryValue existing;
    // A value that can be read stays as it is, whatever it says; status is then still Ok and
    // nothing is logged.
    if (key.QueryValue(u"AllowLiveMonitoring", existing) != RegistryStatus::Ok) {
      status = key.SetValue(u"AllowLiveMonitoring", RegistryValue::Dword(1));
    }
  }
  if (status != RegistryStatus::Ok) {
    LogLine(kLogError, function) << "Unable to write Citrix Registry keys..Error Code: 0x " << Hex(static_cast<HRESULT>(status));
  }
}

// Monitors the first session the client accepts: if S0 refuses and S1 accepts, S1 is stored and
// later names are not tried. Call it only while no session is monitored, since it overwrites the
// name and handle. On success the enumeration stays open in m_enumHandle until
// DetachFromCitrixSession; on failure it is closed here.
bool CCitrixVDIPlugin::AttachToCitrixSession() {
  FunctionTracer trace("CCitrixVDIPlugin::AttachToCitrixSession");
  const char* function = "CCitrixVDIPlugin::AttachToCitrixSession";
  if (!m_pCitrixICAClient || !m_registered) {
    LogLine(kLogInfo, function) << "No Citrix ICAClient or Not registered for Citrix events";
    return false;
  }
  IDispatch* client = m_pCitrixICAClient.Get();
  LONG handle = 0;
  HRESULT hr = S_OK;
  if (!ClientLong(client, IcaClient::DISPID_EnumerateCCMSessions, DISPATCH_METHOD, {}, handle, &hr)) {
    LogLine(kLogInfo, function) << "No Citrix Sessions found " << Hex(hr);
    return false;
  }
  LONG count = 0;
  if (ClientLong(client, IcaClient::DISPID_GetEnumNameCount, DISPATCH_METHOD, {Variant::Int32(handle)}, count, &hr)) {
    if (count > kMaxEnumNames) {
      LogLine(kLogInfo, function) << "The client counts " << count << " Citrix Sessions: only the first " << kMaxEnumNames
                                  << " are read";
      count = kMaxEnumNames;
    }
    for (LONG index = 0; index < count; ++index) {
      std::u16string name;
      if (!ClientText(client, IcaClient::DISPID_GetEnumNameByIndex, DISPATCH_METHOD,
                      {Variant::Int32(handle), Variant::Int32(index)}, name) ||
          name.empty()) {
        continue;
      }
      hr = InvokeDispatch(client, IcaClient::DISPID_StartMonitoringCCMSession, DISPATCH_METHOD,
                          {Variant::Text(name), Variant::Int32(0)}, nullptr);
      if (SUCCEEDED(hr)) {
        m_sessionName = name;
        m_enumHandle = handle;
        LogLine(kLogInfo, function) << "Monitoring Citrix Session " << Platform::ToUtf8(name);
        return true;
      }
    }
  }
  CloseCCMHandle(handle);
  LogLine(kLogInfo, function) << "No Citrix Sessions found " << Hex(hr);
  return false;
}

void CCitrixVDIPlugin::GetCitrixInfo() {
  FunctionTracer trace("CCitrixVDIPlugin::GetCitrixInfo");
  const char* function = "CCitrixVDIPlugin::GetCitrixInfo";
  if (m_sessionName.empty() || !m_pCitrixICAClient) {
    LogLine(kLogError, function) << "Citrix Session name not set or ICAClient empty";
    return;
  }
  IDispatch* client = m_pCitrixICAClient.Get();
  Variant connected;
  // An answer of another type counts as not connected. Nothing is handed over and no timer is
  // armed here.
  if (FAILED(InvokeDispatch(client, IcaClient::DISPID_IsConnected, DISPATCH_METHOD, {}, &connected)) ||
      connected.vt != VT_BOOL || connected.boolVal == VARIANT_FALSE) {
    LogLine(kLogError, function) << "ICAClient not connected";
    return;
  }
  // Each text read that fails or is empty leaves its field as it was.
  const auto copy = [&](char(&field)[256], DISPID member, std::uint16_t flags, std::vector<Variant> args) {
    std::u16string text;
    if (ClientText(client, member, flags, std::move(args), text) && !text.empty()) {
      Velmora::SetFieldText(field, Platform::ToUtf8(text));
    }
  };
  copy(m_info.user, IcaClient::DISPID_GetSessionString, DISPATCH_METHOD, {Variant::Int32(1)});
  copy(m_info.domain, IcaClient::DISPID_GetSessionString, DISPATCH_METHOD, {Variant::Int32(2)});
  copy(m_info.session, IcaClient::DISPID_GetSessionString, DISPATCH_METHOD, {Variant::Int32(0)});
  copy(m_info.property1, IcaClient::DISPID_ClientName, DISPATCH_PROPERTYGET, {});
  copy(m_info.property2, IcaClient::DISPID_ClientAddress, DISPATCH_PROPERTYGET, {});
  copy(m_info.property3, IcaClient::DISPID_ServerName, DISPATCH_PROPERTYGET, {});
  copy(m_info.property4, IcaClient::DISPID_PublishedName, DISPATCH_PROPERTYGET, {});
  Velmora::SetFieldText(m_info.kind, "Citrix");
  LONG value = 0;
  if (ClientLong(client, IcaClient::DISPID_SessionId, DISPATCH_PROPERTYGET, {}, value)) m_info.value = value;
  // The user decides whether the record is handed over. Without one a timer is armed, and because
  // m_sessionName stays set, its message leads straight back to this method, again and again while
  // the client is connected but names no user.
  const std::string user = Velmora::FieldText(m_info.user);
  if (!user.empty()) {
    StopPolling();
    if (m_host != nullptr) m_host->setVdiInfo(&m_info);
    LogLine(kLogInfo, function) << "VDIInfo received - VDIUser:" << user << " VDIDomain:" << Velmora::FieldText(m_info.domain);
  } else {
    LogLine(kLogError, function) << "Unable to get Citrix VDI Username and Domain name";
    StartPolling();
  }
}

// Monitoring stops before the enumeration is closed. With a client held, name and handle are
// cleared whatever it answers, so a second call does nothing and the next look starts a new
// enumeration.
void CCitrixVDIPlugin::DetachFromCitrixSession() {
  FunctionTracer trace("CCitrixVDIPlugin::DetachFromCitrixSession");
  if (m_pCitrixICAClient && !m_sessionName.empty()) {
    InvokeDispatch(m_pCitrixICAClient.Get(), IcaClient::DISPID_StopMonitoringCCMSession, DISPATCH_METHOD,
                   {Variant::Text(m_sessionName)}, nullptr);
    LogLine(kLogInfo, "CCitrixVDIPlugin::DetachFromCitrixSession")
        << "Stopped monitoring Citrix Session " << Platform::ToUtf8(m_sessionName);
    m_sessionName.clear();
  }
  CloseCCMHandle(m_enumHandle);
  m_enumHandle = 0;
}

void CCitrixVDIPlugin::CloseCCMHandle(LONG handle) {
  // 0 stands for no open enumeration, so callers need not check.
  if (!m_pCitrixICAClient || handle == 0) return;
  Variant result;
  InvokeDispatch(m_pCitrixICAClient.Get(), IcaClient::DISPID_CloseEnumHandle, DISPATCH_METHOD, {Variant::Int32(handle)},
                 &result);
}

void CCitrixVDIPlugin::ResetCitrixInfo() {
  FunctionTracer trace("CCitrixVDIPlugin::ResetCitrixInfo");
  // A fresh record also clears the fields GetCitrixInfo leaves alone when a read fails, so one
  // session's user cannot show up in the next one's record.
  m_info = VDIInfo{};
  if (m_host != nullptr) m_host->setVdiInfo(&m_info);
}

void CCitrixVDIPlugin::StartPolling() {
  // A timer that has fired is replaced, so every disconnect is followed by a look.
  if (m_pollingTimer.IsRunning()) return;
  // A running timer is not pushed back: armed at 0 ms and asked for again at 30000, it still fires
  // at 60000. The callback only posts, leaving the client calls to the worker.
  const std::uint32_t attach = m_messages.sessionAttach;
  m_pollingTimer.StartOnce([this, attach] { Post(attach); }, kPollingMs);
}

void CCitrixVDIPlugin::StopPolling() { m_pollingTimer.Stop(); }

void CCitrixVDIPlugin::DetachFromCitrix() {
  FunctionTracer trace("CCitrixVDIPlugin::DetachFromCitrix");
  const char* function = "CCitrixVDIPlugin::DetachFromCitrix";
  // The session goes first, while the client can still be called, then the event connection, then
  // the pointers. The steps after this block stand outside it because a client that could not be
  // created still leaves a registered runtime session to give back.
  if (m_pCitrixICAClient) {
    DetachFromCitrixSession();
    if (m_registered) {
      HRESULT hr = S_OK;
      if (m_point) hr = m_point->Unadvise(m_cookie);
      if (FAILED(hr)) LogLine(kLogError, function) << "CitrixVDIPlugin Unregister Events return error. Code: 0x " << Hex(hr);
      LogLine(kLogDebug, function) << "Ret value from DispEventUnadvise(): " << Hex(hr);
      // The client goes either way: a mark kept after a failed unadvise would block every later attach.
      m_registered = false;
      m_cookie = 0;
    }
    StopPolling();
    m_point.Reset();
    m_pCitrixICAClient.Reset();
  }
  if (m_sink != nullptr) {
    // The sink's handler captures this, and Release gives up only the plug-in's own reference, so
    // the sink is disconnected first.
    m_sink->Disconnect();
    m_sink->Release();
    m_sink = nullptr;
  }
  if (m_session != nullptr && m_sessionManager != nullptr) {
    // Unregistering needs the pointer, so it comes before the release.
    m_sessionManager->unregisterSession(m_session);
    m_session->release();
    m_session = nullptr;
  }
  if (m_sessionManager != nullptr) m_sessionManager->setPluginStatus(kPluginId, 5);
  LogLine(kLogInfo, function) << "Detached from CitrixReceiver";
}

}  // namespace CitrixBridge
