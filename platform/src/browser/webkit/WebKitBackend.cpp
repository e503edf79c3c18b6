/*
 * Shows browsers in WebKitGTK views and turns the engine's signals into calls on the client's
 * handlers. CreateBrowser and page popups both go through State::NewBrowser, which enters a
 * browser in the tables under an id, builds its view and connects the signals. Page requests
 * arrive through registered schemes, run as a ResourceLoad and are finished in a UI task. An
 * orderly close leads through CloseNow to the view's destroy signal, which takes the browser out
 * of the tables. Initialize has to come before the first browser, and after Shutdown no more can
 * be made.
 */
#include "platform/browser/WebKitBackend.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <json/json.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <sstream>

#include "../BackendBrowser.h"
#include "platform/Text.h"

namespace Velmora::Platform {

namespace {

// Put before http and https to name the schemes the engine lets this host answer, so http becomes
// velmora-http.
constexpr const char kEnginePrefix[] = "velmora-";
// Both the address translation and the scheme registration in Initialize read this list, so an
// entry added here is moved and answered alike.
constexpr const char* kMovedSchemes[] = {"http", "https"};
constexpr int kReadSize = 65536;
// A request body larger than this is refused rather than held in memory.
constexpr gsize kLargestBody = 64 * 1024 * 1024;
// The channel of the script this host adds to every frame.
constexpr const char kHostChannel[] = "velmoraHost";
// Has to equal the message name the web-process extension sends, since OnUserMessage passes over
// any other.
constexpr const char kConsoleMessage[] = "velmora-console";
// A web process that ends unexpectedly is started again this often per browser, then the view
// stays empty.
constexpr int kMostRestarts = 3;

// Reports the frame's uncaught script errors to the host. It runs before the page's own scripts.
constexpr const char kErrorReporter[] = R"JS((function () {
  var channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmoraHost;
  if (!channel) return;
  window.addEventListener('error', function (event) {
    var error = event.error;
    try {
      channel.postMessage({
        kind: 'exception',
        message: String(event.message || ''),
        source: String(event.filename || ''),
        line: event.lineno | 0,
        column: event.colno | 0,
        stack: error && error.stack ? String(error.stack) : ''
      });
    } catch (ignored) {}
  });
})();)JS";

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && g_ascii_strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Gives an empty string when the text has no scheme, which equals none of the names the callers
// compare it with.
std::string SchemeOf(const std::string& url) {
  UrlParts parts;
  return ParseUrl(url, parts) ? parts.scheme : std::string();
}

std::string Text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// Also empty for an address without an authority, such as about:blank.
std::string OriginOf(const std::string& url) {
  UrlParts parts;
  return ParseUrl(url, parts) ? parts.origin : std::string();
}

class WebKitBrowser;

// A browser's view as a window: the window it sits in is its parent.
class ViewWindow : public BrowserWindow {
 public:
  explicit ViewWindow(BrowserWindow* parent) : parent_(parent) {}
  void SetTitle(const std::u16string& title) override {
    {
      // The lock ends before GTK is called, so a signal raised by the title change can call
      // GetTitle without a deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      title_ = title;
    }
    // A browser without a window of the program's has a top-level window of its own.
    if (ownWindow_ != nullptr) gtk_window_set_title(GTK_WINDOW(ownWindow_), ToUtf8(title).c_str());
  }
  std::u16string GetTitle() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return title_;
  }
  BrowserWindow* GetParent() const override { return parent_; }
  // Destroyed passes null here before the window goes, so that a later SetTitle does not touch a
  // dead widget.
  void SetOwnWindow(GtkWidget* window) { ownWindow_ = window; }

 private:
  // Borrowed; this class never deletes it.
  BrowserWindow* parent_;
  GtkWidget* ownWindow_ = nullptr;  // UI thread only
  mutable std::mutex mutex_;
  std::u16string title_;
};

}  // namespace

// Held by shared pointer because posted tasks and running loads need it after the call that
// started them has returned. Signal handlers hold it weakly instead and do nothing, or end their
// request with an error, once it is gone.
struct WebKitBackend::State : std::enable_shared_from_this<WebKitBackend::State> {
  WebKitBackendOptions options;
  // Weak, so that the back end does not keep the runtime alive; once it has gone, PostUi fails.
  std::weak_ptr<BrowserRuntime> runtime;
  // An owned reference, made by Initialize and released by Shutdown. While it is null, NewBrowser
  // refuses to work.
  WebKitWebContext* context = nullptr;
  mutable std::mutex mutex;  // guards the tables for readers on other threads
  std::map<int, std::shared_ptr<WebKitBrowser>> browsers;
  // Ids in order of creation. Entries come and go together with those in browsers, under the same
  // lock.
  std::vector<int> order;
  // Counts up and is not set back, so the id of a closed browser does not come to mean another
  // one.
  int nextId = 1;
  // Set once by Shutdown and never cleared. From then on Link::Browser finds nothing, so the
  // signals raised while the views are torn down reach no client.
  bool shutDown = false;

  std::shared_ptr<WebKitBrowser> Find(int id) const;
  std::shared_ptr<WebKitBrowser> FindByView(WebKitWebView* view) const;
  std::shared_ptr<WebKitBrowser> NewBrowser(bool popup, std::shared_ptr<BrowserClient> client,
                                            const BrowserViewSettings& settings, BrowserWindow* parent,
                                            WebKitWebView* relatedView);
  // False means that the runtime is gone or refused the task. The task is then dropped without
  // running, so a reference it was to release is still held; see the geolocation callback.
  bool PostUi(std::function<void()> task) const {
    const auto rt = runtime.lock();
    return rt && rt->PostTask(BrowserThreadId::UI, std::move(task));
  }
  void Log(int level, const std::string& text) const {
    if (options.log) options.log(level, text);
  }

