/*
 * Runs the GTK side of the program: it opens the display, starts the WebKit browser engine, keeps
 * the main window and raises windows of other programs through X11. OpenDesktopUi decides once
 * whether there is a desktop at all. The main window's signal handlers carry a raw pointer to its
 * object, so the object and the GTK widget each have to cope with the other going first. Moves and
 * size changes pass through FollowMonitor, which keeps geometry_ and the window manager's size
 * hints in step with the monitor the window is on.
 */
#include "app/DesktopUi.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <vector>

#include "app/DeskConsoleSettings.h"
#include "app/MainWindow.h"
#include "app/ProgramObjects.h"
#include "browser/ClientHandler.h"
#include "browser/CustomHandlers.h"
#include "foundation/Log.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "platform/browser/TaskRunner.h"
#include "platform/browser/UrlLauncher.h"

using Velmora::Platform::ToUtf16;
using Velmora::Platform::ToUtf8;

namespace {

void LogAt(int level, const std::string& text, const char* function) {
  switch (level) {
    case Velmora::kLogError: Velmora::LogError(text.c_str(), function, Velmora::kLogExtra); break;
    case Velmora::kLogWarning: Velmora::LogWarning(text.c_str(), function, Velmora::kLogExtra); break;
    case Velmora::kLogInfo: Velmora::LogInfo(text.c_str(), function, Velmora::kLogExtra); break;
    // A level that matches none of the three above is logged as debug, so no engine message is
    // dropped.
    default: Velmora::LogDebug(text.c_str(), function, Velmora::kLogExtra); break;
  }
}

// One flag for the whole process, set by the show, hide and destroy signals, so it follows what
// GTK did with the window and not what was asked for. Being atomic, it can be read without
// touching GTK.
std::atomic<bool> g_visible{false};

// Every monitor of the display together.
WindowRect VirtualScreen(GdkDisplay* display) {
  WindowRect all{};
  const int count = gdk_display_get_n_monitors(display);
  for (int index = 0; index < count; ++index) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, index), &area);
    // The first monitor sets the rectangle, because starting from zeros would draw the origin in
    // even if no monitor touched it. Monitors of 1920x1080 at 0,0 and 1280x1024 at 1920,0 give 0,0
    // to 3200,1080. Without a monitor the result is all zeros.
    if (index == 0) {
      all = WindowRect{area.x, area.y, area.x + area.width, area.y + area.height};
    } else {
      all.left = std::min(all.left, area.x);
      all.top = std::min(all.top, area.y);
      all.right = std::max(all.right, area.x + area.width);
      all.bottom = std::max(all.bottom, area.y + area.height);
    }
  }
  return all;
}

WindowRect RectOf(const GdkRectangle& area) { return WindowRect{area.x, area.y, area.x + area.width, area.y + area.height}; }

}  // namespace

bool OpenDesktopUi() {
  // The block runs on the first call only and its answer is kept, so GTK is initialised at most
  // once. The headless setting is looked at first, and then GTK is not initialised at all.
  static const bool desktop = [] {
    if (Settings().headless) {
      // Nothing of the program (the tray, the browser, companion programs) may open the display.
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      Velmora::LogInfo("Running without a window (VLM_DESKCONSOLE_HEADLESS)", VLM_FUNC, Velmora::kLogExtra);
      return false;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
      Velmora::LogInfo("No display: running without a window", VLM_FUNC, Velmora::kLogExtra);
      return false;
    }
    return true;
  }();
  return desktop;
}

// ---- DesktopBrowserHost ----

DesktopBrowserHost::DesktopBrowserHost(Velmora::Platform::MessageQueue& queue)
    : queue_(queue), uiThread_(std::make_shared<Velmora::Platform::MessageQueueTaskRunner>(queue)) {}

