/*
 * Carries COM calls between processes over the D-Bus session bus. Objects handed out get a path
 * and a reference count per client in BusState, and incoming calls run on a worker pool through
 * Dispatch, which finds the object, enters its apartment and turns VARIANTs into GVariants and
 * back. On the client side RemoteObject stands for another process's object and translates Invoke,
 * QueryInterface and Advise into bus calls, while events return as signals. Static hooks connect
 * class and running-object activation to this layer. The closing functions write the registry keys
 * and D-Bus service files through which a class can be found and started.
 */
#include "platform/com/Bus.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Internal.h"
#include "platform/Folders.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/ThreadMessages.h"

namespace Velmora::Com::Bus {

using detail::Log;

namespace {

// Asks a proxy for itself: how the layer tells its own proxies from other objects.
struct IRemoteObject : IUnknown {
  using Base = IUnknown;
  // RemoteObject is the one class that lists this interface, so ObjectReference may cast whatever
  // answers it straight to RemoteObject. Another class that answered this IID would break that
  // cast.
  static constexpr IID kIid = MakeGuid("7C0B5D3E-2F61-4A8C-9E47-1D5B8A6C3F20");
};

// The wording is part of the protocol: HresultOfError in the calling process searches for "HRESULT
// 0x" and reads the digits back. E_FAIL with the text "no such member" gives "HRESULT 0x80004005:
// no such member"; without text the colon is left out as well.
std::string HresultMessage(HRESULT hr, const std::string& text) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "HRESULT 0x%08X", static_cast<unsigned>(hr));
  return text.empty() ? std::string(buffer) : std::string(buffer) + ": " + text;
}

// The HRESULT a D-Bus error stands for.
HRESULT HresultOfError(const GError* error, HRESULT unknownPeer) {
  // A failed call that left no error behind still has to come out as a failure.
  if (error == nullptr) return E_FAIL;
  // A timeout arises in this process and has no remote error name, so it is recognised before the
  // remote names are looked at.
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return RPC_E_TIMEOUT;
  if (g_dbus_error_is_remote_error(error)) {
    // The name is a fresh allocation that belongs to the caller, so it is copied into a string and
    // freed at once; null becomes an empty string, which matches none of the names below.
    gchar* name = g_dbus_error_get_remote_error(error);
    const std::string remote = name != nullptr ? name : "";
    g_free(name);
    if (remote == kErrorName) {
      const char* at = std::strstr(error->message, "HRESULT 0x");
      // Skipping 8 characters passes over "HRESULT " and lands on "0x"; base 16 accepts that
      // prefix and stops at the colon. "HRESULT 0x80004005: text" therefore gives back 0x80004005,
      // so the caller sees the server's own code.
      if (at != nullptr) return static_cast<HRESULT>(std::strtoul(at + 8, nullptr, 16));
      return E_FAIL;
    }
    // These names mean that nobody is behind the bus name or that its server could not be started.
    // The meaning depends on the question, so the caller supplies the code: REGDB_E_CLASSNOTREG
    // for a class, MK_E_UNAVAILABLE for a running object, RPC_E_DISCONNECTED for a proxy.
    if (remote == "org.freedesktop.DBus.Error.ServiceUnknown" || remote == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        remote == "org.freedesktop.DBus.Error.Spawn.ChildExited" || remote == "org.freedesktop.DBus.Error.Spawn.ExecFailed") {
      return unknownPeer;
    }
    // The process is still there but no longer serves the path, which to a proxy is the same as a
    // lost object.
    if (remote == "org.freedesktop.DBus.Error.UnknownObject") return RPC_E_DISCONNECTED;
    if (remote == "org.freedesktop.DBus.Error.UnknownMethod") return DISP_E_MEMBERNOTFOUND;
  }
  return E_FAIL;
}

std::string GuidText(REFIID iid) { return GuidToString(iid); }

// A null text counts as a malformed GUID, so callers have a single failure to handle.
bool ParseGuid(const char* text, GUID& out) { return text != nullptr && GuidFromString(text, out); }

// The running object table's entries this process serves to others: the latest registration of a
// class answers, in the apartment it was registered from. The bus name of a class's running object
// is owned under the registration's cookie with this bit (class objects own theirs under theirs).
constexpr const char* kRunningObjectsPath = "/com/velmora/Com/RunningObjects";
constexpr const char* kRunningObjectsInterface = "com.velmora.Com.RunningObjects";
constexpr DWORD kRunningObjectCookie = 0x80000000u;

// One registration in the running object table. It holds a strong reference until it is revoked;
// apartment is the single-threaded apartment it was registered from, 0 for none, and later decides
// where calls and the final release run.
struct RunningObject {
  CLSID clsid;
  ComPtr<IUnknown> object;
  std::uint32_t apartment = 0;
};
// The lock covers only the table. Registering and revoking let go of it before they claim or give
// up a bus name, because claiming waits for the bus to answer.
struct RunningObjectTable {
  std::mutex lock;
  std::map<DWORD, RunningObject> entries;
};
// Allocated once and not freed, so pool threads that are still answering calls while the process
// exits find the table intact.
RunningObjectTable& RunningObjects() {
  static auto* table = new RunningObjectTable();
  return *table;
}
// The map is ordered by cookie, so walking it backwards meets the highest cookie first. With
// cookies 3 and 7 for one class, 7 answers; once 7 is revoked, 3 does. The object is copied out
// under the lock, so a revocation right afterwards cannot take it away from the caller.
bool FindRunningObject(REFCLSID clsid, ComPtr<IUnknown>& object, std::uint32_t& apartment) {
  std::lock_guard<std::mutex> guard(RunningObjects().lock);
  for (auto it = RunningObjects().entries.rbegin(); it != RunningObjects().entries.rend(); ++it) {
    if (it->second.clsid == clsid) {
      object = it->second.object;
      apartment = it->second.apartment;
      return true;
    }
  }
  return false;
}
// "com.velmora.Com.Active.C<32 hex digits of the CLSID>".
std::string ActiveBusName(REFCLSID clsid) {
  // The prefix must equal the one ClsidBusName writes, since exactly its length is cut off.
  // "com.velmora.Com.Clsid.C" plus the digits becomes "com.velmora.Com.Active.C" plus the same
  // digits, and server and client both arrive at this name by themselves.
  const std::string classPrefix = "com.velmora.Com.Clsid.";
  return "com.velmora.Com.Active." + ClsidBusName(clsid).substr(classPrefix.size());
}

// How many event argument objects a client may leave untouched (VLM_COM_ARGUMENT_OBJECTS, 1024).
std::size_t ArgumentLimitSetting() {
  // The whole text has to be a number above zero: "250" gives 250, while "10x", "0" and an empty
  // value fall back to 1024.
  const char* given = std::getenv("VLM_COM_ARGUMENT_OBJECTS");
  if (given == nullptr || given[0] == 0) return 1024;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(given, &end, 10);
  return end != nullptr && *end == 0 && value > 0 ? static_cast<std::size_t>(value) : 1024;
}

// D-Bus does not allow a bus name element that is empty or begins with a digit. The other
// characters have already been replaced by the caller.
bool ValidBusElement(const std::string& element) {
  return !element.empty() && !(element[0] >= '0' && element[0] <= '9');
}

// One exported object, kept alive for as long as at least one peer has an entry in references.
// Counting per peer lets a vanished client's whole share be dropped in one step and keeps a client
// from giving back references that belong to another.
struct Export {
  ComPtr<IUnknown> object;  // the identity
  std::uint32_t apartment = 0;
  std::map<std::string, long> references;  // by peer
};

// A sink placed on a connection point on behalf of a client. Holding the point makes it possible
// to take the sink off even when the client has left the bus without a word; peer is compared
// before another caller may end it.
struct Advised {
  std::string peer;
  ComPtr<IConnectionPoint> point;
  DWORD cookie = 0;
};

// Exists in two copies: one in the proxy's map under the server's cookie, and one on the heap as
// the signal callback's data, which GDBus frees through the destroy function. DeliverSignal reads
// its own copy and so needs no lock of the proxy.
struct Subscription {
  guint id = 0;
  DWORD globalCookie = 0;  // the client's sink in the GIT (so an apartment sink is called on its thread)
  std::uint32_t apartment = 0;
  IID source{};
};

class BusState;
BusState& State();

}  // namespace

// ---- VARIANT <-> GVariant ----------------------------------------------------------------------

std::string SignatureOf(VARTYPE type) {
  // The array flag is peeled off and the element type asked for recursively: VT_ARRAY with VT_BSTR
  // gives "as", VT_ARRAY with VT_VARIANT gives "av". Elements without a type of their own also
  // travel as "av". The number of dimensions is not part of a VARTYPE, so it does not show here.
  if ((type & VT_ARRAY) != 0) {
    const std::string element = SignatureOf(static_cast<VARTYPE>(type & ~VT_ARRAY));
    return element.empty() ? "av" : "a" + element;
  }
  // The mask removes VT_BYREF and other flags, so an out parameter gets the signature of the value
  // it points to. The letters must match what ToGVariant builds, because introspection data and
  // array element types are taken from here.
  switch (type & VT_TYPEMASK) {
    // The empty signature means "no value"; callers test for it instead of writing it into a type
    // string.
    case VT_EMPTY: return "";
    // D-Bus has no signed byte, so VT_I1 is widened to 16 bits and comes back as VT_I2.
    case VT_I1: case VT_I2: return "n";
    case VT_UI1: return "y";
    case VT_UI2: return "q";
    case VT_I4: case VT_INT: case VT_ERROR: case VT_HRESULT: return "i";
    case VT_UI4: case VT_UINT: return "u";
    case VT_I8: return "x";
    case VT_UI8: return "t";
    // The bus knows one floating type. VT_R4 and VT_DATE travel as doubles and are read back as
    // VT_R8.
    case VT_R4: case VT_R8: case VT_DATE: return "d";
    case VT_BOOL: return "b";
    case VT_BSTR: return "s";
    case VT_DISPATCH: case VT_UNKNOWN: return "(so)";
    default: return "v";
  }
}

namespace {

GVariant* ObjectReference(IUnknown* object, const std::string& peer, std::uint32_t apartment);
HRESULT ObjectFromReference(const char* name, const char* path, Variant& out);

GVariant* ToGVariant(const VARIANT& input, const std::string& peer, std::uint32_t apartment);

// One element of an array as the bus carries it; null for what cannot cross.
GVariant* ElementToGVariant(SAFEARRAY* array, VARTYPE type, const std::int32_t* indices, const std::string& peer,
                            std::uint32_t apartment) {
  Variant item;
  if (type == VT_VARIANT) {
    // An array of VARIANTs yields a complete VARIANT, so the element is written over the whole
    // item; the other types are written into the value field only.
    if (FAILED(SafeArrayGetElement(array, indices, &item))) return nullptr;
  } else {
    VARIANT raw;
    VariantInit(&raw);
    // The type is set before the fetch so that the VariantClear below knows what it holds and
    // releases a string or an object the fetch may have put there.
    raw.vt = type;
    if (FAILED(SafeArrayGetElement(array, indices, &raw.llVal))) return nullptr;
    item = Variant(raw);
    VariantClear(&raw);
  }
  GVariant* converted = ToGVariant(item, peer, apartment);
  const std::string element = SignatureOf(type);
  // The surrounding builder is typed, and for "v" it accepts nothing but boxed values. A VT_I4
  // array adds plain integers to "ai", while a VARIANT holding 5 must be wrapped before it can
  // join "av".
  return converted != nullptr && (element == "v" || element.empty()) ? g_variant_new_variant(converted) : converted;
}

// An array along dimension `dim` (1 = the first), the indices of the dimensions before it given:
// its elements along the last dimension, else the arrays along the next one.
GVariant* DimensionToGVariant(SAFEARRAY* array, VARTYPE type, std::int32_t* indices, std::uint32_t dim, const std::string& peer,
                              std::uint32_t apartment) {
  const std::uint32_t dims = SafeArrayGetDim(array);
  // The bounds start as an empty range, so a dimension whose bounds cannot be read yields no
  // elements.
  std::int32_t low = 0, high = -1;
  SafeArrayGetLBound(array, dim, &low);
  SafeArrayGetUBound(array, dim, &high);
  const std::string element = SignatureOf(type);
  // One "a" is written for each dimension still to come. A two-dimensional VT_I4 array opens "aai"
  // at dim 1 and "ai" for each row at dim 2. Naming the type up front is also what lets an array
  // without elements be built at all.
  const std::string signature = std::string(dims - dim + 1, 'a') + (element.empty() ? std::string("v") : element);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE(signature.c_str()));
  for (std::int32_t i = low; i <= high; ++i) {
    // indices is shared by all levels of the recursion: each level sets its own slot and leaves
    // the outer ones as its caller set them.
    indices[dim - 1] = i;
    GVariant* converted = dim == dims ? ElementToGVariant(array, type, indices, peer, apartment)
                                      : DimensionToGVariant(array, type, indices, dim + 1, peer, apartment);
    if (converted == nullptr) {
      // One element that cannot cross fails the whole array, so the receiver does not get an array
      // with gaps; clearing the builder frees the elements gathered so far.
      g_variant_builder_clear(&builder);
      return nullptr;
    }
    g_variant_builder_add_value(&builder, converted);
  }
  return g_variant_builder_end(&builder);
}

// A value as the bus carries it (floating reference); null for what cannot cross (arrays of more
// than two dimensions, records), which the caller turns into DISP_E_TYPEMISMATCH. A one-dimensional
// array travels as a<type>, a two-dimensional one as an array of its rows, aa<type> (the outer
// array along the first dimension); lower bounds do not travel (they come back 0).
GVariant* ToGVariant(const VARIANT& input, const std::string& peer, std::uint32_t apartment) {
  // VariantCopyInd follows VT_BYREF, so the code below deals with plain values and the switch
  // needs no by-reference cases.
  Variant value;
  if (FAILED(VariantCopyInd(&value, &input))) return nullptr;
  if ((value.vt & VT_ARRAY) != 0) {
    SAFEARRAY* array = value.parray;
    // An array VARIANT without an array in it travels as an empty list instead of failing the
    // call.
    if (array == nullptr) return g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0);
    if (SafeArrayGetDim(array) < 1 || SafeArrayGetDim(array) > 2) return nullptr;
    VARTYPE type = VT_EMPTY;
    SafeArrayGetVartype(array, &type);
    std::int32_t indices[2] = {0, 0};
    return DimensionToGVariant(array, type, indices, 1, peer, apartment);
  }
  switch (value.vt) {
    case VT_EMPTY: case VT_NULL: return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);  // "nothing"
    case VT_I1: return g_variant_new_int16(value.cVal);
    case VT_I2: return g_variant_new_int16(value.iVal);
    case VT_UI1: return g_variant_new_byte(value.bVal);
    case VT_UI2: return g_variant_new_uint16(value.uiVal);
    case VT_I4: case VT_INT: case VT_ERROR: return g_variant_new_int32(value.lVal);
    case VT_UI4: case VT_UINT: return g_variant_new_uint32(value.ulVal);
    case VT_I8: return g_variant_new_int64(value.llVal);
    case VT_UI8: return g_variant_new_uint64(value.ullVal);
    case VT_R4: return g_variant_new_double(value.fltVal);
    case VT_R8: case VT_DATE: return g_variant_new_double(value.dblVal);
    case VT_BOOL: return g_variant_new_boolean(value.boolVal != VARIANT_FALSE);
    case VT_BSTR: return g_variant_new_string(Platform::ToUtf8(std::u16string(BstrView(value.bstrVal))).c_str());
    case VT_DISPATCH: case VT_UNKNOWN: return ObjectReference(value.punkVal, peer, apartment);
    default: return nullptr;
  }
}

// A typed value for a declared VARTYPE (signal arguments, typed replies).
GVariant* ToTypedGVariant(const VARIANT& input, VARTYPE declared, const std::string& peer, std::uint32_t apartment) {
  // Converts to the declared type first, so that the bytes match the signature the interface
  // advertises. A VT_I4 of 3 for a parameter declared VT_R8 goes out as the double 3.0. Null when
  // the conversion is impossible or the result cannot cross.
  const VARTYPE type = static_cast<VARTYPE>(declared & ~VT_BYREF);
  if (type == VT_VARIANT) {
    GVariant* inner = ToGVariant(input, peer, apartment);
    // A declared VARIANT keeps the type of its value, boxed as "v".
    return inner == nullptr ? nullptr : g_variant_new_variant(inner);
  }
  Variant converted;
  if (FAILED(VariantChangeType(&converted, &input, 0, type))) return nullptr;
  return ToGVariant(converted, peer, apartment);
}

HRESULT FromGVariant(GVariant* value, Variant& out);

// Set while the arguments of an incoming call are read: objects of other processes they name are
// checked for being there (replies and events name their sender's own objects).
thread_local bool t_checkReferences = false;
// Set while an event's arguments are made into a signal: the objects among them are argument
// objects of the receiving peer (bounded per peer, see BusState::ExportObject).
thread_local bool t_eventArguments = false;

