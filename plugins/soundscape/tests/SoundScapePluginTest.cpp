// The plug-in in the simulated runtime of this process, playing on the capturing output: what the
// headset's endpoint receives as the wearer puts the headset on, takes calls and takes it off.
#include "soundscape/SoundScapePlugin.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "CaptureAudioOutput.h"
#include "TestSupport.h"
#include "trillo/Trillo.h"
#include "trillo_sim/Control.h"

namespace {

using SoundscapeTesting::AssetPath;
using SoundscapeTesting::CaptureAudioOutput;
using SoundscapeTesting::CopyThemes;
using SoundscapeTesting::DeviceTreeFixture;
using SoundscapeTesting::IsFade;
using SoundscapeTesting::IsSilence;
using SoundscapeTesting::IsSource;
using SoundscapeTesting::LogRecorder;
using SoundscapeTesting::ReadSamples;
using SoundscapeTesting::ScratchFolder;

constexpr int kWaitMs = 10000;
constexpr std::size_t kFadeFrames = 20000;  // 50 steps of 50 ms at 8000 Hz

// Runs the plug-in against a simulated runtime and an output whose clock the tests move. The
// plug-in's waits and its clock both go to that output, so a fade of 2.5 seconds needs no real
// time and sample counts come out exact: at 8000 Hz a millisecond is 8 frames. A test raises an
// event, lets Settle finish it, then calls Advance to let time pass.
class SoundScapePluginTest : public ::testing::Test {
 protected:
  // The variables are set before the runtime starts, so that whatever it reads at start-up already
  // points into the scratch folder. A failed ASSERT in here skips the test body, but TearDown
  // still runs.
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (m_scratch.Path() + "/local").c_str(), 1);
    ::setenv("VLM_COMMON_APPDATA", (m_scratch.Path() + "/common").c_str(), 1);
    ::setenv("VLM_RUN_DIR", (m_scratch.Path() + "/run").c_str(), 1);
    ::setenv("VLM_REGISTRY_ROOT", (m_scratch.Path() + "/registry").c_str(), 1);
    CopyThemes(m_scratch.Path() + "/common/Velmora/Trillo3G/Soundscape");

    m_control = TrilloSimControl();
    ASSERT_EQ(InitTrilloRuntime(), 0);
    ASSERT_EQ(InitTrilloSupportModules(), 0);
    ASSERT_EQ(getSessionManager(&m_sessionManager), 0);
    ASSERT_EQ(getSessionManagerInt(&m_host), 0);
    Preference("auvoraSoundscapingActivation", "true");
    Preference("defaultSoundscapeTheme", "ocean.wav");

