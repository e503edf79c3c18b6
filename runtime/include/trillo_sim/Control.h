// The control face of the simulated Trillo runtime: what a person or a test does to the simulated
// world (plug a headset in, press its talk button, take it off, start a softphone, ...) and what
// can be read back (devices, sessions, calls, plug-ins and a journal of what the plug-ins asked
// of the runtime).
//
// Obtain it from libTrillo with TrilloSimControl(). It exists for the whole process, before the
// runtime is initialised and after it is shut down: devices and softphone processes belong to the
// simulated world and survive a shutdown and a new start, as real hardware would; sessions, calls
// and registered callbacks belong to the running runtime and end with it.
//
// Every operation may be called from any thread, also from inside a runtime callback. Operations
// that change the world return at once; the callbacks they cause are delivered afterwards on the
// runtime's event thread, in the order the operations were made. WaitForEvents waits until every
// callback caused so far has been delivered.
//
// Texts are UTF-8. `device` arguments take a device path as AttachDevice reported it, or the empty
// text for the runtime's active device.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace TrilloSim {

class HidControl;

struct ControlResult {
  bool ok = true;
  std::string error;  // a clear sentence when !ok

  static ControlResult Ok() { return {}; }
  static ControlResult Fail(std::string text) { return {false, std::move(text)}; }
  explicit operator bool() const { return ok; }
};

enum class DeviceKind {
  UsbHeadset,        // a corded USB headset
  BaseHeadset,       // a wireless headset with its base; the base is the device
  BluetoothAdapter,  // a USB adapter carrying a Bluetooth headset
};

// What a raw call state carries beyond its state and call id (CallStateEventArgs).
struct CallStateDetails {
  int deviceEvent = 0;
  // Non-empty: the first property is "DTMFKey" with this text (at most 63 bytes), instead of
  // "LineType".
  std::string dtmf;
  bool hasSource = false;  // else the owning session's name ("" for the session manager's sinks)
  std::string source;
  bool hasDevicePath = false;  // else the active device's path
  std::string devicePath;
};

// One softphone call in the display data of a MOC device.
struct MocCallSpec {
  int callId = 0;
  int state = 0;  // 1 ended, 2 incoming ringing, 3 outgoing ringing, 4 connected, 5 held
  std::string callerId;
  std::string friendlyName;
};

struct DeviceSpec {
  DeviceKind kind = DeviceKind::UsbHeadset;
  std::string path;          // empty: the runtime makes a unique one
  int productId = 0;         // 0: the kind's default model; else a product of the product table
  std::string productName;   // empty: the model name of the product table
  std::string serialNumber;  // empty: made from the path
  // Bluetooth adapter only: the headset connected when the adapter is attached (0: none).
  int headsetProductId = 0;
  std::string headsetName;   // empty: the headset's model name
};

enum class Button {
  Talk,        // answers a ringing call, ends an active one
  Reject,      // rejects a ringing call
  OffHook,
  OnHook,
  Flash,       // holds the active call or resumes a held one
  VolumeUp,
  VolumeDown,
  Mute,        // toggles the microphone mute
  Smart,
  Action,      // the softphone's own call button of a MOC headset (button code 34)
};

// A scripted answer of one operation of a device's host command or its faces (ScriptHostAnswer):
// the operation does none of its own work, writes `outs` into its out parameters in order (also
// for a failure result) and returns `result`. An operation that fills a buffer takes the length it
// reports from its first out values (getConnectionStatus: the two lengths, then the original
// port) and fills the buffer with 1, 2, 3, ... as far as both the reported length and the
// caller's capacity reach; text outs (firmware version, product name, caller id) take `text`, and
// getCallerId answers null without one.
struct HostAnswer {
  int result = 0;
  std::vector<long long> outs;
  bool hasText = false;
  std::string text;  // UTF-8
  int times = 1;     // the calls it answers; -1 every call until the scripts are cleared
};

