// What a firmware-update handler library exports (C linkage, the names of trillo/Firmware.h).
//
// Included only by handler libraries: the global SetLogger declared here would stand beside the
// foundation's Velmora::SetLogger in code that uses that namespace.
#pragma once

#include "trillo/Firmware.h"

extern "C" {

TRILLO_EXPORT IFWUpdate* GetDfuHandler(IDeviceManager* deviceManager, IDfuActivityNotifier* activityNotifier,
                                       const char16_t* devicePath, const char16_t* updateFile,
                                       const DfuDeviceInfo* info);
TRILLO_EXPORT bool CanUnload();
TRILLO_EXPORT int SetLogger(LogCallback callback);

}  // extern "C"
