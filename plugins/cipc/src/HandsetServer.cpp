/*
 * Implements the shared handset, its device-manager face, its class factory and the library's COM
 * exports. DllGetClassObject hands out the one factory, whose CreateInstance gives each client the
 * same CVlmHandset. Handset calls from the softphone end in Fire, which passes them to the
 * subscribers as events; calls on the face go through DeviceManagerCall to the device manager that
 * StartDevice bound. That binding lasts until StopDevice, so forwarding works only between the
 * two. The registration exports write and remove the entries by which clients find the class.
 */
#include "HandsetServer.h"

#include <cstdlib>
#include <tuple>

#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "platform/com/Bus.h"

namespace Cipc {

namespace {
constexpr auto kRingerOnDelay = std::chrono::milliseconds(1000);
}

// ---- CVlmHandset ----

CVlmHandset::CVlmHandset() {
  // Fire uses this pointer for the object's whole life, so the connection point must stay where it
  // is when further ones are added.
  m_events = &AddConnectionPoint(_IVlmHandsetEvents::kIid);
  AddConnectionPoint(IID_IPropertyNotifySink);  // accepted, never notified
}

CVlmHandset::~CVlmHandset() = default;

const DispatchMap<CVlmHandset>& CVlmHandset::Handlers() {
  static const DispatchMap<CVlmHandset> handlers = [] {
    DispatchMap<CVlmHandset> built;
    // The table must follow the DISPID order, as a call finds its method at id - 1:
    // SetDeviceOffHook, the last with 13, is methods[12]. The assertion below checks the count but
    // not the order, so a swapped pair would still compile.
    static constexpr HRESULT (IHidHandset::*methods[])() = {
        &IHidHandset::InitDevice,    &IHidHandset::StartDevice,  &IHidHandset::StopDevice,
        &IHidHandset::SetDeviceOnHookOff, &IHidHandset::SetMuteOff, &IHidHandset::SetMuteOn,
        &IHidHandset::SetMsgWaitOff, &IHidHandset::SetMsgWaitOn, &IHidHandset::SetRingerOn,
        &IHidHandset::SetRingerOff,  &IHidHandset::SetSpeakerOn, &IHidHandset::SetSpeakerOff,
        &IHidHandset::SetDeviceOffHook};
    static_assert(sizeof methods / sizeof methods[0] == DISPID_SetDeviceOffHook, "one method per DISPID");
    for (DISPID id = DISPID_InitDevice; id <= DISPID_SetDeviceOffHook; ++id) {
      // One handler serves the whole range: it takes the DISPID from the call itself, because the
      // loop variable is not captured.
      built[{id, DISPATCH_METHOD}] = [](CVlmHandset& self, DispCall& call) {
        return (static_cast<IHidHandset&>(self).*methods[call.member->id - 1])();
      };
    }
    return built;
  }();
  return handlers;
}

HRESULT CVlmHandset::QueryOther(REFIID iid, void** out) {
  if (iid != IHidDeviceManager::kIid) return E_NOINTERFACE;
  // Each query makes a new face, which holds a reference to this handset and so keeps it alive.
  // Detach passes the face's own reference to the caller.
  auto face = HandsetManagerFace::Make(this);
  if (!face) return E_OUTOFMEMORY;
  *out = static_cast<IHidDeviceManager*>(face.Detach());
  return S_OK;
}

HRESULT CVlmHandset::StartDevice() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // A repeated start neither looks for the device manager again nor fires the event; StopDevice
    // has to come first.
    if (m_started) return S_OK;
    m_started = true;
    m_deviceManager.Reset();
    ComPtr<IUnknown> active;
    // A failed lookup is not an error: the device counts as started and the event still goes out,
    // but with nothing bound the forwarded calls answer E_POINTER.
    if (SUCCEEDED(GetActiveObject(CLSID_SoftphoneDeviceManager, nullptr, active.Put()))) {
      ComPtr<IDispatch> manager;
      if (SUCCEEDED(active->QueryInterface(IHidDeviceManager::kIid, manager.PutVoid()))) m_deviceManager = manager;
    }
  }
  return Fire(DISPID_OnStartDevice);
}

HRESULT CVlmHandset::StopDevice() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_started) return S_OK;
  }
  // Subscribers hear of the stop while the device manager is still bound, and outside the lock, so
  // that they can still call the handset from their handler.
  Fire(DISPID_OnStopDevice);
  // Declared before the guard and therefore destroyed after it: the last reference to the device
  // manager is dropped once the lock is free, because that release may run foreign code.
  ComPtr<IDispatch> released;
  std::lock_guard<std::mutex> guard(m_lock);
  released = std::move(m_deviceManager);
  m_started = false;
  return S_OK;
}

