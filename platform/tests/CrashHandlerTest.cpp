/*
 * Makes child processes crash and checks from the parent what is left: the exit code and the dump
 * file in a scratch log folder. In the child, InstallCrashHandlers comes first, then the crash.
 * Exit code 1 means that the handlers ended the process, 2 that they could not be installed and 3
 * that the crash did not end it. The parent reads the exit code before it lists the folder,
 * because the dump is complete only when the child has ended. Stop signals are tested the other
 * way round: they must reach the main loop and leave no dump.
 */
#include "platform/CrashHandler.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iomanip>
#include <new>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "ForkedChild.h"
#include "ScratchFolder.h"
#include "platform/WindowMessages.h"

namespace Velmora::Platform {
namespace {

using Testing::Channel;
using Testing::ForkedChild;

// Returns every entry of the folder, dump or not, in no fixed order. A folder that cannot be
// opened gives an empty list instead of an exception.
std::vector<std::string> DumpFiles(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) files.push_back(entry.path().string());
  return files;
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

TEST(CrashHandler, DumpNamesHaveNoPadding) {
  // The parts are joined without leading zeros: 2024, 3, 15, 9, 3 and 0 give 2024315930. A name
  // therefore has between 9 digits (a four-digit year and five single digits) and 14, the range
  // the patterns below accept.
  EXPECT_EQ(CrashDumpFileName(2024, 3, 15, 9, 3, 0), "Velmora_Pivra_Software_2024315930.dmp");
  EXPECT_EQ(CrashDumpFileName(2025, 12, 31, 23, 59, 59), "Velmora_Pivra_Software_20251231235959.dmp");
}

// Uses up the stack: each level holds a 4096-byte frame, so an 8 MiB stack lasts for fewer than
// 2048 levels. The volatile accesses keep the frame in place, and the addition after the call
// keeps it from being a tail call that could become a loop.
int Recurse(volatile int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return depth < 0 ? frame[0] : Recurse(depth + 1) + frame[0];
}

struct CrashCase {
  const char* what;
  std::function<void()> crash;
  const char* reason;
  const char* detail;      // "" when no detail line is expected
  bool faultAddress;       // the dump names the faulting address
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.what; }

class CrashDump : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashDump, IsWrittenToTheLogFolderAndTheProcessEndsWithCode1) {
  const CrashCase& c = GetParam();
  Testing::ScratchFolder scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string logs = scratch / "logs";
  ASSERT_TRUE(std::filesystem::create_directory(logs));
  ForkedChild child([&](const Channel&) {
    if (!InstallCrashHandlers(logs)) return 2;
    c.crash();
    return 3;  // the crash never came
  });
  EXPECT_EQ(child.ExitCode(), 1) << c.what;

  const auto files = DumpFiles(logs);
  ASSERT_EQ(files.size(), 1u) << c.what;
  EXPECT_TRUE(std::regex_match(std::filesystem::path(files[0]).filename().string(),
                               std::regex("Velmora_Pivra_Software_[0-9]{9,14}\\.dmp")))
      << files[0];
  const std::string dump = ReadFile(files[0]);
  EXPECT_NE(dump.find(std::string("reason: ") + c.reason), std::string::npos) << c.what << "\n" << dump;
  if (c.detail[0] != '\0') {
    EXPECT_NE(dump.find(c.detail), std::string::npos) << c.what << "\n" << dump;
  }
  EXPECT_EQ(dump.find("fault address: 0x") != std::string::npos, c.faultAddress) << c.what;
  // On Linux the main thread's id equals the process id, and the crash runs on the child's main
  // thread.
  EXPECT_NE(dump.find("thread: " + std::to_string(child.Pid())), std::string::npos) << c.what;
  // A backtrace with frames, then the memory map.
  const auto backtrace = dump.find("\nbacktrace:\n");
  const auto map = dump.find("\nmemory map:\n");
  ASSERT_NE(backtrace, std::string::npos) << c.what;
  ASSERT_NE(map, std::string::npos) << c.what;
  EXPECT_NE(dump.substr(backtrace, map - backtrace).find("[0x"), std::string::npos) << c.what;
  EXPECT_NE(dump.find("[stack]", map), std::string::npos) << c.what;
}

void WriteToProtectedPage() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 1;
}

void Throw() { throw std::runtime_error("device list corrupt"); }
// Calling through a volatile pointer hides the target from the compiler, so it cannot work out
// that the noexcept function below always throws.
void (*volatile g_throw)() = &Throw;

// An exception that leaves a noexcept function ends in std::terminate.
void ThrowThroughNoexcept() noexcept { g_throw(); }

