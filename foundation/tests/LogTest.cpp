/*
 * Checks the logging functions by replacing the process-wide sink with one that records its calls.
 * The forwarders add their level, hand text, function and extra to the sink and return its result;
 * the scope macro and the stream form end in the same sink. The fixture saves the former sink,
 * installs the recorder and restores the former one, so tests outside the fixture still see the
 * default. The helpers for function names and thread names are tested without a sink.
 */
#include "foundation/Log.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace Velmora {
namespace {

struct Line {
  int level;
  std::string text, function, extra;
};
std::vector<Line> g_lines;

int Record(int level, const char* text, const char* function, const char* extra) {
  g_lines.push_back({level, text, function, extra});
  // Differs from the 0 of the default sink, so a returned 7 proves that a forwarder passes on the
  // result of this function.
  return 7;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    SetLogger(&Record);
  }
  void TearDown() override { SetLogger(m_previous); }
  LogCallback m_previous = GetLogger();
};

struct Sample {
  void Work() { VLM_TRACE_SCOPE(); }
  void Fail() {
    VLM_TRACE_SCOPE();
    throw std::runtime_error("boom");
  }
};

// A plain TEST, so Record is not installed; when fixture tests ran earlier, their TearDown has
// already put the default sink back.
TEST(LogBeforeSetLogger, LinesGoNowhere) {
  // A fresh module's sink ignores everything and reports success.
  EXPECT_EQ(LogInfo("nobody listens", "f", kLogExtra), 0);
}

TEST_F(LogTest, ANullSinkSendsLinesNowhere) {
  // Null selects the ignoring sink and is not stored as such, which is why GetLogger still returns
  // something that can be called.
  SetLogger(nullptr);
  EXPECT_NE(GetLogger(), nullptr);
  EXPECT_EQ(LogError("nobody listens", "f", kLogExtra), 0);
}

TEST_F(LogTest, ForwardersUseTheirLevelsAndReturnTheSinkResult) {
  EXPECT_EQ(LogTrace("t", "F", "<>"), 7);
  LogDebug("d", "F", "<>");
  LogInfo("i", "F", "<>");
  LogWarning("w", "F", "<>");
  LogError("e", "F", "<>");
  ASSERT_EQ(g_lines.size(), 5u);
  // Levels fall as severity rises, from 6 for trace down to 2 for error.
  const std::vector<std::pair<int, std::string>> expected{{6, "t"}, {5, "d"}, {4, "i"}, {3, "w"}, {2, "e"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g_lines[i].level, expected[i].first);
    EXPECT_EQ(g_lines[i].text, expected[i].second);
  }
}

TEST_F(LogTest, TraceScopeLogsEntryAndExit) {
  Sample().Work();
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].level, 6);
  EXPECT_EQ(g_lines[0].text, "entry");
  // GCC writes an unnamed namespace as {anonymous} in its function names, and that spelling is
  // kept in the log.
  EXPECT_EQ(g_lines[0].function, "Velmora::{anonymous}::Sample::Work");
  EXPECT_EQ(g_lines[0].extra, "<>");
  EXPECT_EQ(g_lines[1].level, 5);
  // The normal exit text ends in a space, and it is logged at 5 although the entry uses 6.
  EXPECT_EQ(g_lines[1].text, "exit ");
}

TEST_F(LogTest, TraceScopeLeftByExceptionSaysSoAndRethrows) {
  EXPECT_THROW(Sample().Fail(), std::runtime_error);
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[1].text, "exit on exception");
  EXPECT_EQ(g_lines[1].level, 5);
}

TEST_F(LogTest, StreamFormPassesTheAccumulatedText) {
  std::ostringstream stream;
  stream << "WTSEnumerateProcess failed, error code: " << 5;
  LogStreamError(stream, "F", "<>");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].level, 2);
  EXPECT_EQ(g_lines[0].text, "WTSEnumerateProcess failed, error code: 5");
}

TEST_F(LogTest, StreamFormRejectsOtherStreams) {
  std::stringstream notAnOstringstream;
  // std::stringstream is no subclass of std::ostringstream, only a relative through std::ostream,
  // so the cast inside fails and throws std::bad_cast.
  EXPECT_THROW(LogStreamDebug(notAnOstringstream, "F", "<>"), std::bad_cast);
}

TEST(QualifiedFunctionName, StripsReturnTypeAndParameters) {
  // The space within "map<int, int>" must not be taken for the end of the return type, and the
  // parameter list is cut together with the "[with T = int]" that GCC appends, while the <T> of
  // the class stays.
  const std::vector<std::pair<const char*, const char*>> cases{
      {"void Velmora::Timer::Stop()", "Velmora::Timer::Stop"},
      {"int JsonDeSerializer::getValue(const char*, int&)", "JsonDeSerializer::getValue"},
      {"static std::map<int, int> A::b(std::vector<int>)", "A::b"},
      {"void Velmora::BlockingQueue<T>::Enqueue(const T&) [with T = int]", "Velmora::BlockingQueue<T>::Enqueue"},
  };
  for (const auto& [pretty, expected] : cases) EXPECT_STREQ(QualifiedFunctionName(pretty), expected) << pretty;
}

TEST(SetThreadName, NamesTheCallingThread) {
  SetThreadName(0xFFFFFFFFu, "Timer_Test_Thread_Name_Long");
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  // Linux allows 16 bytes for a thread name with its terminator, so the first 15 characters
  // remain.
  EXPECT_STREQ(name, "Timer_Test_Thre");
}

}  // namespace
}  // namespace Velmora