// An argument of an incoming call as a VARIANT.
HRESULT FromIncoming(GVariant* value, Variant& out) {
  // The flag is per thread and FromGVariant recurses on this same thread, so references buried in
  // arrays and nested variants are checked too. It is cleared again whether or not the conversion
  // worked.
  t_checkReferences = true;
  const HRESULT hr = FromGVariant(value, out);
  t_checkReferences = false;
  return hr;
}

// The element type of an array of `signature` ("" when the bus type has none).
VARTYPE ElementTypeOf(const std::string& signature) {
  // The way back from SignatureOf, with VT_EMPTY for "not in the table". Several types share a
  // letter, so the first meaning wins: a VT_I1 array returns as VT_I2, and an array of VT_UNKNOWN
  // returns as VT_DISPATCH.
  static const std::map<std::string, VARTYPE> kElements{{"y", VT_UI1}, {"n", VT_I2}, {"q", VT_UI2}, {"i", VT_I4},
                                                        {"u", VT_UI4}, {"x", VT_I8}, {"t", VT_UI8}, {"d", VT_R8},
                                                        {"b", VT_BOOL}, {"s", VT_BSTR}, {"(so)", VT_DISPATCH}, {"v", VT_VARIANT}};
  const auto known = kElements.find(signature);
  return known == kElements.end() ? VARTYPE{VT_EMPTY} : known->second;
}

// a<type> as a one-dimensional SAFEARRAY, aa<type> whose rows are all as long as a two-dimensional
// one (rows along the first dimension); anything else DISP_E_TYPEMISMATCH.
HRESULT ArrayFromGVariant(GVariant* value, Variant& out) {
  const GVariantType* elementType = g_variant_type_element(g_variant_get_type(value));
  // The type string is not terminated where the element type ends, so its length has to be given
  // as well.
  const std::string signature(g_variant_type_peek_string(elementType), g_variant_type_get_string_length(elementType));
  // For "aai" the element signature is "ai", so these are rows of "i". For "aaai" it is "aai",
  // whose rest "ai" is missing from the table, and the array is refused as having too many
  // dimensions.
  const bool rows = signature.size() > 1 && signature[0] == 'a';
  const VARTYPE element = ElementTypeOf(rows ? signature.substr(1) : signature);
  if (element == VT_EMPTY) return DISP_E_TYPEMISMATCH;
  const gsize count = g_variant_n_children(value);
  gsize width = 1;
  if (rows && count > 0) {
    GVariant* first = g_variant_get_child_value(value, 0);
    // The first row sets the width; later rows are measured against it while they are filled in.
    width = g_variant_n_children(first);
    g_variant_unref(first);
  }
  if (rows && count == 0) width = 0;
  // Positions are passed as signed 32-bit indices, so a larger count could not be addressed.
  if (count > 0x7FFFFFFF || width > 0x7FFFFFFF) return DISP_E_TYPEMISMATCH;
  // The second number of each bound is the lower bound, which is 0 here whatever the sender's
  // array started at.
  const SAFEARRAYBOUND bounds[2] = {{static_cast<std::uint32_t>(count), 0}, {static_cast<std::uint32_t>(width), 0}};
  SAFEARRAY* array = SafeArrayCreate(element, rows ? 2 : 1, bounds);
  if (array == nullptr) return rows ? DISP_E_TYPEMISMATCH : E_OUTOFMEMORY;
  // Puts one bus value at `indices`.
  const auto put = [&](GVariant* child, const std::int32_t* indices) {
    Variant item;
    HRESULT hr = FromGVariant(child, item);
    // The address handed over depends on the element type: the whole VARIANT for VT_VARIANT,
    // otherwise the value field. That relies on FromGVariant producing just the type ElementTypeOf
    // named, for instance VT_UI2 for "q"; the two must be changed together.
    if (SUCCEEDED(hr)) hr = element == VT_VARIANT ? SafeArrayPutElement(array, indices, &item) : SafeArrayPutElement(array, indices, &item.llVal);
    return hr;
  };
  HRESULT hr = S_OK;
  for (gsize i = 0; i < count && SUCCEEDED(hr); ++i) {
    GVariant* child = g_variant_get_child_value(value, i);
    if (!rows) {
      const std::int32_t at[1] = {static_cast<std::int32_t>(i)};
      hr = put(child, at);
    } else if (g_variant_n_children(child) != width) {
      hr = DISP_E_TYPEMISMATCH;  // rows of different lengths make no two-dimensional array
    } else {
      for (gsize j = 0; j < width && SUCCEEDED(hr); ++j) {
        GVariant* item = g_variant_get_child_value(child, j);
        const std::int32_t at[2] = {static_cast<std::int32_t>(i), static_cast<std::int32_t>(j)};
        hr = put(item, at);
        g_variant_unref(item);
      }
    }
    g_variant_unref(child);
  }
  // The half-filled array has no owner yet, so it is destroyed here before the error is passed on.
  if (FAILED(hr)) {
    SafeArrayDestroy(array);
    return hr;
  }
  out = Variant::Array(array);
  return S_OK;
}

// A bus value as a VARIANT (self-describing: the GVariant's own type decides).
HRESULT FromGVariant(GVariant* value, Variant& out) {
  // The result starts empty, so whatever the caller's variable held before is gone even if the
  // conversion fails. A missing value reads as "nothing" and succeeds.
  out = Variant();
  if (value == nullptr) return S_OK;
  const GVariantType* type = g_variant_get_type(value);
  if (g_variant_type_equal(type, G_VARIANT_TYPE_VARIANT)) {
    // Boxes are opened until a plain value appears, so a variant within a variant arrives as its
    // innermost value.
    GVariant* inner = g_variant_get_variant(value);
    const HRESULT hr = FromGVariant(inner, out);
    g_variant_unref(inner);
    return hr;
  }
  // Nothing (VT_EMPTY) travels as an empty a{sv}; D-Bus has no empty structure.
  if (g_variant_type_equal(type, G_VARIANT_TYPE_UNIT) || g_variant_type_equal(type, G_VARIANT_TYPE("a{sv}"))) return S_OK;
  if (g_variant_type_equal(type, G_VARIANT_TYPE("(so)"))) {
    const char* name = nullptr;
    const char* path = nullptr;
    // Both strings point into the value and stay valid only while it lives; the proxy keeps
    // strings of its own.
    g_variant_get(value, "(&s&o)", &name, &path);
    return ObjectFromReference(name, path, out);
  }
  switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN: out = Variant::Bool(g_variant_get_boolean(value)); return S_OK;
    case G_VARIANT_CLASS_BYTE: out = Variant::UInt8(g_variant_get_byte(value)); return S_OK;
    case G_VARIANT_CLASS_INT16: out = Variant::Int16(g_variant_get_int16(value)); return S_OK;
    case G_VARIANT_CLASS_UINT16: out = Variant::UInt16(g_variant_get_uint16(value)); return S_OK;
    case G_VARIANT_CLASS_INT32: out = Variant::Int32(g_variant_get_int32(value)); return S_OK;
    case G_VARIANT_CLASS_UINT32: out = Variant::UInt32(g_variant_get_uint32(value)); return S_OK;
    case G_VARIANT_CLASS_INT64: out.vt = VT_I8; out.llVal = g_variant_get_int64(value); return S_OK;
    case G_VARIANT_CLASS_UINT64: out.vt = VT_UI8; out.ullVal = g_variant_get_uint64(value); return S_OK;
    case G_VARIANT_CLASS_DOUBLE: out = Variant::Double(g_variant_get_double(value)); return S_OK;
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE: {
      gsize length = 0;
      const char* text = g_variant_get_string(value, &length);
      out = Variant::Text(Platform::ToUtf16(std::string(text, length)));
      return S_OK;
    }
    case G_VARIANT_CLASS_ARRAY: return ArrayFromGVariant(value, out);
    default: return DISP_E_TYPEMISMATCH;
  }
}

// ---- the process's side of the bus -----------------------------------------------------------

class RemoteObject;

