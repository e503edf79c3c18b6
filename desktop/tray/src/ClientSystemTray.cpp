/*
 * Keeps the tray icon's state, menu and balloon, and passes them to a platform backend that
 * reports user events back. Calls into the backend after construction are made under m_recordLock,
 * so threads may mix them. Menu entries go to the backend in the order of m_items, and the index
 * it reports picks the action from that list. Actions are taken out under the lock and run after
 * it is released, so they may call back into this object.
 */
#include "tray/ClientSystemTray.h"

#include "foundation/Log.h"

using Velmora::Platform::BALLOON_ICON_WARNING;
using Velmora::Platform::kTrayIconStateCount;
using Velmora::Platform::MENU_ITEM_DISABLED;
using Velmora::Platform::MENU_ITEM_SEPARATOR;
using Velmora::Platform::TrayBalloon;
using Velmora::Platform::TrayMenuEntry;

// Lengths are UTF-16 units, not characters. With a limit of 4 and a surrogate pair in units 4 and
// 5, three units remain.
std::u16string CutToUnits(const std::u16string& text, std::size_t units) {
  if (text.size() <= units) return text;
  std::size_t end = units;
  // Never keep the first half of a surrogate pair without its second half.
  if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
  return text.substr(0, end);
}

ClientSystemTray::ClientSystemTray(std::unique_ptr<Velmora::Platform::ITrayBackend> backend,
                                   std::u16string firstTooltip, std::function<void()> activate)
    : m_backend(std::move(backend)), m_activate(std::move(activate)) {
  m_backend->SetTooltip(CutToUnits(firstTooltip, kTooltipUnits));
  // The backend now holds a pointer to this object, which the destructor must withdraw.
  m_backend->SetEventsSink(this);
}

ClientSystemTray::~ClientSystemTray() {
  // Stopped before m_recordLock is taken, because the timer's callback, HideBalloon, takes that
  // same lock.
  m_balloonTimer.Stop();
  std::lock_guard<std::mutex> lock(m_recordLock);
  m_backend->SetEventsSink(nullptr);
  m_backend->ShowIcon(false);
}

void ClientSystemTray::AddIcon() {
  std::lock_guard<std::mutex> lock(m_recordLock);
  m_backend->ShowIcon(true);
}

void ClientSystemTray::RemoveIcon() {
  std::lock_guard<std::mutex> lock(m_recordLock);
  m_backend->ShowIcon(false);
}

void ClientSystemTray::SetIcon(int state) {
  std::lock_guard<std::mutex> lock(m_recordLock);
  // An unknown state is remembered too but leaves the picture as it is; ShowBalloon checks the
  // range again before using it.
  m_state = state;
  if (state >= 0 && state < kTrayIconStateCount) m_backend->SetPicture(state);
}

void ClientSystemTray::SetTooltip(std::u16string text) {
  std::lock_guard<std::mutex> lock(m_recordLock);
  m_backend->SetTooltip(CutToUnits(text, kTooltipUnits));
}

void ClientSystemTray::ShowBalloon(const std::u16string& text, const std::u16string& title,
                                   std::function<void()> onClick, std::optional<int> icon, int timeoutMs) {
  {
    std::lock_guard<std::mutex> lock(m_recordLock);
    // A balloon without a picture of its own shows what the icon shows.
    if (!icon && m_state && *m_state >= 0 && *m_state < kTrayIconStateCount) icon = *m_state;
    TrayBalloon balloon;
    balloon.text = CutToUnits(text, kBalloonTextUnits);
    std::u16string padded = title;
    // Short titles are filled with spaces to the padding width; the cut below then applies to the
    // padded text.
    if (padded.size() < kBalloonTitlePadding) padded.append(kBalloonTitlePadding - padded.size(), u' ');
    balloon.title = CutToUnits(padded, kBalloonTitleUnits);
    balloon.picture = icon ? *icon : BALLOON_ICON_WARNING;
    balloon.timeoutMs = timeoutMs;
    m_backend->ShowBalloon(balloon);
    // Replaces the action of an earlier balloon, even with an empty one, so a click cannot run an
    // outdated action.
    m_balloonAction = std::move(onClick);
  }
  // The record lock is already released here. If another thread is setting the timer, this call
  // leaves without waiting and its own timeout is not started.
  std::unique_lock<std::mutex> timerLock(m_timerLock, std::try_to_lock);
  if (!timerLock.owns_lock()) return;
  if (m_balloonTimer.IsRunning()) m_balloonTimer.Stop();
  m_balloonTimer.StartOnce([this] { HideBalloon(); }, timeoutMs);
}

void ClientSystemTray::HideBalloon() {
  std::lock_guard<std::mutex> lock(m_recordLock);
  m_backend->HideBalloon();
}

void ClientSystemTray::SetMenu(std::vector<MenuItem> items) {
  std::lock_guard<std::mutex> lock(m_recordLock);
  // An open menu must not flicker: nothing visible changed, nothing is rebuilt (actions are not
  // compared, so the current ones stay in force).
  const bool same = items.size() == m_items.size() &&
                    std::equal(items.begin(), items.end(), m_items.begin(), [](const MenuItem& a, const MenuItem& b) {
                      return a.text == b.text && a.flags == b.flags;
                    });
  if (same) return;
  m_items = std::move(items);
  std::vector<TrayMenuEntry> entries;
  entries.reserve(m_items.size());
  for (const MenuItem& item : m_items) {
    TrayMenuEntry entry;
    // A separator is matched by the whole flags value, disabled by its bit. Both kinds still
    // produce an entry, which keeps the backend's indexes equal to those of m_items.
    if (item.flags == MENU_ITEM_SEPARATOR) {
      entry.text = u"separator";
      entry.separator = true;
      entry.enabled = false;
    } else {
      entry.text = item.text;
      entry.enabled = (item.flags & MENU_ITEM_DISABLED) == 0;
    }
    entries.push_back(std::move(entry));
  }
  m_backend->RebuildMenu(entries);
}

void ClientSystemTray::ClearMenu() {
  std::lock_guard<std::mutex> lock(m_recordLock);
  // With the list empty, a late menu command fails the range check in OnMenuCommand and does
  // nothing.
  m_items.clear();
  m_backend->RebuildMenu({});
}

void ClientSystemTray::OnMenuCommand(int index) {
  std::function<void()> action;
  {
    // The action is copied out, so the controller may replace the list while it runs.
    std::lock_guard<std::mutex> lock(m_recordLock);
    // The menu may have been replaced since the backend drew it, so index and flags are checked
    // against the present list.
    if (index < 0 || static_cast<std::size_t>(index) >= m_items.size()) return;
    if (m_items[index].flags == MENU_ITEM_SEPARATOR || (m_items[index].flags & MENU_ITEM_DISABLED) != 0) return;
    action = m_items[index].action;
  }
  if (action) action();
}

void ClientSystemTray::OnBalloonClicked() {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(m_recordLock);
    action.swap(m_balloonAction);  // runs at most once
  }
  if (action) action();
}

void ClientSystemTray::OnIconActivated() {
  // Needs no lock: m_activate is set in the constructor and not changed here.
  if (m_activate) m_activate();
}
