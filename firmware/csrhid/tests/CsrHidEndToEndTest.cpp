// The CSR HID handler libraries through the runtime's real firmware-update manager, against the
// runtime's simulated CSR HID headsets and the HID DFU kit beside the libraries: each library's
// families chosen by product id, the whole update from the battery check to the internal copy
// with its progress, the refused and the failing steps each ending in one failure record, and a
// headset already in its driverless DFU mode (loaded by the test itself: the manager updates only
// devices it knows at their path).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "CsrHidFixture.h"
#include "LoadedHandler.h"
#include "foundation/Products.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "trillo/Firmware.h"
#include "trillo/FirmwareExports.h"

namespace TrilloSim::Testing {
namespace {

using Velmora::Platform::Clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kZanth = 0xA401;
constexpr int kEbrin = 0xA211;
constexpr int kTolan = 0xA311;
constexpr int kVesk = 0xA331;
constexpr int kKeldor = 0xA411;
constexpr int kMyrix = 0xA201;

// A product id as the manager's records write it.
std::string IdText(int productId) {
  // The digits come out in lower case and unpadded, so 0xA201 becomes "0xa201". The longest
  // result, "0x" with eight digits and the terminator, takes 11 of the 16 chars.
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(productId));
  return text;
}

// Gives a repeatable pattern: 3, 10, 17 and so on, wrapping at 256, so byte 36 is 255 and byte 37
// is 6. Because 7 is odd, the pattern repeats only after 256 bytes, and a dropped, doubled or
// shifted byte shows when the headset's image is compared. A shorter image is the beginning of a
// longer one.
Bytes Image(std::size_t size) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

// Narrows the general handler fixture to what these tests vary. Both helpers hide the base
// versions of the same name, so a test that wants the full argument list has to write
// HandlerRunTest:: in front.
class CsrHidEndToEndTest : public CsrHidRunTest {
 protected:
  std::string Package(int productId, const Bytes& image, const std::string& version = "1.2") {
    return HandlerRunTest::Package("usb", version, image, productId);
  }

  // Adds the prefix shared by the handlers' failure messages, so tests pass just the reason.
  // "Battery condition not satisfied." is compared as "CSR HID firmware update failed: Battery
  // condition not satisfied."
  static ::testing::AssertionResult EndsWithOneFailure(const FirmwareRunInfo& info, const std::string& reason) {
    return HandlerRunTest::EndsWithOneFailure(info, "CSR HID firmware update failed: " + reason);
  }
};

// A package of an image and a language pack for the product; the language pack's version text.
std::string ImageAndLanguagePackage(const std::string& root, int productId, const std::string& languageVersion) {
  // Counts across calls, so two packages made under the same root get folders of their own,
  // languages1 and then languages2.
  static int count = 0;
  const std::string folder = root + "/languages" + std::to_string(++count);
  std::filesystem::create_directories(folder);
  const Bytes image = Image(400);
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before the folder's path is returned.
  std::ofstream(folder + "/image.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 400);
  // The language pack is simply the first 200 bytes of the image; these tests look at its version,
  // not at its content.
  std::ofstream(folder + "/lang.bin", std::ios::binary).write(reinterpret_cast<const char*>(image.data()), 200);
  char pid[8];
  // The rules file takes the id as four upper-case digits without a prefix, such as A401, unlike
  // the "0xa401" of the records. An id of 16 bits fits the buffer with its terminator.
  std::snprintf(pid, sizeof pid, "%04X", static_cast<unsigned>(productId));
  std::ofstream(folder + "/rules.json")
      << R"({"setid":"s1","releaseDate":"2026-01-01","version":"1","releaseNotes":"n","type":"firmware","components":[)"
      << R"({"type":"usb","pid":")" << pid << R"(","file":"image.bin","version":"1.2","maxDuration":60},)"
      << R"({"type":"lang","pid":")" << pid << R"(","file":"lang.bin","language":1033,"version":")" << languageVersion
      << R"(","maxDuration":60}]})";
  return folder;
}

