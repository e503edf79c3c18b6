/*
 * Runs resource loads on an IO thread and holds the one current runtime, which owns that thread,
 * the back end and the scheme handler factories. A load goes from Start to Begin, where a handler
 * is chosen, then through OnContinue and ReadAll as the handler calls back, and ends once in
 * Finish, which passes the result to its `done`. Initialize publishes the runtime last, after the
 * app's settings, the IO thread and the back end are ready. Shutdown takes the back end down on
 * the UI thread first and stops the IO thread last.
 */
#include "platform/browser/BrowserRuntime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <utility>

namespace Velmora::Platform {

namespace {

// Held through the whole of Initialize, so two set-ups cannot both find no runtime. Code that
// Initialize calls must therefore not ask for Current().
std::mutex g_currentMutex;
// Weak, so the callers own the runtime; an expired pointer counts as no runtime.
std::weak_ptr<BrowserRuntime> g_current;

// Writes straight into the runtime's list and is valid only during OnRegisterCustomSchemes.
class Registrar : public SchemeRegistrar {
 public:
  explicit Registrar(std::vector<CustomScheme>& schemes) : schemes_(schemes) {}
  // The first registration of a name wins: adding "app" a second time returns false and leaves the
  // first one's flags as they were. Names are compared exactly, upper and lower case included.
  bool AddCustomScheme(const std::string& schemeName, bool isStandard, bool isLocal, bool isDisplayIsolated) override {
    const bool known = std::any_of(schemes_.begin(), schemes_.end(),
                                   [&](const CustomScheme& scheme) { return scheme.name == schemeName; });
    if (known || schemeName.empty()) return false;
    schemes_.push_back(CustomScheme{schemeName, isStandard, isLocal, isDisplayIsolated});
    return true;
  }

 private:
  std::vector<CustomScheme>& schemes_;
};

}  // namespace

// ---- ResourceLoad ----

class ResourceLoad::Callback : public ResourceCallback {
 public:
  // The step is the number the load had when it gave out this callback; OnContinue and OnCancel
  // compare it with the current one to tell a late answer from the awaited one.
  Callback(std::weak_ptr<ResourceLoad> load, std::uint64_t step) : load_(std::move(load)), step_(step) {}
  void Continue() override { Answer(true); }
  void Cancel() override { Answer(false); }

 private:
  // Handlers call back from any thread, also from inside ProcessRequest: the answer is always
  // taken on the IO thread, after the call that handed out this callback has returned.
  void Answer(bool proceed) {
    // Continue and Cancel may race on two threads: the exchange lets one answer through and drops
    // the rest.
    if (answered_.exchange(true)) return;
    const auto load = load_.lock();
    if (!load) return;
    const auto runtime = load->runtime_.lock();
    if (!runtime) return;
    const std::uint64_t step = step_;
    // The task owns the load, so the load is still there when the answer is taken.
    runtime->PostTask(BrowserThreadId::IO, [load, step, proceed] {
      if (proceed) {
        load->OnContinue(step);
      } else {
        load->OnCancel(step);
      }
    });
  }

