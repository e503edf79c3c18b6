// ZanthDfu: the handler library of the Zanth, Ebrin, Tolan and Vesk families.
#include <string>

#include "csrhid/DevPathUtils.h"
#include "csrhid/Families.h"
#include "csrhid/FileFilters.h"
#include "firmware/HandlerLibrary.h"
#include "foundation/Log.h"
#include "trillo/HostCommand.h"

namespace Velmora::Dfu::CsrHid {

namespace {

// The limit itself is enough: a reported lifetime of 120 passes and 119 is refused.
constexpr int kMinimumBatteryLife = 120;
constexpr std::uint16_t kPartitions = 7;

}  // namespace

// The device kept by the last successful lookup in DFUFileDescriptorFilter is held until here.
ZanthDFU::~ZanthDFU() {
  if (filterDevice != nullptr) filterDevice->release();
}

// The filter below calls this for each file after the first, so one pass over a list can read the
// battery and the partitions several times. The checks that need no host command come first.
bool ZanthDFU::is_update_acceptable(IDevice* device, std::int32_t languageId, std::u16string versionText) {
  constexpr const char* kWhere = "ZanthDFU::is_update_acceptable";
  // Each refusal logs its reason: the engine then ends the run without writing anything.
  if (device == nullptr || !IsInProductGroup(ProductGroup::ZanthFamily, device->getProductId())) {
    Velmora::LogError("The device is not of the Zanth family.", kWhere, kLogExtra);
    return false;
  }
  // The version is parsed even when languageId is 0, so a malformed text refuses the update in
  // that case too.
  const std::optional<std::uint16_t> version = FoldedVersion(versionText);
  if (!version) {
    Velmora::LogError("Error in language ID or version number in rules.json file", kWhere, kLogExtra);
    return false;
  }
  IHostCommand* host = nullptr;
  if (device->getHostCommand(&host) != 0 || host == nullptr) {
    Velmora::LogError("Could not get the host command.", kWhere, kLogExtra);
    return false;
  }
  // Both casts view the same host object through another interface and give null when the object
  // does not implement it.
  auto* settings = dynamic_cast<IDeviceSettingsExt*>(host);
  if (settings == nullptr) {
    Velmora::LogError("Could not get the extended device settings.", kWhere, kLogExtra);
    return false;
  }
  auto* extended = dynamic_cast<IHostCommandExt*>(host);
  if (extended == nullptr) {
    Velmora::LogError("Could not get extended host command.", kWhere, kLogExtra);
    return false;
  }
  int status = 0;
  int lifetime = 0;
  int charging = 0;
  if (extended->getBatteryInfo(&status, &lifetime, &charging) != 0) {
    Velmora::LogError("Could not read the battery.", kWhere, kLogExtra);
    return false;
  }
  Velmora::LogInfo(("Battery life: " + std::to_string(lifetime)).c_str(), kWhere, kLogExtra);
  if (lifetime < kMinimumBatteryLife) {
    Velmora::LogError("Battery life not sufficient for DFU.", kWhere, kLogExtra);
    return false;
  }
  // With language 0 the product group, version syntax and battery decide alone, and no partition
  // is read.
  if (languageId == 0) return true;
  for (std::uint16_t partition = 1; partition <= kPartitions; ++partition) {
    // The call receives the address of this copy, so whatever it writes there cannot disturb the
    // loop counter.
    std::uint16_t number = partition;
    std::uint16_t position = 0;
    std::uint16_t partitionVersion = 0;
    std::uint16_t count = 0;
    if (settings->getPartitionInfo(&number, &position, &partitionVersion, &count) != 0) {
      Velmora::LogError(("Could not read partition " + std::to_string(partition) + ".").c_str(), kWhere, kLogExtra);
      return false;
    }
    // The value returned in position is what is matched against the language id, cut to its low 16
    // bits. The first match decides, and later partitions are not read.
    if (position != static_cast<std::uint16_t>(languageId)) continue;
    // The file must be strictly newer. Version "1.2" folds to 258, so a partition at 257 is
    // accepted and one at 258 is refused.
    if (partitionVersion < *version) return true;
    Velmora::LogInfo(("The language " + std::to_string(languageId) + " is at version " + std::to_string(partitionVersion) +
                      " already; the file's version is " + std::to_string(*version) + ".")
                         .c_str(),
                     kWhere, kLogExtra);
    return false;
  }
  Velmora::LogError(("No partition holds the language " + std::to_string(languageId) + ".").c_str(), kWhere, kLogExtra);
  return false;
}

void ZanthDFU::DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>&) {
  constexpr const char* kWhere = "ZanthDFU::DFUFileDescriptorFilter";
  // The list stays untouched without a manager or files, and also when the lookup below fails.
  if (deviceManager == nullptr || files.empty()) return;
  const std::uint32_t ids = VendorProductIdsOfPath(devicePath);
  IDevice* found = nullptr;
  if (deviceManager->getDeviceByIds(VendorOf(ids), ProductOf(ids), &found) != 0 || found == nullptr) {
    // A failed call may still have delivered a device, which is released here so that it does not
    // leak.
    if (found != nullptr) found->release();
    return;
  }
  // The earlier device is given up only once a new one is in hand, so repeated calls do not leak
  // and a failed lookup keeps the old one.
  if (filterDevice != nullptr) filterDevice->release();
  filterDevice = found;
  std::vector<FileDescriptor> kept;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The first file is kept without being checked. If the second of three files is refused, the
    // first and third remain in that order.
    if (i == 0 || is_update_acceptable(filterDevice, files[i].languageId, files[i].versionText)) {
      kept.push_back(std::move(files[i]));
    }
  }
  // Accepted entries were moved out of files, so the swap is needed to put usable descriptors
  // back.
  files.swap(kept);
  Velmora::LogDebug("", kWhere, kLogExtra);
}

// The groups are tried in a fixed order and the first one that contains the product wins. A null
// info or a product outside the four groups gives a null handler.
IFWUpdate* MakeZanthFamilyHandler(IDeviceManager* deviceManager, IDfuActivityNotifier* activityNotifier,
                                  const char16_t* devicePath, const char16_t* updateFile, const DfuDeviceInfo* info) {
  if (info == nullptr) return nullptr;
  const int product = info->productId;
  if (IsInProductGroup(ProductGroup::ZanthFamily, product)) {
    return MakeHandler<ZanthDFU>(devicePath, updateFile, deviceManager, activityNotifier, info);
  }
  if (IsInProductGroup(ProductGroup::EbrinFamily, product)) {
    return MakeHandler<EbrinDFU>(devicePath, updateFile, deviceManager, activityNotifier, info);
  }
  if (IsInProductGroup(ProductGroup::TolanFamily, product)) {
    return MakeHandler<TolanDFU>(devicePath, updateFile, deviceManager, activityNotifier, info);
  }
  if (IsInProductGroup(ProductGroup::VeskFamily, product)) {
    return MakeHandler<VeskDFU>(devicePath, updateFile, deviceManager, activityNotifier, info);
  }
  return nullptr;
}

}  // namespace Velmora::Dfu::CsrHid

// The manager and notifier come first in this call, whereas MakeHandler takes the two paths first;
// the order matters when either call is changed.
VLM_DFU_HANDLER_LIBRARY(::Velmora::Dfu::CsrHid::MakeZanthFamilyHandler(deviceManager, activityNotifier, devicePath,
                                                                        updateFile, info))
