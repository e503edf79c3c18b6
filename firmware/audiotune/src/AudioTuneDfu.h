// AudioTuneDfu's handler: downloads a DSP tuning file into a device's tuning store (a free token
// range found from the store's directory, the file's header and blocks under consecutive tokens,
// the device's verification, a directory entry for the file).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "audiotune/TuningFile.h"
#include "firmware/BaseDFU.h"
#include "trillo/Device.h"
#include "trillo/HostCommand.h"

class AudioTuneDfu : public BaseDFU {
 public:
  AudioTuneDfu(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager);
  ~AudioTuneDfu() override;

  // IFWUpdate: the store's directory is cleared before the file is written. Always true.
  bool setClearTuningFileDirectory() override;

  // IDeviceManagerCallback
  void onDeviceAdded(IDevice* device, const char16_t* path) override;
  void onDeviceRemoved(const char16_t*) override {}
  void onSystemSuspending() override {}
  void onSystemResuming() override {}

 protected:
  void DoUpdateThread() override;
  std::u16string FailurePrefix() const override;

 private:
  bool process_tuning_file();
  bool read_tuning_file();
  bool attach_device(const std::u16string& path);
  void detach_device();
  bool write_tuning_file();
  // One request and its response, checked to answer that request.
  bool send_command(const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& response);
  bool init_tuning_interface();
  bool clear_tuning_file_directory();
  bool get_tuning_file_base_token();
  bool extract_tuning_file_header();
  bool write_tuning_file_header();
  bool write_tuning_file_blocks();
  bool verify_tuning_file_checksum();
  bool add_directory_entry();
  void report_error(const std::string& reason);

  const std::u16string devicePath;
  const std::u16string updateFile;
  IDeviceManager* const deviceManager;
  IDevice* device = nullptr;
  IDSPTuningCommand* tuningCommand = nullptr;
  std::atomic<bool> clearDirectory{false};
  std::vector<std::uint8_t> fileBytes;
  Velmora::Dfu::Tuning::TuningFile tuningFile;  // the checked file
  std::uint16_t baseToken = 0;
  std::uint16_t blockToken = 0;
};
