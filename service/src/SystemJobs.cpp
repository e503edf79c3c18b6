#include <memory>

#include "platform/Clock.h"
#include "service/ScheduledUpdates.h"
#include "service/UpdateService.h"

namespace Velmora::Service {

JobPasses SystemJobPasses() {
  auto actions = std::make_shared<SystemScheduledUpdateActions>();
  JobPasses passes;
  passes.scheduledUpdate = [actions](VlmUpdateService&) {
    ScheduledUpdatePass(*actions, Platform::Clock::WallNow());
  };
  return passes;
}

}  // namespace Velmora::Service
