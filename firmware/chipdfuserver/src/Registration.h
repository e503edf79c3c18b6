// What ChipDfuServer's registration switches write and remove: the AppID, the class keys of CDfu
// with its local server, the type library's keys and the session-bus service files that start
// the server on a client's first call.
#pragma once

#include <string>

#include "platform/com/Bus.h"

namespace Velmora::ChipDfu {

// `server`: the executable's path. Machine scope writes HKLM\Software\Classes, user scope
// HKCU\Software\Classes; the service files go to the session bus's service folder either way.
Com::HRESULT RegisterServer(const std::string& server, Com::Bus::ClassRegistration::Scope scope);
Com::HRESULT UnregisterServer(const std::string& server, Com::Bus::ClassRegistration::Scope scope);

}  // namespace Velmora::ChipDfu
