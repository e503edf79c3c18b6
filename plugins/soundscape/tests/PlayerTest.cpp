#include "soundscape/MiniALPlayer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "CaptureAudioOutput.h"
#include "TestSupport.h"

namespace AudioPlayer {
namespace {

using SoundscapeTesting::AssetPath;
using SoundscapeTesting::CaptureAudioOutput;
using SoundscapeTesting::DeviceTreeFixture;
using SoundscapeTesting::IsFade;
using SoundscapeTesting::IsSilence;
using SoundscapeTesting::IsSource;
using SoundscapeTesting::LogRecorder;
using SoundscapeTesting::ReadSamples;
using SoundscapeTesting::ScratchFolder;

constexpr std::uint32_t kStepFrames = 400;  // 50 ms at 8000 Hz: what the device plays per fade step

// The headset's endpoint is listed after two others, so the first endpoint is never the answer.
std::vector<AudioEndpoint> MachineEndpoints() {
  return {{"builtin", "Built-in Audio Analog Stereo", DeviceTreeFixture::kBuiltInCard},
          {"dongle", "USB Audio Device", DeviceTreeFixture::kOtherCard},
          {"headset", "Corvin 100 Analog Stereo", DeviceTreeFixture::kHeadsetCard}};
}

// The player on a capturing output whose clock advances by what the fades wait.
class PlayerTest : public ::testing::Test {
 protected:
  void MakePlayer(std::vector<AudioEndpoint> endpoints) {
    auto output = std::make_unique<CaptureAudioOutput>(std::move(endpoints));
    m_output = output.get();
    m_player = std::make_unique<MiniALPlayer>(&m_player, std::move(output), DeviceTree(m_scratch.Path()),
                                              [this](std::chrono::milliseconds step) { m_output->Advance(step); });
  }
  void SetUp() override { MakePlayer(MachineEndpoints()); }
  void TearDown() override {
    if (m_player) m_player->Stop();
  }

  ScratchFolder m_scratch;
  DeviceTreeFixture m_fixture{m_scratch.Path()};
  LogRecorder m_log;
  CaptureAudioOutput* m_output = nullptr;
  std::unique_ptr<MiniALPlayer> m_player;
  const std::vector<float> m_ocean = ReadSamples(AssetPath("ocean.wav"));
};

TEST_F(PlayerTest, PlaysTheFileOnTheHeadsetsEndpointWithFadesAndACrossfadeAtTheWrap) {
  ASSERT_EQ(m_ocean.size(), 8000u);
  m_player->setPlaybackDevice(u"/dev/hidraw3", u"Corvin 100");
  EXPECT_EQ(m_player->ChosenEndpoint(), "headset");
  ASSERT_TRUE(m_player->setPlaybackFile(AssetPath("ocean.wav")));
  m_output->Advance(std::chrono::milliseconds(100));  // before the start: silence

  ASSERT_TRUE(m_player->Play());  // returns once the 50 fade-in steps have played
  EXPECT_TRUE(m_player->IsPlaying());
  // One second in two callbacks, the second of which reaches the file's end in its middle.
  m_output->Advance(std::chrono::milliseconds(130));
  m_output->Advance(std::chrono::milliseconds(870));
  m_player->Pause(true);
  EXPECT_FALSE(m_player->IsPlaying());
  m_output->Advance(std::chrono::milliseconds(200));  // after the pause: silence

  const std::vector<float> played = m_output->Played("headset");
  const std::size_t before = 800, fadeIn = 50 * kStepFrames, steady = 8000, fadeOut = 50 * kStepFrames, after = 1600;
  ASSERT_EQ(played.size(), before + fadeIn + steady + fadeOut + after);
  EXPECT_EQ(m_output->FramesFromDevices("headset"), static_cast<std::int64_t>(fadeIn + steady + fadeOut));

  EXPECT_TRUE(IsSilence(played, 0, before));
  EXPECT_TRUE(IsFade(played, before, m_ocean, 0, true));
  // Full gain: the file's own samples, but for the 10 frames either side of the wrap at frame 24000
  // (three times the file), which fade out towards it and in from it.
  const std::size_t start = before;
  EXPECT_TRUE(IsSource(played, start + fadeIn, steady, m_ocean, fadeIn));
  for (std::size_t frame = 23990; frame < 24010; ++frame) {
    const std::size_t inFile = frame % 8000;
    const float weight = inFile < 10 ? inFile / 10.0f : (8000 - inFile) / 10.0f;
    EXPECT_NEAR(played[start + frame], m_ocean[inFile] * weight, 1e-6) << frame;
  }
  EXPECT_EQ(played[start + 24000], 0.0f);  // the wrap point itself
  EXPECT_TRUE(IsFade(played, start + fadeIn + steady, m_ocean, fadeIn + steady, false));
  EXPECT_TRUE(IsSilence(played, start + fadeIn + steady + fadeOut, after));

  // Nothing reached the other endpoints.
  for (const char* other : {"builtin", "dongle"}) {
    const std::vector<float> silence = m_output->Played(other);
    EXPECT_EQ(silence.size(), played.size());
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float sample) { return sample == 0.0f; })) << other;
  }
  const std::vector<std::string> events{"open headset 1 8000 4000", "start headset", "stop headset", "close headset"};
  EXPECT_EQ(m_output->Events(), events);
  EXPECT_TRUE(m_log.Has("Found playback device headset for path: /dev/hidraw3"));
  EXPECT_TRUE(m_log.Has("Device: headset has stopped."));
}

