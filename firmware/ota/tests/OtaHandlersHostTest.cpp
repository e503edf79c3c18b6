// The built over-the-air handler libraries in the built trillohost, driven from a terminal with the
// built trilloctl: a Vesk headset plugged in with "attachota", a package run with "dfu run" and
// followed with "dfu follow" to its end, the headset's state read back with "ota"; the same for a
// Zyl headset's set-id.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "DfuHostRun.h"
#include "JsonText.h"
#include "HostProcess.h"
#include "OtaPackages.h"
#include "ScratchFolders.h"
#include "firmware/FirmwareTestSupport.h"

namespace TrilloSim::Testing {
namespace {


class OtaHandlersHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const fs::path handlers = fs::path(dfu.library).parent_path();
    for (const char* built : {VLM_OTA_DFU_HANDLER, VLM_ORVIK_DFU_HANDLER}) {
      fs::copy_file(built, handlers / fs::path(built).filename(), fs::copy_options::overwrite_existing);
    }
    fs::create_directories(m_scratch.root + "/plugins");
  }

  std::string Attach(const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    std::string error;
    std::vector<std::string> command = {"attachota"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    EXPECT_TRUE(SplitControlLine(m_ctl.Ok(command), &words, &error)) << error;
    return words.empty() ? std::string() : words[0];
  }

  // Runs the package on the device and follows the run to its end; its lines ("<kind> <text>").
  std::vector<std::string> Run(const std::string& device, const std::string& package, std::string* state) {
    return RunDfuPackage(m_ctl, device, package, state);
  }

  ScratchFolders m_scratch;
  DfuScratch dfu{m_scratch.root};
  const Ctl m_ctl{VLM_TRILLOCTL};
};

TEST_F(OtaHandlersHostTest, TrilloctlRunsPackagesThroughTheOverTheAirHandlers) {
  Host host(VLM_TRILLOHOST, m_scratch.root + "/plugins");
  ASSERT_TRUE(host.Start());
  // The host's clock runs fast, so the headset's reboots take moments.
  m_ctl.Ok({"clock", "run", "200"});

  const std::string vesk = Attach({"usb", "pid=0xa335", "serial=VESKHOST", "version=100", "reboot=2"});
  m_ctl.Ok({"otafault", vesk, "nak=500"});
  const std::string image = "VLMFW 150\n" + Pattern(1500);
  std::string state;
  std::vector<std::string> lines = Run(vesk, dfu.Folder({{"fw.bin", image}}, Rules(0xA335, {{"fw.bin"}})), &state);
  EXPECT_EQ(state, "completed") << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "end Update completed.");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "log OTADFU::TransferFile: Retry of writing at 500success. Total pause was = 5"),
            lines.end())
      << ::testing::PrintToString(lines);
  Json::Value ota = ParseJsonText(m_ctl.Ok({"ota", vesk}));
  EXPECT_NE(ota["path"].asString(), vesk) << "it came back under a new path";
  EXPECT_EQ(ota["firmwareVersion"].asInt(), 150);
  EXPECT_EQ(ota["naks"].asInt(), 1);
  EXPECT_EQ(ota["files"][0]["crc"].asUInt(), Crc(image));
  EXPECT_TRUE(m_ctl.WaitJournal("dfu-unloaded OverTheAirDfu"));

  const std::string zyl = Attach({"usb", "family=zyl", "pid=0xa321", "serial=ZYLHOST"});
  lines = Run(zyl, dfu.Folder({}, Rules(0xA321, {{"", "image", "A.B.1.2", 0, true, 0, "setid"}})), &state);
  EXPECT_EQ(state, "completed") << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "end Update completed.");
  ota = ParseJsonText(m_ctl.Ok({"ota", zyl}));
  ASSERT_EQ(ota["setId"].size(), 4u);
  EXPECT_EQ(ota["setId"][0].asUInt(), 10u);
  EXPECT_EQ(ota["setId"][3].asUInt(), 2u);
  EXPECT_TRUE(m_ctl.WaitJournal("dfu-unloaded OrvikDfu"));
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace TrilloSim::Testing