  void OnSchemeRequest(WebKitURISchemeRequest* schemeRequest);
  void FinishRequest(WebKitURISchemeRequest* schemeRequest, const std::shared_ptr<WebKitBrowser>& browser,
                     const std::string& url, const std::string& origin, ResourceLoadResult result);
  void ProtocolExecution(const std::shared_ptr<WebKitBrowser>& browser, const std::string& url);
  void CloseNow(int id);
  void Destroyed(int id);
  // The frame's and the host's requests, from any thread.
  void ExecuteScript(int id, const std::string& code, const std::string& scriptUrl, int startLine);
  void CloseBrowser(int id, bool force);
  void ReportException(const std::shared_ptr<WebKitBrowser>& browser, const Json::Value& report);
};

namespace {

// What a signal handler knows of its browser: the back end may be gone by the time it runs.
struct Link {
  // Weak because the state owns the browsers and their signal connections own these links.
  std::weak_ptr<WebKitBackend::State> state;
  int id;
  std::shared_ptr<WebKitBrowser> Browser(std::shared_ptr<WebKitBackend::State>& owner) const;
};

// Each connection gets a heap copy of the link, which GLib deletes when the connection ends.
// Destroying the widget therefore cleans up after itself.
template <typename Callback>
void Connect(gpointer instance, const char* signal, Callback callback, const Link& link) {
  g_signal_connect_data(
      instance, signal, G_CALLBACK(callback), new Link(link),
      [](gpointer data, GClosure*) { delete static_cast<Link*>(data); }, GConnectFlags(0));
}

using WebKitFrame = BackendFrame<WebKitBackend::State>;
using WebKitHost = BackendHost<WebKitBackend::State>;

// Adds the GTK side to the shared browser class. The fields carry no lock, which is why requests
// from other threads are posted to the UI thread before they look at them.
class WebKitBrowser : public BackendBrowser<ViewWindow, WebKitHost, WebKitFrame> {
 public:
  using BackendBrowser::BackendBrowser;

  // UI thread only.
  GtkWidget* view = nullptr;       // null once destroyed
  GtkWidget* ownWindow = nullptr;  // the top-level window of a browser shown outside the program's windows
  // Set before the widget is destroyed, so that a second close, a script or a popup request meets
  // a browser already on its way out.
  bool closing = false;
  // Set by OnLoadFailed and cleared when the next load starts; in between it keeps OnLoadEnd from
  // being reported.
  bool loadFailed = false;
  int restarts = 0;
};

// Hands back the state as well as the browser, so that the caller's owner variable keeps the state
// alive until the handler is done. The browser is null when the state is gone, has shut down, or
// no longer lists the id.
std::shared_ptr<WebKitBrowser> Link::Browser(std::shared_ptr<WebKitBackend::State>& owner) const {
  owner = state.lock();
  if (!owner || owner->shutDown) return nullptr;
  return owner->Find(id);
}

// ---- signal handlers ----

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  // The data is a weak pointer and not a Link, because a scheme is registered for the whole
  // context; the browser is found later from the request's view.
  const auto state = static_cast<std::weak_ptr<WebKitBackend::State>*>(data)->lock();
  if (state) {
    state->OnSchemeRequest(request);
    return;
  }
  // Even with no state left the request is ended with an error, since the page would otherwise
  // wait for an answer.
  GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, "The browser host has ended");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void OnTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  if (!browser) return;
  if (DisplayHandler* handler = browser->Display()) {
    handler->OnTitleChange(browser, ToUtf16(Text(webkit_web_view_get_title(view))));
  }
}

void OnUri(WebKitWebView* view, GParamSpec*, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  if (const auto browser = static_cast<Link*>(data)->Browser(state)) {
    // Translated back, so that the frame shows the http address and not the moved one the engine
    // works with.
    browser->MainFrame()->SetURL(FromEngineUrl(Text(webkit_web_view_get_uri(view))));
  }
}

void OnLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  if (!browser) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED: browser->loadFailed = false; break;
    case WEBKIT_LOAD_COMMITTED: browser->MainFrame()->SetURL(FromEngineUrl(Text(webkit_web_view_get_uri(view)))); break;
    case WEBKIT_LOAD_FINISHED: {
      // A failed load ends here too; it is no page that has loaded.
      if (browser->loadFailed) break;
      // Stays 0 when the engine has no response for the main resource.
      int status = 0;
      if (WebKitWebResource* resource = webkit_web_view_get_main_resource(view)) {
        if (WebKitURIResponse* response = webkit_web_resource_get_response(resource)) {
          status = static_cast<int>(webkit_uri_response_get_status_code(response));
        }
      }
      LoadHandler* handler = browser->Client() ? browser->Client()->GetLoadHandler() : nullptr;
      if (handler != nullptr) handler->OnLoadEnd(browser, browser->MainFrame(), status);
      break;
    }
    default: break;
  }
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  if (const auto browser = static_cast<Link*>(data)->Browser(state)) {
    browser->loadFailed = true;
    // A cancelled load is an ordinary event, for instance when another page is opened meanwhile,
    // so it is not logged.
    const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    if (!cancelled) state->Log(3, "Page not loaded: " + FromEngineUrl(Text(uri)) + ": " + Text(error->message));
  }
  // The page stays as it was: the engine's own error page would show its internals.
  return TRUE;
}

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  // TRUE suppresses the menu and FALSE lets the engine show its own. A browser that has gone shows
  // none, while one without a handler gets the engine's menu.
  if (!browser) return TRUE;
  ContextMenuHandler* handler = browser->Client() ? browser->Client()->GetContextMenuHandler() : nullptr;
  if (handler == nullptr) return FALSE;
  // The model gets the same text for every engine item, so the client learns the count but no
  // labels. Only an emptied model has an effect: when the client removes 2 of 5 entries, the
  // engine still shows its 5.
  std::vector<std::u16string> items(webkit_context_menu_get_n_items(menu), u"item");
  ContextMenuModel model(std::move(items));
  handler->OnBeforeContextMenu(browser, browser->MainFrame(), model);
  if (model.GetCount() == 0) return TRUE;  // no menu
  return FALSE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // Leaves before the cast below, because a response decision is of another class and has no
  // navigation action. Navigations and new windows share the class that has one.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  if (!browser) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // Translated back first, so that a moved address counts as http or https in the test below.
  const std::string url = FromEngineUrl(Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
  const std::string scheme = SchemeOf(url);
  const auto rt = state->runtime.lock();
  const bool known = scheme == "http" || scheme == "https" || scheme == "about" || scheme == "data" ||
                     scheme == "blob" || (rt && rt->IsCustomScheme(scheme));
  // FALSE leaves the decision to the engine, which then goes on with the load.
  if (known) return FALSE;
  // Nobody here loads it: the client decides whether the desktop may open it.
  webkit_policy_decision_ignore(decision);
  state->ProtocolExecution(browser, url);
  return TRUE;
}