TEST_F(PlayerTest, AFileShorterThanABufferWrapsWithinOneCallback) {
  const std::vector<float> chime = ReadSamples(AssetPath("chime.wav"));
  ASSERT_EQ(chime.size(), 800u);
  m_player->setPlaybackDevice(u"/dev/hidraw3", u"Corvin 100");
  ASSERT_TRUE(m_player->setPlaybackFile(AssetPath("chime.wav")));
  ASSERT_TRUE(m_player->Play());  // 20000 frames of fade-in: 25 times the file
  const std::size_t offset = m_output->Played("headset").size();
  // One callback of the full half-second buffer: 800 frames to the end... (the fade-in left the
  // file at its end) then a wrap at frame 0 and the whole file once more.
  m_output->Advance(std::chrono::milliseconds(500));
  const std::vector<float> played = m_output->Played("headset");
  ASSERT_EQ(played.size(), offset + 4000);
  EXPECT_TRUE(m_log.Has("Read less than buffer: 0"));
  EXPECT_TRUE(m_log.Has("Only managed to read 800 frames to buffer of 4000frames."));
  // A wrap at frame 0 has nothing to fade out; the file's first 10 frames fade in.
  for (std::size_t i = 0; i < 800; ++i) {
    const float weight = i < 10 ? i / 10.0f : 1.0f;
    ASSERT_NEAR(played[offset + i], chime[i] * weight, 1e-6) << i;
  }
  for (std::size_t i = 800; i < 4000; ++i) ASSERT_EQ(played[offset + i], 0.0f) << i;
}

TEST_F(PlayerTest, PlayingTwiceOrPausingTwiceChangesNothing) {
  m_player->Stop();
  EXPECT_TRUE(m_log.Has("Stop cancelled, device is in state 0"));
  m_player->setPlaybackDevice(u"/dev/hidraw3", u"Corvin 100");
  ASSERT_TRUE(m_player->setPlaybackFile(AssetPath("ocean.wav")));
  ASSERT_TRUE(m_player->Play());
  const std::size_t played = m_output->Played("headset").size();
  EXPECT_TRUE(m_player->Play());  // no second device, no second fade
  EXPECT_EQ(m_output->Played("headset").size(), played);
  m_player->Pause(false);
  m_player->Pause(true);
  EXPECT_TRUE(m_log.Has("Pause cancelled, device is in state 0"));
  const std::vector<std::string> events{"open headset 1 8000 4000", "start headset", "stop headset", "close headset"};
  EXPECT_EQ(m_output->Events(), events);

  // A new start opens the file again from its beginning.
  ASSERT_TRUE(m_player->Play());
  const std::vector<float> again = m_output->Played("headset");
  EXPECT_NEAR(again[played + kStepFrames + 100], m_ocean[kStepFrames + 100] * 2 / 50.0f, 1e-5);
}

TEST_F(PlayerTest, StereoFlacPlaysInItsOwnFormat) {
  int channels = 0;
  const std::vector<float> forest = ReadSamples(AssetPath("forest.flac"), &channels);
  ASSERT_EQ(channels, 2);
  m_player->setPlaybackDevice(u"/dev/hidraw3", u"Corvin 100");
  ASSERT_TRUE(m_player->setPlaybackFile(AssetPath("forest.flac")));
  ASSERT_TRUE(m_player->Play());
  m_output->Advance(std::chrono::milliseconds(250));
  const std::vector<float> played = m_output->Played("headset");
  EXPECT_EQ(m_output->Events().front(), "open headset 2 16000 8000");
  // 50 steps of 800 frames, then 4000 frames at full gain that start 40000 frames (3 files and
  // 4000 frames) into the file.
  const std::size_t start = 2 * 50 * 800;
  for (std::size_t i = 0; i < 2 * 4000; ++i) ASSERT_EQ(played[start + i], forest[2 * 4000 + i]) << i;
}

