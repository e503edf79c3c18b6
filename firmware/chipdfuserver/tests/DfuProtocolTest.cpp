// The DFU protocol engine against the simulated USB DFU device: the requests and block numbers of
// an update, the shortcuts and failures of a run, the file choice, progress and trace lines; and
// the CDfu object's timer reaching the engine through its apartment's message loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <memory>
#include <optional>

#include "CDfu.h"
#include "ScratchFolder.h"
#include "chipdfuserver/DfuProtocol.h"
#include "platform/Clock.h"
#include "platform/Registry.h"
#include "usbdfu/UsbDfuDevice.h"

namespace {

using namespace Velmora::ChipDfu;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using UsbDfu::DeviceSettings;
using UsbDfu::MakeDfuFile;
using UsbDfu::UsbDfuDevice;

// Status is an int although the engine reports it as a std::uint8_t, so a failed comparison prints
// a number and not a character.
struct ProgressRecord {
  int progress;
  int status;
  unsigned percentage;
  bool operator==(const ProgressRecord& other) const {
    return progress == other.progress && status == other.status && percentage == other.percentage;
  }
};
// gtest finds this operator by argument-dependent lookup and uses it in failure messages, which
// would otherwise show a dump of the record's bytes.
std::ostream& operator<<(std::ostream& out, const ProgressRecord& record) {
  return out << "{" << record.progress << "," << record.status << "," << record.percentage << "}";
}

// The bytes run 3, 10, 17 and so on, wrapping at 256: index 36 gives 255 and index 37 gives 262,
// stored as 6. Since 7 is odd, 256 consecutive bytes are all different and the pattern then
// repeats. Full 256-byte blocks therefore look alike, and their order is checked by block number,
// not by content.
std::vector<std::uint8_t> Payload(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return bytes;
}

// The client's side played in the test: every message of the engine goes to the device and its
// answer comes back; when nothing is on the way, the engine's timer (if one runs) runs out.
class Harness : public DfuEvents {
 public:
  // The engine keeps a callback that captures this, so a Harness must stay at its address for as
  // long as it lives.
  explicit Harness(DeviceSettings settings = {}, std::uint32_t flags = kFlagTrace)
      : device(std::move(settings)), engine(*this, flags, [this](const std::string& line) { trace.push_back(line); }) {}

  // The message is copied and queued, not answered on the spot. The engine is still inside
  // SetMode, Receive or Timeout here, and an immediate answer would call Receive again before that
  // call has finished.
  void OnTxMessage(const std::uint8_t* bytes, std::size_t length) override { pending.emplace_back(bytes, bytes + length); }
  void OnProgress(DfuProgressType progress, std::uint8_t status, std::uint32_t percentage) override {
    reports.push_back({progress, status, percentage});
  }
  // No real time passes. The delay is only noted: timer holds the one that is running, and timers
  // keeps each delay ever started, for tests that look at the values.
  void StartTimer(std::uint32_t milliseconds) override {
    timer = milliseconds;
    timers.push_back(milliseconds);
  }
  void StopTimer() override { timer.reset(); }

  // Until the run ends or nothing more can happen.
  void Run() {
    // The bound turns an engine that repeats itself forever into a test failure instead of a hang.
    for (int step = 0; step < 100000; ++step) {
      if (!pending.empty()) {
        const std::vector<std::uint8_t> message = pending.front();
        pending.pop_front();
        // A silent device gives no answer. The loop then finds the queue empty on a later step and
        // lets the timer run out, just as a lost answer would.
        if (const auto answer = device.Answer(message)) engine.Receive(answer->data(), answer->size());
        continue;
      }
      // Reached only with an empty queue, so a time-out never overtakes a message that is still
      // waiting.
      if (engine.State() == DPR_NULL || !timer) return;
      // The timer is cleared before the call because Timeout may start it again. Clearing it
      // afterwards would wipe the new one and end the loop too early.
      timer.reset();
      engine.Timeout();
    }
    FAIL() << "the run does not end";
  }
  // Compares whole lines, so the text asked for must include the closing newline.
  bool HasTrace(const std::string& line) const { return std::find(trace.begin(), trace.end(), line) != trace.end(); }
  // Needs at least one report, because back() on an empty vector is undefined.
  const ProgressRecord& Last() const { return reports.back(); }

