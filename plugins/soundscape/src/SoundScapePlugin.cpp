/*
 * Turns notices about calls, headsets and themes into playback of a looping soundscape. The
 * runtime's callbacks update a few shared values and queue events; one event thread takes them in
 * turn and works the player, so a callback does not sit through a fade. Path texts are guarded by
 * m_textLock, player operations by m_playerOperationLock, while deviceReady and ignoring decide
 * which events are dropped. init starts the thread once session and host are set; exit stops
 * playback, unregisters, then queues EXIT and joins the thread before it releases the session.
 */
#include "soundscape/SoundScapePlugin.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "soundscape/SdlAudioOutput.h"
#include "soundscape/ThemeFile.h"
#include "trillo/Device.h"

namespace {

using Velmora::Platform::ToUtf16;
using Velmora::Platform::ToUtf8;

constexpr int kTextBufferLength = 256;
constexpr const char* kFadeStepVariable = "VLM_SOUNDSCAPE_FADE_STEP_MS";

// A text field of a runtime record, up to its terminator or the end of the field.
template <std::size_t N>
std::u16string FieldText(const char16_t (&field)[N]) {
  // The search ends at the field's last element, so a field filled without a terminator gives all
  // N characters and nothing beyond them.
  return std::u16string(field, std::find(field, field + N, u'\0'));
}

bool IsCallEnd(int state) { return state == CallState_TerminateCall || state == CallState_CallEnded; }

// Ringing counts as a start, so the sound pauses before the call is answered. A call that rings
// and then connects queues two pauses; the second finds no running device and changes nothing.
bool IsCallStart(int state) {
  return state == CallState_CallInProgress || state == CallState_CallRinging || state == CallState_MobileCallRinging ||
         state == CallState_CallOutgoing;
}

// The fade step VLM_SOUNDSCAPE_FADE_STEP_MS asks for; it can only shorten the fades.
std::chrono::milliseconds FadeStepFromEnvironment() {
  const char* text = std::getenv(kFadeStepVariable);
  if (text == nullptr || *text == '\0') return AudioPlayer::MiniALPlayer::kFadeStep;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // The whole text must be a number of zero or more. "5ms" and "-1" fall back to the default, as
  // does text without digits, where strtol leaves end at the first character. A number above the
  // default is cut down to it in the next step.
  if (*end != '\0' || value < 0) return AudioPlayer::MiniALPlayer::kFadeStep;
  return std::min(std::chrono::milliseconds(value), AudioPlayer::MiniALPlayer::kFadeStep);
}

}  // namespace

// Values without a name give an empty text and not null, so the result can be streamed to the log
// as it is.
const char* SoundScapeEventName(int event) {
  switch (event) {
    case RESET: return "RESET";
    case RESET_AND_RESUME_PLAY: return "RESET_AND_RESUME_PLAY";
    case PLAY: return "PLAY";
    case PAUSE: return "PAUSE";
    case PAUSE_FOR_CALL: return "";
    case RESUME_ONLY_IF_PAUSED: return "RESUME_ONLY_IF_PAUSED";
    case STOP_PROCESSING_PLAYBACK_EVENTS: return "STOP_PROCESSING_PLAYBACK_EVENTS";
    case START_PROCESSING_PLAYBACK_EVENTS: return "START_PROCESSING_PLAYBACK_EVENTS";
    case EXIT: return "EXIT";
    default: return "";
  }
}

SoundScapeEnvironment SoundScapeEnvironment::Default() {
  SoundScapeEnvironment environment;
  environment.makeOutput = [] { return std::make_unique<AudioPlayer::SdlAudioOutput>(); };
  environment.fadeStep = FadeStepFromEnvironment();
  return environment;
}

CSoundScapePlugin::CSoundScapePlugin() : CSoundScapePlugin(SoundScapeEnvironment::Default()) {}

CSoundScapePlugin::CSoundScapePlugin(SoundScapeEnvironment environment) : m_environment(std::move(environment)) {
  VLM_TRACE_SCOPE();
  if (!m_environment.monotonicNs) {
    m_environment.monotonicNs = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(Velmora::Platform::Clock::now().time_since_epoch())
          .count();
    };
  }
  std::unique_ptr<AudioPlayer::AudioOutput> output =
      m_environment.makeOutput ? m_environment.makeOutput() : std::make_unique<AudioPlayer::SdlAudioOutput>();
  // The player gets the address of the member, not of the object in it: audio callbacks look
  // through it to find the player. The address is valid before the assignment, but it ties the
  // player to this plug-in object, which must not move.
  player = std::make_unique<AudioPlayer::MiniALPlayer>(&player, std::move(output), m_environment.tree,
                                                       m_environment.wait, m_environment.fadeStep);
}

