// The simulated over-the-air devices in the built trillohost, driven from a terminal with the built
// trilloctl: plugging them in, their fault script and their state; a Zyl headset behind an adapter
// and refusals of bad arguments.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "JsonText.h"
#include "HostProcess.h"
#include "ScratchFolders.h"

namespace TrilloSim::Testing {
namespace {


TEST(OtaHostTest, TrilloctlPlugsInOverTheAirDevicesAndSetsTheirFaults) {
  ScratchFolders scratch;
  const Ctl ctl{VLM_TRILLOCTL};
  std::filesystem::create_directories(scratch.root + "/plugins");
  Host host(VLM_TRILLOHOST, scratch.root + "/plugins");
  ASSERT_TRUE(host.Start());
  std::vector<std::string> words;
  std::string error;

  ASSERT_TRUE(SplitControlLine(ctl.Ok({"attachota", "usb", "serial=SEFRA9", "version=300", "reboot=20"}), &words,
                               &error))
      << error;
  const std::string usb = words.at(0);
  EXPECT_NE(usb.find("vid_"), std::string::npos);
  ctl.Ok({"otafault", usb, "nak=4096,0x2000", "nakalways=on", "cutoff=12", "closefail=on"});
  const Json::Value state = ParseJsonText(ctl.Ok({"ota", usb}));
  EXPECT_EQ(state["path"].asString(), usb);
  EXPECT_EQ(state["language"].asInt(), 1033);
  ASSERT_EQ(state["partitions"].size(), 3u);
  EXPECT_EQ(state["partitions"][0]["content"].asInt(), 0x8002);
  EXPECT_EQ(state["partitions"][0]["version"].asInt(), 300);
  EXPECT_EQ(state["files"].size(), 0u);
  EXPECT_TRUE(ctl.WaitJournal("ota-attached " + usb));

  // A Zyl headset behind an adapter: the adapter's path, with the headset connected through it.
  ASSERT_TRUE(SplitControlLine(ctl.Ok({"attachota", "bt", "family=zyl", "pace=on"}), &words, &error)) << error;
  const std::string adapter = words.at(0);
  const Json::Value devices = ParseJsonText(ctl.Ok({"devices"}));
  bool carried = false;
  for (const auto& device : devices) {
    carried = carried || (device["path"].asString() == adapter && device.toStyledString().find("headset") != std::string::npos);
  }
  EXPECT_TRUE(carried) << devices.toStyledString();
  EXPECT_EQ(ParseJsonText(ctl.Ok({"ota", adapter}))["path"].asString(), adapter);
  // "-" is the active device, as for the other device commands.
  const std::string active = ParseJsonText(ctl.Ok({"ota", "-"}))["path"].asString();
  EXPECT_TRUE(active == usb || active == adapter) << active;

  // Refusals change nothing.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"attachota", "serial"}, {"attachota", "usb", "family=other"},
        {"attachota", "usb", "pid=0xa101"}, {"attachota", "usb", "reboot=4000"}, {"attachota", "usb", "pace=maybe"}, {"otafault", usb, "nak=x"},
        {"otafault", usb, "stay=maybe"}, {"otafault", "/no/such/device"}, {"ota", "/no/such/device"}}) {
    EXPECT_EQ(ctl.Run(bad).exitCode, 1) << ::testing::PrintToString(bad);
  }
  EXPECT_EQ(ParseJsonText(ctl.Ok({"ota", usb}))["files"].size(), 0u);
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace TrilloSim::Testing
