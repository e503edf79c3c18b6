#include <atomic>
#include <memory>
#include <mutex>

#include "platform/Clock.h"
#include "service/InstallerJob.h"
#include "service/ScheduledUpdates.h"
#include "service/UpdateService.h"

namespace Velmora::Service {

JobPasses SystemJobPasses() {
  auto scheduled = std::make_shared<SystemScheduledUpdateActions>();
  auto installer = std::make_shared<SystemInstallerActions>();
  // The installer settings are read when the job first runs (after the log writer is set up) and
  // again on its next pass after the service is told to reload.
  struct Installer {
    std::once_flag loaded;
    std::atomic<bool> reload{false};
    InstallerSettings settings;
  };
  auto state = std::make_shared<Installer>();
  JobPasses passes;
  passes.scheduledUpdate = [scheduled](VlmUpdateService&) {
    scheduled->HoldEvent();
    ScheduledUpdatePass(*scheduled, Platform::Clock::WallNow());
  };
  passes.installer = [installer, state](VlmUpdateService& service) {
    // The pause after a start ends when the service stops.
    installer->StopWith(&service.StopEvent());
    std::call_once(state->loaded, [&] {
      state->settings = LoadInstallerSettings();
      // Copies kept for installers started before are no longer read.
      RemoveInstallerCopies(state->settings.folders);
    });
    if (state->reload.exchange(false)) state->settings = LoadInstallerSettings();
    return InstallerPass(*installer, state->settings);
  };
  passes.reload = [state] { state->reload = true; };
  return passes;
}

}  // namespace Velmora::Service
