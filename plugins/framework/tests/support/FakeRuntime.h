// A recording stand-in for the runtime's session manager, host, session, call command, devices
// and user preferences, for unit tests of plug-ins. Everything a plug-in asks of it lands in a
// journal (one line each, e.g. "status 2900 2", "call IncomingCall call=5 name=Ada phone=123")
// that tests wait on. Events are raised on the test's thread, as a runtime thread would.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/Products.h"
#include "platform/Text.h"
#include "trillo/Device.h"
#include "trillo/Session.h"

namespace FakeTrillo {

using Velmora::Platform::ToUtf8;

// Lets a test play the runtime's part towards a plug-in. The test raises events on FakeRuntime,
// which calls the registered sinks and watchers directly on the test's thread; what the plug-in
// then asks for is appended to the journal, where the test can wait for it. Lists of sinks are
// copied under the lock and called without it, so a callback may register or unregister. The
// runtime owns its devices, sessions and call command: releasing one only lowers a counter, which
// a test compares with zero. Log lines go to a separate process-wide journal that each new runtime
// clears.
class Journal {
 public:
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.push_back(line);
    // Several threads may wait for different texts, so all are woken and each checks its own
    // condition.
    m_changed.notify_all();
  }
  // Returns a copy, so callers can walk the lines while other threads go on adding.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }
  // Lines that start with `prefix`.
  std::vector<std::string> Matching(const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : Lines()) {
      // Searching backwards from position 0 can only match at the start of the line, so this is a
      // prefix test.
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  // A cursor used with TakeNext counts lines from the start of the journal, so it has to go back
  // to 0 after a clear; otherwise that many new lines are skipped.
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.clear();
  }
  bool Contains(const std::string& text) {
    const auto lines = Lines();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  // The first line starting with `prefix` after the `cursor` such lines already taken, waiting for
  // it; "nothing" after `timeoutMs`. Advances the cursor.
  std::string TakeNext(const std::string& prefix, std::size_t& cursor, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_lock);
    std::string found = "nothing";
    // The condition is checked before the first wait, so a line that is already there is returned
    // at once. Each check counts again from the first line: with prefix "status" and cursor 1, the
    // lines "status 2900 2", "call MuteCall mute=on", "status 2900 0" give the third, and the
    // cursor becomes 2.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      std::size_t index = 0;
      for (const auto& line : m_lines) {
        if (line.rfind(prefix, 0) != 0) continue;
        if (index++ == cursor) {
          found = line;
          return true;
        }
      }
      return false;
    });
    // After a timeout the cursor stays, so the same line can be asked for again.
    if (found != "nothing") ++cursor;
    return found;
  }
  // Waits until a line holds `text`.
  bool WaitFor(const std::string& text, int timeoutMs = 10000) { return WaitForCount(text, 1, timeoutMs); }
  // Waits until `count` lines hold `text`.
  bool WaitForCount(const std::string& text, std::size_t count, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      // Counts lines, not occurrences: a line that holds the text twice counts once. More lines
      // than asked for also end the wait.
      const auto found = std::count_if(m_lines.begin(), m_lines.end(),
                                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
      return static_cast<std::size_t>(found) >= count;
    });
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
};

// Lines the plug-ins log: "<level> <function> <text>". The log callback is a plain function, so
// the lines are kept process-wide.
class LogLines {
 public:
  // A local static is built on first use, and the language makes that safe when several threads
  // log first at the same time.
  static Journal& Instance() {
    static Journal lines;
    return lines;
  }
  // Null texts become empty ones, because building a string from a null pointer is undefined. The
  // last argument is not recorded.
  static int Sink(int level, const char* text, const char* function, const char* extra) {
    Instance().Add(std::to_string(level) + " " + (function != nullptr ? function : "") + " " + (text != nullptr ? text : ""));
    return 0;
  }
};

class FakeListener : public IDeviceListener {
 public:
  IDeviceListenerInterfaces* getInterfaces() override { return nullptr; }
  int ring(bool) override { return 0; }
  // The comma expression stores 0 in the state and then yields 0 as the result; a null pointer
  // gives 3 and nothing is written.
  int getAudioState(int* state) override { return state != nullptr ? (*state = 0, 0) : 3; }
  int setAudioState(int) override { return 0; }
  // The sink is only counted, not kept, so this listener never calls back. A null sink is counted
  // too, although the result is 3.
  int registerCallback(IDeviceListenerCallback* sink) override {
    ++registrations;
    return sink != nullptr ? 0 : 3;
  }
  int unregisterCallback(IDeviceListenerCallback* sink) override {
    --registrations;
    return sink != nullptr ? 0 : 3;
  }
  // Zero means as many removals as registrations, whichever sinks were passed.
  std::atomic<int> registrations{0};
};