// A faultAddress of true marks the cases where the processor itself faults; abort and raise send a
// signal, which carries a sender and no address. The allocation case calls the installed
// new-handler directly instead of using up memory, so InstallCrashHandlers has to have set one.
INSTANTIATE_TEST_SUITE_P(
    Table, CrashDump,
    ::testing::Values(
        CrashCase{"write to a protected page", &WriteToProtectedPage, "signal SIGSEGV (11)", "", true},
        CrashCase{"stack overflow", []() { Recurse(0); }, "signal SIGSEGV (11)", "", true},
        CrashCase{"trap instruction", []() { __builtin_trap(); }, "signal SIGILL (4)", "", true},
        CrashCase{"abort", []() { abort(); }, "signal SIGABRT (6)", "sent by process", false},
        CrashCase{"raised SIGFPE", []() { raise(SIGFPE); }, "signal SIGFPE (8)", "", false},
        CrashCase{"raised SIGBUS", []() { raise(SIGBUS); }, "signal SIGBUS (7)", "", false},
        CrashCase{"uncaught exception", []() { ThrowThroughNoexcept(); }, "std::terminate",
                  "device list corrupt", false},
        CrashCase{"std::terminate", []() { std::terminate(); }, "std::terminate", "", false},
        // What operator new does when no memory is left.
        CrashCase{"allocation failure", []() { std::get_new_handler()(); }, "allocation failure", "",
                  false}),
    [](const ::testing::TestParamInfo<CrashCase>& info) {
      std::string name;
      // Characters that GoogleTest does not accept in names become underscores: std::terminate
      // turns into std__terminate. Labels that differ only in such characters would give the same
      // name twice. The cast is needed because isalnum is undefined for negative char values.
      for (const char* c = info.param.what; *c != '\0'; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(CrashHandler, TheDumpNamesTheFaultAddressAndTheFailingThread) {
  Testing::ScratchFolder scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string logs = scratch / "logs";
  ASSERT_TRUE(std::filesystem::create_directory(logs));
  ForkedChild child([&](const Channel& talk) {
    if (!InstallCrashHandlers(logs)) return 2;
    std::thread worker([&]() {
      pthread_setname_np(pthread_self(), "crasher");
      InstallThreadCrashHandlers();
      std::uintptr_t address = 0;
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      // Eight bytes into the page, so that the dump has to name the exact address and not just the
      // start of the page.
      address = reinterpret_cast<std::uintptr_t>(page) + 8;
      std::ostringstream text;
      // Sixteen digits with leading zeros, as in the dump: 7f0000001008 is sent as
      // 00007f0000001008. It has to go out before the write, as nothing after that runs.
      text << std::hex << std::setfill('0') << std::setw(16) << address;
      for (char ch : text.str()) talk.Send(ch);
      talk.Send('\n');
      *reinterpret_cast<volatile int*>(address) = 1;
    });
    worker.join();
    return 3;
  });
  std::string expected;
  for (int ch = child.Talk().Receive(); ch != '\n' && ch >= 0; ch = child.Talk().Receive()) {
    expected += static_cast<char>(ch);
  }
  EXPECT_EQ(child.ExitCode(), 1);
  const auto files = DumpFiles(logs);
  ASSERT_EQ(files.size(), 1u);
  const std::string dump = ReadFile(files[0]);
  EXPECT_NE(dump.find("fault address: 0x" + expected + "\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(crasher)\n"), std::string::npos) << dump;
  // The blank after the id makes it a whole number: without it, process 123 would also match
  // thread 1234.
  EXPECT_EQ(dump.find("thread: " + std::to_string(child.Pid()) + " "), std::string::npos) << "not the main thread";
}

// Run by the next test in a program of its own (see there); skipped otherwise.
TEST(CrashHandlerHelper, StackOverflowOnAWorkerThread) {
  const char* logs = std::getenv("VLM_TEST_CRASH_LOGS");
  if (logs == nullptr) GTEST_SKIP() << "only run by AStackOverflowOnAnotherThreadIsDumped";
  // _exit hands the code straight to the waiting parent. A normal return would let GoogleTest
  // choose it, and its 1 for a failed test would look like the 1 of a handled crash.
  if (!InstallCrashHandlers(logs)) _exit(2);
  std::thread worker([] {
    pthread_setname_np(pthread_self(), "overflower");
    Recurse(0);
  });
  worker.join();
  _exit(3);
}

// Threads get their alternate signal stack without calling anything themselves. The crash runs in
// a fresh program with the sanitizer's own per-thread stacks turned off, so that only ours count.
TEST(CrashHandler, AStackOverflowOnAnotherThreadIsDumped) {
  Testing::ScratchFolder scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string logs = scratch / "logs";
  ASSERT_TRUE(std::filesystem::create_directory(logs));
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options are separated by colons and a later one overrides an earlier one, so the caller's own
  // settings stay in force apart from this one. The sanitizer reads them at start-up, which is why
  // the child runs exec after setting them.
  const std::string asanOptions = std::string(asan != nullptr ? asan : "") + ":use_sigaltstack=0";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("VLM_TEST_CRASH_LOGS", logs.c_str(), 1);
    setenv("ASAN_OPTIONS", asanOptions.c_str(), 1);
    execl("/proc/self/exe", "platform_tests", "--gtest_filter=CrashHandlerHelper.StackOverflowOnAWorkerThread",
          static_cast<char*>(nullptr));
    // Reached only when execl fails; 127 keeps that apart from the codes of the helper.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const auto files = DumpFiles(logs);
  ASSERT_EQ(files.size(), 1u);
  const std::string dump = ReadFile(files[0]);
  EXPECT_NE(dump.find("reason: signal SIGSEGV (11)"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(overflower)\n"), std::string::npos) << dump;
}

// A crash within the same second as an earlier one (another run) keeps the earlier dump.
TEST(CrashHandler, ASecondDumpWithinTheSameSecondGetsANameOfItsOwn) {
  Testing::ScratchFolder scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string logs = scratch / "logs";
  ASSERT_TRUE(std::filesystem::create_directory(logs));
  // Every name the coming second could give is taken by an "earlier dump".
  const auto stamp = [] {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    return local;
  };
  std::vector<std::string> earlier;
  const struct tm now = stamp();
  // Takes the names of this second and the next two, so the child has to crash within that span to
  // meet a taken name.
  for (int second = 0; second < 3; ++second) {
    struct tm at = now;
    at.tm_sec += second;
    // mktime carries an overflow onwards: 23:59:59 plus one second on 31 December becomes 00:00:00
    // on 1 January of the next year.
    const time_t shifted = mktime(&at);
    struct tm local {};
    localtime_r(&shifted, &local);
    const std::string name = CrashDumpFileName(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                               local.tm_hour, local.tm_min, local.tm_sec);
    std::ofstream(logs + "/" + name) << "earlier dump";
    earlier.push_back(name);
  }
  ForkedChild child([&](const Channel&) {
    if (!InstallCrashHandlers(logs)) return 2;
    raise(SIGSEGV);
    return 3;
  });
  EXPECT_EQ(child.ExitCode(), 1);
  for (const std::string& name : earlier) EXPECT_EQ(ReadFile(logs + "/" + name), "earlier dump") << name;
  const auto files = DumpFiles(logs);
  ASSERT_EQ(files.size(), earlier.size() + 1);
  int dumps = 0;
  for (const std::string& file : files) {
    const std::string name = std::filesystem::path(file).filename();
    // The free name is made by adding -2 before the extension; the three earlier files do not
    // match and are passed over.
    if (!std::regex_match(name, std::regex("Velmora_Pivra_Software_[0-9]{9,14}-2\\.dmp"))) continue;
    ++dumps;
    EXPECT_NE(ReadFile(file).find("reason: signal SIGSEGV (11)"), std::string::npos);
  }
  EXPECT_EQ(dumps, 1);
}

TEST(CrashHandler, WithoutTheLogFolderACrashStillEndsWithCode1AndLeavesNoFile) {
  Testing::ScratchFolder scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string missing = scratch / "logs";
  ForkedChild child([&](const Channel&) {
    InstallCrashHandlers(missing);
    raise(SIGSEGV);
    return 3;
  });
  EXPECT_EQ(child.ExitCode(), 1);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(DumpFiles(scratch.Path()).empty());
}

TEST(CrashHandler, StopSignalsReachTheMainLoopAndWriteNoDump) {
  for (const int stopSignal : {SIGTERM, SIGINT}) {
    Testing::ScratchFolder scratch;
    ASSERT_FALSE(scratch.Path().empty());
    const std::string logs = scratch / "logs";
    ASSERT_TRUE(std::filesystem::create_directory(logs));
    ForkedChild child([&](const Channel& talk) {
      if (!InstallCrashHandlers(logs)) return 2;
      MessageQueue queue(g_main_context_new());
      int received = 0;
      if (!queue.WatchStopSignals([&](int signal) {
            received = signal;
            queue.Quit();
          })) {
        return 4;
      }
      // Runs from inside the loop, so the parent sends the signal only after the loop has started.
      // Exit code 4 means that the signals could not be watched, 5 that a different one arrived.
      queue.Post([&]() { talk.Send('r'); });
      queue.Run();
      return received == stopSignal ? 0 : 5;
    });
    ASSERT_EQ(child.Talk().Receive(), 'r');
    child.Kill(stopSignal);
    EXPECT_EQ(child.ExitCode(), 0) << stopSignal;
    EXPECT_TRUE(DumpFiles(logs).empty()) << stopSignal;
  }
}

}  // namespace
}  // namespace Velmora::Platform
