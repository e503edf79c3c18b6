// A softphone plug-in for the runtime's tests, shaped like the system's own: it watches the
// process "SimPhone", registers the session "SimTest" (9100) when that process starts, listens
// to the active device, and answers or ends its calls when the headset asks. It calls back into
// the runtime from inside the runtime's callbacks, as real plug-ins do.
//
// Everything it sees is recorded; the tests read the records through SimTestPluginWaitFor and
// SimTestPluginCount.
#include <atomic>
#include <mutex>
#include <string>

#include "LineLog.h"
#include "platform/Text.h"
#include "trillo/Device.h"
#include "trillo/PluginExports.h"
#include "trillo/Session.h"

namespace {

constexpr int kPluginId = 9100;
constexpr char16_t kSessionName[] = u"SimTest";
constexpr char16_t kProcessName[] = u"SimPhone";
constexpr char16_t kKey[] = u"SimTestKey";

using TrilloSim::Testing::LineLog;

// Allocated once and never deleted, so a callback that arrives while the process is shutting down
// still has a log to write to.
LineLog& TheRecords() {
  static LineLog* records = new LineLog;
  return *records;
}

// Atomic because init sets it while Record may run on other threads; Record loads it once, so the
// pointer it tests is the one it calls.
std::atomic<LogCallback> g_hostLog{nullptr};

void Record(const std::string& line) {
  TheRecords().Add(line);
  // The same lines go to the runtime's log, for tests that watch the host from outside.
  if (const LogCallback log = g_hostLog.load()) log(4, line.c_str(), "SimTestPlugin", "<>");
}

std::atomic<int> g_liveObjects{0};

// The least an ICall needs for the call commands: it carries the id, and the conference operations
// do nothing.
class Call final : public ICall {
 public:
  explicit Call(int id) : m_id(id) {}
  int getId() override { return m_id; }
  void setId(int id) override { m_id = id; }
  int getConferenceId() override { return 0; }
  void setConferenceId(int) override {}
  bool getInConference() override { return false; }
  void setInConference(bool) override {}

 private:
  int m_id;
};

class TestPlugin;
// ProcessWatcher is a plain function that makes no use of its context argument, so it finds the
// plug-in here. g_instanceLock guards the pointer in getPlugin, releasePlugin and ProcessWatcher.
TestPlugin* g_instance = nullptr;
std::mutex g_instanceLock;

// Init leaves only the process watcher and the manager callback in place. The watcher then calls
// Attach, which makes the session and listens to the device, or Detach, which undoes both.
// Requests from the headset reach the plug-in through m_sink and end in Act.
class TestPlugin final : public IPlugin, public ISessionManagerEvents, public IDeviceListenerCallback {
 public:
  TestPlugin() { ++g_liveObjects; }
  ~TestPlugin() override { --g_liveObjects; }

  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override {
    m_sessionManager = sessionManager;
    m_host = host;
    // Taken before the first Record call, so that "init" also reaches the runtime's log.
    g_hostLog = m_host->getLogCallback();
    if (m_host->getLogCallback() == nullptr) Record("no log callback");
    // From here on the watcher may call Attach, which uses m_sessionManager and m_host, so both
    // are set above.
    m_host->addProcessWatcher(kProcessName, &TestPlugin::ProcessWatcher);
    m_sessionManager->registerCallback(this);
    Record("init");
    return 0;
  }

  int exit() override {
    // The watcher goes first, so that a process start cannot attach again after the Detach below.
    m_host->removeProcessWatcher(kProcessName, &TestPlugin::ProcessWatcher);
    Detach();
    m_sessionManager->unregisterCallback(this);
    m_sessionManager->setPluginStatus(kPluginId, 5);
    Record("exit");
    return 0;
  }

  int getPluginName(char16_t* buffer, int length) override {
    const std::u16string name = kSessionName;
    // The length counts the ending zero: "SimTest" has 7 characters and needs 8. A shorter buffer
    // is left untouched and the answer is 1.
    if (length < static_cast<int>(name.size()) + 1) return 1;
    name.copy(buffer, name.size());
    buffer[name.size()] = 0;
    return 0;
  }

  // ---- ISessionManagerEvents ----
  bool OnCallStateChanged(const CallStateEventArgs& args) override {
    // The word "runtime-state" sets these events apart from the "session-state" lines that
    // SessionSink records for the session.
    Record("runtime-state " + std::to_string(args.callState) + " call=" + std::to_string(args.callId));
    return true;
  }

  // Before a session exists ListenToActiveDevice does nothing, so a device added earlier is picked
  // up by Attach instead.
  bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override {
    Record("device-state " + std::to_string(args.state) + " " + Velmora::Platform::ToUtf8(args.devicePath));
    // Follows the active device, calling into the runtime from its callback.
    if (args.state == DeviceState_Added) ListenToActiveDevice();
    return true;
  }