// A device with reference counting: tests check that every reference handed out came back.
class FakeDevice : public IDevice {
 public:
  FakeDevice(std::u16string devicePath, int product, std::u16string name, std::u16string serialNumber)
      : path(std::move(devicePath)), productId(product), productName(std::move(name)), serial(std::move(serialNumber)) {}
  // The fake owns its devices, some of them of derived kinds.
  virtual ~FakeDevice() = default;

  // Each call must be matched by one release. The owner's own hold is not counted, so the count is
  // 0 while no one else has the device.
  IDevice* HandOut() {
    ++references;
    return this;
  }
  // Never deletes: the device lives as long as its owner, and a release too many shows as a
  // negative count instead of a crash.
  int release() override {
    --references;
    return 0;
  }
  int getProductId() override { return productId; }
  int getVendorId() override { return VLM_USB_VENDOR_ID; }
  int getVersionNumber() override { return 1; }
  int getDevicePath(char16_t* buffer, int length) override { return Write(path, buffer, length); }
  int getInternalName(char16_t* buffer, int length) override { return Write(productName, buffer, length); }
  int getProductName(char16_t* buffer, int length) override { return Write(productName, buffer, length); }
  int getManufacturerName(char16_t* buffer, int length) override { return Write(u"Velmora", buffer, length); }
  int getSerialNumber(char16_t* buffer, int length) override { return Write(serial, buffer, length); }
  bool isAttached() override { return true; }
  int open() override { return 0; }
  int close() override { return 0; }
  bool hasCapability(int) override { return false; }
  int getDeviceAttributes(IDeviceAttributes**) override { return kTrilloNotSupported; }
  int getHostCommand(IHostCommand**) override { return kTrilloNotSupported; }
  int getDeviceEvents(IDeviceEvents**) override { return kTrilloNotSupported; }
  // The listener is a member of the device and carries no count of its own, so it is valid only
  // while the device lives.
  int getDeviceListener(IDeviceListener** out) override {
    if (out == nullptr) return kTrilloInvalidArgument;
    *out = &listener;
    return 0;
  }
  bool isAvailable() override { return true; }
  IDeviceExtensionProvider* getExtensionProvider() override { return nullptr; }
  int registerCallback(IDeviceCallback*) override { return kTrilloNotSupported; }
  int unregisterCallback(IDeviceCallback*) override { return kTrilloNotSupported; }

  std::u16string path;
  int productId;
  std::u16string productName;
  std::u16string serial;
  // Atomic because a plug-in may release a device on a thread of its own while the test reads the
  // count.
  std::atomic<int> references{0};
  FakeListener listener;

 private:
  static int Write(const std::u16string& text, char16_t* buffer, int length) {
    // The terminator needs room as well: 127 units fit a buffer of 128, while 128 units return 1
    // and leave the buffer untouched.
    if (buffer == nullptr || length <= 0 || text.size() + 1 > static_cast<std::size_t>(length)) return 1;
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return 0;
  }
};

// Walks a list of devices fixed when the enumerator is made; devices added later do not appear. It
// holds plain pointers and takes a reference only for a device it hands out.
class FakeEnumerator final : public IDeviceEnumerator {
 public:
  explicit FakeEnumerator(std::vector<FakeDevice*> devices) : m_devices(std::move(devices)) {}
  int release() override {
    // The object deletes itself, so it must come from new, and nothing may touch it after this
    // call.
    delete this;
    return 0;
  }
  // The caller gets a reference with each device and has to release it; past the end the result is
  // null and no count changes.
  IDevice* next() override { return m_next < m_devices.size() ? m_devices[m_next++]->HandOut() : nullptr; }
  bool hasNext() override { return m_next < m_devices.size(); }

 private:
  std::vector<FakeDevice*> m_devices;
  std::size_t m_next = 0;
};

