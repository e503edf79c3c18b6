// The Trillo runtime's manager objects that the desktop program drives: silent updater, update
// requester, notification manager, enterprise connector, configuration manager, the battery
// watcher and update notifier, and the request interface of the user interface. All belong to the
// runtime and live until ShutDownTrilloRuntime.
#pragma once

#include <cstdint>
#include <string>

#include "trillo/Interface.h"
#include "trillo/Records.h"

class IConnectedDevice;

// ---- firmware updates ----

class TRILLO_INTERFACE ISilentUpdater {
 public:
  // UTF-8 paths, or null. The log path names a file for the update's log; the archive path a
  // firmware package to install (null: the scheduled updates).
  virtual int setLogPath(const char* path) = 0;      // 0
  virtual int setArchivePath(const char* path) = 0;  // 1
  // Returns when the update is over: 0 success.
  virtual int run() = 0;                             // 2

 protected:
  ~ISilentUpdater() = default;
};

class TRILLO_INTERFACE IUpdateRequester {
 public:
  virtual bool isAnyUpdateRunning() = 0;  // 0

 protected:
  ~IUpdateRequester() = default;
};

class TRILLO_INTERFACE INotificationManagerIntEvents {
 public:
  virtual void onFirmwareUpdateStarting() = 0;  // 0
  virtual void onFirmwareUpdateEnded() = 0;     // 1

 protected:
  ~INotificationManagerIntEvents() = default;
};

class TRILLO_INTERFACE INotificationManager {
 public:
  virtual int addListener(INotificationManagerIntEvents* listener) = 0;     // 0
  virtual int removeListener(INotificationManagerIntEvents* listener) = 0;  // 1

 protected:
  ~INotificationManager() = default;
};

class TRILLO_INTERFACE IEnterpriseConnector {
 public:
  virtual int reserved0() { return kTrilloNotSupported; }  // 0
  virtual int reserved1() { return kTrilloNotSupported; }  // 1
  virtual int reserved2() { return kTrilloNotSupported; }  // 2
  virtual int reserved3() { return kTrilloNotSupported; }  // 3
  virtual int reserved4() { return kTrilloNotSupported; }  // 4
  virtual int start() = 0;                                  // 5
  virtual int exit() = 0;                                   // 6

 protected:
  ~IEnterpriseConnector() = default;
};

// ---- configuration ----

// What the system profile may contain (IConfigurationManager slot 5).
struct ProfileConfiguration {
  std::string salt;             // prefix of the hashed host name
  std::int32_t detailLevel = 0; // 1 allows the last reboot and the permission level
};

// Whether the host name is anonymised (slot 7).
struct PrivacyConfiguration {
  std::uint8_t anonymise = 1;   // not 0: the host name is replaced by its digest
};

// Whether the processor is described (slot 8).
struct HardwareInfoConfiguration {
  std::uint8_t processorInfo = 0;  // not 0: the processor may be described
};

class TRILLO_INTERFACE IConfigurationChangedListener {
 public:
  // A configuration entry changed (its key, UTF-8).
  virtual void OnConfigurationChanged(const char* key) = 0;                       // 0
  virtual void OnUserPreferencesChanged(const UserPreferencesRecord& record) = 0;  // 1
  // A setting of the device changed.
  virtual void OnDeviceConfigurationChanged(const char16_t* devicePath) = 0;      // 2
  virtual ~IConfigurationChangedListener() = default;                             // 3
};