// The maps and the argument limit are guarded by m_lock. COM objects are gathered under the lock
// and let go after it, since a destructor may run foreign code or call back into this class; new
// methods have to keep to that.
class BusState {
 public:
  BusState() {
    std::string address;
    // The bus address set in the environment wins. Without one, the socket named "bus" in the
    // runtime folder is used, provided that the folder is an absolute path and the entry really is
    // a socket.
    if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given != nullptr && given[0] != 0) {
      address = given;
    } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
      const std::string socket = std::string(run) + "/bus";
      struct stat info {};
      if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) address = "unix:path=" + socket;
    }
    // With no bus to reach, the connection stays null, Available() is false and the activation
    // hooks do nothing, while COM inside the process goes on working.
    if (address.empty()) return;
    // A context of its own keeps bus callbacks off the application's main loop, which may be busy
    // or may not exist.
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    // Ready before any call can arrive (the connection's thread hands some calls to it at once).
    m_pool = g_thread_pool_new(&BusState::RunWork, this, 32, FALSE, nullptr);
    // The constructor waits on this promise, so m_connection has its final value before another
    // thread can see the object. Later reads of the pointer need no lock for that reason.
    std::promise<void> ready;
    m_thread = std::thread([this, address, &ready] {
      // GDBus delivers the calls and signals of a registration on the thread-default context in
      // force when it was made, so the context is pushed before anything is set up.
      g_main_context_push_thread_default(m_context);
      GError* error = nullptr;
      m_connection = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      if (m_connection == nullptr) {
        Log(3, std::string("no session bus: ") + (error != nullptr ? error->message : "?"), "Velmora::Com::Bus");
        g_clear_error(&error);
      } else {
        // A process the bus started to serve a class ends with the bus; any other keeps running.
        g_dbus_connection_set_exit_on_close(m_connection, ::getenv("DBUS_STARTER_ADDRESS") != nullptr);
        SetUp();
      }
      // The promise lives on the constructor's stack and may be gone right after this line, so the
      // thread must not touch it again.
      ready.set_value();
      if (m_connection != nullptr) g_main_loop_run(m_loop);
      g_main_context_pop_thread_default(m_context);
    });
    ready.get_future().wait();
    if (m_connection == nullptr) {
      // The loop was not entered, so the thread ends by itself and joining it is quick; the unused
      // pool goes with it.
      m_thread.join();
      g_thread_pool_free(m_pool, TRUE, FALSE);
      m_pool = nullptr;
      return;
    }
    m_thread.detach();  // the bus thread serves the process to its end
  }

  // A connection can close during the process's life, so the state is asked for each time and not
  // remembered.
  bool Available() const { return m_connection != nullptr && !g_dbus_connection_is_closed(m_connection); }
  GDBusConnection* Connection() const { return m_connection; }
  std::string UniqueName() const { return m_connection != nullptr ? g_dbus_connection_get_unique_name(m_connection) : ""; }

  // ---- exports ----
  // `argument`: handed out with an event (the peer did not ask for it), so counted among the
  // peer's untouched argument objects until the peer calls it.
  std::string ExportObject(IUnknown* object, const std::string& peer, std::uint32_t apartment, bool argument = false) {
    // COM promises one IUnknown pointer per object, so two interfaces of the same object end up at
    // the same path. The query runs object code and is therefore made before the lock is taken. A
    // null object or a failed query gives the empty path, which callers treat as "cannot be
    // served".
    ComPtr<IUnknown> identity;
    if (object == nullptr || FAILED(object->QueryInterface(IUnknown::kIid, identity.PutVoid()))) return "";
    std::vector<std::pair<ComPtr<IUnknown>, std::uint32_t>> dropped;
    std::string path;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      auto known = m_pathOf.find(identity.Get());
      std::string node;
      if (known != m_pathOf.end()) {
        node = known->second;
        // The same object handed to the same peer again adds one reference. If client A receives
        // o1 twice and client B once, A counts 2 and B counts 1, and the object stays until both
        // counts are used up.
        ++m_exports[node].references[peer];
      } else {
        // Numbers are not reused, so a path a client still remembers cannot end up at a later
        // object.
        node = "o" + std::to_string(++m_nextObject);
        Export& entry = m_exports[node];
        entry.object = identity;
        entry.apartment = apartment;
        entry.references[peer] = 1;
        // The key is a bare pointer. It stays meaningful because the export holds a reference, and
        // it must be erased together with the export, or a new object at the same address would be
        // taken for the old one.
        m_pathOf[identity.Get()] = node;
      }
      path = std::string(kObjectRoot) + "/" + node;
      if (argument) {
        Untouched(peer, node, true);
        dropped = DropOldestArguments(peer);
      } else {
        Untouched(peer, node, false);  // asked for: the peer knows of it
      }
    }
    for (auto& [object, apartment] : dropped) ReleaseInApartment(std::move(object), apartment);
    return path;
  }

  // A peer called an object: it is no longer an untouched argument object of that peer.
  void Touch(const std::string& peer, const std::string& path) {
    std::lock_guard<std::mutex> guard(m_lock);
    Untouched(peer, NodeOf(path), false);
  }

  // How many argument objects a peer may leave untouched before the oldest go.
  void SetArgumentLimit(std::size_t limit) {
    // A smaller limit takes hold at the next event argument exported for a peer; nothing is
    // dropped here.
    std::lock_guard<std::mutex> guard(m_lock);
    m_argumentLimit = limit;
  }

  ComPtr<IUnknown> FindExport(const std::string& path, std::uint32_t* apartment = nullptr) {
    // A path outside the object root gives an empty node name, which matches no export. The
    // pointer returned holds its own reference, so the object outlives a Release that arrives
    // during the call.
    const std::string node = NodeOf(path);
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_exports.find(node);
    if (found == m_exports.end()) return nullptr;
    if (apartment != nullptr) *apartment = found->second.apartment;
    return found->second.object;
  }

  // Changes one peer's count and ends the export when no peer has any left. With A at 1 and B at
  // 1, a release by A removes A's entry only; B's release then unexports the object. False when
  // the object is not exported or when the peer gives back a reference it does not have.
  bool AddReference(const std::string& path, const std::string& peer, long change) {
    ComPtr<IUnknown> dropped;
    std::uint32_t apartment = 0;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const auto found = m_exports.find(NodeOf(path));
      if (found == m_exports.end()) return false;
      auto& references = found->second.references;
      auto mine = references.find(peer);
      if (change < 0 && mine == references.end()) return false;
      if (mine == references.end()) mine = references.emplace(peer, 0).first;
      mine->second += change;
      if (mine->second <= 0) references.erase(mine);
      if (references.empty()) {
        apartment = found->second.apartment;
        dropped = Unexport(found);
      }
    }
    // Runs after the lock is free. If the object still has references there is nothing in dropped,
    // and the call returns at once.
    ReleaseInApartment(std::move(dropped), apartment);
    return true;
  }

  // An object of a single-threaded apartment goes on that apartment's thread (its destructor
  // meets its other calls there, never beside them).
  static void ReleaseInApartment(ComPtr<IUnknown> object, std::uint32_t apartment) {
    // Without an apartment, or when already on its thread, the reference simply ends with this
    // function's parameter.
    if (!object || apartment == 0 || apartment == Platform::CurrentThreadId()) return;
    // The reference sits in a shared holder, so copies of the posted call do not multiply it: the
    // Reset on the apartment's thread empties the holder no matter which copy is destroyed last.
    auto held = std::make_shared<ComPtr<IUnknown>>(std::move(object));
    // If the call cannot be posted to the thread, the object is released here so that it is not
    // kept for good.
    if (!Platform::PostThreadCall(apartment, [held] { held->Reset(); })) held->Reset();
  }

  std::size_t UntouchedCount(const std::string& peer) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_untouched.find(peer);
    return found == m_untouched.end() ? 0 : found->second.order.size();
  }

  std::size_t ExportCount() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_exports.size();
  }

  // A client left the bus: its references and sinks go.
  void PeerGone(const std::string& peer) {
    // Everything to be let go is first collected under the lock and worked off after it, because
    // Unadvise and the releases run code of the objects.
    std::vector<std::pair<ComPtr<IUnknown>, std::uint32_t>> dropped;
    std::vector<Advised> sinks;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (auto it = m_exports.begin(); it != m_exports.end();) {
        // The whole count goes, however many references the client had.
        it->second.references.erase(peer);
        if (it->second.references.empty()) {
          dropped.emplace_back(it->second.object, it->second.apartment);
          m_pathOf.erase(it->second.object.Get());
          // Lists of untouched arguments belonging to other peers may still name this node; they
          // must not outlive the export.
          for (auto& [other, untouched] : m_untouched) untouched.Remove(it->first);
          it = m_exports.erase(it);
        } else {
          ++it;
        }
      }
      m_untouched.erase(peer);
      for (auto it = m_advised.begin(); it != m_advised.end();) {
        if (it->second.peer == peer) {
          sinks.push_back(it->second);
          it = m_advised.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Advised& sink : sinks) sink.point->Unadvise(sink.cookie);
    if (!dropped.empty() || !sinks.empty()) {
      Log(4, "client " + peer + " left the bus: " + std::to_string(dropped.size()) + " objects and " +
                 std::to_string(sinks.size()) + " sinks released", "Velmora::Com::Bus");
    }
    sinks.clear();  // their points hold their objects
    for (auto& [object, apartment] : dropped) ReleaseInApartment(std::move(object), apartment);
  }

  void AddAdvised(DWORD cookie, Advised advised) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_advised[cookie] = std::move(advised);
  }
  // Finding and removing happen under one lock, so when a client's Unadvise meets the cleanup
  // after its departure, just one of them gets the entry and takes the sink off. A cookie of
  // another client is reported as not found.
  bool TakeAdvised(DWORD cookie, const std::string& peer, Advised& out) {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_advised.find(cookie);
    if (found == m_advised.end() || found->second.peer != peer) return false;
    out = found->second;
    m_advised.erase(found);
    return true;
  }

  // ---- class objects and names ----
  void OwnNames(DWORD cookie, const std::vector<std::string>& names) {
    std::vector<guint> ids;
    std::vector<std::shared_ptr<NameClaim>> claims;
    OnBusThread([&] {
      for (const std::string& name : names) {
        claims.push_back(std::make_shared<NameClaim>());
        // Each callback gets its own heap-held share of the claim, deleted by the function that
        // follows. The name can still be lost long after this method has returned, so the
        // callbacks must not depend on the local list.
        ids.push_back(g_bus_own_name_on_connection(m_connection, name.c_str(), G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                                   &BusState::NameAcquired, &BusState::NameLost,
                                                   new std::shared_ptr<NameClaim>(claims.back()),
                                                   [](gpointer data) { delete static_cast<std::shared_ptr<NameClaim>*>(data); }));
      }
    });
    // Owning is asynchronous: wait for the bus's answer (it always comes, or the connection closes,
    // which answers too) so a client may create at once. Never from the bus thread, which answers.
    if (!g_main_context_is_owner(m_context)) {
      // An answer is either "acquired" or "lost", so a name that belongs to another server ends
      // the wait too.
      for (const auto& claim : claims) claim->Wait();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_names[cookie] = ids;
  }
  void UnownNames(DWORD cookie) {
    std::vector<guint> ids;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      // The ids are taken out of the map first, which makes a second call with the same cookie do
      // nothing.
      const auto found = m_names.find(cookie);
      if (found == m_names.end()) return;
      ids = found->second;
      m_names.erase(found);
    }
    for (guint id : ids) g_bus_unown_name(id);
    // Releasing goes through the bus thread: make sure the bus has seen it before answering.
    Flush();
  }

  void Flush() {
    if (m_connection != nullptr) g_dbus_connection_flush_sync(m_connection, nullptr, nullptr);
    // A round trip to the bus orders us behind the bus's handling of what we sent.
    GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }

  // ---- work ----
  // A call for the pool: an invocation GDBus dispatched, or a message taken as it arrived.
  struct Work {
    // Exactly one of the two pointers is set, and RunWork uses message to tell which way the call
    // came in.
    GDBusMethodInvocation* invocation;
    GDBusMessage* message;
  };
  // Takes the invocation's reference (GDBus hands the method handler one, which the reply gives
  // back: a further one would keep every call and its arguments in memory for good).
  void Queue(GDBusMethodInvocation* invocation) {
    g_thread_pool_push(m_pool, new Work{invocation, nullptr}, nullptr);
  }
  void Queue(GDBusMessage* message) {
    // The filter gives up its own reference after queueing, so the pool needs one of its own;
    // RunWork releases it when the answer has been sent.
    g_object_ref(message);
    g_thread_pool_push(m_pool, new Work{nullptr, message}, nullptr);
  }
  // Answers a call taken as a message (unless it wants no answer).
  void Reply(GDBusMessage* call, GDBusMessage* reply) {
    // The reply is consumed in either case, whether it is sent or not, so callers do not release
    // it.
    if ((g_dbus_message_get_flags(call) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
      g_dbus_connection_send_message(m_connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    }
    g_object_unref(reply);
  }

  // Calls `member` of `interface` at `path` of `destination`; the reply (a tuple) and the sender
  // of the reply (the unique name behind a well-known one). As a COM call, it waits for the answer
  // without a time limit of its own (no wall-clock limit: a server may take as long as the suite's
  // clock makes it); a server that leaves the bus answers at once with the bus's error.
  HRESULT Call(const std::string& destination, const std::string& path, const char* interface, const char* member,
               GVariant* parameters, GVariant** reply, std::string* sender, HRESULT unknownPeer, int timeout = G_MAXINT) {
    // The caller's pointer is null unless the call succeeds, so a failure leaves nothing to
    // release.
    if (reply != nullptr) *reply = nullptr;
    if (m_connection == nullptr) {
      // The method takes over parameters in every case. Without a connection nobody would claim
      // the floating value, so it is claimed and freed here.
      if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
      return unknownPeer;
    }
    GDBusMessage* message = g_dbus_message_new_method_call(destination.c_str(), path.c_str(), interface, member);
    if (parameters != nullptr) g_dbus_message_set_body(message, parameters);
    GError* error = nullptr;
    // Blocks the calling thread until the answer is there. G_MAXINT is how GDBus is told to use no
    // timeout.
    GDBusMessage* answer = g_dbus_connection_send_message_with_reply_sync(m_connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE,
                                                                          timeout, nullptr, nullptr, &error);
    g_object_unref(message);
    if (answer == nullptr) {
      const HRESULT hr = HresultOfError(error, unknownPeer);
      g_clear_error(&error);
      return hr;
    }
    HRESULT hr = S_OK;
    // Receiving an answer does not mean success: an error sent by the server is a message like any
    // other and is turned into an HRESULT here.
    if (g_dbus_message_to_gerror(answer, &error)) {
      hr = HresultOfError(error, unknownPeer);
      g_clear_error(&error);
    } else {
      if (sender != nullptr) *sender = g_dbus_message_get_sender(answer) != nullptr ? g_dbus_message_get_sender(answer) : "";
      if (reply != nullptr) {
        GVariant* body = g_dbus_message_get_body(answer);
        *reply = body != nullptr ? g_variant_ref(body) : g_variant_new_tuple(nullptr, 0);
        // A real body is owned already, while the empty tuple made in its place is still floating.
        // Claiming it gives the caller the same duty in both cases: one unref.
        if (g_variant_is_floating(*reply)) g_variant_ref_sink(*reply);
      }
    }
    g_object_unref(answer);
    return hr;
  }

  // A call that needs no answer (a proxy's last Release).
  void Send(const std::string& destination, const std::string& path, const char* interface, const char* member) {
    if (m_connection == nullptr) return;
    GDBusMessage* message = g_dbus_message_new_method_call(destination.c_str(), path.c_str(), interface, member);
    // With this flag no answer is awaited and a failure goes unnoticed, so a destructor is not
    // held up by a server that is slow or gone.
    g_dbus_message_set_flags(message, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
    g_dbus_connection_send_message(m_connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(message);
  }

  // Signals and name events are delivered on the thread-default context of whoever subscribes:
  // subscriptions are made on the bus thread, whose loop runs.
  void OnBusThread(const std::function<void()>& work) {
    // On the bus thread itself the work has to run directly: waiting for the loop there would
    // block the very thread that runs it.
    if (g_main_context_is_owner(m_context)) {
      work();
      return;
    }
    struct Job {
      const std::function<void()>* work;
      std::promise<void> done;
    } job{&work, {}};
    // The job and everything the work refers to stay on the caller's stack. That holds because the
    // caller waits below until the loop has run it, and G_SOURCE_REMOVE makes it run just once.
    g_main_context_invoke(m_context, [](gpointer data) -> gboolean {
      auto* pending = static_cast<Job*>(data);
      (*pending->work)();
      pending->done.set_value();
      return G_SOURCE_REMOVE;
    }, &job);
    job.done.get_future().wait();
  }

  guint Subscribe(const std::string& sender, const std::string& interface, const std::string& path, GDBusSignalCallback callback,
                  gpointer data, GDestroyNotify free) {
    guint id = 0;
    OnBusThread([&] {
      // The null member subscribes to every signal of the interface, limited to one sender and one
      // object path; DeliverSignal sorts them by name. The data is freed by GDBus once the
      // subscription is gone.
      id = g_dbus_connection_signal_subscribe(m_connection, sender.c_str(), interface.c_str(), nullptr, path.c_str(), nullptr,
                                              G_DBUS_SIGNAL_FLAGS_NONE, callback, data, free);
    });
    return id;
  }
  void Unsubscribe(guint id) { g_dbus_connection_signal_unsubscribe(m_connection, id); }

  std::string Owner(const std::string& name) {
    if (m_connection == nullptr) return {};
    // Asking who owns a name must not start its server, hence the flag. An unowned name makes the
    // call fail, and the answer is then an empty string.
    GVariant* reply = g_dbus_connection_call_sync(m_connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetNameOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr);
    std::string owner;
    if (reply != nullptr) {
      const char* text = nullptr;
      g_variant_get(reply, "(&s)", &text);
      owner = text;
      g_variant_unref(reply);
    }
    return owner;
  }

 private:
  static std::string NodeOf(const std::string& path) {
    // Takes the last part of an object path: the root followed by "/o12" gives "o12", and a path
    // elsewhere gives the empty string.
    const std::string root = std::string(kObjectRoot) + "/";
    return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : std::string();
  }

  // Takes an export out of all three maps in one go; m_lock must be held. The order matters at the
  // end, since the iterator also supplies the node name for the untouched lists and is dead after
  // the erase.
  ComPtr<IUnknown> Unexport(std::map<std::string, Export>::iterator found) {
    ComPtr<IUnknown> object = found->second.object;
    m_pathOf.erase(object.Get());
    for (auto& [peer, untouched] : m_untouched) untouched.Remove(found->first);
    m_exports.erase(found);
    return object;  // released by the caller after the lock
  }

  // The argument objects a peer has not called, oldest first. Under m_lock.
  struct UntouchedObjects {
    // A list keeps the age order, and its iterators stay valid while other entries come and go.
    // The map beside it can therefore point at each node and remove it without a search.
    std::list<std::string> order;
    std::unordered_map<std::string, std::list<std::string>::iterator> where;
    bool warned = false;  // this burst of drops is logged
    // A node that is not in the list is ignored, so callers may remove without asking first. The
    // list entry goes first because its iterator is stored in the map entry.
    void Remove(const std::string& node) {
      const auto found = where.find(node);
      if (found == where.end()) return;
      order.erase(found->second);
      where.erase(found);
    }
  };
  // Puts `node` at the end of the peer's untouched objects, or takes it out of them.
  void Untouched(const std::string& peer, const std::string& node, bool add) {
    if (!add) {
      const auto found = m_untouched.find(peer);
      if (found == m_untouched.end()) return;
      found->second.Remove(node);
      // Falling below the limit ends a burst, so the next overflow is logged again. With a limit
      // of 1024 that happens when 1023 are left.
      if (found->second.order.size() < m_argumentLimit) found->second.warned = false;
      if (found->second.order.empty()) m_untouched.erase(found);
      return;
    }
    UntouchedObjects& untouched = m_untouched[peer];
    // Removing before inserting keeps a node in the list once and makes an object handed out again
    // the newest.
    untouched.Remove(node);
    untouched.where[node] = untouched.order.insert(untouched.order.end(), node);
  }
  // Beyond the limit the peer's oldest untouched argument objects go: the peer's references on
  // them are given back (as if it had released them). Under m_lock; the objects to release after.
  std::vector<std::pair<ComPtr<IUnknown>, std::uint32_t>> DropOldestArguments(const std::string& peer) {
    std::vector<std::pair<ComPtr<IUnknown>, std::uint32_t>> dropped;
    const auto found = m_untouched.find(peer);
    if (found == m_untouched.end()) return dropped;
    UntouchedObjects& untouched = found->second;
    std::size_t count = 0;
    while (untouched.order.size() > m_argumentLimit) {
      // The name is copied because Remove destroys the list entry it would otherwise refer to.
      const std::string node = untouched.order.front();
      untouched.Remove(node);
      ++count;
      const auto exported = m_exports.find(node);
      if (exported == m_exports.end()) continue;
      // All of the peer's references on the object go, even if it was given several. With a limit
      // of 2 and o1, o2, o3 untouched, o1 goes; if another peer also holds o1, it stays exported
      // for that one.
      exported->second.references.erase(peer);
      if (exported->second.references.empty()) {
        // The apartment has to be read before Unexport erases the entry it is stored in.
        const std::uint32_t apartment = exported->second.apartment;
        dropped.emplace_back(Unexport(exported), apartment);
      }
    }
    // One line per burst: a client that keeps ignoring event arguments would otherwise fill the
    // log with each further event.
    if (count > 0 && !untouched.warned) {
      untouched.warned = true;
      Log(3, "client " + peer + " leaves more than " + std::to_string(m_argumentLimit) +
                 " event argument objects untouched: the oldest are let go", "Velmora::Com::Bus");
    }
    return dropped;
  }

  void SetUp();
  static void RunWork(gpointer data, gpointer self);
  // The bus's answer to a claim of a name: owned, or not (refused, taken by another server, or the
  // connection gone).
  struct NameClaim {
    // The flag, not the notification, carries the answer, so a wait that begins after the bus has
    // answered returns at once, and a later second answer does no harm.
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    void Answer() {
      std::lock_guard<std::mutex> guard(lock);
      done = true;
      answered.notify_all();
    }
    void Wait() {
      std::unique_lock<std::mutex> guard(lock);
      answered.wait(guard, [this] { return done; });
    }
  };
  static void NameAcquired(GDBusConnection*, const gchar*, gpointer claim) { (*static_cast<std::shared_ptr<NameClaim>*>(claim))->Answer(); }
  static void NameLost(GDBusConnection*, const gchar* name, gpointer claim) {
    Log(3, std::string("bus name ") + name + " is not ours (another server has it or the bus refused it)", "Velmora::Com::Bus");
    (*static_cast<std::shared_ptr<NameClaim>*>(claim))->Answer();
  }

  GMainContext* m_context = nullptr;
  GMainLoop* m_loop = nullptr;
  GDBusConnection* m_connection = nullptr;
  GThreadPool* m_pool = nullptr;
  // Detached once the connection stands, so there is nothing to join at the end of the process.
  std::thread m_thread;
  std::mutex m_lock;
  std::map<std::string, Export> m_exports;  // by node name
  // Identity pointer to node name, the reverse of m_exports. The two maps are filled and emptied
  // together.
  std::map<IUnknown*, std::string> m_pathOf;
  std::map<DWORD, Advised> m_advised;
  // Name claims by registration cookie. Classes and running objects share this map, and the extra
  // high bit on the latter keeps equal cookies apart.
  std::map<DWORD, std::vector<guint>> m_names;
  unsigned long long m_nextObject = 0;
  std::map<std::string, UntouchedObjects> m_untouched;  // by peer
  std::size_t m_argumentLimit = ArgumentLimitSetting();
};

BusState& State() {
  static auto* state = new BusState();  // the bus thread serves to the process's end
  return *state;
}

// ---- proxies of other processes' objects ------------------------------------------------------

void DeliverSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters, gpointer data);

class RemoteObject final : public ComObject<RemoteObject, WithoutTypeInfo<IDispatch>, IRemoteObject> {
 public:
  RemoteObject(std::string peer, std::string path) : m_peer(std::move(peer)), m_path(std::move(path)) {}
  ~RemoteObject() override {
    // The cookies are copied first, because Unadvise takes the same lock and erases from the map
    // this loop reads.
    std::vector<DWORD> cookies;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      for (const auto& entry : m_subscriptions) cookies.push_back(entry.first);
    }
    for (DWORD cookie : cookies) Unadvise(cookie);
    // Sent last: the server finds sinks through the exported object, which may be gone once this
    // reference is returned.
    State().Send(m_peer, m_path, kObjectInterface, "Release");
  }

  const std::string& Peer() const { return m_peer; }
  const std::string& Path() const { return m_path; }

  HRESULT QueryOther(REFIID iid, void** out);
  HRESULT GetIDsOfNames(REFIID, OLECHAR** names, std::uint32_t count, LCID, DISPID* ids) override {
    return IdsOfNamesOn(nullptr, names, count, ids);
  }
  HRESULT Invoke(DISPID member, REFIID, LCID, std::uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 std::uint32_t* argumentError) override {
    return InvokeOn(nullptr, member, flags, params, result, argumentError);
  }
  // The calls of one face (null: the default face; a face proxy names its own).
  HRESULT IdsOfNamesOn(const IID* face, OLECHAR** names, std::uint32_t count, DISPID* ids) {
    if (names == nullptr || ids == nullptr || count == 0) return E_INVALIDARG;
    // The ids are unknown until an answer says otherwise, so they are defined on every failure
    // after this point.
    for (std::uint32_t i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    GVariant* reply = nullptr;
    const std::string name = Platform::ToUtf8(std::u16string(names[0] != nullptr ? names[0] : u""));
    const HRESULT hr = face == nullptr
        ? State().Call(m_peer, m_path, kDispatchInterface, "GetIDsOfNames", g_variant_new("(s)", name.c_str()), &reply, nullptr,
                       RPC_E_DISCONNECTED)
        : State().Call(m_peer, m_path, kDispatchInterface, "GetIDsOfNamesOn",
                       g_variant_new("(ss)", GuidText(*face).c_str(), name.c_str()), &reply, nullptr, RPC_E_DISCONNECTED);
    if (FAILED(hr)) return hr;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(i)"))) g_variant_get(reply, "(i)", &ids[0]);
    g_variant_unref(reply);
    // Only the first name crosses the bus. Further names would be parameter names, which stay
    // DISPID_UNKNOWN, so a request for several reports DISP_E_UNKNOWNNAME even when ids[0] was
    // found.
    return ids[0] == DISPID_UNKNOWN || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
  }
  HRESULT InvokeOn(const IID* face, DISPID member, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                   std::uint32_t* argumentError);

  // Asks the object whether it has the interface.
  HRESULT Has(REFIID iid) {
    GVariant* reply = nullptr;
    HRESULT hr = State().Call(m_peer, m_path, kObjectInterface, "QueryInterface", g_variant_new("(s)", GuidText(iid).c_str()),
                              &reply, nullptr, RPC_E_DISCONNECTED);
    if (FAILED(hr)) return hr;
    gboolean has = FALSE;
    // A reply of another shape leaves has false, and the interface counts as missing. The second
    // value, the bus interface name, is not needed here.
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(bs)"))) g_variant_get(reply, "(b&s)", &has, nullptr);
    g_variant_unref(reply);
    return has ? S_OK : E_NOINTERFACE;
  }

  // The object's events of `source` reach `sink` (kept in the GIT, so an apartment sink is called
  // on its own thread) for as long as this proxy lives or until Unadvise.
  HRESULT Advise(REFIID source, IUnknown* sink, DWORD* cookie) {
    // Sets up the local side before the server is asked, so a sink that does not fit costs no
    // call. On success the cookie is the server's, which is the one Unadvise has to send back.
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    *cookie = 0;
    ComPtr<IUnknown> face;
    HRESULT hr = sink->QueryInterface(source, face.PutVoid());
    // The sink does not implement the events' interface, for which connection points have an error
    // code of their own.
    if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
    if (FAILED(hr)) return hr;
    Subscription subscription;
    subscription.source = source;
    hr = RegisterInterfaceInGlobal(face.Get(), source, &subscription.globalCookie);
    if (FAILED(hr)) return hr;
    GVariant* reply = nullptr;
    hr = State().Call(m_peer, m_path, kObjectInterface, "Advise", g_variant_new("(s)", GuidText(source).c_str()), &reply, nullptr,
                      RPC_E_DISCONNECTED);
    if (FAILED(hr)) {
      // The server refused, so the sink must not stay registered in the global table, which would
      // keep it alive.
      RevokeInterfaceFromGlobal(subscription.globalCookie);
      return hr;
    }
    guint32 remote = 0;
    const char* interface = "";
    // The interface name points into the reply, which is why the reply is released only after
    // Subscribe has used it.
    g_variant_get(reply, "(u&s)", &remote, &interface);
    subscription.id = State().Subscribe(m_peer, interface, m_path, &DeliverSignal, new Subscription(subscription),
                                        [](gpointer data) { delete static_cast<Subscription*>(data); });
    g_variant_unref(reply);
    // Subscribing reaches the bus asynchronously: a round trip makes sure no event fired from now on is missed.
    State().Flush();
    std::lock_guard<std::mutex> guard(m_lock);
    m_subscriptions[remote] = subscription;
    *cookie = remote;
    return S_OK;
  }
  HRESULT Unadvise(DWORD cookie) {
    Subscription subscription;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const auto found = m_subscriptions.find(cookie);
      // An unknown cookie counts as already ended. Taking the entry out under the lock also means
      // that two threads with the same cookie do the work once.
      if (found == m_subscriptions.end()) return S_OK;
      subscription = found->second;
      m_subscriptions.erase(found);
    }
    // The local side is taken down before the server is told, so the sink is let go even when the
    // server no longer answers.
    State().Unsubscribe(subscription.id);
    RevokeInterfaceFromGlobal(subscription.globalCookie);
    const HRESULT hr = State().Call(m_peer, m_path, kObjectInterface, "Unadvise", g_variant_new("(u)", cookie), nullptr, nullptr,
                                    RPC_E_DISCONNECTED);
    return hr == RPC_E_DISCONNECTED ? S_OK : hr;  // a server that has gone holds no sink either
  }

 private:
  std::string m_peer;
  std::string m_path;
  std::mutex m_lock;
  std::map<DWORD, Subscription> m_subscriptions;
};

// Passes Advise and Unadvise on to the proxy, which keeps the subscriptions. A client may
// therefore release the connection point right after advising and still get events while the proxy
// lives.
class RemoteConnectionPoint final : public ComObject<RemoteConnectionPoint, IConnectionPoint> {
 public:
  RemoteConnectionPoint(RemoteObject* owner, const IID& source) : m_owner(owner), m_source(source) {}
  HRESULT GetConnectionInterface(IID* out) override {
    if (out == nullptr) return E_POINTER;
    *out = m_source;
    return S_OK;
  }
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** out) override {
    return m_owner->QueryInterface(IConnectionPointContainer::kIid, reinterpret_cast<void**>(out));
  }
  HRESULT Advise(IUnknown* sink, DWORD* cookie) override { return m_owner->Advise(m_source, sink, cookie); }
  HRESULT Unadvise(DWORD cookie) override { return m_owner->Unadvise(cookie); }
  HRESULT EnumConnections(IEnumConnections** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  ComPtr<RemoteObject> m_owner;
  IID m_source;
};

// Makes a connection point for whatever interface is asked for, without a call to the server. A
// source the object does not have is refused later, when Advise reaches the server.
class RemoteContainer final : public ComObject<RemoteContainer, IConnectionPointContainer> {
 public:
  explicit RemoteContainer(RemoteObject* owner) : m_owner(owner) {}
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    auto point = RemoteConnectionPoint::Make(m_owner.Get(), iid);
    if (!point) return E_OUTOFMEMORY;
    *out = point.Detach();
    return S_OK;
  }

 private:
  ComPtr<RemoteObject> m_owner;
};

