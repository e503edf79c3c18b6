// The runtime's side of the update service's scheduled updates: while the runtime runs it holds
// the machine-wide event "Global\Trillo_Scheduled_Event" open (an event nobody holds does not
// exist, so the service's signal would be lost), and each time the service sets it, the silent
// updater runs a scheduled update (no log path, no package), as a "-scheduled" start does.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Lifecycle.h"
#include "Model.h"
#include "Runtime.h"
#include "foundation/Log.h"
#include "platform/KernelObjects.h"

namespace TrilloSim {

namespace {

namespace Platform = Velmora::Platform;

constexpr char16_t kScheduledEventName[] = u"Global\\Trillo_Scheduled_Event";

struct Waiter {
  Platform::NamedEvent event;
  std::atomic<bool> stop{false};
  std::thread thread;
};

std::mutex g_lock;
std::unique_ptr<Waiter> g_waiter;

void RunScheduledUpdate() {
  VLM_LOG_INFO("The update service asks for a scheduled update");
  JournalAdd("scheduled-update");
  SilentUpdaterFace& updater = TheFaces().silentUpdater;
  updater.setLogPath(nullptr);
  updater.setArchivePath(nullptr);
  const int result = updater.run();
  VLM_LOG_INFO("The scheduled update ended with " << result);
}

void StartWaiter() {
  auto waiter = std::make_unique<Waiter>();
  waiter->event = Platform::NamedEvent::CreateOrOpen(kScheduledEventName, Platform::NamedEvent::ResetMode::Automatic);
  if (!waiter->event) {
    VLM_LOG_WARNING("The scheduled-update event cannot be opened (" << std::strerror(errno)
                                                                   << "); scheduled updates are not run");
    return;
  }
  Waiter* own = waiter.get();
  own->thread = std::thread([own] {
    Velmora::SetThreadName(0xFFFFFFFFu, "scheduled update");
    while (own->event.Wait(own->stop) == Platform::WaitResult::Signalled) RunScheduledUpdate();
  });
  std::lock_guard<std::mutex> lock(g_lock);
  g_waiter = std::move(waiter);
}

void StopWaiter() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard<std::mutex> lock(g_lock);
    waiter = std::move(g_waiter);
  }
  if (waiter == nullptr) return;
  waiter->stop = true;
  waiter->event.Wake();
  waiter->thread.join();
}

const bool g_registered = [] {
  AddLifecycleHook({"scheduled updates", &StartWaiter, &StopWaiter});
  return true;
}();

}  // namespace

}  // namespace TrilloSim
