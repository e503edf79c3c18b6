/*
 * Implements COM-style runtime services in user code: apartments, class objects and activation, a
 * global interface table, a running object table, enumerators and connection points. Each thread's
 * apartment state steers the rest: the class and global tables record the single-threaded
 * apartment an entry came from, and an IDispatch fetched on another thread becomes a proxy that
 * queues its calls to that thread. Lookups try the process's own tables first and turn to the bus
 * callbacks only when these are set. Connection points store just cookies, while the global table
 * owns the sinks, so firing an event follows the same proxy rule. CoInitializeEx must come before
 * registering or getting class objects.
 */
#include "platform/com/Runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Internal.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"

namespace Velmora::Com {

namespace detail {

namespace {
int WriteToStandardError(int, const char* text, const char* function, const char*) {
  std::fprintf(stderr, "%s: %s\n", function, text);
  return 0;
}
// Atomic so that one thread can replace the sink while others log. SetComLogSink stores the
// standard error writer in place of null, which makes passing null the way back to the default.
std::atomic<ComLogSink> g_sink{&WriteToStandardError};
}  // namespace

void Log(int level, const std::string& text, const char* function) {
  // Loaded once into a local, so the null test and the call use the same sink even when another
  // thread swaps it in between.
  ComLogSink sink = g_sink.load();
  if (sink != nullptr) sink(level, text.c_str(), function, "<>");
}

Transport& BusTransport() {
  static Transport transport;
  return transport;
}

}  // namespace detail

void SetComLogSink(ComLogSink sink) { detail::g_sink.store(sink != nullptr ? sink : &detail::WriteToStandardError); }

using detail::Log;

// ---- apartments -----------------------------------------------------------------------------

namespace {

// One thread's apartment state. While count is 0 the model is None and there is no queue; the
// queue exists only between the first CoInitializeEx for a single-threaded apartment and the
// CoUninitialize that balances it.
struct ThreadApartment {
  Apartment model = Apartment::None;
  int count = 0;
  std::unique_ptr<Platform::ThreadMessageQueue> queue;  // a single-threaded apartment's
};

ThreadApartment& ThisThread() {
  thread_local ThreadApartment apartment;
  return apartment;
}

}  // namespace

// Calls nest per thread. Two calls with the same model return S_OK and then S_FALSE, leave count
// at 2 and need two CoUninitialize calls. A call asking for the other model returns
// RPC_E_CHANGED_MODE without counting, so it must not be balanced.
HRESULT CoInitializeEx(void*, DWORD model) {
  ThreadApartment& apartment = ThisThread();
  const Apartment wanted = (model & COINIT_APARTMENTTHREADED) != 0 ? Apartment::SingleThreaded : Apartment::MultiThreaded;
  if (apartment.count > 0) {
    if (apartment.model != wanted) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.model = wanted;
  apartment.count = 1;
  if (wanted == Apartment::SingleThreaded) apartment.queue = std::make_unique<Platform::ThreadMessageQueue>();
  return S_OK;
}

// Only the call that brings the count to 0 ends the apartment; surplus calls are ignored. The
// model is cleared before the queue is destroyed, so whatever runs during that destruction already
// sees a thread without an apartment.
void CoUninitialize() {
  ThreadApartment& apartment = ThisThread();
  if (apartment.count == 0) return;
  if (--apartment.count > 0) return;
  apartment.model = Apartment::None;
  apartment.queue.reset();
}

Apartment CurrentApartment() { return ThisThread().model; }

namespace detail {

// A thread that never entered an apartment also yields 0, the same answer as for the multithreaded
// one. Callers store this value as "call it from anywhere".
std::uint32_t CurrentStaThread() {
  return ThisThread().model == Apartment::SingleThreaded ? Platform::CurrentThreadId() : 0;
}

HRESULT CallInApartment(std::uint32_t thread, const std::function<HRESULT()>& call) {
  // Thread 0 needs no switch, and a call to the current thread must run directly: queueing it and
  // then waiting would leave this thread waiting for itself.
  if (thread == 0 || thread == Platform::CurrentThreadId()) return call();
  struct Outcome {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    HRESULT result = RPC_E_DISCONNECTED;
    // The first result stands. After a normal run the ticket's destructor calls this again with
    // RPC_E_DISCONNECTED, and the finished flag keeps that from replacing the real result.
    void Finish(HRESULT hr) {
      std::lock_guard<std::mutex> guard(lock);
      if (finished) return;
      finished = true;
      result = hr;
      done.notify_all();
    }
  };
  // Finishes the outcome with RPC_E_DISCONNECTED when the queue drops the call unrun.
  struct Ticket {
    std::shared_ptr<Outcome> outcome;
    ~Ticket() {
      if (outcome) outcome->Finish(RPC_E_DISCONNECTED);
    }
  };
  auto outcome = std::make_shared<Outcome>();
  auto ticket = std::make_shared<Ticket>();
  ticket->outcome = outcome;
  // The lambda owns a share of the ticket but only refers to `call`. That reference stays valid
  // because this function does not return before the call has finished or the queued lambda has
  // been destroyed.
  const bool posted = Platform::PostThreadCall(thread, [ticket, &call] {
    const HRESULT hr = call();
    ticket->outcome->Finish(hr);
  });
  // Drops this function's own share, leaving the queued lambda as the ticket's only owner. If it
  // were kept, a queue that discards the lambda would not trigger the ticket's destructor, and the
  // wait below would never end.
  ticket.reset();
  if (!posted) return RPC_E_DISCONNECTED;
  ThreadApartment& self = ThisThread();
  std::unique_lock<std::mutex> guard(outcome->lock);
  while (!outcome->finished) {
    // Without serving its queue here, two apartment threads calling each other would both wait
    // forever. The lock is released meanwhile because Finish needs it. The wait is limited to 2 ms
    // because a newly queued call does not signal `done`, so the queue has to be polled.
    if (self.model == Apartment::SingleThreaded && self.queue != nullptr) {
      // An apartment thread keeps serving its own callers while it waits (as COM's modal loop).
      guard.unlock();
      self.queue->RunQueuedCalls();
      guard.lock();
      outcome->done.wait_for(guard, std::chrono::milliseconds(2));
    } else {
      outcome->done.wait(guard);
    }
  }
  return outcome->result;
}

namespace {

// Forwards each IDispatch method to the target's thread and blocks until it has run. Capturing the
// arguments by reference works only because of that wait: the caller's stack frame stays alive
// while the other thread reads and fills them.
class ApartmentProxy final : public ComObject<ApartmentProxy, IDispatch> {
 public:
  ApartmentProxy(IDispatch* target, std::uint32_t thread) : m_target(target), m_thread(thread) {}
  ~ApartmentProxy() override {
    // The object is released on its own thread (or here, when its apartment has ended). The call
    // holds it, so an apartment that ends with the call still queued lets it go as well.
    auto held = std::make_shared<ComPtr<IDispatch>>(std::move(m_target));
    // Posted without waiting, unlike the method calls, so dropping a proxy does not block on a
    // busy apartment. A refused post means the thread no longer takes calls, which leaves this
    // thread to release the target.
    if (!Platform::PostThreadCall(m_thread, [held] { held->Reset(); })) held->Reset();
  }
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    return CallInApartment(m_thread, [&] { return m_target->GetTypeInfoCount(count); });
  }
  HRESULT GetTypeInfo(std::uint32_t index, LCID locale, ITypeInfo** out) override {
    return CallInApartment(m_thread, [&] { return m_target->GetTypeInfo(index, locale, out); });
  }
  HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, std::uint32_t count, LCID locale, DISPID* ids) override {
    return CallInApartment(m_thread, [&] { return m_target->GetIDsOfNames(iid, names, count, locale, ids); });
  }
  HRESULT Invoke(DISPID member, REFIID iid, LCID locale, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* exception, std::uint32_t* argumentError) override {
    return CallInApartment(m_thread, [&] {
      return m_target->Invoke(member, iid, locale, flags, params, result, exception, argumentError);
    });
  }

 private:
  ComPtr<IDispatch> m_target;
  std::uint32_t m_thread;
};

}  // namespace

ComPtr<IDispatch> MakeApartmentProxy(IDispatch* target, std::uint32_t thread) {
  ComPtr<ApartmentProxy> proxy = ApartmentProxy::Make(target, thread);
  return ComPtr<IDispatch>(proxy.Get());
}

}  // namespace detail

