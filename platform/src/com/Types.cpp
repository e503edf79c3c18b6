/*
 * Implements the automation data types: GUID text, length-prefixed strings, safe arrays, and
 * variants with their conversions. Ownership runs through all of it: strings, interface pointers
 * and arrays inside a variant or array slot belong to that slot, so copying duplicates them or
 * adds a reference, and clearing frees them. Arrays and variants use each other's copy and clear
 * functions, which is how nested values are handled. Replacing a value builds the new one first
 * and drops the old one after, so a failed copy or conversion leaves the target as it was. Values
 * marked by reference are borrowed and are not freed.
 */
#include "platform/com/Dispatch.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>

#include "platform/Text.h"

namespace Velmora::Com {

// ---- GUID text ------------------------------------------------------------------------------

std::string GuidToString(const GUID& guid) {
  // The text takes 38 characters: 32 digits, 4 dashes and 2 braces. With the ending zero that
  // makes 39 of the 40 bytes.
  char text[40];
  std::snprintf(text, sizeof text, "{%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

std::u16string GuidToString16(const GUID& guid) { return Platform::ToUtf16(GuidToString(guid)); }

bool GuidFromString(std::string_view text, GUID& out) {
  // Braces are removed only as a pair around 36 characters; a single brace leaves 37 and fails the
  // length check. On failure `out` is not touched.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  char buffer[37];
  std::memcpy(buffer, text.data(), 36);
  buffer[36] = 0;
  // Every position is checked before MakeGuid runs: dashes at 8, 13, 18 and 23, hexadecimal digits
  // elsewhere. The copy in `buffer` supplies the ending zero that a string_view does not promise.
  for (int i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? buffer[i] != '-' : detail::HexValue(buffer[i]) < 0) return false;
  }
  out = MakeGuid(buffer);
  return true;
}

// ---- BSTR -----------------------------------------------------------------------------------

namespace {
// Eight bytes before the text keep it aligned: four unused, then the byte length.
constexpr std::size_t kBstrHeader = 8;
// Keeps the byte length, twice the unit count, within 32 bits: the largest value is 0x7FFFFFE0.
constexpr std::uint32_t kMaxBstrUnits = 0x3FFFFFF0;
}  // namespace

// Returns a pointer to the text, past the header, so the result must go to SysFreeString and not
// to free. For two units the block is 8 + 3 * 2 = 14 bytes, with the length 4 stored at offset 4
// and the text at offset 8. Null text gives a zero-filled string of the asked length.
BSTR SysAllocStringLen(const OLECHAR* text, std::uint32_t length) {
  if (length > kMaxBstrUnits) return nullptr;
  auto* block = static_cast<std::uint8_t*>(std::malloc(kBstrHeader + (static_cast<std::size_t>(length) + 1) * 2));
  if (block == nullptr) return nullptr;
  const std::uint32_t bytes = length * 2;
  std::memcpy(block + 4, &bytes, 4);
  auto* units = reinterpret_cast<OLECHAR*>(block + kBstrHeader);
  if (text != nullptr) {
    std::memcpy(units, text, bytes);
  } else {
    std::memset(units, 0, bytes);
  }
  units[length] = 0;
  return units;
}

// Stops at the first zero unit, so text with embedded zeros needs the length-taking function. Null
// gives null.
BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  std::uint32_t length = 0;
  while (text[length] != 0) ++length;
  return SysAllocStringLen(text, length);
}

BSTR SysAllocString(std::u16string_view text) {
  // A view without data still gives an allocated string of length 0, unlike the pointer overload,
  // which answers null with null.
  return SysAllocStringLen(text.data() == nullptr ? u"" : text.data(), static_cast<std::uint32_t>(text.size()));
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(reinterpret_cast<std::uint8_t*>(text) - kBstrHeader);
}

std::uint32_t SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<std::uint8_t*>(text) - 4, 4);
  return bytes;
}

// The length comes from the header and not from a scan, so embedded zeros are counted. A null
// string has length 0.
std::uint32_t SysStringLen(BSTR text) { return SysStringByteLen(text) / 2; }

// ---- SAFEARRAY ------------------------------------------------------------------------------

