// The HID side of the Trillo runtime's devices: the attributes of a device's HID interface, its
// report objects, the input reports a device sends, and the device manager's generic arrival and
// departure callbacks. The firmware-update handlers talk to a device's vendor usages through
// these (IDevice::getDeviceAttributes, IDevice::registerCallback).
//
// Usage pages and usages are 16-bit HID numbers; the maker's vendor pages are 0xFFA0 and 0xFFA2.
// Report kinds: 0 input, 1 output, 2 feature (HidReportKind).
#pragma once

#include <cstddef>
#include <cstdint>

#include "trillo/Interface.h"

class IDevice;

// ---- records ----

enum HidReportKind : std::int32_t {
  HidReport_Input = 0,
  HidReport_Output = 1,
  HidReport_Feature = 2,
};

// Standard usage pages by the selector of IDeviceAttributes::supportsStandardUsage.
enum HidStandardPage : std::int32_t {
  HidStandardPage_GenericDesktop = 0,  // page 0x01
  HidStandardPage_Telephony = 1,       // page 0x0B
  HidStandardPage_Led = 2,             // page 0x08
  HidStandardPage_Consumer = 3,        // page 0x0C
};

// The capabilities of a device's HID interface (IDeviceAttributes::getCaps). Report lengths are
// in bytes with the report id byte; 0 when the interface has no report of that kind.
struct HidCaps {
  std::uint16_t usage;                // 0   the top-level collection's usage
  std::uint16_t usagePage;            // 2   and its page
  std::uint16_t inputReportLength;    // 4   longest input report
  std::uint16_t outputReportLength;   // 6   longest output report
  std::uint16_t featureReportLength;  // 8   longest feature report
  std::uint16_t reserved10;           // 10
  std::uint16_t vendorReportCount;    // 12  reports that carry a vendor-page usage (0: no vendor pipe)
  std::uint16_t reserved14;           // 14
};

// A usage value read from a report (IHidReport::findUsageValue): the value is the third field.
struct HidUsageValue {
  std::int32_t usagePage;  // 0
  std::int32_t usage;      // 4
  std::int32_t value;      // 8
};

// One input report a device sent (IDeviceCallback::onDataReceived): `length` bytes of `data`,
// byte 0 the report id; the sending device's path follows.
struct DeviceDataReport {
  std::int32_t length;          // 0    bytes of data used, 0..128
  std::uint8_t data[128];       // 4
  char16_t devicePath[128];     // 132
};

static_assert(sizeof(HidCaps) == 16, "HidCaps layout");
static_assert(offsetof(HidCaps, inputReportLength) == 4, "HidCaps layout");
static_assert(offsetof(HidCaps, outputReportLength) == 6, "HidCaps layout");
static_assert(offsetof(HidCaps, featureReportLength) == 8, "HidCaps layout");
static_assert(offsetof(HidCaps, vendorReportCount) == 12, "HidCaps layout");
static_assert(sizeof(HidUsageValue) == 12, "HidUsageValue layout");
static_assert(offsetof(HidUsageValue, value) == 8, "HidUsageValue layout");
static_assert(sizeof(DeviceDataReport) == 388, "DeviceDataReport layout");
static_assert(offsetof(DeviceDataReport, data) == 4, "DeviceDataReport layout");
static_assert(offsetof(DeviceDataReport, devicePath) == 132, "DeviceDataReport layout");

// ---- report objects ----

