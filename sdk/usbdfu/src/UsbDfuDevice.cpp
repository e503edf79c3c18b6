/*
 * Plays the device's side of a firmware update in memory, as a small state machine. Answer is the
 * one entry point: it copies the setup packet out of the message, records it and switches on the
 * request code, while Reply puts the header before the data and StatusReply also moves the state
 * on. A full update runs through detach, reset, blocks each followed by a status request, an empty
 * download, status requests until manifestation has ended, and a last reset. MakeDfuFile stands
 * apart and builds a file with its suffix.
 */
#include "usbdfu/UsbDfuDevice.h"

#include <cstring>

#include "chipdfuserver/DfuProtocol.h"

namespace UsbDfu {

using namespace Velmora::ChipDfu;

std::vector<std::uint8_t> UsbDfuDevice::Reply(std::uint16_t status, const void* data, std::size_t length) const {
  std::vector<std::uint8_t> reply(sizeof(DfuResponseHeaderType) + length);
  // The header's length counts the data stage only, so an answer without data is the bare header
  // with length 0.
  const DfuResponseHeaderType header{status, static_cast<std::uint16_t>(length)};
  std::memcpy(reply.data(), &header, sizeof header);
  if (length > 0) std::memcpy(reply.data() + sizeof header, data, length);
  return reply;
}

std::vector<std::uint8_t> UsbDfuDevice::StatusReply() {
  // The states a status request moves on.
  if (m_dfuMode && m_state == DFU_dfuDNLOAD_SYNC) m_state = m_status == DFU_OK ? DFU_dfuDNLOAD_IDLE : DFU_dfuERROR;
  if (m_dfuMode && (m_state == DFU_dfuMANIFEST_SYNC || m_state == DFU_dfuMANIFEST)) {
    // With manifestPolls at 2, the first two status answers report dfuMANIFEST and the third ends
    // manifestation. Until m_manifested is set here, a reset leaves the device in its DFU mode.
    if (m_manifestPollsLeft > 0) {
      --m_manifestPollsLeft;
      m_state = DFU_dfuMANIFEST;
    } else {
      m_manifested = true;
      m_state = m_settings.waitsForResetAfterManifest ? DFU_dfuMANIFEST_WAIT_RESET : DFU_dfuIDLE;
    }
  }
  // Comes after the moves above and overrides their result, but once only: m_errorReported keeps
  // the error from returning after the client has cleared it.
  if (m_settings.startsInError && !m_errorReported) {
    m_errorReported = true;
    m_status = DFU_errUNKNOWN;
    m_state = DFU_dfuERROR;
  }
  DfuGetStatusType record{};
  record.bStatus = m_status;
  // The timeout goes out as three bytes, lowest first: 1000 ms is 0x3E8 and gives E8, 03, 00.
  // Higher bits are dropped.
  record.bwPollTimeout[0] = static_cast<std::uint8_t>(m_settings.pollTimeoutMs);
  record.bwPollTimeout[1] = static_cast<std::uint8_t>(m_settings.pollTimeoutMs >> 8);
  record.bwPollTimeout[2] = static_cast<std::uint8_t>(m_settings.pollTimeoutMs >> 16);
  record.bState = m_state;
  return Reply(DRS_SUCCESS, &record, sizeof record);
}

std::optional<std::vector<std::uint8_t>> UsbDfuDevice::Answer(const std::vector<std::uint8_t>& message) {
  // startsInDfuMode and version are read at the first message, not at construction, so changes
  // made through Settings() before it still count and later ones do not. Until then
  // RunningVersion() is empty.
  if (!m_started) {
    m_started = true;
    m_dfuMode = m_settings.startsInDfuMode;
    m_state = m_dfuMode ? DFU_dfuIDLE : DFU_appIDLE;
    m_running = m_settings.version;
  }
  if (message.size() < sizeof(DfuCommandHeaderType)) return std::nullopt;
  DfuCommandHeaderType setup;
  std::memcpy(&setup, message.data(), sizeof setup);
  // Recorded before the silent check, so Requests() also shows what a silent device was asked. A
  // message too short for a setup packet is not recorded.
  m_requests.push_back({setup.bRequest, setup.wValue, setup.wLength});
  if (m_settings.silent) return std::nullopt;
  const std::uint8_t* data = message.data() + sizeof setup;
  const std::size_t dataLength = message.size() - sizeof setup;

  switch (setup.bRequest) {
    case DFU_GET_DEVICE: {
      const DfuDeviceType device{static_cast<std::uint16_t>(m_dfuMode ? kDfuModeClass : 0), 0, 0, m_settings.vendor,
                                 m_settings.product, m_settings.release};
      return Reply(DRS_SUCCESS, &device, sizeof device);
    }
    case DFU_GET_VERSION: {
      if (!m_settings.answersVersion || m_dfuMode) return Reply(DRS_ERROR);
      std::string text = m_running;
      // The terminating zero is part of the data stage: "1.4.0" is sent as 6 bytes.
      text.push_back('\0');
      return Reply(DRS_SUCCESS, text.data(), text.size());
    }
    case DFU_GET_FUNCT: {
      const DfuFunctionalDfuType functional{0x0B, 3000, m_settings.transferSize};
      return Reply(DRS_SUCCESS, &functional, sizeof functional);
    }
    case DFU_GET_STATUS:
      return StatusReply();
    case DFU_CLR_STATUS:
      // Both tests are needed: a refused download sets dfuERROR but leaves m_status alone, while a
      // failed block sets m_status before a status request moves the state.
      if (m_state == DFU_dfuERROR || m_status != DFU_OK) {
        m_status = DFU_OK;
        m_state = m_dfuMode ? DFU_dfuIDLE : DFU_appIDLE;
      }
      return Reply(DRS_SUCCESS);
    case DFU_DETACH:
      if (m_dfuMode || m_state != DFU_appIDLE) return Reply(DRS_ERROR);
      m_state = DFU_appDETACH;
      return Reply(DRS_SUCCESS);
    case DFU_RESET:
      // A reset changes the mode only after a detach or after manifestation; otherwise it succeeds
      // and leaves everything as it was.
      if (!m_dfuMode && m_state == DFU_appDETACH) {
        m_dfuMode = true;  // comes back in its DFU mode
        m_state = DFU_dfuIDLE;
      } else if (m_dfuMode && m_manifested) {
        m_dfuMode = false;  // runs the new firmware
        m_state = DFU_appIDLE;
        m_running = m_settings.newVersion;
      }
      return Reply(DRS_SUCCESS);
    case DFU_ABORT:
      if (m_dfuMode) m_state = DFU_dfuIDLE;
      return Reply(DRS_SUCCESS);
    case DFU_DNLOAD: {
      // An accepted block leaves the device in dfuDNLOAD_SYNC until a status request moves it on,
      // so a second block sent straight after it is refused here and ends in dfuERROR.
      if (!m_dfuMode || (m_state != DFU_dfuIDLE && m_state != DFU_dfuDNLOAD_IDLE)) {
        m_state = m_dfuMode ? DFU_dfuERROR : m_state;
        return Reply(DRS_ERROR);
      }
      if (setup.wLength == 0) {
        m_state = DFU_dfuMANIFEST_SYNC;
        m_manifestPollsLeft = m_settings.manifestPolls;
        m_blocks.push_back({setup.wValue, 0});
        return Reply(DRS_SUCCESS);
      }
      if (dataLength != setup.wLength) return Reply(DRS_ERROR);
      m_blocks.push_back({setup.wValue, setup.wLength});
      m_image.insert(m_image.end(), data, data + dataLength);
      // failAtBlock counts the recorded blocks from 0 and ignores wValue: at 2, the third one
      // fails. That block is still stored and answered with success; the error shows in the next
      // status answer.
      if (static_cast<int>(m_blocks.size()) - 1 == m_settings.failAtBlock) m_status = DFU_errWRITE;
      m_state = DFU_dfuDNLOAD_SYNC;
      return Reply(DRS_SUCCESS);
    }
    default:
      return Reply(DRS_ERROR);
  }
}

std::vector<std::uint8_t> UsbDfuDevice::RequestCodes() const {
  std::vector<std::uint8_t> codes;
  for (const Request& request : m_requests) codes.push_back(request.request);
  return codes;
}

std::vector<std::uint8_t> MakeDfuFile(const std::vector<std::uint8_t>& payload, std::uint16_t vendor, std::uint16_t product,
                                      std::uint16_t release) {
  std::vector<std::uint8_t> file = payload;
  DfuFileSuffixType suffix{release, product, vendor, 0x0100, {'U', 'F', 'D'}, 16, 0};
  const std::size_t start = file.size();
  file.resize(start + sizeof suffix);
  std::memcpy(file.data() + start, &suffix, sizeof suffix);
  // The checksum covers all but its own last four bytes, so the other suffix fields must already
  // be in the file: a payload of 100 bytes gives a file of 116 and a checksum over 112. The second
  // copy then puts the checksum in place.
  suffix.dwCRC = DfuCrc(file.data(), file.size() - sizeof suffix.dwCRC);
  std::memcpy(file.data() + start, &suffix, sizeof suffix);
  return file;
}

}  // namespace UsbDfu
