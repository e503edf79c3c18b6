// The program's notification-area icon: the interface the tray controller drives, on top of a
// back end of the desktop (platform/tray/TrayBackend.h). It keeps what the icon shows (picture
// state, tooltip, menu list, balloon click action) under one lock, so that a picture or tooltip
// change cannot be lost under a balloon, and the menu list cannot change under a click.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Timer.h"
#include "platform/tray/SystemTray.h"
#include "platform/tray/TrayBackend.h"

using Velmora::Platform::ISystemTray;
using Velmora::Platform::MenuItem;

class ClientSystemTray : public ISystemTray, private Velmora::Platform::ITrayBackendEvents {
 public:
  // The tooltip until the first SetTooltip (the window title); `activate` runs on a double click
  // on the icon (the main window comes to the front) and may be empty.
  ClientSystemTray(std::unique_ptr<Velmora::Platform::ITrayBackend> backend, std::u16string firstTooltip,
                   std::function<void()> activate);
  // Takes the icon out of the notification area.
  ~ClientSystemTray() override;
  ClientSystemTray(const ClientSystemTray&) = delete;
  ClientSystemTray& operator=(const ClientSystemTray&) = delete;

  void AddIcon() override;
  void RemoveIcon() override;
  void SetIcon(int state) override;
  void ShowBalloon(const std::u16string& text, const std::u16string& title, std::function<void()> onClick,
                   std::optional<int> icon, int timeoutMs) override;
  void HideBalloon() override;
  bool IsWindows10() override { return false; }
  bool IsLegacyBalloonEnabled() override { return true; }
  void SetTooltip(std::u16string text) override;
  void SetMenu(std::vector<MenuItem> items) override;
  void ClearMenu() override;

  // The field widths of the shell's record, in UTF-16 units.
  static constexpr std::size_t kTooltipUnits = 127;
  static constexpr std::size_t kBalloonTextUnits = 255;
  static constexpr std::size_t kBalloonTitleUnits = 63;
  static constexpr std::size_t kBalloonTitlePadding = 30;

 private:
  void OnMenuCommand(int index) override;
  void OnBalloonClicked() override;
  void OnIconActivated() override;

  std::unique_ptr<Velmora::Platform::ITrayBackend> m_backend;
  std::function<void()> m_activate;
  // The record lock: the state below and the order of the calls to the back end.
  std::mutex m_recordLock;
  std::optional<int> m_state;
  std::vector<MenuItem> m_items;
  std::function<void()> m_balloonAction;
  // Only tried: two balloons at the same moment never wait for each other.
  std::mutex m_timerLock;
  Velmora::Timer m_balloonTimer{"Timer_System_Tray_PopupMenu"};
};

// `text` cut to at most `units` UTF-16 units without splitting a surrogate pair.
std::u16string CutToUnits(const std::u16string& text, std::size_t units);
