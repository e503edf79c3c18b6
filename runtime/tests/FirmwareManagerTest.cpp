// The simulated firmware-update manager driving the test handler library from update packages:
// the whole flow, failures and the time limit, packages refused before anything is loaded, and
// an offered update installed through the handler as the user interface's requests see it.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ScratchFolders.h"
#include "firmware/FirmwareRunFixture.h"
#include "foundation/Paths.h"
#include "foundation/Products.h"
#include "platform/Folders.h"

namespace TrilloSim::Testing {
namespace {

// Bound while the namespace's objects are initialised, before a test body runs. The tests take its
// root to build two paths that must not exist: the target of an escaping zip entry and a package
// that is not there.
const ScratchFolders& g_scratch = FirmwareScratch();

using FirmwareManagerTest = FirmwareRunTest;

// InOrder accepts gaps between the expected entries and matches an entry by its beginning, so the
// lists below name just the steps whose order matters. The word after each file name is the file's
// content, which tells the test handler how to behave.
TEST_F(FirmwareManagerTest, DrivesTheHandlerThroughTheWholeFlowAndUnloadsIt) {
  // The filter drops the middle file: two handlers update the other two.
  const std::string package = dfu.Folder({{"image1.bin", "ok"}, {"lang.bin", "skip"}, {"image2.bin", "ok"}});
  // Start hands back the id of the run, and RunToEnd waits for that run to finish before it
  // returns the collected records.
  const FirmwareRunInfo info = RunToEnd(Start(package));
  const auto lines = Lines(info);
  EXPECT_EQ(info.state, "completed");
  EXPECT_EQ(info.percentage, 100);
  // The order shows that the handlers take turns: the one for image1.bin is released before
  // GetDfuHandler asks for image2.bin, and the library is unloaded after the last release. The
  // run's own end record comes after the unload.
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
  // Three files less the one the filter dropped leaves two handlers, so lang.bin adds no completed
  // record.
  EXPECT_EQ(Count(info, "completed"), 2) << "one completed record per handler";
  EXPECT_EQ(Count(info, "end"), 1);
  // With a count of one, being last also means that no record follows the end of the run.
  EXPECT_EQ(info.records.back().kind, "end");
  EXPECT_FALSE(dfu.LibraryLoaded());
  // The handlers' own activity nests inside the manager's: one start and one end for the tray.
  ASSERT_TRUE(WaitForIdle());
  // The whole list is compared, so a second pair of events raised by the second handler would fail
  // here.
  EXPECT_EQ(events.log.Lines(), (std::vector<std::string>{"starting", "ended"}));
  EXPECT_TRUE(Journaled("dfu-activity begin 0xa101"));
}

// Each case is a one-file package whose content scripts the handler: it fails, reports completion
// twice, or does not end within the limit. Whichever happens, the run must give a single end
// record and one final state.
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
    // The cases share one fixture, so events left from the previous case would spoil the exact
    // comparison at the end of the loop.
    events.log.Clear();
    const FirmwareRunInfo info = RunToEnd(Start(dfu.Folder({{"image.bin", c.content}}), c.timeLimitMs));
    EXPECT_EQ(info.state, c.state);
    EXPECT_NE(info.result.find(c.result), std::string::npos) << info.result;
    EXPECT_EQ(Count(info, "end"), 1);
    // The handler that hangs reports nothing before the 300 ms are over, so its sum is 0. The
    // other two give 1, even where the handler completes twice, because the second report must not
    // count as another completion.
    EXPECT_EQ(Count(info, "completed") + Count(info, "failed"), c.timeLimitMs > 0 ? 0 : 1);
    // A second completed record is either cut off by the cancelled subscription or kept as late.
    EXPECT_LE(Count(info, "late"), std::string(c.content) == "twice" ? 1 : 0);
    // The handler is released in every case (the one that hung once it ended) and the library
    // unloaded; the tray saw the update start and end.
    EXPECT_TRUE(control->WaitForJournal("dfu-unloaded TiChipDfu", kWaitMs));
    // Cleared after the unload has been seen. Otherwise the next case's wait would be satisfied by
    // this case's entry and would check the library too early.
    control->ClearJournal();
    // Valid only after the wait above: a run that hit its time limit ends before its handler does,
    // and the library stays loaded until that handler is released.
    EXPECT_FALSE(dfu.LibraryLoaded());
    ASSERT_TRUE(WaitForIdle());
    EXPECT_EQ(events.log.Lines(), (std::vector<std::string>{"starting", "ended"}));
  }
}