// An event the device raises to the sinks of its event faces (RaiseDeviceEvent).
enum class DeviceEventKind {
  Base,          // IBaseEventsCallback: `number` the event type, `values` the feature-lock values
  Presence,      // IMobilePresenceEventsCallback: `number` the mobile call state, `text` the caller id
  Incident,      // IAudioIntelligenceEventsCallback slot 0: `values` gain threshold, duration threshold,
                 // active limiters, incident duration, pre-limiter SPL estimate, gain reduction
  TwaReport,     // slot 1: `values` periodicity, duration, threshold, pre- and post-limiter SPL
  Dynamics,      // slot 2: `values` the 4 durations, then the 15 levels in the record's order
};

struct DeviceEventSpec {
  DeviceEventKind kind = DeviceEventKind::Base;
  int number = 0;
  std::string text;
  std::vector<double> values;
};

// The battery reading of a device, in the fields of the runtime's battery record.
struct BatterySpec {
  int level = 0;            // 1..5 with a talk time, 0 for none
  int chargeState = 0;      // 3, 4 and 5 mean charging
  int talkTimeMinutes = 0;
  bool hasTalkTime = false;
  int levelIndex = 0;       // 0..4 (0..2 for three-level devices)
  int step = 0;
  int stepCount = 0;
  int percent = 0;          // 0..100
};

// An update that the simulated update server offers (updates/getupdates).
struct UpdateOffer {
  // firmware, software, settings (a device-settings package), adminconfig, softwaresettings
  std::string type = "firmware";
  // Firmware and settings: the device whose product the update is for ("" the active device),
  // unless `productId` names the product.
  std::string device;
  int productId = 0;
  std::string version;               // "" unknown, "<>" several versions
  std::string mode = "advertise";    // silent, advertise, local, forced
  int notificationInterval = 1440;   // reminder interval in minutes, 0 none
  int maxDuration = 0;               // expected duration in minutes, 0 unknown
  std::string notesPath;             // release notes address
  std::string description;
  std::string instructions;
  // Firmware: a package (folder or zip, absolute path) that the update installs through the
  // product's handler library; "" simulates the installation. Software: the suite's installer
  // (absolute path), which the update service installs: the runtime leaves it the installation
  // request when the update is done.
  std::string package;
};

// An update package run on a device through a handler library (runtime/README.md, "Firmware
// updates").
struct FirmwareRunSpec {
  std::string device;    // "" the active device
  std::string package;   // a package folder or zip, absolute path
  int timeLimitMs = 0;   // per handler; 0: the configuration entry "dfuTimeLimitMs", else the package's
};

struct FirmwareRunRecord {
  // "step" (what the manager did), "log" (a line of the handler's log sink), "started",
  // "progress", "completed", "failed" (the handler's events), "late" (an event after the
  // handler's last), "end" (the run's result, the last record).
  std::string kind;
  std::string text;
  int percentage = 0;  // progress records
};

struct FirmwareRunInfo {
  std::string id;
  std::string device;
  std::string package;
  std::string state;       // "running", "completed", "failed"
  std::string result;      // the end's text
  int percentage = 0;      // of the whole run
  std::size_t next = 0;    // the index after the last record in `records`
  std::vector<FirmwareRunRecord> records;  // from the index asked for
};

struct DeviceInfo {
  std::string path;
  DeviceKind kind = DeviceKind::UsbHeadset;
  int vendorId = 0;
  int productId = 0;
  std::string productName;
  std::string manufacturer;
  std::string serialNumber;
  bool active = false;
  bool muted = false;
  bool worn = false;
  bool ringing = false;      // the runtime or a plug-in rings the headset
  int audioState = 0;        // last audio state a plug-in set
  int baseState = 0;         // last base state (18 headset connected, 19 disconnected), 0 none
  int connectedHeadsetProductId = 0;  // Bluetooth adapter: the carried headset, 0 none
  std::string connectedHeadsetName;
  BatterySpec battery;
};

