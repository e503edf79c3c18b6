// ComBridge's server core: the plug-in exports and object, the active object on whose
// multithreaded-apartment thread the class objects are registered and revoked, the object map,
// the COM exports, and the session manager's COM face.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "TypeLibraryData.h"
#include "foundation/BlockingQueue.h"
#include "foundation/Log.h"
#include "framework/PluginExports.h"
#include "platform/com/Runtime.h"
#include "trillo/Session.h"

namespace Velmora::ComBridge {

using namespace Com;

namespace {

// ---- the active object ------------------------------------------------------------------------

// One thread in the multithreaded apartment running jobs in order. The thread shares its queue
// and flags with the object, so an object that stops waiting (Stop's limit) never frees what the
// thread still uses. A job that throws, or holds no function, is logged and the loop goes on.
class COMActiveObj {
 public:
  COMActiveObj() : m_state(std::make_shared<State>()) {}
  ~COMActiveObj() {
    Stop(1000);
    if (m_thread.joinable()) m_thread.detach();  // still busy: it owns its state and ends on its own
  }
  COMActiveObj(const COMActiveObj&) = delete;
  COMActiveObj& operator=(const COMActiveObj&) = delete;

  void Start() {
    if (m_thread.joinable()) return;
    m_state->finished = false;
    m_thread = std::thread(&COMActiveObj::Run, m_state);
  }
  void Send(std::function<void()> job) { m_state->queue.Enqueue(std::move(job)); }
  void Stop(int milliseconds) {
    if (!m_thread.joinable()) return;
    std::shared_ptr<State> state = m_state;
    Send([state] { state->done = true; });
    std::unique_lock<std::mutex> guard(state->lock);
    if (state->ended.wait_for(guard, std::chrono::milliseconds(milliseconds), [&] { return state->finished; })) {
      guard.unlock();
      m_thread.join();
      state->done = false;
    }
  }

 private:
  struct State {
    BlockingQueue<std::function<void()>> queue;
    bool done = false;  // on the thread only
    std::mutex lock;
    std::condition_variable ended;
    bool finished = false;
  };

  static void Run(std::shared_ptr<State> state) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (!state->done) {
      std::function<void()> job;
      state->queue.Dequeue(job);
      if (!job) {
        LogError("COM an empty job was skipped", "COMActiveObj::Run", "<>");
        continue;
      }
      try {
        job();
      } catch (const std::exception& error) {
        LogError((std::string("COM a job failed: ") + error.what()).c_str(), "COMActiveObj::Run", "<>");
      } catch (...) {
        LogError("COM a job failed", "COMActiveObj::Run", "<>");
      }
    }
    CoUninitialize();
    std::lock_guard<std::mutex> guard(state->lock);
    state->finished = true;
    state->ended.notify_all();
  }

  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

}  // namespace

// ---- the session manager's COM face -------------------------------------------------------------

struct ICOMSessionManager : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("AFE102BA-4F3E-48D5-9FBF-6C65ECB48E99");
  virtual HRESULT Register(BSTR name, IDispatch** session) = 0;
  virtual HRESULT Unregister(IDispatch* session) = 0;
  virtual HRESULT get_UserPreference(IDispatch** preference) = 0;
  virtual HRESULT get_CallManagerState(IDispatch** state) = 0;
};

inline constexpr IID IID_ICOMSessionManagerEvents = MakeGuid("8B66F90B-8B79-47F9-9EDE-3E9FCBEB1639");

