/*
 * Exercises the strict reading of JSON: ParseJson turns text into a Json::Value, and
 * JsonDeSerializer or ReadRulesFile then reads members out of it. A member that is absent or of
 * the wrong type does not throw; the target gets a default and one line goes to the logger. The
 * fixture therefore installs a recording logger before each test and puts the former one back
 * afterwards, so that values and log lines can be checked together. The recorded lines are shared
 * by the whole program, so tests that count lines per case clear them at the start of each round.
 */
#include "foundation/JsonDeSerializer.h"
#include "foundation/Log.h"
#include "foundation/RulesFile.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace Velmora {
namespace {

struct LogLine {
  int level;
  std::string text, function, extra;
};
// Kept at namespace level because RecordLine is a free function and has no object to write to;
// SetUp empties it, so no lines leak from one test into the next.
std::vector<LogLine> g_logLines;

int RecordLine(int level, const char* text, const char* function, const char* extra) {
  // The pointers are copied into strings here, so a recorded line stays readable after the logging
  // call has returned.
  g_logLines.push_back({level, text, function, extra});
  return 0;
}

class JsonReadingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_logLines.clear();
    SetLogger(&RecordLine);
  }
  void TearDown() override { SetLogger(m_previous); }

  // Uses EXPECT and not ASSERT because gtest's fatal checks need a function returning void. On bad
  // text the test is marked as failed but goes on with whatever value ParseJson left.
  static Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string error;
    EXPECT_TRUE(ParseJson(text, value, &error)) << text << ": " << error;
    return value;
  }

  // The member name is part of the expected text, so this also checks which read produced the
  // line.
  static void ExpectGetValueLine(const LogLine& line, const std::string& member) {
    EXPECT_EQ(line.level, 5);
    EXPECT_EQ(line.text, "\"" + member + "\" is not member of json message or of wrong type");
    EXPECT_EQ(line.function, "JsonDeSerializer::getValue");
    EXPECT_EQ(line.extra, "<>");
  }

  // Initialised while the fixture is constructed, which gtest does before SetUp, so it holds the
  // logger that was active before RecordLine.
  LogCallback m_previous = GetLogger();
};

const char* const kFullRules = R"({
  "setid": "S-17", "releaseDate": "2023-04-01", "version": "1.2.3",
  "releaseNotes": "https://notes", "type": "firmware",
  "components": [
    {"type": "usb", "pid": "A401", "maxDuration": 30, "headsetId": 0},
    {"type": "tuning", "pid": "A301", "maxDuration": 7, "headsetId": 2}
  ]
})";

TEST_F(JsonReadingTest, FullRulesFileIsReadWithoutLogLines) {
  const RulesFile rules = ReadRulesFile(Parse(kFullRules));
  EXPECT_EQ(rules.setid, "S-17");
  EXPECT_EQ(rules.releaseDate, "2023-04-01");
  EXPECT_EQ(rules.version, "1.2.3");
  EXPECT_EQ(rules.releaseNotes, "https://notes");
  EXPECT_EQ(rules.type, "firmware");
  // The text has no root "pid" or "duration". Both keep their defaults, and the empty log below
  // shows that their absence is not reported.
  EXPECT_EQ(rules.pid, "");
  EXPECT_EQ(rules.duration, 0);
  ASSERT_EQ(rules.components.size(), 2u);  // file order
  EXPECT_EQ(rules.components[0].type, "usb");
  EXPECT_EQ(rules.components[0].pid, "A401");
  EXPECT_EQ(rules.components[0].maxDuration, 30);
  EXPECT_EQ(rules.components[1].type, "tuning");
  EXPECT_EQ(rules.components[1].headsetId, 2);
  EXPECT_TRUE(g_logLines.empty());

  // Reading the same value again gives the same record.
  const RulesFile again = ReadRulesFile(Parse(kFullRules));
  EXPECT_EQ(again.version, rules.version);
  EXPECT_EQ(again.components.size(), rules.components.size());
}

