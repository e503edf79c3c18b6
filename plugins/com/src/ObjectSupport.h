// Helpers the ComBridge objects share: dispatch handlers made from a getter or a setter of the
// object's dual interface, results of the declared automation type, BSTR and byte-array values,
// reading a client's object by DISPID, and the "COM ..." log lines.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "Interfaces.h"
#include "TypeLibraryData.h"
#include "foundation/Log.h"
#include "framework/RecordText.h"
#include "platform/Text.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Runtime.h"
#include "trillo/Session.h"

namespace Velmora::ComBridge {

using Com::ComPtr;
using Com::DispCall;
using Com::Variant;

// ---- values ---------------------------------------------------------------------------------

inline VARIANT_BOOL ToVariantBool(bool value) { return value ? Com::VARIANT_TRUE : Com::VARIANT_FALSE; }
// Only VARIANT_TRUE counts as true at the COM boundary.
inline bool IsVariantTrue(VARIANT_BOOL value) { return value == Com::VARIANT_TRUE; }

// A new BSTR for the caller ("" gives an empty BSTR, never null).
inline BSTR NewBstr(std::u16string_view text) { return Com::SysAllocString(text); }
// A narrow text in the system's code page (UTF-8 here) as a new BSTR.
inline BSTR NewBstrFromNarrow(std::string_view text) { return Com::SysAllocString(Platform::ToUtf16(text)); }
// Units of a BSTR up to its first zero.
inline std::u16string BstrText(BSTR text) {
  const std::u16string_view view = Com::BstrView(text);
  return std::u16string(view.substr(0, view.find(u'\0')));
}

// A VARIANT holding a one-dimensional VT_UI1 array (lower bound 0) of exactly `size` bytes.
HRESULT ByteArray(const std::uint8_t* bytes, std::size_t size, VARIANT* out);

// A value of type T read at a byte offset of a record copy.
template <class T, std::size_t N>
T ReadAt(const std::uint8_t (&record)[N], std::size_t offset) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value{};
  if (offset + sizeof(T) <= N) std::memcpy(&value, record + offset, sizeof(T));
  return value;
}

// The declared automation result of a dispatch member from a getter's C++ value.
template <class V>
Variant ResultOf(V value, Com::VARTYPE declared) {
  Variant result;
  if constexpr (std::is_same_v<V, BSTR>) {
    result.vt = Com::VT_BSTR;
    result.bstrVal = value;  // adopted
  } else if constexpr (std::is_same_v<V, IDispatch*>) {
    result.vt = Com::VT_DISPATCH;
    result.pdispVal = value;  // adopted
  } else if constexpr (std::is_same_v<V, SAFEARRAY*>) {
    result.vt = static_cast<Com::VARTYPE>(Com::VT_ARRAY | Com::VT_DISPATCH);
    result.parray = value;  // adopted
  } else if constexpr (std::is_same_v<V, VARIANT>) {
    static_cast<VARIANT&>(result) = value;  // adopted
  } else if constexpr (std::is_same_v<V, float>) {
    result.vt = Com::VT_R4;
    result.fltVal = value;
  } else if constexpr (std::is_same_v<V, double>) {
    result = Variant::Double(value);
  } else {
    static_assert(std::is_integral_v<V>);
    Variant raw = Variant::Int32(static_cast<std::int32_t>(value));
    if constexpr (std::is_same_v<V, std::uint32_t>) raw = Variant::UInt32(value);
    if (declared == raw.vt || Com::FAILED(Com::VariantChangeType(&result, &raw, 0, declared))) result = raw;
  }
  return result;
}

// Dispatch handlers from the members of an object's dual interface (a getter's form also serves a
// method whose only parameter is its [out, retval]).
template <class T, class V, HRESULT (T::*Getter)(V*)>
HRESULT GetHandler(T& self, DispCall& call) {
  V value{};
  const HRESULT hr = (self.*Getter)(&value);
  if (Com::SUCCEEDED(hr)) call.result = ResultOf(value, call.member->result);
  return hr;
}

template <class V>
V ArgumentOf(const VARIANT& argument) {
  if constexpr (std::is_same_v<V, BSTR>) {
    return argument.bstrVal;
  } else if constexpr (std::is_same_v<V, IDispatch*>) {
    return argument.pdispVal;
  } else if constexpr (std::is_same_v<V, VARIANT_BOOL>) {
    return argument.vt == Com::VT_BOOL ? argument.boolVal : argument.iVal;
  } else {
    return static_cast<V>(argument.lVal);
  }
}

template <class T, class V, HRESULT (T::*Setter)(V)>
HRESULT PutHandler(T& self, DispCall& call) {
  return (self.*Setter)(ArgumentOf<V>(call.args[0]));
}

// ---- a client's object, read through its getters by DISPID --------------------------------------

// The property's value converted to `type`; a failed read or conversion answers its HRESULT.
HRESULT ReadProperty(IDispatch* object, Com::DISPID id, Com::VARTYPE type, Variant& out);

// ---- log lines ------------------------------------------------------------------------------------

// "COM ..." at level 4 with the function name "Class::member" and the extra text "<>".
inline void LogCom(const std::string& text, const char* function) { LogInfo(text.c_str(), function, "<>"); }
inline void LogComError(const std::string& text, const char* function) { LogError(text.c_str(), function, "<>"); }
// Each UTF-16 unit narrowed to its low 8 bits, as the session log lines write session ids.
std::string NarrowUnits(std::u16string_view text);

}  // namespace Velmora::ComBridge
