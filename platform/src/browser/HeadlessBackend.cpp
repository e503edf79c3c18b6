/*
 * Plays a browser engine without a screen or a network: pages and fetches are answered by the
 * client's handlers and scheme factories, and callers trigger the events an engine would raise. A
 * navigation goes from StartNavigation to a load on the IO thread and back to FinishNavigation on
 * the UI thread. Most other public calls run one step on the UI or IO thread through RunOn and
 * wait for it up to `waitLimit`. All share one State, whose mutex is released before client
 * handlers are called. `busy` counts unfinished work, so WaitIdle can tell when everything has
 * settled.
 */
#include "platform/browser/HeadlessBackend.h"

#include "BackendBrowser.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace Velmora::Platform {

namespace {

// Five redirects are followed. A sixth is not: that reply ends the navigation as a page with its
// own status.
constexpr int kRedirectLimit = 5;
// Read size for pages and preflights; a fetch brings its own.
constexpr int kPageReadSize = 65536;

// Changes A to Z only and leaves other bytes alone, whatever the locale.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return text;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Splits a comma-separated header into lower-case items without blanks: " GET, Put,," gives
// {"get", "put"}. Lookups in the result need lower-case names.
std::set<std::string> SplitList(const std::string& text) {
  std::set<std::string> items;
  std::size_t start = 0;
  // The equal case covers an empty text and a trailing comma: the rest is then empty, adds nothing
  // and ends the loop.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string item = Lower(Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (!item.empty()) items.insert(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Empty for a URL that cannot be parsed; Fetch makes no cross-origin check for a page without an
// origin.
std::string OriginOf(const std::string& url) {
  UrlParts parts;
  return ParseUrl(url, parts) ? parts.origin : std::string();
}

// The spelling must match exactly, so "get" is not simple.
bool IsSimpleMethod(const std::string& method) { return method == "GET" || method == "HEAD" || method == "POST"; }

// Request headers a page may send to another origin without asking first (the safelist).
bool IsSafelistedHeader(const std::string& name, const std::string& value) {
  // Names are expected in lower case. "origin" belongs here because Fetch adds that header itself
  // before it tests the request's headers.
  if (name == "accept" || name == "accept-language" || name == "content-language" || name == "origin") return true;
  if (name != "content-type") return false;
  // Parameters do not count: "text/plain; charset=utf-8" is tested as "text/plain".
  const std::string type = Lower(Trim(value.substr(0, value.find(';'))));
  return type == "application/x-www-form-urlencoded" || type == "multipart/form-data" || type == "text/plain";
}

// The header has to be "*" or exactly the page's origin; a list of origins does not match.
bool AllowsOrigin(const Response& response, const std::string& origin) {
  const std::string allowed = Trim(response.GetHeader("Access-Control-Allow-Origin"));
  return allowed == "*" || allowed == origin;
}

// Declared early because State keeps browsers, while the browser's own base class needs State.
class HeadlessBrowser;

}  // namespace

// Owned jointly by the back end and the tasks under way, so a late task still finds it. Frames and
// hosts refer to it weakly and do nothing once it is gone.
struct HeadlessBackend::State : std::enable_shared_from_this<HeadlessBackend::State> {
  Options options;
  // Weak because the runtime owns the back end; a strong pointer would keep both alive for ever.
  std::weak_ptr<BrowserRuntime> runtime;
  // Guards the members below except the atomic `busy`, and also the content, closing flag and load
  // list of the browsers.
  mutable std::mutex mutex;
  std::map<int, std::shared_ptr<HeadlessBrowser>> browsers;
  // Ids in order of creation; changed together with `browsers` under one lock.
  std::vector<int> order;
  // Ids are not used twice, so a late task for a closed browser finds nothing instead of a newer
  // browser.
  int nextId = 1;
  std::vector<ExecutedScript> scripts;
  std::function<void(const ExecutedScript&)> scriptObserver;
  std::vector<std::string> events;
  std::atomic<int> busy{0};  // navigations and loads under way
  // Never cleared again: browsers can no longer be made, and tasks that are still queued give up
  // when they see it.
  bool shutDown = false;

  // Takes the mutex, which is not recursive, so callers must not hold it.
  void Record(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  }
  // The returned pointer keeps the browser usable even if it is destroyed meanwhile; null if the
  // id is unknown or already gone.
  std::shared_ptr<HeadlessBrowser> Find(int id) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = browsers.find(id);
    return found == browsers.end() ? nullptr : found->second;
  }

