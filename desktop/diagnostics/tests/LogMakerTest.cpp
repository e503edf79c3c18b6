/*
 * Runs whole collections through LogMaker and judges them by its two callbacks and the archive
 * left in the scratch folder. Each test builds a maker around a function that supplies the runtime
 * objects, starts it with a Recorder's callbacks, and blocks in WaitForEnd until the end callback
 * fulfils the recorder's promise. Only then does it read the recorded events or open the archive,
 * since the recorder is written from another thread. A recorder serves one run, because its
 * promise can be fulfilled and its future taken only once.
 */
#include "diagnostics/LogMaker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "DiagnosticsTestSupport.h"
#include "platform/Text.h"

namespace Velmora {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

// Records what the log maker tells, and on which thread.
struct Recorder {
  std::promise<bool> ended;
  std::vector<std::string> events;
  std::thread::id startedOn;
  // Starts as true, so the check for false passes only if the end callback really ran and found
  // the maker idle.
  bool runningWhenEnded = true;

  // The callbacks hold the recorder and the maker by reference, so both must stay alive until the
  // end has been told.
  LogMaker::Callbacks Callbacks(LogMaker& maker) {
    return {[this] {
              events.push_back("started");
              startedOn = std::this_thread::get_id();
            },
            [this, &maker](bool made) {
              events.push_back(made ? "ended made" : "ended failed");
              runningWhenEnded = maker.IsRunning();
              // Must come last: it wakes the waiting test, and what was written before it is
              // visible there without a lock. A field set afterwards would race with the test's
              // checks.
              ended.set_value(made);
            }};
  }
};

bool WaitForEnd(Recorder& recorder) {
  std::future<bool> result = recorder.ended.get_future();
  if (result.wait_for(60s) != std::future_status::ready) {
    // The false returned after a timeout looks like a failed collection, which some tests expect;
    // the failure added here keeps such a test from passing.
    ADD_FAILURE() << "the collection did not end";
    return false;
  }
  return result.get();
}

class LogMakerTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(environment.scratch / "out"); }
  std::u16string Target(const std::string& name) const {
    return Platform::ToUtf16(environment.scratch / ("out/" + name));
  }

  DiagnosticsEnvironment environment;
};

// Start returns while the collection is still running; a second start meanwhile is refused and
// tells nothing; the end comes from the worker.
TEST_F(LogMakerTest, RunsOnItsOwnWorker) {
  // While the gate is closed the source of runtime objects blocks, so the first collection cannot
  // finish before the second start is tried. Without it, the refusal would depend on timing.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  LogMaker maker([opened] {
    opened.wait();
    return RuntimeObjects();
  });
  Recorder first, second;
  ASSERT_TRUE(maker.Start(Target("first.zip"), false, first.Callbacks(maker)));
  EXPECT_TRUE(maker.IsRunning());
  EXPECT_FALSE(maker.Start(Target("second.zip"), true, second.Callbacks(maker)));
  gate.set_value();

  EXPECT_TRUE(WaitForEnd(first));
  // This also gives the thread check below its meaning: an id that was never set differs from the
  // test's thread as well.
  EXPECT_EQ(first.events, (std::vector<std::string>{"started", "ended made"}));
  EXPECT_NE(first.startedOn, std::this_thread::get_id());
  EXPECT_FALSE(first.runningWhenEnded);
  EXPECT_TRUE(second.events.empty());
  EXPECT_TRUE(std::filesystem::exists(environment.scratch / "out/first.zip"));
  EXPECT_FALSE(std::filesystem::exists(environment.scratch / "out/second.zip"));

  // Once ended, the next request is taken.
  Recorder third;
  ASSERT_TRUE(maker.Start(Target("third.zip"), false, third.Callbacks(maker)));
  EXPECT_TRUE(WaitForEnd(third));
}

TEST_F(LogMakerTest, FailureIsReported) {
  LogMaker maker([] { return RuntimeObjects(); });
  Recorder recorder;
  // SetUp makes only "out", so the folder "missing" does not exist and the archive cannot be
  // written. The start is still accepted; the failure arrives through the end callback.
  ASSERT_TRUE(maker.Start(Platform::ToUtf16(environment.scratch / "missing/log.zip"), true, recorder.Callbacks(maker)));
  EXPECT_FALSE(WaitForEnd(recorder));
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"started", "ended failed"}));
  EXPECT_FALSE(maker.IsRunning());
}

