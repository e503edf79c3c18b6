// Installing and removing a service, in place of the service control manager's database
// (OpenSCManagerW, CreateServiceW, StartServiceW, OpenServiceW, ControlService, QueryServiceStatus,
// DeleteService): a systemd unit file in the unit folder, and systemctl. The unit folder is
// $VLM_SYSTEMD_UNIT_DIR (else /etc/systemd/system) and systemctl is $VLM_SYSTEMCTL (else
// /usr/bin/systemctl), so tests use a folder and a systemctl of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Platform {

inline constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t ERROR_SERVICE_EXISTS = 1073;

struct ServiceDefinition {
  std::string name;          // the unit is "<name>.service"
  std::string displayName;   // the unit's Description
  std::string description;   // a comment at the top of the unit file
  std::string programPath;   // absolute
  bool autoStart = true;     // enabled for multi-user.target
};

std::string UnitFolder();
std::string UnitFilePath(const std::string& serviceName);
std::string SystemctlProgram();

// The unit of a service program run by systemd as root: notifies its states (Type=notify),
// reloads on SIGHUP, and on stop only the service's own process is signalled (programs it started
// go on, as they would on Windows). nullopt when a text holds a line end or another control
// character, which a unit file cannot carry.
std::optional<std::string> UnitFileText(const ServiceDefinition& definition);

// Each returns 0 on success, else an error code: errno for the unit file, systemctl's exit status
// for a failed systemctl, or the service error codes above.
namespace ServiceManager {
// The unit folder is a folder that can be written and systemctl can be run.
std::uint32_t Open();
// Writes the unit file (ERROR_SERVICE_EXISTS when there is one already, which stays as it is),
// has systemd read it and enables it when it starts automatically; a failed enable removes the file.
std::uint32_t CreateService(const ServiceDefinition& definition);
// Asks systemd to start the service, without waiting for it.
std::uint32_t StartService(const std::string& serviceName);
// ERROR_SERVICE_DOES_NOT_EXIST when the service has no unit file.
std::uint32_t OpenService(const std::string& serviceName);
bool IsActive(const std::string& serviceName);
// Stops the service and waits until it has stopped.
std::uint32_t StopService(const std::string& serviceName);
// Disables the service, removes its unit file and has systemd forget it.
std::uint32_t DeleteService(const std::string& serviceName);
}  // namespace ServiceManager

}  // namespace Velmora::Platform
