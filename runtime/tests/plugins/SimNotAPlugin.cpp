// A library in a plug-in folder that is not a plug-in: it lacks the plug-in exports, and the
// runtime must pass it by.
#include "trillo/Interface.h"

extern "C" TRILLO_EXPORT int SimNotAPluginAnswer() { return 42; }