gboolean OnUserMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kConsoleMessage) != 0) return FALSE;
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  GVariant* parameters = webkit_user_message_get_parameters(message);
  // Checked before g_variant_get, whose format string must fit the value's type. A message of
  // another shape is dropped, yet counts as handled.
  if (!browser || parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssu)"))) return TRUE;
  const char* text = nullptr;
  const char* source = nullptr;
  guint32 line = 0;
  // The & in the format borrows the strings from the message, so they are not freed here and are
  // valid only as long as it is.
  g_variant_get(parameters, "(&s&su)", &text, &source, &line);
  if (DisplayHandler* handler = browser->Display()) {
    handler->OnConsoleMessage(browser, ToUtf16(text), ToUtf16(FromEngineUrl(source)), static_cast<int>(line));
  }
  return TRUE;
}

void OnHostMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  if (!browser) return;
  char* json = jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0);
  if (json == nullptr) return;
  Json::Value report;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(json);
  // The stream has its own copy of the text, so the engine's string can go before parsing starts.
  g_free(json);
  if (!Json::parseFromStream(builder, in, &report, &errors) || !report.isObject()) return;
  if (report.get("kind", "").asString() == "exception") state->ReportException(browser, report);
}

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data);

// Answers the page's wish for a new window. Null refuses it; otherwise the engine expects a view
// related to the opener's, which is why the opener's view goes to NewBrowser. The popup shares the
// opener's client and settings and gets a top-level window of its own.
GtkWidget* OnCreate(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  const auto opener = static_cast<Link*>(data)->Browser(state);
  if (!opener || opener->closing) return nullptr;
  const std::string target = FromEngineUrl(Text(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action))));
  if (LifeSpanHandler* handler = opener->LifeSpan()) {
    // A true answer from the client blocks the popup.
    if (handler->OnBeforePopup(opener, opener->MainFrame(), target)) return nullptr;
  }
  const auto popup = state->NewBrowser(true, opener->Client(), opener->Settings(), nullptr, view);
  return popup ? popup->view : nullptr;
}

void OnReadyToShow(WebKitWebView*, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  if (browser && browser->ownWindow != nullptr) gtk_widget_show_all(browser->ownWindow);
}

void OnClose(WebKitWebView*, gpointer data) {
  // Copied because the original belongs to the signal connection; the task then carries only the
  // id and the state and needs nothing of the view.
  const Link link = *static_cast<Link*>(data);
  const auto state = link.state.lock();
  // Not inside the engine's own signal: the view goes away in a task of its own.
  if (state) state->PostUi([state, id = link.id] { state->CloseNow(id); });
}

void OnViewDestroyed(GtkWidget*, gpointer data) {
  const Link& link = *static_cast<Link*>(data);
  // Goes to the state directly, because Link::Browser finds nothing after shutdown, and the
  // browser's widget pointers have to be cleared then too.
  if (const auto state = link.state.lock()) state->Destroyed(link.id);
}

gboolean OnOwnWindowDelete(GtkWidget*, GdkEvent*, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  if (const auto browser = static_cast<Link*>(data)->Browser(state)) browser->GetHost()->CloseBrowser(false);
  return TRUE;  // the window goes once the browser has closed
}

void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  if (!browser || browser->closing) return;
  state->Log(2, "The page's web process ended unexpectedly (reason " + std::to_string(static_cast<int>(reason)) + ")");
  // The count before this end is compared: 0, 1 and 2 lead to a reload, and from the fourth end on
  // nothing does. A page that loads well afterwards does not set it back.
  if (browser->restarts++ < kMostRestarts) webkit_web_view_reload(view);
}

// A link dragged into the view (from the page itself or another program) is offered as a URL;
// files come as a plain address list and text as text.
DragData DragDataOf(GdkDragContext* context) {
  DragData data;
  bool uriList = false;
  // The list belongs to the drag context and is not freed, whereas each name is a new string that
  // is.
  for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(item->data));
    const std::string target = Text(name);
    g_free(name);
    if (target == "_NETSCAPE_URL" || target == "text/x-moz-url") data.isLink = true;
    if (target == "text/uri-list") uriList = true;
    if (target == "text/plain" || target == "text/html" || target == "UTF8_STRING" || target == "STRING") {
      data.isFragment = true;
    }
  }
  // A dragged link may offer an address list as well, so the list means files only when no link
  // format is present.
  data.isFile = uriList && !data.isLink;
  return data;
}

// Whether the client cancelled this drag; asked once per drag.
bool DragCancelled(const std::shared_ptr<WebKitBrowser>& browser, GdkDragContext* context) {
  static const char kKey[] = "velmora-drag-cancelled";
  // The answer is kept on the drag context, because motion signals arrive many times during one
  // drag. It is stored as 1 for allowed and 2 for cancelled, since a stored 0 would look the same
  // as no answer yet.
  gpointer known = g_object_get_data(G_OBJECT(context), kKey);
  if (known != nullptr) return GPOINTER_TO_INT(known) == 2;
  DragHandler* handler = browser->Client() ? browser->Client()->GetDragHandler() : nullptr;
  const bool cancelled = handler != nullptr &&
                         handler->OnDragEnter(browser, DragDataOf(context), static_cast<std::uint32_t>(
                                                                                gdk_drag_context_get_actions(context)));
  g_object_set_data(G_OBJECT(context), kKey, GINT_TO_POINTER(cancelled ? 2 : 1));
  return cancelled;
}

