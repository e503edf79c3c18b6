// The controller's life: construction, Init, Start, Exit, destruction, and its workers.
#include "tray/SysTrayMenu.h"

#include "TrayInternal.h"
#include "foundation/Log.h"
#include "platform/Clock.h"

// Each counter exists once per process, not per SysTrayMenu, and being atomic it can be read and
// changed from several threads without a lock.
std::atomic<int> doffGuardCountdown{5};
std::atomic<int> doffGuardPreToastCountdown{5};

// ---- ActiveObjExt ----

SysTrayMenu::ActiveObjExt::ActiveObjExt() : thread(&ActiveObjExt::Run, this) {}

// Stop may already have been called, as ~SysTrayMenu does; after a completed join the second call
// returns early.
SysTrayMenu::ActiveObjExt::~ActiveObjExt() { Stop(); }

void SysTrayMenu::ActiveObjExt::Enqueue(std::function<void()> job) { queue.Enqueue(std::move(job)); }

// Run tests the flag after taking a job off the queue, so jobs reached while paused are dropped,
// not kept for later. A job already running finishes.
void SysTrayMenu::ActiveObjExt::SetPaused(bool value) {
  std::lock_guard<std::mutex> guard(lock);
  paused = value;
}

void SysTrayMenu::ActiveObjExt::Stop() {
  {
    std::lock_guard<std::mutex> guard(lock);
    if (done && !thread.joinable()) return;
    done = true;
  }
  // Run may be blocked in Dequeue, where setting done alone would not wake it. This job does: Run
  // finds done set, drops the job it took and leaves the loop, so jobs queued earlier do not run
  // either.
  queue.Enqueue([this] {
    std::lock_guard<std::mutex> guard(lock);
    done = true;
  });
  // A job that calls Stop runs on this very thread, and a thread cannot join itself.
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
}

void SysTrayMenu::ActiveObjExt::Run() {
  // The lock is held at the top and bottom of the loop but released while waiting, while a job
  // runs and while it is destroyed, so a job may itself call SetPaused or Stop without deadlock.
  std::unique_lock<std::mutex> guard(lock);
  while (!done) {
    busy = false;
    guard.unlock();
    std::function<void()> job;
    queue.Dequeue(job);
    guard.lock();
    // Both flags are read again here because they can change during the wait in Dequeue.
    if (!done && !paused) {
      busy = true;
      guard.unlock();
      try {
        // An exception leaving the thread function would end the process, so a failing job is
        // logged and the loop goes on.
        job();
      } catch (const std::exception& error) {
        VLM_LOG_ERROR("Connected-headset job failed: " << error.what());
      } catch (...) {
        VLM_LOG_ERROR("Connected-headset job failed");
      }
      guard.lock();
    }
    // A job that was dropped gives back what it holds here, with the lock released.
    guard.unlock();
    job = nullptr;
    guard.lock();
  }
}

// ---- SysTrayMenu ----

SysTrayMenu::SysTrayMenu(std::shared_ptr<ISystemTray> tray, INotificationManager* notificationManager,
                         std::shared_ptr<ITrayHost> host, TrayTimings timings)
    : m_tray(std::move(tray)), m_host(std::move(host)), m_timings(timings) {
  VLM_TRACE_SCOPE();
  m_scanWorker = std::make_unique<ActiveObj>();
  // Firmware-update events can arrive from here on. Both handlers check the run state first, so
  // they do nothing before the controller has been started.
  SetNotificationManager(notificationManager);
  m_trayWorker = std::make_unique<ActiveObj>();
}