TEST_F(FirmwareManagerTest, RefusesABadPackageBeforeLoadingAnyHandler) {
  using BrowserTest::ZipMember;
  // Valid rules, shared by the zip cases so that the archive entry itself is the sole reason for
  // the refusal.
  const std::string good = RulesFor({{"image.bin", "ok"}});
  // An absolute path under the scratch root. It serves as an entry name in one zip, and as the
  // place where "../escaped.bin" must not turn up either.
  const std::string outside = std::filesystem::path(g_scratch.root).string() + "/escaped.bin";
  struct Case {
    std::string package;
    // A fragment of the expected result text, enough to tell this refusal from the others.
    std::string reason;
  };
  // The cases start with the rules file, go on to the files and product it names, and then to the
  // zip entry names. "sub\..\..\x" goes down one level and up two, so it ends one level above the
  // package, and backslashes must count as separators to notice. The bytes ff and fe do not occur
  // in UTF-8, and c0 af is an overlong form of "/". The key map case names a file that exists, so
  // its name alone is refused.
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
      {dfu.Zip({{"rules.json", good}, {"image.bin", "ok"}, {"fw/\xff\xfe.bin", "x"}}), "name is not UTF-8"},
      {dfu.Zip({{"rules.json", good}, {"image.bin", "ok"}, {"fw/\xc0\xaf.bin", "x"}}), "name is not UTF-8"},
      {dfu.Folder({{"image.bin", "ok"}}, R"({"type":"firmware","keyMaps":["image.bin"],"components":[)"
                                         R"({"type":"usb","pid":"A101","file":"image.bin"}]})"),
       "is not named psmap_"},
      {g_scratch.root + "/no-such-package", "there is no package"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.package);
    const FirmwareRunInfo info = RunToEnd(Start(c.package));
    EXPECT_EQ(info.state, "failed");
    EXPECT_NE(info.result.find(c.reason), std::string::npos) << info.result;
    // Before the end, a refused run may record nothing but its "package " steps. A step such as
    // "loaded" or "GetDfuHandler" would mean that checking came too late.
    for (const auto& record : info.records) EXPECT_TRUE(record.kind == "end" || record.text.rfind("package ", 0) == 0) << record.text;
    EXPECT_FALSE(dfu.LibraryLoaded());
    // The line before looks at the library as it is now; the journal would also show one that was
    // loaded and unloaded again during the run.
    EXPECT_FALSE(Journaled("dfu-loaded"));
  }
  EXPECT_FALSE(std::filesystem::exists(outside)) << "nothing is unpacked outside the private folder";
  ASSERT_TRUE(WaitForIdle());
  EXPECT_TRUE(events.log.Lines().empty()) << "a refused package starts no update";
}

TEST_F(FirmwareManagerTest, RunsAZipPackageFromAPrivateFolderAndRemovesIt) {
  const std::string good = RulesFor({{"fw/image.bin", "ok"}});
  // The archive lists the folder "fw/" as an entry of its own ahead of the file in it, so
  // unpacking has to cope with directory entries as well as files.
  const FirmwareRunInfo info = RunToEnd(Start(dfu.Zip({{"rules.json", good}, {"fw/", ""}, {"fw/image.bin", "ok"}})));
  EXPECT_EQ(info.state, "completed") << info.result;
  std::string unpacked;
  for (const auto& record : info.records) {
    // "GetDfuHandler " is 14 characters long, so what remains is the full path of the file given
    // to the handler. That is the one place where the run tells where it unpacked.
    if (record.text.rfind("GetDfuHandler ", 0) == 0) unpacked = record.text.substr(14);
  }
  std::string temp;
  ASSERT_TRUE(Velmora::GetTempFolder(temp));
  // A result of 0 from rfind with start 0 means "begins with": the unpacked file must lie below
  // the temporary folder.
  EXPECT_EQ(unpacked.rfind(temp, 0), 0u) << unpacked;
  EXPECT_FALSE(std::filesystem::exists(unpacked)) << "the unpacked copy is removed with the run";
}