// The class clients create. Its identity, DISPID table, connection point and reach (in-process and
// over the bus) are here; its members need the session, preference and call-state objects, which
// this library does not have yet, and answer E_NOTIMPL until they come.
class CCOMSessionManager final
    : public ComObject<CCOMSessionManager, DispatchImpl<CCOMSessionManager, ICOMSessionManager>,
                       ConnectionPointContainerImpl<CCOMSessionManager>> {
 public:
  CCOMSessionManager() { m_events = &AddConnectionPoint(IID_ICOMSessionManagerEvents); }

  HRESULT Register(BSTR, IDispatch** session) override {
    if (session != nullptr) *session = nullptr;
    return E_NOTIMPL;
  }
  HRESULT Unregister(IDispatch*) override { return E_NOTIMPL; }
  HRESULT get_UserPreference(IDispatch** preference) override {
    if (preference != nullptr) *preference = nullptr;
    return E_NOTIMPL;
  }
  HRESULT get_CallManagerState(IDispatch** state) override {
    if (state != nullptr) *state = nullptr;
    return E_NOTIMPL;
  }

  static const DispInterface& Description() { return *DispatchTables()[0]; }
  static const DispatchMap<CCOMSessionManager>& Handlers() {
    static const DispatchMap<CCOMSessionManager> handlers{
        {{1, DISPATCH_METHOD}, [](CCOMSessionManager& self, DispCall& call) {
           ComPtr<IDispatch> session;
           const HRESULT hr = self.Register(call.args[0].bstrVal, session.Put());
           call.args[1] = Variant::Dispatch(session.Get());
           return hr;
         }},
        {{2, DISPATCH_METHOD}, [](CCOMSessionManager& self, DispCall& call) { return self.Unregister(call.args[0].pdispVal); }},
        {{3, DISPATCH_PROPERTYGET}, [](CCOMSessionManager& self, DispCall& call) {
           ComPtr<IDispatch> preference;
           const HRESULT hr = self.get_UserPreference(preference.Put());
           call.result = Variant::Dispatch(preference.Get());
           return hr;
         }},
        {{4, DISPATCH_PROPERTYGET}, [](CCOMSessionManager& self, DispCall& call) {
           ComPtr<IDispatch> state;
           const HRESULT hr = self.get_CallManagerState(state.Put());
           call.result = Variant::Dispatch(state.Get());
           return hr;
         }},
    };
    return handlers;
  }

  ConnectionPoint& Events() { return *m_events; }

 private:
  ConnectionPoint* m_events = nullptr;
};

// ---- the object map -------------------------------------------------------------------------------

namespace {

struct MapEntry {
  const char* coclass = nullptr;
  ClassFactory::Creator create;  // null: the class's objects are not built yet
  CLSID clsid{};
  ComPtr<IClassFactory> classObject;
  DWORD cookie = 0;
};

std::vector<MapEntry>& ObjectMap() {
  static auto* map = [] {
    const char* const order[] = {"COMAALAcousticIncidentReportEventArgs", "COMAALTWAReportEventArgs", "COMBaseEventArgs",
                                 "COMBatteryInfo", "COMBatteryLevelEventArgs", "COMCall", "COMCallCommand", "COMCallInfo",
                                 "COMCallManagerState", "COMCallRequestEventArgs", "COMContact",
                                 "COMConversationDynamicsReportEventArgs", "COMHeadsetStateEventArgs", "COMDeviceListener",
                                 "COMMobilePresenceEventArgs", "COMDevice", "COMHostCommand", "COMDeviceEventArgs",
                                 "COMDeviceListenerEventArgs", "COMSessionManager", "COMSession", "COMUserPreference",
                                 "COMStateDeviceEventArgs"};
    auto* entries = new std::vector<MapEntry>();
    for (const char* name : order) {
      MapEntry entry;
      entry.coclass = name;
      if (const CoclassEntry* coclass = FindCoclass(name)) entry.clsid = coclass->clsid;
      if (std::strcmp(name, "COMSessionManager") == 0) entry.create = &CreateObject<CCOMSessionManager>;
      entries->push_back(std::move(entry));
    }
    return entries;
  }();
  return *map;
}

std::mutex& ModuleLock() {
  static std::mutex lock;
  return lock;
}

std::atomic<long> g_classObjects{0};  // kept class objects, which do not hold the module

// The class object of an entry, made on first request and kept.
HRESULT ClassObjectOf(MapEntry& entry, ComPtr<IClassFactory>& out) {
  std::lock_guard<std::mutex> guard(ModuleLock());
  if (!entry.create) return CLASS_E_CLASSNOTAVAILABLE;
  if (!entry.classObject) {
    auto factory = ClassFactory::Make(entry.create);
    if (!factory) return E_OUTOFMEMORY;
    entry.classObject = ComPtr<IClassFactory>(factory.Get());
    ++g_classObjects;
  }
  out = entry.classObject;
  return S_OK;
}

void RegisterClassObjects() {
  for (MapEntry& entry : ObjectMap()) {
    const std::string what = std::string("COM class object ") + entry.coclass;
    ComPtr<IClassFactory> factory;
    HRESULT hr = ClassObjectOf(entry, factory);
    if (SUCCEEDED(hr)) hr = CoRegisterClassObject(entry.clsid, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &entry.cookie);
    if (FAILED(hr)) {
      // Each failure is reported and the other classes are still registered.
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      LogError((what + " not registered: " + code).c_str(), "COMServerPlugin::RegisterClassObjects", "<>");
      entry.cookie = 0;
    }
  }
}

void RevokeClassObjects() {
  for (MapEntry& entry : ObjectMap()) {
    if (entry.cookie == 0) continue;
    if (FAILED(CoRevokeClassObject(entry.cookie))) {
      LogError((std::string("COM class object ") + entry.coclass + " not revoked").c_str(), "COMServerPlugin::RevokeClassObjects", "<>");
    }
    entry.cookie = 0;
  }
}

}  // namespace

