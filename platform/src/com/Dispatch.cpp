/*
 * Translates between IDispatch calls, with their reversed VARIANT arrays, and typed member
 * descriptions. Interface descriptions are registered in a mutex-guarded process-wide table, then
 * looked up by IID or name. For an incoming call, Find picks the member, UnpackDispParams converts
 * the arguments into a DispCall, and PackDispResults copies out values and the result back once
 * the call has filled them in. DispatchSink takes the receiving side of events and routes them to
 * handlers by DISPID, while InvokeDispatch and InvokeByName build outgoing calls.
 */
#include "platform/com/Dispatch.h"

#include <map>
#include <mutex>

#include "Internal.h"
#include "platform/Text.h"

namespace Velmora::Com {

namespace {

// Folds ASCII letters alone, so the comparison does not depend on the locale; other code units
// pass through unchanged.
char16_t Fold(char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit; }

bool SameName(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The unsigned char cast keeps bytes of 0x80 and above from sign-extending into large char16_t
    // values where char is signed.
    if (Fold(a[i]) != Fold(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Holds pointers, not copies: a registered description must stay alive and in place for as long as
// lookups can return it.
struct InterfaceTable {
  std::mutex lock;
  std::map<IID, const DispInterface*> byIid;
  std::map<std::string, const DispInterface*> byName;
};

InterfaceTable& Interfaces() {
  // Allocated once and not deleted, so the table stays usable while other static objects are being
  // destroyed. Initialisation of a local static is thread-safe.
  static auto* table = new InterfaceTable();
  return *table;
}

}  // namespace

// Several members may share one DISPID and differ in kind. With flags METHOD|PROPERTYGET, a getter
// is remembered while the scan goes on, and a method found later wins.
const DispMember* DispInterface::Find(DISPID id, std::uint16_t flags) const {
  const DispMember* getter = nullptr;
  for (const DispMember& member : members) {
    if (member.id != id) continue;
    if ((member.kind & flags) != 0) {
      // A call that may be a method or a get prefers the method.
      if (member.kind == DISPATCH_PROPERTYGET && (flags & DISPATCH_METHOD) != 0) {
        getter = &member;
        continue;
      }
      return &member;
    }
    // Reached when the flags do not include the member's kind: a plain DISPATCH_METHOD call on a
    // property falls back to its getter, provided no method has the same id.
    if (member.kind == DISPATCH_PROPERTYGET && (flags & DISPATCH_METHOD) != 0) getter = &member;
  }
  return getter;
}

// Matches without regard to ASCII case and returns the first hit, so members sharing a name should
// share an id.
DISPID DispInterface::IdOfName(std::u16string_view name) const {
  for (const DispMember& member : members) {
    if (SameName(name, member.name)) return member.id;
  }
  return DISPID_UNKNOWN;
}

void RegisterDispInterface(const DispInterface& description) {
  InterfaceTable& table = Interfaces();
  std::lock_guard<std::mutex> guard(table.lock);
  // emplace leaves an existing entry alone, so the first registration of an IID or a name wins,
  // independently in the two maps.
  table.byIid.emplace(description.iid, &description);
  table.byName.emplace(description.name, &description);
}

const DispInterface* FindDispInterface(REFIID iid) {
  InterfaceTable& table = Interfaces();
  std::lock_guard<std::mutex> guard(table.lock);
  const auto found = table.byIid.find(iid);
  return found == table.byIid.end() ? nullptr : found->second;
}

// Returns a snapshot in IID order, so the caller can walk it without holding the lock.
std::vector<const DispInterface*> detail::AllDispInterfaces() {
  InterfaceTable& table = Interfaces();
  std::lock_guard<std::mutex> guard(table.lock);
  std::vector<const DispInterface*> all;
  for (const auto& entry : table.byIid) all.push_back(entry.second);
  return all;
}

// Unlike member names, interface names are matched exactly, including case.
const DispInterface* FindDispInterface(std::string_view name) {
  InterfaceTable& table = Interfaces();
  std::lock_guard<std::mutex> guard(table.lock);
  const auto found = table.byName.find(std::string(name));
  return found == table.byName.end() ? nullptr : found->second;
}

// Fills call.args in declaration order, left to right. On failure call.args may be partly
// converted, so the call should go ahead only on success.
HRESULT UnpackDispParams(const DispMember& member, const DISPPARAMS* params, DispCall& call,
                         std::uint32_t* argumentError) {
  call.member = &member;
  call.args.clear();
  const std::uint32_t count = params == nullptr ? 0 : params->cArgs;
  if (count > 0 && (params == nullptr || params->rgvarg == nullptr)) return E_INVALIDARG;
  const std::uint32_t named = params == nullptr ? 0 : params->cNamedArgs;
  // The one named argument accepted is the value of a property put.
  if (named > 1 || (named == 1 && (params->rgdispidNamedArgs == nullptr || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT))) {
    return DISP_E_PARAMNOTFOUND;
  }
  // The count must match exactly; trailing parameters cannot be left off.
  if (count != member.params.size()) return DISP_E_BADPARAMCOUNT;
  call.args.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // DISPPARAMS holds the arguments right to left; a named DISPID_PROPERTYPUT value comes first.
    const VARIANT& given = params->rgvarg[count - 1 - i];
    const VARTYPE wanted = member.params[i].type;
    if ((wanted & VT_BYREF) != 0) {
      // An out parameter: the caller hands a reference (or nothing for a value it ignores).
      if ((given.vt & VT_BYREF) == 0 && given.vt != VT_EMPTY && given.vt != VT_ERROR) {
        // Reports the position in rgvarg, not the declared one: with three arguments, a bad first
        // parameter (i = 0) is reported as 2.
        if (argumentError != nullptr) *argumentError = count - 1 - i;
        return DISP_E_TYPEMISMATCH;
      }
      // The slot in call.args stays empty, so the caller's incoming value is not passed on.
      // Keeping the slot preserves the index that PackDispResults uses to write the value back.
      continue;
    }
    const HRESULT hr = VariantChangeType(&call.args[i], &given, 0, wanted);
    if (FAILED(hr)) {
      if (argumentError != nullptr) *argumentError = count - 1 - i;
      return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    }
  }
  return S_OK;
}

namespace {

}  // namespace

// Stores value in the variable that slot points to, converted to that variable's type. Ownership
// of strings, arrays and interface pointers passes to the caller.
HRESULT WriteByReference(VARIANT& slot, const VARIANT& value) {
  if ((slot.vt & VT_BYREF) == 0 || slot.byref == nullptr) return S_OK;  // ignored by the caller
  const VARTYPE type = static_cast<VARTYPE>(slot.vt & ~VT_BYREF);
  if (type == VT_VARIANT) return VariantCopy(slot.pvarVal, &value);
  Variant converted;
  // Converting before the old content is released means a failed conversion leaves the caller's
  // variable untouched. It also holds a reference of its own if old and new are the same object.
  HRESULT hr = VariantChangeType(&converted, &value, 0, type);
  if (FAILED(hr)) return hr;
  if ((type & VT_ARRAY) != 0) {
    SafeArrayDestroy(*slot.pparray);
    *slot.pparray = converted.Detach().parray;
    return S_OK;
  }
  switch (type) {
    case VT_BSTR:
      SysFreeString(*slot.pbstrVal);
      *slot.pbstrVal = converted.Detach().bstrVal;
      return S_OK;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      // Both interface types can go through ppunkVal because IDispatch derives from IUnknown and
      // the pointers share the union's storage.
      if (*slot.ppunkVal != nullptr) (*slot.ppunkVal)->Release();
      *slot.ppunkVal = converted.Detach().punkVal;
      return S_OK;
    // From here on the cases are grouped by width, not meaning: the union members overlap, so a
    // VT_R4 is copied as the four bytes of lVal.
    case VT_I1: case VT_UI1: *slot.pbVal = converted.bVal; return S_OK;
    case VT_I2: case VT_UI2: case VT_BOOL: *slot.piVal = converted.iVal; return S_OK;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: *slot.plVal = converted.lVal; return S_OK;
    case VT_R8: case VT_I8: case VT_UI8: *slot.pdblVal = converted.dblVal; return S_OK;
    default: return DISP_E_BADVARTYPE;
  }
}

// Expects the DispCall and the same params that UnpackDispParams accepted. Out values go first; if
// one fails, result is left as it was.
HRESULT PackDispResults(DispCall& call, DISPPARAMS* params, VARIANT* result) {
  const std::uint32_t count = params == nullptr ? 0 : params->cArgs;
  for (std::uint32_t i = 0; i < count && i < call.args.size(); ++i) {
    if ((call.member->params[i].type & VT_BYREF) == 0) continue;
    const HRESULT hr = WriteByReference(params->rgvarg[count - 1 - i], call.args[i]);
    if (FAILED(hr)) return hr;
  }
  if (result != nullptr) {
    // VariantClear reads the old type tag, so result must already be an initialised VARIANT.
    VariantClear(result);
    *result = call.result.Detach();
  }
  return S_OK;
}

// ---- DispatchSink -----------------------------------------------------------------------------

HRESULT DispatchSink::QueryOther(REFIID iid, void** out) {
  // A dispinterface has the same vtable as IDispatch, so a request for the source IID can be
  // answered with the IDispatch pointer.
  if (iid != m_source) return E_NOINTERFACE;
  *out = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

HRESULT DispatchSink::GetIDsOfNames(REFIID, OLECHAR** names, std::uint32_t count, LCID, DISPID* ids) {
  const DispInterface* description = FindDispInterface(m_source);
  if (description == nullptr) return E_NOTIMPL;
  if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
  for (std::uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  ids[0] = description->IdOfName(names[0] == nullptr ? u"" : std::u16string_view(names[0]));
  // Names after the first would be parameter names, which are not resolved: asking for them fails
  // with their ids left unknown, though ids[0] may still be valid.
  return ids[0] == DISPID_UNKNOWN || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
}

HRESULT DispatchSink::Invoke(DISPID member, REFIID, LCID, std::uint16_t, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO*, std::uint32_t*) {
  if (result != nullptr) VariantInit(result);
  const auto handler = m_handlers.find(member);
  // An event without a handler counts as success, so the source sees no error for events nobody
  // subscribed to.
  if (handler == m_handlers.end()) return S_OK;
  std::vector<Variant> args;
  const std::uint32_t count = params == nullptr || params->rgvarg == nullptr ? 0 : params->cArgs;
  args.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Variant value;
    // Restores left-to-right order and follows by-reference arguments, so handlers receive plain
    // values and cannot write back through them.
    VariantCopyInd(&value, &params->rgvarg[count - 1 - i]);
    args.push_back(std::move(value));
  }
  return handler->second(args);
}

// ---- calling --------------------------------------------------------------------------------

HRESULT InvokeDispatch(IDispatch* target, DISPID member, std::uint16_t flags, std::vector<Variant> args, Variant* result) {
  if (target == nullptr) return E_POINTER;
  std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // shallow: `args` keeps ownership
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<std::uint32_t>(reversed.size()), 0};
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  // Gives the target a valid result slot even when the caller wants none, and frees whatever is
  // returned there.
  Variant ignored;
  std::uint32_t argumentError = 0;
  return target->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result != nullptr ? result : &ignored,
                        nullptr, &argumentError);
}

HRESULT InvokeByName(IDispatch* target, std::u16string_view name, std::uint16_t flags, std::vector<Variant> args,
                     Variant* result) {
  if (target == nullptr) return E_POINTER;
  // GetIDsOfNames takes a mutable, null-terminated string, which a string_view does not guarantee,
  // hence the copy.
  std::u16string text(name);
  OLECHAR* names[] = {text.data()};
  DISPID id = DISPID_UNKNOWN;
  const HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  return InvokeDispatch(target, id, flags, std::move(args), result);
}

}  // namespace Velmora::Com
