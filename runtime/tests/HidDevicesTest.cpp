// Simulated HID devices through the runtime's real objects: the device manager, the device, its
// HID attributes and report objects, the input-report callback, the device manager's callbacks,
// and a device simulator plugged in as a behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "RuntimeFixture.h"
#include "foundation/Products.h"
#include "trillo_sim/Hid.h"

namespace TrilloSim::Testing {
namespace {

using Velmora::Platform::ToUtf16;

// Lies in the range that the HID standard leaves to vendors, 0xFF00 to 0xFFFF. The tests use
// 0xFFA0 as a neighbouring page that the device does not have.
constexpr int kVendorPage = 0xFFA2;

// Two lower-case digits for each byte, high half first: 0x91 gives 9 from the shift and 1 from the
// mask. A length of zero gives an empty string.
std::string Hex(const std::uint8_t* bytes, int length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// Gives an empty string when the device does not deliver its path, so a comparison with a real
// path fails instead of reading an unfilled buffer.
std::string PathOf(IDevice* device) {
  char16_t buffer[256] = {};
  return device->getDevicePath(buffer, 256) == 0 ? Utf8(buffer) : std::string();
}

// A small device protocol: every command report [5][code][seq] is answered with the input
// report [6][code][seq][0x00]; the feature 0x96 reads back what the last command's code was.
class EchoDevice : public HidBehaviour {
 public:
  int OnOutputReport(HidControl& control, const std::string& path, const std::vector<std::uint8_t>& report) override {
    // Counted before the check below, so the counter covers every output report that got through
    // to the simulator, including those it does not answer.
    ++outputs;
    // The length is tested first, which makes the reads of bytes 0 to 2 valid. Other reports are
    // accepted without an answer.
    if (report.size() < 3 || report[0] != 5) return 0;
    lastCode = report[1];
    // 64 bytes is the length PipeUsages declares for input report 6. The rest stays zero, so the
    // command 05 91 07 is answered with 06 91 07 00 and more zeros.
    std::vector<std::uint8_t> answer(64, 0);
    answer[0] = 6;
    answer[1] = report[1];
    answer[2] = report[2];
    control.SendInput(path, answer);
    return 0;
  }
  int OnFeatureGet(HidControl&, const std::string&, std::vector<std::uint8_t>& report) override {
    // Report id 9 carries the feature 0x96, whose one-byte value sits right after the id.
    if (report[0] == 9) report[1] = static_cast<std::uint8_t>(lastCode.load());
    return 0;
  }
  // Atomic, so a test can read it while the behaviour is being called on another thread.
  std::atomic<int> outputs{0};
  std::atomic<int> lastCode{0};
};

// Turns each input report into one line that tests can wait for: up to four bytes in hex, the full
// length and the path. A 64-byte answer reads "06910700 64 <path>", and a three-byte report
// "080100 3 <path>".
class DataSink : public IDeviceCallback {
 public:
  int onDataReceived(const DeviceDataReport& report) override {
    log.Add(Hex(report.data, std::min(report.length, 4)) + " " + std::to_string(report.length) + " " +
            Utf8(report.devicePath));
    return 0;
  }
  EventLog log;
};

// Serves both callback interfaces with one log. The words keep them apart: "added" and "removed"
// come from the device manager's callback, "arrived" and "departed" from the generic one.
class ManagerSink : public IDeviceManagerCallback, public IGenericDeviceCallback {
 public:
  void onDeviceAdded(IDevice* device, const char16_t* path) override {
    log.Add("added " + Utf8(path) + " " + std::to_string(device->getProductId()));
    // The callback hands over a reference with the device, and the receiver has to give it back.
    device->release();
  }
  void onDeviceRemoved(const char16_t* path) override { log.Add("removed " + Utf8(path)); }
  void onSystemSuspending() override {}
  void onSystemResuming() override {}
  bool onDeviceArrived(IDevice* device, const char16_t* path) override {
    log.Add("arrived " + Utf8(path) + " " + std::to_string(device->getProductId()));
    device->release();
    return true;
  }
  void onDeviceDeparted(const char16_t* path) override { log.Add("departed " + Utf8(path)); }
  EventLog log;
};

// The usages of a device with a vendor report pipe, a command feature and a status feature.
std::vector<HidUsageSpec> PipeUsages() {
  // The last four numbers are the report id, the offset of the value, its size in bytes and the
  // report length. Report 8 holds a two-byte value at offset 1, so it fills bytes 1 and 2. Where
  // the length is 0, the report is as long as its values need: report 7 goes out as two bytes.
  return {
      {kVendorPage, 0x30, HidReport_Output, 5, 1, 1, 64},  // command pipe out
      {kVendorPage, 0x30, HidReport_Input, 6, 1, 1, 64},   // and in
      {kVendorPage, 0x97, HidReport_Feature, 7, 1, 1, 0},
      {kVendorPage, 0x96, HidReport_Feature, 9, 1, 1, 0},
      {kVendorPage, 0x95, HidReport_Input, 8, 1, 2, 0},
      {0x0B, 0x20, HidReport_Input, 1, 1, 1, 0},            // telephony hook switch
  };
}

class HidDevicesTest : public RuntimeTest {
 protected:
  // Simulated devices outlive the runtime, so a device left attached would show up in the next
  // test. They are removed before the base class tears down what it set up.
  void TearDown() override {
    for (const auto& path : m_paths) hid->Remove(path);
    RuntimeTest::TearDown();
  }

  std::string AttachHid(HidDeviceSpec spec) {
    std::string path;
    const ControlResult result = hid->AttachHid(spec, &path);
    EXPECT_TRUE(result.ok) << result.error;
    m_paths.push_back(path);
    return path;
  }

  // Brings a device that has left back under a new path, which joins the list for removal. The old
  // path stays in the list too, and the result of removing it is ignored.
  std::string Return(const std::string& path, int productId) {
    std::string newPath;
    const ControlResult result = hid->Return(path, productId, &newPath);
    EXPECT_TRUE(result.ok) << result.error;
    m_paths.push_back(newPath);
    return newPath;
  }

  HidControl* hid = TrilloSimHid();

 private:
  std::vector<std::string> m_paths;
};

TEST_F(HidDevicesTest, ReportsRoundTripThroughTheDevicesObjects) {
  // The test keeps its own share of the behaviour and can reach it while the device uses it.
  auto echo = std::make_shared<EchoDevice>();
  HidDeviceSpec spec;
  spec.productId = 0xA105;
  spec.usages = PipeUsages();
  spec.behaviour = echo;
  const std::string path = AttachHid(spec);
  EXPECT_EQ(path.rfind("\\\\?\\hid#vid_1f4b&pid_a105#", 0), 0u) << path;
  // The path is lower case throughout, including the hex digits of its ids, so paths can be
  // compared as plain strings.
  EXPECT_EQ(path.find_first_of("ABCDEF"), std::string::npos) << path;

  IDevice* device = Device(path);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->getVendorId(), VLM_USB_VENDOR_ID);
  IDeviceAttributes* attributes = nullptr;
  ASSERT_EQ(device->getDeviceAttributes(&attributes), 0);
  const HidCaps* caps = attributes->getCaps();
  ASSERT_NE(caps, nullptr);
  // The telephony page is reported as the device's own, although that usage is last in the list
  // and the other five belong to the vendor page.
  EXPECT_EQ(caps->usagePage, 0x0B);
  EXPECT_EQ(caps->inputReportLength, 64);
  EXPECT_EQ(caps->outputReportLength, 64);
  EXPECT_EQ(caps->vendorReportCount, 5);
  EXPECT_TRUE(attributes->supportsUsage(kVendorPage, 0x97));
  EXPECT_FALSE(attributes->supportsUsage(0xFFA0, 0xB4));
  // findUsage answers 0 for a usage that exists, the opposite sense of supportsUsage above.
  EXPECT_EQ(attributes->findUsage(kVendorPage, 0x95, 0), 0);
  EXPECT_NE(attributes->findUsage(0xFFA0, 0xB4, 0), 0);
  EXPECT_TRUE(attributes->supportsStandardUsage(0x20, HidStandardPage_Telephony));
  EXPECT_FALSE(attributes->supportsStandardUsage(0x20, HidStandardPage_Led));
  EXPECT_EQ(attributes->getReportLength(kVendorPage, 0x30, HidReport_Output), 64);
  // 0x97 exists as a feature only, so its length as an output report is 0.
  EXPECT_EQ(attributes->getReportLength(kVendorPage, 0x97, HidReport_Output), 0);

  // A command out through the pipe; the simulator's answer comes back as an input report.
  DataSink sink;
  // Registered before the command is written, since the answer may arrive before write returns.
  ASSERT_EQ(device->registerCallback(&sink), 0);
  IHidReport* out = attributes->createReport(HidReport_Output);
  ASSERT_NE(out, nullptr);
  std::uint8_t outId = 0;
  ASSERT_EQ(out->getReportId(kVendorPage, 0x30, &outId), 0);
  EXPECT_EQ(outId, 5);
  std::uint8_t command[64] = {5, 0x91, 7};
  EXPECT_EQ(out->write(command, 64), 0);
  EXPECT_TRUE(sink.log.WaitFor("06910700 64 " + path));
  // One byte more than the 64 declared for the report, which must be refused.
  std::uint8_t tooLong[65] = {5};
  EXPECT_NE(out->write(tooLong, 65), 0);
  out->release();

  // A feature set with a usage value, then read back through the simulator.
  IHidReport* feature = attributes->createReport(HidReport_Feature);
  // Selects the usage and puts the value at its offset in one step. Report id 7 followed by the
  // value 1 makes the bytes 07 01, which the journal shows once the report is sent.
  EXPECT_EQ(feature->setUsageValue(kVendorPage, 0x97, 1), 0);
  EXPECT_EQ(feature->getSelectResult(), 0);
  EXPECT_EQ(feature->send(), 0);
  EXPECT_EQ(feature->getSendResult(), 0);
  EXPECT_TRUE(control->WaitForJournal("hid-feature " + path + " 0701", kWaitMs));
  // A usage the device lacks fails the call, and the select result changes from success to that
  // failure.
  EXPECT_NE(feature->setUsageValue(0xFFA0, 0x57, 1), 0);
  EXPECT_NE(feature->getSelectResult(), 0);
  // Reading report 9 asks EchoDevice, which fills in the code of the last command. That was 0x91,
  // so the value shows that the read went through the simulator.
  ASSERT_EQ(feature->selectUsage(kVendorPage, 0x96), 0);
  ASSERT_EQ(feature->readFeature(), 0);
  const HidUsageValue* value = feature->findUsageValue(0x96);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->value, 0x91);
  feature->release();