CSoundScapePlugin::~CSoundScapePlugin() {
  VLM_TRACE_SCOPE();
  // The runtime calls exit first; should it not have, the event thread must still end before the
  // members it uses.
  if (eventThread.joinable()) {
    Enqueue(EXIT);
    eventThread.join();
  }
  {
    std::lock_guard<std::mutex> operation(m_playerOperationLock);
    player->Stop();
  }
  // exit sets session to null after releasing it, so this releases a session only when exit did
  // not.
  if (session != nullptr) session->release();
}

// A second call while initialized does nothing. The logger is set first so that the registrations
// below can already log through it.
int CSoundScapePlugin::init(ISessionManager* sm, ISessionManagerInt* hostInterface) {
  std::lock_guard<std::mutex> lock(initLock);
  if (initialized) return 0;
  sessionManager = sm;
  host = hostInterface;
  if (host != nullptr) Velmora::SetLogger(host->getLogCallback());
  if (sessionManager != nullptr) sessionManager->registerCallback(this);
  if (host != nullptr) {
    host->registerSession(kName, kPluginId, &session);
    host->registerSoundscapeCallback(this);
    if (sessionManager != nullptr) sessionManager->setPluginStatus(kPluginId, 2);
  }
  // Started last, because Handle reads session, host and sessionManager without a lock. Events
  // that callbacks queue before this wait in the queue.
  eventThread = std::thread(&CSoundScapePlugin::eventLoop, this);
  initialized = true;
  return 0;
}

// Holds initLock to the end, so IsStarted and a new init wait until the shutdown is complete.
// After it, init can start the plug-in again.
int CSoundScapePlugin::exit() {
  std::lock_guard<std::mutex> lock(initLock);
  if (!initialized) return 0;
  {
    // Waits for a player operation of the event thread (a fade) to end first.
    std::lock_guard<std::mutex> operation(m_playerOperationLock);
    StopPlayback();
  }
  if (host != nullptr) host->unregisterSoundscapeCallback(this);
  if (sessionManager != nullptr) {
    sessionManager->setPluginStatus(kPluginId, 5);
    if (session != nullptr) sessionManager->unregisterSession(session);
    sessionManager->unregisterCallback(this);
  }
  // Queued after the callbacks are unregistered, because the loop returns at EXIT: an event behind
  // it would go unhandled and stay counted in m_outstanding.
  Enqueue(EXIT);
  eventThread.join();
  // Events queued before EXIT used the session; it is given back only now.
  if (session != nullptr) session->release();
  session = nullptr;
  initialized = false;
  return 0;
}

bool CSoundScapePlugin::IsStarted() {
  std::lock_guard<std::mutex> lock(initLock);
  return initialized;
}

int CSoundScapePlugin::getPluginName(char16_t* buffer, int length) {
  const std::u16string name(kName);
  // The length has to leave room for the terminator: a name of 10 characters needs a length of 11.
  // If it is too short, nothing is written and 1 is returned.
  if (buffer == nullptr || length <= static_cast<int>(name.size())) return 1;
  std::copy(name.begin(), name.end(), buffer);
  buffer[name.size()] = u'\0';
  return 0;
}

IUserPreference* CSoundScapePlugin::UserPreference() {
  IUserPreference* preference = nullptr;
  if (sessionManager != nullptr) sessionManager->getUserPreference(&preference);
  return preference;
}

// Asks for the preference on each call, so a changed theme shows at the next one. Without
// preferences the path is empty.
std::u16string CSoundScapePlugin::getThemeFilePath() {
  IUserPreference* preference = UserPreference();
  if (preference == nullptr) {
    Velmora::LogError("Cannot get user preferences.", "CSoundScapePlugin::getThemeFilePath", Velmora::kLogExtra);
    return {};
  }
  const char16_t* theme = preference->getSoundscapeTheme();
  const std::string name = Velmora::ToAsciiString(theme != nullptr ? std::u16string(theme) : std::u16string());
  return ToUtf16(Soundscape::FindThemeFile(Soundscape::SoundscapeConfigPath(), Soundscape::SoundscapeFolder(), name));
}

