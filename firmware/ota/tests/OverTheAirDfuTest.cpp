// OverTheAirDfu end to end: update packages run by the runtime's firmware-update manager through
// the built library on the runtime's simulated over-the-air headsets (on their own USB cable and
// behind a dock), on the suite's clock running fast: firmware images and language packs, write
// errors repaired, a cut transfer closed by the next run on the same headset only, the package
// filter and the refusals.
#include <json/reader.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "OtaRunFixture.h"

namespace TrilloSim::Testing {
namespace {

// Vesk headsets that OverTheAirDfu updates over their own cable, and a dock that carries one.
constexpr int kVeskHeadset = 0xA335;
constexpr int kDock = 0xA418;
// Runs whole packages and judges each run from two sides: the lines and result the manager
// recorded, and the state and journal of the simulated headset. A test attaches a device, writes a
// package whose rules name the device's product, starts the run and waits for its end. Device
// faults must be set before the run starts. A reboot over USB gives the headset a new path, but
// its state can still be read under the path it was attached with, which the tests rely on. Tests
// through the dock slow the clock before attaching.
class OverTheAirDfuTest : public OtaRunTest {
 protected:
  // The name becomes the file name in the handler folder, and the macro is the path of the built
  // library that SetUp copies there.
  OverTheAirDfuTest() : OtaRunTest("OverTheAirDfu", VLM_OTA_DFU_HANDLER) {}

