// Simulated CSR Bluetooth devices: the maker's Bluetooth headsets and adapters built on a CSR
// chip. In HID mode such a device is a HID device of the runtime (trillo_sim/Hid.h) with the
// standard telephony usages and the feature usage 0xFFA0/0x08 that toggles it into the chip's HCI
// mode: it leaves at once and, after its switch time on the process's clock, shows up as the
// chip's bare interface with the product id 0x0001 (its path holds "pid_0001"). In HCI mode the
// chip's USB DFU device and its persistent store are reached through the chip maker's kits
// (their doubles in sdk/csrkit), which find the chips through CsrChipBus below: reconfigure,
// download (the image is kept whole), manifest (the chip leaves and, after its restart time, comes
// back in HID mode under its own product id, running the downloaded firmware's version: the
// image's first two bytes, high byte first), exit from HCI mode
// (back to HID the same way), and persistent-store reads and writes by key.
//
// A chip holds a persistent store (key -> 16-bit words) and key tables (table t at key 1200 + t:
// 64 key numbers; the entry at index i shadows the key it names at key 1208 + 64 t + i). A
// manifest resets the store to the firmware's defaults (`defaultStore`): the user's
// settings are gone until the host writes them back.
//
// Journal lines: csrbt-attached <path>, csrbt-toggle <path>, csrbt-hci <path>, csrbt-reconfigure
// <path> <code>, csrbt-download <path> <bytes> <code>, csrbt-manifest <path> <code>, csrbt-exit-hci
// <path>, csrbt-hid <path>, csrbt-ps-write <key> <store> <words in hex>.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "trillo_sim/Control.h"

namespace TrilloSim {

// The product id and USB DFU name of a chip in HCI mode.
inline constexpr int kCsrHciProductId = 0x0001;
inline constexpr int kCsrDfuProductId = 0xFFFF;

using PsStore = std::map<int, std::vector<std::uint16_t>>;

// The keys of the shipped key maps: 0x2a0 the voice-prompt language, 0x2a1 two words of feature
// bits (the first word's bits 0-3), 0x2a2 the wearing sensor, 0x2a3 the mute reminder, 0x2a4
// A2DP, 0x2a5 a phone number (a length and up to 16 characters), 0x2a6 mSBC wideband.
inline PsStore KeyMapUserStore() {
  return {{0x2a0, {0x0407}}, {0x2a1, {0x0005, 0x0000}}, {0x2a2, {0x0000}}, {0x2a3, {0x000a}},
          {0x2a4, {0x0000}}, {0x2a5, {3, '1', '2', '3', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}, {0x2a6, {0x0001}}};
}
inline PsStore KeyMapDefaultStore() {
  return {{0x2a0, {0x0409}}, {0x2a1, {0x0000, 0x0000}}, {0x2a2, {0x0001}}, {0x2a3, {0x0005}},
          {0x2a4, {0x0001}}, {0x2a5, std::vector<std::uint16_t>(17, 0)}, {0x2a6, {0x0000}}};
}

struct CsrBluetoothSpec {
  int productId = 0;              // 0: the first product that BluetoothDfu updates
  std::string serialNumber;       // "": made up
  int versionNumber = 0x0211;     // IDevice::getVersionNumber in HID mode
  // The persistent store with the user's settings, and what a manifest leaves in it. Empty: the
  // keys of the key maps shipped for the products (firmware/bluetooth/keymaps), holding settings
  // that differ from the firmware's defaults (KeyMapUserStore, KeyMapDefaultStore).
  PsStore store;
  PsStore defaultStore;
  std::vector<std::vector<std::uint16_t>> keyTables;  // table t: up to 64 key numbers
  bool hid2Usage = false;         // the device also has the usage 0xFFA2/0x8F
  bool toggleUsage = true;        // the device has the toggle usage 0xFFA0/0x08
  int switchMs = 2000;            // HID leaving to HCI showing up
  int restartMs = 5000;           // after a manifest or an exit from HCI mode, HCI leaving to HID
  bool startInHci = false;        // plugged in while in HCI mode
};

// What goes wrong; result codes are the DFU engine's (0 success).
struct CsrBluetoothFault {
  bool toggleIgnored = false;       // the toggle is taken but the device stays in HID mode
  bool hciNeverShows = false;       // it leaves HID mode but the chip never shows up
  int reconfigureResult = 0;        // the reconfigure step ends with this code
  int downloadResult = 0;           // the download step ends with this code
  int manifestResult = 0;           // the manifest step ends with this code
  bool hidNeverReturns = false;     // after a manifest the HID device never comes back
  int openFailures = 0;             // the test engine's first n opens fail
  int failReadKey = -1;             // a persistent-store read of this key fails
  int failWriteKey = -1;            // a persistent-store write of this key fails
};

struct CsrBluetoothState {
  std::string path;                 // the present (or last) path
  std::string mode;                 // "hid", "hci", "switching" (away between modes)
  int toggles = 0;
  int reconfigures = 0;
  int downloads = 0;
  int manifests = 0;
  int exits = 0;
  int versionNumber = 0;
  std::vector<std::uint8_t> firmware;  // the last download
  PsStore store;
  std::vector<std::pair<int, int>> writes;  // (key, store) of each persistent-store write
};

class CsrBluetoothControl {
 public:
  virtual ControlResult AttachCsrBluetooth(const CsrBluetoothSpec& spec, std::string* path = nullptr) = 0;
  // Replaces its fault script (path: any path the device had).
  virtual ControlResult SetCsrBluetoothFault(const std::string& path, const CsrBluetoothFault& fault) = 0;
  virtual ControlResult GetCsrBluetoothState(const std::string& path, CsrBluetoothState* state) = 0;

 protected:
  ~CsrBluetoothControl() = default;
};

// The chips in HCI mode as the chip maker's kits reach them over USB. Chips are named by their
// USB DFU device name ("CSR USB DFU (<serial number>)"). Operations on a chip that is no
// longer in HCI mode fail (result codes as the DFU engine's: 0 success, 1 no such device).
class CsrChipBus {
 public:
  virtual std::vector<std::u16string> DfuDeviceNames() = 0;
  virtual int Reconfigure(const std::u16string& name) = 0;
  virtual int Download(const std::u16string& name, const std::vector<std::uint8_t>& image) = 0;
  // The chip restarts with the downloaded firmware (leaves HCI mode, comes back in HID mode).
  virtual int Manifest(const std::u16string& name) = 0;
  virtual int ExitHciMode(const std::u16string& name) = 0;
  // The persistent store of the first chip in HCI mode: true when the test engine may open it.
  virtual bool OpenStore() = 0;
  virtual bool ReadKey(int key, int store, int words, std::uint16_t* buffer, int* wordsRead) = 0;
  virtual bool WriteKey(int key, int store, const std::uint16_t* buffer, int words) = 0;

 protected:
  ~CsrChipBus() = default;
};

}  // namespace TrilloSim

extern "C" {
// The process's one CSR Bluetooth control object and chip bus; never null, never freed.
__attribute__((visibility("default"))) TrilloSim::CsrBluetoothControl* TrilloSimCsrBluetooth();
__attribute__((visibility("default"))) TrilloSim::CsrChipBus* TrilloSimCsrChipBus();
}