// ---- class objects --------------------------------------------------------------------------

namespace {

struct ClassEntry {
  CLSID clsid;
  ComPtr<IUnknown> object;
  DWORD context = 0;
  DWORD cookie = 0;
  std::uint32_t apartment = 0;  // the registering single-threaded apartment's thread, or 0
};

// One lock guards all members. Cookies start at 1, so the 0 that CoRegisterClassObject writes
// before its checks is not the first cookie handed out. The table is allocated once and never
// destroyed, which keeps it usable during process exit.
struct ClassTable {
  std::mutex lock;
  std::vector<ClassEntry> entries;
  DWORD nextCookie = 1;
  std::map<std::string, void*> libraries;  // in-process servers loaded, by path
};

ClassTable& Classes() {
  static auto* table = new ClassTable();
  return *table;
}

std::u16string ClsidKey(REFCLSID clsid) { return u"CLSID\\" + GuidToString16(clsid); }

// False when the key cannot be opened, the value cannot be read or it is not of string type; `out`
// is then left as it was. A string that is present but empty still counts as success, so callers
// that need text test for that themselves.
bool ReadDefault(std::u16string_view key, std::u16string& out) {
  Platform::RegistryKey registry;
  if (registry.Open(Platform::HKEY_CLASSES_ROOT, key, Platform::KEY_READ) != Platform::RegistryStatus::Ok) return false;
  Platform::RegistryValue value;
  if (registry.QueryValue(u"", value) != Platform::RegistryStatus::Ok || value.type != Platform::RegistryValueType::String) {
    return false;
  }
  out = value.text;
  return true;
}

// Finds the library path in the registry, loads the library once and asks its DllGetClassObject
// for the class. A missing path gives REGDB_E_CLASSNOTREG, which lets CoGetClassObject go on to
// local servers, while a library that fails to load gives CO_E_SERVER_EXEC_FAILURE, which ends the
// search.
HRESULT InprocClassObject(REFCLSID clsid, REFIID iid, void** out) {
  std::u16string path16;
  if (!ReadDefault(ClsidKey(clsid) + u"\\InprocServer32", path16) || path16.empty()) return REGDB_E_CLASSNOTREG;
  const std::string path = Platform::ToUtf8(path16);
  void* library = nullptr;
  {
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> guard(table.lock);
    auto found = table.libraries.find(path);
    if (found != table.libraries.end()) {
      library = found->second;
    } else {
      // Loaded for good: objects of the library may live as long as the process.
      library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
      if (library == nullptr) {
        const char* error = ::dlerror();
        Log(2, "cannot load in-process server " + path + ": " + (error != nullptr ? error : "?"), "Velmora::Com::CoGetClassObject");
        return CO_E_SERVER_EXEC_FAILURE;
      }
      // Only successful loads are remembered, so a path that failed is tried again at the next
      // activation.
      table.libraries.emplace(path, library);
    }
  }
  auto getClassObject = reinterpret_cast<DllGetClassObjectFunction>(::dlsym(library, "DllGetClassObject"));
  if (getClassObject == nullptr) {
    Log(2, "in-process server " + path + " has no DllGetClassObject", "Velmora::Com::CoGetClassObject");
    return CO_E_SERVER_EXEC_FAILURE;
  }
  return getClassObject(clsid, iid, out);
}

}  // namespace

