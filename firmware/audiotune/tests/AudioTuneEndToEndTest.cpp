// AudioTuneDfu against the tuning store of the runtime's simulated TI-chip devices: through the
// runtime's real firmware-update manager (which asks for the directory to be cleared), and loaded
// on its own as the manager loads it, to write beside the entries the store holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "LoadedHandler.h"
#include "TiChipFixture.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "trillo/Firmware.h"

namespace TrilloSim::Testing {
namespace {

using Velmora::Platform::Clock;
using Bytes = std::vector<std::uint8_t>;

// A tuning file: header words 0..7 (word4 payload words, word5 block words), then the payload;
// `extra` bytes more or fewer than word4 says.
Bytes TuningFileBytes(std::uint16_t payloadWords, std::uint16_t blockWords, int extra = 0) {
  Bytes file;
  for (std::uint16_t word : {std::uint16_t{0x11}, std::uint16_t{0x21}, std::uint16_t{0x22}, std::uint16_t{0x23},
                             payloadWords, blockWords, std::uint16_t{0x66}, std::uint16_t{0x77}}) {
    file.push_back(static_cast<std::uint8_t>(word));
    file.push_back(static_cast<std::uint8_t>(word >> 8));
  }
  for (int i = 0; i < 2 * payloadWords + extra; ++i) file.push_back(static_cast<std::uint8_t>(i * 5 + 2));
  return file;
}

class AudioTuneEndToEndTest : public TiChipRunTest {
 protected:
  // A device whose store holds two entries: 3 blocks at token 5, 2 blocks at token 10.
  std::string AttachStore(TiChipSpec spec = {}) {
    spec.baseToken = 4;
    spec.entries = {{1, 2, 3, 3, 5}, {1, 2, 3, 2, 10}};
    return AttachChip(spec);
  }

  FirmwareRunInfo Run(const std::string& path, const Bytes& file) {
    // The store answers at once; only the handler's pauses (and a silent store) need the clock.
    return RunToEnd(Start(path, Package("tuning", "3", file, 0xA101)), [] { return true; });
  }

