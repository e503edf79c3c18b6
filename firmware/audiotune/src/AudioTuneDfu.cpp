/*
 * Runs one tuning download from start to end: the file is read and checked, the device attached, a
 * fixed list of steps carried out over its tuning command, the device let go and the outcome
 * notified. Every packet goes through send_command, which accepts only a response that carries the
 * request's own id. The steps share tuningFile, baseToken and blockToken, so their order matters:
 * the token search sets baseToken, the header and blocks are written under blockToken, and
 * verification and the directory entry go back to baseToken. The first failing step ends the
 * write.
 */
#include "AudioTuneDfu.h"

#include <chrono>

#include "firmware/FWUEvents.h"
#include "firmware/UpdateFile.h"
#include "foundation/DeviceDecorator.h"
#include "foundation/Log.h"
#include "platform/Text.h"

namespace {

using namespace Velmora::Dfu;
using namespace Velmora::Dfu::Tuning;
using Velmora::kLogExtra;
using Velmora::Platform::ToUtf8;

// report_error spells the same prefix out in narrow text, so the two have to change together.
constexpr std::u16string_view kTuningFailedPrefix = u"Tuning update failed: ";
constexpr std::u16string_view kTuningSucceededText = u"Tuning update succeeded.";
// Size of send_command's reply buffer; a reply reported as longer than this is refused.
constexpr int kResponseCapacity = 128;
constexpr int kResponseTimeoutMs = 8000;
constexpr int kAttachCommand = 16;
constexpr int kDetachCommand = 32;

constexpr const char* kSendCommand = "AudioTuneDfu::send_command";
constexpr const char* kWriteTuningFile = "AudioTuneDfu::write_tuning_file";

void Error(const std::string& text, const char* where) { Velmora::LogError(text.c_str(), where, kLogExtra); }

}  // namespace

// Null paths become empty strings, since building a std::u16string from a null pointer is
// undefined. A null device manager is accepted here and rejected by DoUpdateThread before its
// first use.
AudioTuneDfu::AudioTuneDfu(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager)
    : devicePath(devicePath != nullptr ? devicePath : u""),
      updateFile(updateFile != nullptr ? updateFile : u""),
      deviceManager(deviceManager) {
  VLM_TRACE_SCOPE();
}

// Gives back the device reference if one is still held; after a finished run it is already null,
// because DoUpdateThread detaches whether or not the write worked.
AudioTuneDfu::~AudioTuneDfu() {
  VLM_TRACE_SCOPE();
  if (device != nullptr) {
    device->release();
    device = nullptr;
  }
}

// Only sets an atomic flag. clear_tuning_file_directory reads it when its step runs, so a call
// after that point does not change the current run.
bool AudioTuneDfu::setClearTuningFileDirectory() {
  VLM_TRACE_SCOPE();
  clearDirectory = true;
  return true;
}

std::u16string AudioTuneDfu::FailurePrefix() const { return std::u16string(kTuningFailedPrefix); }

// The added device comes with a reference that is given back here; the handler has no use for it,
// as attach_device looks its device up by path.
void AudioTuneDfu::onDeviceAdded(IDevice* added, const char16_t*) {
  VLM_TRACE_SCOPE();
  if (added != nullptr) added->release();
}

void AudioTuneDfu::DoUpdateThread() {
  VLM_TRACE_SCOPE();
  Velmora::LogDebug(("AudioTuneDfu: Started with file: " + ToUtf8(updateFile)).c_str(),
                    "AudioTuneDfu::DoUpdateThread", kLogExtra);
  if (deviceManager == nullptr) return report_error("Device Manager is empty.");
  // The whole file is checked before anything on the device changes.
  if (!process_tuning_file()) return report_error("Process tuning file is failed.");
  if (!attach_device(devicePath)) return report_error("Could not attach to device.");
  {
    // Sent only once the device is held, because the event takes its ids and name from it. A bad
    // file or a failed attach therefore reports a failure with no start before it.
    const Velmora::DeviceDecorator decorated(device);
    notify(StartedEvent(device->getProductId(), device->getVendorId(), decorated.getProductName(), updateFile,
                        kTuningUpdateStartedText));
  }
  const bool written = write_tuning_file();
  // Detaching comes before the result is looked at, so the device is let go after success, failure
  // and stop alike.
  detach_device();
  // A stopped run sends neither a completed nor a failed event from here, even when the write had
  // just finished.
  if (StopRequested()) return;
  if (!written) return report_error("Write tuning file is failed.");
  Velmora::LogDebug("AudioTuneDfu: Successfully finished", "AudioTuneDfu::DoUpdateThread", kLogExtra);
  notify(CompletedEvent(kTuningSucceededText));
}

