// The session and call command of an attached plug-in, for threads other than the plug-in's worker
// (a websocket thread, a command loop). The worker hands them over once attached and takes them
// back in its detach hook, before the template releases them; other threads use them only inside
// With, under the lock, so a release never overlaps a call in progress.
#pragma once

#include <mutex>

#include "trillo/Session.h"

namespace Velmora {

class LiveSession {
 public:
  void Set(ISession* session, ICallCommand* command) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_session = session;
    m_command = command;
  }
  // Returns once no other thread uses them any more.
  void Clear() { Set(nullptr, nullptr); }

  // Runs `use(session, command)` when attached; false (nothing run) otherwise. `use` must not
  // call Set or Clear.
  template <typename Use>
  bool With(Use&& use) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_command == nullptr) return false;
    use(m_session, m_command);
    return true;
  }

 private:
  std::mutex m_lock;
  ISession* m_session = nullptr;
  ICallCommand* m_command = nullptr;
};

}  // namespace Velmora
