// What ComBridge's COM objects use of the plug-in (Part of the server core): the runtime's session
// manager and host object given to `init`, the active object's thread on which session events are
// fired, and the set of session-manager sinks that `exit` unregisters from the runtime.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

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

// A sink of one of the plug-in's objects on the runtime (a session's call events, a device's or a
// device listener's callbacks): the object takes it off at its end, or `exit` does for every one
// still on, whichever comes first (`Off` runs `off` once). `off` holds what it needs by value, never
// the object: the object's last reference may go (inside a runtime callback) while `exit` takes
// its sink off, and the runtime's unregistering waits for that callback to end.
class RuntimeSink {
 public:
  explicit RuntimeSink(std::function<void()> off) : m_off(std::move(off)) {}
  void Off() {
    std::function<void()> off;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      off = std::move(m_off);
      m_off = nullptr;
    }
    if (off) off();
  }

 private:
  std::mutex m_lock;
  std::function<void()> m_off;
};
// Makes a sink that `exit` takes off if its object has not; the object keeps it and calls Off at
// its end (before anything `off` uses goes).
std::shared_ptr<RuntimeSink> RememberRuntimeSink(std::function<void()> off);

// A COMDevice bound to a runtime device; it takes over the caller's reference to the device (also
// when it fails).
Com::HRESULT CreateDeviceObject(IDevice* device, Com::IDispatch** out);

}  // namespace Velmora::ComBridge
