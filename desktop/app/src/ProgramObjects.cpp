#include "app/ProgramObjects.h"

#include <curl/curl.h>

#include <future>
#include <mutex>
#include <utility>

namespace {

// libcurl is initialised while the static objects are built and cleaned up after main returns,
// so every use of it in the program falls in between.
struct CurlLibrary {
  CurlLibrary() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlLibrary() { curl_global_cleanup(); }
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
};
const CurlLibrary g_curlLibrary;

// A value shared between threads: readers take a copy.
template <class T>
class Shared {
 public:
  T Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void Set(T value) {
    T previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous = std::exchange(value_, std::move(value));
    }
    // The earlier object is released outside the lock: its destructor may take its own locks.
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

Shared<std::shared_ptr<IClientHandler>> g_clientHandler;
Shared<std::shared_ptr<IMainWindow>> g_mainWindow;
Shared<std::shared_ptr<IBrowserHost>> g_browserHost;
Shared<std::shared_ptr<const Velmora::Platform::CommandLine>> g_commandLine;
Shared<std::string> g_uiLanguage;
Shared<std::string> g_processToFrontText;
std::unique_ptr<ITrayMenu> g_trayMenu;

}  // namespace

ActiveObj& ApplicationWorker() {
  static ActiveObj worker;
  return worker;
}

void DrainApplicationWorker() {
  std::promise<void> drained;
  std::future<void> done = drained.get_future();
  ApplicationWorker().Send([&drained]() { drained.set_value(); });
  done.wait();
}

std::unique_ptr<ITrayMenu>& TrayMenuOwner() { return g_trayMenu; }

std::shared_ptr<IClientHandler> GetClientHandler() { return g_clientHandler.Get(); }
void SetClientHandler(std::shared_ptr<IClientHandler> handler) { g_clientHandler.Set(std::move(handler)); }

std::shared_ptr<IMainWindow> GetMainWindow() { return g_mainWindow.Get(); }
void SetMainWindow(std::shared_ptr<IMainWindow> window) { g_mainWindow.Set(std::move(window)); }

std::shared_ptr<IBrowserHost> GetBrowserHost() { return g_browserHost.Get(); }
void SetBrowserHost(std::shared_ptr<IBrowserHost> host) { g_browserHost.Set(std::move(host)); }

std::shared_ptr<const Velmora::Platform::CommandLine> GetCommandLineObject() { return g_commandLine.Get(); }
void SetCommandLineObject(std::shared_ptr<const Velmora::Platform::CommandLine> commandLine) {
  g_commandLine.Set(std::move(commandLine));
}

std::string GetUiLanguage() { return g_uiLanguage.Get(); }
void SetUiLanguage(std::string language) { g_uiLanguage.Set(std::move(language)); }

std::string GetProcessToFrontText() { return g_processToFrontText.Get(); }
void SetProcessToFrontText(std::string title) { g_processToFrontText.Set(std::move(title)); }