HRESULT detail::FindLocalClassObject(REFCLSID clsid, DWORD context, REFIID iid, void** out, std::uint32_t* apartment) {
  ComPtr<IUnknown> object;
  if (apartment != nullptr) *apartment = 0;
  {
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> guard(table.lock);
    // Searches from the newest entry back, so a later registration hides an earlier one for the
    // same class. With cookies 1 and 2 registered, 2 answers; once 2 is revoked, 1 answers again.
    // The context matches when it shares at least one bit with the entry.
    for (auto it = table.entries.rbegin(); it != table.entries.rend(); ++it) {
      if (it->clsid == clsid && (it->context & context) != 0) {
        object = it->object;
        if (apartment != nullptr) *apartment = it->apartment;
        break;
      }
    }
  }
  if (!object) return REGDB_E_CLASSNOTREG;
  // Queried after the lock is released, on a reference of its own: the object's code may come back
  // into the class table, whose mutex is not recursive.
  return object->QueryInterface(iid, out);
}

// The table keeps a reference to the class object until CoRevokeClassObject gets the cookie. The
// context may name both server kinds, but at least one is required, since lookups match on those
// bits.
HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD flags, DWORD* cookie) {
  if (cookie == nullptr || classObject == nullptr) return E_INVALIDARG;
  *cookie = 0;
  if (CurrentApartment() == Apartment::None) return CO_E_NOTINITIALIZED;
  if ((context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) == 0) return E_INVALIDARG;
  ComPtr<IUnknown> object(classObject);
  {
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> guard(table.lock);
    *cookie = table.nextCookie++;
    table.entries.push_back(ClassEntry{clsid, object, context, *cookie, detail::CurrentStaThread()});
  }
  (void)flags;  // every registration serves any number of clients (REGCLS_MULTIPLEUSE)
  // The bus hears of the class only after the entry is in the table and the lock is free, so a
  // callback that looks the class up finds it and does not block on the table.
  if ((context & CLSCTX_LOCAL_SERVER) != 0 && detail::BusTransport().classRegistered != nullptr) {
    detail::BusTransport().classRegistered(clsid, classObject, *cookie);
  }
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  // Declared outside the locked block so that the table's reference is dropped at the end of the
  // function, after the lock is gone and the bus has been told. The object's destructor may then
  // use the table itself.
  ComPtr<IUnknown> released;
  DWORD context = 0;
  {
    ClassTable& table = Classes();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = std::find_if(table.entries.begin(), table.entries.end(), [&](const ClassEntry& entry) { return entry.cookie == cookie; });
    if (found == table.entries.end()) return CO_E_OBJNOTREG;
    released = found->object;
    context = found->context;
    table.entries.erase(found);
  }
  if ((context & CLSCTX_LOCAL_SERVER) != 0 && detail::BusTransport().classRevoked != nullptr) {
    detail::BusTransport().classRevoked(cookie);
  }
  return S_OK;
}

