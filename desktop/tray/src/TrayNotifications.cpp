// The tray's balloons: update notices, newly subscribed headsets and the screen-lock countdown.
#include "TrayInternal.h"
#include "foundation/Log.h"
#include "tray/SysTrayMenu.h"

using namespace Velmora::Platform;
using TrayInternal::Nothing;

namespace {

// Puts up balloons through m_tray and runs the screen-lock countdown. UpdateDoffGuardNotification
// shows the current count and starts m_balloonTimer; CountdownTick then runs on each period,
// lowers doffGuardCountdown and shows the new title. Reaching zero, or a request to hide, stops
// the timer and restores the count for the next run.
std::u16string Digits(int value) {
  const std::string text = std::to_string(value);
  // std::to_string yields only ASCII, so each char widens to exactly one UTF-16 unit.
  return std::u16string(text.begin(), text.end());
}

constexpr int kCountdownStart = 5;

}  // namespace

void SysTrayMenu::ShowBallon(std::u16string text, std::u16string title, std::function<void()> onClick, int picture) {
  VLM_TRACE_SCOPE();
  Velmora::LogDebug("Show Popup Balloon", VLM_FUNC, Velmora::kLogExtra);
  m_tray->ShowBalloon(text, title, std::move(onClick), picture, 10000);
}

void SysTrayMenu::headsetNotificationBalloon(int count) {
  VLM_TRACE_SCOPE();
  if (count == 0) return;
  m_tray->ShowBalloon(Text("subHeadset") + Digits(count), Text("newHeadset"), Nothing, BALLOON_ICON_INFO, 5000);
}

// Zero gives the locking text and 1 the singular form; other values take the plural.
std::u16string SysTrayMenu::lockerString(int seconds) {
  VLM_TRACE_SCOPE();
  if (seconds == 0) return Text("locking");
  if (seconds == 1) return Text("screenLock") + u" in 1 second.";
  return Text("screenLock") + u" in " + Digits(seconds) + u" seconds.";
}

std::u16string SysTrayMenu::lockerStringPreToast(int) {
  VLM_TRACE_SCOPE();
  return Text("nowLocking");
}

void SysTrayMenu::UpdateDoffGuardNotification(bool show) {
  VLM_TRACE_SCOPE();
  // A call that finds another in progress returns at once; its request is dropped, not queued.
  std::unique_lock<std::mutex> lock(m_notificationLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  if (show) {
    m_tray->ShowBalloon(Text("howToPreventScreenLock"), lockerString(doffGuardCountdown), Nothing, BALLOON_ICON_LOCK,
                        2000);
    // A second report while counting shows the current count again; the countdown goes on.
    if (!m_balloonTimer.IsRunning()) {
      m_balloonTimer.StartPeriodically([this] { CountdownTick(); }, m_timings.countdownTick.count(),
                                       [](std::int64_t interval) { return interval; });
    }
  } else if (m_balloonTimer.IsRunning()) {
    // Reached only while the countdown runs: once it has ended by itself, a hide request leaves
    // the last balloon alone.
    m_tray->HideBalloon();
    m_balloonTimer.Stop();
    doffGuardCountdown = kCountdownStart;
  }
}

void SysTrayMenu::CountdownTick() {
  // Lowers the count before showing it: from 5 the first tick shows 4, and the fifth reaches 0,
  // shows the locking text and stops the timer.
  const int seconds = --doffGuardCountdown;
  // The texts first: a lookup may wait for the pages, never while the device lock is held.
  const std::u16string text = Text("howToPreventScreenLock");
  const std::u16string title = lockerString(seconds);
  std::lock_guard<std::mutex> lock(m_deviceLock);
  m_tray->ShowBalloon(text, title, Nothing, BALLOON_ICON_LOCK, 2000);
  if (seconds <= 0) {
    m_balloonTimer.Stop();
    doffGuardCountdown = kCountdownStart;
  }
}

void SysTrayMenu::UpdateDoffGuardNotificationPreToast(bool show) {
  VLM_TRACE_SCOPE();
  std::unique_lock<std::mutex> lock(m_notificationLock, std::try_to_lock);
  if (!lock.owns_lock() || !show) return;
  doffGuardPreToastCountdown = kCountdownStart;
  m_tray->ShowBalloon(Text("howToPreventScreenLock"), lockerStringPreToast(doffGuardPreToastCountdown), Nothing,
                      BALLOON_ICON_LOCK, 2000);
  if (!m_balloonTimer.IsRunning()) {
    m_balloonTimer.Stop();
    doffGuardPreToastCountdown = kCountdownStart;
    m_tray->ShowBalloon(Text("howToPreventScreenLock"), lockerStringPreToast(doffGuardPreToastCountdown), Nothing,
                        BALLOON_ICON_LOCK, 2000);
  }
}
