// The browser host's process-level runtime, in place of the browser engine's initialisation and
// shutdown, its thread functions, its scheme handler registry and browser creation (CefInitialize,
// CefShutdown, CefCurrentlyOn, CefPostTask, CefRegisterSchemeHandlerFactory,
// CefClearSchemeHandlerFactories, CefBrowserHost::CreateBrowser).
//
// One runtime exists at a time. It borrows the UI thread (the program's main thread) and owns
// the IO thread, on which every request is routed and every resource handler runs, one task after
// another. What the browsers show is the back end's: headless (HeadlessBackend.h) or a real engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CommandLine.h"
#include "platform/browser/Browser.h"
#include "platform/browser/ResourceHandler.h"
#include "platform/browser/TaskRunner.h"

namespace Velmora::Platform {

enum class BrowserThreadId { UI, IO };

// Settings of the whole process.
struct BrowserProcessSettings {
  std::string cachePath;               // UTF-8; "" keeps nothing on disk
  int uncaughtExceptionStackSize = 1;  // stack frames reported with an uncaught script exception
};

// Settings of one browser.
struct BrowserViewSettings {
  // Off lets pages read answers of other origins without their consent (and the engine's other
  // origin checks). The program keeps it on: its request handlers answer the cross-origin checks.
  bool webSecurity = true;
};

struct WindowInfo {
  BrowserWindow* parent = nullptr;  // the window the browser is shown in; null for a top-level window
};

struct CustomScheme {
  std::string name;
  bool isStandard = false;
  bool isLocal = false;
  bool isDisplayIsolated = false;
};

class BrowserRuntime;

// What a back end does for the runtime. Every operation runs on the UI thread.
class BrowserBackend {
 public:
  virtual ~BrowserBackend() = default;
  virtual bool Initialize(BrowserRuntime& runtime) = 0;
  virtual std::shared_ptr<Browser> CreateBrowser(const WindowInfo& windowInfo, std::shared_ptr<BrowserClient> client,
                                                 const std::string& url, const BrowserViewSettings& settings) = 0;
  // Closes what is left; no browser callback runs afterwards.
  virtual void Shutdown() = 0;
};

// The outcome of one resource load.
struct ResourceLoadResult {
  enum class Outcome {
    Completed,   // the handler answered: response and body are filled
    Canceled,    // the handler refused or cancelled the request, or the load was cancelled
    NotHandled,  // no handler: the engine goes on by itself
  };
  Outcome outcome = Outcome::NotHandled;
  Response response;
  std::int64_t responseLength = -1;
  std::string redirectUrl;
  std::string body;
  std::vector<int> readSizes;  // bytes of each ReadResponse that delivered some
};

// One request on its way through the resource protocol (ResourceHandler.h). Started on the IO
// thread; `done` is called once, on the IO thread. A load lives until it has finished, whether or
// not its starter keeps it: a handler that answers later holds only its callback.
class ResourceLoad : public std::enable_shared_from_this<ResourceLoad> {
 public:
  using Done = std::function<void(ResourceLoadResult)>;

  // Asks the client's request handler, then the scheme handler factory of the URL's scheme, for a
  // handler and runs it, reading at most `readSize` bytes per ReadResponse.
  static std::shared_ptr<ResourceLoad> Start(BrowserRuntime& runtime, std::shared_ptr<BrowserClient> client,
                                             std::shared_ptr<Browser> browser, std::shared_ptr<Frame> frame,
                                             std::shared_ptr<const Request> request, int readSize, Done done);
  // From any thread: ends the load as cancelled (the handler's Cancel is called) unless it ended.
  void Cancel();
  bool Finished() const;

  ~ResourceLoad();

 private:
  class Callback;
  enum class Stage { Processing, Reading, Finished };
  ResourceLoad(std::weak_ptr<BrowserRuntime> runtime, std::shared_ptr<const Request> request, int readSize, Done done);
  void Begin(std::shared_ptr<BrowserClient> client, std::shared_ptr<Browser> browser, std::shared_ptr<Frame> frame);
  void OnContinue(std::uint64_t step);
  void OnCancel(std::uint64_t step);
  void ReadAll();
  void Finish(ResourceLoadResult::Outcome outcome);
  std::shared_ptr<ResourceCallback> NewCallback();

