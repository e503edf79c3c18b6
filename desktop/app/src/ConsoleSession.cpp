#include "app/ConsoleSession.h"

#include <memory>

#include "RuntimeObjects.h"
#include "app/MainWindow.h"
#include "app/ProgramObjects.h"
#include "app/SingleInstance.h"
#include "app/StartupHandler.h"
#include "foundation/Log.h"

void OnConsoleDisconnect() {
  VLM_TRACE_SCOPE();
  globalInstanceMutex.close();
  if (ISessionManager* sessionManager = Obtain(&getSessionManager)) sessionManager->setClientState(2, 2);
  const std::unique_ptr<IStartupHandler> strategy(GetStartupHandler());
  strategy->Exit();
  // An initialisation still queued (a page load) would otherwise start the tray again after its
  // Exit, with the objects of the runtime that goes now.
  RetireQueuedTrayMenuInits();
  if (ITrayMenu* tray = TrayMenuOwner().get()) tray->Exit();
  ShutDownTrilloRuntime();
}

void OnConsoleConnect() {
  VLM_TRACE_SCOPE();
  globalInstanceMutex.try_create();
  InitTrilloRuntime();
  InitTrilloSupportModules();
  const std::unique_ptr<IStartupHandler> strategy(GetStartupHandler());
  strategy->Start();
  if (ITrayMenu* tray = TrayMenuOwner().get()) {
    tray->SetNotificationManager(Obtain(&getNotificationManager));
    QueueTrayMenuInit(tray);
  }
  strategy->StartDelayedComponents();
}
