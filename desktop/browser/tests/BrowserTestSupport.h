// Doubles and a fixture for the browser host's tests: a headless browser runtime with DeskConsole's
// application object and client handler, a scripted runtime REST object, file dialogs, clipboard,
// launcher and log maker.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "browser/ClientHandler.h"
#include "browser/LocalizedStrings.h"
#include "browser/RestHandler.h"
#include "foundation/WebConstants.h"
#include "platform/Text.h"
#include "platform/browser/HeadlessBackend.h"

namespace BrowserTest {

// Ends in a slash, so paths are appended without a leading one.
inline const std::string kApi = "http://localhost:8999/";
inline const std::string kStartUrl = Velmora::UiOrigin + "/html/index.html";

// Gives the test process a run folder of its own, so private temporary folders land there.
class RunFolderEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/vlm-browser-test-XXXXXX";
    const char* folder = mkdtemp(pattern);
    ASSERT_NE(folder, nullptr);
    m_folder = folder;
    // Only the parent folder exists at this point. The 1 replaces a value inherited from the
    // environment.
    setenv("VLM_RUN_DIR", (m_folder + "/run").c_str(), 1);
  }
  // If SetUp failed, m_folder is empty and the command removes nothing.
  void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

 private:
  std::string m_folder;
};

// The runtime's REST object: answers every request with the set reply and records what it got.
class FakeRestApi : public ITrilloRestAPI {
 public:
  // One recorded request. The body stays empty when there was no post data or element 0 was
  // refused.
  struct Call {
    std::string uri;
    bool hasPostData = false;
    int elementCount = 0;
    std::string body;  // element 0 as read with a large buffer
  };

  // Log requests are recorded too but return 0 at once, leaving the reply buffer untouched, so a
  // scripted failure affects only the other requests.
  int request(const char16_t* uri, ITrilloPostData* postData, char16_t* reply, int capacity) override {
    Call call;
    call.uri = Velmora::Platform::ToUtf8(uri);
    call.hasPostData = postData != nullptr;
    if (postData != nullptr) {
      call.elementCount = postData->getElementCount();
      std::vector<char> buffer(200000);
      int length = static_cast<int>(buffer.size());
      // LoggerPostData leaves length at the buffer size, so a log body arrives as 200000
      // characters, padded with NULs. TrilloPostData sets the real length.
      if (postData->getElement(0, &length, buffer.data())) call.body.assign(buffer.data(), static_cast<std::size_t>(length));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(call);
    if (call.uri == "/trilloapi/trillo/log") return 0;
    // One unit is kept for the terminator: with a capacity of 10, a reply of 12 units is cut to 9
    // with the NUL at index 9. CRestHandler's branch for an unterminated reply is therefore not
    // reached through this fake.
    const std::size_t units = std::min<std::size_t>(m_reply.size(), static_cast<std::size_t>(capacity - 1));
    std::copy(m_reply.begin(), m_reply.begin() + static_cast<std::ptrdiff_t>(units), reply);
    reply[units] = u'\0';
    return m_result;
  }

  // Applies to later requests. Leaving out the result sets it back to 0, which ends an earlier
  // scripted failure.
  void SetReply(std::u16string reply, int result = 0) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reply = std::move(reply);
    m_result = result;
  }
  // Returns a copy, so a test can go through it while other threads add calls.
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
  }
  // The form texts of the log lines received.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    for (const auto& call : Calls()) {
      // Going through c_str drops the NUL padding after the form text.
      if (call.uri == "/trilloapi/trillo/log") lines.push_back(call.body.c_str());
    }
    return lines;
  }
  // Leaves out the log traffic, so tests can count page requests without depending on what was
  // logged.
  std::vector<Call> RuntimeRequests() const {
    std::vector<Call> calls;
    for (const auto& call : Calls()) {
      if (call.uri != "/trilloapi/trillo/log") calls.push_back(call);
    }
    return calls;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<Call> m_calls;
  std::u16string m_reply = u"{}";
  int m_result = 0;
};

