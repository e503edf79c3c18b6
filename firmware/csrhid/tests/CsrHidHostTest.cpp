// The built CSR HID handler libraries and the kit beside them in the built trillohost, driven from
// a terminal with the built trilloctl: a headset plugged in with "attachcsr", its faults set with
// "csrfault", a package run with "dfu run" and followed with "dfu follow" to its end, the
// headset's state read back with "csr".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "DfuHostRun.h"
#include "HostProcess.h"
#include "JsonText.h"
#include "ScratchFolders.h"

namespace TrilloSim::Testing {
namespace {

class CsrHidHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const std::string handlers = m_scratch.root + "/handlers";
    fs::create_directories(handlers);
    for (const char* built : {VLM_ZANTH_DFU, VLM_KELDOR_DFU, VLM_MYRIX_DFU, VLM_HIDDFU}) {
      fs::copy_file(built, handlers + "/" + fs::path(built).filename().string(), fs::copy_options::overwrite_existing);
    }
    ::setenv("VLM_DFU_HANDLER_DIR", handlers.c_str(), 1);
    fs::create_directories(m_scratch.root + "/plugins");
  }

  std::string Attach(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"attachcsr"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<std::string> words;
    std::string error;
    EXPECT_TRUE(SplitControlLine(m_ctl.Ok(command), &words, &error)) << error;
    return words.empty() ? std::string() : words[0];
  }

  // A package of one image for the product.
  std::string Package(const std::string& productId) {
    const std::string folder = m_scratch.root + "/package" + std::to_string(++m_packages);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/fw.bin") << std::string(1500, 'f');
    std::ofstream(folder + "/rules.json")
        << R"({"setid":"s1","releaseDate":"2026-01-01","version":"1.2","releaseNotes":"n","type":"firmware",)"
        << R"("components":[{"type":"usb","pid":")" << productId
        << R"(","file":"fw.bin","version":"1.2","maxDuration":60}]})";
    return folder;
  }

  // Runs the package on the device and follows the run to its end; its lines ("<kind> <text>").
  std::vector<std::string> Run(const std::string& device, const std::string& package, std::string* state) {
    return RunDfuPackage(m_ctl, device, package, state);
  }

  ScratchFolders m_scratch;
  const Ctl m_ctl{VLM_TRILLOCTL};

 private:
  int m_packages = 0;
};

TEST_F(CsrHidHostTest, TrilloctlRunsPackagesThroughTheCsrHidHandlers) {
  Host host(VLM_TRILLOHOST, m_scratch.root + "/plugins");
  ASSERT_TRUE(host.Start());
  // The host's clock runs fast, so the headset's mode switches and resets take moments.
  m_ctl.Ok({"clock", "run", "50"});

  const std::string keldor = Attach({"pid=0xa411", "serial=KELDORHOST"});
  std::string state;
  std::vector<std::string> lines = Run(keldor, Package("A411"), &state);
  EXPECT_EQ(state, "completed") << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "end Update completed.");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "completed Firmware update succeeded."), lines.end());
  Json::Value csr = ParseJsonText(m_ctl.Ok({"csr", keldor}));
  EXPECT_NE(csr["path"].asString(), keldor) << "it came back under a new path";
  EXPECT_EQ(csr["mode"].asString(), "normal");
  EXPECT_EQ(csr["imageSize"].asUInt(), 1500u);
  EXPECT_EQ(csr["copies"].asInt(), 1);
  EXPECT_TRUE(csr["runsNewImage"].asBool());
  EXPECT_TRUE(m_ctl.WaitJournal("dfu-unloaded KeldorDfu"));

  const std::string low = Attach({"pid=0xa201", "battery=100"});
  lines = Run(low, Package("A201"), &state);
  EXPECT_EQ(state, "failed");
  EXPECT_EQ(lines.back(), "end CSR HID firmware update failed: Battery condition not satisfied.");
  // The handler finds its headset again by product: one of each at a time.
  m_ctl.Ok({"hidremove", low});

  const std::string copyless = Attach({"pid=0xa201"});
  m_ctl.Ok({"csrfault", copyless, "copy=refuse"});
  lines = Run(copyless, Package("A201"), &state);
  EXPECT_EQ(state, "failed");
  EXPECT_EQ(lines.back(), "end CSR HID firmware update failed: Could not perform post DFU load processing.");
  csr = ParseJsonText(m_ctl.Ok({"csr", copyless}));
  EXPECT_EQ(csr["copies"].asInt(), 0);
  EXPECT_FALSE(csr["runsNewImage"].asBool());

  // A headset left in its driverless DFU mode is updated as the package's product.
  const std::string waiting = Attach({"pid=0xa401", "mode=dfu"});
  EXPECT_EQ(ParseJsonText(m_ctl.Ok({"csr", waiting}))["mode"].asString(), "dfu");
  lines = Run(waiting, Package("A401"), &state);
  EXPECT_EQ(state, "completed") << ::testing::PrintToString(lines);
  csr = ParseJsonText(m_ctl.Ok({"csr", waiting}));
  EXPECT_EQ(csr["mode"].asString(), "normal");
  EXPECT_EQ(csr["switches"].asInt(), 0);
  EXPECT_TRUE(csr["runsNewImage"].asBool());
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"attachcsr", "pid=0x0001"}, {"attachcsr", "mode=off"}, {"attachcsr", "partitions=1033"},
        {"csrfault", waiting, "switch=maybe"}, {"csrfault", waiting, "copyresult=300"}, {"csr", "\\\\?\\hid#nothing"}}) {
    EXPECT_NE(m_ctl.Run(refused).exitCode, 0) << refused[0] << " " << refused[1];
  }
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace TrilloSim::Testing