gboolean OnDragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  // FALSE passes the event on to the view's own drag handling.
  if (!browser || !DragCancelled(browser, context)) return FALSE;
  // Action 0 tells the drag's source that nothing can be dropped here, and TRUE keeps the view
  // from answering otherwise.
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean OnDragDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  if (!browser || !DragCancelled(browser, context)) return FALSE;
  // Ends the drag as failed, and the second FALSE leaves the data at its source.
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// ---- geolocation and downloads ----

class WebKitGeolocationCallback : public GeolocationCallback {
 public:
  // Takes a reference of its own, because the client may answer long after the signal has
  // returned.
  WebKitGeolocationCallback(std::weak_ptr<WebKitBackend::State> state, WebKitPermissionRequest* request)
      : state_(std::move(state)), request_(WEBKIT_PERMISSION_REQUEST(g_object_ref(request))) {}
  ~WebKitGeolocationCallback() override {
    // The request object belongs to the UI thread.
    WebKitPermissionRequest* request = request_;
    const auto state = state_.lock();
    // When the task cannot be posted it will not run, so the reference is released here instead.
    if (!state || !state->PostUi([request] { g_object_unref(request); })) g_object_unref(request);
  }
  void Continue(bool allow) override {
    const auto state = state_.lock();
    // A second reference for the posted answer: this callback may be destroyed before the task
    // runs, which gives up the first one.
    WebKitPermissionRequest* request = WEBKIT_PERMISSION_REQUEST(g_object_ref(request_));
    auto answer = [request, allow] {
      if (allow) {
        webkit_permission_request_allow(request);
      } else {
        webkit_permission_request_deny(request);
      }
      g_object_unref(request);
    };
    // The answer will not run in this case, so the reference taken for it is given back here.
    if (!state || !state->PostUi(answer)) g_object_unref(request);
  }

 private:
  std::weak_ptr<WebKitBackend::State> state_;
  WebKitPermissionRequest* request_;
};

gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  if (!WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return FALSE;  // the engine's default: denied
  std::shared_ptr<WebKitBackend::State> state;
  const auto browser = static_cast<Link*>(data)->Browser(state);
  GeolocationHandler* handler =
      browser && browser->Client() ? browser->Client()->GetGeolocationHandler() : nullptr;
  // Shared by all browsers and unguarded, which works because these signals arrive on the UI
  // thread alone.
  static int nextRequestId = 1;
  if (handler == nullptr ||
      !handler->OnRequestGeolocationPermission(browser, browser->MainFrame()->GetURL(), nextRequestId++,
                                               std::make_shared<WebKitGeolocationCallback>(state, request))) {
    // A handler that returns true takes on the answer, to be given through the callback. Without a
    // handler, or when it returns false, the page gets its refusal now.
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Only notes the client's answer. OnDownloadStarted reads it as soon as the handler returns, so a
// Continue that comes later changes nothing.
class WebKitDownloadCallback : public BeforeDownloadCallback {
 public:
  void Continue(const std::u16string& downloadPath, bool) override {
    continued = true;
    path = ToUtf8(downloadPath);
  }
  bool continued = false;
  std::string path;
};

void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto state = static_cast<std::weak_ptr<WebKitBackend::State>*>(data)->lock();
  std::shared_ptr<WebKitBrowser> browser;
  // The signal comes from the context that all browsers share, so the browser has to be found from
  // the download's view. If there is none, no handler is asked and the download is cancelled.
  if (state && !state->shutDown) browser = state->FindByView(webkit_download_get_web_view(download));
  DownloadHandler* handler = browser && browser->Client() ? browser->Client()->GetDownloadHandler() : nullptr;
  auto callback = std::make_shared<WebKitDownloadCallback>();
  if (handler != nullptr) {
    DownloadItem item;
    item.url = FromEngineUrl(Text(webkit_uri_request_get_uri(webkit_download_get_request(download))));
    handler->OnBeforeDownload(browser, item, callback);
  }
  // A download goes on only when the client continued it at once.
  if (!callback->continued) {
    webkit_download_cancel(download);
    return;
  }
  // An empty path continues the download but leaves the place to the engine.
  if (!callback->path.empty()) {
    // The engine wants the destination as a file URI. A path that is not absolute gives null here,
    // and then no destination is set.
    gchar* uri = g_filename_to_uri(callback->path.c_str(), nullptr, nullptr);
    if (uri != nullptr) webkit_download_set_destination(download, uri);
    g_free(uri);
  }
}

// Receives the callback that EvaluateScript put on the heap. The unique pointer takes it over
// first, so it is deleted on both ways out.
void EvaluateDone(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void(bool, const std::string&)>> done(
      static_cast<std::function<void(bool, const std::string&)>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value == nullptr) {
    const std::string message = error != nullptr ? Text(error->message) : std::string("no result");
    if (error != nullptr) g_error_free(error);
    (*done)(false, message);
    return;
  }
  // JSON has no undefined, so a script that returns nothing reports null, the same as one that
  // returns null itself.
  char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
  const std::string text = json != nullptr ? std::string(json) : std::string("null");
  g_free(json);
  g_object_unref(value);
  (*done)(true, text);
}

}  // namespace

// ---- State ----

std::shared_ptr<WebKitBrowser> WebKitBackend::State::Find(int id) const {
  // The result shares ownership, so the browser stays valid for the caller even if Destroyed
  // removes it from the table right after the lock is released.
  std::lock_guard<std::mutex> lock(mutex);
  const auto found = browsers.find(id);
  return found == browsers.end() ? nullptr : found->second;
}

std::shared_ptr<WebKitBrowser> WebKitBackend::State::FindByView(WebKitWebView* view) const {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [id, browser] : browsers) {
    // Only browsers with a live view are compared, so a request or download without a view finds
    // none.
    if (browser->view != nullptr && WEBKIT_WEB_VIEW(browser->view) == view) return browser;
  }
  return nullptr;
}

