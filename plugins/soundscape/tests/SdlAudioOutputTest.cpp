#include "soundscape/SdlAudioOutput.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "platform/Text.h"
#include "soundscape/MiniALPlayer.h"

namespace AudioPlayer {
namespace {

using SoundscapeTesting::AssetPath;
using SoundscapeTesting::LogRecorder;
using SoundscapeTesting::ReadRaw;
using SoundscapeTesting::ReadSamples;
using SoundscapeTesting::ScratchFolder;

std::uintmax_t FileSize(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  return error ? 0 : size;
}

TEST(SdlAudioOutputTest, AlsaEndpointsAreFoundAmongTheCards) {
  const std::string cards =
      " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
      "                      HDA Intel PCH at 0xf7f10000 irq 33\n"
      " 1 [Headset        ]: USB-Audio - Corvin 100\n"
      "                      Corvin 100 at usb-0000:00:14.0-2, full speed\n"
      " 2 [Series         ]: USB-Audio - Corvin 100 Series\n"
      "                      Corvin 100 Series at usb-0000:00:14.0-4, full speed\n";
  EXPECT_EQ(AlsaCardOfEndpoint(cards, "HDA Intel PCH, ALC892 Analog"), 0);
  EXPECT_EQ(AlsaCardOfEndpoint(cards, "Corvin 100, USB Audio"), 1);
  // The longest card name that begins the endpoint's name wins.
  EXPECT_EQ(AlsaCardOfEndpoint(cards, "Corvin 100 Series, USB Audio"), 2);
  EXPECT_EQ(AlsaCardOfEndpoint(cards, "Corvin 100"), 1);
  EXPECT_EQ(AlsaCardOfEndpoint(cards, "Corvin 10"), -1);
  // A sound server's names for the same cards.
  EXPECT_EQ(AlsaCardOfEndpoint(cards, "Corvin 100 Analog Stereo"), 1);
  EXPECT_EQ(AlsaCardOfEndpoint(cards, "Corvin 100 Series Analog Stereo"), 2);
  EXPECT_EQ(AlsaCardOfEndpoint(cards, "Corvin 1000 Analog Stereo"), -1);
  EXPECT_EQ(AlsaCardOfEndpoint(cards, "Default Audio Device"), -1);
  EXPECT_EQ(AlsaCardOfEndpoint("", "Corvin 100, USB Audio"), -1);
}

// Not only SDL's ALSA driver: an endpoint that names a sound card is placed in the device tree
// whichever driver plays (here the disk driver, with a card named like its one endpoint).
TEST(SdlAudioOutputTest, EveryDriversEndpointsArePlacedAtTheirSoundCards) {
  ScratchFolder scratch;
  SoundscapeTesting::DeviceTreeFixture tree(scratch.Path());
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", (scratch.Path() + "/out.raw").c_str(), 1);
  SdlAudioOutput output(DeviceTree(scratch.Path()), scratch.Path());
  std::vector<AudioEndpoint> endpoints;
  ASSERT_EQ(output.Endpoints(endpoints), kResultSuccess);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].treeNode, "");  // no card of that name yet
  SoundscapeTesting::WriteFile(scratch.Path() + "/asound/cards",
                               " 0 [PCH            ]: HDA-Intel - HDA Intel PCH\n"
                               "                      HDA Intel PCH at 0xf7f10000 irq 33\n"
                               " 1 [Headset        ]: USB-Audio - " + endpoints[0].name + "\n"
                               "                      " + endpoints[0].name + " at usb-0000:00:14.0-2, full speed\n");
  ASSERT_EQ(output.Endpoints(endpoints), kResultSuccess);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].treeNode, SoundscapeTesting::DeviceTreeFixture::kHeadsetCard);
  ::unsetenv("SDL_AUDIODRIVER");
  ::unsetenv("SDL_DISKAUDIOFILE");
}

// SDL's disk driver writes exactly the samples the device was given: the real output path on a
// machine without a sound card.
TEST(SdlAudioOutputTest, TheDiskDriverReceivesThePlayersSamples) {
  ScratchFolder scratch;
  const std::string raw = scratch.Path() + "/out.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  ::setenv("SDL_DISKAUDIODELAY", "10", 1);  // milliseconds per half-second buffer
  LogRecorder log;

  auto output = std::make_unique<SdlAudioOutput>(DeviceTree(scratch.Path()), scratch.Path());
  std::vector<AudioEndpoint> endpoints;
  ASSERT_EQ(output->Endpoints(endpoints), kResultSuccess);
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].treeNode, "");  // the disk driver is no sound card

  std::unique_ptr<MiniALPlayer> player;
  // No fades: the samples reach the file at full gain from the first buffer on.
  player = std::make_unique<MiniALPlayer>(&player, std::move(output), DeviceTree(scratch.Path()),
                                          [](std::chrono::milliseconds) {}, std::chrono::milliseconds(0));
  player->setPlaybackDevice(u"/sim/hid/1", Velmora::Platform::ToUtf16(endpoints[0].name));
  ASSERT_TRUE(player->setPlaybackFile(AssetPath("ocean.wav")));
  ASSERT_TRUE(player->Play());
  const std::vector<float> ocean = ReadSamples(AssetPath("ocean.wav"));
  // The driver writes a buffer of silence every 10 ms while the device is still paused, and the
  // fade-in may start late on a busy machine: how much the file holds says nothing about how much
  // was played. So the wait is for what is checked: a whole pass followed by the next one.
  const auto twoPasses = [&](const std::vector<float>& played, std::size_t* first) {
    *first = SoundscapeTesting::FindPass(played, ocean);
    return *first < played.size() && SoundscapeTesting::FindPass(played, ocean, *first + 1) == *first + ocean.size();
  };
  std::size_t first = 0;
  std::uintmax_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::uintmax_t size = FileSize(raw);
    if (size >= checked + ocean.size() * sizeof(float) / 2) {
      checked = size;
      if (twoPasses(ReadRaw(raw), &first)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  player->Pause(false);
  const std::vector<float> played = ReadRaw(raw);
  // The file, pass after pass, sample for sample (once the fade-in is over): the loop leaves no gap.
  ASSERT_TRUE(twoPasses(played, &first)) << played.size() << " samples, the first pass at " << first;
  EXPECT_TRUE(log.Has("Found playback device System audio output device with name System audio output device"));
}

TEST(SdlAudioOutputTest, WithoutAUsableDriverNothingOpens) {
  ::setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  SdlAudioOutput output;
  std::vector<AudioEndpoint> endpoints;
  EXPECT_EQ(output.Endpoints(endpoints), kResultNoBackend);
  std::unique_ptr<AudioDevice> device;
  EXPECT_NE(output.OpenDevice("System audio output device", DeviceConfig{1, 8000, 4000, nullptr, nullptr}, device),
            kResultSuccess);
  EXPECT_EQ(device, nullptr);
}

}  // namespace
}  // namespace AudioPlayer
