// The web-client table, the device sessions, the cached active device and the dead-session
// timer of the plug-in object. Lock order where they nest: webClientsLock, deviceSessionsLock,
// activeDeviceLock.
#include <sstream>
#include <vector>

#include "foundation/Log.h"
#include "rest/PluginInterface.h"
#include "rest/RestHelpers.h"
#include "rest/ServiceLimits.h"

namespace Velmora::Rest {
namespace {

void Debug(const char* text, const char* function) { LogDebug(text, function, kLogExtra); }

// The device path a device reports, "" when it reports none.
std::u16string DevicePathOf(IDevice& device) {
  char16_t buffer[260] = {};
  // A failed query gives an empty path, so whatever the device left in the buffer is not taken for
  // a path.
  if (device.getDevicePath(buffer, 260) != kTrilloOk) return std::u16string();
  // Ends the text even if the device filled all 260 characters; the path is then at most 259
  // characters long.
  buffer[259] = u'\0';
  return std::u16string(buffer);
}

}  // namespace

// A successful lookup also counts as a sign of life: it renews the time by which TimerElapsed
// judges the client. An empty or unknown name gives null and leaves no entry in webClientsSeen.
std::shared_ptr<CUserPlugin> CPluginInterface::getPluginByName(const std::u16string& name) {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(webClientsLock);
  if (name.empty()) return nullptr;
  const auto found = webClients.find(name);
  if (found == webClients.end()) return nullptr;
  webClientsSeen[name] = m_sessionClock();
  return found->second;
}

// Does not renew the client's last-seen time, so asking whether a name exists does not keep that
// client alive.
bool CPluginInterface::hasPlugin(const std::u16string& name) {
  std::lock_guard<std::mutex> lock(webClientsLock);
  return webClients.count(name) != 0;
}

CPluginInterface::AddPluginOutcome CPluginInterface::addPlugin(const std::u16string& name) {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::addPlugin";
  Debug("Into CPluginInterface::addPlugin() method...", function);
  AddPluginOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(webClientsLock);
    // The limit stops new names only. With the table full, a name that is already in it still
    // passes, because replacing its entry does not make the table larger.
    if (webClients.size() >= kMaxWebClients && webClients.count(name) == 0) {
      // Logged by the caller, which counts a burst of refusals.
      outcome.kind = AddPluginOutcome::kLimitReached;
    } else {
      // The registration result is read from the new object before it enters the table, so a
      // refused client is dropped again and an existing entry of that name stays untouched.
      auto client = std::make_shared<CUserPlugin>(name, getSessionManager(), *this);
      if (client->isRegistered()) {
        webClients[name] = std::move(client);
        // Both maps must be written together: TimerElapsed takes a client without a last-seen time
        // for one that has reached the idle limit and ends it.
        webClientsSeen[name] = m_sessionClock();
      } else {
        // A client without a runtime session could do nothing but confuse the runtime.
        outcome.kind = AddPluginOutcome::kRefused;
        outcome.code = client->registrationResult();
      }
    }
  }
  Debug("Leave CPluginInterface::addPlugin() method...", function);
  return outcome;
}

void CPluginInterface::removePlugin(const std::u16string& name) {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::removePlugin";
  Debug("Into CPluginInterface::removePlugin() method...", function);
  {
    std::lock_guard<std::mutex> lock(webClientsLock);
    const auto found = webClients.find(name);
    if (found != webClients.end()) {
      // Unregistered before the entry goes, since erasing it may destroy the client. The device
      // session that this ends is guarded by deviceSessionsLock, which follows webClientsLock in
      // the lock order. An unknown name is ignored.
      found->second->unregister();
      webClients.erase(found);
      webClientsSeen.erase(name);
    }
  }
  Debug("Leave CPluginInterface::removePlugin() method...", function);
}

// The list is a copy made under the lock, so the caller can walk it while clients come and go. It
// may be outdated as soon as it is returned.
std::shared_ptr<TextList> CPluginInterface::getPluginNameList() {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::getPluginNameList";
  Debug("Into CPluginInterface::getPluginNameList() method...", function);
  auto names = std::make_shared<TextList>();
  {
    std::lock_guard<std::mutex> lock(webClientsLock);
    for (const auto& entry : webClients) names->push_back(NarrowLowBytes(entry.first));
  }
  Debug("Leave CPluginInterface::getPluginNameList() method...", function);
  return names;
}