  // Version 100 differs from the versions that the test images carry, so an installed image shows.
  // The serial number matters to tests that look for a resume marker, since the marker's file name
  // contains it.
  static OtaDeviceSpec Usb(int productId = kVeskHeadset, const std::string& serial = "VESK0001") {
    OtaDeviceSpec spec;
    spec.productId = productId;
    spec.serialNumber = serial;
    spec.firmwareVersion = 100;
    spec.rebootSeconds = 3;
    return spec;
  }
  // The same headset reached through a dock: the headset keeps its own product id and serial
  // number, and the dock adds its id beside them.
  static OtaDeviceSpec ThroughDock() {
    OtaDeviceSpec spec = Usb();
    spec.throughAdapter = true;
    spec.adapterProductId = kDock;
    return spec;
  }
};

TEST_F(OverTheAirDfuTest, AFirmwareImageIsWrittenOverUsbAndTheHeadsetRebootsIntoIt) {
  const std::string path = AttachOta(Usb());
  // The first line is 10 bytes, so the image is 2500 bytes long. The simulated device takes its
  // new version, 412, from that line once it has rebooted.
  const std::string image = "VLMFW 412\n" + Pattern(2490);
  // The device's stack version equals the package's: the short image fits, the full one goes.
  const std::string package = dfu.Folder({{"fw/full.bin", Pattern(4000, 9)}, {"fw/short.bin", image}},
                                         Rules(kVeskHeadset, {{"fw/full.bin", "image", "01 02", 0, true},
                                                              {"fw/short.bin", "image", "01 02", 0, false}}));
  const FirmwareRunInfo info = Run(path, package);
  ASSERT_EQ(info.state, "completed") << info.result << ::testing::PrintToString(Lines(info));
  // These lines must appear in this order, with others allowed in between. The first block of 102
  // of 2500 bytes is 4 percent, and address 918 is 9 times 102, the tenth block, written with an
  // acknowledgement. The 25 progress records below follow from 24 full blocks (2448 bytes) and a
  // last one of 52.
  EXPECT_TRUE(InOrder(Lines(info),
                      {"step DFUFileDescriptorFilter kept 1 of 2 files", "step GetDfuHandler " + package + "/fw/short.bin",
                       "log OTADFU::DoUpdateThread: Trying OTA DFU on device with path:" + path,
                       "log OTADFU::TransferFile: OTADFU: Total size 2500", "progress Writing 4",
                       "log OTADFU::TransferFile: OTADFU: Writing bytes with ack at address 918",
                       "progress Writing 100",
                       "log OTADFU::TransferFile: Closing file with CRC = " + std::to_string(Crc(image)), "log OTADFU::RebootDevice: Starting reboot of device with serial numberVESK0001",
                       "completed Update completed.", "end Update completed."}));
  // One record per block of 102 bytes.
  EXPECT_EQ(Progress(info).size(), 25u);
  // Asked under the path from before the reboot; the state's own path member then gives the new
  // one.
  const OtaState state = State(path);
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files[0].name, "pera.txt");
  EXPECT_EQ(state.files[0].state, "closed");
  EXPECT_EQ(state.files[0].crc, Crc(image));
  EXPECT_EQ(state.targetPartition, 0) << "the firmware partition";
  EXPECT_EQ(state.reboots, 1);
  EXPECT_NE(state.path, path) << "the headset came back under a new path";
  EXPECT_TRUE(Journaled("ota-reboot " + path + " 4"));
  // It runs the image's version now, and says so.
  EXPECT_EQ(state.firmwareVersion, 412);
  EXPECT_EQ(state.partitions[0].version, 412);
  // The version is also read through the runtime's interfaces, as a client would see it. The
  // device obtained here must be released again by the test.
  IDevice* returned = Device(state.path);
  ASSERT_NE(returned, nullptr);
  IHostCommand* hostCommand = nullptr;
  ASSERT_EQ(returned->getHostCommand(&hostCommand), 0);
  char16_t version[32] = {};
  EXPECT_EQ(hostCommand->getFirmwareVersion(FirmwareVersion_Base, version, 32), 0);
  EXPECT_EQ(std::u16string(version), u"412");
  returned->release();
  // No remote lock may be left on the headset once the update is over.
  EXPECT_FALSE(state.remoteLock);
  EXPECT_FALSE(MarkerExists()) << "the marker goes with the close";
  // The manager lets the handler library go at the end of the run, which it could not do if the
  // handler were still busy.
  EXPECT_FALSE(dfu.LibraryLoaded());
}

TEST_F(OverTheAirDfuTest, AnImageAndALanguagePackOfOnePackageFollowTheHeadsetAcrossItsReboots) {
  const std::string path = AttachOta(Usb());
  // The image and the pack are two files of one run. The headset comes back under a new path after
  // the first, and the second must be sent there.
  const std::string package =
      dfu.Folder({{"fw.bin", "VLMFW 130\n" + Pattern(900)}, {"lang/1031.bin", Pattern(400)}},
                 Rules(kVeskHeadset, {{"fw.bin"}, {"lang/1031.bin", "language", "03", 1031}}, R"({"dfuparamLang":"1031"})"));
  const FirmwareRunInfo info = Run(path, package);
  ASSERT_EQ(info.state, "completed") << info.result << ::testing::PrintToString(Lines(info));
  const OtaState state = State(path);
  // The completed line is expected twice, once per file, with the change of path between them.
  EXPECT_TRUE(InOrder(Lines(info), {"step DFUFileDescriptorFilter kept 2 of 2 files", "completed Update completed.",
                                    "step the device is now at ", "step GetDfuHandler " + package + "/lang/1031.bin",
                                    "completed Update completed.", "end Update completed."}));
  EXPECT_EQ(state.firmwareVersion, 130);
  EXPECT_EQ(state.language, 1031);
  EXPECT_EQ(state.reboots, 2) << "into the image, then after the pack";
  // Files are listed in the order they were opened, so the pack is the second entry.
  ASSERT_EQ(state.files.size(), 2u);
  EXPECT_EQ(state.files[1].state, "closed");
}

TEST_F(OverTheAirDfuTest, AnUpdateStartedFromTheUpdatesPageInstallsThePackage) {
  const std::string path = AttachOta(Usb());
  // The offer ties a version and a package to the product. The id it is given is then used in the
  // requests and in the journal.
  UpdateOffer offer;
  offer.productId = kVeskHeadset;
  offer.version = "140";
  offer.package = dfu.Folder({{"fw.bin", "VLMFW 140\n" + Pattern(700)}}, Rules(kVeskHeadset, {{"fw.bin"}}));
  std::string id;
  ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
  // Sends one request to the runtime's REST interface and answers the parsed JSON. The interface
  // takes and fills UTF-16 text, so both directions are converted.
  const auto request = [](const std::string& uri) {
    std::vector<char16_t> reply(16384);
    EXPECT_EQ(getTrilloRestAPI()->request(Velmora::Platform::ToUtf16(uri).c_str(), nullptr, reply.data(),
                                          static_cast<int>(reply.size())),
              0);
    Json::Value value;
    std::string error;
    std::istringstream text(Velmora::Platform::ToUtf8(reply.data()));
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &value, &error)) << error;
    return value;
  };
  ASSERT_EQ(request("/trilloapi/updates/start?id=" + id + "&pid=" + Hex(kVeskHeadset))["status"], "success");
  // Starting answers at once while the update runs on, so the status is read after the journal has
  // recorded the end.
  ASSERT_TRUE(control->WaitForJournal("update-end " + id, kWaitMs));
  const Json::Value status = request("/trilloapi/updates/status?id=" + id);
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["reason"], "succeeded") << status.toStyledString();
  EXPECT_EQ(status["percentage"], 100);
  EXPECT_TRUE(Journaled("dfu-loaded OverTheAirDfu"));
  EXPECT_EQ(State(path).firmwareVersion, 140);
}