// Answers with fixed values. The setters report success but drop what they are given, except for
// the default softphone, which is kept and can be read back.
class FakePreferences : public IUserPreference {
 public:
  const char16_t* getMediaPlayerActionIncomingCall() override { return u"Pause"; }
  const char16_t* getMediaPlayerActionEndedCall() override { return u"Play"; }
  bool getRingPCAndHS() override { return false; }
  int getDefaultSoftphone() override { return defaultSoftphone; }
  int getEscalateToVoiceSoftPhone() override { return 0; }
  bool getKeepLinkUp() override { return false; }
  bool getAutoPresence() override { return false; }
  const char16_t* getDonAction() override { return u"available"; }
  const char16_t* getDoffAction() override { return u"beRightBack"; }
  bool workstationLock() override { return false; }
  int setMediaPlayerActionIncomingCall(const char16_t*) override { return 0; }
  int setMediaPlayerActionEndedCall(const char16_t*) override { return 0; }
  int setRingPCAndHS(bool) override { return 0; }
  // Stores the id first, then yields 0 as the result.
  int setDefaultSoftphone(int id) override { return defaultSoftphone = id, 0; }
  int setEscalateToVoiceSoftPhone(int) override { return 0; }
  int setKeepLinkUp(bool) override { return 0; }
  int setAutoPresence(bool) override { return 0; }
  int setDonAction(const char16_t*) override { return 0; }
  int setDoffAction(const char16_t*) override { return 0; }
  bool isScreenLockEnabled() override { return false; }
  bool isSoundscapeAutoPlay() override { return false; }
  int setSoundscapeAutoPlay(bool) override { return 0; }
  const char16_t* getSoundscapeTheme() override { return u""; }
  int setSoundscapeTheme(const char16_t*) override { return 0; }
  bool isSoundscapeEnabled() override { return false; }
  int setSoundscapeEnabled(bool) override { return 0; }

  std::atomic<int> defaultSoftphone{0};
};

class FakeRuntime;

// Turns each call command into one journal line and reports success. It is a member of the runtime
// and writes to the runtime's journal and counter by reference, so it can't outlive them.
class FakeCallCommand : public ICallCommand {
 public:
  FakeCallCommand(Journal& journal, std::atomic<int>& references) : m_journal(journal), m_references(references) {}
  // Only counts down and leaves a line; the one command object serves all sessions and is not
  // deleted.
  int release() override {
    --m_references;
    m_journal.Add("callcommand released");
    return 0;
  }
  // With call 5 and contact Ada the line reads "call IncomingCall call=5 conference=0
  // inconference=0 name=Ada friendly= phone=123 tone=1 route=2". Tests match on this text, so the
  // order of the parts matters.
  int IncomingCall(ICall* call, IContact* contact, int ringTone, int route) override {
    return Record("IncomingCall", call, contact, " tone=" + std::to_string(ringTone) + " route=" + std::to_string(route));
  }
  int OutgoingCall(ICall* call, IContact* contact, int route) override {
    return Record("OutgoingCall", call, contact, " route=" + std::to_string(route));
  }
  int TerminateCall(ICall* call) override { return Record("TerminateCall", call, nullptr, ""); }
  int AnsweredCall(ICall* call) override { return Record("AnsweredCall", call, nullptr, ""); }
  int HoldCall(ICall* call) override { return Record("HoldCall", call, nullptr, ""); }
  int ResumeCall(ICall* call) override { return Record("ResumeCall", call, nullptr, ""); }
  int InsertCall(ICall* call, IContact* contact) override { return Record("InsertCall", call, contact, ""); }
  // Muting names no call, so the line is built here and not by Record.
  int MuteCall(bool mute) override {
    m_journal.Add(std::string("call MuteCall mute=") + (mute ? "on" : "off"));
    return 0;
  }
  int SetAudioRoute(ICall* call, int route) override { return Record("SetAudioRoute", call, nullptr, " route=" + std::to_string(route)); }
  int MakeCall(IContact* contact) override { return Record("MakeCall", nullptr, contact, ""); }
  int SetConferenceId(ICall* call) override { return Record("SetConferenceId", call, nullptr, ""); }

