// The over-the-air operations against the runtime's simulated over-the-air devices: a Vesk headset
// on its own USB cable, the same behind a Bluetooth adapter, and a Zyl headset, reached only
// through the runtime's interfaces (device manager, HID report, host command, adapter extension,
// remote settings) as a handler reaches them.
#include <gtest/gtest.h>

#include <zlib.h>

#include <future>
#include <thread>

#include "OtaTestDevices.h"
#include "RuntimeFixture.h"
#include "foundation/Products.h"
#include "ota/OtaOperations.h"
#include "platform/Clock.h"
#include "trillo_sim/Hid.h"
#include "trillo_sim/Ota.h"

namespace TrilloSim::Testing {
namespace {

using Velmora::Dfu::BTVeskFTOperations;
using Velmora::Dfu::BTZylFTOperations;
using Velmora::Dfu::IsUsbOtaDevice;
using Velmora::Dfu::MakeOtaOperations;
using Velmora::Dfu::USBVeskFTOperations;
using Velmora::Dfu::USBZylFTOperations;
using Velmora::Platform::Clock;
using Velmora::Platform::ToUtf16;
using Bytes = std::vector<std::uint8_t>;

// Drives the transfer operations one call at a time and compares two views of the same exchange:
// what the call answers, and what the simulated device recorded in its state or journal. A test
// attaches a device, prepares an operations object on the device's path, and then queries, opens,
// writes and closes through it; Prepare has to come before the other calls. Where timing matters
// the suite's clock is held and moved by hand, with the blocking call on another thread. The byte
// pattern and the two checksums below give the values that the device's answers are compared with.
Bytes Pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// CRC-32 from zlib with a start value of 0. It is what a close hands to the device, and what the
// device's state reports for the bytes it holds.
std::uint32_t Crc(const Bytes& bytes) {
  return static_cast<std::uint32_t>(crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

// Plain sum of the bytes in 32 bits, the value GetChecksum answers. It is not the CRC that
// CloseFile takes, so the two must not be swapped.
std::uint32_t Sum(const Bytes& bytes) {
  std::uint32_t sum = 0;
  for (auto byte : bytes) sum += byte;
  return sum;
}

class OtaOperationsTest : public RuntimeTest {
 protected:
  // Several tests end with the clock held. The clock is shared by the whole process, so it is set
  // running at normal speed first, before the devices are unplugged and the runtime is torn down;
  // a held clock would otherwise carry over into the next test.
  void TearDown() override {
    Clock::Run(1);
    devices.RemoveAll();
    RuntimeTest::TearDown();
  }

  std::string AttachOta(const OtaDeviceSpec& spec) { return devices.Attach(spec); }
  OtaState State(const std::string& path) { return devices.State(path); }
  void Fault(const std::string& path, const OtaFault& fault) { devices.Fault(path, fault); }

  // Moves a held clock past the device's reboot time and waits until it is back under a new path.
  std::string WaitBack(const std::string& oldPath, int rebootSeconds) {
    // One second more than the reboot time, so that the device's return is due for certain: 30 s
    // gives an advance of 31 s. The caller must have held the clock before the reboot.
    Clock::Advance(std::chrono::seconds(rebootSeconds + 1));
    if (!control->WaitForJournal("ota-back ", kWaitMs)) return {};
    // The state can still be asked for under the old path and names the path the device has now.
    // An unchanged path counts as a failure and is answered as an empty string, like a journal
    // wait that runs out.
    const std::string now = State(oldPath).path;
    if (now == oldPath) return {};
    devices.Keep(now);
    return now;
  }

  // A device-protocol report as a device sends it: [id][1][1] and a kind-3 packet.
  static Bytes NakReport(std::uint8_t reportId, std::uint16_t message, std::uint32_t offset) {
    // The message number and the offset are written high byte first: message 0x4009 becomes 40 09,
    // and offset 0x1000 becomes 00 00 10 00. With the closing 00 02 the report is 21 bytes long.
    Bytes report = {reportId, 1, 1, 0x30, 0x10, 0x10, 0x00, 0x00, 0x00,
                    static_cast<std::uint8_t>(message >> 8), static_cast<std::uint8_t>(message), 0, 0, 0, 1};
    for (int shift = 24; shift >= 0; shift -= 8) report.push_back(static_cast<std::uint8_t>(offset >> shift));
    report.insert(report.end(), {0x00, 0x02});
    return report;
  }

  // Remembers the attached paths, and those passed to Keep, until TearDown removes them.
  OtaTestDevices devices;
};

TEST_F(OtaOperationsTest, UsbHeadsetTransfersAndChecksAFile) {
  OtaDeviceSpec spec;
  spec.serialNumber = "SEFRA0001";
  spec.firmwareVersion = 412;
  const std::string path = AttachOta(spec);
  // The factory picks the class from the product in the path, so the cast on the next line checks
  // that choice and not just that an object was made.
  auto operations = MakeOtaOperations(Velmora::Dfu::OtaFamily::Vesk, deviceManager, ToUtf16(path));
  ASSERT_NE(dynamic_cast<USBVeskFTOperations*>(operations.get()), nullptr);
  ASSERT_EQ(operations->Prepare(ToUtf16(path), 5000), 0);

  std::u16string serial;
  ASSERT_EQ(operations->GetSerialNumber(serial), 0);
  EXPECT_EQ(serial, u"SEFRA0001");
  int version = 0;
  ASSERT_EQ(operations->GetFirmwareVersion(version), 0);
  EXPECT_EQ(version, 412);
  std::uint8_t kind = 0;
  std::uint16_t build = 0;
  int stack = 0;
  ASSERT_EQ(operations->QueryStackVersion(kind, build, stack), 0);
  EXPECT_EQ(stack, 7);

  // The partition table, then the first index past it.
  std::vector<std::uint16_t> contents;
  // The loop has no upper bound and ends at the first index the device refuses. The expected list
  // of three therefore also shows that index 3 was refused.
  for (std::uint16_t index = 0;; ++index) {
    std::uint16_t content = 0, partitionVersion = 0, number = 0;
    if (operations->GetPartitionInfo(index, content, partitionVersion, number) != 0) break;
    contents.push_back(content);
  }
  EXPECT_EQ(contents, (std::vector<std::uint16_t>{0x8002, 1033, 0}));
  // Index 2 is the entry whose content was read as 0 above.
  EXPECT_EQ(operations->SetTargetPartition(2), 0);

  const Bytes file = Pattern(205);
  std::uint32_t handle = 0;
  ASSERT_EQ(operations->OpenFile("pera.txt", 0, 0, handle), 0);
  // 205 bytes go out as three blocks: 102 at offset 0, 102 at offset 102 and 1 at offset 204. The
  // middle one asks for an acknowledgement and the outer two do not, so both ways of writing are
  // mixed within one file.
  for (std::uint32_t at = 0; at < file.size(); at += 102) {
    const std::uint32_t length = std::min<std::uint32_t>(102, static_cast<std::uint32_t>(file.size()) - at);
    ASSERT_EQ(at == 102 ? operations->WriteWithAck(handle, at, file.data() + at, length)
                        : operations->WriteNoAck(handle, at, file.data() + at, length),
              0);
  }
  std::uint32_t offset = 0;
  // 4 is the answer when no write error is pending. It is not a failure of the call.
  EXPECT_EQ(operations->GetNAKOffset(offset), 4);
  std::uint32_t sum = 0;
  ASSERT_EQ(operations->GetChecksum(handle, sum), 0);
  EXPECT_EQ(sum, Sum(file));
  // Flipping the lowest bit makes a CRC that is certain to differ from the right one. The device
  // ends the file as a mismatch but still reports the CRC of the bytes it received, which shows
  // that the data itself arrived whole.
  EXPECT_EQ(operations->CloseFile(handle, Crc(file) ^ 1), 1) << "a wrong CRC is refused";
  const OtaState state = State(path);
  ASSERT_EQ(state.files.size(), 1u);
  EXPECT_EQ(state.files[0].state, "crc-mismatch");
  EXPECT_EQ(state.files[0].crc, Crc(file));

  // A stale handle is given up with CRC 0; a good CRC closes the file.
  ASSERT_EQ(operations->OpenFile("pera.txt", 0, 0, handle), 0);
  ASSERT_EQ(operations->WriteNoAck(handle, 0, file.data(), 102), 0);
  // With CRC 0 the close succeeds although 102 bytes were written and their CRC was not given.
  // This is how a handle left over from a broken transfer is dropped.
  ASSERT_EQ(operations->CloseFile(handle, 0), 0);
  ASSERT_EQ(operations->OpenFile("pera.txt", 0, 0, handle), 0);
  // All 205 bytes go in one call, so a caller is not bound to blocks of 102.
  ASSERT_EQ(operations->WriteWithAck(handle, 0, file.data(), static_cast<std::uint32_t>(file.size())), 0);
  ASSERT_EQ(operations->CloseFile(handle, Crc(file)), 0);
  EXPECT_TRUE(control->WaitForJournal("ota-close " + path + " " + std::to_string(handle) + " closed", kWaitMs));
  // The state holds one entry per open with the newest last, so back() is the third open of this
  // test.
  EXPECT_EQ(State(path).files.back().state, "closed");

  // The Zyl operations are not this generation's.
  EXPECT_EQ(operations->OpenFileForWrite("", 0, 10, handle), kTrilloNotSupported);
  EXPECT_EQ(operations->CloseTransfer(10), kTrilloNotSupported);
  EXPECT_EQ(operations->Release(), 0);
  EXPECT_EQ(operations->Release(), 0) << "a second release does nothing";
  // The call needs a variable to write to. The dereferenced temporary lives until the end of the
  // full expression, which is long enough for the call.
  EXPECT_EQ(operations->QueryLanguage(*std::make_unique<std::uint16_t>()), 1) << "no device after release";
}

TEST_F(OtaOperationsTest, APacedLinkTakesItsReportsTimeOnTheClock) {
  OtaDeviceSpec spec;
  spec.pacedLink = true;
  const std::string path = AttachOta(spec);
  auto operations = MakeOtaOperations(Velmora::Dfu::OtaFamily::Vesk, deviceManager, ToUtf16(path));
  ASSERT_EQ(operations->Prepare(ToUtf16(path), 5000), 0);
  // Held after Prepare, so that the preparation needs no advancing. From here on, time on the link
  // passes when the test advances it.
  Clock::Hold();
  // Waits 100 ms of real time. A call that has not returned by then is taken to be blocked on the
  // held clock.
  const auto held = [](std::future<int>& pending) {
    return pending.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
  };
  // The open: one report out and its answer.
  std::uint32_t handle = 0;
  // The call blocks until the clock moves, so it needs its own thread while this one does the
  // advancing.
  auto open = std::async(std::launch::async, [&] { return operations->OpenFile("pera.txt", 0, 0, handle); });
  ASSERT_TRUE(held(open));
  // One millisecond for the report to go out and one for its answer.
  Clock::Advance(std::chrono::milliseconds(2));
  ASSERT_EQ(open.get(), 0);

  // Blocks without acknowledgement are queued while the link has room; 102 bytes take two reports.
  const Bytes block = Pattern(102);
  // Four blocks of two reports fill the queue with eight. They return although the clock stands
  // still, because nothing is waited for while there is room.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(operations->WriteNoAck(handle, 102 * i, block.data(), 102), 0);
  auto full = std::async(std::launch::async, [&] { return operations->WriteNoAck(handle, 408, block.data(), 102); });
  ASSERT_TRUE(held(full)) << "eight reports wait ahead of its own two";
  // The link sends one report per millisecond, so two milliseconds free the two places that the
  // fifth block needs.
  Clock::Advance(std::chrono::milliseconds(2));
  ASSERT_EQ(full.get(), 0);
  // One with acknowledgement waits until all reports are out and its answer is in.
  auto acked = std::async(std::launch::async, [&] { return operations->WriteWithAck(handle, 510, block.data(), 102); });
  ASSERT_TRUE(held(acked));
  // The queue holds eight reports again (eight, less two sent, plus two from the fifth block), and
  // this block adds two. Ten milliseconds send all ten, and the answer takes an eleventh.
  Clock::Advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(held(acked)) << "its answer comes in the millisecond after its reports";
  Clock::Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(acked.get(), 0);
  // Four queued blocks, the one that waited and the acknowledged one: writes are counted per
  // block, not per report.
  EXPECT_EQ(State(path).writes, 6);
}

TEST_F(OtaOperationsTest, WriteErrorAcknowledgementsAreKeptUntilCleared) {
  const std::string path = AttachOta({});
  // The concrete class is used here because the test also calls onDataReceived itself, as the
  // device's callback would.
  USBVeskFTOperations operations(deviceManager);
  ASSERT_EQ(operations.Prepare(ToUtf16(path), 5000), 0);
  OtaFault fault;
  // Each offset lies inside one of the three writes below, 0x100 bytes after its start.
  fault.nakOffsets = {0x1000, 0x2000, 0x3000};
  Fault(path, fault);
  const Bytes data = Pattern(0x4000);
  std::uint32_t handle = 0;
  ASSERT_EQ(operations.OpenFile("pera.txt", 0, 0, handle), 0);
  // The write covers 0x0F00 to 0x10FF and fails at 0x1000, so the device ends up with a size of
  // 0x1000. The call still answers 0: a write error is learned from GetNAKOffset, not from the
  // write.
  ASSERT_EQ(operations.WriteNoAck(handle, 0x0F00, data.data(), 0x200), 0);
  EXPECT_EQ(State(path).files[0].size, 0x1000u) << "the device kept the bytes before the failed offset";
  // This one covers 0x2000 and raises a second error while the first has not been cleared.
  ASSERT_EQ(operations.WriteNoAck(handle, 0x1F00, data.data(), 0x200), 0);
  std::uint32_t offset = 0;
  ASSERT_EQ(operations.GetNAKOffset(offset), 0);
  EXPECT_EQ(offset, 0x1000u) << "a later acknowledgement does not replace a pending one";
  ASSERT_EQ(operations.ClearNAK(), 0);
  // Nothing is pending after the clear, so the error at 0x2000 was dropped and not queued behind
  // the first. A caller has to clear one error before it can learn of another.
  EXPECT_EQ(operations.GetNAKOffset(offset), 4);
  ASSERT_EQ(operations.WriteWithAck(handle, 0x2F00, data.data(), 0x200), 0);
  ASSERT_EQ(operations.GetNAKOffset(offset), 0);
  EXPECT_EQ(offset, 0x3000u);
  ASSERT_EQ(operations.ClearNAK(), 0);

  // Reports the operations only log or ignore: another acknowledgement, another second byte, a
  // record too short for its header, another report id.
  struct Row {
    Bytes report;
    const char* why;
  };
  // The packet is otherwise well formed; the second byte alone is changed, so that it must be the
  // reason for ignoring the report.
  Bytes wrongSecond = NakReport(5, 0x4009, 0x10);
  wrongSecond[1] = 2;
  for (const Row& row : {Row{NakReport(5, 0x4003, 0x10), "a NAK that is only logged"},
                         Row{wrongSecond, "second byte 2"}, Row{{5, 1, 1}, "no packet"},
                         Row{NakReport(6, 0x4009, 0x10), "another report id"}}) {
    SCOPED_TRACE(row.why);
    // Reports with id 5 travel through the simulated device, while the one with id 6 is handed
    // straight to the callback.
    if (row.report[0] == 5) {
      ASSERT_TRUE(TrilloSimHid()->SendInput(path, row.report).ok);
    } else {
      DeviceDataReport record{};
      record.length = static_cast<std::int32_t>(row.report.size());
      std::copy(row.report.begin(), row.report.end(), record.data);
      operations.onDataReceived(record);
    }
    // Lets the runtime deliver what is queued before the check. Without it, finding nothing
    // pending could just mean that the report had not arrived yet.
    ASSERT_TRUE(control->WaitForEvents(kWaitMs));
    EXPECT_EQ(operations.GetNAKOffset(offset), 4);
  }
  // A record whose count claims more than it can hold is read only as far as it goes.
  DeviceDataReport lying{};
  const Bytes nak = NakReport(5, 0x4006, 0x77);
  std::copy(nak.begin(), nak.end(), lying.data);
  // Far more than the 21 bytes copied in and more than the record's buffer holds. The real packet
  // at the front must still be understood, giving offset 0x77.
  lying.length = 100000;
  operations.onDataReceived(lying);
  ASSERT_EQ(operations.GetNAKOffset(offset), 0);
  EXPECT_EQ(offset, 0x77u);
}

TEST_F(OtaOperationsTest, UsbRebootLeavesAndComesBackUnderANewPath) {
  OtaDeviceSpec spec;
  spec.rebootSeconds = 30;
  const std::string path = AttachOta(spec);
  OtaFault fault;
  // A serial number that differs after the reboot proves that the later query was answered by the
  // device that came back.
  fault.serialAfterReboot = "NEWSERIAL";
  Fault(path, fault);
  auto operations = std::make_unique<USBVeskFTOperations>(deviceManager);
  ASSERT_EQ(operations->Prepare(ToUtf16(path), 5000), 0);
  std::uint16_t seconds = 0;
  ASSERT_EQ(operations->QueryRebootTime(2, seconds), 0);
  EXPECT_EQ(seconds, 30);
  // Held before the reboot, so that the device cannot return before the test has seen it gone.
  Clock::Hold();
  ASSERT_EQ(operations->Reboot(2), 0);
  IDevice* gone = nullptr;
  EXPECT_NE(deviceManager->getDevice(ToUtf16(path).c_str(), &gone), 0) << "the device left at once";
  const std::string back = WaitBack(path, 30);
  ASSERT_FALSE(back.empty());
  // The old object was prepared on the path that no longer exists, so a new one is made and
  // prepared on the new path.
  operations = std::make_unique<USBVeskFTOperations>(deviceManager);
  ASSERT_EQ(operations->Prepare(ToUtf16(back), 5000), 0);
  std::u16string serial;
  ASSERT_EQ(operations->GetSerialNumber(serial), 0);
  EXPECT_EQ(serial, u"NEWSERIAL");
  int version = 0;
  EXPECT_EQ(operations->GetFirmwareVersion(version), 0) << "the device answers its version again";
}

TEST_F(OtaOperationsTest, CutOffAtABlockEndsTheTransfer) {
  const std::string path = AttachOta({});
  USBVeskFTOperations operations(deviceManager);
  ASSERT_EQ(operations.Prepare(ToUtf16(path), 5000), 0);
  OtaFault fault;
  // Writes are counted from 1 and the open is not one of them: the blocks at 0 and 102 succeed,
  // and the device vanishes at the block at 204.
  fault.cutOffAtWrite = 3;
  Fault(path, fault);
  const Bytes data = Pattern(102);
  std::uint32_t handle = 0;
  ASSERT_EQ(operations.OpenFile("pera.txt", 0, 0, handle), 0);
  EXPECT_EQ(operations.WriteNoAck(handle, 0, data.data(), 102), 0);
  EXPECT_EQ(operations.WriteNoAck(handle, 102, data.data(), 102), 0);
  EXPECT_NE(operations.WriteNoAck(handle, 204, data.data(), 102), 0);
  // The failure lasts: a block after the cut is refused as well.
  EXPECT_NE(operations.WriteNoAck(handle, 306, data.data(), 102), 0);
  IDevice* gone = nullptr;
  EXPECT_NE(deviceManager->getDevice(ToUtf16(path).c_str(), &gone), 0);
  EXPECT_TRUE(control->WaitForJournal("ota-cut-off " + path + " write 3", kWaitMs));
}

TEST_F(OtaOperationsTest, BluetoothHeadsetThroughItsAdapter) {
  OtaDeviceSpec spec;
  spec.throughAdapter = true;
  // The first two bytes are not printable text. Behind an adapter the serial number is answered as
  // lower-case hex, two characters per byte, so 0A FF reads "0aff" and the 32 characters stand for
  // 16 bytes.
  spec.serialNumber = std::string("\x0A\xFF", 2) + "rest";
  const std::string adapter = AttachOta(spec);
  auto operations = MakeOtaOperations(Velmora::Dfu::OtaFamily::Vesk, deviceManager, ToUtf16(adapter));
  ASSERT_NE(dynamic_cast<BTVeskFTOperations*>(operations.get()), nullptr);
  ASSERT_EQ(operations->Prepare(ToUtf16(adapter), 5000), 0);

  std::u16string serial;
  ASSERT_EQ(operations->GetSerialNumber(serial), 0);
  ASSERT_EQ(serial.size(), 32u);
  EXPECT_EQ(serial.substr(0, 4), u"0aff");
  EXPECT_EQ(operations->SetSingleRemoteLock(true), 0);
  EXPECT_TRUE(State(adapter).remoteLock);
  std::uint16_t language = 0;
  ASSERT_EQ(operations->SetLanguage(1031), 0);
  ASSERT_EQ(operations->QueryLanguage(language), 0);
  EXPECT_EQ(language, 1031);

  // A write error reaches the operations through the adapter's input reports.
  OtaFault fault;
  // Offset 50 falls inside the one block of 102 bytes written below.
  fault.nakOffsets = {50};
  Fault(adapter, fault);
  const Bytes data = Pattern(102);
  std::uint32_t handle = 0;
  ASSERT_EQ(operations->OpenFile("pera.txt", 0, 0, handle), 0);
  ASSERT_EQ(operations->WriteWithAck(handle, 0, data.data(), 102), 0);
  std::uint32_t offset = 0;
  ASSERT_EQ(operations->GetNAKOffset(offset), 0);
  EXPECT_EQ(offset, 50u);

  // Without the headset the writes answer 1 at once.
  ASSERT_TRUE(control->DisconnectHeadset(adapter).ok);
  // The operations learn of the disconnection through an event, so it has to be delivered before
  // the writes are tried.
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  // Counted beforehand, because an answer of 1 alone would not show whether the device had been
  // reached.
  const int writesBefore = State(adapter).writes;
  EXPECT_EQ(operations->WriteWithAck(handle, 0, data.data(), 102), 1);
  EXPECT_EQ(operations->WriteNoAck(handle, 0, data.data(), 102), 1);
  EXPECT_EQ(State(adapter).writes, writesBefore) << "the runtime was not called";
}

TEST_F(OtaOperationsTest, BluetoothPrepareEndsAtItsTimeLimitWithoutAnAcceptedHeadset) {
  // An adapter without a headset, and one carrying a headset of another family.
  OtaDeviceSpec bare;
  bare.throughAdapter = true;
  const std::string empty = AttachOta(bare);
  ASSERT_TRUE(control->DisconnectHeadset(empty).ok);
  OtaDeviceSpec other;
  other.throughAdapter = true;
  other.family = TrilloSim::OtaFamily::Zyl;
  const std::string foreign = AttachOta(other);
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));

  // Held before Prepare starts, so that its 5000 ms cannot run out by themselves.
  Clock::Hold();
  for (const std::string& adapter : {empty, foreign}) {
    SCOPED_TRACE(adapter);
    BTVeskFTOperations operations(deviceManager);
    auto prepared = std::async(std::launch::async, [&] { return operations.Prepare(ToUtf16(adapter), 5000); });
    ASSERT_TRUE(control->WaitForEvents(kWaitMs));
    EXPECT_EQ(prepared.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the wait runs on the held clock";
    // Each round gives the call 20 ms of real time and then moves the clock by one second, so
    // about five rounds use up the limit. The loop has no limit of its own and relies on Prepare
    // watching the clock.
    while (prepared.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      Clock::Advance(std::chrono::milliseconds(1000));
    }
    EXPECT_EQ(prepared.get(), 1);
    std::uint16_t language = 0;
    // A failed Prepare leaves the object without a device, so a query answers 1.
    EXPECT_EQ(operations.QueryLanguage(language), 1);
  }
  // The Zyl operations take that headset.
  BTZylFTOperations zyl(deviceManager);
  // The clock is still held here and this thread is the one calling, so success also shows that a
  // headset already connected is taken without any waiting.
  ASSERT_EQ(zyl.Prepare(ToUtf16(foreign), 5000), 0);
  int productId = 0;
  ASSERT_EQ(zyl.GetConnectedProductId(productId), 0);
  // The product answered is the headset's own, from the USB group, and not the adapter's.
  EXPECT_TRUE(IsInProductGroup(Velmora::ProductGroup::ZylUsb, productId));
}

TEST_F(OtaOperationsTest, ZylImageTransferCommitsAndTheDeviceResetsIntoIt) {
  OtaDeviceSpec spec;
  spec.family = TrilloSim::OtaFamily::Zyl;
  spec.rebootSeconds = 90;
  const std::string path = AttachOta(spec);
  auto operations = MakeOtaOperations(Velmora::Dfu::OtaFamily::Zyl, deviceManager, ToUtf16(path));
  ASSERT_NE(dynamic_cast<USBZylFTOperations*>(operations.get()), nullptr);
  ASSERT_EQ(operations->Prepare(ToUtf16(path), 5000), 0);
  // A value that no product has, so that a write to it would be noticed.
  int productId = -1;
  EXPECT_EQ(operations->GetConnectedProductId(productId), 0);
  EXPECT_EQ(productId, -1) << "the USB class leaves the value as it was";

  OtaFault fault;
  fault.nakOffsets = {800};
  Fault(path, fault);
  const Bytes image = Pattern(1000);
  const auto size = static_cast<std::uint32_t>(image.size());
  std::uint32_t handle = 0;
  ASSERT_EQ(operations->OpenFileForWrite("", 0, size, handle), 0);
  // Blocks of 400, 400 and 200 bytes at offsets 0, 400 and 800. The error is set at the start of
  // the last one.
  for (std::uint32_t at = 0; at < size; at += 400) {
    ASSERT_EQ(operations->WriteBlockWithAck(size, at, image.data() + at, std::min(400u, size - at)), 0);
  }
  std::uint32_t offset = 0;
  ASSERT_EQ(operations->GetNAKOffset(offset), 0);
  ASSERT_EQ(offset, 800u);
  ASSERT_EQ(operations->ClearNAK(), 0);
  // The whole last block is written again from the reported offset. The image is complete only
  // after this, and the CRC checked after the reset covers it.
  ASSERT_EQ(operations->WriteBlockWithAck(size, 800, image.data() + 800, 200), 0);
  ASSERT_EQ(operations->OpenFileForRead("", 0, size, handle), 1) << "nothing is committed yet";

  // Writing the set id is enclosed between switching it on and switching it off again.
  ASSERT_EQ(operations->EnableSetIdWrite(true), 0);
  ASSERT_EQ(operations->WriteSetId(1, 2, 10, 16), 0);
  ASSERT_EQ(operations->EnableSetIdWrite(false), 0);
  EXPECT_EQ(State(path).setId, (std::vector<std::uint32_t>{1, 2, 10, 16}));

  // Closing the transfer makes the device commit and reset, so the clock is held first to keep its
  // return under the test's control.
  Clock::Hold();
  ASSERT_EQ(operations->CloseTransfer(size), 0);
  EXPECT_TRUE(control->WaitForJournal("ota-commit " + path, kWaitMs));
  const std::string back = WaitBack(path, 90);
  ASSERT_FALSE(back.empty());
  const OtaState state = State(back);
  EXPECT_EQ(state.committedImageSize, size);
  EXPECT_EQ(state.committedImageCrc, Crc(image));

  operations = MakeOtaOperations(Velmora::Dfu::OtaFamily::Zyl, deviceManager, ToUtf16(back));
  ASSERT_EQ(operations->Prepare(ToUtf16(back), 5000), 0);
  // The same call answered 1 before the commit. It now succeeds, which is how a caller can tell
  // that the device runs from the committed image.
  ASSERT_EQ(operations->OpenFileForRead("", 0, size, handle), 0);
  EXPECT_EQ(operations->CloseTransfer(size), 0);
}

// Needs no runtime and no device: the choice rests on product ids and the path.
TEST(OtaOperationsChoiceTest, ProductIdsChooseTheLink) {
  using Velmora::ProductGroup;
  using Velmora::ProductGroupIds;
  for (int id : ProductGroupIds(ProductGroup::VeskUsb)) EXPECT_TRUE(IsUsbOtaDevice(Velmora::Dfu::OtaFamily::Vesk, id));
  for (int id : ProductGroupIds(ProductGroup::ZylUsb)) EXPECT_TRUE(IsUsbOtaDevice(Velmora::Dfu::OtaFamily::Zyl, id));
  const int zylAdapter = ProductGroupIds(ProductGroup::ZylAdapters).front();
  // For an adapter's id the third argument decides: with 0 it is not a USB device, with an id from
  // the adapters' group it is.
  EXPECT_FALSE(IsUsbOtaDevice(Velmora::Dfu::OtaFamily::Zyl, zylAdapter, 0));
  EXPECT_TRUE(IsUsbOtaDevice(Velmora::Dfu::OtaFamily::Zyl, zylAdapter, ProductGroupIds(ProductGroup::ZylAdapters).back()));
  EXPECT_FALSE(IsUsbOtaDevice(Velmora::Dfu::OtaFamily::Vesk, ProductGroupIds(ProductGroup::ZylUsb).front()));
  // No device manager is given, so the class can be chosen from the path alone. A missing manager
  // shows up later, as Prepare answering 1.
  auto chosen = MakeOtaOperations(Velmora::Dfu::OtaFamily::Vesk, nullptr, u"\\\\?\\hid#vid_1f4b&pid_0999#8&1&0&1#{x}");
  EXPECT_NE(dynamic_cast<BTVeskFTOperations*>(chosen.get()), nullptr);
  EXPECT_EQ(chosen->Prepare(u"x", 10), 1) << "no device manager";
}

}  // namespace
}  // namespace TrilloSim::Testing