SysTrayMenu::~SysTrayMenu() {
  VLM_TRACE_SCOPE();
  // The firmware-update events restart the controller: they must be over before it stops for good.
  {
    std::lock_guard<std::mutex> lock(m_notificationManagerLock);
    if (m_notificationManager != nullptr) {
      m_notificationManager->removeListener(static_cast<INotificationManagerIntEvents*>(this));
      m_notificationManager = nullptr;
    }
  }
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    // Set under m_stopLock so that a SleepFor between its check and its wait cannot miss the
    // notification. From now on StartLocked also refuses to start.
    m_stopping = true;
  }
  m_stopChanged.notify_all();
  // The callbacks are unregistered while the workers still exist, because an event arriving
  // meanwhile may still post to m_trayWorker.
  Exit();
  {
    std::lock_guard<std::mutex> lock(m_tasksLock);
    // The reminders use this object, so they must end before its members go.
    for (auto& task : m_tasks) {
      if (task.valid()) task.wait();
    }
  }
  // Exit stopped the timer as its first step; this stop comes after the reminders have ended and
  // covers a timer started in between.
  m_balloonTimer.Stop();
  // Connected-headset jobs still queued are dropped; the tray worker's jobs run, their waits cut short.
  m_connectedDeviceCallbacks.m_worker.Stop();
  m_scanWorker.reset();
  m_trayWorker.reset();
  std::lock_guard<std::mutex> lock(m_deviceLock);
  // The reference is given back last, once the workers whose jobs might use the device are gone.
  if (m_connectedDevice != nullptr) {
    m_connectedDevice->release();
    m_connectedDevice = nullptr;
  }
}

std::u16string SysTrayMenu::Text(const char* key) { return m_host->GetLocalizedString(key); }

// Returns true when the full duration passed and false when the controller is stopping, in which
// case the caller should give up its work.
bool SysTrayMenu::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(m_stopLock);
  return !Velmora::Platform::Clock::WaitFor(lock, m_stopChanged, duration, [this] { return m_stopping; });
}

void SysTrayMenu::PostDelayed(std::chrono::milliseconds delay, std::function<void()> job) {
  // The delay is slept on the tray worker itself, so jobs sent later wait behind it: two posts of
  // 200 ms in a row run about 200 and 400 ms after the first. During destruction the wait is cut
  // short and the job is discarded.
  m_trayWorker->Send([this, delay, job = std::move(job)] {
    if (!SleepFor(delay)) return;
    try {
      job();
    } catch (const std::exception& error) {
      VLM_LOG_WARNING("Tray job dropped: " << error.what());
    } catch (...) {
      Velmora::LogWarning("Tray job dropped", VLM_FUNC, Velmora::kLogExtra);
    }
  });
}

void SysTrayMenu::Init(IDeviceManager* deviceManager, ISessionManager* sessionManager,
                       ISessionManagerInt* sessionManagerInt, IConfigurationManager* configManager,
                       IUpdateNotifier* updateNotifier) {
  VLM_TRACE_SCOPE();
  // Fetched before any lock is taken, so the host is not called with m_lifecycleLock held.
  const std::u16string batteryText = Text("menuBattery");
  std::lock_guard<std::mutex> life(m_lifecycleLock);
  const bool sameRuntime = m_deviceManager == deviceManager && m_sessionManager == sessionManager &&
                           m_sessionManagerInt == sessionManagerInt && m_configManager == configManager &&
                           m_updateNotifier == updateNotifier;
  if (m_runState == RunState::Running) {
    if (sameRuntime) {
      Velmora::LogDebug("The tray follows this runtime already", VLM_FUNC, Velmora::kLogExtra);
      return;
    }
    // The old runtime has to be left before the pointers are replaced below, since ExitLocked
    // unregisters through the members.
    ExitLocked();
  } else if (m_runState == RunState::Stopped && m_stoppedByUpdate && sameRuntime) {
    // A page loaded again (a reload, another language) while a firmware update runs: the update's
    // end starts the tray again, not the page.
    Velmora::LogDebug("A firmware update runs: the tray starts when it ends", VLM_FUNC, Velmora::kLogExtra);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_trayLock);
    m_batteryMenuText = batteryText;
  }
  m_deviceManager = deviceManager;
  m_sessionManager = sessionManager;
  m_sessionManagerInt = sessionManagerInt;
  m_configManager = configManager;
  m_updateNotifier = updateNotifier;
  m_primaryMuted = false;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    // What was learned about connected devices belongs to the previous runtime, so it has to be
    // queried again.
    m_connectedDevicesQueried = false;
  }
  StartLocked();
}

void SysTrayMenu::Start() {
  std::lock_guard<std::mutex> life(m_lifecycleLock);
  StartLocked();
}