  // Weak, so a handler that keeps its callback for long does not keep the load alive.
  std::weak_ptr<ResourceLoad> load_;
  std::uint64_t step_;
  std::atomic<bool> answered_{false};
};

// A read size below 1 becomes 1, because ReadAll needs a buffer that can hold at least one byte.
ResourceLoad::ResourceLoad(std::weak_ptr<BrowserRuntime> runtime, std::shared_ptr<const Request> request,
                           int readSize, Done done)
    : runtime_(std::move(runtime)), request_(std::move(request)), readSize_(std::max(readSize, 1)), done_(std::move(done)) {}

ResourceLoad::~ResourceLoad() = default;

std::shared_ptr<ResourceLoad> ResourceLoad::Start(BrowserRuntime& runtime, std::shared_ptr<BrowserClient> client,
                                                  std::shared_ptr<Browser> browser, std::shared_ptr<Frame> frame,
                                                  std::shared_ptr<const Request> request, int readSize, Done done) {
  std::shared_ptr<ResourceLoad> load(
      new ResourceLoad(runtime.shared_from_this(), std::move(request), readSize, std::move(done)));
  // The load owns itself until Finish, so it runs to its end even if the caller drops the returned
  // pointer.
  load->self_ = load;
  const bool posted = runtime.PostTask(BrowserThreadId::IO, [load, client, browser, frame] { load->Begin(client, browser, frame); });
  if (!posted) {
    // No IO thread any more: the request can only fail, and still gets its answer.
    load->Finish(ResourceLoadResult::Outcome::Canceled);
  }
  return load;
}

// Raising the step makes the callbacks given out before stale: once step 5 is handed out, an
// answer for step 4 is ignored.
std::shared_ptr<ResourceCallback> ResourceLoad::NewCallback() {
  return std::make_shared<Callback>(weak_from_this(), ++step_);
}

// The client's request handler is asked first; the registered scheme factories come second, and
// only for a URL that can be parsed.
void ResourceLoad::Begin(std::shared_ptr<BrowserClient> client, std::shared_ptr<Browser> browser,
                         std::shared_ptr<Frame> frame) {
  // Cancel called on the IO thread runs at once and can overtake the posted Begin.
  if (Finished()) return;
  if (client) {
    if (RequestHandler* requestHandler = client->GetRequestHandler()) {
      handler_ = requestHandler->GetResourceHandler(browser, frame, request_);
    }
  }
  if (!handler_) {
    UrlParts parts;
    const auto runtime = runtime_.lock();
    if (runtime && ParseUrl(request_->url, parts)) {
      if (auto factory = runtime->FindSchemeHandlerFactory(parts.scheme, parts.host)) {
        handler_ = factory->Create(browser, frame, parts.scheme, request_);
      }
    }
  }
  if (!handler_) {
    // Not an error here: the receiver of the result decides what a URL without a handler means.
    Finish(ResourceLoadResult::Outcome::NotHandled);
    return;
  }
  const auto callback = NewCallback();
  // After a refusal, a Continue the handler made inside ProcessRequest does no harm: Finish has
  // raised the step before that answer is taken.
  if (!handler_->ProcessRequest(request_, callback)) {
    Finish(ResourceLoadResult::Outcome::Canceled);
  }
}

// The first accepted answer fetches the headers; later ones resume a body that was waiting for
// data.
void ResourceLoad::OnContinue(std::uint64_t step) {
  if (Finished() || step != step_) return;
  if (stage_ == Stage::Processing) {
    handler_->GetResponseHeaders(result_.response, result_.responseLength, result_.redirectUrl);
    {
      // Other threads read the stage through Finished(), so writing it needs the lock.
      std::lock_guard<std::mutex> lock(mutex_);
      stage_ = Stage::Reading;
    }
    // A redirect ends as Completed with an empty body, so receivers have to look at `redirectUrl`
    // before they use the result as a page.
    if (!result_.redirectUrl.empty()) {
      Finish(ResourceLoadResult::Outcome::Completed);
      return;
    }
  }
  ReadAll();
}

void ResourceLoad::OnCancel(std::uint64_t step) {
  if (Finished() || step != step_) return;
  handler_->Cancel();
  Finish(ResourceLoadResult::Outcome::Canceled);
}

// Reads until the handler reports the end or has nothing ready. With a read size of 4, a 10-byte
// body can arrive as 4, 4 and 2 bytes, which leaves {4, 4, 2} in `readSizes`; the next read
// returns false and completes the load.
void ResourceLoad::ReadAll() {
  std::string buffer(static_cast<std::size_t>(readSize_), '\0');
  for (;;) {
    int bytesRead = 0;
    // A fresh callback for this read makes the previous ones stale, so an old answer cannot start
    // a second read loop.
    const auto callback = NewCallback();
    const bool more = handler_->ReadResponse(buffer.data(), readSize_, bytesRead, callback);
    // False means the body has ended, and a count given with it is not added: the last bytes must
    // come with true.
    if (!more) break;
    if (bytesRead <= 0) return;  // the handler calls back when it has more
    // A handler may claim more than it was offered; without the limit, append would read past the
    // buffer.
    bytesRead = std::min(bytesRead, readSize_);
    result_.body.append(buffer.data(), static_cast<std::size_t>(bytesRead));
    result_.readSizes.push_back(bytesRead);
  }
  Finish(ResourceLoadResult::Outcome::Completed);
}

// May be called from any thread, but the handler is used on the IO thread, so the work is moved
// there. On the IO thread itself the load has finished when this returns.
void ResourceLoad::Cancel() {
  const auto runtime = runtime_.lock();
  const auto self = shared_from_this();
  auto cancel = [self] {
    if (self->Finished()) return;
    if (self->handler_) self->handler_->Cancel();
    self->Finish(ResourceLoadResult::Outcome::Canceled);
  };
  if (runtime && runtime->CurrentlyOn(BrowserThreadId::IO)) {
    cancel();
  } else if (!runtime || !runtime->PostTask(BrowserThreadId::IO, cancel)) {
    // The IO thread is gone: nothing else can touch the load any more.
    cancel();
  }
}

bool ResourceLoad::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stage_ == Stage::Finished;
}