  // Runs the task on the given thread and waits for its value. Empty means the runtime is gone,
  // the task was not accepted, or the wait limit passed. In the last case the task may still run
  // later, so it must own what it captures.
  template <typename T>
  std::optional<T> RunOn(BrowserThreadId thread, std::function<T()> task) {
    const auto rt = runtime.lock();
    if (!rt) return std::nullopt;
    // Waiting for the thread we are on would block the very task we wait for.
    if (rt->CurrentlyOn(thread)) return task();
    // Shared, so a task that runs after the caller gave up still has somewhere to put its value.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (!rt->PostTask(thread, [promise, task] { promise->set_value(task()); })) return std::nullopt;
    if (future.wait_for(options.waitLimit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Posts to the UI thread and counts the task as work under way until it has run.
  bool PostUi(std::function<void()> task) {
    const auto rt = runtime.lock();
    if (!rt) return false;
    // Counted before posting, so WaitIdle cannot see zero while the task sits in the queue.
    ++busy;
    auto self = shared_from_this();
    if (rt->PostTask(BrowserThreadId::UI, [self, task = std::move(task)] {
          task();
          // Lowered after the task, so work the task posts is already counted: when CloseNow posts
          // Destroy, the count does not touch zero in between.
          --self->busy;
        })) {
      return true;
    }
    --busy;
    return false;
  }

  std::shared_ptr<ResourceLoad> StartLoad(const std::shared_ptr<HeadlessBrowser>& browser, Request request,
                                          int readSize, ResourceLoad::Done done);
  void StartNavigation(const std::shared_ptr<HeadlessBrowser>& browser, const std::string& url, int redirects,
                       std::function<void(bool)> onDone);
  void FinishNavigation(const std::shared_ptr<HeadlessBrowser>& browser, const std::string& url, int redirects,
                        ResourceLoadResult result, std::function<void(bool)> onDone);
  void CloseNow(int id);
  void Destroy(int id);
  void ScriptRun(ExecutedScript script);
  // The frame's and the host's requests, from any thread.
  void ExecuteScript(int id, const std::string& code, const std::string& scriptUrl, int startLine) {
    ExecutedScript script{id, code, scriptUrl, startLine};
    auto self = shared_from_this();
    PostUi([self, script] { self->ScriptRun(script); });
  }
  void CloseBrowser(int id, bool force) {
    auto self = shared_from_this();
    PostUi([self, id] { self->CloseNow(id); });
  }
  ResourceLoadResult LoadAndWait(const std::shared_ptr<HeadlessBrowser>& browser, Request request, int readSize,
                                 bool& timedOut);
};

namespace {

using HeadlessFrame = BackendFrame<HeadlessBackend::State>;
using HeadlessHost = BackendHost<HeadlessBackend::State>;

// Adds the page content and what closing needs to know to the common browser.
class HeadlessBrowser : public BackendBrowser<HeadlessWindow, HeadlessHost, HeadlessFrame> {
 public:
  using BackendBrowser::BackendBrowser;

  // Guarded by the state's mutex.
  std::string content;
  // Set by CloseNow. The browser stays in the map until Destroy, but takes no more loads,
  // navigations or scripts.
  bool closing = false;
  // Weak, so finished loads are not kept alive; StartLoad removes the expired ones.
  std::vector<std::weak_ptr<ResourceLoad>> loads;
};

// Keeps the first answer and ignores later ones. An empty value means that nobody has answered
// yet, which is different from a refusal.
template <typename Answer>
class RecordingCallback {
 public:
  void Set(Answer value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answer_) answer_ = value;
  }
  std::optional<Answer> Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answer_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Answer> answer_;
};

// Cancel counts as a refusal.
class HeadlessQuotaCallback : public QuotaCallback, public RecordingCallback<bool> {
 public:
  void Continue(bool allow) override { Set(allow); }
  void Cancel() override { Set(false); }
};

class HeadlessGeolocationCallback : public GeolocationCallback, public RecordingCallback<bool> {
 public:
  void Continue(bool allow) override { Set(allow); }
};

// Any Continue is consent to the download, whatever path it names.
class HeadlessDownloadCallback : public BeforeDownloadCallback, public RecordingCallback<bool> {
 public:
  void Continue(const std::u16string&, bool) override { Set(true); }
};

}  // namespace

// ---- HeadlessWindow ----

void HeadlessWindow::SetTitle(const std::u16string& title) {
  std::lock_guard<std::mutex> lock(mutex_);
  title_ = title;
}

std::u16string HeadlessWindow::GetTitle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return title_;
}

// Goes through a temporary Response so that names are looked up by the same rules as in a
// response.
std::string HeadlessReply::GetHeader(std::string_view name) const {
  Response response;
  response.headers = headers;
  return response.GetHeader(name);
}

// ---- State ----

std::shared_ptr<ResourceLoad> HeadlessBackend::State::StartLoad(const std::shared_ptr<HeadlessBrowser>& browser,
                                                                Request request, int readSize,
                                                                ResourceLoad::Done done) {
  // `done` gets its answer on this path too, but on the caller's thread and before this returns
  // null.
  const auto rt = runtime.lock();
  if (!rt) {
    done(ResourceLoadResult{ResourceLoadResult::Outcome::Canceled, {}, -1, {}, {}, {}});
    return nullptr;
  }
  // Raised before Start, because a load without an IO thread finishes inside that call.
  ++busy;
  auto self = shared_from_this();
  auto load = ResourceLoad::Start(*rt, browser->Client(), browser, browser->MainFrame(),
                                  std::make_shared<const Request>(std::move(request)), readSize,
                                  [self, done = std::move(done)](ResourceLoadResult result) {
                                    // The count falls after `done`, so work that `done` posts is
                                    // already included.
                                    done(std::move(result));
                                    --self->busy;
                                  });
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto& loads = browser->loads;
    loads.erase(std::remove_if(loads.begin(), loads.end(), [](const auto& weak) { return weak.expired(); }),
                loads.end());
    // Checked under the same lock that adds the load. Either closing came first and the load is
    // cancelled below, or the load is in the list when Destroy or Shutdown collects it; none slips
    // between.
    closed = browser->closing || shutDown;
    if (!closed) loads.push_back(load);
  }
  // Closed in the meantime: the load ends at once.
  if (closed) load->Cancel();
  return load;
}