void DesktopBrowserHost::Initialize(const BrowserSettings& settings) {
  VLM_TRACE_SCOPE();
  Velmora::Platform::WebKitBackendOptions options;
  options.extensionFolder = Velmora::Platform::ExecutableFolder() + "/webkit-extension";
  auto launcher = std::make_shared<Velmora::Platform::DesktopUrlLauncher>();
  // The callback holds its own share of the launcher, which therefore lives as long as the
  // callback does.
  options.launchExternal = [launcher](const std::string& url) {
    if (!launcher->Launch(url)) VLM_LOG_WARNING("Could not open the address " << url);
  };
  options.log = [](int level, const std::string& text) { LogAt(level, text, "WebKitBackend"); };
  auto backend = std::make_unique<Velmora::Platform::WebKitBackend>(std::move(options));
  // The raw pointer is taken before the backend is moved into InitializeBrowser, which then owns
  // it. It goes into backend_ only after a successful start, since after a failure the backend may
  // already be gone.
  Velmora::Platform::WebKitBackend* backend_pointer = backend.get();
  const auto commandLine = GetCommandLineObject();
  runtime_ = InitializeBrowser(uiThread_, std::move(backend), settings.cachePath,
                               commandLine ? *commandLine : Velmora::Platform::CommandLine());
  if (!runtime_) {
    Velmora::LogError("The browser engine did not start", VLM_FUNC, Velmora::kLogExtra);
    return;
  }
  backend_ = backend_pointer;
}

void DesktopBrowserHost::RegisterSchemeHandlers() {
  if (runtime_) ::RegisterSchemeHandlers(*runtime_, std::make_shared<Velmora::Platform::DesktopUrlLauncher>());
}

void DesktopBrowserHost::ClearSchemeHandlerFactories() {
  if (runtime_) runtime_->ClearSchemeHandlerFactories();
}

void DesktopBrowserHost::Shutdown() {
  if (runtime_) runtime_->Shutdown();
  // runtime_ stays set after the shutdown, but the borrowed backend pointer is dropped.
  backend_ = nullptr;
}

std::shared_ptr<DesktopBrowserHost> GetDesktopBrowserHost() {
  // Null when there is no host or it is of another kind; InitInstance takes that as the sign to
  // set up the headless window.
  return std::dynamic_pointer_cast<DesktopBrowserHost>(GetBrowserHost());
}

// ---- DesktopMainWindow ----

struct DesktopMainWindow::Signals {
  // TRUE stops GTK's default answer to the close box, which is to destroy the window. Without a
  // close callback the result is FALSE and the window goes.
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<DesktopMainWindow*>(data);
    // False from the close handling keeps the window (it hides instead).
    return self->onClose_ && !self->onClose_() ? TRUE : FALSE;
  }
  // GTK can destroy the widget while this object lives on. Clearing window_ turns the later calls
  // on the object into no-ops, and keeps the destructor from destroying the widget twice.
  static void OnDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<DesktopMainWindow*>(data);
    self->window_ = nullptr;
    g_visible = false;
  }
  static gboolean OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    static_cast<DesktopMainWindow*>(data)->FollowMonitor();
    return FALSE;
  }
  static void OnShown(GtkWidget*, gpointer) { g_visible = true; }
  static void OnHidden(GtkWidget*, gpointer) { g_visible = false; }
};

std::shared_ptr<DesktopMainWindow> DesktopMainWindow::Create(CloseRequest onClose) {
  VLM_TRACE_SCOPE();
  std::shared_ptr<DesktopMainWindow> window(new DesktopMainWindow(std::move(onClose)));
  // The constructor leaves window_ null when there is no display; that is turned into a null
  // result here, so callers never get an object that started without a window.
  if (window->window_ == nullptr) return nullptr;
  return window;
}

DesktopMainWindow::DesktopMainWindow(CloseRequest onClose) : onClose_(std::move(onClose)), title_(kWindowTitle) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  // The primary monitor's work area is the area a full-screen window has.
  GdkRectangle work{0, 0, 1024, 768};
  // Without a monitor the 1024x768 area at 0,0 stands.
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &work);
  // The window manager draws the frame outside the window's size: the frame counts as none.
  const WindowRect rect = PlaceMainWindow(work.width, work.height, FrameInsets{}, geometry_);
  lastRect_ = rect;

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, ToUtf8(title_).c_str());
  gtk_window_set_role(window, "main");
  const std::string icon = Velmora::Platform::ExecutableFolder() + "/tray-icons/deskconsole.png";
  if (access(icon.c_str(), R_OK) == 0) gtk_window_set_icon_from_file(window, icon.c_str(), nullptr);
  gtk_window_set_default_size(window, geometry_.windowWidth, geometry_.minWindowHeight);
  // The rectangle was worked out from the work area's size alone, so the area's own corner is
  // added. With a panel 30 pixels high at the top, a top of 100 becomes 130 on the screen.
  gtk_window_move(window, work.x + rect.left, work.y + rect.top);
  GdkGeometry hints{};
  // Equal minimum and maximum widths fix the width, so the user can change only the height. The
  // maximum height is never let fall below the minimum, even on a very low work area.
  hints.min_width = hints.max_width = geometry_.windowWidth;
  hints.min_height = geometry_.minWindowHeight;
  hints.max_height = std::max(geometry_.frameWidth + work.height, geometry_.minWindowHeight);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&Signals::OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Signals::OnDestroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&Signals::OnConfigure), this);
  g_signal_connect(window_, "show", G_CALLBACK(&Signals::OnShown), this);
  g_signal_connect(window_, "hide", G_CALLBACK(&Signals::OnHidden), this);
}

