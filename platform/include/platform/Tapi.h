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

// Default visibility keeps these symbols exported when the library is built with hidden symbols.
// On a class it also covers the vtable and type information, which a provider in another module
// needs to derive from TelephonyProvider. The same macro serves the library and its users, as ELF
// needs no separate import form.
#define VLM_TAPI_API __attribute__((visibility("default")))

namespace Velmora::Platform::Tapi {

using LONG = std::int32_t;
using DWORD = std::uint32_t;
using HLINEAPP = std::uint32_t;
using HLINE = std::uint32_t;
using HCALL = std::uint32_t;
using HPHONEAPP = std::uint32_t;
using HPHONE = std::uint32_t;

// Passed as `timeoutMs` to lineGetMessage and phoneGetMessage to wait without limit. It shares its
// value with LINEMAPPER, so the parameter it is passed for decides which of the two is meant.
inline constexpr DWORD INFINITE_WAIT = 0xFFFFFFFF;
// A device id for lineOpenW that lets the telephony side choose a suitable line. Real device ids
// run from 0 to the device count less one, so 0xFFFFFFFF cannot collide with one.
inline constexpr DWORD LINEMAPPER = 0xFFFFFFFF;

// ---- result codes ----
inline constexpr LONG kOk = 0;
// The cast keeps the bit pattern in a signed LONG, so these codes are negative: 0x80000002 becomes
// -2147483646. A test for a started request must therefore be `result > 0`; a test for "not 0"
// would take errors for request ids.
inline constexpr LONG LINEERR_BADDEVICEID = static_cast<LONG>(0x80000002);
inline constexpr LONG LINEERR_INCOMPATIBLEAPIVERSION = static_cast<LONG>(0x8000000C);
// Also what the line shutdown and message functions give without a provider, so a message loop
// running when the installation ends gets an error it can leave on, the same one as for a stale
// application handle.
inline constexpr LONG LINEERR_INVALAPPHANDLE = static_cast<LONG>(0x80000014);
inline constexpr LONG LINEERR_INVALCALLHANDLE = static_cast<LONG>(0x80000018);
inline constexpr LONG LINEERR_INVALCALLSTATE = static_cast<LONG>(0x8000001C);
inline constexpr LONG LINEERR_INVALLINEHANDLE = static_cast<LONG>(0x8000002B);
inline constexpr LONG LINEERR_INVALPARAM = static_cast<LONG>(0x80000032);
inline constexpr LONG LINEERR_INVALPOINTER = static_cast<LONG>(0x80000035);
inline constexpr LONG LINEERR_NODEVICE = static_cast<LONG>(0x80000042);
inline constexpr LONG LINEERR_NODRIVER = static_cast<LONG>(0x80000043);
inline constexpr LONG LINEERR_NOMEM = static_cast<LONG>(0x80000044);
inline constexpr LONG LINEERR_NOMULTIPLEINSTANCE = static_cast<LONG>(0x80000056);
inline constexpr LONG LINEERR_OPERATIONFAILED = static_cast<LONG>(0x80000048);
inline constexpr LONG LINEERR_OPERATIONUNAVAIL = static_cast<LONG>(0x80000049);
inline constexpr LONG LINEERR_LINEMAPPERFAILED = static_cast<LONG>(0x80000040);
// Under TAPI's rules this asks the application to shut down its use of the lines and initialise
// again, so handles and device ids from before must not be carried over.
inline constexpr LONG LINEERR_REINIT = static_cast<LONG>(0x80000052);
// Means that dwTotalSize does not even cover the structure's fixed fields. A buffer that holds
// these but not the texts is no error in TAPI: the call succeeds with dwNeededSize above
// dwTotalSize, and the caller has to compare the two.
inline constexpr LONG LINEERR_STRUCTURETOOSMALL = static_cast<LONG>(0x8000004D);
inline constexpr LONG LINEERR_INVALAGENTGROUP = static_cast<LONG>(0x80000058);
// Phone errors differ from line errors in the top digit, 0x9 instead of 0x8, and IsError accepts
// both. The low parts are numbered separately: INVALPARAM is 0x32 for a line and 0x12 for a phone,
// so one code cannot be turned into the other by changing the prefix.
inline constexpr LONG PHONEERR_BADDEVICEID = static_cast<LONG>(0x90000002);
inline constexpr LONG PHONEERR_INVALAPPHANDLE = static_cast<LONG>(0x90000007);
inline constexpr LONG PHONEERR_INVALPHONEHANDLE = static_cast<LONG>(0x90000013);
inline constexpr LONG PHONEERR_INVALPARAM = static_cast<LONG>(0x90000012);
inline constexpr LONG PHONEERR_NODRIVER = static_cast<LONG>(0x90000019);
inline constexpr LONG PHONEERR_NOMEM = static_cast<LONG>(0x9000001A);
inline constexpr LONG PHONEERR_OPERATIONFAILED = static_cast<LONG>(0x9000001C);
inline constexpr LONG PHONEERR_OPERATIONUNAVAIL = static_cast<LONG>(0x9000001D);
inline constexpr LONG PHONEERR_REINIT = static_cast<LONG>(0x90000023);

// True for an error result (0x80000000 itself counts as none).
inline bool IsError(LONG result) { return static_cast<DWORD>(result) > 0x80000000u; }

// ---- messages (LINEMESSAGE::dwMessageID) ----
enum : DWORD {
  // Line and phone messages share one number range because LINEMESSAGE and PHONEMESSAGE are the
  // same type. The values are written out since the range has gaps (13, 21 and 24 are not defined
  // here); letting the compiler count would shift what follows a gap.
  LINE_ADDRESSSTATE = 0,
  LINE_CALLINFO = 1,
  // In TAPI dwParam1 holds the new LINECALLSTATE_ value and dwParam3 the application's changed
  // privilege for the call, with 0 for no change. hDevice is then a call handle, not a line
  // handle.
  LINE_CALLSTATE = 2,
  // Tells the application that the line was closed without its asking. The line handle in hDevice
  // is dead from then on, as are the call handles that belonged to it.
  LINE_CLOSE = 3,
  LINE_DEVSPECIFIC = 4,
  LINE_DEVSPECIFICFEATURE = 5,
  LINE_GATHERDIGITS = 6,
  LINE_GENERATE = 7,
  LINE_LINEDEVSTATE = 8,
  LINE_MONITORDIGITS = 9,
  LINE_MONITORMEDIA = 10,
  LINE_MONITORTONE = 11,
  // Ends an asynchronous request: dwParam1 is the request id the function returned and dwParam2
  // its result. Compare the result after casting it to LONG: widened to 64 bits, 0x80000048 may
  // arrive as 0xFFFFFFFF80000048, which does not equal the 32-bit pattern, while the cast gives
  // the same negative value either way.
  LINE_REPLY = 12,
  PHONE_BUTTON = 14,
  PHONE_CLOSE = 15,
  PHONE_DEVSPECIFIC = 16,
  // The phone side's counterpart of LINE_REPLY, with the request id in dwParam1 and the result in
  // dwParam2. Line and phone requests are best tracked apart, as the two kinds of reply come
  // through different message functions.
  PHONE_REPLY = 17,
  PHONE_STATE = 18,
  // A line device was added while the application runs; dwParam1 is its device id. The count
  // returned by lineInitializeExW is not updated by itself, so an application that loops up to
  // that count misses the new device unless it handles this message.
  LINE_CREATE = 19,
  PHONE_CREATE = 20,
  LINE_AGENTSTATUS = 22,
  // Announces a new call: hDevice is the line, dwParam1 the address id and dwParam2 the new call
  // handle. The application holds that handle from here on and gives it back with
  // lineDeallocateCall.
  LINE_APPNEWCALL = 23,
  // A line device is gone; dwParam1 is its device id. The other devices keep their ids, so the
  // valid ids may have holes afterwards.
  LINE_REMOVE = 25,
  PHONE_REMOVE = 26,
};

// ---- values ----
inline constexpr DWORD LINEINITIALIZEEXOPTION_USEEVENT = 0x00000002;
inline constexpr DWORD PHONEINITIALIZEEXOPTION_USEEVENT = 0x00000002;

// NONE is a bit of its own, not 0. For lineOpenW the values can be combined: MONITOR | OWNER is
// 0x6 and asks to watch calls as well as to be offered new ones to own.
inline constexpr DWORD LINECALLPRIVILEGE_NONE = 0x1;
inline constexpr DWORD LINECALLPRIVILEGE_MONITOR = 0x2;
inline constexpr DWORD LINECALLPRIVILEGE_OWNER = 0x4;

// UNKNOWN is a real media mode bit, not the absence of one. It can stand beside others: 0x6 means
// a call that is thought to be voice but has not been settled, so test for bits instead of
// comparing whole values.
inline constexpr DWORD LINEMEDIAMODE_UNKNOWN = 0x2;
inline constexpr DWORD LINEMEDIAMODE_INTERACTIVEVOICE = 0x4;

// The states are single bits, so a set of them fits one DWORD, but a call is in one state at a
// time. An idle call no longer exists on the line, yet its handle stays allocated until
// lineDeallocateCall.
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
// The far end has gone, but the call is not over for this side: it still takes lineDrop to bring
// it to IDLE. Releasing the handle is a separate step after that.
inline constexpr DWORD LINECALLSTATE_DISCONNECTED = 0x4000;
inline constexpr DWORD LINECALLSTATE_UNKNOWN = 0x8000;

inline constexpr DWORD LINECALLORIGIN_OUTBOUND = 0x1;
inline constexpr DWORD LINECALLORIGIN_INTERNAL = 0x2;
inline constexpr DWORD LINECALLORIGIN_EXTERNAL = 0x4;
inline constexpr DWORD LINECALLORIGIN_UNKNOWN = 0x10;
inline constexpr DWORD LINECALLORIGIN_UNAVAIL = 0x20;
inline constexpr DWORD LINECALLORIGIN_CONFERENCE = 0x40;
inline constexpr DWORD LINECALLORIGIN_INBOUND = 0x80;

// Flags of the ...IDFlags fields in LINECALLINFO, telling which parts of a party are known. They
// combine: 0xC means that number and name are both present, 0x8 that there is a number without a
// name.
inline constexpr DWORD LINECALLPARTYID_ADDRESS = 0x8;
inline constexpr DWORD LINECALLPARTYID_NAME = 0x4;

// Says which handle or id a call such as lineGetIDW should go by. With LINE the line handle
// counts, with ADDRESS the line handle together with the address id, and with CALL the call
// handle; the remaining arguments are then ignored in TAPI.
inline constexpr DWORD LINECALLSELECT_LINE = 0x1;
inline constexpr DWORD LINECALLSELECT_ADDRESS = 0x2;
inline constexpr DWORD LINECALLSELECT_CALL = 0x4;
// For lineGetAddressIDW: the address is given as a dialable number, to be turned into the address
// id on that line.
inline constexpr DWORD LINEADDRESSMODE_DIALABLEADDR = 0x2;

// The four CAPSCHANGE values report that capabilities read earlier are out of date, but each
// belongs to its own message: line device state, address state, agent status and phone state.
// Their bits differ (0x100000, 0x100, 0x40, 0x400000), so the constant has to match the message.
inline constexpr DWORD LINEDEVSTATE_CAPSCHANGE = 0x100000;
inline constexpr DWORD LINEADDRESSSTATE_CAPSCHANGE = 0x100;
inline constexpr DWORD LINEAGENTSTATUS_CAPSCHANGE = 0x40;
inline constexpr DWORD PHONESTATE_CAPSCHANGE = 0x400000;
inline constexpr DWORD LINEAGENTSTATE_UNKNOWN = 0x100;
inline constexpr DWORD PHONELAMPMODE_UNKNOWN = 0x80;

// An enumeration, not a set of bits: UNICODE is 3, so masking it with ASCII (1) would match as
// well. Compare for equality.
inline constexpr DWORD STRINGFORMAT_ASCII = 0x1;
inline constexpr DWORD STRINGFORMAT_UNICODE = 0x3;
inline constexpr DWORD STRINGFORMAT_BINARY = 0x4;

// ---- structures ----

struct LINEINITIALIZEEXPARAMS {
  // The caller sets this to the structure's size before initialising. The default of 0 does not
  // describe the 24 bytes that are really there.
  DWORD dwTotalSize = 0;
  DWORD dwNeededSize = 0;
  DWORD dwUsedSize = 0;
  DWORD dwOptions = 0;
  std::uint32_t hEvent = 0;  // the event the messages set (a handle of the provider's; 0: none)
  DWORD dwCompletionKey = 0;
};
// Six 32-bit fields, 6 * 4 = 24. hEvent is a 32-bit handle and not a pointer, which keeps the size
// the same on 64-bit builds; a wider handle would move dwCompletionKey and break modules built
// against the old layout.
static_assert(sizeof(LINEINITIALIZEEXPARAMS) == 24, "LINEINITIALIZEEXPARAMS is 24 bytes");
using PHONEINITIALIZEEXPARAMS = LINEINITIALIZEEXPARAMS;

// One message of an application's queue: hDevice the line, call or phone handle it concerns,
// dwCallbackInstance what the application gave when it opened the device.
struct LINEMESSAGE {
  DWORD hDevice = 0;
  DWORD dwMessageID = 0;
  // Pointer-sized, like the three parameters, so an application can pass an object's address to
  // lineOpenW or phoneOpen and get it back whole. Cutting it to a DWORD on the way would lose the
  // upper half on 64-bit systems.
  std::uintptr_t dwCallbackInstance = 0;
  std::uintptr_t dwParam1 = 0;
  std::uintptr_t dwParam2 = 0;
  std::uintptr_t dwParam3 = 0;
};
using PHONEMESSAGE = LINEMESSAGE;

// Identifies a device-specific extension. In TAPI four zeros mean that the device has none, which
// is also the state of a fresh object here.
struct LINEEXTENSIONID {
  DWORD dwExtensionID0 = 0, dwExtensionID1 = 0, dwExtensionID2 = 0, dwExtensionID3 = 0;
};

// The head every variable-size structure starts with.
struct VarHeader {
  // Unlike LINEINITIALIZEEXPARAMS, this and the structures below have no default values: a buffer
  // must be cleared and dwTotalSize set before the call. The provider relies on dwTotalSize to
  // know how far it may write.
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
};

// Carries text or raw bytes after its 24 fixed bytes. dwStringFormat has to be checked first: with
// STRINGFORMAT_BINARY the content is data such as a device id, and reading it as text would be
// wrong. dwStringSize counts bytes, not characters.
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
  // Size and offset come in pairs here and in the structures below. The offset counts bytes from
  // the start of the structure, so add it to a byte pointer; adding it to a LINEDEVCAPS pointer
  // would multiply it by the structure's size. A size of 0 means there is no text, and the offset
  // is then not to be used.
  DWORD dwProviderInfoSize;
  DWORD dwProviderInfoOffset;
  DWORD dwSwitchInfoSize;
  DWORD dwSwitchInfoOffset;
  // Stays with the device, whereas the device id passed to lineOpenW is a position that can change
  // when devices come and go. Settings that outlast the process should refer to this value.
  DWORD dwPermanentLineID;
  DWORD dwLineNameSize;
  DWORD dwLineNameOffset;
  DWORD dwStringFormat;
  // Address ids on the line run from 0 to this count less one; they are the `addressId` of the
  // calls that take a line and an address.
  DWORD dwNumAddresses;
  DWORD dwMaxNumActiveCalls;
  DWORD dwMediaModes;
  // A list of terminated names closed by an empty one. "tapi/line" and "wave/in" take 10 + 8 + 1 =
  // 19 UTF-16 units, so the size is 38 bytes. A reader should stop at the empty name or at the
  // size, whichever comes first.
  DWORD dwDeviceClassesSize;
  DWORD dwDeviceClassesOffset;
};

