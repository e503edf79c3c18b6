// DeskConsole's own texts, taken from the pages' text map.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "browser/LocalizedStrings.h"
#include "foundation/JsonDeSerializer.h"

namespace {

using std::chrono::milliseconds;

// Checks how a text table answers lookups before and after its texts are posted as JSON. Map turns
// a literal into the value handed to Set, while Get takes a key and the longest time to wait. An
// unfilled table answers with its built-in text once the wait runs out; a filled one gives an
// empty text for a key the post lacked or gave a number.
Json::Value Map(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(Velmora::ParseJson(text, value));
  return value;
}

TEST(LocalizedStringsTest, LookupWaitsForTheFirstPost) {
  LocalizedStringTable table;
  auto lookup = std::async(std::launch::async, [&] { return table.Get("menuQuitApp", milliseconds(60000)); });
  // Still blocked after 20 ms, so the lookup is waiting for Set and has not fallen back to a
  // built-in text.
  EXPECT_EQ(lookup.wait_for(milliseconds(20)), std::future_status::timeout);
  table.Set(Map(R"({"menuQuitApp":"Quit"})"));
  EXPECT_EQ(lookup.get(), u"Quit");
}

TEST(LocalizedStringsTest, PostReplacesEveryText) {
  LocalizedStringTable table;
  table.Set(Map(R"({"menuQuitApp":"Quit","unknownKey":"x","menuAbout":5})"));
  EXPECT_EQ(table.Get("menuQuitApp", milliseconds(0)), u"Quit");
  EXPECT_EQ(table.Get("menuAbout", milliseconds(0)), u"");
  EXPECT_EQ(table.Get("menuMute", milliseconds(0)), u"");
  EXPECT_EQ(table.Get("unknownKey", milliseconds(0)), u"");
  table.Set(Map(R"({"menuMute":"\u043e\u0442\u043a\u043b. \u9759\u97f3","unknownKey":"now"})"));
  EXPECT_EQ(table.Get("menuMute", milliseconds(0)), u"\u043e\u0442\u043a\u043b. \u9759\u97f3");
  // The second post has no menuQuitApp, so "Quit" from the first must be gone: posts replace, they
  // do not merge.
  EXPECT_EQ(table.Get("menuQuitApp", milliseconds(0)), u"");
  // A key asked for once is kept and filled by later posts.
  EXPECT_EQ(table.Get("unknownKey", milliseconds(0)), u"now");
}

TEST(LocalizedStringsTest, WithoutAPostTheBuiltInTextsAnswer) {
  LocalizedStringTable table;
  EXPECT_EQ(LocalizedStringTable::Keys().size(), 47u);
  EXPECT_EQ(table.Get("dialogSaveLogFile", milliseconds(1)), u"Save log file");
  EXPECT_EQ(table.Get("dialogSelectPlayGreetingFile", milliseconds(0)), u"Select greeting file");
  for (const auto& key : LocalizedStringTable::Keys()) {
    EXPECT_FALSE(table.Get(key, milliseconds(0)).empty()) << key;
  }
  table.Set(Json::Value(Json::arrayValue));  // not an object: nothing changes
  EXPECT_FALSE(table.IsFilled());
}

TEST(LocalizedStringsTest, ProcessTableWaitIsBounded) {
  // The built-in text is only sure to answer while nothing in this process has filled the shared
  // table.
  if (LocalizedStrings().IsFilled()) GTEST_SKIP() << "the process-wide table was filled";
  SetLocalizedStringsWait(milliseconds(1));
  EXPECT_EQ(GetLocalizedString("menuQuit"), u"Quit");
  // The wait is process-wide too, so the default is put back for later tests.
  SetLocalizedStringsWait(kLocalizedStringsWait);
}

}  // namespace
