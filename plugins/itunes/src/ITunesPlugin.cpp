/*
 * Pauses or mutes iTunes for calls and brings it back afterwards, with the work on the player done
 * on one worker thread. Process reports, player events, call states and the resume timer are each
 * posted as a registered message, which ThreadMainLoop takes off the queue and Handle turns into
 * an action. attach and detach bracket the time a player object is held, and with it the event
 * sink and the runtime session. In between, m_suppression decides whether a call may silence the
 * player and whether an idle may bring it back. init must come before the other traffic, since it
 * starts the worker that Post addresses.
 */
#include "ITunesPlugin.h"

#include <algorithm>
#include <exception>

#include "foundation/Log.h"
#include "foundation/SoftphoneNames.h"
#include "framework/DispatchEventSink.h"
#include "framework/PluginLog.h"
#include "itunes/ITunesApi.h"
#include "platform/Clock.h"
#include "platform/ThreadMessages.h"
#include "platform/WindowMessages.h"

namespace ITunesBridge {

namespace Platform = Velmora::Platform;
using Velmora::kLogDebug;
using Velmora::kLogError;
using Velmora::kLogInfo;
using Velmora::LogLine;
using namespace Velmora::Com;

namespace {

// The timeout message in exit spells out 10000 itself, so a change here has to be made there too.
constexpr int kExitWaitMs = 10000;
constexpr const char* kPlugin = "ITunesPlugin";

}  // namespace

// ---- the plug-in ----

ITunesPlugin::Messages::Messages()
    : attach(Platform::RegisterWindowMessage(u"WM_ITUNES_ATTACH_MSG")),
      detach(Platform::RegisterWindowMessage(u"WM_ITUNES_DETACH_MSG")),
      exit(Platform::RegisterWindowMessage(u"WM_ITUNES_EXIT_MSG")),
      play(Platform::RegisterWindowMessage(u"WM_ITUNES_PLAY_EVT_MSG")),
      stop(Platform::RegisterWindowMessage(u"WM_ITUNES_STOP_EVT_MSG")),
      sound(Platform::RegisterWindowMessage(u"WM_ITUNES_SOUND_EVT_MSG")),
      quit(Platform::RegisterWindowMessage(u"WM_ITUNES_QUIT_EVT_MSG")),
      callState(Platform::RegisterWindowMessage(u"WM_TRILLO_CSC_EVT_MSG")),
      resume(Platform::RegisterWindowMessage(u"WM_ITUNES_RESUME_MSG")) {}

ITunesPlugin::ITunesPlugin() { ITunes::RegisterInterfaces(); }

ITunesPlugin::~ITunesPlugin() {
  LogLine(kLogDebug, kPlugin) << "ITunesPlugin destructor.";
  // The timer's callback captures this and posts through it, so the timer is stopped before the
  // members go.
  DeleteResumeTimer();
  LogLine(kLogDebug, kPlugin) << "Leaving ITunesPlugin destructor.";
}

// Addresses the worker by the thread id ThreadMainLoop stored, which is 0 before the loop starts
// and after it ends. A record travels with its message and is freed by the loop, after handling or
// while the queue is drained.
bool ITunesPlugin::Post(std::uint32_t message, std::uint64_t wParam, Velmora::PostedRecord* record) {
  return Velmora::PostRecord(m_workerThreadId, message, record, wParam);
}

// Answers 1 only when the thread cannot be started; m_started then stays false and no process
// watcher is added. A null host is accepted: logger and watcher are skipped, and connectToTrillo
// later registers nothing.
int ITunesPlugin::init(ISessionManager* sessionManager, ISessionManagerInt* host) {
  m_sessionManager = sessionManager;
  m_host = host;
  if (host != nullptr) Velmora::SetLogger(host->getLogCallback());
  LogLine(kLogDebug, "ITunesPlugin::init") << "Init received.";
  // A worker still held from an earlier init, for example one that outlasted the wait in exit, is
  // kept rather than joined by a second.
  if (!m_worker) {
    try {
      m_worker = Velmora::PluginWorker::Start([this](Velmora::PluginWorker& worker) { ThreadMainLoop(worker); });
    } catch (const std::system_error& error) {
      LogLine(kLogError, "ITunesPlugin::init") << "the worker thread could not be started: " << error.what();
      return 1;
    }
  }
  m_started = true;
  // Added after the worker exists, because ProcessWatcher's reports end up as messages to that
  // thread.
  if (host != nullptr) host->addProcessWatcher(Velmora::kProcessNameITunes.c_str(), &ProcessWatcher);
  return 0;
}

// Shuts down in a fixed order: the watcher goes first so that no new process report follows the
// exit message, then the worker is told to end and waited for, and only then is the registration
// taken back. The answer is 0 even after a timeout; in that case m_worker and m_sessionManager
// stay set, as the running thread may still use them.
int ITunesPlugin::exit() {
  LogLine(kLogDebug, "ITunesPlugin::exit") << "Exit received.";
  if (m_host != nullptr) m_host->removeProcessWatcher(Velmora::kProcessNameITunes.c_str(), &ProcessWatcher);
  const std::shared_ptr<Velmora::PluginWorker> worker = m_worker;
  bool ended = true;
  if (worker) {
    Post(m_messages.exit);
    ended = worker->WaitForEnd(std::chrono::milliseconds(kExitWaitMs));
    if (ended) {
      m_worker.reset();
    } else {
      LogLine(kLogError, "ITunesPlugin::exit") << "The working plug-in thread was not completed within 10000 ms";
    }
  }
  m_started = false;
  // A worker that has not ended keeps its registration: unregistering under it would race with it.
  if (ended && m_sessionManager != nullptr) {
    UnregisterFromTrillo();
  }
  if (ended) m_sessionManager = nullptr;
  return 0;
}

// Exactly one side deletes the plug-in: this call when there is no worker or worker->Release
// answers true, otherwise the callback handed to the worker. The local shared_ptr keeps the worker
// object alive while the delete destroys the m_worker member.
void ITunesPlugin::Release(ITunesPlugin* plugin) {
  if (plugin == nullptr) return;
  if (plugin->m_started) plugin->exit();
  const std::shared_ptr<Velmora::PluginWorker> worker = plugin->m_worker;
  if (!worker || worker->Release([plugin] { delete plugin; })) delete plugin;
}

// Cuts the name to the buffer and always terminates it. With length 4 and the six characters of
// "iTunes", count is min(6, 3) = 3, so the buffer holds "iTu" and a zero at index 3. A null buffer
// or a length below 1 answers 1 and writes nothing.
int ITunesPlugin::getPluginName(char16_t* buffer, int length) {
  if (buffer == nullptr || length <= 0) return 1;
  const std::u16string& name = Velmora::kDisplayNameITunes;
  const std::size_t count = std::min<std::size_t>(name.size(), static_cast<std::size_t>(length - 1));
  std::copy_n(name.begin(), count, buffer);
  buffer[count] = 0;
  return 0;
}

bool ITunesPlugin::OnCallStateChanged(const CallStateEventArgs& args) {
  // Device event 5 is reported as handled without reaching the worker, so it neither suppresses
  // nor resumes.
  if (args.deviceEvent == 5) return true;
  // The arguments are copied because the worker reads them later, when the caller's reference may
  // be gone.
  Post(m_messages.callState, 0, new Velmora::PostedCopy<CallStateEventArgs>(args));
  return true;
}

bool ITunesPlugin::OnDeviceStateChanged(const DeviceStateEventArgs&) { return false; }

// Only posts, which leaves m_processIds and the player object to the worker. The process id
// travels in wParam and Handle casts it back to int.
void ITunesPlugin::OnProcessEvent(int event, int processId) {
  if (event == ProcessWatcher_Started) {
    Post(m_messages.attach, static_cast<std::uint64_t>(processId));
  } else if (event == ProcessWatcher_Ended) {
    Post(m_messages.detach, static_cast<std::uint64_t>(processId));
  }
}

// Runs inside the player's call into the sink. Posting lets that call return before anything is
// done about it, which matters most for the quit prompt: its handling disconnects and releases the
// very sink that is delivering the event.
void ITunesPlugin::OnPlayerEvent(DISPID event) {
  const char* function = "ITunesEventsSink::Invoke";
  switch (event) {
    case ITunes::DISPID_OnPlayerPlayEvent:
      LogLine(kLogDebug, function) << "Caught ITEventPlayerPlay event...Pass handling to iTunes...";
      OnPlayerPlayEvent();
      break;
    case ITunes::DISPID_OnPlayerStopEvent:
      LogLine(kLogDebug, function) << "Caught ITEventPlayerStop event...Pass handling to iTunes...";
      OnPlayerStopEvent();
      break;
    case ITunes::DISPID_OnAboutToPromptUserToQuitEvent:
      LogLine(kLogDebug, function) << "Caught ITEventAboutToPromptUserToQuit event...Pass handling to iTunes...";
      OnAboutToPromptUserToQuitEvent();
      break;
    case ITunes::DISPID_OnSoundVolumeChangedEvent:
      LogLine(kLogDebug, function) << "Caught ITEventSoundVolumeChanged event...Pass handling to iTunes...";
      OnSoundVolumeChangedEvent();
      break;
    default: break;
  }
}

// The comma expression discards Post's result, so these four answer 0 whether or not the message
// was posted.
int ITunesPlugin::OnPlayerPlayEvent() { return Post(m_messages.play), 0; }
int ITunesPlugin::OnPlayerStopEvent() { return Post(m_messages.stop), 0; }
int ITunesPlugin::OnSoundVolumeChangedEvent() { return Post(m_messages.sound), 0; }
int ITunesPlugin::OnAboutToPromptUserToQuitEvent() { return Post(m_messages.quit), 0; }

// ---- the worker ----

void ITunesPlugin::ThreadMainLoop(Velmora::PluginWorker& worker) {
  Velmora::SetThreadName(0xFFFFFFFF, "ITunesPlugin");
  Platform::ThreadMessageQueue queue;
  m_workerThreadId = Platform::CurrentThreadId();
  // Reported only once the queue exists and the thread id is stored, the two things Post depends
  // on.
  worker.Ready();
  Platform::ThreadMessage message;
  for (;;) {
    if (queue.GetMessage(message) == 0) break;
    // The exit message ends the loop even when its handling throws.
    bool exit = message.message == m_messages.exit;
    // A handler's exception is logged and the loop goes on with the next message.
    try {
      // Handle stands left of the || so that it runs even when exit is already true; the other way
      // round the exit message would skip its own cleanup.
      exit = Handle(message.message, message.wParam, message.lParam) || exit;
      // The plug-in's own messages are passed on as well. The dispatch has to stay, since a
      // single-threaded COM apartment receives incoming calls through its thread's message loop.
      if (!exit) Platform::DispatchMessage(message);
    } catch (const std::exception& error) {
      LogLine(kLogDebug, "ITunesPlugin::ThreadMainLoop") << "ThreadMainLoop failed. Exception: " << error.what();
    } catch (...) {
      LogLine(kLogDebug, "ITunesPlugin::ThreadMainLoop") << "ThreadMainLoop failed. ";
    }
    // Reached after a normal return and after a caught exception alike, so a failing handler does
    // not leak its record. Handlers must not keep a pointer into the record beyond this point.
    Velmora::FreePostedRecord(message);
    if (exit) break;
  }
  // The id is cleared before the queue is drained, so that later posts no longer aim at this
  // thread while the records left behind are freed.
  m_workerThreadId = 0;
  while (queue.PeekMessage(message, Platform::PM_REMOVE)) Velmora::FreePostedRecord(message);
}

// The message ids are obtained at run time and are no constants, hence the chain of comparisons
// instead of a switch. Exceptions are left to ThreadMainLoop.
bool ITunesPlugin::Handle(std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
  if (message == m_messages.attach) {
    processAttach(static_cast<int>(wParam));
  } else if (message == m_messages.detach) {
    processDetach(static_cast<int>(wParam));
  } else if (message == m_messages.exit) {
    m_processIds.clear();
    // Deleted before detach, so that no resume is left pending for a player about to be let go.
    DeleteResumeTimer();
    detach();
    return true;
  } else if (message == m_messages.play) {
    LogLine(kLogDebug, "ITunesPlugin::iTunes__OnPlayerPlayEvent") << "iTunes Play Event received.";
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    UpdateState();
    // A play event frees the player whoever started it. If the user presses play during a call,
    // the later idle finds it Free and sends no second play.
    m_suppression = Suppression_Free;
  } else if (message == m_messages.stop) {
    LogLine(kLogDebug, "ITunesPlugin::iTunes__OnPlayerStopEvent") << "iTunes Stop Event received.";
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    UpdateState();
    // Pausing raises a stop event too. After the plug-in's own pause getState reads Paused, so
    // Suppressed must survive here or the idle would have nothing to resume. A real stop becomes
    // NotPlaying and is not restarted.
    if (m_playerState != PlayerState_Paused) m_suppression = Suppression_NotPlaying;
  } else if (message == m_messages.sound) {
    LogLine(kLogDebug, "ITunesPlugin::iTunes__OnSoundVolumeChangedEvent") << "iTunes SoundVolume changed Event received";
    UpdateMute();
  } else if (message == m_messages.quit) {
    LogLine(kLogInfo, "ITunesPlugin::iTunes__OnAboutToPromptUserToQuitEvent") << "iTunes is about to prompt the user to quit. ";
    // The process is still running, so its id stays in m_processIds until its end is reported;
    // that report then runs detach again on pointers already empty.
    detach();
  } else if (message == m_messages.callState) {
    if (const auto* record = Velmora::PostedRecordOf<CallStateEventArgs>(lParam)) OnCallState(*record);
  } else if (message == m_messages.resume) {
    // A resume whose timer was deleted after it fired (a ring queued before it) is stale.
    if (wParam != m_resumeGeneration) return false;
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    resumePlayers(m_pendingResumeFlag);
  }
  return false;
}

// The set ignores an id it already holds. A second process does not attach again, but it does give
// a new try when an earlier attach failed and m_iTunes is still empty.
void ITunesPlugin::processAttach(int processId) {
  m_processIds.insert(processId);
  LogLine(kLogDebug, "ITunesPlugin::processAttach")
      << "Itunes process fires up, pid=" << processId << " process count=" << m_processIds.size();
  if (!m_iTunes) attach();
}

// Erasing an unknown id changes nothing. With two processes the first end leaves one id and keeps
// the player; the second empties the set and detaches.
void ITunesPlugin::processDetach(int processId) {
  m_processIds.erase(processId);
  LogLine(kLogDebug, "ITunesPlugin::processDetach")
      << "Itunes process shuts down, pid=" << processId << " process count=" << m_processIds.size();
  if (m_processIds.empty()) detach();
}

void ITunesPlugin::attach() {
  const char* function = "ITunesPlugin::attach";
  if (m_iTunes) return;
  // S_FALSE, for an apartment already initialised on this thread, also counts as success and needs
  // its own CoUninitialize. A failure must not be balanced, which is why the flag records the
  // outcome.
  if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) m_comInitialised = true;
  IDispatch* player = nullptr;
  HRESULT hr = CoCreateInstance(ITunes::CLSID_iTunesApp, nullptr, CLSCTX_LOCAL_SERVER, ITunes::IiTunes::kIid,
                                reinterpret_cast<void**>(&player));
  LogLine(kLogDebug, function) << "Returned value from ::CoCreateInstance(): " << Velmora::HresultText(hr);
  if (hr != S_OK || player == nullptr) {
    LogLine(kLogError, function) << "iTunes: Error in loading the iTunes interface!";
    if (player != nullptr) player->Release();
    if (m_comInitialised) {
      CoUninitialize();
      m_comInitialised = false;
    }
    return;
  }
  m_iTunes = ComPtr<IDispatch>::Attach(player);
  LogLine(kLogInfo, function) << "Start attaching to iTunes.";
  ComPtr<IConnectionPointContainer> container;
  hr = m_iTunes->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid());
  LogLine(kLogDebug, function) << "Returned value from QueryInterface(): " << Velmora::HresultText(hr);
  if (SUCCEEDED(hr)) {
    hr = container->FindConnectionPoint(ITunes::_IiTunesEvents::kIid, m_point.Put());
    LogLine(kLogDebug, function) << "Returned value from FindConnectionPoint(): " << Velmora::HresultText(hr);
  }
  container.Reset();
  // Missing events do not abort the attach: commands go through m_iTunes, and harvestPlayerState
  // reads the player afresh at each call.
  if (SUCCEEDED(hr) && m_point) {
    m_sink = Velmora::DispatchEventSink::Make(ITunes::_IiTunesEvents::kIid, [this](DISPID event) { OnPlayerEvent(event); });
    ComPtr<IUnknown> unknown;
    hr = m_sink->QueryInterface(IUnknown::kIid, unknown.PutVoid());
    LogLine(kLogDebug, function) << "Returned value from QueryInterface(): " << Velmora::HresultText(hr);
    if (SUCCEEDED(hr)) {
      DWORD cookie = 0;
      hr = m_point->Advise(unknown.Get(), &cookie);
      LogLine(kLogDebug, function) << "Returned value from Advise(): " << Velmora::HresultText(hr);
      if (hr == S_OK) {
        m_cookie = cookie;
        m_registered = true;
        LogLine(kLogDebug, function) << "iTunes events registered: " << m_registered;
      }
    }
  }
  {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // A new attach starts without a suppression left over from an earlier player. If the player is
    // already playing, harvestPlayerState turns this into Free at the first call.
    m_suppression = Suppression_NotPlaying;
    UpdateState();
  }
  connectToTrillo();
}