// A process killed during a run leaves its unpacked package behind; the next start removes the
// unpack folders of processes that no longer run, and nothing else beside them.
TEST_F(FirmwareManagerTest, TheNextStartRemovesUnpackFoldersThatEndedProcessesLeft) {
  namespace fs = std::filesystem;
  // Where and under what name the manager unpacks: "<unpack folder>/fw/image.bin".
  const FirmwareRunInfo info = RunToEnd(Start(dfu.Zip({{"rules.json", RulesFor({{"fw/image.bin", "ok"}})},
                                                       {"fw/image.bin", "ok"}})));
  // An assertion, because the paths below are taken from a record that a failed run might not
  // have.
  ASSERT_EQ(info.state, "completed") << info.result;
  fs::path unpacked;
  for (const auto& record : info.records) {
    // The first parent_path drops "image.bin" and the second drops "fw", which leaves the unpack
    // folder.
    if (record.text.rfind("GetDfuHandler ", 0) == 0) unpacked = fs::path(record.text.substr(14)).parent_path().parent_path();
  }
  const fs::path parent = unpacked.parent_path();
  // Pins the naming scheme, a prefix with the process id, because the folders made up below count
  // on the manager reading their names the same way.
  const std::string own = "unpack-" + std::to_string(::getpid()) + "-";
  ASSERT_EQ(unpacked.filename().string().rfind(own, 0), 0u) << unpacked;

  // Yields the id of a process that has surely ended. The child leaves through _exit, so it does
  // not run the parent's exit handlers or flush its copied buffers. The parent must reap it, since
  // an unreaped child still occupies its process id and could look alive.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string ended = "unpack-" + std::to_string(child) + "-";

  // Stands apart from the unpack folders. The links below point into it, so a cleanup that
  // followed links would delete keep.bin.
  const fs::path outside = fs::path(dfu.Folder({{"keep.bin", "ok"}}));
  struct Case {
    std::string name;
    enum { kFolder, kFile, kLink } kind;
    bool removed;
  };
  // Two folders match in full and must go. The others differ in one respect each: the kind of
  // entry, a process that still runs, a suffix of three characters in place of six, an empty
  // process id, or another prefix.
  const Case cases[] = {
      {ended + "a1B2c3", Case::kFolder, true},
      {ended + "Zz9Yy8", Case::kFolder, true},
      {ended + "q1w2e3", Case::kLink, false},                                   // a link is never followed
      {ended + "r4t5y6", Case::kFile, false},                                   // not a folder
      {own + "u7i8o9", Case::kFolder, false},                                   // this process's own
      {"unpack-" + std::to_string(::getppid()) + "-p0a1s2", Case::kFolder, false},  // its process still runs
      {ended + "abc", Case::kFolder, false},                                    // not a name the manager gives
      {"unpack--d3f4g5", Case::kFolder, false},
      {"package-" + std::to_string(child) + "-h6j7k8", Case::kFolder, false},
  };
  for (const Case& c : cases) {
    const fs::path at = parent / c.name;
    if (c.kind == Case::kFolder) {
      // A leftover folder gets a file, a link to a file and a link to a folder, so removal has to
      // handle nested content without leaving the folder.
      ASSERT_TRUE(fs::create_directories(at / "fw"));
      std::ofstream(at / "fw" / "image.bin") << "left";
      fs::create_symlink(outside / "keep.bin", at / "fw" / "outside.bin");
      fs::create_directory_symlink(outside, at / "outside");
    } else if (c.kind == Case::kLink) {
      fs::create_directory_symlink(outside, at);
    } else {
      std::ofstream(at) << "left";
    }
  }

  // Shutting down and initialising again within the same process plays the part of the next start.
  // The process id stays the same, which is why the folder with this process's own prefix must
  // survive.
  ShutDownTrilloRuntime();
  ASSERT_EQ(InitTrilloRuntime(), 0);
  ASSERT_EQ(InitTrilloSupportModules(), 0);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the entry itself, so the link case is judged by the link and not by
    // the folder it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(parent / c.name)), !c.removed);
    EXPECT_EQ(Journaled("dfu-stale-removed " + c.name), c.removed);
  }
  EXPECT_TRUE(fs::exists(outside / "keep.bin")) << "what a link inside pointed to stays";
  EXPECT_TRUE(fs::is_symlink(parent / (ended + "q1w2e3"))) << "a link in a folder's place stays";
  for (const Case& c : cases) {
    std::error_code ignored;
    // Takes away what the cleanup rightly kept. remove_all deletes a link without following it,
    // and the error code keeps a failure here from throwing.
    fs::remove_all(parent / c.name, ignored);
  }
}

