// In place of the Telephony API 2.x (TAPI32): the line and phone functions the suite's telephony
// plug-in calls, with their structures, messages and result codes. Linux has no telephony service,
// so the functions hand each call to the telephony service provider installed in the process (a
// TelephonyProvider, installed for the life of a ProviderInstallation). The stand-in is a shared library of its own
// (libVlmTapi.so), so a provider loaded into a host and the plug-ins the host loads meet in it.
//
// Conventions are TAPI's: results are 32-bit, 0 success, an error above 0x80000000, a positive
// value from an asynchronous function its request id (answered later by LINE_REPLY / PHONE_REPLY).
// Variable-size structures start with their total, needed and used sizes in bytes; their texts
// (UTF-16, terminated) lie inside the same buffer at the offsets the structure gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#define VLM_TAPI_API __attribute__((visibility("default")))

namespace Velmora::Platform::Tapi {

using LONG = std::int32_t;
using DWORD = std::uint32_t;
using HLINEAPP = std::uint32_t;
using HLINE = std::uint32_t;
using HCALL = std::uint32_t;
using HPHONEAPP = std::uint32_t;
using HPHONE = std::uint32_t;

inline constexpr DWORD INFINITE_WAIT = 0xFFFFFFFF;
inline constexpr DWORD LINEMAPPER = 0xFFFFFFFF;

// ---- result codes ----
inline constexpr LONG kOk = 0;
inline constexpr LONG LINEERR_BADDEVICEID = static_cast<LONG>(0x80000002);
inline constexpr LONG LINEERR_INCOMPATIBLEAPIVERSION = static_cast<LONG>(0x8000000C);
inline constexpr LONG LINEERR_INVALAPPHANDLE = static_cast<LONG>(0x80000015);
inline constexpr LONG LINEERR_INVALCALLHANDLE = static_cast<LONG>(0x80000018);
inline constexpr LONG LINEERR_INVALCALLSTATE = static_cast<LONG>(0x8000001C);
inline constexpr LONG LINEERR_INVALLINEHANDLE = static_cast<LONG>(0x8000002B);
inline constexpr LONG LINEERR_INVALPARAM = static_cast<LONG>(0x80000032);
inline constexpr LONG LINEERR_INVALPOINTER = static_cast<LONG>(0x80000035);
inline constexpr LONG LINEERR_NODEVICE = static_cast<LONG>(0x80000041);
inline constexpr LONG LINEERR_NODRIVER = static_cast<LONG>(0x80000043);
inline constexpr LONG LINEERR_NOMEM = static_cast<LONG>(0x80000044);
inline constexpr LONG LINEERR_NOMULTIPLEINSTANCE = static_cast<LONG>(0x80000042);
inline constexpr LONG LINEERR_OPERATIONFAILED = static_cast<LONG>(0x80000048);
inline constexpr LONG LINEERR_OPERATIONUNAVAIL = static_cast<LONG>(0x80000049);
inline constexpr LONG LINEERR_LINEMAPPERFAILED = static_cast<LONG>(0x8000004E);
inline constexpr LONG LINEERR_REINIT = static_cast<LONG>(0x80000052);
inline constexpr LONG LINEERR_STRUCTURETOOSMALL = static_cast<LONG>(0x8000004D);
inline constexpr LONG LINEERR_INVALAGENTGROUP = static_cast<LONG>(0x80000061);
inline constexpr LONG PHONEERR_BADDEVICEID = static_cast<LONG>(0x90000002);
inline constexpr LONG PHONEERR_INVALAPPHANDLE = static_cast<LONG>(0x90000009);
inline constexpr LONG PHONEERR_INVALPHONEHANDLE = static_cast<LONG>(0x90000013);
inline constexpr LONG PHONEERR_INVALPARAM = static_cast<LONG>(0x90000016);
inline constexpr LONG PHONEERR_NODRIVER = static_cast<LONG>(0x9000001F);
inline constexpr LONG PHONEERR_NOMEM = static_cast<LONG>(0x90000020);
inline constexpr LONG PHONEERR_OPERATIONFAILED = static_cast<LONG>(0x90000023);
inline constexpr LONG PHONEERR_OPERATIONUNAVAIL = static_cast<LONG>(0x90000024);
inline constexpr LONG PHONEERR_REINIT = static_cast<LONG>(0x90000027);

// True for an error result (0x80000000 itself counts as none).
inline bool IsError(LONG result) { return static_cast<DWORD>(result) > 0x80000000u; }

// ---- messages (LINEMESSAGE::dwMessageID) ----
enum : DWORD {
  LINE_ADDRESSSTATE = 0,
  LINE_CALLINFO = 1,
  LINE_CALLSTATE = 2,
  LINE_CLOSE = 3,
  LINE_DEVSPECIFIC = 4,
  LINE_DEVSPECIFICFEATURE = 5,
  LINE_GATHERDIGITS = 6,
  LINE_GENERATE = 7,
  LINE_LINEDEVSTATE = 8,
  LINE_MONITORDIGITS = 9,
  LINE_MONITORMEDIA = 10,
  LINE_MONITORTONE = 11,
  LINE_REPLY = 12,
  PHONE_BUTTON = 14,
  PHONE_CLOSE = 15,
  PHONE_DEVSPECIFIC = 16,
  PHONE_REPLY = 17,
  PHONE_STATE = 18,
  LINE_CREATE = 19,
  PHONE_CREATE = 20,
  LINE_AGENTSTATUS = 22,
  LINE_APPNEWCALL = 23,
  LINE_REMOVE = 25,
  PHONE_REMOVE = 26,
};

// ---- values ----
inline constexpr DWORD LINEINITIALIZEEXOPTION_USEEVENT = 0x00000002;
inline constexpr DWORD PHONEINITIALIZEEXOPTION_USEEVENT = 0x00000002;

inline constexpr DWORD LINECALLPRIVILEGE_NONE = 0x1;
inline constexpr DWORD LINECALLPRIVILEGE_MONITOR = 0x2;
inline constexpr DWORD LINECALLPRIVILEGE_OWNER = 0x4;

inline constexpr DWORD LINEMEDIAMODE_UNKNOWN = 0x2;
inline constexpr DWORD LINEMEDIAMODE_INTERACTIVEVOICE = 0x4;

inline constexpr DWORD LINECALLSTATE_IDLE = 0x1;
inline constexpr DWORD LINECALLSTATE_OFFERING = 0x2;
inline constexpr DWORD LINECALLSTATE_ACCEPTED = 0x4;
inline constexpr DWORD LINECALLSTATE_DIALTONE = 0x8;
inline constexpr DWORD LINECALLSTATE_DIALING = 0x10;
inline constexpr DWORD LINECALLSTATE_RINGBACK = 0x20;
inline constexpr DWORD LINECALLSTATE_BUSY = 0x40;
inline constexpr DWORD LINECALLSTATE_SPECIALINFO = 0x80;
inline constexpr DWORD LINECALLSTATE_CONNECTED = 0x100;
inline constexpr DWORD LINECALLSTATE_PROCEEDING = 0x200;
inline constexpr DWORD LINECALLSTATE_ONHOLD = 0x400;
inline constexpr DWORD LINECALLSTATE_CONFERENCED = 0x800;
inline constexpr DWORD LINECALLSTATE_ONHOLDPENDCONF = 0x1000;
inline constexpr DWORD LINECALLSTATE_ONHOLDPENDTRANSFER = 0x2000;
inline constexpr DWORD LINECALLSTATE_DISCONNECTED = 0x4000;
inline constexpr DWORD LINECALLSTATE_UNKNOWN = 0x8000;

inline constexpr DWORD LINECALLORIGIN_OUTBOUND = 0x1;
inline constexpr DWORD LINECALLORIGIN_INTERNAL = 0x2;
inline constexpr DWORD LINECALLORIGIN_EXTERNAL = 0x4;
inline constexpr DWORD LINECALLORIGIN_UNKNOWN = 0x10;
inline constexpr DWORD LINECALLORIGIN_UNAVAIL = 0x20;
inline constexpr DWORD LINECALLORIGIN_CONFERENCE = 0x40;
inline constexpr DWORD LINECALLORIGIN_INBOUND = 0x80;

inline constexpr DWORD LINECALLPARTYID_ADDRESS = 0x8;
inline constexpr DWORD LINECALLPARTYID_NAME = 0x10;

inline constexpr DWORD LINECALLSELECT_LINE = 0x1;
inline constexpr DWORD LINECALLSELECT_ADDRESS = 0x2;
inline constexpr DWORD LINECALLSELECT_CALL = 0x4;

inline constexpr DWORD LINEDEVSTATE_CAPSCHANGE = 0x100000;
inline constexpr DWORD LINEADDRESSSTATE_CAPSCHANGE = 0x100;
inline constexpr DWORD LINEAGENTSTATUS_CAPSCHANGE = 0x40;
inline constexpr DWORD PHONESTATE_CAPSCHANGE = 0x400000;

inline constexpr DWORD STRINGFORMAT_ASCII = 0x1;
inline constexpr DWORD STRINGFORMAT_UNICODE = 0x3;
inline constexpr DWORD STRINGFORMAT_BINARY = 0x4;

// ---- structures ----

struct LINEINITIALIZEEXPARAMS {
  DWORD dwTotalSize = 0;
  DWORD dwNeededSize = 0;
  DWORD dwUsedSize = 0;
  DWORD dwOptions = 0;
  std::uint32_t hEvent = 0;  // the event the messages set (a handle of the provider's; 0: none)
  DWORD dwCompletionKey = 0;
};
static_assert(sizeof(LINEINITIALIZEEXPARAMS) == 24, "LINEINITIALIZEEXPARAMS is 24 bytes");
using PHONEINITIALIZEEXPARAMS = LINEINITIALIZEEXPARAMS;

// One message of an application's queue: hDevice the line, call or phone handle it concerns,
// dwCallbackInstance what the application gave when it opened the device.
struct LINEMESSAGE {
  DWORD hDevice = 0;
  DWORD dwMessageID = 0;
  std::uintptr_t dwCallbackInstance = 0;
  std::uintptr_t dwParam1 = 0;
  std::uintptr_t dwParam2 = 0;
  std::uintptr_t dwParam3 = 0;
};
using PHONEMESSAGE = LINEMESSAGE;

struct LINEEXTENSIONID {
  DWORD dwExtensionID0 = 0, dwExtensionID1 = 0, dwExtensionID2 = 0, dwExtensionID3 = 0;
};

// The head every variable-size structure starts with.
struct VarHeader {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
};

struct VARSTRING {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwStringFormat;
  DWORD dwStringSize;
  DWORD dwStringOffset;
};

struct LINEDEVCAPS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwProviderInfoSize;
  DWORD dwProviderInfoOffset;
  DWORD dwSwitchInfoSize;
  DWORD dwSwitchInfoOffset;
  DWORD dwPermanentLineID;
  DWORD dwLineNameSize;
  DWORD dwLineNameOffset;
  DWORD dwStringFormat;
  DWORD dwNumAddresses;
  DWORD dwMaxNumActiveCalls;
  DWORD dwMediaModes;
  DWORD dwDeviceClassesSize;
  DWORD dwDeviceClassesOffset;
};