// True also covers a missing host or session manager and a refused session, where no callback is
// registered and no status set; only an exception gives false. attach ignores the answer.
bool ITunesPlugin::connectToTrillo() {
  if (m_host == nullptr || m_sessionManager == nullptr) return true;
  try {
    ISession* session = nullptr;
    if (m_host->registerSession(Velmora::kDisplayNameITunes.c_str(), kPluginId, &session) != 0) return true;
    m_session = session;
    m_sessionManager->registerCallback(this);
    m_sessionManager->setPluginStatus(kPluginId, 2);
    LogLine(kLogInfo, "ITunesPlugin::connectToTrillo") << "Attached to iTunes.";
    return true;
  } catch (...) {
    LogLine(kLogError, "ITunesPlugin::connectToTrillo") << "Error in getting sessionManager from Trillo 3G. ";
    if (m_session != nullptr) m_session->release();
    m_session = nullptr;
    m_sessionManager = nullptr;
    return false;
  }
}

// The caller checks m_sessionManager, which is used here unguarded. exit may run this again after
// the worker's detach; m_session is null by then, so the session is not released twice.
void ITunesPlugin::UnregisterFromTrillo() {
  m_sessionManager->setPluginStatus(kPluginId, 5);
  m_sessionManager->unregisterCallback(this);
  if (m_session != nullptr) {
    m_sessionManager->unregisterSession(m_session);
    m_session->release();
    m_session = nullptr;
  }
}