bool IsClassObjectRegistered(REFCLSID clsid, DWORD context) {
  ClassTable& table = Classes();
  std::lock_guard<std::mutex> guard(table.lock);
  return std::any_of(table.entries.begin(), table.entries.end(),
                     [&](const ClassEntry& entry) { return entry.clsid == clsid && (entry.context & context) != 0; });
}

// Searches in the order in-process registration, in-process library, local registration, bus. Only
// REGDB_E_CLASSNOTREG moves on to the next step; any other result, success or error, is final. A
// context with neither server bit returns REGDB_E_CLASSNOTREG.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (CurrentApartment() == Apartment::None) return CO_E_NOTINITIALIZED;
  HRESULT hr = REGDB_E_CLASSNOTREG;
  if ((context & CLSCTX_INPROC_SERVER) != 0) {
    hr = detail::FindLocalClassObject(clsid, CLSCTX_INPROC_SERVER, iid, out);
    if (hr == REGDB_E_CLASSNOTREG) hr = InprocClassObject(clsid, iid, out);
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  if ((context & CLSCTX_LOCAL_SERVER) != 0) {
    hr = detail::FindLocalClassObject(clsid, CLSCTX_LOCAL_SERVER, iid, out);
    if (hr == REGDB_E_CLASSNOTREG && detail::BusTransport().remoteClassObject != nullptr) {
      hr = detail::BusTransport().remoteClassObject(clsid, iid, out);
    }
  }
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IClassFactory::kIid, factory.PutVoid());
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, out);
}

// Accepts a braced GUID or a registered name. `out` is zeroed first, and text that does not parse
// as a GUID gives CO_E_CLASSSTRING.
HRESULT CLSIDFromProgID(std::u16string_view progId, CLSID* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = CLSID{};
  if (progId.empty()) return CO_E_CLASSSTRING;
  if (progId.front() == u'{') {
    return GuidFromString(Platform::ToUtf8(std::u16string(progId)), *out) ? S_OK : CO_E_CLASSSTRING;
  }
  std::u16string name(progId);
  // Follows at most one CurVer link, which also stops a key that points to itself. For "App.Doc"
  // without a CLSID key but with CurVer "App.Doc.2", the second round reads "App.Doc.2\CLSID".
  for (int hop = 0; hop < 2; ++hop) {
    std::u16string text;
    if (ReadDefault(name + u"\\CLSID", text)) {
      return GuidFromString(Platform::ToUtf8(text), *out) ? S_OK : CO_E_CLASSSTRING;
    }
    std::u16string current;
    if (!ReadDefault(name + u"\\CurVer", current) || current.empty()) break;
    name = current;
  }
  return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, std::u16string& out) {
  out.clear();
  return ReadDefault(ClsidKey(clsid) + u"\\ProgID", out) ? S_OK : REGDB_E_CLASSNOTREG;
}

