/*
 * Forwards the calls a connector makes to one process-wide object, which records them as text and
 * returns scripted results. Notifications go the other way: a test queues them, and they run on
 * the connector's thread when it calls processEvents. Both directions share one State under one
 * lock, whose condition variable wakes tests waiting for a call or a delivery. The connector's
 * connectorMain runs on its own thread, and UnloadConnector must succeed before another connector
 * can be loaded.
 */
#include <dlfcn.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "communicator_api/CommunicatorDouble.h"

namespace CommunicatorApi {

// The observer is kept by address, so it must stay alive until this Api is destroyed.
Api::Api(ApiObserver& observer) : m_observer(observer) { Double::Communicator::Instance().Attach(this, &m_observer); }
Api::~Api() { Double::Communicator::Instance().Detach(this); }

ApiResult Api::connect(const ConnectionInfo& info) { return Double::Communicator::Instance().Connect(info); }
ApiResult Api::processEvents() { return Double::Communicator::Instance().Deliver(this); }
ApiResult Api::receiveEvents(std::int32_t mask) {
  return Double::Communicator::Instance().Record("receiveEvents", std::to_string(mask));
}
ApiResult Api::requestContactProperties(std::int32_t contact) {
  return Double::Communicator::Instance().Record("requestContactProperties", std::to_string(contact));
}
ApiResult Api::requestContactPresence(std::int32_t contact) {
  return Double::Communicator::Instance().Record("requestContactPresence", std::to_string(contact));
}
ApiResult Api::answerCall() { return Double::Communicator::Instance().Record("answerCall"); }
ApiResult Api::hangupCall() { return Double::Communicator::Instance().Record("hangupCall"); }
ApiResult Api::holdCall(bool hold) { return Double::Communicator::Instance().Record("holdCall", hold ? "1" : "0"); }
ApiResult Api::muteCall(bool mute) { return Double::Communicator::Instance().Record("muteCall", mute ? "1" : "0"); }
ApiResult Api::sendDTMF(char digit) { return Double::Communicator::Instance().Record("sendDTMF", std::string(1, digit)); }
// An empty note still leaves the separating space: state 3 is recorded as "setPresence 3 " and
// must be matched that way.
ApiResult Api::setPresence(PresenceState state, const String& note) {
  return Double::Communicator::Instance().Record("setPresence", std::to_string(state) + " " + note.Ptr());
}
ApiResult Api::startCommunication(std::int32_t type, const std::vector<String>& addresses) {
  std::string arguments = std::to_string(type);
  for (const auto& address : addresses) arguments += std::string(" ") + address.Ptr();
  return Double::Communicator::Instance().Record("startCommunication", arguments);
}

}  // namespace CommunicatorApi

namespace CommunicatorApi::Double {

namespace {
typedef int (*ConnectorMain)();
}  // namespace

// The lock guards every other member. It is not recursive, so a method that holds it must not call
// another that takes it.
struct Communicator::State {
  std::mutex lock;
  std::condition_variable changed;
  Api* api = nullptr;
  ApiObserver* observer = nullptr;
  std::deque<std::function<void(ApiObserver&)>> pending;
  // Counts notifications queued, while delivered counts those the observer has finished with; the
  // two are equal when nothing is outstanding.
  std::uint64_t played = 0;
  std::uint64_t delivered = 0;
  std::uint64_t processed = 0;
  int refusals = 0;
  std::map<std::string, ApiResult> results;
  std::vector<std::string> calls;
  // Filled by NewCall and kept after CallTerminated, so later notifications for an id still carry
  // its address and direction.
  std::map<std::int32_t, Call> knownCalls;

  void* library = nullptr;
  std::thread runner;
  std::shared_future<int> exit;
};

Communicator& Communicator::Instance() {
  static Communicator communicator;
  return communicator;
}

Communicator::State& Communicator::state() {
  static State state;
  return state;
}

// The lock stays held while dlopen runs the library's initialisers, so none of them may build an
// Api or call one.
bool Communicator::LoadConnector(const std::string& library) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.library != nullptr) return false;
  // Kept in the process once loaded, as the communicator keeps its connectors until it ends: the
  // desktop toolkits the sanitizers watch do not take the unloading of a library that shares them.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return false;
  auto entry = reinterpret_cast<ConnectorMain>(dlsym(handle, "connectorMain"));
  if (entry == nullptr) {
    dlclose(handle);
    return false;
  }
  s.library = handle;
  // The task stores the result of connectorMain, or an exception that leaves it, for WaitForExit
  // to return or rethrow.
  std::packaged_task<int()> task(entry);
  s.exit = task.get_future().share();
  s.runner = std::thread(std::move(task));
  return true;
}