// Undoes attach and tolerates one that stopped halfway, or a repeated call. The event connection
// ends first, while its cookie is valid, and the interface pointers are let go before
// CoUninitialize, since they must not be used or released after it.
void ITunesPlugin::detach() {
  LogLine(kLogDebug, "ITunesPlugin::detach") << "Detach started.";
  if (m_registered && m_point) {
    try {
      m_point->Unadvise(m_cookie);
    } catch (const std::exception& error) {
      LogLine(kLogError, "ITunesPlugin::detach") << "iTunes unadvise events exception: " << error.what();
    }
  }
  m_registered = false;
  m_cookie = 0;
  m_iTunes.Reset();
  if (m_sink != nullptr) {
    // The sink's callback captures this, and others may still hold references to the sink, so it
    // is cut off before our own reference goes.
    m_sink->Disconnect();
    m_sink->Release();
    m_sink = nullptr;
  }
  m_point.Reset();
  if (m_comInitialised) {
    CoUninitialize();
    m_comInitialised = false;
  }
  if (m_sessionManager != nullptr) UnregisterFromTrillo();
  LogLine(kLogInfo, "ITunesPlugin::detach") << "Detach from iTunes successfull.";
}

// ---- reading the player ----

std::int32_t ITunesPlugin::getState() {
  const char* function = "ITunesPlugin::getState";
  LogLine(kLogDebug, function) << "Getting state.";
  std::int32_t state = PlayerState_Unreadable;
  if (m_iTunes) {
    LONG player = 0;
    if (FAILED(ITunes::GetLong(m_iTunes.Get(), ITunes::DISPID_PlayerState, player))) {
      LogLine(kLogDebug, function) << "Failed getting the player state.";
    } else if (player != ITunes::PlayerState_Stopped) {
      state = PlayerState_Playing;
    } else {
      LONG position = 0;
      const HRESULT hr = ITunes::GetLong(m_iTunes.Get(), ITunes::DISPID_PlayerPosition, position);
      LogLine(kLogDebug, function) << "iTunes: returned value from get_PlayerPosition: " << Velmora::HresultText(hr);
      if (hr != S_OK && hr != E_FAIL) LogLine(kLogError, function) << "Error while retrieving the player position";
      state = SUCCEEDED(hr) && position != 0 ? PlayerState_Paused : PlayerState_Stopped;
    }
  }
  LogLine(kLogDebug, function) << "iTunes: Player state: " << state;
  return state;
}