void AudioTuneDfu::report_error(const std::string& reason) {
  const std::string message = "Tuning update failed: " + reason;
  Error("AudioTuneDfu: " + message, "AudioTuneDfu::report_error");
  notify(FailedEvent(Velmora::Platform::ToUtf16(message)));
}

bool AudioTuneDfu::process_tuning_file() {
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "AudioTuneDfu::process_tuning_file";
  if (!UpdateFileExists(updateFile)) {
    Error("AudioTuneDfu:process_tuning_file: Tuning file is not found", kWhere);
    return false;
  }
  if (!read_tuning_file()) {
    Error("AudioTuneDfu:process_tuning_file: Tuning file can't be read", kWhere);
    return false;
  }
  // The bytes are passed by value, so tuningFile gets its own copy; the later steps read
  // tuningFile and not fileBytes.
  const std::string refused = CheckTuningFile(fileBytes, &tuningFile);
  if (!refused.empty()) {
    Error("AudioTuneDfu:process_tuning_file: Tuning file is invalid: " + refused, kWhere);
    return false;
  }
  return true;
}

// An empty file counts as unreadable, so it is logged that way and never reaches CheckTuningFile.
bool AudioTuneDfu::read_tuning_file() {
  VLM_TRACE_SCOPE();
  return ReadUpdateFile(updateFile, &fileBytes) && !fileBytes.empty();
}

// Keeps the manager's device reference only if the device offers a host command that is also an
// IDSPTuningCommand; the other exits release it. device and tuningCommand are set together at the
// end, so both are null after a failure.
bool AudioTuneDfu::attach_device(const std::u16string& path) {
  VLM_TRACE_SCOPE();
  detach_device();
  IDevice* found = nullptr;
  if (deviceManager->getDevice(path.c_str(), &found) != 0 || found == nullptr) {
    if (found != nullptr) found->release();
    return false;
  }
  IHostCommand* host = nullptr;
  if (found->getHostCommand(&host) != 0 || host == nullptr) {
    found->release();
    return false;
  }
  auto* tuning = dynamic_cast<IDSPTuningCommand*>(host);
  if (tuning == nullptr) {
    found->release();
    return false;
  }
  found->open();
  host->RegisterCommand(kAttachCommand);
  tuning->setTuningActive(1);
  device = found;
  tuningCommand = tuning;
  return true;
}

// Does nothing when no device is held, which lets attach_device call it first. tuningCommand is
// cleared along with the device so that a later send_command fails instead of using a pointer
// whose device was released.
void AudioTuneDfu::detach_device() {
  VLM_TRACE_SCOPE();
  if (device == nullptr) return;
  device->close();
  IHostCommand* host = nullptr;
  if (device->getHostCommand(&host) == 0 && host != nullptr) {
    if (auto* tuning = dynamic_cast<IDSPTuningCommand*>(host)) tuning->setTuningActive(0);
    host->RegisterCommand(kDetachCommand);
  }
  device->release();
  device = nullptr;
  tuningCommand = nullptr;
}