// Builds a browser for CreateBrowser and for OnCreate. It is entered in the tables before its
// signals are connected, because the handlers find it by id, and the client hears of it last, when
// view and window are in place. Null means that Initialize has not run or Shutdown has.
std::shared_ptr<WebKitBrowser> WebKitBackend::State::NewBrowser(bool popup, std::shared_ptr<BrowserClient> client,
                                                                const BrowserViewSettings& viewSettings,
                                                                BrowserWindow* parent, WebKitWebView* relatedView) {
  if (shutDown || context == nullptr) return nullptr;
  // Null for a missing parent and for one that is no GTK host window alike; the browser then gets
  // a top-level window of its own.
  auto* hostWindow = dynamic_cast<GtkHostWindow*>(parent);
  std::shared_ptr<WebKitBrowser> browser;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const int id = nextId++;
    browser = std::make_shared<WebKitBrowser>(weak_from_this(), id, popup, std::move(client),
                                              hostWindow != nullptr ? parent : nullptr, viewSettings);
    browsers[id] = browser;
    order.push_back(id);
  }
  const Link link{weak_from_this(), browser->GetIdentifier()};

  // Each browser has its own content manager, because the link of its message handler names a
  // single browser.
  WebKitUserContentManager* contents = webkit_user_content_manager_new();
  WebKitUserScript* reporter =
      webkit_user_script_new(kErrorReporter, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(contents, reporter);
  webkit_user_script_unref(reporter);
  // Connected before the channel is registered, so that no message can come in between unheard.
  Connect(contents, (std::string("script-message-received::") + kHostChannel).c_str(), &OnHostMessage, link);
  webkit_user_content_manager_register_script_message_handler(contents, kHostChannel);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
  // The engine's switch turns web security off while the view's setting turns it on, hence the
  // exchanged values.
  webkit_settings_set_disable_web_security(settings, viewSettings.webSecurity ? FALSE : TRUE);
  // Scripts may open windows without a click, and OnCreate then lets the client refuse each one.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  // The pages are simple documents: drawing them without the GPU costs less memory and works on
  // every display.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  // A popup takes its web context from the related view, so only a view without an opener is given
  // the context.
  GtkWidget* view = relatedView != nullptr
                        ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", relatedView,
                                                  "user-content-manager", contents, "settings", settings, nullptr))
                        : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                  "user-content-manager", contents, "settings", settings, nullptr));
  // The view holds its own references to both objects by now.
  g_object_unref(contents);
  g_object_unref(settings);
  // A bare pointer: the container the view is added to below owns it, and Destroyed sets this to
  // null.
  browser->view = view;

  Connect(view, "notify::title", &OnTitle, link);
  Connect(view, "notify::uri", &OnUri, link);
  Connect(view, "load-changed", &OnLoadChanged, link);
  Connect(view, "load-failed", &OnLoadFailed, link);
  Connect(view, "context-menu", &OnContextMenu, link);
  Connect(view, "decide-policy", &OnDecidePolicy, link);
  Connect(view, "user-message-received", &OnUserMessage, link);
  Connect(view, "permission-request", &OnPermissionRequest, link);
  Connect(view, "create", &OnCreate, link);
  Connect(view, "ready-to-show", &OnReadyToShow, link);
  Connect(view, "close", &OnClose, link);
  Connect(view, "destroy", &OnViewDestroyed, link);
  Connect(view, "web-process-terminated", &OnWebProcessTerminated, link);
  Connect(view, "drag-motion", &OnDragMotion, link);
  Connect(view, "drag-drop", &OnDragDrop, link);

  if (hostWindow != nullptr) {
    gtk_container_add(GTK_CONTAINER(hostWindow->ViewContainer()), view);
    gtk_widget_show(view);
  } else {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), view);
    Connect(window, "delete-event", &OnOwnWindowDelete, link);
    browser->ownWindow = window;
    browser->Window().SetOwnWindow(window);
    // A popup shows once the engine says it is ready; any other browser at once.
    if (!popup) gtk_widget_show_all(window);
  }
  // Called with the lock released, so that the client can use functions that take it, such as
  // BrowserIds.
  if (LifeSpanHandler* handler = browser->LifeSpan()) handler->OnAfterCreated(browser);
  return browser;
}