// ---- the plug-in ----------------------------------------------------------------------------------

class COMServerPlugin final : public IPlugin, public Singleton<COMServerPlugin> {
 public:
  static constexpr std::int32_t kPluginId = 2600;

  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override {
    m_sessionManager = sessionManager;
    m_host = host;
    if (host != nullptr) SetLogger(host->getLogCallback());
    RegisterTables();
    m_active.Start();
    m_active.Send(&RegisterClassObjects);
    return 0;
  }
  int exit() override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (ISessionManagerEvents* sink : m_sinks) {
        if (m_sessionManager != nullptr) m_sessionManager->unregisterCallback(sink);
      }
      m_sinks.clear();
    }
    m_active.Send(&RevokeClassObjects);
    m_active.Stop(100);
    return 0;
  }
  int getPluginName(char16_t* buffer, int length) override {
    static const char16_t kName[] = u"COM Server";
    if (buffer == nullptr || length < 11) return 1;
    std::memcpy(buffer, kName, sizeof kName);
    return 0;
  }
  ~COMServerPlugin() override { m_active.Stop(100); }

  ISessionManager* SessionManager() const { return m_sessionManager; }
  // Waits (at most `milliseconds`) for the jobs queued so far: for tests of the registration.
  bool Drain(int milliseconds) {
    auto done = std::make_shared<std::promise<void>>();
    m_active.Send([done] { done->set_value(); });
    return done->get_future().wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready;
  }

 private:
  COMActiveObj m_active;
  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  std::mutex m_lock;
  std::set<ISessionManagerEvents*> m_sinks;
};

}  // namespace Velmora::ComBridge

using Velmora::ComBridge::COMServerPlugin;
using namespace Velmora::Com;

extern "C" {

TRILLO_EXPORT int getPluginCount() { return 1; }

TRILLO_EXPORT PluginProperties* getPluginProperties(PluginProperties* out, int /*index*/) {
  Velmora::PluginDescription description;
  description.pluginId = COMServerPlugin::kPluginId;
  description.displayName = u"COM Server";
  description.category = u"Service";
  description.versionDigit = u"1";
  description.flags = {1, 0, 0, 0};
  return Velmora::FillPluginProperties(out, description);
}

TRILLO_EXPORT int getPlugin(const char16_t* /*key*/, IPlugin** out) {
  COMServerPlugin* plugin = Velmora::Singleton<COMServerPlugin>::GetOrCreate();
  if (out != nullptr) *out = plugin;
  return 0;
}

TRILLO_EXPORT int releasePlugin() {
  delete Velmora::Singleton<COMServerPlugin>::Detach();
  return 0;
}

TRILLO_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  for (auto& entry : Velmora::ComBridge::ObjectMap()) {
    if (entry.clsid != clsid) continue;
    ComPtr<IClassFactory> factory;
    const HRESULT hr = Velmora::ComBridge::ClassObjectOf(entry, factory);
    return FAILED(hr) ? hr : factory->QueryInterface(iid, out);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

TRILLO_EXPORT HRESULT DllCanUnloadNow() {
  return ModuleLockCount() - Velmora::ComBridge::g_classObjects == 0 ? S_OK : S_FALSE;
}

// Registration is an installer's work (combridge-register): nothing is written or removed here.
TRILLO_EXPORT HRESULT DllRegisterServer() { return E_FAIL; }
TRILLO_EXPORT HRESULT DllUnregisterServer() { return E_FAIL; }
TRILLO_EXPORT HRESULT DllInstall(bool /*install*/, const char16_t* /*commandLine*/) { return E_FAIL; }

// For tests in the same process: waits for the active object's queued jobs.
TRILLO_EXPORT int VlmComBridgeDrain(int milliseconds) {
  int drained = 0;
  Velmora::Singleton<COMServerPlugin>::WithInstance([&](COMServerPlugin& plugin) { drained = plugin.Drain(milliseconds) ? 1 : 0; });
  return drained;
}

}  // extern "C"
