// The simulated firmware-update manager driving the test handler library from update packages:
// the whole flow, failures and the time limit, packages refused before anything is loaded, and
// an offered update installed through the handler as the user interface's requests see it.
#include <filesystem>

#include "ScratchFolders.h"
#include "firmware/FirmwareRunFixture.h"
#include "foundation/Paths.h"

namespace TrilloSim::Testing {
namespace {

const ScratchFolders& g_scratch = FirmwareScratch();

using FirmwareManagerTest = FirmwareRunTest;

TEST_F(FirmwareManagerTest, DrivesTheHandlerThroughTheWholeFlowAndUnloadsIt) {
  // The filter drops the middle file: two handlers update the other two.
  const std::string package = dfu.Folder({{"image1.bin", "ok"}, {"lang.bin", "skip"}, {"image2.bin", "ok"}});
  const FirmwareRunInfo info = RunToEnd(Start(package));
  const auto lines = Lines(info);
  EXPECT_EQ(info.state, "completed");
  EXPECT_EQ(info.percentage, 100);
  EXPECT_TRUE(InOrder(lines, {"step package " + package + ": 3 files, 1 parameters", "step loaded " + dfu.library,
                              "step SetLogger", "step GetDfuHandler " + package + "/image1.bin", "step subscribe 0",
                              "step acceptsDevice true", "step setParameters 1", "step setClearTuningFileDirectory false",
                              "step DFUFileDescriptorFilter kept 2 of 3 files",
                              "log TestDfu::DoUpdateThread: updating with " + package + "/image1.bin: ok",
                              "started Firmware update started.", "progress Writing 0", "progress Writing 50",
                              "progress Writing 100", "completed Firmware update succeeded.", "step release",
                              "step GetDfuHandler " + package + "/image2.bin", "completed", "step release",
                              "step CanUnload true", "step TiChipDfu unloaded", "end Update completed."}));
  // The update thread may speak before the manager notes that Start returned.
  EXPECT_TRUE(InOrder(lines, {"step DFUFileDescriptorFilter kept 2 of 3 files", "step Start", "step release",
                              "step GetDfuHandler " + package + "/image2.bin", "step Start", "step release"}));
  EXPECT_EQ(Count(info, "completed"), 2) << "one completed record per handler";
  EXPECT_EQ(Count(info, "end"), 1);
  EXPECT_EQ(info.records.back().kind, "end");
  EXPECT_FALSE(dfu.LibraryLoaded());
  // The handlers' own activity nests inside the manager's: one start and one end for the tray.
  ASSERT_TRUE(WaitForIdle());
  EXPECT_EQ(events.log.Lines(), (std::vector<std::string>{"starting", "ended"}));
  EXPECT_TRUE(Journaled("dfu-activity begin 0xa101"));
}

TEST_F(FirmwareManagerTest, EndsWithOneResultWhateverTheHandlerReports) {
  struct Case {
    const char* content;
    int timeLimitMs;
    const char* state;
    const char* result;
  };
  for (const Case& c : {Case{"fail", 0, "failed", "Firmware update failed: the device said no"},
                        Case{"twice", 0, "completed", "Update completed."},
                        Case{"hang", 300, "failed", "did not end within 300 ms"}}) {
    SCOPED_TRACE(c.content);
    events.log.Clear();
    const FirmwareRunInfo info = RunToEnd(Start(dfu.Folder({{"image.bin", c.content}}), c.timeLimitMs));
    EXPECT_EQ(info.state, c.state);
    EXPECT_NE(info.result.find(c.result), std::string::npos) << info.result;
    EXPECT_EQ(Count(info, "end"), 1);
    EXPECT_EQ(Count(info, "completed") + Count(info, "failed"), c.timeLimitMs > 0 ? 0 : 1);
    // A second completed record is either cut off by the cancelled subscription or kept as late.
    EXPECT_LE(Count(info, "late"), std::string(c.content) == "twice" ? 1 : 0);
    // The handler is released in every case (the one that hung once it ended) and the library
    // unloaded; the tray saw the update start and end.
    EXPECT_TRUE(control->WaitForJournal("dfu-unloaded TiChipDfu", kWaitMs));
    control->ClearJournal();
    EXPECT_FALSE(dfu.LibraryLoaded());
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(events.log.Lines(), (std::vector<std::string>{"starting", "ended"}));
  }
}

TEST_F(FirmwareManagerTest, RefusesABadPackageBeforeLoadingAnyHandler) {
  using BrowserTest::ZipMember;
  const std::string good = RulesFor({{"image.bin", "ok"}});
  const std::string outside = std::filesystem::path(g_scratch.root).string() + "/escaped.bin";
  struct Case {
    std::string package;
    std::string reason;
  };
  const std::vector<Case> cases{
      {dfu.Folder({{"image.bin", "ok"}}, "{not json"), "not valid JSON"},
      {dfu.Folder({{"image.bin", "ok"}}, R"({"type":"software","components":[]})"), "not of the type"},
      {dfu.Folder({{"image.bin", "ok"}}, R"({"type":"firmware","components":[]})"), "no components"},
      {dfu.Folder({{"image.bin", "ok"}}, RulesFor({{"missing.bin", ""}})), "no plain file \"missing.bin\""},
      {dfu.Folder({{"image.bin", "ok"}}, RulesFor({{"../image.bin", ""}})), "not a name inside the package"},
      {dfu.Folder({{"image.bin", "ok"}}, RulesFor({{"image.bin", ""}}, 0xA102)), "is for the product 0xa102"},
      {dfu.Zip({{"rules.json", good}, {"image.bin", "ok"}, {"../escaped.bin", "x"}}), "outside the package"},
      {dfu.Zip({{"rules.json", good}, {"image.bin", "ok"}, {outside, "x"}}), "outside the package"},
      {dfu.Zip({{"rules.json", good}, {"image.bin", "ok"}, {"sub\\..\\..\\x", "x"}}), "outside the package"},
      {dfu.Zip({{"rules.json", good}, {"image.bin", "ok"}, {"c:/x", "x"}}), "outside the package"},
      {dfu.Zip({{"rules.json", good}, {"image.bin", "/etc/passwd", true}}), "is a link"},
      {g_scratch.root + "/no-such-package", "there is no package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    const FirmwareRunInfo info = RunToEnd(Start(c.package));
    EXPECT_EQ(info.state, "failed");
    EXPECT_NE(info.result.find(c.reason), std::string::npos) << info.result;
    for (const auto& record : info.records) EXPECT_TRUE(record.kind == "end" || record.text.rfind("package ", 0) == 0) << record.text;
    EXPECT_FALSE(dfu.LibraryLoaded());
    EXPECT_FALSE(Journaled("dfu-loaded"));
  }
  EXPECT_FALSE(std::filesystem::exists(outside)) << "nothing is unpacked outside the private folder";
  ASSERT_TRUE(WaitForIdle());
  EXPECT_TRUE(events.log.Lines().empty()) << "a refused package starts no update";
}

TEST_F(FirmwareManagerTest, RunsAZipPackageFromAPrivateFolderAndRemovesIt) {
  const std::string good = RulesFor({{"fw/image.bin", "ok"}});
  const FirmwareRunInfo info = RunToEnd(Start(dfu.Zip({{"rules.json", good}, {"fw/", ""}, {"fw/image.bin", "ok"}})));
  EXPECT_EQ(info.state, "completed") << info.result;
  std::string unpacked;
  for (const auto& record : info.records) {
    if (record.text.rfind("GetDfuHandler ", 0) == 0) unpacked = record.text.substr(14);
  }
  std::string temp;
  ASSERT_TRUE(Velmora::GetTempFolder(temp));
  EXPECT_EQ(unpacked.rfind(temp, 0), 0u) << unpacked;
  EXPECT_FALSE(std::filesystem::exists(unpacked)) << "the unpacked copy is removed with the run";
}

TEST_F(FirmwareManagerTest, OneRunAtATimeAndUnknownRunsAreAnswered) {
  const std::string id = Start(dfu.Folder({{"image.bin", "hang"}}), 200);
  FirmwareRunSpec spec{device, dfu.Folder({{"image.bin", "ok"}}), 0};
  const ControlResult second = control->RunFirmwareUpdate(spec);
  EXPECT_FALSE(second.ok);
  EXPECT_NE(second.error.find(id + " runs"), std::string::npos) << second.error;
  RunToEnd(id);
  EXPECT_FALSE(control->FollowFirmwareUpdate("DFU-999", 0, 0, nullptr).ok);
  EXPECT_FALSE(control->RunFirmwareUpdate({"/no/such/device", spec.package, 0}).ok);
  EXPECT_FALSE(control->RunFirmwareUpdate({device, "relative/package", 0}).ok);
  EXPECT_TRUE(control->WaitForJournal("dfu-unloaded TiChipDfu", kWaitMs));
}

}  // namespace
}  // namespace TrilloSim::Testing
