// The runtime's side of the update service's scheduled updates: while the runtime runs it holds
// the machine-wide event "Global\Trillo_Scheduled_Event" open (an event nobody holds does not
// exist, so the service's signal would be lost), and each time the service sets it, the silent
// updater runs a scheduled update (no log path, no package), as a "-scheduled" start does. Only
// root makes the event (the service holds it while it runs): a runtime of another user that
// finds none looks again once a minute.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Lifecycle.h"
#include "Model.h"
#include "Runtime.h"
#include "foundation/Log.h"
#include "platform/Clock.h"
#include "platform/KernelObjects.h"

namespace TrilloSim {

namespace {

namespace Platform = Velmora::Platform;

constexpr char16_t kScheduledEventName[] = u"Global\\Trillo_Scheduled_Event";

constexpr std::chrono::minutes kLookAgain{1};

struct Waiter {
  Platform::NamedEvent event;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable stopped;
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

void WaitForEvent(Waiter& waiter) {
  bool told = false;
  int error = 0;
  while (!waiter.stop) {
    if (!waiter.event) {
      Platform::NamedEvent opened = Platform::NamedEvent::OpenMachineSignal(kScheduledEventName);
      error = errno;
      std::lock_guard<std::mutex> lock(waiter.lock);  // StopWaiter wakes it under the lock
      waiter.event = std::move(opened);
    }
    if (waiter.event) {
      if (waiter.event.Wait(waiter.stop) != Platform::WaitResult::Signalled) return;
      RunScheduledUpdate();
      continue;
    }
    if (!told) {
      VLM_LOG_WARNING("The scheduled-update event cannot be opened (" << std::strerror(error)
                                                                     << "); looking again every minute");
      told = true;
    }
    std::unique_lock<std::mutex> lock(waiter.lock);
    Velmora::Platform::Clock::WaitFor(lock, waiter.stopped, kLookAgain, [&] { return waiter.stop.load(); });
  }
}

void StartWaiter() {
  auto waiter = std::make_unique<Waiter>();
  Waiter* own = waiter.get();
  own->thread = std::thread([own] {
    Velmora::SetThreadName(0xFFFFFFFFu, "scheduled update");
    WaitForEvent(*own);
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
  {
    std::lock_guard<std::mutex> lock(waiter->lock);
    waiter->stop = true;
    waiter->event.Wake();
  }
  waiter->stopped.notify_all();
  waiter->thread.join();
}

const bool g_registered = [] {
  AddLifecycleHook({"scheduled updates", &StartWaiter, &StopWaiter});
  return true;
}();

}  // namespace

}  // namespace TrilloSim
