// The workstation-lock plug-in: locks the user's session when the headset loses its link to its
// base, if the user asked for it, either at once or after a grace period that ends early when the
// headset comes back. Whether the grace period applies depends on whether an administrator locked
// the preference, which the runtime's request interface tells.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/Timer.h"
#include "framework/TrilloPlugin.h"
#include "platform/SessionLock.h"
#include "trillo/Managers.h"

class LockHoldAgent : public TrilloPlugin<LockHoldAgent> {
 public:
  static constexpr std::int32_t kPluginId = 3300;
  static constexpr const char16_t* kPluginName = u"Doff Guard/Hold";
  static constexpr std::int64_t kGracePeriodMs = 5000;
  static constexpr const char16_t* kPreferencesRequest = u"/trilloapi/configuration/getuserpreferences";
  static constexpr int kReplyLength = 16384;

  // What the plug-in is built from; the defaults are the real ones, tests replace them.
  struct Environment {
    // logind's session lock when null.
    std::shared_ptr<Velmora::Platform::SessionLock> sessionLock;
    // The runtime's getTrilloRestAPI when empty.
    std::function<ITrilloRestAPI*()> restApi;
    std::int64_t gracePeriodMs = kGracePeriodMs;

    // The real environment (the grace period runs on the process's clock, which tests move).
    static Environment Default();
  };

  LockHoldAgent();
  explicit LockHoldAgent(Environment environment);
  ~LockHoldAgent() override;

  // Base state 19 (headset gone) locks at once or arms the delayed lock; 18 (headset back)
  // cancels a pending lock. Runs on the runtime thread that delivers the event.
  void onBaseStateChanged(const DeviceListenerEventArgs& args) override;

  // Whether the named preference is locked by an administrator, as the runtime's request
  // interface reports it; true when that cannot be told.
  bool IsPreferenceLocked(std::string name);
  // Locks the session; a failure is logged.
  void LockUserStation();

 private:
  Environment m_environment;
  // Makes each test of the timer and the start or stop that follows one step, so that no base
  // state is lost to a busy timer.
  std::mutex m_timerLock;
  // The pending delayed lock.
  Velmora::Timer m_doffGuarder;
};

// The "locked" mark of preference `name` in the preferences reply (JSON text): true when the
// reply has no "preferences", no entry for the name, or an entry that is no object; otherwise the
// entry's "locked" read as a truth value (true, a non-zero number, a non-empty text, array or
// object).
bool IsPreferenceLockedInReply(const std::string& reply, const std::string& name);
