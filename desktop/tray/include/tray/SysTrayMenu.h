// The tray controller: binds to the Trillo runtime's managers, follows the connected devices and
// the primary device (the session manager's active device), and keeps the notification-area
// icon's picture, tooltip, menu and balloons telling the truth about it.
//
// Threads: runtime callbacks arrive on runtime threads; Init (and so Start) runs on the
// application worker; Exit and the menu actions on the main thread; delayed refreshes and device
// jobs on the tray worker; connected-headset jobs on their own worker; the screen-lock countdown
// on its timer.
//
// Locks, always taken in this order: m_lifecycleLock (Init, Start, Exit), m_resumeLock, the
// connected-headset lock, m_trayLock (one refresh at a time), m_deviceLock (the device state).
// m_notificationLock is only ever tried. No refresh runs while m_deviceLock is held: the refresh
// takes it to read the device state and the battery.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ActiveObj.h"
#include "foundation/BlockingQueue.h"
#include "foundation/Timer.h"
#include "platform/tray/SystemTray.h"
#include "tray/TrayHost.h"
#include "trillo/Trillo.h"

using Velmora::Platform::ISystemTray;
using Velmora::Platform::MenuItem;

// Waits of the controller, shortened by tests.
struct TrayTimings {
  std::chrono::milliseconds refreshDelay{1000};        // a delayed refresh
  std::chrono::milliseconds reattachDelay{1000};       // re-attach after a base went away
  std::chrono::milliseconds connectedScanDelay{10000}; // ask a base again for its headset
  std::chrono::milliseconds countdownTick{1000};       // the screen-lock countdown
  std::chrono::milliseconds headsetTypePoll{100};      // while a base learns its headset's type
  std::chrono::milliseconds headsetTypeLimit{1000};
};

