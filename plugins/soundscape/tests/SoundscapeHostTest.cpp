// The built AuvoraAmbience library in the built trillohost, driven by trilloctl, playing through
// SDL's disk driver, which writes the exact samples it is given to a file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <regex>
#include <thread>

#include "HostHarness.h"
#include "TestSupport.h"

namespace {

using HostTesting::WaitUntil;
using SoundscapeTesting::AssetPath;
using SoundscapeTesting::CopyThemes;
using SoundscapeTesting::ReadRaw;
using SoundscapeTesting::ReadSamples;

class SoundscapeHostTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    CopyThemes(m_scratch.root + "/common/Velmora/Trillo3G/Soundscape");
    ::setenv("SDL_AUDIODRIVER", "disk", 1);
    ::setenv("SDL_DISKAUDIOFILE", m_raw.c_str(), 1);
    ::setenv("SDL_DISKAUDIODELAY", "5", 1);        // milliseconds for each half-second buffer
    ::setenv("VLM_SOUNDSCAPE_FADE_STEP_MS", "2", 1);  // fades of 100 ms
  }

  // The host, the theme chosen, and a headset the player takes for SDL's one output (by name).
  void StartWithHeadset(const std::string& theme) {
    ASSERT_TRUE(m_host.Start());
    m_ctl.Ok({"pref", "auvoraSoundscapingActivation", "true"});
    m_ctl.Ok({"pref", "defaultSoundscapeTheme", theme});
    m_ctl.Ok({"attach", "usb", "name=System audio output device"});
    m_ctl.Ok({"wait"});
  }

  std::vector<long long> PlayTimes() {
    std::vector<long long> times;
    const std::string journal = m_ctl.Ok({"journal"});
    static const std::regex kPlayTime("soundscape-play-time (\\d+)");
    for (auto it = std::sregex_iterator(journal.begin(), journal.end(), kPlayTime); it != std::sregex_iterator(); ++it) {
      times.push_back(std::stoll((*it)[1].str()));
    }
    return times;
  }

  std::string m_raw = m_scratch.root + "/sdl-output.raw";
};

TEST_F(SoundscapeHostTest, WearingPlaysTheThemeACallPausesItAndTakingItOffPausesIt) {
  StartWithHeadset("ocean.wav");
  const std::vector<float> ocean = ReadSamples(AssetPath("ocean.wav"));
  // Waits for a client state, then until the output holds more than `before` + `samples`.
  // Plays until the fade-in is over and a whole pass of the file at full gain has been written
  // (how long the fade takes against SDL's pace depends on the machine's load).
  const auto playsOn = [&](const std::string& state, std::size_t before, std::size_t samples) {
    EXPECT_TRUE(m_ctl.WaitJournal("client-state 4 " + state));
    m_ctl.Ok({"clearjournal"});
    return WaitUntil([&] {
      const std::vector<float> played = ReadRaw(m_raw);
      return played.size() > before + samples && SoundscapeTesting::FindPass(played, ocean) < played.size();
    });
  };
  // The device is closed on every pause: nothing is written any more. Each pause reports the
  // stretch of playing time it ends. SDL starts the file anew each time it opens the device, so
  // what a stretch played is taken at its pause.
  std::vector<long long> times;
  const auto playedUntilPause = [&](const std::string& state) {
    EXPECT_TRUE(m_ctl.WaitJournal("client-state 4 " + state));
    for (long long time : PlayTimes()) times.push_back(time);
    m_ctl.Ok({"clearjournal"});
    const std::vector<float> played = ReadRaw(m_raw);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ReadRaw(m_raw).size(), played.size());
    return played;
  };

  m_ctl.Ok({"clearjournal"});
  m_ctl.Ok({"don", "-"});
  // At least the fade-in and two full passes of the file.
  ASSERT_TRUE(playsOn("1", 0, 6 * ocean.size()));
  m_ctl.Ok({"callstate", "-", "6", "7"});  // a call starts
  const std::vector<float> beforeCall = playedUntilPause("0");
  m_ctl.Ok({"callstate", "-", "8", "7"});  // and ends
  ASSERT_TRUE(playsOn("1", 0, 6 * ocean.size()));
  m_ctl.Ok({"doff", "-"});
  const std::vector<float> afterCall = playedUntilPause("0");

  for (const std::vector<float>* played : {&beforeCall, &afterCall}) {
    // Until the device starts SDL writes silence; then the fade-in, quiet at first.
    const auto firstSound = std::find_if(played->begin(), played->end(), [](float sample) { return sample != 0.0f; });
    ASSERT_NE(firstSound, played->end());
    ASSERT_GE(played->end() - firstSound, 400);
    EXPECT_TRUE(std::all_of(firstSound, firstSound + 400, [](float sample) { return std::fabs(sample) < 0.1f; }));
    // Later, whole passes of the file at full gain, sample for sample.
    EXPECT_LT(SoundscapeTesting::FindPass(*played, ocean), played->size());
    // The pause fades out: the last buffer SDL took before the stop was nearly silent.
    EXPECT_TRUE(std::all_of(played->end() - 400, played->end(), [](float sample) { return std::fabs(sample) < 0.1f; }));
  }
  ASSERT_EQ(times.size(), 2u);
  EXPECT_GT(times[0], 0);
  EXPECT_GT(times[1], 0);
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(SoundscapeHostTest, ACorruptOrMissingThemeIsReportedAndNotPlayed) {
  for (const std::string theme : {"broken.wav", "missing.wav"}) {
    StartWithHeadset(theme);
    m_ctl.Ok({"clearjournal"});
    m_ctl.Ok({"don", "-"});
    EXPECT_TRUE(m_ctl.WaitJournal("client-state 4 0"));
    const std::string journal = m_ctl.Ok({"journal"});
    EXPECT_EQ(journal.find("client-state 4 1"), std::string::npos) << theme;
    EXPECT_EQ(journal.find("soundscape-play-time"), std::string::npos) << theme;
    EXPECT_NE(m_scratch.Log().find("Error reading audio file: " + m_scratch.root +
                                   "/common/Velmora/Trillo3G/Soundscape/" + theme + "; error: "),
              std::string::npos)
        << theme;
    EXPECT_TRUE(ReadRaw(m_raw).empty()) << theme;
    EXPECT_EQ(m_host.Stop(), 0);
  }
}

TEST_F(SoundscapeHostTest, TheLibraryDescribesItsPlugin) {
  StartWithHeadset("ocean.wav");
  const std::string plugins = m_ctl.Ok({"plugins"});
  EXPECT_NE(plugins.find("4200"), std::string::npos) << plugins;
  EXPECT_NE(plugins.find("Auvora SoundScape"), std::string::npos) << plugins;
  EXPECT_TRUE(m_ctl.WaitJournal("plugin-status 4200 2"));
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
