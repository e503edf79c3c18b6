// The exports of libTrillo.so.
#include "trillo/Exports.h"

#include "Lifecycle.h"
#include "LogWriter.h"
#include "rest/RestApi.h"
#include "Runtime.h"
#include "Simulation.h"

namespace TrilloSim {

namespace {

struct Hooks {
  std::mutex lock;
  std::vector<LifecycleHook> hooks;
};

// The list is created on first use and never deleted, so hooks can be registered during static
// initialisation and still be reached while the process exits.
Hooks& TheHooks() {
  static Hooks* hooks = new Hooks;
  return *hooks;
}

// Returns a copy, so hooks run without the list's lock held and may themselves call
// AddLifecycleHook; a hook added that way is not part of the pass already under way.
std::vector<LifecycleHook> HookList() {
  std::lock_guard<std::mutex> lock(TheHooks().lock);
  return TheHooks().hooks;
}

// Creates the runtime when none exists and marks what the caller initialises (lifecycle lock held).
SimRuntime& EnsureRuntime() {
  // The model lock ends with this function, but the reference stays valid while the caller holds
  // the lifecycle lock, because ShutDownTrilloRuntime deletes the runtime only under that lock.
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = CurrentRuntime();
  if (runtime == nullptr) {
    runtime = new SimRuntime;
    SetCurrentRuntime(runtime);
  }
  return *runtime;
}

// A null `out` is reported before availability; when the object is not available, `*out` is left
// untouched, so callers must check the result before using it.
template <class T>
int Hand(T** out, T* object, bool available) {
  if (out == nullptr) return kTrilloInvalidArgument;
  if (!available) return kTrilloNotAvailable;
  *out = object;
  return kTrilloOk;
}

// Takes the module flag as a member pointer and reads it under the model lock; without a runtime
// every module counts as absent.
bool Has(bool SimRuntime::*module) {
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = CurrentRuntime();
  return runtime != nullptr && runtime->*module;
}

}  // namespace

// Registration order matters: hooks added as A, B, C start in that order and stop as C, B, A.
void AddLifecycleHook(LifecycleHook hook) {
  std::lock_guard<std::mutex> lock(TheHooks().lock);
  TheHooks().hooks.push_back(std::move(hook));
}

void StartLifecycleHooks() {
  for (const auto& hook : HookList()) {
    // Caught per hook, so one failed start does not keep the later ones from starting. The failed
    // hook stays in the list and its stop still runs at shutdown.
    try {
      if (hook.start) hook.start();
    } catch (const std::exception& error) {
      VLM_LOG_ERROR("Starting " << hook.name << " failed: " << error.what());
    }
  }
}

void StopLifecycleHooks() {
  const auto hooks = HookList();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    try {
      if (it->stop) it->stop();
    } catch (const std::exception& error) {
      VLM_LOG_ERROR("Stopping " << it->name << " failed: " << error.what());
    }
  }
}

}  // namespace TrilloSim

using namespace TrilloSim;

