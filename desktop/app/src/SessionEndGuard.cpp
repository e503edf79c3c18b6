/*
 * Holds up shutdown and sleep for as long as a given condition is true. A thread of its own asks
 * the condition once per period and takes or releases the inhibitor to match; the destructor stops
 * that thread before it releases a remaining hold. SessionEndMustWait is such a condition,
 * answered by the runtime.
 */
#include "app/SessionEndGuard.h"

#include <sstream>

#include "foundation/Log.h"
#include "trillo/Exports.h"

SessionEndGuard::SessionEndGuard(std::unique_ptr<Velmora::Platform::SessionInhibitor> inhibitor,
                                 std::function<bool()> mustWait, std::chrono::milliseconds period)
    : m_inhibitor(std::move(inhibitor)), m_mustWait(std::move(mustWait)), m_period(period) {
  // Started in the body, when all members that Run uses have been built.
  m_thread = std::thread([this] { Run(); });
}

SessionEndGuard::~SessionEndGuard() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopping = true;
  }
  m_wake.notify_all();
  // After the join no other thread of this object uses the inhibitor, so the release below needs
  // no lock.
  m_thread.join();
  if (m_inhibitor->Held()) {
    m_inhibitor->Release();
    Velmora::LogInfo("Shutdown and sleep no longer held up", VLM_FUNC, Velmora::kLogExtra);
  }
}

Velmora::Platform::InhibitRequest SessionEndGuard::Request() {
  return {"shutdown:sleep", "Velmora Pivra", "A firmware update is running", "block"};
}

void SessionEndGuard::Run() {
  Velmora::SetThreadName(0xFFFFFFFF, "SessionEndGuard");
  std::unique_lock<std::mutex> lock(m_lock);
  while (!m_stopping) {
    // Check runs unlocked so that the destructor can set m_stopping meanwhile. The predicate of
    // wait_for then sees the flag at once, even if the notification came before the wait.
    lock.unlock();
    Check();
    lock.lock();
    m_wake.wait_for(lock, m_period, [this] { return m_stopping; });
  }
}

void SessionEndGuard::Check() {
  // Stays false when the query throws, so a failed query counts as no update.
  bool mustWait = false;
  try {
    mustWait = m_mustWait();
  } catch (...) {
    Velmora::LogWarning("The update state could not be read", VLM_FUNC, Velmora::kLogExtra);
  }
  if (mustWait && !m_inhibitor->Held() && !m_refused) {
    if (m_inhibitor->Hold(Request())) {
      Velmora::LogInfo("A firmware update runs: shutdown and sleep are held up", VLM_FUNC, Velmora::kLogExtra);
    } else {
      // Blocks further attempts until the condition has been false once, so a refusal is logged
      // once per update and not every period.
      m_refused = true;
      VLM_LOG_WARNING("Shutdown and sleep cannot be held up during the update: " << m_inhibitor->Error());
    }
  } else if (!mustWait) {
    m_refused = false;
    if (m_inhibitor->Held()) {
      m_inhibitor->Release();
      Velmora::LogInfo("The firmware update has ended: shutdown and sleep are free again", VLM_FUNC,
                       Velmora::kLogExtra);
    }
  }
}

bool SessionEndMustWait() {
  // Asked twice a second: quietly, without the traced menu helpers.
  IVelmoraPivraAPI* pivra = getVelmoraPivraAPI();
  if (pivra != nullptr && pivra->isShutdownBlocked() != 0) return true;
  IUpdateRequester* requester = nullptr;
  return getUpdateRequester(&requester) == 0 && requester != nullptr && requester->isAnyUpdateRunning();
}
