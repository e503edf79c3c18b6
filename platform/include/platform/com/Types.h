// The COM types the system's code uses, in place of the Windows SDK's: GUID, HRESULT with the
// Windows numbers, BSTR, VARIANT, SAFEARRAY, DISPPARAMS and the base interfaces (IUnknown,
// IDispatch, IClassFactory, connection points). Layouts follow 64-bit Windows: a BSTR is UTF-16
// (char16_t) with a 32-bit byte-length prefix, a VARIANT is 24 bytes, COM `long` is 32-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The layer is one shared library per process (libVlmCom.so): its tables are process-wide.
#define VLM_COM_API __attribute__((visibility("default")))

namespace Velmora::Com {

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using DISPID = std::int32_t;
using LCID = std::uint32_t;
using VARTYPE = std::uint16_t;
using VARIANT_BOOL = std::int16_t;
using BSTR = char16_t*;
using OLECHAR = char16_t;

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::uint8_t Data4[8] = {};

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return false;
    }
    return true;
  }
  friend constexpr bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
  friend constexpr bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i) {
      if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    }
    return false;
  }
};
static_assert(sizeof(GUID) == 16, "GUID layout");
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

namespace detail {
constexpr int HexValue(char c) {
  return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}
constexpr std::uint64_t HexField(const char* text, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) throw "not a GUID";  // a compile-time error in constant expressions
    value = value * 16 + static_cast<std::uint64_t>(digit);
  }
  return value;
}
}  // namespace detail

// A GUID from its registry form without braces, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
constexpr GUID MakeGuid(const char (&text)[37]) {
  if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') throw "not a GUID";
  GUID guid;
  guid.Data1 = static_cast<std::uint32_t>(detail::HexField(text, 8));
  guid.Data2 = static_cast<std::uint16_t>(detail::HexField(text + 9, 4));
  guid.Data3 = static_cast<std::uint16_t>(detail::HexField(text + 14, 4));
  guid.Data4[0] = static_cast<std::uint8_t>(detail::HexField(text + 19, 2));
  guid.Data4[1] = static_cast<std::uint8_t>(detail::HexField(text + 21, 2));
  for (int i = 0; i < 6; ++i) guid.Data4[2 + i] = static_cast<std::uint8_t>(detail::HexField(text + 24 + 2 * i, 2));
  return guid;
}

inline constexpr GUID GUID_NULL{};
inline constexpr IID IID_NULL{};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as StringFromGUID2 writes it.
VLM_COM_API std::string GuidToString(const GUID& guid);
VLM_COM_API std::u16string GuidToString16(const GUID& guid);
// Parses the form above, braces optional, any case; false for anything else.
VLM_COM_API bool GuidFromString(std::string_view text, GUID& out);

// ---- HRESULT ------------------------------------------------------------------------------

constexpr HRESULT MakeHresult(std::uint32_t value) { return static_cast<HRESULT>(value); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
inline constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
inline constexpr HRESULT E_ABORT = MakeHresult(0x80004004);
inline constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
inline constexpr HRESULT CO_E_NOT_SUPPORTED = MakeHresult(0x80004021);
inline constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
inline constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
inline constexpr HRESULT E_HANDLE = MakeHresult(0x80070006);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
inline constexpr HRESULT RPC_E_CALL_REJECTED = MakeHresult(0x80010001);
inline constexpr HRESULT RPC_E_SERVER_DIED_DNE = MakeHresult(0x80010012);
inline constexpr HRESULT RPC_E_CHANGED_MODE = MakeHresult(0x80010106);
inline constexpr HRESULT RPC_E_DISCONNECTED = MakeHresult(0x80010108);
inline constexpr HRESULT RPC_E_WRONG_THREAD = MakeHresult(0x8001010E);
inline constexpr HRESULT RPC_E_TIMEOUT = MakeHresult(0x8001011F);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHresult(0x80020001);
inline constexpr HRESULT TYPE_E_REGISTRYACCESS = MakeHresult(0x8002801C);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003);
inline constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHresult(0x80020004);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHresult(0x80020006);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeHresult(0x80020008);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeHresult(0x80020009);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000A);
inline constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000B);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000E);
inline constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHresult(0x8002000F);
inline constexpr HRESULT TYPE_E_LIBNOTREGISTERED = MakeHresult(0x8002801D);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHresult(0x80040200);
inline constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHresult(0x80040201);
inline constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHresult(0x80040202);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
inline constexpr HRESULT MK_E_UNAVAILABLE = MakeHresult(0x800401E3);
inline constexpr HRESULT CO_E_NOTINITIALIZED = MakeHresult(0x800401F0);
inline constexpr HRESULT CO_E_CLASSSTRING = MakeHresult(0x800401F3);
inline constexpr HRESULT CO_E_OBJNOTREG = MakeHresult(0x800401FB);
inline constexpr HRESULT CO_E_OBJNOTCONNECTED = MakeHresult(0x800401FD);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = MakeHresult(0x80080005);

