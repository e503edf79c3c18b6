// KeldorDfu: the Keldor family's handler library.
#include "csrhid/Families.h"
#include "csrhid/FileFilters.h"
#include "firmware/HandlerLibrary.h"
#include "foundation/Log.h"

namespace Velmora::Dfu::CsrHid {

// The arguments go to TargetFamily unchanged; the body adds only a trace.
KeldorDFU::KeldorDFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
                     IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info)
    : TargetFamily(devicePath, updateFile, deviceManager, activityNotifier, info) {
  FunctionTracer trace("KeldorDFU::KeldorDFU");
}

KeldorDFU::~KeldorDFU() { FunctionTracer trace("KeldorDFU::~KeldorDFU"); }

// A valid language can leave the list empty, whereas a missing or malformed one leaves the first
// file. The name passed along only labels the log line.
void KeldorDFU::DFUFileDescriptorFilter(std::vector<FileDescriptor>& files, const std::vector<DfuParameter>& params) {
  FilterByLanguage(files, params, "KeldorDFU::DFUFileDescriptorFilter");
}

bool KeldorDFU::is_update_acceptable(IDevice* device, std::int32_t, std::u16string) {
  FunctionTracer trace("KeldorDFU::is_update_acceptable");
  // The null test must come first because the product id is read from the device. The language and
  // version have no part in the decision, so they are unnamed.
  return device != nullptr && IsInProductGroup(ProductGroup::KeldorFamily, device->getProductId());
}

}  // namespace Velmora::Dfu::CsrHid

// Every device the manager hands this library is updated as a Keldor device.
VLM_DFU_HANDLER_LIBRARY(::Velmora::Dfu::MakeHandler<::Velmora::Dfu::CsrHid::KeldorDFU>(
    devicePath, updateFile, deviceManager, activityNotifier, info))