struct LINEDEVSTATUS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwNumOpens;
  DWORD dwOpenMediaModes;
  DWORD dwNumActiveCalls;
  DWORD dwNumOnHoldCalls;
  DWORD dwLineFeatures;
  DWORD dwDevStatusFlags;
};

struct LINECALLLIST {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwCallsNumEntries;
  DWORD dwCallsSize;
  DWORD dwCallsOffset;  // dwCallsNumEntries HCALLs
};

struct LINECALLINFO {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  HLINE hLine;
  DWORD dwLineDeviceID;
  DWORD dwAddressID;
  DWORD dwBearerMode;
  DWORD dwMediaMode;
  DWORD dwCallID;
  DWORD dwRelatedCallID;
  DWORD dwOrigin;
  DWORD dwReason;
  DWORD dwCallerIDFlags;
  DWORD dwCallerIDSize;
  DWORD dwCallerIDOffset;
  DWORD dwCallerIDNameSize;
  DWORD dwCallerIDNameOffset;
  DWORD dwCalledIDFlags;
  DWORD dwCalledIDSize;
  DWORD dwCalledIDOffset;
  DWORD dwCalledIDNameSize;
  DWORD dwCalledIDNameOffset;
  DWORD dwConnectedIDFlags;
  DWORD dwConnectedIDSize;
  DWORD dwConnectedIDOffset;
  DWORD dwConnectedIDNameSize;
  DWORD dwConnectedIDNameOffset;
  DWORD dwRedirectionIDFlags;
  DWORD dwRedirectionIDSize;
  DWORD dwRedirectionIDOffset;
  DWORD dwRedirectionIDNameSize;
  DWORD dwRedirectionIDNameOffset;
  DWORD dwRedirectingIDFlags;
  DWORD dwRedirectingIDSize;
  DWORD dwRedirectingIDOffset;
  DWORD dwRedirectingIDNameSize;
  DWORD dwRedirectingIDNameOffset;
};

