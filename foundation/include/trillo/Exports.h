// The exports of the Trillo runtime library (libTrillo.so), called as C functions.
//
// Order of use in a process: InitLogger first; one of the run-mode setters before any
// initialisation; then update runs (InitTrilloUpdateModules .. ShutDownTrilloRuntime) and full
// starts (InitTrilloRuntime, InitTrilloSupportModules .. ShutDownTrilloRuntime), as often as
// needed; StopLogger last.
//
// The getters fill an interface pointer that the caller has set to null: 0 and the object, or
// non-zero with the pointer left null when the module that holds it is not initialised. The
// runtime owns every object it hands out; callers never release one and stop using it at
// ShutDownTrilloRuntime.
#pragma once

#include "foundation/Log.h"
#include "trillo/Device.h"
#include "trillo/Interface.h"
#include "trillo/Managers.h"
#include "trillo/Session.h"

extern "C" {

// Starts the runtime's log writer. The desktop program passes (0, 0, 0, 0, 1); the last argument
// not 0 writes the log file.
TRILLO_EXPORT int InitLogger(int console, int debugger, int reserved1, int reserved2, int file);
// The log writer's sink: never null, callable from any thread until the process ends, also after
// StopLogger (lines are then dropped).
TRILLO_EXPORT LogCallback getLogWriterProxy();
TRILLO_EXPORT int StopLogger();

TRILLO_EXPORT int SetPivraRunningMode();
TRILLO_EXPORT int SetMetricsRunningMode();

TRILLO_EXPORT int InitTrilloUpdateModules();
TRILLO_EXPORT int InitTrilloRuntime();
TRILLO_EXPORT int InitTrilloSupportModules();
TRILLO_EXPORT int ShutDownTrilloRuntime();

// Need InitTrilloUpdateModules or InitTrilloRuntime.
TRILLO_EXPORT int getSilentUpdater(ISilentUpdater** out);
TRILLO_EXPORT int getUpdateRequester(IUpdateRequester** out);
// Need InitTrilloRuntime.
TRILLO_EXPORT int getNotificationManager(INotificationManager** out);
TRILLO_EXPORT int getDeviceManager(IDeviceManager** out);
TRILLO_EXPORT int getSessionManager(ISessionManager** out);
TRILLO_EXPORT int getSessionManagerInt(ISessionManagerInt** out);
// Need InitTrilloSupportModules.
TRILLO_EXPORT int getEnterpriseConnector(IEnterpriseConnector** out);
TRILLO_EXPORT int getConfigManager(IConfigurationManager** out);
// The object, or null when it is not available.
TRILLO_EXPORT IVelmoraPivraAPI* getVelmoraPivraAPI();
TRILLO_EXPORT ITrilloRestAPI* getTrilloRestAPI();

}  // extern "C"
