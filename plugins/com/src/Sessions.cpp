/*
 * Exposes the runtime's sessions to COM clients: a session manager object registers sessions and
 * hands out session objects, and both turn runtime callbacks into COM events. A session object and
 * its manager share a SessionLink, whose lock guards the raw runtime pointer, while the manager's
 * map owns the runtime reference behind it. Ending a session therefore clears the link first and
 * releases the reference after. Callbacks arrive from the runtime, take a reference on their
 * object and queue a job, so clients' event handlers run on the active object's thread.
 */
#include "Sessions.h"

#include <atomic>

#include "CallCommand.h"
#include "CallObjects.h"
#include "EventArgs.h"
#include "Server.h"
#include "UserPreference.h"

namespace Velmora::ComBridge {

using namespace Com;

namespace {

// Serials start at 1 (pre-increment) and are the keys of a manager's session map. One counter
// serves the sessions of every manager, so a serial found in one manager's map cannot belong to
// another's session. Manager numbers start at 0 and serve the log lines.
std::atomic<std::uint64_t> g_nextSession{0};
std::atomic<int> g_nextManager{0};

// Makes the argument object, copies the record into it and fires the event with it; the plug-in
// keeps no reference to the argument afterwards. A failed creation fires nothing.
template <class Args, class Record>
void FireWithArgs(ConnectionPoint& point, DISPID event, const Record& record) {
  // The local pointer holds the argument object until Fire has returned.
  ComPtr<Args> args = Args::Make();
  if (!args) return;
  args->Copy(record);
  point.Fire(event, {Variant::Dispatch(args.Get())});
}

// Queues `job` for an object whose reference the caller took; the reference goes when the job has
// run, or at once when there is no active object to run it.
template <class T, class Job>
void QueueWithReference(T* object, Job job) {
  // The pending job's reference keeps the object from being destroyed before the job runs, so a
  // job may use its object freely. Exactly one of the two Release calls happens: the inner one
  // after the job, or the outer one when the job was dropped unrun.
  if (!SendToActiveObject([object, job] {
        job();
        object->Release();
      })) {
    object->Release();
  }
}

}  // namespace

// Ends the session object's use of the runtime for good: with `runtime` null, its later calls
// fail. Repeating it is harmless, as the second call finds both pointers null. Holding the lock
// makes it wait for a getter that is using the pointer, so the owner can release the runtime
// session once this returns.
void SessionLink::Detach() {
  std::lock_guard<std::mutex> guard(lock);
  if (runtime != nullptr && sink != nullptr) runtime->unregisterCallback(sink);
  runtime = nullptr;
  sink = nullptr;
}

// Stops the callbacks but leaves `runtime` set, so getters go on working. A later Detach skips the
// unregistering, since `sink` is null, and just clears the pointer.
void SessionLink::Quiet() {
  std::lock_guard<std::mutex> guard(lock);
  if (runtime != nullptr && sink != nullptr) runtime->unregisterCallback(sink);
  sink = nullptr;
}

// ---- CCOMSession ----------------------------------------------------------------------------------

CCOMSession::CCOMSession() : m_serial(++g_nextSession) { m_events = &AddConnectionPoint(IID_ICOMCallEvents); }

// Takes the callback off before the object's memory goes, whether or not the client called
// Unregister.
CCOMSession::~CCOMSession() { m_link->Detach(); }

// Answers the private identifier with the CCOMSession pointer itself, not an interface pointer,
// which is how the manager's Unregister gets from a client's IDispatch to the implementation. The
// reference added here belongs to the caller.
HRESULT CCOMSession::QueryOther(Com::REFIID iid, void** out) {
  if (iid != kObjectIid) return E_NOINTERFACE;
  *out = this;
  AddRef();
  return S_OK;
}

HRESULT CCOMSession::GetCallCommand(IDispatch** command) {
  if (command == nullptr) return E_POINTER;
  *command = nullptr;
  ICallCommand* runtime = nullptr;
  {
    // The lock covers the runtime call, so Detach cannot let the session go in the middle of it.
    // The COM object is made after the lock is released.
    std::lock_guard<std::mutex> guard(m_link->lock);
    if (m_link->runtime == nullptr) return E_FAIL;
    if (m_link->runtime->getCallCommand(&runtime) != 0 || runtime == nullptr) return E_FAIL;
  }
  ComPtr<CCOMCallCommand> object = CCOMCallCommand::Make(AdoptCallCommand(runtime));
  if (!object) return E_OUTOFMEMORY;
  *command = static_cast<ICOMCallCommand*>(object.Detach());
  return S_OK;
}

// Shared body of the text properties: the caller picks the runtime getter by member pointer. The
// result stays null when the session is detached or the getter answers non-zero.
HRESULT CCOMSession::ReadText(int (ISession::*getter)(char16_t*, int), BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  char16_t buffer[100] = {};
  std::lock_guard<std::mutex> guard(m_link->lock);
  if (m_link->runtime == nullptr || (m_link->runtime->*getter)(buffer, 100) != 0) return E_FAIL;
  *out = NewBstr(ReadFieldText(buffer, 100));
  return S_OK;
}

HRESULT CCOMSession::get_SessionId(BSTR* id) { return ReadText(&ISession::getSessionId, id); }
HRESULT CCOMSession::get_PluginName(BSTR* name) { return ReadText(&ISession::getPluginName, name); }

HRESULT CCOMSession::GetActiveDevice(IDispatch** device) {
  if (device == nullptr) return E_POINTER;
  *device = nullptr;
  IDevice* active = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_link->lock);
    if (m_link->runtime == nullptr) return E_FAIL;
    // No active device is answered with E_NOINTERFACE, which lets a client tell it from a detached
    // session's E_FAIL.
    if (m_link->runtime->getActiveDevice(&active) != 0 || active == nullptr) return E_NOINTERFACE;
  }
  // A device with product id -1 counts as no device. The reference must be released here, because
  // CreateDeviceObject, which would have taken it over, is not reached.
  if (active->getProductId() == -1) {
    active->release();
    return E_NOINTERFACE;
  }
  return CreateDeviceObject(active, device);  // the device object keeps the reference
}

