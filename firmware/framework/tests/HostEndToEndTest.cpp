// A handler library built on the framework in the built trillohost, driven from a terminal with
// the built trilloctl: the update waits on the host's clock, which trilloctl holds and moves.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "HostProcess.h"
#include "ScratchFolders.h"
#include "firmware/FirmwareTestSupport.h"

namespace TrilloSim::Testing {
namespace {

class FrameworkHostTest : public ::testing::Test {
 protected:
  // Follows the run from the records seen so far until `done` answers true for a record's line
  // ("<kind> <text>") or the run ends; the run's state.
  std::string Follow(const std::string& id, const std::string& done = "") {
    std::string state = "running";
    for (int i = 0; i < 100 && state == "running"; ++i) {
      Json::Value reply;
      std::string error;
      std::istringstream text(m_ctl.Ok({"dfu", "follow", id, std::to_string(m_next), "5000"}));
      if (!Json::parseFromStream(Json::CharReaderBuilder(), text, &reply, &error)) {
        ADD_FAILURE() << error;
        break;
      }
      m_next = reply["next"].asUInt64();
      state = reply["state"].asString();
      for (const auto& record : reply["records"]) {
        lines.push_back(record["kind"].asString() + " " + record["text"].asString());
        if (!done.empty() && lines.back() == done) return state;
      }
    }
    return state;
  }

  ScratchFolders m_scratch;
  const Ctl m_ctl{VLM_TRILLOCTL};
  Json::UInt64 m_next = 0;
  std::vector<std::string> lines;
};

TEST_F(FrameworkHostTest, AnUpdateWaitingOnTheHostsClockEndsWhenATerminalMovesIt) {
  DfuScratch dfu(m_scratch.root);
  const std::string package = dfu.Folder({{"image.bin", "wait"}});
  std::filesystem::create_directories(m_scratch.root + "/plugins");
  Host host(VLM_TRILLOHOST, m_scratch.root + "/plugins");
  ASSERT_TRUE(host.Start());
  std::vector<std::string> words;
  std::string error;
  ASSERT_TRUE(SplitControlLine(m_ctl.Ok({"attach", "usb", "pid=0xa101"}), &words, &error)) << error;
  ASSERT_EQ(words.size(), 1u);
  m_ctl.Ok({"clock", "hold"});

  const std::string id = m_ctl.Ok({"dfu", "run", words[0], package, "timelimit=3600000"});
  ASSERT_EQ(Follow(id, "log FrameworkTestDFU::DoUpdateThread: waiting 10 minutes"), "running")
      << ::testing::PrintToString(lines);
  m_ctl.Ok({"clock", "advance", "600000"});
  EXPECT_EQ(Follow(id), "completed") << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "end Update completed.");
  EXPECT_TRUE(m_ctl.WaitJournal("dfu-unloaded " + std::string(kDfuTestLibrary)));
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace TrilloSim::Testing
