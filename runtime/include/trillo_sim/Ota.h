// Simulated over-the-air devices: headsets that the over-the-air handlers update over the device
// protocol (trillo/OtaSettings.h), on their own USB cable or behind a Bluetooth adapter. They are
// HID devices of the runtime (trillo_sim/Hid.h) with the report 0xFFA2/0xBE that carries the
// device protocol's input reports, and they keep what such a headset keeps: flash partitions, a
// language, a small file system (files opened for writing, written with and without
// acknowledgement at any offset, summed, closed with their CRC-32) and, for the Zyl family, the one
// image transfer that a close commits and the device then resets into.
//
// A write that covers an offset the fault script names is cut short there and answered with a
// write-error acknowledgement (message 0x4009 with that offset) in an input report, delivered
// before the write returns. A reboot, and a Zyl commit, make the device leave and come back under a
// new path once its reboot time has passed on the process's clock; behind an adapter the headset
// disconnects and connects again instead. An image whose first line is "VLMFW <decimal version>"
// names the version the device runs once it rebooted into it (a Vesk image closed into the
// firmware partition, then a reboot; a committed Zyl transfer). Journal lines: ota-attached, ota-open, ota-nak,
// ota-cut-off, ota-close (ok, stale, crc-mismatch, refused), ota-commit, ota-reboot, ota-back,
// ota-partition-removed, ota-partition-mounted, ota-language, ota-setid, ota-version.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trillo_sim/Control.h"

namespace TrilloSim {

enum class OtaFamily { Vesk, Zyl };

struct OtaPartition {
  int contentId = 0;  // 0 free, 0x8002 firmware, else the language id of the pack stored in it
  int version = 0;
  int number = 0;
};

struct OtaDeviceSpec {
  OtaFamily family = OtaFamily::Vesk;
  bool throughAdapter = false;  // false: the headset on its own USB cable
  // The headset, one that the family's handler library updates (OverTheAirDfu for Vesk, OrvikDfu
  // for Zyl); 0: the first of them in the family's USB list.
  int productId = 0;
  // Behind an adapter or base; 0: the first adapter or base that the family's handler library
  // updates (Zyl: the first of its adapters in search order).
  int adapterProductId = 0;
  std::string serialNumber;     // "": made up
  int firmwareVersion = 100;    // what getFirmwareVersion answers (decimal text)
  int stackVersion = 7;
  int language = 1033;
  // Empty: the firmware partition, a US English pack and a free partition.
  std::vector<OtaPartition> partitions;
  int rebootSeconds = 5;        // queryRebootTime's answer and how long the device stays away
  // The file-transfer requests take the time they take on a full-speed HID link (OtaLink below)
  // on the process's clock; off: they are answered at once.
  bool pacedLink = false;
};

// The link of a paced device: full-speed HID, one 64-byte report per millisecond. A request
// travels as one device-protocol packet (two header bytes, a four-byte address, the two-byte
// message id, then its arguments and data) cut into output reports that each begin with the three
// bytes [report id][1][1]; a request that is answered (a write with acknowledgement, an open,
// the checksum, a close) also takes the millisecond of the input report that answers it. Writes
// without acknowledgement return once their reports are queued, while at most `kQueueMs` of
// reports wait ahead of them.
struct OtaLink {
  static constexpr int kReportBytes = 64;
  static constexpr int kReportHeaderBytes = 3;
  static constexpr int kPacketHeaderBytes = 2 + 4 + 2;
  static constexpr int kReportMs = 1;
  static constexpr int kQueueMs = 8;
  // The output reports of a request whose arguments and data take `payloadBytes`.
  static constexpr int Reports(std::uint64_t payloadBytes) {
    const std::uint64_t room = kReportBytes - kReportHeaderBytes;
    return static_cast<int>((kPacketHeaderBytes + payloadBytes + room - 1) / room);
  }
  // The link's milliseconds of a request, with its answer when it has one.
  static constexpr int RequestMs(std::uint64_t payloadBytes, bool answered) {
    return (Reports(payloadBytes) + (answered ? 1 : 0)) * kReportMs;
  }
};

// What goes wrong, counted from the moment it is set.
struct OtaFault {
  int refuseOpens = 0;                 // the next n opens (openFile, openFileForWrite) answer 1
  int refuseReadOpens = 0;             // the next n openFileForRead answer 1
  std::vector<std::uint32_t> nakOffsets;  // a write covering one is cut there and NAKed
  bool nakAlways = false;              // every such write (else each offset once)
  int cutOffAtWrite = 0;               // the device is cut off at its n-th write (it answers 4)
  bool badChecksum = false;            // getChecksum answers the sum plus one
  bool refuseClose = false;            // closeFile and closeTransfer answer 1
  bool notReady = false;               // queryUpdateReady answers false
  bool staysAfterReboot = false;       // a reboot answers 0 but the device never leaves
  bool neverReturns = false;           // after leaving it does not come back
  std::string serialAfterReboot;       // "": the same serial
  bool keepsPartitions = false;        // removePartition answers 0 but the partition stays taken
  std::uint32_t nakReportedOffset = 0; // a NAK names this offset instead of the one it cut at (0: that one)
};

struct OtaFileInfo {
  std::uint32_t handle = 0;
  std::string name;
  bool open = false;
  std::uint32_t size = 0;      // bytes written (highest offset reached)
  std::uint32_t sum = 0;       // of the bytes, modulo 2^32
  std::uint32_t crc = 0;       // CRC-32 of the bytes
  std::string state;           // "open", "closed", "stale", "crc-mismatch"
};

struct OtaState {
  std::string path;            // the present (or last) path of the device the handlers talk to
  int language = 0;
  int targetPartition = -1;
  std::vector<OtaPartition> partitions;
  std::vector<OtaFileInfo> files;
  int writes = 0;              // writes that reached the device
  int naks = 0;                // write-error acknowledgements sent
  int reboots = 0;
  bool remoteLock = false;
  bool setIdWriteEnabled = false;
  std::vector<std::uint32_t> setId;  // the last set-id written (four numbers)
  std::uint32_t committedImageSize = 0;  // Zyl: the image the last transfer committed (0 none)
  std::uint32_t committedImageCrc = 0;
  int firmwareVersion = 0;     // the version it runs now
};

class OtaControl {
 public:
  // Plugs the device in: the headset, or the adapter with the headset connected. `path` receives
  // the path of the device the handlers are given (the headset's, or the adapter's).
  virtual ControlResult AttachOta(const OtaDeviceSpec& spec, std::string* path = nullptr) = 0;
  // Replaces the device's fault script (path: its present or last path).
  virtual ControlResult SetOtaFault(const std::string& path, const OtaFault& fault) = 0;
  virtual ControlResult GetOtaState(const std::string& path, OtaState* state) = 0;

 protected:
  ~OtaControl() = default;
};

}  // namespace TrilloSim

extern "C" {
// The process's one over-the-air control object; never null, never freed.
__attribute__((visibility("default"))) TrilloSim::OtaControl* TrilloSimOta();
}