TEST_F(CsrHidEndToEndTest, ZanthTakesALanguagePackNewerThanItsPartition) {
  // The headset's partition of language 1033 holds version 0x0100: "2.0" (0x0200) is newer, "0.5"
  // is not.
  struct Case {
    std::string version;
    int updates;
  };
  // The image is kept in both cases, so the count is 1 when the language pack is dropped and 2
  // when it is installed as well.
  for (const Case& c : {Case{"0.5", 1}, Case{"2.0", 2}}) {
    SCOPED_TRACE(c.version);
    CsrHidSpec spec;
    spec.productId = kZanth;
    // The partition of language 1031 is listed first and holds a version above both packs. A
    // handler that compared with the first partition instead of the one for 1033 would drop "2.0"
    // too, and the second case would fail.
    spec.partitions = {{1031, 0x0900}, {1033, 0x0100}};
    const std::string path = AttachHeadset(spec);
    const FirmwareRunInfo info = Update(path, ImageAndLanguagePackage(Scratch().root, kZanth, c.version));
    ASSERT_EQ(info.state, "completed") << info.result;
    EXPECT_TRUE(Has(info, "DFUFileDescriptorFilter kept " + std::to_string(c.updates) + " of 2 files"));
    // Each kept file has its own completed record and its own internal copy, so both counts follow
    // the number of files the filter let through.
    EXPECT_EQ(Count(info, "completed"), c.updates);
    EXPECT_EQ(Headset(path).copies, c.updates);
    // The handler finds its headset again by product after a reset, so one left plugged in could
    // be mistaken for the next case's headset of the same product.
    Unplug(path);
  }
}

TEST_F(CsrHidEndToEndTest, EachLibraryUpdatesItsFamiliesFromTheBatteryCheckToTheInternalCopy) {
  struct Case {
    int productId;
    const char* library;
    const char* switchUsage;
  };
  // The usage that switches a headset to its DFU mode depends on the family and not on the
  // library: Ebrin and Tolan take 0xffa0/0x0057, while Zanth and Vesk, served by the same library,
  // take 0xffa2/0x0097.
  const Case cases[] = {
      {kZanth, "libZanthDfu.so", "0xffa2/0x0097"},  {kEbrin, "libZanthDfu.so", "0xffa0/0x0057"},
      {kTolan, "libZanthDfu.so", "0xffa0/0x0057"},  {kVesk, "libZanthDfu.so", "0xffa2/0x0097"},
      {kKeldor, "libKeldorDfu.so", "0xffa2/0x0097"}, {kMyrix, "libMyrixDfu.so", "0xffa2/0x0097"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library + std::string(" ") + std::to_string(c.productId));
    CsrHidSpec spec;
    spec.productId = c.productId;
    const std::string path = AttachHeadset(spec);
    const Bytes image = Image(1500);
    const FirmwareRunInfo info = Update(path, Package(c.productId, image));
    // A run that did not complete ends the whole test here, since the checks below would just
    // repeat the failure. The fixture's TearDown still unplugs the headset.
    ASSERT_EQ(info.state, "completed") << info.result;
    EXPECT_EQ(Count(info, "completed"), 1);
    EXPECT_EQ(Count(info, "failed"), 0);
    EXPECT_TRUE(Has(info, "completed Firmware update succeeded."));
    EXPECT_TRUE(Has(info, "started Firmware update started. (" + IdText(c.productId)));
    bool loaded = false;
    // The library's name has to stand in a "step" record; a log line that happens to mention it
    // does not count.
    for (const auto& record : info.records) loaded |= record.kind == "step" && record.text.find(c.library) != std::string::npos;
    EXPECT_TRUE(loaded) << "the product's library";

    // The download counts up to 33 (a third of the kit's percent), the completion phase starts
    // at 33 and the internal copy goes on from there: the percentage never falls.
    const std::vector<int> progress = Progress(info);
    ASSERT_FALSE(progress.empty());
    // Equal neighbours pass, so the same percentage may be reported twice, but a step from 33 to
    // 32 would fail.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_NE(std::find(progress.begin(), progress.end(), 33), progress.end());
    EXPECT_LE(progress.back(), 100);

    const CsrHidState headset = Headset(path);
    EXPECT_EQ(headset.switchUsage, c.switchUsage);
    // Two mode changes in this order: 0 first and 1 after it. A missing restore would leave {0},
    // and a repeated one a longer list.
    EXPECT_EQ(headset.sdrModes, (std::vector<int>{0, 1}));
    EXPECT_EQ(headset.image, image) << "every byte through the kit";
    // dfuResets counts the reset that ends the kit's download, and resets the handler's own one
    // after the internal copy. A full update needs one of each; without a copy the second stays at
    // 0, as a later test checks.
    EXPECT_EQ(headset.dfuResets, 1);
    EXPECT_EQ(headset.copies, 1);
    EXPECT_EQ(headset.resets, 1);
    EXPECT_TRUE(headset.runsNewImage);
    EXPECT_FALSE(headset.inDfuMode);
    // Every entry is looked up by itself, so this shows that the steps happened but not in which
    // order.
    for (const char* step : {"csr-switch", "csr-dfu-mode", "csr-begin", "csr-verified", "csr-copy", "csr-copied",
                             "csr-back"}) {
      EXPECT_TRUE(Journaled(step)) << step;
    }
    EXPECT_TRUE(Journaled("dfu-activity end " + IdText(c.productId)));
    Unplug(path);
    // The csr- entries looked up above carry no product id, so entries left from one case would
    // satisfy the checks of the next.
    control->ClearJournal();
  }
}

