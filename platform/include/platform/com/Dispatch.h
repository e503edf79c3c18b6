// IDispatch driven by one table per interface (in place of a type library's ITypeInfo and ATL's
// IDispatchImpl), event sinks dispatched by DISPID (in place of IDispEventSimpleImpl), and
// Variant/Bstr holders.
//
// An interface's table lists its members: DISPID, name, kind (method, property get, property
// put; a property's get and put share one DISPID), result type and parameter types. A parameter
// with VT_BYREF is an out parameter. The same table gives GetIDsOfNames (names compared without
// case), Invoke's checks and coercions, and the D-Bus introspection of the interface (Bus.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/Object.h"

namespace Velmora::Com {

// A VARIANT that frees what it holds.
class VLM_COM_API Variant : public VARIANT {
 public:
  Variant() { VariantInit(this); }
  Variant(const Variant& other) : Variant() { VariantCopy(this, &other); }
  Variant(Variant&& other) noexcept : Variant() { std::swap(static_cast<VARIANT&>(*this), static_cast<VARIANT&>(other)); }
  explicit Variant(const VARIANT& other) : Variant() { VariantCopy(this, &other); }
  Variant& operator=(Variant other) noexcept {
    std::swap(static_cast<VARIANT&>(*this), static_cast<VARIANT&>(other));
    return *this;
  }
  ~Variant() { VariantClear(this); }

  static Variant Int32(std::int32_t value);
  static Variant Int16(std::int16_t value);
  static Variant UInt8(std::uint8_t value);
  static Variant UInt16(std::uint16_t value);
  static Variant UInt32(std::uint32_t value);
  static Variant Double(double value);
  static Variant Bool(bool value);
  static Variant Text(std::u16string_view value);
  static Variant Dispatch(IDispatch* value);  // AddRef'd
  static Variant Unknown(IUnknown* value);    // AddRef'd
  static Variant Array(SAFEARRAY* value);     // adopted

  // Takes the value out, leaving this VT_EMPTY.
  VARIANT Detach() {
    VARIANT out = *this;
    VariantInit(this);
    return out;
  }
  std::u16string TextValue() const { return vt == VT_BSTR ? std::u16string(BstrView(bstrVal)) : std::u16string(); }
};


// A BSTR that frees itself.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(std::u16string_view text) : m_text(SysAllocString(text)) {}
  Bstr(const Bstr& other) : m_text(other.m_text == nullptr ? nullptr : SysAllocStringLen(other.m_text, SysStringLen(other.m_text))) {}
  Bstr(Bstr&& other) noexcept : m_text(std::exchange(other.m_text, nullptr)) {}
  Bstr& operator=(Bstr other) noexcept {
    std::swap(m_text, other.m_text);
    return *this;
  }
  ~Bstr() { SysFreeString(m_text); }
  static Bstr Attach(BSTR text) {
    Bstr result;
    result.m_text = text;
    return result;
  }
  BSTR Get() const { return m_text; }
  BSTR* Put() {
    SysFreeString(std::exchange(m_text, nullptr));
    return &m_text;
  }
  BSTR Detach() { return std::exchange(m_text, nullptr); }
  std::u16string_view View() const { return BstrView(m_text); }

 private:
  BSTR m_text = nullptr;
};

// ---- the table ------------------------------------------------------------------------------

struct DispParam {
  std::string name;
  VARTYPE type = VT_VARIANT;  // VT_BYREF | type: an out parameter
};

struct DispMember {
  DISPID id = 0;
  std::string name;
  std::uint16_t kind = DISPATCH_METHOD;  // DISPATCH_METHOD, _PROPERTYGET or _PROPERTYPUT
  VARTYPE result = VT_EMPTY;             // the [out, retval] type; VT_EMPTY: none
  std::vector<DispParam> params;
};

struct DispInterface {
  std::string name;  // "ICOMSessionManager"
  IID iid;
  std::vector<DispMember> members;
  std::string library = "Velmora";  // the type library's name: the bus calls the interface "<library>.<name>"
  // A dispinterface (no vtable beyond IDispatch's): a proxy may stand for it.
  bool dispatchOnly = false;

  // The member with this DISPID that answers `flags` (a get is also found for a method call, as
  // automation clients call properties either way); null when there is none.
  VLM_COM_API const DispMember* Find(DISPID id, std::uint16_t flags) const;
  // DISPID_UNKNOWN when no member has that name (compared without regard to case).
  VLM_COM_API DISPID IdOfName(std::u16string_view name) const;
};

// Interfaces by IID, for the transport (introspection, argument types of incoming calls). Tables
// stay registered for the life of the process; registering the same IID again replaces nothing.
VLM_COM_API void RegisterDispInterface(const DispInterface& description);
VLM_COM_API const DispInterface* FindDispInterface(REFIID iid);
VLM_COM_API const DispInterface* FindDispInterface(std::string_view name);

// One call as the table describes it: arguments in declared order, coerced to the declared types;
// out parameters start VT_EMPTY and are written by the handler; `result` is the retval.
struct DispCall {
  const DispMember* member = nullptr;
  std::vector<Variant> args;
  Variant result;
};