// Detaches this object only; the runtime session stays registered and in the manager's map until
// the manager goes.
HRESULT CCOMSession::Unregister() {
  m_link->Detach();
  return S_OK;
}

// Called by the runtime. TryAddRef fails once the last reference is gone, and the event is then
// dropped. The record is captured by value because the job runs after this call may have returned.
bool CCOMSession::OnCallStateChanged(const CallStateEventArgs& args) {
  if (!TryAddRef()) return true;  // going away
  QueueWithReference(this, [this, args] { FireWithArgs<CCOMCallEventArgs>(Events(), 2, args); });
  return true;
}

bool CCOMSession::OnCallRequest(const CallRequestEventArgs& args) {
  if (!TryAddRef()) return true;
  QueueWithReference(this, [this, args] { FireWithArgs<CCOMCallRequestEventArgs>(Events(), 1, args); });
  return true;
}

const DispInterface& CCOMSession::Description() { return DispatchTable("ICOMSession"); }
const DispatchMap<CCOMSession>& CCOMSession::Handlers() {
  using T = CCOMSession;
  // Built on the first call and shared by the instances; the keys pair a DISPID with the kind of
  // invocation.
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_METHOD}, &GetHandler<T, IDispatch*, &T::GetCallCommand>},
      {{2, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_SessionId>},
      {{3, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_PluginName>},
      {{4, DISPATCH_METHOD}, &GetHandler<T, IDispatch*, &T::GetActiveDevice>},
      {{5, DISPATCH_METHOD}, [](T& self, DispCall&) { return self.Unregister(); }},
  };
  return handlers;
}

// ---- CCOMSessionManager ---------------------------------------------------------------------------

CCOMSessionManager::CCOMSessionManager() : m_instance(g_nextManager++) {
  m_events = &AddConnectionPoint(IID_ICOMSessionManagerEvents);
  LogCom("COM Create SessionManager " + std::to_string(m_instance), "CCOMSessionManager::CCOMSessionManager");
  m_sessionManager = RuntimeSessionManager();
  // Comes last because callbacks may start as soon as the sink is registered, and they need the
  // connection point set above.
  if (m_sessionManager != nullptr) AddSessionManagerSink(this);
}