// Stores a snapshot that only the stop event's handling consults; decisions about calls ask
// getState again.
void ITunesPlugin::UpdateState() {
  m_playerState = getState();
  LogLine(kLogDebug, "ITunesPlugin::UpdateState") << "Update State: " << m_playerState.load();
}

void ITunesPlugin::UpdateMute() {
  VARIANT_BOOL muted = VARIANT_FALSE;
  if (m_iTunes) ITunes::GetBool(m_iTunes.Get(), ITunes::DISPID_Mute, muted);
  LogLine(kLogDebug, "ITunesPlugin::UpdateMute") << "Updated Mute state : " << (muted == VARIANT_TRUE);
}

// Brings m_suppression in line with the live player before a decision. Suppressed is left
// untouched: a player the plug-in paused would otherwise read as NotPlaying and never be resumed.
void ITunesPlugin::harvestPlayerState() {
  LogLine(kLogDebug, "ITunesPlugin::harvestPlayerState") << "Harvesting Player State";
  if (m_iTunes && m_suppression != Suppression_Suppressed) {
    switch (getState()) {
      case PlayerState_Stopped:
      case PlayerState_Paused: m_suppression = Suppression_NotPlaying; break;
      case PlayerState_Playing: m_suppression = Suppression_Free; break;
      default: m_suppression = Suppression_Suppressed; break;
    }
  }
  // The number printed is m_suppression, 0 to 2, not a getState value.
  LogLine(kLogDebug, "ITunesPlugin::harvestPlayerState") << "PlayerState = " << m_suppression.load();
}

