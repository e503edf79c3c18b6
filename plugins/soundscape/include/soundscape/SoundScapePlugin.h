// The soundscape plug-in: plays the user's chosen theme in a loop on the active headset's audio
// endpoint while the headset is worn, pauses it for calls and while the headset is off, and tells
// the runtime its playing state and how long it played.
//
// Runtime callbacks only look at the theme and queue events; one event thread performs every
// player operation, one event after the other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/BlockingQueue.h"
#include "framework/Singleton.h"
#include "soundscape/MiniALPlayer.h"
#include "trillo/Session.h"

enum SoundScapeEvent : int {
  RESET = 0,
  RESET_AND_RESUME_PLAY = 1,
  PLAY = 2,
  PAUSE = 3,
  PAUSE_FOR_CALL = 4,
  RESUME_ONLY_IF_PAUSED = 5,
  STOP_PROCESSING_PLAYBACK_EVENTS = 6,
  START_PROCESSING_PLAYBACK_EVENTS = 7,
  EXIT = 8,
};

// The text the log lines print for an event.
const char* SoundScapeEventName(int event);

// What the plug-in is built from; the defaults are the real ones, tests replace them.
struct SoundScapeEnvironment {
  // The playback library (SDL2 when unset).
  std::function<std::unique_ptr<AudioPlayer::AudioOutput>()> makeOutput;
  AudioPlayer::DeviceTree tree;
  // How fades wait, and the wait between fade steps (VLM_SOUNDSCAPE_FADE_STEP_MS may shorten it).
  AudioPlayer::MiniALPlayer::Waiter wait;
  std::chrono::milliseconds fadeStep = AudioPlayer::MiniALPlayer::kFadeStep;
  // A monotonic clock in nanoseconds, for the play time.
  std::function<std::int64_t()> monotonicNs;

  // The real environment, with the fade step VLM_SOUNDSCAPE_FADE_STEP_MS asks for (0 to 50 ms).
  static SoundScapeEnvironment Default();
};

class CSoundScapePlugin : public IPlugin,
                          public ISessionManagerEvents,
                          public ISessionManagerIntSoundscapeEvents,
                          public Velmora::Singleton<CSoundScapePlugin> {
 public:
  static constexpr int kPluginId = 4200;
  static constexpr const char16_t* kName = u"Auvora SoundScape";
  static constexpr int kClientStateKind = 4;
  static constexpr int kStateChanging = -1;
  static constexpr int kStateNotPlaying = 0;
  static constexpr int kStatePlaying = 1;

  CSoundScapePlugin();
  explicit CSoundScapePlugin(SoundScapeEnvironment environment);
  ~CSoundScapePlugin() override;

  // IPlugin
  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override;
  int exit() override;
  int getPluginName(char16_t* buffer, int length) override;

  // ISessionManagerEvents
  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override;

  // ISessionManagerIntSoundscapeEvents
  void onSoundscapeChangePlayingState(const SoundscapeStateEventArgs& request) override;
  void onSoundscapeStateChanged(const SoundscapeStateEventArgs& args) override;
  void onSoundscapeThemeDownloadState(const SoundscapeStateEventArgs& args) override;
  void onSoundscapeThemeChanged(const SoundscapeStateEventArgs& args) override;

  // The full path of the chosen theme's audio file, or "" (read afresh at every call).
  std::u16string getThemeFilePath();

  // Between init and exit.
  bool IsStarted();
  // Waits until every event queued so far has been handled; false after `timeout`.
  bool WaitUntilIdle(std::chrono::milliseconds timeout);

 private:
  void Enqueue(SoundScapeEvent event);
  void eventLoop();
  void Handle(int event);
  void resetActiveDevicePath();
  // The theme check of the call-state and playing-state callbacks.
  void CheckTheme();
  IUserPreference* UserPreference();
  void SetClientState(int state);
  // Player operations that also keep the play-time count: a stretch opens when playback starts
  // and is reported when it ends.
  bool StartPlayback();
  void PausePlayback();
  void StopPlayback();
  void ReportOpenStretch();
  std::int64_t Now() const;

  SoundScapeEnvironment m_environment;
  std::u16string activeDevicePath;
  std::u16string deviceName;
  std::unique_ptr<AudioPlayer::MiniALPlayer> player;
  std::thread eventThread;
  Velmora::BlockingQueue<SoundScapeEvent> events;
  std::mutex initLock;
  bool initialized = false;
  bool playing = false;
  std::atomic<bool> ignoring{false};
  std::atomic<bool> deviceReady{false};
  std::u16string themeFilePath;
  std::int64_t playStart = 0;
  // Whether a stretch of playing time runs since playStart and is yet to be reported.
  bool stretchOpen = false;
  ISessionManager* sessionManager = nullptr;
  ISessionManagerInt* host = nullptr;
  ISession* session = nullptr;

  // Events queued and not yet handled.
  std::mutex m_idleLock;
  std::condition_variable m_idle;
  int m_outstanding = 0;
  // Guards activeDevicePath and themeFilePath, only around each access.
  std::mutex m_textLock;
  // Keeps the player's operations apart: the event thread's and those of exit and the destructor.
  std::mutex m_playerOperationLock;
};