struct SessionInfo {
  std::string name;
  std::string id;
  int pluginId = 0;
};

struct CallInfo {
  int callId = 0;
  std::string session;      // name of the session that owns the call
  std::string state;        // "ringing", "dialing", "active", "held"
  std::string contactName;
  std::string contactNumber;
  int route = 0;            // 0 headset, 1 speaker
};

struct PluginInfo {
  int pluginId = 0;
  std::string displayName;
  std::string library;      // the library file it came from
  int status = 0;           // last status the plug-in reported (1 seen, 2 attached, 5 detached), 0 none
};

class Control {
 public:
  // ---- devices ----
  // Plugs a device in. `path`, when given, receives the device's path. The first device becomes
  // the active one.
  virtual ControlResult AttachDevice(const DeviceSpec& spec, std::string* path = nullptr) = 0;
  // Unplugs it; when it was active, the next attached device (in attach order) becomes active.
  virtual ControlResult DetachDevice(const std::string& device) = 0;
  virtual ControlResult SetActiveDevice(const std::string& device) = 0;
  virtual ControlResult SetDeviceName(const std::string& device, const std::string& productName) = 0;
  virtual ControlResult SetSerialNumber(const std::string& device, const std::string& serialNumber) = 0;
  // kind 1 USB, 2 base, 3 remote, 4 Bluetooth, 5 tuning.
  virtual ControlResult SetFirmwareVersion(const std::string& device, int kind, const std::string& version) = 0;
  // A setting of the device setting catalogue, by its number.
  virtual ControlResult SetSetting(const std::string& device, int setting, const std::string& value) = 0;
  virtual ControlResult PressButton(const std::string& device, Button button) = 0;
  // The wearer puts the headset on or takes it off.
  virtual ControlResult Don(const std::string& device) = 0;
  virtual ControlResult Doff(const std::string& device) = 0;
  // A base state of the device's base (18 headset connected, 19 disconnected, 1..12 others).
  virtual ControlResult SetBaseState(const std::string& device, int state) = 0;
  // A raw headset state of the device listener (0..32), for states without their own operation.
  virtual ControlResult SetHeadsetState(const std::string& device, int state) = 0;
  virtual ControlResult SetBattery(const std::string& device, const BatterySpec& battery) = 0;
  // The microphone mute as the headset reports it.
  virtual ControlResult SetMute(const std::string& device, bool muted) = 0;
  // Near or far, reported only while a plug-in has enabled proximity reporting.
  virtual ControlResult SetProximity(const std::string& device, bool near) = 0;
  // The headset hears its wearer speak.
  virtual ControlResult DetectVoice(const std::string& device) = 0;
  // Bluetooth adapter: a headset connects through it, or the connected one leaves.
  virtual ControlResult ConnectHeadset(const std::string& device, int productId, const std::string& name) = 0;
  virtual ControlResult DisconnectHeadset(const std::string& device) = 0;
  // The mobile phone's caller id that the device reports, and an ATD state (-1..7).
  virtual ControlResult SetCallerId(const std::string& device, const std::string& callerId) = 0;
  virtual ControlResult SetAtdState(const std::string& device, int state) = 0;
  // What a communicator softphone shows on a MOC device: a MOC event (MOCEvent number, 4096 the
  // acknowledgement of a key) to its MOC sinks, or display data (kind 1 call states, 2 caller
  // names, 3 friendly names; at most 4 calls) to its display sinks.
  virtual ControlResult RaiseMocEvent(const std::string& device, int event, bool value) {
    return ControlResult::Fail("MOC events are not simulated here");
  }
  virtual ControlResult RaiseMocDisplay(const std::string& device, int kind, const std::vector<MocCallSpec>& calls) {
    return ControlResult::Fail("MOC display data is not simulated here");
  }
  // A base, mobile-presence or audio-intelligence event of the device (DeviceEventSpec).
  virtual ControlResult RaiseDeviceEvent(const std::string& device, const DeviceEventSpec& event) {
    return ControlResult::Fail("device events are not simulated here");
  }
  // Every host-command operation the device was asked since the last clearing, one line each
  // (runtime/README.md); `clear` empties the list.
  virtual ControlResult HostCalls(const std::string& device, bool clear, std::vector<std::string>* calls) {
    return ControlResult::Fail("host-command calls are not recorded here");
  }
  // Queues a scripted answer for the next calls of one operation (its name as the catalogue names
  // it, e.g. "getHeadsetProductName"); ClearHostAnswers drops every queued answer of the device.
  virtual ControlResult ScriptHostAnswer(const std::string& device, const std::string& operation, const HostAnswer& answer) {
    return ControlResult::Fail("host-command answers are not scripted here");
  }
  virtual ControlResult ClearHostAnswers(const std::string& device) {
    return ControlResult::Fail("host-command answers are not scripted here");
  }
  virtual ControlResult SuspendSystem() = 0;
  virtual ControlResult ResumeSystem() = 0;

