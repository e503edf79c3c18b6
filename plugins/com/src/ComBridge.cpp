// ComBridge's server core: the plug-in exports and object, the active object on whose
// multithreaded-apartment thread the class objects are registered and revoked, the object map,
// the COM exports, and the session manager's COM face.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "CallCommand.h"
#include "CallObjects.h"
#include "DeviceObjects.h"
#include "EventArgs.h"
#include "HostCommand.h"
#include "Server.h"
#include "Sessions.h"
#include "TypeLibraryData.h"
#include "UserPreference.h"
#include "foundation/BlockingQueue.h"
#include "foundation/Log.h"
#include "framework/PluginExports.h"
#include "platform/com/Runtime.h"
#include "trillo/Session.h"

namespace Velmora::ComBridge {

using namespace Com;

namespace {

// ---- the active object ------------------------------------------------------------------------

// Pins this library in the process (a thread of it outlives the plug-in).
void KeepLibraryLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) == 0 || info.dli_fname == nullptr) return;
  dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

// One thread in the multithreaded apartment running jobs in order. The thread shares its queue
// and flags with the object, so an object that stops waiting (Stop's limit) never frees what the
// thread still uses. A job that throws, or holds no function, is logged and the loop goes on.
class COMActiveObj {
 public:
  COMActiveObj() : m_state(std::make_shared<State>()) {}
  ~COMActiveObj() {
    Stop(1000);
    if (m_thread.joinable()) {
      // Still busy (a job waits on a client): it owns its state and ends on its own, and this
      // library's code stays loaded for it whatever the runtime unloads.
      KeepLibraryLoaded();
      LogError("COM the active object's thread is still busy: the library stays loaded", "COMActiveObj::~COMActiveObj", "<>");
      m_thread.detach();
    }
  }
  bool Running() const { return m_thread.joinable(); }
  COMActiveObj(const COMActiveObj&) = delete;
  COMActiveObj& operator=(const COMActiveObj&) = delete;

  void Start() {
    if (m_thread.joinable()) return;
    m_state->finished = false;
    m_thread = std::thread(&COMActiveObj::Run, m_state);
    std::lock_guard<std::mutex> guard(m_state->lock);
    m_state->open = true;
  }
  // Queues a job behind the others; false (the job not queued) while the thread does not run or
  // once it has been told to stop, so no job waits for a thread that will never take it.
  bool Send(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (!m_state->open) return false;
    m_state->queue.Enqueue(std::move(job));
    return true;
  }
  void Stop(int milliseconds) {
    if (!m_thread.joinable()) return;
    std::shared_ptr<State> state = m_state;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->open) state->queue.Enqueue([state] { state->done = true; });
      state->open = false;
    }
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
    bool open = false;  // taking jobs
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

// ---- the object map -------------------------------------------------------------------------------

