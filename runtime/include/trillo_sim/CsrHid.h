// Simulated CSR HID headsets: USB HID devices built on a CSR chip, as the CSR HID handlers
// (ZanthDfu, KeldorDfu, MyrixDfu) and the chip maker's HID DFU kit reach them. They are HID
// devices of the runtime (trillo_sim/Hid.h) with the vendor usages of page 0xFFA2 and the chip's
// update mode.
//
// Normal mode: the output usage 0xFFA2/0x97 (or 0xFFA0/0x57) set to 1 switches the device into its
// driverless DFU mode: it leaves at once and comes back after its switch time as a bare device
// interface of kDfuModeProductId under its own vendor id. There the kit's protocol
// (hiddfu/HidDfu.h) downloads an image: begin (the size), blocks, end (the device verifies it for
// its verify time, then reports it taken); the kit's reset makes it leave and come back in its
// normal mode after its reboot time. An image taken there needs the internal copy: the feature
// usage 0xFFA2/0x97 reads 1 until the output usage 0xFFA2/0x9A starts the copy, which after its
// copy time ends with the input report 0xFFA2/0x95 = 1 and the copy result in the feature usage
// 0xFFA2/0x96 (0 success); the output usage 0xFFA2/0x9B resets the device (it leaves and comes
// back after its reboot time), which then runs the new image.
//
// The host command answers ISDRSettings::setSdrMode (kept in the state) and
// IDeviceSettingsExt::getPartitionInfo from the device's partitions; the battery's talk time
// (IHostCommandExt::getBatteryInfo's lifetime) is the battery setting's (an adapter or base reports
// the one of the headset it carries).
//
// Journal lines: csr-attached, csr-switch <path> <page>/<usage>, csr-dfu-mode <path>, csr-begin
// <path> <size>, csr-verified <path>|csr-rejected <path>, csr-reset <path>, csr-back <path>,
// csr-copy <path>, csr-copied <path> <result>, csr-bricked <path>.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "trillo_sim/Control.h"

namespace TrilloSim {

struct CsrHidPartition {
  int position = 0;  // the language id a language partition holds
  int version = 0;
};

struct CsrHidSpec {
  int productId = 0;          // 0: the first product of the Zanth family
  int vendorId = 0;           // 0: VLM_USB_VENDOR_ID
  std::string serialNumber;   // "": made up
  int batteryMinutes = 480;   // the battery's talk time; -1: the device does not report its battery
  bool copyCheck = true;      // has the feature usage 0xFFA2/0x97 (older firmware lacks it)
  bool needsCopy = true;      // an image it took needs the internal copy
  std::vector<CsrHidPartition> partitions = {{1033, 0x0100}};  // partitions 1, 2, ... (at most 7)
  int headsetProductId = 0;   // adapters and bases: the headset they carry (0: a Bluetooth headset)
  int switchMs = 2000;
  int verifyMs = 3000;
  int rebootMs = 3000;
  int copyMs = 5000;
};

// What goes wrong.
struct CsrHidFault {
  bool refuseSwitch = false;   // the switch report answers 1
  bool ignoreSwitch = false;   // the switch report is taken and nothing happens
  bool refuseConnect = false;  // in the update mode its state cannot be read
  bool refuseBegin = false;    // the download's begin answers 1
  int stallAt = -1;            // the update mode takes no bytes beyond this offset (-1: all)
  bool rejectImage = false;    // the verification fails
  bool refuseReset = false;    // the update mode's reset answers 1
  bool neverReturns = false;   // after a reset the device stays away
  bool brickOnReset = false;   // after the update mode's reset it comes back stuck in its chip's mode
  bool staysInDfu = false;     // after the update mode's reset it comes back in the update mode
  bool refuseCopy = false;     // the copy command answers 1
  bool silentCopy = false;     // the copy never reports its end
  int copyResult = 0;          // the copy's result
};

struct CsrHidState {
  std::string path;            // the present (or last) path
  bool inDfuMode = false;
  int switches = 0;
  std::string switchUsage;     // of the last switch, "0xffa2/0x97" or "0xffa0/0x57"
  std::vector<int> sdrModes;   // every setSdrMode, in order
  std::vector<std::uint8_t> image;  // the last image taken in the update mode
  bool imageVerified = false;
  int dfuResets = 0;
  int copies = 0;              // internal copies finished
  int resets = 0;              // resets in the normal mode
  bool runsNewImage = false;   // reset after a finished copy (or after an image needing none)
};

class CsrHidControl {
 public:
  // Plugs the device in (in its normal mode, or `inDfuMode` in the update mode); `path`
  // receives its path.
  virtual ControlResult AttachCsrHid(const CsrHidSpec& spec, std::string* path = nullptr, bool inDfuMode = false) = 0;
  // Replaces its fault script (path: any path the device had).
  virtual ControlResult SetCsrHidFault(const std::string& path, const CsrHidFault& fault) = 0;
  virtual ControlResult GetCsrHidState(const std::string& path, CsrHidState* state) = 0;

 protected:
  ~CsrHidControl() = default;
};

}  // namespace TrilloSim

extern "C" {
// The process's one CSR HID control object; never null, never freed.
__attribute__((visibility("default"))) TrilloSim::CsrHidControl* TrilloSimCsrHid();
}
