/*
 * Plays the client in one process: plain functions handed to the add-in in two tables find the
 * current double through a global pointer, record each request as a text line and return what the
 * test has set. In the other direction, the event methods note a call's state and then invoke the
 * table the add-in registered, so they report nothing before a registration has succeeded. With
 * following on, a call command also queues an event, which a worker thread raises later through
 * those same methods. One mutex guards the calls, lines, queue and registered table, and one
 * condition variable wakes both the worker and waiting tests.
 */
#include "jabber_client/JabberClientDouble.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

namespace JabberClient {

namespace {

// The entries get no context argument, so this pointer is their only way to the double. While it
// is null they record nothing and return fixed values.
std::atomic<JabberClientDouble*> g_current{nullptr};

void Record(const std::string& line) {
  if (JabberClientDouble* client = JabberClientDouble::Current()) client->Record(line);
}
// Makes a null argument visible in the recorded line; building a std::string from a null pointer
// would be undefined behaviour.
std::string Text(const char* text) { return text != nullptr ? text : "<null>"; }

std::int16_t QueryEntry(std::uint32_t interfaceNumber, std::uint16_t, void* table) {
  JabberClientDouble* client = JabberClientDouble::Current();
  return client != nullptr ? client->Query(interfaceNumber, table) : kFailure;
}

void MakeCall(const char* device, const char* number) { Record("makeCall " + Text(device) + " " + Text(number)); }
void Follows(const std::string& command) {
  if (JabberClientDouble* client = JabberClientDouble::Current()) client->Follows(command);
}
void AnswerCall(const char* device) {
  Record("answerCall " + Text(device));
  Follows("answer");
}
// endCallResult is only what the add-in is told; it does not decide whether the end of the call is
// queued.
std::int16_t EndCall(const char* device) {
  Record("endCall " + Text(device));
  Follows("end");
  JabberClientDouble* client = JabberClientDouble::Current();
  return client != nullptr ? client->endCallResult : 0;
}
void SendDtmf(const char* device, char digit) { Record("sendDtmf " + Text(device) + " " + std::string(1, digit)); }
void Mute(const char* device) { Record("muteMicrophone " + Text(device)); }
void Unmute(const char* device) { Record("unmuteMicrophone " + Text(device)); }
std::int16_t IsMuted() {
  Record("isMicrophoneMuted");
  JabberClientDouble* client = JabberClientDouble::Current();
  return client != nullptr && client->microphoneMuted ? 1 : 0;
}
void HoldCall(const char* device) {
  Record("holdCall " + Text(device));
  Follows("hold");
}
void ResumeCall(const char* device) {
  Record("resumeCall " + Text(device));
  Follows("resume");
}
std::int16_t SetActiveDevice(const char* device) {
  Record("setActiveDevice " + Text(device));
  JabberClientDouble* client = JabberClientDouble::Current();
  return client != nullptr ? client->setActiveDeviceResult : 0;
}
void LeaveActiveDevice(const char* device) { Record("leaveActiveDevice " + Text(device)); }
std::int16_t Register(const CallbackTable* table) {
  JabberClientDouble* client = JabberClientDouble::Current();
  return client != nullptr ? client->RegisterCallbacks(table) : kFailure;
}
// Without a double the answer is 1, nonzero in its low 16 bits like the member's own refusal.
std::int32_t Unregister(const CallbackTable* table) {
  JabberClientDouble* client = JabberClientDouble::Current();
  return client != nullptr ? client->UnregisterCallbacks(table) : 1;
}
void RejectCall(const char* device) { Record("rejectCall " + Text(device)); }

// Only the address counts: GetLogger hands it out and Log drops any record that does not carry it.
// The value is never read.
int g_loggerToken = 0;
std::int16_t GetLogger(const char* name, LoggerRecord* record) {
  JabberClientDouble* client = JabberClientDouble::Current();
  if (client == nullptr || client->refuse.getLogger || record == nullptr) return kFailure;
  record->logger = &g_loggerToken;
  return 0;
}
void Log(LoggerRecord* record, int level, const char* text) {
  JabberClientDouble* client = JabberClientDouble::Current();
  if (client != nullptr && record != nullptr && record->logger == &g_loggerToken) client->RecordLog(level, text);
}

// `done` runs with the lock held, so it may read guarded members directly but must not call
// methods that lock. It is tested before the first wait, so something already recorded returns
// true at once; false means it still did not hold at the timeout.
template <typename Predicate>
bool WaitFor(std::mutex& lock, std::condition_variable& changed, int timeoutMs, Predicate done) {
  std::unique_lock<std::mutex> guard(lock);
  return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), done);
}

}  // namespace