// Answers 3 for "Pause", 5 for "Mute" and 1 for no action, which covers any other text, a null one
// and a preference that cannot be read. The comparison is exact, case included; suppressPlayers
// relies on these numbers.
int ITunesPlugin::GetSuppressionPreference() {
  IUserPreference* preference = nullptr;
  if (m_sessionManager == nullptr || m_sessionManager->getUserPreference(&preference) != 0 || preference == nullptr) {
    LogLine(kLogDebug, "ITunesPlugin::GetSuppressionPreference") << "Failed to retrieve userPreference. No suppression action.";
    return 1;
  }
  const char16_t* action = preference->getMediaPlayerActionIncomingCall();
  const std::u16string text = action != nullptr ? action : u"";
  return text == u"Pause" ? 3 : text == u"Mute" ? 5 : 1;
}

// The counterpart for ended calls: 2 for "Play", 6 for "UnMute", 1 for no action. resumePlayers
// tests for 2 and 6.
int ITunesPlugin::GetResumingPreference() {
  IUserPreference* preference = nullptr;
  if (m_sessionManager == nullptr || m_sessionManager->getUserPreference(&preference) != 0 || preference == nullptr) {
    LogLine(kLogDebug, "ITunesPlugin::GetResumingPreference") << "Failed to retrieve userPreference. No resume action.";
    return 1;
  }
  const char16_t* action = preference->getMediaPlayerActionEndedCall();
  const std::u16string text = action != nullptr ? action : u"";
  return text == u"Play" ? 2 : text == u"UnMute" ? 6 : 1;
}