// One face of a proxy's object (a dispinterface this process knows by its DISPID table): its calls
// go to that face (InvokeOn), never to the default one; everything else, identity included, is the
// object's proxy's.
class RemoteFace final : public ComObject<RemoteFace, WithoutTypeInfo<IDispatch>> {
 public:
  RemoteFace(RemoteObject* object, const IID& face) : m_object(object), m_face(face) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // Only the face's own IID is answered here. Asking for IUnknown or IDispatch leads back to the
    // object's proxy, so every face reports the same identity, and IDispatch means the default
    // face again.
    if (iid != m_face) return m_object->QueryInterface(iid, out);
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, OLECHAR** names, std::uint32_t count, LCID, DISPID* ids) override {
    return m_object->IdsOfNamesOn(&m_face, names, count, ids);
  }
  HRESULT Invoke(DISPID member, REFIID, LCID, std::uint16_t flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                 std::uint32_t* argumentError) override {
    return m_object->InvokeOn(&m_face, member, flags, params, result, argumentError);
  }

 private:
  ComPtr<RemoteObject> m_object;
  IID m_face;
};

HRESULT RemoteObject::QueryOther(REFIID iid, void** out) {
  if (iid == IConnectionPointContainer::kIid) {
    // The server is asked first, so the proxy does not claim event support that the real object
    // lacks.
    const HRESULT hr = Has(iid);
    if (FAILED(hr)) return hr;
    auto container = RemoteContainer::Make(this);
    if (!container) return E_OUTOFMEMORY;
    *out = static_cast<IConnectionPointContainer*>(container.Detach());
    return S_OK;
  }
  // Other interfaces of the object are reached through IDispatch (Has tells whether it has them):
  // a proxy has no vtable of a dual interface to hand out. For a dispinterface whose DISPID table
  // this process knows, an IDispatch bound to that face is the interface.
  const DispInterface* known = FindDispInterface(iid);
  if (known == nullptr || !known->dispatchOnly) return E_NOINTERFACE;
  const HRESULT hr = Has(iid);
  if (FAILED(hr)) return hr;
  auto face = RemoteFace::Make(this, iid);
  if (!face) return E_OUTOFMEMORY;
  *out = static_cast<IDispatch*>(face.Detach());
  return S_OK;
}

// Sends one Invoke and writes the answer back into the caller's VARIANTs. DISPPARAMS hold
// arguments last to first, while the bus carries them first to last. Names of arguments do not
// travel: for a property put, the server restores the named value from the flags.
HRESULT RemoteObject::InvokeOn(const IID* face, DISPID member, std::uint16_t flags, DISPPARAMS* params, VARIANT* result,
                               std::uint32_t* argumentError) {
  const std::uint32_t count = params == nullptr ? 0 : params->cArgs;
  if (count > 0 && params->rgvarg == nullptr) return E_INVALIDARG;
  GVariantBuilder args;
  GVariantBuilder outs;
  g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
  g_variant_builder_init(&outs, G_VARIANT_TYPE("au"));
  std::vector<std::uint32_t> outPositions;
  for (std::uint32_t i = 0; i < count; ++i) {
    // With three arguments, i = 0 reads rgvarg[2], the leftmost one.
    const VARIANT& arg = params->rgvarg[count - 1 - i];  // left to right
    Variant value;
    if ((arg.vt & VT_BYREF) != 0) {
      // By-reference arguments are sent with their current value, and their positions go along in
      // a separate list so the server knows which ones to return. A null reference is sent as an
      // empty value.
      outPositions.push_back(i);
      g_variant_builder_add(&outs, "u", i);
      if (arg.byref != nullptr) VariantCopyInd(&value, &arg);
    } else {
      VariantCopy(&value, &arg);
    }
    GVariant* converted = ToGVariant(value, m_peer, detail::CurrentStaThread());
    if (converted == nullptr) {
      g_variant_builder_clear(&args);
      g_variant_builder_clear(&outs);
      // COM counts the faulty argument by its place in rgvarg, so the left-to-right position is
      // turned round again.
      if (argumentError != nullptr) *argumentError = count - 1 - i;
      return DISP_E_TYPEMISMATCH;
    }
    g_variant_builder_add(&args, "v", converted);
  }
  GVariant* reply = nullptr;
  // Building the message consumes both builders, so they need no clearing from here on. The two
  // members differ only in the IID that comes first when a face is named.
  const HRESULT hr =
      face == nullptr
          ? State().Call(m_peer, m_path, kDispatchInterface, "Invoke", g_variant_new("(iqavau)", member, flags, &args, &outs), &reply,
                         nullptr, RPC_E_DISCONNECTED)
          : State().Call(m_peer, m_path, kDispatchInterface, "InvokeOn",
                         g_variant_new("(siqavau)", GuidText(*face).c_str(), member, flags, &args, &outs), &reply, nullptr,
                         RPC_E_DISCONNECTED);
  if (FAILED(hr)) return hr;
  // The shape is checked before values are taken out; a peer that answers with something else is
  // treated as not being there.
  if (!g_variant_is_of_type(reply, G_VARIANT_TYPE("(vav)"))) {
    g_variant_unref(reply);
    return RPC_E_DISCONNECTED;
  }
  GVariant* returned = g_variant_get_child_value(reply, 0);
  GVariant* outValues = g_variant_get_child_value(reply, 1);
  HRESULT status = S_OK;
  if (result != nullptr) {
    Variant value;
    status = FromGVariant(returned, value);
    VariantClear(result);
    *result = value.Detach();
  }
  // Out values come back in the order of outPositions. With three arguments and position 2, the
  // value is written through rgvarg[0]. The first value that cannot be read or stored ends the
  // loop and becomes the result of the call.
  for (gsize i = 0; i < outPositions.size() && i < g_variant_n_children(outValues) && SUCCEEDED(status); ++i) {
    GVariant* item = g_variant_get_child_value(outValues, i);
    Variant value;
    status = FromGVariant(item, value);
    g_variant_unref(item);
    if (SUCCEEDED(status)) status = WriteByReference(params->rgvarg[count - 1 - outPositions[i]], value);
  }
  g_variant_unref(returned);
  g_variant_unref(outValues);
  g_variant_unref(reply);
  return status;
}

// A signal of an advised source interface reaches the client's sink by DISPID.
void DeliverSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* parameters, gpointer data) {
  const auto* subscription = static_cast<const Subscription*>(data);
  const DispInterface* description = FindDispInterface(subscription->source);
  if (description == nullptr) return;
  DISPID id = DISPID_UNKNOWN;
  for (const DispMember& candidate : description->members) {
    if (candidate.name == member) id = candidate.id;
  }
  if (id == DISPID_UNKNOWN) return;
  auto args = std::make_shared<std::vector<Variant>>();
  const gsize count = g_variant_n_children(parameters);
  for (gsize i = 0; i < count; ++i) {
    GVariant* child = g_variant_get_child_value(parameters, i);
    Variant value;
    const HRESULT hr = FromGVariant(child, value);
    g_variant_unref(child);
    if (FAILED(hr)) return;
    args->push_back(std::move(value));
  }
  // The sink runs on the thread its apartment gives (the GIT decides); the bus thread is never
  // held up by a slow sink for long, and events keep their order.
  const DWORD cookie = subscription->globalCookie;
  ComPtr<IDispatch> sink;
  // The lookup fails once Unadvise has revoked the cookie, so a signal that was already queued at
  // that moment is dropped and does not reach a sink that has been taken off.
  if (FAILED(GetInterfaceFromGlobal(cookie, IDispatch::kIid, sink.PutVoid()))) return;
  InvokeDispatch(sink.Get(), id, DISPATCH_METHOD, *args);
}

// ---- what crosses as VT_DISPATCH --------------------------------------------------------------

GVariant* ObjectReference(IUnknown* object, const std::string& peer, std::uint32_t apartment) {
  // An object path cannot be empty, so a null object is written as an empty name with the path
  // "/". ObjectFromReference looks at the name and gives back a null VT_DISPATCH.
  if (object == nullptr) return g_variant_new("(so)", "", "/");
  ComPtr<IUnknown> remote;
  if (SUCCEEDED(object->QueryInterface(IRemoteObject::kIid, remote.PutVoid()))) {
    // A proxy travels as the object it stands for; the receiver asks its server for a reference.
    auto* proxy = static_cast<RemoteObject*>(static_cast<IRemoteObject*>(remote.Get()));
    State().Call(proxy->Peer(), proxy->Path(), kObjectInterface, "AddRef", nullptr, nullptr, nullptr, RPC_E_DISCONNECTED);
    return g_variant_new("(so)", proxy->Peer().c_str(), proxy->Path().c_str());
  }
  if (!State().Available()) return nullptr;
  // The thread's flag tells whether the object leaves as an event argument, in which case it
  // counts towards the peer's limit of untouched objects.
  const std::string path = State().ExportObject(object, peer, apartment, t_eventArguments);
  if (path.empty()) return nullptr;
  return g_variant_new("(so)", State().UniqueName().c_str(), path.c_str());
}

// Whether an object of another process named in an incoming call is there: its process answers
// IDispatch at that path (any answer of the layer's own but "no such object" counts, an unknown
// name is a fine answer too). A name nobody owns, a unique name not on the bus, or a path its
// process does not serve are refused where they arrive, never made into a proxy of nothing. Never
// starts a server.
bool RemoteObjectExists(const char* name, const char* path) {
  if (!State().Available()) return false;
  GError* error = nullptr;
  // The empty name is a harmless question: a live object answers it with an id or with "unknown
  // name", and either proves that it is there.
  GVariant* reply = g_dbus_connection_call_sync(State().Connection(), name, path, kDispatchInterface, "GetIDsOfNames",
                                                g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, G_MAXINT,
                                                nullptr, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return true;
  }
  bool exists = false;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    // The error has to be one of this layer's own and not the "no such object" code.
    // DISP_E_UNKNOWNNAME under kErrorName counts as present; RPC_E_DISCONNECTED does not, nor does
    // an error the bus itself produced, because its name differs.
    exists = remote != nullptr && std::strcmp(remote, kErrorName) == 0 && HresultOfError(error, E_FAIL) != RPC_E_DISCONNECTED;
    g_free(remote);
  }
  g_clear_error(&error);
  return exists;
}

