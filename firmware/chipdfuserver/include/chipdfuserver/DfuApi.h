// ChipDfuServer's automation interface as the server and its clients share it: the type library's
// identities, the enumerations and byte records of the USB DFU 1.1 exchange (with the server's own
// requests and results), the IDfu interface, and the DISPID tables of IDfu and _IDfuEvents that
// the COM layer dispatches and carries over the session bus.
#pragma once

#include <cstdint>

#include "platform/com/Runtime.h"

namespace Velmora::ChipDfu {

using namespace Velmora::Com;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the DFU records are little-endian");

// The type library's identity is also the server's AppID.
inline constexpr GUID LIBID_ChipDfuServer = MakeGuid("427CC4CD-56A8-43CC-A5D9-8317176852B4");
inline constexpr GUID APPID_ChipDfuServer = LIBID_ChipDfuServer;
inline constexpr CLSID CLSID_CDfu = MakeGuid("3F88B310-3A1B-4009-910E-AC0632EBF7B5");
inline constexpr const char16_t* kProgId = u"ChipDfuServer.Dfu.1";
inline constexpr const char16_t* kIndependentProgId = u"ChipDfuServer.Dfu";
inline constexpr const char16_t* kFriendlyName = u"CDfu Object";
inline constexpr const char16_t* kAppName = u"ChipDfuServer";
inline constexpr const char16_t* kExecutableName = u"ChipDfuServer.EXE";
// HKEY_CURRENT_USER: the DWORD "Flags" (bit 0 trace output, bit 1 no time-outs).
inline constexpr const char16_t* kSettingsKey = u"Software\\Norvane Dazezaz A/S\\ChipDfuServer";
inline constexpr const char16_t* kFlagsValue = u"Flags";
inline constexpr std::uint32_t kFlagTrace = 0x1;
inline constexpr std::uint32_t kFlagNoTimeouts = 0x2;

enum DfuRequestType : std::uint8_t {
  DFU_DETACH = 0,
  DFU_DNLOAD = 1,
  DFU_UPLOAD = 2,
  DFU_GET_STATUS = 3,
  DFU_CLR_STATUS = 4,
  DFU_GET_STATE = 5,
  DFU_ABORT = 6,
  DFU_RESET = 7,
  DFU_GET_DEVICE = 8,
  DFU_GET_FUNCT = 9,
  DFU_GET_VERSION = 82,
};

enum DfuStatusType : std::uint8_t {
  DFU_OK = 0,
  DFU_errTARGET = 1,
  DFU_errFILE = 2,
  DFU_errWRITE = 3,
  DFU_errERASE = 4,
  DFU_errCHECK_ERASED = 5,
  DFU_errPROG = 6,
  DFU_errVERIFY = 7,
  DFU_errADDRESS = 8,
  DFU_errNOTDONE = 9,
  DFU_errFIRMWARE = 10,
  DFU_errVENDOR = 11,
  DFU_errUSBR = 12,
  DFU_errPOR = 13,
  DFU_errUNKNOWN = 14,
  DFU_errSTALLEDPKT = 15,
  DFU_errNO_FILES_FOUND = 82,
  DFU_errNO_FILES_MATCHING = 83,
  DFU_errNO_RESPONSE = 84,
};

enum DfuStateType : std::uint8_t {
  DFU_appIDLE = 0,
  DFU_appDETACH = 1,
  DFU_dfuIDLE = 2,
  DFU_dfuDNLOAD_SYNC = 3,
  DFU_dfuDNBUSY = 4,
  DFU_dfuDNLOAD_IDLE = 5,
  DFU_dfuMANIFEST_SYNC = 6,
  DFU_dfuMANIFEST = 7,
  DFU_dfuMANIFEST_WAIT_RESET = 8,
  DFU_dfuUPLOAD_IDLE = 9,
  DFU_dfuERROR = 10,
};

enum DfuResponseStatusType : std::uint16_t { DRS_SUCCESS = 0, DRS_BUSY = 1, DRS_ERROR = 2 };
enum DfuModeType : std::int32_t { DFM_DISABLED = 0, DFM_UPDATE = 1, DFM_GET_INFO = 2 };
enum DfuProgressType : std::int32_t { DPS_IDLE = 0, DPS_GETTING_INFO = 1, DPS_UPDATING = 2, DPS_DONE = 3 };

// The records, little-endian and packed as they travel.
#pragma pack(push, 1)
struct DfuCommandHeaderType {  // the USB setup packet
  std::uint8_t bRequestType;
  std::uint8_t bRequest;
  std::uint16_t wValue;
  std::uint16_t wIndex;
  std::uint16_t wLength;
};
struct DfuResponseHeaderType {
  std::uint16_t wStatus;  // a DfuResponseStatusType
  std::uint16_t wReplyLength;
};
struct DfuGetStatusType {
  std::uint8_t bStatus;
  std::uint8_t bwPollTimeout[3];  // milliseconds, 24-bit little-endian
  std::uint8_t bState;
  std::uint8_t iString;
};
struct DfuDeviceType {
  std::uint16_t bDeviceClass;
  std::uint16_t bDeviceSubClass;
  std::uint16_t bDeviceProtocol;
  std::uint16_t idVendor;
  std::uint16_t idProduct;
  std::uint16_t bcdDevice;
};
struct DfuFunctionalDfuType {
  std::uint16_t bmAttributes;
  std::uint16_t wDetachTimeout;
  std::uint16_t wTransferSize;
};
struct DfuFileSuffixType {
  std::uint16_t bcdDevice;
  std::uint16_t idProduct;
  std::uint16_t idVendor;
  std::uint16_t bcdDFU;
  std::uint8_t ucDfuSignature[3];  // 'U', 'F', 'D'
  std::uint8_t bLength;
  std::uint32_t dwCRC;
};
#pragma pack(pop)
static_assert(sizeof(DfuCommandHeaderType) == 8 && offsetof(DfuCommandHeaderType, wLength) == 6, "setup packet layout");
static_assert(sizeof(DfuResponseHeaderType) == 4 && offsetof(DfuResponseHeaderType, wReplyLength) == 2, "response layout");
static_assert(sizeof(DfuGetStatusType) == 6 && offsetof(DfuGetStatusType, bState) == 4, "status layout");
static_assert(sizeof(DfuDeviceType) == 12 && offsetof(DfuDeviceType, bcdDevice) == 10, "device layout");
static_assert(sizeof(DfuFunctionalDfuType) == 6 && offsetof(DfuFunctionalDfuType, wTransferSize) == 4, "functional layout");
static_assert(sizeof(DfuFileSuffixType) == 16 && offsetof(DfuFileSuffixType, bLength) == 11 &&
                  offsetof(DfuFileSuffixType, dwCRC) == 12,
              "file suffix layout");

inline std::uint32_t PollTimeoutOf(const DfuGetStatusType& status) {
  return status.bwPollTimeout[0] | (status.bwPollTimeout[1] << 8) | (status.bwPollTimeout[2] << 16);
}

// The device class a device reports while it runs its DFU mode.
inline constexpr std::uint16_t kDfuModeClass = 0xFE;
// An idProduct in a file suffix that fits every product of the vendor.
inline constexpr std::uint16_t kAnyProduct = 0xFFFF;

// IDfu: the members an automation client calls. Messages are VT_ARRAY | VT_UI1 VARIANTs.
struct IDfu : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("83BB7F55-AC0A-4F5E-87F7-BF1A5A613D3E");
  virtual HRESULT SetMode(LONG mode) = 0;
  virtual HRESULT SetPath(BSTR path) = 0;
  virtual HRESULT SetFile(BSTR path) = 0;
  virtual HRESULT GetFileSuffix(VARIANT* info) = 0;
  virtual HRESULT GetDfuDevice(VARIANT* info) = 0;
  virtual HRESULT GetDfuFunctional(VARIANT* info) = 0;
  virtual HRESULT GetDfuStatus(VARIANT* info) = 0;
  virtual HRESULT GetDfuVersion(VARIANT* info) = 0;
  virtual HRESULT RxMessage(VARIANT message) = 0;

