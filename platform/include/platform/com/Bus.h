// The COM layer's reach into other processes: local servers over the D-Bus session bus (GDBus), in
// place of COM's RPC. Used by the layer itself (CoRegisterClassObject, CoCreateInstance,
// VT_DISPATCH values); what is here serves registration, tools, scripts and tests.
//
// The scheme (also documented for scripts in the README):
// - A process that registers a class object for CLSCTX_LOCAL_SERVER owns the bus name of the
//   class's version-independent ProgID ("Velmora.COMSessionManager") and the name
//   "com.velmora.Com.Clsid.C<32 hex digits of the CLSID>"; at kClassObjectPath it answers
//   kClassInterface.CreateInstance(s clsid, s iid) -> (o path).
// - Each object handed out lives at a path below kObjectRoot and answers kObjectInterface
//   (QueryInterface(s iid) -> (b has, s busInterface); AddRef(); Release(); Advise(s sourceIid) ->
//   (u cookie, s busInterface); Unadvise(u cookie)), kDispatchInterface (GetIDsOfNames(s name) ->
//   (i dispid); Invoke(i dispid, q flags, av args, au outPositions) -> (v result, av outs), both on
//   the object's default face, and GetIDsOfNamesOn(s iid, s name), InvokeOn(s iid, i dispid, ...)
//   on the face the IID names) and one D-Bus interface per COM interface it has, named
//   "<library>.<interface>" and introspected from the interface's DISPID table, whose calls go to
//   that face: methods by name with typed arguments (retval first among the outputs, then out
//   parameters), properties by name (a property whose get or put takes arguments is the method
//   get_<Name> or put_<Name>: the arguments, then a put's value). Events of an advised source
//   interface come as signals of that interface's D-Bus name, sent to the advising client only.
// - Values in `av` carry their own D-Bus type (VT_I4 i, VT_BSTR s, VT_BOOL b, VT_UI1 y, VT_I2 n,
//   VT_UI2 q, VT_UI4 u, VT_R8 d, one-dimensional arrays a<type>, two-dimensional ones as the array of
//   their rows aa<type>, the outer array along the first dimension; lower bounds come back 0);
//   VT_EMPTY travels as an empty a{sv}.
// - VT_DISPATCH travels as (so): the bus name that serves the object and its path ("" and "/" for
//   null); a client's own objects are served by the client's side of the layer the same way.
// - Lifetime follows the client: every path handed to a client holds one reference for it, given
//   back by Release or when the client leaves the bus (its advised sinks go too). Objects that come
//   with events are the client's to release too; beyond a limit per client, those it never called
//   go, oldest first (SetArgumentObjectLimit).
// - Failures come back as the error kErrorName with the message "HRESULT 0x%08X: <text>".
// - A call through a proxy waits for its answer as a COM call does, without a time limit of its own
//   (none on the wall clock: a server's own waits run on the suite's clock); a server that leaves
//   the bus ends the wait with an error.
// - A class registered (RegisterLocalServer) but not running is started by D-Bus activation
//   through a session service file for each of its names.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/com/Dispatch.h"

namespace Velmora::Platform {
class RegistryBatch;
}