// ---- BSTR ---------------------------------------------------------------------------------

// A BSTR points at its first unit; the 32-bit byte length stands in the four bytes before it and a
// NUL unit after the text. A null BSTR is the empty text.
VLM_COM_API BSTR SysAllocString(const OLECHAR* text);
VLM_COM_API BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length);  // null text: zeroed units
VLM_COM_API BSTR SysAllocString(std::u16string_view text);
VLM_COM_API void SysFreeString(BSTR text);
VLM_COM_API std::uint32_t SysStringLen(BSTR text);
VLM_COM_API std::uint32_t SysStringByteLen(BSTR text);
inline std::u16string_view BstrView(BSTR text) { return text == nullptr ? std::u16string_view() : std::u16string_view(text, SysStringLen(text)); }

// ---- VARIANT ------------------------------------------------------------------------------

enum : VARTYPE {
  VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6, VT_DATE = 7, VT_BSTR = 8,
  VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13, VT_I1 = 16, VT_UI1 = 17,
  VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21, VT_INT = 22, VT_UINT = 23, VT_VOID = 24, VT_HRESULT = 25,
  VT_RECORD = 36, VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_TYPEMASK = 0x0FFF,
};

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

struct VARIANT {
  VARTYPE vt;
  std::uint16_t wReserved1;
  std::uint16_t wReserved2;
  std::uint16_t wReserved3;
  union {
    std::int64_t llVal;
    std::uint64_t ullVal;
    std::int32_t lVal;
    std::uint32_t ulVal;
    std::int32_t intVal;
    std::uint32_t uintVal;
    std::int16_t iVal;
    std::uint16_t uiVal;
    std::int8_t cVal;
    std::uint8_t bVal;
    float fltVal;
    double dblVal;
    double date;
    VARIANT_BOOL boolVal;
    HRESULT scode;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    std::uint8_t* pbVal;
    std::int16_t* piVal;
    std::uint16_t* puiVal;
    std::int32_t* plVal;
    std::uint32_t* pulVal;
    double* pdblVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
    struct {
      void* pvRecord;
      void* pRecInfo;
    } record;
  };
};
static_assert(sizeof(VARIANT) == 24, "VARIANT layout");
static_assert(offsetof(VARIANT, lVal) == 8, "VARIANT layout");
using VARIANTARG = VARIANT;

VLM_COM_API void VariantInit(VARIANT* value);
// Frees what the value owns (BSTR, array, a reference on an interface) and leaves it VT_EMPTY.
VLM_COM_API HRESULT VariantClear(VARIANT* value);
// A deep copy (BSTR and arrays copied, interfaces AddRef'd); by-reference values stay references.
VLM_COM_API HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);
// VariantCopyInd: a by-reference source becomes the value it points at.
VLM_COM_API HRESULT VariantCopyInd(VARIANT* destination, const VARIANT* source);
// Coercion between the numeric types, VT_BOOL, VT_BSTR (decimal text), VT_DISPATCH and VT_UNKNOWN;
// DISP_E_OVERFLOW for numbers out of range, DISP_E_TYPEMISMATCH for everything else.
VLM_COM_API HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, std::uint16_t flags, VARTYPE type);

// ---- SAFEARRAY ----------------------------------------------------------------------------

struct SAFEARRAYBOUND {
  std::uint32_t cElements;
  std::int32_t lLbound;
};

// Elements are laid out with the first (left-most) index varying fastest; an index vector names
// the dimensions left-most first. The bounds are stored right-most first, as Windows stores them.
struct SAFEARRAY {
  std::uint16_t cDims;
  std::uint16_t fFeatures;
  std::uint32_t cbElements;
  std::uint32_t cLocks;
  void* pvData;
  SAFEARRAYBOUND rgsabound[1];
};

