/*
 * Represents one web client as a session with the runtime. Construction registers the session and
 * its two event sinks; the runtime's callbacks then go through enqueue into bounded queues, which
 * the pop operations empty into lists for the replies. unregister undoes this, whether called
 * directly, by the destructor or after a failed construction. m_sessionLock guards the session and
 * queueLock the queues; where both are needed, m_sessionLock is taken first.
 */
#include "rest/UserPlugin.h"

#include <exception>
#include <sstream>
#include <utility>

#include "foundation/Log.h"
#include "rest/PluginInterface.h"
#include "rest/RestHelpers.h"
#include "rest/RuntimeRecords.h"
#include "rest/ServiceLimits.h"

namespace Velmora::Rest {
namespace {

const char* const kConstructor = "CUserPlugin::CUserPlugin";
// The runtime's statuses of a plug-in.
const int kStatusAttached = 2;
const int kStatusDetached = 5;

}  // namespace

CUserPlugin::CUserPlugin(std::u16string clientName, ISessionManager* manager, CPluginInterface& owner)
    : m_owner(owner), sessionManager(manager), name(std::move(clientName)) {
  try {
    registerWithRuntime();
  } catch (...) {
    GetLogger()(1, "Unexpected error while getting SessionManager from Trillo3G.", kConstructor, kLogExtra);
    // The constructor does not pass the exception on. The object exists either way, and
    // m_registrationResult tells whether it is usable: zero for a session, nonzero for none.
    m_registrationResult = 1;
    try {
      // The failure may have come after the session or the sinks were set up, so whatever exists
      // by now is given back.
      unregister();
    } catch (...) {
      GetLogger()(1, "Unexpected error while giving the session up.", kConstructor, kLogExtra);
    }
    registered = false;
  }
}

CUserPlugin::~CUserPlugin() {
  VLM_TRACE_SCOPE();
  // The exchange reads and clears the flag in one step, so a client that was already unregistered
  // is not given up again here.
  if (registered.exchange(false)) {
    try {
      unregister();
    } catch (...) {
      GetLogger()(1, "Unexpected error while giving the session up.", "CUserPlugin::~CUserPlugin", kLogExtra);
    }
  }
}

void CUserPlugin::registerWithRuntime() {
  if (sessionManager == nullptr) {
    LogError("Failed to retrieve SessionManager instance from Trillo3G: no session manager", kConstructor, kLogExtra);
    m_registrationResult = 1;
    return;
  }
  ISession* created = nullptr;
  const int result = sessionManager->registerSession(name.c_str(), &created);
  if (result != kTrilloOk || created == nullptr) {
    // Takes over a session that came along with an error code, so it is released on return.
    SessionRef discarded(created);
    // Success without a session must not look like success: an OK result with a null pointer
    // becomes 1, while an error code is kept as it is.
    m_registrationResult = result != kTrilloOk ? result : 1;
    std::ostringstream line;
    line << "Failed to retrieve SessionManager instance from Trillo3G. Returned error code: " << m_registrationResult;
    LogStreamError(line, kConstructor, kLogExtra);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    session.reset(created);
    int id = -1;
    // If the runtime does not give an id, pluginId keeps the value it had.
    if (session->getPluginId(&id) == kTrilloOk) pluginId = id;
  }
  {
    // Queues and sinks must exist before the callbacks are registered below, as an event may
    // arrive at once and enqueue discards what has no queue.
    std::lock_guard<std::mutex> lock(queueLock);
    callStateQueue = std::make_unique<std::deque<std::int32_t>>();
    callRequestQueue = std::make_unique<std::deque<CallRequestEventArgs>>();
    callEventQueue = std::make_unique<std::deque<CallStateEventArgs>>();
    smEventsSink = std::make_unique<SMEvents>(*this);
    callEventsSink = std::make_unique<CallEvents>(*this);
  }
  sessionManager->registerCallback(smEventsSink.get());
  session->registerCallback(callEventsSink.get());

  // The name doubles as the client's device session id.
  if (m_owner.getActiveDevice()) m_owner.internalAttach(name);

  m_registrationResult = 0;
  // Set last, once nothing more can fail. An exception in an earlier step leads to the cleanup in
  // the constructor instead.
  registered = true;
}

bool CUserPlugin::unregister() {
  const char* const function = "CUserPlugin::unregister";
  LogDebug("Into CUserPlugin::unregister() method...", function, kLogExtra);
  // Held while the session is taken away, so setActive and getCallCommand either finish with it
  // first or find none.
  std::unique_lock<std::mutex> sessionHold(m_sessionLock);
  // A second call ends here and returns false, which makes repeated calls harmless.
  if (!session) {
    LogDebug("Leave CUserPlugin::unregister() method: Invalid session...", function, kLogExtra);
    registered = false;
    return false;
  }
  if (sessionManager != nullptr) {
    // The sinks go before their queues: a callback in progress either finds its queue or none.
    if (smEventsSink) sessionManager->unregisterCallback(smEventsSink.get());
    if (callEventsSink) session->unregisterCallback(callEventsSink.get());
    sessionManager->unregisterSession(session.get());
    // From here on setActive returns its failure value without calling the runtime.
    sessionManager = nullptr;
    std::lock_guard<std::mutex> lock(queueLock);
    smEventsSink.reset();
    callStateQueue.reset();
    callEventsSink.reset();
    callRequestQueue.reset();
    callEventQueue.reset();
  }
  // The session moves into a local reference: other methods see none from now on, yet it stays
  // alive until the owner has released the device session below.
  SessionRef released = std::move(session);
  // Unlocked before calling the owner, so that internalRelease does not run under this client's
  // lock.
  sessionHold.unlock();

  m_owner.internalRelease(name);
  released.reset();
  registered = false;
  LogDebug("Leave CUserPlugin::unregister() method...", function, kLogExtra);
  return true;
}

std::int32_t CUserPlugin::setActive(bool active) {
  const char* const function = "CUserPlugin::setActive";
  LogDebug("Into CUserPlugin::setActive() method...", function, kLogExtra);
  // This value is returned when there is no session; handleIsActive reports it like a runtime
  // error code.
  std::int32_t result = 1;
  {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    // Without a session the runtime would be told about plug-in id -1, which is nobody.
    if (sessionManager != nullptr && session) {
      // True sends status 2 and false sends status 5.
      result = sessionManager->setPluginStatus(pluginId, active ? kStatusAttached : kStatusDetached);
    }
  }
  LogDebug("Leave CUserPlugin::setActive() method...", function, kLogExtra);
  return result;
}

CallCommandRef CUserPlugin::getCallCommand() {
  const char* const function = "CUserPlugin::getCallCommand";
  LogDebug("Into CUserPlugin::getCallCommand() method...", function, kLogExtra);
  CallCommandRef command;
  {
    std::lock_guard<std::mutex> lock(m_sessionLock);
    if (session) {
      ICallCommand* received = nullptr;
      const int result = session->getCallCommand(&received);
      // Ownership is taken before the result is checked, so a command that came with an error is
      // released too. The caller then gets an empty reference, as it does without a session.
      command.reset(received);
      if (result != kTrilloOk) {
        command.reset();
        std::ostringstream line;
        line << "Failed to get CallCommand from plug-in's session. " << "Returned error code: " << result;
        LogStreamError(line, function, kLogExtra);
      }
    }
  }
  LogDebug("Leave CUserPlugin::getCallCommand() method...", function, kLogExtra);
  return command;
}

std::int32_t CUserPlugin::getPluginId() const {
  std::lock_guard<std::mutex> lock(m_sessionLock);
  // unregister does not reset the id, so it can still be read after the session has gone.
  return pluginId;
}

namespace {

// Moves a queue into the caller's list, each element converted; the pop operations' common road.
template <class Queue, class List, class Convert>
std::uint8_t PopQueue(std::mutex& lock, std::unique_ptr<Queue>& queue, const std::shared_ptr<List>& list,
                      Convert convert, const char* operation) {
  const std::string function = std::string("CUserPlugin::") + operation;
  const std::string leave = std::string("CPluginInterface::") + operation + "() method: ";
  LogDebug(("Into CUserPlugin::" + std::string(operation) + "() method...").c_str(), function.c_str(), kLogExtra);
  if (!list) {
    LogDebug(("Leave " + leave + "Invalid arguments: NULL...").c_str(), function.c_str(), kLogExtra);
    return kPopNullList;
  }
  // The queue pointer came in by reference and is tested under the lock, because unregister may
  // reset it at any time before that.
  std::lock_guard<std::mutex> hold(lock);
  if (!queue) {
    LogDebug(("Leave " + leave + "Invalid object: NULL...").c_str(), function.c_str(), kLogExtra);
    return kPopNoQueues;
  }
  // Earlier contents of the list are dropped, but only past both checks; a failed call leaves the
  // list as it was.
  list->clear();
  for (const auto& element : *queue) list->push_back(convert(element));
  // Cleared after every element is converted, so an exception on the way loses no event. The lock
  // spans copy and clear, so an event arriving meanwhile waits and stays for the next pop.
  queue->clear();
  LogDebug(("Leave CUserPlugin::" + std::string(operation) + "() method...").c_str(), function.c_str(), kLogExtra);
  return kPopDone;
}

}  // namespace

// Requests leave the queue as contact objects, in the order in which they arrived.
std::uint8_t CUserPlugin::popCallRequests(const std::shared_ptr<SerializableList>& list) {
  return PopQueue(queueLock, callRequestQueue, list,
                  [](const CallRequestEventArgs& request) -> std::shared_ptr<ITextSerializable> {
                    return ContactFromRequest(request);
                  },
                  "popCallRequests");
}

std::uint8_t CUserPlugin::popCallEvents(const std::shared_ptr<SerializableList>& list) {
  return PopQueue(queueLock, callEventQueue, list,
                  [](const CallStateEventArgs& event) -> std::shared_ptr<ITextSerializable> {
                    return CallStateFromEvent(event);
                  },
                  "popCallEvents");
}

std::uint8_t CUserPlugin::popSessionManagerEvents(const std::shared_ptr<IntList>& list) {
  return PopQueue(queueLock, callStateQueue, list, [](std::int32_t state) { return state; }, "popSessionManagerEvents");
}

template <class Queue, class Value>
void CUserPlugin::enqueue(std::unique_ptr<Queue>& queue, Value&& value, const char* what) {
  std::lock_guard<std::mutex> lock(queueLock);
  // Without a queue the client is not set up yet or already given up, and the event is discarded
  // without a log line.
  if (!queue) return;
  // A result above zero means that the queue was full and old entries made room, so a client that
  // stops polling loses its oldest events first.
  if (AppendBounded(*queue, std::forward<Value>(value)) > 0) {
    std::ostringstream line;
    line << "Queue of web client " << NarrowLowBytes(name) << " is full: the oldest " << what << " was dropped";
    LogStreamWarning(line, "CUserPlugin::enqueue", kLogExtra);
  }
}

bool CUserPlugin::CallEvents::OnCallStateChanged(const CallStateEventArgs& args) {
  // The session's sink keeps the whole record, which popCallEvents later turns into a call state
  // object.
  m_owner.enqueue(m_owner.callEventQueue, args, "call event");
  return true;
}

bool CUserPlugin::CallEvents::OnCallRequest(const CallRequestEventArgs& args) {
  m_owner.enqueue(m_owner.callRequestQueue, args, "call request");
  return true;
}

bool CUserPlugin::SMEvents::OnCallStateChanged(const CallStateEventArgs& args) {
  // The session manager's sink keeps just the state number, so popSessionManagerEvents can return
  // plain integers.
  m_owner.enqueue(m_owner.callStateQueue, args.callState, "call state");
  return true;
}

// Accepted without being queued; no pop operation delivers device changes.
bool CUserPlugin::SMEvents::OnDeviceStateChanged(const DeviceStateEventArgs&) { return true; }

}  // namespace Velmora::Rest
