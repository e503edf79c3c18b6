// The firmware-update side of the runtime: the records and interfaces exchanged between the
// runtime's firmware-update manager and a handler library, and the handler library's exports.
//
// The manager loads a handler library, installs its log sink (SetLogger), asks GetDfuHandler for a
// handler for one device and one update file, subscribes an IFWUEventsCallback, lets the handler
// filter the package's file list, calls Start and receives started, progress and one completed or
// failed record from the handler's update thread. It releases the handler (IDisposable) from a
// thread that is not the update thread, and unloads the library once CanUnload answers true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "trillo/Device.h"
#include "trillo/Interface.h"

// ---- records ----

// FWUEventArgs::type.
enum FWUEventType : std::int32_t {
  FWUEvent_Started = 1,
  FWUEvent_Progress = 2,
  FWUEvent_Completed = 3,
  FWUEvent_Failed = 4,
};

// FWUEventArgs::state of a progress record, FWUEventArgs::result of a failure record.
inline constexpr std::int32_t kFWUStateWriting = 2;
inline constexpr std::int32_t kFWUResultFailed = 2;

// FileDescriptor::componentType and DfuDeviceInfo::componentType.
inline constexpr std::int32_t kDfuComponentNone = 0;       // a filter dropped the file's kind
inline constexpr std::int32_t kDfuComponentImage = 8;      // a firmware image
inline constexpr std::int32_t kDfuComponentLanguage = 9;   // a language pack

// The one rule every handler's file filter and the manager follow: kDfuComponentImage is a
// firmware image, kDfuComponentNone a file whose kind a filter dropped (the recovery image's
// mark), and any other type a language pack (the manager writes kDfuComponentLanguage; older
// package lists numbered them 6).
inline constexpr bool IsDfuLanguagePack(std::int32_t componentType) {
  return componentType != kDfuComponentImage && componentType != kDfuComponentNone;
}

// Capacities, in UTF-16 units with the terminator.
inline constexpr int kDfuVersionTextLength = 20;
inline constexpr int kDfuComponentNameLength = 30;
inline constexpr int kDfuParameterNameLength = 256;
inline constexpr int kDfuParameterValueLength = 2050;
inline constexpr int kFWUTextLength = 256;

// The update's device information, the fifth argument of GetDfuHandler, 120 bytes.
//   0 versionText (hexadecimal byte values separated by white space), 40 languageId (low 16 bits
//   used), 44 productId, 48 crc of the update file, 52 not used, 56 componentType
//   (kDfuComponentImage: a firmware image; any other value: a language pack), 60 componentName
//   ("setid", "usb", "lang", "bootloader", "tuningpackage", "tuning", ...).
struct DfuDeviceInfo {
  char16_t versionText[kDfuVersionTextLength];
  std::int32_t languageId;
  std::uint16_t productId;
  std::uint8_t reserved1[2];
  std::uint32_t crc;
  std::int32_t reserved2;
  std::int32_t componentType;
  char16_t componentName[kDfuComponentNameLength];
};

// One parameter of the package's rules, 4612 bytes. Handlers compare names exactly:
// "dfuparamLang" (a number in C notation), "dfuparamVersion" (decimal), "dfuparamRecovery" ("true").
struct DfuParameter {
  char16_t name[kDfuParameterNameLength];
  char16_t value[kDfuParameterValueLength];
};

inline constexpr const char16_t* kDfuParamLang = u"dfuparamLang";
inline constexpr const char16_t* kDfuParamVersion = u"dfuparamVersion";
inline constexpr const char16_t* kDfuParamRecovery = u"dfuparamRecovery";

// One file of the update package as the manager lists it. It holds texts, so it has no fixed
// layout; the fields keep their order and meaning. Handlers may erase descriptors from the list
// and change componentType in place.
struct FileDescriptor {
  std::int32_t componentType = kDfuComponentNone;  // kDfuComponentImage or kDfuComponentLanguage
  std::u16string fileName;     // the file's path (UTF-16 of the UTF-8 path)
  std::u16string versionText;  // a language pack's version, hexadecimal digits
  std::int32_t languageId = 0; // a language pack's language (1033 US English)
  std::int32_t fullImage = 0;  // a firmware image: 1 full, 0 short
  std::int32_t stackVersion = 0;
};

// An event of an update, 1560 bytes.
//   0 type (FWUEventType), 4 state (kFWUStateWriting in a progress record), 8 percentage,
//   12 productId and 16 vendorId (started record), 20 result (kFWUResultFailed in a failure
//   record), 24 message, 536 productName and 1048 updateFileText (started record).
struct FWUEventArgs {
  std::int32_t type;
  std::int32_t state;
  std::int32_t percentage;
  std::int32_t productId;
  std::int32_t vendorId;
  std::int32_t result;
  char16_t message[kFWUTextLength];
  char16_t productName[kFWUTextLength];
  char16_t updateFileText[kFWUTextLength];
};

static_assert(sizeof(DfuDeviceInfo) == 120, "DfuDeviceInfo layout");
static_assert(offsetof(DfuDeviceInfo, languageId) == 40, "DfuDeviceInfo layout");
static_assert(offsetof(DfuDeviceInfo, productId) == 44, "DfuDeviceInfo layout");
static_assert(offsetof(DfuDeviceInfo, crc) == 48, "DfuDeviceInfo layout");
static_assert(offsetof(DfuDeviceInfo, reserved2) == 52, "DfuDeviceInfo layout");
static_assert(offsetof(DfuDeviceInfo, componentType) == 56, "DfuDeviceInfo layout");
static_assert(offsetof(DfuDeviceInfo, componentName) == 60, "DfuDeviceInfo layout");

