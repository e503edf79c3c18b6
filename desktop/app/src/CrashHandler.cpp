/*
 * Passes the installation of process and thread crash handlers to the platform layer.
 */
#include "app/CrashHandler.h"

#include "platform/CrashHandler.h"

void CCrashHandler::installProcessHandlers() { Velmora::Platform::InstallCrashHandlers(); }

void CCrashHandler::installThreadHandlers() { Velmora::Platform::InstallThreadCrashHandlers(); }
