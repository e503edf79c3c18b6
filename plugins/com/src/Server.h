// What ComBridge's COM objects use of the plug-in (Part of the server core): the runtime's session
// manager and host object given to `init`, the active object's thread on which session events are
// fired, and the set of session-manager sinks that `exit` unregisters from the runtime.
#pragma once

#include <functional>

#include "platform/com/Types.h"
#include "trillo/Device.h"
#include "trillo/Session.h"

namespace Velmora::ComBridge {

// The runtime's session manager and host object; null before `init` (the plug-in is made on the
// first call when there is none, as a COM object made before the runtime's `init` finds it).
ISessionManager* RuntimeSessionManager();
ISessionManagerInt* RuntimeHost();

// Runs `job` on the active object's thread, after the jobs already queued. False (the job dropped
// unrun) when the plug-in is gone.
bool SendToActiveObject(std::function<void()> job);

// The sinks session managers registered with the runtime's session manager. Adding registers the
// sink with the runtime; removing unregisters it, when `exit` has not done so already.
void AddSessionManagerSink(ISessionManagerEvents* sink);
void RemoveSessionManagerSink(ISessionManagerEvents* sink);

// A COMDevice bound to a runtime device; it takes over the caller's reference to the device (also
// when it fails).
Com::HRESULT CreateDeviceObject(IDevice* device, Com::IDispatch** out);

}  // namespace Velmora::ComBridge