// The future is copied so that the wait runs without the lock, which the connector needs for its
// own calls. With no connector loaded the answer is -1 at once.
int Communicator::WaitForExit(int timeoutMs) {
  std::shared_future<int> exit;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    exit = state().exit;
  }
  if (!exit.valid() || exit.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) return -1;
  return exit.get();
}

void Communicator::UnloadConnector(int timeoutMs) {
  State& s = state();
  if (WaitForExit(0) < 0) {
    // This only queues the sign-out: the connector must still call processEvents and return from
    // connectorMain by itself within the timeout.
    SignOut();
    WaitForExit(timeoutMs);
  }
  std::unique_lock<std::mutex> guard(s.lock);
  if (s.runner.joinable()) {
    // The library pointer stays set on this path, so LoadConnector keeps refusing until a later
    // unload succeeds.
    if (s.exit.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;  // stuck: keep it loaded
    // The future is ready slightly before the thread has ended, so the join still matters. It runs
    // unlocked in case the ending thread calls in once more.
    std::thread runner = std::move(s.runner);
    guard.unlock();
    runner.join();
    guard.lock();
  }
  if (s.library != nullptr) {
    void* library = s.library;
    s.library = nullptr;
    guard.unlock();
    // The code stays mapped, so loading the same library again finds its static variables as the
    // last run left them.
    dlclose(library);
    guard.lock();
  }
  s.exit = {};
  s.pending.clear();
  // The dropped notifications count as delivered. With 5 played and 3 delivered, WaitDelivered
  // would otherwise wait for a total that these can no longer bring about.
  s.delivered = s.played;
  s.refusals = 0;
  s.results.clear();
  s.calls.clear();
  s.knownCalls.clear();
}

// Replaces what is left of an earlier count rather than adding to it.
void Communicator::RefuseConnects(int count) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().refusals = count;
}

// The result stays until UnloadConnector. "processEvents" can be scripted too, although it is not
// recorded as a call.
void Communicator::SetResult(const std::string& operation, ApiResult result) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().results[operation] = result;
}

// Nothing here wakes the connector; the notification waits for its next processEvents.
void Communicator::Notify(std::function<void(ApiObserver&)> notification) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().pending.push_back(std::move(notification));
  ++state().played;
}

void Communicator::ConnectionState(std::int32_t value) {
  Notify([value](ApiObserver& observer) { observer.connectionStateChange(value); });
}

void Communicator::SignOut() {
  Notify([](ApiObserver& observer) { observer.signedOut(); });
}

void Communicator::NewCall(std::int32_t id, const std::string& uri, bool outgoing) {
  Call call;
  call.remoteUri = uri;
  call.id = id;
  call.direction = outgoing ? 1 : 0;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    state().knownCalls[id] = call;
  }
  Notify([call](ApiObserver& observer) { observer.newCall(call); });
}

namespace {
// The caller holds the lock. An id never announced gives a call with just that id, an empty
// address and direction 0, so a test can play states for unknown calls.
Call KnownCall(const std::map<std::int32_t, Call>& calls, std::int32_t id) {
  const auto found = calls.find(id);
  if (found != calls.end()) return found->second;
  Call call;
  call.id = id;
  return call;
}
}  // namespace

void Communicator::CallState(std::int32_t id, std::int32_t value) {
  Call call;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    call = KnownCall(state().knownCalls, id);
  }
  Notify([call, value](ApiObserver& observer) { observer.callStateChanged(call, value); });
}

void Communicator::CallTerminated(std::int32_t id) {
  Call call;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    call = KnownCall(state().knownCalls, id);
  }
  Notify([call](ApiObserver& observer) { observer.callTerminated(call); });
}