TEST_F(LogMakerTest, ThrowingRuntimeSourceEndsAsFailure) {
  // The exception must not escape from the worker, where it would end the whole process; it has to
  // arrive as an ordinary failed end.
  LogMaker maker([]() -> RuntimeObjects { throw std::runtime_error("runtime gone"); });
  Recorder recorder;
  ASSERT_TRUE(maker.Start(Target("log.zip"), false, recorder.Callbacks(maker)));
  EXPECT_FALSE(WaitForEnd(recorder));
  EXPECT_FALSE(maker.IsRunning());
}

// The whole road with a runtime: no secret planted in either configuration file reaches any
// member of the archive; the other configuration lines arrive byte for byte.
TEST_F(LogMakerTest, ArchiveCarriesNoSecrets) {
  WriteFile(environment.DefaultConfig(),
            "server=https://updates.example.test\nProxyPassword=hunter2-common\napi_key=KEY-common\n"
            "<credential>CRED-common</credential>\n");
  // The keys vary in case and wording to try the filter's matching. The lone \xE9 bytes are not
  // valid UTF-8, so they would be changed by any conversion of the text on the way.
  WriteFile(environment.UserConfig(),
            "language=de-DE\nauthToken=TOKEN-user\nAUTHTOKEN=TOKEN2-user\npasswd=PW-user\nclientSecret=SEC-user\n"
            "privateKey=PK-user\napiKey=AK-user\nlatin=\xE9t\xE9\n");
  WriteFile(environment.LogFolder() + "/Trillo.log", "runtime log\n");

  FakeHostCommand hostCommand;
  hostCommand.hasBattery = true;
  hostCommand.batteryLevel = 3;
  FakeDevice device;
  device.path = u"/dev/hidraw0";
  device.productName = u"Corvin 100 Mono";
  device.productId = 0xA101;
  device.hostCommand = &hostCommand;
  FakeEnumerator enumerator{{&device}};
  FakeDeviceManager devices;
  devices.enumerator = &enumerator;
  FakeSessionManager sessions;
  FakeConfigurationManager configuration;
  FakeRestApi rest;

  LogMaker maker([&] { return RuntimeObjects{&devices, &sessions, &configuration, &rest}; });
  Recorder recorder;
  ASSERT_TRUE(maker.Start(Target("support.zip"), true, recorder.Callbacks(maker)));
  ASSERT_TRUE(WaitForEnd(recorder));

  bool ok = false;
  const std::vector<ZipEntry> entries = ReadZip(environment.scratch / "out/support.zip", &ok);
  ASSERT_TRUE(ok);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].name, "FullSystemInfo.txt");
  const std::string& report = entries[0].content;
  EXPECT_NE(report.find("\r\nserver=https://updates.example.test\r\n"), std::string::npos);
  // The two lines are neighbours in the report although six secret lines stood between them in the
  // file, so those lines are dropped whole, not masked. Line ends become \r\n, the other bytes
  // stay.
  EXPECT_NE(report.find("\r\nlanguage=de-DE\r\nlatin=\xE9t\xE9\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nBattery level: 3\r\n"), std::string::npos);
  // Searches every entry, not just the report, so a secret that leaks by way of a log or the
  // snapshot is found too.
  for (const ZipEntry& entry : entries) {
    for (const char* secret : {"hunter2-common", "KEY-common", "CRED-common", "TOKEN-user", "TOKEN2-user",
                               "PW-user", "SEC-user", "PK-user", "AK-user"}) {
      EXPECT_EQ(entry.content.find(secret), std::string::npos) << secret << " in " << entry.name;
    }
  }
}

// On the machine the tests run on (not the fixture), the report and a full collection are made
// without error.
TEST_F(LogMakerTest, RunningMachine) {
  // Takes back the fixture root set by DiagnosticsEnvironment; the program's folders stay in the
  // scratch folder.
  environment.environment.Set("VLM_SYSTEM_ROOT", std::nullopt);
  LogMaker maker([] { return RuntimeObjects(); });
  Recorder recorder;
  ASSERT_TRUE(maker.Start(Target("machine.zip"), true, recorder.Callbacks(maker)));
  ASSERT_TRUE(WaitForEnd(recorder));
  bool ok = false;
  const std::vector<ZipEntry> entries = ReadZip(environment.scratch / "out/machine.zip", &ok);
  ASSERT_TRUE(ok);
  // Guards the indexing below. The further checks look only at fixed names and headings, because
  // devices and values differ between machines.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "FullSystemInfo.txt");
  EXPECT_NE(entries[0].content.find("\r\nSystem profile: \r\n{\"anonymizedHostName\":true,"), std::string::npos);
  // No logs were written beforehand, so the snapshot comes directly after the report.
  EXPECT_EQ(entries[1].name, "UsbTopology.txt");
  EXPECT_NE(entries[1].content.find(" -devices with disk drives- \r\n"), std::string::npos);
}

}  // namespace
}  // namespace Velmora