TEST_F(JsonReadingTest, MissingReleaseNotesIsEmptyAndLoggedOnce) {
  // Only "releaseNotes" is left out. An empty components array counts as present, so the missing
  // text accounts for the single line.
  const RulesFile rules = ReadRulesFile(
      Parse(R"({"setid": "s", "releaseDate": "d", "version": "v", "type": "firmware", "components": []})"));
  EXPECT_EQ(rules.releaseNotes, "");
  EXPECT_EQ(rules.version, "v");
  EXPECT_EQ(rules.releaseDate, "d");
  EXPECT_EQ(rules.setid, "s");
  EXPECT_EQ(rules.type, "firmware");
  ASSERT_EQ(g_logLines.size(), 1u);
  ExpectGetValueLine(g_logLines[0], "releaseNotes");
}

TEST_F(JsonReadingTest, IntegerMembersAreStrict) {
  struct Case {
    const char* json;
    int expected;
    bool logged;
  };
  // The bounds of int are accepted and the next value on either side is refused: 2147483647 is
  // read, 2147483648 gives 0 and a log line and does not wrap to a negative number. A number
  // written with a point or exponent is refused even when it is whole, as with 7.0 and 7e0.
  const Case cases[] = {
      {"7", 7, false},
      {"-2147483648", std::numeric_limits<int>::min(), false},
      {"2147483647", 2147483647, false},
      {"2147483648", 0, true},
      {"-2147483649", 0, true},
      {"18446744073709551615", 0, true},
      {"\"7\"", 0, true},
      {"7.0", 0, true},
      {"7.5", 0, true},
      {"7e0", 0, true},
      {"true", 0, true},
      {"null", 0, true},
      {"[7]", 0, true},
      {"{}", 0, true},
  };
  for (const Case& c : cases) {
    g_logLines.clear();
    const JsonDeSerializer reader(Parse(std::string(R"({"maxDuration": )") + c.json + "}"));
    // Starting from 99 tells a written default from an untouched target: a refused read must leave
    // 0 here.
    int value = 99;
    reader.getValue("maxDuration", value);
    EXPECT_EQ(value, c.expected) << c.json;
    // Fatal, because the next line reads element 0, which must not be done on an empty vector.
    ASSERT_EQ(g_logLines.size(), c.logged ? 1u : 0u) << c.json;
    if (c.logged) ExpectGetValueLine(g_logLines[0], "maxDuration");
  }
}

TEST_F(JsonReadingTest, TextAndBooleanMembersAreStrict) {
  const JsonDeSerializer reader(
      Parse(R"({"text": "abc", "number": 5, "flag": true, "flagText": "true", "flagNumber": 1})"));
  std::string text = "old";
  reader.getValue("text", text);
  EXPECT_EQ(text, "abc");
  // The target still holds "abc" from the read before, so the empty text shows that a refused read
  // overwrites old content.
  reader.getValue("number", text);
  EXPECT_EQ(text, "");
  bool flag = false;
  reader.getValue("flag", flag);
  EXPECT_TRUE(flag);
  reader.getValue("flagText", flag);
  EXPECT_FALSE(flag);
  // Set to true again, since the previous read left false and the next check would pass even if
  // nothing were written.
  flag = true;
  reader.getValue("flagNumber", flag);
  EXPECT_FALSE(flag);
  reader.getValue("absent", flag);
  EXPECT_FALSE(flag);
  // The four refused reads are number, flagText, flagNumber and absent; the two good ones add no
  // line, so index 0 is the first refusal and index 3 the last.
  ASSERT_EQ(g_logLines.size(), 4u);
  ExpectGetValueLine(g_logLines[0], "number");
  ExpectGetValueLine(g_logLines[3], "absent");
}

TEST_F(JsonReadingTest, ComponentsThatAreNoArray) {
  struct Case {
    const char* components;
    bool logged;
  };
  // A null counts as an empty array and is not reported, whereas a missing member is reported just
  // like one of the wrong type.
  const Case cases[] = {
      {R"("components": {"type": "usb"})", true},
      {R"("components": "usb")", true},
      {R"("components": 3)", true},
      {R"("other": [])", true},  // missing
      {R"("components": [])", false},
      {R"("components": null)", false},
  };
  for (const Case& c : cases) {
    g_logLines.clear();
    // The five root texts are present, though empty, so they log nothing and a recorded line can
    // only come from "components".
    const RulesFile rules = ReadRulesFile(Parse(
        std::string(R"({"setid": "", "releaseDate": "", "version": "", "releaseNotes": "", "type": "", )") +
        c.components + "}"));
    EXPECT_TRUE(rules.components.empty()) << c.components;
    ASSERT_EQ(g_logLines.size(), c.logged ? 1u : 0u) << c.components;
    if (c.logged) {
      EXPECT_EQ(g_logLines[0].level, 5);
      EXPECT_EQ(g_logLines[0].text, "expected \"components\" to be json array (of  object type");
      EXPECT_EQ(g_logLines[0].function, "JsonDeSerializer::getArray");
      EXPECT_EQ(g_logLines[0].extra, "<>");
    }
  }
}