namespace {

constexpr std::uint16_t FADF_BSTR = 0x0100;
constexpr std::uint16_t FADF_UNKNOWN = 0x0200;
constexpr std::uint16_t FADF_DISPATCH = 0x0400;
constexpr std::uint16_t FADF_VARIANT = 0x0800;
constexpr std::uint16_t FADF_HAVEVARTYPE = 0x0080;
constexpr std::uint32_t kMaxDims = 64;
constexpr std::size_t kMaxArrayBytes = std::size_t{1} << 31;

// The element type stands in the 16 bytes before the descriptor, as Windows keeps it.
struct ArrayPrefix {
  VARTYPE type;
  std::uint8_t unused[14];
};
static_assert(sizeof(ArrayPrefix) == 16, "prefix keeps the descriptor aligned");

// Also serves as the list of supported element types: 0 makes SafeArrayCreate and VariantCopyInd
// refuse the type. A new type that owns memory needs cases in ClearElements and CopyElement as
// well, or it would be copied as plain bytes and not freed.
std::uint32_t ElementSize(VARTYPE type) {
  switch (type) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
  }
}

std::uint16_t FeaturesFor(VARTYPE type) {
  switch (type) {
    case VT_BSTR: return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_UNKNOWN: return FADF_UNKNOWN | FADF_HAVEVARTYPE;
    case VT_DISPATCH: return FADF_DISPATCH | FADF_HAVEVARTYPE;
    case VT_VARIANT: return FADF_VARIANT | FADF_HAVEVARTYPE;
    default: return FADF_HAVEVARTYPE;
  }
}

// Works only for descriptors made by SafeArrayCreate, which allocates prefix and descriptor as one
// block. The prefix address is therefore also the address to free.
ArrayPrefix* PrefixOf(SAFEARRAY* array) { return reinterpret_cast<ArrayPrefix*>(reinterpret_cast<std::uint8_t*>(array) - sizeof(ArrayPrefix)); }

// The product of all dimensions, so a single empty dimension makes the count 0.
std::size_t ElementCount(const SAFEARRAY* array) {
  std::size_t count = 1;
  for (std::uint32_t i = 0; i < array->cDims; ++i) count *= array->rgsabound[i].cElements;
  return count;
}

// Bounds are stored right-most first: dimension `dim` (1 = left-most) is rgsabound[cDims - dim].
const SAFEARRAYBOUND& BoundOf(const SAFEARRAY* array, std::uint32_t dim) { return array->rgsabound[array->cDims - dim]; }

// Turns one index per dimension, left-most first, into an element position; callers multiply by
// the element size. The left-most index moves fastest: in a 2 by 3 array with lower bounds 0,
// indices {1, 2} give 1 * 1 + 2 * 2 = 5, the last of 6 elements.
bool Offset(SAFEARRAY* array, const std::int32_t* indices, std::size_t& offset) {
  if (indices == nullptr) return false;
  std::size_t stride = 1;
  offset = 0;
  for (std::uint32_t dim = 1; dim <= array->cDims; ++dim) {
    const SAFEARRAYBOUND& bound = BoundOf(array, dim);
    // Computed in 64 bits because an index minus a negative lower bound can exceed the 32-bit
    // range.
    const std::int64_t position = static_cast<std::int64_t>(indices[dim - 1]) - bound.lLbound;
    if (position < 0 || position >= static_cast<std::int64_t>(bound.cElements)) return false;
    offset += static_cast<std::size_t>(position) * stride;
    stride *= bound.cElements;
  }
  return true;
}

// Releases what each slot owns and sets it to null, so clearing the same slots twice frees nothing
// twice. Plain numbers own nothing and stay as they are.
void ClearElements(SAFEARRAY* array, VARTYPE type) {
  const std::size_t count = ElementCount(array);
  for (std::size_t i = 0; i < count; ++i) {
    void* element = static_cast<std::uint8_t*>(array->pvData) + i * array->cbElements;
    switch (type) {
      case VT_BSTR: {
        BSTR& text = *static_cast<BSTR*>(element);
        SysFreeString(text);
        text = nullptr;
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        IUnknown*& object = *static_cast<IUnknown**>(element);
        if (object != nullptr) object->Release();
        object = nullptr;
        break;
      }
      case VT_VARIANT: VariantClear(static_cast<VARIANT*>(element)); break;
      default: break;
    }
  }
}