// The line as it is now, read through an open line handle, while LINEDEVCAPS describes what the
// device can do and is read by device id without opening it.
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
  // The handles are an array at dwCallsOffset, 4 bytes each: three calls make dwCallsSize 12 and,
  // after the 24 fixed bytes, a dwNeededSize of 36. If the buffer was too small, fetch the list
  // again before walking it.
  DWORD dwCallsNumEntries;
  DWORD dwCallsSize;
  DWORD dwCallsOffset;  // dwCallsNumEntries HCALLs
};

// Fixed part of 37 DWORDs, 148 bytes, followed by the texts. The five parties (caller, called,
// connected, redirection, redirecting) repeat the same five fields in the same order: flags,
// number size and offset, name size and offset.
struct LINECALLINFO {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  HLINE hLine;
  DWORD dwLineDeviceID;
  DWORD dwAddressID;
  DWORD dwBearerMode;
  DWORD dwMediaMode;
  // An id the switch may assign to the call, not a handle: functions that act on the call take the
  // HCALL instead.
  DWORD dwCallID;
  DWORD dwRelatedCallID;
  DWORD dwOrigin;
  DWORD dwReason;
  // Holds LINECALLPARTYID_ bits. Look at them before using the sizes and offsets that follow,
  // since a number may be known while the name is not.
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

// The changing side of a call: its state, what the application may do with it and which operations
// are possible right now. Who is calling is in LINECALLINFO, so a display that shows both needs
// both calls.
struct LINECALLSTATUS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwCallState;
  DWORD dwCallStateMode;
  // The privilege of the application that asks, so two applications can see different values for
  // one call. Control operations such as answering need LINECALLPRIVILEGE_OWNER.
  DWORD dwCallPrivilege;
  DWORD dwCallFeatures;
};

