// Which handler answers which request: the two request families, the user interface's files, the
// schemes that leave the user interface, and the addresses that are refused.
#include "BrowserTestSupport.h"

using namespace BrowserTest;
using Velmora::Platform::HeadlessReply;
using Outcome = Velmora::Platform::HeadlessReply::Outcome;

namespace {

// Sends requests and links from pages and tells from the outside which handler took them: by the
// outcome, the status, the MIME type and whether m_rest saw a call. In the table of addresses,
// BadRequest means an answer with status 400, Refused a cancelled request and NoHandler one that
// nobody took. Further tests cover the origin of the asking page, the cross-origin checks and the
// preflight answer. Links in the custom schemes go to m_launcher, while m_systemLaunches holds
// what was left to the system.
enum class Family { Runtime, Engine, File, BadRequest, Refused, NoHandler };

struct RouteCase {
  const char* name;
  std::string url;
  Family family;
};

class RoutingTest : public BrowserFixture {};

TEST_F(RoutingTest, EachAddressReachesItsHandler) {
  // The family words are matched with their case and also in the query. "?x=engineapi" on the
  // start page is therefore taken as an engine request and cancelled for want of a command, while
  // "?x=trilloapi" there still gives the file. A word in other capitals belongs to no family and
  // ends as an unknown file with status 400, but a known engine word with a wrong command is
  // cancelled.
  const std::vector<RouteCase> cases{
      {"runtime request", kApi + "trilloapi/devices/getlist", Family::Runtime},
      {"engine command", kApi + "engineapi/language", Family::Engine},
      {"both words: the runtime's", kApi + "trilloapi/devices/getlist?engineapi=1", Family::Runtime},
      {"extra segments after the command", kApi + "engineapi/language/more", Family::Engine},
      {"page whose query names the engine", kStartUrl + "?x=engineapi", Family::Refused},
      {"page whose query names the runtime", kStartUrl + "?x=trilloapi", Family::File},
      {"runtime word in capitals", kApi + "TRILLOAPI/devices/getlist", Family::BadRequest},
      {"engine word in another case", kApi + "EngineAPI/language", Family::BadRequest},
      {"engine without a command", kApi + "engineapi", Family::Refused},
      {"command in another case", kApi + "engineapi/Language", Family::Refused},
      {"unknown command", kApi + "engineapi/format", Family::Refused},
      {"start page", kStartUrl, Family::File},
      {"file not in the table", Velmora::UiOrigin + "/html/none.html", Family::BadRequest},
      {"web address", "https://example.com/index.html", Family::BadRequest},
      {"blank page", "about:blank", Family::NoHandler},
  };
  for (const auto& route : cases) {
    SCOPED_TRACE(route.name);
    // The recorded requests pile up over the loop, so only growth during this case shows that the
    // runtime was reached.
    const std::size_t before = m_rest->RuntimeRequests().size();
    // As the browser received it: what the page may read of another origin is checked elsewhere.
    const HeadlessReply reply = Get(route.url, 65536, false);
    const bool reachedRuntime = m_rest->RuntimeRequests().size() > before;
    EXPECT_EQ(reachedRuntime, route.family == Family::Runtime);
    switch (route.family) {
      case Family::Runtime:
      case Family::Engine:
        ASSERT_EQ(reply.outcome, Outcome::Answered);
        EXPECT_EQ(reply.mimeType, "application/json");
        // Both families answer with JSON, so the body has to show that the language command itself
        // replied.
        if (route.family == Family::Engine) {
          EXPECT_NE(reply.body.find("language"), std::string::npos);
        }
        break;
      case Family::File:
        ASSERT_EQ(reply.outcome, Outcome::Answered);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.mimeType, "text/html");
        break;
      case Family::BadRequest:
        ASSERT_EQ(reply.outcome, Outcome::Answered);
        EXPECT_EQ(reply.status, 400);
        break;
      case Family::Refused: EXPECT_EQ(reply.outcome, Outcome::Canceled); break;
      case Family::NoHandler: EXPECT_EQ(reply.outcome, Outcome::NotHandled); break;
    }
  }
}