std::u16string VersionIndependentProgID(REFCLSID clsid) {
  std::u16string text;
  if (ReadDefault(ClsidKey(clsid) + u"\\VersionIndependentProgID", text) && !text.empty()) return text;
  if (FAILED(ProgIDFromCLSID(clsid, text))) return u"";
  // Falls back to cutting a numeric last part off the ProgID: "App.Doc.2" becomes "App.Doc".
  // "App.Doc" stays whole because "Doc" is not all digits, and so does a name that ends in a dot.
  const std::size_t dot = text.rfind(u'.');
  if (dot != std::u16string::npos && dot + 1 < text.size() &&
      std::all_of(text.begin() + static_cast<std::ptrdiff_t>(dot) + 1, text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; })) {
    text.resize(dot);
  }
  return text;
}

// ---- global interface table -----------------------------------------------------------------

namespace {

struct GlobalEntry {
  ComPtr<IUnknown> object;
  std::uint32_t sta = 0;
};

// A process-wide table of entries by cookie, cookies counted from kFirst (never destroyed: objects
// released at the process's end may still use it).
template <class Entry, DWORD kFirst>
struct CookieTable {
  std::mutex lock;
  std::map<DWORD, Entry> entries;
  DWORD nextCookie = kFirst;

  static CookieTable& Instance() {
    static auto* table = new CookieTable();
    return *table;
  }
  // Adds an entry under a new cookie (never 0).
  DWORD Add(Entry entry) {
    std::lock_guard<std::mutex> guard(lock);
    // The counter skips 0 when it wraps and starts over at kFirst, because callers use 0 to mean
    // "no cookie".
    const DWORD cookie = nextCookie++;
    if (nextCookie == 0) nextCookie = kFirst;
    entries.emplace(cookie, std::move(entry));
    return cookie;
  }
  // Takes an entry's object out; false for an unknown cookie. The caller releases it after the
  // lock (object destructors may use the table).
  bool Take(DWORD cookie, ComPtr<IUnknown>& object) {
    std::lock_guard<std::mutex> guard(lock);
    const auto found = entries.find(cookie);
    if (found == entries.end()) return false;
    // The object is copied before the erase, so the caller's reference keeps the erase from being
    // the last release while the lock is held.
    object = found->second.object;
    entries.erase(found);
    return true;
  }
};

using GlobalTable = CookieTable<GlobalEntry, 0x100>;
GlobalTable& Globals() { return GlobalTable::Instance(); }

}  // namespace

// Stores the interface named by `iid` together with the calling thread's apartment. It therefore
// has to be called on the thread the object belongs to, because GetInterfaceFromGlobal later sends
// calls to that recorded thread.
HRESULT RegisterInterfaceInGlobal(IUnknown* object, REFIID iid, DWORD* cookie) {
  if (cookie == nullptr) return E_INVALIDARG;
  *cookie = 0;
  if (object == nullptr) return E_INVALIDARG;
  ComPtr<IUnknown> held;
  HRESULT hr = object->QueryInterface(iid, held.PutVoid());
  if (FAILED(hr)) return hr;
  *cookie = Globals().Add(GlobalEntry{held, detail::CurrentStaThread()});
  return S_OK;
}

HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID iid, void** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  GlobalEntry entry;
  {
    GlobalTable& table = Globals();
    std::lock_guard<std::mutex> guard(table.lock);
    const auto found = table.entries.find(cookie);
    if (found == table.entries.end()) return E_INVALIDARG;
    entry = found->second;
  }
  // A proxy is made only for IDispatch and only when the caller is outside the owning
  // single-threaded apartment. The owner's thread, objects registered with sta 0 and requests for
  // other interfaces get the result of a direct QueryInterface.
  if (entry.sta != 0 && entry.sta != Platform::CurrentThreadId() && iid == IDispatch::kIid) {
    ComPtr<IDispatch> dispatch;
    HRESULT hr = entry.object->QueryInterface(IDispatch::kIid, dispatch.PutVoid());
    if (FAILED(hr)) return hr;
    *out = detail::MakeApartmentProxy(dispatch.Get(), entry.sta).Detach();
    return *out != nullptr ? S_OK : E_OUTOFMEMORY;
  }
  return entry.object->QueryInterface(iid, out);
}