TEST_F(JsonReadingTest, GetArrayAppendsToWhatIsThere) {
  // One element is there beforehand, so the test can tell appending from replacing: 1 kept and 2
  // read make 3.
  std::vector<RulesComponent> components(1);
  components[0].type = "kept";
  // The temporary reader lives until the end of the full expression, so it is still there while
  // getArray runs.
  JsonDeSerializer(Parse(R"({"list": [{"type": "a"}, {"type": "b"}]})")).getArray("list", components);
  ASSERT_EQ(components.size(), 3u);
  EXPECT_EQ(components[0].type, "kept");
  EXPECT_EQ(components[1].type, "a");
  EXPECT_EQ(components[2].type, "b");
}

TEST_F(JsonReadingTest, ElementsThatAreNoObjectHaveNoMembers) {
  // An element that is no object is not skipped: it still yields a record, filled with defaults,
  // so four elements give four records.
  const RulesFile rules = ReadRulesFile(Parse(R"({"components": [5, "text", [1], null]})"));
  ASSERT_EQ(rules.components.size(), 4u);
  for (const RulesComponent& component : rules.components) {
    EXPECT_EQ(component.type, "");
    EXPECT_EQ(component.pid, "");
    EXPECT_EQ(component.maxDuration, 0);
    EXPECT_EQ(component.headsetId, 0);
  }
  // Five root texts, then four members per element, each logged once.
  ASSERT_EQ(g_logLines.size(), 5u + 4u * 4u);
  ExpectGetValueLine(g_logLines[5], "type");
  ExpectGetValueLine(g_logLines[8], "headsetId");
}

TEST_F(JsonReadingTest, RootThatIsNoObjectGivesTheDefaultRecord) {
  for (const char* text : {"[1, 2]", "42", "\"rules\"", "true", "null"}) {
    g_logLines.clear();
    const RulesFile rules = ReadRulesFile(Parse(text));
    EXPECT_EQ(rules.version, "") << text;
    EXPECT_EQ(rules.type, "") << text;
    EXPECT_TRUE(rules.components.empty()) << text;
    EXPECT_EQ(g_logLines.size(), 6u) << text;  // five texts and the components
  }
}

TEST_F(JsonReadingTest, BrokenTextFailsToParseWithoutThrowing) {
  // The brackets balance, so this text is refused for its nesting depth and not for its syntax.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::vector<std::string> broken{"",         "{",        "{\"a\": 1} trailing", "[1,]",
                                        "{\"a\": }", "{'a': 1}", "{\"a\": 1}}",         "[NaN]",
                                        "[1,,2]",   "\xff\xfe{}", "{\"a\":\"\\u12\"}", deep};
  for (const std::string& text : broken) {
    // Starts as the number 7, so the null seen below proves that a failed parse resets the value.
    Json::Value value(7);
    std::string error;
    EXPECT_FALSE(ParseJson(text, value, &error)) << text.substr(0, 20);
    EXPECT_TRUE(value.isNull()) << text.substr(0, 20);
    EXPECT_FALSE(error.empty()) << text.substr(0, 20);
    // The null left by a failed parse can be handed straight to ReadRulesFile, which then gives
    // the default record.
    const RulesFile rules = ReadRulesFile(value);
    EXPECT_EQ(rules.version, "");
    EXPECT_TRUE(rules.components.empty());
  }
  Json::Value value;
  EXPECT_FALSE(ParseJson("{", value));  // the error text is optional
}

}  // namespace
}  // namespace Velmora