namespace {

struct MapEntry {
  const char* coclass = nullptr;
  ClassFactory::Creator create;  // null: the class's objects are not built yet
  CLSID clsid{};
  ComPtr<IClassFactory> classObject;
  DWORD cookie = 0;
};

// The creator of each class whose objects this library builds (null for the others).
ClassFactory::Creator CreatorOf(const std::string& coclass) {
  static const std::map<std::string, ClassFactory::Creator> creators{
      {"COMAALAcousticIncidentReportEventArgs", &CreateObject<CCOMAALAcousticIncidentReportEventArgs>},
      {"COMAALTWAReportEventArgs", &CreateObject<CCOMAALTWAReportEventArgs>},
      {"COMBaseEventArgs", &CreateObject<CCOMBaseEventArgs>},
      {"COMBatteryInfo", &CreateObject<CCOMBatteryInfo>},
      {"COMBatteryLevelEventArgs", &CreateObject<CCOMBatteryLevelEventArgs>},
      {"COMCall", &CreateObject<CCOMCall>},
      {"COMCallCommand", &CreateObject<CCOMCallCommand>},
      {"COMCallInfo", &CreateObject<CCOMCallInfo>},
      {"COMCallManagerState", &CreateObject<CCOMCallManagerState>},
      {"COMCallRequestEventArgs", &CreateObject<CCOMCallRequestEventArgs>},
      {"COMContact", &CreateObject<CCOMContact>},
      {"COMConversationDynamicsReportEventArgs", &CreateObject<CCOMConversationDynamicsReportEventArgs>},
      {"COMHeadsetStateEventArgs", &CreateObject<CCOMHeadsetStateEventArgs>},
      {"COMMobilePresenceEventArgs", &CreateObject<CCOMMobilePresenceEventArgs>},
      {"COMDevice", &CreateObject<CCOMDevice>},
      {"COMHostCommand", &CreateObject<CCOMHostCommand>},
      {"COMDeviceEventArgs", &CreateObject<CCOMDeviceEventArgs>},
      {"COMDeviceListener", &CreateObject<CCOMDeviceListener>},
      {"COMDeviceListenerEventArgs", &CreateObject<CCOMDeviceListenerEventArgs>},
      {"COMSessionManager", &CreateObject<CCOMSessionManager>},
      {"COMSession", &CreateObject<CCOMSession>},
      {"COMUserPreference", &CreateObject<CCOMUserPreference>},
      {"COMStateDeviceEventArgs", &CreateObject<CCOMStateDeviceEventArgs>},
  };
  const auto found = creators.find(coclass);
  return found != creators.end() ? found->second : ClassFactory::Creator();
}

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
      entry.create = CreatorOf(name);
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
std::string g_refusedClass;            // for tests: a class whose class object cannot be made

// The class object of an entry, made on first request and kept.
HRESULT ClassObjectOf(MapEntry& entry, ComPtr<IClassFactory>& out) {
  std::lock_guard<std::mutex> guard(ModuleLock());
  if (!entry.create || g_refusedClass == entry.coclass) return CLASS_E_CLASSNOTAVAILABLE;
  if (!entry.classObject) {
    auto factory = ClassFactory::Make(entry.create);
    if (!factory) return E_OUTOFMEMORY;
    entry.classObject = ComPtr<IClassFactory>(factory.Get());
    ++g_classObjects;
  }
  out = entry.classObject;
  return S_OK;
}

// Registration and revocation take turns; once revoked (exit), a registration still queued does
// nothing.
std::mutex g_classLock;
bool g_classesOpen = false;

void OpenClassObjects() {
  std::lock_guard<std::mutex> guard(g_classLock);
  g_classesOpen = true;
}

void RegisterClassObjects() {
  std::lock_guard<std::mutex> guard(g_classLock);
  if (!g_classesOpen) return;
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
  std::lock_guard<std::mutex> guard(g_classLock);
  g_classesOpen = false;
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
    OpenClassObjects();
    m_active.Send(&RegisterClassObjects);
    return 0;
  }
  // Every sink the plug-in gave the runtime comes off and the class objects are revoked before
  // this returns, however many events still wait for the active object (they are fired, then the
  // thread ends): from now on no creation reaches this process and no runtime event the plug-in.
  int exit() override {
    std::vector<std::shared_ptr<RuntimeSink>> others;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (ISessionManagerEvents* sink : m_sinks) {
        if (ISessionManager* manager = m_sessionManager) manager->unregisterCallback(sink);
      }
      m_sinks.clear();
      for (const auto& weak : m_runtimeSinks) {
        if (auto sink = weak.lock()) others.push_back(std::move(sink));
      }
      m_runtimeSinks.clear();
    }
    for (const auto& sink : others) sink->Off();
    others.clear();
    RevokeClassObjects();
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
  ISessionManagerInt* Host() const { return m_host; }
  bool Send(std::function<void()> job) { return m_active.Send(std::move(job)); }
  void AddSink(ISessionManagerEvents* sink) {
    std::lock_guard<std::mutex> guard(m_lock);
    ISessionManager* manager = m_sessionManager;
    if (manager == nullptr || !m_sinks.insert(sink).second) return;
    manager->registerCallback(sink);
  }
  // Takes a sink out of the set; the runtime's session manager to unregister it from, null when
  // exit has done so already.
  ISessionManager* TakeSink(ISessionManagerEvents* sink) {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_sinks.erase(sink) == 0 ? nullptr : m_sessionManager.load();
  }
  void Remember(const std::shared_ptr<RuntimeSink>& sink) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_runtimeSinks.erase(std::remove_if(m_runtimeSinks.begin(), m_runtimeSinks.end(), [](const auto& weak) { return weak.expired(); }),
                         m_runtimeSinks.end());
    m_runtimeSinks.push_back(sink);
  }

 private:
  COMActiveObj m_active;
  std::atomic<ISessionManager*> m_sessionManager{nullptr};
  std::atomic<ISessionManagerInt*> m_host{nullptr};
  std::mutex m_lock;
  std::set<ISessionManagerEvents*> m_sinks;
  std::vector<std::weak_ptr<RuntimeSink>> m_runtimeSinks;
};