// Has no size header of its own, as it is a record in LINEPROVIDERLIST's buffer. The file name
// lies in the list's buffer too, so copying just the record leaves the name behind.
struct LINEPROVIDERENTRY {
  DWORD dwPermanentProviderID;
  DWORD dwProviderFilenameSize;
  DWORD dwProviderFilenameOffset;
};

struct LINEPROVIDERLIST {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  // The records are 12 bytes each after 24 fixed bytes: two providers give a dwProviderListSize of
  // 24 and end at byte 48 when they directly follow the fixed part, before the file names are
  // counted.
  DWORD dwNumProviders;
  DWORD dwProviderListSize;
  DWORD dwProviderListOffset;  // dwNumProviders LINEPROVIDERENTRY records
};

struct LINETRANSLATECAPS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwNumLocations;
  // The id of a location and not an index below dwNumLocations. It is the kind of value
  // lineSetCurrentLocation takes.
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
  // The lasting identity of the phone, as dwPermanentLineID is for a line; device ids are for use
  // within a session.
  DWORD dwPermanentPhoneID;
  DWORD dwDeviceClassesSize;  // NUL-separated device class names, an empty one last
  DWORD dwDeviceClassesOffset;
};

struct PHONESTATUS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwStatusFlags;
  DWORD dwNumOwners;
  DWORD dwNumMonitors;
  DWORD dwRingMode;
  DWORD dwDisplaySize;    // the display's text
  DWORD dwDisplayOffset;
  // In bytes, so the number of lamps is this divided by 4. The mode of lamp n is at
  // dwLampModesOffset + 4 * n: lamp 3 is 12 bytes into the array. Check the id against the size
  // before reading.
  DWORD dwLampModesSize;  // one DWORD lamp mode per lamp id
  DWORD dwLampModesOffset;
};

// phoneGetButtonInfoW takes a VarHeader pointer, so a caller passes this structure's address cast
// to that type. The compiler does not check the match; dwTotalSize is what tells the provider how
// much room follows the header.
struct PHONEBUTTONINFO {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwButtonMode;
  DWORD dwButtonFunction;
  DWORD dwButtonTextSize;
  DWORD dwButtonTextOffset;
  DWORD dwButtonState;
};