// Copies what a load needs out of the engine's request and starts the load. The engine's object
// itself is not touched again until FinishRequest runs on the UI thread.
void WebKitBackend::State::OnSchemeRequest(WebKitURISchemeRequest* schemeRequest) {
  const auto rt = runtime.lock();
  const auto browser = shutDown ? nullptr : FindByView(webkit_uri_scheme_request_get_web_view(schemeRequest));
  auto fail = [schemeRequest](gint code, const char* text) {
    GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(schemeRequest, error);
    g_error_free(error);
  };
  // A closing browser starts no new loads, and its page gets a cancellation as the answer.
  if (!rt || !browser || browser->closing) return fail(WEBKIT_NETWORK_ERROR_CANCELLED, "The browser has closed");

  Request request;
  request.url = FromEngineUrl(Text(webkit_uri_scheme_request_get_uri(schemeRequest)));
  // Without a method from the engine, the default of Request stays.
  if (const char* method = webkit_uri_scheme_request_get_http_method(schemeRequest)) request.method = method;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(schemeRequest)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer target) {
          // SetHeader overwrites, so a name that occurs twice keeps its last value.
          static_cast<Request*>(target)->SetHeader(name, value != nullptr ? value : "");
        },
        &request);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(schemeRequest)) {
    std::string bytes;
    char buffer[16384];
    bool tooLarge = false;
    for (;;) {
      const gssize got = g_input_stream_read(body, buffer, sizeof(buffer), nullptr, nullptr);
      // 0 marks the end of the body and a negative count a read error; both end the loop.
      if (got <= 0) break;
      // Tested before appending, so that the string never grows beyond the limit. A body of
      // exactly 64 MiB still passes.
      if (bytes.size() + static_cast<gsize>(got) > kLargestBody) {
        tooLarge = true;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    // Released ahead of the size check, so that both ways out give the stream back.
    g_object_unref(body);
    if (tooLarge) return fail(WEBKIT_NETWORK_ERROR_FAILED, "The request body is too large");
    request.postData = std::vector<PostDataElement>{PostDataElement::FromBytes(std::move(bytes))};
  }

  // Address and origin are copied now, because the request is moved into the load below and the
  // answer needs both.
  const std::string url = request.url;
  const std::string origin = request.GetHeader("Origin");
  // Keeps the engine's request alive while the load runs; the finishing task releases it after the
  // answer.
  g_object_ref(schemeRequest);
  auto self = shared_from_this();
  // The callback holds the state and the browser, so both outlast the load even when the browser
  // closes meanwhile. It only posts the finishing step and does not rely on the thread it is
  // called on.
  ResourceLoad::Start(*rt, browser->Client(), browser, browser->MainFrame(),
                      std::make_shared<const Request>(std::move(request)), kReadSize,
                      [self, schemeRequest, browser, url, origin](ResourceLoadResult result) {
                        auto finish = [self, schemeRequest, browser, url, origin,
                                       result = std::move(result)]() mutable {
                          self->FinishRequest(schemeRequest, browser, url, origin, std::move(result));
                          g_object_unref(schemeRequest);
                        };
                        // Without a UI thread nothing may touch the request any more.
                        self->PostUi(std::move(finish));
                      });
}

// Needs the UI thread. Each way through answers the engine's request exactly once, with a response
// for a completed load and with an error for anything else.
void WebKitBackend::State::FinishRequest(WebKitURISchemeRequest* schemeRequest,
                                         const std::shared_ptr<WebKitBrowser>& browser, const std::string& url,
                                         const std::string& origin, ResourceLoadResult result) {
  auto fail = [schemeRequest](gint code, const char* text) {
    GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, code, text);
    webkit_uri_scheme_request_finish_error(schemeRequest, error);
    g_error_free(error);
  };
  switch (result.outcome) {
    case ResourceLoadResult::Outcome::Completed: {
      if (!result.redirectUrl.empty()) return fail(WEBKIT_NETWORK_ERROR_FAILED, "Redirects are not followed");
      // GLib copies the body here, so the engine can read the stream after the result has gone.
      GBytes* bytes = g_bytes_new(result.body.data(), result.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(result.body.size()));
      g_object_unref(stream);
      // A handler that set no status counts as 200.
      const int status = result.response.status > 0 ? result.response.status : 200;
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(status),
                                            result.response.statusText.empty() ? nullptr
                                                                               : result.response.statusText.c_str());
      if (!result.response.mimeType.empty()) {
        webkit_uri_scheme_response_set_content_type(response, result.response.mimeType.c_str());
      }
      // The response takes this object over further down, so there is no release for it here.
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, value] : result.response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
      }
      // The page asked its own origin, but the engine knows the page under the moved address and
      // so takes the request as one to another origin: the answer lets that origin read it.
      if (!origin.empty() && OriginOf(FromEngineUrl(origin)) == OriginOf(url) &&
          result.response.GetHeader("Access-Control-Allow-Origin").empty()) {
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
      }
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(schemeRequest, response);
      g_object_unref(response);
      return;
    }
    case ResourceLoadResult::Outcome::Canceled: return fail(WEBKIT_NETWORK_ERROR_CANCELLED, "Cancelled");
    case ResourceLoadResult::Outcome::NotHandled: break;
  }
  const std::string scheme = SchemeOf(url);
  // An http or https address that nobody answers simply fails. Another scheme may belong to a
  // desktop program, so the client is asked about it; the page's request fails in either case,
  // since nothing comes back for it.
  if (scheme != "http" && scheme != "https" && !shutDown) ProtocolExecution(browser, url);
  fail(WEBKIT_NETWORK_ERROR_FAILED, "Nobody answers this address");
}

// The launch needs the client's consent: allow starts as false, so without a handler, or when the
// handler leaves it alone, nothing is started.
void WebKitBackend::State::ProtocolExecution(const std::shared_ptr<WebKitBrowser>& browser, const std::string& url) {
  bool allow = false;
  if (RequestHandler* handler = browser->Requests()) handler->OnProtocolExecution(browser, url, allow);
  if (allow && options.launchExternal) options.launchExternal(url);
}

// Can be called from any thread. The task looks the browser up afresh, because it may have closed
// since the call. Results and errors are not reported back; EvaluateScript does that.
void WebKitBackend::State::ExecuteScript(int id, const std::string& code, const std::string& scriptUrl, int) {
  auto self = shared_from_this();
  PostUi([self, id, code, scriptUrl] {
    const auto browser = self->Find(id);
    if (!browser || browser->view == nullptr || browser->closing) return;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(browser->view), code.data(), static_cast<gssize>(code.size()),
                                        nullptr, scriptUrl.empty() ? nullptr : scriptUrl.c_str(), nullptr, nullptr,
                                        nullptr);
  });
}

// Can be called from any thread. A forced close skips the page's unload handlers, while an
// unforced one may end without closing if the page holds it back.
void WebKitBackend::State::CloseBrowser(int id, bool force) {
  auto self = shared_from_this();
  PostUi([self, id, force] {
    const auto browser = self->Find(id);
    if (!browser || browser->view == nullptr || browser->closing) return;
    if (force) {
      self->CloseNow(id);
    } else {
      // The page's unload handlers run first; the view's "close" signal then closes it.
      webkit_web_view_try_close(WEBKIT_WEB_VIEW(browser->view));
    }
  });
}

// Runs on the UI thread, from a forced close or from the task posted by OnClose. A browser already
// closing is left alone, and after Shutdown so are all, since Shutdown destroys the views itself.
void WebKitBackend::State::CloseNow(int id) {
  const auto browser = Find(id);
  if (!browser || browser->closing || shutDown) return;
  // Set before the client is called, so that a close requested from within DoClose does not start
  // a second round.
  browser->closing = true;
  if (LifeSpanHandler* handler = browser->LifeSpan()) handler->DoClose(browser);
  // Whatever DoClose answered, the view goes; its "destroy" signal ends the browser.
  GtkWidget* gone = browser->ownWindow != nullptr ? browser->ownWindow : browser->view;
  // The destroy signal is raised inside this call, so Destroyed has already run when it returns.
  // The local pointer keeps the browser alive until then.
  if (gone != nullptr) gtk_widget_destroy(gone);
}

