// The browser-host layer on its own: URL parts, the resource protocol with handlers that answer
// later or get cancelled, and the headless browser's cross-origin checks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/browser/BrowserRuntime.h"
#include "platform/browser/HeadlessBackend.h"
#include "platform/browser/UrlLauncher.h"

namespace {

using namespace Velmora::Platform;

TEST(ParseUrlTest, Parts) {
  struct Case {
    std::string url;
    std::string scheme, host, port, path, query, fragment, origin;
  };
  // The second row shows scheme and host lower-cased and a missing path read as "/". The mailto
  // and about rows have no host, so their origin is empty. In the last row "user:pw@" is left out
  // of host and origin, the brackets of the IPv6 host stay, port 80 is kept, and the "?" after "#"
  // belongs to the fragment, which leaves the query empty.
  const std::vector<Case> cases{
      {"http://localhost:8999/trilloapi/devices/getdevice?id=3#x", "http", "localhost", "8999",
       "/trilloapi/devices/getdevice", "id=3", "x", "http://localhost:8999"},
      {"HTTP://Pivra.Velmora", "http", "pivra.velmora", "", "/", "", "", "http://pivra.velmora"},
      {"mailto:someone@example.com?subject=a", "mailto", "", "", "someone@example.com", "subject=a", "", ""},
      {"about:blank", "about", "", "", "blank", "", "", ""},
      {"http://user:pw@[::1]:80/a#b?c", "http", "[::1]", "80", "/a", "", "b?c", "http://[::1]:80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParts parts;
    ASSERT_TRUE(ParseUrl(c.url, parts));
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.query, c.query);
    EXPECT_EQ(parts.fragment, c.fragment);
    EXPECT_EQ(parts.origin, c.origin);
  }
  UrlParts parts;
  // Refused are an address without a scheme, a scheme that starts with a digit, and an empty
  // string.
  EXPECT_FALSE(ParseUrl("/relative/path", parts));
  EXPECT_FALSE(ParseUrl("1http://x", parts));
  EXPECT_FALSE(ParseUrl("", parts));
}

// Answers from another thread, a little later, in two parts; records its cancellation.
class LateHandler : public ResourceHandler {
 public:
  explicit LateHandler(bool answer, std::string allowOrigin = "*") : answer_(answer), allowOrigin_(std::move(allowOrigin)) {}
  bool ProcessRequest(std::shared_ptr<const Request> request, std::shared_ptr<ResourceCallback> callback) override {
    method = request->method;
    if (!answer_) return true;  // keeps the request pending
    // The thread holds its own reference to the callback, so the callback outlives this call even
    // though nobody joins the thread.
    std::thread([callback] { callback->Continue(); }).detach();
    return true;
  }
  void GetResponseHeaders(Response& response, std::int64_t& length, std::string&) override {
    response.status = 200;
    response.mimeType = "text/plain";
    // An empty allowOrigin_ leaves the header out altogether, which is how the "/closed" addresses
    // withhold their consent.
    if (!allowOrigin_.empty()) response.headers.emplace("Access-Control-Allow-Origin", allowOrigin_);
    // No length is announced; the body ends when ReadResponse returns false.
    length = -1;
  }
  // Takes five calls for the body "ab": nothing yet, 'a', nothing yet, 'b', then false for the
  // end. Returning true with read at 0 means "wait for Continue".
  bool ReadResponse(void* out, int, int& read, std::shared_ptr<ResourceCallback> callback) override {
    read = 0;
    if (part_ == 2) return false;
    if (waiting_) {
      waiting_ = false;
      static_cast<char*>(out)[0] = part_ == 0 ? 'a' : 'b';
      ++part_;
      read = 1;
      return true;
    }
    // Nothing yet: the bytes come from another thread.
    waiting_ = true;
    // waiting_ is set before the thread starts, because Continue may bring on the next
    // ReadResponse at once.
    std::thread([callback] { callback->Continue(); }).detach();
    return true;
  }
  void Cancel() override { cancelled = true; }