HRESULT ObjectFromReference(const char* name, const char* path, Variant& out) {
  out = Variant();
  // The type is set before anything is looked up, so an empty name yields a typed null object and
  // not an empty VARIANT.
  out.vt = VT_DISPATCH;
  out.pdispVal = nullptr;
  if (name == nullptr || name[0] == 0) return S_OK;
  // Name and path come from another process. GDBus requires well-formed ones, so they are checked
  // before they are used in a call or kept in a proxy.
  if (!g_dbus_is_name(name) || !g_variant_is_object_path(path)) return DISP_E_TYPEMISMATCH;
  // A reference to an object this process exports is resolved to the object itself, so no call
  // goes out over the bus and back. A path that is no longer exported, or an object without
  // IDispatch, is refused.
  if (State().Available() && State().UniqueName() == name) {
    // One of ours coming back: the original object, and the reference handed out is returned.
    ComPtr<IUnknown> object = State().FindExport(path);
    if (!object) return DISP_E_TYPEMISMATCH;
    ComPtr<IDispatch> dispatch;
    const HRESULT hr = object.As(dispatch);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    out.pdispVal = dispatch.Detach();
    return S_OK;
  }
  // The check costs a round trip and is made for arguments of incoming calls only.
  if (t_checkReferences && !RemoteObjectExists(name, path)) return RPC_E_DISCONNECTED;
  auto proxy = RemoteObject::Make(name, path);
  if (!proxy) return E_OUTOFMEMORY;
  out.pdispVal = static_cast<IDispatch*>(proxy.Detach());
  return S_OK;
}

// ---- the server side: calls arriving ----------------------------------------------------------

// An advised client's sink: each event becomes a signal to that client.
class SignalSink final : public ComObject<SignalSink, WithoutTypeInfo<IDispatch>> {
 public:
  SignalSink(std::string peer, std::string path, const DispInterface* description, const IID& source)
      : m_peer(std::move(peer)), m_path(std::move(path)), m_description(description), m_source(source) {}
  HRESULT QueryOther(REFIID iid, void** out) {
    // Connection points ask a sink for their source interface. The sink answers that IID with its
    // IDispatch, through which the events are then delivered.
    if (iid != m_source) return E_NOINTERFACE;
    *out = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, std::uint32_t, LCID, DISPID*) override { return E_NOTIMPL; }
  // Turns one event into a signal addressed to the advised client. The signal is sent without
  // waiting, so a slow client does not hold up the object that fires it, and the result stays
  // empty.
  HRESULT Invoke(DISPID member, REFIID, LCID, std::uint16_t, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, std::uint32_t*) override {
    if (result != nullptr) VariantInit(result);
    const DispMember* described = m_description->Find(member, DISPATCH_METHOD);
    if (described == nullptr) return S_OK;  // an event the interface does not know: nobody listens
    const std::uint32_t count = params == nullptr ? 0 : params->cArgs;
    // The signal's signature is fixed by the interface table, so an event with another number of
    // arguments cannot be sent.
    if (count != described->params.size()) return DISP_E_BADPARAMCOUNT;
    GVariantBuilder body;
    g_variant_builder_init(&body, G_VARIANT_TYPE_TUPLE);
    for (std::uint32_t i = 0; i < count; ++i) {
      // The flag is raised just around the conversion, because ordinary results converted on this
      // thread later must not count as event arguments.
      t_eventArguments = true;
      GVariant* value = ToTypedGVariant(params->rgvarg[count - 1 - i], described->params[i].type, m_peer, 0);
      t_eventArguments = false;
      if (value == nullptr) {
        g_variant_builder_clear(&body);
        return DISP_E_TYPEMISMATCH;
      }
      g_variant_builder_add_value(&body, value);
    }
    GError* error = nullptr;
    const std::string interface = BusInterfaceName(*m_description);
    if (!g_dbus_connection_emit_signal(State().Connection(), m_peer.c_str(), m_path.c_str(), interface.c_str(),
                                       described->name.c_str(), g_variant_builder_end(&body), &error)) {
      g_clear_error(&error);
      return RPC_E_DISCONNECTED;
    }
    return S_OK;
  }

 private:
  std::string m_peer;
  std::string m_path;
  const DispInterface* m_description;
  IID m_source;
};

// A call as Dispatch sees it, whichever way it arrived: through the filter, through GDBus or from
// a test entry point.
struct Incoming {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  GVariant* parameters = nullptr;  // borrowed
};

// The result of a call before it becomes a message. On failure reply is null and text explains the
// code; on success reply is set, except from InvokeOn, which returns its values through its
// parameters.
struct Outcome {
  HRESULT hr = S_OK;
  std::string text;
  GVariant* reply = nullptr;  // a tuple (floating or owned)
  static Outcome Fail(HRESULT hr, std::string text = "") { return Outcome{hr, std::move(text), nullptr}; }
};

// The interfaces (their tables) an exported object answers.
std::vector<const DispInterface*> InterfacesOf(IUnknown* object) {
  std::vector<const DispInterface*> found;
  // Each known interface is tried with QueryInterface, as COM has no way to list what an object
  // supports. An interface without a table stays invisible to introspection.
  for (const DispInterface* description : detail::AllDispInterfaces()) {
    ComPtr<IUnknown> face;
    if (SUCCEEDED(object->QueryInterface(description->iid, face.PutVoid()))) found.push_back(description);
  }
  return found;
}

// `face` names the dual interface whose IDispatch takes the call (an object with two dual interfaces
// answers each one's DISPIDs on that face); IDispatch's IID: the object's default face.
Outcome InvokeOn(IUnknown* object, REFIID face, std::uint32_t apartment, const std::string& sender, DISPID id, std::uint16_t flags,
                 std::vector<Variant>& args, const std::vector<std::uint32_t>& outPositions, GVariant** outs, Variant& result) {
  ComPtr<IDispatch> dispatch;
  // A dual interface begins with IDispatch, so the face's pointer is its IDispatch.
  if (FAILED(object->QueryInterface(face, dispatch.PutVoid()))) return Outcome::Fail(E_NOINTERFACE);
  // Out arguments become references to holders of their own.
  std::vector<Variant> holders(args.size());
  std::vector<VARIANT> call(args.size());
  // These are flat copies that share strings and objects with args. They are plain VARIANTs and
  // are not cleared, so args stays the single owner and has to outlive the call.
  for (std::size_t i = 0; i < args.size(); ++i) call[i] = args[i];
  for (std::uint32_t position : outPositions) {
    // The positions come from the client and index a vector, so each is checked first.
    if (position >= args.size()) return Outcome::Fail(DISP_E_BADPARAMCOUNT, "out position beyond the arguments");
    holders[position] = args[position];
    // With three arguments and out position 1, the object receives a reference to holders[1],
    // which starts with the value sent and holds the object's answer afterwards.
    call[position].vt = VT_BYREF | VT_VARIANT;
    call[position].pvarVal = &holders[position];
  }
  std::vector<VARIANT> reversed(call.rbegin(), call.rend());
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<std::uint32_t>(reversed.size()), 0};
  if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
    // COM expects the new value of a property put to be named DISPID_PROPERTYPUT. Named arguments
    // come first in rgvarg, and after the reversal that is the last argument sent, which is the
    // value.
    params.rgdispidNamedArgs = &putId;
    params.cNamedArgs = 1;
  }
  std::uint32_t argumentError = 0;
  // The lambda works on this function's locals by reference, so it has to be finished when the
  // call returns; its HRESULT is the member's own answer.
  const HRESULT hr = detail::CallInApartment(apartment, [&] {
    return dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, &result, nullptr, &argumentError);
  });
  if (FAILED(hr)) return Outcome::Fail(hr);
  // Callers that read or write a property pass null, as properties have no out arguments.
  // Otherwise the values are boxed in the order of outPositions, which the client relies on when
  // it writes them back.
  if (outs != nullptr) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
    for (std::uint32_t position : outPositions) {
      GVariant* value = ToGVariant(holders[position], sender, apartment);
      if (value == nullptr) {
        g_variant_builder_clear(&builder);
        return Outcome::Fail(DISP_E_TYPEMISMATCH, "an out value cannot cross the bus");
      }
      g_variant_builder_add(&builder, "v", value);
    }
    *outs = g_variant_builder_end(&builder);
  }
  return Outcome{hr, "", nullptr};
}

// A property whose get or put takes arguments beyond the value: D-Bus properties carry none, so
// it is a method of its interface, get_<Name> or put_<Name>.
bool ParameterisedProperty(const DispMember& member) {
  // A get takes no arguments in the plain case, while a put always has the value itself. A get
  // with one parameter and a put with two are therefore both indexed properties.
  if (member.kind == DISPATCH_PROPERTYGET) return !member.params.empty();
  if (member.kind == DISPATCH_PROPERTYPUT || member.kind == DISPATCH_PROPERTYPUTREF) return member.params.size() > 1;
  return false;
}
std::string AccessorName(const DispMember& member) {
  // An indexed property Item becomes get_Item and put_Item; a put by reference shares the put_
  // form.
  return (member.kind == DISPATCH_PROPERTYGET ? "get_" : "put_") + member.name;
}

// Compares against freshly built names, so it accepts exactly what BusInterfaceName produces. Null
// when no table matches.
const DispInterface* InterfaceByBusName(const std::string& name) {
  for (const DispInterface* description : detail::AllDispInterfaces()) {
    if (BusInterfaceName(*description) == name) return description;
  }
  return nullptr;
}

