// The browser host without a screen: browsers that load their pages through the host's resource
// protocol and keep them as bytes, for tests and for running the program where no display is.
//
// A driver (a test, or the program's headless mode) plays the page and the user: it sends the
// page's requests (URL, method, headers, body elements) and reads the answers, raises page events
// (title, console message, uncaught exception, context menu, drag, download, quota and location
// requests), opens popups and closes windows, and observes the scripts run in the pages and the
// browsers' life cycle. Driver calls come from any thread but the UI and IO threads and wait for
// the browser threads for at most Options::waitLimit.
//
// With web security on, a page's request to another origin is checked as a browser checks it: a
// request that is not simple is preceded by an OPTIONS preflight that must allow it, and the answer
// reaches the page only when it allows the page's origin (Access-Control-Allow-Origin).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/browser/BrowserRuntime.h"

namespace Velmora::Platform {

// A window without a screen: it keeps its title.
class HeadlessWindow : public BrowserWindow {
 public:
  explicit HeadlessWindow(BrowserWindow* parent = nullptr) : parent_(parent) {}
  void SetTitle(const std::u16string& title) override;
  std::u16string GetTitle() const override;
  BrowserWindow* GetParent() const override { return parent_; }

 private:
  BrowserWindow* parent_;
  mutable std::mutex mutex_;
  std::u16string title_;
};

// A request as a page's script sends it.
struct HeadlessFetch {
  std::string url;
  std::string method = "GET";
  std::map<std::string, std::string> headers;
  std::optional<std::vector<PostDataElement>> body;
  int readSize = 65536;  // bytes the browser asks for per read
  // False skips the page's cross-origin checks: the reply is the answer as the browser itself
  // received it, before deciding what the page may read.
  bool crossOriginChecks = true;
};

struct HeadlessReply {
  enum class Outcome {
    Answered,     // status, headers and body as the page sees them
    Canceled,     // refused or cancelled by its handler, or the browser closed
    NotHandled,   // nobody answers the address (no network here)
    CorsBlocked,  // another origin's answer the page may not read, or a refused preflight
    TimedOut,     // no answer within the wait limit
    NoBrowser,    // no open browser with that id
  };
  Outcome outcome = Outcome::NoBrowser;
  int status = 0;
  std::string statusText;
  std::string mimeType;
  HeaderMap headers;
  std::string body;
  std::vector<int> readSizes;
  bool preflighted = false;

  bool Answered() const { return outcome == Outcome::Answered; }
  std::string GetHeader(std::string_view name) const;
};

struct ExecutedScript {
  int browserId = 0;
  std::string code;
  std::string scriptUrl;
  int startLine = 0;
};

class HeadlessBackend : public BrowserBackend {
 public:
  struct Options {
    std::chrono::milliseconds waitLimit{10000};
    // Opens an address that the client lets the system execute (OnProtocolExecution).
    std::function<void(const std::string& url)> launchExternal;
  };

  HeadlessBackend();
  explicit HeadlessBackend(Options options);
  ~HeadlessBackend() override;

  bool Initialize(BrowserRuntime& runtime) override;
  std::shared_ptr<Browser> CreateBrowser(const WindowInfo& windowInfo, std::shared_ptr<BrowserClient> client,
                                         const std::string& url, const BrowserViewSettings& settings) override;
  void Shutdown() override;

  // ---- the driver's face ----

  // Waits until the browser threads have run what was posted to them and no load is under way
  // (a request its handler keeps pending counts as under way). False at the wait limit.
  bool WaitIdle();

  // Open browsers in creation order.
  std::vector<int> BrowserIds() const;
  std::shared_ptr<Browser> GetBrowser(int browserId) const;
  // The main frame's address and the bytes of the page it shows.
  std::string CurrentUrl(int browserId) const;
  std::string PageContent(int browserId) const;

  // Sends a request from the page of the browser's main frame and waits for its answer.
  HeadlessReply Fetch(int browserId, const HeadlessFetch& request);
  // Loads `url` into the main frame (as a link followed by the user) and waits until it is done.
  // False when the page did not change.
  bool Navigate(int browserId, const std::string& url);
  // The page opens a popup; its id, or -1 when the client refused it.
  int OpenPopup(int openerId, const std::string& url);
  // The user closes the browser's window (force false), or the program closes it.
  void CloseBrowser(int browserId, bool force = false);

  void ChangeTitle(int browserId, const std::u16string& title);
  // The client's answer (true: the engine does not print the message).
  bool ConsoleMessage(int browserId, const std::u16string& message, const std::u16string& source, int line);
  // Raised on the calling thread, which plays the page's script thread. The trace is cut to the
  // runtime's stack size.
  void RaiseUncaughtException(int browserId, const ScriptException& exception, const ScriptStackTrace& trace);
  // The number of entries the context menu shows (0: no menu).
  int ShowContextMenu(int browserId);
  // True when the client cancelled the drag.
  bool DragEnter(int browserId, const DragData& data);
  // True when the client let the download go on.
  bool StartDownload(int browserId, const DownloadItem& item);
  // The quota granted or refused, or nothing while the request stays unanswered.
  std::optional<bool> RequestQuota(int browserId, const std::string& origin, std::int64_t newSize);
  std::optional<bool> RequestGeolocation(int browserId, const std::string& url);

  // Scripts run in the pages' main frames, in order.
  std::vector<ExecutedScript> Scripts() const;
  void SetScriptObserver(std::function<void(const ExecutedScript&)> observer);
  // The browsers' life as lines such as "created 1", "load-end 1 200", "do-close 2",
  // "before-close 2", "launch mailto:a@b".
  std::vector<std::string> Events() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace Velmora::Platform