  std::string method;
  // Atomic because the cancellation may come on another thread than the one that checks it.
  std::atomic<bool> cancelled{false};

 private:
  bool answer_;
  std::string allowOrigin_;
  int part_ = 0;
  bool waiting_ = false;
};

// Picks the handler by a piece of the address: the page itself, a request that stays pending, an
// answer without the allow header, and for anything else an answer that allows all origins.
class TestClient : public BrowserClient, public RequestHandler {
 public:
  RequestHandler* GetRequestHandler() override { return this; }
  std::shared_ptr<ResourceHandler> GetResourceHandler(std::shared_ptr<Browser>, std::shared_ptr<Frame>,
                                                      std::shared_ptr<const Request> request) override {
    if (request->url.find("/index.html") != std::string::npos) {
      return std::make_shared<StreamResourceHandler>(200, "OK", "text/html", HeaderMap{}, std::string("<p>page</p>"));
    }
    if (request->url.find("/pending") != std::string::npos) {
      pending = std::make_shared<LateHandler>(false);
      // Set after pending is assigned, so a thread that sees the flag can use the pointer.
      pendingStarted = true;
      return pending;
    }
    if (request->url.find("/closed") != std::string::npos) return std::make_shared<LateHandler>(true, "");
    // Holds the newest handler only; each further request of this kind replaces it.
    return late = std::make_shared<LateHandler>(true);
  }
  std::shared_ptr<LateHandler> late;
  std::shared_ptr<LateHandler> pending;
  std::atomic<bool> pendingStarted{false};
};

class HeadlessLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadlessBackend::Options options;
    options.waitLimit = std::chrono::milliseconds(5000);
    auto backend = std::make_unique<HeadlessBackend>(options);
    // Taken before the unique_ptr is moved into Initialize; from then on backend_ is a borrowed
    // pointer.
    backend_ = backend.get();
    runtime_ = BrowserRuntime::Initialize(nullptr, BrowserProcessSettings(),
                                          std::make_shared<WorkerTaskRunner>("TestUI"), std::move(backend));
    ASSERT_TRUE(runtime_);
    // A second runtime is refused while the first one is current.
    EXPECT_FALSE(BrowserRuntime::Initialize(nullptr, BrowserProcessSettings(),
                                            std::make_shared<WorkerTaskRunner>("TestUI2"),
                                            std::make_unique<HeadlessBackend>()));
    ASSERT_TRUE(runtime_->CreateBrowser(WindowInfo(), client_, "http://page.test/index.html", BrowserViewSettings()));
    // The id is read once the backend is idle, so the page's own load does not mix with what a
    // test starts.
    ASSERT_TRUE(backend_->WaitIdle());
    ASSERT_EQ(backend_->BrowserIds().size(), 1u);
    id_ = backend_->BrowserIds().front();
  }
  void TearDown() override {
    // runtime_ is null when SetUp failed early. The shutdown must leave no current runtime, or the
    // next test's Initialize would be refused.
    if (runtime_) runtime_->Shutdown();
    EXPECT_FALSE(BrowserRuntime::Current());
  }

  int CountIf(const std::string& prefix) const {
    int count = 0;
    // rfind with position 0 can match at the start only, so this is a test for the prefix.
    for (const auto& event : backend_->Events()) count += event.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

  std::shared_ptr<TestClient> client_ = std::make_shared<TestClient>();
  std::shared_ptr<BrowserRuntime> runtime_;
  HeadlessBackend* backend_ = nullptr;
  int id_ = 0;
};

TEST_F(HeadlessLayerTest, AnswersThatComeLaterAndInParts) {
  HeadlessFetch fetch;
  fetch.url = "http://page.test/data";
  const HeadlessReply reply = backend_->Fetch(id_, fetch);
  ASSERT_TRUE(reply.Answered());
  EXPECT_EQ(reply.body, "ab");
  // One size for each call that brought a byte; the calls that brought nothing yet are not listed.
  EXPECT_EQ(reply.readSizes, (std::vector<int>{1, 1}));
  EXPECT_EQ(CountIf("load-end"), 1);
}

