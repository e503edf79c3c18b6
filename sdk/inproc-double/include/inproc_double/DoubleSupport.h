// What the doubles of in-process COM servers loaded into a host share: the journal of calls they
// received (listed, cleared and waited for by their control commands), the number words of those
// commands, and the registration of their class as an in-process server of their own library.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Folders.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"
#include "platform/com/Runtime.h"

namespace InprocDouble {

class RequestLog {
 public:
  void Add(const std::string& request) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_requests.push_back(request);
    }
    m_changed.notify_all();
  }
  // Oldest first, separated by "; ".
  std::string Joined() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string out;
    for (const std::string& request : m_requests) out += (out.empty() ? "" : "; ") + request;
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.clear();
  }
  // True once a request containing `text` was received; false after `ms` of real time (a test
  // tool's guard, not a time of the system).
  bool Wait(const std::string& text, long long ms) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
      return std::any_of(m_requests.begin(), m_requests.end(),
                         [&](const std::string& request) { return request.find(text) != std::string::npos; });
    });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_requests;
};

// A decimal number of a command word within [low, high].
inline bool Number(const std::string& text, long long low, long long high, long long* out) {
  if (text.empty() || text.size() > 12) return false;
  std::size_t used = 0;
  try {
    *out = std::stoll(text, &used, 10);
  } catch (...) {
    return false;
  }
  return used == text.size() && *out >= low && *out <= high;
}

// The "requests", "clearrequests" and "waitrequest <text> [<ms>]" words of a double's command;
// false when `words` is none of them (nothing is touched then).
inline bool RequestCommand(RequestLog& log, const std::vector<std::string>& words, std::string* reply, bool* ok) {
  const std::string what = words.size() > 1 ? words[1] : "";
  if (what == "requests" && words.size() == 2) {
    *reply = log.Joined();
    *ok = true;
  } else if (what == "clearrequests" && words.size() == 2) {
    log.Clear();
    *ok = true;
  } else if (what == "waitrequest" && (words.size() == 3 || words.size() == 4)) {
    long long ms = 30000;
    if (words.size() == 4 && !Number(words[3], 0, 600000, &ms)) {
      *reply = "the wait is 0 to 600000 ms";
      *ok = false;
    } else {
      *ok = log.Wait(words[2], ms);
      if (!*ok) *reply = "no request " + words[2];
    }
  } else {
    return false;
  }
  return true;
}

// Registers `clsid` as an in-process server in `library` (ThreadingModel `threading`) in the
// machine's or the user's classes, as the client's installer would.
inline bool InstallServer(const Velmora::Com::CLSID& clsid, bool machine, const std::string& library,
                          const std::u16string& threading) {
  using namespace Velmora::Platform;
  RegistryKey key;
  const std::u16string path = u"Software\\Classes\\CLSID\\" + Velmora::Com::GuidToString16(clsid) + u"\\InprocServer32";
  return !library.empty() && key.Create(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, path, KEY_ALL_ACCESS) == RegistryStatus::Ok &&
         key.SetValue(u"", RegistryValue::String(ToUtf16(library))) == RegistryStatus::Ok &&
         key.SetValue(u"ThreadingModel", RegistryValue::String(threading)) == RegistryStatus::Ok;
}

// Removes both registrations.
inline void UninstallServer(const Velmora::Com::CLSID& clsid) {
  using namespace Velmora::Platform;
  for (const auto hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    RegistryKey key;
    if (key.Open(hive, u"Software\\Classes\\CLSID", KEY_ALL_ACCESS) == RegistryStatus::Ok) {
      key.DeleteSubKey(Velmora::Com::GuidToString16(clsid) + u"\\InprocServer32");
      key.DeleteSubKey(Velmora::Com::GuidToString16(clsid));
    }
  }
}

// "install [machine|user]" (registers the class as the client's installer would: `OK <library>`)
// and "uninstall"; false when `words` is neither. `anchor` is an address inside the double.
inline bool InstallCommand(const Velmora::Com::CLSID& clsid, const void* anchor, const std::u16string& threading,
                           const std::vector<std::string>& words, std::string* reply, bool* ok) {
  const std::string what = words.size() > 1 ? words[1] : "";
  if (what == "install" && words.size() <= 3) {
    const std::string scope = words.size() == 3 ? words[2] : "machine";
    *reply = Velmora::Platform::ModulePath(anchor);
    *ok = (scope == "machine" || scope == "user") && InstallServer(clsid, scope == "machine", *reply, threading);
    if (!*ok) *reply = "install machine or user: the class could not be registered";
  } else if (what == "uninstall" && words.size() == 2) {
    UninstallServer(clsid);
    *ok = true;
  } else {
    return false;
  }
  return true;
}

// The live objects of a double's class T (a ComObject), newest last.
template <class T>
class LiveObjects {
 public:
  void Add(T* object) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_objects.push_back(object);
  }
  void Remove(T* object) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_objects.erase(std::remove(m_objects.begin(), m_objects.end(), object), m_objects.end());
  }
  // The newest object that is not on its way out, with a reference; null when there is none.
  Velmora::Com::ComPtr<T> Newest() {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
      if ((*it)->TryAddRef()) return Velmora::Com::ComPtr<T>::Attach(*it);
    }
    return nullptr;
  }
  // "objects=<n> sinks=<advised sinks>" (T answers Sinks()).
  std::string Describe() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::size_t sinks = 0;
    for (T* object : m_objects) sinks += object->Sinks();
    return "objects=" + std::to_string(m_objects.size()) + " sinks=" + std::to_string(sinks);
  }

 private:
  std::mutex m_lock;
  std::vector<T*> m_objects;
};

// Fires an event of `object` on its connection point in the apartment that made it (`apartment`,
// 0 for the multithreaded one, fired at once), as the client fires its events. False when that
// apartment is gone.
template <class T>
bool FireInApartment(T* object, std::uint32_t apartment, Velmora::Com::ConnectionPoint* point, Velmora::Com::DISPID id,
                     std::vector<Velmora::Com::Variant> args) {
  Velmora::Com::ComPtr<T> keep(object);
  auto fire = [keep, point, id, args = std::move(args)] { point->Fire(id, args); };
  if (apartment != 0) return Velmora::Platform::PostThreadCall(apartment, fire);
  fire();
  return true;
}

// The apartment a new object belongs to: the creating thread when it is single-threaded.
inline std::uint32_t CreatingApartment() {
  return Velmora::Com::CurrentApartment() == Velmora::Com::Apartment::SingleThreaded ? Velmora::Platform::CurrentThreadId() : 0;
}

// DllGetClassObject of a double serving one class, `served`, made as T.
template <class T>
Velmora::Com::HRESULT ClassObject(const Velmora::Com::CLSID& served, Velmora::Com::REFCLSID clsid, Velmora::Com::REFIID iid,
                                  void** out) {
  using namespace Velmora::Com;
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid != served) return CLASS_E_CLASSNOTAVAILABLE;
  ComPtr<ClassFactory> factory = ClassFactory::Make(&CreateObject<T>);
  return factory ? factory->QueryInterface(iid, out) : E_OUTOFMEMORY;
}

}  // namespace InprocDouble