// Checks a DISPPARAMS against `member` and fills `call.args` (named arguments other than
// DISPID_PROPERTYPUT are refused). The COM errors Invoke gives: DISP_E_BADPARAMCOUNT,
// DISP_E_TYPEMISMATCH (with the argument's position in `argumentError`), DISP_E_PARAMNOTFOUND.
VLM_COM_API HRESULT UnpackDispParams(const DispMember& member, const DISPPARAMS* params, DispCall& call,
                                     std::uint32_t* argumentError);
// Writes `value` through a by-reference VARIANT (converted to the type it points at).
VLM_COM_API HRESULT WriteByReference(VARIANT& slot, const VARIANT& value);
// Writes the out parameters back into the caller's by-reference arguments and the retval.
VLM_COM_API HRESULT PackDispResults(DispCall& call, DISPPARAMS* params, VARIANT* result);

// IDispatch over a table: Derived (a ComObject whose default face is a dual interface) names its
// table with `static const DispInterface& Description()` and its handlers with
// `static const DispatchMap<Derived>& Handlers()`. An object with a second dual interface gives
// that face its own IDispatch with `Tables`, a type naming the face's table and handlers the same
// way (its handlers take Derived), so each face answers its own DISPIDs.
template <class T>
using DispatchHandler = HRESULT (*)(T& self, DispCall& call);
template <class T>
using DispatchMap = std::map<std::pair<DISPID, std::uint16_t>, DispatchHandler<T>>;

// IDispatch's type-information members for an object that gives none (no object of this system
// has an ITypeInfo: late-bound callers go by name and DISPID). `Interface` is IDispatch or a dual
// interface; the object's interface map sees `Interface` itself.
template <class Interface>
class WithoutTypeInfo : public Interface {
 public:
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, LCID, ITypeInfo** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
};

template <class Derived, class Interface, class Tables = Derived>
class DispatchImpl : public WithoutTypeInfo<Interface> {
 public:
  HRESULT GetIDsOfNames(REFIID, OLECHAR** names, std::uint32_t count, LCID, DISPID* ids) override {
    return IdsOfNames(Tables::Description(), names, count, ids);
  }
  HRESULT Invoke(DISPID member, REFIID, LCID, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO*, std::uint32_t* argumentError) override {
    const DispMember* described = Tables::Description().Find(member, flags);
    if (described == nullptr) return DISP_E_MEMBERNOTFOUND;
    const auto& handlers = Tables::Handlers();
    const auto handler = handlers.find({described->id, described->kind});
    if (handler == handlers.end()) return DISP_E_MEMBERNOTFOUND;
    DispCall call;
    HRESULT hr = UnpackDispParams(*described, params, call, argumentError);
    if (FAILED(hr)) return hr;
    hr = handler->second(*static_cast<Derived*>(this), call);
    if (FAILED(hr)) return hr;
    const HRESULT packed = PackDispResults(call, params, result);
    return FAILED(packed) ? packed : hr;
  }

  static HRESULT IdsOfNames(const DispInterface& description, OLECHAR** names, std::uint32_t count, DISPID* ids) {
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    ids[0] = description.IdOfName(names[0] == nullptr ? u"" : std::u16string_view(names[0]));
    // Further names would be parameter names, which late-bound callers of this system never use.
    for (std::uint32_t i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return ids[0] == DISPID_UNKNOWN || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
  }
};

// An event sink (in place of IDispEventSimpleImpl): answers the source interface and IDispatch
// and hands each Invoke to the handler registered for its DISPID, with the arguments in declared
// (left-to-right) order. DISPIDs without a handler are accepted and ignored, as sinks do.
class VLM_COM_API DispatchSink final : public ComObject<DispatchSink, WithoutTypeInfo<IDispatch>> {
 public:
  using Handler = std::function<HRESULT(std::vector<Variant>& args)>;
  explicit DispatchSink(const IID& source) : m_source(source) {}

  void On(DISPID id, Handler handler) { m_handlers[id] = std::move(handler); }
  const IID& Source() const { return m_source; }

  HRESULT QueryOther(REFIID iid, void** out);
  HRESULT GetIDsOfNames(REFIID, OLECHAR** names, std::uint32_t count, LCID, DISPID* ids) override;
  HRESULT Invoke(DISPID member, REFIID, LCID, std::uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 std::uint32_t* argumentError) override;

 private:
  IID m_source;
  std::map<DISPID, Handler> m_handlers;
};

// Calls IDispatch::Invoke with arguments in left-to-right order (reversed into DISPPARAMS), as
// event firing and late-bound callers do; `flags` DISPATCH_PROPERTYPUT passes the value as the
// named DISPID_PROPERTYPUT argument.
VLM_COM_API HRESULT InvokeDispatch(IDispatch* target, DISPID member, std::uint16_t flags, std::vector<Variant> args,
                                   Variant* result = nullptr);
// GetIDsOfNames for one name, then InvokeDispatch.
VLM_COM_API HRESULT InvokeByName(IDispatch* target, std::u16string_view name, std::uint16_t flags,
                                 std::vector<Variant> args, Variant* result = nullptr);

}  // namespace Velmora::Com
