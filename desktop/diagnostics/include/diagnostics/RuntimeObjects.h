// The log maker's runtime source over the runtime library's exports. Only a program that links
// libTrillo includes this header.
#pragma once

#include "diagnostics/LogMaker.h"
#include "trillo/Exports.h"

namespace Velmora {

// The objects of the running runtime; those it does not hand out stay null.
inline RuntimeObjects FetchRuntimeObjects() {
  RuntimeObjects objects;
  getDeviceManager(&objects.deviceManager);
  getSessionManager(&objects.sessionManager);
  getConfigManager(&objects.configurationManager);
  objects.restApi = getTrilloRestAPI();
  return objects;
}

}  // namespace Velmora
