// TiChipDfu through the runtime's real firmware-update manager against the runtime's simulated
// TI-chip devices: the DFU pipe's exchange, the reset and the device found again, the version
// check, the SetID, and every fault ending in one failure record.
#include <gtest/gtest.h>

#include "LoadedHandler.h"
#include "TiChipFixture.h"
#include "platform/Clock.h"
#include "foundation/Products.h"
#include "platform/Text.h"

namespace TrilloSim::Testing {
namespace {

using Velmora::Platform::Clock;
using Bytes = std::vector<std::uint8_t>;

// An image of `size` bytes whose header carries the version major.minor.
Bytes Image(std::size_t size, std::uint8_t major, std::uint8_t minor) {
  Bytes image(size);
  // The factor 13 is odd, so 256 bytes in a row all differ, and a block written at a wrong address
  // shows up when the images are compared.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 13 + 5);
  if (size >= 20) {
    // The two version fields are 32-bit big-endian numbers at 12 and 16, so a small value sits in
    // the last byte of each, at 15 and 19.
    std::fill(image.begin() + 12, image.begin() + 20, 0);
    image[15] = major;
    image[19] = minor;
  }
  return image;
}

class TiChipEndToEndTest : public TiChipRunTest {
 protected:
  std::string Package(const std::string& type, const std::string& version, const Bytes& content) {
    return HandlerRunTest::Package(type, version, content, 0xA101);
  }

  using HandlerRunTest::RunToEnd;
  // Lets the clock go once the device was reset.
  FirmwareRunInfo RunToEnd(const std::string& id) {
    // This one-argument overload would hide the base class's RunToEnd; the using declaration above
    // keeps that one callable, here and in tests that pass their own condition.
    return RunToEnd(id, [this] { return Journaled("ti-reset"); });
  }