// Both pointers address slots, so for strings and interfaces they point to the pointer. The
// destination must already hold a valid value or null, because its old content is released.
HRESULT CopyElement(VARTYPE type, void* destination, const void* source, std::uint32_t size) {
  switch (type) {
    case VT_BSTR: {
      BSTR text = *static_cast<const BSTR*>(source);
      // The copy is made before the old string is freed. That leaves the destination intact when
      // memory runs out, and copying a slot onto itself still reads living text.
      BSTR copy = text == nullptr ? nullptr : SysAllocStringLen(text, SysStringLen(text));
      if (text != nullptr && copy == nullptr) return E_OUTOFMEMORY;
      SysFreeString(*static_cast<BSTR*>(destination));
      *static_cast<BSTR*>(destination) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* object = *static_cast<IUnknown* const*>(source);
      // The new reference is taken before the old one is released; if both slots name the same
      // object with a single reference, the other order would destroy it.
      if (object != nullptr) object->AddRef();
      IUnknown*& slot = *static_cast<IUnknown**>(destination);
      if (slot != nullptr) slot->Release();
      slot = object;
      return S_OK;
    }
    case VT_VARIANT: return VariantCopy(static_cast<VARIANT*>(destination), static_cast<const VARIANT*>(source));
    default: std::memcpy(destination, source, size); return S_OK;
  }
}

}  // namespace

// `bounds` comes left-most dimension first. Returns null for an unsupported type, 0 or more than
// 64 dimensions, too much data or lack of memory. A dimension with no elements is allowed.
SAFEARRAY* SafeArrayCreate(VARTYPE type, std::uint32_t dims, const SAFEARRAYBOUND* bounds) {
  const std::uint32_t size = ElementSize(type);
  if (size == 0 || dims == 0 || dims > kMaxDims || bounds == nullptr) return nullptr;
  std::size_t count = 1;
  for (std::uint32_t i = 0; i < dims; ++i) {
    // Dividing the limit tests the product before it is formed, so the multiplication cannot wrap.
    // With the check on the element size below, a VT_I4 array may hold up to 2^31 / 4 = 536870912
    // elements.
    if (bounds[i].cElements != 0 && count > kMaxArrayBytes / bounds[i].cElements) return nullptr;
    count *= bounds[i].cElements;
  }
  if (count > kMaxArrayBytes / size) return nullptr;
  // One bound is already part of SAFEARRAY, so only the further dimensions add space.
  const std::size_t descriptor = sizeof(SAFEARRAY) + (dims - 1) * sizeof(SAFEARRAYBOUND);
  auto* block = static_cast<std::uint8_t*>(std::calloc(1, sizeof(ArrayPrefix) + descriptor));
  if (block == nullptr) return nullptr;
  auto* array = reinterpret_cast<SAFEARRAY*>(block + sizeof(ArrayPrefix));
  PrefixOf(array)->type = type;
  array->cDims = static_cast<std::uint16_t>(dims);
  array->fFeatures = FeaturesFor(type);
  array->cbElements = size;
  // Reverses the bounds into the stored order: for a 2 by 3 array the 2 goes to rgsabound[1] and
  // the 3 to rgsabound[0]. BoundOf undoes this.
  for (std::uint32_t i = 0; i < dims; ++i) array->rgsabound[dims - 1 - i] = bounds[i];
  // Zeroed memory makes each slot a null pointer, a zero or an empty variant, which CopyElement
  // and ClearElements rely on. An array without elements still gets room for one, so pvData is not
  // null.
  array->pvData = std::calloc(count == 0 ? 1 : count, size);
  if (array->pvData == nullptr) {
    std::free(block);
    return nullptr;
  }
  return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE type, std::int32_t lowerBound, std::uint32_t count) {
  const SAFEARRAYBOUND bound{count, lowerBound};
  return SafeArrayCreate(type, 1, &bound);
}

