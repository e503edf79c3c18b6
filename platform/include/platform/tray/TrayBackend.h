// The desktop's notification area as the tray icon (ISystemTray) draws on it, in place of
// Shell_NotifyIconW, the popup menu calls and the balloons of the Windows shell.
//
// Back ends:
// - the desktop one: a StatusNotifierItem through libayatana-appindicator3 (icon, title as
//   tooltip, menu) where a StatusNotifierWatcher runs on the session bus, else a GtkStatusIcon
//   (X11 system tray: tooltip, clicks, double click); balloons are libnotify notifications, one
//   notification updated in place, so that a countdown replaces itself;
// - a headless one where no display can be opened: it only logs what the icon would show;
// - a recording one for tests: it keeps every call in order and plays the user's clicks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Velmora::Platform {

// What the user does to the icon; delivered on the thread of the desktop's main loop (the
// recording back end: on the thread that plays the click).
class ITrayBackendEvents {
 public:
  virtual void OnMenuCommand(int index) = 0;  // the entry at that position was chosen
  virtual void OnBalloonClicked() = 0;
  virtual void OnIconActivated() = 0;         // double click on the icon

 protected:
  ~ITrayBackendEvents() = default;
};

// One entry as the popup menu shows it; its command identifier is its position.
struct TrayMenuEntry {
  std::u16string text;  // "separator" for separators
  bool enabled = true;
  bool separator = false;

  bool operator==(const TrayMenuEntry& other) const {
    return text == other.text && enabled == other.enabled && separator == other.separator;
  }
};

struct TrayBalloon {
  std::u16string title;
  std::u16string text;
  int picture = 0;  // a BalloonIcon
  int timeoutMs = 0;

  bool operator==(const TrayBalloon& other) const {
    return title == other.title && text == other.text && picture == other.picture && timeoutMs == other.timeoutMs;
  }
};

// Every operation may be called from any thread; none calls back into the events sink before it
// returns. The sink must outlive the back end's last event.
class ITrayBackend {
 public:
  virtual ~ITrayBackend() = default;
  virtual void SetEventsSink(ITrayBackendEvents* sink) = 0;
  virtual void ShowIcon(bool visible) = 0;
  virtual void SetPicture(int trayState) = 0;       // a TrayIconState
  virtual void SetTooltip(const std::u16string& text) = 0;
  // Deletes every entry of the popup menu and appends these.
  virtual void RebuildMenu(const std::vector<TrayMenuEntry>& entries) = 0;
  virtual void ShowBalloon(const TrayBalloon& balloon) = 0;
  virtual void HideBalloon() = 0;
};

// ---- the desktop back end ----

// The back ends' log: a level (2 error .. 6 trace, as the program's log) and a line.
using TrayLog = std::function<void(int level, const std::string& text)>;

struct DesktopTrayOptions {
  std::string id = "deskconsole";   // the StatusNotifierItem's id and the notifications' program name
  std::string pictureFolder;        // UTF-8: the folder of the pictures (TrayPictureFileName)
  TrayLog log;                      // may be empty
};

// The file name (in the picture folder) of a tray picture (TrayIconState) or of a balloon picture
// (BalloonIcon); "" for the balloon pictures the desktop's theme supplies (error and warning).
std::string TrayPictureFileName(int trayState);
std::string BalloonPictureFileName(int balloonIcon);
// The file name of the application's own picture (the window's and the tray's first picture).
std::string ApplicationPictureFileName();

// Which kind of icon the desktop back end shows.
enum class DesktopTrayKind { StatusNotifierItem, StatusIcon };

// Opens the display (on the calling thread, which must be the one that runs the default GLib main
// context's loop) and makes the desktop back end; null when no display can be opened.
std::unique_ptr<ITrayBackend> CreateDesktopTrayBackend(const DesktopTrayOptions& options);
// The kind of a back end made by CreateDesktopTrayBackend (nullopt for any other back end).
std::optional<DesktopTrayKind> DesktopTrayKindOf(const ITrayBackend& backend);

// Logs every change at level 5 and shows nothing.
std::unique_ptr<ITrayBackend> CreateHeadlessTrayBackend(TrayLog log);

// ---- the recording back end ----

class RecordingTrayBackend : public ITrayBackend {
 public:
  // One call, as the back end received it.
  struct Call {
    enum Kind { ShowIcon, SetPicture, SetTooltip, RebuildMenu, ShowBalloon, HideBalloon };
    explicit Call(Kind kind) : kind(kind) {}
    Kind kind;
    bool visible = false;
    int picture = 0;
    std::u16string text;                   // tooltip
    std::vector<TrayMenuEntry> entries;    // menu
    TrayBalloon balloon;
  };

  // What the icon shows now.
  struct State {
    bool visible = false;
    std::optional<int> picture;
    std::u16string tooltip;
    std::vector<TrayMenuEntry> menu;
    std::optional<TrayBalloon> balloon;  // the balloon showing
    int menuBuilds = 0;
    std::vector<TrayBalloon> balloons;   // every balloon shown, oldest first
    std::vector<Call> calls;             // every call, oldest first
  };

  void SetEventsSink(ITrayBackendEvents* sink) override;
  void ShowIcon(bool visible) override;
  void SetPicture(int trayState) override;
  void SetTooltip(const std::u16string& text) override;
  void RebuildMenu(const std::vector<TrayMenuEntry>& entries) override;
  void ShowBalloon(const TrayBalloon& balloon) override;
  void HideBalloon() override;

  State Snapshot() const;
  // Waits until `condition` holds for the state (true) or `timeout` has passed (false).
  bool WaitUntil(const std::function<bool(const State&)>& condition, std::chrono::milliseconds timeout) const;
  // Forgets the calls and balloons recorded so far (the shown state stays).
  void ClearHistory();

  // The user's acts, delivered to the sink on the calling thread.
  void ChooseMenuEntry(int index);
  void ClickBalloon();
  void DoubleClickIcon();

 private:
  void Record(Call call, const std::function<void(State&)>& change);

  mutable std::mutex m_lock;
  mutable std::condition_variable m_changed;
  State m_state;
  ITrayBackendEvents* m_sink = nullptr;
};

}  // namespace Velmora::Platform