bool AudioTuneDfu::write_tuning_file() {
  VLM_TRACE_SCOPE();
  struct Step {
    bool (AudioTuneDfu::*run)();
    const char* failure;
  };
  // The order is part of the protocol: the clear must precede the token search, which reads the
  // directory, and the entry comes last so that the directory lists only a file that was written
  // and verified.
  static const Step kSteps[] = {
      {&AudioTuneDfu::init_tuning_interface, "AudioTuneDfu:init_tuning_interface failed"},
      {&AudioTuneDfu::clear_tuning_file_directory, "AudioTuneDfu:clear_tuning_file_directory failed"},
      {&AudioTuneDfu::get_tuning_file_base_token, "AudioTuneDfu:get_tuning_file_base_token failed"},
      {&AudioTuneDfu::extract_tuning_file_header, "AudioTuneDfu:extract_tuning_file_header failed"},
      {&AudioTuneDfu::write_tuning_file_header, "AudioTuneDfu:write_tuning_file_header failed"},
      {&AudioTuneDfu::write_tuning_file_blocks, "AudioTuneDfu:write_tuning_file_blocks failed"},
      {&AudioTuneDfu::verify_tuning_file_checksum, "AudioTuneDfu:verify_tuning_file_checksum failed"},
      {&AudioTuneDfu::add_directory_entry, "AudioTuneDfu:add_directory_entry failed"},
  };
  for (const Step& step : kSteps) {
    // Checked before each step, so a stop takes effect between steps; the longer waits inside
    // steps watch for it through Pause.
    if (StopRequested()) return false;
    if (!(this->*step.run)()) {
      Error(step.failure, kWriteTuningFile);
      return false;
    }
  }
  return true;
}

// Returns true only for a response that starts with the request's id. Callers still have to check
// that the fields they need are present, since a bare two-byte answer passes. On a transport
// failure `response` keeps its former content.
bool AudioTuneDfu::send_command(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& response) {
  std::uint16_t id = 0;
  WordAt(request, 0, &id);
  Velmora::LogDebug(("AudioTuneDfu:send_command, commandID=" + std::to_string(id)).c_str(), kSendCommand, kLogExtra);
  std::uint8_t buffer[kResponseCapacity] = {};
  // Goes in as the buffer's capacity and is read back as the reply's length.
  int length = kResponseCapacity;
  if (tuningCommand == nullptr ||
      tuningCommand->sendCommand(request.data(), static_cast<int>(request.size()), buffer, &length,
                                 kResponseTimeoutMs) != 0) {
    Error("AudioTuneDfu:send_command failed, probably device was disconnected or response timeout occurred",
          kSendCommand);
    return false;
  }
  // Two bytes are needed for the packet id, so the WordAt below cannot fail; the upper bound keeps
  // the copy inside the buffer.
  if (length < 2 || length > kResponseCapacity) {
    Error("AudioTuneDfu:send_command failed, invalid response", kSendCommand);
    return false;
  }
  response.assign(buffer, buffer + length);
  std::uint16_t answered = 0;
  WordAt(response, 0, &answered);
  if (answered == id) return true;
  std::uint16_t failedId = 0;
  std::uint16_t code = 0;
  // For example FF 00 11 00 09 00 is logged as commandID=17 errorCode=9.
  if (answered == TIPacketID_Error && WordAt(response, 2, &failedId) && WordAt(response, 4, &code)) {
    Error("AudioTuneDfu:send_command failed, commandID=" + std::to_string(failedId) +
              " errorCode=" + std::to_string(code),
          kSendCommand);
  } else {
    Error("AudioTuneDfu:send_command failed, response do not match, commandID=" + std::to_string(answered),
          kSendCommand);
  }
  return false;
}

bool AudioTuneDfu::init_tuning_interface() {
  VLM_TRACE_SCOPE();
  std::vector<std::uint8_t> response;
  if (send_command(Request(TIPacketID_Initialize, {}), response)) return true;
  Error("AudioTuneDfu:init_tuning_interface: TIPacketID_Initialize failed", "AudioTuneDfu::init_tuning_interface");
  return false;
}