JabberClientDouble::JabberClientDouble(const std::string& addinLibrary) {
  // Set before the library is loaded, so an entry called from then on finds this double.
  g_current = this;
  // Started in the body because the loop uses the mutex, the condition variable and the queue,
  // which are all constructed by now. It runs even if loading fails below, so the destructor can
  // join in every case.
  m_answerer = std::thread([this] { AnswerLoop(); });
  // Kept in memory after dlclose: the add-in's log writer, like every program's, keeps its state
  // to the end of the process.
  m_library = dlopen(addinLibrary.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (m_library == nullptr) {
    // dlerror may answer null, which must not reach the string assignment.
    const char* error = dlerror();
    m_loadError = error != nullptr ? error : "dlopen failed";
    return;
  }
  m_initialize = reinterpret_cast<InitializeFunction>(dlsym(m_library, kInitializeExport));
  m_uninitialize = reinterpret_cast<UninitializeFunction>(dlsym(m_library, kUninitializeExport));
  if (!Loaded()) m_loadError = "the library lacks initialize or uninitialize";
}

JabberClientDouble::~JabberClientDouble() {
  {
    // Setting the flag under the lock keeps the worker from testing it, missing the notification
    // and then sleeping for good.
    std::lock_guard<std::mutex> lock(m_lock);
    m_ending = true;
  }
  m_changed.notify_all();
  // Joined before dlclose, since an answer under way may be inside one of the add-in's callbacks.
  // Answers still queued are dropped.
  m_answerer.join();
  if (m_library != nullptr) dlclose(m_library);
  // The exchange clears the pointer only if it still names this double. It needs a local copy
  // because it overwrites the expected value when it fails.
  JabberClientDouble* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

JabberClientDouble* JabberClientDouble::Current() { return g_current.load(); }

// -100 stands for an export that was not found; otherwise the add-in's own result is passed on.
int JabberClientDouble::Initialize() { return m_initialize != nullptr ? m_initialize(&QueryEntry) : -100; }
int JabberClientDouble::Uninitialize() { return m_uninitialize != nullptr ? m_uninitialize() : -100; }

// The caller's memory must hold the whole table of the interface it asks for, as the struct is
// copied in one piece. A refused or unknown interface leaves that memory untouched.
std::int16_t JabberClientDouble::Query(std::uint32_t interfaceNumber, void* table) {
  if (table == nullptr) return kFailure;
  if (interfaceNumber == kCallControlInterface) {
    if (refuse.callControl) return kFailure;
    // The braces initialise every position, so one that is not assigned below holds no
    // indeterminate value.
    CallControlApi api{};
    api.makeCall = &MakeCall;
    api.answerCall = &AnswerCall;
    api.endCall = &EndCall;
    api.sendDtmf = &SendDtmf;
    api.muteMicrophone = &Mute;
    api.unmuteMicrophone = &Unmute;
    api.isMicrophoneMuted = &IsMuted;
    api.holdCall = &HoldCall;
    api.resumeCall = &ResumeCall;
    api.setActiveDevice = &SetActiveDevice;
    api.leaveActiveDevice = &LeaveActiveDevice;
    api.registerCallbacks = &Register;
    api.unregisterCallbacks = &Unregister;
    api.rejectCall = &RejectCall;
    std::memcpy(table, &api, sizeof api);
    return 0;
  }
  if (interfaceNumber == kLoggerInterface) {
    if (refuse.logger) return kFailure;
    LoggerApi api{&GetLogger, &Log};
    std::memcpy(table, &api, sizeof api);
    return 0;
  }
  return kFailure;
}

// Keeps the pointer and not a copy, so the add-in's table must stay alive while registered. A
// second registration replaces the first.
std::int16_t JabberClientDouble::RegisterCallbacks(const CallbackTable* table) {
  if (refuse.registration || table == nullptr) return kFailure;
  std::lock_guard<std::mutex> lock(m_lock);
  m_callbacks = table;
  return 0;
}

std::int32_t JabberClientDouble::UnregisterCallbacks(const CallbackTable* table) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Counted before the refusal is tested, so refused attempts count too.
  ++m_unregistrations;
  // A refusal that only the low 16 bits tell.
  if (refuse.unregistration) return 0x70001;
  // Another table than the registered one changes nothing, yet gets the success answer. That
  // answer has low 16 bits of 0 but is not 0 as a whole, so a caller testing all 32 bits would
  // take it for a refusal.
  if (table == m_callbacks) m_callbacks = nullptr;
  return 0x70000;
}

const CallbackTable* JabberClientDouble::Callbacks() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_callbacks;
}