  // ---- IDeviceListenerCallback ----
  void onHeadsetButtonPressed(const DeviceListenerEventArgs& args) override {
    Record("button " + std::to_string(args.headsetButton));
  }
  void onHeadsetStateChanged(const DeviceListenerEventArgs& args) override {
    Record("headset-state " + std::to_string(args.headsetState));
  }
  void onBaseButtonPressed(const DeviceListenerEventArgs& args) override {
    Record("base-button " + std::to_string(args.baseButton));
  }
  void onBaseStateChanged(const DeviceListenerEventArgs& args) override {
    Record("base-state " + std::to_string(args.baseState) + " " + Velmora::Platform::ToUtf8(args.devicePath));
  }
  void onATDStateChanged(const DeviceListenerEventArgs& args) override {
    Record("atd-state " + std::to_string(args.atdState));
  }

  // The session's call events: the headset's requests for this softphone's calls.
  class SessionSink final : public ICallEvents {
   public:
    // A separate object because both event interfaces have an OnCallStateChanged with the same
    // arguments: a single class deriving from both would have one override and could not tell the
    // two sources apart.
    explicit SessionSink(TestPlugin& owner) : m_owner(owner) {}
    bool OnCallStateChanged(const CallStateEventArgs& args) override {
      Record("session-state " + std::to_string(args.callState) + " call=" + std::to_string(args.callId) +
             " source=" + Velmora::Platform::ToUtf8(args.callSource));
      // Comes after the record, so the request stands in the log before the "answered" or
      // "terminated" line it causes.
      m_owner.Act(args);
      return true;
    }
    // Only recorded: the plug-in places no call of its own.
    bool OnCallRequest(const CallRequestEventArgs& args) override {
      Record("call-request " + Velmora::Platform::ToUtf8(args.phone));
      return true;
    }

   private:
    TestPlugin& m_owner;
  };

 private:
  static void ProcessWatcher(int event, const char16_t*, int, void*) {
    Record("process " + std::to_string(event));
    // Held through Attach and Detach, so releasePlugin cannot delete the plug-in meanwhile.
    // Nothing those two call may come back to getPlugin or releasePlugin on this thread, as the
    // mutex is not recursive.
    std::lock_guard<std::mutex> lock(g_instanceLock);
    if (g_instance == nullptr) return;
    // Event 0 is the start of the process; any other event is treated as its end.
    if (event == 0) {
      g_instance->Attach();
    } else {
      g_instance->Detach();
    }
  }

  void Attach() {
    ISession* session = nullptr;
    ICallCommand* command = nullptr;
    {
      // Held only for the check. The runtime may call back into the plug-in from the calls below,
      // and those callbacks take m_lock themselves, so holding it there would deadlock.
      std::lock_guard<std::mutex> lock(m_lock);
      // Already attached: a second process start keeps the first session.
      if (m_session != nullptr) return;
    }
    m_sessionManager->setPluginStatus(kPluginId, 1);
    if (m_host->registerSession(kSessionName, kPluginId, &session) != 0 || session == nullptr) {
      Record("register-session failed");
      return;
    }
    session->registerCallback(&m_sink);
    session->getCallCommand(&command);
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_session = session;
      m_command = command;
    }
    // Must follow the store of m_session, because ListenToActiveDevice returns at once while that
    // is null.
    ListenToActiveDevice();
    m_sessionManager->setPluginStatus(kPluginId, 2);
    Record("attached");
  }

  void Detach() {
    ISession* session;
    ICallCommand* command;
    IDeviceListener* listener;
    {
      // Takes the pointers out in one step and works on the copies outside the lock. A second
      // call, such as exit after the process has already ended, finds nulls and does nothing.
      std::lock_guard<std::mutex> lock(m_lock);
      session = m_session;
      command = m_command;
      listener = m_listener;
      m_session = nullptr;
      m_command = nullptr;
      m_listener = nullptr;
    }
    if (listener != nullptr) listener->unregisterCallback(this);
    if (session != nullptr) {
      // The callback and the registration are withdrawn while the session pointer is still held;
      // release gives it up and comes last.
      session->unregisterCallback(&m_sink);
      m_sessionManager->unregisterSession(session);
      session->release();
      Record("detached");
    }
    if (command != nullptr) command->release();
  }