// ---- player commands ----

void ITunesPlugin::Pause() {
  if (!m_iTunes) return;
  LogLine(kLogDebug, "ITunesPlugin::Pause") << "iTunes --> PAUSE";
  ITunes::Call(m_iTunes.Get(), ITunes::DISPID_Pause);
}

void ITunesPlugin::Play(bool notify) {
  if (!m_iTunes) return;
  // The runtime is told before the player starts. Callers pass false to resume without that
  // notice.
  if (notify && m_session != nullptr) m_session->notifyMediaResume(1);
  LogLine(kLogDebug, "ITunesPlugin::Play") << "iTunes --> PLAY";
  ITunes::Call(m_iTunes.Get(), ITunes::DISPID_Play);
}

void ITunesPlugin::Stop() {
  if (!m_iTunes) return;
  LogLine(kLogDebug, "ITunesPlugin::Stop") << "iTunes --> STOP";
  ITunes::Call(m_iTunes.Get(), ITunes::DISPID_Stop);
}

void ITunesPlugin::Mute() {
  if (!m_iTunes) return;
  LogLine(kLogDebug, "ITunesPlugin::Mute") << "iTunes --> MUTE ";
  ITunes::PutBool(m_iTunes.Get(), ITunes::DISPID_Mute, VARIANT_TRUE);
}

