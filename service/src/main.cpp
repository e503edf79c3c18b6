// UpdateWarden: the update service, run by systemd as root (see ServiceProgram.h for its command
// line).
#include <cstdlib>
#include <iostream>
#include <memory>

#include "foundation/Log.h"
#include "logwriter/LogWriter.h"
#include "platform/ClockControl.h"
#include "platform/ServiceControl.h"
#include "service/ServiceProgram.h"
#include "service/UpdateService.h"

#if defined(__SANITIZE_ADDRESS__)
// log4cxx 1.0 (Debian 12) frees its rolling file appender's private part through the base type;
// a sanitized build would stop at that fault of the library whenever the configuration is read
// again.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "new_delete_type_mismatch=0";
}
#endif

int main(int argc, char** argv) {
  // The foundation's lines and trace scopes go to the service's log files.
  Velmora::SetLogger(&LogWriter_LogCallback);
  // Tests move the service's clock from outside (trilloctl --socket <path> clock ...), as they
  // move the runtime host's; a service started by systemd has no such socket.
  std::unique_ptr<Velmora::Platform::ClockControl::Server> clockControl;
  if (const char* path = std::getenv("VLM_CLOCK_CONTROL"); path != nullptr && *path != '\0') {
    std::string error;
    clockControl = Velmora::Platform::ClockControl::Server::Start(path, &error);
    if (!clockControl) std::cerr << "VLM_CLOCK_CONTROL: " << error << "\n";
  }
  Velmora::Platform::ServiceDispatcher dispatcher(std::make_shared<Velmora::Platform::SystemdStatusSink>(), true);
  return Velmora::Service::ServiceProgramMain(std::vector<std::string>(argv + 1, argv + argc), dispatcher, std::cout,
                                            Velmora::Service::SystemJobPasses());
}