// Filled through lineGetAddressCapsW, whose last parameter is a VarHeader pointer, so the address
// of this structure has to be cast. The fixed part is 32 bytes; the address text and the device
// classes follow it.
struct LINEADDRESSCAPS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwLineDeviceID;
  DWORD dwAddressSize;
  DWORD dwAddressOffset;
  DWORD dwDeviceClassesSize;
  DWORD dwDeviceClassesOffset;
};

// An agent group: its four id parts and its name (inside the list that holds it).
struct LINEAGENTGROUPENTRY {
  // The four parts identify the group together; compare all four, since groups may agree in some
  // of them. The name is for display.
  DWORD dwGroupID1;
  DWORD dwGroupID2;
  DWORD dwGroupID3;
  DWORD dwGroupID4;
  DWORD dwNameSize;
  DWORD dwNameOffset;
};
// Records are walked as an array, so this size is also their distance. A field added on one side
// alone would shift every record after the first.
static_assert(sizeof(LINEAGENTGROUPENTRY) == 24, "LINEAGENTGROUPENTRY is 24 bytes");

struct LINEAGENTGROUPLIST {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  // With two groups the records take 2 * 24 = 48 bytes, ending at byte 72 when they directly
  // follow the fixed part. The names come on top of that in dwNeededSize.
  DWORD dwNumEntries;
  DWORD dwListSize;
  DWORD dwListOffset;  // dwNumEntries LINEAGENTGROUPENTRY records
};
// Its own size equals that of one LINEAGENTGROUPENTRY by coincidence: both have six DWORDs. The
// two asserts guard separate layouts, and changing one structure does not call for changing the
// other.
static_assert(sizeof(LINEAGENTGROUPLIST) == 24, "LINEAGENTGROUPLIST is 24 bytes");

// dwID is the value lineSetAgentActivity takes and LINEAGENTSTATUS gives as dwActivityID. Like a
// group's name, the text is in the buffer of the list that holds the record.
struct LINEAGENTACTIVITYENTRY {
  DWORD dwID;
  DWORD dwNameSize;
  DWORD dwNameOffset;
};

struct LINEAGENTACTIVITYLIST {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwNumEntries;
  DWORD dwListSize;
  DWORD dwListOffset;  // dwNumEntries LINEAGENTACTIVITYENTRY records
};

struct LINEAGENTSTATUS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  // Counts the group records, not agents or states. The records have the layout of
  // LINEAGENTGROUPLIST's, but the fixed part here is 36 bytes instead of 24, so use
  // dwGroupListOffset and never a fixed start.
  DWORD dwNumEntries;  // the agent's current groups
  DWORD dwGroupListSize;
  DWORD dwGroupListOffset;  // dwNumEntries LINEAGENTGROUPENTRY records
  DWORD dwState;
  DWORD dwNextState;
  DWORD dwActivityID;
};

// With the type incomplete, code using this header can pass a pointer but cannot create an object,
// take its size or read a field. A provider that wants the contents needs a definition that agrees
// with the caller's.
struct LINECALLPARAMS;  // opaque here: passed on to the provider untouched

// ---- the provider ----

// A telephony service provider: answers every function of this stand-in. Installed by a
// ProviderInstallation; called on the applications' threads, so it serialises its own state.
class VLM_TAPI_API TelephonyProvider {
 public:
  // Defined in the library and not inline, which ties the class's vtable to that one place under
  // the usual Linux C++ ABI. Being virtual, it lets a provider be destroyed through a shared_ptr
  // to this base.
  virtual ~TelephonyProvider();