  // ---- calls (need a running runtime) ----
  // The softphone behind `session` reports an incoming call, as its plug-in would.
  virtual ControlResult Ring(const std::string& session, int callId, const std::string& callerName,
                             const std::string& callerNumber) = 0;
  // The softphone behind the owning session ends the call.
  virtual ControlResult EndCall(int callId) = 0;
  // A dial request to the session's call-event sinks.
  virtual ControlResult RequestCall(const std::string& session, const std::string& number,
                                    const std::string& name) = 0;
  // A raw call state to the session's call-event sinks ("" for the session-manager sinks).
  virtual ControlResult RaiseCallState(const std::string& session, int state, int callId,
                                       const CallStateDetails& details = {}) = 0;
  // Makes the next `times` calls (-1: every call until `result` 0 clears it) of "registerSession"
  // (both session managers) or "getCallCommand" answer `result` (1..99) with no object; the
  // journal notes each refusal ("session-refused <name> <plug-in id> <result>",
  // "callcommand-refused <session> <result>").
  virtual ControlResult InjectFailure(const std::string& call, int result, int times) = 0;

  // ---- softphone processes ----
  // A process of that name (without extension; compared without regard to case) starts or ends.
  // Several processes of one name may run; each gets its own process id (into *processId when it
  // is not null). StopProcess by name ends the one of that name started last.
  virtual ControlResult StartProcess(const std::string& name, int* processId = nullptr) = 0;
  virtual ControlResult StopProcess(const std::string& name) = 0;
  virtual ControlResult StopProcessById(int processId) = 0;

  // ---- configuration, updates, soundscape ----
  // Stored in the runtime's configuration (0/1 normal, 2 mass firmware update).
  virtual ControlResult SetRunMode(int runMode) = 0;
  // A user preference by its key, stored through the runtime's configuration store.
  virtual ControlResult SetUserPreference(const std::string& key, const std::string& value) = 0;
  virtual ControlResult MarkUpdateRunning(bool running) = 0;
  virtual ControlResult SetShutdownBlocked(bool blocked) = 0;
  // An update notice to the update notifier's listeners: a product name or "multiple".
  virtual ControlResult NotifyUpdate(const std::string& text) = 0;
  virtual ControlResult FirmwareUpdateStarting() = 0;
  virtual ControlResult FirmwareUpdateEnded() = 0;
  // What the silent updater's run answers (0 success) after reporting start and end.
  virtual ControlResult SetSilentUpdateResult(int result) = 0;
  // A play or pause request to the soundscape listeners.
  virtual ControlResult RequestSoundscapePlayback(bool play) = 0;
  // A theme download state: 0 started, 1 completed, 2 failed.
  virtual ControlResult SoundscapeThemeDownload(int state) = 0;