void HeadlessBackend::State::StartNavigation(const std::shared_ptr<HeadlessBrowser>& browser, const std::string& url,
                                             int redirects, std::function<void(bool)> onDone) {
  Request request;
  request.url = url;
  auto self = shared_from_this();
  // A count of its own, besides the load's, bridges the gap between the end of the load and
  // FinishNavigation on the UI thread.
  ++busy;
  StartLoad(browser, std::move(request), kPageReadSize,
            [self, browser, url, redirects, onDone](ResourceLoadResult result) {
              const auto rt = self->runtime.lock();
              // FinishNavigation calls client handlers, so it has to leave the thread the load
              // ended on. The lambda is mutable so that the result can be moved out of it.
              auto finish = [self, browser, url, redirects, onDone, result = std::move(result)]() mutable {
                self->FinishNavigation(browser, url, redirects, std::move(result), onDone);
                --self->busy;
              };
              // If the UI thread takes no task, `finish` never runs, so its count and its answer
              // are settled here. A waiting Navigate would otherwise hear nothing.
              if (!rt || !rt->PostTask(BrowserThreadId::UI, std::move(finish))) {
                --self->busy;
                if (onDone) onDone(false);
              }
            });
}

void HeadlessBackend::State::FinishNavigation(const std::shared_ptr<HeadlessBrowser>& browser, const std::string& url,
                                              int redirects, ResourceLoadResult result,
                                              std::function<void(bool)> onDone) {
  auto done = [&onDone](bool changed) {
    if (onDone) onDone(changed);
  };
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The browser closed while the page was loading: no event, no handler call, just the answer
    // false.
    if (browser->closing || shutDown) return done(false);
  }
  const std::string id = std::to_string(browser->GetIdentifier());
  // Address and content are set before the handler is told, so OnLoadEnd already sees the new
  // page. They are locked separately, since Record and the handler need the mutex free.
  auto loadEnd = [&](int status, std::string body) {
    browser->MainFrame()->SetURL(url);
    {
      std::lock_guard<std::mutex> lock(mutex);
      browser->content = std::move(body);
    }
    Record("load-end " + id + " " + std::to_string(status));
    if (LoadHandler* handler = browser->Client() ? browser->Client()->GetLoadHandler() : nullptr) {
      handler->OnLoadEnd(browser, browser->MainFrame(), status);
    }
    done(true);
  };

  switch (result.outcome) {
    case ResourceLoadResult::Outcome::Completed:
      // `onDone` travels along the chain, so it hears about the last page and not about the
      // redirects. Starting at 0, the replies numbered 0 to 4 may redirect; number 5 is taken as
      // it is.
      if (!result.redirectUrl.empty() && redirects < kRedirectLimit) {
        StartNavigation(browser, result.redirectUrl, redirects + 1, onDone);
        return;
      }
      // The status does not matter here: a 404 reply is still a loaded page and answers true.
      return loadEnd(result.response.status, std::move(result.body));
    case ResourceLoadResult::Outcome::Canceled:
      // The old address and content stay in place.
      Record("load-canceled " + id + " " + url);
      return done(false);
    case ResourceLoadResult::Outcome::NotHandled:
      break;
  }
  UrlParts parts;
  ParseUrl(url, parts);
  // These need no handler: they count as loaded with status 200 and an empty body.
  if (parts.scheme == "about" || parts.scheme == "data") return loadEnd(200, std::string());
  // An empty scheme fails here as well, so it is not offered to the client as an outside protocol.
  if (parts.scheme == "http" || parts.scheme == "https" || parts.scheme.empty()) {
    // There is no network to load from.
    Record("load-failed " + id + " " + url);
    return done(false);
  }
  // Another scheme, such as mailto, belongs to an outside program. It is refused unless the
  // client's handler sets `allow`.
  bool allow = false;
  if (RequestHandler* handler = browser->Requests()) handler->OnProtocolExecution(browser, url, allow);
  if (allow) {
    Record("launch " + url);
    if (options.launchExternal) options.launchExternal(url);
  } else {
    Record("protocol-refused " + url);
  }
  // The page does not change, whether or not a program was launched.
  done(false);
}

