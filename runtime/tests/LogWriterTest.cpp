/*
 * Checks LogWriter and the process-wide runtime log on top of it, mostly by reading back the files
 * they leave on disk. A test usually builds options over a scratch folder, writes records, then
 * loads Trillo.log and its numbered backups as lines and compares text, sizes or file names. The
 * last two tests go through the proxy function with the start and stop calls instead of holding a
 * writer. Order matters wherever a file is read: threads are joined, or the runtime log stopped,
 * before its content is judged.
 */
#include "LogWriter.h"
#include "ScratchFolders.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace TrilloSim {
namespace {

namespace fs = std::filesystem;

class LogWriterTest : public ::testing::Test {
 protected:
  // The level defaults to trace so that a test which is not about filtering loses no line to the
  // threshold.
  LogWriter::Options Options(std::uint64_t maxBytes, int backups, int level = Velmora::kLogTrace) const {
    LogWriter::Options options;
    options.folder = m_folder;
    options.maxBytes = maxBytes;
    options.maxBackups = backups;
    options.level = level;
    return options;
  }

  static std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Returns an empty list when the folder does not exist, because directory_iterator would throw.
  // Directory order is unspecified, so the names are sorted before a test compares them with a
  // fixed list.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    if (!fs::exists(m_folder)) return names;
    for (const auto& entry : fs::directory_iterator(m_folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members are initialised in declaration order: m_root reads m_scratch and m_folder reads
  // m_root, so these three must stay in this order.
  Testing::ScratchFolders m_scratch;
  const std::string m_root = m_scratch.root;
  const std::string m_folder = m_root + "/Velmora/logs";
};

// date, time with milliseconds, thread id, level, function, extra, text
const std::regex kLinePattern(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[ *\d+\] (FATAL|ERROR|WARN |INFO |DEBUG|TRACE) (\S+) <> (.*)$)");

// Three checks work together: the pattern and the filler catch torn lines, the set catches
// duplicates, and its final size catches losses.
TEST_F(LogWriterTest, LinesFromManyThreadsAreNeverTornNorLost) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // A line here takes at least 106 bytes with its newline, so 3200 lines need over 339,000 bytes.
  // That is more than five files of 65,536 bytes, which forces rotation, yet far below 50 backups,
  // so no line may disappear by being rotated out.
  LogWriter writer(Options(64 * 1024, 50));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      // Each thread repeats its own letter, 'a' for thread 0 up to 'h' for thread 7, so bytes
      // mixed in from another thread's line show up.
      const std::string filler(40, static_cast<char>('a' + t));
      for (int n = 0; n < kLines; ++n) {
        const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(n) + " " + filler;
        EXPECT_EQ(writer.Write(Velmora::kLogInfo, text.c_str(), "Worker::Run", "<>"), 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::pair<int, int>> seen;
  for (const auto& name : Files()) {
    for (const auto& line : ReadLines(m_folder + "/" + name)) {
      std::smatch match;
      ASSERT_TRUE(std::regex_match(line, match, kLinePattern)) << name << ": " << line;
      int t = -1;
      int n = -1;
      char filler[64] = {};
      // Group 3 of the pattern is the text after "<>". The width 63 leaves room for the terminator
      // in the 64-byte buffer, and a result of 3 means that both numbers and the filler were
      // found.
      ASSERT_EQ(std::sscanf(match[3].str().c_str(), "thread %d line %d %63s", &t, &n, filler), 3) << line;
      EXPECT_EQ(std::string(filler), std::string(40, static_cast<char>('a' + t))) << line;
      EXPECT_TRUE(seen.insert({t, n}).second) << "duplicate " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_GT(Files().size(), 1u) << "the test should have made the writer rotate";
}

TEST_F(LogWriterTest, RotationKeepsABoundedSetOfFilesUnderTheCollectedNames) {
  const std::uint64_t limit = 400;
  LogWriter writer(Options(limit, 3));
  // A line takes at least 47 bytes, so at most 8 fit into 400 and 60 entries need at least 8
  // files. Only four may remain, so the test also proves that the oldest ones are deleted.
  for (int n = 0; n < 60; ++n) {
    const std::string text = "entry " + std::to_string(n);
    writer.Write(Velmora::kLogInfo, text.c_str(), "F", "<>");
  }
  const std::vector<std::string> expected{"Trillo.log", "Trillo.log.1", "Trillo.log.2", "Trillo.log.3"};
  EXPECT_EQ(Files(), expected);

  // The full log collection takes every rotated file by these patterns; the short one takes
  // Trillo.log by name.
  const std::regex collected("Trillo*.log.*");
  // The pattern is applied as a regular expression, not as a shell wildcard: "o*" repeats the
  // letter and "." stands for one character. "Trillo.log.1" matches, with the last ".*" taking
  // ".1".
  for (const auto& name : expected) {
    if (name != "Trillo.log") {
      EXPECT_TRUE(std::regex_match(name, collected)) << name;
    }
    EXPECT_LE(fs::file_size(m_folder + "/" + name), limit) << name;
  }

  // Newest entries in Trillo.log, older ones in ascending backup numbers.
  const auto lastNumber = [&](const std::string& name) {
    // Takes the number after the last space of the last line, so "entry 59" gives 59. EXPECT does
    // not stop the lambda, hence the separate return of -1 before back() would be called on an
    // empty vector.
    const auto lines = ReadLines(m_folder + "/" + name);
    EXPECT_FALSE(lines.empty()) << name;
    if (lines.empty()) return -1;
    return std::stoi(lines.back().substr(lines.back().rfind(' ') + 1));
  };
  EXPECT_EQ(lastNumber("Trillo.log"), 59);
  EXPECT_GT(lastNumber("Trillo.log"), lastNumber("Trillo.log.1"));
  EXPECT_GT(lastNumber("Trillo.log.1"), lastNumber("Trillo.log.2"));
  EXPECT_GT(lastNumber("Trillo.log.2"), lastNumber("Trillo.log.3"));
}

TEST_F(LogWriterTest, AnExistingFileIsAppendedToAndItsSizeCounts) {
  {
    // The inner scope destroys the first writer before the size is read and a second writer opens
    // the same file.
    LogWriter writer(Options(1 << 20, 2));
    writer.Write(Velmora::kLogInfo, "first run", "F", "<>");
  }
  const auto firstSize = fs::file_size(m_folder + "/Trillo.log");
  // Room for less than one more line: the next line must go to a fresh file.
  LogWriter writer(Options(firstSize + 20, 2));
  // With a one-digit thread id the first line has 49 bytes and the limit becomes 69. This line has
  // 50: it would fit if the writer started counting at zero, but 49 + 50 exceeds 69, so rotation
  // happens only if the existing size is counted.
  writer.Write(Velmora::kLogInfo, "second run", "F", "<>");
  const auto current = ReadLines(m_folder + "/Trillo.log");
  const auto previous = ReadLines(m_folder + "/Trillo.log.1");
  ASSERT_EQ(current.size(), 1u);
  ASSERT_EQ(previous.size(), 1u);
  EXPECT_NE(current[0].find("second run"), std::string::npos);
  EXPECT_NE(previous[0].find("first run"), std::string::npos);
}

// The disk fills up in the middle of a line (a file size limit stands in for it): the line's start
// is taken back, so no later record is glued to it, and the lines that could not be written leave a
// counted mark before the next one that can.
TEST_F(LogWriterTest, AFullDiskWritesWholeLinesOrNoneAndMarksTheGap) {
  LogWriter writer(Options(1 << 20, 2));
  ASSERT_EQ(writer.Write(Velmora::kLogInfo, "before", "F", "<>"), 0);
  const auto size = fs::file_size(m_folder + "/Trillo.log");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Ignoring it turns a write past the limit into an ordinary
  // error or a short write, which is what the writer has to handle.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit full = saved;
  // Thirty bytes are less than the part of a record before its text, so both the 200-character
  // record and "lost too" fail to fit. Only the soft limit is lowered, which lets the process
  // raise it again without privileges.
  full.rlim_cur = static_cast<rlim_t>(size + 30);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  // Results are kept in variables and judged only after the limit and the signal handler are
  // restored, because both apply to the whole process, including the test's own output to files.
  const int cut = writer.Write(Velmora::kLogInfo, std::string(200, 'c').c_str(), "F", "<>");
  const int none = writer.Write(Velmora::kLogInfo, "lost too", "F", "<>");
  const auto sizeWhileFull = fs::file_size(m_folder + "/Trillo.log");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(none, 1);
  EXPECT_EQ(sizeWhileFull, size) << "the cut line was taken back";

  ASSERT_EQ(writer.Write(Velmora::kLogInfo, "after", "F", "<>"), 0);
  const auto lines = ReadLines(m_folder + "/Trillo.log");
  // Three lines are "before", the mark and "after". The mark counts 2 for the cut record and the
  // one after it, and it must have the form of a normal record to pass the pattern below.
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLinePattern)) << line;
  EXPECT_NE(lines[0].find("> before"), std::string::npos);
  EXPECT_NE(lines[1].find("WARN  TrilloSim::LogWriter::Write <> 2 log lines are missing here"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("> after"), std::string::npos);
}

TEST_F(LogWriterTest, LevelFilterDropsLinesAboveTheThreshold) {
  struct Case {
    int threshold;
    int level;
    bool written;
  };
  const std::vector<Case> cases{
      {Velmora::kLogInfo, Velmora::kLogError, true},  {Velmora::kLogInfo, Velmora::kLogInfo, true},
      {Velmora::kLogInfo, Velmora::kLogDebug, false}, {Velmora::kLogInfo, Velmora::kLogTrace, false},
      {Velmora::kLogTrace, Velmora::kLogTrace, true}, {Velmora::kLogWarning, Velmora::kLogInfo, false},
  };
  LogWriter writer(Options(1 << 20, 1));
  int index = 0;
  for (const auto& c : cases) {
    // One writer serves all cases, so a new threshold has to take effect from the very next write.
    writer.SetLevel(c.threshold);
    EXPECT_EQ(writer.Level(), c.threshold);
    const std::string text = "case-" + std::to_string(index++);
    // A filtered line returns 0, the same as a written one; 1 is kept for lines that were lost.
    EXPECT_EQ(writer.Write(c.level, text.c_str(), "F", "<>"), 0);
  }
  const auto lines = ReadLines(m_folder + "/Trillo.log");
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The newline in the search text ends the number, so "case-1" could not be found inside
    // "case-10" if the table grew.
    const bool found = all.find("case-" + std::to_string(i) + "\n") != std::string::npos;
    EXPECT_EQ(found, cases[i].written) << "case " << i;
  }
}

TEST_F(LogWriterTest, EveryRecordStaysOnOneLine) {
  LogWriter writer(Options(1 << 20, 1));
  // The space after \x01 is needed: a hex escape takes as many hex digits as follow, so "\x01bell"
  // would swallow the "be".
  writer.Write(Velmora::kLogWarning, "two\nlines\r and a \x01 bell", "F", "<>");
  // A null text, function or extra must not crash the writer; each is written as "(null)".
  writer.Write(Velmora::kLogError, nullptr, nullptr, nullptr);
  const auto lines = ReadLines(m_folder + "/Trillo.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN  F <> two\\nlines\\r and a \\x01 bell"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("ERROR (null) (null) (null)"), std::string::npos) << lines[1];
}

TEST_F(LogWriterTest, AnUnusableFolderDropsLinesWithoutFailingTheCaller) {
  // A file where the log folder should be.
  std::ofstream(m_root + "/blocker") << "x";
  // The parent of the log folder is a regular file, so creating the folder fails whatever rights
  // the test runs with, which removing permissions would not ensure for root.
  LogWriter::Options options = Options(1 << 20, 1);
  options.folder = m_root + "/blocker/logs";
  LogWriter writer(options);
  EXPECT_EQ(writer.Write(Velmora::kLogError, "lost", "F", "<>"), 1);
  EXPECT_EQ(writer.Write(Velmora::kLogError, "lost again", "F", "<>"), 1);
}

TEST(LogLevelForPreference, MapsTheLogLevelChoices) {
  const std::vector<std::pair<std::string, int>> cases{
      {"low", Velmora::kLogInfo}, {"medium", Velmora::kLogDebug}, {"high", Velmora::kLogTrace},
      {"unknown", Velmora::kLogInfo}, {"", Velmora::kLogInfo}};
  for (const auto& [text, level] : cases) EXPECT_EQ(LogLevelForPreference(text), level) << text;
  // A larger level number lets more through, so "verbose" may map to trace or anything above it.
  EXPECT_GE(LogLevelForPreference("verbose"), Velmora::kLogTrace);
}

TEST_F(LogWriterTest, RuntimeProxyWorksBeforeStartAfterStopAndAfterARestart) {
  LogCallback proxy = RuntimeLogProxy();
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy(Velmora::kLogError, "before start", "F", "<>"), 0);

  ASSERT_TRUE(StartRuntimeLog(Options(1 << 20, 1, Velmora::kLogInfo)));
  // The proxy stays the same function across starts, so code that received the pointer once can
  // keep it. While no log runs, it drops the line and still returns 0.
  EXPECT_EQ(RuntimeLogProxy(), proxy);
  proxy(Velmora::kLogInfo, "while running", "F", "<>");
  proxy(Velmora::kLogDebug, "filtered", "F", "<>");
  SetRuntimeLogLevel(Velmora::kLogDebug);
  proxy(Velmora::kLogDebug, "after level change", "F", "<>");
  StopRuntimeLog();
  EXPECT_EQ(proxy(Velmora::kLogError, "after stop", "F", "<>"), 0);

  // The second start uses the same folder and appends, which is why lines from both runs are
  // looked for in one file below.
  ASSERT_TRUE(StartRuntimeLog(Options(1 << 20, 1, Velmora::kLogInfo)));
  proxy(Velmora::kLogInfo, "second start", "F", "<>");
  StopRuntimeLog();

  std::string all;
  for (const auto& line : ReadLines(m_folder + "/Trillo.log")) all += line + "\n";
  EXPECT_EQ(all.find("before start"), std::string::npos);
  EXPECT_NE(all.find("while running"), std::string::npos);
  EXPECT_EQ(all.find("filtered"), std::string::npos);
  EXPECT_NE(all.find("after level change"), std::string::npos);
  EXPECT_EQ(all.find("after stop"), std::string::npos);
  EXPECT_NE(all.find("second start"), std::string::npos);
}

TEST_F(LogWriterTest, RuntimeLogDefaultsToTheUserLogFolder) {
  // This overload takes only a level. The file is expected under "local" in the scratch root, not
  // in m_folder, which the other tests pass explicitly.
  ASSERT_TRUE(StartRuntimeLog(Velmora::kLogInfo));
  RuntimeLogProxy()(Velmora::kLogInfo, "into the default file", "F", "<>");
  StopRuntimeLog();
  const auto lines = ReadLines(m_root + "/local/Velmora/logs/Trillo.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("into the default file"), std::string::npos);
}

}  // namespace
}  // namespace TrilloSim
