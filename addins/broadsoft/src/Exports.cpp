// libBroadsoftConnector.so: the connector the Broadsoft communicator loads and runs through
// connectorMain.
#include "BroadsoftConnector.h"
#include "ConnectorLog.h"
#include "foundation/Log.h"

namespace {

// Built on the first connectorMain call, not when the library is loaded.
Broadsoft::BroadsoftConnector& Connector() {
  static Broadsoft::BroadsoftConnector connector;
  return connector;
}

__attribute__((constructor)) void LibraryLoaded() {
  Broadsoft::ConnectorLog& log = Broadsoft::ConnectorLog::Instance();
  log.Initialize();
  // Set after Initialize, so forwarded lines find the file path ready.
  Velmora::SetLogger(&Broadsoft::ConnectorLog::Sink);
  log.Debug("VLM Broadsoft Plugin attached.");
}

__attribute__((destructor)) void LibraryUnloaded() {
  // Still usable during unload because Instance never deletes the log.
  Broadsoft::ConnectorLog& log = Broadsoft::ConnectorLog::Instance();
  log.Debug("VLM Broadsoft Plugin dettached.");
  log.Uninitialize();
}

}  // namespace

// Exported with C linkage so the communicator finds it by its plain name.
extern "C" __attribute__((visibility("default"))) int connectorMain() { return Connector().Run(); }