void HeadlessBackend::State::CloseNow(int id) {
  std::shared_ptr<HeadlessBrowser> browser;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = browsers.find(id);
    // A second close request stops here, so DoClose is called once for a browser.
    if (found == browsers.end() || found->second->closing || shutDown) return;
    browser = found->second;
    browser->closing = true;
  }
  Record("do-close " + std::to_string(id));
  if (LifeSpanHandler* handler = browser->LifeSpan()) handler->DoClose(browser);
  // Whatever DoClose answered, the window goes: the engine then tears the browser down in a task
  // of its own.
  auto self = shared_from_this();
  // If the UI thread takes no task, the teardown happens right here and the client still gets
  // OnBeforeClose.
  if (!PostUi([self, id] { self->Destroy(id); })) Destroy(id);
}

// Second half of closing. The browser leaves the map first, so lookups made by the handlers called
// below no longer find it.
void HeadlessBackend::State::Destroy(int id) {
  std::shared_ptr<HeadlessBrowser> browser;
  std::vector<std::weak_ptr<ResourceLoad>> loads;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = browsers.find(id);
    if (found == browsers.end() || shutDown) return;
    browser = found->second;
    browsers.erase(found);
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
    // Taken out under the lock but cancelled after it: Cancel can run the resource handler and
    // `done` on this thread, and these may need the mutex.
    loads.swap(browser->loads);
  }
  for (const auto& weak : loads) {
    if (const auto load = weak.lock()) load->Cancel();
  }
  Record("before-close " + std::to_string(id));
  // The local pointer keeps the browser alive through this call.
  if (LifeSpanHandler* handler = browser->LifeSpan()) handler->OnBeforeClose(browser);
}

// Scripts are recorded and shown to the observer, not run.
void HeadlessBackend::State::ScriptRun(ExecutedScript script) {
  std::function<void(const ExecutedScript&)> observer;
  {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = browsers.find(script.browserId);
    if (found == browsers.end() || found->second->closing || shutDown) return;
    scripts.push_back(script);
    // Copied so that it can be called without the lock; the observer may then call Scripts() or
    // replace itself.
    observer = scriptObserver;
  }
  if (observer) observer(script);
}

