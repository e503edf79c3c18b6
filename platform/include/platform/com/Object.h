// Reference-counted COM objects with an interface map (in place of ATL's CComObject and
// CComPtr), and the per-module lock count DllCanUnloadNow reads.
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/Types.h"

namespace Velmora::Com {

// The module's count of live objects and server locks (each shared object has its own: this is
// compiled into every module with hidden symbols).
inline std::atomic<long>& ModuleLockCount() {
  static std::atomic<long> count{0};
  return count;
}

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}
  // Takes a new reference.
  explicit ComPtr(T* pointer) : m_pointer(pointer) {
    if (m_pointer != nullptr) m_pointer->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.m_pointer) {}
  ComPtr(ComPtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& other) : ComPtr(static_cast<T*>(other.Get())) {}
  ~ComPtr() { Reset(); }
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(m_pointer, other.m_pointer);
    return *this;
  }

  // Adopts a reference the caller already owns (an out parameter's).
  static ComPtr Attach(T* pointer) {
    ComPtr result;
    result.m_pointer = pointer;
    return result;
  }
  T* Detach() { return std::exchange(m_pointer, nullptr); }
  void Reset() {
    if (T* old = std::exchange(m_pointer, nullptr)) old->Release();
  }
  T* Get() const { return m_pointer; }
  T* operator->() const { return m_pointer; }
  explicit operator bool() const { return m_pointer != nullptr; }
  // For out parameters: releases what is held and hands out the slot.
  T** Put() {
    Reset();
    return &m_pointer;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  // QueryInterface into another smart pointer.
  template <class U>
  HRESULT As(ComPtr<U>& out) const {
    if (m_pointer == nullptr) return E_POINTER;
    return m_pointer->QueryInterface(U::kIid, out.PutVoid());
  }
  // Hands a new reference to an out parameter.
  HRESULT CopyTo(T** out) const {
    if (out == nullptr) return E_POINTER;
    *out = m_pointer;
    if (m_pointer != nullptr) m_pointer->AddRef();
    return S_OK;
  }

 private:
  T* m_pointer = nullptr;
};

template <class T>
bool InterfaceMatches(REFIID iid) {
  if constexpr (std::is_void_v<T>) {
    return false;
  } else {
    return iid == T::kIid || InterfaceMatches<typename T::Base>(iid);
  }
}

// An object implementing `Default` (its identity and default face, also answering IUnknown and
// IDispatch) and `Others`, in that order of the interface map. Derived may add interfaces through
// `HRESULT QueryOther(REFIID, void**)`. Objects start with no reference: make them with Make.
template <class Derived, class Default, class... Others>
class ComObject : public Default, public Others... {
 public:
  ComObject() { ++ModuleLockCount(); }
  virtual ~ComObject() { --ModuleLockCount(); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  template <class... Args>
  static ComPtr<Derived> Make(Args&&... args) {
    Derived* object = new (std::nothrow) Derived(std::forward<Args>(args)...);
    return ComPtr<Derived>(object);
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (InterfaceMatches<Default>(iid) || iid == IUnknown::kIid || iid == IDispatch::kIid) {
      if (iid == IDispatch::kIid && !std::is_base_of_v<IDispatch, Default>) return QueryRest(iid, out);
      *out = static_cast<Default*>(this);
    } else if (!(FindOther<Others>(iid, out) || ...)) {
      return static_cast<Derived*>(this)->QueryOther(iid, out);
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++m_references; }
  ULONG Release() override {
    const ULONG left = --m_references;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }
  // A reference for a caller that holds no counted one (a runtime callback reaching the object
  // while its last reference goes): false, taking nothing, once the count has reached 0.
  bool TryAddRef() {
    ULONG count = m_references.load();
    while (count != 0) {
      if (m_references.compare_exchange_weak(count, count + 1)) return true;
    }
    return false;
  }
  HRESULT QueryOther(REFIID, void**) { return E_NOINTERFACE; }
  IUnknown* Identity() { return static_cast<Default*>(this); }

 private:
  template <class I>
  bool FindOther(REFIID iid, void** out) {
    if (!InterfaceMatches<I>(iid)) return false;
    *out = static_cast<I*>(this);
    return true;
  }
  HRESULT QueryRest(REFIID iid, void** out) {
    if ((FindOther<Others>(iid, out) || ...)) {
      AddRef();
      return S_OK;
    }
    return static_cast<Derived*>(this)->QueryOther(iid, out);
  }

  std::atomic<ULONG> m_references{0};
};

}  // namespace Velmora::Com