// The hanging handler keeps the first run busy for up to 200 ms, which gives the second request
// something to collide with.
TEST_F(FirmwareManagerTest, OneRunAtATimeAndUnknownRunsAreAnswered) {
  const std::string id = Start(dfu.Folder({{"image.bin", "hang"}}), 200);
  FirmwareRunSpec spec{device, dfu.Folder({{"image.bin", "ok"}}), 0};
  const ControlResult second = control->RunFirmwareUpdate(spec);
  EXPECT_FALSE(second.ok);
  // The refusal names the run that is in the way, so the caller can tell which one to follow.
  EXPECT_NE(second.error.find(id + " runs"), std::string::npos) << second.error;
  // The first run is brought to its end here, so that it is not what the next calls are refused
  // for. They use an unknown run id, an unknown device and a package path that is not absolute.
  RunToEnd(id);
  EXPECT_FALSE(control->FollowFirmwareUpdate("DFU-999", 0, 0, nullptr).ok);
  EXPECT_FALSE(control->RunFirmwareUpdate({"/no/such/device", spec.package, 0}).ok);
  EXPECT_FALSE(control->RunFirmwareUpdate({device, "relative/package", 0}).ok);
  // The handler that hung outlives its run. Waiting for the unload keeps its thread from reaching
  // into the next test.
  EXPECT_TRUE(control->WaitForJournal("dfu-unloaded TiChipDfu", kWaitMs));
}

// A run in which no file reaches the device says so: nothing was installed.
TEST_F(FirmwareManagerTest, ARunThatWritesNothingEndsWithNothingToDo) {
  struct Case {
    std::vector<PackageFile> files;
    const char* state;
    const char* result;
  };
  // One written file is enough for "completed": in the third case image.bin writes nothing, but
  // lang.bin does. "nothingtodo" needs every file to be filtered out or left unwritten.
  const Case cases[] = {
      {{{"lang1.bin", "skip"}, {"lang2.bin", "skip"}}, "nothingtodo", "Nothing to update"},  // the filter kept none
      {{{"image.bin", "nowrite"}}, "nothingtodo", "Nothing to update"},                    // the handler wrote nothing
      {{{"image.bin", "nowrite"}, {"lang.bin", "ok"}}, "completed", "Update completed."},
  };
  for (const Case& c : cases) {
    // Two cases begin with "nowrite", so the number of files is added to tell them apart.
    SCOPED_TRACE(c.files.front().content + " " + std::to_string(c.files.size()));
    const std::string package = dfu.Folder(c.files);
    const FirmwareRunInfo info = RunToEnd(Start(package));
    EXPECT_EQ(info.state, c.state);
    EXPECT_EQ(info.result.rfind(c.result, 0), 0u) << info.result;
    // The percentage reaches 100 even when nothing was written, so it says that the run is over
    // and not that something was installed.
    EXPECT_EQ(info.percentage, 100);
    EXPECT_EQ(Count(info, "failed"), 0);
    if (c.files.front().content == "nowrite") {
      // The handler reports success although it wrote nothing. The manager notes the difference
      // after the release, and the final state follows that note and not the handler's report.
      EXPECT_TRUE(InOrder(Lines(info), {"completed Firmware update succeeded.", "step release",
                                        "step the handler wrote nothing of " + package + "/image.bin"}));
    }
    EXPECT_TRUE(control->WaitForJournal(std::string("dfu-end DFU-") , kWaitMs));
    // The leading space makes the state match as a separate word of the journal entry.
    EXPECT_TRUE(Journaled(std::string(" ") + c.state));
    // Without this, the next case could find the end entry and the state of this one.
    control->ClearJournal();
  }
}

