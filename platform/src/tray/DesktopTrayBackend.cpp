// The desktop back end of the tray icon: a StatusNotifierItem (libayatana-appindicator3) or a
// GtkStatusIcon, and libnotify notifications for the balloons.
//
// GTK is not thread-safe: every operation copies what it needs and runs on the default main
// context (the program's main loop) as an idle job; jobs run in posting order. The widgets live in
// a shared state object that the pending jobs keep alive, so the back end may be destroyed while
// jobs are still queued.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/Text.h"
#include "platform/tray/SystemTray.h"
#include "platform/tray/TrayBackend.h"

namespace Velmora::Platform {

// The names are in the order of the tray state values, so a state added in the middle needs its
// picture at the same position here. A value outside the table gives an empty string, which
// SetPicture takes as "keep the current picture".
std::string TrayPictureFileName(int trayState) {
  static const char* const kNames[kTrayIconStateCount] = {
      "tray-no-device.png",     "tray-device.png",       "tray-battery-critical.png",
      "tray-battery-low.png",   "tray-battery-medium.png", "tray-battery-high.png",
      "tray-battery-full.png",  "tray-charging.png",     "tray-muted.png"};
  if (trayState < 0 || trayState >= kTrayIconStateCount) return {};
  return kNames[trayState];
}

// Balloon icons share their number space with tray states: a value inside the tray range picks the
// tray picture and never reaches the switch. An empty result makes ShowBalloon use a theme icon
// name instead of a file path.
std::string BalloonPictureFileName(int balloonIcon) {
  if (balloonIcon >= 0 && balloonIcon < kTrayIconStateCount) return TrayPictureFileName(balloonIcon);
  switch (balloonIcon) {
    case BALLOON_ICON_INFO: return "balloon-info.png";
    case BALLOON_ICON_LOCK: return "balloon-lock.png";
    default: return {};  // error and warning: the desktop theme's own pictures
  }
}

std::string ApplicationPictureFileName() { return "deskconsole.png"; }

namespace {

// Cuts at the last dot only, so "tray-muted.png" becomes "tray-muted". The indicator library takes
// icon names, which it looks up in the picture folder, while the status icon loads a whole path.
std::string WithoutExtension(const std::string& fileName) {
  const auto dot = fileName.rfind('.');
  return dot == std::string::npos ? fileName : fileName.substr(0, dot);
}

// A StatusNotifierItem is shown only where a watcher runs; the indicator library would otherwise
// fall back to a status icon of its own that has no tooltip and no double click.
// The session bus stays open while the process runs: the indicator library asks for the same
// shared connection a moment later, and one let go here could be closing while it is handed out
// (the library then never registers its item).
GDBusConnection* SessionBus() {
  // Initialised once, on the first call, and a failure is kept too: if the bus can't be reached
  // then, the later calls return null as well and the status icon is chosen.
  static GDBusConnection* const bus = [] {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    return connection;
  }();
  return bus;
}

// Asks the bus daemon whether anybody owns the watcher's name. The call blocks the calling thread
// for up to 2000 ms; no bus, an error or a timeout all count as "no watcher".
bool StatusNotifierWatcherRuns() {
  GError* error = nullptr;
  GDBusConnection* bus = SessionBus();
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &error);
  bool owned = false;
  if (reply != nullptr) {
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    owned = value != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  return owned;
}

// The widgets; touched only on the main context's thread.
struct DesktopTrayState {
  // This and the next three fields are filled in by the back end's constructor before the first
  // job is posted and don't change afterwards, so they can be read from any thread.
  DesktopTrayKind kind = DesktopTrayKind::StatusIcon;
  std::string id;
  std::string folder;
  TrayLog log;
  // Atomic because SetEventsSink and the destructor write it directly on their caller's thread,
  // while the signal handlers read it on the main context. Null means events are dropped.
  std::atomic<ITrayBackendEvents*> sink{nullptr};

  // At most one of indicator and statusIcon is set, depending on kind, and both are null once
  // DestroyWidgets has run. That is why the jobs test each pointer rather than the kind.
  AppIndicator* indicator = nullptr;
  GtkStatusIcon* statusIcon = nullptr;
  GtkWidget* menu = nullptr;
  NotifyNotification* notification = nullptr;
  bool notifyReady = false;
  int markup = -1;          // whether the notification server reads markup in bodies; -1 not asked yet
  std::string pictureName;  // the indicator's current icon name