// The caller holds m_lifecycleLock. Known devices are handled first, then the callbacks are
// registered, and the state becomes Running last. A null manager is skipped with its
// registrations.
void SysTrayMenu::StartLocked() {
  VLM_TRACE_SCOPE();
  {
    std::lock_guard<std::mutex> lock(m_stopLock);
    if (m_stopping) return;
  }
  // A second start would register the listeners again.
  if (m_runState == RunState::Running) return;
  m_callControlEnabled = IsCallControlEnabled();
  if (m_callControlEnabled) {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    getAllAttachedDevice();
    registerForDeviceEvent();
  }
  std::u16string primaryPath;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    primaryPath = m_primaryDevicePath;
  }
  // The path is copied under m_deviceLock but the events are sent without it. The old primary is
  // removed before the addition with an empty path, and both precede the callbacks registered
  // below.
  OnDeviceStateChanged(makeDeviceStateEventArgs(DeviceState_Removed, primaryPath));
  OnDeviceStateChanged(makeDeviceStateEventArgs(DeviceState_Added, u""));

  if (IDeviceManager* deviceManager = m_deviceManager) {
    deviceManager->registerCallback(static_cast<IDeviceManagerCallback*>(this));
  }
  if (ISessionManager* sessionManager = m_sessionManager) {
    sessionManager->registerCallback(static_cast<ISessionManagerEvents*>(this));
  }
  if (ISessionManagerInt* sessionManagerInt = m_sessionManagerInt) {
    sessionManagerInt->registerCallbackExt(static_cast<ISessionManagerEventsExt*>(this));
    sessionManagerInt->registerSoundscapeCallback(static_cast<ISessionManagerIntSoundscapeEvents*>(this));
  }
  IVelmoraPivraAPI* api = getVelmoraPivraAPI();
  IBatteryWatcher* watcher = api != nullptr ? api->getBatteryWatcher() : nullptr;
  // The watcher is remembered so that ExitLocked removes the listener from the same object it was
  // added to; null means there is nothing to remove.
  m_batteryWatcher = watcher;
  if (watcher != nullptr) watcher->addListener(static_cast<IBatteryWatcherListener*>(this));
  if (IUpdateNotifier* updateNotifier = m_updateNotifier) {
    updateNotifier->addListener(static_cast<IUpdateNotifierListener*>(this));
  }
  if (IConfigurationManager* configManager = m_configManager) {
    configManager->addConfigurationChangedListener(static_cast<IConfigurationChangedListener*>(this));
  }
  m_runState = RunState::Running;
  // The mark is used up by this start: the next onFirmwareUpdateEnded restarts the tray only if
  // another update has stopped it first.
  m_stoppedByUpdate = false;
}

void SysTrayMenu::Exit() {
  std::lock_guard<std::mutex> life(m_lifecycleLock);
  ExitLocked();
}

// The caller holds m_lifecycleLock. The run state is not tested, so a repeated Exit goes through
// the steps again. The runtime pointers are kept, which lets a later Start use them.
void SysTrayMenu::ExitLocked() {
  VLM_TRACE_SCOPE();
  m_balloonTimer.Stop();
  if (IBatteryWatcher* watcher = m_batteryWatcher) {
    watcher->removeListener(static_cast<IBatteryWatcherListener*>(this));
  }
  if (ISessionManager* sessionManager = m_sessionManager) {
    sessionManager->unregisterCallback(static_cast<ISessionManagerEvents*>(this));
  }
  if (ISessionManagerInt* sessionManagerInt = m_sessionManagerInt) {
    sessionManagerInt->unregisterCallbackExt(static_cast<ISessionManagerEventsExt*>(this));
    sessionManagerInt->unregisterSoundscapeCallback(static_cast<ISessionManagerIntSoundscapeEvents*>(this));
  }
  std::u16string primaryPath;
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    primaryPath = m_primaryDevicePath;
  }
  // The primary's removal goes through the usual handler while the device manager callback is
  // still registered; the device side is unregistered only afterwards.
  OnDeviceStateChanged(makeDeviceStateEventArgs(DeviceState_Removed, primaryPath));
  if (IUpdateNotifier* updateNotifier = m_updateNotifier) {
    updateNotifier->removeListener(static_cast<IUpdateNotifierListener*>(this));
  }
  if (IDeviceManager* deviceManager = m_deviceManager) {
    deviceManager->unregisterCallback(static_cast<IDeviceManagerCallback*>(this));
  }
  unregisterForDeviceEvent();
  {
    std::lock_guard<std::mutex> lock(m_deviceLock);
    m_connectedDevicesQueried = false;
  }
  if (IConfigurationManager* configManager = m_configManager) {
    configManager->removeConfigurationChangedListener(static_cast<IConfigurationChangedListener*>(this));
  }
  // A controller that was never started stays Created, so Exit before Init does not make it look
  // stopped.
  if (m_runState != RunState::Created) m_runState = RunState::Stopped;
  m_stoppedByUpdate = false;
}

