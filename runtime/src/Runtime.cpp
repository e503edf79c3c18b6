// The manager objects the getters hand out.
#include "Runtime.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

#include "control/ControlProtocol.h"
#include "LogWriter.h"
#include "rest/RestApi.h"
#include "Simulation.h"

namespace TrilloSim {

namespace {

// Answers the manager interfaces from three places: the current runtime with its sessions, sinks
// and watchers, the simulated world with its devices and processes, and the preference store. A
// call that touches the runtime or the world checks its arguments, takes the model lock, looks up
// the runtime and then reads or changes state, often adding a journal line that records what was
// asked. Lookups and new sessions need a running runtime, while registering or removing sinks,
// unregistering and removing watchers need only a current one, so cleaning up still works once
// runtimeModules is unset. Events are posted to listeners rather than called from inside the
// changing method. Preference calls go straight to the store and take no model lock here.
SimRuntime* g_runtime = nullptr;  // guarded by ModelMutex

// Draws 32 hexadecimal digits, one generator step each; a draw of 26 gives 26 % 16 = 10, the digit
// 'a'. The generator is static and has no lock of its own, so callers must hold the model lock, as
// RegisterSessionFor does.
std::string NewSessionId() {
  static std::mt19937_64 generator{std::random_device{}()};
  static const char kDigits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += kDigits[generator() % 16];
  return id;
}

// Registration on a sink set of the current runtime: 0, 3 for a null sink, 4 without a runtime.
template <class T>
int RegisterOnRuntime(SinkSet<T> SimRuntime::*member, T* sink) {
  if (sink == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  // CurrentRuntime rather than RunningRuntime, so a sink can be registered while runtimeModules is
  // not set.
  SimRuntime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  (runtime->*member).Add(sink);
  return kTrilloOk;
}

template <class T>
int UnregisterOnRuntime(SinkSet<T> SimRuntime::*member, T* sink) {
  if (sink == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  // The sink leaves the set before the wait, so that what remains to wait for is a delivery
  // already under way. Waiting first would let another delivery begin between the wait and the
  // removal.
  const bool removed = (runtime->*member).Remove(sink);
  // Waits even when the sink was not in the set: another thread may just have removed it while a
  // delivery to it is still running, and the caller may destroy the sink after this returns.
  WaitForDeliveryEnd(lock, sink);
  return removed ? kTrilloOk : kTrilloNotAvailable;
}

// The key that marks deliveries to a process watcher. A function pointer has no static_cast to
// const void*, hence the step through an integer. The key holds the callback alone, so removing it
// for one process name also waits for a delivery made for another name.
const void* WatcherKey(ProcessWatcherCallback callback) {
  return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(callback));
}

// Tells whether this exact pair of name and callback is registered. The comparison is
// case-sensitive, so the name must already be in lower case, and the caller must hold the model
// lock.
bool IsWatching(const SimRuntime& runtime, const std::u16string& name, ProcessWatcherCallback callback) {
  return std::any_of(runtime.watchers.begin(), runtime.watchers.end(), [&](const ProcessWatcher& watcher) {
    return watcher.name == name && watcher.callback == callback;
  });
}

// A snapshot of devices with a cursor. It holds its own DevicePtr copies, so a device that leaves
// the world after the listing can still be handed out. The object is created with new and belongs
// to the caller, who ends it with release and must not touch it afterwards.
class DeviceList final : public IDeviceEnumerator {
 public:
  explicit DeviceList(std::vector<DevicePtr> devices) : m_devices(std::move(devices)) {}
  int release() override {
    delete this;
    return kTrilloOk;
  }
  IDevice* next() override {
    // The end test and hasNext read the cursor without the lock, so one list is meant for one
    // thread at a time. The lock below is for HandOut, which works on a device that is shared with
    // the rest of the model.
    if (m_next >= m_devices.size()) return nullptr;
    ModelLock lock(ModelMutex());
    return m_devices[m_next++]->HandOut();
  }
  bool hasNext() override { return m_next < m_devices.size(); }

 private:
  std::vector<DevicePtr> m_devices;
  std::size_t m_next = 0;
};

// The device manager also lists bare device interfaces (a chip in its programming mode); the
// desktop program's list holds the maker's devices only.
int EnumerateDevices(IDeviceEnumerator** enumerator, int vendorId, bool byVendor, bool withBare) {
  // The null check and the clearing of the result come before the runtime check, so a caller that
  // ignores the return code finds a null enumerator and not a stale one.
  if (enumerator == nullptr) return kTrilloInvalidArgument;
  *enumerator = nullptr;
  ModelLock lock(ModelMutex());
  if (RunningRuntime() == nullptr) return kTrilloNotAvailable;
  std::vector<DevicePtr> devices;
  for (const auto* list : {&TheWorld().devices, &TheWorld().interfaces}) {
    // The list is recognised by its address. With withBare false only the first list contributes;
    // with it true, bare interfaces follow the devices.
    if (list == &TheWorld().interfaces && !withBare) continue;
    for (const auto& device : *list) {
      // vendorId counts only when byVendor is set, so the 0 passed by the unfiltered callers does
      // not look for a vendor 0.
      if (!byVendor || device->vendorId == vendorId) devices.push_back(device);
    }
  }
  *enumerator = new DeviceList(std::move(devices));
  return kTrilloOk;
}

// Needs the model lock held and a non-null out. When there is no device, out is left as it was,
// which is why the callers clear it first.
int HandOutDevice(const DevicePtr& device, IDevice** out) {
  if (device == nullptr) return kTrilloNotAvailable;
  *out = device->HandOut();
  return kTrilloOk;
}

int RegisterSessionFor(const char16_t* name, int pluginId, ISession** session) {
  if (session == nullptr) return kTrilloInvalidArgument;
  *session = nullptr;
  // An empty name is refused like a null one, and both are refused before the runtime is looked
  // at.
  if (name == nullptr || *name == 0) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  int injected = 0;
  // A prepared failure is asked for only after the arguments and the runtime have passed, so a
  // call that would be refused anyway does not use it up. Its code goes back to the caller
  // unchanged and no session is created.
  if (TheWorld().registerSessionFailure.Take(&injected)) {
    JournalAdd("session-refused " + U8(name) + " " + std::to_string(pluginId) + " " + std::to_string(injected));
    return injected;
  }
  // The runtime's list keeps one reference to the session, and the caller gets its pointer through
  // HandOut. The name is copied, so the caller's text need not outlive the call.
  auto created = std::make_shared<SimSession>(std::u16string(name), pluginId, NewSessionId());
  runtime->sessions.push_back(created);
  *session = created->HandOut();
  JournalAdd("session-registered " + U8(created->name) + " " + std::to_string(pluginId));
  // Sessions without a plug-in id belong to other applications, which the pages list.
  if (pluginId == 0) NoteRestChange(RestChange::kThirdPartyAppPluginStateChanged);
  return kTrilloOk;
}

int UnregisterSession(ISession* session) {
  if (session == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  // Only addresses are compared and the caller's pointer is never followed, so a session that was
  // already unregistered gives kTrilloInvalidArgument instead of a read through a dead pointer.
  const auto it = std::find_if(runtime->sessions.begin(), runtime->sessions.end(),
                               [session](const SessionPtr& present) { return present.get() == session; });
  if (it == runtime->sessions.end()) return kTrilloInvalidArgument;
  // This copy keeps the session alive: erasing the list entry may drop the last other reference,
  // and the name and plug-in id are still read below.
  const SessionPtr removed = *it;
  // The session is marked and taken off the list before its calls are ended, so code reached from
  // EndSessionCalls no longer finds it among the registered ones.
  removed->registered = false;
  runtime->sessions.erase(it);
  EndSessionCalls(*runtime, removed.get());
  JournalAdd("session-unregistered " + U8(removed->name));
  if (removed->pluginId == 0) NoteRestChange(RestChange::kThirdPartyAppPluginStateChanged);
  return kTrilloOk;
}

// The text of a preference, kept per thread so the pointer stays valid for the caller.
const char16_t* TextPreference(std::u16string& slot, const char* key) {
  // The text lives in the caller's slot, so the returned pointer is good only until the same
  // getter runs again on the same thread or that thread ends. Callers that need it longer must
  // copy it.
  slot = U16(Store().Value(key));
  return slot.c_str();
}

// Writes one preference and journals the attempt whatever its outcome. A locked preference gives
// kTrilloNotAvailable without the store being asked to write; a value the store turns down gives
// kTrilloInvalidArgument. A key with no recorded state goes on to the store, which decides.
int SetPreference(const char* key, const std::string& value) {
  ConfigStore& store = Store();
  const auto state = store.Preference(key);
  int result = kTrilloOk;
  if (state && state->locked) {
    result = kTrilloNotAvailable;
  } else if (!store.SetPreference(key, value).ok) {
    result = kTrilloInvalidArgument;
  }
  JournalAdd(std::string("preference ") + key + "=" + value + " result=" + std::to_string(result));
  return result;
}

int SetTextPreference(const char* key, const char16_t* value) {
  if (value == nullptr) return kTrilloInvalidArgument;
  return SetPreference(key, U8(value));
}

int SetBoolPreference(const char* key, bool value) { return SetPreference(key, value ? "true" : "false"); }

}  // namespace

SimRuntime::SimRuntime() = default;

// The dispatcher is stopped in the destructor body, before the members are destroyed, because
// queued work such as that of PostProcessEvent holds a plain pointer to this runtime and reads its
// watchers.
SimRuntime::~SimRuntime() { dispatcher->Stop(); }

// The current runtime may be null or have its modules off; RunningRuntime below also requires
// runtimeModules. Both return a plain pointer that stays meaningful only while the model lock, or
// for loadPlugins the lifecycle lock, keeps the runtime in place.
SimRuntime* CurrentRuntime() { return g_runtime; }
void SetCurrentRuntime(SimRuntime* runtime) { g_runtime = runtime; }
SimRuntime* RunningRuntime() { return g_runtime != nullptr && g_runtime->runtimeModules ? g_runtime : nullptr; }

// Where both locks are needed, this one is taken before the model lock, as loadPlugins does; the
// opposite order could deadlock with it. The mutex is allocated once and never deleted, so it can
// still be used while static objects are being destroyed.
std::mutex& LifecycleMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// The single set of manager objects, created on first use and never destroyed. Pointers into it,
// such as those from getUserPreference and getBatteryWatcher, therefore stay valid for the life of
// the process and are not the caller's to free.
Faces& TheFaces() {
  static Faces* faces = new Faces;
  return *faces;
}

// Queues one event for the watchers of a process name. Needs the model lock held and a name in
// lower case. A non-null `only` narrows the event to that callback, which lets addProcessWatcher
// inform a new watcher without repeating the event to those already registered.
void PostProcessEvent(SimRuntime& runtime, const std::u16string& name, int event, int processId,
                      ProcessWatcherCallback only) {
  // The watchers of this moment; one added later learns of running processes when it is added.
  std::vector<ProcessWatcher> watchers;
  for (const auto& watcher : runtime.watchers) {
    if (watcher.name == name && (only == nullptr || watcher.callback == only)) watchers.push_back(watcher);
  }
  if (watchers.empty()) return;
  SimRuntime* target = &runtime;
  // The task owns copies of the name and the watchers, since the runtime's list can change before
  // it runs. Only the runtime itself is held by pointer.
  runtime.Post([target, name, event, processId, watchers] {
    for (const ProcessWatcher& watcher : watchers) {
      const ProcessWatcherCallback callback = watcher.callback;
      {
        // The lock covers the check and the start of the delivery as one step and ends before the
        // callback runs. removeProcessWatcher therefore either removes the entry in time for it to
        // be skipped here, or finds a delivery to wait for; and the callback can itself call back
        // into the runtime.
        ModelLock lock(ModelMutex());
        // Checked again for each watcher, because one may have been removed after the event was
        // queued, even by an earlier callback of this same loop.
        if (!IsWatching(*target, name, callback)) continue;
        BeginDelivery(WatcherKey(callback));
      }
      try {
        // The callback receives the name as it was registered, not the form used for matching: a
        // watcher for "Phone.exe" is matched as "phone.exe" and told "Phone.exe".
        callback(event, watcher.registered.c_str(), processId, nullptr);
      } catch (...) {
        // An exception ends here, so EndDelivery still runs and the remaining watchers get their
        // event. Without this, a thread waiting for the delivery to end could wait forever.
        LogCallbackFailure("process watcher");
      }
      EndDelivery();
    }
  });
}

// ---- ISessionManager ----

int SessionManagerFace::registerSession(const char16_t* name, ISession** session) {
  // Passes plug-in id 0, which marks the session as belonging to another application and makes it
  // invisible to the name and id lookups of HostFace.
  return RegisterSessionFor(name, 0, session);
}

int SessionManagerFace::unregisterSession(ISession* session) { return UnregisterSession(session); }

// Stores the latest status and posts it to the ext sinks. The value is not checked against a
// range, and setting the same status again posts another event.
int SessionManagerFace::setPluginStatus(int pluginId, int status) {
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  runtime->pluginStatus[pluginId] = status;
  JournalAdd("plugin-status " + std::to_string(pluginId) + " " + std::to_string(status));
  const PluginStateEventArgs args{pluginId, status};
  PostToSinks(nullptr, runtime->extSinks, [args](ISessionManagerEventsExt* sink) { sink->onPluginStateChanged(args); });
  return kTrilloOk;
}

int SessionManagerFace::getPluginStatus(int pluginId, int* status) {
  if (status == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  const auto it = runtime->pluginStatus.find(pluginId);
  // A plug-in that never reported a status gives kTrilloNotAvailable and leaves the output
  // untouched; isPluginActive answers the same case with false and kTrilloOk.
  if (it == runtime->pluginStatus.end()) return kTrilloNotAvailable;
  *status = it->second;
  return kTrilloOk;
}

// Records the state under its kind and acts on three of the kinds. For example, kind 3 with state
// 0 is stored, journalled and posted as a request to play, while the same state under kind 4 is
// posted as a report. A kind with no branch is only stored and journalled.
int SessionManagerFace::setClientState(int kind, int state) {
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  runtime->clientStates[kind] = state;
  JournalAdd("client-state " + std::to_string(kind) + " " + std::to_string(state));
  // A user interface started: its first device poll lists every device.
  if (kind == 2 && state == 1) RestartRestStatus();
  const SoundscapeStateEventArgs args{state};
  if (kind == 3) {
    // The desktop program asks the soundscape player to play (0) or pause.
    PostToSinks(nullptr, runtime->soundscapeSinks,
                [args](ISessionManagerIntSoundscapeEvents* sink) { sink->onSoundscapeChangePlayingState(args); });
  } else if (kind == 4) {
    // The player reports its state to whoever shows it.
    PostToSinks(nullptr, runtime->soundscapeSinks,
                [args](ISessionManagerIntSoundscapeEvents* sink) { sink->onSoundscapeStateChanged(args); });
  }
  return kTrilloOk;
}

int SessionManagerFace::getClientState(int kind, int* state) {
  if (state == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  const auto it = runtime->clientStates.find(kind);
  if (it == runtime->clientStates.end()) return kTrilloNotAvailable;
  *state = it->second;
  return kTrilloOk;
}

int SessionManagerFace::registerCallback(ISessionManagerEvents* sink) {
  return RegisterOnRuntime(&SimRuntime::sessionManagerSinks, sink);
}

int SessionManagerFace::unregisterCallback(ISessionManagerEvents* sink) {
  return UnregisterOnRuntime(&SimRuntime::sessionManagerSinks, sink);
}

int SessionManagerFace::getUserPreference(IUserPreference** preference) {
  if (preference == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  if (RunningRuntime() == nullptr) return kTrilloNotAvailable;
  *preference = &TheFaces().preferences;
  return kTrilloOk;
}

int SessionManagerFace::getCallManagerState(ICallManagerState** state) {
  if (state == nullptr) return kTrilloInvalidArgument;
  *state = nullptr;
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  *state = SnapshotCalls(*runtime);
  return kTrilloOk;
}

int SessionManagerFace::getActiveDevice(IDevice** device) {
  if (device == nullptr) return kTrilloInvalidArgument;
  *device = nullptr;
  ModelLock lock(ModelMutex());
  if (RunningRuntime() == nullptr) return kTrilloNotAvailable;
  return HandOutDevice(TheWorld().Active(), device);
}

// Forwards without taking the lock; the device manager checks the arguments, clears the result and
// locks.
int SessionManagerFace::getDevice(const char16_t* path, IDevice** device) {
  return TheFaces().deviceManager.getDevice(path, device);
}

int SessionManagerFace::isPluginActive(int pluginId, bool* active) {
  if (active == nullptr) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  const auto it = runtime->pluginStatus.find(pluginId);
  *active = it != runtime->pluginStatus.end() && (it->second == 1 || it->second == 2);
  return kTrilloOk;
}

// ---- ISessionManagerInt ----

int HostFace::registerSession(const char16_t* name, int pluginId, ISession** session) {
  return RegisterSessionFor(name, pluginId, session);
}

int HostFace::unregisterSession(ISession* session) { return UnregisterSession(session); }

int HostFace::registerCallbackExt(ISessionManagerEventsExt* sink) {
  return RegisterOnRuntime(&SimRuntime::extSinks, sink);
}

int HostFace::unregisterCallbackExt(ISessionManagerEventsExt* sink) {
  return UnregisterOnRuntime(&SimRuntime::extSinks, sink);
}

int HostFace::loadPlugins(std::vector<std::u16string>& folders) {
  // Tested before the lifecycle lock is taken, so a call from a runtime callback fails at once and
  // does not block the dispatcher thread on that lock.
  if (Dispatcher::OnDispatcherThread()) {
    VLM_LOG_ERROR("Plugins cannot be loaded from inside a runtime callback");
    return kTrilloFailed;
  }
  // Held to the end of the call. It is what keeps the runtime pointer valid after the model lock
  // of the inner block is released.
  std::lock_guard<std::mutex> lifecycle(LifecycleMutex());
  SimRuntime* runtime;
  std::vector<std::string> paths;
  {
    ModelLock lock(ModelMutex());
    runtime = RunningRuntime();
    if (runtime == nullptr) return kTrilloNotAvailable;
    std::string line = "load-plugins";
    for (const auto& folder : folders) {
      paths.push_back(U8(folder));
      line += " " + paths.back();
    }
    JournalAdd(line);
  }
  // Plug-ins call back into the runtime from init: no lock of the model is held here. The
  // lifecycle lock keeps the runtime from being shut down meanwhile.
  runtime->loader.Load(paths, &TheFaces().sessionManager, this);
  // The loader's list replaces the runtime's only after every init has run. During init,
  // getPluginIdByName thus cannot find the new plug-ins by their display names, only by sessions
  // they have registered with their id.
  std::vector<LoadedPlugin> loaded = runtime->loader.Plugins();
  ModelLock lock(ModelMutex());
  runtime->plugins = std::move(loaded);
  // Success means the loading was carried out, not that a plug-in was found: the count returned by
  // Load is not passed on.
  return kTrilloOk;
}

int HostFace::enumerateDevices(IDeviceEnumerator** enumerator) { return EnumerateDevices(enumerator, 0, false, false); }

// Picks the first device with the product id, so of two equal products the one earlier in the list
// is chosen. The result starts as kTrilloNotAvailable, becomes kTrilloInvalidArgument once the
// runtime is known to run, and kTrilloOk on a match. All three outcomes are journalled.
int HostFace::setActiveDevice(int productId) {
  ModelLock lock(ModelMutex());
  int result = kTrilloNotAvailable;
  if (RunningRuntime() != nullptr) {
    result = kTrilloInvalidArgument;
    for (const auto& device : TheWorld().devices) {
      if (device->product.productId != productId) continue;
      // A device that is already active counts as success but is not made active again, which
      // avoids repeating whatever MakeActive sets off.
      if (TheWorld().activePath != device->path) MakeActive(device);
      result = kTrilloOk;
      break;
    }
  }
  JournalAdd("set-active-device " + std::to_string(productId) + " result=" + std::to_string(result));
  return result;
}

// Looks through the loaded plug-ins first and then the sessions, so a display name wins over an
// equal session name. The match is exact, including case, and the output is written only when one
// is found.
int HostFace::getPluginIdByName(int* pluginId, const char16_t* name) {
  if (pluginId == nullptr || name == nullptr) return kTrilloInvalidArgument;
  const std::u16string wanted(name);
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  for (const auto& loaded : runtime->plugins) {
    if (wanted == loaded.properties.displayName) {
      *pluginId = loaded.properties.pluginId;
      return kTrilloOk;
    }
  }
  for (const auto& session : runtime->sessions) {
    if (session->pluginId != 0 && session->name == wanted) {
      *pluginId = session->pluginId;
      return kTrilloOk;
    }
  }
  return kTrilloNotAvailable;
}

int HostFace::getPluginNameById(int pluginId, char16_t* buffer, int length) {
  if (buffer == nullptr || length <= 0) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  std::u16string name;
  bool known = false;
  for (const auto& loaded : runtime->plugins) {
    // The first plug-in with the id wins; the flag stops later entries from overwriting the name,
    // and in the next loop it keeps sessions from being consulted at all.
    if (!known && loaded.properties.pluginId == pluginId) {
      name = loaded.properties.displayName;
      known = true;
    }
  }
  for (const auto& session : runtime->sessions) {
    if (known) break;
    // Id 0 is left out because every session registered without a plug-in carries it, so it names
    // no single one.
    if (session->pluginId == pluginId && pluginId != 0) {
      name = session->name;
      known = true;
    }
  }
  if (!known) return kTrilloNotAvailable;
  // A nonzero result of WriteText, for a name that was found, is reported as
  // kTrilloInvalidArgument, which sets it apart from the kTrilloNotAvailable of an unknown id.
  return WriteText(name, buffer, length) == 0 ? kTrilloOk : kTrilloInvalidArgument;
}

LogCallback HostFace::getLogCallback() { return RuntimeLogProxy(); }

int HostFace::registerSoundscapeCallback(ISessionManagerIntSoundscapeEvents* sink) {
  return RegisterOnRuntime(&SimRuntime::soundscapeSinks, sink);
}

int HostFace::unregisterSoundscapeCallback(ISessionManagerIntSoundscapeEvents* sink) {
  return UnregisterOnRuntime(&SimRuntime::soundscapeSinks, sink);
}

int HostFace::reportSoundscapePlayTime(double milliseconds) {
  // The finiteness test is needed beside the sign test: NaN < 0 is false, and a single NaN added
  // to the running total would make it NaN for good.
  if (!std::isfinite(milliseconds) || milliseconds < 0) return kTrilloInvalidArgument;
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  runtime->soundscapePlayTimeMs += milliseconds;
  // The journal shows whole milliseconds while the total keeps the fraction: 1500.75 is journalled
  // as 1500.
  JournalAdd("soundscape-play-time " + std::to_string(static_cast<long long>(milliseconds)));
  return kTrilloOk;
}

int HostFace::setVdiInfo(const VDIInfo* info) {
  if (info == nullptr) return kTrilloInvalidArgument;
  // The texts are cut at their terminator or at the end of their field, whichever comes first.
  const auto text = [](const char (&field)[256]) { return std::string(field, strnlen(field, sizeof(field))); };
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  runtime->vdiInfo = *info;
  // An empty kind is journalled as "none" whatever the user and domain hold; the structure is
  // stored as given in both cases.
  JournalAdd(text(info->kind).empty() ? std::string("vdi-info none")
                                      : "vdi-info " + JoinControlLine({text(info->kind), text(info->user), text(info->domain)}));
  return kTrilloOk;
}

// Adds a watcher and tells it at once about matching processes that already run. A null name is
// treated as the empty one. The name is kept twice: in lower case for matching and as given for
// the callback.
int HostFace::addProcessWatcher(const char16_t* processName, ProcessWatcherCallback callback) {
  if (callback == nullptr) return kTrilloInvalidArgument;
  const std::u16string registered = processName != nullptr ? std::u16string(processName) : std::u16string();
  const std::u16string name = LowerAscii(registered);
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  // Registering the same pair again, even with different letter case, succeeds without a second
  // entry and without repeating the start events.
  if (IsWatching(*runtime, name, callback)) return kTrilloOk;
  // The entry must be in the list before the events are posted: PostProcessEvent selects its
  // receivers from this list, and the queued task checks it again.
  runtime->watchers.push_back({name, registered, callback});
  JournalAdd("process-watcher " + U8(name));
  // The empty name stands for a process that always runs (id 0): plug-ins without a softphone use
  // it to be started at once.
  if (name.empty()) {
    PostProcessEvent(*runtime, name, ProcessWatcher_Started, 0, callback);
    return kTrilloOk;
  }
  // One event goes out for each matching process, so two instances with ids 41 and 57 give two
  // start events. The comparison is with the lower-case name, so the process table has to hold
  // names in lower case too.
  for (const auto& [processId, running] : TheWorld().processes) {
    if (running == name) PostProcessEvent(*runtime, name, ProcessWatcher_Started, processId, callback);
  }
  return kTrilloOk;
}

// Removes the pair that addProcessWatcher added; letter case does not matter, and null again means
// the empty name. The same callback stays registered for its other names.
int HostFace::removeProcessWatcher(const char16_t* processName, ProcessWatcherCallback callback) {
  if (callback == nullptr) return kTrilloInvalidArgument;
  const std::u16string name = LowerAscii(processName != nullptr ? std::u16string(processName) : std::u16string());
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  auto& watchers = runtime->watchers;
  const auto end = std::remove_if(watchers.begin(), watchers.end(), [&](const ProcessWatcher& watcher) {
    return watcher.name == name && watcher.callback == callback;
  });
  const bool removed = end != watchers.end();
  watchers.erase(end, watchers.end());
  // The entry is already gone, so queued events will skip it, and what is left is a callback now
  // running. The caller may unload the callback's code after this call, hence the wait.
  WaitForDeliveryEnd(lock, WatcherKey(callback));
  return removed ? kTrilloOk : kTrilloNotAvailable;
}

// ---- IDeviceManager ----

int DeviceManagerFace::getDevice(const char16_t* path, IDevice** device) {
  if (path == nullptr || device == nullptr) return kTrilloInvalidArgument;
  *device = nullptr;
  ModelLock lock(ModelMutex());
  if (RunningRuntime() == nullptr) return kTrilloNotAvailable;
  return HandOutDevice(FindAnyDevice(path), device);
}

int DeviceManagerFace::getDeviceByIds(int vendorId, int productId, IDevice** device) {
  if (device == nullptr) return kTrilloInvalidArgument;
  *device = nullptr;
  ModelLock lock(ModelMutex());
  if (RunningRuntime() == nullptr) return kTrilloNotAvailable;
  // The order matters when both lists hold a matching pair of ids: the device is handed out before
  // the bare interface, and within a list the first entry wins.
  for (const auto* list : {&TheWorld().devices, &TheWorld().interfaces}) {
    for (const auto& present : *list) {
      if (present->vendorId == vendorId && present->getProductId() == productId) return HandOutDevice(present, device);
    }
  }
  return kTrilloNotAvailable;
}

int DeviceManagerFace::enumerateDevicesByVendor(int vendorId, IDeviceEnumerator** enumerator) {
  return EnumerateDevices(enumerator, vendorId, true, true);
}

int DeviceManagerFace::enumerateDevices(IDeviceEnumerator** enumerator) {
  return EnumerateDevices(enumerator, 0, false, true);
}

int DeviceManagerFace::registerCallback(IDeviceManagerCallback* sink) {
  return RegisterOnRuntime(&SimRuntime::deviceManagerSinks, sink);
}

int DeviceManagerFace::unregisterCallback(IDeviceManagerCallback* sink) {
  return UnregisterOnRuntime(&SimRuntime::deviceManagerSinks, sink);
}

int DeviceManagerFace::registerGenericCallback(IGenericDeviceCallback* sink) {
  return RegisterOnRuntime(&SimRuntime::genericDeviceSinks, sink);
}

int DeviceManagerFace::unregisterGenericCallback(IGenericDeviceCallback* sink) {
  return UnregisterOnRuntime(&SimRuntime::genericDeviceSinks, sink);
}

// The cast yields null both for a null device and for one that is not a SimDevice, so either gives
// a null extension. No runtime is needed.
IDeviceBaseExt* DeviceManagerFace::getDeviceBaseExt(IDevice* device, int kind) {
  auto* simulated = dynamic_cast<SimDevice*>(device);
  return simulated != nullptr ? simulated->getExtensionProvider()->getDeviceBaseExt(device, kind) : nullptr;
}

// ---- IUserPreference ----

const char16_t* UserPreferenceFace::getMediaPlayerActionIncomingCall() {
  // Each text getter has a slot of its own, so a caller can hold the texts of two different
  // preferences at once; one shared slot would let the second call overwrite the first.
  thread_local std::u16string text;
  return TextPreference(text, PreferenceKey::kMediaPlayerActionIncomingCall);
}

const char16_t* UserPreferenceFace::getMediaPlayerActionEndedCall() {
  thread_local std::u16string text;
  return TextPreference(text, PreferenceKey::kMediaPlayerActionEndedCall);
}

// Like the other preference calls, this one works without a runtime and gives no sign of one being
// absent.
bool UserPreferenceFace::getRingPCAndHS() { return Store().BoolValue(PreferenceKey::kRingPCAndHS); }
int UserPreferenceFace::getDefaultSoftphone() {
  return static_cast<int>(Store().IntegerValue(PreferenceKey::kDefaultSoftphone));
}
int UserPreferenceFace::getEscalateToVoiceSoftPhone() {
  return static_cast<int>(Store().IntegerValue(PreferenceKey::kEscalateToVoiceSoftphone));
}
bool UserPreferenceFace::getKeepLinkUp() { return Store().BoolValue(PreferenceKey::kKeepLinkUp); }
bool UserPreferenceFace::getAutoPresence() { return Store().BoolValue(PreferenceKey::kAutoPresence); }

const char16_t* UserPreferenceFace::getDonAction() {
  thread_local std::u16string text;
  return TextPreference(text, PreferenceKey::kDonAction);
}

const char16_t* UserPreferenceFace::getDoffAction() {
  thread_local std::u16string text;
  return TextPreference(text, PreferenceKey::kDoffAction);
}

// Gives the same answer as isScreenLockEnabled, as both ask the same function; a change to one
// must keep the two in step.
bool UserPreferenceFace::workstationLock() { return ScreenLockEnabled(Store()); }

int UserPreferenceFace::setMediaPlayerActionIncomingCall(const char16_t* value) {
  return SetTextPreference(PreferenceKey::kMediaPlayerActionIncomingCall, value);
}
int UserPreferenceFace::setMediaPlayerActionEndedCall(const char16_t* value) {
  return SetTextPreference(PreferenceKey::kMediaPlayerActionEndedCall, value);
}
int UserPreferenceFace::setRingPCAndHS(bool value) { return SetBoolPreference(PreferenceKey::kRingPCAndHS, value); }
// Plug-in ids are stored as decimal text, so 12 becomes "12". Whether such a plug-in is loaded is
// not checked here.
int UserPreferenceFace::setDefaultSoftphone(int pluginId) {
  return SetPreference(PreferenceKey::kDefaultSoftphone, std::to_string(pluginId));
}
int UserPreferenceFace::setEscalateToVoiceSoftPhone(int pluginId) {
  return SetPreference(PreferenceKey::kEscalateToVoiceSoftphone, std::to_string(pluginId));
}
int UserPreferenceFace::setKeepLinkUp(bool value) { return SetBoolPreference(PreferenceKey::kKeepLinkUp, value); }
int UserPreferenceFace::setAutoPresence(bool value) { return SetBoolPreference(PreferenceKey::kAutoPresence, value); }
int UserPreferenceFace::setDonAction(const char16_t* value) {
  return SetTextPreference(PreferenceKey::kDonAction, value);
}
int UserPreferenceFace::setDoffAction(const char16_t* value) {
  return SetTextPreference(PreferenceKey::kDoffAction, value);
}
bool UserPreferenceFace::isScreenLockEnabled() { return ScreenLockEnabled(Store()); }
bool UserPreferenceFace::isSoundscapeAutoPlay() { return Store().BoolValue(PreferenceKey::kSoundscapeAutoPlay); }
int UserPreferenceFace::setSoundscapeAutoPlay(bool value) {
  return SetBoolPreference(PreferenceKey::kSoundscapeAutoPlay, value);
}

const char16_t* UserPreferenceFace::getSoundscapeTheme() {
  thread_local std::u16string text;
  return TextPreference(text, PreferenceKey::kSoundscapeTheme);
}

int UserPreferenceFace::setSoundscapeTheme(const char16_t* value) {
  return SetTextPreference(PreferenceKey::kSoundscapeTheme, value);
}
bool UserPreferenceFace::isSoundscapeEnabled() { return SoundscapeEnabled(Store()); }
// Writes only the activation preference, while isSoundscapeEnabled gets its answer from
// SoundscapeEnabled, which is where to look for how the stored value is read.
int UserPreferenceFace::setSoundscapeEnabled(bool value) {
  return SetBoolPreference(PreferenceKey::kSoundscapeActivation, value);
}

// ---- updates ----

int SilentUpdaterFace::setLogPath(const char* path) {
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  // A null path clears the earlier one.
  runtime->updateLogPath = path != nullptr ? path : "";
  return kTrilloOk;
}

int SilentUpdaterFace::setArchivePath(const char* path) {
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  // A null or empty path means that no package was named, and run then skips its file check.
  runtime->updateArchivePath = path != nullptr ? path : "";
  return kTrilloOk;
}

// Carries out no update: it journals both paths, checks the package if one was named, and returns
// the result set in the world. The paths must be set before this call and are kept afterwards, so
// a second run uses them again.
int SilentUpdaterFace::run() {
  ModelLock lock(ModelMutex());
  SimRuntime* runtime = CurrentRuntime();
  if (runtime == nullptr) return kTrilloNotAvailable;
  JournalAdd("silent-update log=" + runtime->updateLogPath + " archive=" + runtime->updateArchivePath);
  if (!runtime->updateArchivePath.empty()) {
    struct stat info {};
    // stat follows symbolic links, so a link to a regular file passes while a directory or a
    // missing path fails. The content of the package is not opened.
    if (::stat(runtime->updateArchivePath.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      VLM_LOG_ERROR("The firmware package cannot be read: " << runtime->updateArchivePath);
      return kTrilloFailed;
    }
  }
  return TheWorld().silentUpdateResult;
}

bool UpdateRequesterFace::isAnyUpdateRunning() {
  // Reads the world alone, so it answers even when there is no runtime.
  ModelLock lock(ModelMutex());
  return TheWorld().updateRunning;
}

int NotificationFace::addListener(INotificationManagerIntEvents* listener) {
  return RegisterOnRuntime(&SimRuntime::notificationSinks, listener);
}

int NotificationFace::removeListener(INotificationManagerIntEvents* listener) {
  return UnregisterOnRuntime(&SimRuntime::notificationSinks, listener);
}

int ConnectorFace::start() {
  JournalAdd("enterprise-connector start");
  return kTrilloOk;
}

int ConnectorFace::exit() {
  JournalAdd("enterprise-connector exit");
  return kTrilloOk;
}

// ---- IConfigurationManager ----

int ConfigurationFace::start() {
  JournalAdd("configuration start");
  return kTrilloOk;
}

int ConfigurationFace::exit() {
  JournalAdd("configuration exit");
  return kTrilloOk;
}

int ConfigurationFace::startCompleted() {
  JournalAdd("configuration start-completed");
  return kTrilloOk;
}

int ConfigurationFace::getRunMode() {
  // Text that does not start with a number gives 0, and anything after the digits is ignored: "2x"
  // gives 2.
  return static_cast<int>(std::strtol(Store().Configuration("runMode").c_str(), nullptr, 10));
}

// Fills the caller's structure and returns the same pointer, or null when given null; nothing is
// allocated for the caller to free.
ProfileConfiguration* ConfigurationFace::getProfileConfiguration(ProfileConfiguration* out) {
  if (out == nullptr) return nullptr;
  out->salt = Store().Configuration("profileSalt");
  out->detailLevel =
      static_cast<std::int32_t>(std::strtol(Store().Configuration("profileDetailLevel").c_str(), nullptr, 10));
  return out;
}

PrivacyConfiguration* ConfigurationFace::getPrivacyConfiguration(PrivacyConfiguration* out) {
  if (out == nullptr) return nullptr;
  // Only the exact text "true" switches this on; "TRUE" and "1" count as off. The processor
  // setting below follows the same rule.
  out->anonymise = Store().Configuration("profileAnonymize") == "true" ? 1 : 0;
  return out;
}

HardwareInfoConfiguration* ConfigurationFace::getHardwareInfoConfiguration(HardwareInfoConfiguration* out) {
  if (out == nullptr) return nullptr;
  out->processorInfo = Store().Configuration("profileProcessorInfo") == "true" ? 1 : 0;
  return out;
}

bool ConfigurationFace::isCallControlEnabled() { return Store().BoolValue(PreferenceKey::kCallControl); }

int ConfigurationFace::addConfigurationChangedListener(IConfigurationChangedListener* listener) {
  return RegisterOnRuntime(&SimRuntime::configurationSinks, listener);
}

int ConfigurationFace::removeConfigurationChangedListener(IConfigurationChangedListener* listener) {
  return UnregisterOnRuntime(&SimRuntime::configurationSinks, listener);
}

// ---- battery and update notices ----

int BatteryWatcherFace::addListener(IBatteryWatcherListener* listener) {
  return RegisterOnRuntime(&SimRuntime::batterySinks, listener);
}

int BatteryWatcherFace::removeListener(IBatteryWatcherListener* listener) {
  return UnregisterOnRuntime(&SimRuntime::batterySinks, listener);
}

// Returns 1 when the record was filled and 0 otherwise, not one of the kTrillo codes. With a null
// headset the device path alone decides; with a headset, it must also be the one now connected to
// that device.
int BatteryWatcherFace::queryBatteryInfo(const char16_t* devicePath, BatteryInfo& out, IConnectedDevice* headset) {
  if (devicePath == nullptr) return 0;
  const SimDevice* adapter = nullptr;
  int headsetId = 0;
  // The headset is resolved before the model lock is taken, so the connection may have changed by
  // the time the device is looked up; the comparison below catches that.
  if (headset != nullptr && !DescribeConnectedHeadset(headset, &adapter, &headsetId)) return 0;
  ModelLock lock(ModelMutex());
  const DevicePtr device = TheWorld().Find(devicePath);
  if (device == nullptr) return 0;
  // The adapter is only compared by address and never read, so it does no harm if that device has
  // gone. If the headset resolves to id 5 but the device now has 7 connected, the answer is 0.
  if (headset != nullptr && (adapter != device.get() || device->connectedHeadset != headsetId)) return 0;
  return device->BatteryRecord(out) ? 1 : 0;
}

int UpdateNotifierFace::addListener(IUpdateNotifierListener* listener) {
  return RegisterOnRuntime(&SimRuntime::updateSinks, listener);
}

int UpdateNotifierFace::removeListener(IUpdateNotifierListener* listener) {
  return UnregisterOnRuntime(&SimRuntime::updateSinks, listener);
}

IBatteryWatcher* PivraFace::getBatteryWatcher() { return &TheFaces().batteryWatcher; }
IUpdateNotifier* PivraFace::getUpdateNotifier() { return &TheFaces().updateNotifier; }

int PivraFace::isShutdownBlocked() {
  // Needs the lock for the world's flag but no runtime; the answer is 1 or 0 rather than a kTrillo
  // code.
  ModelLock lock(ModelMutex());
  return TheWorld().shutdownBlocked ? 1 : 0;
}

}  // namespace TrilloSim