int JabberClientDouble::Unregistrations() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_unregistrations;
}

// At most one byte less than each array is copied into a zeroed record, so the texts stay
// terminated and longer ones are cut.
CallInformation JabberClientDouble::Information(std::int32_t callId, const std::string& name, const std::string& number,
                                                bool conference) {
  CallInformation information{};
  information.callId = callId;
  information.conference = conference ? 1 : 0;
  std::memcpy(information.number, number.data(), std::min(number.size(), sizeof information.number - 1));
  std::memcpy(information.displayName, name.data(), std::min(name.size(), sizeof information.displayName - 1));
  return information;
}

// Callbacks() has released the lock before the entry is called; the add-in may therefore call the
// client's entries from inside its callback, which lock the same non-recursive mutex. The events
// pass a local record, valid only during the call.
bool JabberClientDouble::Report(CallNotification CallbackTable::*entry, const CallInformation* information) {
  const CallbackTable* table = Callbacks();
  if (table == nullptr || table->*entry == nullptr) return false;
  (table->*entry)(information);
  return true;
}

// The state is noted before the report, so that an answerCall made inside the callback already
// finds the ringing call. It is noted even if no callback is registered and the result is false.
bool JabberClientDouble::Offer(std::int32_t callId, const std::string& name, const std::string& number) {
  const CallInformation information = Information(callId, name, number);
  NoteCall(callId, "ringing");
  return Report(&CallbackTable::callOffered, &information);
}

// For a call already known the state stays as it is, but the report still goes out.
bool JabberClientDouble::RingIfNew(std::int32_t callId, const std::string& name, const std::string& number) {
  const CallInformation information = Information(callId, name, number);
  NoteCall(callId, "ringing");
  return Report(&CallbackTable::callRinging, &information);
}

bool JabberClientDouble::Place(std::int32_t callId, const std::string& name, const std::string& number) {
  const CallInformation information = Information(callId, name, number);
  NoteCall(callId, "placed");
  return Report(&CallbackTable::callPlaced, &information);
}

// The record carries the id alone, with empty name and number, so the add-in must know the call
// from an earlier report.
bool JabberClientDouble::Connect(std::int32_t callId) {
  const CallInformation information = Information(callId, "", "");
  NoteCall(callId, "connected");
  return Report(&CallbackTable::callConnected, &information);
}

bool JabberClientDouble::Hold(std::int32_t callId) {
  const CallInformation information = Information(callId, "", "");
  NoteCall(callId, "held");
  return Report(&CallbackTable::callHeld, &information);
}

bool JabberClientDouble::End(std::int32_t callId) {
  const CallInformation information = Information(callId, "", "");
  NoteCall(callId, nullptr);
  return Report(&CallbackTable::callEnded, &information);
}

// Leaves microphoneMuted alone; a test that wants isMicrophoneMuted to agree has to set it as
// well.
bool JabberClientDouble::MuteChanged(bool muted) {
  const CallbackTable* table = Callbacks();
  if (table == nullptr) return false;
  const Notification entry = muted ? table->microphoneMuted : table->microphoneUnmuted;
  if (entry == nullptr) return false;
  entry();
  return true;
}

bool JabberClientDouble::ActiveDeviceChanged(const std::string& device) {
  const CallbackTable* table = Callbacks();
  if (table == nullptr || table->activeDeviceChanged == nullptr) return false;
  table->activeDeviceChanged(0, device.c_str());
  return true;
}