HRESULT CVlmHandset::DeviceManagerCall(DISPID id, const std::vector<Variant>& args) {
  // Init is answered here and does not reach the softphone. A client that subscribes after the
  // device was started gets the start event by calling it; before a start it succeeds without an
  // event. The repeated event goes to all subscribers, not just to the caller.
  if (id == DISPID_Init) {
    if (!Started()) return S_OK;
    return Fire(DISPID_OnStartDevice);
  }
  if (id == DISPID_SetHandsetRingerOn) {
    {
      std::lock_guard<std::mutex> guard(m_lock);  // every call of either client waits meanwhile
      Velmora::Platform::Clock::SleepFor(kRingerOnDelay);
    }
    return Fire(DISPID_OnRingerOn);
  }
  // The lock is held until the forwarded call returns, which keeps StopDevice from releasing the
  // device manager in the middle of it.
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_deviceManager) return E_POINTER;
  return InvokeDispatch(m_deviceManager.Get(), id, DISPATCH_METHOD, args);
}

bool CVlmHandset::Started() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_started;
}

bool CVlmHandset::Bound() {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<bool>(m_deviceManager);
}

HRESULT CVlmHandset::Fire(DISPID event) {
  // The sender and a reference to the object are held through the firing; a failing subscriber
  // keeps the event from no other, and its failure is not the caller's.
  ComPtr<CVlmHandset> self(this);
  ComPtr<IDispatch> sender;
  QueryInterface(IDispatch::kIid, sender.PutVoid());
  // The single argument matches the sender parameter that HandsetEventsDescription declares for
  // each event.
  m_events->Fire(event, {Variant::Dispatch(sender.Get())});
  return S_OK;
}

// ---- HandsetManagerFace ----

const DispatchMap<HandsetManagerFace>& HandsetManagerFace::Handlers() {
  static const DispatchMap<HandsetManagerFace> handlers = [] {
    DispatchMap<HandsetManagerFace> built;
    for (DISPID id = DISPID_Init; id <= DISPID_DeviceManagerLast; ++id) {
      // The DISPID and arguments go on unchanged; which calls are answered locally and which are
      // forwarded is decided in DeviceManagerCall.
      built[{id, DISPATCH_METHOD}] = [](HandsetManagerFace& self, DispCall& call) {
        return self.m_owner->DeviceManagerCall(call.member->id, call.args);
      };
    }
    return built;
  }();
  return handlers;
}

HRESULT HandsetManagerFace::QueryOther(REFIID iid, void** out) {
  // The handset's other interfaces are the owner's.
  if (iid == IHidHandset::kIid || iid == IConnectionPointContainer::kIid) return m_owner->QueryInterface(iid, out);
  return E_NOINTERFACE;
}

// ---- the class factory ----

HRESULT HandsetClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  // Held through the creation, so that two clients arriving together cannot make two handsets.
  std::lock_guard<std::mutex> guard(m_lock);
  if (FAILED(m_failure)) return m_failure;
  if (!m_object) {
    ComPtr<CVlmHandset> made = CVlmHandset::Make();
    ComPtr<IUnknown> identity;
    // The new object must answer for IUnknown before it is kept; m_object is set only when that
    // worked.
    m_failure = !made ? E_OUTOFMEMORY : made->QueryInterface(IUnknown::kIid, identity.PutVoid());
    if (FAILED(m_failure)) return m_failure;
    m_object = made;
  }
  // A failure here, such as an interface the handset lacks, concerns this caller alone: it is not
  // stored in m_failure and later calls can succeed.
  return m_object->QueryInterface(iid, out);
}

HRESULT HandsetClassFactory::LockServer(bool lock) {
  if (lock) {
    // The same count is compared in DllCanUnloadNow, so each lock needs its unlock or the library
    // stays loaded.
    ++ModuleLockCount();
  } else {
    --ModuleLockCount();
  }
  return S_OK;
}

bool HandsetClassFactory::ObjectHeld() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_object) return false;
  m_object->AddRef();
  // Release returns the references left after undoing the AddRef: 1 is the factory's own, 2 or
  // more means that a client holds the object too.
  return m_object->Release() > 1;
}

bool HandsetClassFactory::HasObject() {
  std::lock_guard<std::mutex> guard(m_lock);
  return static_cast<bool>(m_object);
}

HandsetClassFactory& TheHandsetFactory() {
  static HandsetClassFactory* factory = [] {
    ComPtr<HandsetClassFactory> made = HandsetClassFactory::Make();
    return made.Detach();  // the module's, until the process ends
  }();
  return *factory;
}

}  // namespace Cipc

// ---- the COM server's exports ----