// Answers dialogs with the queued paths ("" = cancel); a dialog without a queued answer stays
// open until Answer is called.
class FakeFileDialogs : public Velmora::Platform::FileDialogs {
 public:
  // With a queued answer, done runs before Show returns; otherwise the callback is kept for
  // Answer.
  void Show(const Velmora::Platform::FileDialogOptions& options, Done done) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_shown.push_back(options);
    if (m_answers.empty()) {
      m_open.push_back(std::move(done));
      return;
    }
    const std::string path = m_answers.front();
    m_answers.pop_front();
    // Released before the callback, which may open another dialog or queue a path and would
    // deadlock on this mutex.
    lock.unlock();
    done(path);
  }
  // Serves a later Show; a dialog that is already open still needs Answer.
  void Queue(std::string path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.push_back(std::move(path));
  }
  // Answers the oldest open dialog; false when none is open.
  bool Answer(const std::string& path) {
    // Moved out under the lock and called after it, for the same reason as in Show.
    Done done;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_open.empty()) return false;
      done = std::move(m_open.front());
      m_open.pop_front();
    }
    done(path);
    return true;
  }
  std::vector<Velmora::Platform::FileDialogOptions> Shown() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_shown;
  }

 private:
  mutable std::mutex m_mutex;
  std::deque<std::string> m_answers;
  std::deque<Done> m_open;
  std::vector<Velmora::Platform::FileDialogOptions> m_shown;
};

// A log maker whose job stands still until the test calls RunJob, so the state between start and
// end can be examined.
class FakeLogMaker : public ILogMaker {
 public:
  bool IsRunning() const override { return running; }
  // The attempt is recorded before accept is looked at, so refused starts show up in starts too.
  // The callbacks are only stored here, and a second start replaces them.
  bool Start(const std::string& archivePath, bool full, std::function<void()> started,
             std::function<void(bool)> ended) override {
    std::lock_guard<std::mutex> lock(mutex);
    starts.push_back({archivePath, full});
    if (!accept) return false;
    running = true;
    onStarted = std::move(started);
    onEnded = std::move(ended);
    return true;
  }
  // Plays the job: its start, then its end.
  void RunJob() {
    // Copies are called outside the lock, so a callback may call Start again. The stored ones stay
    // in place, and a second RunJob plays them once more.
    std::function<void()> started;
    std::function<void(bool)> ended;
    {
      std::lock_guard<std::mutex> lock(mutex);
      started = onStarted;
      ended = onEnded;
    }
    if (started) started();
    // Cleared before ended runs, so that the callback already sees the job as finished.
    running = false;
    if (ended) ended(true);
  }

  // Guards starts and the two callbacks. The flags are atomic and are read without it.
  std::mutex mutex;
  std::atomic<bool> running{false};
  std::atomic<bool> accept{true};
  std::vector<std::pair<std::string, bool>> starts;
  std::function<void()> onStarted;
  std::function<void(bool)> onEnded;
};

// Reports success for each URL but opens nothing; tests read the list afterwards.
class RecordingLauncher : public Velmora::Platform::UrlLauncher {
 public:
  bool Launch(const std::string& url) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_urls.push_back(url);
    return true;
  }
  std::vector<std::string> Urls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_urls;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_urls;
};