HRESULT RevokeInterfaceFromGlobal(DWORD cookie) {
  ComPtr<IUnknown> released;
  return Globals().Take(cookie, released) ? S_OK : E_INVALIDARG;
}

// ---- running object table -------------------------------------------------------------------

namespace {

struct ActiveEntry {
  CLSID clsid;
  ComPtr<IUnknown> object;
};

using ActiveTable = CookieTable<ActiveEntry, 1>;
ActiveTable& Actives() { return ActiveTable::Instance(); }

}  // namespace

// The entry holds a strong reference, so the object lives at least until RevokeActiveObject. These
// cookies come from a different table than the global interface cookies; equal numbers in the two
// tables are unrelated.
HRESULT RegisterActiveObject(IUnknown* object, REFCLSID clsid, DWORD, DWORD* cookie) {
  if (object == nullptr || cookie == nullptr) return E_INVALIDARG;
  *cookie = Actives().Add(ActiveEntry{clsid, ComPtr<IUnknown>(object)});
  if (detail::BusTransport().activeRegistered != nullptr) detail::BusTransport().activeRegistered(clsid, object, *cookie);
  return S_OK;
}

HRESULT RevokeActiveObject(DWORD cookie, void*) {
  ComPtr<IUnknown> released;
  if (!Actives().Take(cookie, released)) return E_INVALIDARG;
  if (detail::BusTransport().activeRevoked != nullptr) detail::BusTransport().activeRevoked(cookie);
  return S_OK;
}

HRESULT GetActiveObject(REFCLSID clsid, void*, IUnknown** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  {
    ActiveTable& table = Actives();
    std::lock_guard<std::mutex> guard(table.lock);
    // Cookies are handed out in rising order, so walking the map backwards meets the latest
    // registration first. The reference for the caller is added under the lock; otherwise a
    // concurrent revoke could release the object before the caller holds it.
    for (auto it = table.entries.rbegin(); it != table.entries.rend(); ++it) {
      if (it->second.clsid == clsid) {
        *out = it->second.object.Get();
        (*out)->AddRef();
        return S_OK;
      }
    }
  }
  if (detail::BusTransport().remoteActiveObject != nullptr) {
    const HRESULT hr = detail::BusTransport().remoteActiveObject(clsid, out);
    if (SUCCEEDED(hr)) return hr;
  }
  return MK_E_UNAVAILABLE;
}

// ---- enumerators ----------------------------------------------------------------------------

namespace {

// Walks a private snapshot of items, so later changes to the source do not show. Copy supplies the
// ownership rules: Dup makes an item the receiver must release, and Free gives one back. The
// enumerator frees its own items when destroyed.
template <class Interface, class Item, class Copy>
class Enumerator final : public ComObject<Enumerator<Interface, Item, Copy>, Interface> {
 public:
  explicit Enumerator(std::vector<Item> items) : m_items(std::move(items)) {}
  ~Enumerator() override {
    for (Item& item : m_items) Copy::Free(item);
  }
  HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    // Returns as many items as are left. With 3 items and the position at 2, Next(2) gives one
    // item, sets `fetched` to 1 and returns S_FALSE. `fetched` may be null only for a count of at
    // most 1, where the return code tells enough.
    ULONG given = 0;
    while (given < count && m_position < m_items.size()) out[given++] = Copy::Dup(m_items[m_position++]);
    if (fetched != nullptr) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    // Limits the step to what is left, which keeps the position within the items. Skip(5) with 2
    // left moves to the end and returns S_FALSE.
    const std::size_t left = m_items.size() - m_position;
    m_position += std::min<std::size_t>(count, left);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    m_position = 0;
    return S_OK;
  }
  HRESULT Clone(Interface** out) override {
    if (out == nullptr) return E_POINTER;
    std::vector<Item> copies;
    for (const Item& item : m_items) copies.push_back(Copy::Dup(item));
    auto clone = Enumerator::Make(std::move(copies));
    if (!clone) return E_OUTOFMEMORY;
    clone->m_position = m_position;
    *out = clone.Detach();
    return S_OK;
  }

