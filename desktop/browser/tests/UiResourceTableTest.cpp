// Serving the user interface's files from the resource library.
#include "BrowserTestSupport.h"

using namespace BrowserTest;
using Outcome = Velmora::Platform::HeadlessReply::Outcome;

namespace {

// Checks how the user interface's files are found by address and served. The fixture's tests fetch
// through the browser; the others build a table from a library path and read its handlers directly
// with Read. A known address gives the file with status 200, any other web address a short page
// with status 400, and other schemes get no handler. A handler must stay readable after its table
// is gone.
class UiResourceTableTest : public BrowserFixture {};

// What a handler answers, read in one go.
struct Answer {
  Velmora::Platform::Response response;
  std::string body;
};

// The headers come first because they give the length that sizes the buffer for the single read. A
// negative length counts as 0 and leaves the body empty; a short read trims the body to what was
// delivered.
Answer Read(const std::shared_ptr<Velmora::Platform::ResourceHandler>& handler) {
  Answer answer;
  std::int64_t length = 0;
  std::string redirect;
  handler->GetResponseHeaders(answer.response, length, redirect);
  answer.body.resize(static_cast<std::size_t>(std::max<std::int64_t>(length, 0)));
  int read = 0;
  if (!answer.body.empty()) handler->ReadResponse(answer.body.data(), static_cast<int>(answer.body.size()), read, nullptr);
  answer.body.resize(static_cast<std::size_t>(read));
  return answer;
}

TEST_F(UiResourceTableTest, FilesAreServedByAddress) {
  struct Served {
    std::string url;
    std::string mime;
    std::string body;
  };
  // Query and fragment are dropped in whichever order they come. The font holds zero bytes, so its
  // length of 8 is spelled out; a plain literal would end at the first zero. The test library
  // lists trillo.css twice, and the later record's text is the one expected.
  const std::vector<Served> cases{
      {kStartUrl, "text/html", "<!DOCTYPE html><title>Start</title>"},
      {kStartUrl + "?x=1#top", "text/html", "<!DOCTYPE html><title>Start</title>"},
      {kStartUrl + "#top?x=1", "text/html", "<!DOCTYPE html><title>Start</title>"},
      {Velmora::UiOrigin + "/fonts/icomoon.ttf", "image/svg+xml", std::string("\0\1\0\0font", 8)},
      {Velmora::UiOrigin + "/css/trillo.css", "text/css", "body{color:red}"},
  };
  for (const auto& served : cases) {
    SCOPED_TRACE(served.url);
    const auto reply = Get(served.url);
    ASSERT_TRUE(reply.Answered());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.statusText, "OK");
    EXPECT_EQ(reply.mimeType, served.mime);
    // 31536000 seconds are 365 days.
    EXPECT_EQ(reply.GetHeader("Cache-Control"), "public, max-age=31536000");
    EXPECT_EQ(reply.body, served.body);
  }
}

TEST_F(UiResourceTableTest, EveryOtherWebAddressIsABadRequest) {
  // The library does list missing.js, but has no bytes for it, so it is answered like an unknown
  // file.
  for (const std::string& url : {Velmora::UiOrigin + "/html/none.html", Velmora::UiOrigin + "/js/missing.js",
                                std::string("https://example.com/"),
                                std::string("http://localhost:8999/other")}) {
    SCOPED_TRACE(url);
    // false turns off the cross-origin check; with it, the refusal for another origin could not be
    // read.
    const auto reply = Get(url, 65536, false);
    ASSERT_TRUE(reply.Answered());
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.statusText, "Bad request");
    EXPECT_EQ(reply.mimeType, "text/html");
    EXPECT_TRUE(reply.headers.empty());
    // Six characters and a terminating zero make the 7 bytes; the zero is part of the body.
    EXPECT_EQ(reply.body, std::string("(NULL)\0", 7));
  }
}

TEST(UiResourceTableAloneTest, OtherSchemesGetNoHandler) {
  UiResourceTable table(VLM_TEST_UIRESOURCES);
  EXPECT_TRUE(table.IsLoaded());
  // The library has five records, but two share the path of trillo.css and count once.
  EXPECT_EQ(table.Size(), 4u);
  for (const char* url : {"about:blank", "exthttp://example.com", "mailto:a@b", "data:text/html,x"}) {
    EXPECT_EQ(table.CreateHandler(url), nullptr) << url;
  }
}

TEST(UiResourceTableAloneTest, HandlersOutliveTheTable) {
  std::shared_ptr<Velmora::Platform::ResourceHandler> handler;
  {
    UiResourceTable table(VLM_TEST_UIRESOURCES);
    handler = table.CreateHandler(kStartUrl);
  }
  ASSERT_TRUE(handler);
  EXPECT_EQ(Read(handler).body, "<!DOCTYPE html><title>Start</title>");
}

TEST(UiResourceTableAloneTest, WithoutTheLibraryEveryWebAddressIsRefused) {
  UiResourceTable table("/nonexistent/libUiResources.so");
  EXPECT_FALSE(table.IsLoaded());
  EXPECT_EQ(table.Size(), 0u);
  const auto handler = table.CreateHandler(kStartUrl);
  // Even with no files there is a handler, because the refusal is itself an answer that something
  // has to give.
  ASSERT_TRUE(handler);
  EXPECT_EQ(Read(handler).response.status, 400);
}

#ifdef VLM_UIRESOURCES_LIBRARY
TEST(UiResourceTableAloneTest, TheBundlesStartPage) {
  UiResourceTable table(VLM_UIRESOURCES_LIBRARY);
  ASSERT_TRUE(table.IsLoaded());
  const auto handler = table.CreateHandler(kStartUrl);
  ASSERT_TRUE(handler);
  const Answer answer = Read(handler);
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(answer.response.mimeType, "text/html");
  // Only the tag is looked for, so the page's text may change without breaking the test.
  EXPECT_NE(answer.body.find("<html"), std::string::npos);
}
#endif

}  // namespace