// Decides by path first: the two fixed paths serve activation, and all others must name an
// exported object. For an object the interface then picks among reference handling, calls by
// DISPID, D-Bus properties and members called by name.
Outcome Dispatch(const Incoming& call) {
  BusState& state = State();
  GVariant* parameters = call.parameters;
  // Each branch checks the shape of the body with this before it takes values out, since
  // g_variant_get must be given a format that fits the value.
  auto is = [&](const char* type) { return parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE(type)); };

  if (call.path == kClassObjectPath) {
    if (call.interface != kClassInterface || call.member != "CreateInstance" || !is("(ss)")) {
      return Outcome::Fail(DISP_E_MEMBERNOTFOUND, "no such member");
    }
    const char* clsidText = nullptr;
    const char* iidText = nullptr;
    g_variant_get(parameters, "(&s&s)", &clsidText, &iidText);
    CLSID clsid{};
    IID iid{};
    if (!ParseGuid(clsidText, clsid) || !ParseGuid(iidText, iid)) return Outcome::Fail(E_INVALIDARG, "not a GUID");
    ComPtr<IClassFactory> factory;
    std::uint32_t apartment = 0;
    HRESULT hr = detail::FindLocalClassObject(clsid, CLSCTX_LOCAL_SERVER, IClassFactory::kIid, factory.PutVoid(), &apartment);
    if (FAILED(hr)) return Outcome::Fail(hr, "class not served here");
    // A class registered from a single-threaded apartment makes its objects there, and they are
    // called there (through its message loop).
    ComPtr<IUnknown> object;
    // The factory's apartment also becomes the object's, so it is passed on to the export and
    // later calls go to the same thread.
    hr = detail::CallInApartment(apartment, [&] { return factory->CreateInstance(nullptr, iid, object.PutVoid()); });
    if (FAILED(hr)) return Outcome::Fail(hr);
    const std::string path = state.ExportObject(object.Get(), call.sender, apartment);
    return Outcome{S_OK, "", g_variant_new("(o)", path.c_str())};
  }

  if (call.path == kRunningObjectsPath) {
    if (call.interface != kRunningObjectsInterface || call.member != "GetObject" || !is("(s)")) {
      return Outcome::Fail(DISP_E_MEMBERNOTFOUND, "no such member");
    }
    const char* clsidText = nullptr;
    g_variant_get(parameters, "(&s)", &clsidText);
    CLSID clsid{};
    if (!ParseGuid(clsidText, clsid)) return Outcome::Fail(E_INVALIDARG, "not a GUID");
    ComPtr<IUnknown> active;
    std::uint32_t activeApartment = 0;
    if (!FindRunningObject(clsid, active, activeApartment)) return Outcome::Fail(MK_E_UNAVAILABLE, "no such running object");
    const std::string path = state.ExportObject(active.Get(), call.sender, activeApartment);
    if (path.empty()) return Outcome::Fail(E_UNEXPECTED, "the object cannot be served");
    return Outcome{S_OK, "", g_variant_new("(o)", path.c_str())};
  }

  std::uint32_t apartment = 0;
  // This reference keeps the object alive during the call, even if another client call gives back
  // the last exported reference meanwhile.
  ComPtr<IUnknown> object = state.FindExport(call.path, &apartment);
  if (!object) return Outcome::Fail(RPC_E_DISCONNECTED, "no such object");
  // Any call shows that the client knows the object, so it is no longer dropped as an untouched
  // event argument.
  state.Touch(call.sender, call.path);

  if (call.interface == kObjectInterface) {
    if (call.member == "QueryInterface" && is("(s)")) {
      const char* text = nullptr;
      g_variant_get(parameters, "(&s)", &text);
      IID iid{};
      if (!ParseGuid(text, iid)) return Outcome::Fail(E_INVALIDARG, "not a GUID");
      ComPtr<IUnknown> face;
      const bool has = SUCCEEDED(object->QueryInterface(iid, face.PutVoid()));
      const DispInterface* description = FindDispInterface(iid);
      // The bus name is filled in only when the object has the interface and its table is known;
      // otherwise the string is empty and the flag alone answers.
      const std::string name = has && description != nullptr ? BusInterfaceName(*description) : "";
      return Outcome{S_OK, "", g_variant_new("(bs)", has, name.c_str())};
    }
    if (call.member == "AddRef" && is("()")) {
      state.AddReference(call.path, call.sender, 1);
      return Outcome{S_OK, "", g_variant_new_tuple(nullptr, 0)};
    }
    if (call.member == "Release" && is("()")) {
      // The local reference goes first. If it were still held, the object would end when this
      // function returns, on a pool thread, instead of being released in its own apartment by
      // AddReference.
      object.Reset();
      if (!state.AddReference(call.path, call.sender, -1)) return Outcome::Fail(E_UNEXPECTED, "no reference of this client");
      return Outcome{S_OK, "", g_variant_new_tuple(nullptr, 0)};
    }
    if (call.member == "Advise" && is("(s)")) {
      const char* text = nullptr;
      g_variant_get(parameters, "(&s)", &text);
      IID source{};
      if (!ParseGuid(text, source)) return Outcome::Fail(E_INVALIDARG, "not a GUID");
      const DispInterface* description = FindDispInterface(source);
      // Events travel as named signals, so a source interface without a table has no names to send
      // and is refused before the object is asked.
      if (description == nullptr) return Outcome::Fail(CONNECT_E_CANNOTCONNECT, "unknown source interface");
      ComPtr<IConnectionPointContainer> container;
      HRESULT hr = object->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
      if (FAILED(hr)) return Outcome::Fail(hr);
      ComPtr<IConnectionPoint> point;
      hr = container->FindConnectionPoint(source, point.Put());
      if (FAILED(hr)) return Outcome::Fail(hr);
      auto sink = SignalSink::Make(call.sender, call.path, description, source);
      DWORD cookie = 0;
      hr = point->Advise(static_cast<IDispatch*>(sink.Get()), &cookie);
      if (FAILED(hr)) return Outcome::Fail(hr);
      // Remembered with the client's name, so that both its Unadvise and its disappearance from
      // the bus can find the sink.
      state.AddAdvised(cookie, Advised{call.sender, point, cookie});
      // The interface name goes back with the cookie because the client subscribes to the signals
      // under it.
      return Outcome{S_OK, "", g_variant_new("(us)", cookie, BusInterfaceName(*description).c_str())};
    }
    if (call.member == "Unadvise" && is("(u)")) {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      Advised advised;
      // An unknown cookie, or one of another client, is answered as done, in line with what the
      // proxy does for a cookie it no longer has.
      if (!state.TakeAdvised(cookie, call.sender, advised)) return Outcome{S_OK, "", g_variant_new_tuple(nullptr, 0)};
      const HRESULT hr = advised.point->Unadvise(cookie);
      if (FAILED(hr)) return Outcome::Fail(hr);
      return Outcome{S_OK, "", g_variant_new_tuple(nullptr, 0)};
    }
    return Outcome::Fail(DISP_E_MEMBERNOTFOUND, "no such member");
  }

  if (call.interface == kDispatchInterface) {
    // GetIDsOfNames and Invoke speak to the object's default face, GetIDsOfNamesOn and InvokeOn to
    // the face named by its IID first: a DISPID never reaches another face's member.
    const bool named = call.member == "GetIDsOfNamesOn" || call.member == "InvokeOn";
    GVariant* body = parameters;
    IID faceIid = IDispatch::kIid;
    // Owns the shortened argument tuple until the branch is left; body merely points at it. For
    // the default face it stays null and nothing is freed.
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> rest(nullptr, &g_variant_unref);
    if (named) {
      if (!is(call.member == "InvokeOn" ? "(siqavau)" : "(ss)")) return Outcome::Fail(DISP_E_MEMBERNOTFOUND, "no such member");
      GVariant* iidValue = g_variant_get_child_value(parameters, 0);
      const bool parsed = ParseGuid(g_variant_get_string(iidValue, nullptr), faceIid);
      g_variant_unref(iidValue);
      if (!parsed) return Outcome::Fail(E_INVALIDARG, "not a GUID");
      // The rest of the arguments, as the default face's members take them.
      const gsize count = g_variant_n_children(parameters);
      std::vector<GVariant*> items;
      // Dropping the leading IID turns "(siqavau)" into "(iqavau)" and "(ss)" into "(s)", so the
      // code below handles both forms alike. The new tuple holds its own references, which is why
      // the fetched children are released right after it is made.
      for (gsize i = 1; i < count; ++i) items.push_back(g_variant_get_child_value(parameters, i));
      rest.reset(g_variant_ref_sink(g_variant_new_tuple(items.data(), items.size())));
      for (GVariant* item : items) g_variant_unref(item);
      body = rest.get();
    }
    const auto shaped = [&](const char* type) { return body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE(type)); };
    ComPtr<IDispatch> dispatch;
    // The pointer from the query below is used as an IDispatch. That is right only for interfaces
    // in the dispatch tables, so any other IID is refused before the object is asked for it.
    if (faceIid != IDispatch::kIid && FindDispInterface(faceIid) == nullptr) return Outcome::Fail(E_NOINTERFACE, "not a dispatch interface");
    // A dual interface begins with IDispatch, so the face's pointer is its IDispatch.
    if (FAILED(object->QueryInterface(faceIid, dispatch.PutVoid()))) return Outcome::Fail(E_NOINTERFACE);
    if ((call.member == "GetIDsOfNames" || call.member == "GetIDsOfNamesOn") && shaped("(s)")) {
      const char* text = nullptr;
      g_variant_get(body, "(&s)", &text);
      std::u16string name = Platform::ToUtf16(text);
      OLECHAR* names[] = {name.data()};
      DISPID id = DISPID_UNKNOWN;
      const HRESULT hr = detail::CallInApartment(apartment, [&] { return dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id); });
      if (FAILED(hr)) return Outcome::Fail(hr, "unknown name");
      return Outcome{S_OK, "", g_variant_new("(i)", id)};
    }
    if ((call.member == "Invoke" || call.member == "InvokeOn") && shaped("(iqavau)")) {
      gint32 id = 0;
      guint16 flags = 0;
      GVariant* argList = nullptr;
      GVariant* outList = nullptr;
      // The two lists are fetched as values with a reference each, which is given back once they
      // have been read.
      g_variant_get(body, "(iq@av@au)", &id, &flags, &argList, &outList);
      std::vector<Variant> args;
      HRESULT hr = S_OK;
      const gsize count = g_variant_n_children(argList);
      for (gsize i = 0; i < count && SUCCEEDED(hr); ++i) {
        GVariant* child = g_variant_get_child_value(argList, i);
        Variant value;
        hr = FromIncoming(child, value);
        g_variant_unref(child);
        args.push_back(std::move(value));
      }
      std::vector<std::uint32_t> outPositions;
      const gsize outCount = g_variant_n_children(outList);
      for (gsize i = 0; i < outCount; ++i) {
        guint32 position = 0;
        g_variant_get_child(outList, i, "u", &position);
        outPositions.push_back(position);
      }
      g_variant_unref(argList);
      g_variant_unref(outList);
      if (FAILED(hr)) return Outcome::Fail(hr, "an argument cannot be read");
      // At least one of the four call kinds must be set and nothing else. A client that asks for
      // method or property get together sends 3, which passes; 0 and any bit beyond the four are
      // refused.
      if ((flags & ~(DISPATCH_METHOD | DISPATCH_PROPERTYGET | DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0 || flags == 0) {
        return Outcome::Fail(E_INVALIDARG, "bad flags");
      }
      Variant result;
      GVariant* outs = nullptr;
      Outcome outcome = InvokeOn(object.Get(), faceIid, apartment, call.sender, id, flags, args, outPositions, &outs, result);
      if (FAILED(outcome.hr)) return outcome;
      GVariant* returned = ToGVariant(result, call.sender, apartment);
      if (returned == nullptr) {
        // Nothing has claimed the out values yet, so they are claimed and freed before the failure
        // is returned.
        g_variant_unref(g_variant_ref_sink(outs));
        return Outcome::Fail(DISP_E_TYPEMISMATCH, "the result cannot cross the bus");
      }
      return Outcome{S_OK, "", g_variant_new("(v@av)", returned, outs)};
    }
    return Outcome::Fail(DISP_E_MEMBERNOTFOUND, "no such member");
  }

  if (call.interface == "org.freedesktop.DBus.Properties") {
    const char* interfaceName = nullptr;
    const char* property = nullptr;
    GVariant* value = nullptr;
    if (call.member == "Get" && is("(ss)")) {
      g_variant_get(parameters, "(&s&s)", &interfaceName, &property);
    } else if (call.member == "Set" && is("(ssv)")) {
      g_variant_get(parameters, "(&s&sv)", &interfaceName, &property, &value);
    } else if (call.member == "GetAll" && is("(s)")) {
      g_variant_get(parameters, "(&s)", &interfaceName);
    } else {
      return Outcome::Fail(DISP_E_MEMBERNOTFOUND, "no such member");
    }
    // Only Set delivers a value; for Get and GetAll the holder is empty and does nothing.
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> valueHolder(value, &g_variant_unref);
    const DispInterface* description = InterfaceByBusName(interfaceName);
    ComPtr<IUnknown> face;
    if (description == nullptr || FAILED(object->QueryInterface(description->iid, face.PutVoid()))) {
      return Outcome::Fail(E_NOINTERFACE, "the object has no such interface");
    }
    if (call.member == "GetAll") {
      GVariantBuilder all;
      g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
      for (const DispMember& member : description->members) {
        // Properties that need arguments have no place in a plain list of values; they are reached
        // as get_ methods.
        if (member.kind != DISPATCH_PROPERTYGET || ParameterisedProperty(member)) continue;
        std::vector<Variant> none;
        Variant result;
        // A property whose get fails is left out, so one of them does not cost the client all the
        // others.
        if (FAILED(InvokeOn(object.Get(), description->iid, apartment, call.sender, member.id, DISPATCH_PROPERTYGET, none, {}, nullptr, result).hr)) continue;
        GVariant* converted = ToTypedGVariant(result, member.result, call.sender, apartment);
        if (converted != nullptr) g_variant_builder_add(&all, "{sv}", member.name.c_str(), converted);
      }
      return Outcome{S_OK, "", g_variant_new("(a{sv})", &all)};
    }
    const bool put = call.member == "Set";
    const DispMember* found = nullptr;
    for (const DispMember& member : description->members) {
      // For a get the member must be a property get, for a set a property put; get and put of the
      // same name are separate members with the same id or different ones.
      if (member.name == property && member.kind == (put ? DISPATCH_PROPERTYPUT : DISPATCH_PROPERTYGET) && !ParameterisedProperty(member)) {
        found = &member;
      }
    }
    if (found == nullptr) return Outcome::Fail(DISP_E_MEMBERNOTFOUND, "no such property");
    std::vector<Variant> args;
    if (put) {
      Variant given;
      const HRESULT hr = FromIncoming(value, given);
      if (FAILED(hr)) return Outcome::Fail(hr);
      args.push_back(std::move(given));
    }
    Variant result;
    // The member's kind doubles as the flags, so for a set InvokeOn names the single argument as
    // the new value.
    Outcome outcome = InvokeOn(object.Get(), description->iid, apartment, call.sender, found->id, found->kind, args, {}, nullptr, result);
    if (FAILED(outcome.hr)) return outcome;
    if (put) return Outcome{S_OK, "", g_variant_new_tuple(nullptr, 0)};
    // Converted to the declared type, so the value has the type that introspection gives for the
    // property.
    GVariant* converted = ToTypedGVariant(result, found->result, call.sender, apartment);
    if (converted == nullptr) return Outcome::Fail(DISP_E_TYPEMISMATCH, "the value cannot cross the bus");
    return Outcome{S_OK, "", g_variant_new("(v)", converted)};
  }

  // A member of one of the object's own interfaces, by name with typed arguments.
  const DispInterface* description = InterfaceByBusName(call.interface);
  ComPtr<IUnknown> face;
  if (description == nullptr || FAILED(object->QueryInterface(description->iid, face.PutVoid()))) {
    return Outcome::Fail(E_NOINTERFACE, "the object has no such interface");
  }
  // A method by its name; a property that takes arguments by get_<Name> and put_<Name>.
  const DispMember* member = nullptr;
  for (const DispMember& candidate : description->members) {
    // Methods match by their own name. A property without arguments is not found here, since D-Bus
    // clients reach it through the Properties interface.
    if (candidate.kind == DISPATCH_METHOD ? candidate.name == call.member
                                          : ParameterisedProperty(candidate) && AccessorName(candidate) == call.member) {
      member = &candidate;
    }
  }
  if (member == nullptr || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_TUPLE)) {
    return Outcome::Fail(DISP_E_MEMBERNOTFOUND, "no such method");
  }
  std::vector<Variant> args;
  std::vector<std::uint32_t> outPositions;
  // Two counters run side by side: i over the declared parameters and given over the values
  // received. For (in, out, in) with two values, the first fills place 0, place 1 gets an empty
  // holder and is noted as an out position, and the second value fills place 2.
  gsize given = 0;
  const gsize count = g_variant_n_children(parameters);
  for (std::size_t i = 0; i < member->params.size(); ++i) {
    if ((member->params[i].type & VT_BYREF) != 0) {
      outPositions.push_back(static_cast<std::uint32_t>(i));
      args.emplace_back();
      continue;
    }
    if (given >= count) return Outcome::Fail(DISP_E_BADPARAMCOUNT, "too few arguments");
    GVariant* child = g_variant_get_child_value(parameters, given++);
    Variant value;
    const HRESULT hr = FromIncoming(child, value);
    g_variant_unref(child);
    if (FAILED(hr)) return Outcome::Fail(hr, "an argument cannot be read");
    args.push_back(std::move(value));
  }
  // Values left over mean the client had another signature in mind, so the member is not called.
  if (given != count) return Outcome::Fail(DISP_E_BADPARAMCOUNT, "too many arguments");
  Variant result;
  GVariant* outs = nullptr;
  Outcome outcome = InvokeOn(object.Get(), description->iid, apartment, call.sender, member->id, member->kind, args, outPositions, &outs, result);
  if (FAILED(outcome.hr)) return outcome;
  GVariantBuilder reply;
  g_variant_builder_init(&reply, G_VARIANT_TYPE_TUPLE);
  bool ok = true;
  // The return value comes first and the out parameters follow in declared order. IntrospectionXml
  // announces them in the same order, and the two must stay in step.
  if (member->result != VT_EMPTY) {
    GVariant* converted = ToTypedGVariant(result, member->result, call.sender, apartment);
    ok = converted != nullptr;
    if (ok) g_variant_builder_add_value(&reply, converted);
  }
  for (std::size_t i = 0; ok && i < outPositions.size(); ++i) {
    GVariant* holder = g_variant_get_child_value(outs, i);
    Variant value;
    // The out values were boxed without regard to their declared types, so each is opened, read
    // and converted to the type its parameter promises.
    GVariant* inner = g_variant_get_variant(holder);
    ok = SUCCEEDED(FromGVariant(inner, value));
    g_variant_unref(inner);
    g_variant_unref(holder);
    GVariant* converted = ok ? ToTypedGVariant(value, member->params[outPositions[i]].type, call.sender, apartment) : nullptr;
    ok = converted != nullptr;
    if (ok) g_variant_builder_add_value(&reply, converted);
  }
  g_variant_unref(g_variant_ref_sink(outs));
  if (!ok) {
    g_variant_builder_clear(&reply);
    return Outcome::Fail(DISP_E_TYPEMISMATCH, "a result cannot cross the bus");
  }
  return Outcome{S_OK, "", g_variant_builder_end(&reply)};
}

void ReplyTo(GDBusMethodInvocation* invocation, Outcome outcome) {
  // A D-Bus error carries just a name and a text, so the HRESULT travels inside the text, from
  // which the calling side reads it back. Either branch uses up the invocation.
  if (FAILED(outcome.hr)) {
    g_dbus_method_invocation_return_dbus_error(invocation, kErrorName, HresultMessage(outcome.hr, outcome.text).c_str());
  } else {
    g_dbus_method_invocation_return_value(invocation, outcome.reply);
  }
}

void BusState::RunWork(gpointer data, gpointer self) {
  // The pool passes a bare pointer; taking ownership here frees the record on every way out,
  // including the early return.
  std::unique_ptr<Work> work(static_cast<Work*>(data));
  // Each worker is an RPC thread of the process's multithreaded apartment.
  thread_local bool entered = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  (void)entered;
  GDBusMethodInvocation* invocation = work->invocation;
  GDBusMessage* message = work->message;
  const auto text = [](const char* value) { return std::string(value != nullptr ? value : ""); };
  Incoming call;
  if (message != nullptr) {
    call.sender = text(g_dbus_message_get_sender(message));
    call.path = text(g_dbus_message_get_path(message));
    call.interface = text(g_dbus_message_get_interface(message));
    call.member = text(g_dbus_message_get_member(message));
    // Borrowed from the message, which is released at the very end. A message without a body gives
    // null, which Dispatch allows for.
    call.parameters = g_dbus_message_get_body(message);
  } else {
    call.sender = text(g_dbus_method_invocation_get_sender(invocation));
    call.path = g_dbus_method_invocation_get_object_path(invocation);
    call.interface = g_dbus_method_invocation_get_interface_name(invocation);
    call.member = g_dbus_method_invocation_get_method_name(invocation);
    call.parameters = g_dbus_method_invocation_get_parameters(invocation);
  }
  Outcome outcome;
  // Exceptions must not pass into GLib's C code that runs this function, so they become an
  // ordinary failure for the client.
  try {
    outcome = Dispatch(call);
  } catch (const std::exception& error) {
    outcome = Outcome::Fail(E_UNEXPECTED, error.what());
  }
  // After a call that moved megabytes (and after the call behind it, which may free what it left),
  // the freed memory goes back to the system: the allocator would otherwise keep up to a large
  // call's size in each of the pool's threads for good.
  constexpr gsize kLargeCall = 1024 * 1024;
  static std::atomic<bool> trimNext{false};
  const bool large = (call.parameters != nullptr && g_variant_get_size(call.parameters) > kLargeCall) ||
                     (outcome.reply != nullptr && g_variant_get_size(outcome.reply) > kLargeCall);
  // A large call trims and leaves the mark set, because the short-circuit below skips the
  // exchange. The next small call finds the mark, clears it and trims once more; the one after
  // that does not.
  if (large) trimNext = true;
  // A destructor does the trimming so that it runs on both ways out, after the reply has been
  // handed over and the message released, when there is memory to give back.
  struct TrimAfter {
    bool trim;
    ~TrimAfter() {
      if (trim) malloc_trim(0);
    }
  } trim{large || trimNext.exchange(false)};
  if (message == nullptr) {
    ReplyTo(invocation, std::move(outcome));  // takes the invocation's reference
    return;
  }
  GDBusMessage* reply = nullptr;
  if (FAILED(outcome.hr)) {
    reply = g_dbus_message_new_method_error_literal(message, kErrorName, HresultMessage(outcome.hr, outcome.text).c_str());
  } else {
    reply = g_dbus_message_new_method_reply(message);
    // The message takes over the reply's values, so they are not released here.
    g_dbus_message_set_body(reply, outcome.reply);
  }
  static_cast<BusState*>(self)->Reply(message, reply);
  g_object_unref(message);
}

// Invoke and InvokeOn calls on exported objects, the bulk of the traffic, go from the connection's own thread
// straight to the pool (sparing them the hop through the bus thread that GDBus's dispatch takes);
// everything else (and an Invoke of another shape, which GDBus refuses) passes on to GDBus.
GDBusMessage* TakeInvokeCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer state) {
  // Runs on GDBus's own thread for every message, so it must stay quick and only sort and queue.
  // Returning the message passes it on; outgoing traffic, replies and signals take that way.
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  const char* path = g_dbus_message_get_path(message);
  const char* signature = g_dbus_message_get_signature(message);
  // The path must continue with "/" right after the root, so a path that merely starts with the
  // same letters is left to GDBus. The signature is compared too, which lets RunWork hand over a
  // body of the right shape.
  const std::size_t root = std::strlen(kObjectRoot);
  if (interface == nullptr || member == nullptr || path == nullptr || signature == nullptr ||
      std::strcmp(interface, kDispatchInterface) != 0 ||
      !((std::strcmp(member, "Invoke") == 0 && std::strcmp(signature, "iqavau") == 0) ||
        (std::strcmp(member, "InvokeOn") == 0 && std::strcmp(signature, "siqavau") == 0)) ||
      std::strncmp(path, kObjectRoot, root) != 0 || path[root] != '/') {
    return message;
  }
  static_cast<BusState*>(state)->Queue(message);
  // The filter owns the message it is given. Returning null tells GDBus that it was consumed, so
  // this reference has to be dropped here.
  g_object_unref(message);
  return nullptr;
}

