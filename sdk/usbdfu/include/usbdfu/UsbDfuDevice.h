// A USB device with DFU 1.1 (and the requests ChipDfuServer adds: reset, get device, get
// functional descriptor, get version), as the outside client of ChipDfuServer reaches it: each
// request the server hands out (a setup packet and, for a download, its data) gets the answer the
// client would hand back to RxMessage (a response header and the data stage), or none.
//
// The device runs its application (class 0, appIDLE) until detached and reset, then its DFU mode
// (class 0xFE, dfuIDLE); downloaded blocks are kept in order, the empty download starts
// manifestation, and a reset after it runs the new firmware (appIDLE, the new version text).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chipdfuserver/DfuApi.h"
#include "foundation/Products.h"

namespace UsbDfu {

struct DeviceSettings {
  std::uint16_t vendor = VLM_USB_VENDOR_ID;
  std::uint16_t product = 0xA103;  // a corded USB headset of the product table
  std::uint16_t release = 0x0104;
  bool startsInDfuMode = false;       // reports class 0xFE from the start
  std::uint16_t transferSize = 1024;  // the functional descriptor's wTransferSize
  std::uint32_t pollTimeoutMs = 0;    // bwPollTimeout of every status answer
  std::string version = "1.4.0";      // the running firmware's version text
  std::string newVersion = "1.5.0";   // after a complete update
  // Faults.
  bool silent = false;                  // answers nothing at all
  bool startsInError = false;           // the first status answer reports dfuERROR (errUNKNOWN)
  int failAtBlock = -1;                 // this download block's status answer reports errWRITE
  bool waitsForResetAfterManifest = false;  // dfuMANIFEST_WAIT_RESET instead of dfuIDLE
  int manifestPolls = 0;                // status answers that still report dfuMANIFEST
  bool answersVersion = true;           // get version gets an empty answer when false
};

struct Request {
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t length;
};

class UsbDfuDevice {
 public:
  explicit UsbDfuDevice(DeviceSettings settings = {}) : m_settings(std::move(settings)) {}

  // The answer to one message of the server; nullopt when the device gives none.
  std::optional<std::vector<std::uint8_t>> Answer(const std::vector<std::uint8_t>& message);

  const std::vector<Request>& Requests() const { return m_requests; }
  // The requests' codes, in order.
  std::vector<std::uint8_t> RequestCodes() const;
  // The downloaded image (the blocks in order) and the blocks' numbers and lengths.
  const std::vector<std::uint8_t>& Image() const { return m_image; }
  const std::vector<std::pair<std::uint16_t, std::uint16_t>>& Blocks() const { return m_blocks; }
  bool InDfuMode() const { return m_dfuMode; }
  const std::string& RunningVersion() const { return m_running; }
  Velmora::ChipDfu::DfuStateType DeviceState() const { return m_state; }
  DeviceSettings& Settings() { return m_settings; }

 private:
  std::vector<std::uint8_t> Reply(std::uint16_t status, const void* data = nullptr, std::size_t length = 0) const;
  std::vector<std::uint8_t> StatusReply();

  DeviceSettings m_settings;
  std::vector<Request> m_requests;
  std::vector<std::uint8_t> m_image;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> m_blocks;
  bool m_dfuMode = false;
  bool m_started = false;
  bool m_errorReported = false;
  bool m_manifested = false;
  int m_manifestPollsLeft = 0;
  std::uint8_t m_status = Velmora::ChipDfu::DFU_OK;
  Velmora::ChipDfu::DfuStateType m_state = Velmora::ChipDfu::DFU_appIDLE;
  std::string m_running;
};

// A DFU 1.1 file: `payload` with its 16-byte suffix (and a correct dwCRC).
std::vector<std::uint8_t> MakeDfuFile(const std::vector<std::uint8_t>& payload, std::uint16_t vendor,
                                      std::uint16_t product, std::uint16_t release = 0xFFFF);

}  // namespace UsbDfu