TEST_F(OverTheAirDfuTest, ALanguagePackThroughTheDockReplacesTheOtherLanguage) {
  // Replaces the faster speed that SetUp chose. At 20 times real time the handler's first wait of
  // 5 s lasts 250 ms, against 12.5 ms at 400 times, which a busy machine could miss.
  Velmora::Platform::Clock::Run(kAdapterClock);
  const std::string dock = AttachOta(ThroughDock());
  // The pack for 1031 is 700 bytes and the one for 1036 only 300, so the CRC check below also
  // shows which of the two was sent.
  const std::string pack = Pattern(700);
  const std::string package =
      dfu.Folder({{"lang/1031.bin", pack}, {"lang/1036.bin", Pattern(300)}},
                 Rules(kDock, {{"lang/1031.bin", "language", "02 05", 1031}, {"lang/1036.bin", "language", "01", 1036}},
                       R"({"dfuparamLang":"1031"})"));
  const FirmwareRunInfo info = Run(dock, package);
  ASSERT_EQ(info.state, "completed") << info.result << ::testing::PrintToString(Lines(info));
  // The language parameter chooses 1031, which leaves one of the two packs. The wait after the
  // reboot is for a headset connected by Bluetooth, not for a new USB path.
  EXPECT_TRUE(InOrder(Lines(info), {"step GetDfuHandler " + package + "/lang/1031.bin",
                                    "log OTADFU::DFUFileDescriptorFilter: Found language parameter, selected language =  1031",
                                    "log OTADFU::DFUFileDescriptorFilter: Removed languages not needed, descriptor size =  1",
                                    "log OTADFU::RebootDevice: Searching for BT connected Vesk device",
                                    "completed Update completed."}));
  ASSERT_FALSE(Progress(info).empty());
  EXPECT_EQ(Progress(info).back(), 100);
  const OtaState state = State(dock);
  EXPECT_EQ(state.path, dock) << "a dock stays; its headset reconnects";
  EXPECT_EQ(state.language, 1031);
  // The free partition took the pack; the US English pack was removed as another language.
  ASSERT_EQ(state.partitions.size(), 3u);
  EXPECT_EQ(state.partitions[1].contentId, 0);
  EXPECT_EQ(state.partitions[2].contentId, 1031);
  // The package's version text "02 05" is read as two hex bytes, high byte first, giving 0x0205.
  EXPECT_EQ(state.partitions[2].version, 0x0205);
  // Removing the old language and installing the new one cost one reboot together.
  EXPECT_EQ(state.reboots, 1);
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files[0].crc, Crc(pack));
  EXPECT_TRUE(Journaled("ota-partition-mounted " + dock + " 2 1031"));
}

TEST_F(OverTheAirDfuTest, AFirmwareImageThroughTheDockReachesTheHeadsetAndItReconnectsRunningIt) {
  Velmora::Platform::Clock::Run(kAdapterClock);
  const std::string dock = AttachOta(ThroughDock());
  // 1210 bytes in all, with version 260 on the first line.
  const std::string image = "VLMFW 260\n" + Pattern(1200);
  const FirmwareRunInfo info = Run(dock, dfu.Folder({{"fw.bin", image}}, Rules(kDock, {{"fw.bin"}})));
  ASSERT_EQ(info.state, "completed") << info.result << ::testing::PrintToString(Lines(info));
  EXPECT_TRUE(InOrder(Lines(info), {"log OTADFU::TransferFile: Closing file with CRC = " + std::to_string(Crc(image)),
                                    "log OTADFU::RebootDevice: Searching for BT connected Vesk device",
                                    "completed Update completed."}));
  // The dock's path is also the key to the state of the headset behind it.
  const OtaState state = State(dock);
  EXPECT_EQ(state.path, dock) << "a dock stays; its headset reconnects";
  EXPECT_EQ(state.firmwareVersion, 260);
  EXPECT_EQ(state.reboots, 1);
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files[0].state, "closed");
  EXPECT_EQ(state.language, 1033) << "the stored language is set again after the reboot";
}

// A package for the headset itself, run on the dock that carries it: the manager hands the dock's
// path to the handler, which reaches the headset through it; an image and a language pack.
TEST_F(OverTheAirDfuTest, APackageForTheHeadsetRunsOnTheDockThatCarriesIt) {
  // Slowed before the dock is attached, so that the headset is reported at the slower speed from
  // the start.
  Velmora::Platform::Clock::Run(kAdapterClock);
  const std::string dock = AttachOta(ThroughDock());
  const std::string image = "VLMFW 270\n" + Pattern(900);
  const std::string pack = Pattern(500);
  // The rules name the headset's product although the run is started on the dock, so the match has
  // to be made with the headset the dock carries.
  const std::string package =
      dfu.Folder({{"fw.bin", image}, {"lang/1031.bin", pack}},
                 Rules(kVeskHeadset, {{"fw.bin"}, {"lang/1031.bin", "language", "02 01", 1031}}, R"({"dfuparamLang":"1031"})"));
  const FirmwareRunInfo info = Run(dock, package);
  ASSERT_EQ(info.state, "completed") << info.result << ::testing::PrintToString(Lines(info));
  EXPECT_TRUE(InOrder(Lines(info), {"step DFUFileDescriptorFilter kept 2 of 2 files", "completed Update completed.",
                                    "step GetDfuHandler " + package + "/lang/1031.bin", "completed Update completed."}));
  const OtaState state = State(dock);
  EXPECT_EQ(state.path, dock);
  EXPECT_EQ(state.firmwareVersion, 270);
  EXPECT_EQ(state.language, 1031);
  // One reboot for each of the two files.
  EXPECT_EQ(state.reboots, 2);
  ASSERT_EQ(state.files.size(), 2u);
  EXPECT_EQ(state.files[0].crc, Crc(image));
  EXPECT_EQ(state.files[1].crc, Crc(pack));
}