// A null state removes the call. "ringing" is stored only for an unknown id: if call 7 is
// connected, ringing it again leaves "connected". Other states overwrite the old one or add the
// call.
void JabberClientDouble::NoteCall(std::int32_t callId, const char* state) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (state == nullptr) {
    m_calls.erase(callId);
  } else if (std::string(state) != "ringing" || m_calls.count(callId) == 0) {
    m_calls[callId] = state;
  }
}

std::vector<std::string> JabberClientDouble::CallStates() {
  std::lock_guard<std::mutex> lock(m_lock);
  std::vector<std::string> states;
  for (const auto& [id, state] : m_calls) states.push_back(std::to_string(id) + " " + state);
  return states;
}

// Switching off stops new answers only; those already queued still run.
void JabberClientDouble::Follow(bool follow) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_follow = follow;
}

// Runs inside the add-in's command, so it only picks the call and queues the event. The choice is
// made now, from the states at this moment, not when the worker gets to it.
void JabberClientDouble::Follows(const std::string& command) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_follow) return;
  // The first call in the first of the states the command is for.
  const auto first = [&](std::initializer_list<const char*> states) -> std::int32_t {
    // States are the outer loop, so their order outranks the ids. With 3 held and 5 connected,
    // "end" picks 5; with 5 and 8 both ringing, "answer" picks 5, as the map is sorted by id.
    for (const char* wanted : states) {
      for (const auto& [id, state] : m_calls) {
        if (state == wanted) return id;
      }
    }
    return -1;
  };
  // Stays empty for an unknown command or when no call fits, and then nothing is queued. Since -1
  // means none, calls with negative ids are never followed.
  std::function<void()> answer;
  if (command == "answer") {
    const std::int32_t id = first({"ringing"});
    if (id >= 0) answer = [this, id] { Connect(id); };
  } else if (command == "end") {
    const std::int32_t id = first({"connected", "placed", "held", "ringing"});
    if (id >= 0) answer = [this, id] { End(id); };
  } else if (command == "hold") {
    const std::int32_t id = first({"connected"});
    if (id >= 0) answer = [this, id] { Hold(id); };
  } else if (command == "resume") {
    const std::int32_t id = first({"held"});
    if (id >= 0) answer = [this, id] { Connect(id); };
  }
  if (!answer) return;
  m_answers.push_back(std::move(answer));
  // Tests wait on the same condition variable, so waking just one thread could miss the worker.
  m_changed.notify_all();
}

// Runs the answers one at a time in the order queued.
void JabberClientDouble::AnswerLoop() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    m_changed.wait(lock, [this] { return m_ending || !m_answers.empty(); });
    if (m_ending) return;
    const std::function<void()> answer = std::move(m_answers.front());
    m_answers.pop_front();
    // The answer takes the lock itself in NoteCall and Callbacks, so holding it here would
    // deadlock. The entry has already left the queue, which commands may extend meanwhile.
    lock.unlock();
    answer();
    lock.lock();
  }
}

void JabberClientDouble::Record(const std::string& line) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_requests.push_back(line);
  m_changed.notify_all();
}

void JabberClientDouble::RecordLog(int level, const char* text) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_log.push_back(std::to_string(level) + " " + Text(text));
  m_changed.notify_all();
}

std::vector<std::string> JabberClientDouble::Requests() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_requests;
}

void JabberClientDouble::ClearRequests() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_requests.clear();
}

// Compares whole lines and counts earlier ones, so call ClearRequests before waiting for a
// repeated request.
bool JabberClientDouble::WaitForRequest(const std::string& line, int timeoutMs) {
  return WaitFor(m_lock, m_changed, timeoutMs,
                 [&] { return std::find(m_requests.begin(), m_requests.end(), line) != m_requests.end(); });
}

std::vector<std::string> JabberClientDouble::LogLines() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_log;
}

// Looks for `text` anywhere in "<level> <text>". The log is never emptied, so an earlier line also
// satisfies the wait.
bool JabberClientDouble::WaitForLog(const std::string& text, int timeoutMs) {
  return WaitFor(m_lock, m_changed, timeoutMs, [&] {
    return std::any_of(m_log.begin(), m_log.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
  });
}

}  // namespace JabberClient