CCOMSessionManager::~CCOMSessionManager() {
  if (m_sessionManager != nullptr) {
    // The sink goes first, so that no new callbacks come in while the sessions are being ended.
    RemoveSessionManagerSink(this);
    std::map<std::uint64_t, Entry> sessions;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // Swapping the map out lets the runtime calls below run without m_lock held.
      sessions.swap(m_sessions);
    }
    for (auto& [serial, entry] : sessions) {
      // A client may still hold the session object. Detaching it before the release leaves it with
      // a null pointer, and its getters then answer E_FAIL instead of using a released session.
      entry.link->Detach();
      m_sessionManager->unregisterSession(entry.runtime);
      entry.runtime->release();  // the reference registerSession handed out
    }
    m_sessionManager = nullptr;
  }
  LogCom("COM Destroy SessionManager " + std::to_string(m_instance), "CCOMSessionManager::~CCOMSessionManager");
}

HRESULT CCOMSessionManager::Register(BSTR name, IDispatch** out) {
  static const char kFunction[] = "CCOMSessionManager::Register";
  // Static `kFunction` can be used in the lambda without a capture.
  auto fail = [] {
    LogComError("COM SessionManager Register session: Failed", kFunction);
    return E_FAIL;
  };
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (name == nullptr || m_sessionManager == nullptr) return fail();
  ISession* runtime = nullptr;
  if (m_sessionManager->registerSession(BstrText(name).c_str(), &runtime) != 0 || runtime == nullptr) return fail();
  ComPtr<CCOMSession> session = CCOMSession::Make();
  if (!session) {
    // Undoes the registration, since no map entry exists yet through which the destructor could do
    // it.
    m_sessionManager->unregisterSession(runtime);
    runtime->release();
    return fail();
  }
  {
    // The link gets the bare pointer without a reference of its own; the one from registerSession
    // goes into the map entry below.
    std::lock_guard<std::mutex> guard(session->Link()->lock);
    session->Link()->runtime = runtime;
    session->Link()->sink = static_cast<ICallEvents*>(session.Get());
  }
  runtime->registerCallback(static_cast<ICallEvents*>(session.Get()));
  {
    // Weak, so that the function stored for `exit` does not keep the link alive; if the link has
    // gone by then, there is nothing to quiet.
    std::weak_ptr<SessionLink> link = session->Link();
    session->Link()->exitSink = RememberRuntimeSink([link] {
      if (auto held = link.lock()) held->Quiet();
    });
  }
  // The id is read now and kept in the entry for the log line Unregister writes after the runtime
  // session has ended. A failed read leaves it empty and does not fail the registration.
  char16_t buffer[200] = {};
  const std::u16string id = runtime->getSessionId(buffer, 200) == 0 ? ReadFieldText(buffer, 200) : std::u16string();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_sessions[session->Serial()] = Entry{session->Link(), runtime, id};
  }
  LogCom("COM SessionManager Register session: " + NarrowUnits(id), kFunction);
  *out = static_cast<ICOMSession*>(session.Detach());
  return S_OK;
}

HRESULT CCOMSessionManager::Unregister(IDispatch* session) {
  static const char kFunction[] = "CCOMSessionManager::Unregister";
  if (session == nullptr) {
    LogComError("INVALIDARG, ICOMSession arg is nullptr", kFunction);
    return E_INVALIDARG;
  }
  // Only a session object this manager made (and has not unregistered) is known.
  ComPtr<CCOMSession> object;
  // An object of another class does not know the private identifier and is refused here; another
  // manager's session passes, but its serial is missing from this map. If this manager made serial
  // 1 and another made serial 2, passing the second finds nothing.
  if (FAILED(session->QueryInterface(CCOMSession::kObjectIid, object.PutVoid())) || !object) return E_FAIL;
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_sessions.find(object->Serial());
  if (found == m_sessions.end()) return E_FAIL;
  // m_lock is taken before the link's lock, an order to keep. The inner guard must end with its
  // block, because object->Unregister() below locks the same mutex again and would deadlock.
  ISession* runtime = found->second.runtime;
  {
    // A session object that unregistered itself has no session id to give: refused (the manager
    // still ends the runtime session when it goes).
    std::lock_guard<std::mutex> linkGuard(found->second.link->lock);
    if (found->second.link->runtime == nullptr) return E_FAIL;
  }
  int pluginId = 0;
  if (runtime->getPluginId(&pluginId) != 0) return E_FAIL;
  m_sessionManager->setPluginStatus(pluginId, 5);  // detached
  // On failure the entry stays in the map with its reference, so the destructor still ends the
  // session.
  if (m_sessionManager->unregisterSession(runtime) != 0) return E_FAIL;
  // Copied first, as erasing the entry invalidates `found`.
  const std::u16string id = found->second.id;
  m_sessions.erase(found);
  // Clears the link while the reference is still held: Detach calls the runtime session to take
  // the callback off, so the release has to follow it.
  object->Unregister();
  runtime->release();
  LogCom("COM SessionManager UnRegister session: " + NarrowUnits(id), kFunction);
  return S_OK;
}

