// The built BluetoothDfu and the kit stand-ins it links in the built trillohost, driven from a
// terminal with the built trilloctl: a device plugged in with "attachcsrbt", its faults set with
// "csrbtfault", a package run with "dfu run" and followed with "dfu follow" to its end, the
// device's persistent store read back with "csrbt".
#include <gtest/gtest.h>

#include <algorithm>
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

class BluetoothHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const std::string handlers = m_scratch.root + "/handlers";
    fs::create_directories(handlers);
    fs::copy_file(VLM_BLUETOOTH_DFU, handlers + "/" + fs::path(VLM_BLUETOOTH_DFU).filename().string(),
                  fs::copy_options::overwrite_existing);
    ::setenv("VLM_DFU_HANDLER_DIR", handlers.c_str(), 1);
    fs::create_directories(m_scratch.root + "/plugins");
    // The key maps of the firmware before and after the update, where the host's user keeps them.
    const std::string maps = m_scratch.root + "/local/Velmora/Trillo3G/FWUpgrade";
    fs::create_directories(maps);
    for (const char* name : {"psmap_a355_211.xml", "psmap_a355_300.xml"}) {
      fs::copy_file(std::string(VLM_PSMAP_FIXTURES) + "/" + name, maps + "/" + name, fs::copy_options::overwrite_existing);
    }
  }

  std::string Attach(const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"attachcsrbt"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::vector<std::string> words;
    std::string error;
    EXPECT_TRUE(SplitControlLine(m_ctl.Ok(command), &words, &error)) << error;
    return words.empty() ? std::string() : words[0];
  }

  // A package of firmware 3.00 for the product, its file named after the device's ids.
  std::string Package() {
    const std::string folder = m_scratch.root + "/package" + std::to_string(++m_packages);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/pell30_vid_1f4b&pid_a355.dfu") << std::string("\x03\x00", 2) << std::string(1500, 'f');
    std::ofstream(folder + "/rules.json")
        << R"({"setid":"s1","releaseDate":"2026-01-01","version":"300","releaseNotes":"n","type":"firmware",)"
        << R"("keyTable":0,"parameters":{"dfuparamLang":"0x409"},"components":[{"type":"usb","pid":"A355",)"
        << R"("file":"pell30_vid_1f4b&pid_a355.dfu","version":"300","maxDuration":60}]})";
    return folder;
  }

  std::vector<std::string> Run(const std::string& device, std::string* state) {
    return RunDfuPackage(m_ctl, device, Package(), state);
  }

  static std::vector<int> Words(const Json::Value& csrbt, int key) {
    std::vector<int> words;
    for (const auto& word : csrbt["store"][std::to_string(key)]) words.push_back(word.asInt());
    return words;
  }

  ScratchFolders m_scratch;
  const Ctl m_ctl{VLM_TRILLOCTL};

 private:
  int m_packages = 0;
};

TEST_F(BluetoothHostTest, TrilloctlRunsPackagesThroughBluetoothDfu) {
  Host host(VLM_TRILLOHOST, m_scratch.root + "/plugins");
  ASSERT_TRUE(host.Start());
  // The host's clock runs fast, so the device's mode switches take moments.
  m_ctl.Ok({"clock", "run", "50"});

  // The language key 0x2a0 (672) and the sensor key's shadow (1208) hold the user's settings.
  const std::string device =
      Attach({"store=672:0x407,673:1/0x8000,674:1,1208:0,675:10,676:1",
              "defaults=672:0x409,673:0/0x8000,674:1,1208:1,675:5,676:0", "keytable=674"});
  m_ctl.Ok({"csrbtfault", device, "reconfigure=35"});
  std::string state;
  std::vector<std::string> lines = Run(device, &state);
  EXPECT_EQ(state, "failed") << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "end Firmware update failed: We failed to start BT DFU. It was interrupted and can be retried.");
  Json::Value csrbt = ParseJsonText(m_ctl.Ok({"csrbt", device}));
  EXPECT_EQ(csrbt["mode"].asString(), "hci");
  EXPECT_NE(csrbt["path"].asString().find("pid_0001"), std::string::npos);
  EXPECT_EQ(csrbt["downloads"].asInt(), 0);

  // Run again on the device in HCI mode: the settings saved by the first run come back.
  m_ctl.Ok({"csrbtfault", device});
  lines = Run(csrbt["path"].asString(), &state);
  EXPECT_EQ(state, "completed") << ::testing::PrintToString(lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "completed Firmware update completed."), lines.end());
  csrbt = ParseJsonText(m_ctl.Ok({"csrbt", device}));
  EXPECT_EQ(csrbt["mode"].asString(), "hid");
  EXPECT_EQ(csrbt["version"].asInt(), 0x0300);
  EXPECT_EQ(csrbt["firmwareSize"].asUInt(), 1502u);
  EXPECT_EQ(Words(csrbt, 672), std::vector<int>{0x407});
  EXPECT_EQ(Words(csrbt, 1208), std::vector<int>{0});
  EXPECT_EQ(Words(csrbt, 675), std::vector<int>{10});
  EXPECT_EQ(Words(csrbt, 676), std::vector<int>{0}) << "not saved for this product";
  EXPECT_TRUE(m_ctl.WaitJournal("dfu-unloaded BluetoothDfu"));

  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"attachcsrbt", "pid=0xa101"}, {"attachcsrbt", "store=672"},
        {"attachcsrbt", "mode=dfu"}, {"csrbtfault", device, "toggle=maybe"}, {"csrbtfault", device, "download=300"},
        {"csrbt", "\\\\?\\hid#nothing"}}) {
    EXPECT_NE(m_ctl.Run(refused).exitCode, 0) << refused[0] << " " << refused[1];
  }
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace TrilloSim::Testing