  UsbDfuDevice device;
  std::deque<std::vector<std::uint8_t>> pending;
  std::vector<ProgressRecord> reports;
  // Holds a value while the timer runs and is empty once it has been stopped or has run out.
  std::optional<std::uint32_t> timer;
  std::vector<std::uint32_t> timers;
  std::vector<std::string> trace;
  // Declared last on purpose. Members are built in declaration order and the engine already writes
  // a trace line while it is constructed, so trace and the queues must exist before it. It is also
  // destroyed before them.
  DfuProtocol engine;
};

class DfuProtocolTest : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed at the end of the statement and
  // is complete when the engine opens it.
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = m_scratch / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // The default product is the one the simulated device reports, so a file made without a second
  // argument fits that device.
  std::vector<std::uint8_t> Firmware(std::size_t length, std::uint16_t product = 0xA103) {
    return MakeDfuFile(Payload(length), VLM_USB_VENDOR_ID, product);
  }
  // A run against `settings` with a file of `length` bytes in the searched folder, to its end.
  std::unique_ptr<Harness> Update(std::size_t length, const DeviceSettings& settings, std::int32_t mode) {
    // The file and the path come before SetMode, which starts the run and queues the first
    // request. The Harness is on the heap because the callback inside it holds its address, so it
    // could not be moved out to the caller.
    Write("headset.dfu", Firmware(length));
    auto run = std::make_unique<Harness>(settings);
    run->engine.SetPath(m_scratch.Path());
    run->engine.SetMode(mode);
    run->Run();
    return run;
  }
  // gtest builds a new fixture for each test, so files written by one test are not found by the
  // next.
  Velmora::Testing::ScratchFolder m_scratch;
};

// One letter for each request code lets the expected sequences below be read as a single line.
constexpr std::uint8_t D = DFU_DETACH, N = DFU_DNLOAD, S = DFU_GET_STATUS, C = DFU_CLR_STATUS, A = DFU_ABORT,
                       R = DFU_RESET, G = DFU_GET_DEVICE, F = DFU_GET_FUNCT, V = DFU_GET_VERSION;

// The full sequence falls into four parts: G V F S in the running firmware, D R S to switch over,
// G F S S in the DFU mode, then a status request after each download. The last N carries no bytes
// and starts manifestation. R S V at the end restarts the device and reads its version. In the DFU
// mode no version is asked for.
TEST_F(DfuProtocolTest, AnUpdateDetachesResetsDownloadsInBlocksManifestsAndReadsTheNewVersion) {
  const auto run = Update(1000, DeviceSettings{}, DFM_UPDATE);
  EXPECT_THAT(run->device.RequestCodes(),
              ElementsAreArray({G, V, F, S, D, R, S, G, F, S, S, N, S, N, S, N, S, N, S, N, S, R, S, V}));
  // A transfer size of 1024 is taken as 256.
  EXPECT_THAT(run->device.Blocks(), ElementsAre(std::pair<std::uint16_t, std::uint16_t>{0, 256}, std::pair<std::uint16_t, std::uint16_t>{1, 256},
                                               std::pair<std::uint16_t, std::uint16_t>{2, 256}, std::pair<std::uint16_t, std::uint16_t>{3, 232},
                                               std::pair<std::uint16_t, std::uint16_t>{4, 0}));
  // The simulated device puts the image together from the blocks it received, so this also shows
  // that the suffix was not sent as firmware.
  EXPECT_EQ(run->device.Image(), Payload(1000));
  EXPECT_EQ(run->device.Requests()[4].value, 3000);  // the detach time-out
  // Percentages are cut down, not rounded: 256 of 1000 bytes is 25.6 and gives 25, 512 gives 51,
  // 768 gives 76, and the last 232 bytes make it 100.
  EXPECT_THAT(run->reports, ElementsAre(ProgressRecord{DPS_GETTING_INFO, 0, 0}, ProgressRecord{DPS_UPDATING, 0, 0},
                                       ProgressRecord{DPS_UPDATING, 0, 25}, ProgressRecord{DPS_UPDATING, 0, 51},
                                       ProgressRecord{DPS_UPDATING, 0, 76}, ProgressRecord{DPS_UPDATING, 0, 100},
                                       ProgressRecord{DPS_DONE, 0, 100}));
  // The information run reads 1.4.0 from the same device before an update, so 1.5.0 here must come
  // from the version request made after the final reset.
  EXPECT_EQ(std::string(run->engine.Version().begin(), run->engine.Version().end()), "1.5.0");
  EXPECT_EQ(run->device.RunningVersion(), "1.5.0");
  EXPECT_EQ(run->engine.Suffix().idVendor, VLM_USB_VENDOR_ID);
  EXPECT_EQ(run->engine.State(), DPR_NULL);
  // A timer still running after the end would later call Timeout on an engine that has nothing to
  // do.
  EXPECT_FALSE(run->timer);
}

