// A bare WebKitGTK window, the yardstick of DeskConsole's start benchmark: a GTK 3 window of
// DeskConsole's size holding one WebKitWebView with WebKit's own settings, loading the page given.
//
// Usage: bare-webkit-window <address>
// Once the page has loaded and painted it writes "shown <ms>" on stdout: the wall-clock time
// (milliseconds since the epoch) of the page's first contentful paint, or of its load end where
// the engine reports no paint, as DeskConsole's benchmark reads it from DeskConsole's page. It runs
// until SIGTERM or SIGINT, or until the window is closed.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

// The same question DeskConsole's benchmark asks its page: 0 until the page has loaded.
constexpr char kShownAt[] =
    "if (document.readyState !== 'complete') return 0;"
    "const paint = performance.getEntriesByName('first-contentful-paint')[0];"
    "const at = paint ? paint.startTime : performance.timing.loadEventEnd - performance.timeOrigin;"
    "return Math.round(performance.timeOrigin + at);";
constexpr guint kAskAgainMs = 20;

void Ask(WebKitWebView* view);

void OnAnswer(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  double shown = 0;
  if (value != nullptr) {
    if (jsc_value_is_number(value)) shown = jsc_value_to_double(value);
    g_object_unref(value);
  } else {
    std::fprintf(stderr, "bare-webkit-window: %s\n", error != nullptr ? error->message : "no answer");
    g_clear_error(&error);
  }
  if (shown > 0) {
    std::printf("shown %.0f\n", shown);
    std::fflush(stdout);
    return;
  }
  g_timeout_add(kAskAgainMs, [](gpointer data) -> gboolean {
    Ask(WEBKIT_WEB_VIEW(data));
    return G_SOURCE_REMOVE;
  }, view);
}

void Ask(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(view, kShownAt, -1, nullptr, nullptr, nullptr, nullptr, &OnAnswer,
                                                 nullptr);
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) Ask(view);
}

gboolean OnStop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <address>\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "bare-webkit-window: no display\n");
    return 1;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(&OnLoadChanged), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(&gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, &OnStop, nullptr);
  g_unix_signal_add(SIGINT, &OnStop, nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