TEST_F(PlayerTest, WithoutTreeNodesEndpointsAreMatchedByName) {
  struct Case {
    std::u16string deviceName;
    std::vector<AudioEndpoint> endpoints;
    std::string chosen;
  };
  const std::vector<Case> cases{
      {u"Corvin 100", {{"a", "Speakers", ""}, {"b", "Headset (Corvin 100)", ""}}, "b"},
      {u"Corvin 100 Series", {{"a", "Corvin 100", ""}}, "a"},
      // An empty name on either side never matches.
      {u"", {{"a", "Corvin 100", ""}}, ""},
      {u"Corvin 100", {{"a", "", ""}}, ""},
      {u"Corvin 100", {{"a", "Speakers", ""}}, ""},
  };
  for (const Case& c : cases) {
    MakePlayer(c.endpoints);
    m_player->setPlaybackDevice(u"/sim/hid/1", c.deviceName);
    EXPECT_EQ(m_player->ChosenEndpoint(), c.chosen) << c.endpoints.front().name;
  }
  // Once per look at the endpoints, not once per endpoint.
  EXPECT_EQ(m_log.Count("An audio endpoint has no sound card in the sysfs device tree. Matching devices by name."), 5);
  EXPECT_FALSE(m_log.Has("Windows"));
  EXPECT_TRUE(m_log.Has("Found playback device b with name Headset (Corvin 100) for path: /sim/hid/1 by name Corvin 100"));
  EXPECT_TRUE(m_log.Has("No device found for /sim/hid/1"));
}

TEST_F(PlayerTest, WithoutAnEndpointNothingPlays) {
  m_player->setPlaybackDevice(u"/dev/hidraw9", u"Corvin 100");
  EXPECT_TRUE(m_log.Has("No device found for /dev/hidraw9"));
  EXPECT_FALSE(m_player->setPlaybackFile(AssetPath("ocean.wav")));
  EXPECT_FALSE(m_player->Play());
  EXPECT_EQ(m_log.Count("No matching device for playback found."), 2);
  EXPECT_TRUE(m_output->Events().empty());

  m_output->FailEndpoints(true);
  m_player->setPlaybackDevice(u"/dev/hidraw3", u"Corvin 100");
  EXPECT_TRUE(m_log.Has("Failed to retrieve device information."));
  EXPECT_FALSE(m_player->Play());
  EXPECT_TRUE(m_output->Events().empty());
}

TEST_F(PlayerTest, AFileThatCannotBeReadIsNeverReplacedByAnEarlierOne) {
  m_player->setPlaybackDevice(u"/dev/hidraw3", u"Corvin 100");
  ASSERT_TRUE(m_player->setPlaybackFile(AssetPath("ocean.wav")));
  for (const std::string& bad : {AssetPath("broken.wav"), AssetPath("missing.wav"), m_scratch.Path()}) {
    EXPECT_FALSE(m_player->setPlaybackFile(bad));
    EXPECT_TRUE(m_log.Has("Error reading audio file: " + bad + "; error: ")) << bad;
    EXPECT_FALSE(m_player->Play());
  }
  EXPECT_TRUE(m_output->Events().empty());
  EXPECT_TRUE(m_log.Has("Error reading audio file: " + AssetPath("missing.wav") + "; error: 2"));
}

TEST_F(PlayerTest, DeviceFailuresAreLoggedAndReleaseTheDevice) {
  m_player->setPlaybackDevice(u"/dev/hidraw3", u"Corvin 100");
  ASSERT_TRUE(m_player->setPlaybackFile(AssetPath("ocean.wav")));
  m_output->FailOpen(-3);
  EXPECT_FALSE(m_player->Play());
  EXPECT_TRUE(m_log.Has("Failed to open playback device: -3"));
  m_output->FailOpen(0);
  m_output->FailStart(-7);
  EXPECT_FALSE(m_player->Play());
  EXPECT_TRUE(m_log.Has("Failed to start playback device: -7"));
  EXPECT_FALSE(m_player->IsPlaying());
  EXPECT_EQ(m_output->Events().back(), "close headset");
  // A device that is not initialised does not play, but that is not reported.
  m_output->FailStart(kResultDeviceNotInitialized);
  EXPECT_FALSE(m_player->Play());
  EXPECT_FALSE(m_log.Has("Failed to start playback device: -10"));
}

TEST_F(PlayerTest, ASecondFileInARowLeavesOneFileOpen) {
  const auto openCount = [](const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
  };
  m_player->setPlaybackDevice(u"/dev/hidraw3", u"Corvin 100");
  const std::string ocean = std::filesystem::canonical(AssetPath("ocean.wav")).string();
  ASSERT_TRUE(m_player->setPlaybackFile(ocean));
  ASSERT_TRUE(m_player->setPlaybackFile(ocean));
  EXPECT_EQ(openCount(ocean), 1);
  ASSERT_TRUE(m_player->Play());
  m_player->Pause(false);
  EXPECT_EQ(openCount(ocean), 0);
}

TEST_F(PlayerTest, AForeignDeviceGetsNoFrames) {
  std::vector<float> buffer(100, 1.0f);
  EXPECT_EQ(m_player->sendFramesToDevice(nullptr, 100, buffer.data()), 0u);
  EXPECT_TRUE(m_log.Has("Got invalid device from MiniAL...???"));
}

}  // namespace
}  // namespace AudioPlayer