// ---- GDBus registration -----------------------------------------------------------------------

void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer) {
  // Only queues: the call may wait for an apartment or for another process, and the bus thread has
  // to stay free to deliver signals and name changes.
  State().Queue(invocation);
}

// No property functions are given, so GDBus sends the standard Get, Set and GetAll calls to the
// method handler as well, where Dispatch answers them.
const GDBusInterfaceVTable kVTable = {&OnMethodCall, nullptr, nullptr, {nullptr}};

// The order of the interfaces matters, because other code picks them by index: 0 for object, 1 for
// dispatch, 2 for class objects and 3 for running objects. The argument types of Invoke and
// InvokeOn must also agree with the signatures TakeInvokeCalls compares.
const char kFixedXml[] =
    "<node>"
    "<interface name='com.velmora.Com.Object'>"
    "<method name='QueryInterface'><arg name='iid' type='s' direction='in'/><arg name='has' type='b' direction='out'/>"
    "<arg name='busInterface' type='s' direction='out'/></method>"
    "<method name='AddRef'/><method name='Release'/>"
    "<method name='Advise'><arg name='sourceIid' type='s' direction='in'/><arg name='cookie' type='u' direction='out'/>"
    "<arg name='busInterface' type='s' direction='out'/></method>"
    "<method name='Unadvise'><arg name='cookie' type='u' direction='in'/></method>"
    "</interface>"
    "<interface name='com.velmora.Com.Dispatch'>"
    "<method name='GetIDsOfNames'><arg name='name' type='s' direction='in'/><arg name='dispid' type='i' direction='out'/></method>"
    "<method name='Invoke'><arg name='dispid' type='i' direction='in'/><arg name='flags' type='q' direction='in'/>"
    "<arg name='args' type='av' direction='in'/><arg name='outPositions' type='au' direction='in'/>"
    "<arg name='result' type='v' direction='out'/><arg name='outs' type='av' direction='out'/></method>"
    "<method name='GetIDsOfNamesOn'><arg name='iid' type='s' direction='in'/><arg name='name' type='s' direction='in'/>"
    "<arg name='dispid' type='i' direction='out'/></method>"
    "<method name='InvokeOn'><arg name='iid' type='s' direction='in'/><arg name='dispid' type='i' direction='in'/>"
    "<arg name='flags' type='q' direction='in'/><arg name='args' type='av' direction='in'/>"
    "<arg name='outPositions' type='au' direction='in'/><arg name='result' type='v' direction='out'/>"
    "<arg name='outs' type='av' direction='out'/></method>"
    "</interface>"
    "<interface name='com.velmora.Com.ClassObject'>"
    "<method name='CreateInstance'><arg name='clsid' type='s' direction='in'/><arg name='iid' type='s' direction='in'/>"
    "<arg name='object' type='o' direction='out'/></method>"
    "</interface>"
    "<interface name='com.velmora.Com.RunningObjects'>"
    "<method name='GetObject'><arg name='clsid' type='s' direction='in'/><arg name='object' type='o' direction='out'/></method>"
    "</interface>"
    "</node>";

// Parsed once and kept, since the registrations and introspection answers refer to its parts.
GDBusNodeInfo* FixedInterfaces() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFixedXml, nullptr);
  return info;
}

// Interface data of a COM interface (kept for the process's life, one per interface).
GDBusInterfaceInfo* InfoOf(const DispInterface& description, bool asSignals) {
  static auto* lock = new std::mutex();
  static auto* cache = new std::map<std::pair<IID, bool>, GDBusInterfaceInfo*>();
  std::lock_guard<std::mutex> guard(*lock);
  // The key includes asSignals, because the same interface looks different when served as methods
  // and when announced as events. The pointer returned belongs to the cache, so callers add a
  // reference of their own.
  auto& slot = (*cache)[{description.iid, asSignals}];
  if (slot == nullptr) {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(IntrospectionXml(description, asSignals).c_str(), &error);
    if (node == nullptr) {
      Log(2, "introspection of " + description.name + " is not valid: " + (error != nullptr ? error->message : "?"), "Velmora::Com::Bus");
      g_clear_error(&error);
      // The slot stays null, so the interface is left out of this answer and is tried again next
      // time.
      return nullptr;
    }
    // The interface is referenced before the node that contains it is given up; otherwise it would
    // go with the node.
    slot = g_dbus_interface_info_ref(node->interfaces[0]);
    g_dbus_node_info_unref(node);
  }
  return slot;
}

gchar** EnumerateNodes(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  // Objects are not listed (each client knows the paths it was given).
  return g_new0(gchar*, 1);
}

GDBusInterfaceInfo** IntrospectNode(GDBusConnection*, const gchar*, const gchar*, const gchar* node, gpointer) {
  GPtrArray* infos = g_ptr_array_new();
  // A null node means the root itself, which has no interfaces of its own. A node that is not
  // exported gives an empty list as well.
  if (node != nullptr) {
    ComPtr<IUnknown> object = State().FindExport(std::string(kObjectRoot) + "/" + node);
    if (object) {
      g_ptr_array_add(infos, g_dbus_interface_info_ref(FixedInterfaces()->interfaces[0]));
      g_ptr_array_add(infos, g_dbus_interface_info_ref(FixedInterfaces()->interfaces[1]));
      for (const DispInterface* description : InterfacesOf(object.Get())) {
        // An interface whose description could not be built is skipped, and the rest are still
        // listed.
        if (GDBusInterfaceInfo* info = InfoOf(*description, false)) g_ptr_array_add(infos, g_dbus_interface_info_ref(info));
      }
      ComPtr<IConnectionPointContainer> container;
      ComPtr<IEnumConnectionPoints> points;
      // An object without connection points, or one that cannot list them, simply shows no
      // signals.
      if (SUCCEEDED(object.As(container)) && SUCCEEDED(container->EnumConnectionPoints(points.Put())) && points) {
        IConnectionPoint* point = nullptr;
        ULONG fetched = 0;
        while (points->Next(1, &point, &fetched) == S_OK) {
          IID source{};
          point->GetConnectionInterface(&source);
          point->Release();
          const DispInterface* description = FindDispInterface(source);
          if (description == nullptr) continue;
          if (GDBusInterfaceInfo* info = InfoOf(*description, true)) g_ptr_array_add(infos, g_dbus_interface_info_ref(info));
        }
      }
    }
  }
  // GDBus expects a null-terminated array. Freeing the pointer array with FALSE keeps the storage
  // itself, which GDBus takes over together with the references in it.
  g_ptr_array_add(infos, nullptr);
  return reinterpret_cast<GDBusInterfaceInfo**>(g_ptr_array_free(infos, FALSE));
}

// All objects share one table, and no data is attached, because Dispatch looks the object up by
// its path when the call is run.
const GDBusInterfaceVTable* DispatchNode(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, gpointer* data, gpointer) {
  *data = nullptr;
  return &kVTable;
}

const GDBusSubtreeVTable kSubtree = {&EnumerateNodes, &IntrospectNode, &DispatchNode, {nullptr}};

void OnNameOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer) {
  const char* name = nullptr;
  const char* before = nullptr;
  const char* after = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &before, &after);
  // Only unique names, which begin with a colon, stand for a client. An empty new owner means it
  // has left; changes of well-known names pass by.
  if (name[0] == ':' && after[0] == 0) {
    // Off the bus thread: releasing objects may call out.
    std::string peer = name;
    // The name is copied into the thread, as the original belongs to the signal. The thread enters
    // COM for the time of the cleanup, since sinks and objects are released in it.
    std::thread([peer] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      State().PeerGone(peer);
      CoUninitialize();
    }).detach();
  }
}


// Runs on the bus thread while the constructor waits, so it must use this and not State(), which
// is not finished yet. A registration that fails is logged and the others still go ahead, so the
// process may serve some paths and not others.
void BusState::SetUp() {
  GError* error = nullptr;
  g_dbus_connection_add_filter(m_connection, &TakeInvokeCalls, this, nullptr);
  // EnumerateNodes lists no children, so without this flag GDBus would turn away calls to paths it
  // was not told about.
  if (g_dbus_connection_register_subtree(m_connection, kObjectRoot, &kSubtree, G_DBUS_SUBTREE_FLAGS_DISPATCH_TO_UNENUMERATED_NODES,
                                         nullptr, nullptr, &error) == 0) {
    Log(2, std::string("cannot serve objects on the bus: ") + (error != nullptr ? error->message : "?"), "Velmora::Com::Bus");
    g_clear_error(&error);
  }
  if (g_dbus_connection_register_object(m_connection, kClassObjectPath, FixedInterfaces()->interfaces[2], &kVTable, nullptr, nullptr,
                                        &error) == 0) {
    Log(2, std::string("cannot serve class objects on the bus: ") + (error != nullptr ? error->message : "?"), "Velmora::Com::Bus");
    g_clear_error(&error);
  }
  if (g_dbus_connection_register_object(m_connection, kRunningObjectsPath, FixedInterfaces()->interfaces[3], &kVTable, nullptr,
                                        nullptr, &error) == 0) {
    Log(2, std::string("cannot serve running objects on the bus: ") + (error != nullptr ? error->message : "?"), "Velmora::Com::Bus");
    g_clear_error(&error);
  }
  g_dbus_connection_signal_subscribe(m_connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                     "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &OnNameOwnerChanged, nullptr, nullptr);
}

// ---- the layer's activation hooks ---------------------------------------------------------------

std::vector<std::string> NamesOf(REFCLSID clsid) {
  // Registering and looking up a class both build their names here, so they agree. The ProgID name
  // comes first and is the first one a client tries; a class without a ProgID has only the CLSID
  // name.
  std::vector<std::string> names;
  const std::u16string progId = VersionIndependentProgID(clsid);
  if (!progId.empty()) names.push_back(ProgIdBusName(progId));
  names.push_back(ClsidBusName(clsid));
  return names;
}

void ClassRegistered(REFCLSID clsid, IUnknown*, DWORD cookie) {
  // The first use of State() opens the connection. Without a bus the class stays usable within its
  // own process.
  if (!State().Available()) return;
  State().OwnNames(cookie, NamesOf(clsid));
}

void ClassRevoked(DWORD cookie) {
  if (State().Available()) State().UnownNames(cookie);
}

// The proxy of the object a reply "(o)" from `owner` names, asked for `iid`; takes the reply.
HRESULT ProxyOfReply(GVariant* reply, const std::string& owner, REFIID iid, void** out) {
  const char* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  // The server already counted a reference when it exported the object, so the proxy needs no
  // AddRef. If the interface asked for is missing, the proxy is destroyed and returns that
  // reference. The path points into the reply, which is therefore released only afterwards.
  auto proxy = RemoteObject::Make(owner, path);
  g_variant_unref(reply);
  if (!proxy) return E_OUTOFMEMORY;
  return proxy->QueryInterface(iid, out);
}

// Stands for the class object of another process and turns CreateInstance into a bus call. It
// keeps the name, not a connection to one process, so each creation goes to whoever owns the name
// at that time.
class RemoteClassFactory final : public ComObject<RemoteClassFactory, IClassFactory> {
 public:
  RemoteClassFactory(const CLSID& clsid, std::string name) : m_clsid(clsid), m_name(std::move(name)) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    GVariant* reply = nullptr;
    // The unique name of the process that answered. The new proxy is tied to it, so its calls
    // still go to the process that has the object even if the class name changes hands.
    std::string owner;
    HRESULT hr = State().Call(m_name, kClassObjectPath, kClassInterface, "CreateInstance",
                              g_variant_new("(ss)", GuidText(m_clsid).c_str(), GuidText(iid).c_str()), &reply, &owner,
                              REGDB_E_CLASSNOTREG);
    if (FAILED(hr)) return hr;
    // A proxy speaks IDispatch: it stands for the dispinterfaces whose DISPID tables this process knows.
    return ProxyOfReply(reply, owner, iid, out);
  }
  HRESULT LockServer(bool) override { return S_OK; }

 private:
  CLSID m_clsid;
  std::string m_name;
};

HRESULT RemoteClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!State().Available()) return REGDB_E_CLASSNOTREG;
  const std::vector<std::string> names = NamesOf(clsid);
  // Reaching the class object starts its server when the bus knows how (D-Bus activation).
  std::string owner;
  for (const std::string& name : names) {
    // Ping makes the bus start the server and costs little otherwise. Unlike other calls it has a
    // limit, 60000 ms, so a server that does not come up ends in RPC_E_TIMEOUT.
    const HRESULT hr = State().Call(name, kClassObjectPath, "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, &owner,
                                    REGDB_E_CLASSNOTREG, 60000);
    if (SUCCEEDED(hr)) {
      auto factory = RemoteClassFactory::Make(clsid, name);
      if (!factory) return E_OUTOFMEMORY;
      return factory->QueryInterface(iid, out);
    }
    // "Not registered" under one name leads on to the next; any other failure means a server
    // exists but did not answer properly, and is reported as it is.
    if (hr != REGDB_E_CLASSNOTREG) return hr;
  }
  return REGDB_E_CLASSNOTREG;
}

// ---- the running object table across processes ----

void ActiveRegistered(REFCLSID clsid, IUnknown* object, DWORD cookie) {
  {
    std::lock_guard<std::mutex> guard(RunningObjects().lock);
    // The entry is in the table before the name is claimed, so a client that sees the name also
    // finds the object. The apartment of the registering thread is noted for later calls.
    RunningObjects().entries[cookie] = RunningObject{clsid, ComPtr<IUnknown>(object), detail::CurrentStaThread()};
  }
  if (State().Available()) State().OwnNames(kRunningObjectCookie | cookie, {ActiveBusName(clsid)});
}

void ActiveRevoked(DWORD cookie) {
  {
    // The reverse order of registering: the object is out of the table first, and a client that
    // still reaches the name gets MK_E_UNAVAILABLE.
    std::lock_guard<std::mutex> guard(RunningObjects().lock);
    RunningObjects().entries.erase(cookie);
  }
  if (State().Available()) State().UnownNames(kRunningObjectCookie | cookie);
}

HRESULT RemoteActiveObject(REFCLSID clsid, IUnknown** out) {
  if (!State().Available()) return MK_E_UNAVAILABLE;
  GVariant* reply = nullptr;
  std::string owner;
  // No owner of the name and a refusal by the owner both lead to an error here; on success the
  // reply names the object, and the proxy is bound to the process that sent it.
  const HRESULT hr = State().Call(ActiveBusName(clsid), kRunningObjectsPath, kRunningObjectsInterface, "GetObject",
                                  g_variant_new("(s)", GuidText(clsid).c_str()), &reply, &owner, MK_E_UNAVAILABLE);
  if (FAILED(hr)) return hr;
  return ProxyOfReply(reply, owner, IUnknown::kIid, reinterpret_cast<void**>(out));
}

// A static object whose constructor runs when the code is loaded. It only stores function
// pointers, so the bus is not contacted until one of the hooks is called.
struct InstallHooks {
  InstallHooks() {
    detail::Transport& transport = detail::BusTransport();
    transport.classRegistered = &ClassRegistered;
    transport.classRevoked = &ClassRevoked;
    transport.remoteClassObject = &RemoteClassObject;
    transport.activeRegistered = &ActiveRegistered;
    transport.activeRevoked = &ActiveRevoked;
    transport.remoteActiveObject = &RemoteActiveObject;
  }
} g_installHooks;

}  // namespace

// ---- public ---------------------------------------------------------------------------------------

bool Available() { return State().Available(); }
std::string UniqueName() { return State().UniqueName(); }
std::size_t ExportedObjectCount() { return State().ExportCount(); }
// Zero is raised to 1: with a limit of 0 an event argument would be dropped in the same step that
// exports it.
void SetArgumentObjectLimit(std::size_t limit) { State().SetArgumentLimit(limit == 0 ? 1 : limit); }

std::string ExportForTesting(IUnknown* object, const std::string& peer) { return State().ExportObject(object, peer, 0); }

namespace {
std::string DispatchVariant(const std::string& sender, const std::string& path, const std::string& interface,
                            const std::string& member, GVariant* parameters);
}  // namespace

std::string DispatchSerializedForTesting(const std::string& sender, const std::string& path, const std::string& interface,
                                         const std::string& member, const std::string& signature, const std::string& data) {
  // A call's body is a tuple, and the type macro needs a valid signature, so both are checked
  // before the bytes are given a type.
  if (!g_variant_type_string_is_valid(signature.c_str())) return "";
  const GVariantType* type = G_VARIANT_TYPE(signature.c_str());
  if (!g_variant_type_is_tuple(type)) return "";
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  // FALSE marks the bytes as unchecked, so GLib validates values as they are read.
  GVariant* value = g_variant_new_from_bytes(type, bytes, FALSE);
  g_bytes_unref(bytes);
  // Off the wire GDBus hands over values in normal form; so does this.
  GVariant* normal = g_variant_get_normal_form(value);
  g_variant_unref(g_variant_ref_sink(value));
  return DispatchVariant(sender, path, interface, member, normal);
}