ResourceLoadResult HeadlessBackend::State::LoadAndWait(const std::shared_ptr<HeadlessBrowser>& browser,
                                                       Request request, int readSize, bool& timedOut) {
  // Blocks until the load ends or the limit passes. It must not be called on the IO thread, where
  // the load itself has to run.
  auto promise = std::make_shared<std::promise<ResourceLoadResult>>();
  auto future = promise->get_future();
  // The callback shares the promise, because a load can still finish after the wait was given up.
  // Without a runtime it is fulfilled before the wait begins.
  const auto load = StartLoad(browser, std::move(request), readSize,
                              [promise](ResourceLoadResult result) { promise->set_value(std::move(result)); });
  timedOut = future.wait_for(options.waitLimit) != std::future_status::ready;
  if (timedOut) {
    // Nobody waits for this load any longer; cancelling it lets its handler go and brings `busy`
    // down again.
    if (load) load->Cancel();
    return ResourceLoadResult{ResourceLoadResult::Outcome::Canceled, {}, -1, {}, {}, {}};
  }
  return future.get();
}

// ---- HeadlessBackend ----

HeadlessBackend::HeadlessBackend() : HeadlessBackend(Options()) {}

HeadlessBackend::HeadlessBackend(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

HeadlessBackend::~HeadlessBackend() = default;

bool HeadlessBackend::Initialize(BrowserRuntime& runtime) {
  state_->runtime = runtime.shared_from_this();
  return true;
}

// The browser is registered before OnAfterCreated, so the handler can find it by id, and the first
// navigation starts afterwards, so the client knows the browser before it hears of a load.
std::shared_ptr<Browser> HeadlessBackend::CreateBrowser(const WindowInfo& windowInfo,
                                                        std::shared_ptr<BrowserClient> client, const std::string& url,
                                                        const BrowserViewSettings& settings) {
  std::shared_ptr<HeadlessBrowser> browser;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->shutDown) return nullptr;
    const int id = state_->nextId++;
    browser = std::make_shared<HeadlessBrowser>(state_, id, false, std::move(client), windowInfo.parent, settings);
    state_->browsers[id] = browser;
    state_->order.push_back(id);
  }
  state_->Record("created " + std::to_string(browser->GetIdentifier()));
  if (LifeSpanHandler* handler = browser->LifeSpan()) handler->OnAfterCreated(browser);
  state_->StartNavigation(browser, url, 0, nullptr);
  return browser;
}

// Drops the remaining browsers without DoClose or OnBeforeClose. The flag is set under the same
// lock that empties the map, so no browser can be added afterwards.
void HeadlessBackend::Shutdown() {
  std::vector<std::shared_ptr<HeadlessBrowser>> left;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->shutDown = true;
    // These references keep the browsers alive while their loads are cancelled without the lock.
    for (auto& [id, browser] : state_->browsers) left.push_back(browser);
    state_->browsers.clear();
    state_->order.clear();
  }
  for (const auto& browser : left) {
    std::vector<std::weak_ptr<ResourceLoad>> loads;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      loads.swap(browser->loads);
    }
    for (const auto& weak : loads) {
      if (const auto load = weak.lock()) load->Cancel();
    }
    browser->ReleaseClient();
  }
}

