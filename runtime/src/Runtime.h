// The running runtime: created by the first initialisation export, destroyed by
// ShutDownTrilloRuntime. It holds the manager objects handed out by the getters, the sessions and
// calls, the registered runtime-level sinks, the loaded plug-ins and the event thread.
// Everything below is guarded by ModelMutex() unless said otherwise.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/Devices.h"
#include "foundation/BurstCounter.h"
#include "Model.h"
#include "PluginLoader.h"
#include "trillo/Trillo.h"

namespace TrilloSim {

class SimRuntime;
class SimSession;
using SessionPtr = std::shared_ptr<SimSession>;

// ---- sessions ----

class SimSession final : public ISession, public std::enable_shared_from_this<SimSession> {
 public:
  SimSession(std::u16string name, int pluginId, std::string id)
      : name(std::move(name)), pluginId(pluginId), id(std::move(id)) {}

  int release() override;
  int getSessionId(char16_t* buffer, int length) override;
  int getPluginId(int* pluginId) override;
  int getPluginName(char16_t* buffer, int length) override;
  int registerCallback(ICallEvents* sink) override;
  int unregisterCallback(ICallEvents* sink) override;
  int getCallCommand(ICallCommand** callCommand) override;
  int notifyMediaResume(int resume) override;
  int getActiveDevice(IDevice** device) override;

  ISession* HandOut();  // ModelMutex held

  const std::u16string name;
  const int pluginId;
  const std::string id;
  bool registered = true;
  SinkSet<ICallEvents> sinks;
  Velmora::BurstCounter refusedCalls;  // new calls refused because the session has too many

 private:
  int m_externalRefs = 0;
  SessionPtr m_self;
};

class SimCallCommand final : public ICallCommand {
 public:
  explicit SimCallCommand(SessionPtr session) : m_session(std::move(session)) {}
  int release() override;
  int IncomingCall(ICall* call, IContact* contact, int ringTone, int route) override;
  int OutgoingCall(ICall* call, IContact* contact, int route) override;
  int TerminateCall(ICall* call) override;
  int AnsweredCall(ICall* call) override;
  int HoldCall(ICall* call) override;
  int ResumeCall(ICall* call) override;
  int InsertCall(ICall* call, IContact* contact) override;
  int MuteCall(bool mute) override;
  int SetAudioRoute(ICall* call, int route) override;
  int MakeCall(IContact* contact) override;
  int SetConferenceId(ICall* call) override;