DesktopMainWindow::~DesktopMainWindow() {
  if (window_ == nullptr) return;
  GtkWidget* window = window_;
  // The handlers go first, or destroying the widget would call back into an object that is being
  // taken apart. OnDestroy then no longer runs, so its two resets are done here by hand.
  g_signal_handlers_disconnect_by_data(window, this);
  window_ = nullptr;
  g_visible = false;
  gtk_widget_destroy(window);
}

void DesktopMainWindow::FollowMonitor() {
  if (window_ == nullptr) return;
  GdkWindow* gdkWindow = gtk_widget_get_window(window_);
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkMonitor* monitor = gdkWindow != nullptr ? gdk_display_get_monitor_at_window(display, gdkWindow) : nullptr;
  if (monitor == nullptr) return;  // the size rules stay as they are
  GdkRectangle full;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &full);
  gdk_monitor_get_workarea(monitor, &work);
  const MonitorArea area{RectOf(full), RectOf(work)};
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  const WindowRect current{x, y, x + width, y + height};

  // The calls below work on geometry_ itself; this copy shows afterwards whether the width or the
  // minimum height changed and the hints have to be renewed.
  const WindowGeometry before = geometry_;
  MaximisedLimits limits;
  GetMaximisedLimits(&area, &current, geometry_, limits);
  WindowPosition position{x, y, width, height, false};
  CorrectWindowPosition(&area, &lastRect_, VirtualScreen(display), geometry_, position);
  // Stored only now, because CorrectWindowPosition needs the rectangle of the previous event to
  // compare with.
  lastRect_ = current;

  if (before.windowWidth != geometry_.windowWidth || before.minWindowHeight != geometry_.minWindowHeight) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = geometry_.windowWidth;
    hints.min_height = geometry_.minWindowHeight;
    hints.max_height = std::max(limits.height, geometry_.minWindowHeight);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  // A size the rules do not allow (a window manager that ignores the hints): back to the rules.
  WindowRect allowed = current;
  // The fixed width is put back from the left edge: with a windowWidth of 800, a window from 100
  // to 1000 becomes 100 to 900. The resize that follows brings another configure event and so
  // another pass through here, which asks for nothing more once the size fits the rules.
  allowed.right = allowed.left + geometry_.windowWidth;
  CorrectDragRect(nullptr, geometry_, allowed);
  // Straight to the window system: GTK would skip a size it asked for before.
  if (!(allowed == current) && gdkWindow != nullptr) gdk_window_resize(gdkWindow, allowed.Width(), allowed.Height());
}

void DesktopMainWindow::Show(ShowMode mode) {
  if (window_ == nullptr) return;
  if (mode == ShowMode::Show) {
    gtk_widget_show(window_);
  } else {
    gtk_widget_hide(window_);
  }
}

void DesktopMainWindow::BringToForeground() {
  if (window_ == nullptr) return;
  // The three calls cover a window that is hidden, minimised or behind others, in that order.
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  Velmora::LogInfo("Main window brought to the foreground", VLM_FUNC, Velmora::kLogExtra);
}

bool DesktopMainWindow::IsVisible() const { return g_visible; }

void DesktopMainWindow::SetTitle(const std::u16string& title) {
  // Kept apart from the widget, so GetTitle still answers after the window is destroyed.
  title_ = title;
  if (window_ != nullptr) gtk_window_set_title(GTK_WINDOW(window_), ToUtf8(title).c_str());
}

std::u16string DesktopMainWindow::GetTitle() const { return title_; }

// Null once the widget is gone, so a caller has to ask each time and not keep the pointer.
GtkWindow* DesktopMainWindow::NativeWindow() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

// ---- BrowserClientFace ----

void BrowserClientFace::CloseAllBrowsers(bool force) { client_->CloseAllBrowsers(force); }