bool AudioTuneDfu::clear_tuning_file_directory() {
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "AudioTuneDfu::clear_tuning_file_directory";
  if (!clearDirectory) return true;
  std::vector<std::uint8_t> response;
  const auto clear = Request(TIPacketID_ClearTuningFileDirectory, {});
  // The second send happens only if the first fails. Even two failures do not end the step.
  if (!send_command(clear, response) && !send_command(clear, response)) {
    // The entry count below tells whether the directory is empty all the same.
    Error("AudioTuneDfu:clear_tuning_file_directory failed", kWhere);
  }
  std::uint16_t count = 0;
  if (!send_command(Request(TIPacketID_GetTuningFileEntryCount, {}), response) || !WordAt(response, 2, &count)) {
    Error("AudioTuneDfu:clear_tuning_file_directory: get entry count failed", kWhere);
    return false;
  }
  // A directory that was never initialised holds no entries, so it passes as cleared.
  if (count == kDirectoryNotInitialised) {
    Velmora::LogDebug("AudioTuneDfu:get_tuning_file_base_token: directory is not initialized", kWhere, kLogExtra);
    return true;
  }
  if (count == 0) return true;
  Error("AudioTuneDfu:clear_tuning_file_directory: directory is not empty", kWhere);
  return false;
}

// Finds the first token past everything in use: the larger of the store's base token and the end
// of each directory entry.
bool AudioTuneDfu::get_tuning_file_base_token() {
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "AudioTuneDfu::get_tuning_file_base_token";
  std::vector<std::uint8_t> response;
  const auto ask = Request(TIPacketID_GetTuningFileBaseToken, {});
  std::uint16_t token = 0;
  // An answer too short to hold the token counts as a failure too, and gets one retry after a
  // pause.
  if (!send_command(ask, response) || !WordAt(response, 2, &token)) {
    Error("AudioTuneDfu:get_tuning_file_base_token: TIPacketID_GetTuningFileBaseToken failed, try again...", kWhere);
    if (!Pause(std::chrono::seconds(3))) return false;
    if (!send_command(ask, response) || !WordAt(response, 2, &token)) {
      Error("AudioTuneDfu:get_tuning_file_base_token: TIPacketID_GetTuningFileBaseToken failed", kWhere);
      return false;
    }
  }
  // Held in 32 bits so that the sums below can pass 0xFFFF and be caught instead of wrapping.
  std::uint32_t base = token;
  std::uint16_t count = 0;
  if (!send_command(Request(TIPacketID_GetTuningFileEntryCount, {}), response) || !WordAt(response, 2, &count)) {
    Error("AudioTuneDfu:get_tuning_file_base_token: TIPacketID_GetTuningFileEntryCount failed", kWhere);
    return false;
  }
  // Taken as a plain number, the marker would make the loop ask for 65535 entries.
  if (count == kDirectoryNotInitialised) {
    Velmora::LogDebug("AudioTuneDfu:get_tuning_file_base_token: directory is not initialized", kWhere, kLogExtra);
    count = 0;
  }
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint16_t blocks = 0;
    std::uint16_t first = 0;
    if (!send_command(Request(TIPacketID_GetTuningFileEntries, {i, 1}), response) || !WordAt(response, 10, &blocks) ||
        !WordAt(response, 12, &first)) {
      Error("AudioTuneDfu:get_tuning_file_base_token: TIPacketID_GetTuningFileEntries failed", kWhere);
      return false;
    }
    // Entries of 3 blocks at token 5 and 2 blocks at token 10 give 9 and 13; with a store base of
    // 4 the file starts at 13.
    base = std::max<std::uint32_t>(base, std::uint32_t{blocks} + first + 1);
  }
  // Tokens are 16 bits: a range past the last one would overwrite the store's first entries.
  if (base > 0xFFFF) {
    Error("AudioTuneDfu:get_tuning_file_base_token: no free token is left", kWhere);
    return false;
  }
  baseToken = static_cast<std::uint16_t>(base);
  return true;
}

