/*
 * Installs and controls systemd services by writing unit files and running systemctl, with result
 * codes where 0 means success. CreateService turns a definition into unit text, puts it in the
 * unit folder and has systemd reload; DeleteService takes it away again. The other calls check the
 * folder or the file, or hand a unit name to systemctl. Nothing is kept in memory between calls:
 * the folder and the systemctl path are read from the environment each time.
 */
#include "platform/ServiceUnits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/AtomicFile.h"
#include "platform/Process.h"

namespace Velmora::Platform {

namespace {

// An unset, empty or relative value gives the fallback.
std::string AbsoluteVariable(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : fallback;
}

bool HasControlCharacter(const std::string& text) {
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // count as control characters.
  for (const unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A path as one quoted word of ExecStart: backslash and quote escaped, "%" and "$" doubled so that
// systemd expands nothing.
std::string QuotedCommandWord(const std::string& path) {
  // For example, /opt/a$b 50% becomes "/opt/a$$b 50%%", and the quotes keep the space from
  // splitting the word.
  std::string word = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') {
      word += '\\';
      word += c;
    } else if (c == '%' || c == '$') {
      word += c;
      word += c;
    } else {
      word += c;
    }
  }
  return word + "\"";
}

// Once systemctl has run, the result is its own exit code; failures to start or wait give errno
// values. The two ranges overlap, so only zero or non-zero is certain.
std::uint32_t Systemctl(const std::vector<std::string>& arguments) {
  const auto process = StartProcess(SystemctlProgram(), arguments);
  if (!process) return errno != 0 ? static_cast<std::uint32_t>(errno) : ENOENT;
  // systemctl ends by itself; its own time limits apply.
  if (process->Wait() != WaitResult::Signalled) return EIO;
  const auto code = process->ExitCode();
  return code ? static_cast<std::uint32_t>(*code) : EIO;
}

std::string Unit(const std::string& serviceName) { return serviceName + ".service"; }

}  // namespace

std::string UnitFolder() { return AbsoluteVariable("VLM_SYSTEMD_UNIT_DIR", "/etc/systemd/system"); }

std::string UnitFilePath(const std::string& serviceName) { return UnitFolder() + "/" + Unit(serviceName); }

std::string SystemctlProgram() { return AbsoluteVariable("VLM_SYSTEMCTL", "/usr/bin/systemctl"); }

std::optional<std::string> UnitFileText(const ServiceDefinition& definition) {
  // A line break in one of these would begin a new line in the unit file, and with it a new
  // setting.
  for (const auto* text : {&definition.name, &definition.displayName, &definition.description, &definition.programPath}) {
    if (HasControlCharacter(*text)) return std::nullopt;
  }
  std::string unit;
  unit += "# " + definition.description + "\n";
  unit += "[Unit]\n";
  unit += "Description=" + definition.displayName + "\n";
  // Started again after a failure, but no more than five times in five minutes.
  unit += "StartLimitIntervalSec=300\n";
  unit += "StartLimitBurst=5\n";
  unit += "\n[Service]\n";
  // systemd counts the service as started only on READY=1, which SystemdStatusSink sends for
  // SERVICE_RUNNING.
  unit += "Type=notify\n";
  unit += "NotifyAccess=main\n";
  unit += "ExecStart=" + QuotedCommandWord(definition.programPath) + "\n";
  // A ServiceDispatcher that watches signals turns this SIGHUP into SERVICE_CONTROL_PARAMCHANGE.
  unit += "ExecReload=/bin/kill -HUP $MAINPID\n";
  unit += "KillMode=process\n";
  unit += "Restart=on-failure\n";
  unit += "RestartSec=5\n";
  if (definition.autoStart) unit += "\n[Install]\nWantedBy=multi-user.target\n";
  return unit;
}

namespace ServiceManager {

std::uint32_t Open() {
  struct stat folder {};
  if (stat(UnitFolder().c_str(), &folder) != 0) return static_cast<std::uint32_t>(errno);
  if (!S_ISDIR(folder.st_mode)) return ENOTDIR;
  if (access(UnitFolder().c_str(), W_OK) != 0) return static_cast<std::uint32_t>(errno);
  if (access(SystemctlProgram().c_str(), X_OK) != 0) return static_cast<std::uint32_t>(errno);
  return 0;
}

std::uint32_t CreateService(const ServiceDefinition& definition) {
  const auto text = UnitFileText(definition);
  if (!text) return EINVAL;
  const std::string path = UnitFilePath(definition.name);
  struct stat existing {};
  // lstat also finds a symbolic link whose target is missing, so that name counts as taken.
  if (lstat(path.c_str(), &existing) == 0) return ERROR_SERVICE_EXISTS;
  std::string error;
  const std::string temporary = AtomicFile::WriteTemporary(path, *text, &error);
  if (temporary.empty()) return errno != 0 ? static_cast<std::uint32_t>(errno) : EIO;
  // Unit files are read by everyone, written by root.
  chmod(temporary.c_str(), 0644);
  if (!AtomicFile::Commit(temporary, path, &error)) return errno != 0 ? static_cast<std::uint32_t>(errno) : EIO;
  Systemctl({"daemon-reload"});
  if (definition.autoStart) {
    if (const std::uint32_t result = Systemctl({"enable", Unit(definition.name)}); result != 0) {
      // A failed enable takes the unit file away again; the caller gets the enable result, not
      // that of the clean-up.
      unlink(path.c_str());
      Systemctl({"daemon-reload"});
      return result;
    }
  }
  return 0;
}

std::uint32_t StartService(const std::string& serviceName) {
  // With --no-block systemctl returns once the start is queued, so 0 does not mean that the
  // service is running.
  return Systemctl({"start", "--no-block", Unit(serviceName)});
}

std::uint32_t OpenService(const std::string& serviceName) {
  struct stat unit {};
  return lstat(UnitFilePath(serviceName).c_str(), &unit) == 0 ? 0 : ERROR_SERVICE_DOES_NOT_EXIST;
}

bool IsActive(const std::string& serviceName) { return Systemctl({"is-active", "--quiet", Unit(serviceName)}) == 0; }

std::uint32_t StopService(const std::string& serviceName) { return Systemctl({"stop", Unit(serviceName)}); }

std::uint32_t DeleteService(const std::string& serviceName) {
  // Disabled first, while the unit file is still there. The result is ignored, so a unit that was
  // not enabled is still deleted.
  Systemctl({"disable", Unit(serviceName)});
  if (unlink(UnitFilePath(serviceName).c_str()) != 0) return static_cast<std::uint32_t>(errno);
  Systemctl({"daemon-reload"});
  return 0;
}

}  // namespace ServiceManager

}  // namespace Velmora::Platform