// ---- what the objects use of the plug-in ----------------------------------------------------------

// The plug-in is used under the singleton's lock (briefly, calling nothing of the runtime), so a
// callback racing releasePlugin finds the plug-in whole or not at all, never a freed one.
ISessionManager* RuntimeSessionManager() {
  Singleton<COMServerPlugin>::GetOrCreate();
  ISessionManager* manager = nullptr;
  Singleton<COMServerPlugin>::WithInstance([&](COMServerPlugin& plugin) { manager = plugin.SessionManager(); });
  return manager;
}
ISessionManagerInt* RuntimeHost() {
  Singleton<COMServerPlugin>::GetOrCreate();
  ISessionManagerInt* host = nullptr;
  Singleton<COMServerPlugin>::WithInstance([&](COMServerPlugin& plugin) { host = plugin.Host(); });
  return host;
}

// Runtime callbacks queue their jobs here (queueing never waits).
bool SendToActiveObject(std::function<void()> job) {
  bool sent = false;
  Singleton<COMServerPlugin>::WithInstance([&](COMServerPlugin& plugin) { sent = plugin.Send(std::move(job)); });
  return sent;
}

void AddSessionManagerSink(ISessionManagerEvents* sink) { Singleton<COMServerPlugin>::GetOrCreate()->AddSink(sink); }
void RemoveSessionManagerSink(ISessionManagerEvents* sink) {
  // The runtime waits for a callback of the sink in progress, which may queue a job: unregistered
  // outside every lock of the plug-in.
  ISessionManager* manager = nullptr;
  Singleton<COMServerPlugin>::WithInstance([&](COMServerPlugin& plugin) { manager = plugin.TakeSink(sink); });
  if (manager != nullptr) manager->unregisterCallback(sink);
}

std::shared_ptr<RuntimeSink> RememberRuntimeSink(std::function<void()> off) {
  auto sink = std::make_shared<RuntimeSink>(std::move(off));
  Singleton<COMServerPlugin>::GetOrCreate();
  Singleton<COMServerPlugin>::WithInstance([&](COMServerPlugin& plugin) { plugin.Remember(sink); });
  return sink;
}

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
  std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
  if (!Velmora::ComBridge::SendToActiveObject([done] { done->set_value(); })) return 0;
  return done->get_future().wait_for(std::chrono::milliseconds(milliseconds)) == std::future_status::ready ? 1 : 0;
}

// For tests in the same process: the class object of `coclass` cannot be made from now on (null:
// every class can again), as when one class fails to register.
TRILLO_EXPORT void VlmComBridgeRefuseClass(const char* coclass) {
  std::lock_guard<std::mutex> guard(Velmora::ComBridge::ModuleLock());
  Velmora::ComBridge::g_refusedClass = coclass != nullptr ? coclass : "";
}