// A browser runtime on a UI thread of its own with the headless back end, DeskConsole's
// application object, scheme handlers and a client handler whose main browser shows the start page.
class BrowserFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds its own reference to the fake, so the raw pointer it returns stays valid
    // while this source is installed.
    SetRestApiSource([rest = m_rest] { return rest.get(); });
    Velmora::Platform::HeadlessBackend::Options options;
    options.launchExternal = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_systemLaunches.push_back(url);
    };
    auto backend = std::make_unique<Velmora::Platform::HeadlessBackend>(options);
    // Taken before ownership moves away in InitializeBrowser, as tests still need to reach the
    // back end.
    m_backend = backend.get();
    m_ui = std::make_shared<Velmora::Platform::WorkerTaskRunner>("TestUI");
    m_runtime = InitializeBrowser(m_ui, std::move(backend), "");
    ASSERT_TRUE(m_runtime);
    ASSERT_TRUE(RegisterSchemeHandlers(*m_runtime, m_launcher));

    ClientHandlerServices services;
    services.quitMessageLoop = [this] {
      std::lock_guard<std::mutex> lock(m_mutex);
      // Stores how many browsers had closed when the quit came, so a test can check the order of
      // the two and not just that both happened.
      m_quitAfterCloses.push_back(CountEvents("before-close"));
    };
    services.uiResourcesLibrary = VLM_TEST_UIRESOURCES;
    services.engine.fileDialogs = m_dialogs;
    services.engine.clipboard = m_clipboard;
    services.engine.logMaker = m_logMaker;
    services.engine.strings = m_strings;
    services.engine.enableQuitMenuItem = [this](bool enabled) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_quitItem.push_back(enabled);
    };
    services.engine.postToMainWindow = [this](Velmora::Platform::WindowMessage message) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_windowMessages.push_back(message);
    };
    // Runs after the defaults are set and before the handler is built, so an override can replace
    // any of them.
    Customize(services);
    m_client = std::make_shared<ClientHandler>([this] { ++m_loadEnds; }, [this] { ++m_uiReady; }, services);
    m_client->SetMainWindow(&m_mainWindow);
    ASSERT_TRUE(CreateMainBrowser(*m_runtime, m_client, &m_mainWindow));
    // Waiting for idle lets the start page finish before the test body runs. Exactly one browser
    // must exist then, so front() is the main one.
    ASSERT_TRUE(m_backend->WaitIdle());
    ASSERT_EQ(m_backend->BrowserIds().size(), 1u);
    m_mainId = m_backend->BrowserIds().front();
  }

  void TearDown() override {
    // Google Test calls TearDown even after a failed assertion in SetUp, when there may be no
    // runtime yet.
    if (m_runtime) {
      m_runtime->ClearSchemeHandlerFactories();
      m_runtime->Shutdown();
    }
    // Puts the default source back, so the next test does not meet this fixture's fake.
    SetRestApiSource(nullptr);
  }

  // Hook for derived fixtures to change the services; the default changes nothing.
  virtual void Customize(ClientHandlerServices&) {}

  Velmora::Platform::HeadlessReply Get(const std::string& url, int readSize = 65536, bool crossOriginChecks = true) {
    Velmora::Platform::HeadlessFetch fetch;
    fetch.url = url;
    fetch.readSize = readSize;
    fetch.crossOriginChecks = crossOriginChecks;
    return m_backend->Fetch(m_mainId, fetch);
  }
  Velmora::Platform::HeadlessReply Post(const std::string& url, std::optional<std::string> body,
                                        std::map<std::string, std::string> headers = {}) {
    Velmora::Platform::HeadlessFetch fetch;
    fetch.url = url;
    fetch.method = "POST";
    fetch.headers = std::move(headers);
    // No value leaves the fetch without a body, while an empty string still sends one element of
    // zero bytes. Tests can thus tell the two cases apart.
    if (body) fetch.body = std::vector<Velmora::Platform::PostDataElement>{Velmora::Platform::PostDataElement::FromBytes(*body)};
    return m_backend->Fetch(m_mainId, fetch);
  }
  Velmora::Platform::HeadlessReply Engine(const std::string& command, std::optional<std::string> body = std::nullopt) {
    return body ? Post(kApi + "engineapi/" + command, body) : Get(kApi + "engineapi/" + command);
  }

  int CountEvents(const std::string& prefix) const {
    int count = 0;
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest of the event.
    for (const auto& event : m_backend->Events()) count += event.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }
  std::vector<std::string> ScriptsRun() const {
    std::vector<std::string> codes;
    for (const auto& script : m_backend->Scripts()) codes.push_back(script.code);
    return codes;
  }
  std::vector<bool> QuitItem() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_quitItem;
  }

  // The fakes are made with the fixture, before SetUp, so Customize can already script them. They
  // are shared because the services and the REST source keep references too.
  std::shared_ptr<FakeRestApi> m_rest = std::make_shared<FakeRestApi>();
  std::shared_ptr<FakeFileDialogs> m_dialogs = std::make_shared<FakeFileDialogs>();
  std::shared_ptr<Velmora::Platform::ProcessClipboard> m_clipboard = std::make_shared<Velmora::Platform::ProcessClipboard>();
  std::shared_ptr<FakeLogMaker> m_logMaker = std::make_shared<FakeLogMaker>();
  std::shared_ptr<LocalizedStringTable> m_strings = std::make_shared<LocalizedStringTable>();
  std::shared_ptr<RecordingLauncher> m_launcher = std::make_shared<RecordingLauncher>();
  std::vector<std::string> m_systemLaunches;
  Velmora::Platform::HeadlessWindow m_mainWindow;
  std::shared_ptr<Velmora::Platform::WorkerTaskRunner> m_ui;
  std::shared_ptr<Velmora::Platform::BrowserRuntime> m_runtime;
  // Not owned; it must not be used once the back end is gone.
  Velmora::Platform::HeadlessBackend* m_backend = nullptr;
  std::shared_ptr<ClientHandler> m_client;
  int m_mainId = 0;
  std::atomic<int> m_loadEnds{0};
  std::atomic<int> m_uiReady{0};
  // Guards the vectors that the service callbacks write. Tests should read them under this lock,
  // as QuitItem does, while the atomic counters need none.
  std::mutex m_mutex;
  std::vector<int> m_quitAfterCloses;
  std::vector<bool> m_quitItem;
  std::vector<Velmora::Platform::WindowMessage> m_windowMessages;
};

}  // namespace BrowserTest