// Without a detach and a first reset, the sequence starts at the get device of the DFU mode. The
// 300 bytes need blocks of 256 and 44 and then the empty one, which makes three downloads.
TEST_F(DfuProtocolTest, ADeviceInItsDfuModeIsDownloadedAtOnce) {
  DeviceSettings settings;
  settings.startsInDfuMode = true;
  const auto run = Update(300, settings, DFM_UPDATE);
  EXPECT_THAT(run->device.RequestCodes(), ElementsAreArray({G, F, S, S, N, S, N, S, N, S, R, S, V}));
  EXPECT_EQ(run->device.Image(), Payload(300));
  EXPECT_EQ(run->Last(), (ProgressRecord{DPS_DONE, 0, 100}));
}

// The run also looks for a matching file in this mode, although it sends nothing to the device.
// That is why a fitting file is written first: without one the run would end with a file error
// instead of status 0.
TEST_F(DfuProtocolTest, TheInformationModeReadsDescriptorsAndStatusOnly) {
  const auto run = Update(300, DeviceSettings{}, DFM_GET_INFO);
  EXPECT_THAT(run->device.RequestCodes(), ElementsAre(G, V, F, S));
  EXPECT_THAT(run->reports, ElementsAre(ProgressRecord{DPS_GETTING_INFO, 0, 0}, ProgressRecord{DPS_DONE, 0, 100}));
  EXPECT_EQ(std::string(run->engine.Version().begin(), run->engine.Version().end()), "1.4.0");
  // The record keeps the size as the device gave it, 1024. The limit of 256 is applied only to the
  // blocks of a download.
  EXPECT_EQ(run->engine.Functional().wTransferSize, 1024);
  EXPECT_EQ(run->engine.Device().idProduct, 0xA103);
  EXPECT_TRUE(run->device.Image().empty());
}

