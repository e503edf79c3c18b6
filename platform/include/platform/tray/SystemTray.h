// The program's icon in the desktop's notification area, in place of the shell notification icon
// (Shell_NotifyIconW), its popup menu and its balloons: the interface the tray controller drives,
// the menu entry and the picture numbers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Platform {

// Flags of a menu entry.
inline constexpr int MENU_ITEM_ENABLED = 1;
inline constexpr int MENU_ITEM_DISABLED = 0x10;   // shown grayed, not selectable
inline constexpr int MENU_ITEM_SEPARATOR = 0x100; // a separator line: text and action are ignored

// One entry of the popup menu. Its command identifier is its position in the list.
struct MenuItem {
  std::u16string text;
  // Entries that do nothing carry an empty-bodied function, never an empty one.
  std::function<void()> action;
  int flags = MENU_ITEM_ENABLED;
};

// The picture the icon shows. The numbers are fixed: the balloon pictures reuse them.
enum TrayIconState : int {
  TRAY_ICON_NO_DEVICE = 0,
  TRAY_ICON_DEVICE = 1,
  TRAY_ICON_BATTERY_CRITICAL = 2,
  TRAY_ICON_BATTERY_LOW = 3,
  TRAY_ICON_BATTERY_MEDIUM = 4,
  TRAY_ICON_BATTERY_HIGH = 5,
  TRAY_ICON_BATTERY_FULL = 6,
  TRAY_ICON_CHARGING = 7,
  TRAY_ICON_MUTED = 8,
};
inline constexpr int kTrayIconStateCount = 9;

// The picture of a balloon: 0 to 8 the tray pictures, then four of its own.
enum BalloonIcon : int {
  BALLOON_ICON_NO_DEVICE = 0,
  BALLOON_ICON_DEVICE = 1,
  BALLOON_ICON_BATTERY_CRITICAL = 2,
  BALLOON_ICON_BATTERY_LOW = 3,
  BALLOON_ICON_BATTERY_MEDIUM = 4,
  BALLOON_ICON_BATTERY_HIGH = 5,
  BALLOON_ICON_BATTERY_FULL = 6,
  BALLOON_ICON_CHARGING = 7,
  BALLOON_ICON_MUTED = 8,
  BALLOON_ICON_INFO = 9,
  BALLOON_ICON_ERROR = 10,
  BALLOON_ICON_WARNING = 11,
  BALLOON_ICON_LOCK = 12,
};
inline constexpr int kBalloonIconCount = 13;

// The notification-area icon with its tooltip, popup menu and balloons. Every operation may be
// called from any thread; menu actions and balloon click actions run on the thread that runs the
// desktop's main loop (the program's main thread).
class ISystemTray {
 public:
  virtual ~ISystemTray() = default;

  // Shows the icon in the notification area, or takes it out.
  virtual void AddIcon() = 0;
  virtual void RemoveIcon() = 0;
  // A TrayIconState; a state without a picture leaves the picture as it is.
  virtual void SetIcon(int state) = 0;
  // A balloon with the text (at most 255 characters), the title (padded with spaces to 30
  // characters, at most 63), an action run at most once when the user clicks it, a BalloonIcon
  // (none: the picture of the icon's state) and its display time. A new balloon replaces the one
  // showing, with its click action.
  virtual void ShowBalloon(const std::u16string& text, const std::u16string& title, std::function<void()> onClick,
                           std::optional<int> icon, int timeoutMs) = 0;
  virtual void HideBalloon() = 0;
  // Facts that decide how notifications are shown: balloons that stay on screen as toasts take
  // a single announcement instead of a countdown. Linux desktops replace a notification in place,
  // so the countdown form is always right here.
  virtual bool IsWindows10() = 0;
  virtual bool IsLegacyBalloonEnabled() = 0;
  // At most 127 characters; "\n" breaks lines.
  virtual void SetTooltip(std::u16string text) = 0;
  // The menu is rebuilt only when the count, a text or a flag differs from the current list;
  // otherwise the current list (and its actions) stay.
  virtual void SetMenu(std::vector<MenuItem> items) = 0;
  virtual void ClearMenu() = 0;
};

}  // namespace Velmora::Platform