TEST_F(RoutingTest, PostIsRoutedLikeGet) {
  const HeadlessReply reply = Post(kApi + "trilloapi/devices/getsettings", std::string("{\"deviceid\":1}"));
  ASSERT_EQ(reply.outcome, Outcome::Answered);
  ASSERT_EQ(m_rest->RuntimeRequests().size(), 1u);
  EXPECT_EQ(m_rest->RuntimeRequests()[0].uri, "/trilloapi/devices/getsettings");
}

TEST_F(RoutingTest, PagesOutsideTheUserInterfaceReachNeitherFamily) {
  // A popup that went somewhere else, and a page of another origin.
  for (const std::string page : {"about:blank", "data:text/html,<p>elsewhere</p>"}) {
    SCOPED_TRACE(page);
    // Fetches below are made in the popup's name, so that its page and not the start page is the
    // one asking.
    const int popup = m_backend->OpenPopup(m_mainId, page);
    ASSERT_GT(popup, 0);
    // The popup has to be done opening before its requests are judged.
    ASSERT_TRUE(m_backend->WaitIdle());
    Velmora::Platform::HeadlessFetch fetch;
    fetch.url = kApi + "trilloapi/devices/getlist";
    EXPECT_EQ(m_backend->Fetch(popup, fetch).outcome, Outcome::Canceled);
    // shutdown is a telling command: had it got through, the client would be closing, which is
    // checked at the end.
    fetch.url = kApi + "engineapi/shutdown";
    EXPECT_EQ(m_backend->Fetch(popup, fetch).outcome, Outcome::Canceled);
  }
  EXPECT_TRUE(m_rest->RuntimeRequests().empty());
  EXPECT_FALSE(m_client->IsClosing());
}