std::u16string CPluginInterface::internalAttach() {
  VLM_TRACE_SCOPE();
  std::lock_guard<std::mutex> lock(deviceSessionsLock);
  // Ids come from the cryptographic random source: one client cannot guess another's.
  std::u16string id;
  // The lock is held from this test until attachLocked has inserted the id, so no other thread can
  // take the same id in between.
  do {
    id = NewSessionId();
  } while (deviceSessions.count(id) != 0);
  return attachLocked(id);
}

// Opens a session under a key chosen by the caller, such as a web client's name. The key is
// returned on success; an empty string means that it is already in use or that there is no device.
std::u16string CPluginInterface::internalAttach(const std::u16string& key) {
  VLM_TRACE_SCOPE();
  Debug("Into CPluginInterface::internalAttach() method... ", "CPluginInterface::internalAttach");
  std::lock_guard<std::mutex> lock(deviceSessionsLock);
  return attachLocked(key);
}

// The caller must hold deviceSessionsLock. The call to getActiveDevice() takes activeDeviceLock
// inside it, which fits the lock order, so no path may hold activeDeviceLock when it gets here.
std::u16string CPluginInterface::attachLocked(const std::u16string& key) {
  const char* const function = "CPluginInterface::internalAttach";
  if (deviceSessions.count(key) != 0) {
    Debug("Leave CPluginInterface::internalAttach(): Hash is not unique...", function);
    return std::u16string();
  }
  // Checked before the session limit, so an attach that fails for lack of a device does not cost
  // another client its session.
  DeviceRef device = getActiveDevice();
  if (!device) {
    Debug("Leave CPluginInterface::internalAttach() method: No attached devices found...", function);
    return std::u16string();
  }
  if (deviceSessions.size() >= kMaxDeviceSessions) {
    // The limit must not lock new clients out while abandoned sessions wait for their expiry:
    // the session idle longest ends (a registered client gets its session back when it asks).
    auto idlest = deviceSessions.begin();
    for (auto it = deviceSessions.begin(); it != deviceSessions.end(); ++it) {
      // The strict comparison keeps the first of equals: with idle times of 100, 900 and 900 ms
      // the second session ends. One removal is enough, because each attach adds at most one
      // session.
      if (it->second->getIdleMilliseconds() > idlest->second->getIdleMilliseconds()) idlest = it;
    }
    std::ostringstream line;
    line << kMaxDeviceSessions << " device sessions are open: the one idle for " << idlest->second->getIdleMilliseconds()
         << " ms ends";
    LogStreamWarning(line, function, kLogExtra);
    idlest->second->detach();
    deviceSessions.erase(idlest);
  }
  auto container = std::make_shared<CDeviceContainer>(std::move(device), m_sessionClock);
  // Attached before it enters the table. Other threads find containers under deviceSessionsLock,
  // so they do not see one that is only half set up.
  container->attach();
  deviceSessions.emplace(key, std::move(container));
  Debug("Successfully attached to Device Container...", function);
  Debug("Leave CPluginInterface::internalAttach() method... ", function);
  return key;
}

// Finds a session by its id and, if the id is the name of a registered web client, opens a lost
// session again under that name. Ids from the random source are not client names, so once such a
// session has ended its client has to attach anew. The result is shared and stays valid for the
// caller even if the session is removed meanwhile.
std::shared_ptr<CDeviceContainer> CPluginInterface::getDeviceContainerBySession(const std::u16string& id) {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::getDeviceContainerBySession";
  Debug("Into CPluginInterface::getDeviceContainerBySession() method... ", function);
  {
    std::lock_guard<std::mutex> lock(deviceSessionsLock);
    const auto found = deviceSessions.find(id);
    if (found != deviceSessions.end()) {
      Debug("Leave CPluginInterface::getDeviceContainerBySession() method: Session is found...", function);
      return found->second;
    }
  }
  // The client table is consulted without deviceSessionsLock: its lock comes first.
  bool isClient = false;
  {
    std::lock_guard<std::mutex> lock(webClientsLock);
    isClient = !id.empty() && webClients.count(id) != 0;
  }
  if (isClient) {
    // The returned key is ignored on purpose. Another thread may have attached the same id since
    // the first lookup, in which case this call reports a duplicate although the session exists;
    // the second lookup finds it either way.
    internalAttach(id);
    Debug("Leave CPluginInterface::getDeviceContainerBySession() method: After attempted re-attach...", function);
    std::lock_guard<std::mutex> lock(deviceSessionsLock);
    const auto found = deviceSessions.find(id);
    return found != deviceSessions.end() ? found->second : nullptr;
  }
  Debug("Leave CPluginInterface::getDeviceContainerBySession() method: Session is lost...", function);
  return nullptr;
}