// Refuses while SafeArrayAccessData locks are open, because the caller still uses the data
// pointer. The elements go first, since clearing them needs both the data and the descriptor; the
// descriptor's memory is freed through its prefix.
HRESULT SafeArrayDestroy(SAFEARRAY* array) {
  if (array == nullptr) return S_OK;
  if (array->cLocks != 0) return E_UNEXPECTED;
  ClearElements(array, PrefixOf(array)->type);
  std::free(array->pvData);
  std::free(PrefixOf(array));
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (source == nullptr) return S_OK;
  std::vector<SAFEARRAYBOUND> bounds(source->cDims);
  // Puts the bounds back into left-most-first order, because SafeArrayCreate reverses them again.
  for (std::uint32_t dim = 1; dim <= source->cDims; ++dim) bounds[dim - 1] = BoundOf(source, dim);
  const VARTYPE type = PrefixOf(source)->type;
  SAFEARRAY* copy = SafeArrayCreate(type, source->cDims, bounds.data());
  if (copy == nullptr) return E_OUTOFMEMORY;
  const std::size_t count = ElementCount(source);
  for (std::size_t i = 0; i < count; ++i) {
    const HRESULT hr = CopyElement(type, static_cast<std::uint8_t*>(copy->pvData) + i * copy->cbElements,
                                   static_cast<std::uint8_t*>(source->pvData) + i * source->cbElements, source->cbElements);
    if (FAILED(hr)) {
      // Slots not yet reached are still zero, so the half-filled copy can be destroyed like a
      // complete one.
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

std::uint32_t SafeArrayGetDim(SAFEARRAY* array) { return array == nullptr ? 0 : array->cDims; }
std::uint32_t SafeArrayGetElemsize(SAFEARRAY* array) { return array == nullptr ? 0 : array->cbElements; }

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* type) {
  if (array == nullptr || type == nullptr) return E_INVALIDARG;
  *type = PrefixOf(array)->type;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim == 0 || dim > array->cDims) return DISP_E_BADINDEX;
  *bound = BoundOf(array, dim).lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, std::uint32_t dim, std::int32_t* bound) {
  if (array == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim == 0 || dim > array->cDims) return DISP_E_BADINDEX;
  // The upper bound is inclusive: lower bound 1 with 3 elements gives 3, and an empty dimension
  // with lower bound 0 gives -1.
  const SAFEARRAYBOUND& b = BoundOf(array, dim);
  *bound = static_cast<std::int32_t>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

// Each successful call must be paired with SafeArrayUnaccessData; until then SafeArrayDestroy, and
// with it VariantClear on a variant holding the array, fails with E_UNEXPECTED.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) {
  if (array == nullptr || data == nullptr) return E_INVALIDARG;
  ++array->cLocks;
  *data = array->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) {
  if (array == nullptr) return E_INVALIDARG;
  if (array->cLocks == 0) return E_UNEXPECTED;
  --array->cLocks;
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const std::int32_t* indices, const void* element) {
  if (array == nullptr || element == nullptr) return E_INVALIDARG;
  std::size_t offset = 0;
  if (!Offset(array, indices, offset)) return DISP_E_BADINDEX;
  return CopyElement(PrefixOf(array)->type, static_cast<std::uint8_t*>(array->pvData) + offset * array->cbElements,
                     element, array->cbElements);
}

// The caller receives its own copy and has to free the string, release the interface or clear the
// variant.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const std::int32_t* indices, void* element) {
  if (array == nullptr || element == nullptr) return E_INVALIDARG;
  std::size_t offset = 0;
  if (!Offset(array, indices, offset)) return DISP_E_BADINDEX;
  const VARTYPE type = PrefixOf(array)->type;
  // The caller's slot is uninitialised memory: copy into a cleared one.
  if (type == VT_BSTR || type == VT_UNKNOWN || type == VT_DISPATCH) std::memset(element, 0, sizeof(void*));
  if (type == VT_VARIANT) VariantInit(static_cast<VARIANT*>(element));
  return CopyElement(type, element, static_cast<std::uint8_t*>(array->pvData) + offset * array->cbElements,
                     array->cbElements);
}

// ---- VARIANT --------------------------------------------------------------------------------