    SoundScapeEnvironment environment;
    // The plug-in gets ownership of the output; the fixture keeps a plain pointer to it for moving
    // the clock and reading what was captured. Two endpoints are offered, so a test can also tell
    // that the wrong one stayed silent.
    environment.makeOutput = [this] {
      auto output = std::make_unique<CaptureAudioOutput>(std::vector<AudioPlayer::AudioEndpoint>{
          {"builtin", "Built-in Audio Analog Stereo", DeviceTreeFixture::kBuiltInCard},
          {"headset", "Corvin 100 Analog Stereo", DeviceTreeFixture::kHeadsetCard}});
      m_output = output.get();
      return output;
    };
    environment.tree = AudioPlayer::DeviceTree(m_treeRoot);
    // A wait does not sleep: it moves the capture on by the same time, so each fade step leaves
    // its frames in the recording before the plug-in goes on.
    environment.wait = [this](std::chrono::milliseconds step) { m_output->Advance(step); };
    // The time played is measured on the same clock that produces the frames, which is why the
    // tests can compare the two without a tolerance.
    environment.monotonicNs = [this] { return m_output->NowNs(); };
    m_plugin = std::make_unique<CSoundScapePlugin>(environment);
    ASSERT_EQ(m_plugin->init(m_sessionManager, m_host), 0);
    m_log = std::make_unique<LogRecorder>();  // after init, which hands logging to the runtime
    // Drops what init wrote, so that the expected journals begin with the attaching of the
    // headset.
    m_control->ClearJournal();
  }

  // The plug-in goes first, while the runtime and the output it uses still exist; it is null if
  // SetUp failed early. Devices a test left attached are removed last, when no plug-in remains to
  // react to them.
  void TearDown() override {
    if (m_plugin) m_plugin->exit();
    m_plugin.reset();
    ShutDownTrilloRuntime();
    for (const auto& device : m_control->Devices()) m_control->DetachDevice(device.path);
  }

  void Preference(const std::string& key, const std::string& value) {
    const auto result = m_control->SetUserPreference(key, value);
    ASSERT_TRUE(result.ok) << result.error;
  }

  // Waits until the runtime has delivered its callbacks and the plug-in has handled its events.
  void Settle() {
    // The order matters: a callback still on its way gives the plug-in new work, so asking the
    // plug-in first could find it idle too early.
    ASSERT_TRUE(m_control->WaitForEvents(kWaitMs));
    ASSERT_TRUE(m_plugin->WaitUntilIdle(std::chrono::milliseconds(kWaitMs)));
  }

  // Uses the same path each time, so a test that attaches more than once detaches "/dev/hidraw3"
  // in between.
  void AttachHeadset() {
    TrilloSim::DeviceSpec spec;
    spec.path = "/dev/hidraw3";
    spec.productName = "Corvin 100";
    const auto result = m_control->AttachDevice(spec);
    ASSERT_TRUE(result.ok) << result.error;
    Settle();
  }

  // The control call is made while the argument is evaluated, so the event has been raised by the
  // time this checks its result and waits for its effects.
  void Do(const TrilloSim::ControlResult& result) {
    ASSERT_TRUE(result.ok) << result.error;
    Settle();
  }

  // The journal lines that start with `prefix`.
  std::vector<std::string> Journal(const std::string& prefix) {
    std::vector<std::string> lines;
    for (const auto& line : m_control->Journal()) {
      if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
    }
    return lines;
  }

  // The prefix with its trailing space is 21 characters long, so "soundscape-play-time 6000" gives
  // 6000, in milliseconds.
  std::vector<long long> PlayTimes() {
    std::vector<long long> times;
    for (const auto& line : Journal("soundscape-play-time ")) times.push_back(std::stoll(line.substr(21)));
    return times;
  }

  ScratchFolder m_scratch;
  // Members are initialised in the order of declaration: this needs m_scratch above it, and
  // m_fixture below needs this.
  std::string m_treeRoot = m_scratch.Path() + "/sys";
  DeviceTreeFixture m_fixture{m_treeRoot};
  TrilloSim::Control* m_control = nullptr;
  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  // Not owned. It is set when the plug-in asks for its output and must not be used once m_plugin
  // is reset.
  CaptureAudioOutput* m_output = nullptr;
  std::unique_ptr<CSoundScapePlugin> m_plugin;
  std::unique_ptr<LogRecorder> m_log;
  const std::vector<float> m_ocean = ReadSamples(AssetPath("ocean.wav"));
};

TEST_F(SoundScapePluginTest, PlaysWhileWornAndPausesForACall) {
  AttachHeadset();
  m_output->Advance(std::chrono::milliseconds(100));
  Do(m_control->Don(""));
  m_output->Advance(std::chrono::milliseconds(1000));
  Do(m_control->RaiseCallState("", CallState_CallInProgress, 7));
  m_output->Advance(std::chrono::milliseconds(500));
  Do(m_control->RaiseCallState("", CallState_CallEnded, 7));
  m_output->Advance(std::chrono::milliseconds(300));
  Do(m_control->Doff(""));
  m_output->Advance(std::chrono::milliseconds(200));

  // The recording also covers the time when no device is open, as silence. In frames: 800 silent,
  // 20000 + 8000 + 20000 played, 4000 silent, 20000 + 2400 + 20000 played, 1600 silent, 96800
  // together.
  const std::vector<float> played = m_output->Played("headset");
  std::size_t at = 0;
  EXPECT_TRUE(IsSilence(played, at, 800));
  at += 800;
  EXPECT_TRUE(IsFade(played, at, m_ocean, 0, true));
  at += kFadeFrames;
  EXPECT_TRUE(IsSource(played, at, 8000, m_ocean, kFadeFrames));
  at += 8000;
  // The fade-out goes on from where the file had got to, frame 28000, rather than from its
  // beginning.
  EXPECT_TRUE(IsFade(played, at, m_ocean, kFadeFrames + 8000, false));
  at += kFadeFrames;
  EXPECT_TRUE(IsSilence(played, at, 4000));  // the call
  at += 4000;
  // The end of the call starts the file again from its beginning.
  EXPECT_TRUE(IsFade(played, at, m_ocean, 0, true));
  at += kFadeFrames;
  EXPECT_TRUE(IsSource(played, at, 2400, m_ocean, kFadeFrames));
  at += 2400;
  EXPECT_TRUE(IsFade(played, at, m_ocean, kFadeFrames + 2400, false));
  at += kFadeFrames;
  EXPECT_TRUE(IsSilence(played, at, 1600));
  EXPECT_EQ(played.size(), at + 1600);

  const std::vector<float> other = m_output->Played("builtin");
  EXPECT_TRUE(IsSilence(other, 0, other.size()));
  EXPECT_EQ(other.size(), played.size());

  // 0 when the headset was added, then a change and its outcome for each event.
  const std::vector<std::string> states{"client-state 4 0",  "client-state 4 -1", "client-state 4 1",
                                        "client-state 4 -1", "client-state 4 0",  "client-state 4 -1",
                                        "client-state 4 1",  "client-state 4 -1", "client-state 4 0"};
  EXPECT_EQ(Journal("client-state 4"), states);
  // Each stretch is reported once, as long as it played: fade-in, full gain and fade-out.
  const std::vector<long long> times{(kFadeFrames + 8000 + kFadeFrames) / 8, (kFadeFrames + 2400 + kFadeFrames) / 8};
  // The stretches are 48000 / 8 = 6000 ms and 42400 / 8 = 5300 ms; the silence of the call belongs
  // to neither.
  EXPECT_EQ(PlayTimes(), times);
  EXPECT_EQ(times[0] + times[1], m_output->FramesFromDevices("headset") / 8);
}

