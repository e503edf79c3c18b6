// The runtime request handler: what reaches the runtime, what the page gets back, and the lines
// DeskConsole writes into the runtime's log.
#include <cstring>

#include "BrowserTestSupport.h"
#include "browser/TrilloClientApp.h"
#include "foundation/Strings.h"

using namespace BrowserTest;
using Velmora::Platform::PostDataElement;
using Velmora::Platform::Request;
using Outcome = Velmora::Platform::HeadlessReply::Outcome;

namespace {

// Sends page requests through the browser fixture and compares what m_rest recorded with what the
// page got back. SetReply fixes the runtime's answer before a request; RuntimeRequests and
// LogLines show afterwards what arrived. The two post data classes are also read directly, through
// a length that goes in as the capacity and comes out as the bytes copied. Console messages and
// script exceptions end up as escaped form text in the same runtime's log.
class RestHandlerTest : public BrowserFixture {};

TEST_F(RestHandlerTest, PathAndQueryReachTheRuntimeWithoutHostOrPort) {
  ASSERT_TRUE(Get(kApi + "trilloapi/devices/getdevice").Answered());
  ASSERT_TRUE(Get(kApi + "trilloapi/devices/getdevice?a=1&b=2").Answered());
  const auto calls = m_rest->RuntimeRequests();
  // An ASSERT, because the entries are indexed next and a short list would be read past its end.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].uri, "/trilloapi/devices/getdevice");
  EXPECT_FALSE(calls[0].hasPostData);
  EXPECT_EQ(calls[1].uri, "/trilloapi/devices/getdevice?a=1&b=2");
}

TEST_F(RestHandlerTest, BodyIsPassedOnlyWhenThereIsOne) {
  // nullopt sends no body at all, and the runtime must be able to tell that from a request that
  // has one.
  ASSERT_TRUE(Post(kApi + "trilloapi/trillo/clearLogs", std::nullopt).Answered());
  ASSERT_TRUE(Post(kApi + "trilloapi/devices/playtone", std::string("id=3&name=ringToneVoip")).Answered());
  const auto calls = m_rest->RuntimeRequests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].hasPostData);
  EXPECT_TRUE(calls[1].hasPostData);
  EXPECT_EQ(calls[1].elementCount, 1);
  EXPECT_EQ(calls[1].body, "id=3&name=ringToneVoip");
}

TEST_F(RestHandlerTest, ReplyHeadersAndUtf8Body) {
  m_rest->SetReply(u"{\"name\":\"Caf\u00e9 \u20ac\"}");
  const auto reply = Get(kApi + "trilloapi/devices/getheadset?id=1");
  ASSERT_TRUE(reply.Answered());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.mimeType, "application/json");
  EXPECT_EQ(reply.GetHeader("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(reply.GetHeader("Cache-Control"), "no-cache, no-store, must-revalidate");
  // Every character arrives as it was: é as C3 A9, € as E2 82 AC.
  EXPECT_EQ(reply.body, "{\"name\":\"Caf\xC3\xA9 \xE2\x82\xAC\"}");
}

TEST_F(RestHandlerTest, RuntimeFailureGivesAnEmptyAnswer) {
  // The second argument makes the runtime call fail. The text set with it must not leak to the
  // page, which still sees status 200 and can tell the failure only by the empty body.
  m_rest->SetReply(u"{\"ignored\":true}", 1);
  const auto reply = Get(kApi + "trilloapi/updates/getupdates");
  ASSERT_TRUE(reply.Answered());
  EXPECT_EQ(reply.status, 200);
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(RestHandlerTest, WithoutTheRuntimeTheRequestIsCancelled) {
  // A source that returns null means there is no runtime to ask, so the page gets a cancelled
  // request and not an empty answer.
  SetRestApiSource([] { return static_cast<ITrilloRestAPI*>(nullptr); });
  EXPECT_EQ(Get(kApi + "trilloapi/devices/getlist").outcome, Outcome::Canceled);
  // Log lines are dropped the same way, without harm.
  RuntimeLogError("lost", "<>", "<>");
}

TEST_F(RestHandlerTest, ReplyIsHandedOutInTheBrowsersChunks) {
  m_rest->SetReply(u"[1,2,3,45]");  // 10 bytes
  // The last argument is the size of the browser's read buffer: 10 bytes through 4 give reads of
  // 4, 4 and 2.
  const auto reply = Get(kApi + "trilloapi/configuration/getthemes", 4);
  ASSERT_TRUE(reply.Answered());
  EXPECT_EQ(reply.body, "[1,2,3,45]");
  EXPECT_EQ(reply.readSizes, (std::vector<int>{4, 4, 2}));
}

TEST(TrilloPostDataTest, ElementReads) {
  Request request;
  // Three kinds of element: bytes, a file and an empty one. All are counted, but only the bytes
  // can be read.
  request.postData = std::vector<PostDataElement>{PostDataElement::FromBytes("0123456789"),
                                                  PostDataElement::FromFile("/tmp/x"), PostDataElement()};
  TrilloPostData postData(request);
  EXPECT_EQ(postData.getElementCount(), 3);
  // One call of getElement: capacity is the length passed in and length the value expected
  // afterwards. A failed read leaves the length as it was, so 64 stays 64 and 0 stays 0; a good
  // read sets it to the bytes copied, so 64 becomes 10 for the ten digits.
  struct Read {
    const char* name;
    int index;
    int capacity;
    bool withBuffer;
    bool ok;
    int length;
  };
  const Read reads[] = {
      {"whole element", 0, 64, true, true, 10},
      {"smaller capacity copies exactly the capacity", 0, 4, true, true, 4},
      {"no buffer", 0, 64, false, false, 64},
      {"capacity 0", 0, 0, true, false, 0},
      {"file element", 1, 64, true, false, 64},
      {"empty element", 2, 64, true, false, 64},
      {"index past the end", 3, 64, true, false, 64},
      {"negative index", -1, 64, true, false, 64},
  };
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    // As large as the biggest capacity in the table, so no read can run over it.
    char buffer[64] = {};
    int length = read.capacity;
    EXPECT_EQ(postData.getElement(read.index, &length, read.withBuffer ? buffer : nullptr), read.ok);
    EXPECT_EQ(length, read.length);
    if (read.ok) {
      EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(length)),
                std::string("0123456789", static_cast<std::size_t>(length)));
    }
  }
  Request empty;
  EXPECT_EQ(TrilloPostData(empty).getElementCount(), 0);
}