VLM_COM_API SAFEARRAY* SafeArrayCreate(VARTYPE type, std::uint32_t dims, const SAFEARRAYBOUND* bounds);
VLM_COM_API SAFEARRAY* SafeArrayCreateVector(VARTYPE type, std::int32_t lowerBound, std::uint32_t count);
// Frees the elements (BSTR freed, interfaces released, VARIANTs cleared); E_UNEXPECTED while locked.
VLM_COM_API HRESULT SafeArrayDestroy(SAFEARRAY* array);
VLM_COM_API HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** out);
VLM_COM_API std::uint32_t SafeArrayGetDim(SAFEARRAY* array);
VLM_COM_API std::uint32_t SafeArrayGetElemsize(SAFEARRAY* array);
VLM_COM_API HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type);
VLM_COM_API HRESULT SafeArrayGetLBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound);  // dim from 1
VLM_COM_API HRESULT SafeArrayGetUBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound);
VLM_COM_API HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data);
VLM_COM_API HRESULT SafeArrayUnaccessData(SAFEARRAY* array);
// Copies the element in: a BSTR is copied, an interface AddRef'd, a VARIANT copied.
VLM_COM_API HRESULT SafeArrayPutElement(SAFEARRAY* array, const std::int32_t* indices, const void* element);
// Copies the element out the same way (the caller owns the copy).
VLM_COM_API HRESULT SafeArrayGetElement(SAFEARRAY* array, const std::int32_t* indices, void* element);

// ---- IDispatch's records ------------------------------------------------------------------

inline constexpr std::uint16_t DISPATCH_METHOD = 0x1;
inline constexpr std::uint16_t DISPATCH_PROPERTYGET = 0x2;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUT = 0x4;
inline constexpr std::uint16_t DISPATCH_PROPERTYPUTREF = 0x8;
inline constexpr DISPID DISPID_UNKNOWN = -1;
inline constexpr DISPID DISPID_VALUE = 0;
inline constexpr DISPID DISPID_PROPERTYPUT = -3;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

struct DISPPARAMS {
  VARIANTARG* rgvarg;  // arguments in reverse order
  DISPID* rgdispidNamedArgs;
  std::uint32_t cArgs;
  std::uint32_t cNamedArgs;
};

struct EXCEPINFO {
  std::uint16_t wCode;
  std::uint16_t wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  std::uint32_t dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  HRESULT scode;
};

struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

// ---- interfaces ---------------------------------------------------------------------------
// Each interface names its IID (kIid) and the interface it extends (Base), which QueryInterface
// walks. Objects are made with ComObject (Object.h).

struct IUnknown {
  using Base = void;
  static constexpr IID kIid = MakeGuid("00000000-0000-0000-C000-000000000046");
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct ITypeInfo;

struct IDispatch : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("00020400-0000-0000-C000-000000000046");
  virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
  virtual HRESULT GetTypeInfo(std::uint32_t index, LCID locale, ITypeInfo** out) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, OLECHAR** names, std::uint32_t count, LCID locale, DISPID* ids) = 0;
  virtual HRESULT Invoke(DISPID member, REFIID iid, LCID locale, std::uint16_t flags, DISPPARAMS* params,
                         VARIANT* result, EXCEPINFO* exception, std::uint32_t* argumentError) = 0;

 protected:
  ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("00000001-0000-0000-C000-000000000046");
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

struct IConnectionPointContainer;

struct IEnumConnections : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("B196B287-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT Next(ULONG count, CONNECTDATA* out, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** out) = 0;

 protected:
  ~IEnumConnections() = default;
};

struct IConnectionPoint : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("B196B286-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT GetConnectionInterface(IID* out) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
  virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
  virtual HRESULT EnumConnections(IEnumConnections** out) = 0;

 protected:
  ~IConnectionPoint() = default;
};

struct IEnumConnectionPoints : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("B196B285-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT Next(ULONG count, IConnectionPoint** out, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** out) = 0;

 protected:
  ~IEnumConnectionPoints() = default;
};

struct IConnectionPointContainer : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("B196B284-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) = 0;
  virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) = 0;

 protected:
  ~IConnectionPointContainer() = default;
};

// The class information an object hands out (IProvideClassInfo2). This layer has no ITypeInfo,
// so GetClassInfo answers E_NOTIMPL; GetGUID names the default source interface.
inline constexpr DWORD GUIDKIND_DEFAULT_SOURCE_DISP_IID = 1;
struct IProvideClassInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("B196B283-BAB4-101A-B69C-00AA00341D07");
  virtual HRESULT GetClassInfo(ITypeInfo** out) = 0;

 protected:
  ~IProvideClassInfo() = default;
};
struct IProvideClassInfo2 : IProvideClassInfo {
  using Base = IProvideClassInfo;
  static constexpr IID kIid = MakeGuid("A6BC3AC0-DBAA-11CE-9DE3-00AA004BB851");
  virtual HRESULT GetGUID(DWORD kind, GUID* out) = 0;

 protected:
  ~IProvideClassInfo2() = default;
};

// The property-change source interface (a connection point some objects offer).
struct IPropertyNotifySink : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("9BFBBC02-EFF1-101A-84ED-00AA00A0F8B6");
  virtual HRESULT OnChanged(DISPID member) = 0;
  virtual HRESULT OnRequestEdit(DISPID member) = 0;

 protected:
  ~IPropertyNotifySink() = default;
};

}  // namespace Velmora::Com
