// UpdateWarden's command line: "-install" or "/install" installs the service (its systemd unit),
// "-remove" removes it, "-help" (or "--help", "-?", "-h") prints the switches, the installer
// settings file with the exact form of its signer values, and the service's folders (switches
// without regard to case; any other switch does nothing), and no switch runs the service.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/ServiceControl.h"
#include "service/UpdateService.h"

namespace Velmora::Service {

// Writes the unit file, enables and starts the service, and puts the log configuration shipped
// beside the program (Trillo.log4cxx) in place when there is none yet. Messages go to `out`.
void InstallService(std::ostream& out);
// Stops the service when it runs, disables it and removes its unit file.
void RemoveService(std::ostream& out);

// The program: `arguments` without the program name. Runs the service under `dispatcher` when no
// switch is given. Returns the exit code (always 0).
int ServiceProgramMain(const std::vector<std::string>& arguments, Platform::ServiceDispatcher& dispatcher,
                       std::ostream& out, JobPasses passes = {});

}  // namespace Velmora::Service