TEST(LoggerPostDataTest, FormTextIsEscapedAndAlwaysTerminated) {
  LoggerPostData postData("a b", "<>", "<>", "error");
  EXPECT_EQ(postData.Text(), "message=a%20b&filename=%3C%3E&line=%3C%3E&severity=error");
  EXPECT_EQ(postData.getElementCount(), 1);
  char buffer[16];
  // Filled with x so that a missing terminator or a write past the capacity would show.
  std::memset(buffer, 'x', sizeof(buffer));
  // Capacity 10 leaves room for the nine characters of "message=a" and the terminating zero. The
  // returned length counts that zero, unlike the reads of TrilloPostData, which add none.
  int length = 10;
  ASSERT_TRUE(postData.getElement(7, &length, buffer));  // the index is not looked at
  EXPECT_EQ(length, 10);
  EXPECT_STREQ(buffer, "message=a");
  EXPECT_EQ(buffer[10], 'x');  // nothing past the capacity
  // Without room for even the terminator the read has to fail.
  length = 0;
  EXPECT_FALSE(postData.getElement(0, &length, buffer));
}

TEST_F(RestHandlerTest, ConsoleMessagesAndScriptExceptionsGoToTheRuntimesLog) {
  EXPECT_FALSE(m_backend->ConsoleMessage(m_mainId, u"Uncaught x", u"http://pivra.velmora/js/a.js", 42));
  Velmora::Platform::ScriptException exception{u"boom", u"about.js", 7, 3};
  Velmora::Platform::ScriptStackTrace trace;
  trace.valid = true;
  trace.frames = {{true, u"about.js", u"show", 7, 3}, {true, u"page.js", u"init", 1, 1}};
  // Raised on this thread, which is not the UI thread: the report moves there.
  m_backend->RaiseUncaughtException(m_mainId, exception, trace);
  // The exception report is written on another thread, so the log is read only once the backend is
  // idle; earlier, the second line could still be absent.
  ASSERT_TRUE(m_backend->WaitIdle());
  const auto lines = m_rest->LogLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "message=Uncaught%20x&filename=http%3A%2F%2Fpivra.velmora%2Fjs%2Fa.js&line=42&severity=error");
  // One frame: the runtime is set to capture one.
  EXPECT_EQ(lines[1], "message=" +
                          Velmora::UrlEscape(" JS EXCEPTION: boom at about.js line 7 pos 3\n JS STACK TRACE \n"
                                             " SCRIPT: about.js FN: show LINE: 7 COLUMN: 3\n") +
                          "&filename=%3C%3E&line=%3C%3E&severity=error");
}

TEST(TrilloClientAppTest, ExceptionReportSkipsInvalidFrames) {
  Velmora::Platform::ScriptException exception{u"bad", u"x.js", 1, 2};
  Velmora::Platform::ScriptStackTrace trace;
  trace.valid = true;
  // The leading false marks the frame as invalid. It is left out, but the stack trace heading
  // stays.
  trace.frames = {{false, u"x.js", u"f", 1, 1}};
  EXPECT_EQ(TrilloClientApp::FormatUncaughtException(exception, trace),
            " JS EXCEPTION: bad at x.js line 1 pos 2\n JS STACK TRACE \n");
  // Now the frame is valid and the trace is not: the flag of the trace decides first, so the frame
  // is still not printed.
  trace.valid = false;
  trace.frames = {{true, u"x.js", u"f", 1, 1}};
  EXPECT_EQ(TrilloClientApp::FormatUncaughtException(exception, trace),
            " JS EXCEPTION: bad at x.js line 1 pos 2\n JS STACK TRACE \n");
}

}  // namespace