  // The functions from here to phoneClose are pure, so a provider that leaves one out cannot be
  // instantiated. Their order, together with the defaults below, fixes the vtable: inserting or
  // moving one means rebuilding providers and the library together.
  virtual LONG lineInitializeExW(HLINEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion,
                                 LINEINITIALIZEEXPARAMS* params) = 0;
  virtual LONG lineShutdown(HLINEAPP app) = 0;
  // May block for the whole timeout on an application's thread. An implementation must not keep
  // its state lock while it waits, or the calls that would produce the next message could not get
  // in.
  virtual LONG lineGetMessage(HLINEAPP app, LINEMESSAGE* message, DWORD timeoutMs) = 0;
  // Settles the version that the capability and open calls then take as `apiVersion`, so it comes
  // before them for each device. Versions carry the major number in the upper half and the minor
  // in the lower: 0x00020002 is 2.2.
  virtual LONG lineNegotiateAPIVersion(HLINEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                       LINEEXTENSIONID* extension) = 0;
  virtual LONG lineGetDevCapsW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, LINEDEVCAPS* caps) = 0;
  virtual LONG lineGetLineDevStatusW(HLINE line, LINEDEVSTATUS* status) = 0;
  // `line` is an output, valid only on success. `callbackInstance` is not interpreted; it returns
  // in the messages for this line so that the application can find its own object.
  virtual LONG lineOpenW(HLINEAPP app, DWORD deviceId, HLINE* line, DWORD apiVersion, DWORD extVersion,
                         std::uintptr_t callbackInstance, DWORD privileges, DWORD mediaModes,
                         const LINECALLPARAMS* params) = 0;
  virtual LONG lineClose(HLINE line) = 0;
  // `id` is filled as a variable-size structure, so it needs its total size set and may need a
  // second call with a larger buffer. `deviceClass` chooses which related device is asked for, and
  // with it the format of the answer.
  virtual LONG lineGetIDW(HLINE line, DWORD addressId, HCALL call, DWORD select, VARSTRING* id,
                          const char16_t* deviceClass) = 0;
  // Under TAPI's rules the application holds the handles it gets in the list and releases each
  // with lineDeallocateCall, even for calls it does not care about.
  virtual LONG lineGetNewCalls(HLINE line, DWORD addressId, DWORD select, LINECALLLIST* calls) = 0;
  virtual LONG lineGetCallInfoW(HCALL call, LINECALLINFO* info) = 0;
  virtual LONG lineGetCallStatus(HCALL call, LINECALLSTATUS* status) = 0;
  // `userUserInfo` is a block of `size` bytes for the far end, not terminated text. Answering is
  // asynchronous: a positive return means that the request was taken, and the outcome comes with
  // LINE_REPLY.
  virtual LONG lineAnswer(HCALL call, const char* userUserInfo, DWORD size) = 0;
  virtual LONG lineDrop(HCALL call, const char* userUserInfo, DWORD size) = 0;
  virtual LONG lineHold(HCALL call) = 0;
  virtual LONG lineUnhold(HCALL call) = 0;
  virtual LONG lineSetCallPrivilege(HCALL call, DWORD privilege) = 0;
  virtual LONG lineGetConfRelatedCalls(HCALL call, LINECALLLIST* calls) = 0;
  // Releases the application's handle and does not hang up; lineDrop does that. An owner normally
  // drops the call first and releases the handle once it is idle.
  virtual LONG lineDeallocateCall(HCALL call) = 0;
  // `call` is filled by an asynchronous request, so the variable it points to has to live until
  // the matching LINE_REPLY, and the handle is good only if that reply reports success. A local
  // variable of a function that returns earlier is not enough.
  virtual LONG lineMakeCallW(HLINE line, HCALL* call, const char16_t* destination, DWORD countryCode,
                             const LINECALLPARAMS* params) = 0;
  // Takes no application handle, so it can be asked before lineInitializeExW.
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
  // Fills the display text and the lamp modes as they are at the moment of the call. Later changes
  // come as messages, and a copy kept by the application ages without them.
  virtual LONG phoneGetStatusW(HPHONE phone, PHONESTATUS* status) = 0;
  virtual LONG phoneOpen(HPHONEAPP app, DWORD deviceId, HPHONE* phone, DWORD apiVersion, DWORD extVersion,
                         std::uintptr_t callbackInstance, DWORD privilege) = 0;
  virtual LONG phoneClose(HPHONE phone) = 0;

  // The functions no caller of the suite uses: a provider answers LINEERR_OPERATIONUNAVAIL /
  // PHONEERR_OPERATIONUNAVAIL for those it does not override.
  virtual LONG lineAccept(HCALL call, const char* userUserInfo, DWORD size);
  // Both arguments are plain 32-bit handles, so swapping them compiles. The conference comes
  // first, the call to be added second. The same care is needed in lineSwapHold (active, then
  // held) and lineCompleteTransfer (the original call, then the consultation call).
  virtual LONG lineAddToConference(HCALL conferenceCall, HCALL consultationCall);
  virtual LONG lineBlindTransferW(HCALL call, const char16_t* destination, DWORD countryCode);
  // `completionId` is written for a request that finishes later, so its target must outlive the
  // call. The id is what lineUncompleteCall takes to cancel.
  virtual LONG lineCompleteCall(HCALL call, DWORD* completionId, DWORD completionMode, DWORD messageId);
  virtual LONG lineDevSpecific(HLINE line, DWORD addressId, HCALL call, void* params, DWORD size);
  virtual LONG lineDevSpecificFeature(HLINE line, DWORD feature, void* params, DWORD size);
  virtual LONG lineDialW(HCALL call, const char16_t* destination, DWORD countryCode);
  virtual LONG lineHandoffW(HCALL call, const char16_t* fileName, DWORD mediaMode);
  virtual LONG lineRedirectW(HCALL call, const char16_t* destination, DWORD countryCode);
  virtual LONG lineReleaseUserUserInfo(HCALL call);
  virtual LONG lineRemoveFromConference(HCALL call);
  virtual LONG lineSecureCall(HCALL call);
  virtual LONG lineSendUserUserInfo(HCALL call, const char* userUserInfo, DWORD size);
  virtual LONG lineSetCallData(HCALL call, void* data, DWORD size);
  // Where a parameter is `void*`, this header defines no structure for it. Caller and provider
  // have to agree on the layout by themselves, and the compiler cannot notice a mismatch.
  virtual LONG lineSetCallParams(HCALL call, DWORD bearerMode, DWORD minRate, DWORD maxRate, const void* dialParams);
  virtual LONG lineSetCallQualityOfService(HCALL call, void* sendingFlowSpec, DWORD sendingSize, void* receivingFlowSpec, DWORD receivingSize);
  virtual LONG lineSetTerminal(HLINE line, DWORD addressId, HCALL call, DWORD select, DWORD terminalModes, DWORD terminalId, DWORD enable);
  // The digits arrive after the function has returned: `digits` must stay valid until
  // LINE_GATHERDIGITS reports the end. `numDigits` counts characters, not bytes. In TAPI a null
  // buffer cancels a gathering in progress.
  virtual LONG lineGatherDigitsW(HCALL call, DWORD digitModes, char16_t* digits, DWORD numDigits, const char16_t* terminationDigits, DWORD firstDigitTimeout, DWORD interDigitTimeout);
  virtual LONG lineGenerateDigitsW(HCALL call, DWORD digitMode, const char16_t* digits, DWORD duration);
  virtual LONG lineGenerateTone(HCALL call, DWORD toneMode, DWORD duration, DWORD numTones, const void* tones);
  virtual LONG lineMonitorDigits(HCALL call, DWORD digitModes);
  virtual LONG lineMonitorMedia(HCALL call, DWORD mediaModes);
  virtual LONG lineMonitorTones(HCALL call, const void* toneList, DWORD numEntries);
  virtual LONG lineSetLineDevStatus(HLINE line, DWORD statusToChange, DWORD onOff);
  // Takes the configuration data itself with its size. From a VARSTRING filled by
  // lineGetDevConfigW that is the part at dwStringOffset with length dwStringSize, not the
  // structure as a whole.
  virtual LONG lineSetDevConfigW(DWORD deviceId, const void* config, DWORD size, const char16_t* deviceClass);
  virtual LONG lineSwapHold(HCALL activeCall, HCALL heldCall);
  virtual LONG lineUncompleteCall(HLINE line, DWORD completionId);
  virtual LONG lineSetAgentActivity(HLINE line, DWORD addressId, DWORD activityId);
  virtual LONG lineSetAgentState(HLINE line, DWORD addressId, DWORD agentState, DWORD nextAgentState);
  // A provider should mark this and the other optional functions with `override`. A slightly
  // different parameter list would otherwise declare a new function, and the default would go on
  // answering that the operation is unavailable. For the pure functions such a slip shows up as an
  // abstract class.
  virtual LONG lineForwardW(HLINE line, DWORD allAddresses, DWORD addressId, const void* forwardList, DWORD numRingsNoAnswer, HCALL* consultationCall, const LINECALLPARAMS* params);
  virtual LONG lineCompleteTransfer(HCALL call, HCALL consultationCall, HCALL* conferenceCall, DWORD transferMode);
  virtual LONG lineParkW(HCALL call, DWORD parkMode, const char16_t* directedAddress, VARSTRING* nondirectedAddress);
  virtual LONG linePrepareAddToConferenceW(HCALL conferenceCall, HCALL* consultationCall, const LINECALLPARAMS* params);
  // Takes the call before the line, unlike most functions here that take both. In TAPI one of the
  // two decides where the conference is set up: the line is used when there is no call yet.
  virtual LONG lineSetupConferenceW(HCALL call, HLINE line, HCALL* conferenceCall, HCALL* consultationCall, DWORD numParties, const LINECALLPARAMS* params);
  virtual LONG lineSetupTransferW(HCALL call, HCALL* consultationCall, const LINECALLPARAMS* params);
  virtual LONG linePickupW(HLINE line, DWORD addressId, HCALL* call, const char16_t* destination, const char16_t* groupId);
  virtual LONG lineUnparkW(HLINE line, DWORD addressId, HCALL* call, const char16_t* destination);
  // `agentCaps` is typed by its header alone, so a provider must check dwTotalSize before it
  // writes past the first 12 bytes.
  virtual LONG lineGetAgentCapsW(HLINEAPP app, DWORD deviceId, DWORD addressId, DWORD apiVersion, VarHeader* agentCaps);
  virtual LONG lineGetAgentStatusW(HLINE line, DWORD addressId, VarHeader* agentStatus);
  virtual LONG lineGetAgentGroupListW(HLINE line, DWORD addressId, VarHeader* groupList);
  virtual LONG lineGetAgentActivityListW(HLINE line, DWORD addressId, VarHeader* activityList);
  // Takes a list in the layout of LINEAGENTGROUPLIST, passed as an untyped pointer without a
  // separate size, so the provider has to take the length from the list's own header.
  virtual LONG lineSetAgentGroup(HLINE line, DWORD addressId, const void* groupList);
  virtual LONG lineGetStatusMessages(HLINE line, DWORD* lineStates, DWORD* addressStates);
  virtual LONG lineSetStatusMessages(HLINE line, DWORD lineStates, DWORD addressStates);
  virtual LONG lineConfigDialogW(DWORD deviceId, std::uintptr_t owner, const char16_t* deviceClass);
  virtual LONG lineConfigDialogEditW(DWORD deviceId, std::uintptr_t owner, const char16_t* deviceClass, const void* configIn, DWORD size, VARSTRING* configOut);
  virtual LONG lineGetDevConfigW(DWORD deviceId, VARSTRING* config, const char16_t* deviceClass);
  virtual LONG lineGetIconW(DWORD deviceId, const char16_t* deviceClass, std::uintptr_t* icon);
  // Four lists, each a pointer with its number of entries, in the order digits, media, tones, call
  // states. The counts are entries and not bytes.
  virtual LONG lineSetMediaControl(HLINE line, DWORD addressId, HCALL call, DWORD select, const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries, const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries);
  virtual LONG lineSetTollListW(HLINEAPP app, DWORD deviceId, const char16_t* addressIn, DWORD tollListOption);
  // `size` is the length of the address in bytes, terminator included, so a UTF-16 address of 5
  // characters gives 12.
  virtual LONG lineGetAddressIDW(HLINE line, DWORD* addressId, DWORD addressMode, const char16_t* address, DWORD size);
  virtual LONG lineTranslateAddressW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, const char16_t* addressIn, DWORD card, DWORD translateOptions, VarHeader* translateOutput);
  virtual LONG lineTranslateDialogW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, std::uintptr_t owner, const char16_t* addressIn);
  virtual LONG lineGetAddressCapsW(HLINEAPP app, DWORD deviceId, DWORD addressId, DWORD apiVersion, DWORD extVersion, VarHeader* addressCaps);
  virtual LONG lineGetAddressStatusW(HLINE line, DWORD addressId, VarHeader* addressStatus);
  virtual LONG lineGetNumRings(HLINE line, DWORD addressId, DWORD* numRings);
  virtual LONG lineSetNumRings(HLINE line, DWORD addressId, DWORD numRings);
  virtual LONG lineSetAppSpecific(HCALL call, DWORD appSpecific);
  virtual LONG lineSetMediaMode(HCALL call, DWORD mediaModes);
  virtual LONG phoneGetStatusMessages(HPHONE phone, DWORD* phoneStates, DWORD* buttonModes, DWORD* buttonStates);
  virtual LONG phoneSetStatusMessages(HPHONE phone, DWORD phoneStates, DWORD buttonModes, DWORD buttonStates);
  // Needs no selector, unlike lineGetIDW: the phone handle alone identifies the device.
  virtual LONG phoneGetIDW(HPHONE phone, VARSTRING* deviceId, const char16_t* deviceClass);
  virtual LONG phoneGetButtonInfoW(HPHONE phone, DWORD buttonLampId, VarHeader* buttonInfo);
  virtual LONG phoneConfigDialogW(DWORD deviceId, std::uintptr_t owner, const char16_t* deviceClass);
  virtual LONG phoneGetIconW(DWORD deviceId, const char16_t* deviceClass, std::uintptr_t* icon);
  virtual LONG phoneDevSpecific(HPHONE phone, void* params, DWORD size);
  // Names a single hookswitch device, while phoneSetHookSwitch takes a set of them in
  // `hookSwitchDevices`. Volume and gain run from 0 to 0xFFFF in TAPI.
  virtual LONG phoneSetVolume(HPHONE phone, DWORD hookSwitchDevice, DWORD volume);
  virtual LONG phoneSetGain(HPHONE phone, DWORD hookSwitchDevice, DWORD gain);
  virtual LONG phoneSetHookSwitch(HPHONE phone, DWORD hookSwitchDevices, DWORD hookSwitchMode);
  virtual LONG phoneSetRing(HPHONE phone, DWORD ringMode, DWORD volume);
  // `display` is a block of `size` bytes in the phone's own format, not UTF-16 and not necessarily
  // terminated, so a provider must not search it for an end.
  virtual LONG phoneSetDisplay(HPHONE phone, DWORD row, DWORD column, const char* display, DWORD size);
};

