/*
 * Keeps what a tray would be showing, plus a history of the calls made, in one State guarded by
 * m_lock. The show, set and rebuild calls pass through Record, which changes the state, appends
 * the call and then wakes WaitUntil; Snapshot hands out a copy. The methods that play the user's
 * part read the sink under the same lock but call it after unlocking, so a handler may call back
 * into this object.
 */
#include "platform/Text.h"
#include "platform/tray/TrayBackend.h"

namespace Velmora::Platform {

// ---- recording ----

void RecordingTrayBackend::SetEventsSink(ITrayBackendEvents* sink) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_sink = sink;
}

void RecordingTrayBackend::Record(Call call, const std::function<void(State&)>& change) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Both changes happen under one lock, so a waiter never sees the new state without its entry
    // in calls.
    change(m_state);
    m_state.calls.push_back(std::move(call));
  }
  m_changed.notify_all();
}

void RecordingTrayBackend::ShowIcon(bool visible) {
  Call call(Call::ShowIcon);
  call.visible = visible;
  Record(call, [visible](State& state) { state.visible = visible; });
}

void RecordingTrayBackend::SetPicture(int trayState) {
  Call call(Call::SetPicture);
  call.picture = trayState;
  Record(call, [trayState](State& state) { state.picture = trayState; });
}

void RecordingTrayBackend::SetTooltip(const std::u16string& text) {
  Call call(Call::SetTooltip);
  call.text = text;
  Record(call, [&text](State& state) { state.tooltip = text; });
}

void RecordingTrayBackend::RebuildMenu(const std::vector<TrayMenuEntry>& entries) {
  Call call(Call::RebuildMenu);
  call.entries = entries;
  Record(call, [&entries](State& state) {
    state.menu = entries;
    ++state.menuBuilds;
  });
}

void RecordingTrayBackend::ShowBalloon(const TrayBalloon& balloon) {
  Call call(Call::ShowBalloon);
  call.balloon = balloon;
  Record(call, [&balloon](State& state) {
    state.balloon = balloon;
    state.balloons.push_back(balloon);
  });
}

void RecordingTrayBackend::HideBalloon() {
  // Only the current balloon goes; the balloons list still holds it.
  Record(Call(Call::HideBalloon), [](State& state) { state.balloon.reset(); });
}

RecordingTrayBackend::State RecordingTrayBackend::Snapshot() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_state;
}

// The condition runs with m_lock held, so it must not call this object's own methods. On a timeout
// the result is the condition's last value.
bool RecordingTrayBackend::WaitUntil(const std::function<bool(const State&)>& condition,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_lock);
  return m_changed.wait_for(lock, timeout, [&] { return condition(m_state); });
}

// Clears the history alone: picture, tooltip, menu and the current balloon stay as they are.
void RecordingTrayBackend::ClearHistory() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_state.calls.clear();
  m_state.balloons.clear();
  m_state.menuBuilds = 0;
}

void RecordingTrayBackend::ChooseMenuEntry(int index) {
  ITrayBackendEvents* sink;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    sink = m_sink;
  }
  if (sink != nullptr) sink->OnMenuCommand(index);
}

void RecordingTrayBackend::ClickBalloon() {
  ITrayBackendEvents* sink;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    sink = m_sink;
  }
  if (sink != nullptr) sink->OnBalloonClicked();
}

void RecordingTrayBackend::DoubleClickIcon() {
  ITrayBackendEvents* sink;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    sink = m_sink;
  }
  if (sink != nullptr) sink->OnIconActivated();
}

}  // namespace Velmora::Platform