// Ends a browser whose view is gone, whether through CloseNow, through Shutdown or because the
// window around it was destroyed. It leaves the tables first, so a repeated call finds nothing,
// and the local pointer keeps it alive for the steps that follow.
void WebKitBackend::State::Destroyed(int id) {
  std::shared_ptr<WebKitBrowser> browser;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = browsers.find(id);
    if (found == browsers.end()) return;
    browser = found->second;
    browsers.erase(found);
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
  }
  browser->view = nullptr;
  if (browser->ownWindow != nullptr) {
    GtkWidget* window = browser->ownWindow;
    // Cleared before the window is destroyed, so that nothing called meanwhile can reach it
    // through the browser.
    browser->ownWindow = nullptr;
    browser->Window().SetOwnWindow(nullptr);
    // If the window's own destruction took the view along, it must not be started again. If only
    // the view went, the empty window is removed here.
    if (!gtk_widget_in_destruction(window)) gtk_widget_destroy(window);
  }
  // Needed here too, as the view can go without CloseNow, and tasks that still hold the browser
  // check this flag.
  browser->closing = true;
  // During Shutdown the client gets no OnBeforeClose; Shutdown releases the clients itself.
  if (shutDown) return;
  // Comes after the tables have changed and the lock is free, so a client that asks for BrowserIds
  // no longer sees this browser.
  if (LifeSpanHandler* handler = browser->LifeSpan()) handler->OnBeforeClose(browser);
}

// Turns a report from the script in kErrorReporter into a call on the runtime's render process
// handler. Fields the report lacks become empty text or 0.
void WebKitBackend::State::ReportException(const std::shared_ptr<WebKitBrowser>& browser, const Json::Value& report) {
  const auto rt = runtime.lock();
  RenderProcessHandler* handler = rt && rt->App() ? rt->App()->GetRenderProcessHandler() : nullptr;
  if (handler == nullptr) return;
  ScriptException exception;
  exception.message = ToUtf16(report.get("message", "").asString());
  exception.scriptResourceName = ToUtf16(FromEngineUrl(report.get("source", "").asString()));
  exception.lineNumber = report.get("line", 0).asInt();
  exception.startColumn = report.get("column", 0).asInt();
  ScriptStackTrace trace;
  // A negative setting is raised to 0 before the cast, since -1 would become a huge unsigned
  // number and lift the limit.
  const std::size_t limit = static_cast<std::size_t>(std::max(rt->Settings().uncaughtExceptionStackSize, 0));
  std::istringstream lines(report.get("stack", "").asString());
  // The limit is tested before a line is read, so with 0 nothing is parsed. Lines that are not
  // frames are skipped and do not count towards it.
  for (std::string line; trace.frames.size() < limit && std::getline(lines, line);) {
    ScriptStackFrame frame;
    if (ParseScriptStackLine(line, frame)) trace.frames.push_back(std::move(frame));
  }
  trace.valid = !trace.frames.empty();
  handler->OnUncaughtException(browser, browser->MainFrame(), exception, trace);
}

// ---- WebKitBackend ----

WebKitBackend::WebKitBackend(WebKitBackendOptions options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

WebKitBackend::~WebKitBackend() = default;

// Sets up the one web context for all browsers: where it keeps data, what its web processes load
// and which schemes are answered here. This precedes the first view, because web processes take
// the extension and its data when they start. A second call while a context exists returns false.
bool WebKitBackend::Initialize(BrowserRuntime& runtime) {
  if (state_->context != nullptr) return false;
  state_->runtime = runtime.shared_from_this();

  // The pages are laid out for a fixed number of pixels: a forced scale factor (the application's
  // "force-device-scale-factor" switch) replaces the desktop's.
  const std::string scale = ToUtf8(runtime.GetCommandLine().GetSwitchValue(u"force-device-scale-factor"));
  GdkDisplay* display = gdk_display_get_default();
  // Only whole numbers from 1 to 99 are taken, as GDK's window scale is an integer. "2" is
  // applied, "1.5" fails on its dot and "0" on the lower bound. The digit and length tests come
  // first, so that stoi can neither throw nor overflow.
  if (!scale.empty() && scale.find_first_not_of("0123456789") == std::string::npos && scale.size() <= 2 &&
      std::stoi(scale) >= 1 && display != nullptr && GDK_IS_X11_DISPLAY(display)) {
    gdk_x11_display_set_window_scale(display, std::stoi(scale));
  }

  const std::string& cachePath = runtime.Settings().cachePath;
  WebKitWebsiteDataManager* data =
      cachePath.empty() ? webkit_website_data_manager_new_ephemeral()
                        : webkit_website_data_manager_new("base-cache-directory", (cachePath + "/cache").c_str(),
                                                          "base-data-directory", (cachePath + "/data").c_str(),
                                                          nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  state_->context = context;
  // The leanest of the engine's cache models, which saves memory at the cost of loading things
  // again.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  // The extension moves the pages' own http and https requests to the schemes registered below;
  // without it they would not come to OnSchemeRequest.
  if (state_->options.extensionFolder.empty()) {
    state_->Log(2, "No web-process extension: the pages cannot load");
  } else {
    webkit_web_context_set_web_extensions_directory(context, state_->options.extensionFolder.c_str());
  }
  GVariantBuilder moves;
  g_variant_builder_init(&moves, G_VARIANT_TYPE("a(ss)"));
  for (const auto& [from, to] : EngineUrlMoves()) g_variant_builder_add(&moves, "(ss)", from.c_str(), to.c_str());
  // The extension accepts only the type a(ss) and would otherwise start without any moves. The
  // context takes over the new variant, so it is not released here.
  webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&moves));

  // Every scheme the pages' requests reach is answered through the host's resource protocol.
  std::vector<CustomScheme> schemes = runtime.CustomSchemes();
  for (const char* moved : kMovedSchemes) {
    // Registered under the moved names, because the engine keeps http and https for itself.
    schemes.push_back(CustomScheme{std::string(kEnginePrefix) + moved, true, false, false});
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const CustomScheme& scheme : schemes) {
    // Each registration owns its own weak pointer, deleted by the function passed last. A strong
    // one would form a circle, since the state owns the context.
    webkit_web_context_register_uri_scheme(
        context, scheme.name.c_str(), &OnSchemeRequest, new std::weak_ptr<State>(state_),
        [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    // Standard schemes take part in cross-origin requests and count as secure, so that their
    // content is not blocked as mixed content.
    if (scheme.isStandard) {
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
    }
    if (scheme.isLocal) webkit_security_manager_register_uri_scheme_as_local(security, scheme.name.c_str());
    if (scheme.isDisplayIsolated) {
      webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.name.c_str());
    }
  }
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(&OnDownloadStarted), new std::weak_ptr<State>(state_),
      [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<State>*>(data); }, GConnectFlags(0));
  return true;
}