TEST_F(CsrHidEndToEndTest, TheKitIsGivenTheImagePathWhole) {
  // A folder name beyond ASCII: the kit opens the very file (no character dropped from its path).
  CsrHidSpec spec;
  spec.productId = kMyrix;
  const std::string path = AttachHeadset(spec);
  const std::string folder = Package(kMyrix, Image(400));
  // The suffix mixes a Latin letter outside ASCII with Chinese characters, so a conversion that
  // narrows to a single-byte code page or cuts off high bytes would name a file that does not
  // exist.
  const std::string moved = folder + "-Bestätigung-更新";
  // The whole folder is renamed after it was filled, so rules.json and the image stay together and
  // just the path differs from an ordinary package.
  std::filesystem::rename(folder, moved);
  const FirmwareRunInfo info = Update(path, moved);
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_EQ(Headset(path).image, Image(400));
}

TEST_F(CsrHidEndToEndTest, AnImageWithoutInternalCopyEndsAfterTheDownload) {
  struct Case {
    const char* name;
    bool copyCheck;
    bool needsCopy;
    const char* line;
  };
  // In the first case the headset does need a copy but cannot be asked about it, so the handler
  // waits instead. In the second it can be asked and answers no, so there is no wait.
  const Case cases[] = {
      // Older firmware cannot tell: the handler gives it 40 seconds instead, counting on to 100.
      {"older firmware", false, true, "Found newer version of RevA firmware. Post process = sleep (40 s)."},
      {"no copy needed", true, false, "No internal copy is needed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsrHidSpec spec;
    spec.productId = kVesk;
    spec.copyCheck = c.copyCheck;
    spec.needsCopy = c.needsCopy;
    const std::string path = AttachHeadset(spec);
    const FirmwareRunInfo info = Update(path, Package(kVesk, Image(500)));
    ASSERT_EQ(info.state, "completed") << info.result;
    EXPECT_TRUE(Has(info, c.line));
    const CsrHidState headset = Headset(path);
    // The run completes with no copy in both cases, so a completed state by itself does not show
    // that a copy took place.
    EXPECT_EQ(headset.copies, 0);
    EXPECT_EQ(headset.resets, 0) << "no reset of its own after the kit's";
    EXPECT_EQ(headset.image, Image(500));
    // The forty passes start one below the percentage the download reached (c - 1).
    const std::vector<int> progress = Progress(info);
    // Allows a fall of one between neighbours: 33 followed by 32 passes, 33 followed by 31 does
    // not.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i], progress[i - 1] - 1) << i;
    // The wait that counts towards 100 belongs to the older firmware; the other case has no such
    // passes, so its last percentage is left open.
    if (!c.copyCheck) {
      EXPECT_GE(progress.back(), 90) << "forty passes towards 100";
    }
    Unplug(path);
  }
}

TEST_F(CsrHidEndToEndTest, TheBatteryDecidesWhetherTheUpdateRuns) {
  struct Case {
    int minutes;
    bool updates;
  };
  // An unreadable battery does not hold the update back; a low one does.
  for (const Case c : {Case{119, false}, Case{120, true}, Case{-1, true}}) {
    SCOPED_TRACE(c.minutes);
    CsrHidSpec spec;
    spec.productId = kMyrix;
    spec.batteryMinutes = c.minutes;
    const std::string path = AttachHeadset(spec);
    const FirmwareRunInfo info = Update(path, Package(kMyrix, Image(300)));
    if (c.updates) {
      EXPECT_EQ(info.state, "completed") << info.result;
      EXPECT_EQ(Headset(path).copies, 1);
    } else {
      EXPECT_TRUE(EndsWithOneFailure(info, "Battery condition not satisfied."));
      // The battery is judged before the mode switch, so a refused headset stays in its normal
      // mode.
      EXPECT_EQ(Headset(path).switches, 0);
    }
    Unplug(path);
  }
}

// The handler's record stays "completed" for a device its family refuses; the run says nothing was
// installed, and the handler's log says why.
TEST_F(CsrHidEndToEndTest, ADeviceTheFamilyRefusesEndsCompletedWithoutAnUpdate) {
  // Zanth: a version text that is not a dotted number, and a battery it cannot read.
  struct Case {
    std::string version;
    int minutes;
    std::string reason;
  };
  // Each case has one thing wrong: the bad version comes with 480 minutes of battery, and the
  // unreadable battery with a good version. The logged reason can then come from just one check.
  for (const Case& c : {Case{"1.x", 480, "Error in language ID or version number in rules.json file"},
                        Case{"1.2", -1, "Could not read the battery."}}) {
    SCOPED_TRACE(c.version);
    CsrHidSpec spec;
    spec.productId = kZanth;
    spec.batteryMinutes = c.minutes;
    const std::string path = AttachHeadset(spec);
    const FirmwareRunInfo info = Update(path, Package(kZanth, Image(300), c.version));
    EXPECT_EQ(info.state, "nothingtodo") << info.result;
    EXPECT_TRUE(Has(info, "completed Firmware update succeeded."));
    EXPECT_TRUE(Has(info, "log ZanthDFU::is_update_acceptable: " + c.reason));
    // The refusal comes before the download, so no percentage is ever reported.
    EXPECT_TRUE(Progress(info).empty());
    const CsrHidState headset = Headset(path);
    EXPECT_EQ(headset.switches, 0);
    EXPECT_TRUE(headset.image.empty());
    Unplug(path);
  }
}

// One row of the failure tables. The reason is the text after the common failure prefix; an empty
// logLine means that no log line is checked.
struct FailingStep {
  const char* name;
  CsrHidFault fault;
  std::string reason;
  std::string logLine = {};  // a line the handler logged on its way there
};

// Builds a fault inside a table row. It starts from the default CsrHidFault, so a row sets the one
// field it is about and the rest of the headset behaves normally.
template <class Set>
CsrHidFault MakeFault(Set set) {
  CsrHidFault fault;
  set(fault);
  return fault;
}

class CsrHidFailureTest : public CsrHidEndToEndTest {
 protected:
  // Each step's failure on a Keldor headset: one failure record, the activity ended, no new image.
  void RunFailing(const std::vector<FailingStep>& steps, int speed) {
    for (const FailingStep& step : steps) {
      SCOPED_TRACE(step.name);
      CsrHidSpec spec;
      spec.productId = kKeldor;
      const std::string path = AttachHeadset(spec);
      // The fault has to be in place before the run starts, because some of them strike at the
      // very first step, the mode switch.
      Fault(path, step.fault);
      const FirmwareRunInfo info = Update(path, Package(kKeldor, Image(1200)), speed);
      EXPECT_TRUE(EndsWithOneFailure(info, step.reason));
      if (!step.logLine.empty()) {
        EXPECT_TRUE(Has(info, step.logLine));
      }
      // This holds for failures after the download as well: an image that was received in full but
      // not copied does not count as running.
      EXPECT_FALSE(Headset(path).runsNewImage);
      EXPECT_TRUE(Journaled("dfu-activity end " + IdText(kKeldor))) << "the handler's activity ended";
      Unplug(path);
      // A headset left in its chip's mode would make the next row fail early with "There is
      // already a device stuck in CSR mode." instead of its own reason.
      RemoveStuckDevices();
      // The rows share one product id, so an old "dfu-activity end" entry would hide a run that
      // did not end its activity.
      control->ClearJournal();
    }
  }
};

TEST_F(CsrHidFailureTest, AStepTheDeviceOrTheKitRefusesEndsInOneFailureRecord) {
  // Some rows share a reason: a stalled download and a rejected image both end as "Firmware update
  // unsuccessful.", and a refused and a failed copy read alike too. The log line tells them apart.
  // The stall at 600 lies halfway through the 1200 bytes of the image.
  RunFailing(
      {
          {"switch refused", MakeFault([](CsrHidFault& f) { f.refuseSwitch = true; }),
           "Failed to switch to driverless DFU mode.."},
          {"no connection", MakeFault([](CsrHidFault& f) { f.refuseConnect = true; }), "Failed to connect to DFU handler."},
          {"download refused", MakeFault([](CsrHidFault& f) { f.refuseBegin = true; }), "DFU loading failed to start."},
          {"download stalls", MakeFault([](CsrHidFault& f) { f.stallAt = 600; }), "Firmware update unsuccessful.",
           "CSR HID device download stalled at"},
          {"image rejected", MakeFault([](CsrHidFault& f) { f.rejectImage = true; }), "Firmware update unsuccessful."},
          {"reset refused", MakeFault([](CsrHidFault& f) { f.refuseReset = true; }),
           "Failed to reset device at the end of DFU process."},
          {"copy refused", MakeFault([](CsrHidFault& f) { f.refuseCopy = true; }),
           "Could not perform post DFU load processing."},
          {"copy failed", MakeFault([](CsrHidFault& f) { f.copyResult = 3; }),
           "Could not perform post DFU load processing.", "Internal copy failed."},
      },
      50);
}

TEST_F(CsrHidFailureTest, ADeviceThatDoesNotComeOrFinishEndsInOneFailureRecordAfterTheWaits) {
  // At 120 times real time a device wait of 600 s passes in 5 s, against 12 s at the usual 50. A
  // run is followed for 40 s of real time, so a slower clock leaves less room for runs that sit
  // through several waits.
  RunFailing(
      {
          {"switch ignored", MakeFault([](CsrHidFault& f) { f.ignoreSwitch = true; }),
           "Device did not appear as DFU device."},
          {"never back", MakeFault([](CsrHidFault& f) { f.neverReturns = true; }), "Device failed to be restored after DFU."},
          {"bricked by the reset", MakeFault([](CsrHidFault& f) { f.brickOnReset = true; }),
           "Device failed to be restored after DFU."},
          {"back in the update mode", MakeFault([](CsrHidFault& f) { f.staysInDfu = true; }),
           "Device failed to be restored after DFU.",
           "We found corrupted CSR HID device while waiting for a regular one."},
          {"copy silent", MakeFault([](CsrHidFault& f) { f.silentCopy = true; }),
           "Could not perform post DFU load processing.", "Internal copy timed out."},
      },
      120);
}

TEST_F(CsrHidEndToEndTest, AMissingOrIncompleteKitOrAStuckDeviceFailsBeforeTheDeviceIsTouched) {
  CsrHidSpec spec;
  spec.productId = kMyrix;
  const std::string path = AttachHeadset(spec);
  const std::string package = Package(kMyrix, Image(300));
  // One path leads to no library at all, the other to a library that lacks part of what the
  // handler needs; both end with the same reason. The override is taken back after each run, so
  // the stuck-device run below uses the regular kit.
  for (const std::string& kit : {std::string("/nonexistent/libhidDfu.so"), std::string(VLM_INCOMPLETE_HIDDFU)}) {
    SCOPED_TRACE(kit);
    ::setenv("VLM_HIDDFU_LIBRARY", kit.c_str(), 1);
    const FirmwareRunInfo info = Update(path, package);
    ::unsetenv("VLM_HIDDFU_LIBRARY");
    EXPECT_TRUE(EndsWithOneFailure(info, "Third party driver (HIDDFU) not loaded."));
  }

  // Stands for a device some earlier update left in the chip's own mode; the interface class marks
  // it as such. It was not attached through AttachHeadset, so it is RemoveStuckDevices in TearDown
  // that takes it away.
  HidDeviceSpec stuck;
  stuck.productId = Velmora::kDfuModeProductId;
  stuck.interfaceClass = Velmora::Platform::kBrickedCsrInterfaceClass;
  std::string stuckPath;
  ASSERT_TRUE(TrilloSimHid()->AttachHid(stuck, &stuckPath).ok);
  const FirmwareRunInfo info = Update(path, package);
  EXPECT_TRUE(EndsWithOneFailure(info, "There is already a device stuck in CSR mode."));
  EXPECT_TRUE(Has(info, "Bricked CSR device with path:" + stuckPath));
  // Covers all three runs above: the same headset was offered each time and was not switched once.
  EXPECT_EQ(Headset(path).switches, 0);
  EXPECT_TRUE(Headset(path).sdrModes.empty());
}

TEST_F(CsrHidEndToEndTest, AHeadsetFoundInDriverlessDfuModeIsUpdatedAsThePackagesProduct) {
  CsrHidSpec spec;
  spec.productId = kKeldor;
  const std::string path = AttachHeadset(spec, true);
  ASSERT_TRUE(Headset(path).inDfuMode);
  const FirmwareRunInfo info = Update(path, Package(kKeldor, Image(900)));
  ASSERT_EQ(info.state, "completed") << info.result;
  // The ids of its path: the driverless DFU mode's, and nothing asked of the headset.
  EXPECT_TRUE(Has(info, "started Firmware update started. (" + IdText(Velmora::kDfuModeProductId) + ", ,"));
  EXPECT_TRUE(Has(info, "step loaded ")) << "its package's library";
  const CsrHidState headset = Headset(path);
  // The headset was in its DFU mode from the start, so the handler goes straight to the download.
  // The internal copy afterwards is still needed and counted.
  EXPECT_EQ(headset.switches, 0);
  EXPECT_TRUE(headset.sdrModes.empty());
  EXPECT_EQ(headset.image, Image(900));
  EXPECT_EQ(headset.copies, 1);
  EXPECT_TRUE(headset.runsNewImage);
  EXPECT_FALSE(headset.inDfuMode);

  // A package for a product whose library does not update such headsets is refused.
  CsrHidSpec other;
  other.productId = kMyrix;
  const std::string waiting = AttachHeadset(other, true);
  const FirmwareRunInfo refused = Update(waiting, HandlerRunTest::Package("usb", "1.2", Image(10), 0xA101));
  EXPECT_EQ(refused.state, "failed");
  EXPECT_TRUE(Headset(waiting).image.empty());
}

// ---- a handler loaded by the test ----

class Notifier final : public IDfuActivityNotifier {
 public:
  // The comma operator counts the call and then returns 0 whatever the count is.
  int beginUpdate(std::uint16_t, const char16_t*) override { return ++begun, 0; }
  int endUpdate(std::uint16_t, const char16_t*) override { return ++ended, 0; }
  // Atomic, so the counts can be read by the test even if a handler reports from a thread of its
  // own.
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
};

// The braces set the whole structure to zero, and that also ends versionText: the copy below
// brings over the three characters of "1.2" without a terminator.
DfuDeviceInfo Info(int productId) {
  DfuDeviceInfo info{};
  info.productId = static_cast<std::uint16_t>(productId);
  const std::u16string version = u"1.2";
  std::copy(version.begin(), version.end(), info.versionText);
  info.componentType = kDfuComponentImage;
  return info;
}

TEST_F(CsrHidEndToEndTest, AHeadsetAlreadyInDriverlessDfuModeIsUpdatedAtItsFormerPath) {
  CsrHidSpec spec;
  spec.productId = kMyrix;
  const std::string path = AttachHeadset(spec);
  // The headset goes into its update mode as an interrupted update left it.
  {
    IDevice* device = nullptr;
    ASSERT_EQ(deviceManager->getDevice(Velmora::Platform::ToUtf16(path).c_str(), &device), 0);
    IDeviceAttributes* attributes = nullptr;
    ASSERT_EQ(device->getDeviceAttributes(&attributes), 0);
    // Sends by hand what the handler would send: usage 0xFFA2/0x97 is the switch the table above
    // lists for Myrix.
    IHidReport* report = attributes->createReport(HidReport_Output);
    report->setUsageValue(0xFFA2, 0x97, 1);
    EXPECT_EQ(report->send(), 0);
    report->release();
    device->release();
  }
  // The headset's mode change takes time on the simulated clock, so the clock must run before the
  // loop below waits for it. The deadline itself is real time.
  Clock::Run(50);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for both signs, the update mode and the new path, since the update below is to start
  // from a path that no longer exists. The former path still works as the key for the headset's
  // state.
  while (!Headset(path).inDfuMode || Headset(path).path == path) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the headset did not come back in its update mode";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string package = Package(kMyrix, Image(700));

  LoadedHandler library("libMyrixDfu.so");
  Notifier notifier;
  // The handler gets the former path, so it has to find the waiting headset by itself, and the ids
  // in its records come from that path.
  EXPECT_EQ(library.Update(deviceManager, path, package + "/image.bin", Info(kMyrix), &notifier), FWUEvent_Completed);
  EXPECT_TRUE(library.CanUnload());

  const std::vector<FWUEventArgs> events = library.Records();
  ASSERT_FALSE(events.empty());
  const FWUEventArgs& started = events.front();
  EXPECT_EQ(started.type, FWUEvent_Started);
  EXPECT_EQ(started.productId, kMyrix) << "the ids of the former path";
  EXPECT_EQ(started.vendorId, VLM_USB_VENDOR_ID);
  EXPECT_EQ(started.productName[0], u'\0') << "nothing asked of a device in its update mode";
  EXPECT_EQ(notifier.begun, 1);
  EXPECT_EQ(notifier.ended, 1);
  const CsrHidState headset = Headset(path);
  EXPECT_EQ(headset.switches, 1) << "only the test's";
  EXPECT_TRUE(headset.sdrModes.empty());
  EXPECT_EQ(headset.image, Image(700));
  EXPECT_EQ(headset.copies, 1);
  EXPECT_TRUE(headset.runsNewImage);
}

TEST_F(CsrHidEndToEndTest, WhatTheManagerNeverHandsOverFailsBeforeTheDeviceIsTouched) {
  CsrHidSpec spec;
  spec.productId = kMyrix;
  const std::string path = AttachHeadset(spec);
  // A real image of an attached headset, so that each case below spoils exactly one of the three
  // inputs.
  const std::string image = Package(kMyrix, Image(100)) + "/image.bin";
  Notifier notifier;
  struct Case {
    const char* name;
    std::string device;
    std::string file;
    IDfuActivityNotifier* notifier;
    std::string reason;
  };
  const Case cases[] = {
      {"no activity notifier", path, image, nullptr, "Device Manager empty."},
      {"no update file", path, image + ".missing", &notifier, "file not found."},
      {"a device that is not there", "\\\\?\\hid#vid_1f4b&pid_a201#8&0&0&ffff#{4d1e55b2-f16f-11cf-88cb-001111000030}", image,
       &notifier, "Could not find device."},
  };
  Clock::Run(50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh load for each case keeps its records apart, so the last event belongs to this case.
    LoadedHandler library("libMyrixDfu.so");
    EXPECT_EQ(library.Update(deviceManager, c.device, c.file, Info(kMyrix), c.notifier), FWUEvent_Failed);
    const std::vector<FWUEventArgs> events = library.Records();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(Velmora::Platform::ToUtf8(events.back().message), "CSR HID firmware update failed: " + c.reason);
  }
  // Without a notifier nothing can be counted, and the missing file fails before the activity
  // begins. That leaves the device that is not there: its run begins the activity, fails and still
  // ends it.
  EXPECT_EQ(notifier.begun, 1) << "only a run that went as far as the device";
  EXPECT_EQ(notifier.ended, 1);
  EXPECT_EQ(Headset(path).switches, 0);
}

TEST_F(CsrHidEndToEndTest, ZanthDfuMakesHandlersOnlyForItsFamilies) {
  LoadedHandler library("libZanthDfu.so");
  Notifier notifier;
  // Adds the products of the other two libraries and 0xA409, an id outside the constants above, to
  // show that a foreign product gives null and not some default handler.
  for (int product : {kZanth, kEbrin, kTolan, kVesk, kKeldor, kMyrix, 0xA409}) {
    // Path and file are empty: the product id alone decides whether a handler is made, and neither
    // is needed until an update runs.
    IFWUpdate* handler = library.Make(deviceManager, "", "", Info(product), &notifier);
    const bool family = product == kZanth || product == kEbrin || product == kTolan || product == kVesk;
    EXPECT_EQ(handler != nullptr, family) << std::hex << product;
    if (handler != nullptr) {
      // A living handler keeps the library from being unloaded, so it has to be released before
      // the check below, which also covers the products that got none.
      EXPECT_FALSE(library.CanUnload());
      handler->release();
    }
    EXPECT_TRUE(library.CanUnload());
  }
}

}  // namespace
}  // namespace TrilloSim::Testing