TEST_F(OverTheAirDfuTest, AReleaseEndsTheWaitForAHeadsetThatDoesNotReconnect) {
  Velmora::Platform::Clock::Run(kAdapterClock);
  const std::string dock = AttachOta(ThroughDock());
  OtaFault gone;
  gone.neverReturns = true;
  Fault(dock, gone);
  // Run() takes no time limit, so the device is set here and the run is started directly with a
  // limit of 20000 ms.
  device = dock;
  // The run's time limit passes while the handler waits (up to 103 s) for the rebooted headset.
  const FirmwareRunInfo info = RunToEnd(Start(dfu.Folder({{"fw.bin", Pattern(300)}}, Rules(kDock, {{"fw.bin"}})), 20000));
  EXPECT_EQ(info.state, "failed");
  EXPECT_NE(info.result.find("did not end within 20000 ms"), std::string::npos) << info.result;
  // Shows that the run had got as far as the reboot, so the time was spent waiting for the headset
  // and not in the transfer.
  EXPECT_TRUE(Journaled("ota-reboot " + dock + " 4"));
  // With the clock standing still, only the release can end that wait and let the library go.
  Velmora::Platform::Clock::Hold();
  // The deadline uses the system's steady clock. The suite's clock stands still here, so a
  // deadline on it would never come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (dfu.LibraryLoaded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(dfu.LibraryLoaded()) << "the released handler still waits for the headset";
}

TEST_F(OverTheAirDfuTest, WriteErrorsTheDeviceReportsAreWrittenAgain) {
  const std::string path = AttachOta(Usb());
  OtaFault fault;
  // 306 is the start of the fourth block (3 times 102), while 1500 lies inside the block from 1428
  // to 1529. Both an error at a block's edge and one within a block are covered.
  fault.nakOffsets = {306, 1500};
  Fault(path, fault);
  const std::string image = Pattern(2048);
  const FirmwareRunInfo info =
      Run(path, dfu.Folder({{"fw.bin", image}}, Rules(kVeskHeadset, {{"fw.bin"}})));
  ASSERT_EQ(info.state, "completed") << info.result << ::testing::PrintToString(Lines(info));
  // The rewrite starts at the offset the device reported, even where that is not the start of a
  // block. Each error is mended at the first try, after a pause of 5.
  EXPECT_TRUE(InOrder(Lines(info), {"log OTADFU::TransferFile: Retry of writing at 306success. Total pause was = 5",
                                    "log OTADFU::TransferFile: Retry of writing at 1500success. Total pause was = 5"}));
  const OtaState state = State(path);
  // One error for each offset: the rewrites were accepted and raised none.
  EXPECT_EQ(state.naks, 2);
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files[0].state, "closed") << "the close's CRC matched what the device holds";
  EXPECT_EQ(state.files[0].crc, Crc(image));
}

TEST_F(OverTheAirDfuTest, ADeviceThatNeverTakesARewriteFailsTheTransferAfterSevenTries) {
  const std::string path = AttachOta(Usb());
  OtaFault fault;
  // Offset 200 lies in the second block and is reported again after each rewrite. The pauses are
  // 5, 10, 15, 20, 25, 30 and 35; the seventh is the first above 30. Seven rewrites and the first
  // write make the eight errors expected below.
  fault.nakOffsets = {200};
  fault.nakAlways = true;
  Fault(path, fault);
  const FirmwareRunInfo info = Run(path, dfu.Folder({{"fw.bin", Pattern(600)}}, Rules(kVeskHeadset, {{"fw.bin"}})));
  EXPECT_EQ(info.state, "failed");
  EXPECT_EQ(info.result, "Firmware update failed: File transfer failed.");
  // Each rewrite is taken but reported again, so the pause grows by 5 s until it passes 30 s.
  EXPECT_EQ(State(path).naks, 8);
  EXPECT_TRUE(MarkerExists()) << "the open transfer stays remembered";
}

