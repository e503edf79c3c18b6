// The published automation API of ComBridge as data: the type library's identity, its interfaces
// (IID, number of members, the DISPID table where the interface's object is built), coclasses,
// enumerations and records, the ProgIDs and the registration entries. The dispatch tables, the
// bus introspection and the registration are all made from this one description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/Bus.h"
#include "platform/com/Dispatch.h"

namespace Velmora::ComBridge {

inline constexpr const char* kLibraryName = "Trillo3GCOMServerLib";
inline constexpr Com::GUID kLibid = Com::MakeGuid("45B7B63F-5280-468A-9B64-C7AAFA74B646");
inline constexpr int kLibraryMajor = 3;
inline constexpr int kLibraryMinor = 0;
inline constexpr const char* kLibraryHelp = "Velmora Trillo Runtime SDK";
inline constexpr Com::GUID kAppId = Com::MakeGuid("6EC38DDB-27B8-47A0-9BC5-F8C1F4D54D33");
inline constexpr const char* kModuleString = "Trillo3GCOMServer";  // string resource 100

struct InterfaceEntry {
  const char* name;
  Com::IID iid;
  int members;  // own members after IUnknown's and IDispatch's seven
};

enum : unsigned { kDefault = 1, kSource = 2 };

struct CoclassInterface {
  const char* name;
  unsigned flags;
};

struct CoclassEntry {
  const char* name;
  Com::CLSID clsid;
  bool canCreate;
  int script;  // registry script id; 0: none of its own
  bool classObject;
  std::vector<CoclassInterface> interfaces;
};

struct EnumEntry {
  const char* name;
  Com::GUID uuid;
  std::vector<std::pair<const char*, std::int32_t>> members;
};

const std::vector<InterfaceEntry>& Interfaces();
const std::vector<CoclassEntry>& Coclasses();
const std::vector<EnumEntry>& Enumerations();

const InterfaceEntry* FindInterface(const std::string& name);
const CoclassEntry* FindCoclass(const std::string& name);

// The DISPID tables of the interfaces whose objects are built (their bus interfaces are
// "Trillo3GCOMServerLib.<name>"); all registered with the COM layer by RegisterTables.
const std::vector<const Com::DispInterface*>& DispatchTables();
// The table of an interface that has one (a programming error otherwise: throws).
const Com::DispInterface& DispatchTable(const std::string& name);
void RegisterTables();

// The ProgIDs of a coclass ("" for the classes without a registry script of their own).
std::u16string VersionedProgId(const CoclassEntry& coclass);
std::u16string IndependentProgId(const CoclassEntry& coclass);

// The registration entries of every registry script (106..128): `module` stands for %MODULE%,
// `localServer` for the host program that serves COMSessionManager.
std::vector<Com::Bus::ClassRegistration> RegistrationEntries(const std::u16string& module, const std::u16string& localServer);

// Records passed by reference through the settings interfaces.
struct COMAALReportingThreshold {
  std::int16_t gain;   // dB, 0-12
  std::uint16_t time;  // ms, 0-1000
};
static_assert(sizeof(COMAALReportingThreshold) == 4, "COMAALReportingThreshold layout");
static_assert(offsetof(COMAALReportingThreshold, time) == 2, "COMAALReportingThreshold layout");

struct COMSignalStrengthParams {
  std::uint16_t Id;
  Com::VARIANT_BOOL enable;
  Com::VARIANT_BOOL dononly;
  Com::VARIANT_BOOL trend;
  Com::VARIANT_BOOL report_rssi_audio;
  Com::VARIANT_BOOL report_near_far_audio;
  Com::VARIANT_BOOL report_near_far_base;
  std::uint16_t sensitiviy;
  std::uint16_t near_treshold;
  std::uint16_t max_timeout;
};
static_assert(sizeof(COMSignalStrengthParams) == 20, "COMSignalStrengthParams layout");
static_assert(offsetof(COMSignalStrengthParams, report_near_far_base) == 12, "COMSignalStrengthParams layout");
static_assert(offsetof(COMSignalStrengthParams, sensitiviy) == 14, "COMSignalStrengthParams layout");
static_assert(offsetof(COMSignalStrengthParams, max_timeout) == 18, "COMSignalStrengthParams layout");

// Three VARIANTs holding time_t values. The 32-bit Windows layout is 48 bytes (16 per VARIANT);
// a 64-bit VARIANT is 24 bytes, so the record keeps its field order, not its size.
struct COMDeviceWarranty {
  Com::VARIANT firstUsed;
  Com::VARIANT lastUsed;
  Com::VARIANT lastConnected;
};
static_assert(offsetof(COMDeviceWarranty, lastUsed) == sizeof(Com::VARIANT), "COMDeviceWarranty field order");

}  // namespace Velmora::ComBridge
