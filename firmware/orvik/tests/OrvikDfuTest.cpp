// OrvikDfu end to end: update packages run by the runtime's firmware-update manager through the
// built library on the runtime's simulated Zyl headsets, on the suite's clock running fast: the
// set-id, the image transfer with its reset and read-back, write errors repaired, the refusals and
// the package filter; and the handler from the same library behind a Zyl adapter and on an empty
// device path.
#include <dlfcn.h>

#include <condition_variable>
#include <mutex>

#include "OtaRunFixture.h"
#include "firmware/FWUEvents.h"
#include "foundation/Products.h"
#include "framework/RecordText.h"
#include "platform/Text.h"

namespace TrilloSim::Testing {
namespace {

constexpr int kZylHeadset = 0xA321;
constexpr int kZylAdapter = 0xA40B;

class OrvikDfuTest : public OtaRunTest {
 protected:
  OrvikDfuTest() : OtaRunTest("OrvikDfu", VLM_ORVIK_DFU_HANDLER) {}

  // The common headset: firmware 200 and a reboot of 20 seconds. Other tests lean on the 200, such
  // as the filter cases, where package version 200 means the same firmware and 300 another.
  static OtaDeviceSpec Zyl(int productId = kZylHeadset, const std::string& serial = "ZYL0001") {
    OtaDeviceSpec spec;
    spec.family = OtaFamily::Zyl;
    spec.productId = productId;
    spec.serialNumber = serial;
    spec.firmwareVersion = 200;
    spec.rebootSeconds = 20;
    return spec;
  }
};

TEST_F(OrvikDfuTest, TheSetIdIsWrittenWhenTheComponentHasNoFile) {
  const std::string path = AttachOta(Zyl());
  // An empty file name is what makes this a set-id run. The parts are hexadecimal, so 1.2.A.10
  // must reach the device as 1, 2, 10, 16.
  Component setId{"", "image", "1.2.A.10", 0, true, 0, "setid"};
  FirmwareRunInfo info = Run(path, dfu.Folder({}, Rules(kZylHeadset, {setId})));
  ASSERT_EQ(info.state, "completed") << info.result << ::testing::PrintToString(Lines(info));
  EXPECT_TRUE(InOrder(Lines(info), {"step GetDfuHandler ", "log OrvikDFU::VerifyDevicePath: Path is valid, no change needed.",
                                    "log OrvikDFU::PerformSetIDUpdate: Setting SetID",
                                    "completed SetID update succeeded."}));
  OtaState state = State(path);
  EXPECT_EQ(state.setId, (std::vector<std::uint32_t>{1, 2, 10, 16}));
  EXPECT_FALSE(state.setIdWriteEnabled);
  EXPECT_TRUE(state.files.empty());

  // Three parts are no set-id.
  setId.version = "1.2.3";
  info = Run(path, dfu.Folder({}, Rules(kZylHeadset, {setId})));
  EXPECT_EQ(info.state, "failed");
  EXPECT_EQ(info.result, "Firmware update failed: SetID setting failed.");
  EXPECT_TRUE(InOrder(Lines(info), {"log OrvikDFU::PerformSetIDUpdate: Failed to get setID components."}));
}

TEST_F(OrvikDfuTest, AnImageIsTransferredTheHeadsetResetsAndTheImageIsReadBack) {
  const std::string path = AttachOta(Zyl());
  OtaFault fault;
  // The 2000 bytes go out in blocks at 0, 400, 800, 1200 and 1600, so the error hits the third
  // one. Two refused opens for reading then leave the third to succeed, the 2 retries in the log.
  fault.nakOffsets = {800};
  fault.refuseReadOpens = 2;
  Fault(path, fault);
  // The ten characters of the first line and 1990 more make 2000 bytes. The simulated headset
  // takes its new firmware version, 321, from that line.
  const std::string image = "VLMFW 321\n" + Pattern(1990);
  const std::string package = dfu.Folder({{"zyl.bin", image}}, Rules(kZylHeadset, {{"zyl.bin", "image", "01", 0, true, 0}}));
  const FirmwareRunInfo info = Run(path, package);
  ASSERT_EQ(info.state, "completed") << info.result << ::testing::PrintToString(Lines(info));
  // The texts are matched as the handler logs them, missing spaces and odd spellings included, so
  // a change of wording there has to be made here too.
  EXPECT_TRUE(InOrder(
      Lines(info),
      {"log OrvikDFU::DoUpdateThread: maxBlockSize: 400", "log OrvikDFU::TransferFile: ZYLDFU: Total size 2000",
       "log OrvikDFU::TransferFile: ZYLDFU: Writing bytes with ack at address 800",
       "log OrvikDFU::TransferFile: Retry of writing at 800success. Total pause was = 5",
       "log OrvikDFU::TransferFile: ZylDFU file transfer complete - closing file... ",
       "log OrvikDFU::AwaitReset: Waiting for USB Zyl device to dissappear", "log OrvikDFU::AwaitReset: Device FOUND",
       "log OrvikDFU::ReadBack: FW ver: 321",
       "log OrvikDFU::ReadBack: Open File after completed transfer and device reset SUCCESSFUL after 2 retries.",
       "log OrvikDFU::ReadBack: ZylDFU Component update: SUCCESSFUL.", "completed Update completed."}));
  ASSERT_FALSE(Progress(info).empty());
  EXPECT_EQ(Progress(info).back(), 100);
  const OtaState state = State(path);
  EXPECT_NE(state.path, path) << "the headset came back under a new path";
  EXPECT_EQ(state.committedImageSize, 2000u);
  EXPECT_EQ(state.committedImageCrc, Crc(image));
  EXPECT_EQ(state.firmwareVersion, 321);
  EXPECT_EQ(state.naks, 1);
  EXPECT_FALSE(MarkerExists());
}

// A package for the Zyl headset run on the adapter that carries it (and on the headset's own
// cable): the manager hands the adapter's path and the headset's product to the handler, which
// reaches the headset over the adapter; an image and a language file alike.
TEST_F(OrvikDfuTest, TheHeadsetIsUpdatedThroughTheManagerOnItsCableAndBehindItsAdapter) {
  struct Case {
    std::string name;
    bool behindAdapter;
    Component component;
    std::string parameters;
    int version;  // the headset's afterwards
  };
  const std::string image = "VLMFW 215\n" + Pattern(1300);
  // Only the image carries a version line, so the headset ends at 215 after it and stays at 200
  // after a language file.
  for (const Case& c : {Case{"image behind the adapter", true, {"f.bin", "image", "300", 0, false, 7}, "{}", 215},
                        Case{"language file behind the adapter", true, {"f.bin", "language", "200", 1031, false, 7},
                             R"({"dfuparamLang":"1031"})", 200},
                        Case{"language file on its cable", false, {"f.bin", "language", "200", 1031, false, 7},
                             R"({"dfuparamLang":"1031"})", 200}}) {
    SCOPED_TRACE(c.name);
    // The clock is set for each case, because the adapter cases run it slower than the cable case
    // and the setting would carry over to the next one.
    Velmora::Platform::Clock::Run(c.behindAdapter ? kAdapterClock : kFastClock);
    OtaDeviceSpec spec = Zyl(kZylHeadset, "ZYLM" + std::to_string(c.version) + (c.behindAdapter ? "A" : "U"));
    spec.throughAdapter = c.behindAdapter;
    spec.adapterProductId = kZylAdapter;
    const std::string path = AttachOta(spec);
    const std::string content = c.component.kind == "image" ? image : Pattern(700);
    const FirmwareRunInfo info =
        Run(path, dfu.Folder({{"f.bin", content}}, Rules(kZylHeadset, {c.component}, c.parameters)));
    ASSERT_EQ(info.state, "completed") << info.result << ::testing::PrintToString(Lines(info));
    // The wait after the reset goes another way behind the adapter: the adapter stays on USB, so
    // the handler searches for the headset over Bluetooth instead of waiting for a USB device to
    // go and return.
    EXPECT_TRUE(InOrder(Lines(info), {c.behindAdapter ? "log OrvikDFU::AwaitReset: Searching for BT connected Zyl device"
                                                      : "log OrvikDFU::AwaitReset: Device FOUND",
                                      "log OrvikDFU::ReadBack: ZylDFU Component update: SUCCESSFUL.",
                                      "completed Update completed."}));
    const OtaState state = State(path);
    EXPECT_EQ(state.committedImageCrc, Crc(content));
    EXPECT_EQ(state.firmwareVersion, c.version);
    if (c.behindAdapter) {
      EXPECT_EQ(state.path, path) << "the adapter stays; the headset reconnects";
    }
    TrilloSimHid()->Remove(state.path);
  }
}

TEST_F(OrvikDfuTest, TransfersThatCannotEndWellFail) {
  struct Case {
    std::string name;
    OtaFault fault;
    // Every case ends with the same result text, so this line of the log is what tells the
    // failures apart.
    std::string log;
    // The run as a whole may take 30 minutes on the clock. A headset that never resets is asked
    // 400 times, each time costing real work: on the fast clock a busy machine spends the run's
    // time on that work alone, so this case runs the clock slower.
    double clock = kFastClock;
  };
  OtaFault refuseOpens;
  refuseOpens.refuseOpens = 3;
  OtaFault closeFails;
  closeFails.refuseClose = true;
  OtaFault stays;
  stays.staysAfterReboot = true;
  OtaFault gone;
  gone.neverReturns = true;
  OtaFault noReadBack;
  noReadBack.refuseReadOpens = 4;
  OtaFault cut;
  // Counted from one: the second write is the block at 400, the address that the expected log line
  // names.
  cut.cutOffAtWrite = 2;
  OtaFault nakOutside;
  // Offset 500 lies in the block from 400 to 799, so the error arises in a real write, but the
  // device reports 5000. With an image of 900 bytes there is nothing at that offset to write
  // again.
  nakOutside.nakOffsets = {500};
  nakOutside.nakReportedOffset = 5000;
  for (const Case& c : {Case{"open refused", refuseOpens, "Open file for write failed."},
                        Case{"close refused", closeFails, "Close file failed after completed file transfer."},
                        Case{"never resets", stays, "Device did not disconnect.", kAdapterClock},
                        Case{"never comes back", gone, "Device NOT FOUND after reset."},
                        Case{"read-back refused", noReadBack,
                             "Open File after completed transfer and device reset FAILED DEFINITELY."},
                        Case{"cut off", cut, "Acked packet at address 400failed to be written."},
                        Case{"write error outside the image", nakOutside,
                             "The device reported a write error at offset 5000, outside the image of 900 bytes."}}) {
    SCOPED_TRACE(c.name);
    const std::string path = AttachOta(Zyl());
    Fault(path, c.fault);
    Velmora::Platform::Clock::Run(c.clock);
    const FirmwareRunInfo info =
        Run(path, dfu.Folder({{"zyl.bin", Pattern(900)}}, Rules(kZylHeadset, {{"zyl.bin", "image", "01", 0, true, 0}})));
    EXPECT_EQ(info.state, "failed");
    EXPECT_EQ(info.result, "Firmware update failed: File transfer failed.");
    EXPECT_TRUE(InOrder(Lines(info), {"log OrvikDFU::", "failed "}));
    bool logged = false;
    for (const auto& line : Lines(info)) logged = logged || line.find(c.log) != std::string::npos;
    EXPECT_TRUE(logged) << c.log;
    // The device is taken away under the path it has now, which a reset may have changed, so that
    // the next case runs with its own headset alone.
    TrilloSimHid()->Remove(State(path).path);
  }
}

TEST_F(OrvikDfuTest, TheFilterKeepsTheImageTheHeadsetNeeds) {
  struct Case {
    std::string name;
    int stackVersion;  // the device's (the package's first file says 7)
    std::string parameters;
    std::string version;  // of the package's files
    std::string kept;
  };
  // Full and short images, a neutral one and a German one, and a German language file.
  const std::vector<Component> components = {{"full.bin", "image", "", 0, true, 7},
                                             {"short.bin", "image", "", 0, false, 7},
                                             {"full-1031.bin", "image", "", 1031, true, 7},
                                             {"full-1033.bin", "image", "", 1033, true, 7},
                                             {"1031.bin", "language", "", 1031, false, 7}};
  // What decides, read from the cases: recovery or a different stack takes the full image without
  // a language; the same stack with other firmware takes the short one. With the firmware equal as
  // well, a requested language takes its language file, and no request takes the full image for
  // 1033.
  for (const Case& c : {
           Case{"recovery", 7, R"({"dfuparamRecovery":"true"})", "300", "full.bin"},
           Case{"same stack, other firmware", 7, "{}", "300", "short.bin"},
           Case{"other stack, other firmware", 9, R"({"dfuparamLang":"1031"})", "300", "full.bin"},
           Case{"same stack and firmware, a language", 7, R"({"dfuparamLang":"1031"})", "200", "1031.bin"},
           Case{"same firmware, no language", 7, "{}", "200", "full-1033.bin"},
       }) {
    SCOPED_TRACE(c.name);
    OtaDeviceSpec spec = Zyl();
    spec.stackVersion = c.stackVersion;
    const std::string path = AttachOta(spec);
    OtaFault refuse;
    // Far more refusals than the handler's retries: the run stops before any data is sent, because
    // only the choice of file is under test. That is why the outcome of the run is not checked.
    refuse.refuseOpens = 1000;
    Fault(path, refuse);
    std::vector<Component> withVersion = components;
    // The version under test goes into every component alike, so it cannot be the version that
    // makes the filter prefer one file over another.
    for (Component& component : withVersion) component.version = c.version;
    std::vector<PackageFile> files;
    for (const Component& component : withVersion) files.push_back({component.file, Pattern(50)});
    const std::string package = dfu.Folder(files, Rules(kZylHeadset, withVersion, c.parameters));
    const FirmwareRunInfo info = Run(path, package);
    EXPECT_TRUE(InOrder(Lines(info), {"log OrvikDFU::DFUFileDescriptorFilter: Filter result for - ",
                                      "log OrvikDFU::DFUFileDescriptorFilter: Filtering complete, descriptor size =  ",
                                      "log OrvikDFU::DoUpdateThread: Trying OTA DFU on device with path:" + path +
                                          " with file " + package + "/" + c.kept}));
    TrilloSimHid()->Remove(path);
  }
}

// The handler from the library, given by its own GetDfuHandler, for what the manager does not do:
// a headset behind an adapter (configured as the headset) and an empty device path.
class OrvikHandlerTest : public OrvikDfuTest {
 protected:
  void SetUp() override {
    OrvikDfuTest::SetUp();
    // The library is loaded directly, so the tests can pass the handler values of their own in
    // place of the ones a manager would derive from a package.
    library = ::dlopen(VLM_ORVIK_DFU_HANDLER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    getHandler = reinterpret_cast<GetDfuHandlerFunction>(::dlsym(library, kGetDfuHandlerName));
    ASSERT_NE(getHandler, nullptr);
    const auto setLogger = reinterpret_cast<SetLoggerFunction>(::dlsym(library, kSetLoggerName));
    ASSERT_NE(setLogger, nullptr);
    {
      // The lock is let go before the logger is set: Capture takes the same mutex, and a call to
      // it from this thread while it is held would deadlock.
      std::lock_guard<std::mutex> lock(LogLock());
      // The list is static and outlives a test, so lines of an earlier one are cleared out;
      // otherwise WasLogged could find them.
      Logged().clear();
    }
    setLogger(&Capture);
  }

  static std::mutex& LogLock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Logged() {
    static std::vector<std::string> lines;
    return lines;
  }
  // The logger is a bare function pointer with no context, which is why the lock and the lines are
  // static. Null texts become empty ones, as a std::string may not be built from null.
  static int Capture(int, const char* text, const char* function, const char*) {
    std::lock_guard<std::mutex> lock(LogLock());
    Logged().push_back(std::string(function != nullptr ? function : "") + ": " + (text != nullptr ? text : ""));
    return 0;
  }
  static bool WasLogged(const std::string& text) {
    std::lock_guard<std::mutex> lock(LogLock());
    for (const auto& line : Logged()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void TearDown() override {
    if (library != nullptr) ::dlclose(library);
    OrvikDfuTest::TearDown();
  }

  // Collects the final event of one update. The handler may call it from another thread, so the
  // type and text are set under the lock and Wait checks the type under the same lock.
  struct Sink final : IFWUEventsCallback {
    void onFWUEvent(const FWUEventArgs& event) override {
      std::lock_guard<std::mutex> lock(m_lock);
      if (Velmora::Dfu::IsFinalEvent(event)) {
        final = event.type;
        text = Velmora::FieldText(event.message);
      }
      m_changed.notify_all();
    }
    bool Wait() {
      std::unique_lock<std::mutex> lock(m_lock);
      // The predicate covers an update that ended before the wait began. The 20 seconds are real
      // time, not the suite's fast clock, and 0 stands for no final event yet.
      return m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return final != 0; });
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    int final = 0;
    std::u16string text;
  };

  // Runs one update to its end; the handler's result text.
  std::u16string Update(const std::string& path, const std::string& file, int configuredProductId,
                        const std::u16string& version = u"01") {
    DfuDeviceInfo info{};
    Velmora::SetFieldText(info.versionText, version);
    info.productId = static_cast<std::uint16_t>(configuredProductId);
    info.crc = 0;
    info.componentType = kDfuComponentImage;
    // Named variables keep the UTF-16 texts alive until the update has ended, so the pointers
    // given to the handler stay valid whether or not it copies them.
    const std::u16string path16 = Velmora::Platform::ToUtf16(path), file16 = Velmora::Platform::ToUtf16(file);
    IFWUpdate* handler = getHandler(deviceManager, nullptr, path16.c_str(), file16.c_str(), &info);
    EXPECT_NE(handler, nullptr);
    if (handler == nullptr) return u"no handler";
    Sink sink;
    // Subscribed before Start so that a quick final event is not missed.
    EXPECT_EQ(handler->subscribe(&sink), 0);
    handler->Start();
    EXPECT_TRUE(sink.Wait());
    // The sink lives on this stack frame, so it is unsubscribed before the handler is released and
    // the function returns.
    handler->cancel_subscription(&sink);
    handler->release();
    return sink.text;
  }

  void* library = nullptr;
  GetDfuHandlerFunction getHandler = nullptr;
};

TEST_F(OrvikHandlerTest, AHeadsetBehindAnAdapterIsUpdatedOverBluetooth) {
  Velmora::Platform::Clock::Run(kAdapterClock);
  OtaDeviceSpec spec = Zyl(kZylHeadset, "ZYLBT01");
  spec.throughAdapter = true;
  spec.adapterProductId = kZylAdapter;
  const std::string adapter = AttachOta(spec);
  const std::string image = "VLMFW 205\n" + Pattern(1300);
  // No manager reads this folder, so the rules are left as an empty object and the handler gets
  // the path of the file itself.
  const std::string file = dfu.Folder({{"zyl.bin", image}}, "{}") + "/zyl.bin";
  EXPECT_EQ(Update(adapter, file, kZylHeadset), u"Update completed.");
  const OtaState state = State(adapter);
  EXPECT_EQ(state.path, adapter) << "the adapter stays; the headset reconnects";
  EXPECT_EQ(state.committedImageCrc, Crc(image));
  EXPECT_EQ(state.firmwareVersion, 205);
}

TEST_F(OrvikHandlerTest, AnotherHeadsetBehindTheAdapterAfterTheResetFailsTheUpdate) {
  Velmora::Platform::Clock::Run(kAdapterClock);
  OtaDeviceSpec spec = Zyl(kZylHeadset, "ZYLBT02");
  spec.throughAdapter = true;
  spec.adapterProductId = kZylAdapter;
  const std::string adapter = AttachOta(spec);
  OtaFault other;
  // The headset answers after the reset with another serial, as if a second headset had taken its
  // place behind the adapter.
  other.serialAfterReboot = "ZYLBT99";
  Fault(adapter, other);
  const std::string file = dfu.Folder({{"zyl.bin", Pattern(900)}}, "{}") + "/zyl.bin";
  EXPECT_EQ(Update(adapter, file, kZylHeadset), u"Firmware update failed: File transfer failed.");
  EXPECT_TRUE(WasLogged("Device with a different serial number appeared after reset."));
  // The read-back must not begin, since opening a file on the other headset would prove nothing
  // about this one.
  EXPECT_FALSE(WasLogged("Opening file after file transfer and device reset"));
}

TEST_F(OrvikHandlerTest, AnUpdateFileThatCannotBeReadIsNotTransferred) {
  const std::string path = AttachOta(Zyl(kZylHeadset, "ZYLF29"));
  const std::string file = dfu.Folder({{"zyl.bin", Pattern(900)}}, "{}") + "/gone.bin";
  EXPECT_EQ(Update(path, file, kZylHeadset), u"Firmware update failed: File transfer failed.");
  EXPECT_TRUE(WasLogged("The update file cannot be read whole"));
  EXPECT_FALSE(WasLogged("Open file for write failed"));
  // With an unreadable file the handler has to stop before it leaves anything on the device.
  EXPECT_TRUE(State(path).files.empty());
}

TEST_F(OrvikHandlerTest, AnEmptyPathIsLookedForByTheProductTheHeadsetUpdatesAs) {
  // A headset of the first block that updates as another product of it is found as that product.
  const int updatedAs = Velmora::ZylDfuProductIdFor(0xA309);
  ASSERT_NE(updatedAs, 0);
  const std::string path = AttachOta(Zyl(updatedAs, "ZYLAS01"));
  // Both the path and the file are empty: the first starts the search by product id, the second
  // leaves the set-id as the thing to write, so no image is needed.
  EXPECT_EQ(Update("", "", 0xA309, u"1.2.3.4"), u"SetID update succeeded.");
  EXPECT_EQ(State(path).setId, (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // Nothing of the kind attached: the update cannot find a device.
  EXPECT_EQ(Update("", "", 0xA322, u"1.2.3.4"), u"Firmware update failed: Get device failed.");
}

}  // namespace
}  // namespace TrilloSim::Testing