bool CPluginInterface::internalRelease(const std::u16string& id) {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::internalRelease";
  Debug("Into CPluginInterface::internalRelease() method... ", function);
  std::lock_guard<std::mutex> lock(deviceSessionsLock);
  const auto found = deviceSessions.find(id);
  if (found == deviceSessions.end()) {
    Debug("Leave CPluginInterface::internalRelease(): Invalid session...", function);
    return false;
  }
  // Detached explicitly, because a request in progress may still hold the container; erasing the
  // entry alone would then not end it.
  found->second->detach();
  deviceSessions.erase(found);
  Debug("Leave CPluginInterface::internalRelease() method... ", function);
  return true;
}

// Asks the session for the device only while none is cached, and caches it only if it is attached.
// A failure leaves the cache empty, so the next call tries again. A cached device is not tested
// anew: it may have been detached since, which is why callers check isAttached() themselves.
DeviceRef CPluginInterface::getActiveDevice() {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::getActiveDevice";
  Debug("Into CPluginInterface::getActiveDevice() method...", function);
  DeviceRef result;
  {
    std::lock_guard<std::mutex> lock(activeDeviceLock);
    if (!activeDevice) {
      if (!session) {
        LogError("Invalid session: NULL", function, kLogExtra);
      } else {
        IDevice* received = nullptr;
        const int code = session->getActiveDevice(&received);
        // Wrapped before the code is looked at, so the pointer has an owner on the failure path as
        // well.
        DeviceRef device = AdoptDevice(received);
        if (code == kTrilloOk && device) {
          if (device->isAttached()) {
            activeDevice = std::move(device);
            Debug("Successfully got Active Device from SessionManager", function);
          } else {
            LogInfo("No attached devices found", function, kLogExtra);
          }
        } else {
          std::ostringstream line;
          line << "Failed to get Active Device from SessionManager. Returned error code: " << code;
          LogStreamError(line, function, kLogExtra);
        }
      }
    }
    result = activeDevice;
  }
  Debug("Leave CPluginInterface::getActiveDevice() method...", function);
  return result;
}

void CPluginInterface::attachToDevice() {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::attachToDevice";
  Debug("Into CPluginInterface::attachToDevice() method...", function);
  // Called for its effect of filling the cache; the returned reference is not needed.
  getActiveDevice();
  Debug("Leave CPluginInterface::attachToDevice() method...", function);
}

// Reacts to the removal of one device: everything is dropped if the path is that of the active
// device, or if the active device is no longer attached whatever the path. The removal of some
// other device changes nothing.
void CPluginInterface::detachFromDevice(const std::u16string& devicePath) {
  VLM_TRACE_SCOPE();
  bool dropAll = false;
  {
    std::lock_guard<std::mutex> lock(activeDeviceLock);
    if (activeDevice) {
      dropAll = !activeDevice->isAttached() || GetMd5HexWide(devicePath) == GetMd5HexWide(DevicePathOf(*activeDevice));
    }
  }
  // Acted on after the lock is released, because the drop takes activeDeviceLock itself and a
  // std::mutex must not be locked twice by one thread.
  if (dropAll) detachFromDevice();
}

void CPluginInterface::detachFromDevice() {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::detachFromDevice";
  Debug("Into CPluginInterface::detachFromDevice() method...", function);
  dropDeviceSessionsAndDevice();
  Debug("Leave CPluginInterface::detachFromDevice() method...", function);
}