 protected:
  ~IDfu() = default;
};

// _IDfuEvents: Progress(progress, status, percentage) and TxMessage(message).
struct IDfuEvents : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("FC531F4E-0C54-4520-8112-C63CBD272828");

 protected:
  ~IDfuEvents() = default;
};

enum : DISPID {
  DISPID_SetMode = 1,
  DISPID_SetPath = 2,
  DISPID_SetFile = 3,
  DISPID_GetFileSuffix = 4,
  DISPID_GetDfuDevice = 5,
  DISPID_GetDfuFunctional = 6,
  DISPID_GetDfuStatus = 7,
  DISPID_GetDfuVersion = 8,
  DISPID_RxMessage = 9,

  DISPID_Progress = 1,
  DISPID_TxMessage = 2,
};

// RxMessage's answer to a VARIANT that is not a byte array (the Win32 error 604 as an HRESULT).
inline constexpr HRESULT kNotByteArray = MakeHresult(0x8007025C);

const DispInterface& DfuDescription();
const DispInterface& DfuEventsDescription();
// Registers both tables with the COM layer (once per process; a client needs them to reach the
// server's object and to hear its events).
void RegisterInterfaces();

// A byte array VARIANT (VT_ARRAY | VT_UI1) of `bytes`, and the bytes of one (false for anything
// that is not a one-dimensional array of one-byte elements).
Variant ByteArray(const std::uint8_t* bytes, std::size_t length);
bool BytesOf(const VARIANT& value, std::vector<std::uint8_t>& out);

}  // namespace Velmora::ChipDfu
