// Holders of the runtime's counted objects: the runtime's reference is given back with
// `release` when the last holder lets go, so no holder ever works on a released object.
#pragma once

#include <memory>

#include "trillo/Device.h"
#include "trillo/Session.h"

namespace Velmora::Rest {

struct RuntimeRelease {
  template <class T>
  void operator()(T* object) const {
    if (object != nullptr) object->release();
  }
};

// A device, shared by the plug-in's cache, the device sessions and the requests that use it.
using DeviceRef = std::shared_ptr<IDevice>;
// Takes over one runtime reference of `device` (null gives an empty holder).
inline DeviceRef AdoptDevice(IDevice* device) { return device != nullptr ? DeviceRef(device, RuntimeRelease{}) : DeviceRef(); }

using CallCommandRef = std::unique_ptr<ICallCommand, RuntimeRelease>;
using SessionRef = std::unique_ptr<ISession, RuntimeRelease>;

}  // namespace Velmora::Rest