// Belongs on the UI thread, as it builds widgets directly. The load starts after NewBrowser has
// returned, so the client has had OnAfterCreated before the first request arrives.
std::shared_ptr<Browser> WebKitBackend::CreateBrowser(const WindowInfo& windowInfo,
                                                      std::shared_ptr<BrowserClient> client, const std::string& url,
                                                      const BrowserViewSettings& settings) {
  const auto browser = state_->NewBrowser(false, std::move(client), settings, windowInfo.parent, nullptr);
  if (!browser) return nullptr;
  // Loaded under the moved address, so that the first request too comes to OnSchemeRequest.
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(browser->view), ToEngineUrl(url).c_str());
  return browser;
}

// Destroys the views in order of creation, then the tables, then the context they used. It has to
// run on the UI thread, and a second call does nothing.
void WebKitBackend::Shutdown() {
  std::vector<std::shared_ptr<WebKitBrowser>> left;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->shutDown) return;
    state_->shutDown = true;
    // A copy of the list, because destroying a view makes Destroyed remove its entry while the
    // loop below is running. The lock is also free by then, which Destroyed needs.
    for (const int id : state_->order) left.push_back(state_->browsers[id]);
  }
  for (const auto& browser : left) {
    GtkWidget* gone = browser->ownWindow != nullptr ? browser->ownWindow : browser->view;
    if (gone != nullptr) gtk_widget_destroy(gone);
    browser->ReleaseClient();
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Destroyed has already removed the browsers whose views went above; this clears what may be
    // left.
    state_->browsers.clear();
    state_->order.clear();
  }
  if (state_->context != nullptr) {
    g_object_unref(state_->context);
    state_->context = nullptr;
  }
}

// Returns a copy in order of creation, so the caller can go through it while browsers open and
// close.
std::vector<int> WebKitBackend::BrowserIds() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->order;
}

// Runs the text as the body of an async function, so a value needs a return: "return 1 + 1" ends
// in done(true, "2"). Unlike ExecuteScript it does not post itself and has to be called on the UI
// thread. For a missing or closing browser, done is called before this returns, otherwise later
// from EvaluateDone.
void WebKitBackend::EvaluateScript(int browserId, const std::string& functionBody,
                                   std::function<void(bool ok, const std::string& result)> done) {
  const auto browser = state_->Find(browserId);
  if (!browser || browser->view == nullptr || browser->closing) {
    done(false, "no such browser");
    return;
  }
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(browser->view), functionBody.data(), static_cast<gssize>(functionBody.size()), nullptr, nullptr,
      nullptr, nullptr, &EvaluateDone, new std::function<void(bool, const std::string&)>(std::move(done)));
}

// ---- addresses ----

std::vector<std::pair<std::string, std::string>> EngineUrlMoves() {
  std::vector<std::pair<std::string, std::string>> moves;
  for (const char* scheme : kMovedSchemes) {
    // The "://" belongs to the prefix, so that http does not match an https address. The extension
    // gets the same pairs that the two functions below use, which keeps all translations in step.
    moves.emplace_back(std::string(scheme) + "://", std::string(kEnginePrefix) + scheme + "://");
  }
  return moves;
}

std::string ToEngineUrl(const std::string& url) {
  for (const auto& [from, to] : EngineUrlMoves()) {
    if (StartsWithNoCase(url, from)) return to + url.substr(from.size());
  }
  return url;
}

// The reverse of ToEngineUrl. Other addresses come back unchanged, so it does no harm to call it
// on one already translated.
std::string FromEngineUrl(const std::string& url) {
  for (const auto& [from, to] : EngineUrlMoves()) {
    if (StartsWithNoCase(url, to)) return from + url.substr(to.size());
  }
  return url;
}

bool ParseScriptStackLine(const std::string& line, ScriptStackFrame& frame) {
  // From the right: column, line, then the address (which has colons of its own).
  const std::size_t columnColon = line.rfind(':');
  // A colon at position 0 has to be ruled out, because columnColon - 1 would then wrap round and
  // search the whole line again.
  if (columnColon == std::string::npos || columnColon == 0) return false;
  const std::size_t lineColon = line.rfind(':', columnColon - 1);
  if (lineColon == std::string::npos) return false;
  auto number = [](const std::string& text, int& value) {
    // Nine digits at most, so the largest value, 999999999, fits an int and stoi cannot throw.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoi(text);
    return true;
  };
  int lineNumber = 0;
  int column = 0;
  if (!number(line.substr(lineColon + 1, columnColon - lineColon - 1), lineNumber) ||
      !number(line.substr(columnColon + 1), column)) {
    return false;
  }
  const std::string place = line.substr(0, lineColon);
  // The first @ ends the function name, and any later one stays in the address. Without an @ the
  // whole text is the address and the name stays empty.
  const std::size_t at = place.find('@');
  const std::string function = at == std::string::npos ? std::string() : place.substr(0, at);
  const std::string script = at == std::string::npos ? place : place.substr(at + 1);
  // A frame without a script address is not reported.
  if (script.empty()) return false;
  frame.valid = true;
  frame.functionName = ToUtf16(function);
  frame.scriptName = ToUtf16(FromEngineUrl(script));
  frame.lineNumber = lineNumber;
  frame.column = column;
  return true;
}

}  // namespace Velmora::Platform
