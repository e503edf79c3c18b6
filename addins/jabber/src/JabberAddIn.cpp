/*
 * Links the client to the runtime side. The client's callbacks register calls and put events into
 * one queue, which the proxy is given as well and which a single worker thread serves.
 * Initialization fetches the client's function tables, registers the callbacks, starts the worker
 * and connects the proxy. Shutting down stops the worker, then releases the proxy, then
 * unregisters the callbacks. Callbacks find the object only through g_callbackTarget and are
 * counted while they run, so that it is not deleted under them.
 */
#include "JabberAddIn.h"

#include <dlfcn.h>
#include <link.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "DeviceText.h"
#include "TrilloProxy.h"
#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "framework/RecordText.h"
#include "logwriter/LogWriter.h"
#include "platform/Text.h"

VLM_FILE_VERSION(4, 2, 0, 7);

namespace Velmora::Jabber {

namespace {

// Guards g_instance, which Instance sets and the destructor clears.
std::mutex g_instanceLock;
JabberAddIn* g_instance = nullptr;

// The live add-in for the client's callbacks; null outside its life.
std::atomic<JabberAddIn*> g_callbackTarget{nullptr};

// The client's callbacks in flight: the add-in goes only once none of them may still use it.
std::mutex g_flightLock;
// Signalled when g_inFlight falls to zero.
std::condition_variable g_flightLanded;
int g_inFlight = 0;

// Runs `deliver` with the live add-in, counted in flight while it runs; 0 without one.
template <class Deliver>
std::int32_t ToTarget(Deliver deliver) {
  {
    // Counted before the target is read. LandCallbacks clears the target first and then waits for
    // the count, so a callback either sees null or is waited for.
    std::lock_guard<std::mutex> lock(g_flightLock);
    ++g_inFlight;
  }
  std::int32_t result = 0;
  try {
    if (JabberAddIn* addin = g_callbackTarget.load()) result = deliver(*addin);
  } catch (...) {
    // Nothing may escape into the client.
  }
  {
    std::lock_guard<std::mutex> lock(g_flightLock);
    // Reached after an exception too, because the catch above swallows it. A count left too high
    // would keep LandCallbacks waiting forever.
    if (--g_inFlight == 0) g_flightLanded.notify_all();
  }
  return result;
}

// Takes the add-in away from the client's callbacks and waits for those still using it.
void LandCallbacks() {
  // Cleared before the wait, so callbacks that start from now on do nothing. Called from within a
  // callback, this function would wait for itself.
  g_callbackTarget = nullptr;
  std::unique_lock<std::mutex> lock(g_flightLock);
  g_flightLanded.wait(lock, [] { return g_inFlight == 0; });
}

constexpr const char* kAddinName = "JabberAddIn";
// The log configuration the add-in would use for a file log; the add-in writes no file log.
constexpr const char* kLogConfiguration = "/Velmora/Trillo3G/JabberPlugin/Trillo_Jabber.log4cxx";

// For failures that may occur before the client's logger is available.
void WriterError(const char* text, const char* function) { LogWriter_error(text, function, LogWriter::kNoModule); }

// ---- the callback table's entries ----

std::int32_t MuteOn() {
  return ToTarget([&](JabberAddIn& addin) { return addin.OnMuteChanged(true); });
}
std::int32_t MuteOff() {
  return ToTarget([&](JabberAddIn& addin) { return addin.OnMuteChanged(false); });
}
std::int32_t Nothing() { return 0; }
// Stands in the table for both callPlaced and callDialling. A call reported through both is
// registered once but queues two events.
std::int32_t Outgoing(const JabberClient::CallInformation* information) {
  return ToTarget([&](JabberAddIn& addin) { return addin.OnCallCreated(information, CALL_OUTGOING, OUTGOING_CALL_EVENT, false); });
}
// Serves callEnded and callRemoved, so the worker may get two end events for one call.
std::int32_t Terminated(const JabberClient::CallInformation* information) {
  return ToTarget([&](JabberAddIn& addin) { return addin.OnCallEvent(information, TERMINATED_CALL_EVENT); });
}
// Differs from Offered in one point: a ringing report of a call that FindCall already knows is
// dropped without an event.
std::int32_t Ringing(const JabberClient::CallInformation* information) {
  return ToTarget([&](JabberAddIn& addin) { return addin.OnCallCreated(information, CALL_RINGING, INCOMING_CALL_EVENT, true); });
}
std::int32_t Offered(const JabberClient::CallInformation* information) {
  return ToTarget([&](JabberAddIn& addin) { return addin.OnCallCreated(information, CALL_RINGING, INCOMING_CALL_EVENT, false); });
}
std::int32_t Connected(const JabberClient::CallInformation* information) {
  return ToTarget([&](JabberAddIn& addin) { return addin.OnConnected(information); });
}
std::int32_t Held(const JabberClient::CallInformation* information) {
  return ToTarget([&](JabberAddIn& addin) { return addin.OnCallEvent(information, ON_HOLD_CALL_EVENT); });
}
std::int32_t ActiveDevice(std::int32_t, const char* device) {
  return ToTarget([&](JabberAddIn& addin) { return addin.OnJabberActiveDevice(device); });
}

// The file of the loaded module whose full name or base name is `module`; "" when none.
std::string LoadedModuleFile(const std::string& module) {
  struct Search {
    const std::string* wanted;
    std::string found;
  } search{&module, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* search = static_cast<Search*>(data);
        // The main program is listed with an empty name. ReadModuleVersion gets its file from
        // GetExecutablePath instead.
        if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
        const std::string name = info->dlpi_name;
        // "libx.so" matches "/opt/a/libx.so", and so does the full path.
        if (name == *search->wanted || std::filesystem::path(name).filename() == *search->wanted) {
          search->found = name;
          // A value other than 0 ends the iteration, so the first match counts.
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

// The add-in's own file.
std::string OwnFile() {
  Dl_info info{};
  // Any function of this module would do: dladdr names the file that contains the address.
  if (dladdr(reinterpret_cast<void*>(&MuteOn), &info) == 0 || info.dli_fname == nullptr) return "";
  return info.dli_fname;
}

}  // namespace

// An empty name asks for the running program. A name that matches no loaded module is answered
// with the program's version as well. False means that no version text could be had.
bool ReadModuleVersion(const std::string& module, std::string& version) {
  std::string file = module.empty() ? std::string() : LoadedModuleFile(module);
  if (file.empty() && GetExecutablePath(file) != 0) return false;
  GetFileVersion(version, file.c_str(), nullptr);
  return !version.empty();
}

// ---- MuteGuard ----

void MuteGuard::Arm() {
  // Arming again starts the three seconds anew.
  std::lock_guard<std::mutex> lock(m_lock);
  m_armed = true;
  m_due = Platform::Clock::Deadline(std::chrono::seconds(3));
}

// Also true while the guard has never been armed. It turns false three seconds after the last Arm
// and stays so until the next one.
bool MuteGuard::Running() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return !m_armed || Platform::Clock::now() < m_due;
}

// ---- the object ----

JabberAddIn* JabberAddIn::Instance() {
  // Creates the object on first use. After release the next call makes a new one, so pointers must
  // not be kept across a release.
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance == nullptr) g_instance = new JabberAddIn();
  return g_instance;
}

JabberAddIn::JabberAddIn() {
  // The foundation's lines (the pipe client's among them) go to the log writer.
  SetLogger(&LogWriter_LogCallback);
  std::string local;
  std::string common;
  std::string folder;
  std::string configuration;
  // Unless both folders are known, both texts stay empty.
  if (GetLocalAppDataFolder(local) == 0 && GetCommonAppDataFolder(common) == 0) {
    folder = local + "/Velmora/logs";
    configuration = common + kLogConfiguration;
  }
  // Configuration from file switched off: the basic configuration only, the writer stays inactive.
  LogWriter_init(configuration.c_str(), folder.c_str(), kAddinName, nullptr, false);
}

// Valid only for an object made with new, as Instance does. The pointer is dead afterwards.
void JabberAddIn::release() { delete this; }

JabberAddIn::~JabberAddIn() {
  // Events not yet handled are dropped, so that the stop event below is not queued behind them.
  if (m_eventQueue.size() != 0) m_eventQueue.clear();
  if (m_callList.size() != 0) m_callList.clear();
  if (m_worker.joinable()) {
    // A worker still running (uninitialize was never called): it is told to stop first.
    m_eventQueue.push(MakeEvent(STOP_EVENT, 0));
    // Destroying a std::thread that is still joinable would end the process.
    m_worker.join();
  }
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (g_instance == this) g_instance = nullptr;
}

// Lines are dropped silently until both the client's logger table and its record are set, and
// again after unInitializeJabberPoints has cleared them.
void JabberAddIn::JabberLog(int level, const char* format, ...) {
  const JabberClient::LoggerApi* api = m_loggerApi.load();
  JabberClient::LoggerRecord* record = m_logger.load();
  if (api == nullptr || record == nullptr || api->log == nullptr) return;
  char message[256];
  va_list arguments;
  va_start(arguments, format);
  // Cuts the message to 255 characters. The version prefix is added afterwards and does not count
  // towards them.
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  const std::string line = "JabberAddIn v." + m_version + ": " + message;
  api->log(record, level, line.c_str());
}

void JabberAddIn::CheckHostVersion() {
  std::string host;
  // Without a readable version m_hostChangesDevices keeps the value it had.
  if (!ReadModuleVersion("", host)) return;
  m_hostChangesDevices = HostChangesDevices(host);
  if (!m_hostChangesDevices) {
    JabberLog(5, "Jabber does not support changing of activeDevice from plugin side. Jabber version '%s'", host.c_str());
  }
}

void JabberAddIn::FillCallbacks() {
  // Entries not assigned below are null for the client.
  std::memset(static_cast<void*>(&m_callbackStorage), 0, sizeof m_callbackStorage);
  m_callbackStorage.microphoneMuted = &MuteOn;
  m_callbackStorage.microphoneUnmuted = &MuteOff;
  m_callbackStorage.notification4 = &Nothing;
  m_callbackStorage.callPlaced = &Outgoing;
  m_callbackStorage.callEnded = &Terminated;
  m_callbackStorage.callRinging = &Ringing;
  m_callbackStorage.callOffered = &Offered;
  m_callbackStorage.callConnected = &Connected;
  m_callbackStorage.callHeld = &Held;
  m_callbackStorage.callRemoved = &Terminated;
  m_callbackStorage.callDialling = &Outgoing;
  m_callbackStorage.notification13 = &Nothing;
  m_callbackStorage.activeDeviceChanged = &ActiveDevice;
  m_callbackStorage.notification17 = &Nothing;
  m_callbackStorage.notification18 = &Nothing;
  m_callbackStorage.notification19 = &Nothing;
  m_callbackStorage.notification20 = &Nothing;
}

// Every step before the worker's start returns -1 on failure with no thread running, so the client
// may try again. Once the worker runs, a further call changes nothing and returns 0.
int JabberAddIn::initializeJabberPoints(JabberClient::QueryFunction query) {
  FunctionTracer trace("JabberAddIn::initializeJabberPoints");
  if (m_worker.joinable()) {
    // Started already (a client that calls initialize twice): the running add-in stays as it is.
    JabberLog(5, "JabberAddIn is initialized already");
    return 0;
  }
  if (query == nullptr) {
    WriterError("Failed to get call control AM API.", "JabberAddIn::initializeJabberPoints");
    return -1;
  }
  if (query(JabberClient::kCallControlInterface, JabberClient::kInterfaceVersion, &m_callControlStorage) ==
      JabberClient::kFailure) {
    WriterError("Failed to get call control AM API.", "JabberAddIn::initializeJabberPoints");
    return -1;
  }
  // Set only after the query has filled the table, since other methods take a non-null pointer to
  // mean a usable table.
  m_gAccessoryProviderAPIs = &m_callControlStorage;
  if (query(JabberClient::kLoggerInterface, JabberClient::kInterfaceVersion, &m_loggerStorage) == JabberClient::kFailure) {
    WriterError("Fail to get the logger API.", "JabberAddIn::initializeJabberPoints");
    return -1;
  }
  m_loggerApi = &m_loggerStorage;
  if (m_loggerStorage.getLogger == nullptr ||
      m_loggerStorage.getLogger(kAddinName, &m_loggerRecordStorage) == JabberClient::kFailure) {
    WriterError("Fail to get the logger.", "JabberAddIn::initializeJabberPoints");
    return -1;
  }
  m_logger = &m_loggerRecordStorage;

  const std::string own = OwnFile();
  if (!ReadModuleVersion(std::filesystem::path(own).filename().string(), m_version)) m_version.clear();
  // Follows the reading of m_version, because JabberLog puts that text at the front of its lines.
  CheckHostVersion();
  JabberLog(4, "Velmora Jabber Plug-in Version: %s ", m_version.c_str());
  JabberLog(5, "Logger API is initialized successfully. Registering callbacks...");

  FillCallbacks();
  // Set before registering, because the client may call back as soon as it has the table. A failed
  // registration takes it back.
  g_callbackTarget = this;
  const JabberClient::CallControlApi* api = m_gAccessoryProviderAPIs.load();
  if (api->registerCallbacks == nullptr || api->registerCallbacks(&m_callbackStorage) == JabberClient::kFailure) {
    g_callbackTarget = nullptr;
    JabberLog(1, "Failed to register the AM callbacks");
    WriterError("Failed to register the callbacks.", "JabberAddIn::initializeJabberPoints");
    return -1;
  }
  m_callbacks = &m_callbackStorage;

  // Events that callbacks queued before this point wait in m_eventQueue until the worker takes
  // them.
  m_worker = std::thread(&JabberAddIn::pluginThread, this);
  JabberLog(4, "Connected to Jabber successfully");

  VLMJabberTrilloProxy* proxy = VLMJabberTrilloProxy::Instance();
  // The proxy gets the address of this object's queue and a function that uses this object, so it
  // has to be released first. If connecting fails, the worker and the callbacks stay active until
  // unInitializeJabberPoints, which then leaves the proxy alone because m_proxyConnected is still
  // false.
  if (proxy->connect(&m_eventQueue, [this] { reannounce(); }) != 0) {
    JabberLog(4, "Failed to connect to Trillo3G");
    return -1;
  }
  m_proxyConnected = true;
  JabberLog(4, "Connected to Trillo3G successfully");

  // Such a host cannot be told to switch devices, so the runtime side's device is simply taken as
  // the active one. Without a device text from the proxy the earlier m_jabberDevice stays and the
  // product id is taken from that.
  if (!m_hostChangesDevices) {
    const std::string device = proxy->deviceText();
    std::lock_guard<std::recursive_mutex> lock(m_deviceLock);
    if (!device.empty()) m_jabberDevice = device;
    m_ownDeviceActive = true;
    m_productIdText = ProductIdAfterAmpersand(m_jabberDevice);
    JabberLog(5, "change trillo active device by force returns '%d'", device.empty() ? -1 : 0);
  }
  return 0;
}

int JabberAddIn::unInitializeJabberPoints() {
  FunctionTracer trace("JabberAddIn::unInitializeJabberPoints");
  // Joins the end of the queue, behind the events that are already waiting.
  m_eventQueue.push(MakeEvent(STOP_EVENT, 0));
  // The worker has ended before the proxy is released, so it cannot be using it then.
  if (m_worker.joinable()) m_worker.join();
  VLMJabberTrilloProxy* proxy = VLMJabberTrilloProxy::Current();
  // The exchange lets the restart and the release happen once, even if this method is called
  // again.
  if (m_proxyConnected.exchange(false) && proxy != nullptr) {
    proxy->sendRestartPipe();
    proxy->release();
  }
  JabberLog(4, "Disconnected from Trillo3G successfully");
  const JabberClient::CallControlApi* api = m_gAccessoryProviderAPIs.load();
  if (api != nullptr) {
    // A table without this entry counts as a failure, which is logged but does not stop the
    // clean-up.
    const std::int32_t result =
        api->unregisterCallbacks != nullptr ? api->unregisterCallbacks(&m_callbackStorage) : JabberClient::kFailure;
    // Only the low 16 bits decide here.
    if ((result & 0xFFFF) != 0) {
      JabberLog(1, "Failed to unregister callbacks...");
      WriterError("Failed to unregister the callbacks.", "JabberAddIn::unInitializeJabberPoints");
    }
    m_gAccessoryProviderAPIs = nullptr;
  }
  // Needed even after unregistering, since a callback that began earlier may still be running. The
  // logger is cleared only afterwards, so such a callback can still log.
  LandCallbacks();
  m_loggerApi = nullptr;
  m_logger = nullptr;
  m_callbacks = nullptr;
  return 0;
}

// ---- callbacks ----

int JabberAddIn::OnMuteChanged(bool muted) {
  // A mute report names no call, so the event carries call id 0.
  m_eventQueue.push(MakeEvent(muted ? MUTEON_CALL_EVENT : MUTEOFF_CALL_EVENT, 0));
  return 0;
}

int JabberAddIn::OnCallCreated(const JabberClient::CallInformation* information, std::int32_t state, std::int32_t kind,
                               bool onlyWhenUnknown) {
  if (information == nullptr) return 0;
  // Nothing is queued in this case. Without the flag a known call still gets its event.
  if (onlyWhenUnknown && FindCall(information->callId) != nullptr) return 0;
  auto call = std::make_shared<VLMJabberCall>(*information, state, std::make_shared<VLMJabberContact>(*information));
  // A call that is registered already keeps its object and its state, and the new one is dropped.
  if (!Registered(information->callId)) Register(call);
  // Queued after the registration, so the worker can find the call when it takes the event.
  m_eventQueue.push(MakeEvent(kind, information->callId));
  return 0;
}

// Registers nothing, so the worker may be handed the id of an unknown call.
int JabberAddIn::OnCallEvent(const JabberClient::CallInformation* information, std::int32_t kind) {
  if (information == nullptr) return 0;
  m_eventQueue.push(MakeEvent(kind, information->callId));
  return 0;
}

int JabberAddIn::OnConnected(const JabberClient::CallInformation* information) {
  if (information == nullptr) return 0;
  // The connection may be the first report of a call, which then starts in the connected state. A
  // known call keeps its state here.
  if (!Registered(information->callId)) {
    Register(std::make_shared<VLMJabberCall>(*information, CALL_CONNECTED, std::make_shared<VLMJabberContact>(*information)));
  }
  m_eventQueue.push(MakeEvent(CONNECTED_CALL_EVENT, information->callId));
  return 0;
}

// The answer may be outdated once the lock is released. Register makes the final decision.
bool JabberAddIn::Registered(std::int32_t id) {
  std::lock_guard<std::mutex> lock(m_registryLock);
  return m_callRegistry.count(id) != 0;
}

void JabberAddIn::Register(const CallPtr& call) {
  {
    std::lock_guard<std::mutex> lock(m_registryLock);
    // If two threads report the same id at once, only the one whose emplace succeeds adds its call
    // to the list. The lock is released before the push, so the two locks are not held together.
    if (!m_callRegistry.emplace(call->getId(), call).second) return;
  }
  m_callList.push(call);
}

// Leaves m_callList alone. Afterwards the same id can be registered again.
void JabberAddIn::Unregister(std::int32_t id) {
  std::lock_guard<std::mutex> lock(m_registryLock);
  m_callRegistry.erase(id);
}

}  // namespace Velmora::Jabber

// ---- exports ----

extern "C" {

// Called again without uninitialize, it reaches the same object.
__attribute__((visibility("default"))) int initialize(JabberClient::QueryFunction query) {
  return Velmora::Jabber::JabberAddIn::Instance()->initializeJabberPoints(query);
}

// The object is deleted only after unInitializeJabberPoints has waited for the worker and the
// callbacks. A later initialize starts with a new one.
__attribute__((visibility("default"))) int uninitialize() {
  Velmora::Jabber::JabberAddIn* addin = Velmora::Jabber::JabberAddIn::Instance();
  addin->unInitializeJabberPoints();
  addin->release();
  return 0;
}

}  // extern "C"
