/*
 * Chooses how the program starts and ends the runtime's components, by command line switch and run
 * mode. A handler offers Start, StartDelayedComponents for what may come later, and Exit, which
 * ends what the other two started. The runtime's objects are fetched anew by most steps, and a
 * step whose object is missing is skipped without an error.
 */
#include "app/StartupHandler.h"

#include <filesystem>
#include <system_error>

#include "app/ProgramObjects.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "RuntimeObjects.h"
#include "platform/Text.h"

namespace {

namespace fs = std::filesystem;

IConfigurationManager* ConfigManager() { return Obtain(&getConfigManager); }

IEnterpriseConnector* EnterpriseConnector() { return Obtain(&getEnterpriseConnector); }

// The caller passes its own function name so that the log line names the handler and not this
// helper.
void ExitEnterpriseConnector(const char* logText, const char* function) {
  Velmora::LogDebug(logText, function, Velmora::kLogExtra);
  if (IEnterpriseConnector* connector = EnterpriseConnector()) connector->exit();
}

void StartEnterpriseConnector() {
  if (IEnterpriseConnector* connector = EnterpriseConnector()) connector->start();
}

void ExitConfiguration() {
  if (IConfigurationManager* manager = ConfigManager()) manager->exit();
}

}  // namespace

// The order is the plugins folder, or the current directory in its place, then the parent of the
// executable's folder. Duplicates are kept, and the list is empty when none can be found.
std::vector<std::u16string> GetPluginFolderList() {
  std::vector<std::u16string> folders;
  const std::u16string plugins = Velmora::GetPluginsFolder();
  std::error_code error;
  // With an error code this test does not throw for a missing or unreadable folder; it gives false
  // and the fallback is used.
  if (!plugins.empty() && fs::is_directory(fs::path(Velmora::Platform::ToUtf8(plugins)), error)) {
    folders.push_back(plugins);
  } else {
    Velmora::LogError("Plugins folder cannot be found. Fallback to executable path.", VLM_FUNC, Velmora::kLogExtra);
    const fs::path current = fs::current_path(error);
    if (!error) folders.push_back(Velmora::Platform::ToUtf16(current.generic_string()));
  }
  std::u16string executableFolder;
  if (Velmora::GetExecutableFolder(executableFolder) == 0) {
    const fs::path folder(Velmora::Platform::ToUtf8(executableFolder));
    // For "/opt/app/bin" this adds "/opt/app".
    folders.push_back(Velmora::Platform::ToUtf16(folder.parent_path().generic_string()));
  }
  return folders;
}

// The order matters to the runtime's view of the start: configuration first, then the plugins,
// then the client state, and startCompleted only after all of them.
void NormalStartupHandler::Start() {
  VLM_TRACE_SCOPE();
  IConfigurationManager* configuration = ConfigManager();
  if (configuration != nullptr) configuration->start();
  if (ISessionManagerInt* sessionManagerInt = Obtain(&getSessionManagerInt)) {
    std::vector<std::u16string> folders = GetPluginFolderList();
    sessionManagerInt->loadPlugins(folders);
  }
  if (ISessionManager* sessionManager = Obtain(&getSessionManager)) sessionManager->setClientState(2, 1);
  if (configuration != nullptr) configuration->startCompleted();
}

void NormalStartupHandler::Exit() {
  VLM_TRACE_SCOPE();
  // The connector was started after the configuration and is ended before it.
  ExitEnterpriseConnector("Calling Cirrex.Exit", VLM_FUNC);
  Velmora::LogDebug("Calling ConfigurationManager.Exit", VLM_FUNC, Velmora::kLogExtra);
  ExitConfiguration();
}

void NormalStartupHandler::StartDelayedComponents() {
  VLM_TRACE_SCOPE();
  StartEnterpriseConnector();
}

// Starts nothing: in this mode the connector comes with StartDelayedComponents, and Exit leaves
// the configuration alone because it was not started here.
void MassDFUStartupHandler::Start() { VLM_TRACE_SCOPE(); }

void MassDFUStartupHandler::Exit() {
  VLM_TRACE_SCOPE();
  ExitEnterpriseConnector("Calling EnterpriseConnector.Exit (network share)", VLM_FUNC);
}

void MassDFUStartupHandler::StartDelayedComponents() {
  VLM_TRACE_SCOPE();
  StartEnterpriseConnector();
}

void InstallerEventsStartupHandler::Start() {
  VLM_TRACE_SCOPE();
  if (IConfigurationManager* configuration = ConfigManager()) configuration->start();
  // Started at once and not delayed, which is why StartDelayedComponents is empty for this
  // handler.
  StartEnterpriseConnector();
}

void InstallerEventsStartupHandler::Exit() {
  VLM_TRACE_SCOPE();
  ExitEnterpriseConnector("Calling Cirrex.Exit", VLM_FUNC);
  ExitConfiguration();
}

void InstallerEventsStartupHandler::StartDelayedComponents() { VLM_TRACE_SCOPE(); }

// The caller owns the returned object, which is never null.
IStartupHandler* GetStartupHandler() {
  VLM_TRACE_SCOPE();
  const auto commandLine = GetCommandLineObject();
  // Tested before the configuration manager is fetched, so the switch wins over any run mode and
  // works without a manager.
  if (commandLine && commandLine->HasSwitch(u"installevent")) return new InstallerEventsStartupHandler;
  IConfigurationManager* configuration = ConfigManager();
  if (configuration == nullptr) return new NullStartupHandler;
  switch (configuration->getRunMode()) {
    // Modes 0 and 1 start alike; an unknown mode is treated like a missing configuration manager.
    case 0:
    case 1:
      return new NormalStartupHandler;
    case 2:
      return new MassDFUStartupHandler;
    default:
      return new NullStartupHandler;
  }
}