  std::weak_ptr<BrowserRuntime> runtime_;
  std::shared_ptr<ResourceLoad> self_;  // from Start to Finish
  std::shared_ptr<const Request> request_;
  int readSize_;
  Done done_;
  std::shared_ptr<ResourceHandler> handler_;
  ResourceLoadResult result_;
  Stage stage_ = Stage::Processing;
  std::uint64_t step_ = 0;  // a callback answers only the step it was handed out for
  mutable std::mutex mutex_;  // guards stage_ for Finished(); everything else is IO-thread only
};

class BrowserRuntime : public std::enable_shared_from_this<BrowserRuntime> {
 public:
  // Starts the runtime: lets `app` adjust the command line and register its custom schemes,
  // starts the IO thread and initialises the back end on the UI thread (waiting for it when
  // called elsewhere). Null when a runtime exists already or the back end fails.
  static std::shared_ptr<BrowserRuntime> Initialize(std::shared_ptr<BrowserApp> app,
                                                    const BrowserProcessSettings& settings,
                                                    std::shared_ptr<TaskRunner> uiThread,
                                                    std::unique_ptr<BrowserBackend> backend,
                                                    const CommandLine& commandLine = CommandLine());
  // The runtime of the process, or null.
  static std::shared_ptr<BrowserRuntime> Current();

  ~BrowserRuntime();
  BrowserRuntime(const BrowserRuntime&) = delete;
  BrowserRuntime& operator=(const BrowserRuntime&) = delete;

  // Shuts the back end down (on the UI thread), runs the IO tasks still queued, ends the IO
  // thread and stops being the process's runtime. Call it on the UI thread or on a thread that
  // may wait for it.
  void Shutdown();

  bool CurrentlyOn(BrowserThreadId thread) const;
  bool PostTask(BrowserThreadId thread, TaskRunner::Task task);

  // `domainName` "" matches every host. A later registration for the same scheme and domain
  // replaces the earlier one; a null factory removes it.
  bool RegisterSchemeHandlerFactory(const std::string& schemeName, const std::string& domainName,
                                    std::shared_ptr<SchemeHandlerFactory> factory);
  void ClearSchemeHandlerFactories();
  // The factory for the scheme and host: one registered for the host, else one for every host.
  std::shared_ptr<SchemeHandlerFactory> FindSchemeHandlerFactory(const std::string& schemeName,
                                                                 const std::string& host) const;

  // Creates a browser on the UI thread, later (from any thread). False when the runtime is shut down.
  bool CreateBrowser(const WindowInfo& windowInfo, std::shared_ptr<BrowserClient> client, const std::string& url,
                     const BrowserViewSettings& settings);

  std::vector<CustomScheme> CustomSchemes() const;
  bool IsCustomScheme(const std::string& schemeName) const;
  const CommandLine& GetCommandLine() const { return commandLine_; }
  const BrowserProcessSettings& Settings() const { return settings_; }
  std::shared_ptr<BrowserApp> App() const { return app_; }
  BrowserBackend& Backend() { return *backend_; }

 private:
  struct Factories;
  BrowserRuntime(std::shared_ptr<BrowserApp> app, const BrowserProcessSettings& settings,
                 std::shared_ptr<TaskRunner> uiThread, std::unique_ptr<BrowserBackend> backend);
  bool RunOnUiAndWait(const std::function<void()>& task);

  std::shared_ptr<BrowserApp> app_;
  BrowserProcessSettings settings_;
  CommandLine commandLine_;
  std::shared_ptr<TaskRunner> uiThread_;
  std::unique_ptr<WorkerTaskRunner> ioThread_;
  std::unique_ptr<BrowserBackend> backend_;
  std::vector<CustomScheme> customSchemes_;
  std::unique_ptr<Factories> factories_;
  std::atomic<bool> shutDown_{false};
};

// The engine's thread functions, on the process's runtime: false when there is none.
bool CurrentlyOn(BrowserThreadId thread);
bool PostTask(BrowserThreadId thread, TaskRunner::Task task);

}  // namespace Velmora::Platform
