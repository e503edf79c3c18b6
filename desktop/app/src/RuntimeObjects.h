// The runtime's objects as DeskConsole obtains them: at the moment of use, null when the runtime
// cannot hand one out.
#pragma once

#include "trillo/Exports.h"

template <class T>
T* Obtain(int (*getter)(T**)) {
  T* object = nullptr;
  return getter(&object) == 0 ? object : nullptr;
}
