// Opens the control socket while the runtime runs: from InitTrilloRuntime, after the runtime is
// up, to ShutDownTrilloRuntime, before the plug-ins leave.
#include "control/ControlCommands.h"
#include "Lifecycle.h"
#include "Simulation.h"

namespace TrilloSim {
namespace {

const bool g_registered = [] {
  AddLifecycleHook({"control socket", [] { StartRuntimeControl(*TrilloSimControl(), &Store()); }, [] { StopRuntimeControl(); }});
  return true;
}();

}  // namespace
}  // namespace TrilloSim