// Queues a RESET when the theme file has changed or no active device is known. Callers run it
// before queuing their own event, so a following PLAY is looked at after the RESET has had its
// chance to set deviceReady again.
void CSoundScapePlugin::CheckTheme() {
  const std::u16string path = getThemeFilePath();
  bool changed;
  {
    std::lock_guard<std::mutex> lock(m_textLock);
    // With no active device path every notice asks for a RESET, which gives resetActiveDevicePath
    // another try at finding the headset.
    changed = activeDevicePath.empty() || path != themeFilePath;
    if (changed) themeFilePath = path;
  }
  if (changed) {
    deviceReady.store(false);
    Enqueue(RESET);
  }
}

// Call events are queued whatever the preferences say, while putting the headset on or off counts
// only with soundscape and auto-play both enabled.
bool CSoundScapePlugin::OnCallStateChanged(const CallStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  CheckTheme();
  bool wearTriggers = false;
  if (IUserPreference* preference = UserPreference()) {
    wearTriggers = preference->isSoundscapeEnabled() && preference->isSoundscapeAutoPlay();
  }
  const int state = args.callState;
  if (IsCallEnd(state)) {
    VLM_LOG_DEBUG("Received call ended event.");
    // Queued at the end of any call; Handle starts the player only if playing is still set.
    Enqueue(RESUME_ONLY_IF_PAUSED);
  } else if (IsCallStart(state)) {
    VLM_LOG_DEBUG("Received call started event.");
    Enqueue(PAUSE_FOR_CALL);
  } else if (state == CallState_Don) {
    if (wearTriggers) VLM_LOG_DEBUG("Received DON event for active device.");
    VLM_LOG_DEBUG("Received DON event.");
    if (wearTriggers) Enqueue(PLAY);
  } else if (state == CallState_Doff) {
    if (wearTriggers) VLM_LOG_DEBUG("Received DOFF event for active device.");
    VLM_LOG_DEBUG("Received DOFF event.");
    if (wearTriggers) Enqueue(PAUSE);
  } else {
    VLM_LOG_DEBUG("Received event..." << state);
  }
  return true;
}

bool CSoundScapePlugin::OnDeviceStateChanged(const DeviceStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  const std::u16string path = FieldText(args.devicePath);
  const std::string pathText = ToUtf8(path);
  VLM_LOG_INFO("DeviceStateEventArgs: deviceState: " << args.state << ", devicePath: " << pathText);
  if (args.state == DeviceState_Added) {
    {
      std::lock_guard<std::mutex> lock(m_textLock);
      // A repeated notice for the active device must not reset it, since that would stop the
      // running sound.
      if (path == activeDevicePath) return true;
      activeDevicePath = path;
    }
    deviceReady.store(false);
    if (ignoring.load()) {
      // Goes ahead of the RESET below, so ignoring is already false when the loop reaches that
      // event.
      Enqueue(START_PROCESSING_PLAYBACK_EVENTS);
      VLM_LOG_INFO("Device added, stop ignoring Soundscaping events, dev path:  " << pathText);
    }
    SetClientState(kStateNotPlaying);
    Enqueue(RESET);
    VLM_LOG_INFO("Active device changed to: " << pathText);
  } else if (args.state == DeviceState_Removed) {
    {
      std::lock_guard<std::mutex> lock(m_textLock);
      // The removal of some other headset leaves playback alone.
      if (path != activeDevicePath) return true;
      activeDevicePath.clear();
    }
    // Takes effect at once: PLAY, PAUSE and RESUME_ONLY_IF_PAUSED events still in the queue are
    // skipped before the stop event is reached.
    deviceReady.store(false);
    Enqueue(STOP_PROCESSING_PLAYBACK_EVENTS);
    SetClientState(kStateChanging);
    VLM_LOG_INFO("Device removed, stop playback and start ignoring Soundscaping events");
    VLM_LOG_INFO("Active device changed to: ");
  }
  return true;
}

void CSoundScapePlugin::onSoundscapeChangePlayingState(const SoundscapeStateEventArgs& request) {
  CheckTheme();
  // State 0 asks for playback, any other value for a pause.
  Enqueue(request.state == 0 ? PLAY : PAUSE);
}

void CSoundScapePlugin::onSoundscapeStateChanged(const SoundscapeStateEventArgs&) {}