class TRILLO_INTERFACE IConfigurationManager {
 public:
  virtual int start() = 0;                                                                // 0
  virtual int exit() = 0;                                                                 // 1
  virtual int reserved2() { return kTrilloNotSupported; }                                 // 2
  virtual int startCompleted() = 0;                                                       // 3
  // 0 and 1 normal, 2 mass firmware update.
  virtual int getRunMode() = 0;                                                           // 4
  // Fill the caller's record and return it.
  virtual ProfileConfiguration* getProfileConfiguration(ProfileConfiguration* out) = 0;   // 5
  virtual int reserved6() { return kTrilloNotSupported; }                                 // 6
  virtual PrivacyConfiguration* getPrivacyConfiguration(PrivacyConfiguration* out) = 0;   // 7
  virtual HardwareInfoConfiguration* getHardwareInfoConfiguration(HardwareInfoConfiguration* out) = 0;  // 8
  virtual bool isCallControlEnabled() = 0;                                                // 9
  virtual int addConfigurationChangedListener(IConfigurationChangedListener* listener) = 0;     // 10
  virtual int removeConfigurationChangedListener(IConfigurationChangedListener* listener) = 0;  // 11

 protected:
  ~IConfigurationManager() = default;
};

// ---- battery and update notices ----

class TRILLO_INTERFACE IBatteryWatcherListener {
 public:
  virtual void OnBatteryEvent() = 0;  // 0

 protected:
  ~IBatteryWatcherListener() = default;
};

class TRILLO_INTERFACE IBatteryWatcher {
 public:
  virtual int addListener(IBatteryWatcherListener* listener) = 0;     // 0
  virtual int removeListener(IBatteryWatcherListener* listener) = 0;  // 1
  // The battery of the device with that path (for a base or adapter: of `headset`, the headset
  // connected through it, or of the one it carries when null). 1 when `out` was filled, 0 when
  // the device is unknown or reports no battery (`out` unchanged).
  virtual int queryBatteryInfo(const char16_t* devicePath, BatteryInfo& out, IConnectedDevice* headset) = 0;  // 2

 protected:
  ~IBatteryWatcher() = default;
};

class TRILLO_INTERFACE IUpdateNotifierListener {
 public:
  // The notice: the name of the one product with an update, or "multiple".
  virtual void ReceiveNotification(const char16_t** text) = 0;  // 0

 protected:
  ~IUpdateNotifierListener() = default;
};

class TRILLO_INTERFACE IUpdateNotifier {
 public:
  virtual int addListener(IUpdateNotifierListener* listener) = 0;     // 0
  virtual int removeListener(IUpdateNotifierListener* listener) = 0;  // 1

 protected:
  ~IUpdateNotifier() = default;
};

class TRILLO_INTERFACE IVelmoraPivraAPI {
 public:
  virtual IBatteryWatcher* getBatteryWatcher() = 0;  // 0 null when not available
  virtual IUpdateNotifier* getUpdateNotifier() = 0;  // 1
  // Not 0 while the end of the user's session must be refused (an update runs).
  virtual int isShutdownBlocked() = 0;               // 2

 protected:
  ~IVelmoraPivraAPI() = default;
};

// ---- the user interface's request interface ----

// A request body, implemented by the caller; valid only during the request.
class TRILLO_INTERFACE ITrilloPostData {
 public:
  virtual int getElementCount() = 0;  // 0
  // Copies one element's bytes; on entry *length is the buffer's capacity in bytes, on success
  // the number of bytes copied.
  virtual bool getElement(int index, int* length, char* buffer) = 0;  // 1

 protected:
  ~ITrilloPostData() = default;
};

class TRILLO_INTERFACE ITrilloRestAPI {
 public:
  // The URI ("/trilloapi/<family>/<path>[?query]"), the body or null, the reply buffer and its
  // capacity in units. 0 and a zero-terminated JSON text in the buffer on success; a request
  // with an unknown path or bad parameters also answers 0, with {"error": <sentence>} as the
  // reply. A reply that does not fit answers kTrilloBufferTooSmall and, when that fits, leaves
  // {"error": ..., "needed": <units with the terminator>} in the buffer, so a caller may ask again
  // with a larger one. Any thread, also concurrently.
  virtual int request(const char16_t* uri, ITrilloPostData* postData, char16_t* reply, int capacity) = 0;  // 0

 protected:
  ~ITrilloRestAPI() = default;
};