struct LINECALLSTATUS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwCallState;
  DWORD dwCallStateMode;
  DWORD dwCallPrivilege;
  DWORD dwCallFeatures;
};

struct LINEPROVIDERENTRY {
  DWORD dwPermanentProviderID;
  DWORD dwProviderFilenameSize;
  DWORD dwProviderFilenameOffset;
};

struct LINEPROVIDERLIST {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwNumProviders;
  DWORD dwProviderListSize;
  DWORD dwProviderListOffset;  // dwNumProviders LINEPROVIDERENTRY records
};

struct LINETRANSLATECAPS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwNumLocations;
  DWORD dwCurrentLocationID;
};

struct PHONECAPS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwProviderInfoSize;
  DWORD dwProviderInfoOffset;
  DWORD dwPhoneNameSize;
  DWORD dwPhoneNameOffset;
  DWORD dwPermanentPhoneID;
};

struct PHONESTATUS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwStatusFlags;
  DWORD dwNumOwners;
  DWORD dwNumMonitors;
  DWORD dwRingMode;
};

struct LINECALLPARAMS;  // opaque here: passed on to the provider untouched

// ---- the provider ----

// A telephony service provider: answers every function of this stand-in. Installed by a
// ProviderInstallation; called on the applications' threads, so it serialises its own state.
class VLM_TAPI_API TelephonyProvider {
 public:
  virtual ~TelephonyProvider();

