// A handler library built on the framework, driven by the runtime's firmware-update manager from
// update packages: its log sink, its handler, the update on the handler's own thread with its
// records, release and unloading once CanUnload answers true.
#include <algorithm>

#include "firmware/FirmwareRunFixture.h"
#include "platform/Clock.h"

namespace TrilloSim::Testing {
namespace {

using Velmora::Platform::Clock;

class ManagerEndToEndTest : public FirmwareRunTest {
 protected:
  void TearDown() override {
    Clock::Run(1.0);
    FirmwareRunTest::TearDown();
  }
};

TEST_F(ManagerEndToEndTest, RunsAnUpdateOnTheHandlersThreadAndUnloadsTheLibrary) {
  const std::string package = dfu.Folder({{"image.bin", "ok"}});
  const FirmwareRunInfo info = RunToEnd(Start(package));
  EXPECT_EQ(info.state, "completed") << info.result;
  EXPECT_TRUE(InOrder(Lines(info),
                      {"step loaded " + dfu.library, "step SetLogger", "step GetDfuHandler " + package + "/image.bin",
                       "step subscribe 0", "step acceptsDevice true", "log BaseDFU::Start: BaseDFU: Starting update thread",
                       "log FrameworkTestDFU::DoUpdateThread: updating with ok",
                       "started Firmware update started. (0xa101, ", "progress Writing 0", "progress Writing 50",
                       "progress Writing 100", "completed Firmware update succeeded.", "step release",
                       "step CanUnload true", "step " + std::string(kDfuTestLibrary) + " unloaded",
                       "end Update completed."}));
  EXPECT_EQ(Count(info, "completed") + Count(info, "failed"), 1);
  EXPECT_FALSE(dfu.LibraryLoaded());
}

TEST_F(ManagerEndToEndTest, AFailingUpdateEndsWithOneFailureRecord) {
  struct Case {
    const char* content;
    std::string result;
  };
  for (const Case& c : {Case{"fail", "Firmware update failed: " + std::string(255 - 24, 'x')},
                        Case{"throw", "Firmware update failed: the device went away"},
                        Case{"silent", "Firmware update failed: the update ended without a result."}}) {
    SCOPED_TRACE(c.content);
    const FirmwareRunInfo info = RunToEnd(Start(dfu.Folder({{"image.bin", c.content}})));
    EXPECT_EQ(info.state, "failed");
    EXPECT_EQ(info.result, c.result) << "the text as the record carries it, cut to 255 characters";
    EXPECT_EQ(Count(info, "failed"), 1);
    EXPECT_EQ(Count(info, "completed") + Count(info, "late"), 0);
    EXPECT_TRUE(InOrder(Lines(info), {"failed ", "step release", "step CanUnload true"}));
    EXPECT_FALSE(dfu.LibraryLoaded());
  }
}

TEST_F(ManagerEndToEndTest, TheUpdateThreadWaitsOnTheSuitesClock) {
  Clock::Hold();
  const std::string id = Start(dfu.Folder({{"image.bin", "wait"}}), 3600 * 1000);
  // Follows the run until the handler says it waits.
  const auto waiting = [](const FirmwareRunInfo& seen) {
    const std::vector<std::string> lines = Lines(seen);
    return std::find(lines.begin(), lines.end(), "log FrameworkTestDFU::DoUpdateThread: waiting 10 minutes") != lines.end();
  };
  FirmwareRunInfo info = FollowRun(id, std::chrono::seconds(20), waiting);
  ASSERT_TRUE(waiting(info)) << "the handler never began its wait: " << ::testing::PrintToString(Lines(info));
  EXPECT_EQ(info.state, "running");
  ASSERT_TRUE(Clock::Advance(std::chrono::minutes(10)));
  info = RunToEnd(id);
  EXPECT_EQ(info.state, "completed") << info.result;
}

TEST_F(ManagerEndToEndTest, AHandlerReleasedDuringItsUpdateStopsAndIsUnloaded) {
  const FirmwareRunInfo info = RunToEnd(Start(dfu.Folder({{"image.bin", "hang"}}), 300));
  EXPECT_EQ(info.state, "failed");
  EXPECT_NE(info.result.find("did not end within 300 ms"), std::string::npos) << info.result;
  // The manager releases it on a thread of its own: the release ends the handler's wait, and the
  // library is unloaded once CanUnload answers true.
  EXPECT_TRUE(control->WaitForJournal("dfu-unloaded " + std::string(kDfuTestLibrary), kWaitMs));
  EXPECT_FALSE(dfu.LibraryLoaded());
}

}  // namespace
}  // namespace TrilloSim::Testing
