/*
 * Starts the companion applications registered in the two registry views and later frees the
 * objects that stand for them. The list StartCompanionApps returns belongs to its caller, who
 * hands it to ReleaseCompanionProcesses; the applications themselves go on running.
 */
#include "app/CompanionApps.h"

#include <set>
#include <sstream>

#include "foundation/Log.h"
#include "platform/Registry.h"
#include "platform/Text.h"

std::vector<Velmora::SystemUtils::Process*> StartCompanionApps() {
  using namespace Velmora::Platform;
  VLM_TRACE_SCOPE();
  const std::vector<CompanionApp> apps64 = ReadCompanionApps(KEY_READ | KEY_WOW64_64KEY);
  const std::vector<CompanionApp> apps32 = ReadCompanionApps(KEY_READ | KEY_WOW64_32KEY);
  std::vector<CompanionApp> apps(apps32);
  apps.insert(apps.end(), apps64.begin(), apps64.end());

  std::vector<Velmora::SystemUtils::Process*> started;
  // An application registered by both a 64-bit and a 32-bit installer is one application.
  std::set<std::u16string> startedPaths;
  for (const auto& app : apps) {
    // The enabled test comes first, so a disabled entry does not claim its path: an application
    // disabled in the 32-bit view but enabled in the 64-bit view still starts.
    if (!app.enabled || !startedPaths.insert(app.path).second) continue;
    const std::string path = ToUtf8(app.path);
    if (Velmora::SystemUtils::Process* process = Velmora::SystemUtils::StartProcess(path, {})) {
      VLM_LOG_DEBUG("Started companion application " << ToUtf8(app.name) << ": " << path);
      started.push_back(process);
    } else {
      VLM_LOG_WARNING("Cannot start companion application " << ToUtf8(app.name) << ": " << path);
    }
  }
  return started;
}

void ReleaseCompanionProcesses(std::vector<Velmora::SystemUtils::Process*>& processes) {
  for (Velmora::SystemUtils::Process* process : processes) {
    if (process != nullptr) process->release();
  }
  // The pointers dangle once released, so the list is emptied with them.
  processes.clear();
}