// Each way to end a load comes through here, and the stage check lets the first one win, so `done`
// runs at most once.
void ResourceLoad::Finish(ResourceLoadResult::Outcome outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stage_ == Stage::Finished) return;
    stage_ = Stage::Finished;
  }
  // Released when this call ends, after `done`.
  const std::shared_ptr<ResourceLoad> self = std::move(self_);
  ++step_;  // callbacks still held by the handler answer nothing now
  result_.outcome = outcome;
  Done done = std::move(done_);
  handler_.reset();
  // Called without the lock and while `self` still holds the load, so `done` may use the load
  // again.
  if (done) done(std::move(result_));
}

// ---- BrowserRuntime ----

struct BrowserRuntime::Factories {
  // Guards the map, which is keyed by scheme and domain; an empty domain serves the hosts that
  // have no entry of their own.
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<SchemeHandlerFactory>> byScheme;
};

BrowserRuntime::BrowserRuntime(std::shared_ptr<BrowserApp> app, const BrowserProcessSettings& settings,
                               std::shared_ptr<TaskRunner> uiThread, std::unique_ptr<BrowserBackend> backend)
    : app_(std::move(app)),
      settings_(settings),
      uiThread_(std::move(uiThread)),
      backend_(std::move(backend)),
      factories_(std::make_unique<Factories>()) {}

std::shared_ptr<BrowserRuntime> BrowserRuntime::Initialize(std::shared_ptr<BrowserApp> app,
                                                           const BrowserProcessSettings& settings,
                                                           std::shared_ptr<TaskRunner> uiThread,
                                                           std::unique_ptr<BrowserBackend> backend,
                                                           const CommandLine& commandLine) {
  if (!uiThread || !backend) return nullptr;
  std::lock_guard<std::mutex> lock(g_currentMutex);
  // A second runtime is refused while the first is current; after its Shutdown a new one can be
  // made.
  if (g_current.lock()) return nullptr;
  std::shared_ptr<BrowserRuntime> runtime(
      new BrowserRuntime(std::move(app), settings, std::move(uiThread), std::move(backend)));
  runtime->commandLine_ = commandLine;
  if (runtime->app_) {
    // The app changes the runtime's own copy of the command line, and does so before the back end
    // starts, so the back end sees the final switches and schemes.
    runtime->app_->OnBeforeCommandLineProcessing("", runtime->commandLine_);
    Registrar registrar(runtime->customSchemes_);
    runtime->app_->OnRegisterCustomSchemes(registrar);
  }
  runtime->ioThread_ = std::make_unique<WorkerTaskRunner>("BrowserIO");
  bool initialised = false;
  // Fails both when the UI thread takes no task and when the back end itself says no.
  if (!runtime->RunOnUiAndWait([&] { initialised = runtime->backend_->Initialize(*runtime); }) || !initialised) {
    runtime->ioThread_->Stop();
    // Keeps the destructor from calling Shutdown, which would lock `g_currentMutex` again while it
    // is still held here.
    runtime->shutDown_ = true;
    return nullptr;
  }
  g_current = runtime;
  return runtime;
}

std::shared_ptr<BrowserRuntime> BrowserRuntime::Current() {
  std::lock_guard<std::mutex> lock(g_currentMutex);
  return g_current.lock();
}

BrowserRuntime::~BrowserRuntime() {
  if (!shutDown_) Shutdown();
}