// One report of a device, of one kind, being built or read. Output and feature reports are filled
// with setUsageValue and sent with send; feature reports are read with readFeature; raw reports
// go out with write. The caller releases it.
class TRILLO_INTERFACE IHidReport {
 public:
  virtual int release() = 0;                                                              // 0
  // Sets a usage's value in the report; getSelectResult then tells whether the usage exists.
  virtual int setUsageValue(int usagePage, int usage, int value) = 0;                     // 1
  // Chooses the report that carries the usage (for readFeature and findUsageValue).
  virtual int selectUsage(int usagePage, int usage) = 0;                                  // 2
  virtual int reserved3() { return kTrilloNotSupported; }                                 // 3
  // The value of a usage of the selected page as last read or set; null when there is none.
  // Valid until the next operation on the report.
  virtual const HidUsageValue* findUsageValue(int usage) = 0;                             // 4
  // Sends the report built with setUsageValue; the result is also kept for getSendResult.
  virtual int send() = 0;                                                                 // 5
  virtual int reserved6() { return kTrilloNotSupported; }                                 // 6
  virtual int reserved7() { return kTrilloNotSupported; }                                 // 7
  virtual int reserved8() { return kTrilloNotSupported; }                                 // 8
  virtual int reserved9() { return kTrilloNotSupported; }                                 // 9
  virtual int reserved10() { return kTrilloNotSupported; }                                // 10
  virtual int reserved11() { return kTrilloNotSupported; }                                // 11
  virtual int reserved12() { return kTrilloNotSupported; }                                // 12
  virtual int reserved13() { return kTrilloNotSupported; }                                // 13
  virtual int reserved14() { return kTrilloNotSupported; }                                // 14
  virtual int reserved15() { return kTrilloNotSupported; }                                // 15
  // 0 and the id of the report of this kind that carries the usage; 4 when none does.
  virtual int getReportId(int usagePage, int usage, std::uint8_t* reportId) = 0;          // 16
  virtual int reserved17() { return kTrilloNotSupported; }                                // 17
  virtual int reserved18() { return kTrilloNotSupported; }                                // 18
  virtual int reserved19() { return kTrilloNotSupported; }                                // 19
  // Reads the selected feature report from the device.
  virtual int readFeature() = 0;                                                          // 20
  virtual int reserved21() { return kTrilloNotSupported; }                                // 21
  virtual int reserved22() { return kTrilloNotSupported; }                                // 22
  virtual int reserved23() { return kTrilloNotSupported; }                                // 23
  virtual int reserved24() { return kTrilloNotSupported; }                                // 24
  virtual int reserved25() { return kTrilloNotSupported; }                                // 25
  virtual int reserved26() { return kTrilloNotSupported; }                                // 26
  virtual int reserved27() { return kTrilloNotSupported; }                                // 27
  // Reads a usage's value out of the bytes of a report of this kind (byte 0 the report id).
  // 0 and the value; 4 when the bytes are not a report carrying the usage.
  virtual int parseUsage(int usagePage, int usage, const std::uint8_t* bytes, int length, int* value) = 0;  // 28
  virtual int reserved29() { return kTrilloNotSupported; }                                // 29
  virtual int reserved30() { return kTrilloNotSupported; }                                // 30
  virtual int reserved31() { return kTrilloNotSupported; }                                // 31
  virtual int reserved32() { return kTrilloNotSupported; }                                // 32
  // Writes raw report bytes (byte 0 the report id) to the device.
  virtual int write(const std::uint8_t* bytes, int length) = 0;                           // 33
  // The result of the last send (0: sent).
  virtual int getSendResult() = 0;                                                        // 34
  virtual int reserved35() { return kTrilloNotSupported; }                                // 35
  virtual int reserved36() { return kTrilloNotSupported; }                                // 36
  virtual int reserved37() { return kTrilloNotSupported; }                                // 37
  virtual int reserved38() { return kTrilloNotSupported; }                                // 38
  // The result of the last setUsageValue or selectUsage (not 0: the usage is not available).
  virtual int getSelectResult() = 0;                                                      // 39

 protected:
  ~IHidReport() = default;
};

// The device's HID interface. It belongs to the device and is not released.
class TRILLO_INTERFACE IDeviceAttributes {
 public:
  // The interface's capabilities, valid as long as the device; null when it has no HID interface.
  virtual const HidCaps* getCaps() = 0;                                                   // 0
  virtual int reserved1() { return kTrilloNotSupported; }                                 // 1
  virtual int reserved2() { return kTrilloNotSupported; }                                 // 2
  virtual int reserved3() { return kTrilloNotSupported; }                                 // 3
  virtual int reserved4() { return kTrilloNotSupported; }                                 // 4
  virtual int reserved5() { return kTrilloNotSupported; }                                 // 5
  // Whether some report of the device carries the usage.
  virtual bool supportsUsage(int usagePage, int usage) = 0;                               // 6
  virtual int reserved7() { return kTrilloNotSupported; }                                 // 7
  // 0 when a report carries the usage (`reportKind` -1 or 0..2 for any report or that kind; the
  // handlers pass 0), 4 otherwise.
  virtual int findUsage(int usagePage, int usage, int reportKind) = 0;                    // 8
  // Whether the device has the usage on the standard page that `selector` names (HidStandardPage).
  virtual bool supportsStandardUsage(int usage, int selector) = 0;                        // 9
  virtual int reserved10() { return kTrilloNotSupported; }                                // 10
  virtual int reserved11() { return kTrilloNotSupported; }                                // 11
  // A new report object of that kind (HidReportKind) the caller releases; null for another kind.
  virtual IHidReport* createReport(int kind) = 0;                                         // 12
  virtual int reserved13() { return kTrilloNotSupported; }                                // 13
  // The length in bytes of the report of that kind carrying the usage; 0 when none does.
  virtual std::uint16_t getReportLength(int usagePage, int usage, int kind) = 0;          // 14

 protected:
  ~IDeviceAttributes() = default;
};

// ---- callbacks (implemented by the system) ----

// Input reports of one device (IDevice::registerCallback). Called on the runtime's event thread.
class TRILLO_INTERFACE IDeviceCallback {
 public:
  virtual int onDataReceived(const DeviceDataReport& report) = 0;  // 0

 protected:
  ~IDeviceCallback() = default;
};

// Every device interface that arrives or departs, the maker's or not, in any mode (a headset
// switching to its chip's programming mode departs and arrives under another path).
// IDeviceManager::registerGenericCallback.
class TRILLO_INTERFACE IGenericDeviceCallback {
 public:
  // `device` is a reference the callee releases.
  virtual bool onDeviceArrived(IDevice* device, const char16_t* path) = 0;  // 0
  virtual void onDeviceDeparted(const char16_t* path) = 0;                  // 1
  // Slots 2-5 are not called by this runtime; implementers leave them.
  virtual void reserved2() {}                                               // 2
  virtual void reserved3() {}                                               // 3
  virtual void reserved4() {}                                               // 4
  virtual void reserved5() {}                                               // 5

 protected:
  ~IGenericDeviceCallback() = default;
};
