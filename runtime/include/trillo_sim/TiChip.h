// Simulated TI-chip devices: headsets built on a TI chip, updated through the chip's HID DFU pipe
// (the vendor usage 0xFFA2/0x30 in an output and an input report), with a SetID and component
// versions in their extended information and a DSP tuning store behind their host command
// (IDSPTuningCommand). They are HID devices of the runtime (trillo_sim/Hid.h).
//
// The pipe: every output report is a command [id][code][sequence] or a data block
// [id][0x99][sequence][length][address, 4 bytes LE][bytes], and the device answers each (but the
// reset) with an input report [id][code][sequence][response code], 0 for success. Exit DFU (0x92),
// enter DFU (0x91), initialise the download (0x94, only in DFU mode: it clears the image), data
// blocks (0x99, only after the initialisation: stored by address), reset (0x97). The reset makes
// the device leave at once and come back under a new path after its reboot time on the process's
// clock; a download that holds an image header (72 bytes) installs it: the updated component's
// version is then the low bytes of the header's major and minor versions (major 0x02, minor 0x15
// give 0x0215).
//
// The tuning store answers the tuning packets (trillo/HostCommand.h): initialise, base token,
// directory entry count (0xFFFF while the directory was never initialised), entries, add entry,
// clear, header and blocks by token, and verify: the file at a token verifies (code 0) when its
// header and every block its header promises arrived with the right lengths (1: a block is
// missing, 2: a block has the wrong length, 3: no header at the token). A packet it does not take
// gets an error response (0x00FF, its id, a code).
//
// Journal lines: ti-attached, ti-dfu <path> exit|enter|init, ti-reset <path> [installed <kind>
// <version>], ti-back <new path>, ti-setid <path> <four hex numbers>, tuning-active <path> on|off,
// tuning-cleared <path>, tuning-entry <path> <base token> <blocks>.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "trillo_sim/Control.h"

namespace TrilloSim {

// One entry of the tuning store's directory, as TIPacketID_AddTuningFileEntry stores it.
struct TuningEntry {
  int word1 = 0;
  int word2 = 0;
  int word3 = 0;
  int blockCount = 0;
  int baseToken = 0;
};

struct TiChipSpec {
  int productId = 0;           // 0: the first product the TI-chip handler checks
  int vendorId = 0;            // 0: VLM_USB_VENDOR_ID
  std::string serialNumber;    // "": made up
  int outputReportId = 5;
  int inputReportId = 5;       // the device answers in a report of the same id
  int outputReportLength = 64; // bytes with the report id
  int inputReportLength = 64;
  int capsUsage = 5;           // the top-level usage, IDeviceAttributes::getCaps's value at byte 0
  bool checkUsage = true;      // the device has the usage 0xFFA0/0xB4 (its device check)
  // Component versions by kind (1 usb, 2 bootloader, 3 tuning, 5 tuning package, 6 language); a
  // kind not listed is not reported (getComponentVersion answers 5).
  std::map<int, int> componentVersions = {{1, 0x0100}};
  int imageComponent = 1;      // the kind a downloaded image updates
  int rebootMs = 3000;         // how long a reset keeps it away
  // The tuning store.
  int baseToken = 0x0100;
  bool directoryInitialised = true;
  std::vector<TuningEntry> entries;
};

// What goes wrong. Reports count the output reports the pipe takes, from 1, from the moment the
// fault is set (exit DFU is the first of an update).
struct TiChipFault {
  enum class Answer {
    None,
    ErrorCode,      // the report is answered with `responseCode` and not carried out
    WrongSequence,  // the answer carries the next sequence number
    Silence,        // the report is neither carried out nor answered
  };
  Answer answer = Answer::None;
  int atReport = 1;
  int responseCode = 2;
  bool neverReturns = false;   // after a reset the device stays away
  bool refuseSetId = false;    // setSetID answers 1
  // The tuning store: a packet id answered with an error response (code `errorCode`), one never
  // answered (the sender's time limit runs out), one answered with its id only; -1 none.
  int errorPacket = -1;
  int errorCode = 1;
  int silentPacket = -1;
  int shortPacket = -1;
  bool keepDirectory = false;  // a clear leaves the entries
  int verifyError = 0;         // not 0: every verification answers this code
};

struct TiChipState {
  std::string path;            // the present (or last) path
  bool inDfu = false;
  int reports = 0;             // output reports the pipe took
  int resets = 0;
  std::vector<std::uint8_t> image;  // the last download, by address
  std::map<int, int> componentVersions;
  bool setIdWriteEnabled = false;
  std::vector<std::uint32_t> setId;  // the last SetID written (four numbers)
  bool tuningActive = false;
  bool directoryInitialised = false;
  std::vector<TuningEntry> entries;
  std::vector<int> packets;    // tuning packet ids received, in order
  // The tuning store's contents: header bytes and block words' bytes by token.
  std::map<int, std::vector<std::uint8_t>> headers;
  std::map<int, std::vector<std::uint8_t>> blocks;
};

class TiChipControl {
 public:
  // Plugs the device in; `path` receives its path.
  virtual ControlResult AttachTiChip(const TiChipSpec& spec, std::string* path = nullptr) = 0;
  // Replaces its fault script (path: any path the device had).
  virtual ControlResult SetTiChipFault(const std::string& path, const TiChipFault& fault) = 0;
  virtual ControlResult GetTiChipState(const std::string& path, TiChipState* state) = 0;

 protected:
  ~TiChipControl() = default;
};

}  // namespace TrilloSim

extern "C" {
// The process's one TI-chip control object; never null, never freed.
__attribute__((visibility("default"))) TrilloSim::TiChipControl* TrilloSimTiChip();
}
