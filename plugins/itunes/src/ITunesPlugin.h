// ITunesBridge: keeps the media player quiet during calls. While a player process runs the plug-in
// holds the player's automation object (a local server), hears its player events and follows the
// runtime's call states: a call that rings or is in progress pauses or mutes the player, as the
// user's preference says; calls that are idle again play or unmute it, as the second preference
// says, but only what the plug-in suppressed itself (after 2000 ms when the idle comes within
// 1.5 s of the suppression). The runtime can also play, pause and stop the player.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "foundation/Timer.h"
#include "framework/DispatchEventSink.h"
#include "framework/PluginWorker.h"
#include "platform/com/Runtime.h"
#include "trillo/Session.h"

namespace ITunesBridge {

using Velmora::Com::ComPtr;
using Velmora::Com::IConnectionPoint;
using Velmora::Com::IDispatch;


// The process watcher of the player's processes (in the library's exports).
void ProcessWatcher(int event, const char16_t* processName, int processId, void* reserved);

// The player state getState answers.
enum PlayerStateValue : std::int32_t {
  PlayerState_Unreadable = -1,
  PlayerState_Stopped = 3221,
  PlayerState_Playing = 3222,
  PlayerState_Paused = 3223,
};
// The suppression state: 0 playing and free to suppress, 1 suppressed (or paused or stopped by the
// runtime), 2 not playing.
enum SuppressionValue : std::int32_t { Suppression_Free = 0, Suppression_Suppressed = 1, Suppression_NotPlaying = 2 };

class ITunesPlugin final : public IPlugin, public ISessionManagerEvents {
 public:
  static constexpr int kPluginId = 2500;
  static constexpr int kResumeDelayMs = 2000;
  static constexpr std::chrono::microseconds kResumeWindow{1500000};

  ITunesPlugin();
  ~ITunesPlugin() override;

  int init(ISessionManager* sessionManager, ISessionManagerInt* host) override;
  int exit() override;
  int getPluginName(char16_t* buffer, int length) override;

  bool OnCallStateChanged(const CallStateEventArgs& args) override;
  bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override;

  // The process watcher's report for this plug-in.
  void OnProcessEvent(int event, int processId);
  // The player's events, from the sink on the worker: each posts its message.
  void OnPlayerEvent(Velmora::Com::DISPID event);
  int OnPlayerPlayEvent();
  int OnPlayerStopEvent();
  int OnSoundVolumeChangedEvent();
  int OnAboutToPromptUserToQuitEvent();

  // releasePlugin: destroys the plug-in, or leaves it to a worker that has not ended.
  static void Release(ITunesPlugin* plugin);

 private:
  friend struct ITunesFuzzing;  // drives the worker's message handling without the worker
  struct Messages {
    Messages();
    std::uint32_t attach, detach, exit, play, stop, sound, quit, callState, resume;
  };

  bool Post(std::uint32_t message, std::uint64_t wParam = 0, Velmora::PostedRecord* record = nullptr);
  void ThreadMainLoop(Velmora::PluginWorker& worker);
  // A message of the loop; true for the exit.
  bool Handle(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);
  void processAttach(int processId);
  void processDetach(int processId);
  void attach();
  bool connectToTrillo();
  void detach();
  void UnregisterFromTrillo();
  std::int32_t getState();
  void UpdateState();
  void UpdateMute();
  void harvestPlayerState();
  int GetSuppressionPreference();
  int GetResumingPreference();
  void Pause();
  void Play(bool notify);
  void Stop();
  void Mute();
  void UnMute(bool notify);
  void suppressPlayers();
  void resumePlayers(bool deviceFlag);
  void OnCallState(const CallStateEventArgs& args);
  void DeleteResumeTimer();

  const Messages m_messages;
  ISessionManager* m_sessionManager = nullptr;
  ISessionManagerInt* m_host = nullptr;
  ISession* m_session = nullptr;
  ComPtr<IDispatch> m_iTunes;
  Velmora::DispatchEventSink* m_sink = nullptr;
  ComPtr<IConnectionPoint> m_point;
  std::uint32_t m_cookie = 0;
  bool m_registered = false;
  bool m_comInitialised = false;
  std::shared_ptr<Velmora::PluginWorker> m_worker;
  std::atomic<std::uint32_t> m_workerThreadId{0};
  bool m_started = false;
  std::atomic<std::int32_t> m_playerState{PlayerState_Unreadable};
  std::atomic<std::int32_t> m_suppression{Suppression_NotPlaying};
  // None before the first suppression: later than every time.
  std::optional<std::chrono::steady_clock::time_point> m_resumeDeadline;
  bool m_pendingResumeFlag = false;
  // Counts the resume timers armed or deleted (worker only): a resume the timer posted carries the
  // count of its arming and is dropped when a ring or another idle came after it.
  std::uint64_t m_resumeGeneration = 0;
  std::recursive_mutex m_lock;  // around every suppression and resumption
  std::set<int> m_processIds;
  Velmora::Timer m_resumeTimer{"Timer_ITunesPlugin_Resume"};
};

}  // namespace ITunesBridge