void ITunesPlugin::UnMute(bool notify) {
  if (!m_iTunes) return;
  if (notify && m_session != nullptr) m_session->notifyMediaResume(1);
  ITunes::PutBool(m_iTunes.Get(), ITunes::DISPID_Mute, VARIANT_FALSE);
}

// Acts only on a playing player. When a ringing call becomes one in progress, the second pass
// finds Suppressed and sends nothing more. The caller holds m_lock.
void ITunesPlugin::suppressPlayers() {
  const int preference = GetSuppressionPreference();
  harvestPlayerState();
  if (!m_iTunes || m_suppression != Suppression_Free) return;
  LogLine(kLogDebug, "ITunesPlugin::suppressPlayers") << "Suppressing player.";
  if (preference == 3) Pause();
  if (preference == 5) Mute();
  // Set even when the preference was 1 and nothing was sent, so "DoNothing" for the ring with
  // "Play" for the end still sends a play at the idle.
  m_suppression = Suppression_Suppressed;
}

// The ended-call preference alone picks the command, whatever silenced the player: "Pause"
// followed by "UnMute" clears the mute and leaves the player paused. The state becomes Free in
// every case, and the next harvestPlayerState corrects it if nothing plays.
void ITunesPlugin::resumePlayers(bool deviceFlag) {
  const int preference = GetResumingPreference();
  harvestPlayerState();
  if (!m_iTunes || m_suppression != Suppression_Suppressed) return;
  LogLine(kLogDebug, "ITunesPlugin::resumePlayers") << "Resuming Player.";
  // An idle with device event 1 resumes without notifying the runtime.
  const bool flag = !deviceFlag;
  if (preference == 2) Play(flag);
  if (preference == 6) UnMute(flag);
  m_suppression = Suppression_Free;
}

