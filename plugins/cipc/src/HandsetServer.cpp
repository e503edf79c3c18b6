#include "HandsetServer.h"

#include <dlfcn.h>

#include <cstdlib>

#include "platform/Clock.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/com/Bus.h"

namespace Cipc {

namespace {
constexpr auto kRingerOnDelay = std::chrono::milliseconds(1000);
}

// ---- CVlmHandset ----

CVlmHandset::CVlmHandset() {
  m_events = &AddConnectionPoint(_IVlmHandsetEvents::kIid);
  AddConnectionPoint(IID_IPropertyNotifySink);  // accepted, never notified
}

CVlmHandset::~CVlmHandset() = default;

const DispatchMap<CVlmHandset>& CVlmHandset::Handlers() {
  static const DispatchMap<CVlmHandset> handlers = [] {
    DispatchMap<CVlmHandset> built;
    static constexpr HRESULT (IHidHandset::*methods[])() = {
        &IHidHandset::InitDevice,    &IHidHandset::StartDevice,  &IHidHandset::StopDevice,
        &IHidHandset::SetDeviceOnHookOff, &IHidHandset::SetMuteOff, &IHidHandset::SetMuteOn,
        &IHidHandset::SetMsgWaitOff, &IHidHandset::SetMsgWaitOn, &IHidHandset::SetRingerOn,
        &IHidHandset::SetRingerOff,  &IHidHandset::SetSpeakerOn, &IHidHandset::SetSpeakerOff,
        &IHidHandset::SetDeviceOffHook};
    static_assert(sizeof methods / sizeof methods[0] == DISPID_SetDeviceOffHook, "one method per DISPID");
    for (DISPID id = DISPID_InitDevice; id <= DISPID_SetDeviceOffHook; ++id) {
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
  auto face = HandsetManagerFace::Make(this);
  if (!face) return E_OUTOFMEMORY;
  *out = static_cast<IHidDeviceManager*>(face.Detach());
  return S_OK;
}

HRESULT CVlmHandset::StartDevice() {
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_started) return S_OK;
    m_started = true;
    m_deviceManager.Reset();
    ComPtr<IUnknown> active;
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
  Fire(DISPID_OnStopDevice);
  ComPtr<IDispatch> released;
  std::lock_guard<std::mutex> guard(m_lock);
  released = std::move(m_deviceManager);
  m_started = false;
  return S_OK;
}

HRESULT CVlmHandset::DeviceManagerCall(DISPID id, const std::vector<Variant>& args) {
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
  m_events->Fire(event, {Variant::Dispatch(sender.Get())});
  return S_OK;
}

// ---- HandsetManagerFace ----

const DispatchMap<HandsetManagerFace>& HandsetManagerFace::Handlers() {
  static const DispatchMap<HandsetManagerFace> handlers = [] {
    DispatchMap<HandsetManagerFace> built;
    for (DISPID id = DISPID_Init; id <= DISPID_DeviceManagerLast; ++id) {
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
  std::lock_guard<std::mutex> guard(m_lock);
  if (FAILED(m_failure)) return m_failure;
  if (!m_object) {
    ComPtr<CVlmHandset> made = CVlmHandset::Make();
    ComPtr<IUnknown> identity;
    m_failure = !made ? E_OUTOFMEMORY : made->QueryInterface(IUnknown::kIid, identity.PutVoid());
    if (FAILED(m_failure)) return m_failure;
    m_object = made;
  }
  return m_object->QueryInterface(iid, out);
}

HRESULT HandsetClassFactory::LockServer(bool lock) {
  if (lock) {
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

std::string ModulePath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

// The surrogate host that serves the library to every process: VLM_COM_SURROGATE, else
// vlm-com-surrogate beside the library.
std::string SurrogatePath(const std::string& module) {
  if (const char* given = std::getenv("VLM_COM_SURROGATE"); given != nullptr && given[0] != 0) return given;
  const auto slash = module.rfind('/');
  return (slash == std::string::npos ? std::string(".") : module.substr(0, slash)) + "/vlm-com-surrogate";
}

Bus::ClassRegistration Registration() {
  const std::string module = ModulePath();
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

const std::u16string kAppIdKey = u"AppID\\" + GuidToString16(LIBID_CiscoHandsetServer);
const std::u16string kModuleAppIdKey = u"AppID\\CiscoHandsetServer.DLL";

bool SetString(const std::u16string& key, std::u16string_view name, const std::u16string& value) {
  Platform::RegistryKey opened;
  return opened.Create(Platform::HKEY_CLASSES_ROOT, key, Platform::KEY_WRITE) == Platform::RegistryStatus::Ok &&
         opened.SetValue(name, Platform::RegistryValue::String(value)) == Platform::RegistryStatus::Ok;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid != CLSID_VlmHandset) return CLASS_E_CLASSNOTAVAILABLE;
  RegisterHandsetInterfaces();
  return TheHandsetFactory().QueryInterface(iid, out);
}

// S_OK when no client holds the object and no server lock is taken: only the factory and its
// object are left.
__attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  HandsetClassFactory& factory = TheHandsetFactory();
  const long own = 1 + (factory.HasObject() ? 1 : 0);
  return ModuleLockCount() == own && !factory.ObjectHeld() ? S_OK : S_FALSE;
}

// The class shared through the surrogate host: its CLSID, ProgIDs and in-process server key with
// the session-bus service files that start the surrogate, and its AppID.
__attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  const Bus::ClassRegistration entry = Registration();
  HRESULT hr = Bus::RegisterClass(entry);
  if (FAILED(hr)) return hr;
  const std::u16string appId = GuidToString16(LIBID_CiscoHandsetServer);
  const bool written = SetString(kAppIdKey, u"", u"CiscoHandsetServer") && SetString(kAppIdKey, u"DllSurrogate", u"") &&
                       SetString(kModuleAppIdKey, u"AppID", appId) &&
                       SetString(u"CLSID\\" + GuidToString16(CLSID_VlmHandset), u"AppID", appId);
  return written ? S_OK : E_FAIL;
}

__attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  HRESULT hr = Bus::UnregisterClass(Registration());
  Platform::RegistryKey appIds;
  if (appIds.Open(Platform::HKEY_CLASSES_ROOT, u"AppID", Platform::KEY_ALL_ACCESS) == Platform::RegistryStatus::Ok) {
    appIds.DeleteSubKey(GuidToString16(LIBID_CiscoHandsetServer));
    appIds.DeleteSubKey(u"CiscoHandsetServer.DLL");
  }
  return hr;
}

}  // extern "C"