  static ::testing::AssertionResult EndsWithOneFailure(const FirmwareRunInfo& info, const std::string& reason) {
    return HandlerRunTest::EndsWithOneFailure(info, "Tuning update failed: " + reason);
  }
};

TEST_F(AudioTuneEndToEndTest, AFileIsWrittenUnderConsecutiveTokensVerifiedAndRegistered) {
  const std::string path = AttachStore();
  const Bytes file = TuningFileBytes(100, 40);
  const FirmwareRunInfo info = Run(path, file);
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_EQ(Count(info, "completed"), 1);
  EXPECT_TRUE(Has(info, "started Tuning update started. (0xa101, "));
  EXPECT_TRUE(Has(info, "completed Tuning update succeeded."));
  EXPECT_EQ(Progress(info), (std::vector<int>{45, 82, 100}));

  const TiChipState chip = Chip(path);
  // The manager asks for the directory to be cleared: the old entries go, the base token stays.
  EXPECT_EQ(chip.packets, (std::vector<int>{0x01, 0x0F, 0x0B, 0x0A, 0x0B, 0x11, 0x13, 0x13, 0x13, 0x1B, 0x0D}));
  EXPECT_EQ(chip.headers.at(4), Bytes(file.begin(), file.begin() + 16));
  ASSERT_EQ(chip.blocks.size(), 3u);
  EXPECT_EQ(chip.blocks.at(4), Bytes(file.begin() + 16, file.begin() + 96));
  EXPECT_EQ(chip.blocks.at(5).size(), 80u);
  EXPECT_EQ(chip.blocks.at(6), Bytes(file.begin() + 176, file.end()));
  ASSERT_EQ(chip.entries.size(), 1u);
  EXPECT_EQ(chip.entries[0].word1, 0x21);
  EXPECT_EQ(chip.entries[0].word3, 0x23);
  EXPECT_EQ(chip.entries[0].blockCount, 3);
  EXPECT_EQ(chip.entries[0].baseToken, 4);
  EXPECT_FALSE(chip.tuningActive) << "let go when the update ended";
  for (const char* line : {"tuning-active", "register-command", "tuning-cleared", "tuning-entry"}) {
    EXPECT_TRUE(Journaled(line)) << line;
  }
}

TEST_F(AudioTuneEndToEndTest, ABadFileLeavesTheStoreUntouched) {
  for (const Bytes& file : {TuningFileBytes(100, 40, -1), TuningFileBytes(100, 40, 1), TuningFileBytes(10, 0),
                            TuningFileBytes(10, 11), Bytes(70000, 1)}) {
    SCOPED_TRACE(file.size());
    const std::string path = AttachStore();
    const FirmwareRunInfo info = Run(path, file);
    EXPECT_TRUE(EndsWithOneFailure(info, "Process tuning file is failed."));
    EXPECT_FALSE(Has(info, "started ")) << "the device was never taken";
    const TiChipState chip = Chip(path);
    EXPECT_TRUE(chip.packets.empty());
    EXPECT_EQ(chip.entries.size(), 2u) << "the directory is not cleared for a file that cannot be written";
  }
}

TEST_F(AudioTuneEndToEndTest, EveryFaultOfTheStoreEndsInOneFailureRecord) {
  struct Case {
    const char* what;
    TiChipFault fault;
    std::string logged;
  };
  const auto fault = [](int errorPacket, int silentPacket, int shortPacket, bool keepDirectory, int verifyError) {
    TiChipFault made;
    made.errorPacket = errorPacket;
    made.errorCode = 9;
    made.silentPacket = silentPacket;
    made.shortPacket = shortPacket;
    made.keepDirectory = keepDirectory;
    made.verifyError = verifyError;
    return made;
  };
  const Case cases[] = {
      {"an error response to the header", fault(0x11, -1, -1, false, 0),
       "AudioTuneDfu:send_command failed, commandID=17 errorCode=9"},
      {"no answer to a block", fault(-1, 0x13, -1, false, 0),
       "AudioTuneDfu:send_command failed, probably device was disconnected or response timeout occurred"},
      {"a base token answer without the token", fault(-1, -1, 0x0A, false, 0),
       "AudioTuneDfu:get_tuning_file_base_token: TIPacketID_GetTuningFileBaseToken failed"},
      {"a directory still full after the clear", fault(-1, -1, -1, true, 0),
       "AudioTuneDfu:clear_tuning_file_directory: directory is not empty"},
      {"a file that does not verify", fault(-1, -1, -1, false, 7),
       "AudioTuneDfu:verify_tuning_file_checksum: Verify checksum failed, err=7"},
      {"an error response to the initialisation", fault(0x01, -1, -1, false, 0),
       "AudioTuneDfu:init_tuning_interface: TIPacketID_Initialize failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = AttachStore();
    ASSERT_TRUE(TrilloSimTiChip()->SetTiChipFault(path, c.fault).ok);
    const FirmwareRunInfo info = Run(path, TuningFileBytes(100, 40));
    EXPECT_TRUE(EndsWithOneFailure(info, "Write tuning file is failed."));
    EXPECT_TRUE(Has(info, c.logged)) << c.logged;
    EXPECT_FALSE(Journaled("tuning-entry")) << "no entry for a file that was not written";
    EXPECT_FALSE(Chip(path).tuningActive);
  }
}

TEST_F(AudioTuneEndToEndTest, AFileWhoseBlocksWouldPassTheLastTokenIsNotWritten) {
  // Three blocks from token 0xFFFE would wrap to the store's first tokens.
  TiChipSpec spec;
  spec.baseToken = 0xFFFE;
  const std::string path = AttachChip(spec);
  const FirmwareRunInfo info = Run(path, TuningFileBytes(100, 40));
  EXPECT_TRUE(EndsWithOneFailure(info, "Write tuning file is failed."));
  EXPECT_TRUE(Has(info, "AudioTuneDfu:extract_tuning_file_header failed"));
  const TiChipState chip = Chip(path);
  EXPECT_TRUE(chip.headers.empty());
  EXPECT_TRUE(chip.blocks.empty());
}

TEST_F(AudioTuneEndToEndTest, WithoutTheClearAFileGoesPastTheTokensTheDirectoryUses) {
  struct Case {
    bool initialised;
    int firstToken;
  };
  // Entries (3 blocks at 5) and (2 blocks at 10): the first free token is 13. A directory that was
  // never initialised keeps the store's base token.
  for (const Case& c : {Case{true, 13}, Case{false, 4}}) {
    TiChipSpec spec;
    spec.directoryInitialised = c.initialised;
    const std::string path = AttachStore(spec);
    const std::string file = Package("tuning", "3", TuningFileBytes(10, 4), 0xA101) + "/image.bin";
    Clock::Run(50);
    // The handler as the manager loads it, but started without the clear, so that it writes
    // beside the entries the store holds.
    LoadedHandler handler("libAudioTuneDfu.so");
    EXPECT_EQ(handler.Update(deviceManager, path, file), FWUEvent_Completed);
    const TiChipState chip = Chip(path);
    EXPECT_EQ(chip.headers.count(c.firstToken), 1u) << c.firstToken;
    EXPECT_EQ(chip.blocks.count(c.firstToken + 2), 1u) << "three blocks from the first token on";
    EXPECT_EQ(std::count(chip.packets.begin(), chip.packets.end(), 0x0F), 0) << "no clear was asked for";
    ASSERT_FALSE(chip.entries.empty());
    EXPECT_EQ(chip.entries.back().baseToken, c.firstToken);
  }
}

}  // namespace
}  // namespace TrilloSim::Testing