HRESULT CCOMSessionManager::get_UserPreference(IDispatch** preference) {
  LogCom("COM SessionManager get_UserPreference ", "CCOMSessionManager::get_UserPreference");
  if (preference == nullptr) return E_POINTER;
  *preference = nullptr;
  if (m_sessionManager == nullptr) return E_FAIL;
  IUserPreference* runtime = nullptr;
  m_sessionManager->getUserPreference(&runtime);
  ComPtr<CCOMUserPreference> object = CCOMUserPreference::Make(runtime, RuntimeHost());
  if (!object) return E_OUTOFMEMORY;
  *preference = static_cast<ICOMUserPreference*>(object.Detach());
  return S_OK;
}

HRESULT CCOMSessionManager::get_CallManagerState(IDispatch** state) {
  LogCom("COM SessionManager get_CallManagerState ", "CCOMSessionManager::get_CallManagerState");
  if (state == nullptr) return E_POINTER;
  *state = nullptr;
  if (m_sessionManager == nullptr) return E_FAIL;
  ICallManagerState* runtime = nullptr;
  if (m_sessionManager->getCallManagerState(&runtime) != 0 || runtime == nullptr) return E_FAIL;
  ComPtr<CCOMCallManagerState> object = CCOMCallManagerState::Make(AdoptCallState(runtime));
  if (!object) return E_OUTOFMEMORY;
  *state = static_cast<ICOMCallManagerState*>(object.Detach());
  return S_OK;
}

// Same hand-over as in the session object: the reference and the copied record travel with the
// job, and the Int method fires the event on the active object's thread.
bool CCOMSessionManager::OnCallStateChanged(const CallStateEventArgs& args) {
  if (!TryAddRef()) return true;  // going away
  QueueWithReference(this, [this, args] { OnCallStateChangedInt(args); });
  return true;
}

bool CCOMSessionManager::OnDeviceStateChanged(const DeviceStateEventArgs& args) {
  if (!TryAddRef()) return true;
  QueueWithReference(this, [this, args] { OnDeviceStateChangedInt(args); });
  return true;
}

void CCOMSessionManager::OnCallStateChangedInt(const CallStateEventArgs& args) {
  LogCom("COM SessionManager Fire OnCallStateChanged", "CCOMSessionManager::OnCallStateChangedInt");
  FireWithArgs<CCOMCallEventArgs>(Events(), 2, args);
}

void CCOMSessionManager::OnDeviceStateChangedInt(const DeviceStateEventArgs& args) {
  LogCom("COM SessionManager Fire OnDeviceStateChanged", "CCOMSessionManager::OnDeviceStateChangedInt");
  FireWithArgs<CCOMStateDeviceEventArgs>(Events(), 1, args);
}

const DispInterface& CCOMSessionManager::Description() { return DispatchTable("ICOMSessionManager"); }
const DispatchMap<CCOMSessionManager>& CCOMSessionManager::Handlers() {
  using T = CCOMSessionManager;
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_METHOD}, [](T& self, DispCall& call) {
         // GetHandler does not fit a method with an input, so the session is returned through the
         // second argument. It is written on failure too, as a null VT_DISPATCH, because Register
         // leaves the pointer null then.
         IDispatch* session = nullptr;
         const HRESULT hr = self.Register(call.args[0].bstrVal, &session);
         call.args[1] = ResultOf(session, VT_DISPATCH);
         return hr;
       }},
      {{2, DISPATCH_METHOD}, [](T& self, DispCall& call) { return self.Unregister(call.args[0].pdispVal); }},
      {{3, DISPATCH_PROPERTYGET}, &GetHandler<T, IDispatch*, &T::get_UserPreference>},
      {{4, DISPATCH_PROPERTYGET}, &GetHandler<T, IDispatch*, &T::get_CallManagerState>},
  };
  return handlers;
}

}  // namespace Velmora::ComBridge
