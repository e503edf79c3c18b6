// The event sink a plug-in advises on an outside program's connection point: a plain IDispatch that
// answers IUnknown, IDispatch and the event interface, keeps no type information (the program's
// type library is not registered here) and hands each event's DISPID to its owner's handler, on
// the thread the COM layer delivers it on (the plug-in's worker, for an object of its apartment).
// The owner holds one reference and calls Disconnect before it lets the sink go, after which no
// event reaches it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/com/Runtime.h"

namespace Velmora {

class DispatchEventSink final : public Com::IDispatch {
 public:
  using Handler = std::function<void(Com::DISPID)>;

  // Made with the owner's reference.
  static DispatchEventSink* Make(const Com::IID& events, Handler handler) {
    return new DispatchEventSink(events, std::move(handler));
  }

  Com::HRESULT QueryInterface(Com::REFIID iid, void** out) override {
    if (out == nullptr) return Com::E_POINTER;
    *out = nullptr;
    if (iid != Com::IUnknown::kIid && iid != Com::IDispatch::kIid && iid != m_events) return Com::E_NOINTERFACE;
    *out = static_cast<Com::IDispatch*>(this);
    AddRef();
    return Com::S_OK;
  }
  Com::ULONG AddRef() override { return ++m_references; }
  Com::ULONG Release() override {
    const Com::ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }
  Com::HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count == nullptr) return Com::E_INVALIDARG;
    *count = 0;
    return Com::S_OK;
  }
  Com::HRESULT GetTypeInfo(std::uint32_t, Com::LCID, Com::ITypeInfo**) override { return Com::E_NOTIMPL; }
  Com::HRESULT GetIDsOfNames(Com::REFIID iid, Com::OLECHAR**, std::uint32_t, Com::LCID, Com::DISPID*) override {
    return iid != Com::IID_NULL ? Com::DISP_E_UNKNOWNINTERFACE : Com::DISP_E_UNKNOWNNAME;
  }
  // Always S_OK: the program learns nothing of what its event did.
  Com::HRESULT Invoke(Com::DISPID member, Com::REFIID, Com::LCID, std::uint16_t, Com::DISPPARAMS*, Com::VARIANT*,
                      Com::EXCEPINFO*, std::uint32_t*) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_handler) m_handler(member);
    return Com::S_OK;
  }

  // No event reaches the owner any more (one being delivered is waited for).
  void Disconnect() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler = nullptr;
  }

 private:
  DispatchEventSink(const Com::IID& events, Handler handler) : m_events(events), m_handler(std::move(handler)) {}
  ~DispatchEventSink() = default;

  Com::IID m_events;
  std::mutex m_lock;
  Handler m_handler;
  std::atomic<Com::ULONG> m_references{1};
};

}  // namespace Velmora