// Installs `provider` for its own life (one at a time: a second installation while one lives
// installs nothing, see Installed()). Calls in progress when it ends keep the provider alive until
// they return; calls made afterwards find none.
class VLM_TAPI_API ProviderInstallation {
 public:
  // The shared pointer keeps the provider object alive during calls, but not the code behind it: a
  // module that contains the provider must stay loaded until the last call has returned.
  explicit ProviderInstallation(std::shared_ptr<TelephonyProvider> provider);
  ~ProviderInstallation();
  // An installation stands for one claim on the process-wide place, ended by its destructor.
  // Copies would end the same claim twice, so the object stays where it was made.
  ProviderInstallation(const ProviderInstallation&) = delete;
  ProviderInstallation& operator=(const ProviderInstallation&) = delete;
  // Check this after construction, as the constructor has no return value. It tells about this
  // object and not whether some provider is present: a second installation gives false while the
  // first goes on serving.
  bool Installed() const { return m_installed; }

 private:
  bool m_installed = false;
};

// ---- the functions (each the installed provider's; without one LINEERR_NODRIVER / PHONEERR_NODRIVER,
// and LINEERR_INVALAPPHANDLE / PHONEERR_INVALAPPHANDLE from the shutdown and message functions) ----

VLM_TAPI_API LONG lineInitializeExW(HLINEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion,
                                    LINEINITIALIZEEXPARAMS* params);
