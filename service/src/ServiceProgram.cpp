/*
 * Carries out the program's command line: it installs, removes or describes the service, or runs
 * it when no switch is given. Installing and removing go through ServiceManager step by step, and
 * a step that the next ones depend on ends the command with its error code printed. Running builds
 * a VlmUpdateService from the given job passes and hands it to CServiceBase::Run with the
 * dispatcher. Command results are written to the given stream, while the process's own start is
 * logged.
 */
#include "service/ServiceProgram.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "logwriter/LogWriter.h"
#include "platform/Folders.h"
#include "platform/ServiceUnits.h"
#include "service/InstallerJob.h"
#include "service/OutsideFiles.h"
#include "service/ProcessLaunch.h"

namespace Velmora::Service {

using namespace Velmora::Platform;

namespace {

// The format must hold exactly one %s. Text beyond 511 characters is cut.
std::string Format(const char* format, const std::string& argument) {
  char text[512];
  std::snprintf(text, sizeof(text), format, argument.c_str());
  return text;
}

// The format must hold one %lx conversion, which is why the code is widened to unsigned long.
// Error 2 with 0x%08lx prints as 0x00000002.
std::string FormatError(const char* format, std::uint32_t error) {
  char text[512];
  std::snprintf(text, sizeof(text), format, static_cast<unsigned long>(error));
  return text;
}

// Changes only A to Z, whatever the locale; other bytes stay as they are.
std::string Lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The log configuration shipped beside the program goes where the service reads it, unless one is
// there already.
void PlaceLogConfiguration() {
  namespace fs = std::filesystem;
  const std::string target = ServiceFolders::LogConfiguration();
  const std::string shipped = ServiceFolder() + "/Trillo.log4cxx";
  std::error_code error;
  // symlink_status looks at the link itself, so even a link that points nowhere counts as present
  // and is not written through.
  if (target.empty() || fs::exists(fs::symlink_status(target, error)) || !fs::is_regular_file(shipped, error)) return;
  // Errors are dropped here and in the copy: the installation goes on without a log configuration.
  // copy_file without options does not overwrite a file that appeared since the check.
  fs::create_directories(fs::path(target).parent_path(), error);
  fs::copy_file(shipped, target, error);
}

}  // namespace

void InstallService(std::ostream& out) {
  const std::string program = GetCurrentProcessPath();
  if (program.empty()) {
    out << FormatError("GetModuleFileName failed w/err 0x%08lx\n", errno);
    return;
  }
  if (const std::uint32_t error = ServiceManager::Open(); error != 0) {
    out << FormatError("OpenSCManager failed w/err 0x%08lx\n", error);
    return;
  }
  ServiceDefinition definition;
  definition.name = kServiceName;
  definition.displayName = kServiceDisplayName;
  definition.description = kServiceDescription;
  definition.programPath = program;
  definition.autoStart = true;
  if (const std::uint32_t error = ServiceManager::CreateService(definition); error != 0) {
    out << FormatError("CreateService failed w/err 0x%08lx\n", error);
    return;
  }
  // Placed before the start, because the service reads its log configuration in OnStart.
  PlaceLogConfiguration();
  if (const std::uint32_t error = ServiceManager::StartService(kServiceName); error != 0) {
    // No return here: the service has been created by now and stays installed even if it could not
    // be started.
    out << FormatError("Starting service failed w/err 0x%08lx\n", error);
  }
  out << Format("%s is installed.\n", kServiceName);
}

void RemoveService(std::ostream& out) {
  if (const std::uint32_t error = ServiceManager::Open(); error != 0) {
    out << FormatError("OpenSCManager failed w/err 0x%08lx\n", error);
    return;
  }
  // Finds out whether the service exists before anything is stopped.
  if (const std::uint32_t error = ServiceManager::OpenService(kServiceName); error != 0) {
    out << FormatError("OpenService failed w/err 0x%08lx\n", error);
    return;
  }
  // A service that does not run is removed at once.
  if (ServiceManager::IsActive(kServiceName)) {
    // Flushed because the stop below blocks, and the user should see the text meanwhile.
    out << Format("Stopping %s.", kServiceName) << std::flush;
    // systemctl returns once the service has stopped (or failed to).
    const bool stopped = ServiceManager::StopService(kServiceName) == 0 && !ServiceManager::IsActive(kServiceName);
    out << Format(stopped ? "\n%s is stopped.\n" : "\n%s failed to stop.\n", kServiceName);
  }
  if (const std::uint32_t error = ServiceManager::DeleteService(kServiceName); error != 0) {
    out << FormatError("DeleteService failed w/err 0x%08lx\n", error);
    return;
  }
  out << Format("%s is removed.\n", kServiceName);
}

// The paths are asked for at run time, so the text shows the folders that apply to this machine
// and environment.
void PrintHelp(std::ostream& out) {
  out << "Usage: UpdateWarden [-install | -remove | -help]\n"
         "  -install   write, enable and start the systemd unit " << kServiceName << ".service (as root)\n"
         "  -remove    stop, disable and remove it\n"
         "  -help      print this text\n"
         "Switches may start with '-' or '/', in any case. Without a switch the program runs the service.\n"
         "\n"
         "Installer settings (read only when root alone can change the file; SIGHUP reads them again):\n"
         "  " << InstallerSettingsPath() << "\n"
         "  {\"caBundle\": \"<PEM file of the trusted authorities>\",\n"
         "   \"crlFile\": \"<PEM revocation lists; optional>\",\n"
         "   \"signerSubjects\": [\"C=.., S=.., L=.., O=.., CN=..\"],\n"
         "   \"signerIssuers\": [\"C=.., S=.., L=.., O=.., CN=..\"],\n"
         "   \"productName\": \"<an installer program's product-name note>\",\n"
         "   \"packageName\": \"<the Debian package's name; default: productName lower-cased, blanks as '-'>\"}\n"
         "  Signer values are the certificate's names in their own order, \"S\" for the state or province,\n"
         "  a value holding , + = \" newline < > # ; or a leading blank in double quotes (quotes doubled).\n"
         "\n"
         "Folders:\n"
         "  " << ServiceDataFolder() << "  schedule (ScheduledUpdates.json), request (MajorUpgrade.config), BSPID\n"
         "  " << InstallerFolders::Default().downloads << "  installers (.deb, .run) with their .p7s signatures\n"
         "  " << InstallerFolders::Default().copies << "  the service's verified copies\n"
         "  " << ServiceFolders::LogFolder() << "  the service's log\n";
}

int ServiceProgramMain(const std::vector<std::string>& arguments, ServiceDispatcher& dispatcher, std::ostream& out,
                       JobPasses passes) {
  LogWriter_error("Velmora Update Service process started. ", "wmain", "<>");
  // Only the first argument is looked at. One without a switch sign does not count as a command,
  // and the service runs.
  if (!arguments.empty() && !arguments[0].empty() && (arguments[0][0] == '-' || arguments[0][0] == '/')) {
    // One sign is removed, so "/INSTALL" becomes "install" and "--help" becomes "-help", which is
    // why that spelling is accepted below.
    const std::string command = Lower(arguments[0].substr(1));
    if (command == "install") {
      InstallService(out);
    } else if (command == "remove") {
      RemoveService(out);
    } else if (command == "help" || command == "-help" || command == "?" || command == "h") {
      PrintHelp(out);
    }
    // An unknown switch also ends here, without output and without running the service.
    return 0;
  }
  LogWriter_info("Velmora Update Service start. ", "wmain", "<>");
  // Lives until this function returns, as the dispatcher's callback refers to it. Its destructor
  // ends and joins jobs that are still running.
  VlmUpdateService service(std::move(passes));
  if (!CServiceBase::Run(service, dispatcher)) {
    // Read before the log call, which may change errno.
    const std::uint32_t error = static_cast<std::uint32_t>(errno);
    LogWriter_error("Velmora Update Service start failed. ", "wmain", "<>");
    out << FormatError("Service failed to run w/err 0x%08lx\n", error);
  }
  return 0;
}

}  // namespace Velmora::Service
