// The COM runtime calls the system uses, in place of ole32's: apartments (CoInitializeEx),
// class objects (CoRegisterClassObject, CoRevokeClassObject, CoGetClassObject, CoCreateInstance),
// ProgIDs, the global interface table, the running object table, class factories and connection
// points.
//
// Activation:
// - CLSCTX_INPROC_SERVER: a class object this process registered for in-process use, else the
//   library HKCR\CLSID\{clsid}\InprocServer32 names, loaded with dlopen and asked through its
//   DllGetClassObject (libraries stay loaded).
// - CLSCTX_LOCAL_SERVER: a class object this process registered as a local server, else the one
//   another process registered, over the session bus (Bus.h) as a proxy; a registered class whose
//   server does not run is started by D-Bus activation.
// - Anything else: REGDB_E_CLASSNOTREG.
//
// Apartments: a thread enters one with CoInitializeEx. A single-threaded apartment gets a thread
// message queue (ThreadMessages.h); interfaces that the GIT hands to another thread, and calls
// arriving over the bus, reach an object registered from such a thread through that queue, so its
// calls and events run on the thread's message loop (GetMessage + DispatchMessage). The
// multithreaded apartment is called directly from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/com/Dispatch.h"
#include "platform/com/Object.h"

namespace Velmora::Com {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_SERVER | CLSCTX_INPROC_HANDLER;

inline constexpr DWORD REGCLS_SINGLEUSE = 0;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;
inline constexpr DWORD REGCLS_MULTI_SEPARATE = 2;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

inline constexpr DWORD ACTIVEOBJECT_STRONG = 0x0;

// ---- apartments -----------------------------------------------------------------------------

// S_OK on the thread's first call, S_FALSE on later ones of the same model, RPC_E_CHANGED_MODE
// when the thread is in the other apartment. Each success needs one CoUninitialize.
VLM_COM_API HRESULT CoInitializeEx(void* reserved, DWORD model);
VLM_COM_API void CoUninitialize();
enum class Apartment { None, MultiThreaded, SingleThreaded };
VLM_COM_API Apartment CurrentApartment();

// ---- class objects ----------------------------------------------------------------------------

VLM_COM_API HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags,
                                          DWORD* cookie);
VLM_COM_API HRESULT CoRevokeClassObject(DWORD cookie);
VLM_COM_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* serverInfo, REFIID iid, void** out);
VLM_COM_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);
// Whether this process holds a registration of the class for any of `context` (diagnostics, tests).
VLM_COM_API bool IsClassObjectRegistered(REFCLSID clsid, DWORD context);

// HKCR\<progid>\CLSID (following CurVer when the key has no CLSID); a "{...}" text is taken as the
// CLSID itself. CO_E_CLASSSTRING when neither resolves.
VLM_COM_API HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* out);
// HKCR\CLSID\{clsid}\ProgID; REGDB_E_CLASSNOTREG without one.
VLM_COM_API HRESULT ProgIDFromCLSID(REFCLSID clsid, std::u16string& out);
// HKCR\CLSID\{clsid}\VersionIndependentProgID, else the ProgID less its ".<version>"; "" for none.
VLM_COM_API std::u16string VersionIndependentProgID(REFCLSID clsid);

// The signature of an in-process server library's DllGetClassObject export.
using DllGetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
using DllCanUnloadNowFunction = HRESULT (*)();

// A class factory making a new object per CreateInstance through `create`; aggregation is refused
// with CLASS_E_NOAGGREGATION. LockServer moves the module's lock count.
class ClassFactory final : public ComObject<ClassFactory, IClassFactory> {
 public:
  using Creator = std::function<HRESULT(REFIID iid, void** out)>;
  explicit ClassFactory(Creator create) : m_create(std::move(create)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    return m_create ? m_create(iid, out) : E_FAIL;
  }
  HRESULT LockServer(bool lock) override {
    if (lock) {
      ++ModuleLockCount();
    } else {
      --ModuleLockCount();
    }
    return S_OK;
  }

 private:
  Creator m_create;
};

// The usual creator: a new T (a ComObject) asked for `iid`.
template <class T>
HRESULT CreateObject(REFIID iid, void** out) {
  ComPtr<T> object = T::Make();
  if (!object) return E_OUTOFMEMORY;
  return object->QueryInterface(iid, out);
}

// ---- global interface table -------------------------------------------------------------------