  virtual LONG lineInitializeExW(HLINEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion,
                                 LINEINITIALIZEEXPARAMS* params) = 0;
  virtual LONG lineShutdown(HLINEAPP app) = 0;
  virtual LONG lineGetMessage(HLINEAPP app, LINEMESSAGE* message, DWORD timeoutMs) = 0;
  virtual LONG lineNegotiateAPIVersion(HLINEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                       LINEEXTENSIONID* extension) = 0;
  virtual LONG lineGetDevCapsW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, LINEDEVCAPS* caps) = 0;
  virtual LONG lineGetLineDevStatusW(HLINE line, LINEDEVSTATUS* status) = 0;
  virtual LONG lineOpenW(HLINEAPP app, DWORD deviceId, HLINE* line, DWORD apiVersion, DWORD extVersion,
                         std::uintptr_t callbackInstance, DWORD privileges, DWORD mediaModes,
                         const LINECALLPARAMS* params) = 0;
  virtual LONG lineClose(HLINE line) = 0;
  virtual LONG lineGetIDW(HLINE line, DWORD addressId, HCALL call, DWORD select, VARSTRING* id,
                          const char16_t* deviceClass) = 0;
  virtual LONG lineGetNewCalls(HLINE line, DWORD addressId, DWORD select, LINECALLLIST* calls) = 0;
  virtual LONG lineGetCallInfoW(HCALL call, LINECALLINFO* info) = 0;
  virtual LONG lineGetCallStatus(HCALL call, LINECALLSTATUS* status) = 0;
  virtual LONG lineAnswer(HCALL call, const char* userUserInfo, DWORD size) = 0;
  virtual LONG lineDrop(HCALL call, const char* userUserInfo, DWORD size) = 0;
  virtual LONG lineHold(HCALL call) = 0;
  virtual LONG lineUnhold(HCALL call) = 0;
  virtual LONG lineSetCallPrivilege(HCALL call, DWORD privilege) = 0;
  virtual LONG lineGetConfRelatedCalls(HCALL call, LINECALLLIST* calls) = 0;
  virtual LONG lineDeallocateCall(HCALL call) = 0;
  virtual LONG lineMakeCallW(HLINE line, HCALL* call, const char16_t* destination, DWORD countryCode,
                             const LINECALLPARAMS* params) = 0;
  virtual LONG lineGetProviderListW(DWORD apiVersion, LINEPROVIDERLIST* list) = 0;
  virtual LONG lineGetTranslateCapsW(HLINEAPP app, DWORD apiVersion, LINETRANSLATECAPS* caps) = 0;
  virtual LONG lineSetCurrentLocation(HLINEAPP app, DWORD location) = 0;

  virtual LONG phoneInitializeExW(HPHONEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion,
                                  PHONEINITIALIZEEXPARAMS* params) = 0;
  virtual LONG phoneShutdown(HPHONEAPP app) = 0;
  virtual LONG phoneGetMessage(HPHONEAPP app, PHONEMESSAGE* message, DWORD timeoutMs) = 0;
  virtual LONG phoneNegotiateAPIVersion(HPHONEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                        LINEEXTENSIONID* extension) = 0;
  virtual LONG phoneGetDevCapsW(HPHONEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, PHONECAPS* caps) = 0;
  virtual LONG phoneGetStatusW(HPHONE phone, PHONESTATUS* status) = 0;
  virtual LONG phoneOpen(HPHONEAPP app, DWORD deviceId, HPHONE* phone, DWORD apiVersion, DWORD extVersion,
                         std::uintptr_t callbackInstance, DWORD privilege) = 0;
  virtual LONG phoneClose(HPHONE phone) = 0;
};

