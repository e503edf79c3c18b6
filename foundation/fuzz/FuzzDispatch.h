// What the fuzz targets that stand in for an outside program's automation object share: a plain
// IDispatch that answers IUnknown, IDispatch and the program's interface, holds its own count of
// references and leaves Invoke to the target.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com/Runtime.h"

namespace FuzzDispatch {

class Object : public Velmora::Com::IDispatch {
 public:
  explicit Object(const Velmora::Com::IID& program) : m_program(program) {}

  Velmora::Com::HRESULT QueryInterface(Velmora::Com::REFIID iid, void** out) override {
    using namespace Velmora::Com;
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IUnknown::kIid && iid != IDispatch::kIid && iid != m_program) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  Velmora::Com::ULONG AddRef() override { return ++m_references; }
  Velmora::Com::ULONG Release() override {
    const Velmora::Com::ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }
  Velmora::Com::HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count == nullptr) return Velmora::Com::E_INVALIDARG;
    *count = 0;
    return Velmora::Com::S_OK;
  }
  Velmora::Com::HRESULT GetTypeInfo(std::uint32_t, Velmora::Com::LCID, Velmora::Com::ITypeInfo**) override {
    return Velmora::Com::E_NOTIMPL;
  }
  Velmora::Com::HRESULT GetIDsOfNames(Velmora::Com::REFIID, Velmora::Com::OLECHAR**, std::uint32_t, Velmora::Com::LCID,
                                      Velmora::Com::DISPID*) override {
    return Velmora::Com::DISP_E_UNKNOWNNAME;
  }

 protected:
  virtual ~Object() = default;

 private:
  const Velmora::Com::IID m_program;
  std::atomic<Velmora::Com::ULONG> m_references{1};
};

}  // namespace FuzzDispatch