// True once no counted work is left, false when a thread does not answer or time runs out. Call it
// from outside the UI and IO threads: RunOn goes straight through on its own thread, so queued
// tasks would get no chance to run.
bool HeadlessBackend::WaitIdle() {
  const auto deadline = std::chrono::steady_clock::now() + state_->options.waitLimit;
  for (;;) {
    // The three passes follow the path of a navigation from UI to IO and back, letting tasks
    // already queued there run before the count is read.
    if (!state_->RunOn<bool>(BrowserThreadId::UI, [] { return true; })) return false;
    if (!state_->RunOn<bool>(BrowserThreadId::IO, [] { return true; })) return false;
    if (!state_->RunOn<bool>(BrowserThreadId::UI, [] { return true; })) return false;
    if (state_->busy.load() == 0) return true;
    // Tested between rounds only. RunOn has the same limit for a single pass, so the whole wait
    // can last longer than `waitLimit`.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// In order of creation; a closing browser is listed until it is destroyed.
std::vector<int> HeadlessBackend::BrowserIds() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->order;
}

std::shared_ptr<Browser> HeadlessBackend::GetBrowser(int browserId) const { return state_->Find(browserId); }

// Empty until a first page has loaded. After redirects it is the address of the last one.
std::string HeadlessBackend::CurrentUrl(int browserId) const {
  const auto browser = state_->Find(browserId);
  return browser ? browser->MainFrame()->GetURL() : std::string();
}

std::string HeadlessBackend::PageContent(int browserId) const {
  const auto browser = state_->Find(browserId);
  if (!browser) return {};
  std::lock_guard<std::mutex> lock(state_->mutex);
  return browser->content;
}

// Makes a request in the page's name and applies the cross-origin rules around it: decide whether
// the target is foreign, ask with a preflight if needed, send, then check the reply. It waits in
// LoadAndWait, so the IO thread must be free. An unknown browser gets an untouched reply.
HeadlessReply HeadlessBackend::Fetch(int browserId, const HeadlessFetch& fetch) {
  HeadlessReply reply;
  const auto browser = state_->Find(browserId);
  if (!browser) return reply;

  Request request;
  request.url = fetch.url;
  request.method = fetch.method;
  for (const auto& [name, value] : fetch.headers) request.SetHeader(name, value);
  request.postData = fetch.body;

  const std::string pageOrigin = OriginOf(browser->MainFrame()->GetURL());
  UrlParts target;
  const bool parsed = ParseUrl(fetch.url, target);
  const bool crossOrigin = fetch.crossOriginChecks && browser->Settings().webSecurity && parsed && !pageOrigin.empty() &&
                           (target.scheme == "http" || target.scheme == "https") && target.origin != pageOrigin;
  bool timedOut = false;
  if (crossOrigin) {
    request.SetHeader("Origin", pageOrigin);
    std::set<std::string> unsafeHeaders;
    for (const auto& [name, value] : request.headers) {
      if (!IsSafelistedHeader(name, value)) unsafeHeaders.insert(name);
    }
    // PUT needs a preflight because of its method, and a POST with content type application/json
    // because of that header. A plain GET goes out directly.
    if (!IsSimpleMethod(request.method) || !unsafeHeaders.empty()) {
      Request preflight;
      preflight.url = fetch.url;
      preflight.method = "OPTIONS";
      preflight.SetHeader("Origin", pageOrigin);
      preflight.SetHeader("Access-Control-Request-Method", request.method);
      std::string names;
      // The set is sorted, so the list has a fixed order, such as "x-one,x-two".
      for (const auto& name : unsafeHeaders) names += (names.empty() ? "" : ",") + name;
      if (!names.empty()) preflight.SetHeader("Access-Control-Request-Headers", names);
      reply.preflighted = true;
      const ResourceLoadResult answer = state_->LoadAndWait(browser, std::move(preflight), kPageReadSize, timedOut);
      if (timedOut) {
        reply.outcome = HeadlessReply::Outcome::TimedOut;
        return reply;
      }
      const std::set<std::string> methods = SplitList(answer.response.GetHeader("Access-Control-Allow-Methods"));
      const std::set<std::string> headers = SplitList(answer.response.GetHeader("Access-Control-Allow-Headers"));
      // The preflight itself has to succeed: 204 passes, while a redirect status such as 302 does
      // not and is not followed. Methods are compared in lower case because SplitList lowers them;
      // simple methods need no mention in the reply.
      bool allowed = answer.outcome == ResourceLoadResult::Outcome::Completed && answer.response.status >= 200 &&
                     answer.response.status < 300 && AllowsOrigin(answer.response, pageOrigin) &&
                     (IsSimpleMethod(request.method) || methods.count(Lower(request.method)) != 0 ||
                      methods.count("*") != 0);
      for (const auto& name : unsafeHeaders) {
        // One header that is neither named nor covered by "*" blocks the whole request.
        allowed = allowed && (headers.count(name) != 0 || headers.count("*") != 0);
      }
      if (!allowed) {
        // The real request has not been sent at this point.
        reply.outcome = HeadlessReply::Outcome::CorsBlocked;
        return reply;
      }
    }
  }

  ResourceLoadResult result = state_->LoadAndWait(browser, std::move(request), fetch.readSize, timedOut);
  if (timedOut) {
    reply.outcome = HeadlessReply::Outcome::TimedOut;
    return reply;
  }
  switch (result.outcome) {
    case ResourceLoadResult::Outcome::Completed:
      // Here the handler has already received and answered the request; only the reply is kept
      // from the page.
      if (crossOrigin && !AllowsOrigin(result.response, pageOrigin)) {
        reply.outcome = HeadlessReply::Outcome::CorsBlocked;
        return reply;
      }
      reply.outcome = HeadlessReply::Outcome::Answered;
      reply.status = result.response.status;
      reply.statusText = std::move(result.response.statusText);
      reply.mimeType = std::move(result.response.mimeType);
      reply.headers = std::move(result.response.headers);
      reply.body = std::move(result.body);
      reply.readSizes = std::move(result.readSizes);
      return reply;
    case ResourceLoadResult::Outcome::Canceled:
      reply.outcome = HeadlessReply::Outcome::Canceled;
      return reply;
    case ResourceLoadResult::Outcome::NotHandled:
      reply.outcome = HeadlessReply::Outcome::NotHandled;
      return reply;
  }
  return reply;
}

// True if a page was loaded before the limit. Call it from outside the UI thread, because
// FinishNavigation has to run there while this waits.
bool HeadlessBackend::Navigate(int browserId, const std::string& url) {
  const auto browser = state_->Find(browserId);
  if (!browser) return false;
  auto promise = std::make_shared<std::promise<bool>>();
  auto future = promise->get_future();
  auto state = state_;
  const auto started = state_->RunOn<bool>(BrowserThreadId::UI, [state, browser, url, promise] {
    // StartNavigation answers once for a whole redirect chain, as a promise requires: it can be
    // set a single time.
    state->StartNavigation(browser, url, 0, [promise](bool changed) { promise->set_value(changed); });
    return true;
  });
  if (!started) return false;
  // After a timeout the answer is false, but the navigation goes on and can still change the page.
  return future.wait_for(state_->options.waitLimit) == std::future_status::ready && future.get();
}

// Returns the popup's id, or -1 if the opener is unknown, the client blocks it, the back end is
// shut down or the UI thread does not answer in time. The popup shares its opener's client and
// settings and has no parent window.
int HeadlessBackend::OpenPopup(int openerId, const std::string& url) {
  const auto opener = state_->Find(openerId);
  if (!opener) return -1;
  auto state = state_;
  const auto id = state_->RunOn<int>(BrowserThreadId::UI, [state, opener, url] {
    if (LifeSpanHandler* handler = opener->LifeSpan()) {
      // True from the client means that the popup is blocked.
      if (handler->OnBeforePopup(opener, opener->MainFrame(), url)) return -1;
    }
    std::shared_ptr<HeadlessBrowser> popup;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Checked again under the lock, as shutdown may have come after the opener was found.
      if (state->shutDown) return -1;
      const int popupId = state->nextId++;
      popup = std::make_shared<HeadlessBrowser>(state, popupId, true, opener->Client(), nullptr, opener->Settings());
      state->browsers[popupId] = popup;
      state->order.push_back(popupId);
    }
    state->Record("created " + std::to_string(popup->GetIdentifier()));
    if (LifeSpanHandler* handler = popup->LifeSpan()) handler->OnAfterCreated(popup);
    state->StartNavigation(popup, url, 0, nullptr);
    return popup->GetIdentifier();
  });
  return id.value_or(-1);
}