  static ::testing::AssertionResult EndsWithOneFailure(const FirmwareRunInfo& info, const std::string& reason) {
    return HandlerRunTest::EndsWithOneFailure(info, "Firmware update failed: " + reason);
  }
};

// The package's "215" has to match the header's 0x02 and 0x15, which the device reports as 0x0215
// once it is back.
TEST_F(TiChipEndToEndTest, AnImageIsWrittenThroughThePipeAndTheDeviceComesBackWithItsVersion) {
  const std::string path = AttachChip();
  const Bytes image = Image(1000, 0x02, 0x15);
  const FirmwareRunInfo info = RunToEnd(Start(path, Package("usb", "215", image)));
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_EQ(Count(info, "completed"), 1);
  EXPECT_EQ(Count(info, "failed"), 0);
  EXPECT_TRUE(Has(info, "started Firmware update started. (0xa101, "));
  EXPECT_TRUE(Has(info, "completed Firmware update succeeded."));
  // Progress rises once per block reached, up to 100 and never 0.
  int last = 0;
  int progress = 0;
  for (const auto& record : info.records) {
    if (record.kind != "progress") continue;
    EXPECT_GT(record.percentage, last);
    last = record.percentage;
    ++progress;
  }
  EXPECT_EQ(last, 100);
  // 17 full blocks carry 952 bytes and the 18th the last 48. One block is 5.6 percent, so the
  // rounded value rises with each block and no record is lost to a repeated percentage.
  EXPECT_EQ(progress, 18) << "1000 bytes in blocks of 56";

  // The path from before the reset still finds the chip's state here, while the state's own `path`
  // field holds the new one.
  const TiChipState chip = Chip(path);
  EXPECT_EQ(chip.image, image) << "every byte at its address";
  EXPECT_EQ(chip.resets, 1);
  EXPECT_EQ(chip.componentVersions.at(1), 0x0215);
  EXPECT_NE(chip.path, path) << "it came back under a new path";
  // Looks for each step by itself, so this loop proves that the steps happened, not their order.
  for (const char* step : {"ti-dfu", "exit", "enter", "init", "ti-reset", "installed 1 0x215", "ti-back"}) {
    EXPECT_TRUE(Journaled(step)) << step;
  }
}

// The version is compared only after the image was installed and the device came back, so a failed
// check undoes nothing: the chip keeps 0x0215 although the package named 216.
TEST_F(TiChipEndToEndTest, AVersionThatDiffersAfterTheResetFailsTheUpdate) {
  const std::string path = AttachChip();
  const FirmwareRunInfo info = RunToEnd(Start(path, Package("usb", "216", Image(200, 0x02, 0x15))));
  EXPECT_TRUE(EndsWithOneFailure(info, "Version check failed"));
  EXPECT_EQ(Chip(path).componentVersions.at(1), 0x0215);
}

// The package says 999 and the image 1.0, a difference that would fail a "usb" component; the run
// completes because nothing is compared for "dsp".
TEST_F(TiChipEndToEndTest, AComponentWithoutAVersionKindSkipsTheCheck) {
  const std::string path = AttachChip();
  const FirmwareRunInfo info = RunToEnd(Start(path, Package("dsp", "999", Image(100, 0x01, 0x00))));
  EXPECT_EQ(info.state, "completed") << info.result;
}

// Writing must be switched off again on each way out: after a success, after a version that
// doesn't parse, and after a device that refuses the write.
TEST_F(TiChipEndToEndTest, ASetIdIsWrittenWithWritingAllowedOnlyMeanwhile) {
  struct Case {
    std::string version;
    bool refuse;
    std::vector<std::uint32_t> written;
  };
  // The parts are hexadecimal, so "a" gives 10 and "10" gives 16. Empty parts between or after
  // dots are skipped, which makes the second text equal to the first. Three parts are too few, and
  // the last case is well formed but refused by the device; both leave nothing written.
  for (const Case& c : {Case{"1.2.a.10", false, {1, 2, 10, 16}}, Case{"1..2.a..10.", false, {1, 2, 10, 16}},
                        Case{"1.2.3", false, {}}, Case{"1.2.3.4", true, {}}}) {
    SCOPED_TRACE(c.version);
    const std::string path = AttachChip();
    if (c.refuse) {
      TiChipFault fault;
      fault.refuseSetId = true;
      Fault(path, fault);
    }
    // Four bytes are far below the 72 of an image header, so these runs can complete only if a
    // SetID update doesn't parse the file as an image.
    const FirmwareRunInfo info = RunToEnd(Start(path, Package("setid", c.version, Bytes(4, 0))));
    EXPECT_TRUE(Has(info, "started SEtID update succeeded."));
    if (c.written.empty()) {
      EXPECT_TRUE(EndsWithOneFailure(info, "SetID setting failed."));
    } else {
      EXPECT_EQ(info.state, "completed") << info.result;
      EXPECT_TRUE(Has(info, "completed SetID update succeeded."));
    }
    const TiChipState chip = Chip(path);
    EXPECT_EQ(chip.setId, c.written);
    EXPECT_FALSE(chip.setIdWriteEnabled) << "writing is forbidden again however the update ended";
    EXPECT_EQ(chip.reports, 0) << "a SetID update downloads nothing";
    Unplug(path);
  }
}

// Each row puts one fault at one numbered report. Report 1 leaves DFU, 2 enters it, 3 is the init
// and data blocks start at 4; the 300 bytes need six blocks, so the error at 5 hits the second
// one, with address 56.
TEST_F(TiChipEndToEndTest, EveryFaultOfTheDeviceEndsInOneFailureRecord) {
  using Answer = TiChipFault::Answer;
  struct Case {
    const char* what;
    Answer answer;
    int atReport;
    bool neverReturns;
    std::string reason;   // "" completes
    std::string logged;   // a log record the run must hold
  };
  // Sequence numbers count from 0, so the init as third report carries 2, and the faulty answer 3.
  // The same fault on report 1 must not stop the run, as the answer to leaving DFU is accepted
  // with any sequence number. In the last row no answer is faulty, so its report number plays no
  // part.
  const Case cases[] = {
      {"error to a data block", Answer::ErrorCode, 5, false, "Write firmware failed.",
       "TiChipDfu: command: 0x99 failed with response code: 0x2"},
      {"error to enter DFU", Answer::ErrorCode, 2, false, "Failed to switch to DFU mode.",
       "TiChipDfu: command: 0x91 failed with response code: 0x2"},
      {"wrong sequence to init", Answer::WrongSequence, 3, false, "Write firmware failed.",
       "sequence number do not match, out: 0x2, in: 0x3"},
      {"wrong sequence to exit DFU is not checked", Answer::WrongSequence, 1, false, "", ""},
      {"silence to a data block", Answer::Silence, 4, false, "Write firmware failed.",
       "TiChipDfu: Read input report for DFU command response is failed"},
      {"silence to exit DFU", Answer::Silence, 1, false, "Failed to switch to DFU mode.", "TiChipDfu: Exit DFU failed"},
      {"never comes back", Answer::None, 1, true, "Device failed to be restored after DFU", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = AttachChip();
    TiChipFault fault;
    fault.answer = c.answer;
    fault.atReport = c.atReport;
    fault.neverReturns = c.neverReturns;
    Fault(path, fault);
    // The clock runs once the device was reset, took the report it leaves unanswered, or took
    // one more after a faulty answer (the handler has read that answer then: a clock running
    // meanwhile could run out the handler's wait before a busy machine delivers it). A faulty
    // answer that ends the run needs no clock.
    const FirmwareRunInfo info = RunToEnd(Start(path, Package("usb", "215", Image(300, 0x02, 0x15))), [&] {
      const TiChipState chip = Chip(path);
      // With no faulty answer the handler has nothing to time out on before the reset; only the
      // wait for the device's return needs the clock.
      if (c.answer == Answer::None) return chip.resets >= 1;
      // A silent device gets no further report, so silence at 4 must start the clock at a count of
      // 4; waiting for 5 would hang. A wrong sequence at 1 starts it at 2, when the handler has
      // gone on. After an error that ends the run the count stays put and the condition is never
      // met.
      return c.answer == Answer::Silence ? chip.reports >= c.atReport : chip.reports > c.atReport;
    });
    if (c.reason.empty()) {
      EXPECT_EQ(info.state, "completed") << info.result;
    } else {
      EXPECT_TRUE(EndsWithOneFailure(info, c.reason));
      // Even a fault at the very first report comes after the started record, which separates
      // these failures from those found before the device is taken.
      EXPECT_TRUE(Has(info, "started Firmware update started.")) << "the device was taken";
    }
    // An empty `logged` asks for no record, so such a row checks only how the run ended.
    EXPECT_TRUE(c.logged.empty() || Has(info, c.logged)) << c.logged;
    Unplug(path);
  }
}

TEST_F(TiChipEndToEndTest, FileAndDeviceChecksFailBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    TiChipSpec spec;
    Bytes image;
    std::string reason;
    bool started;  // the checks before the device is taken passed
  };
  TiChipSpec unchecked;
  unchecked.capsUsage = 12;
  unchecked.checkUsage = false;
  TiChipSpec narrowPipe;
  // One byte below the smallest useful length: 9 leaves 1 byte after the block's header, which
  // rounds down to no room, while 10 would leave 2.
  narrowPipe.outputReportLength = 9;
  // The first two rows fail before the started record. The narrow pipe is noticed only when the
  // switch to DFU is prepared, so its run has started but still sends nothing.
  const Case cases[] = {
      {"an image of 71 bytes", {}, Image(71, 1, 1), "Process firmware file is failed.", false},
      {"a device without its check usage", unchecked, Image(72, 1, 1), "Device doesn't support DFU", false},
      {"an output report too short for a block", narrowPipe, Image(72, 1, 1), "Failed to switch to DFU mode.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = AttachChip(c.spec);
    // The condition never holds, so the clock isn't let go: these failures have to come without
    // waiting for any timeout.
    const FirmwareRunInfo info = RunToEnd(Start(path, Package("usb", "101", c.image)), [] { return false; });
    EXPECT_TRUE(EndsWithOneFailure(info, c.reason));
    EXPECT_EQ(Chip(path).reports, 0);
    EXPECT_EQ(Has(info, "started "), c.started);
    Unplug(path);
  }
}

// 72 bytes is the smallest image accepted, one more than the refused case above. The header is
// part of what is downloaded, so the chip must hold all 72 bytes, sent as blocks of 56 and 16.
TEST_F(TiChipEndToEndTest, AnImageOfExactlyTheHeaderIsDownloaded) {
  const std::string path = AttachChip();
  const Bytes image = Image(72, 0x01, 0x02);
  const FirmwareRunInfo info = RunToEnd(Start(path, Package("usb", "102", image)));
  EXPECT_EQ(info.state, "completed") << info.result;
  EXPECT_EQ(Chip(path).image, image);
}

// Only the vendor differs between the two devices, and the updated one stays away. A search by
// product alone would take the stranger and end in some other result than the expected timeout.
TEST_F(TiChipEndToEndTest, AnotherVendorsDeviceWithTheSameProductIsNotTakenForTheOneThatWasReset) {
  const std::string path = AttachChip();
  TiChipSpec other;
  other.vendorId = PARTNER_USB_VENDOR_ID;
  const std::string stranger = AttachChip(other);
  TiChipFault fault;
  fault.neverReturns = true;
  Fault(path, fault);
  const FirmwareRunInfo info = RunToEnd(Start(path, Package("usb", "215", Image(100, 0x02, 0x15))));
  EXPECT_TRUE(EndsWithOneFailure(info, "Device failed to be restored after DFU"));
  // The stranger must not merely be rejected in the end; no report may reach it at all.
  EXPECT_EQ(Chip(stranger).reports, 0);
}

// What the manager never hands over: an empty update file, and file lists with the handler's
// language packs (component type 6).
TEST_F(TiChipEndToEndTest, AnEmptyUpdateFileIsRefusedBeforeTheDeviceIsTaken) {
  const std::string path = AttachChip();
  DfuDeviceInfo info{};
  // Copies no terminating zero; the braces above have zeroed the structure, so the name still ends
  // after three characters.
  std::copy_n(u"usb", 3, info.componentName);
  info.productId = 0xA101;
  // The handler is driven directly here, without RunToEnd, so the test has to let the clock run
  // itself.
  Clock::Run(50);
  LoadedHandler handler("libTiChipDfu.so");
  ASSERT_EQ(handler.Update(deviceManager, path, "", info), FWUEvent_Failed);
  const auto records = handler.Records();
  ASSERT_EQ(records.size(), 1u) << "no started record";
  EXPECT_EQ(std::u16string(records[0].message), u"Firmware update failed: Process firmware file is failed.");
  EXPECT_EQ(Chip(path).reports, 0);
  EXPECT_EQ(Chip(path).resets, 0);
}

TEST_F(TiChipEndToEndTest, TheLanguageParameterChoosesTheLanguagePacks) {
  const std::string path = AttachChip();
  LoadedHandler library("libTiChipDfu.so");
  IFWUpdate* handler = library.Make(deviceManager, path, "image.bin");
  ASSERT_NE(handler, nullptr);
  struct Case {
    const char* what;
    const char16_t* language;  // null: no parameter
    std::vector<std::pair<int, int>> files;  // type, language
    std::vector<std::pair<int, int>> kept;
  };
  // With a language given, a pack stays only if its number matches, and 0x407 is 1031. Without
  // one, the first two entries stay whatever they are, and after them language packs are dropped
  // while images stay. Text that is no number, or one beyond 32 bits, matches no pack, so just the
  // image is left; the large value must not be cut down to a language that fits.
  const Case cases[] = {
      {"a language in hexadecimal", u"0x407", {{8, 0}, {6, 1033}, {6, 1031}}, {{8, 0}, {6, 1031}}},
      // Any type but the image (8) and a dropped kind (0) is a language pack: the manager's 9 too.
      {"a language in decimal, images and dropped kinds stay", u"1033", {{6, 1031}, {8, 0}, {6, 1033}, {9, 1031}, {0, 1031}},
       {{8, 0}, {6, 1033}, {0, 1031}}},
      {"no parameter, the manager's language packs", nullptr, {{8, 0}, {9, 1033}, {9, 1031}, {8, 0}}, {{8, 0}, {9, 1033}, {8, 0}}},
      {"no parameter", nullptr, {{8, 0}, {6, 1033}, {6, 1031}, {6, 1036}}, {{8, 0}, {6, 1033}}},
      {"no parameter, the first two whatever they are", nullptr, {{6, 1}, {6, 2}, {8, 0}, {6, 3}}, {{6, 1}, {6, 2}, {8, 0}}},
      {"not a number", u"de-DE", {{8, 0}, {6, 1033}, {6, 1031}}, {{8, 0}}},
      {"too large a number", u"0x1FFFFFFFF", {{8, 0}, {6, 1033}}, {{8, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FileDescriptor> files;
    for (const auto& [type, language] : c.files) {
      FileDescriptor file;
      file.componentType = type;
      file.languageId = language;
      files.push_back(file);
    }
    std::vector<DfuParameter> params(1);
    // An unrelated parameter comes first, so the filter has to find the language by name and not
    // by position.
    std::copy_n(u"dfuparamVersion", 15, params[0].name);
    if (c.language != nullptr) {
      params.emplace_back();
      std::copy_n(kDfuParamLang, 12, params.back().name);
      std::copy_n(c.language, std::char_traits<char16_t>::length(c.language), params.back().value);
    }
    handler->DFUFileDescriptorFilter(files, params);
    std::vector<std::pair<int, int>> kept;
    for (const FileDescriptor& file : files) kept.emplace_back(file.componentType, file.languageId);
    // The comparison includes the order, so the filter must leave the remaining files in the
    // sequence they came in.
    EXPECT_EQ(kept, c.kept);
  }
  // Released while `library`, which made the handler, is still in scope.
  handler->release();
}

}  // namespace
}  // namespace TrilloSim::Testing
