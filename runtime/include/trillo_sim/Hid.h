// Simulated HID devices of the simulated Trillo runtime: devices whose HID interface (usages,
// reports, capabilities) the runtime's IDeviceAttributes and IHidReport objects serve, that send
// input reports to IDeviceCallback sinks, that leave and come back under a new path, and that
// follow a fault script. Device simulators (a chip's update protocol, a tuning store, ...) plug
// in as a HidBehaviour.
//
// A HID device is the maker's product (its product id in the product table, vendor
// VLM_USB_VENDOR_ID or PARTNER_USB_VENDOR_ID): then it is a full device of the runtime (host
// command, events, listener, the user interface's lists) that also has a HID interface. Any other
// (a chip in its programming mode, another maker's device) is a bare device interface: only the
// device manager and the device-interface list show it.
//
// Paths have the form the system's handlers parse:
//   \\?\hid#vid_1f4b&pid_a101#8&<serial digest>&0&<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}
// (lower case; a device that comes back gets a new instance number and so a new path).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "trillo_sim/Control.h"

namespace TrilloSim {

class HidControl;

// One usage of the HID interface: in which report (kind 0 input, 1 output, 2 feature, and report
// id) and where in it its value lies (byte offset after the report id, width 1, 2 or 4 bytes,
// little-endian).
struct HidUsageSpec {
  int usagePage = 0;
  int usage = 0;
  int kind = 0;
  int reportId = 0;
  int offset = 1;
  int size = 1;
  int reportLength = 0;  // bytes of the whole report with its id; 0: just long enough for its usages
};

// A device simulator: what the device does with the reports the host sends. Called on the
// thread of the caller of the report object (a handler's thread), never with a lock of the
// runtime held; a behaviour may call the HidControl, also for its own device.
class __attribute__((visibility("default"))) HidBehaviour {
 public:
  virtual ~HidBehaviour() = default;
  // The host sent an output report (byte 0 the report id). 0: taken; anything else is the
  // result the host's send or write answers.
  virtual int OnOutputReport(HidControl&, const std::string& /*path*/, const std::vector<std::uint8_t>& /*report*/) {
    return 0;
  }
  // The host set a feature report.
  virtual int OnFeatureSet(HidControl&, const std::string& /*path*/, const std::vector<std::uint8_t>& /*report*/) {
    return 0;
  }
  // The host reads a feature report: `report` holds what the device stores (byte 0 the report
  // id); the behaviour may change it (not its length). Not 0: the read fails with that result.
  virtual int OnFeatureGet(HidControl&, const std::string& /*path*/, std::vector<std::uint8_t>& /*report*/) {
    return 0;
  }
};

struct HidDeviceSpec {
  int vendorId = 0;            // 0: VLM_USB_VENDOR_ID
  int productId = 0;           // 0: the first corded USB headset of the product table
  std::string productName;     // the product string; "": the model name (bare interfaces: "HID device")
  std::string serialNumber;    // "": made up
  int topUsagePage = 0x0B;     // the top-level collection (telephony headset by default)
  int topUsage = 0x05;
  std::vector<HidUsageSpec> usages;
  // The device-interface class: "" for HID, else a class GUID such as
  // {f12d3cf8-b11d-457e-8641-be2af2d6d204} (a chip stuck in its programming mode).
  std::string interfaceClass;
  int installState = 0;        // 0 installed; others are listed but not taken by the handlers
  // Adapters and bases of the product table: the headset connected when attached (0 none).
  int headsetProductId = 0;
  std::string headsetName;
  std::shared_ptr<HidBehaviour> behaviour;  // null: a device that takes every report and answers none
};

// The fault script of a device. Steps count what reaches the device: every report the host
// sends or writes and every feature report it reads, from 1 on, across leaving and returning.
struct HidFault {
  enum class Action {
    None,
    Refuse,  // steps at..at+count-1 answer 1 (failed) and do nothing
    Stall,   // from step at on the device takes nothing and answers nothing (sends answer 0)
    CutOff,  // at step at the device leaves (as Leave) and the step answers 4
  };
  Action action = Action::None;
  int at = 1;
  int count = 1;
};

// One entry of the device-interface list the runtime publishes (platform/DeviceInterfaces.h).
struct HidInterfaceInfo {
  std::string path;
  std::string interfaceClass;
  int installState = 0;
  int vendorId = 0;
  int productId = 0;
  std::string productName;
  bool fullDevice = false;  // one of the maker's products, known to the whole runtime
};

class HidControl {
 public:
  // Plugs a HID device in; `path` receives its path.
  virtual ControlResult AttachHid(const HidDeviceSpec& spec, std::string* path = nullptr) = 0;
  // The device leaves (unplugged, rebooting, switching mode): removal and departure callbacks.
  // It is kept, with its behaviour and fault script, for Return.
  virtual ControlResult Leave(const std::string& path) = 0;
  // A device that left comes back under a new path (`productId` 0: the same product, else the id
  // it enumerates with now): arrival and addition callbacks. `newPath` receives the path.
  virtual ControlResult Return(const std::string& path, int productId, std::string* newPath = nullptr) = 0;
  // Unplugs a HID device for good (a device that left is forgotten).
  virtual ControlResult Remove(const std::string& path) = 0;
  // The device sends an input report (1..128 bytes, byte 0 the report id) to its IDeviceCallback
  // sinks.
  virtual ControlResult SendInput(const std::string& path, const std::vector<std::uint8_t>& report) = 0;
  // Stores a usage's value in the device's input or feature report that carries it.
  virtual ControlResult SetUsageValue(const std::string& path, int usagePage, int usage, int value) = 0;
  virtual ControlResult SetFault(const std::string& path, const HidFault& fault) = 0;
  // The device interfaces present, as the published list has them.
  virtual std::vector<HidInterfaceInfo> Interfaces() = 0;

 protected:
  ~HidControl() = default;
};

}  // namespace TrilloSim

extern "C" {
// The process's one HID control object; never null, never freed.
__attribute__((visibility("default"))) TrilloSim::HidControl* TrilloSimHid();
}