  // A configuration entry of the runtime (runtime/README.md: runMode, clientMode, tenantId,
  // serverUrl, networkShare, localDfuLocked, serverReachable, ...).
  virtual ControlResult SetConfiguration(const std::string& key, const std::string& value) = 0;

  // ---- the user interface's requests ----
  // A property that the requests report for a device, such as "supported" or "damaged" (keys and
  // values in runtime/README.md, "Requests of the user interface").
  virtual ControlResult SetDeviceProperty(const std::string& device, const std::string& key,
                                          const std::string& value) = 0;
  // Marks a device setting, by its name in the requests (such as "twa"), "locked", "hidden" or
  // "constant", or clears the mark.
  virtual ControlResult SetSettingState(const std::string& device, const std::string& setting,
                                        const std::string& flag, bool on) = 0;
  // Offers an update; `id`, when given, receives its update id.
  virtual ControlResult OfferUpdate(const UpdateOffer& offer, std::string* id = nullptr) = 0;
  virtual ControlResult WithdrawUpdate(const std::string& id) = 0;
  // The running update, or else the next one started, ends at its next step with the reason
  // "failed" or "retry" and the error pair (type, code).
  virtual ControlResult FailUpdate(const std::string& reason, int errorType, int errorCode) = 0;
  // How long one step of the simulated long operations takes (firmware updates, archive and theme
  // downloads, special-settings reads and writes, tones, server checks): `stepMs` milliseconds,
  // or 0 to hold them until AdvanceProgress. 200 ms at start.
  virtual ControlResult SetProgressPace(int stepMs) = 0;
  // Runs that many steps of every long operation at once (needs a running runtime).
  virtual ControlResult AdvanceProgress(int steps) = 0;
  // Raises one flag of changes/modules by its event name ("deviceReconnectRequired", ...).
  virtual ControlResult RaiseChange(const std::string& name) = 0;

  // ---- firmware updates through handler libraries ----
  // Starts a run of the package on the device; `runId` receives its id. One run at a time.
  virtual ControlResult RunFirmwareUpdate(const FirmwareRunSpec& spec, std::string* runId = nullptr) = 0;
  // The run's state and its records from index `from` on, once a record at `from` or later exists
  // or the run has ended, or after `timeoutMs` (0: at once).
  virtual ControlResult FollowFirmwareUpdate(const std::string& runId, std::size_t from, int timeoutMs,
                                             FirmwareRunInfo* info) = 0;

  // ---- reading back ----
  virtual bool IsRunning() = 0;
  virtual std::vector<DeviceInfo> Devices() = 0;
  virtual std::vector<SessionInfo> Sessions() = 0;
  virtual std::vector<CallInfo> Calls() = 0;
  virtual std::vector<PluginInfo> Plugins() = 0;
  // What plug-ins and programs asked of the runtime, one line each, oldest first, for example
  // "plugin-status 2900 1", "call-command Swyx AnsweredCall call=5 result=0", "client-state 4 1",
  // "ring <path> on", "audio-state <path> 3", "device-status <path> 16 3",
  // "register-command <path> 16", "active-device <path>", "silent-update log=<text> archive=<text>".
  // At most the newest 10000 lines are kept.
  virtual std::vector<std::string> Journal() = 0;
  virtual void ClearJournal() = 0;
  // Waits until a journal line contains `text` (true), or `timeoutMs` has passed (false).
  virtual bool WaitForJournal(const std::string& text, int timeoutMs) = 0;
  // Waits until every callback caused so far has been delivered; false after `timeoutMs`.
  virtual bool WaitForEvents(int timeoutMs) = 0;

  // ---- HID devices ----
  // The HID devices' own control face (trillo_sim/Hid.h); null where none is simulated.
  virtual HidControl* Hid() { return nullptr; }

 protected:
  ~Control() = default;
};

}  // namespace TrilloSim

extern "C" {
// The process's one control object; never null, never freed.
__attribute__((visibility("default"))) TrilloSim::Control* TrilloSimControl();
}
