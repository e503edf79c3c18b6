// OverTheAirDfu's handler: updates a Vesk headset over the device protocol, through its own USB
// cable or through a Bluetooth adapter it is connected to, with one file of the update package: a
// firmware image (written to the firmware partition, then the headset reboots into it) or a
// language pack (written to a partition of its own, mounted, and made the headset's language).
//
// The sequence (DoUpdateThread) checks the update's version text and the device, closes a
// transfer an earlier run left open on this device (resume marker), chooses a partition (removing
// one and rebooting when none is free), writes the file in blocks of 102 bytes with an
// acknowledgement every tenth block and repairs the offsets the device reports as not written,
// compares the device's byte sum, closes the file with the update's CRC, and reboots or mounts.
// Every failure ends it with one failed record "Firmware update failed: <why>".
//
// The package filter (DFUFileDescriptorFilter) keeps the firmware image form that fits the
// device's stack version and the language pack the device needs, asking the device on channels of
// its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ota/OtaHandlerBase.h"
#include "ota/OtaHandlerSupport.h"
#include "ota/OtaOperations.h"

class OTADFU : public OtaHandlerBase {
 public:
  struct PartitionInfo {
    std::uint16_t index = 0;
    std::uint16_t contentId = 0;  // 0 free, 0x8002 firmware, else a language
    std::uint16_t version = 0;
    std::uint16_t number = 0;
  };
  struct PartitionChoice {
    std::uint16_t contentId = 0;
    std::uint16_t number = 0;
    bool mustRemove = false;
  };

  OTADFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
         IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info);
  ~OTADFU() override;

  void DoUpdateThread() override;
  void DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) override;

  // The choices of the sequence, on a partition table as the device reports it.
  static int FindSuitablePartition(const std::vector<PartitionInfo>& partitions, const std::int32_t& componentType,
                                   const std::uint16_t& language, PartitionChoice& choice);
  static int FindAdditionalLanguagePartition(const std::vector<PartitionInfo>& partitions,
                                             const std::uint16_t& chosenNumber, PartitionChoice& other);

 private:
  std::unique_ptr<Velmora::Dfu::IOTADFUOperations> getOtaOperationsPtr(const std::u16string& path);
  // A channel of its own for one query, prepared; null when the device cannot be reached.
  std::unique_ptr<Velmora::Dfu::IOTADFUOperations> QueryChannel();

  int EnumeratePartitions(std::vector<PartitionInfo>& partitions);
  int RebootDeviceWithSingleLock(int rebootType);
  int RebootDevice(int rebootType);
  std::u16string FindMatchingDevice(const std::u16string& path, const std::u16string& serial);
  bool IsDirectUsb(const std::u16string& path) const;

  // File transfer and the resume marker.
  bool readFile();
  int TransferFile();
  void SaveHandle(const std::uint32_t& fileHandle, const std::uint32_t& crc);
  int RestoreHandle(Velmora::Dfu::ResumeMarker& marker);
  int RemoveHandle();
  // Closes a transfer an earlier run left open on this device.
  void CloseStaleTransfer();

  // Version and language queries, each on a channel of its own.
  int GetStackVersion(std::int32_t& out);
  int GetLanguageIDandVersion(std::int32_t& language, std::int32_t& version);
  int LanguageAndVersionOn(Velmora::Dfu::IOTADFUOperations& channel, std::int32_t& language, std::int32_t& version);
  bool IsSameVersion(const std::u16string& text);
  bool IsSameLanguage(std::int32_t language);

  const std::int32_t languageId;
  const std::u16string versionText;
  std::uint16_t updateVersion = 0;
  const std::uint32_t crc;
  const std::int32_t componentType;
  std::vector<std::uint8_t> fileContent;
  std::unique_ptr<Velmora::Dfu::IOTADFUOperations> channel;
  std::u16string deviceSerial;  // read when the channel is first prepared; "" unknown
};