void HeadlessBackend::CloseBrowser(int browserId, bool force) {
  // Takes the same way through the host as a close asked for by the client. It returns before the
  // browser is gone; WaitIdle covers the rest.
  if (const auto browser = state_->Find(browserId)) browser->GetHost()->CloseBrowser(force);
}

// Tells the client's handler about the new title and leaves the window's own title to it.
void HeadlessBackend::ChangeTitle(int browserId, const std::u16string& title) {
  const auto browser = state_->Find(browserId);
  if (!browser) return;
  state_->RunOn<bool>(BrowserThreadId::UI, [browser, title] {
    if (DisplayHandler* handler = browser->Client() ? browser->Client()->GetDisplayHandler() : nullptr) {
      handler->OnTitleChange(browser, title);
    }
    return true;
  });
}

// Passes on the handler's answer; false without a handler or when the UI thread does not reply in
// time.
bool HeadlessBackend::ConsoleMessage(int browserId, const std::u16string& message, const std::u16string& source,
                                     int line) {
  const auto browser = state_->Find(browserId);
  if (!browser) return false;
  return state_->RunOn<bool>(BrowserThreadId::UI, [browser, message, source, line] {
           DisplayHandler* handler = browser->Client() ? browser->Client()->GetDisplayHandler() : nullptr;
           return handler != nullptr && handler->OnConsoleMessage(browser, message, source, line);
         }).value_or(false);
}