 private:
  SessionPtr m_session;
  std::atomic<int> m_refs{1};
};

enum class CallPhase { Ringing, Dialing, Active, Held };

struct SimCall {
  SessionPtr session;
  int id = 0;
  CallPhase phase = CallPhase::Ringing;
  std::u16string contactName;
  std::u16string contactNumber;
  int route = 0;
  int conferenceId = 0;
  bool inConference = false;
};

// ---- manager faces ----

// The faces handed out by the getters live for the whole process and act on the current runtime,
// so that a caller that uses one after ShutDownTrilloRuntime gets a failure, not a crash.
template <class Interface>
class RuntimeFace : public Interface {
 public:
  RuntimeFace() = default;
  RuntimeFace(const RuntimeFace&) = delete;
  RuntimeFace& operator=(const RuntimeFace&) = delete;
};

class SessionManagerFace final : public RuntimeFace<ISessionManager> {
 public:
  int registerSession(const char16_t* name, ISession** session) override;
  int unregisterSession(ISession* session) override;
  int setPluginStatus(int pluginId, int status) override;
  int getPluginStatus(int pluginId, int* status) override;
  int setClientState(int kind, int state) override;
  int getClientState(int kind, int* state) override;
  int registerCallback(ISessionManagerEvents* sink) override;
  int unregisterCallback(ISessionManagerEvents* sink) override;
  int getUserPreference(IUserPreference** preference) override;
  int getCallManagerState(ICallManagerState** state) override;
  int getActiveDevice(IDevice** device) override;
  int getDevice(const char16_t* path, IDevice** device) override;
  int isPluginActive(int pluginId, bool* active) override;
};

class HostFace final : public RuntimeFace<ISessionManagerInt> {
 public:
  int registerSession(const char16_t* name, int pluginId, ISession** session) override;
  int unregisterSession(ISession* session) override;
  int registerCallbackExt(ISessionManagerEventsExt* sink) override;
  int unregisterCallbackExt(ISessionManagerEventsExt* sink) override;
  int loadPlugins(std::vector<std::u16string>& folders) override;
  int enumerateDevices(IDeviceEnumerator** enumerator) override;
  int setActiveDevice(int productId) override;
  int getPluginIdByName(int* pluginId, const char16_t* name) override;
  int getPluginNameById(int pluginId, char16_t* buffer, int length) override;
  LogCallback getLogCallback() override;
  int registerSoundscapeCallback(ISessionManagerIntSoundscapeEvents* sink) override;
  int unregisterSoundscapeCallback(ISessionManagerIntSoundscapeEvents* sink) override;
  int reportSoundscapePlayTime(double milliseconds) override;
  int setVdiInfo(const VDIInfo* info) override;
  int addProcessWatcher(const char16_t* processName, ProcessWatcherCallback callback) override;
  int removeProcessWatcher(const char16_t* processName, ProcessWatcherCallback callback) override;
};

class DeviceManagerFace final : public RuntimeFace<IDeviceManager> {
 public:
  int getDevice(const char16_t* path, IDevice** device) override;
  int getDeviceByIds(int vendorId, int productId, IDevice** device) override;
  int enumerateDevicesByVendor(int vendorId, IDeviceEnumerator** enumerator) override;
  int enumerateDevices(IDeviceEnumerator** enumerator) override;
  int registerCallback(IDeviceManagerCallback* sink) override;
  int unregisterCallback(IDeviceManagerCallback* sink) override;
  int registerGenericCallback(IGenericDeviceCallback* sink) override;
  int unregisterGenericCallback(IGenericDeviceCallback* sink) override;
  IDeviceBaseExt* getDeviceBaseExt(IDevice* device, int kind) override;
};

class UserPreferenceFace final : public RuntimeFace<IUserPreference> {
 public:
  const char16_t* getMediaPlayerActionIncomingCall() override;
  const char16_t* getMediaPlayerActionEndedCall() override;
  bool getRingPCAndHS() override;
  int getDefaultSoftphone() override;
  int getEscalateToVoiceSoftPhone() override;
  bool getKeepLinkUp() override;
  bool getAutoPresence() override;
  const char16_t* getDonAction() override;
  const char16_t* getDoffAction() override;
  bool workstationLock() override;
  int setMediaPlayerActionIncomingCall(const char16_t* value) override;
  int setMediaPlayerActionEndedCall(const char16_t* value) override;
  int setRingPCAndHS(bool value) override;
  int setDefaultSoftphone(int pluginId) override;
  int setEscalateToVoiceSoftPhone(int pluginId) override;
  int setKeepLinkUp(bool value) override;
  int setAutoPresence(bool value) override;
  int setDonAction(const char16_t* value) override;
  int setDoffAction(const char16_t* value) override;
  bool isScreenLockEnabled() override;
  bool isSoundscapeAutoPlay() override;
  int setSoundscapeAutoPlay(bool value) override;
  const char16_t* getSoundscapeTheme() override;
  int setSoundscapeTheme(const char16_t* value) override;
  bool isSoundscapeEnabled() override;
  int setSoundscapeEnabled(bool value) override;
};

class SilentUpdaterFace final : public RuntimeFace<ISilentUpdater> {
 public:
  int setLogPath(const char* path) override;
  int setArchivePath(const char* path) override;
  int run() override;
};

class UpdateRequesterFace final : public RuntimeFace<IUpdateRequester> {
 public:
  bool isAnyUpdateRunning() override;
};

class NotificationFace final : public RuntimeFace<INotificationManager> {
 public:
  int addListener(INotificationManagerIntEvents* listener) override;
  int removeListener(INotificationManagerIntEvents* listener) override;
};

class ConnectorFace final : public RuntimeFace<IEnterpriseConnector> {
 public:
  int start() override;
  int exit() override;
};

class ConfigurationFace final : public RuntimeFace<IConfigurationManager> {
 public:
  int start() override;
  int exit() override;
  int startCompleted() override;
  int getRunMode() override;
  ProfileConfiguration* getProfileConfiguration(ProfileConfiguration* out) override;
  PrivacyConfiguration* getPrivacyConfiguration(PrivacyConfiguration* out) override;
  HardwareInfoConfiguration* getHardwareInfoConfiguration(HardwareInfoConfiguration* out) override;
  bool isCallControlEnabled() override;
  int addConfigurationChangedListener(IConfigurationChangedListener* listener) override;
  int removeConfigurationChangedListener(IConfigurationChangedListener* listener) override;
};

class BatteryWatcherFace final : public RuntimeFace<IBatteryWatcher> {
 public:
  int addListener(IBatteryWatcherListener* listener) override;
  int removeListener(IBatteryWatcherListener* listener) override;
  int queryBatteryInfo(const char16_t* devicePath, BatteryInfo& out, IConnectedDevice* headset) override;
};

class UpdateNotifierFace final : public RuntimeFace<IUpdateNotifier> {
 public:
  int addListener(IUpdateNotifierListener* listener) override;
  int removeListener(IUpdateNotifierListener* listener) override;
};

class PivraFace final : public RuntimeFace<IVelmoraPivraAPI> {
 public:
  IBatteryWatcher* getBatteryWatcher() override;
  IUpdateNotifier* getUpdateNotifier() override;
  int isShutdownBlocked() override;
};

// ---- the runtime ----

struct ProcessWatcher {
  std::u16string name;        // lower case
  std::u16string registered;  // as the watcher gave it; what its callback is told
  ProcessWatcherCallback callback;
};

class SimRuntime {
 public:
  SimRuntime();
  ~SimRuntime();
  SimRuntime(const SimRuntime&) = delete;
  SimRuntime& operator=(const SimRuntime&) = delete;

