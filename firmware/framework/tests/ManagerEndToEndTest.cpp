// A handler library built on the framework, driven by the runtime's firmware-update manager from
// update packages: its log sink, its handler, the update on the handler's own thread with its
// records, release and unloading once CanUnload answers true.
#include "firmware/FirmwareTestSupport.h"

namespace TrilloSim::Testing {
namespace {

using ManagerEndToEndTest = FirmwareRunTest;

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

}  // namespace
}  // namespace TrilloSim::Testing