namespace Velmora::Com::Bus {

inline constexpr const char* kClassObjectPath = "/com/velmora/Com/ClassObject";
inline constexpr const char* kObjectRoot = "/com/velmora/Com/obj";
inline constexpr const char* kClassInterface = "com.velmora.Com.ClassObject";
inline constexpr const char* kObjectInterface = "com.velmora.Com.Object";
inline constexpr const char* kDispatchInterface = "com.velmora.Com.Dispatch";
inline constexpr const char* kErrorName = "com.velmora.Com.Error";

// Whether this process is on a session bus (connecting on first use). Never starts a bus: without
// DBUS_SESSION_BUS_ADDRESS (or the user's bus socket) the layer serves this process only.
VLM_COM_API bool Available();
// This process's unique name on the bus, "" without one.
VLM_COM_API std::string UniqueName();

// The unique name of the process that owns a bus name; "" when none does (never starts one).
VLM_COM_API std::string NameOwner(const std::string& busName);

// The bus names of a class: from its ProgID (characters a bus name cannot carry become '_'), and
// from its CLSID.
VLM_COM_API std::string ProgIdBusName(std::u16string_view progId);
VLM_COM_API std::string ClsidBusName(REFCLSID clsid);

// "<library>.<interface>" and the introspection XML of one interface (a source interface's
// members become signals).
VLM_COM_API std::string BusInterfaceName(const DispInterface& description);
VLM_COM_API std::string IntrospectionXml(const DispInterface& description, bool asSignals);
// D-Bus signature of a VARTYPE ("" for VT_EMPTY).
VLM_COM_API std::string SignatureOf(VARTYPE type);

// The session bus's service folder the registration writes into: VLM_DBUS_SERVICE_DIR, else
// $XDG_DATA_HOME/dbus-1/services (~/.local/share/dbus-1/services).
VLM_COM_API std::string ServiceFolder();

// What an installer writes for a class (HKCR, in the shape of the suite's registry scripts):
// "<progId>.1" or the given versioned ProgID with CLSID, the version-independent ProgID with
// CurVer, and CLSID\{clsid} with ProgID, VersionIndependentProgID, Programmable, the server key
// (LocalServer32 with `command`, or InprocServer32 with the library path) with ThreadingModel,
// TypeLib and Version. A local server also gets a session service file per bus name, whose Exec
// line is `command`.
struct ClassRegistration {
  CLSID clsid;
  std::u16string friendlyName;       // "COMSessionManager Class"
  std::u16string progId;             // versioned, "Velmora.COMSessionManager.1"
  std::u16string independentProgId;  // "Velmora.COMSessionManager"
  bool localServer = false;
  std::u16string server;  // the LocalServer32 command or the InprocServer32 library
  std::u16string threadingModel = u"Both";
  std::u16string typeLib;  // "{...}", empty for none
  std::u16string version = u"1.0";
  // An in-process class shared by every process through the surrogate host: the path of
  // vlm-com-surrogate, which the class's service files start with the CLSID.
  std::u16string surrogate;
  // Where the keys go: HKCR as it resolves (a new key to the user's classes), or explicitly the
  // machine's (HKLM\Software\Classes) or the user's (HKCU\Software\Classes) classes.
  enum class Scope { ClassesRoot, Machine, User };
  Scope scope = Scope::ClassesRoot;
};
VLM_COM_API HRESULT RegisterClass(const ClassRegistration& registration);

// Gathers the registry writes of a whole registration (classes, type libraries, a server's own
// values) into one write of each registry store, made when the outermost batch open in this
// thread ends (Commit, or its end of life). Each call below is such a batch of its own already.
// Commit: E_ACCESSDENIED when a store could not be written (S_OK from an inner batch).
class VLM_COM_API RegistrationBatch {
 public:
  RegistrationBatch();
  ~RegistrationBatch();
  RegistrationBatch(const RegistrationBatch&) = delete;
  RegistrationBatch& operator=(const RegistrationBatch&) = delete;
  HRESULT Commit();

 private:
  std::unique_ptr<Platform::RegistryBatch> m_batch;
};

// Removes what RegisterClass wrote (the CLSID key and ProgIDs; the CLSID folder stays).
VLM_COM_API HRESULT UnregisterClass(const ClassRegistration& registration);

// For a server's own keys beside its class (AppID, type library): writes a text value (named, or
// the default for "") of `key` below the scope's classes, creating the key; deletes a key and
// everything below it.
VLM_COM_API HRESULT WriteClassesValue(ClassRegistration::Scope scope, const std::u16string& key, const std::u16string& name,
                                      const std::u16string& value);
VLM_COM_API void DeleteClassesKey(ClassRegistration::Scope scope, const std::u16string& key);

// What registering a type library writes (TypeLib\{libid}\<version> below the scope's classes): the help string as
// the version key's value, FLAGS "0", HELPDIR (the library's folder) and, under the locale id
// "0" (the neutral locale), "linux64" naming the library that carries it.
struct TypeLibraryRegistration {
  GUID libid;
  std::u16string version = u"1.0";
  std::u16string helpString;  // "Lync Plug-in Library"
  std::u16string path;        // the library
  ClassRegistration::Scope scope = ClassRegistration::Scope::ClassesRoot;
};
VLM_COM_API HRESULT RegisterTypeLibrary(const TypeLibraryRegistration& registration);
// Removes the version's key, and the library's key when no other version is left.
VLM_COM_API HRESULT UnregisterTypeLibrary(const TypeLibraryRegistration& registration);

// Objects this process serves to other processes (tests and diagnostics).
VLM_COM_API std::size_t ExportedObjectCount();

// Event argument objects (objects handed to a client in an event's signal) are the client's to
// release; those a client has not called yet are also let go, oldest first, beyond this many per
// client (the setting VLM_COM_ARGUMENT_OBJECTS, else 1024), so a client that ignores them costs
// a bounded amount of memory. For tests and settings read later.
VLM_COM_API void SetArgumentObjectLimit(std::size_t limit);

// For the fuzz target and tests: serves `object` as if handed to `peer` (its path), and runs one
// incoming call through the same dispatch a bus call takes, with the body given in GVariant text
// form; the answer in text form, or the D-Bus error's message.
VLM_COM_API std::string ExportForTesting(IUnknown* object, const std::string& peer);
VLM_COM_API std::string DispatchForTesting(const std::string& sender, const std::string& path, const std::string& interface,
                                           const std::string& member, const std::string& body);
// The same with the body as serialized D-Bus data of `signature` (as it arrives off the wire,
// unchecked); "" when the data does not make a value of that type.
VLM_COM_API std::string DispatchSerializedForTesting(const std::string& sender, const std::string& path,
                                                     const std::string& interface, const std::string& member,
                                                     const std::string& signature, const std::string& data);

}  // namespace Velmora::Com::Bus