TEST_F(HeadlessLayerTest, ALoadThatNobodyKeepsStillAnswersLater) {
  std::promise<ResourceLoadResult> answered;
  auto request = std::make_shared<Request>();
  request->url = "http://page.test/late";
  // The starter drops the load at once; the handler answers from another thread afterwards.
  ResourceLoad::Start(*runtime_, client_, nullptr, nullptr, request, 16,
                      [&answered](ResourceLoadResult result) { answered.set_value(std::move(result)); });
  // The callback refers to the promise on this stack, so the test has to wait for the answer
  // before it returns.
  auto reply = answered.get_future();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const ResourceLoadResult result = reply.get();
  EXPECT_EQ(result.outcome, ResourceLoadResult::Outcome::Completed);
  EXPECT_EQ(result.body, "ab");
}

TEST_F(HeadlessLayerTest, ClosingTheBrowserCancelsWhatIsPending) {
  // Fetch blocks until the request is over, so it needs a thread of its own while this one closes
  // the browser.
  std::thread page([this] {
    HeadlessFetch fetch;
    fetch.url = "http://page.test/pending";
    EXPECT_EQ(backend_->Fetch(id_, fetch).outcome, HeadlessReply::Outcome::Canceled);
  });
  while (!client_->pendingStarted) std::this_thread::yield();
  // The loop above has seen the handler created; closing earlier could find nothing to cancel.
  backend_->CloseBrowser(id_, true);
  page.join();
  EXPECT_TRUE(client_->pending->cancelled);
  EXPECT_TRUE(backend_->WaitIdle());
  EXPECT_TRUE(backend_->BrowserIds().empty());
}

TEST_F(HeadlessLayerTest, OtherOriginsMustAllowThePage) {
  HeadlessFetch fetch;
  fetch.url = "http://api.test/closed";
  EXPECT_EQ(backend_->Fetch(id_, fetch).outcome, HeadlessReply::Outcome::CorsBlocked);
  // A custom header makes the browser ask first; the handler allows the origin but names no
  // headers, so the request itself is never sent.
  fetch.url = "http://api.test/open";
  fetch.method = "PUT";
  fetch.headers = {{"X-Custom", "1"}};
  const HeadlessReply refused = backend_->Fetch(id_, fetch);
  EXPECT_EQ(refused.outcome, HeadlessReply::Outcome::CorsBlocked);
  EXPECT_TRUE(refused.preflighted);
  // late is the last handler made. Had the PUT gone out as well, a newer handler would stand here
  // with that method.
  EXPECT_EQ(client_->late->method, "OPTIONS");
  // The page's own origin needs no consent.
  fetch.url = "http://page.test/closed";
  // fetch still carries the PUT and the custom header, and the handler sends no allow header, yet
  // the request is answered.
  EXPECT_TRUE(backend_->Fetch(id_, fetch).Answered());
}

}  // namespace

namespace {

TEST(DesktopUrlLauncherTest, HandsOverWholeAddressesOnly) {
  // /bin/true succeeds whatever it is given, so the refusals below come from the launcher's own
  // look at the address.
  Velmora::Platform::DesktopUrlLauncher launcher("/bin/true");
  EXPECT_TRUE(launcher.Launch("https://example.com/a b;$(reboot)"));
  EXPECT_FALSE(launcher.Launch("--help"));
  EXPECT_FALSE(launcher.Launch("no scheme"));
  EXPECT_FALSE(launcher.Launch(""));
  // Here the address is fine and the program is what cannot be started.
  Velmora::Platform::DesktopUrlLauncher missing("/nonexistent/opener");
  EXPECT_FALSE(missing.Launch("mailto:a@example.com"));
}

}  // namespace