TEST_F(SoundScapePluginTest, ACallWhileNotPlayingLeavesPlaybackOff) {
  AttachHeadset();
  Do(m_control->RaiseCallState("", CallState_CallRinging, 3));
  Do(m_control->RaiseCallState("", CallState_TerminateCall, 3));
  EXPECT_TRUE(m_output->Events().empty());
  // Nothing played, so no time is reported.
  EXPECT_TRUE(PlayTimes().empty());
  // The first 0 comes from attaching; the two call events together add a single change and its
  // outcome, which is again 0.
  const std::vector<std::string> states{"client-state 4 0", "client-state 4 -1", "client-state 4 0"};
  EXPECT_EQ(Journal("client-state 4"), states);
}

TEST_F(SoundScapePluginTest, WearingStartsNothingWithoutBothPreferences) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"soundscapeAutoPlay", "false"},
                                   {"auvoraSoundscapingActivation", "false"}}) {
    // Both preferences are switched on again in each round before one is switched off, so the
    // round tests that one alone.
    Preference("soundscapeAutoPlay", "true");
    Preference("auvoraSoundscapingActivation", "true");
    Preference(key, value);
    AttachHeadset();
    Do(m_control->Don(""));
    EXPECT_TRUE(m_output->Events().empty()) << key;
    EXPECT_TRUE(m_log->Has("Received DON event."));
    EXPECT_FALSE(m_log->Has("Received DON event for active device.")) << key;
    Do(m_control->DetachDevice("/dev/hidraw3"));
  }
}

TEST_F(SoundScapePluginTest, PlayAndPauseRequestsOfTheRuntime) {
  AttachHeadset();
  Do(m_control->RequestSoundscapePlayback(true));
  // One channel, 8000 Hz and 4000 frames, half a second of this file.
  EXPECT_EQ(m_output->Events(), (std::vector<std::string>{"open headset 1 8000 4000", "start headset"}));
  // A second start neither restarts the file nor the count of the time played.
  m_output->Advance(std::chrono::milliseconds(500));
  Do(m_control->RequestSoundscapePlayback(true));
  m_output->Advance(std::chrono::milliseconds(500));
  Do(m_control->RequestSoundscapePlayback(false));
  EXPECT_TRUE(IsSource(m_output->Played("headset"), kFadeFrames, 8000, m_ocean, kFadeFrames));
  // One stretch of 20000 + 4000 + 4000 + 20000 frames, 6000 ms. Had the second request restarted
  // the count, the first 3000 ms would be missing.
  EXPECT_EQ(PlayTimes(), std::vector<long long>{(2 * kFadeFrames + 8000) / 8});
}

TEST_F(SoundScapePluginTest, AMissingOrUnreadableThemeIsReportedAndNotPlayed) {
  struct Case {
    const char* theme;
    const char* logged;
  };
  const Case cases[] = {
      {"broken.wav", "Error reading audio file: "},
      {"missing.wav", "Error reading audio file: "},
      {"unlisted.wav", "Cannot find file for theme: unlisted.wav"},
  };
  for (const Case& c : cases) {
    Preference("defaultSoundscapeTheme", c.theme);
    AttachHeadset();
    // Leaves out the state written on attaching, so that just the failed start is compared: the
    // change, then back to 0.
    m_control->ClearJournal();
    Do(m_control->Don(""));
    EXPECT_TRUE(m_log->Has(c.logged)) << c.theme;
    EXPECT_EQ(Journal("client-state 4"), (std::vector<std::string>{"client-state 4 -1", "client-state 4 0"})) << c.theme;
    EXPECT_TRUE(m_output->Events().empty()) << c.theme;
    EXPECT_TRUE(PlayTimes().empty()) << c.theme;
    Do(m_control->DetachDevice("/dev/hidraw3"));
  }
}

