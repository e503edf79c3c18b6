// Modules of libTrillo that start with InitTrilloRuntime and stop with ShutDownTrilloRuntime (such
// as the control socket) register themselves here, once, for example from a static initializer
// in their own file. Start hooks run in registration order after the runtime is up; stop hooks
// run in reverse order before the plug-ins exit. Neither is called with a lock of the runtime
// held, so a hook may use every export and the control face.
#pragma once

#include <functional>
#include <string>

namespace TrilloSim {

struct LifecycleHook {
  std::string name;
  std::function<void()> start;
  std::function<void()> stop;
};

void AddLifecycleHook(LifecycleHook hook);

// Used by the initialisation and shutdown exports.
void StartLifecycleHooks();
void StopLifecycleHooks();

}  // namespace TrilloSim