// These functions have the names and parameters of the provider's methods. Inside a class derived
// from TelephonyProvider the plain name means the method; reaching the function needs `Tapi::`.
// They have C++ linkage, so a symbol lookup by the plain name does not find them.
VLM_TAPI_API LONG lineShutdown(HLINEAPP app);
// An application normally calls this in a loop on a thread of its own. An error result has to end
// or delay the loop: without a provider the call returns its error instead of waiting, and a bare
// retry would spin.
VLM_TAPI_API LONG lineGetMessage(HLINEAPP app, LINEMESSAGE* message, DWORD timeoutMs);
VLM_TAPI_API LONG lineNegotiateAPIVersion(HLINEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                          LINEEXTENSIONID* extension);
VLM_TAPI_API LONG lineGetDevCapsW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, LINEDEVCAPS* caps);
VLM_TAPI_API LONG lineGetLineDevStatusW(HLINE line, LINEDEVSTATUS* status);
VLM_TAPI_API LONG lineOpenW(HLINEAPP app, DWORD deviceId, HLINE* line, DWORD apiVersion, DWORD extVersion,
                            std::uintptr_t callbackInstance, DWORD privileges, DWORD mediaModes,
                            const LINECALLPARAMS* params);
// Closing ends the messages for the line, but some may already be queued. A callback instance that
// is an object's address should therefore not be freed until the message loop can no longer meet
// it.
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
// Ends the use of the application handle; line handles are not touched by it, as lines and phones
// are initialised separately and have handles of their own. HPHONEAPP and HLINEAPP are the same
// integer type, so passing the wrong one compiles.
VLM_TAPI_API LONG phoneShutdown(HPHONEAPP app);
VLM_TAPI_API LONG phoneGetMessage(HPHONEAPP app, PHONEMESSAGE* message, DWORD timeoutMs);
VLM_TAPI_API LONG phoneNegotiateAPIVersion(HPHONEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version,
                                           LINEEXTENSIONID* extension);
VLM_TAPI_API LONG phoneGetDevCapsW(HPHONEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, PHONECAPS* caps);
VLM_TAPI_API LONG phoneGetStatusW(HPHONE phone, PHONESTATUS* status);
VLM_TAPI_API LONG phoneOpen(HPHONEAPP app, DWORD deviceId, HPHONE* phone, DWORD apiVersion, DWORD extVersion,
                            std::uintptr_t callbackInstance, DWORD privilege);
VLM_TAPI_API LONG phoneClose(HPHONE phone);