 private:
  // The values are read during the call: they live only that long.
  int Record(const std::string& operation, ICall* call, IContact* contact, const std::string& extra) {
    std::string line = "call " + operation;
    // A missing call or contact leaves its whole part out of the line, which tells it apart from
    // one with empty values.
    if (call != nullptr) {
      line += " call=" + std::to_string(call->getId()) + " conference=" + std::to_string(call->getConferenceId()) +
              " inconference=" + (call->getInConference() ? "1" : "0");
    }
    if (contact != nullptr) {
      line += " name=" + ToUtf8(contact->getName()) + " friendly=" + ToUtf8(contact->getFriendlyName()) +
              " phone=" + ToUtf8(contact->getPhone());
    }
    m_journal.Add(line + extra);
    return 0;
  }
  Journal& m_journal;
  std::atomic<int>& m_references;
};

// Passes registrations and requests on to the runtime that made it. The members that need the
// runtime's definition are defined below that class.
class FakeSession : public ISession {
 public:
  FakeSession(FakeRuntime& runtime, std::u16string name, int pluginId) : m_runtime(runtime), m_name(std::move(name)), m_pluginId(pluginId) {}
  virtual ~FakeSession() = default;
  int release() override;
  // Reports failure without writing to the buffer, as getPluginName does.
  int getSessionId(char16_t* buffer, int length) override { return 1; }
  int getPluginId(int* out) override { return out != nullptr ? (*out = m_pluginId, 0) : 3; }
  int getPluginName(char16_t*, int) override { return 1; }
  int registerCallback(ICallEvents* sink) override;
  int unregisterCallback(ICallEvents* sink) override;
  int getCallCommand(ICallCommand** out) override;
  int getActiveDevice(IDevice** out) override;

  const std::u16string& Name() const { return m_name; }

 private:
  FakeRuntime& m_runtime;
  std::u16string m_name;
  int m_pluginId;
};

// Both manager interfaces in one object, so a plug-in that holds either reaches the same journal,
// sinks and devices.
class FakeRuntime : public ISessionManager, public ISessionManagerInt {
 public:
  // The log lines outlive a runtime, so those of an earlier test are dropped here. A second
  // runtime made within one test also clears what the first one collected.
  FakeRuntime() { LogLines::Instance().Clear(); }

  // ---- what a test does ----

  void StartProcess(const std::u16string& name, int processId = 1) { NotifyWatchers(name, 0, processId); }
  // Watchers get event 1 for a process that ended and 0 for one that started.
  void StopProcess(const std::u16string& name, int processId = 1) { NotifyWatchers(name, 1, processId); }

  // A request to the session's call-event sinks (a session state).
  void RaiseSessionState(int state, int callId, const std::u16string& devicePath = u"",
                         const std::string& propertyName = "", const std::string& propertyValue = "") {
    const CallStateEventArgs args = MakeCallState(state, callId, devicePath, propertyName, propertyValue);
    // The arguments live on this stack frame until the last sink has returned; a sink that needs
    // them later has to copy them.
    for (ICallEvents* sink : Snapshot(m_callSinks)) sink->OnCallStateChanged(args);
  }
  // A call state to the session manager's sinks (a runtime state).
  void RaiseRuntimeState(int state, int callId, const std::u16string& devicePath = u"") {
    const CallStateEventArgs args = MakeCallState(state, callId, devicePath, "", "");
    // Goes to the manager's sinks, not to those of the sessions: a plug-in registered only on its
    // session does not see it.
    for (ISessionManagerEvents* sink : Snapshot(m_managerSinks)) sink->OnCallStateChanged(args);
  }
  void RaiseDeviceState(int state, const std::u16string& devicePath) {
    // The braces zero all fields, so those not set below are 0 or empty.
    DeviceStateEventArgs args{};
    args.state = state;
    SetText(args.devicePath, devicePath);
    for (ISessionManagerEvents* sink : Snapshot(m_managerSinks)) sink->OnDeviceStateChanged(args);
  }
  void RequestCall(int callId, const std::u16string& number, const std::u16string& name = u"") {
    CallRequestEventArgs args{};
    args.id = callId;
    SetText(args.phone, number);
    SetText(args.name, name);
    for (ICallEvents* sink : Snapshot(m_callSinks)) sink->OnCallRequest(args);
  }