bool BrowserClientFace::IsClosing() const { return client_->IsClosing(); }

// ---- other programs' windows ----

namespace {

// A window property of the given type and format, or nothing.
std::optional<std::vector<unsigned char>> ReadProperty(Display* display, Window window, Atom name, Atom wanted,
                                                       int wantedFormat, long longest) {
  // longest counts units of 32 bits, whatever the format: 1024 allows a title of 4096 bytes, and
  // anything beyond is cut off. A property of another type can still be reported as Success, hence
  // the checks of type and format on top of it.
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::vector<unsigned char>> value;
  if (XGetWindowProperty(display, window, name, 0, longest, False, wanted, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && type == wanted && format == wantedFormat) {
    // Items of format 32 are longs in the client's memory.
    const std::size_t itemSize = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    // On a 64-bit system three windows take 3 * 8 = 24 bytes although the format says 32;
    // TopLevelWindows divides by the same size to get three back.
    value.emplace(data, data + count * itemSize);
  }
  if (data != nullptr) XFree(data);
  return value;
}

std::string WindowTitle(Display* display, Window window) {
  const auto name = ReadProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                                 XInternAtom(display, "UTF8_STRING", False), 8, 1024);
  // The UTF-8 name wins; the older name property is read only without it. A window with neither
  // has an empty title.
  if (name) return std::string(name->begin(), name->end());
  std::string title;
  char* text = nullptr;
  if (XFetchName(display, window, &text) != 0 && text != nullptr) title = text;
  if (text != nullptr) XFree(text);
  return title;
}

// The top-level windows: the window manager's list, or the root's children without one.
std::vector<Window> TopLevelWindows(Display* display, Window root) {
  std::vector<Window> windows;
  const auto clients =
      ReadProperty(display, root, XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, 65536);
  // The manager's list is preferred because many window managers wrap each program window in a
  // frame, and the root's children are then those frames and not the titled windows.
  if (clients && !clients->empty()) {
    const auto* list = reinterpret_cast<const unsigned long*>(clients->data());
    windows.assign(list, list + clients->size() / sizeof(unsigned long));
    return windows;
  }
  Window rootReturn = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int childCount = 0;
  if (XQueryTree(display, root, &rootReturn, &parent, &children, &childCount) != 0 && children != nullptr) {
    // Topmost first, as the windows are enumerated in their order on the screen.
    windows.assign(children, children + childCount);
    // XQueryTree lists the lowest window first. The order matters to BringProcessWindowToFront,
    // which stops at the first window with the right title.
    std::reverse(windows.begin(), windows.end());
  }
  if (children != nullptr) XFree(children);
  return windows;
}

}  // namespace

bool BringProcessWindowToFront(const std::string& title) {
  GdkDisplay* gdkDisplay = gdk_display_get_default();
  // On a display that is not X11, such as Wayland, other programs' windows cannot be reached this
  // way.
  if (gdkDisplay == nullptr || !GDK_IS_X11_DISPLAY(gdkDisplay)) return false;
  Display* display = GDK_DISPLAY_XDISPLAY(gdkDisplay);
  const Window root = DefaultRootWindow(display);
  // Windows of other programs may go away while they are looked at.
  gdk_x11_display_error_trap_push(gdkDisplay);
  // From here to the end the error trap is open, so the loop leaves with break and not with
  // return: each push needs its pop. Without the trap, an X error about a vanished window would by
  // default end the program.
  bool found = false;
  for (const Window window : TopLevelWindows(display, root)) {
    XWindowAttributes attributes;
    // Windows that are not mapped, as minimised ones commonly are, are passed over even if their
    // title fits.
    if (XGetWindowAttributes(display, window, &attributes) == 0 || attributes.map_state != IsViewable) continue;
    if (WindowTitle(display, window) != title) continue;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;  // asked for by the user through another program
    event.xclient.data.l[1] = CurrentTime;
    // The message goes to the root window with the substructure masks because that is where a
    // window manager listens for activation requests. The direct raise after it also works without
    // a manager.
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XRaiseWindow(display, window);
    // Nothing here waits for a reply, so the requests could otherwise stay in Xlib's buffer.
    XFlush(display);
    found = true;
    break;
  }
  gdk_x11_display_error_trap_pop_ignored(gdkDisplay);
  // True means that a window was found and the request sent, not that it reached the front.
  return found;
}