  // A value the device holds in an input report, and parsing of a received input report.
  ASSERT_TRUE(hid->SetUsageValue(path, kVendorPage, 0x95, 0x0102).ok);
  IHidReport* in = attributes->createReport(HidReport_Input);
  // The low byte comes first: 0x34 + 0x12 * 256 = 0x1234.
  const std::uint8_t received[3] = {8, 0x34, 0x12};
  int parsed = 0;
  EXPECT_EQ(in->parseUsage(kVendorPage, 0x95, received, 3, &parsed), 0);
  EXPECT_EQ(parsed, 0x1234);
  // The value needs bytes 1 and 2, so a length of 2 cuts off its upper half.
  EXPECT_NE(in->parseUsage(kVendorPage, 0x95, received, 2, &parsed), 0);
  const std::uint8_t otherReport[3] = {6, 1, 2};
  // The bytes would be long enough, but they begin with report id 6, and this usage belongs to
  // report 8.
  EXPECT_NE(in->parseUsage(kVendorPage, 0x95, otherReport, 3, &parsed), 0);
  ASSERT_EQ(in->selectUsage(kVendorPage, 0x95), 0);
  ASSERT_NE(in->findUsageValue(0x95), nullptr);
  // Selecting the usage gives the value the device holds, 0x0102. Parsing the received bytes above
  // did not change it.
  EXPECT_EQ(in->findUsageValue(0x95)->value, 0x0102);
  in->release();