extern "C" {

// Only the first and last arguments have an effect, each as a zero or non-zero switch.
int InitLogger(int console, int, int, int, int file) {
  Velmora::SetLogger(RuntimeLogProxy());
  // The writer runs before the preferences are first read, so that a corrupt file is reported.
  StartRuntimeLog(Velmora::kLogInfo, file != 0, console != 0);
  SetRuntimeLogLevel(LogLevelForPreference(Store().Value(PreferenceKey::kLogLevel)));
  return 0;
}

LogCallback getLogWriterProxy() { return RuntimeLogProxy(); }

int StopLogger() {
  StopRuntimeLog();
  return 0;
}

// Leaves only a journal entry; no runtime is created and no module flag changes.
int SetPivraRunningMode() {
  JournalAdd("running-mode pivra");
  return 0;
}

int SetMetricsRunningMode() {
  JournalAdd("running-mode metrics");
  return 0;
}

// Enough on its own for the two update getters; lifecycle hooks are not started. The lifecycle
// lock is taken before the model lock, as in every function here that needs both.
int InitTrilloUpdateModules() {
  std::lock_guard<std::mutex> lifecycle(LifecycleMutex());
  SimRuntime& runtime = EnsureRuntime();
  ModelLock lock(ModelMutex());
  runtime.updateModules = true;
  return 0;
}

int InitTrilloRuntime() {
  // A shutdown on another thread may hold the lifecycle lock while it stops the dispatcher, so a
  // callback must not wait for that lock.
  if (Dispatcher::OnDispatcherThread()) {
    VLM_LOG_ERROR("The runtime cannot be initialised from inside a runtime callback");
    return 1;
  }
  std::lock_guard<std::mutex> lifecycle(LifecycleMutex());
  // Runs on every call, even when the runtime is already started, and before the hooks so that
  // they see the loaded preferences.
  Store().Load();
  SimRuntime& runtime = EnsureRuntime();
  bool started;
  {
    ModelLock lock(ModelMutex());
    // Tests the flag, not the runtime's existence: after InitTrilloUpdateModules a runtime exists,
    // yet the hooks still have to start.
    started = runtime.runtimeModules;
    runtime.runtimeModules = true;
  }
  if (!started) {
    VLM_LOG_INFO("Trillo runtime started");
    // Runs without the model lock but with the lifecycle lock held, so a hook must not call the
    // init or shutdown functions.
    StartLifecycleHooks();
  }
  return 0;
}

int InitTrilloSupportModules() {
  std::lock_guard<std::mutex> lifecycle(LifecycleMutex());
  SimRuntime& runtime = EnsureRuntime();
  ModelLock lock(ModelMutex());
  runtime.supportModules = true;
  return 0;
}

// Ends all modules at once, since the update and support flags go with the deleted runtime.
// Succeeds without doing anything when there is none.
int ShutDownTrilloRuntime() {
  if (Dispatcher::OnDispatcherThread()) {
    VLM_LOG_ERROR("The runtime cannot be shut down from inside a runtime callback");
    return 1;
  }
  std::lock_guard<std::mutex> lifecycle(LifecycleMutex());
  SimRuntime* runtime;
  {
    ModelLock lock(ModelMutex());
    runtime = CurrentRuntime();
  }
  if (runtime == nullptr) return 0;
  const bool wasRunning = runtime->runtimeModules;
  if (wasRunning) StopLifecycleHooks();

  // The plug-ins leave while the runtime still answers them and still delivers their events.
  runtime->loader.ExitAll();
  {
    ModelLock lock(ModelMutex());
    for (const auto& session : runtime->sessions) session->registered = false;
    runtime->sessions.clear();
    runtime->calls.clear();
    // The devices belong to the world and outlive the runtime, so their state is reset here or the
    // next runtime would inherit it.
    for (const auto& device : TheWorld().devices) device->ringing = false;
  }
  // No callback runs after this point, so the plug-ins can be destroyed safely.
  runtime->dispatcher->Stop();
  runtime->loader.ReleaseAll();
  {
    ModelLock lock(ModelMutex());
    runtime->plugins.clear();
    for (const auto& device : TheWorld().devices) device->ClearSinks();
    for (const auto& device : TheWorld().interfaces) device->ClearSinks();
    // Cleared before the delete, so that Has finds no runtime instead of a freed one.
    SetCurrentRuntime(nullptr);
  }
  delete runtime;
  if (wasRunning) VLM_LOG_INFO("Trillo runtime stopped");
  return 0;
}

int getSilentUpdater(ISilentUpdater** out) {
  return Hand(out, static_cast<ISilentUpdater*>(&TheFaces().silentUpdater),
              Has(&SimRuntime::updateModules) || Has(&SimRuntime::runtimeModules));
}

int getUpdateRequester(IUpdateRequester** out) {
  return Hand(out, static_cast<IUpdateRequester*>(&TheFaces().updateRequester),
              Has(&SimRuntime::updateModules) || Has(&SimRuntime::runtimeModules));
}

int getNotificationManager(INotificationManager** out) {
  return Hand(out, static_cast<INotificationManager*>(&TheFaces().notificationManager),
              Has(&SimRuntime::runtimeModules));
}

int getDeviceManager(IDeviceManager** out) {
  return Hand(out, static_cast<IDeviceManager*>(&TheFaces().deviceManager), Has(&SimRuntime::runtimeModules));
}

int getSessionManager(ISessionManager** out) {
  return Hand(out, static_cast<ISessionManager*>(&TheFaces().sessionManager), Has(&SimRuntime::runtimeModules));
}

int getSessionManagerInt(ISessionManagerInt** out) {
  return Hand(out, static_cast<ISessionManagerInt*>(&TheFaces().host), Has(&SimRuntime::runtimeModules));
}

// Depends on InitTrilloSupportModules; InitTrilloRuntime alone still yields kTrilloNotAvailable.
int getEnterpriseConnector(IEnterpriseConnector** out) {
  return Hand(out, static_cast<IEnterpriseConnector*>(&TheFaces().connector), Has(&SimRuntime::supportModules));
}

int getConfigManager(IConfigurationManager** out) {
  return Hand(out, static_cast<IConfigurationManager*>(&TheFaces().configuration), Has(&SimRuntime::supportModules));
}

// With no result code to return, a null pointer tells the caller that the runtime modules are not
// initialised.
IVelmoraPivraAPI* getVelmoraPivraAPI() { return Has(&SimRuntime::runtimeModules) ? &TheFaces().pivra : nullptr; }

ITrilloRestAPI* getTrilloRestAPI() { return Has(&SimRuntime::runtimeModules) ? RestApi() : nullptr; }

}  // extern "C"