// The results a run ends with, from the files it finds.
TEST_F(DfuProtocolTest, TheFileChoiceEndsARunWithItsResult) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    int status;
    bool downloads;
  };
  const auto otherVendor = MakeDfuFile(Payload(100), PARTNER_USB_VENDOR_ID, 0xA103);
  // One flipped bit in the payload leaves the suffix readable, but the CRC over the file no longer
  // fits.
  auto corrupt = Firmware(100);
  corrupt[10] ^= 0x40;
  auto truncated = Firmware(100);
  // Takes 20 bytes out of the payload, which leaves 80 followed by an intact suffix. The suffix is
  // read from the end of the file, so only the CRC shows the loss.
  truncated.erase(truncated.begin() + 20, truncated.begin() + 40);
  auto shortLength = Firmware(100);
  // The length byte stands directly before the four CRC bytes that close the file, hence the fifth
  // byte from the end.
  shortLength[shortLength.size() - 5] = 8;  // bLength below the suffix's own size
  // Two results are kept apart. DFU_errNO_FILES_FOUND means that no file with the .dfu extension
  // was there, even if another file has valid content. DFU_errNO_FILES_MATCHING means that there
  // were such files but none of them passed the checks and fitted the device.
  const std::vector<Case> cases = {
      {"no file", {}, DFU_errNO_FILES_FOUND, false},
      {"not a .dfu file", {{"headset.bin", Firmware(100)}}, DFU_errNO_FILES_FOUND, false},
      {"another vendor", {{"a.dfu", otherVendor}}, DFU_errNO_FILES_MATCHING, false},
      {"another product", {{"a.dfu", Firmware(100, 0xA104)}}, DFU_errNO_FILES_MATCHING, false},
      {"any product of the vendor", {{"a.dfu", Firmware(100, kAnyProduct)}}, DFU_OK, true},
      {"a changed byte", {{"a.dfu", corrupt}}, DFU_errNO_FILES_MATCHING, false},
      {"a truncated file", {{"a.dfu", truncated}}, DFU_errNO_FILES_MATCHING, false},
      {"a suffix length below 16", {{"a.dfu", shortLength}}, DFU_errNO_FILES_MATCHING, false},
      {"no suffix", {{"a.dfu", Payload(100)}}, DFU_errNO_FILES_MATCHING, false},
      {"shorter than a suffix", {{"a.dfu", Payload(15)}}, DFU_errNO_FILES_MATCHING, false},
      {"the fitting one among others", {{"a.dfu", otherVendor}, {"b.DFU", corrupt}, {"c.dfu", Firmware(100)}}, DFU_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since a fitting file left by an earlier case would change the
    // result of the next.
    Velmora::Testing::ScratchFolder folder;
    for (const auto& [name, bytes] : c.files) {
      std::ofstream(folder / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    Harness run;
    run.engine.SetPath(folder.Path());
    run.engine.SetMode(DFM_UPDATE);
    run.Run();
    // The closing report says 100 percent for a failed run too, so only the status tells success
    // from failure.
    EXPECT_EQ(run.Last(), (ProgressRecord{DPS_DONE, c.status, 100}));
    EXPECT_EQ(run.device.Image(), c.downloads ? Payload(100) : std::vector<std::uint8_t>());
    if (!c.downloads) {
      EXPECT_THAT(run.device.RequestCodes(), ElementsAre(G, V, F, S));  // the device is left alone
    }
  }
}

// One engine makes three runs in a row, which shows that a finished run leaves it ready for the
// next SetMode.
TEST_F(DfuProtocolTest, OneFileSetAloneIsTheOnlyCandidateUntilCleared) {
  const std::string file = Write("x.bin", Firmware(50));  // any name
  Velmora::Testing::ScratchFolder empty;
  Harness run;
  run.engine.SetFile(file);
  // The information mode is enough to learn the result of the file choice, and it leaves the
  // device unchanged for the runs that follow.
  run.engine.SetMode(DFM_GET_INFO);
  run.Run();
  EXPECT_EQ(run.Last(), (ProgressRecord{DPS_DONE, 0, 100}));
  run.engine.SetFile("");
  run.engine.SetPath(empty.Path());
  run.engine.SetMode(DFM_GET_INFO);
  run.Run();
  // The folder holds nothing, so a run that still used x.bin would end with status 0. The error
  // proves that the search went to the folder.
  EXPECT_EQ(run.Last(), (ProgressRecord{DPS_DONE, DFU_errNO_FILES_FOUND, 100}));
  // SetPath after SetFile searches the folder again.
  run.engine.SetFile(file);
  run.engine.SetPath(empty.Path());
  run.engine.SetMode(DFM_GET_INFO);
  run.Run();
  EXPECT_EQ(run.Last(), (ProgressRecord{DPS_DONE, DFU_errNO_FILES_FOUND, 100}));
}

// With no payload the first block is also the last: block number 0 with length 0. The run must
// still end as a success at 100 percent.
TEST_F(DfuProtocolTest, AFileOfOnlyASuffixStartsManifestationWithTheFirstDownload) {
  Write("empty.dfu", Firmware(0));
  DeviceSettings settings;
  settings.startsInDfuMode = true;
  Harness run(settings);
  run.engine.SetPath(m_scratch.Path());
  run.engine.SetMode(DFM_UPDATE);
  run.Run();
  EXPECT_THAT(run.device.Blocks(), ElementsAre(std::pair<std::uint16_t, std::uint16_t>{0, 0}));
  EXPECT_EQ(run.Last(), (ProgressRecord{DPS_DONE, 0, 100}));
}

// The status request shows the error, C clears it, and the engine begins again at get device
// instead of going on from where it was. The first nine codes are those four requests, the clear,
// and the same four once more.
TEST_F(DfuProtocolTest, ADeviceInErrorAtTheStatusStepIsClearedAndTheRunStartsOver) {
  DeviceSettings settings;
  settings.startsInError = true;
  const auto run = Update(100, settings, DFM_UPDATE);
  const auto codes = run->device.RequestCodes();
  // Must be an ASSERT, because the next line builds a vector from the first nine elements and
  // would read past the end of a shorter list.
  ASSERT_GE(codes.size(), 9u);
  EXPECT_THAT(std::vector<std::uint8_t>(codes.begin(), codes.begin() + 9), ElementsAre(G, V, F, S, C, G, V, F, S));
  // The requests after the restart are not compared one by one; the complete image shows that the
  // second attempt went through.
  EXPECT_EQ(run->device.Image(), Payload(100));
  EXPECT_EQ(run->Last(), (ProgressRecord{DPS_DONE, 0, 100}));
}

// Unlike an error found at the first status step, an error in the middle of a download is not
// cleared and tried again; its status becomes the result of the run.
TEST_F(DfuProtocolTest, ADeviceErrorDuringTheDownloadEndsTheRunWithThatStatus) {
  DeviceSettings settings;
  settings.startsInDfuMode = true;
  settings.failAtBlock = 1;
  const auto run = Update(1000, settings, DFM_UPDATE);
  // A thousand bytes would take five downloads. Block 0 is accepted and block 1 is recorded and
  // refused, so a count of two means that nothing was sent after the failure.
  EXPECT_EQ(run->device.Blocks().size(), 2u);
  EXPECT_EQ(run->Last(), (ProgressRecord{DPS_DONE, DFU_errWRITE, 100}));
  EXPECT_EQ(run->engine.State(), DPR_NULL);
}

// Each time-out before the tenth sends the same request again. The first request and nine repeats
// make the ten G codes, and the tenth time-out ends the run instead of sending an eleventh.
TEST_F(DfuProtocolTest, TenTimeOutsInARowEndTheRunWithNoResponse) {
  DeviceSettings settings;
  settings.silent = true;
  const auto run = Update(100, settings, DFM_UPDATE);
  EXPECT_EQ(run->device.RequestCodes(), std::vector<std::uint8_t>(10, G));
  EXPECT_EQ(run->Last(), (ProgressRecord{DPS_DONE, DFU_errNO_RESPONSE, 100}));
  EXPECT_TRUE(run->HasTrace("Timeout in state 0x1\n"));
}

// A device that stops answering at any step: the run still ends, with no response.
TEST_F(DfuProtocolTest, EveryRunEndsWhereverTheDeviceFallsSilent) {
  // A complete update of 1000 bytes makes 24 requests: 11 before the download, 10 for its five
  // blocks with their status requests, and 3 after it. Silence after 1 to 23 answers therefore
  // covers each later step, and the test above covers silence from the start.
  for (std::size_t answered = 1; answered < 24; ++answered) {
    SCOPED_TRACE(answered);
    Velmora::Testing::ScratchFolder folder;
    const auto bytes = Firmware(1000);
    std::ofstream(folder / "a.dfu", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    Harness run;
    run.engine.SetPath(folder.Path());
    run.engine.SetMode(DFM_UPDATE);
    // Answers the first `answered` requests, then nothing.
    for (int step = 0; step < 100000 && run.engine.State() != DPR_NULL; ++step) {
      if (!run.pending.empty()) {
        const auto message = run.pending.front();
        run.pending.pop_front();
        // Checked before the message is handed over. With answered at 3, the first three messages
        // see counts of 0, 1 and 2 and get answers, and the fourth sees 3 and gets none.
        if (run.device.Requests().size() >= answered) {
          run.device.Settings().silent = true;
        }
        if (const auto answer = run.device.Answer(message)) run.engine.Receive(answer->data(), answer->size());
        continue;
      }
      // This is the heart of the test: a state that waits for an answer without a timer would
      // leave the run hanging forever once the device is silent.
      ASSERT_TRUE(run.timer) << "no timer runs in state " << StateName(run.engine.State());
      run.timer.reset();
      run.engine.Timeout();
    }
    ASSERT_FALSE(run.reports.empty());
    // Only the kind of the last report is compared, not its status.
    EXPECT_EQ(run.Last().progress, DPS_DONE);
  }
}

// The engine's last report alone could claim success, so the device's own running version is
// compared as well, to show that the new firmware was really started.
TEST_F(DfuProtocolTest, ADeviceWaitingForItsResetAfterManifestationGetsIt) {
  DeviceSettings settings;
  settings.startsInDfuMode = true;
  settings.waitsForResetAfterManifest = true;
  settings.manifestPolls = 2;
  const auto run = Update(100, settings, DFM_UPDATE);
  EXPECT_EQ(run->Last(), (ProgressRecord{DPS_DONE, 0, 100}));
  EXPECT_EQ(run->device.RunningVersion(), "1.5.0");
}

// The check comes before the detach, so the device stays in its running firmware. Blocks of no
// bytes would never move through the payload, and an empty download is also the signal that starts
// manifestation.
TEST_F(DfuProtocolTest, ADeviceTakingNoBytesPerTransferIsNotUpdated) {
  DeviceSettings settings;
  settings.transferSize = 0;
  const auto run = Update(100, settings, DFM_UPDATE);
  EXPECT_THAT(run->device.RequestCodes(), ElementsAre(G, V, F, S));
  EXPECT_EQ(run->Last(), (ProgressRecord{DPS_DONE, DFU_errTARGET, 100}));
}

TEST_F(DfuProtocolTest, PollDelaysComeFromTheDevicesStatus) {
  DeviceSettings settings;
  settings.startsInDfuMode = true;
  settings.pollTimeoutMs = 2000;
  const auto run = Update(300, settings, DFM_UPDATE);
  EXPECT_EQ(run->Last(), (ProgressRecord{DPS_DONE, 0, 100}));
  // A hundredth of the delay while bytes remain, the whole delay before manifestation is asked.
  EXPECT_EQ(std::count(run->timers.begin(), run->timers.end(), 20u), 2);
  EXPECT_EQ(std::count(run->timers.begin(), run->timers.end(), 2000u), 1);
}

TEST_F(DfuProtocolTest, AnyOtherModeRunsAsAnUpdateAndModeZeroStopsAtOnce) {
  Write("headset.dfu", Firmware(1000));
  DeviceSettings settings;
  settings.startsInDfuMode = true;
  Harness run(settings);
  run.engine.SetPath(m_scratch.Path());
  run.engine.SetMode(7);
  // Up to the second block's answer, then stopped.
  while (run.device.Blocks().size() < 2) {
    ASSERT_FALSE(run.pending.empty());
    const auto message = run.pending.front();
    run.pending.pop_front();
    if (const auto answer = run.device.Answer(message)) run.engine.Receive(answer->data(), answer->size());
  }
  const std::size_t reports = run.reports.size();
  // Drops the request that the engine sent after the second block, so whatever is queued next can
  // only come from SetMode.
  run.pending.clear();
  run.engine.SetMode(DFM_DISABLED);
  ASSERT_EQ(run.pending.size(), 1u);
  // In a USB setup packet the request code is the second byte, after the request type.
  EXPECT_EQ(run.pending.front()[1], A);
  // Stopping a run is silent towards the client: no closing progress report is sent.
  EXPECT_EQ(run.reports.size(), reports);
  EXPECT_FALSE(run.timer);
  // Answers now are dropped unseen.
  const std::size_t lines = run.trace.size();
  const auto answer = run.device.Answer(run.pending.front());
  run.engine.Receive(answer->data(), answer->size());
  EXPECT_EQ(run.trace.size(), lines);
  EXPECT_EQ(run.engine.State(), DPR_NULL);
}

TEST_F(DfuProtocolTest, AnswersShorterThanTheyAnnounceAreLeftToTheTimer) {
  Harness run;
  run.engine.SetMode(DFM_GET_INFO);
  // Throws the get device request away, so the device never sees it and the engine is left waiting
  // for an answer.
  run.pending.clear();
  // Announces a 12-byte device record and brings 4 bytes.
  const std::uint8_t shortAnswer[] = {0, 0, 12, 0, 1, 2, 3, 4};
  run.engine.Receive(shortAnswer, sizeof shortAnswer);
  // The bad answer neither moves the engine on nor makes it ask again at once; the request is
  // repeated only when the timer runs out.
  EXPECT_EQ(run.engine.State(), DPR_GET_DEVICE);
  EXPECT_TRUE(run.pending.empty());
  // Two bytes do not even reach the length field, so the engine must check the size before it
  // reads that field.
  const std::uint8_t tiny[] = {0, 0};
  run.engine.Receive(tiny, sizeof tiny);
  run.engine.Receive(nullptr, 0);
  EXPECT_EQ(run.engine.State(), DPR_GET_DEVICE);
  run.Run();  // the device answers the get device sent again on the time-out
  EXPECT_EQ(run.Last().progress, DPS_DONE);
}

TEST_F(DfuProtocolTest, TraceLinesNameRequestsAnswersAndProgress) {
  const auto run = Update(20, DeviceSettings{}, DFM_GET_INFO);
  EXPECT_EQ(run->trace.front(), "DfuProtocol entry.\n");
  EXPECT_TRUE(run->HasTrace("SetPath(\"" + m_scratch.Path() + "\")\n"));
  EXPECT_TRUE(run->HasTrace("SetMode(2) (state=0=DPR_NULL)\n"));
  EXPECT_TRUE(run->HasTrace("TX(008)I DFU_GET_DEVICE wValue=0 wIndex=0 wLength=C\n"));
  // The number in parentheses is the length of the whole message in hexadecimal. 010 is 16, four
  // leading bytes and the 12 of the device record; 00a is 10, four and six.
  EXPECT_TRUE(run->HasTrace("RX(010)  DFU_GET_DEVICE Class=0000 SubClass=0000 Protocol=0000 VID=1F4B PID=A103 Ver=0104\n"));
  EXPECT_TRUE(run->HasTrace("RX(00a)  DFU_GET_VERSION \"1.4.0\"\n"));
  // 0BB8 is 3000, the detach time-out that an update sends, and 0400 is 1024, the transfer size
  // before the limit of 256.
  EXPECT_TRUE(run->HasTrace("RX(00a)  DFU_GET_FUNCT Attributes=000B DetachTimeout=0BB8 TransferSize=0400\n"));
  EXPECT_TRUE(run->HasTrace("RX(00a)  DFU_GET_STATUS Status=OK Timeout=0 State=appIDLE String=0\n"));
  EXPECT_TRUE(run->HasTrace("Searching \"" + m_scratch.Path() + "/*.dfu\"\n"));
  EXPECT_TRUE(run->HasTrace("Progress 1=GettingInfo 0=OK 0%\n"));
  EXPECT_TRUE(run->HasTrace("Progress 3=Done 0=OK 100%\n"));
  // Answers that fit no request are dumped, 16 bytes a line.
  run->engine.SetMode(DFM_GET_INFO);
  std::vector<std::uint8_t> odd(20);
  for (std::size_t i = 0; i < odd.size(); ++i) odd[i] = static_cast<std::uint8_t>(i);
  odd[2] = 16;  // wReplyLength 16: a whole answer, but not the 12 bytes of a device record
  odd[3] = 0;
  run->engine.Receive(odd.data(), odd.size());
  // All 20 bytes (hexadecimal 14) are dumped, the leading four included. The reply length set
  // above shows as 10.00 in third and fourth place, and the four bytes beyond the first 16 go on a
  // second line at offset 0010.
  EXPECT_TRUE(run->HasTrace("RX(014) unknown 0000: 00.01.10.00.04.05.06.07.08.09.0A.0B.0C.0D.0E.0F.\n"));
  EXPECT_TRUE(run->HasTrace("                0010: 10.11.12.13.\n"));
  // Without the trace flag nothing is written.
  Harness quiet({}, 0);
  quiet.engine.SetMode(DFM_GET_INFO);
  quiet.Run();
  EXPECT_TRUE(quiet.trace.empty());
}

TEST(DfuFileTest, TheCrcIsTheSuffixsOwn) {
  // The check value of CRC-32 over "123456789" is 0xCBF43926, which is the inversion of this one.
  const std::string text = "123456789";
  // DfuCrc leaves out the final inversion of the common CRC-32, so its value here is 0x340BC6D9.
  EXPECT_EQ(DfuCrc(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ~0xCBF43926u);
  // The simulator writes the file and the engine's code checks it, so both sides must agree on the
  // suffix layout and the CRC. The payload length leaves the suffix out.
  const auto file = MakeDfuFile(Payload(33), VLM_USB_VENDOR_ID, 0xA103);
  const DfuFileCheck check = CheckDfuFile(file.data(), file.size());
  EXPECT_EQ(check.verdict, DfuFileVerdict::Ok);
  EXPECT_EQ(check.payloadLength, 33u);
  EXPECT_EQ(check.suffix.bcdDFU, 0x0100);
}

// ---- the object, its timer and the apartment's loop ----------------------------------------

class CDfuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before anything opens the registry, so the object's settings are read and written in the
    // scratch folder and not in the user's own store.
    m_environment.Set("VLM_REGISTRY_ROOT", m_scratch / "registry");
    // A thread that is already initialised would get S_FALSE, so S_OK also depends on the
    // CoUninitialize in the TearDown of the test before.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    RegisterInterfaces();
    // With the clock held, time moves only through Advance, and a slow machine cannot make a timer
    // run out early.
    Velmora::Platform::Clock::Hold();
  }
  // Runs after the test body has ended and its local ComPtr objects are released, which COM
  // requires before CoUninitialize. The clock is shared by the process, so it must be set going
  // again for later tests.
  void TearDown() override {
    Velmora::Platform::Clock::Run(1);
    CoUninitialize();
  }
  void SetFlags(std::uint32_t flags) {
    Velmora::Platform::RegistryKey key;
    ASSERT_EQ(key.Create(Velmora::Platform::HKEY_CURRENT_USER, kSettingsKey, Velmora::Platform::KEY_ALL_ACCESS),
              Velmora::Platform::RegistryStatus::Ok);
    ASSERT_EQ(key.SetValue(kFlagsValue, Velmora::Platform::RegistryValue::Dword(flags)), Velmora::Platform::RegistryStatus::Ok);
  }
  // Runs the apartment's loop for a while (the timer thread posts to it).
  void Pump() {
    for (int i = 0; i < 20; ++i) {
      if (!m_queue.WaitMessage(std::chrono::milliseconds(10))) continue;
      Velmora::Platform::ThreadMessage message;
      while (m_queue.PeekMessage(message, Velmora::Platform::PM_REMOVE)) {
        // The object's class sees each message first, and only those it does not take are
        // dispatched in the usual way.
        if (!CDfu::HandleThreadMessage(message)) Velmora::Platform::DispatchMessage(message);
      }
    }
  }
  // A new object with a sink counting its messages.
  ComPtr<CDfu> Make(int& sent) {
    auto object = CDfu::Make();
    auto sink = DispatchSink::Make(IDfuEvents::kIid);
    sink->On(DISPID_TxMessage, [&sent](std::vector<Variant>&) {
      ++sent;
      return S_OK;
    });
    // The cookie is not handed out, as no test ends the connection itself; it lasts as long as the
    // object.
    DWORD cookie = 0;
    EXPECT_EQ(AdviseSink(static_cast<IDfu*>(object.Get()), IDfuEvents::kIid, static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
    return object;
  }

  Velmora::Testing::ScratchFolder m_scratch;
  Velmora::Testing::ScopedEnvironment m_environment;
  Velmora::Platform::ThreadMessageQueue m_queue;
};

TEST_F(CDfuTest, TheTimerRunsOutOnTheApartmentsLoopUnlessTheFlagsTurnTimeOutsOff) {
  int sent = 0;
  {
    auto object = Make(sent);
    ASSERT_EQ(object->SetMode(DFM_GET_INFO), S_OK);
    EXPECT_EQ(sent, 1);
    // The two steps close in on the time-out: nothing is sent by 4900 milliseconds, and the repeat
    // has come by 5100. Pumping before the first check matters, as a message posted too early
    // would otherwise go unnoticed.
    Velmora::Platform::Clock::Advance(std::chrono::milliseconds(4900));
    Pump();
    EXPECT_EQ(sent, 1);
    Velmora::Platform::Clock::Advance(std::chrono::milliseconds(200));
    Pump();
    EXPECT_EQ(sent, 2);  // get device asked again
    object->SetMode(DFM_DISABLED);
    Velmora::Platform::Clock::Advance(std::chrono::seconds(60));
    Pump();
    // Stopping at the get device step sends no abort, unlike stopping in a download, and the sixty
    // seconds bring no further request because the timer was stopped too.
    EXPECT_EQ(sent, 2);
  }
  // The missing setting was written as 0.
  Velmora::Platform::RegistryKey key;
  Velmora::Platform::RegistryValue value;
  // Opened for reading only, so the check cannot create the key it is looking for.
  ASSERT_EQ(key.Open(Velmora::Platform::HKEY_CURRENT_USER, kSettingsKey, Velmora::Platform::KEY_READ), Velmora::Platform::RegistryStatus::Ok);
  ASSERT_EQ(key.QueryValue(kFlagsValue, value), Velmora::Platform::RegistryStatus::Ok);
  EXPECT_EQ(value.dword, 0u);

  // Written before the second object is made, so the flag is in place from its start.
  SetFlags(kFlagNoTimeouts);
  sent = 0;
  auto object = Make(sent);
  ASSERT_EQ(object->SetMode(DFM_GET_INFO), S_OK);
  // Sixty seconds are more than ten time-outs of about five, so with time-outs on, the request
  // would have been repeated and the run ended.
  Velmora::Platform::Clock::Advance(std::chrono::seconds(60));
  Pump();
  EXPECT_EQ(sent, 1);  // a device that stops answering leaves the run where it is
}

TEST_F(CDfuTest, MessagesMustBeByteArraysAndGettersHandOutTheRecords) {
  int sent = 0;
  auto object = Make(sent);
  EXPECT_EQ(object->RxMessage(Variant::Int32(5)), kNotByteArray);
  EXPECT_EQ(object->RxMessage(Variant::Text(u"x")), kNotByteArray);
  EXPECT_EQ(object->RxMessage(ByteArray(nullptr, 0)), S_OK);
  // Starts as an integer, so a getter that reported success without filling it would fail the
  // BytesOf check that follows.
  Variant info = Variant::Int32(1);
  ASSERT_EQ(object->GetDfuDevice(&info), S_OK);
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(BytesOf(info, bytes));
  // No run has been made, yet the getter hands out a record of full size; a caller can rely on the
  // length before any device has answered.
  EXPECT_EQ(bytes.size(), sizeof(DfuDeviceType));
  ASSERT_EQ(object->GetFileSuffix(&info), S_OK);
  ASSERT_TRUE(BytesOf(info, bytes));
  EXPECT_EQ(bytes.size(), sizeof(DfuFileSuffixType));
  ASSERT_EQ(object->GetDfuFunctional(&info), S_OK);
  ASSERT_TRUE(BytesOf(info, bytes));
  EXPECT_EQ(bytes.size(), sizeof(DfuFunctionalDfuType));
  ASSERT_EQ(object->GetDfuStatus(&info), S_OK);
  ASSERT_TRUE(BytesOf(info, bytes));
  EXPECT_EQ(bytes.size(), sizeof(DfuGetStatusType));
  // No version text yet: the argument stays as it was.
  Variant untouched = Variant::Int32(9);
  ASSERT_EQ(object->GetDfuVersion(&untouched), S_OK);
  EXPECT_EQ(untouched.vt, VT_I4);
  EXPECT_EQ(object->GetDfuVersion(nullptr), E_POINTER);
  // The class information names the event interface.
  ComPtr<IProvideClassInfo2> classInfo;
  ASSERT_EQ(object->QueryInterface(IProvideClassInfo2::kIid, classInfo.PutVoid()), S_OK);
  GUID source{};
  // This is how a client that knows only the object finds out which event interface to connect its
  // sink to.
  ASSERT_EQ(classInfo->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_EQ(source, IDfuEvents::kIid);
  ComPtr<IConnectionPoint> point;
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(object->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid()), S_OK);
  EXPECT_EQ(container->FindConnectionPoint(IPropertyNotifySink::kIid, point.Put()), S_OK);
}

}  // namespace
