// The host command object: the COM face of a device's commands and settings, seven dual
// interfaces whose members each reach one operation of the runtime's host command.
#pragma once

#include "DeviceObjects.h"

namespace Velmora::ComBridge {

// A new COMHostCommand over the device (its ICOMHostCommand face).
Com::HRESULT CreateHostCommandObject(const DeviceHold& device, Com::IDispatch** out);

}  // namespace Velmora::ComBridge