// The cookie is never 0. Registered from a single-threaded apartment, an IDispatch handed to
// another thread is a proxy that runs each call on the registering thread's message loop.
VLM_COM_API HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID iid, DWORD* cookie);
VLM_COM_API HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** out);
VLM_COM_API HRESULT RevokeInterfaceFromGlobal(DWORD cookie);

// ---- running object table ---------------------------------------------------------------------

VLM_COM_API HRESULT RegisterActiveObject(IUnknown* object, REFCLSID clsid, DWORD flags, DWORD* cookie);
VLM_COM_API HRESULT RevokeActiveObject(DWORD cookie, void* reserved);
// MK_E_UNAVAILABLE when no object of the class is registered.
VLM_COM_API HRESULT GetActiveObject(REFCLSID clsid, void* reserved, IUnknown** out);

// ---- connection points ------------------------------------------------------------------------

// One source interface of an object. Sinks are kept as GIT cookies (so any thread reaches them);
// Advise/Unadvise follow the usual rules (E_POINTER, CONNECT_E_CANNOTCONNECT when the sink lacks
// the source interface, S_OK for an unknown cookie). Fire delivers an event to every advised sink
// in advise order (one sink that cannot be reached or fails does not keep the event from the
// others) and answers the first failure, else S_OK. The point's lock is held for a whole firing.
// Lifetime: owned by its container object; AddRef/Release go to the owner.
class VLM_COM_API ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer* owner, const IID& source);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetConnectionInterface(IID* out) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override;
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
  HRESULT Unadvise(DWORD cookie) override;
  HRESULT EnumConnections(IEnumConnections** out) override;

  const IID& Source() const { return m_source; }
  // Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, args) on every sink.
  HRESULT Fire(DISPID member, const std::vector<Variant>& args);
  // As Fire, with the arguments made anew for each sink by `make` (so that argument objects that
  // keep state, such as a read cursor, are each sink's own); a sink whose arguments cannot be
  // made is passed by, its failure answered as Fire answers a sink's.
  HRESULT FireEach(DISPID member, const std::function<HRESULT(std::vector<Variant>& args)>& make);
  std::size_t ConnectionCount() const;
  // Unadvises every sink (when the object goes away).
  void Clear();

 private:
  struct State;
  IConnectionPointContainer* m_owner;
  IID m_source;
  State* m_state;
};

// An enumerator over the points (each AddRef'd as it is handed out).
VLM_COM_API HRESULT MakeConnectionPointEnumerator(const std::vector<IConnectionPoint*>& points,
                                                  IEnumConnectionPoints** out);

// The container half for an object with connection points: add it to the object's interfaces
// (ComObject<Derived, IFace, ConnectionPointContainerImpl<Derived>>) and call AddConnectionPoint
// in the constructor, once per source interface, in the order EnumConnectionPoints lists them.
template <class Derived>
class ConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    for (auto& point : m_points) {
      if (point->Source() == iid) {
        *out = point.get();
        point->AddRef();
        return S_OK;
      }
    }
    return CONNECT_E_NOCONNECTION;
  }
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
    std::vector<IConnectionPoint*> points;
    for (auto& point : m_points) points.push_back(point.get());
    return MakeConnectionPointEnumerator(points, out);
  }

 protected:
  ConnectionPoint& AddConnectionPoint(const IID& source) {
    m_points.push_back(std::make_unique<ConnectionPoint>(static_cast<IConnectionPointContainer*>(this), source));
    return *m_points.back();
  }
  ConnectionPoint* PointFor(const IID& source) {
    for (auto& point : m_points) {
      if (point->Source() == source) return point.get();
    }
    return nullptr;
  }
  ~ConnectionPointContainerImpl() {
    for (auto& point : m_points) point->Clear();
  }

 private:
  std::vector<std::unique_ptr<ConnectionPoint>> m_points;
};

// Finds the container's point for `source` and advises `sink` on it.
VLM_COM_API HRESULT AdviseSink(IUnknown* container, REFIID source, IUnknown* sink, DWORD* cookie);
VLM_COM_API HRESULT UnadviseSink(IUnknown* container, REFIID source, DWORD cookie);

// ---- module services ----------------------------------------------------------------------------

// Where the layer reports what it cannot do (the shape of the foundation's log sink). Until set,
// lines go to standard error.
using ComLogSink = int (*)(int level, const char* text, const char* function, const char* extra);
VLM_COM_API void SetComLogSink(ComLogSink sink);

}  // namespace Velmora::Com