TEST_F(OverTheAirDfuTest, ACutTransferIsClosedByTheNextRunOnTheSameHeadsetOnly) {
  const std::string first = AttachOta(Usb(kVeskHeadset, "VESK-A"));
  OtaFault cut;
  // Four blocks, 408 bytes, arrive before the headset vanishes at the fifth. The handle is never
  // closed, which is what leaves the marker behind.
  cut.cutOffAtWrite = 5;
  Fault(first, cut);
  const std::string image = Pattern(1500);
  const std::string package = dfu.Folder({{"fw.bin", image}}, Rules(kVeskHeadset, {{"fw.bin"}}));
  FirmwareRunInfo info = Run(first, package);
  ASSERT_EQ(info.state, "failed");
  EXPECT_EQ(info.result, "Firmware update failed: File transfer failed.");
  // The marker is looked up by serial number, because the headset's path will be another one when
  // it returns.
  ASSERT_TRUE(MarkerExists("VESK-A"));
  {
    // The whole text is compared, so the layout of the file is fixed as well as its values. The
    // CRC is that of the full image, not of the part that was written, and 1 is the handle that
    // was open at the cut.
    std::ifstream file(Marker("VESK-A"));
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str(), "{\n\t\"crc\" : " + std::to_string(Crc(image)) + ",\n\t\"fileHandle\" : 1,\n\t\"serial\" : \"VESK-A\"\n}\n");
  }

  // Another headset of the same product: the marker is not its own, so no handle is closed there,
  // and its own transfer leaves the first headset's marker alone.
  const std::string second = AttachOta(Usb(kVeskHeadset, "VESK-B"));
  info = Run(second, package);
  ASSERT_EQ(info.state, "completed") << info.result;
  // File() answers a pointer into the state it is given, so the state is kept in a variable. A
  // temporary would be gone before the pointer is used.
  const OtaState secondState = State(second);
  EXPECT_EQ(File(secondState, "stale"), nullptr);
  EXPECT_FALSE(MarkerExists("VESK-B")) << "removed at its close";
  EXPECT_TRUE(MarkerExists("VESK-A"));
  // Its reboot gave the second headset a new path, so the current one is asked for before it is
  // unplugged. The first headset's next run then has no other one beside it.
  TrilloSimHid()->Remove(State(second).path);

  // The first headset comes back; its next run closes the handle its cut transfer left open,
  // writes again and completes.
  std::string back;
  ASSERT_TRUE(TrilloSimHid()->Return(first, 0, &back));
  // The path was given by Return and not by Attach, so it has to be added to the list that
  // TearDown clears.
  devices.Keep(back);
  // An empty fault replaces the cut, so that the next run is not broken off as well.
  Fault(first, OtaFault{});
  info = Run(back, package);
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_TRUE(InOrder(Lines(info), {"log OTADFU::CloseStaleTransfer: Removing file handle sucessfull."}));
  const OtaState firstState = State(first);
  const OtaFileInfo* stale = File(firstState, "stale");
  // The device lists the old handle as stale, not as closed: it was dropped without a matching
  // CRC, and the complete file follows under an entry of its own.
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(stale->handle, 1u);
  const OtaFileInfo* closed = File(firstState, "closed");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->crc, Crc(image));
  EXPECT_FALSE(MarkerExists());
}

TEST_F(OverTheAirDfuTest, TheNextRunOnTheSameHeadsetClosesTheHandleTheCutLeftOpen) {
  const std::string path = AttachOta(Usb(kVeskHeadset, "VESK-C"));
  OtaFault cut;
  // The cut comes at the third block, after 204 of the 1000 bytes.
  cut.cutOffAtWrite = 3;
  Fault(path, cut);
  const std::string package = dfu.Folder({{"fw.bin", Pattern(1000)}}, Rules(kVeskHeadset, {{"fw.bin"}}));
  ASSERT_EQ(Run(path, package).state, "failed");
  ASSERT_TRUE(MarkerExists());
  std::string back;
  ASSERT_TRUE(TrilloSimHid()->Return(path, 0, &back));
  devices.Keep(back);
  Fault(path, OtaFault{});
  const FirmwareRunInfo info = Run(back, package);
  ASSERT_EQ(info.state, "completed") << info.result;
  // The order matters here: the old handle is closed before the new transfer begins.
  EXPECT_TRUE(InOrder(Lines(info), {"log OTADFU::CloseStaleTransfer: Removing file handle sucessfull.",
                                    "log OTADFU::TransferFile: OTADFU: Total size 1000", "completed Update completed."}));
  // The journal names the new path together with handle 1, so the close was sent to the returned
  // headset.
  EXPECT_TRUE(Journaled("ota-close " + back + " 1 stale"));
  const OtaState state = State(path);
  // The device's list of files outlives the cut and the return, so both runs are in it: the
  // dropped file first, then the complete one.
  ASSERT_EQ(state.files.size(), 2u);
  EXPECT_EQ(state.files[0].state, "stale");
  EXPECT_EQ(state.files[1].state, "closed");
  EXPECT_FALSE(MarkerExists());
}

