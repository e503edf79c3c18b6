// MyrixDfu: the Myrix family's handler library.
#include "csrhid/Families.h"
#include "firmware/HandlerLibrary.h"
#include "foundation/Log.h"

namespace Velmora::Dfu::CsrHid {

// Construction is left to TargetFamily, which receives the arguments in the same order.
MyrixDFU::MyrixDFU(const char16_t* devicePath, const char16_t* updateFile, IDeviceManager* deviceManager,
                   IDfuActivityNotifier* activityNotifier, const DfuDeviceInfo* info)
    : TargetFamily(devicePath, updateFile, deviceManager, activityNotifier, info) {
  FunctionTracer trace("MyrixDFU::MyrixDFU");
}

MyrixDFU::~MyrixDFU() { FunctionTracer trace("MyrixDFU::~MyrixDFU"); }

}  // namespace Velmora::Dfu::CsrHid

// The expression tests no product group, so the product id in info does not influence which
// handler class is made; the macro has to supply the five names used here.
VLM_DFU_HANDLER_LIBRARY(::Velmora::Dfu::MakeHandler<::Velmora::Dfu::CsrHid::MyrixDFU>(
    devicePath, updateFile, deviceManager, activityNotifier, info))