void VariantInit(VARIANT* value) {
  if (value == nullptr) return;
  std::memset(value, 0, sizeof(VARIANT));
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  // A by-reference variant only points to someone else's value, so nothing is freed and just the
  // variant itself is reset. If a locked array cannot be destroyed, the value stays unchanged and
  // the error is returned.
  if ((value->vt & VT_BYREF) == 0) {
    if ((value->vt & VT_ARRAY) != 0) {
      const HRESULT hr = SafeArrayDestroy(value->parray);
      if (FAILED(hr)) return hr;
    } else if (value->vt == VT_BSTR) {
      SysFreeString(value->bstrVal);
    } else if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal != nullptr) {
      value->punkVal->Release();
    }
  }
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
  if (destination == nullptr || source == nullptr) return E_INVALIDARG;
  if (destination == source) return S_OK;
  // Starts as a bitwise copy and then replaces each owned part with one of its own. Numbers and
  // by-reference pointers are complete as they stand, so a by-reference source stays by reference;
  // VariantCopyInd is the one that resolves it.
  VARIANT copy = *source;
  if ((source->vt & VT_BYREF) == 0) {
    if ((source->vt & VT_ARRAY) != 0) {
      const HRESULT hr = SafeArrayCopy(source->parray, &copy.parray);
      if (FAILED(hr)) return hr;
    } else if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
      copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
      if (copy.bstrVal == nullptr) return E_OUTOFMEMORY;
    } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
      source->punkVal->AddRef();
    }
  }
  // Cleared only once the copy is complete, so the source may lie inside what the destination
  // owns, such as an element of its array.
  VariantClear(destination);
  *destination = copy;
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* destination, const VARIANT* source) {
  if (destination == nullptr || source == nullptr) return E_INVALIDARG;
  if ((source->vt & VT_BYREF) == 0) return VariantCopy(destination, source);
  if (source->byref == nullptr) return E_INVALIDARG;
  const VARTYPE type = static_cast<VARTYPE>(source->vt & ~VT_BYREF);
  if (type == VT_VARIANT) return VariantCopyInd(destination, source->pvarVal);
  // Borrows the referenced value without taking ownership. VariantCopy then makes the real copy,
  // and `direct` must not be cleared, as that would free the source's data.
  VARIANT direct;
  VariantInit(&direct);
  direct.vt = type;
  if ((type & VT_ARRAY) != 0) {
    direct.parray = *source->pparray;
  } else {
    const std::uint32_t size = ElementSize(type);
    if (size == 0) return DISP_E_BADVARTYPE;
    // The variant's value members share one address, so copying `size` bytes there fills the
    // member that belongs to the type.
    std::memcpy(&direct.llVal, source->byref, size);
  }
  return VariantCopy(destination, &direct);
}

namespace {

bool IsInteger(VARTYPE type) {
  switch (type) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT: return true;
    default: return false;
  }
}

// A numeric value (VT_BOOL counts as -1/0) as a double, or false when the value is not a number.
bool NumberOf(const VARIANT& value, double& number) {
  switch (value.vt) {
    case VT_EMPTY: number = 0; return true;
    case VT_I1: number = value.cVal; return true;
    case VT_UI1: number = value.bVal; return true;
    case VT_I2: number = value.iVal; return true;
    case VT_UI2: number = value.uiVal; return true;
    case VT_I4: case VT_INT: number = value.lVal; return true;
    case VT_UI4: case VT_UINT: number = value.ulVal; return true;
    case VT_I8: number = static_cast<double>(value.llVal); return true;
    case VT_UI8: number = static_cast<double>(value.ullVal); return true;
    case VT_R4: number = value.fltVal; return true;
    case VT_R8: case VT_DATE: number = value.dblVal; return true;
    case VT_BOOL: number = value.boolVal != VARIANT_FALSE ? -1 : 0; return true;
    case VT_BSTR: {
      const std::string text = Platform::ToUtf8(std::u16string(BstrView(value.bstrVal)));
      // The whole text has to be a finite number: "12.5" passes, while "12abc", "inf" and an empty
      // string do not. strtod takes the decimal separator from the current C locale.
      if (text.empty()) return false;
      char* end = nullptr;
      number = std::strtod(text.c_str(), &end);
      return end != nullptr && *end == 0 && std::isfinite(number);
    }
    default: return false;
  }
}

// Meant for types of up to 32 bits, whose limits a double holds exactly. The largest 64-bit values
// round up to a power of two, so StoreInteger tests those types with a strict upper limit.
template <class T>
bool Fits(double number) {
  return number >= static_cast<double>(std::numeric_limits<T>::min()) && number <= static_cast<double>(std::numeric_limits<T>::max());
}