// Returns false if the task was not accepted. On the UI thread it runs the task directly, since
// waiting there for a posted task would never end.
bool BrowserRuntime::RunOnUiAndWait(const std::function<void()>& task) {
  if (uiThread_->RunsTasksOnCurrentThread()) {
    task();
    return true;
  }
  // Set-up and shut-down steps wait for the UI thread as the engine's own do: the step refers to
  // the caller's frame, so it must have run before the caller goes on.
  struct Sync {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  // Shared with the task, which may still be unlocking or notifying when the waiting caller has
  // already returned.
  auto sync = std::make_shared<Sync>();
  const bool posted = uiThread_->Post([sync, &task] {
    task();
    std::lock_guard<std::mutex> lock(sync->mutex);
    sync->finished = true;
    sync->done.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(sync->mutex);
  // The flag covers a task that finished before the wait began, as well as spurious wake-ups.
  sync->done.wait(lock, [&] { return sync->finished; });
  return true;
}

// The back end goes first, while the IO thread still takes tasks, so the loads it cancels can end
// there. Later calls do nothing.
void BrowserRuntime::Shutdown() {
  if (shutDown_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(g_currentMutex);
    // When the destructor calls this, the last owner is gone and lock() gives null; the expired()
    // test covers that case.
    if (g_current.lock().get() == this || g_current.expired()) g_current.reset();
  }
  RunOnUiAndWait([this] { backend_->Shutdown(); });
  ClearSchemeHandlerFactories();
  if (ioThread_) ioThread_->Stop();
}

bool BrowserRuntime::CurrentlyOn(BrowserThreadId thread) const {
  if (thread == BrowserThreadId::UI) return uiThread_->RunsTasksOnCurrentThread();
  return ioThread_ && ioThread_->RunsTasksOnCurrentThread();
}

bool BrowserRuntime::PostTask(BrowserThreadId thread, TaskRunner::Task task) {
  if (thread == BrowserThreadId::UI) return uiThread_->Post(std::move(task));
  return ioThread_ && ioThread_->Post(std::move(task));
}

// A null factory removes the entry, and a second factory for the same scheme and domain replaces
// the first.
bool BrowserRuntime::RegisterSchemeHandlerFactory(const std::string& schemeName, const std::string& domainName,
                                                  std::shared_ptr<SchemeHandlerFactory> factory) {
  if (schemeName.empty()) return false;
  UrlParts parts;
  // Loads look up the scheme as ParseUrl gives it, so the key is brought into the same form.
  const std::string scheme = ParseUrl(schemeName + ":", parts) ? parts.scheme : schemeName;
  std::lock_guard<std::mutex> lock(factories_->mutex);
  const auto key = std::make_pair(scheme, domainName);
  if (factory) {
    factories_->byScheme[key] = std::move(factory);
  } else {
    factories_->byScheme.erase(key);
  }
  return true;
}

void BrowserRuntime::ClearSchemeHandlerFactories() {
  std::lock_guard<std::mutex> lock(factories_->mutex);
  factories_->byScheme.clear();
}

// An exact host goes before the general entry: with ("app", "help") and ("app", "") registered,
// host "help" gets the first and host "other" the second.
std::shared_ptr<SchemeHandlerFactory> BrowserRuntime::FindSchemeHandlerFactory(const std::string& schemeName,
                                                                               const std::string& host) const {
  std::lock_guard<std::mutex> lock(factories_->mutex);
  auto found = factories_->byScheme.find(std::make_pair(schemeName, host));
  if (found == factories_->byScheme.end()) found = factories_->byScheme.find(std::make_pair(schemeName, std::string()));
  return found == factories_->byScheme.end() ? nullptr : found->second;
}

// True means only that the request was queued, not that a browser exists.
bool BrowserRuntime::CreateBrowser(const WindowInfo& windowInfo, std::shared_ptr<BrowserClient> client,
                                   const std::string& url, const BrowserViewSettings& settings) {
  if (shutDown_) return false;
  const auto self = shared_from_this();
  return PostTask(BrowserThreadId::UI, [self, windowInfo, client, url, settings] {
    // Shutdown may have run between the posting and this task.
    if (!self->shutDown_) self->backend_->CreateBrowser(windowInfo, client, url, settings);
  });
}

std::vector<CustomScheme> BrowserRuntime::CustomSchemes() const { return customSchemes_; }

bool BrowserRuntime::IsCustomScheme(const std::string& schemeName) const {
  return std::any_of(customSchemes_.begin(), customSchemes_.end(),
                     [&](const CustomScheme& scheme) { return scheme.name == schemeName; });
}

// False on all threads while there is no current runtime.
bool CurrentlyOn(BrowserThreadId thread) {
  const auto runtime = BrowserRuntime::Current();
  return runtime && runtime->CurrentlyOn(thread);
}

bool PostTask(BrowserThreadId thread, TaskRunner::Task task) {
  const auto runtime = BrowserRuntime::Current();
  return runtime && runtime->PostTask(thread, std::move(task));
}

}  // namespace Velmora::Platform