  void Log(int level, const std::string& text) const {
    if (log) log(level, text);
  }
  std::string PicturePath(const std::string& fileName) const { return folder + "/" + fileName; }
};

using StatePtr = std::shared_ptr<DesktopTrayState>;

// The index was attached to the item by RebuildMenu and is the entry's position in the list given
// there, not a command identifier.
void OnMenuItemActivated(GtkMenuItem* item, gpointer data) {
  auto* state = static_cast<DesktopTrayState*>(data);
  const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "vlm-index"));
  if (ITrayBackendEvents* sink = state->sink.load()) sink->OnMenuCommand(index);
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void OnStatusIconMenu(GtkStatusIcon* icon, guint button, guint time, gpointer data) {
  auto* state = static_cast<DesktopTrayState*>(data);
  // The icon is passed as the data of the positioning function, which places the menu beside it.
  // Button and time tie the popup to the event that caused it.
  gtk_menu_popup(GTK_MENU(state->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

// The "activate" signal carries no button or time, so both are supplied here; a plain click then
// opens the same menu as "popup-menu" does.
void OnStatusIconActivate(GtkStatusIcon* icon, gpointer data) {
  OnStatusIconMenu(icon, 1, gtk_get_current_event_time(), data);
}
G_GNUC_END_IGNORE_DEPRECATIONS

gboolean OnStatusIconPress(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<DesktopTrayState*>(data);
  if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
    if (ITrayBackendEvents* sink = state->sink.load()) sink->OnIconActivated();
    // TRUE ends the handling of the double click here. Other presses return FALSE, so that GTK
    // goes on to turn them into "activate" and "popup-menu".
    return TRUE;
  }
  return FALSE;
}

void OnNotificationClicked(NotifyNotification*, char*, gpointer data) {
  auto* state = static_cast<DesktopTrayState*>(data);
  if (ITrayBackendEvents* sink = state->sink.load()) sink->OnBalloonClicked();
}

// Runs `job` on the main context, after the jobs posted before it.
void PostToMainContext(std::function<void()> job) {
  auto* owned = new std::function<void()>(std::move(job));
  // The event source owns the heap copy and its destroy function deletes it, which also releases
  // whatever the job captured. All jobs use the same priority, since GLib keeps posting order only
  // among sources of equal priority.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the job run once; otherwise the main loop would call it again on each pass.
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Posted by the constructor, so it runs before any other job of the same back end. The icon starts
// out hidden and appears with the first ShowIcon(true).
void CreateWidgets(DesktopTrayState& state) {
  state.menu = gtk_menu_new();
  // A new menu has a floating reference; taking it over here gives the state a reference of its
  // own, which DestroyWidgets returns.
  g_object_ref_sink(state.menu);
  const std::string first = TrayPictureFileName(TRAY_ICON_NO_DEVICE);
  if (state.kind == DesktopTrayKind::StatusNotifierItem) {
    state.pictureName = WithoutExtension(ApplicationPictureFileName());
    state.indicator = app_indicator_new_with_path(state.id.c_str(), state.pictureName.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, state.folder.c_str());
    app_indicator_set_status(state.indicator, APP_INDICATOR_STATUS_PASSIVE);
    // An indicator isn't shown without a menu, so it gets the still empty one now. RebuildMenu
    // later replaces the items and keeps this menu object.
    app_indicator_set_menu(state.indicator, GTK_MENU(state.menu));
  } else {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    state.statusIcon = gtk_status_icon_new_from_file(state.PicturePath(ApplicationPictureFileName()).c_str());
    gtk_status_icon_set_visible(state.statusIcon, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(state.statusIcon, "activate", G_CALLBACK(OnStatusIconActivate), &state);
    g_signal_connect(state.statusIcon, "popup-menu", G_CALLBACK(OnStatusIconMenu), &state);
    g_signal_connect(state.statusIcon, "button-press-event", G_CALLBACK(OnStatusIconPress), &state);
  }
  // libnotify is initialised once per process, so an initialisation done elsewhere is reused.
  state.notifyReady = notify_is_initted() || notify_init(state.id.c_str());
  if (!state.notifyReady) state.Log(3, "Notifications are not available: balloons are not shown");
}

void DestroyWidgets(DesktopTrayState& state) {
  if (state.notification != nullptr) {
    // Releasing the object doesn't take a notification off the screen, so it is closed first.
    notify_notification_close(state.notification, nullptr);
    g_object_unref(state.notification);
    state.notification = nullptr;
  }
  if (state.indicator != nullptr) {
    app_indicator_set_status(state.indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(state.indicator);
    state.indicator = nullptr;
  }
  if (state.statusIcon != nullptr) {
    // Removes all the handlers connected with this state in one call, so none can fire with a
    // dangling pointer if something else still holds the icon.
    g_signal_handlers_disconnect_by_data(state.statusIcon, &state);
    g_object_unref(state.statusIcon);
    state.statusIcon = nullptr;
  }
  if (state.menu != nullptr) {
    // Destroying the menu also destroys its items, whose handlers point at the state; the unref
    // then returns the reference taken in CreateWidgets.
    gtk_widget_destroy(state.menu);
    g_object_unref(state.menu);
    state.menu = nullptr;
  }
}

// Asks the notification server and waits for the answer. If it can't be asked, the list is empty
// and bodies are sent as plain text. The list and its strings belong to the caller, hence the full
// free.
bool ServerTakesMarkup() {
  bool markup = false;
  GList* caps = notify_get_server_caps();
  for (GList* cap = caps; cap != nullptr; cap = cap->next) {
    if (std::strcmp(static_cast<const char*>(cap->data), "body-markup") == 0) markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

class DesktopTrayBackend final : public ITrayBackend {
 public:
  DesktopTrayBackend(const DesktopTrayOptions& options, DesktopTrayKind kind) : m_state(std::make_shared<DesktopTrayState>()) {
    m_state->kind = kind;
    m_state->id = options.id;
    m_state->folder = options.pictureFolder;
    m_state->log = options.log;
    StatePtr state = m_state;
    PostToMainContext([state] { CreateWidgets(*state); });
  }

  ~DesktopTrayBackend() override {
    // Cleared at once rather than in the job, so that a click handled before DestroyWidgets gets
    // its turn no longer reaches a sink that may be gone.
    m_state->sink.store(nullptr);
    StatePtr state = m_state;
    // Runs after the jobs still queued. Its captured pointer is normally the last owner, so the
    // state is freed when the job is deleted.
    PostToMainContext([state] { DestroyWidgets(*state); });
  }

  DesktopTrayKind Kind() const { return m_state->kind; }

  void SetEventsSink(ITrayBackendEvents* sink) override { m_state->sink.store(sink); }

  void ShowIcon(bool visible) override {
    Post([visible](DesktopTrayState& state) {
      if (state.indicator != nullptr) {
        app_indicator_set_status(state.indicator,
                                 visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
      }
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (state.statusIcon != nullptr) gtk_status_icon_set_visible(state.statusIcon, visible);
      G_GNUC_END_IGNORE_DEPRECATIONS
    });
  }

  void SetPicture(int trayState) override {
    const std::string file = TrayPictureFileName(trayState);
    // An unknown state leaves the current picture in place and posts nothing.
    if (file.empty()) return;
    Post([file](DesktopTrayState& state) {
      if (state.indicator != nullptr) {
        state.pictureName = WithoutExtension(file);
        app_indicator_set_icon_full(state.indicator, state.pictureName.c_str(), state.pictureName.c_str());
      }
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (state.statusIcon != nullptr) gtk_status_icon_set_from_file(state.statusIcon, state.PicturePath(file).c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    });
  }

  void SetTooltip(const std::u16string& text) override {
    const std::string utf8 = ToUtf8(text);
    Post([utf8](DesktopTrayState& state) {
      // A StatusNotifierItem has no tooltip of its own here: hosts show its title.
      if (state.indicator != nullptr) app_indicator_set_title(state.indicator, utf8.c_str());
      G_GNUC_BEGIN_IGNORE_DEPRECATIONS
      if (state.statusIcon != nullptr) gtk_status_icon_set_tooltip_text(state.statusIcon, utf8.c_str());
      G_GNUC_END_IGNORE_DEPRECATIONS
    });
  }

  void RebuildMenu(const std::vector<TrayMenuEntry>& entries) override {
    Post([entries](DesktopTrayState& state) {
      if (state.menu == nullptr) return;
      GList* children = gtk_container_get_children(GTK_CONTAINER(state.menu));
      // The children come in a separate list, so destroying an item, which takes it out of the
      // menu, doesn't disturb the walk.
      for (GList* child = children; child != nullptr; child = child->next) gtk_widget_destroy(GTK_WIDGET(child->data));
      g_list_free(children);
      int index = 0;
      for (const TrayMenuEntry& entry : entries) {
        GtkWidget* item = nullptr;
        if (entry.separator) {
          item = gtk_separator_menu_item_new();
        } else {
          // Plain labels: a device name is outside input and must not be read as a mnemonic.
          item = gtk_menu_item_new_with_label(ToUtf8(entry.text).c_str());
          gtk_widget_set_sensitive(item, entry.enabled);
          g_object_set_data(G_OBJECT(item), "vlm-index", GINT_TO_POINTER(index));
          g_signal_connect(item, "activate", G_CALLBACK(OnMenuItemActivated), &state);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(state.menu), item);
        // GTK widgets start hidden, and opening the menu doesn't show its items.
        gtk_widget_show(item);
        // Separators are counted too: for Open, separator, Quit the clickable items carry 0 and 2,
        // matching the positions in the caller's list.
        ++index;
      }
    });
  }

  void ShowBalloon(const TrayBalloon& balloon) override {
    Post([balloon](DesktopTrayState& state) {
      if (!state.notifyReady) return;
      std::string body = ToUtf8(balloon.text);
      // Asked with the first balloon and then remembered, which saves a round trip to the server
      // for each later one.
      if (state.markup < 0) state.markup = ServerTakesMarkup() ? 1 : 0;
      if (state.markup == 1) {
        // A server that reads markup could misread or reject a body with a bare ampersand or angle
        // bracket. One that doesn't would show the escapes literally, so the text is escaped only
        // for the former.
        gchar* escaped = g_markup_escape_text(body.c_str(), -1);
        body = escaped;
        g_free(escaped);
      }
      const std::string title = ToUtf8(balloon.title);
      const std::string file = BalloonPictureFileName(balloon.picture);
      // Our own pictures go as full paths, the others as theme icon names. Any value without a
      // picture other than the error icon ends up as a warning.
      const std::string icon = !file.empty()                                ? state.PicturePath(file)
                               : balloon.picture == BALLOON_ICON_ERROR ? "dialog-error"
                                                                        : "dialog-warning";
      // One notification, updated in place: a countdown replaces itself instead of stacking.
      if (state.notification == nullptr) {
        state.notification = notify_notification_new(title.c_str(), body.c_str(), icon.c_str());
      } else {
        notify_notification_update(state.notification, title.c_str(), body.c_str(), icon.c_str());
      }
      // libnotify reads -1 as the server's default time and 0 as "never expires".
      notify_notification_set_timeout(state.notification, balloon.timeoutMs);
      // The object is reused, so the action of the previous balloon has to go before it is added
      // again.
      notify_notification_clear_actions(state.notification);
      // "default" is the action name that servers invoke when the notification itself is clicked.
      notify_notification_add_action(state.notification, "default", "Open", OnNotificationClicked, &state, nullptr);
      GError* error = nullptr;
      if (!notify_notification_show(state.notification, &error)) {
        state.Log(5, std::string("A notification could not be shown: ") + (error != nullptr ? error->message : "?"));
      }
      g_clear_error(&error);
    });
  }

  void HideBalloon() override {
    Post([](DesktopTrayState& state) {
      // Only closes it; the object is kept, and the next ShowBalloon updates and shows it again.
      if (state.notification != nullptr) notify_notification_close(state.notification, nullptr);
    });
  }

 private:
  // Captures the shared state and not this, which is what lets a job run after the back end is
  // destroyed.
  void Post(std::function<void(DesktopTrayState&)> change) {
    StatePtr state = m_state;
    PostToMainContext([state, change = std::move(change)] { change(*state); });
  }

  StatePtr m_state;
};

}  // namespace

std::unique_ptr<ITrayBackend> CreateDesktopTrayBackend(const DesktopTrayOptions& options) {
  // Without a usable display this returns false instead of ending the process, and the caller gets
  // null in place of a back end.
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  // Decided once per back end; a watcher that starts or stops later doesn't change the kind.
  const DesktopTrayKind kind =
      StatusNotifierWatcherRuns() ? DesktopTrayKind::StatusNotifierItem : DesktopTrayKind::StatusIcon;
  if (options.log) {
    options.log(4, kind == DesktopTrayKind::StatusNotifierItem ? "Tray: StatusNotifierItem"
                                                               : "Tray: status icon (no StatusNotifier host)");
  }
  return std::make_unique<DesktopTrayBackend>(options, kind);
}

// Gives nullopt for a back end that is not the desktop one.
std::optional<DesktopTrayKind> DesktopTrayKindOf(const ITrayBackend& backend) {
  if (const auto* desktop = dynamic_cast<const DesktopTrayBackend*>(&backend)) return desktop->Kind();
  return std::nullopt;
}

}  // namespace Velmora::Platform