// The functions no caller of the suite uses (each the installed provider's; without one
// LINEERR_NODRIVER / PHONEERR_NODRIVER).
VLM_TAPI_API LONG lineAccept(HCALL call, const char* userUserInfo, DWORD size);
// "No driver" from these functions means that nothing is installed, while "operation unavailable"
// means that a provider is there but does not override the function. A caller that retries may do
// so for the first; the second stays the same for that provider.
VLM_TAPI_API LONG lineAddToConference(HCALL conferenceCall, HCALL consultationCall);
VLM_TAPI_API LONG lineBlindTransferW(HCALL call, const char16_t* destination, DWORD countryCode);
VLM_TAPI_API LONG lineCompleteCall(HCALL call, DWORD* completionId, DWORD completionMode, DWORD messageId);
VLM_TAPI_API LONG lineDevSpecific(HLINE line, DWORD addressId, HCALL call, void* params, DWORD size);
VLM_TAPI_API LONG lineDevSpecificFeature(HLINE line, DWORD feature, void* params, DWORD size);
VLM_TAPI_API LONG lineDialW(HCALL call, const char16_t* destination, DWORD countryCode);
VLM_TAPI_API LONG lineHandoffW(HCALL call, const char16_t* fileName, DWORD mediaMode);
VLM_TAPI_API LONG lineRedirectW(HCALL call, const char16_t* destination, DWORD countryCode);
VLM_TAPI_API LONG lineReleaseUserUserInfo(HCALL call);
VLM_TAPI_API LONG lineRemoveFromConference(HCALL call);
VLM_TAPI_API LONG lineSecureCall(HCALL call);
VLM_TAPI_API LONG lineSendUserUserInfo(HCALL call, const char* userUserInfo, DWORD size);
VLM_TAPI_API LONG lineSetCallData(HCALL call, void* data, DWORD size);
VLM_TAPI_API LONG lineSetCallParams(HCALL call, DWORD bearerMode, DWORD minRate, DWORD maxRate, const void* dialParams);
VLM_TAPI_API LONG lineSetCallQualityOfService(HCALL call, void* sendingFlowSpec, DWORD sendingSize, void* receivingFlowSpec, DWORD receivingSize);
VLM_TAPI_API LONG lineSetTerminal(HLINE line, DWORD addressId, HCALL call, DWORD select, DWORD terminalModes, DWORD terminalId, DWORD enable);
VLM_TAPI_API LONG lineGatherDigitsW(HCALL call, DWORD digitModes, char16_t* digits, DWORD numDigits, const char16_t* terminationDigits, DWORD firstDigitTimeout, DWORD interDigitTimeout);
VLM_TAPI_API LONG lineGenerateDigitsW(HCALL call, DWORD digitMode, const char16_t* digits, DWORD duration);
VLM_TAPI_API LONG lineGenerateTone(HCALL call, DWORD toneMode, DWORD duration, DWORD numTones, const void* tones);
VLM_TAPI_API LONG lineMonitorDigits(HCALL call, DWORD digitModes);
VLM_TAPI_API LONG lineMonitorMedia(HCALL call, DWORD mediaModes);
VLM_TAPI_API LONG lineMonitorTones(HCALL call, const void* toneList, DWORD numEntries);
VLM_TAPI_API LONG lineSetLineDevStatus(HLINE line, DWORD statusToChange, DWORD onOff);
VLM_TAPI_API LONG lineSetDevConfigW(DWORD deviceId, const void* config, DWORD size, const char16_t* deviceClass);
VLM_TAPI_API LONG lineSwapHold(HCALL activeCall, HCALL heldCall);
VLM_TAPI_API LONG lineUncompleteCall(HLINE line, DWORD completionId);
VLM_TAPI_API LONG lineSetAgentActivity(HLINE line, DWORD addressId, DWORD activityId);
VLM_TAPI_API LONG lineSetAgentState(HLINE line, DWORD addressId, DWORD agentState, DWORD nextAgentState);
VLM_TAPI_API LONG lineForwardW(HLINE line, DWORD allAddresses, DWORD addressId, const void* forwardList, DWORD numRingsNoAnswer, HCALL* consultationCall, const LINECALLPARAMS* params);
VLM_TAPI_API LONG lineCompleteTransfer(HCALL call, HCALL consultationCall, HCALL* conferenceCall, DWORD transferMode);
VLM_TAPI_API LONG lineParkW(HCALL call, DWORD parkMode, const char16_t* directedAddress, VARSTRING* nondirectedAddress);
VLM_TAPI_API LONG linePrepareAddToConferenceW(HCALL conferenceCall, HCALL* consultationCall, const LINECALLPARAMS* params);
VLM_TAPI_API LONG lineSetupConferenceW(HCALL call, HLINE line, HCALL* conferenceCall, HCALL* consultationCall, DWORD numParties, const LINECALLPARAMS* params);
VLM_TAPI_API LONG lineSetupTransferW(HCALL call, HCALL* consultationCall, const LINECALLPARAMS* params);
VLM_TAPI_API LONG linePickupW(HLINE line, DWORD addressId, HCALL* call, const char16_t* destination, const char16_t* groupId);
VLM_TAPI_API LONG lineUnparkW(HLINE line, DWORD addressId, HCALL* call, const char16_t* destination);
VLM_TAPI_API LONG lineGetAgentCapsW(HLINEAPP app, DWORD deviceId, DWORD addressId, DWORD apiVersion, VarHeader* agentCaps);
VLM_TAPI_API LONG lineGetAgentStatusW(HLINE line, DWORD addressId, VarHeader* agentStatus);
VLM_TAPI_API LONG lineGetAgentGroupListW(HLINE line, DWORD addressId, VarHeader* groupList);
VLM_TAPI_API LONG lineGetAgentActivityListW(HLINE line, DWORD addressId, VarHeader* activityList);
VLM_TAPI_API LONG lineSetAgentGroup(HLINE line, DWORD addressId, const void* groupList);
VLM_TAPI_API LONG lineGetStatusMessages(HLINE line, DWORD* lineStates, DWORD* addressStates);
VLM_TAPI_API LONG lineSetStatusMessages(HLINE line, DWORD lineStates, DWORD addressStates);
VLM_TAPI_API LONG lineConfigDialogW(DWORD deviceId, std::uintptr_t owner, const char16_t* deviceClass);
VLM_TAPI_API LONG lineConfigDialogEditW(DWORD deviceId, std::uintptr_t owner, const char16_t* deviceClass, const void* configIn, DWORD size, VARSTRING* configOut);
VLM_TAPI_API LONG lineGetDevConfigW(DWORD deviceId, VARSTRING* config, const char16_t* deviceClass);
VLM_TAPI_API LONG lineGetIconW(DWORD deviceId, const char16_t* deviceClass, std::uintptr_t* icon);
VLM_TAPI_API LONG lineSetMediaControl(HLINE line, DWORD addressId, HCALL call, DWORD select, const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries, const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries);
VLM_TAPI_API LONG lineSetTollListW(HLINEAPP app, DWORD deviceId, const char16_t* addressIn, DWORD tollListOption);
VLM_TAPI_API LONG lineGetAddressIDW(HLINE line, DWORD* addressId, DWORD addressMode, const char16_t* address, DWORD size);
VLM_TAPI_API LONG lineTranslateAddressW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, const char16_t* addressIn, DWORD card, DWORD translateOptions, VarHeader* translateOutput);
VLM_TAPI_API LONG lineTranslateDialogW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, std::uintptr_t owner, const char16_t* addressIn);
VLM_TAPI_API LONG lineGetAddressCapsW(HLINEAPP app, DWORD deviceId, DWORD addressId, DWORD apiVersion, DWORD extVersion, VarHeader* addressCaps);
VLM_TAPI_API LONG lineGetAddressStatusW(HLINE line, DWORD addressId, VarHeader* addressStatus);
VLM_TAPI_API LONG lineGetNumRings(HLINE line, DWORD addressId, DWORD* numRings);
VLM_TAPI_API LONG lineSetNumRings(HLINE line, DWORD addressId, DWORD numRings);
VLM_TAPI_API LONG lineSetAppSpecific(HCALL call, DWORD appSpecific);
VLM_TAPI_API LONG lineSetMediaMode(HCALL call, DWORD mediaModes);
// The three outputs are the masks that phoneSetStatusMessages takes in the same order, so a caller
// can read them, add a bit and write them back without losing what was chosen before.
VLM_TAPI_API LONG phoneGetStatusMessages(HPHONE phone, DWORD* phoneStates, DWORD* buttonModes, DWORD* buttonStates);
VLM_TAPI_API LONG phoneSetStatusMessages(HPHONE phone, DWORD phoneStates, DWORD buttonModes, DWORD buttonStates);
VLM_TAPI_API LONG phoneGetIDW(HPHONE phone, VARSTRING* deviceId, const char16_t* deviceClass);
VLM_TAPI_API LONG phoneGetButtonInfoW(HPHONE phone, DWORD buttonLampId, VarHeader* buttonInfo);
VLM_TAPI_API LONG phoneConfigDialogW(DWORD deviceId, std::uintptr_t owner, const char16_t* deviceClass);
VLM_TAPI_API LONG phoneGetIconW(DWORD deviceId, const char16_t* deviceClass, std::uintptr_t* icon);
VLM_TAPI_API LONG phoneDevSpecific(HPHONE phone, void* params, DWORD size);
VLM_TAPI_API LONG phoneSetVolume(HPHONE phone, DWORD hookSwitchDevice, DWORD volume);
VLM_TAPI_API LONG phoneSetGain(HPHONE phone, DWORD hookSwitchDevice, DWORD gain);
VLM_TAPI_API LONG phoneSetHookSwitch(HPHONE phone, DWORD hookSwitchDevices, DWORD hookSwitchMode);
VLM_TAPI_API LONG phoneSetRing(HPHONE phone, DWORD ringMode, DWORD volume);
VLM_TAPI_API LONG phoneSetDisplay(HPHONE phone, DWORD row, DWORD column, const char* display, DWORD size);

}  // namespace Velmora::Platform::Tapi
