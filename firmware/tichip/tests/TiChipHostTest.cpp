// The built TiChipDfu in the built trillohost, driven from a terminal with the built trilloctl: a
// TI-chip device plugged in with "attachti", its state read with "tichip", an image package run
// with "dfu run" and followed to its end, a fault script set with "tifault" failing the next run,
// and refusals of bad arguments.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "DfuHostRun.h"
#include "HostProcess.h"
#include "JsonText.h"
#include "ScratchFolders.h"
#include "firmware/FirmwareTestSupport.h"

namespace TrilloSim::Testing {
namespace {

// A package of one image for the product 0xA101 whose header names the version 2.21 (0x0215).
std::string ImagePackage(const std::string& root) {
  std::string image(1000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + 5);
  std::fill(image.begin() + 12, image.begin() + 20, '\0');
  image[15] = 0x02;
  image[19] = 0x15;
  const std::string folder = root + "/ti-package";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/image.bin", std::ios::binary) << image;
  std::ofstream(folder + "/rules.json")
      << R"({"setid":"s1","releaseDate":"2026-01-01","version":"1","releaseNotes":"n","type":"firmware",)"
      << R"("components":[{"type":"usb","pid":"A101","file":"image.bin","version":"215","maxDuration":5}]})";
  return folder;
}

TEST(TiChipHostTest, TrilloctlPlugsInATiChipDeviceThatTiChipDfuUpdatesInTheBuiltHost) {
  ScratchFolders scratch;
  DfuScratch dfu{scratch.root};
  namespace fs = std::filesystem;
  fs::copy_file(VLM_TICHIP_DFU_HANDLER, fs::path(dfu.library).parent_path() / fs::path(VLM_TICHIP_DFU_HANDLER).filename(),
                fs::copy_options::overwrite_existing);
  fs::create_directories(scratch.root + "/plugins");
  const Ctl ctl{VLM_TRILLOCTL};
  Host host(VLM_TRILLOHOST, scratch.root + "/plugins");
  ASSERT_TRUE(host.Start());
  // The host's clock runs fast, so the device's reset takes a moment.
  ctl.Ok({"clock", "run", "200"});

  std::vector<std::string> words;
  std::string error;
  ASSERT_TRUE(SplitControlLine(ctl.Ok({"attachti", "pid=0xa101", "serial=TIHOST", "versions=1:0x0100,3:7", "reboot=1000"}),
                               &words, &error))
      << error;
  const std::string path = words.at(0);
  Json::Value chip = ParseJsonText(ctl.Ok({"tichip", path}));
  EXPECT_EQ(chip["path"].asString(), path);
  EXPECT_FALSE(chip["inDfu"].asBool());
  EXPECT_EQ(chip["componentVersions"]["1"].asInt(), 0x0100);
  EXPECT_EQ(chip["componentVersions"]["3"].asInt(), 7);
  EXPECT_EQ(chip["reports"].asInt(), 0);

  const std::string package = ImagePackage(scratch.root);
  std::string state;
  std::vector<std::string> lines = RunDfuPackage(ctl, path, package, &state);
  EXPECT_EQ(state, "completed") << ::testing::PrintToString(lines);
  chip = ParseJsonText(ctl.Ok({"tichip", path}));
  EXPECT_NE(chip["path"].asString(), path) << "it came back under a new path";
  EXPECT_EQ(chip["componentVersions"]["1"].asInt(), 0x0215);
  EXPECT_EQ(chip["resets"].asInt(), 1);
  EXPECT_EQ(chip["imageSize"].asUInt(), 1000u);
  EXPECT_GT(chip["reports"].asInt(), 0);
  EXPECT_TRUE(ctl.WaitJournal("dfu-unloaded TiChipDfu"));

  // The fault script reaches the device (by its new path): its first report answered with an
  // error code fails the next run.
  const std::string back = chip["path"].asString();
  ctl.Ok({"tifault", back, "answer=error", "at=1", "code=2"});
  lines = RunDfuPackage(ctl, back, package, &state);
  EXPECT_EQ(state, "failed") << ::testing::PrintToString(lines);
  EXPECT_EQ(ParseJsonText(ctl.Ok({"tichip", back}))["resets"].asInt(), 1);

  // Refusals change nothing.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"attachti", "versions=1"}, {"attachti", "pid=0x10000"}, {"attachti", "check=maybe"},
        {"tifault", back, "answer=later"}, {"tifault", back, "setid=maybe"}, {"tifault", "/no/such/device"},
        {"tichip", "/no/such/device"}}) {
    EXPECT_EQ(ctl.Run(bad).exitCode, 1) << ::testing::PrintToString(bad);
  }
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace TrilloSim::Testing