// Installs `provider` for its own life (one at a time: a second installation while one lives
// installs nothing, see Installed()). Calls in progress when it ends keep the provider alive until
// they return; calls made afterwards find none.
class VLM_TAPI_API ProviderInstallation {
 public:
  explicit ProviderInstallation(std::shared_ptr<TelephonyProvider> provider);
  ~ProviderInstallation();
  ProviderInstallation(const ProviderInstallation&) = delete;
  ProviderInstallation& operator=(const ProviderInstallation&) = delete;
  bool Installed() const { return m_installed; }

 private:
  bool m_installed = false;
};

// ---- the functions (each the installed provider's; without one LINEERR_NODRIVER / PHONEERR_NODRIVER,
// and LINEERR_INVALAPPHANDLE / PHONEERR_INVALAPPHANDLE from the shutdown and message functions) ----

VLM_TAPI_API LONG lineInitializeExW(HLINEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion,
                                    LINEINITIALIZEEXPARAMS* params);
VLM_TAPI_API LONG lineShutdown(HLINEAPP app);
VLM_TAPI_API LONG lineGetMessage(HLINEAPP app, LINEMESSAGE* message, DWORD timeoutMs);
VLM_TAPI_API LONG lineNegotiateAPIVersion(HLINEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                          LINEEXTENSIONID* extension);
VLM_TAPI_API LONG lineGetDevCapsW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, LINEDEVCAPS* caps);
VLM_TAPI_API LONG lineGetLineDevStatusW(HLINE line, LINEDEVSTATUS* status);
VLM_TAPI_API LONG lineOpenW(HLINEAPP app, DWORD deviceId, HLINE* line, DWORD apiVersion, DWORD extVersion,
                            std::uintptr_t callbackInstance, DWORD privileges, DWORD mediaModes,
                            const LINECALLPARAMS* params);
VLM_TAPI_API LONG lineClose(HLINE line);
VLM_TAPI_API LONG lineGetIDW(HLINE line, DWORD addressId, HCALL call, DWORD select, VARSTRING* id,
                             const char16_t* deviceClass);
VLM_TAPI_API LONG lineGetNewCalls(HLINE line, DWORD addressId, DWORD select, LINECALLLIST* calls);
VLM_TAPI_API LONG lineGetCallInfoW(HCALL call, LINECALLINFO* info);
VLM_TAPI_API LONG lineGetCallStatus(HCALL call, LINECALLSTATUS* status);
VLM_TAPI_API LONG lineAnswer(HCALL call, const char* userUserInfo, DWORD size);
VLM_TAPI_API LONG lineDrop(HCALL call, const char* userUserInfo, DWORD size);
VLM_TAPI_API LONG lineHold(HCALL call);
VLM_TAPI_API LONG lineUnhold(HCALL call);
VLM_TAPI_API LONG lineSetCallPrivilege(HCALL call, DWORD privilege);
VLM_TAPI_API LONG lineGetConfRelatedCalls(HCALL call, LINECALLLIST* calls);
VLM_TAPI_API LONG lineDeallocateCall(HCALL call);
VLM_TAPI_API LONG lineMakeCallW(HLINE line, HCALL* call, const char16_t* destination, DWORD countryCode,
                                const LINECALLPARAMS* params);
VLM_TAPI_API LONG lineGetProviderListW(DWORD apiVersion, LINEPROVIDERLIST* list);
VLM_TAPI_API LONG lineGetTranslateCapsW(HLINEAPP app, DWORD apiVersion, LINETRANSLATECAPS* caps);
VLM_TAPI_API LONG lineSetCurrentLocation(HLINEAPP app, DWORD location);
VLM_TAPI_API LONG phoneInitializeExW(HPHONEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion,
                                     PHONEINITIALIZEEXPARAMS* params);
VLM_TAPI_API LONG phoneShutdown(HPHONEAPP app);
VLM_TAPI_API LONG phoneGetMessage(HPHONEAPP app, PHONEMESSAGE* message, DWORD timeoutMs);
VLM_TAPI_API LONG phoneNegotiateAPIVersion(HPHONEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                           LINEEXTENSIONID* extension);
VLM_TAPI_API LONG phoneGetDevCapsW(HPHONEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, PHONECAPS* caps);
VLM_TAPI_API LONG phoneGetStatusW(HPHONE phone, PHONESTATUS* status);
VLM_TAPI_API LONG phoneOpen(HPHONEAPP app, DWORD deviceId, HPHONE* phone, DWORD apiVersion, DWORD extVersion,
                            std::uintptr_t callbackInstance, DWORD privilege);
VLM_TAPI_API LONG phoneClose(HPHONE phone);

}  // namespace Velmora::Platform::Tapi