void CSoundScapePlugin::onSoundscapeThemeDownloadState(const SoundscapeStateEventArgs& args) {
  VLM_TRACE_SCOPE();
  switch (args.state) {
    case 0:
      VLM_LOG_INFO("Theme download started.");
      break;
    case 1: {
      const std::u16string path = getThemeFilePath();
      {
        std::lock_guard<std::mutex> lock(m_textLock);
        if (path == themeFilePath) break;
        themeFilePath = path;
      }
      VLM_LOG_INFO("Theme changed to: " << ToUtf8(path) << "; Reset playback.");
      // Unlike the RESET from CheckTheme, this event goes on playing with the new theme. If no
      // device is ready, nothing is queued, and a later reset reads the theme path afresh.
      if (deviceReady.load()) Enqueue(RESET_AND_RESUME_PLAY);
      break;
    }
    case 2:
      VLM_LOG_ERROR("Theme download failed.");
      break;
    default:
      break;
  }
}

void CSoundScapePlugin::onSoundscapeThemeChanged(const SoundscapeStateEventArgs&) {}

void CSoundScapePlugin::SetClientState(int state) {
  if (sessionManager != nullptr) sessionManager->setClientState(kClientStateKind, state);
}

std::int64_t CSoundScapePlugin::Now() const { return m_environment.monotonicNs(); }

bool CSoundScapePlugin::StartPlayback() {
  // Taken before Play, which blocks during the fade-in, so that the fade counts as play time. The
  // fade-out counts too, as PausePlayback reports after it.
  const std::int64_t start = Now();
  const bool started = player->Play();
  // A second start while playing goes on counting the stretch that runs.
  if (started && !stretchOpen) {
    playStart = start;
    stretchOpen = true;
  }
  return started;
}

void CSoundScapePlugin::PausePlayback() {
  player->Pause(true);
  ReportOpenStretch();
}

void CSoundScapePlugin::StopPlayback() {
  player->Stop();
  ReportOpenStretch();
}

// Closes the stretch before reporting it, so each is reported once, however many stops follow.
// playStart and stretchOpen change only under m_playerOperationLock. Parts of a millisecond are
// dropped: 2999999 ns count as 2 ms.
void CSoundScapePlugin::ReportOpenStretch() {
  if (!stretchOpen) return;
  stretchOpen = false;
  const std::int64_t milliseconds = (Now() - playStart) / 1000000;
  if (host != nullptr) host->reportSoundscapePlayTime(static_cast<double>(milliseconds));
}

// The count goes up before the event is queued. The other way round, the loop could finish the
// event first and WaitUntilIdle could see zero too early.
void CSoundScapePlugin::Enqueue(SoundScapeEvent event) {
  {
    std::lock_guard<std::mutex> lock(m_idleLock);
    ++m_outstanding;
  }
  events.Enqueue(event);
}

// Idle means that each queued event has been handled or skipped, not merely taken from the queue.
// Returns false if the timeout passes first.
bool CSoundScapePlugin::WaitUntilIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_idleLock);
  return m_idle.wait_for(lock, timeout, [this] { return m_outstanding == 0; });
}

// Both filters are applied when an event is taken out, not when it is queued, so they reflect what
// the events before it did. A skipped event still lowers the count, or WaitUntilIdle would run
// into its timeout.
void CSoundScapePlugin::eventLoop() {
  for (;;) {
    SoundScapeEvent event = EXIT;
    events.Dequeue(event);
    const char* name = SoundScapeEventName(event);
    const bool needsDevice = event == PLAY || event == PAUSE || event == RESUME_ONLY_IF_PAUSED;
    if (!deviceReady.load() && needsDevice) {
      VLM_LOG_DEBUG("Device not set, skip event: " << name);
    } else {
      VLM_LOG_DEBUG("Processing event: " << name);
      if (ignoring.load() && event <= RESUME_ONLY_IF_PAUSED) {
        VLM_LOG_INFO("Ignoring event: " << name);
      } else {
        // Held through the whole operation, fades included, which is why exit may have to wait
        // here for a fade to end.
        std::lock_guard<std::mutex> operation(m_playerOperationLock);
        Handle(event);
      }
    }
    {
      std::lock_guard<std::mutex> lock(m_idleLock);
      --m_outstanding;
    }
    m_idle.notify_all();
    if (event == EXIT) {
      // Has to happen on this thread, as the output frees data belonging to the thread that calls
      // it.
      player->ThreadDone();
      return;
    }
  }
}