 private:
  std::vector<Item> m_items;
  std::size_t m_position = 0;
};

struct PointCopy {
  static IConnectionPoint* Dup(IConnectionPoint* point) {
    point->AddRef();
    return point;
  }
  static void Free(IConnectionPoint* point) { point->Release(); }
};

struct ConnectionCopy {
  static CONNECTDATA Dup(const CONNECTDATA& data) {
    if (data.pUnk != nullptr) data.pUnk->AddRef();
    return data;
  }
  static void Free(CONNECTDATA& data) {
    if (data.pUnk != nullptr) data.pUnk->Release();
  }
};

}  // namespace

HRESULT MakeConnectionPointEnumerator(const std::vector<IConnectionPoint*>& points, IEnumConnectionPoints** out) {
  if (out == nullptr) return E_POINTER;
  std::vector<IConnectionPoint*> held;
  // Takes a reference for each point, which the enumerator's destructor gives back. A connection
  // point counts on its owner, so for those points a living enumerator also keeps the container
  // alive.
  for (IConnectionPoint* point : points) held.push_back(PointCopy::Dup(point));
  auto enumerator = Enumerator<IEnumConnectionPoints, IConnectionPoint*, PointCopy>::Make(std::move(held));
  if (!enumerator) return E_OUTOFMEMORY;
  *out = enumerator.Detach();
  return S_OK;
}

// ---- connection points ----------------------------------------------------------------------

struct ConnectionPoint::State {
  std::recursive_mutex lock;
  std::vector<DWORD> cookies;
};

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* owner, const IID& source)
    : m_owner(owner), m_source(source), m_state(new State()) {}

ConnectionPoint::~ConnectionPoint() {
  // Revokes the remaining sinks while the state still exists, since Clear locks and reads it.
  Clear();
  delete m_state;
}

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid != IUnknown::kIid && iid != IConnectionPoint::kIid) return E_NOINTERFACE;
  *out = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

// The point has no count of its own: references to it are references to the owner, so the two live
// and end together.
ULONG ConnectionPoint::AddRef() { return m_owner->AddRef(); }
ULONG ConnectionPoint::Release() { return m_owner->Release(); }

HRESULT ConnectionPoint::GetConnectionInterface(IID* out) {
  if (out == nullptr) return E_POINTER;
  *out = m_source;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** out) {
  if (out == nullptr) return E_POINTER;
  *out = m_owner;
  m_owner->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  *cookie = 0;
  ComPtr<IUnknown> source;
  // Asks the sink for the event interface up front, so an unsuitable sink is refused here and not
  // at the first event. The cookie returned is the global table's own, and the thread calling
  // Advise becomes the one the sink's events are sent to when it is a single-threaded apartment.
  HRESULT hr = sink->QueryInterface(m_source, source.PutVoid());
  if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
  if (FAILED(hr)) return hr;
  DWORD global = 0;
  hr = RegisterInterfaceInGlobal(source.Get(), m_source, &global);
  if (FAILED(hr)) return hr;
  try {
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    // If the list cannot grow, the global entry is withdrawn again; otherwise it would hold the
    // sink with no connection point left to release it.
    m_state->cookies.push_back(global);
  } catch (const std::bad_alloc&) {
    RevokeInterfaceFromGlobal(global);
    return E_OUTOFMEMORY;
  }
  *cookie = global;
  return S_OK;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  std::lock_guard<std::recursive_mutex> guard(m_state->lock);
  const auto found = std::find(m_state->cookies.begin(), m_state->cookies.end(), cookie);
  if (found == m_state->cookies.end()) return S_OK;
  if (FAILED(RevokeInterfaceFromGlobal(cookie))) return CONNECT_E_NOCONNECTION;
  m_state->cookies.erase(found);
  return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Each entry's sink pointer carries a reference from GetInterfaceFromGlobal, which passes to the
  // enumerator and is released through ConnectionCopy::Free. Cookies whose object can no longer be
  // fetched are left out.
  std::vector<CONNECTDATA> connections;
  {
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    for (DWORD cookie : m_state->cookies) {
      IUnknown* sink = nullptr;
      if (SUCCEEDED(GetInterfaceFromGlobal(cookie, IUnknown::kIid, reinterpret_cast<void**>(&sink)))) {
        connections.push_back(CONNECTDATA{sink, cookie});
      }
    }
  }
  auto enumerator = Enumerator<IEnumConnections, CONNECTDATA, ConnectionCopy>::Make(std::move(connections));
  if (!enumerator) return E_OUTOFMEMORY;
  *out = enumerator.Detach();
  return S_OK;
}

