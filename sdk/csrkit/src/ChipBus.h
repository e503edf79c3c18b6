// The chips in HCI mode as the kit stand-ins reach them: the simulated runtime's chip bus when the
// process carries one, else none.
#pragma once

#include "trillo_sim/CsrBluetooth.h"

namespace CsrKit {

// Null when the process has no simulated runtime.
TrilloSim::CsrChipBus* ChipBus();

}  // namespace CsrKit