// Unlike its neighbours, this calls the app's handler directly on the caller's thread.
void HeadlessBackend::RaiseUncaughtException(int browserId, const ScriptException& exception,
                                             const ScriptStackTrace& trace) {
  const auto browser = state_->Find(browserId);
  const auto rt = state_->runtime.lock();
  if (!browser || !rt || !rt->App()) return;
  RenderProcessHandler* handler = rt->App()->GetRenderProcessHandler();
  if (handler == nullptr) return;
  ScriptStackTrace cut = trace;
  // Keeps the first frames up to the configured number: with 10 frames and a setting of 3, three
  // remain. A negative setting counts as 0 and leaves none.
  const auto limit = static_cast<std::size_t>(std::max(rt->Settings().uncaughtExceptionStackSize, 0));
  if (cut.frames.size() > limit) cut.frames.resize(limit);
  handler->OnUncaughtException(browser, browser->MainFrame(), exception, cut);
}

// Offers the handler a standard menu and returns how many entries are left after its changes. An
// unknown browser gives 0, just like a menu the handler emptied.
int HeadlessBackend::ShowContextMenu(int browserId) {
  const auto browser = state_->Find(browserId);
  if (!browser) return 0;
  return state_->RunOn<int>(BrowserThreadId::UI, [browser] {
           ContextMenuModel model({u"Back", u"Forward", u"Reload", u"Print", u"View source"});
           if (ContextMenuHandler* handler = browser->Client() ? browser->Client()->GetContextMenuHandler() : nullptr) {
             handler->OnBeforeContextMenu(browser, browser->MainFrame(), model);
           }
           return model.GetCount();
         }).value_or(0);
}

bool HeadlessBackend::DragEnter(int browserId, const DragData& data) {
  const auto browser = state_->Find(browserId);
  if (!browser) return false;
  return state_->RunOn<bool>(BrowserThreadId::UI, [browser, data] {
           DragHandler* handler = browser->Client() ? browser->Client()->GetDragHandler() : nullptr;
           return handler != nullptr && handler->OnDragEnter(browser, data, 1);
         }).value_or(false);
}

// True if the handler called Continue before the answer is read below; one that decides later
// counts as no. Nothing is downloaded.
bool HeadlessBackend::StartDownload(int browserId, const DownloadItem& item) {
  const auto browser = state_->Find(browserId);
  if (!browser) return false;
  auto callback = std::make_shared<HeadlessDownloadCallback>();
  state_->RunOn<bool>(BrowserThreadId::UI, [browser, item, callback] {
    if (DownloadHandler* handler = browser->Client() ? browser->Client()->GetDownloadHandler() : nullptr) {
      handler->OnBeforeDownload(browser, item, callback);
    }
    return true;
  });
  return callback->Get().value_or(false);
}

// False means refused, not handled or no such browser. An empty result means that the handler took
// the request but has not answered yet.
std::optional<bool> HeadlessBackend::RequestQuota(int browserId, const std::string& origin, std::int64_t newSize) {
  const auto browser = state_->Find(browserId);
  if (!browser) return false;
  auto callback = std::make_shared<HeadlessQuotaCallback>();
  // Asked on the IO thread, unlike the geolocation request below, which goes to the UI thread.
  const auto handled = state_->RunOn<bool>(BrowserThreadId::IO, [browser, origin, newSize, callback] {
    RequestHandler* handler = browser->Requests();
    return handler != nullptr && handler->OnQuotaRequest(browser, origin, newSize, callback);
  });
  if (!handled.value_or(false)) return false;
  return callback->Get();
}

// Gives the same three answers as RequestQuota: allowed, refused, or empty while the handler is
// still deciding.
std::optional<bool> HeadlessBackend::RequestGeolocation(int browserId, const std::string& url) {
  const auto browser = state_->Find(browserId);
  if (!browser) return false;
  auto callback = std::make_shared<HeadlessGeolocationCallback>();
  const auto handled = state_->RunOn<bool>(BrowserThreadId::UI, [browser, url, callback] {
    GeolocationHandler* handler = browser->Client() ? browser->Client()->GetGeolocationHandler() : nullptr;
    return handler != nullptr && handler->OnRequestGeolocationPermission(browser, url, 1, callback);
  });
  if (!handled.value_or(false)) return false;
  return callback->Get();
}

std::vector<ExecutedScript> HeadlessBackend::Scripts() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->scripts;
}

// A script already being reported may still reach the old observer, because ScriptRun calls a
// copy.
void HeadlessBackend::SetScriptObserver(std::function<void(const ExecutedScript&)> observer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->scriptObserver = std::move(observer);
}

// A copy of the log in order of recording, such as "created 1", "load-end 1 200", "do-close 1",
// "before-close 1".
std::vector<std::string> HeadlessBackend::Events() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->events;
}

}  // namespace Velmora::Platform