std::string DispatchForTesting(const std::string& sender, const std::string& path, const std::string& interface,
                               const std::string& member, const std::string& body) {
  // The body is written in GVariant text form, for instance ('abc',) for a single string.
  GVariant* parameters = g_variant_parse(nullptr, body.c_str(), nullptr, nullptr, nullptr);
  if (parameters == nullptr) return "unparsable body";
  return DispatchVariant(sender, path, interface, member, parameters);
}

namespace {
std::string DispatchVariant(const std::string& sender, const std::string& path, const std::string& interface,
                            const std::string& member, GVariant* parameters) {
  // Claims the value for the length of the call, since Dispatch merely borrows its parameters. The
  // answer is the printed reply with its types, or the HRESULT text on failure.
  g_variant_ref_sink(parameters);
  Incoming call{sender, path, interface, member, parameters};
  Outcome outcome = Dispatch(call);
  g_variant_unref(parameters);
  if (FAILED(outcome.hr)) return HresultMessage(outcome.hr, outcome.text);
  GVariant* reply = g_variant_ref_sink(outcome.reply);
  gchar* text = g_variant_print(reply, TRUE);
  std::string answer = text;
  g_free(text);
  g_variant_unref(reply);
  return answer;
}
}  // namespace

// Turns a ProgID into a valid bus name. "My App.Doc.2" becomes "My_App.Doc._2": the space is
// replaced and the part beginning with a digit gets an underscore. Empty parts vanish, so "A..B"
// gives "A.B". A letter outside ASCII becomes one underscore for each of its UTF-8 bytes.
std::string ProgIdBusName(std::u16string_view progId) {
  std::string name = Platform::ToUtf8(std::u16string(progId));
  for (char& c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) c = '_';
  }
  std::vector<std::string> elements;
  std::stringstream stream(name);
  std::string element;
  while (std::getline(stream, element, '.')) {
    if (element.empty()) continue;
    if (!ValidBusElement(element)) element = "_" + element;
    elements.push_back(element);
  }
  // A bus name needs at least two parts, so a single word such as "Widget" is placed under a
  // prefix: "com.velmora.Com.ProgId.Widget".
  if (elements.size() == 1) elements.insert(elements.begin(), "com.velmora.Com.ProgId");
  std::string joined;
  for (const std::string& part : elements) joined += (joined.empty() ? "" : ".") + part;
  // D-Bus limits names to 255 characters.
  return joined.size() > 255 ? joined.substr(0, 255) : joined;
}

std::string ClsidBusName(REFCLSID clsid) {
  // Only the hex digits are kept. The letter C in front of them is needed because a CLSID may
  // begin with a digit, which a name element may not. ActiveBusName depends on this layout.
  std::string hex;
  for (char c : GuidToString(clsid)) {
    if (c != '{' && c != '}' && c != '-') hex.push_back(c);
  }
  return "com.velmora.Com.Clsid.C" + hex;
}

// The name under which methods, properties and signals of the interface are addressed.
// InterfaceByBusName compares with the same function, so both directions change together.
std::string BusInterfaceName(const DispInterface& description) { return description.library + "." + description.name; }

// Writes the D-Bus description of a COM interface, either as methods and properties to be called
// or, with asSignals, as events. What it promises must match how Dispatch reads arguments and
// orders results.
std::string IntrospectionXml(const DispInterface& description, bool asSignals) {
  std::ostringstream xml;
  xml << "<node><interface name='" << BusInterfaceName(description) << "'>";
  // A method (or a property's accessor): its arguments in, then the retval and the out parameters.
  const auto method = [&](const std::string& name, const DispMember& member) {
    xml << "<method name='" << name << "'>";
    std::size_t position = 0;
    for (const DispParam& param : member.params) {
      // Counts out parameters too, so an unnamed argument is called after its place in the
      // declaration: the second parameter is value2 even if the first is an out parameter.
      ++position;
      if ((param.type & VT_BYREF) != 0) continue;
      const std::string argName = param.name.empty() ? "value" + std::to_string(position) : param.name;
      xml << "<arg name='" << argName << "' type='" << SignatureOf(param.type) << "' direction='in'/>";
    }
    if (member.result != VT_EMPTY) xml << "<arg name='result' type='" << SignatureOf(member.result) << "' direction='out'/>";
    for (const DispParam& param : member.params) {
      if ((param.type & VT_BYREF) == 0) continue;
      xml << "<arg name='" << param.name << "' type='" << SignatureOf(param.type & ~VT_BYREF) << "' direction='out'/>";
    }
    xml << "</method>";
  };
  // Get and put are separate members with the same name. The first one met writes the property for
  // both, and insert reports false for the second.
  std::set<std::string> properties;
  for (const DispMember& member : description.members) {
    if (asSignals) {
      xml << "<signal name='" << member.name << "'>";
      for (const DispParam& param : member.params) {
        xml << "<arg name='" << (param.name.empty() ? "value" : param.name) << "' type='" << SignatureOf(param.type & ~VT_BYREF) << "'/>";
      }
      xml << "</signal>";
    } else if (member.kind == DISPATCH_METHOD) {
      method(member.name, member);
    } else if (ParameterisedProperty(member)) {
      method(AccessorName(member), member);
    } else if (properties.insert(member.name).second) {
      // The get and put without arguments of this name make one D-Bus property.
      bool readable = false, writable = false;
      VARTYPE type = VT_VARIANT;
      for (const DispMember& other : description.members) {
        if (other.name != member.name || ParameterisedProperty(other)) continue;
        if (other.kind == DISPATCH_PROPERTYGET) {
          readable = true;
          type = other.result;
        } else if (other.kind == DISPATCH_PROPERTYPUT || other.kind == DISPATCH_PROPERTYPUTREF) {
          writable = true;
          // The type of the get wins whichever member comes first: a put seen earlier sets a type
          // that the get then replaces, and a put seen later leaves it alone.
          if (!readable && !other.params.empty()) type = other.params.back().type;
        }
      }
      xml << "<property name='" << member.name << "' type='" << SignatureOf(type) << "' access='"
          << (readable && writable ? "readwrite" : readable ? "read" : "write") << "'/>";
    }
  }
  xml << "</interface></node>";
  return xml.str();
}

// The folder in which the session bus looks for activatable services of this user. Only absolute
// paths are accepted; a variable with a relative one is passed over. Empty when no place can be
// determined, which callers have to check before they build a file name.
std::string ServiceFolder() {
  if (const char* moved = std::getenv("VLM_DBUS_SERVICE_DIR"); moved != nullptr && moved[0] == '/') return moved;
  std::string data;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    data = std::string(home) + "/.local/share";
  }
  return data.empty() ? std::string() : data + "/dbus-1/services";
}

namespace {

// The classes a registration writes: HKCR, or one hive's Software\Classes.
struct ClassesRoot {
  Platform::RegistryHive hive = Platform::HKEY_CLASSES_ROOT;
  std::u16string prefix;
  explicit ClassesRoot(ClassRegistration::Scope scope) {
    // For the merged view the hive stays HKEY_CLASSES_ROOT without a prefix. For a single hive the
    // prefix ends in a backslash, so keys can be appended to it directly.
    if (scope == ClassRegistration::Scope::ClassesRoot) return;
    hive = scope == ClassRegistration::Scope::Machine ? Platform::HKEY_LOCAL_MACHINE : Platform::HKEY_CURRENT_USER;
    prefix = u"Software\\Classes\\";
  }
};

// Creates the key if needed and writes one string into it. The empty name stands for the key's
// default value, which is what most of the class keys use.
Platform::RegistryStatus SetDefault(const ClassesRoot& root, const std::u16string& key, const std::u16string& value,
                                    const std::u16string& name = u"") {
  Platform::RegistryKey registry;
  Platform::RegistryStatus status = registry.Create(root.hive, root.prefix + key, Platform::KEY_ALL_ACCESS);
  if (status == Platform::RegistryStatus::Ok) status = registry.SetValue(name, Platform::RegistryValue::String(value));
  return status;
}

// Deletes a key and everything below it.
void DeleteTree(const ClassesRoot& root, const std::u16string& key) {
  Platform::RegistryKey registry;
  // A key that does not exist, or cannot be opened, ends the call quietly, so callers may delete
  // without looking first.
  if (registry.Open(root.hive, root.prefix + key, Platform::KEY_ALL_ACCESS) != Platform::RegistryStatus::Ok) return;
  // The names are all read before the first child is deleted, so the listing is not disturbed by
  // the deletions.
  std::vector<std::u16string> children;
  registry.EnumSubKeys(children);
  for (const std::u16string& child : children) DeleteTree(root, key + u"\\" + child);
  const std::u16string full = root.prefix + key;
  // A key is deleted through its parent. For "CLSID\{...}\ProgID" the parent is everything before
  // the last backslash; a key without a backslash sits directly below the hive, which is opened
  // with an empty name.
  const std::size_t slash = full.rfind(u'\\');
  Platform::RegistryKey parent;
  if (slash == std::u16string::npos) {
    if (parent.Open(root.hive, u"", Platform::KEY_ALL_ACCESS) == Platform::RegistryStatus::Ok) parent.DeleteSubKey(full);
  } else if (parent.Open(root.hive, full.substr(0, slash), Platform::KEY_ALL_ACCESS) == Platform::RegistryStatus::Ok) {
    parent.DeleteSubKey(full.substr(slash + 1));
  }
}

std::string ServiceFile(const std::string& busName) { return ServiceFolder() + "/" + busName + ".service"; }

// The class's keys, written anew.
bool WriteClassKeys(const ClassRegistration& c) {
  const std::u16string clsid = GuidToString16(c.clsid);
  const std::u16string key = u"CLSID\\" + clsid;
  const ClassesRoot root(c.scope);
  // The old tree is removed first so that leftovers do not survive, for example an InprocServer32
  // key of a class that is now a local server. The ProgID keys are overwritten in place.
  DeleteTree(root, key);
  // The chain stops at the first key that cannot be written, and the steps below are skipped as
  // well because each of them tests ok.
  bool ok = SetDefault(root, c.progId, c.friendlyName) == Platform::RegistryStatus::Ok &&
            SetDefault(root, c.progId + u"\\CLSID", clsid) == Platform::RegistryStatus::Ok &&
            SetDefault(root, c.independentProgId, c.friendlyName) == Platform::RegistryStatus::Ok &&
            SetDefault(root, c.independentProgId + u"\\CurVer", c.progId) == Platform::RegistryStatus::Ok &&
            SetDefault(root, key, c.friendlyName) == Platform::RegistryStatus::Ok &&
            SetDefault(root, key + u"\\ProgID", c.progId) == Platform::RegistryStatus::Ok &&
            SetDefault(root, key + u"\\VersionIndependentProgID", c.independentProgId) == Platform::RegistryStatus::Ok &&
            SetDefault(root, key + u"\\Programmable", u"") == Platform::RegistryStatus::Ok;
  const std::u16string server = key + (c.localServer ? u"\\LocalServer32" : u"\\InprocServer32");
  ok = ok && SetDefault(root, server, c.server) == Platform::RegistryStatus::Ok &&
       SetDefault(root, server, c.threadingModel, u"ThreadingModel") == Platform::RegistryStatus::Ok;
  if (ok && !c.typeLib.empty()) ok = SetDefault(root, key + u"\\TypeLib", c.typeLib) == Platform::RegistryStatus::Ok;
  if (ok && !c.version.empty()) ok = SetDefault(root, key + u"\\Version", c.version) == Platform::RegistryStatus::Ok;
  return ok;
}

}  // namespace

RegistrationBatch::RegistrationBatch() : m_batch(std::make_unique<Platform::RegistryBatch>()) {}

RegistrationBatch::~RegistrationBatch() = default;

HRESULT RegistrationBatch::Commit() { return m_batch->Commit() == Platform::RegistryStatus::Ok ? S_OK : E_ACCESSDENIED; }

HRESULT RegisterClass(const ClassRegistration& c) {
  RegistrationBatch batch;  // the keys in one write of the store
  const bool ok = WriteClassKeys(c);
  if (FAILED(batch.Commit()) || !ok) return E_ACCESSDENIED;
  // A class loaded into its client needs no help from the bus. Service files are written only for
  // a server of its own or for a surrogate that hosts the class.
  if (!c.localServer && c.surrogate.empty()) return S_OK;
  const std::string folder = ServiceFolder();
  if (folder.empty() || !Platform::MakeFolders(folder, 0755)) return E_ACCESSDENIED;
  // A surrogate serves many classes, so it is told on its command line which CLSID to host; a
  // local server is started with its command as registered.
  const std::string command =
      c.localServer ? Platform::ToUtf8(c.server) : Platform::ToUtf8(c.surrogate) + " " + GuidToString(c.clsid);
  // One file for each of the two names a client may try, so that calling either of them starts the
  // server.
  for (const std::string& name : {ProgIdBusName(c.independentProgId), ClsidBusName(c.clsid)}) {
    std::ofstream file(ServiceFile(name), std::ios::trunc);
    file << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
    if (!file) return E_ACCESSDENIED;
  }
  return S_OK;
}

// Empty both when the name has no owner and when there is no bus.
std::string NameOwner(const std::string& busName) { return Available() ? State().Owner(busName) : std::string(); }

HRESULT WriteClassesValue(ClassRegistration::Scope scope, const std::u16string& key, const std::u16string& name,
                          const std::u16string& value) {
  RegistrationBatch batch;
  const bool ok = SetDefault(ClassesRoot(scope), key, value, name) == Platform::RegistryStatus::Ok;
  return SUCCEEDED(batch.Commit()) && ok ? S_OK : E_ACCESSDENIED;
}

void DeleteClassesKey(ClassRegistration::Scope scope, const std::u16string& key) {
  RegistrationBatch batch;
  DeleteTree(ClassesRoot(scope), key);
}

HRESULT UnregisterClass(const ClassRegistration& c) {
  RegistrationBatch batch;
  const ClassesRoot root(c.scope);
  DeleteTree(root, u"CLSID\\" + GuidToString16(c.clsid));
  DeleteTree(root, c.progId);
  DeleteTree(root, c.independentProgId);
  // The same condition under which RegisterClass writes service files. A file that is already gone
  // is not an error, and the function reports success in any case.
  if ((c.localServer || !c.surrogate.empty()) && !ServiceFolder().empty()) {
    for (const std::string& name : {ProgIdBusName(c.independentProgId), ClsidBusName(c.clsid)}) ::unlink(ServiceFile(name).c_str());
  }
  return S_OK;
}

HRESULT RegisterTypeLibrary(const TypeLibraryRegistration& t) {
  RegistrationBatch batch;
  const ClassesRoot root(t.scope);
  const std::u16string key = u"TypeLib\\" + GuidToString16(t.libid) + u"\\" + t.version;
  DeleteTree(root, key);  // written anew
  // The help folder is the folder of the library: "/opt/lib/a.tlb" gives "/opt/lib", and a path
  // without a slash gives an empty one.
  const std::size_t slash = t.path.rfind(u'/');
  const std::u16string folder = slash == std::u16string::npos ? u"" : t.path.substr(0, slash);
  const bool ok = SetDefault(root, key, t.helpString) == Platform::RegistryStatus::Ok &&
                  SetDefault(root, key + u"\\FLAGS", u"0") == Platform::RegistryStatus::Ok &&
                  SetDefault(root, key + u"\\HELPDIR", folder) == Platform::RegistryStatus::Ok &&
                  SetDefault(root, key + u"\\0\\linux64", t.path) == Platform::RegistryStatus::Ok;
  return SUCCEEDED(batch.Commit()) && ok ? S_OK : E_ACCESSDENIED;
}

HRESULT UnregisterTypeLibrary(const TypeLibraryRegistration& t) {
  RegistrationBatch batch;
  const ClassesRoot root(t.scope);
  const std::u16string library = u"TypeLib\\" + GuidToString16(t.libid);
  Platform::RegistryKey registry;
  // Opening the version first tells whether it is registered at all. If it is not, the call fails
  // before anything has been deleted.
  if (registry.Open(root.hive, root.prefix + library + u"\\" + t.version, Platform::KEY_READ) != Platform::RegistryStatus::Ok) {
    return TYPE_E_REGISTRYACCESS;
  }
  registry.Close();
  DeleteTree(root, library + u"\\" + t.version);
  std::vector<std::u16string> versions;
  if (registry.Open(root.hive, root.prefix + library, Platform::KEY_READ) == Platform::RegistryStatus::Ok) registry.EnumSubKeys(versions);
  registry.Close();
  // The key of the library itself goes with its last version. With 1.0 and 2.0 registered,
  // removing 1.0 leaves it in place, and removing 2.0 afterwards deletes it too.
  if (versions.empty()) DeleteTree(root, library);
  return S_OK;
}

}  // namespace Velmora::Com::Bus