namespace {

using namespace Cipc;
namespace Platform = Velmora::Platform;

// The function's own address identifies the library it was linked into, so the path is the
// library's and not that of the host program.
std::string ThisModule() { return Platform::ModulePath(reinterpret_cast<const void*>(&ThisModule)); }

// The surrogate host that serves the library to every process: VLM_COM_SURROGATE, else
// vlm-com-surrogate beside the library.
std::string SurrogatePath(const std::string& module) {
  // An empty variable counts as unset.
  if (const char* given = std::getenv("VLM_COM_SURROGATE"); given != nullptr && given[0] != 0) return given;
  // For example, /opt/vlm/libhandset.so gives /opt/vlm/vlm-com-surrogate, and a bare file name
  // gives ./vlm-com-surrogate.
  const auto slash = module.rfind('/');
  return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) + "/vlm-com-surrogate";
}

// Registering and unregistering both build their entry here, so a change to an identifier applies
// to both; entries written under the old one would then no longer be matched.
Bus::ClassRegistration Registration() {
  const std::string module = ThisModule();
  Bus::ClassRegistration entry;
  entry.clsid = CLSID_VlmHandset;
  entry.friendlyName = u"CVlmHandset Object";
  entry.progId = u"CiscoHandsetServer.VlmHandset.1";
  entry.independentProgId = u"CiscoHandsetServer.VlmHandset";
  entry.server = Platform::ToUtf16(module);
  entry.threadingModel = u"apartment";
  entry.typeLib = GuidToString16(LIBID_CiscoHandsetServer);
  entry.surrogate = Platform::ToUtf16(SurrogatePath(module));
  return entry;
}

Bus::TypeLibraryRegistration TypeLibrary() {
  Bus::TypeLibraryRegistration library;
  library.libid = LIBID_CiscoHandsetServer;
  library.helpString = u"Cisco-to-Vlm Interface 1.0 Type Library";
  library.path = Platform::ToUtf16(ThisModule());
  return library;
}

const std::u16string kAppIdKey = u"AppID\\" + GuidToString16(LIBID_CiscoHandsetServer);
const std::u16string kModuleAppIdKey = u"AppID\\CiscoHandsetServer.DLL";
constexpr auto kClassesRoot = Bus::ClassRegistration::Scope::ClassesRoot;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_VlmHandset) return CLASS_E_CLASSNOTAVAILABLE;
  // The interface descriptions are registered before a client can get the factory, and through it
  // an object.
  RegisterHandsetInterfaces();
  return TheHandsetFactory().QueryInterface(iid, out);
}

// S_OK when no client holds the object and no server lock is taken: only the factory and its
// object are left.
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  HandsetClassFactory& factory = TheHandsetFactory();
  // Asking for the factory creates it, so it always counts as 1, and its object adds another. With
  // both present the count is 2; a server lock makes it 3 and the answer S_FALSE. References to
  // the handset do not show in this count, hence the separate ObjectHeld test.
  const long own = 1 + (factory.HasObject() ? 1 : 0);
  return ModuleLockCount() == own && !factory.ObjectHeld() ? S_OK : S_FALSE;
}

// The class shared through the surrogate host (its CLSID, ProgIDs and in-process server key with
// the session-bus service files that start the surrogate), its AppID and the type library.
__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  Bus::RegistrationBatch batch;  // every key in one write of the store
  HRESULT hr = Bus::RegisterClass(Registration());
  if (FAILED(hr)) return hr;
  const std::u16string appId = GuidToString16(LIBID_CiscoHandsetServer);
  for (const auto& [key, name, value] : std::vector<std::tuple<std::u16string, std::u16string, std::u16string>>{
           {kAppIdKey, u"", u"CiscoHandsetServer"},
           {kAppIdKey, u"DllSurrogate", u""},
           {kModuleAppIdKey, u"AppID", appId},
           {u"CLSID\\" + GuidToString16(CLSID_VlmHandset), u"AppID", appId}}) {
    hr = Bus::WriteClassesValue(kClassesRoot, key, name, value);
    if (FAILED(hr)) return hr;
  }
  hr = Bus::RegisterTypeLibrary(TypeLibrary());
  // The batch is committed even if the type library failed, so the class entries are still
  // written; the library's error is then the one returned.
  const HRESULT written = batch.Commit();
  return FAILED(hr) ? hr : written;
}

// Removes the same; the AppID key itself stays.
__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  Bus::RegistrationBatch batch;
  // The result is kept while the remaining entries are removed, so one failure does not stop the
  // clean-up. The class's failure is reported ahead of the type library's.
  const HRESULT hr = Bus::UnregisterClass(Registration());
  Bus::DeleteClassesKey(kClassesRoot, kAppIdKey);
  Bus::DeleteClassesKey(kClassesRoot, kModuleAppIdKey);
  const HRESULT library = Bus::UnregisterTypeLibrary(TypeLibrary());
  return FAILED(hr) ? hr : library;
}

}  // extern "C"