// Each case fails for a reason that can be known before a file is opened. Beside the message, the
// test checks that the device has no file at all afterwards.
TEST_F(OverTheAirDfuTest, UpdatesTheDeviceCannotTakeAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::vector<OtaPartition> partitions;
    OtaFault fault;
    Component component;
    std::string result;
  };
  // The first value is the partition's content and the last its place in the table. The first
  // table has a free partition but none with content 0x8002, the firmware; the second has both,
  // but just two partitions in all.
  const std::vector<OtaPartition> noFirmware = {{1033, 1, 0}, {1031, 1, 1}, {0, 0, 2}};
  const std::vector<OtaPartition> twoOnly = {{0x8002, 1, 0}, {0, 0, 1}};
  OtaFault notReady;
  notReady.notReady = true;
  for (const Case& c :
       {Case{"no firmware partition", noFirmware, {}, {"f.bin"}, "Could not find suitable partition for update."},
        Case{"two partitions", twoOnly, {}, {"f.bin"}, "Problem with existing partitions."},
        Case{"not ready", {}, notReady, {"f.bin"},
             "OTA DFU ready command reports device not ready. Quit without loading file."},
        Case{"bad version", {}, {}, {"f.bin", "image", "x1 02"}, "Bad version of update file."}}) {
    SCOPED_TRACE(c.name);
    OtaDeviceSpec spec = Usb();
    spec.partitions = c.partitions;
    const std::string path = AttachOta(spec);
    Fault(path, c.fault);
    const FirmwareRunInfo info = Run(path, dfu.Folder({{"f.bin", Pattern(300)}}, Rules(kVeskHeadset, {c.component})));
    EXPECT_EQ(info.state, "failed");
    EXPECT_EQ(info.result, "Firmware update failed: " + c.result);
    // The failure must be reported exactly once, not once more by each layer it passes through.
    EXPECT_EQ(Count(info, "failed"), 1);
    EXPECT_TRUE(State(path).files.empty());
    // The cases share one serial number, so the device is removed before the next one is attached.
    TrilloSimHid()->Remove(path);
  }
}

// These failures come during the transfer, at the close or around a reboot. The marker is checked
// too: it must remain when a handle was left open and be gone when the file had been closed.
TEST_F(OverTheAirDfuTest, TransfersAndRebootsThatCannotEndWellFail) {
  struct Case {
    std::string name;
    bool throughDock;
    std::vector<OtaPartition> partitions;
    OtaFault fault;
    Component component;
    std::string result;
    std::string log;
    bool markerStays;
  };
  OtaFault badSum;
  badSum.badChecksum = true;
  OtaFault closeRefused;
  closeRefused.refuseClose = true;
  OtaFault stays;
  stays.staysAfterReboot = true;
  // The dock's own path does not change, so a different serial number is the sign that another
  // headset answered after the reset.
  OtaFault otherHeadset;
  otherHeadset.serialAfterReboot = "VESK-OTHER";
  // The write fails at 200 but is reported at 5000. The file has 600 bytes, so there is nothing to
  // write again at that offset, and the transfer must fail instead of reading past the file.
  OtaFault nakOutside;
  nakOutside.nakOffsets = {200};
  nakOutside.nakReportedOffset = 5000;
  // With this fault a partition is still there after its removal and the reboot, so no free one
  // ever appears.
  OtaFault keeps;
  keeps.keepsPartitions = true;
  // Firmware and two languages fill the table, so the pack for 1036 can be placed only after one
  // of them has been removed.
  const std::vector<OtaPartition> allTaken = {{0x8002, 1, 0}, {1033, 1, 1}, {1031, 1, 2}};
  const Component image{"f.bin"};
  const Component pack{"f.bin", "language", "01", 1036};
  for (const Case& c : {
           Case{"checksum mismatch", false, {}, badSum, image, "File transfer failed.", "does not match checksum", false},
           Case{"close refused", false, {}, closeRefused, image, "File transfer failed.", "close file failed.", true},
           Case{"never disconnects", false, {}, stays, image, "Upgrade reboot failed", "Device did not disconnect.", false},
           Case{"another headset behind the dock", true, {}, otherHeadset, image, "Upgrade reboot failed",
                "Device with a different serial number appeared after reset.", false},
           Case{"write error outside the file", false, {}, nakOutside, image, "File transfer failed.",
                "The device reported a write error at offset 5000, outside the file of 600 bytes.", true},
           Case{"partition never freed", false, allTaken, keeps, pack, "Could not find suitable partition for update.",
                "Starting reboot of device", false},
       }) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, since the cases through the dock need the slower clock and the
    // others do not.
    Velmora::Platform::Clock::Run(c.throughDock ? kAdapterClock : kFastClock);
    OtaDeviceSpec spec = c.throughDock ? ThroughDock() : Usb();
    spec.partitions = c.partitions;
    const std::string path = AttachOta(spec);
    Fault(path, c.fault);
    const int product = c.throughDock ? kDock : kVeskHeadset;
    const FirmwareRunInfo info = Run(path, dfu.Folder({{"f.bin", Pattern(600)}}, Rules(product, {c.component})));
    EXPECT_EQ(info.state, "failed");
    EXPECT_EQ(info.result, "Firmware update failed: " + c.result);
    EXPECT_EQ(Count(info, "failed"), 1);
    // The text may stand anywhere in any line; its place among the other lines is not checked.
    bool logged = false;
    for (const auto& line : Lines(info)) logged = logged || line.find(c.log) != std::string::npos;
    EXPECT_TRUE(logged) << c.log;
    // After a checksum mismatch the file was still closed, so no marker remains. A refused close,
    // or an error outside the file, leaves the handle open and the marker in place.
    EXPECT_EQ(MarkerExists("VESK0001"), c.markerStays);
    const OtaState state = State(path);
    if (c.name == "checksum mismatch") {
      ASSERT_EQ(state.files.size(), 1u);
      EXPECT_EQ(state.files[0].state, "closed") << "closed with the CRC before the transfer fails";
    }
    if (c.name == "partition never freed") {
      // One removal and reboot for each partition the device has, then it gives up.
      EXPECT_GE(state.reboots, 1);
      // At most four for the three partitions: one for each and one to spare. The bound shows that
      // the handler does not go on removing and rebooting without end.
      EXPECT_LE(state.reboots, static_cast<int>(allTaken.size()) + 1);
      EXPECT_TRUE(state.files.empty());
    }
    // The path may have changed in a reboot, so the current one is removed.
    TrilloSimHid()->Remove(state.path);
    // The next case uses the same serial number and would otherwise find this case's marker.
    // Removing a file that does not exist does no harm.
    std::filesystem::remove(Marker("VESK0001"));
  }
}