// Calls each sink with the same arguments and returns the first failure, without letting it stop
// the others. Sinks without IDispatch are skipped silently. One revoked during the loop is skipped
// too, because its cookie no longer resolves, and one added meanwhile waits for the next event.
HRESULT ConnectionPoint::Fire(DISPID member, const std::vector<Variant>& args) {
  std::lock_guard<std::recursive_mutex> guard(m_state->lock);
  HRESULT first = S_OK;
  const std::vector<DWORD> cookies = m_state->cookies;  // a sink may unadvise itself while it is called
  for (DWORD cookie : cookies) {
    ComPtr<IDispatch> sink;
    if (FAILED(GetInterfaceFromGlobal(cookie, IDispatch::kIid, sink.PutVoid())) || !sink) continue;
    const HRESULT hr = InvokeDispatch(sink.Get(), member, DISPATCH_METHOD, args);
    if (FAILED(hr) && first == S_OK) first = hr;
  }
  return first;
}

// Like Fire, but `make` builds a fresh argument list for each sink, so what one sink does to its
// arguments does not reach the next. When `make` fails, that sink is not called and the error
// counts as its result.
HRESULT ConnectionPoint::FireEach(DISPID member, const std::function<HRESULT(std::vector<Variant>& args)>& make) {
  std::lock_guard<std::recursive_mutex> guard(m_state->lock);
  HRESULT first = S_OK;
  const std::vector<DWORD> cookies = m_state->cookies;
  for (DWORD cookie : cookies) {
    ComPtr<IDispatch> sink;
    if (FAILED(GetInterfaceFromGlobal(cookie, IDispatch::kIid, sink.PutVoid())) || !sink) continue;
    std::vector<Variant> args;
    HRESULT hr = make(args);
    if (SUCCEEDED(hr)) hr = InvokeDispatch(sink.Get(), member, DISPATCH_METHOD, std::move(args));
    if (FAILED(hr) && first == S_OK) first = hr;
  }
  return first;
}

std::size_t ConnectionPoint::ConnectionCount() const {
  std::lock_guard<std::recursive_mutex> guard(m_state->lock);
  return m_state->cookies.size();
}

void ConnectionPoint::Clear() {
  std::vector<DWORD> cookies;
  {
    std::lock_guard<std::recursive_mutex> guard(m_state->lock);
    // Empties the list under the lock and revokes afterwards, so sink destructors started by the
    // revocation run without this point's lock held.
    cookies.swap(m_state->cookies);
  }
  for (DWORD cookie : cookies) RevokeInterfaceFromGlobal(cookie);
}

namespace {

// The container's connection point for `source`.
HRESULT PointOf(IUnknown* container, REFIID source, ComPtr<IConnectionPoint>& point) {
  // A container without IConnectionPointContainer returns its QueryInterface error, and an unknown
  // source returns the error from FindConnectionPoint. AdviseSink and UnadviseSink pass either on
  // unchanged.
  if (container == nullptr) return E_POINTER;
  ComPtr<IConnectionPointContainer> points;
  const HRESULT hr = container->QueryInterface(IConnectionPointContainer::kIid, points.PutVoid());
  if (FAILED(hr)) return hr;
  return points->FindConnectionPoint(source, point.Put());
}

}  // namespace

HRESULT AdviseSink(IUnknown* container, REFIID source, IUnknown* sink, DWORD* cookie) {
  ComPtr<IConnectionPoint> point;
  const HRESULT hr = PointOf(container, source, point);
  return FAILED(hr) ? hr : point->Advise(sink, cookie);
}

HRESULT UnadviseSink(IUnknown* container, REFIID source, DWORD cookie) {
  ComPtr<IConnectionPoint> point;
  const HRESULT hr = PointOf(container, source, point);
  return FAILED(hr) ? hr : point->Unadvise(cookie);
}

}  // namespace Velmora::Com
