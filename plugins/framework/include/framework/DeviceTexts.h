// Texts of runtime devices read into buffers of a chosen size, and a walk over the runtime's
// devices that gives each one back after its visit.
#pragma once

#include <string>

#include "foundation/DeviceDecorator.h"
#include "trillo/Device.h"
#include "trillo/Session.h"

namespace Velmora {

// A text of `device` read with `getter` into a buffer of `capacity` units; empty when the device
// answers anything but 0.
std::u16string ReadDeviceText(IDevice* device, int (IDevice::*getter)(char16_t*, int), int capacity);

// Offers each device of the runtime, in the runtime's order, to `visit(OwnedDeviceDecorator&)`
// until it answers true. Every device is released after its visit, and the enumeration at the end.
template <typename Visit>
void VisitDevices(ISessionManagerInt* host, Visit&& visit) {
  IDeviceEnumerator* devices = nullptr;
  if (host == nullptr || host->enumerateDevices(&devices) != 0 || devices == nullptr) return;
  while (IDevice* next = devices->next()) {
    OwnedDeviceDecorator device(next);
    if (visit(device)) break;
  }
  devices->release();
}

}  // namespace Velmora
