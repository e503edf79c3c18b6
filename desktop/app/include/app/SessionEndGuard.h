// Holds up the end of the desktop session (shutdown, reboot, sleep) while a firmware update runs.
// On Windows the main window refuses the end-of-session query while the runtime says so; logind
// asks nobody at that moment, so the refusal is a "block" inhibitor lock held for as long as the
// answer would be "no", and given back as soon as it would be "yes".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/SessionInhibitor.h"

class SessionEndGuard {
 public:
  // Looks at `mustWait` every `period` on a thread of its own.
  SessionEndGuard(std::unique_ptr<Velmora::Platform::SessionInhibitor> inhibitor, std::function<bool()> mustWait,
                  std::chrono::milliseconds period = std::chrono::milliseconds(500));
  // Stops looking and gives a held lock back.
  ~SessionEndGuard();
  SessionEndGuard(const SessionEndGuard&) = delete;
  SessionEndGuard& operator=(const SessionEndGuard&) = delete;

  // What the inhibitor asks logind for.
  static Velmora::Platform::InhibitRequest Request();

 private:
  void Run();
  void Check();

  std::unique_ptr<Velmora::Platform::SessionInhibitor> m_inhibitor;
  const std::function<bool()> m_mustWait;
  const std::chrono::milliseconds m_period;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_stopping = false;
  bool m_refused = false;  // logind refused the lock for the update that runs now: not asked again
  std::thread m_thread;
};

// The runtime's answer to the end-of-session query: true while it blocks the session's end or an
// update runs.
bool SessionEndMustWait();
