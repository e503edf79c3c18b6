/*
 * Finds the chip bus accessor by symbol name at run time, without linking to it.
 */
#include "ChipBus.h"

#include <dlfcn.h>

namespace CsrKit {

TrilloSim::CsrChipBus* ChipBus() {
  using Accessor = TrilloSim::CsrChipBus* (*)();
  // The lookup runs once; a null result is kept too.
  static const Accessor accessor = reinterpret_cast<Accessor>(::dlsym(RTLD_DEFAULT, "TrilloSimCsrChipBus"));
  return accessor != nullptr ? accessor() : nullptr;
}

}  // namespace CsrKit