// The headset-type code a device's host command reports; 0 when it has no extended face or never
// reports one. Asks the device to refresh the type and polls while it answers "not yet".
int GetHeadsetType(IHostCommand* hostCommand, std::chrono::milliseconds poll = std::chrono::milliseconds(100),
                   std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
// The model name of that headset type on the device with that product id ("" when unknown).
std::u16string HeadsetTypeToVelmoraString(int headsetType, int productId);

class SysTrayMenu : public ISessionManagerEvents,
                    public ISessionManagerEventsExt,
                    public ISessionManagerIntSoundscapeEvents,
                    public IDeviceEventsCallback,
                    public IDeviceEventsExtCallback,
                    public IUpdateNotifierListener,
                    public IBatteryWatcherListener,
                    public INotificationManagerIntEvents,
                    public IDeviceManagerCallback,
                    public IDeviceListenerCallback,
                    public IConfigurationChangedListener {
 public:
  // An active object whose queued jobs are dropped, not run, when it stops, and which can be
  // paused (dequeued jobs are dropped).
  class ActiveObjExt {
   public:
    ActiveObjExt();
    ~ActiveObjExt();
    ActiveObjExt(const ActiveObjExt&) = delete;
    ActiveObjExt& operator=(const ActiveObjExt&) = delete;
    void Enqueue(std::function<void()> job);
    void SetPaused(bool paused);
    // Drops the queued jobs, waits for the running one and ends the thread. Idempotent.
    void Stop();

   private:
    void Run();
    Velmora::BlockingQueue<std::function<void()>> queue;
    bool done = false;
    bool busy = false;
    bool paused = false;
    std::mutex lock;
    std::thread thread;
  };

  // Receives the events of the headset connected through the primary base.
  class ConnectedDeviceCallbaks : public IConnectedDeviceCallback {
   public:
    explicit ConnectedDeviceCallbaks(SysTrayMenu* owner) : m_owner(owner) {}
    virtual ~ConnectedDeviceCallbaks() = default;
    void onConnected(IConnectedDeviceRef** reference) override;
    void onDisconnected(IConnectedDeviceRef** reference) override;
    void onHeadsetStateChanged(const HeadsetStateEventArgs& args) override;
    void onMuteStateChanged(const DeviceEventArgs&) override {}
    void onBatteryLevelChanged(int level) override;
    void onButtonPressed(const DeviceEventArgs&) override {}

   private:
    friend class SysTrayMenu;
    void ConnectionJob(IConnectedDeviceRef* reference);
    void DisconnectionJob(IConnectedDeviceRef* reference);

    SysTrayMenu* const m_owner;
    bool m_muteAlert = false;
    std::u16string m_deviceName;
    std::mutex m_lock;
    ActiveObjExt m_worker;
  };

  // Takes over the tray; the notification manager may be null.
  SysTrayMenu(std::shared_ptr<ISystemTray> tray, INotificationManager* notificationManager,
              std::shared_ptr<ITrayHost> host, TrayTimings timings = TrayTimings());
  ~SysTrayMenu() override;
  SysTrayMenu(const SysTrayMenu&) = delete;
  SysTrayMenu& operator=(const SysTrayMenu&) = delete;

  // ---- life ----
  // Stores the managers (any may be null) and starts. Running already with the same managers,
  // it does nothing: the tray is initialised once per runtime start, however often pages load.
  void Init(IDeviceManager* deviceManager, ISessionManager* sessionManager, ISessionManagerInt* sessionManagerInt,
            IConfigurationManager* configManager, IUpdateNotifier* updateNotifier);
  // Registers every listener and attaches the devices; nothing when running already.
  void Start();
  // Unregisters every listener and detaches the devices.
  void Exit();
  void SetNotificationManager(INotificationManager* notificationManager);
  std::shared_ptr<ISystemTray> GetTray();
  bool IsCallControlEnabled();
  bool IsRunning();
  // Returns once the jobs queued on the connected-headset worker and the tray worker before the
  // call (and the jobs those queue on the tray worker) have run: the controller is quiet then,
  // unless the runtime reports more.
  void DrainWorkers();

  // ---- presentation ----
  void ShowTray();
  void UpdateSysTrayState(bool delayed);
  void UpdateSysTrayStateCallback();
  void DoUpdateSysTray(BatteryInfo record, bool found);
  void EnableQuitMenuItem(bool enable);
  std::u16string GetTooltipText();
  std::u16string GetDeviceName(int& productId);
  void SetProductName(IDevice* device);
  void SetHeadsetName(IDevice* device, const char* name);

  // ---- battery pictures and texts ----
  int getBatteryIcon(const BatteryInfo& record);
  std::u16string getBatteryString(const BatteryInfo& record);
  // The same for given product ids (the primary device's, the connected headset's).
  static int getBatteryIcon(const BatteryInfo& record, int primaryPid);
  std::u16string getBatteryString(const BatteryInfo& record, int primaryPid, int connectedPid);
  static int getBatteryIconForJx9(int levelIndex);
  static int getBatteryIconForConnectedDevices(const BatteryInfo& record);
  struct TalkTimeLevel { int value; };
  struct LevelIndex { int value; };
  static int getBatteryIcon(TalkTimeLevel level);
  static int getBatteryIcon(LevelIndex levelIndex);
  std::u16string getBatteryString(int level, int talkTimeMinutes);
  std::u16string getBatteryString(LevelIndex levelIndex);
  std::u16string getBatteryStringForJx9(int levelIndex);
  std::u16string getBatteryStringForTarnok(const BatteryInfo& record);

  // ---- commands and notifications ----
  void ShowBallon(std::u16string text, std::u16string title, std::function<void()> onClick, int picture);
  void headsetNotificationBalloon(int count);
  void UpdateDoffGuardNotification(bool show);
  void UpdateDoffGuardNotificationPreToast(bool show);
  std::u16string lockerString(int seconds);
  std::u16string lockerStringPreToast(int seconds);

  // ---- device tracking ----
  static DeviceStateEventArgs makeDeviceStateEventArgs(int state, const std::u16string& path);
  bool hasPrimaryDevice();
  bool isBlacklisted();
  bool IsPrimaryDeviceInBlackList();

  // ---- audio ----
  void ProcessMute();
  bool getMuted();
  void UpdateMute();
  void ProcessAgentAudioControls(int type);
  void ProcessSoundscape();
  bool QueryBatteryInfo(BatteryInfo& out);

  // ---- runtime sinks ----
  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override;
  void onPluginStateChanged(const PluginStateEventArgs& args) override;
  void onCallControlChanged(bool enabled) override;
  void onDefaultSoftphoneChanged(int) override {}
  void onSoundscapeChangePlayingState(const SoundscapeStateEventArgs&) override {}
  void onSoundscapeStateChanged(const SoundscapeStateEventArgs& args) override;
  void onSoundscapeThemeDownloadState(const SoundscapeStateEventArgs& args) override;
  void onSoundscapeThemeChanged(const SoundscapeStateEventArgs&) override {}
  void onTalkButtonPressed(const DeviceEventArgs&) override {}
  void onButtonPressed(const DeviceEventArgs&) override {}
  void onMuteStateChanged(const DeviceEventArgs& args) override;
  void onAudioStateChanged(const DeviceEventArgs&) override {}
  void onFlashButtonPressed(const DeviceEventArgs&) override {}
  void onSmartButtonPressed(const DeviceEventArgs&) override {}
  void onBatteryLevelChanged(int level) override;
  void onHeadsetStateChanged(const HeadsetStateEventArgs& args) override;
  void ReceiveNotification(const char16_t** text) override;
  void OnBatteryEvent() override;
  void onFirmwareUpdateStarting() override;
  void onFirmwareUpdateEnded() override;
  void onDeviceAdded(IDevice* device, const char16_t* path) override;
  void onDeviceRemoved(const char16_t* path) override;
  void onSystemSuspending() override;
  void onSystemResuming() override;
  void onHeadsetButtonPressed(const DeviceListenerEventArgs&) override {}
  void onHeadsetStateChanged(const DeviceListenerEventArgs&) override {}
  void onBaseButtonPressed(const DeviceListenerEventArgs&) override {}
  void onBaseStateChanged(const DeviceListenerEventArgs& args) override;
  void onATDStateChanged(const DeviceListenerEventArgs&) override {}
  void OnConfigurationChanged(const char*) override {}
  void OnUserPreferencesChanged(const UserPreferencesRecord& record) override;
  void OnDeviceConfigurationChanged(const char16_t*) override {}

 private:
  using DevicePtr = std::shared_ptr<IDevice>;
  enum class RunState { Created, Running, Stopped };

  // The device state a refresh works from, copied under m_deviceLock.
  struct DeviceView {
    std::map<std::u16string, std::u16string> names;
    std::map<std::u16string, int> attachedPids;  // path -> product id of the attached devices
    bool primaryAttached = false;                // the primary device is held in the attached map
    bool hasPrimary = false;                     // hasPrimaryDevice
    std::u16string primaryPath;
    std::u16string primaryName;
    int primaryPid = -1;
    bool connected = false;                      // a headset is connected through the primary base
    std::u16string connectedName;
    int connectedPid = 0;
    bool blacklisted = false;                    // isBlacklisted
  };

  // life
  void StartLocked();
  void ExitLocked();
  bool SleepFor(std::chrono::milliseconds duration);
  void PostDelayed(std::chrono::milliseconds delay, std::function<void()> job);
  std::u16string Text(const char* key);

  // presentation (m_trayLock held)
  DeviceView ViewDevices();
  void GenerateMenuForDevices(bool withBattery, const DeviceView& view);
  void GenerateMenuForNoHeadset();
  std::u16string TooltipFor(const DeviceView& view);
  static std::u16string DeviceNameFor(const DeviceView& view, int& productId);
  bool SoundscapeAvailable();

  // What letting go of a primary device leaves to do once m_deviceLock is released: withdrawing
  // a registration waits for a callback of the device that is running, which may wait for the lock.
  struct PrimaryRelease {
    DevicePtr device;  // keeps the faces below
    IDeviceEvents* events = nullptr;
    IDeviceExt* base = nullptr;
    IDeviceListener* listener = nullptr;
    IConnectedDevice* connected = nullptr;
  };

  // device tracking (m_deviceLock held where the name ends in Locked)
  bool IsValid(IDevice* device);
  // The primary device's extended host command, with the reference that keeps it.
  IHostCommandExt* getHostCommandExt(DevicePtr& keeper);
  // m_deviceLock held: makes the device at `path` the primary one; an earlier other primary
  // device is let go of.
  PrimaryRelease UpdatePrimaryDeviceInfo(std::u16string path);
  // m_deviceLock held: the tray no longer presents the primary device.
  PrimaryRelease ResetPrimaryDeviceProperties();
  // m_deviceLock not held: withdraws what the tray registered with a former primary device.
  void FinishRelease(PrimaryRelease& release);
  void UpdatePrimaryDeviceName(const std::u16string& path);
  void getAllAttachedDevice();
  void registerForDeviceEvent();
  void unregisterForDeviceEvent();
  void AttachDeviceLocked(IDevice* device, const std::u16string& path);
  void AttachCallbacks(IDevice* device);
  void AttachToDeviceIfPresent();
  // After the devices were attached again: adopts the active device anew, with its mute state,
  // and refreshes at once.
  void AdoptAgain(const std::u16string& primaryPath);
  void internalDeviceRemoved(const std::u16string& path, bool noReattach);
  void EraseDeviceConnectedDirectly(int productId, bool noReattach);
  void DetachAllDevices();
  void SendRegisterCommand(IHostCommand* hostCommand, int code);
  bool IsConnectedAsBTDevice(int productId);
  void ScanForConnectedDevices();
  void addBlacklistDevice(const std::u16string& path, int productId);
  void updateSystrayForBlacklistDevice(IDevice* device, bool remove);
  static IDeviceExt* BaseExtension(IDevice* device);
  DevicePtr AttachedDevice(const std::u16string& path);

  // runtime events
  bool IsScreenLockingNotificationAllowed();
  void CountdownTick();
  void MuteReminder(HeadsetStateEventArgs event);
  int NumOfActiveCalls();

  // ---- fields ----
  const std::shared_ptr<ISystemTray> m_tray;
  const std::shared_ptr<ITrayHost> m_host;
  const TrayTimings m_timings;

  std::mutex m_lifecycleLock;
  RunState m_runState = RunState::Created;
  bool m_stoppedByUpdate = false;  // the last Exit came from a firmware update starting

  std::atomic<IDeviceManager*> m_deviceManager{nullptr};
  std::atomic<ISessionManager*> m_sessionManager{nullptr};
  std::atomic<ISessionManagerInt*> m_sessionManagerInt{nullptr};
  std::atomic<IConfigurationManager*> m_configManager{nullptr};
  std::atomic<IUpdateNotifier*> m_updateNotifier{nullptr};
  std::atomic<IBatteryWatcher*> m_batteryWatcher{nullptr};
  std::mutex m_notificationManagerLock;
  INotificationManager* m_notificationManager = nullptr;

  // The device state (m_deviceLock).
  std::mutex m_deviceLock;
  std::mutex m_resumeLock;
  std::atomic<bool> m_callControlEnabled{true};
  bool m_scanPending = false;
  bool m_connectedDevicesQueried = false;
  std::atomic<bool> m_muteFromMenu{false};
  DevicePtr m_primaryDevice;
  IConnectedDevice* m_connectedDevice = nullptr;
  std::u16string m_connectedDeviceName;
  int m_connectedDevicePid = 0;
  std::atomic<bool> m_primaryMuted{false};
  bool m_suspended = false;
  std::u16string m_primaryDeviceName;
  int m_primaryDevicePid = -1;
  std::u16string m_primaryDevicePath;
  std::map<std::u16string, std::u16string> m_deviceNames;
  std::map<int, std::u16string> m_blacklistedDevices;
  std::map<std::u16string, std::pair<int, DevicePtr>> m_attachedDevices;
  int m_nextDeviceIndex = 1;
  std::u16string m_agentDevicePath;

  // The presentation (m_trayLock).
  std::mutex m_trayLock;
  std::vector<MenuItem> m_menuItems;
  int m_quitItemFlags = Velmora::Platform::MENU_ITEM_ENABLED;
  std::u16string m_batteryMenuText;
  std::atomic<bool> m_wasCharging{false};

  std::mutex m_notificationLock;
  std::atomic<bool> m_muteAlert{false};
  std::mutex m_tasksLock;
  std::vector<std::future<void>> m_tasks;
  std::atomic<bool> m_soundscapePlaying{false};
  std::atomic<bool> m_soundscapeEnabled{false};
  std::atomic<bool> m_soundscapeBusy{false};
  std::atomic<bool> m_agentPstnCall{false};
  std::atomic<bool> m_agentDevicePresent{false};
  std::atomic<bool> m_voiceNotes{false};
  std::atomic<bool> m_playPcAudio{false};

  // Interrupts the workers' waits when the controller goes.
  std::mutex m_stopLock;
  std::condition_variable m_stopChanged;
  bool m_stopping = false;

  // Workers and the timer last: they are stopped first, while everything they touch still lives.
  ConnectedDeviceCallbaks m_connectedDeviceCallbacks{this};
  Velmora::Timer m_balloonTimer{"Timer_SysTrayMenu_BallonUpdater"};
  std::unique_ptr<ActiveObj> m_scanWorker;
  std::unique_ptr<ActiveObj> m_trayWorker;
};

// The screen-lock countdown's seconds: program-wide, 5 at start, reset to 5 whenever a warning
// ends or starts anew.
extern std::atomic<int> doffGuardCountdown;
extern std::atomic<int> doffGuardPreToastCountdown;