  // Input reports the device sends of itself; after unregistering none arrives.
  ASSERT_TRUE(hid->SendInput(path, {8, 1, 0}).ok);
  EXPECT_TRUE(sink.log.WaitFor("080100 3 " + path));
  // The device declares no report with id 42, so it cannot send one.
  EXPECT_FALSE(hid->SendInput(path, {42, 1}).ok);
  EXPECT_EQ(device->unregisterCallback(&sink), 0);
  EXPECT_EQ(device->unregisterCallback(&sink), kTrilloNotAvailable);
  ASSERT_TRUE(hid->SendInput(path, {8, 2, 0}).ok);
  // Lets pending callbacks finish first. Without the wait, a count of 0 could just mean that the
  // report had not been delivered yet.
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  EXPECT_EQ(sink.log.Count("080200 3 " + path), 0);
  device->release();
}

TEST_F(HidDevicesTest, LeavingAndReturningRaiseTheCallbacksWithTheNewPath) {
  ManagerSink sink;
  // The two registrations are separate and are later undone separately.
  ASSERT_EQ(deviceManager->registerCallback(&sink), 0);
  ASSERT_EQ(deviceManager->registerGenericCallback(&sink), 0);

  HidDeviceSpec spec;
  spec.productId = 0xA101;
  spec.usages = PipeUsages();
  const std::string path = AttachHid(spec);
  EXPECT_TRUE(sink.log.WaitFor("added " + path + " " + std::to_string(0xA101)));
  EXPECT_TRUE(sink.log.WaitFor("arrived " + path + " " + std::to_string(0xA101)));
  // This reference is held until the device has come back, to show what becomes of an object whose
  // device has left.
  IDevice* before = Device(path);
  ASSERT_NE(before, nullptr);

  // The headset reboots into its programming mode: it leaves, and a bare interface with the
  // programming-mode product id arrives under another path.
  ASSERT_TRUE(hid->Leave(path).ok);
  EXPECT_TRUE(sink.log.WaitFor("removed " + path));
  EXPECT_TRUE(sink.log.WaitFor("departed " + path));
  EXPECT_FALSE(before->isAttached());
  IDevice* gone = nullptr;
  // A device that has left can no longer be looked up, though the object already held remains
  // usable.
  EXPECT_NE(deviceManager->getDevice(ToUtf16(path).c_str(), &gone), 0);

  const std::string dfu = Return(path, 0xFFFE);
  EXPECT_NE(dfu, path);
  EXPECT_NE(dfu.find("vid_1f4b&pid_fffe#"), std::string::npos) << dfu;
  EXPECT_TRUE(sink.log.WaitFor("arrived " + dfu + " " + std::to_string(0xFFFE)));
  IDevice* byIds = nullptr;
  // The bare interface can be found by its ids through the device manager, even though the device
  // list below leaves it out.
  ASSERT_EQ(deviceManager->getDeviceByIds(VLM_USB_VENDOR_ID, 0xFFFE, &byIds), 0);
  EXPECT_EQ(PathOf(byIds), dfu);
  byIds->release();
  // The desktop program's list holds the maker's devices only.
  for (const auto& device : control->Devices()) EXPECT_NE(device.path, dfu);

  // Back in normal mode under a third path; the old device objects stay valid but detached.
  ASSERT_TRUE(hid->Leave(dfu).ok);
  EXPECT_TRUE(sink.log.WaitFor("departed " + dfu));
  const std::string back = Return(dfu, 0xA101);
  EXPECT_NE(back, path);
  EXPECT_NE(back, dfu);
  EXPECT_TRUE(sink.log.WaitFor("added " + back + " " + std::to_string(0xA101)));
  EXPECT_TRUE(sink.log.WaitFor("arrived " + back + " " + std::to_string(0xA101)));
  // Checked after later events have arrived, so an "added" for the programming-mode interface
  // would have been logged by now. Only the generic callback reports that interface.
  EXPECT_EQ(sink.log.Count("added " + dfu + " " + std::to_string(0xFFFE)), 0);
  IDevice* after = Device(back);
  ASSERT_NE(after, nullptr);
  // The old object is still held, so its address cannot have been reused and the comparison proves
  // that a new object was made.
  EXPECT_NE(after, before);
  IDeviceAttributes* attributes = nullptr;
  ASSERT_EQ(after->getDeviceAttributes(&attributes), 0);
  EXPECT_TRUE(attributes->supportsUsage(kVendorPage, 0x30));
  after->release();
  before->release();

  EXPECT_FALSE(hid->Return(path, 0).ok);  // that appearance is over
  // The sink lives on this test's stack, so both registrations must end before it goes out of
  // scope.
  ASSERT_EQ(deviceManager->unregisterGenericCallback(&sink), 0);
  ASSERT_EQ(deviceManager->unregisterCallback(&sink), 0);
}

TEST_F(HidDevicesTest, TheFaultScriptActsAtItsStep) {
  struct Case {
    HidFault::Action action;
    // The write at which the fault begins, counted from 1.
    int at;
    int count;
    std::vector<int> results;  // of four command writes
    int answered;              // commands the simulator saw
    bool leaves;
  };
  // Refuse from write 2 for two writes gives 0, 1, 1, 0, and the simulator sees writes 1 and 4.
  // Stall at write 3 still reports success, but nothing from there on is seen, so the fourth is
  // swallowed too. CutOff at write 2 makes that write and the later ones return 4, and the device
  // is gone.
  const Case cases[] = {
      {HidFault::Action::None, 1, 1, {0, 0, 0, 0}, 4, false},
      {HidFault::Action::Refuse, 2, 2, {0, 1, 1, 0}, 2, false},
      {HidFault::Action::Stall, 3, 1, {0, 0, 0, 0}, 2, false},
      {HidFault::Action::CutOff, 2, 1, {0, 4, 4, 4}, 1, true},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(static_cast<int>(each.action));
    // A new simulator for each case, so its counter starts at zero.
    auto echo = std::make_shared<EchoDevice>();
    HidDeviceSpec spec;
    spec.productId = 0xA102;
    spec.usages = PipeUsages();
    spec.behaviour = echo;
    const std::string path = AttachHid(spec);
    // Set before the first write, so that write 1 of the loop is step 1 of the fault.
    ASSERT_TRUE(hid->SetFault(path, {each.action, each.at, each.count}).ok);

    IDevice* device = Device(path);
    ASSERT_NE(device, nullptr);
    IDeviceAttributes* attributes = nullptr;
    ASSERT_EQ(device->getDeviceAttributes(&attributes), 0);
    IHidReport* out = attributes->createReport(HidReport_Output);
    std::vector<int> results;
    for (std::uint8_t seq = 0; seq < 4; ++seq) {
      // Shorter than the 64 bytes the report declares, which write accepts. Three bytes are also
      // the least that EchoDevice answers.
      const std::uint8_t command[3] = {5, 0x99, seq};
      results.push_back(out->write(command, 3));
    }
    out->release();
    EXPECT_EQ(results, each.results);
    EXPECT_EQ(echo->outputs.load(), each.answered);
    EXPECT_EQ(device->isAttached(), !each.leaves);
    device->release();
  }
  EXPECT_FALSE(hid->SetFault("no such device", {HidFault::Action::Stall, 1, 1}).ok);
  // The device exists here, so it is the step that is refused: steps begin at 1, and 0 names none.
  EXPECT_FALSE(hid->SetFault(control->Devices().front().path, {HidFault::Action::Stall, 0, 1}).ok);
}

TEST_F(HidDevicesTest, AnAdapterCarriesAHeadsetWithItsSerialBytes) {
  HidDeviceSpec spec;
  spec.productId = 0xA401;
  spec.headsetProductId = 0xA305;
  spec.usages = {{kVendorPage, 0xBE, HidReport_Input, 3, 1, 1, 0}};
  const std::string path = AttachHid(spec);
  IDevice* adapter = Device(path);
  ASSERT_NE(adapter, nullptr);
  // The extended interface comes back as a base type, and the cast gives null if the adapter does
  // not implement it.
  auto* ext = dynamic_cast<IDeviceExt*>(deviceManager->getDeviceBaseExt(adapter, 1));
  ASSERT_NE(ext, nullptr);
  IConnectedDeviceList* list = nullptr;
  ASSERT_EQ(ext->getConnectedDevices(&list), 0);
  // The headset belongs to the list and is not released on its own, so the list must be kept until
  // the last call on it.
  IConnectedDeviceInfo* headset = list->next();
  ASSERT_NE(headset, nullptr);
  EXPECT_EQ(headset->getProductId(), 0xA305);
  std::uint8_t serial[16];
  ASSERT_EQ(headset->getSerialNumber(serial, 16), 0);
  EXPECT_NE(serial[0], 0);
  IRemoteSettings* remote = nullptr;
  EXPECT_EQ(headset->getRemoteSettings(&remote), kTrilloNotSupported);
  EXPECT_EQ(remote, nullptr);
  ASSERT_TRUE(control->DisconnectHeadset(path).ok);
  // The object obtained earlier stays valid after the headset is gone, but its answer changes from
  // success to not available.
  EXPECT_EQ(headset->getSerialNumber(serial, 16), kTrilloNotAvailable);
  list->release();
  adapter->release();
}

TEST_F(HidDevicesTest, ABareInterfacesCallbacksEndWithTheRuntime) {
  HidDeviceSpec spec;
  spec.productId = Velmora::kDfuModeProductId;
  spec.usages = PipeUsages();
  const std::string path = AttachHid(spec);
  IDevice* device = Device(path);
  ASSERT_NE(device, nullptr);
  DataSink sink;
  ASSERT_EQ(device->registerCallback(&sink), 0);
  // The registration does not depend on this reference: the report sent next still reaches the
  // sink.
  device->release();
  ASSERT_TRUE(hid->SendInput(path, {8, 1, 0}).ok);
  EXPECT_TRUE(sink.log.WaitFor("080100 3 " + path));

  // The device outlives the runtime (hardware stays plugged in); what was registered does not.
  ShutDownTrilloRuntime();
  ASSERT_EQ(InitTrilloRuntime(), 0);
  ASSERT_EQ(InitTrilloSupportModules(), 0);
  ASSERT_TRUE(hid->SendInput(path, {8, 2, 0}).ok);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  // The path still works after the restart, since sending succeeded, but the sink registered
  // before it must hear nothing.
  EXPECT_EQ(sink.log.Count("080200 3 " + path), 0);
}

TEST_F(HidDevicesTest, BadSpecsAreRefusedWithAReason) {
  struct Case {
    const char* what;
    // Changes a default spec in one respect, so the error can have a single cause.
    std::function<void(HidDeviceSpec&)> change;
    const char* error;
  };
  // The value at offset 126 with four bytes would end at 130, past the limit of 128. The "twice"
  // case declares the same page, usage and report type under two report ids. The headset case
  // fails because the default product is not an adapter.
  const Case cases[] = {
      {"report id 0", [](HidDeviceSpec& s) { s.usages = {{kVendorPage, 1, 0, 0, 1, 1, 0}}; }, "report id"},
      {"three-byte value", [](HidDeviceSpec& s) { s.usages = {{kVendorPage, 1, 0, 1, 1, 3, 0}}; }, "1, 2 or 4"},
      {"past 128 bytes", [](HidDeviceSpec& s) { s.usages = {{kVendorPage, 1, 0, 1, 126, 4, 0}}; }, "128"},
      {"twice", [](HidDeviceSpec& s) { s.usages = {{kVendorPage, 1, 0, 1, 1, 1, 0}, {kVendorPage, 1, 0, 2, 1, 1, 0}}; },
       "twice"},
      {"class", [](HidDeviceSpec& s) { s.interfaceClass = "hid"; }, "GUID"},
      {"headset on a headset", [](HidDeviceSpec& s) { s.headsetProductId = 0xA305; }, "adapter"},
      {"name", [](HidDeviceSpec& s) { s.productName = "a\nb"; }, "control characters"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    HidDeviceSpec spec;
    each.change(spec);
    const ControlResult result = hid->AttachHid(spec);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.error.find(each.error), std::string::npos) << result.error;
  }
  // A refused spec leaves nothing half attached. This also relies on earlier tests having removed
  // their own devices in TearDown.
  EXPECT_TRUE(hid->Interfaces().empty());
}

}  // namespace
}  // namespace TrilloSim::Testing