bool AudioTuneDfu::extract_tuning_file_header() {
  VLM_TRACE_SCOPE();
  // The file was checked whole before the device was touched; its blocks must fit the tokens left.
  if (tuningFile.blockCount == 0 || std::uint32_t{baseToken} + tuningFile.blockCount - 1 > 0xFFFF) return false;
  // Three blocks from 0xFFFE would end at 0x10000 and are refused above; two end at 0xFFFF and
  // pass.
  blockToken = baseToken;
  return true;
}

// Sends the file's first 16 bytes unchanged. blockToken is not advanced, so the header and the
// first block go out under the same token.
bool AudioTuneDfu::write_tuning_file_header() {
  VLM_TRACE_SCOPE();
  std::vector<std::uint8_t> response;
  const std::vector<std::uint8_t> header(tuningFile.bytes.begin(), tuningFile.bytes.begin() + kHeaderSize);
  if (send_command(Request(TIPacketID_WriteTuningFileHeader, {blockToken}, header), response)) return true;
  Error("AudioTuneDfu:write_tuning_file_header: TIPacketID_WriteTuningFileHeader failed",
        "AudioTuneDfu::write_tuning_file_header");
  return false;
}

bool AudioTuneDfu::write_tuning_file_blocks() {
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "AudioTuneDfu::write_tuning_file_blocks";
  int lastPercent = 0;
  std::size_t position = kHeaderSize;
  std::vector<std::uint8_t> response;
  for (const TuningBlock& block : TuningBlocks(tuningFile)) {
    if (!send_command(Request(TIPacketID_WriteTuningFileBlock, {blockToken, block.words}, block.data), response)) {
      Error("AudioTuneDfu:write_tuning_file_blocks: TIPacketID_WriteTuningFileBlock failed", kWhere);
      return false;
    }
    ++blockToken;
    position += block.data.size();
    // Rounded up, with the header counted as sent: a 216-byte file in blocks of 80, 80 and 40
    // bytes reports 45, 82 and 100.
    const int percent = static_cast<int>(std::min<std::size_t>(
        100, (position * 100 + tuningFile.bytes.size() - 1) / tuningFile.bytes.size()));
    if (percent != lastPercent) {
      Velmora::LogDebug(("AudioTuneDfu: Download progress: " + std::to_string(percent)).c_str(), kWhere, kLogExtra);
      notify(ProgressEvent(percent));
      lastPercent = percent;
    }
    if (!Pause(std::chrono::milliseconds(100))) return false;
  }
  return true;
}

bool AudioTuneDfu::verify_tuning_file_checksum() {
  VLM_TRACE_SCOPE();
  constexpr const char* kWhere = "AudioTuneDfu::verify_tuning_file_checksum";
  std::vector<std::uint8_t> response;
  std::uint16_t code = 0;
  // Uses baseToken because blockToken has moved past the last block by now.
  if (!send_command(Request(TIPacketID_VerifyTuningFile, {baseToken}), response) || !WordAt(response, 2, &code)) {
    Error("AudioTuneDfu:verify_tuning_file_checksum: TIPacketID_VerifyTuningFile failed", kWhere);
    return false;
  }
  // The device can answer the request properly and still report a mismatch, so the code is checked
  // apart from the send.
  if (code != 0) {
    Error("AudioTuneDfu:verify_tuning_file_checksum: Verify checksum failed, err=" + std::to_string(code), kWhere);
    return false;
  }
  return true;
}

bool AudioTuneDfu::add_directory_entry() {
  VLM_TRACE_SCOPE();
  std::vector<std::uint8_t> response;
  const auto& w = tuningFile.header;
  // The block count and base token stored here are what a later get_tuning_file_base_token reads
  // to step over this file.
  if (send_command(Request(TIPacketID_AddTuningFileEntry, {w[1], w[2], w[3], tuningFile.blockCount, baseToken}),
                   response)) {
    return true;
  }
  Error("AudioTuneDfu:add_directory_entry: TIPacketID_AddTuningFileEntry failed", "AudioTuneDfu::add_directory_entry");
  return false;
}