  // Posts a job to the event thread.
  void Post(std::function<void()> job) { dispatcher->Post(std::move(job)); }

  bool updateModules = false;
  bool runtimeModules = false;
  bool supportModules = false;
  std::string updateLogPath;
  std::string updateArchivePath;

  SinkSet<ISessionManagerEvents> sessionManagerSinks;
  SinkSet<ISessionManagerEventsExt> extSinks;
  SinkSet<ISessionManagerIntSoundscapeEvents> soundscapeSinks;
  SinkSet<IDeviceManagerCallback> deviceManagerSinks;
  SinkSet<IGenericDeviceCallback> genericDeviceSinks;
  SinkSet<INotificationManagerIntEvents> notificationSinks;
  SinkSet<IConfigurationChangedListener> configurationSinks;
  SinkSet<IBatteryWatcherListener> batterySinks;
  SinkSet<IUpdateNotifierListener> updateSinks;
  std::vector<ProcessWatcher> watchers;

  std::vector<SessionPtr> sessions;
  std::vector<SimCall> calls;  // in the order they began
  std::map<int, int> pluginStatus;
  std::map<int, int> clientStates;
  double soundscapePlayTimeMs = 0;
  VDIInfo vdiInfo{};  // the last virtual desktop session a plug-in reported

  std::vector<LoadedPlugin> plugins;  // a copy of what the loader loaded

  PluginLoader loader;  // its own lock; plug-in calls are made without ModelMutex
  // Shared with callers that wait for it to become idle while the runtime may be shut down.
  std::shared_ptr<Dispatcher> dispatcher = std::make_shared<Dispatcher>();
};

struct Faces {
  SessionManagerFace sessionManager;
  HostFace host;
  DeviceManagerFace deviceManager;
  UserPreferenceFace preferences;
  SilentUpdaterFace silentUpdater;
  UpdateRequesterFace updateRequester;
  NotificationFace notificationManager;
  ConnectorFace connector;
  ConfigurationFace configuration;
  BatteryWatcherFace batteryWatcher;
  UpdateNotifierFace updateNotifier;
  PivraFace pivra;
};
Faces& TheFaces();

// Posts the start (event 0) or end of a process of that name (lower case) to its watchers, or to
// `only` among them (ModelMutex held).
// Tells the watchers of that (lower-case) name that the process with that id started (0) or ended
// (1); only the one callback when `only` is not null.
void PostProcessEvent(SimRuntime& runtime, const std::u16string& name, int event, int processId,
                      ProcessWatcherCallback only);

// A snapshot of the runtime's calls for getCallManagerState; the caller releases it.
ICallManagerState* SnapshotCalls(const SimRuntime& runtime);

// Serialises the initialisation and shutdown exports and plug-in loading.
std::mutex& LifecycleMutex();

// The running runtime, or null (ModelMutex held).
SimRuntime* CurrentRuntime();
void SetCurrentRuntime(SimRuntime* runtime);
// The runtime when its full start has been made (InitTrilloRuntime), else null (ModelMutex held).
SimRuntime* RunningRuntime();

}  // namespace TrilloSim