  // Registers on the active device's listener and checks, across the library boundary, that the
  // runtime's host command is found by type-testing casts.
  void ListenToActiveDevice() {
    ISession* session;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      session = m_session;
    }
    // Not attached, so there is no session to ask for the active device.
    if (session == nullptr) return;
    IDevice* device = nullptr;
    // Past this check the device is held and must reach the release at the end, so nothing below
    // returns early.
    if (session->getActiveDevice(&device) != 0 || device == nullptr) return;
    IDeviceListener* listener = nullptr;
    if (device->getDeviceListener(&listener) == 0 && listener != nullptr) {
      IDeviceListener* previous;
      {
        // Only the exchange is locked; the listeners are called after the lock is dropped.
        std::lock_guard<std::mutex> lock(m_lock);
        previous = m_listener;
        m_listener = listener;
      }
      // When the active device has changed, leaves the old device's listener so that its events
      // stop. If the listener is the same one there is nothing to leave.
      if (previous != nullptr && previous != listener) previous->unregisterCallback(this);
      listener->registerCallback(this);
    }
    IHostCommand* host = nullptr;
    if (device->getHostCommand(&host) == 0 && host != nullptr) {
      // These casts rely on run-time type information matching between this library and the module
      // that made the object; a mismatch shows as "no" in the record.
      Record(std::string("cast host-command-ext ") + (dynamic_cast<IHostCommandExt*>(host) != nullptr ? "yes" : "no"));
      Record(std::string("cast device-settings ") + (dynamic_cast<IDeviceSettings*>(host) != nullptr ? "yes" : "no"));
      Record(std::string("cast session ") + (dynamic_cast<ISession*>(host) != nullptr ? "yes" : "no"));
    }
    device->release();
  }

  // The softphone does what the headset asked, at once and from the runtime's own thread.
  void Act(const CallStateEventArgs& args) {
    ICallCommand* command;
    {
      // Copies the pointer and drops the lock before the command runs, since the command may bring
      // a new state change back into this method on the same thread.
      std::lock_guard<std::mutex> lock(m_lock);
      command = m_command;
    }
    if (command == nullptr) return;
    // Lives only for the command below and names the call by the id from the event.
    Call call(args.callId);
    // Only the two request states lead to a command. Other states are recorded by the sink and end
    // here, so a state change caused by the answer does not set off another command.
    if (args.callState == CallState_AcceptCall) {
      Record("answered result=" + std::to_string(command->AnsweredCall(&call)));
    } else if (args.callState == CallState_TerminateCall) {
      Record("terminated result=" + std::to_string(command->TerminateCall(&call)));
    }
  }

  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  std::mutex m_lock;  // guards the three pointers below
  // Null means not attached; Attach and Detach set the session and the command together.
  ISession* m_session = nullptr;
  ICallCommand* m_command = nullptr;
  IDeviceListener* m_listener = nullptr;
  // Holds a reference to this plug-in and is part of it, so Detach has to unregister it before the
  // plug-in is deleted.
  SessionSink m_sink{*this};
};

// Zeroes the rest of the field after the text; a text as long as the capacity would leave no
// ending zero.
void FillText(char16_t* field, int capacity, const std::u16string& text) {
  for (int i = 0; i < capacity; ++i)
    field[i] = i < static_cast<int>(text.size()) ? text[static_cast<std::size_t>(i)] : 0;
}

}  // namespace

extern "C" {

int getPluginCount() { return 1; }

// The index is ignored, as getPluginCount answers 1.
PluginProperties* getPluginProperties(PluginProperties* out, int) {
  PluginProperties properties{};
  properties.pluginId = kPluginId;
  FillText(properties.displayName, 64, u"Sim Test");
  FillText(properties.key, 64, kKey);
  FillText(properties.category, 32, u"Softphone");
  FillText(properties.versionDigit, 32, u"3");
  // The same constant that init gives to addProcessWatcher, so the declared process and the
  // watched one agree.
  FillText(properties.processName, 64, kProcessName);
  properties.flags[0] = 1;
  properties.flags[2] = 1;
  *out = properties;
  return out;
}

int getPlugin(const char16_t* key, IPlugin** out) {
  // Null is tested first because a string cannot be built from it. For a null or foreign key *out
  // stays as the caller set it, although the answer is 0.
  if (key == nullptr || std::u16string(key) != kKey) return 0;
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance == nullptr) g_instance = new TestPlugin;
  *out = g_instance;
  return 0;
}

// Deletes without calling exit, so exit must have run first: it withdraws the callbacks that point
// to this object.
int releasePlugin() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  delete g_instance;
  g_instance = nullptr;
  return 0;
}

// ---- for the tests ----

TRILLO_EXPORT bool SimTestPluginWaitFor(const char* text, int timeoutMs) {
  return TheRecords().WaitFor(text, timeoutMs, LineLog::Match::Part);
}
TRILLO_EXPORT int SimTestPluginCount(const char* text) { return TheRecords().Count(text, LineLog::Match::Part); }
TRILLO_EXPORT void SimTestPluginClear() { TheRecords().Clear(); }
// Answers 1 after getPlugin has made the plug-in, however often it is asked for, and 0 again after
// releasePlugin.
TRILLO_EXPORT int SimTestPluginLiveObjects() { return g_liveObjects; }

}  // extern "C"