// For tests in the same process: the runtime's data report of `length` (as the record says, not
// checked) with the given bytes reaches a device object of this library (one from
// ICOMSession::GetActiveDevice), as the device's data callback. E_INVALIDARG for another object.
TRILLO_EXPORT HRESULT VlmComBridgeDeviceData(IDispatch* device, std::int32_t length, const std::uint8_t* bytes, std::size_t size) {
  ComPtr<Velmora::ComBridge::ICOMDevice> face;
  if (device == nullptr || FAILED(device->QueryInterface(Velmora::ComBridge::ICOMDevice::kIid, face.PutVoid()))) return E_INVALIDARG;
  DeviceDataReport report{};
  report.length = length;
  std::memcpy(report.data, bytes, std::min(size, sizeof report.data));
  static_cast<Velmora::ComBridge::CCOMDevice*>(face.Get())->onDataReceived(report);
  return S_OK;
}

// For tests in the same process: queues a job for the active object, as runtime events queue
// theirs: 0 an empty one, 1 one that throws, 2 one that calls `run(context)`. 1 when queued.
TRILLO_EXPORT int VlmComBridgeQueue(int kind, void (*run)(void*), void* context) {
  std::function<void()> job;
  if (kind == 1) job = [] { throw std::runtime_error("a job that fails"); };
  if (kind == 2) job = [run, context] { run(context); };
  return Velmora::ComBridge::SendToActiveObject(std::move(job)) ? 1 : 0;
}

}  // extern "C"

namespace {

template <class Args>
HRESULT MakeArgs(const void* record, std::size_t size, IDispatch** out) {
  ComPtr<Args> args = Args::Make();
  if (!args) return E_OUTOFMEMORY;
  args->CopyBytes(record, size);
  *out = args.Detach();
  return S_OK;
}

}  // namespace

// An event-argument object of the class named, holding a copy of `size` bytes of `record`, as the
// objects that fire events make them: for the tests of the arguments' conversions.
extern "C" TRILLO_EXPORT HRESULT VlmComBridgeEventArgs(const char* coclass, const void* record, std::size_t size,
                                                       IDispatch** out) {
  using namespace Velmora::ComBridge;
  if (coclass == nullptr || record == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  using Maker = HRESULT (*)(const void*, std::size_t, IDispatch**);
  static const std::map<std::string, Maker> makers{
      {"COMCallEventArgs", &MakeArgs<CCOMCallEventArgs>},
      {"COMCallRequestEventArgs", &MakeArgs<CCOMCallRequestEventArgs>},
      {"COMStateDeviceEventArgs", &MakeArgs<CCOMStateDeviceEventArgs>},
      {"COMDeviceEventArgs", &MakeArgs<CCOMDeviceEventArgs>},
      {"COMBatteryLevelEventArgs", &MakeArgs<CCOMBatteryLevelEventArgs>},
      {"COMHeadsetStateEventArgs", &MakeArgs<CCOMHeadsetStateEventArgs>},
      {"COMMobilePresenceEventArgs", &MakeArgs<CCOMMobilePresenceEventArgs>},
      {"COMBaseEventArgs", &MakeArgs<CCOMBaseEventArgs>},
      {"COMAALAcousticIncidentReportEventArgs", &MakeArgs<CCOMAALAcousticIncidentReportEventArgs>},
      {"COMAALTWAReportEventArgs", &MakeArgs<CCOMAALTWAReportEventArgs>},
      {"COMConversationDynamicsReportEventArgs", &MakeArgs<CCOMConversationDynamicsReportEventArgs>},
      {"COMDeviceListenerEventArgs", &MakeArgs<CCOMDeviceListenerEventArgs>},
  };
  const auto found = makers.find(coclass);
  return found != makers.end() ? found->second(record, size, out) : CLASS_E_CLASSNOTAVAILABLE;
}