bool SysTrayMenu::IsRunning() {
  std::lock_guard<std::mutex> life(m_lifecycleLock);
  return m_runState == RunState::Running;
}

void SysTrayMenu::DrainWorkers() {
  // The marker signals when its job has run or was dropped (a paused or stopped worker).
  struct Marker {
    std::promise<void> done;
    ~Marker() { done.set_value(); }
  };
  const auto drain = [](auto&& send) {
    auto marker = std::make_shared<Marker>();
    std::future<void> ran = marker->done.get_future();
    send([marker] {});
    // The local reference must go before the wait. The job's copy is then the last one, and its
    // destruction fulfils the promise; with the local copy alive, the wait would never end.
    marker.reset();
    ran.wait();
  };
  drain([this](std::function<void()> job) { m_connectedDeviceCallbacks.m_worker.Enqueue(std::move(job)); });
  {
    // The mute reminders under way (they take no lock of their own on the way).
    std::lock_guard<std::mutex> lock(m_tasksLock);
    // Unlike onHeadsetStateChanged, this waits for each reminder to end, and the finished futures
    // stay in the list.
    for (auto& task : m_tasks) {
      if (task.valid()) task.wait();
    }
  }
  // Jobs of the tray worker queue at most a few generations of jobs behind them (a removal, its
  // re-attach, that one's refresh): each round waits for the next generation.
  for (int round = 0; round < 4; ++round) {
    drain([this](std::function<void()> job) { m_trayWorker->Send(std::move(job)); });
  }
}

void SysTrayMenu::SetNotificationManager(INotificationManager* notificationManager) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(m_notificationManagerLock);
  // The manager of a runtime that was shut down is gone with its listeners: only a new one is
  // registered with, and the same one never twice.
  if (notificationManager == m_notificationManager) return;
  // Null only forgets the old manager without calling it, and the destructor then has no listener
  // to remove.
  m_notificationManager = notificationManager;
  if (notificationManager != nullptr) {
    notificationManager->addListener(static_cast<INotificationManagerIntEvents*>(this));
  }
}

std::shared_ptr<ISystemTray> SysTrayMenu::GetTray() { return m_tray; }

bool SysTrayMenu::IsCallControlEnabled() {
  IConfigurationManager* configManager = m_configManager;
  // Without a configuration manager call control counts as enabled, so devices are still followed.
  return configManager == nullptr || configManager->isCallControlEnabled();
}

void SysTrayMenu::onFirmwareUpdateStarting() {
  VLM_TRACE_SCOPE();
  Velmora::LogInfo("Firmaware Update Started", VLM_FUNC, Velmora::kLogExtra);
  std::lock_guard<std::mutex> life(m_lifecycleLock);
  // A tray that is already stopped is not marked, so the end of the update will not start it.
  if (m_runState != RunState::Running) return;
  ExitLocked();
  // Must follow ExitLocked, which clears the flag. Init and onFirmwareUpdateEnded tell this stop
  // from an ordinary Exit by it.
  m_stoppedByUpdate = true;
}

void SysTrayMenu::onFirmwareUpdateEnded() {
  VLM_TRACE_SCOPE();
  Velmora::LogInfo("Firmaware Update Ended", VLM_FUNC, Velmora::kLogExtra);
  std::lock_guard<std::mutex> life(m_lifecycleLock);
  // Only what the update stopped starts again: a controller stopped with its runtime (console
  // disconnected) must not register with the objects of a runtime that is gone.
  if (m_runState != RunState::Stopped || !m_stoppedByUpdate) {
    Velmora::LogDebug("The tray was not stopped by the update: not restarted", VLM_FUNC, Velmora::kLogExtra);
    return;
  }
  // Starts with the pointers from the last Init, which is why only a stop caused by the update
  // gets this far.
  StartLocked();
}