// After its reboot the headset is found again by its serial number, never as another headset of
// the same product that happens to be plugged in.
TEST_F(OverTheAirDfuTest, TheRebootedHeadsetIsFoundByItsSerialNumber) {
  // Attached first and with the same product id, so that a search by product alone could settle on
  // this one.
  const std::string other = AttachOta(Usb(kVeskHeadset, "VESK-OTHER"));
  const std::string path = AttachOta(Usb(kVeskHeadset, "VESK-MINE"));
  const FirmwareRunInfo info =
      Run(path, dfu.Folder({{"fw.bin", "VLMFW 150\n" + Pattern(500)}}, Rules(kVeskHeadset, {{"fw.bin"}})));
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_EQ(State(path).firmwareVersion, 150);
  const OtaState untouched = State(other);
  // A reboot over USB would have changed the path, so an equal path shows that this headset was
  // not restarted. It also got no file and no language command.
  EXPECT_EQ(untouched.path, other);
  EXPECT_EQ(untouched.firmwareVersion, 100);
  EXPECT_TRUE(untouched.files.empty());
  EXPECT_FALSE(Journaled("ota-language " + other));
}

// A marker that cannot be read names no handle: nothing is closed on the device, and it goes.
TEST_F(OverTheAirDfuTest, AnUnreadableMarkerClosesNothing) {
  const std::string path = AttachOta(Usb());
  // SetUp clears old markers but does not create the folder, so it may not exist yet.
  std::filesystem::create_directories(markers);
  // The JSON breaks off before the value. The stream is a temporary and is closed at the end of
  // the statement, so the text is on disk before the run reads it.
  std::ofstream(Marker("VESK0001")) << "{ \"fileHandle\" : ";
  const FirmwareRunInfo info = Run(path, dfu.Folder({{"fw.bin", Pattern(300)}}, Rules(kVeskHeadset, {{"fw.bin"}})));
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_TRUE(InOrder(Lines(info), {"log OTADFU::RestoreHandle: Deserializing from file failed."}));
  // A handle number that could not be read must not be sent to the device as 0.
  EXPECT_FALSE(Journaled("ota-close " + path + " 0"));
  ASSERT_EQ(State(path).files.size(), 1u);
  EXPECT_FALSE(MarkerExists());
}