HRESULT StoreInteger(VARIANT& out, VARTYPE type, double number) {
  if (std::isnan(number)) return DISP_E_TYPEMISMATCH;
  // In the default rounding mode halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
  // Rounding comes before the range check, so 255.4 fits VT_UI1 while 255.5 becomes 256 and
  // overflows.
  const double rounded = std::nearbyint(number);
  out.vt = type;
  switch (type) {
    case VT_I1: if (!Fits<std::int8_t>(rounded)) return DISP_E_OVERFLOW; out.cVal = static_cast<std::int8_t>(rounded); break;
    case VT_UI1: if (!Fits<std::uint8_t>(rounded)) return DISP_E_OVERFLOW; out.bVal = static_cast<std::uint8_t>(rounded); break;
    case VT_I2: if (!Fits<std::int16_t>(rounded)) return DISP_E_OVERFLOW; out.iVal = static_cast<std::int16_t>(rounded); break;
    case VT_UI2: if (!Fits<std::uint16_t>(rounded)) return DISP_E_OVERFLOW; out.uiVal = static_cast<std::uint16_t>(rounded); break;
    case VT_I4: case VT_INT: if (!Fits<std::int32_t>(rounded)) return DISP_E_OVERFLOW; out.lVal = static_cast<std::int32_t>(rounded); break;
    case VT_UI4: case VT_UINT: if (!Fits<std::uint32_t>(rounded)) return DISP_E_OVERFLOW; out.ulVal = static_cast<std::uint32_t>(rounded); break;
    case VT_I8: if (!(rounded >= -9.2233720368547758e18 && rounded < 9.2233720368547758e18)) return DISP_E_OVERFLOW; out.llVal = static_cast<std::int64_t>(rounded); break;
    case VT_UI8: if (!(rounded >= 0 && rounded < 1.8446744073709552e19)) return DISP_E_OVERFLOW; out.ullVal = static_cast<std::uint64_t>(rounded); break;
    default: return DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

std::u16string NumberText(const VARIANT& value) {
  char text[64];
  switch (value.vt) {
    case VT_R4: case VT_R8: case VT_DATE: {
      double number = 0;
      NumberOf(value, number);
      // 17 significant digits are enough to read the same double back, at the price of long forms:
      // 0.1 becomes "0.10000000000000001". A date is written as its underlying number.
      std::snprintf(text, sizeof text, "%.17g", number);
      break;
    }
    // The 64-bit types are printed from their own members, because a double holds whole numbers
    // exactly only up to 2^53.
    case VT_UI8: std::snprintf(text, sizeof text, "%" PRIu64, value.ullVal); break;
    case VT_I8: std::snprintf(text, sizeof text, "%" PRId64, value.llVal); break;
    default: {
      double number = 0;
      NumberOf(value, number);
      std::snprintf(text, sizeof text, "%.0f", number);
      break;
    }
  }
  return Platform::ToUtf16(std::string(text));
}

}  // namespace

// Works on a private copy with references resolved and builds the result in `out`. The destination
// is replaced only on success, so source and destination may be the same variant. The flags
// argument is ignored.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, std::uint16_t, VARTYPE type) {
  if (destination == nullptr || source == nullptr) return E_INVALIDARG;
  VARIANT input;
  VariantInit(&input);
  HRESULT hr = VariantCopyInd(&input, source);
  if (FAILED(hr)) return hr;
  VARIANT out;
  VariantInit(&out);
  if (input.vt == type || type == VT_VARIANT) {
    out = input;
    // Ownership has moved to `out`; resetting `input` keeps the cleanup below from freeing the
    // same string, array or object.
    VariantInit(&input);
  } else if (type == VT_DISPATCH || type == VT_UNKNOWN) {
    if (input.vt != VT_DISPATCH && input.vt != VT_UNKNOWN && input.vt != VT_EMPTY) {
      hr = DISP_E_TYPEMISMATCH;
    } else {
      out.vt = type;
      out.punkVal = nullptr;
      if (input.punkVal != nullptr) {
        hr = input.punkVal->QueryInterface(type == VT_DISPATCH ? IDispatch::kIid : IUnknown::kIid,
                                           reinterpret_cast<void**>(&out.punkVal));
        if (FAILED(hr)) hr = DISP_E_TYPEMISMATCH;
      }
    }
  } else if (type == VT_BSTR) {
    // Handled ahead of the numeric path, which would write a true value as "-1".
    if (input.vt == VT_BOOL) {
      out.bstrVal = SysAllocString(input.boolVal != VARIANT_FALSE ? std::u16string_view(u"True") : std::u16string_view(u"False"));
    } else if (input.vt == VT_EMPTY) {
      out.bstrVal = SysAllocString(std::u16string_view(u""));
    } else {
      double number = 0;
      if ((input.vt & VT_ARRAY) != 0 || !NumberOf(input, number)) {
        hr = DISP_E_TYPEMISMATCH;
      } else {
        out.bstrVal = SysAllocString(NumberText(input));
      }
    }
    if (SUCCEEDED(hr)) out.vt = VT_BSTR;
  } else if (type == VT_BOOL) {
    double number = 0;
    if (input.vt == VT_BSTR) {
      const std::u16string_view text = BstrView(input.bstrVal);
      // Three spellings of each word are known; other text must be a number, so "0" gives false,
      // "2" gives true and "tRUE" is a type mismatch.
      if (text == u"True" || text == u"true" || text == u"TRUE") {
        number = 1;
      } else if (text == u"False" || text == u"false" || text == u"FALSE") {
        number = 0;
      } else if (!NumberOf(input, number)) {
        hr = DISP_E_TYPEMISMATCH;
      }
    } else if ((input.vt & VT_ARRAY) != 0 || !NumberOf(input, number)) {
      hr = DISP_E_TYPEMISMATCH;
    }
    out.vt = VT_BOOL;
    out.boolVal = number != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (IsInteger(type) || type == VT_R8 || type == VT_R4) {
    double number = 0;
    if ((input.vt & VT_ARRAY) != 0 || !NumberOf(input, number)) {
      hr = DISP_E_TYPEMISMATCH;
    } else if (type == VT_R8) {
      out.vt = VT_R8;
      out.dblVal = number;
    } else if (type == VT_R4) {
      // Infinity and values beyond the float range are reported as overflow. A NaN compares false
      // here and is stored as a NaN.
      if (std::fabs(number) > std::numeric_limits<float>::max()) {
        hr = DISP_E_OVERFLOW;
      } else {
        out.vt = VT_R4;
        out.fltVal = static_cast<float>(number);
      }
    } else {
      hr = StoreInteger(out, type, number);
    }
  } else {
    // Targets without a branch of their own, such as VT_DATE, succeed only when the input already
    // has that type.
    hr = DISP_E_TYPEMISMATCH;
  }
  VariantClear(&input);
  if (FAILED(hr)) {
    VariantClear(&out);
    return hr;
  }
  VariantClear(destination);
  *destination = out;
  return S_OK;
}

// ---- Variant --------------------------------------------------------------------------------

namespace {

// A Variant of `type` holding `value` in `member`.
template <class T>
Variant Holding(VARTYPE type, T VARIANT::*member, T value) {
  // The member must be the one that belongs to `type`, since later reads choose the member by vt
  // alone. The value is stored as given, so callers add any reference first.
  Variant v;
  v.vt = type;
  v.*member = value;
  return v;
}

}  // namespace

Variant Variant::Int32(std::int32_t value) { return Holding(VT_I4, &VARIANT::lVal, value); }
Variant Variant::Int16(std::int16_t value) { return Holding(VT_I2, &VARIANT::iVal, value); }
Variant Variant::UInt8(std::uint8_t value) { return Holding(VT_UI1, &VARIANT::bVal, value); }
Variant Variant::UInt16(std::uint16_t value) { return Holding(VT_UI2, &VARIANT::uiVal, value); }
Variant Variant::UInt32(std::uint32_t value) { return Holding(VT_UI4, &VARIANT::ulVal, value); }
Variant Variant::Double(double value) { return Holding(VT_R8, &VARIANT::dblVal, value); }
Variant Variant::Bool(bool value) { return Holding<VARIANT_BOOL>(VT_BOOL, &VARIANT::boolVal, value ? VARIANT_TRUE : VARIANT_FALSE); }
Variant Variant::Text(std::u16string_view value) {
  Variant v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(value);
  return v;
}
// Adds a reference for the variant, so the caller keeps its own; VariantClear gives the added one
// back. Null is allowed and stays a typed null pointer.
Variant Variant::Dispatch(IDispatch* value) {
  if (value != nullptr) value->AddRef();
  return Holding(VT_DISPATCH, &VARIANT::pdispVal, value);
}
Variant Variant::Unknown(IUnknown* value) {
  if (value != nullptr) value->AddRef();
  return Holding(VT_UNKNOWN, &VARIANT::punkVal, value);
}
// Takes over the array itself without copying, unlike Text, so the caller must not destroy it
// afterwards. The type combines VT_ARRAY with the element type kept in the prefix; a null array
// gives a default Variant.
Variant Variant::Array(SAFEARRAY* value) {
  Variant v;
  if (value == nullptr) return v;
  VARTYPE type = VT_EMPTY;
  SafeArrayGetVartype(value, &type);
  v.vt = static_cast<VARTYPE>(VT_ARRAY | type);
  v.parray = value;
  return v;
}

}  // namespace Velmora::Com
