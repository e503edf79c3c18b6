// A running runtime with the test product attached, on which the manager's tests run packages
// through the test handler library and read the runs' records.
#pragma once

#include <chrono>

#include "RuntimeFixture.h"
#include "ScratchFolders.h"
#include "firmware/FirmwareTestSupport.h"

namespace TrilloSim::Testing {

// The test program's scratch folders (made at the first use).
inline const ScratchFolders& FirmwareScratch() {
  static const ScratchFolders scratch("vlm-dfu");
  return scratch;
}

// A running runtime with the test product attached, whose runs the tests start and read.
class FirmwareRunTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    device = Attach(DeviceKind::UsbHeadset, kDfuTestProduct);
    ASSERT_EQ(getNotificationManager(&notifications), 0);
    ASSERT_EQ(notifications->addListener(&events), 0);
  }
  void TearDown() override {
    EXPECT_TRUE(WaitForIdle());
    notifications->removeListener(&events);
    RuntimeTest::TearDown();
  }

  bool WaitForIdle() { return control->WaitForEvents(kWaitMs); }

  std::string Start(const std::string& package, int timeLimitMs = 0) {
    FirmwareRunSpec spec;
    spec.device = device;
    spec.package = package;
    spec.timeLimitMs = timeLimitMs;
    std::string id;
    const ControlResult result = control->RunFirmwareUpdate(spec, &id);
    EXPECT_TRUE(result.ok) << result.error;
    return id;
  }

  // The run once it has ended, with all its records.
  FirmwareRunInfo RunToEnd(const std::string& id) {
    const FirmwareRunInfo info = FollowRun(id, std::chrono::seconds(20));
    EXPECT_NE(info.state, "running") << "the run " << id << " did not end";
    return info;
  }

  static std::vector<std::string> Lines(const FirmwareRunInfo& info) {
    std::vector<std::string> lines;
    for (const auto& record : info.records) {
      lines.push_back(record.kind + " " + record.text + (record.kind == "progress" ? " " + std::to_string(record.percentage) : ""));
    }
    return lines;
  }
  static int Count(const FirmwareRunInfo& info, const std::string& kind) {
    int count = 0;
    for (const auto& record : info.records) count += record.kind == kind ? 1 : 0;
    return count;
  }
  // Whether the lines hold lines starting with each of `expected`, in that order.
  static ::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const auto& want : expected) {
      while (at < lines.size() && lines[at].compare(0, want.size(), want) != 0) ++at;
      if (at == lines.size()) {
        std::string all;
        for (const auto& line : lines) all += "\n  " + line;
        return ::testing::AssertionFailure() << "no \"" << want << "\" in order in:" << all;
      }
      ++at;
    }
    return ::testing::AssertionSuccess();
  }
  bool Journaled(const std::string& text) {
    for (const auto& line : control->Journal()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  DfuScratch dfu{FirmwareScratch().root};
  std::string device;
  INotificationManager* notifications = nullptr;
  UpdateEvents events;
};

}  // namespace TrilloSim::Testing
