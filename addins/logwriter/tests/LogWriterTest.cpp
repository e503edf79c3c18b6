/*
 * Drives the log writer through its C functions against real configuration files and judges it by
 * the text that lands in a scratch folder. The writer keeps one state for the whole process, so
 * the fixture resets it before and after each test. A test then calls Init, logs, and reads the
 * component or module files back. File contents are read straight after a logging call, so the
 * checks also rely on lines reaching the disk without a separate flush.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ScratchFolder.h"
#include "foundation/Log.h"
#include "logwriter/LogWriter.h"

// log4cxx 1.0 (Debian 12) frees its rolling file appender's private part through the base type;
// the sanitizer would stop every test that lets an appender go at that fault of the library.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() { return "new_delete_type_mismatch=0"; }

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kFixtures = VLM_LOG_WRITER_FIXTURES;

// A file that can't be opened reads as an empty string, so the tests can look for text in a log
// that was never created.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// The line break that ends the file adds no empty last element, so the size equals the number of
// lines logged; a missing file gives none.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream content(ReadFile(path));
  for (std::string line; std::getline(content, line);) lines.push_back(line);
  return lines;
}

// Accepts only a lower-case random UUID: the third group must start with 4 and the fourth with 8,
// 9, a or b. Any other line gives an empty string.
std::string RefId(const std::string& line) {
  static const std::regex pattern("RefId:\\[([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\\] ");
  std::smatch match;
  return std::regex_search(line, match, pattern) ? match[1].str() : std::string();
}

class LogWriterTest : public ::testing::Test {
 protected:
  // Only names the log folder; creating it is left to the writer, which some tests check.
  void SetUp() override {
    Velmora::LogWriter::Testing::Reset();
    logs = scratch / "logs";
  }
  void TearDown() override { Velmora::LogWriter::Testing::Reset(); }

  // Reads `logs` at the time of the call, so a test that wants another folder must assign it
  // first. The tests expect 0 for success and -1 for a refusal.
  int Init(const std::string& configuration = kFixtures + "/writer.log4cxx", bool flag = true) {
    return LogWriter_init(configuration.c_str(), logs.c_str(), "Trillo_Test", nullptr, flag);
  }
  std::string Component() const { return logs + "/Trillo_Test.log"; }

  Velmora::Testing::ScratchFolder scratch;
  std::string logs;
};

TEST_F(LogWriterTest, LinesCarryAFreshReferenceIdTheFunctionAndTheMessage) {
  ASSERT_EQ(Init(), 0);
  EXPECT_TRUE(LogWriter_active());
  LogWriter_info("first", "Service::Run", "<>");
  LogWriter_info("second", "", "<>");
  const auto lines = Lines(Component());
  ASSERT_EQ(lines.size(), 2u);
  // The regex has to match the whole line. 36 is the length of a UUID: 32 hex digits and 4
  // hyphens.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("INFO com\\.velmora\\.utility\\.logwriter RefId:\\[.{36}\\] Service::Run - first"));
  // An empty function name leaves two blanks before the dash.
  EXPECT_THAT(lines[1], HasSubstr("]  - second"));
  // Without this check, a first line with no valid id would still differ from the second and pass
  // the comparison below.
  ASSERT_FALSE(RefId(lines[0]).empty());
  EXPECT_NE(RefId(lines[0]), RefId(lines[1]));
  // The XML twin gets the same lines.
  EXPECT_THAT(ReadFile(logs + "/Trillo_Test.xml"), HasSubstr("Service::Run - first"));
}

TEST_F(LogWriterTest, EachLevelFunctionWritesAtItsLevel) {
  ASSERT_EQ(Init(), 0);
  LogWriter_trace("t", "f", "<>");
  LogWriter_debug("d", "f", "<>");
  LogWriter_info("i", "f", "<>");
  LogWriter_error("e", "f", "<>");
  const auto lines = Lines(Component());
  ASSERT_EQ(lines.size(), 4u);
  // The blank is part of each comparison, so it also shows that the level name ends there.
  EXPECT_EQ(lines[0].substr(0, 6), "TRACE ");
  EXPECT_EQ(lines[1].substr(0, 6), "DEBUG ");
  EXPECT_EQ(lines[2].substr(0, 5), "INFO ");
  EXPECT_EQ(lines[3].substr(0, 6), "ERROR ");
}

TEST_F(LogWriterTest, AModuleKeySelectsTheModuleLoggerBesideTheComponentLogger) {
  ASSERT_EQ(Init(), 0);
  struct Case {
    const char* module;
    const char* moduleFile;  // nullptr: no module file gets the line
  };
  const Case cases[] = {
      {"<>", nullptr},
      {"DFUManager", "DFUManager.log"},
      {"VLMCirrex", "VLMCirrex.log"},
      {"DeviceManager", "DeviceManager.log"},
      {"SessionManager", "SessionManager.log"},
      {"dfumanager", nullptr},  // keys are case-sensitive
      {"Elsewhere", nullptr},
  };
  // Each case logs a message of its own, then looks for it in all four module files, so a line
  // that strays into a wrong module file fails as well as one that is lacking.
  for (const auto& c : cases) {
    const std::string message = std::string("to ") + c.module;
    LogWriter_info(message.c_str(), "f", c.module);
    EXPECT_THAT(ReadFile(Component()), HasSubstr(message)) << c.module;
    for (const char* file : {"DFUManager.log", "VLMCirrex.log", "DeviceManager.log", "SessionManager.log"}) {
      const bool expected = c.moduleFile != nullptr && std::string(file) == c.moduleFile;
      EXPECT_EQ(ReadFile(logs + "/" + file).find(message + "\n") != std::string::npos, expected) << c.module << " in " << file;
    }
  }
  // The module line and the component line of one call share their reference id.
  const auto component = Lines(Component());
  // Each case adds one component line in table order, so the DFUManager case, second in the table,
  // is component[1]. It is also the only case that may write to this file.
  const auto dfu = Lines(logs + "/DFUManager.log");
  ASSERT_EQ(dfu.size(), 1u);
  EXPECT_EQ(RefId(dfu[0]), RefId(component[1]));
}

TEST_F(LogWriterTest, AttemptLogForModuleAnswersByKeyAndLevel) {
  ASSERT_EQ(Init(), 0);
  struct Case {
    const char* module;
    int level;
    bool result;
    const char* written;  // the level name written to DFUManager.log, nullptr for none
  };
  // The result and the writing are separate: levels 0 and 7 are accepted for a known module yet
  // write nothing, while level 8 is refused.
  const Case cases[] = {
      {"DFUManager", 0, true, nullptr}, {"DFUManager", 1, true, "FATAL"}, {"DFUManager", 3, true, "WARN"},
      {"DFUManager", 7, true, nullptr}, {"DFUManager", 8, false, nullptr}, {"<>", 2, false, nullptr},
      {"Unknown", 2, false, nullptr},
  };
  // Running total over the cases: 0 after level 0, 1 after level 1, 2 after level 3, and still 2
  // at the end.
  int expectedLines = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(LogWriter_AttemptLogForModule("m", "RefId:[x] f", c.module, c.level), c.result) << c.module << c.level;
    const auto lines = Lines(logs + "/DFUManager.log");
    if (c.written != nullptr) ++expectedLines;
    ASSERT_EQ(static_cast<int>(lines.size()), expectedLines) << c.module << c.level;
    if (c.written != nullptr) {
      // The function text appears just as it was passed, with no reference id added by the writer.
      EXPECT_EQ(lines.back(), std::string(c.written) + " RefId:[x] f - m");
    }
  }
}

TEST_F(LogWriterTest, OnlyTheFirstSuccessfulInitCounts) {
  ASSERT_EQ(Init(), 0);
  const std::string otherFolder = scratch / "other";
  EXPECT_EQ(LogWriter_init((kFixtures + "/writer.log4cxx").c_str(), otherFolder.c_str(), "Other", nullptr, true), -1);
  LogWriter_info("after", "f", "<>");
  EXPECT_THAT(ReadFile(Component()), HasSubstr("after"));
  // The refused call must not even create its folder.
  EXPECT_FALSE(fs::exists(otherFolder));
}

TEST_F(LogWriterTest, AnUnusableConfigurationLeavesTheWriterInactive) {
  struct Case {
    std::string configuration;
    bool flag;
  };
  const Case cases[] = {
      {kFixtures + "/writer.log4cxx", false},  // what the add-ins pass
      {kFixtures + "/missing.log4cxx", true},
      {kFixtures, true},  // a folder, not a file
  };
  // No reset happens between the cases, so the successful Init at the end also shows that failed
  // attempts leave nothing behind that blocks a later one.
  for (const auto& c : cases) {
    EXPECT_EQ(Init(c.configuration, c.flag), -1) << c.configuration;
    EXPECT_FALSE(LogWriter_active());
    LogWriter_error("dropped", "f", "DFUManager");
    EXPECT_FALSE(LogWriter_AttemptLogForModule("dropped", "f", "DFUManager", 2));
    EXPECT_FALSE(fs::exists(Component()));
  }
  // A later call with a usable configuration still succeeds.
  EXPECT_EQ(Init(), 0);
}

TEST_F(LogWriterTest, TheLogFolderIsCreatedWithItsParents) {
  logs = scratch / "a/b/c";
  ASSERT_EQ(Init(), 0);
  LogWriter_info("deep", "f", "<>");
  EXPECT_THAT(ReadFile(Component()), HasSubstr("deep"));
}

TEST_F(LogWriterTest, AModuleLoggerTheConfigurationLacksIsReportedAndTheOthersWork) {
  // A missing module logger doesn't fail the init; its key is afterwards answered with false, like
  // an unknown one.
  ASSERT_EQ(Init(kFixtures + "/without-dfu.log4cxx"), 0);
  EXPECT_THAT(ReadFile(Component()), HasSubstr("LogWriter_init - DfuManagerLogger not initialized."));
  EXPECT_FALSE(LogWriter_AttemptLogForModule("m", "f", "DFUManager", 2));
  EXPECT_TRUE(LogWriter_AttemptLogForModule("m", "f", "DeviceManager", 2));
}

TEST_F(LogWriterTest, TraceScopesWriteThroughTheWriter) {
  ASSERT_EQ(Init(), 0);
  // The logger callback is shared by the whole process, so the previous one is kept and put back.
  const LogCallback previous = Velmora::GetLogger();
  Velmora::SetLogger(&LogWriter_LogCallback);
  { Velmora::FunctionTracer scope("Job::Pass"); }
  try {
    // This scope is destroyed while the exception unwinds the stack, which gives its exit line a
    // different ending.
    Velmora::FunctionTracer scope("Job::Fail");
    throw std::runtime_error("fails");
  } catch (const std::runtime_error&) {
  }
  // Put back before the checks, because a failed ASSERT leaves the test at once.
  Velmora::SetLogger(previous);
  const auto lines = Lines(Component());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("TRACE .* Job::Pass - entry"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("DEBUG .* Job::Pass - exit "));
  EXPECT_THAT(lines[3], ::testing::MatchesRegex("DEBUG .* Job::Fail - exit on exception"));
}

TEST_F(LogWriterTest, FilesRollOverBesideEachOtherInTheLogFolder) {
  const std::string here = fs::current_path();
  // Working from the scratch folder makes a file created under a relative path show up in the
  // directory check at the end.
  fs::current_path(scratch.Path());
  ASSERT_EQ(Init(), 0);
  const std::string line(200, 'x');
  // Each line takes nearly 300 bytes with its prefix, so 100 of them fill a file of about 4096
  // bytes more than three times, enough to produce a third backup if one were kept.
  for (int i = 0; i < 100; ++i) LogWriter_info(line.c_str(), "f", "<>");
  fs::current_path(here);
  EXPECT_TRUE(fs::exists(Component() + ".1"));
  EXPECT_TRUE(fs::exists(Component() + ".2"));
  EXPECT_FALSE(fs::exists(Component() + ".3"));  // two backups kept
  // The extra 512 bytes leave room for the line that carries the file past its limit.
  EXPECT_LE(fs::file_size(Component()), 4096u + 512u);
  // Nothing lands in the current folder.
  for (const auto& entry : fs::directory_iterator(scratch.Path())) EXPECT_EQ(entry.path().filename(), "logs");
}

TEST_F(LogWriterTest, ReconfigureReadsTheChangedFile) {
  // Works on a copy, since the test edits and then deletes the file.
  const std::string configuration = scratch / "changing.log4cxx";
  fs::copy_file(kFixtures + "/writer.log4cxx", configuration);
  ASSERT_EQ(Init(configuration), 0);
  LogWriter_info("before", "f", "<>");
  // The component's threshold goes up to warnings.
  std::string text = ReadFile(configuration);
  // 20 is the length of the text searched for, and only its first occurrence changes. If it is
  // absent, replace throws and the test fails.
  text.replace(text.find("<level value=\"ALL\"/>"), 20, "<level value=\"WARN\"/>");
  // The temporary stream closes at the end of this statement, so the new text is on disk before
  // the reconfigure.
  std::ofstream(configuration) << text;
  ASSERT_EQ(LogWriter_reconfigure(), 0);
  LogWriter_info("hidden", "f", "<>");
  LogWriter_error("shown", "f", "<>");
  const std::string content = ReadFile(Component());
  EXPECT_THAT(content, HasSubstr("before"));
  EXPECT_THAT(content, Not(HasSubstr("hidden")));
  EXPECT_THAT(content, HasSubstr("shown"));
  fs::remove(configuration);
  EXPECT_EQ(LogWriter_reconfigure(), -1);
}

TEST_F(LogWriterTest, ManyThreadsWriteWhileTheConfigurationIsReadAgain) {
  ASSERT_EQ(Init(), 0);
  const LogCallback previous = Velmora::GetLogger();
  Velmora::SetLogger(&LogWriter_LogCallback);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::atomic<bool> writing{true};
  // The joins happen on a separate thread, so the test's own thread can wait for them with a time
  // limit.
  auto run = std::async(std::launch::async, [&] {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          const std::string message = "w" + std::to_string(t) + "-" + std::to_string(i);
          LogWriter_info(message.c_str(), "Writer::Run", "DFUManager");
        }
      });
    }
    // Trace scopes take the writer's lock again inside a line of their own.
    std::thread reconfiguring([&] {
      while (writing) {
        Velmora::FunctionTracer scope("Writer::Reconfigure");
        LogWriter_reconfigure();
      }
    });
    // The order matters: the reconfiguring thread loops until the flag is cleared, so joining it
    // earlier would never return, and clearing the flag earlier would end the overlap with the
    // writers too soon.
    for (auto& writer : writers) writer.join();
    writing = false;
    reconfiguring.join();
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the writer deadlocked";
  Velmora::SetLogger(previous);
  // Every line reached the module file once and whole (the module file does not roll in this test).
  const auto lines = Lines(logs + "/DFUManager.log");
  // 8 threads with 200 lines each make 1600; a line lost during a reconfigure would lower the
  // count.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::MatchesRegex("INFO RefId:\\[.{36}\\] Writer::Run - w[0-9]+-[0-9]+"));
}

}  // namespace