void Communicator::MuteState(bool muted) {
  Notify([muted](ApiObserver& observer) { observer.callMuteState(muted); });
}

void Communicator::ContactPresence(std::int32_t contact, PresenceState value) {
  Presence presence;
  presence.contact = contact;
  presence.state = value;
  Notify([presence](ApiObserver& observer) { observer.contactPresence(presence); });
}

bool Communicator::WaitDelivered(int timeoutMs) {
  State& s = state();
  std::unique_lock<std::mutex> guard(s.lock);
  // The target is fixed on entry, so notifications played during the wait do not prolong it: with
  // 7 played and 5 delivered, two more deliveries end it.
  const std::uint64_t target = s.played;
  return s.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return s.delivered >= target; });
}

std::vector<std::string> Communicator::Calls() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().calls;
}

void Communicator::ForgetCalls() {
  std::lock_guard<std::mutex> guard(state().lock);
  state().calls.clear();
}

// Looks through everything since the last ForgetCalls, so an earlier match returns at once. The
// whole text must match: "holdCall" does not find "holdCall 1".
bool Communicator::WaitCall(const std::string& call, int timeoutMs) {
  State& s = state();
  std::unique_lock<std::mutex> guard(s.lock);
  return s.changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    for (const auto& made : s.calls) {
      if (made == call) return true;
    }
    return false;
  });
}

std::uint64_t Communicator::ProcessedEvents() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().processed;
}

void Communicator::Attach(Api* api, ApiObserver* observer) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().api = api;
  state().observer = observer;
}

void Communicator::Detach(Api* api) {
  std::lock_guard<std::mutex> guard(state().lock);
  // An older Api destroyed after a newer one attached must not cut off the newer one's observer.
  if (state().api != api) return;
  state().api = nullptr;
  state().observer = nullptr;
}

ApiResult Communicator::Record(const std::string& operation, const std::string& arguments) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.calls.push_back(arguments.empty() ? operation : operation + " " + arguments);
  s.changed.notify_all();
  const auto scripted = s.results.find(operation);
  return scripted != s.results.end() ? scripted->second : 0;
}

// A refused attempt is recorded as well, and a refusal comes before a scripted result. After
// RefuseConnects(2), two calls return 1; the third, with no result scripted, queues states 1 and 2
// and returns 0.
ApiResult Communicator::Connect(const ConnectionInfo& info) {
  std::ostringstream text;
  text << info.connectorId.Ptr() << ' ' << info.version.Ptr() << ' ' << (info.enabled ? 1 : 0);
  for (const auto& texts : info.texts) {
    text << ' ' << texts.language.Ptr() << ' ' << texts.name.Ptr() << '|' << texts.vendor.Ptr() << '|'
         << texts.description.Ptr();
  }
  // Record takes the lock itself, so it has to run before the lock is taken here.
  const ApiResult result = Record("connect", text.str());
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.refusals > 0) {
    --s.refusals;
    return 1;
  }
  if (result != 0) return result;
  // Queued directly, since Notify would take the lock already held.
  for (const std::int32_t value : {1, 2}) {
    s.pending.push_back([value](ApiObserver& observer) { observer.connectionStateChange(value); });
    ++s.played;
  }
  return 0;
}

ApiResult Communicator::Deliver(Api* api) {
  State& s = state();
  std::unique_lock<std::mutex> guard(s.lock);
  ++s.processed;
  // Checked again each round, because a callback may destroy this Api or attach another; what
  // remains then stays queued. Notifications added during a callback are delivered in the same
  // pass.
  while (!s.pending.empty() && s.api == api && s.observer != nullptr) {
    auto notification = std::move(s.pending.front());
    s.pending.pop_front();
    ApiObserver* observer = s.observer;
    // The callback runs unlocked, so the observer can call the Api from inside it without blocking
    // on this lock.
    guard.unlock();
    notification(*observer);
    guard.lock();
    // Counted after the callback returns, so WaitDelivered also waits for what the observer does
    // in it.
    ++s.delivered;
    s.changed.notify_all();
  }
  s.changed.notify_all();
  const auto scripted = s.results.find("processEvents");
  return scripted != s.results.end() ? scripted->second : 0;
}

}  // namespace CommunicatorApi::Double