TEST_F(SoundScapePluginTest, RemovingTheHeadsetStopsAtOnceAndIgnoresEventsUntilOneIsAdded) {
  AttachHeadset();
  Do(m_control->Don(""));
  m_output->Advance(std::chrono::milliseconds(250));
  Do(m_control->DetachDevice("/dev/hidraw3"));
  // A fade-out would have called the wait function and lengthened the recording. The size is the
  // 20000 frames of the fade-in plus 250 ms, 2000 frames, so none took place.
  const std::size_t stoppedAt = m_output->Played("headset").size();
  EXPECT_EQ(stoppedAt, kFadeFrames + 2000);  // no fade-out
  EXPECT_EQ(PlayTimes(), std::vector<long long>{(kFadeFrames + 2000) / 8});
  EXPECT_EQ(Journal("client-state 4").back(), "client-state 4 -1");
  EXPECT_TRUE(m_log->Has("Stoping playback, ignoring Soundscape events"));

  // Handed straight to the plug-in, not through the runtime, so waiting for the plug-in alone is
  // enough.
  m_plugin->onSoundscapeChangePlayingState(SoundscapeStateEventArgs{0});
  ASSERT_TRUE(m_plugin->WaitUntilIdle(std::chrono::milliseconds(kWaitMs)));
  EXPECT_EQ(m_output->Events().size(), 4u);  // open, start, stop, close

  AttachHeadset();
  EXPECT_TRUE(m_log->Has("No longer ignoring Soundscape events"));
  EXPECT_EQ(m_output->Events().size(), 4u);  // playback stays off until the next start
  Do(m_control->Don(""));
  EXPECT_EQ(m_output->Events().size(), 6u);
}

TEST_F(SoundScapePluginTest, ThemeChanges) {
  AttachHeadset();
  Do(m_control->Don(""));
  // A theme download that leaves the chosen theme as it is changes nothing.
  m_plugin->onSoundscapeThemeDownloadState(SoundscapeStateEventArgs{1});
  ASSERT_TRUE(m_plugin->WaitUntilIdle(std::chrono::milliseconds(kWaitMs)));
  EXPECT_EQ(m_output->Events().size(), 2u);

  // A completed download that changes the theme while playing restarts on the new file.
  Preference("defaultSoundscapeTheme", "forest.flac");
  m_plugin->onSoundscapeThemeDownloadState(SoundscapeStateEventArgs{1});
  ASSERT_TRUE(m_plugin->WaitUntilIdle(std::chrono::milliseconds(kWaitMs)));
  EXPECT_EQ(m_output->Events().back(), "start headset");
  // The new file has another format, so the device is opened again with two channels at 16000 Hz;
  // 8000 frames are again half a second.
  EXPECT_EQ(m_output->Events()[m_output->Events().size() - 2], "open headset 2 16000 8000");
  EXPECT_TRUE(m_log->Has("Theme changed to: "));

  // A change seen on a call event resets: playback stops and stays off after the call.
  Preference("defaultSoundscapeTheme", "ocean.wav");
  // Unlike a call with the theme unchanged, where the end of the call resumes playback, the second
  // event here leaves the device closed.
  Do(m_control->RaiseCallState("", CallState_CallInProgress, 1));
  Do(m_control->RaiseCallState("", CallState_CallEnded, 1));
  EXPECT_EQ(m_output->Events().back(), "close headset");
  // One time for the stretch ended by the restart on the new file, one for the stretch ended by
  // the call.
  EXPECT_EQ(PlayTimes().size(), 2u);
}

TEST_F(SoundScapePluginTest, ExitStopsPlaybackAndLeavesTheRuntime) {
  AttachHeadset();
  Do(m_control->Don(""));
  ASSERT_EQ(m_plugin->exit(), 0);
  EXPECT_EQ(m_output->Events().back(), "close headset");
  EXPECT_EQ(PlayTimes().size(), 1u);
  // Kept in one variable, so that the begin and end iterators below belong to the same container.
  const auto journal = m_control->Journal();
  EXPECT_NE(std::find(journal.begin(), journal.end(), "plugin-status 4200 5"), journal.end());
  EXPECT_NE(std::find(journal.begin(), journal.end(), "session-unregistered Auvora SoundScape"), journal.end());
  // TearDown depends on this, as it calls exit once more after this test.
  EXPECT_EQ(m_plugin->exit(), 0);  // a second exit does nothing
  EXPECT_FALSE(m_plugin->IsStarted());
}

TEST_F(SoundScapePluginTest, TheNameIsWrittenWhenItFits) {
  char16_t buffer[32] = {};
  EXPECT_EQ(m_plugin->getPluginName(buffer, 32), 0);
  EXPECT_EQ(std::u16string(buffer), u"Auvora SoundScape");
  // The name has 17 characters and needs an 18th place for the terminator. With one too few the
  // call returns 1 and leaves the buffer as it was, with no shortened name in it.
  char16_t small[17] = {u'x'};
  EXPECT_EQ(m_plugin->getPluginName(small, 17), 1);
  EXPECT_EQ(small[0], u'x');
}

}  // namespace