TEST_F(RoutingTest, CrossOriginRequestsPassTheBrowsersChecks) {
  // A simple request reads the answer because the handler allows every origin.
  const HeadlessReply simple = Post(kApi + "trilloapi/trillo/log", std::string("message=x"),
                                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(simple.outcome, Outcome::Answered);
  // A form content type on a POST counts as simple under the cross-origin rules, so the browser
  // does not ask first.
  EXPECT_FALSE(simple.preflighted);

  // A JSON body with its own content type is asked about first, and allowed.
  const HeadlessReply json = Post(kApi + "trilloapi/devices/setsettings", std::string("{\"deviceid\":1}"),
                                  {{"Content-Type", "application/json"}, {"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_EQ(json.outcome, Outcome::Answered);
  EXPECT_TRUE(json.preflighted);
  // The last recorded request must be the POST itself with its body, not the OPTIONS question that
  // went before it.
  EXPECT_EQ(m_rest->RuntimeRequests().back().uri, "/trilloapi/devices/setsettings");
  EXPECT_EQ(m_rest->RuntimeRequests().back().body, "{\"deviceid\":1}");
}

TEST_F(RoutingTest, PagesCannotReadRefusalsOfOtherOrigins) {
  // The 400 answer carries no consent for the pages' origin.
  EXPECT_EQ(Get("https://example.com/").outcome, Outcome::CorsBlocked);
  // This refusal comes from the pages' own origin, so the browser lets its status be read.
  EXPECT_EQ(Get(Velmora::UiOrigin + "/html/none.html").status, 400);
}

TEST_F(RoutingTest, PreflightAnswerNamesWhatIsAllowed) {
  // The preflight is written by hand here, so that its answer can be looked at; in a normal fetch
  // the browser keeps it to itself.
  Velmora::Platform::HeadlessFetch fetch;
  fetch.url = kApi + "engineapi/language";
  fetch.method = "OPTIONS";
  fetch.headers = {{"Access-Control-Request-Method", "POST"}, {"Access-Control-Request-Headers", "content-type"}};
  const HeadlessReply reply = m_backend->Fetch(m_mainId, fetch);
  ASSERT_EQ(reply.outcome, Outcome::Answered);
  // 204 stands for "no content", which goes with the empty body checked below.
  EXPECT_EQ(reply.status, 204);
  EXPECT_EQ(reply.GetHeader("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(reply.GetHeader("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_EQ(reply.GetHeader("Access-Control-Allow-Headers"), "content-type");
  EXPECT_TRUE(reply.body.empty());
}

TEST_F(RoutingTest, CustomSchemesAndCommandLine) {
  const auto schemes = m_runtime->CustomSchemes();
  ASSERT_EQ(schemes.size(), 4u);
  std::vector<std::string> names;
  for (const auto& scheme : schemes) {
    names.push_back(scheme.name);
    EXPECT_TRUE(scheme.isStandard);
    EXPECT_FALSE(scheme.isLocal);
    EXPECT_FALSE(scheme.isDisplayIsolated);
  }
  // The comparison includes the order, so a scheme registered in another place in the list fails
  // here too.
  EXPECT_EQ(names, (std::vector<std::string>{"exthttp", "exthttps", "mailto", "tel"}));
  // Schemes the browser knows by itself must not turn up as custom ones.
  EXPECT_FALSE(m_runtime->IsCustomScheme("http"));
  EXPECT_FALSE(m_runtime->IsCustomScheme("file"));
  // A factor of 1 keeps the browser from scaling pages with the display's own setting.
  EXPECT_EQ(m_runtime->GetCommandLine().GetSwitchValue(u"force-device-scale-factor"), u"1");
}

struct LeaveCase {
  std::string link;
  std::string opened;  // "" : nothing is opened
};

TEST_F(RoutingTest, LinksThatLeaveTheUserInterfaceOpenOutsideAndLeaveThePage) {
  // The web schemes lose their "ext" prefix, so exthttps becomes https. mailto and tel lose the
  // slashes around and inside the address: "tel:+4930/123" is opened as "tel:+4930123".
  const std::vector<LeaveCase> cases{
      // Only the scheme changes: escapes stay as the page wrote them.
      {"exthttps://example.com/a%20b?q=%26x#top", "https://example.com/a%20b?q=%26x#top"},
      {"exthttp://example.com/help", "http://example.com/help"},
      {"mailto://someone@example.com/", "mailto:someone@example.com"},
      {"tel:+4930/123", "tel:+4930123"},
  };
  for (const auto& leave : cases) {
    SCOPED_TRACE(leave.link);
    // The navigation is refused, since the link is opened elsewhere; the page's address is
    // compared below to show that it stayed.
    EXPECT_FALSE(m_backend->Navigate(m_mainId, leave.link));
    ASSERT_FALSE(m_launcher->Urls().empty());
    // The launcher's list grows with each case, so the last entry is the one for this link.
    EXPECT_EQ(m_launcher->Urls().back(), leave.opened);
    EXPECT_EQ(m_backend->CurrentUrl(m_mainId), kStartUrl);
  }
}

TEST_F(RoutingTest, OnlyTheHandledSchemesReachTheSystem) {
  // Without the factories the engine asks the client whether the system may open the address.
  m_runtime->ClearSchemeHandlerFactories();
  for (const std::string link : {"mailto:a@example.com", "ftp://example.com/x", "steam://run/1", "vbscript:x"}) {
    m_backend->Navigate(m_mainId, link);
  }
  // The launcher is served by the factories, so with those cleared it must stay empty. What
  // remains is the client's answer to the engine, and of the four links it lets only mailto
  // through.
  EXPECT_TRUE(m_launcher->Urls().empty());
  std::lock_guard<std::mutex> lock(m_mutex);
  EXPECT_EQ(m_systemLaunches, (std::vector<std::string>{"mailto:a@example.com"}));
}

}  // namespace