// A package for the headset that an adapter carries is updated at the adapter's path by the
// headset's handler library, made for the headset's product.
TEST_F(FirmwareManagerTest, APackageForTheHeadsetBehindAnAdapterGoesToTheHeadsetsLibrary) {
  constexpr int kAdapter = 0xA401;
  constexpr int kHeadset = 0xA335;
  const std::string headsetLibrary(Velmora::FirmwareHandlerLibrary(kHeadset, "usb"));
  // The library name becomes part of a file name below, so an empty one must stop the test here.
  ASSERT_FALSE(headsetLibrary.empty());
  const std::string handlers = std::filesystem::path(dfu.library).parent_path().string();
  // Copies the test handler under the name that belongs to the headset's product, beside the
  // original. Loading the headset's library then runs the same scripted handler, and the path in
  // the "loaded" step tells which name was chosen.
  std::filesystem::copy_file(dfu.library, handlers + "/lib" + headsetLibrary + ".so",
                             std::filesystem::copy_options::overwrite_existing);
  // Replaces the fixture's device, so the runs started below go to the adapter.
  device = Attach(DeviceKind::BluetoothAdapter, kAdapter, kHeadset, "ADAPTER1");

  // The rules name the headset's product id and not the adapter's, although the update goes to the
  // adapter's path.
  const std::string package = dfu.Folder({{"image.bin", "ok"}}, RulesFor({{"image.bin", "ok"}}, kHeadset));
  const FirmwareRunInfo info = RunToEnd(Start(package));
  EXPECT_EQ(info.state, "completed") << info.result;
  // The library is picked by the headset's product, and the handler's own log line confirms that
  // it was told 0xa335 and not 0xa401.
  EXPECT_TRUE(InOrder(Lines(info), {"step loaded " + handlers + "/lib" + headsetLibrary + ".so",
                                    "step the package is for the headset 0xa335 behind the adapter",
                                    "step GetDfuHandler " + package + "/image.bin", "step acceptsDevice true",
                                    "log TestDfu::DoUpdateThread: for the product 0xa335", "end Update completed."}));

  // A package for another product, or for a headset the adapter does not carry now, is refused.
  const std::string other = dfu.Folder({{"image.bin", "ok"}}, RulesFor({{"image.bin", "ok"}}, 0xA336));
  // 0xa336 matches neither the adapter nor the headset it carries, and the message names both so
  // the mismatch can be understood.
  EXPECT_NE(RunToEnd(Start(other)).result.find("is for the product 0xa336, the device is 0xa401 and carries 0xa335"),
            std::string::npos);
  // The same package completed a moment ago. With the headset gone, 0xa335 no longer matches
  // anything at this path, so the match depends on the connection at the time of the run.
  ASSERT_TRUE(control->DisconnectHeadset(device).ok);
  ASSERT_TRUE(WaitForIdle());
  const FirmwareRunInfo alone = RunToEnd(Start(package));
  EXPECT_EQ(alone.state, "failed");
  EXPECT_NE(alone.result.find("is for the product 0xa335, the device is 0xa401"), std::string::npos) << alone.result;
}

// The key maps a package carries land where the Bluetooth handler reads them, before any handler
// runs; a map of that name is replaced.
TEST_F(FirmwareManagerTest, KeyMapsThePackageCarriesAreInstalledForTheBluetoothHandler) {
  const std::string folder = Velmora::Platform::UserDataFolder() + "/FWUpgrade";
  std::filesystem::create_directories(folder);
  // A map of the same name is put in place first, so the run has to replace a file and not just
  // create one.
  std::ofstream(folder + "/psmap_a355_211.xml") << "an old map";
  // The first map lies in a subfolder of the package and the second at its top. Both are installed
  // under their bare file names.
  const std::string rules = R"({"type":"firmware","keyMaps":["maps/psmap_a355_211.xml","psmap_a355_300.xml"],)"
                            R"("components":[{"type":"usb","pid":"A101","file":"image.bin"}]})";
  const std::string package = dfu.Folder(
      {{"image.bin", "ok"}, {"maps/psmap_a355_211.xml", "<map version=\"211\"/>"}, {"psmap_a355_300.xml", "<map/>"}}, rules);
  const FirmwareRunInfo info = RunToEnd(Start(package));
  EXPECT_EQ(info.state, "completed") << info.result;
  // Both maps must be in place before the library is loaded, since a handler could read them as
  // soon as it runs.
  EXPECT_TRUE(InOrder(Lines(info), {"step installed the key map psmap_a355_211.xml",
                                    "step installed the key map psmap_a355_300.xml", "step loaded "}));
  // Reads a whole file. A missing file gives an empty string, which fails the comparisons below.
  const auto read = [&](const std::string& name) {
    std::ifstream in(folder + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read("psmap_a355_211.xml"), "<map version=\"211\"/>");
  EXPECT_EQ(read("psmap_a355_300.xml"), "<map/>");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
  // The old map was replaced and one map was added, which makes two; a leftover temporary copy
  // would make three.
  EXPECT_EQ(files, 2u) << "no temporary file is left";

  // Names that are no key map's are refused with the package.
  for (const std::string name : {"psmap_A355_211.xml", "psmap_a355_.xml", "psmap_12345_1.xml", "psmap_a355_2x1.xml"}) {
    SCOPED_TRACE(name);
    // The file is in the package under exactly the name the rules give, so the refusal can come
    // from the name alone: an upper-case product id, no version, five characters for the product,
    // or a letter within the version.
    const std::string bad = dfu.Folder({{"image.bin", "ok"}, {name, "<map/>"}},
                                       R"({"type":"firmware","keyMaps":[")" + name +
                                           R"("],"components":[{"type":"usb","pid":"A101","file":"image.bin"}]})");
    const FirmwareRunInfo refused = RunToEnd(Start(bad));
    EXPECT_EQ(refused.state, "failed");
    EXPECT_NE(refused.result.find("is not named psmap_"), std::string::npos) << refused.result;
  }
}

}  // namespace
}  // namespace TrilloSim::Testing
