/*
 * Checks the string side of the WebKit backend: http and https page addresses gain a velmora-
 * prefix on the way to the engine and lose it on the way back. The same pairs are checked as a
 * table of moves. Stack lines from the engine are split into function, script, line and column,
 * and their script names come out as page addresses, so all three parts must agree on the
 * prefixes.
 */
#include <gtest/gtest.h>

#include "platform/browser/WebKitBackend.h"

namespace Velmora::Platform {
namespace {

TEST(WebKitAddressesTest, HttpAddressesMoveToTheHostsSchemesAndBack) {
  struct Case {
    const char* page;
    const char* engine;
  };
  const Case cases[] = {
      {"http://pivra.velmora/html/index.html", "velmora-http://pivra.velmora/html/index.html"},
      {"http://localhost:8999/trilloapi/devices?x=1#y", "velmora-http://localhost:8999/trilloapi/devices?x=1#y"},
      {"https://example.com/", "velmora-https://example.com/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToEngineUrl(c.page), c.engine);
    EXPECT_EQ(FromEngineUrl(c.engine), c.page);
  }
  // The scheme's letter case does not matter going in; coming back it is the engine's.
  EXPECT_EQ(ToEngineUrl("HTTP://pivra.velmora/"), "velmora-http://pivra.velmora/");
  // Every other address stays as it is, both ways.
  for (const char* other : {"exthttp://example.com/", "mailto:someone@example.com", "about:blank", "data:text/plain,x",
                            "httpx://a/", "velmora-httpx://a/", ""}) {
    EXPECT_EQ(ToEngineUrl(other), other);
    EXPECT_EQ(FromEngineUrl(other), other);
  }
  // An address is moved once only.
  EXPECT_EQ(ToEngineUrl(ToEngineUrl("http://a/")), "velmora-http://a/");
}

TEST(WebKitAddressesTest, ExtensionMovesArePrefixPairs) {
  const auto moves = EngineUrlMoves();
  // Asserted, since moves[0] and moves[1] would read past the end of a shorter list.
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0], (std::pair<std::string, std::string>{"http://", "velmora-http://"}));
  EXPECT_EQ(moves[1], (std::pair<std::string, std::string>{"https://", "velmora-https://"}));
}

TEST(WebKitAddressesTest, StackLinesGiveFunctionScriptLineAndColumn) {
  ScriptStackFrame frame;
  ASSERT_TRUE(ParseScriptStackLine("fail@velmora-http://pivra.velmora/js/a.js:12:34", frame));
  EXPECT_TRUE(frame.valid);
  EXPECT_EQ(frame.functionName, u"fail");
  EXPECT_EQ(frame.scriptName, u"http://pivra.velmora/js/a.js");
  EXPECT_EQ(frame.lineNumber, 12);
  EXPECT_EQ(frame.column, 34);

  ASSERT_TRUE(ParseScriptStackLine("global code@velmora-http://localhost:8999/x.js:1:2", frame));
  EXPECT_EQ(frame.functionName, u"global code");
  EXPECT_EQ(frame.scriptName, u"http://localhost:8999/x.js");

  ASSERT_TRUE(ParseScriptStackLine("velmora-http://pivra.velmora/js/b.js:7:1", frame));
  // The frame is reused, so the earlier "global code" must be cleared when a line has no function
  // part.
  EXPECT_EQ(frame.functionName, u"");
  EXPECT_EQ(frame.scriptName, u"http://pivra.velmora/js/b.js");
  EXPECT_EQ(frame.lineNumber, 7);

  // A line needs a script and two whole numbers after it; 99999999999 does not fit in 32 bits and
  // must be refused, not wrapped.
  for (const char* bad : {"[native code]", "", "f@", "f@a.js:1", "f@a.js:x:1", "f@a.js:1:", ":1:2",
                          "f@a.js:1:99999999999"}) {
    EXPECT_FALSE(ParseScriptStackLine(bad, frame)) << bad;
  }
}

}  // namespace
}  // namespace Velmora::Platform
