/*
 * Holds behaviour that several device families share: waiting for a device, accepting it by
 * product group, filtering files and sending the report that requests driverless update mode. Log
 * names are built from FamilyName() at run time, so one body serves each family.
 */
#include <string>

#include "csrhid/DevPathUtils.h"
#include "csrhid/Families.h"
#include "csrhid/FileFilters.h"
#include "foundation/Log.h"

namespace Velmora::Dfu::CsrHid {

bool TargetFamily::wait_for_any_target_device(std::uint32_t* ids) {
  const std::string name = std::string(FamilyName()) + "::wait_for_any_target_device";
  // The name is declared before the trace and so outlives it, which keeps the pointer valid until
  // the trace has ended.
  FunctionTracer trace(name.c_str());
  const std::uint32_t productIds[1] = {deviceInfo.productId};
  std::uint16_t found[2] = {0, 0};
  const bool appeared = do_wait_for_any_target_device(found, productIds);
  // The caller's value is written only when a device appeared, with found[0] as the vendor and
  // found[1] as the product; otherwise it keeps its old content.
  if (appeared && ids != nullptr) *ids = MakeIds(found[0], found[1]);
  return appeared;
}

bool GroupFamily::is_update_acceptable(IDevice* device, std::int32_t, std::u16string) {
  const std::string name = std::string(FamilyName()) + "::is_update_acceptable";
  FunctionTracer trace(name.c_str());
  return device != nullptr && IsInProductGroup(Group(), device->getProductId());
}

void AltSwitchFamily::DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) {
  const std::string name = std::string(FamilyName()) + "::DFUFileDescriptorFilter";
  FilterByLanguage(files, params, name.c_str());
}

bool AltSwitchFamily::switch_to_driverless_dfu(IDevice* device) {
  const std::string name = std::string(FamilyName()) + "::switch_to_driverless_dfu";
  FunctionTracer trace(name.c_str());
  if (device == nullptr) return false;
  IDeviceAttributes* attributes = nullptr;
  if (device->getDeviceAttributes(&attributes) != 0 || attributes == nullptr) return false;
  IHidReport* report = attributes->createReport(HidReport_Output);
  if (report == nullptr) return false;
  report->setUsageValue(kAltSwitchUsagePage, kAltSwitchUsage, 1);
  report->send();
  // The result has to be read before release() gives the report up. True means that the report was
  // sent, not that the device has already switched.
  const bool sent = report->getSendResult() == 0;
  report->release();
  return sent;
}

void VeskDFU::DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) {
  FilterVeskFiles(files, params, "VeskDFU::DFUFileDescriptorFilter");
}

}  // namespace Velmora::Dfu::CsrHid