  FakeDevice& AddDevice(const std::u16string& path, int productId, const std::u16string& productName,
                        const std::u16string& serial) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Each device is allocated on its own, so the reference returned below stays valid when the
    // vector grows.
    m_devices.push_back(std::make_unique<FakeDevice>(path, productId, productName, serial));
    return *m_devices.back();
  }
  // The pointer is not owned: the device has to live as long as it is the active one. Null means
  // that no device is active.
  void SetActiveDevice(FakeDevice* device) { m_active = device; }
  void RefuseSessions(bool refuse) { m_refuseSessions = refuse; }

  Journal journal;
  FakePreferences preferences;
  // Goes up when a session hands out the call command and down on its release, so 0 means that all
  // were given back.
  std::atomic<int> callCommandReferences{0};
  std::atomic<int> sessionReferences{0};

  int ManagerSinkCount() { return static_cast<int>(Snapshot(m_managerSinks).size()); }
  int CallSinkCount() { return static_cast<int>(Snapshot(m_callSinks).size()); }
  int WatcherCount() {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_watchers.size());
  }
  // Device references handed out and not given back.
  int OutstandingDeviceReferences() {
    std::lock_guard<std::mutex> lock(m_lock);
    int outstanding = 0;
    for (const auto& device : m_devices) outstanding += device->references;
    return outstanding;
  }

  // ---- ISessionManager ----

  int registerSession(const char16_t* name, ISession** session) override { return registerSession(name, 0, session); }
  // Leaves a line and nothing more. The session's own release lowers sessionReferences, so a
  // plug-in has to do both for a clean count.
  int unregisterSession(ISession* session) override {
    journal.Add("session unregistered");
    return session != nullptr ? 0 : 3;
  }
  int setPluginStatus(int pluginId, int status) override {
    journal.Add("status " + std::to_string(pluginId) + " " + std::to_string(status));
    return 0;
  }
  int getPluginStatus(int, int*) override { return kTrilloNotSupported; }
  int setClientState(int, int) override { return 0; }
  int getClientState(int, int*) override { return kTrilloNotSupported; }
  int registerCallback(ISessionManagerEvents* sink) override { return Add(m_managerSinks, sink, "manager sink registered"); }
  int unregisterCallback(ISessionManagerEvents* sink) override { return Remove(m_managerSinks, sink, "manager sink unregistered"); }
  int getUserPreference(IUserPreference** out) override {
    // The preferences belong to the runtime and are handed out without a count. On failure the
    // caller's pointer is left as it was.
    if (out == nullptr || m_preferencesFail) return kTrilloFailed;
    *out = &preferences;
    return 0;
  }
  int getCallManagerState(ICallManagerState**) override { return kTrilloNotSupported; }
  int getActiveDevice(IDevice** out) override { return HandOutActive(out); }
  int getDevice(const char16_t*, IDevice**) override { return kTrilloNotSupported; }
  int isPluginActive(int, bool*) override { return kTrilloNotSupported; }

  // ---- ISessionManagerInt ----

  int registerSession(const char16_t* name, int pluginId, ISession** session) override {
    if (session == nullptr) return kTrilloInvalidArgument;
    // Written before the refusal is checked, so a refused attempt shows in the journal too and a
    // test can wait for it.
    journal.Add("session registered " + ToUtf8(name != nullptr ? name : u"") + " " + std::to_string(pluginId));
    if (m_refuseSessions) return kTrilloFailed;
    std::lock_guard<std::mutex> lock(m_lock);
    // Sessions stay until the fake ends: a plug-in may still be giving one back while another registers.
    m_sessions.push_back(std::make_unique<FakeSession>(*this, name != nullptr ? name : u"", pluginId));
    // The session starts with one reference for the caller, given back through its release.
    ++sessionReferences;
    *session = m_sessions.back().get();
    return 0;
  }
  int registerCallbackExt(ISessionManagerEventsExt*) override { return 0; }
  int unregisterCallbackExt(ISessionManagerEventsExt*) override { return 0; }
  int loadPlugins(std::vector<std::u16string>&) override { return 0; }
  int enumerateDevices(IDeviceEnumerator** out) override {
    if (out == nullptr) return kTrilloInvalidArgument;
    // The list is copied under the lock, so the caller can walk it while the test adds devices.
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<FakeDevice*> devices;
    for (const auto& device : m_devices) devices.push_back(device.get());
    *out = new FakeEnumerator(devices);
    return 0;
  }
  int setActiveDevice(int productId) override {
    // Only recorded: getActiveDevice goes on answering with what the test chose through
    // SetActiveDevice.
    journal.Add("setActiveDevice " + std::to_string(productId));
    return 0;
  }
  int getPluginIdByName(int*, const char16_t*) override { return kTrilloNotSupported; }
  int getPluginNameById(int, char16_t*, int) override { return kTrilloNotSupported; }
  LogCallback getLogCallback() override { return &LogLines::Sink; }
  int registerSoundscapeCallback(ISessionManagerIntSoundscapeEvents*) override { return 0; }
  int unregisterSoundscapeCallback(ISessionManagerIntSoundscapeEvents*) override { return 0; }
  int reportSoundscapePlayTime(double) override { return 0; }
  int addProcessWatcher(const char16_t* name, ProcessWatcherCallback callback) override {
    std::lock_guard<std::mutex> lock(m_lock);
    // The same name and callback can be added twice; each removal takes away one of them.
    m_watchers.emplace_back(name != nullptr ? name : u"", callback);
    return 0;
  }
  int removeProcessWatcher(const char16_t* name, ProcessWatcherCallback callback) override {
    std::lock_guard<std::mutex> lock(m_lock);
    // Name and callback must both match, so one callback can watch several processes and drop them
    // one by one.
    const auto found = std::find(m_watchers.begin(), m_watchers.end(), Watcher(name != nullptr ? name : u"", callback));
    if (found == m_watchers.end()) return kTrilloNotAvailable;
    m_watchers.erase(found);
    return 0;
  }

  void FailPreferences(bool fail) { m_preferencesFail = fail; }

  // ---- used by the fake session ----

  int AddCallSink(ICallEvents* sink) { return Add(m_callSinks, sink, "session sink registered"); }
  int RemoveCallSink(ICallEvents* sink) { return Remove(m_callSinks, sink, "session sink unregistered"); }
  int HandOutActive(IDevice** out) {
    if (out == nullptr) return kTrilloInvalidArgument;
    // Read once, because the test may change the active device meanwhile; a second read could be
    // null after the check.
    FakeDevice* active = m_active;
    *out = active != nullptr ? active->HandOut() : nullptr;
    return active != nullptr ? 0 : kTrilloNotAvailable;
  }

 private:
  using Watcher = std::pair<std::u16string, ProcessWatcherCallback>;

  // Keeps sinks in the order they registered, which is also the order in which they are called. A
  // sink added twice is called twice.
  template <typename Sink>
  int Add(std::vector<Sink*>& sinks, Sink* sink, const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      sinks.push_back(sink);
    }
    // Comes after the sink is in the list: a test woken by this line can raise an event at once
    // and the sink will get it.
    journal.Add(line);
    return 0;
  }
  template <typename Sink>
  int Remove(std::vector<Sink*>& sinks, Sink* sink, const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      // Takes out every entry of this sink, even if it was added more than once. An unknown sink
      // changes nothing but is still journaled.
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    }
    journal.Add(line);
    return 0;
  }
  // The list comes in by reference and is read under the lock. A sink removed after the copy was
  // made can still be called once more in that round.
  template <typename Sink>
  std::vector<Sink*> Snapshot(const std::vector<Sink*>& sinks) {
    std::lock_guard<std::mutex> lock(m_lock);
    return sinks;
  }

  // The callbacks run without the lock, since one that adds or removes a watcher takes the same
  // lock, which can't be taken twice by one thread.
  void NotifyWatchers(const std::u16string& name, int event, int processId) {
    std::vector<Watcher> watchers;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      watchers = m_watchers;
    }
    for (const auto& watcher : watchers) {
      // Names are compared exactly, so upper and lower case matter.
      if (watcher.first == name) watcher.second(event, name.c_str(), processId, nullptr);
    }
  }

  template <std::size_t N>
  static void SetText(char16_t (&field)[N], const std::u16string& text) {
    // Leaves one unit for the terminator: a field of 4 units takes at most 3 of the text, and the
    // rest is cut off.
    const std::size_t length = std::min(text.size(), N - 1);
    std::copy(text.begin(), text.begin() + length, field);
    field[length] = 0;
  }
  template <std::size_t N>
  static void SetText(char (&field)[N], const std::string& text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::copy(text.begin(), text.begin() + length, field);
    field[length] = 0;
  }

  static CallStateEventArgs MakeCallState(int state, int callId, const std::u16string& devicePath,
                                          const std::string& propertyName, const std::string& propertyValue) {
    CallStateEventArgs args{};
    args.callState = state;
    args.callId = callId;
    SetText(args.devicePath, devicePath);
    // An empty name means no property: the count stays 0 and a value given without a name is left
    // out.
    if (!propertyName.empty()) {
      args.propertyCount = 1;
      SetText(args.properties[0].name, propertyName);
      SetText(args.properties[0].value, propertyValue);
    }
    return args;
  }

  // Guards the watchers, both sink lists, the devices and the sessions. The active device and the
  // two failure switches are atomic and are read without it.
  std::mutex m_lock;
  std::vector<Watcher> m_watchers;
  std::vector<ISessionManagerEvents*> m_managerSinks;
  std::vector<ICallEvents*> m_callSinks;
  std::vector<std::unique_ptr<FakeDevice>> m_devices;
  std::atomic<FakeDevice*> m_active{nullptr};
  std::vector<std::unique_ptr<FakeSession>> m_sessions;
  std::atomic<bool> m_refuseSessions{false};
  std::atomic<bool> m_preferencesFail{false};
  // Has to stay below the journal and the counter: members are built in order of declaration and
  // destroyed in reverse, so both exist for as long as the command refers to them.
  FakeCallCommand m_callCommand{journal, callCommandReferences};

  // The session hands out the private call command.
  friend class FakeSession;
};