// The one marker for every device that earlier versions kept (handle.json) is taken over by the
// device it names, and left alone by any other.
TEST_F(OverTheAirDfuTest, ASharedMarkerIsClosedByTheDeviceItNamesOnly) {
  // The attached headset is VESK0001 both times. In the first round the marker names another
  // device, in the second this one.
  for (const char* owner : {"VESK-ELSE", "VESK0001"}) {
    SCOPED_TRACE(owner);
    const bool mine = std::string(owner) == "VESK0001";
    const std::string path = AttachOta(Usb());
    std::filesystem::create_directories(markers);
    // Handle 7 is one that this device has not given out, so a close of 7 in the journal can only
    // have come from this marker.
    std::ofstream(markers + "/handle.json") << "{\"crc\" : 5, \"fileHandle\" : 7, \"serial\" : \"" << owner << "\"}";
    const FirmwareRunInfo info = Run(path, dfu.Folder({{"fw.bin", Pattern(300)}}, Rules(kVeskHeadset, {{"fw.bin"}})));
    ASSERT_EQ(info.state, "completed") << info.result;
    // The space after the 7 keeps the match from accepting a longer number such as 70.
    EXPECT_EQ(Journaled("ota-close " + path + " 7 "), mine);
    // The file goes when its owner has used it, and otherwise stays for the device it names.
    EXPECT_EQ(std::filesystem::exists(markers + "/handle.json"), !mine);
    EXPECT_FALSE(MarkerExists("VESK0001"));
    // The completed run rebooted the headset, so it is removed under its current path. The same
    // serial number is attached again in the next round.
    TrilloSimHid()->Remove(State(path).path);
    std::filesystem::remove(markers + "/handle.json");
  }
}

// Each case states which of the five files must remain. The run is not meant to succeed: it is
// watched just up to the first open, which shows what the filter decided.
TEST_F(OverTheAirDfuTest, TheFilterKeepsTheFilesTheHeadsetNeeds) {
  struct Case {
    std::string name;
    int stackVersion;     // the device's
    std::string parameters;
    std::vector<std::string> kept;
  };
  // Two images (full, short) and three language packs; the device runs version 100 with US
  // English (version 0x0100) stored.
  const std::vector<Component> components = {{"full.bin", "image", "01", 0, true},
                                             {"short.bin", "image", "01", 0, false},
                                             {"1033.bin", "language", "0100", 1033},
                                             {"1031.bin", "language", "0200", 1031},
                                             {"1040.bin", "language", "0300", 1040}};
  // An equal stack version selects the short image, and another one or a recovery the full one. A
  // version parameter of 100 equals what the device runs, so no image is kept. A pack is dropped
  // when its language is already stored in the same version. Language 1049 is not in the package,
  // so the US English pack is kept beside the image.
  for (const Case& c : {
           Case{"same stack, same language stored", 7, "{}", {"short.bin"}},
           Case{"other stack", 9, "{}", {"full.bin"}},
           Case{"recovery", 7, R"({"dfuparamRecovery":"true"})", {"full.bin"}},
           Case{"language change only", 7, R"({"dfuparamLang":"1031","dfuparamVersion":"100"})", {"1031.bin"}},
           Case{"new firmware and language", 7, R"({"dfuparamLang":"0x40f","dfuparamVersion":"99"})",
                {"short.bin", "1031.bin"}},
           Case{"language not in the package", 7, R"({"dfuparamLang":"1049"})", {"short.bin", "1033.bin"}},
           Case{"US English alias", 7, R"({"dfuparamLang":"0x8001"})", {"short.bin"}},
           Case{"language that is no number", 7, R"({"dfuparamLang":"German"})", {"short.bin"}},
       }) {
    SCOPED_TRACE(c.name);
    OtaDeviceSpec spec = Usb();
    spec.stackVersion = c.stackVersion;
    const std::string path = AttachOta(spec);
    // A device that refuses every open: the run ends at the first file after the filter.
    OtaFault refuse;
    // More refusals than the run is expected to use up, so that no file is opened and the device
    // stays as the filter found it.
    refuse.refuseOpens = 1000;
    Fault(path, refuse);
    std::vector<PackageFile> files;
    for (const Component& component : components) files.push_back({component.file, Pattern(50)});
    const std::string package = dfu.Folder(files, Rules(kVeskHeadset, components, c.parameters));
    device = path;
    // Started directly, because Run() takes no time limit and this one is set to 600000 ms.
    const std::string id = Start(package, 600000);
    FirmwareRunInfo info = RunToEnd(id);
    // The filter's line gives the number of files kept, and the next line the name of the first
    // one. Further names in a case's list are therefore covered by the count alone.
    const std::string kept = "step DFUFileDescriptorFilter kept " + std::to_string(c.kept.size()) + " of 5 files";
    EXPECT_TRUE(InOrder(Lines(info), {kept, "log OTADFU::DoUpdateThread: Trying OTA DFU on device with path:" + path +
                                                " with file " + package + "/" + c.kept.front()}));
    // Nothing was opened and there was no reboot, so the headset still has the path it was
    // attached with.
    TrilloSimHid()->Remove(path);
  }
}

}  // namespace
}  // namespace TrilloSim::Testing