// Runs on the event thread with m_playerOperationLock held. playing records that sound is wanted,
// which is not the same as the player running: it stays true through a call and after a failed
// start.
void CSoundScapePlugin::Handle(int event) {
  switch (event) {
    case RESET:
      resetActiveDevicePath();
      playing = false;
      break;
    case RESET_AND_RESUME_PLAY: {
      // The reset below stops the player, so sound that was wanted has to be started again
      // afterwards.
      const bool wasPlaying = playing;
      SetClientState(kStateChanging);
      resetActiveDevicePath();
      if (wasPlaying) {
        const bool started = StartPlayback();
        playing = true;
        SetClientState(started ? kStatePlaying : kStateNotPlaying);
      } else {
        playing = false;
        SetClientState(kStateNotPlaying);
      }
      break;
    }
    case PLAY: {
      SetClientState(kStateChanging);
      const bool started = StartPlayback();
      // The wish stands even when the player failed: the end of a call tries again.
      playing = true;
      SetClientState(started ? kStatePlaying : kStateNotPlaying);
      break;
    }
    case PAUSE:
      SetClientState(kStateChanging);
      PausePlayback();
      playing = false;
      SetClientState(kStateNotPlaying);
      break;
    // Leaves playing as it is, unlike PAUSE. After PLAY and PAUSE_FOR_CALL the end of the call
    // starts the sound again; after PLAY and PAUSE it does not.
    case PAUSE_FOR_CALL:
      SetClientState(kStateChanging);
      PausePlayback();
      SetClientState(kStateNotPlaying);
      break;
    case RESUME_ONLY_IF_PAUSED:
      if (playing) {
        SetClientState(kStateChanging);
        const bool started = StartPlayback();
        SetClientState(started ? kStatePlaying : kStateNotPlaying);
      }
      break;
    case STOP_PROCESSING_PLAYBACK_EVENTS:
      VLM_LOG_INFO("Stoping playback, ignoring Soundscape events");
      ignoring.store(true);
      StopPlayback();
      break;
    case START_PROCESSING_PLAYBACK_EVENTS:
      VLM_LOG_INFO("No longer ignoring Soundscape events");
      ignoring.store(false);
      break;
    case EXIT:
      VLM_LOG_INFO("Exit event loop.");
      // Events queued before exit may have started playback again after exit stopped it.
      if (player->IsPlaying()) StopPlayback();
      break;
    default:
      VLM_LOG_INFO("Received event ");
      break;
  }
}

// Fetches the active headset from the session and prepares the player for it and the current
// theme. The early returns leave the player and deviceReady untouched, and every path that got a
// device releases it.
void CSoundScapePlugin::resetActiveDevicePath() {
  VLM_TRACE_SCOPE();
  IDevice* device = nullptr;
  if (session == nullptr || session->getActiveDevice(&device) != 0 || device == nullptr) {
    VLM_LOG_WARNING("Could not get active device.");
    return;
  }
  char16_t buffer[kTextBufferLength] = {};
  if (device->getDevicePath(buffer, kTextBufferLength) != 0) {
    VLM_LOG_WARNING("Could not get active device path.");
    device->release();
    return;
  }
  const std::u16string path = FieldText(buffer);
  VLM_LOG_INFO("Active device path is: " << ToUtf8(path));
  char16_t name[kTextBufferLength] = {};
  // A missing name does not end the reset, because endpoints with a place in the device tree are
  // matched by path alone.
  if (device->getProductName(name, kTextBufferLength) != 0) {
    VLM_LOG_WARNING("Could not get active device name.");
  } else {
    deviceName = FieldText(name);
    VLM_LOG_DEBUG("Set device name: " << ToUtf8(deviceName));
  }
  {
    std::lock_guard<std::mutex> lock(m_textLock);
    activeDevicePath = path;
  }
  // The audio thread reads the decoder without a lock, so playback must have stopped before
  // another file is opened. The endpoint is set before the file, as setPlaybackFile opens nothing
  // without one.
  StopPlayback();
  player->setPlaybackDevice(path, deviceName);
  // Paths are UTF-8 on this system: the folder may hold any character, the theme name only ASCII.
  player->setPlaybackFile(ToUtf8(getThemeFilePath()));
  // Set whatever the two calls above returned, since Play searches for the endpoint and opens the
  // file again itself.
  deviceReady.store(true);
  device->release();
}