static_assert(sizeof(DfuParameter) == 4612, "DfuParameter layout");
static_assert(offsetof(DfuParameter, value) == 512, "DfuParameter layout");

static_assert(sizeof(FWUEventArgs) == 1560, "FWUEventArgs layout");
static_assert(offsetof(FWUEventArgs, state) == 4, "FWUEventArgs layout");
static_assert(offsetof(FWUEventArgs, percentage) == 8, "FWUEventArgs layout");
static_assert(offsetof(FWUEventArgs, productId) == 12, "FWUEventArgs layout");
static_assert(offsetof(FWUEventArgs, vendorId) == 16, "FWUEventArgs layout");
static_assert(offsetof(FWUEventArgs, result) == 20, "FWUEventArgs layout");
static_assert(offsetof(FWUEventArgs, message) == 24, "FWUEventArgs layout");
static_assert(offsetof(FWUEventArgs, productName) == 536, "FWUEventArgs layout");
static_assert(offsetof(FWUEventArgs, updateFileText) == 1048, "FWUEventArgs layout");

// ---- interfaces ----

// The manager's sink of a handler's events; called on the thread that reports (normally the
// update thread). The callee must not release the handler from inside the call.
class TRILLO_INTERFACE IFWUEventsCallback {
 public:
  virtual void onFWUEvent(const FWUEventArgs& event) = 0;  // 0

 protected:
  ~IFWUEventsCallback() = default;
};

// Told by a handler when its device is busy with an update and when it is free again.
class TRILLO_INTERFACE IDfuActivityNotifier {
 public:
  virtual int reserved0() { return kTrilloNotSupported; }                   // 0
  virtual int reserved1() { return kTrilloNotSupported; }                   // 1
  virtual int reserved2() { return kTrilloNotSupported; }                   // 2
  virtual int beginUpdate(std::uint16_t productId, const char16_t* text) = 0;  // 3
  virtual int endUpdate(std::uint16_t productId, const char16_t* text) = 0;    // 4

 protected:
  ~IDfuActivityNotifier() = default;
};

class TRILLO_INTERFACE IFWUEvents {
 public:
  // 0 subscribed (also again after a cancellation), 1 already subscribed or failed, 3 null.
  virtual std::int32_t subscribe(IFWUEventsCallback* callback) = 0;            // 0
  // 0 cancelled, 4 not subscribed or already cancelled, 1 failed, 3 null.
  virtual std::int32_t cancel_subscription(IFWUEventsCallback* callback) = 0;  // 1

 protected:
  ~IFWUEvents() = default;
};

class TRILLO_INTERFACE IDisposable {
 public:
  // Destroys the object; waits for its update thread, so never called on that thread.
  virtual void release() = 0;  // 0

 protected:
  ~IDisposable() = default;
};

// A handler: one update of one device with one file. Primary face IFWUEvents (slots 0, 1), second
// face IDisposable.
class TRILLO_INTERFACE IFWUpdate : public IFWUEvents, public IDisposable {
 public:
  // Runs DoUpdateThread once on a new thread (throws when no thread can be made).
  virtual void Start() = 0;                                                          // 2
  virtual bool getProductIdFilter() = 0;                                             // 3
  virtual void setProductIdFilter(bool on) = 0;                                      // 4
  // With the filter on: whether the path holds the product id in hexadecimal (any case).
  virtual bool acceptsDevice(std::int32_t productId, const char16_t* devicePath) = 0;  // 5
  virtual void setParameters(const DfuParameter* first, std::int32_t count, std::int32_t value) = 0;  // 6
  // True when the handler wants the device's tuning file directory cleared first.
  virtual bool setClearTuningFileDirectory() = 0;                                    // 7
  // Removes the files this device does not need (and may change componentType in place).
  virtual void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files,
                                       const std::vector<DfuParameter>& params) = 0;  // 8

 protected:
  virtual ~IFWUpdate() = default;                                                    // 9

 public:
  // The handler's own: delivery of a record to the subscribers, and the update sequence run by
  // Start's thread. The manager calls neither.
  virtual void notify(const FWUEventArgs& event) = 0;                               // 10
  virtual void DoUpdateThread() = 0;                                                 // 11
};

// ---- exports of a handler library (declared in trillo/FirmwareExports.h) ----

extern "C" {

// A handler for the device at `devicePath` and the file `updateFile`, counted live until its
// release; null when the library has no handler for the device.
typedef IFWUpdate* (*GetDfuHandlerFunction)(IDeviceManager* deviceManager, IDfuActivityNotifier* activityNotifier,
                                            const char16_t* devicePath, const char16_t* updateFile,
                                            const DfuDeviceInfo* info);
// True when no handler of the library is alive.
typedef bool (*CanUnloadFunction)();
// Installs the library's log sink; 0.
typedef int (*SetLoggerFunction)(LogCallback callback);

}  // extern "C"

// The exported names, as the manager looks them up.
inline constexpr const char* kGetDfuHandlerName = "GetDfuHandler";
inline constexpr const char* kCanUnloadName = "CanUnload";
inline constexpr const char* kSetLoggerName = "SetLogger";