void CPluginInterface::dropDeviceSessionsAndDevice() {
  {
    // The sessions end before the cached device is given up. The two locks are taken one after the
    // other and not nested.
    std::lock_guard<std::mutex> lock(deviceSessionsLock);
    for (auto& entry : deviceSessions) entry.second->detach();
    deviceSessions.clear();
  }
  // Declared before the lock guard, so it is destroyed after it: the device reference is given up
  // when activeDeviceLock is already free.
  DeviceRef released;
  std::lock_guard<std::mutex> lock(activeDeviceLock);
  released = std::move(activeDevice);
}

void CPluginInterface::shutdownSystem() {
  VLM_TRACE_SCOPE();
  const char* const function = "CPluginInterface::shutdownSystem";
  Debug("Into CPluginInterface::shutdownSystem() method...", function);
  {
    std::lock_guard<std::mutex> lock(webClientsLock);
    // Clients go first, while their device sessions and the device still exist; the sessions and
    // then the device follow below.
    for (auto& entry : webClients) entry.second->unregister();
    webClients.clear();
    webClientsSeen.clear();
  }
  dropDeviceSessionsAndDevice();
  Debug("Leave CPluginInterface::shutdownSystem() method...", function);
}

// Ends idle web clients first and idle device sessions second. Between the two, the sessions of
// the remaining clients are refreshed, so the second pass ends only sessions that no living client
// stands behind, such as those opened by Attach and no longer polled.
void CPluginInterface::TimerElapsed() {
  VLM_TRACE_SCOPE();
  std::vector<std::shared_ptr<CUserPlugin>> gone;
  {
    // A client that stopped asking is gone (its name is free again); the session of every other
    // client lives as long as the client.
    std::lock_guard<std::mutex> clients(webClientsLock);
    const auto now = m_sessionClock();
    for (auto it = webClients.begin(); it != webClients.end();) {
      const auto seen = webClientsSeen.find(it->first);
      // A client without a last-seen time gets exactly the limit as its idle time and therefore
      // ends in this pass.
      const auto idleMs = seen == webClientsSeen.end()
                              ? m_deadSessionPolicy.idleLimitMs
                              : std::chrono::duration_cast<std::chrono::milliseconds>(now - seen->second).count();
      // Reaching the limit is enough: with a limit of 1000 ms, a client idle for 1000 ms ends and
      // one idle for 999 ms stays.
      if (idleMs >= m_deadSessionPolicy.idleLimitMs) {
        if (seen != webClientsSeen.end()) webClientsSeen.erase(seen);
        // Moved out before the erase, so the client object survives the removal of its entry and
        // can be unregistered once the locks are free.
        gone.push_back(std::move(it->second));
        it = webClients.erase(it);
      } else {
        ++it;
      }
    }
    // Taken while webClientsLock is still held, so the set of clients cannot change between the
    // idle check and the refresh. A client without a device session is simply passed over.
    std::lock_guard<std::mutex> sessions(deviceSessionsLock);
    for (const auto& entry : webClients) {
      const auto found = deviceSessions.find(entry.first);
      if (found != deviceSessions.end()) found->second->updateLastAccess();
    }
  }
  // Unregistered outside the locks: it releases the client's device session through them.
  for (const auto& client : gone) client->unregister();
  if (!gone.empty()) {
    std::ostringstream line;
    line << "Web clients that stopped polling ended: " << gone.size();
    LogStreamInfo(line, "CPluginInterface::TimerElapsed", kLogExtra);
  }
  std::vector<std::shared_ptr<CDeviceContainer>> expired;
  {
    std::lock_guard<std::mutex> sessions(deviceSessionsLock);
    for (auto it = deviceSessions.begin(); it != deviceSessions.end();) {
      if (it->second->getIdleMilliseconds() >= m_deadSessionPolicy.idleLimitMs) {
        it->second->detach();
        // Keeps the container alive beyond the erase, so that its destruction, if this is the last
        // reference, happens after deviceSessionsLock is released.
        expired.push_back(std::move(it->second));
        it = deviceSessions.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!expired.empty()) {
    std::ostringstream line;
    line << "Idle device sessions ended: " << expired.size();
    LogStreamDebug(line, "CPluginInterface::TimerElapsed", kLogExtra);
  }
}

}  // namespace Velmora::Rest