// Stopping the timer cannot recall a resume it has already posted, so the count moves on as well.
// A resume posted with 4 meets a count of 5 in Handle and is dropped.
void ITunesPlugin::DeleteResumeTimer() {
  m_resumeTimer.Stop();
  ++m_resumeGeneration;
}

void ITunesPlugin::OnCallState(const CallStateEventArgs& args) {
  const bool deviceFlag = args.deviceEvent == 1;
  const auto now = Platform::Clock::SteadyNow();
  switch (args.callState) {
    case CallState_CallInProgress:
    case CallState_CallRinging: {
      std::lock_guard<std::recursive_mutex> guard(m_lock);
      suppressPlayers();
      // Each ringing or in-progress state moves the deadline, even if nothing was suppressed. A
      // ring at 0 ms sets 1500; a call in progress at 1000 ms moves it to 2500.
      m_resumeDeadline = now + kResumeWindow;
      DeleteResumeTimer();
      break;
    }
    case CallState_CallIdle:
      // With a deadline of 1500 ms, an idle at 1499 waits and resumes at 3499, while one at 1500
      // resumes at once. An idle before any call has no deadline and takes the delayed way too.
      if (!m_resumeDeadline || now < *m_resumeDeadline) {
        m_pendingResumeFlag = deviceFlag;
        DeleteResumeTimer();
        // The resume runs on the worker, in the player object's apartment.
        const std::uint32_t resume = m_messages.resume;
        // Read after DeleteResumeTimer has raised the count and captured by value, so the callback
        // posts the count of its own arming even if a newer call has changed the member.
        const std::uint64_t generation = m_resumeGeneration;
        m_resumeTimer.StartOnce(
            [this, resume, generation] {
              LogLine(kLogDebug, "ITunesPlugin::OnCallState") << "Resume timer elapsed.";
              Post(resume, generation);
            },
            kResumeDelayMs);
      } else {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        resumePlayers(deviceFlag);
      }
      break;
    case CallState_Play:
      if (m_iTunes) {
        LogLine(kLogDebug, "ITunesPlugin::OnCallState") << "iTunes --> PLAY";
        ITunes::Call(m_iTunes.Get(), ITunes::DISPID_Play);
        m_suppression = Suppression_Free;
      }
      break;
    case CallState_Pause:
      if (m_iTunes) {
        Pause();
        // Counts as a suppression although no call caused it, so a later idle may resume the
        // player under the ended-call preference.
        m_suppression = Suppression_Suppressed;
      }
      break;
    case CallState_Stop:
      if (m_iTunes) {
        Stop();
        // The stop event that follows turns this into NotPlaying when the player reads as stopped,
        // and an idle after that leaves it alone.
        m_suppression = Suppression_Suppressed;
      }
      break;
    default: break;
  }
  LogLine(kLogDebug, "ITunesPlugin::OnCallState") << "Call state " << args.callState << " handled.";
}

}  // namespace ITunesBridge