// The session object stays in the runtime's list, so a late call through the pointer still meets a
// live object.
inline int FakeSession::release() {
  --m_runtime.sessionReferences;
  m_runtime.journal.Add("session released");
  return 0;
}
inline int FakeSession::registerCallback(ICallEvents* sink) { return m_runtime.AddCallSink(sink); }
inline int FakeSession::unregisterCallback(ICallEvents* sink) { return m_runtime.RemoveCallSink(sink); }
inline int FakeSession::getCallCommand(ICallCommand** out) {
  if (out == nullptr) return kTrilloInvalidArgument;
  // Counted only after the null check, so a failed request needs no release.
  ++m_runtime.callCommandReferences;
  *out = &m_runtime.m_callCommand;
  return 0;
}
inline int FakeSession::getActiveDevice(IDevice** out) { return m_runtime.HandOutActive(out); }

// A runtime whose registerSession can be made to throw once, or to block until let go.
class BlockableRuntime : public FakeRuntime {
 public:
  using FakeRuntime::registerSession;
  int registerSession(const char16_t* name, int pluginId, ISession** session) override {
    // The exchange reads and resets the flag in one step, so only one caller throws even if two
    // register together. It comes before the journal entry, so the failed attempt leaves no line.
    if (throwOnce.exchange(false)) throw std::runtime_error("the runtime failed");
    {
      std::unique_lock<std::mutex> lock(m_blockLock);
      if (m_block) {
        // Set before waiting and announced, so that WaitBlocked returns once the plug-in's thread
        // has really arrived here.
        m_blocked = true;
        m_changed.notify_all();
        // Waiting gives the lock up, which lets Unblock take it. The condition also covers
        // wake-ups meant for WaitBlocked, since both share one condition variable.
        m_changed.wait(lock, [&] { return !m_block; });
      }
    }
    // Named with its class, because a plain call would come back to this override. The block lock
    // is already released by now.
    return FakeRuntime::registerSession(name, pluginId, session);
  }
  void Block() {
    std::lock_guard<std::mutex> lock(m_blockLock);
    m_block = true;
  }
  void Unblock() {
    std::lock_guard<std::mutex> lock(m_blockLock);
    m_block = false;
    m_changed.notify_all();
  }
  // The flag is not reset by Unblock: after one registration was held up, later calls return true
  // at once. False means that none arrived within 20 seconds.
  bool WaitBlocked() {
    std::unique_lock<std::mutex> lock(m_blockLock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(20000), [&] { return m_blocked; });
  }

  std::atomic<bool> throwOnce{false};

 private:
  // Separate from the runtime's own lock, so events and other requests go on while a registration
  // is held up.
  std::mutex m_blockLock;
  std::condition_variable m_changed;
  bool m_block = false;
  bool m_blocked = false;
};

}  // namespace FakeTrillo
