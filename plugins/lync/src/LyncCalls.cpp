// The Lync plug-ins' calls on the worker: the headset's audio link and MOC events acting on the
// call list, the commands sent back to the headset, the runtime's call commands and dial
// requests, and the session manager's call events.
#include <algorithm>

#include "LyncPlugin.h"
#include "framework/PluginLog.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace Lync {

using namespace Velmora::Com;
using Velmora::LogLine;
using Velmora::Platform::Clock;

namespace {

// Keeps three sides in step on the worker: the headset, the softphone and the runtime. Headset
// events enter through OnMOCEvent, and the process_ methods store them as hook, speaker, ring,
// mute and hold flags. UpdateActive and process_Speaker_internal compare those flags with the call
// list and then create, answer, route, hold or end a call. Runtime commands run the other way:
// RuntimeCallCommand changes the list, then drives the headset with a forced hook, a flash or a
// key. List changes usually have to come before the flash or hook, because what follows reads the
// list. For display devices much of this list handling is skipped, as display data drives the list
// there.
constexpr std::int64_t kHookDelayMs = 1500;
constexpr std::int64_t kSpeakerDelayMs = 300;
constexpr std::int64_t kHoldStatePauseMs = 200;
// Compared with the tick of the last speaker-off: with that at 10000, a ring at 10200 still counts
// as following it, one at 10201 does not.
constexpr std::int64_t kRingAfterSpeakerOffMs = 200;
// Slept inside SendForceHook with the device lock held, so other users of that lock wait at least
// this long.
constexpr std::int64_t kForceHookPauseMs = 100;
constexpr std::int64_t kHookTogglePauseMs = 50;
constexpr std::int64_t kKeyAckWaitMs = 1000;
// The call-source field of the runtime's call records, in UTF-16 units.
constexpr int kCallSourceUnits = 256;

// The session-manager call states acted on: a flash, a talk press without a call, a new active
// device, and the bound device handing over to the session's active one.
constexpr int kSmFlash = CallState_Flash;
constexpr int kSmTalk = CallState_HookIdle;
constexpr int kSmActiveDevice = CallState_DeviceChange;
constexpr int kSmDeviceGone = 34;

const char* OnOff(bool value) { return value ? "true" : "false"; }

// The key code of a dial character; -1 for a character that is not one.
int MocKey(char c) {
  // Digits map to their own value, so '7' gives 7, and the three signs lie above them: '#' 10, '*'
  // 11, '+' 25. No valid key is negative, which lets SendMocKey test for key < 0.
  if (c == '+') return 25;
  if (c == '*') return 11;
  if (c == '#') return 10;
  if (c >= '0' && c <= '9') return c - '0';
  return -1;
}

}  // namespace

// ---- the device ----

IHostCommand* LyncPluginCore::HostCommand() {
  IHostCommand* host = nullptr;
  // A result other than 0 is a failure. No device and a failed query both come back as null, so
  // callers need one check.
  if (m_device == nullptr || m_device->getHostCommand(&host) != 0) return nullptr;
  return host;
}

// Also false when there is no device or no host command, so a caller can't tell "lacks it" from
// "could not ask".
bool LyncPluginCore::HasCapability(int capability) {
  IHostCommand* host = HostCommand();
  return host != nullptr && host->hasCapability(capability);
}

bool LyncPluginCore::IsDisplayDevice() {
  if (m_device == nullptr) return false;
  IHostCommand* host = HostCommand();
  // A failed query answers false, which sends callers down the path for devices without a display,
  // where the plug-in itself edits the call list.
  if (host == nullptr) {
    Velmora::LogError("IsDisplayDevice: getHostCommand failed.", "Lync2010Plugin::IsDisplayDevice", Velmora::kLogExtra);
    return false;
  }
  return host->hasCapability(HostCapability_Display);
}

// A connected call may be ended when the device keeps no line hold state, or its VoIP line is not
// held (asked after a short pause, while the headset settles).
bool LyncPluginCore::EndingAllowed() {
  if (m_device == nullptr || !HasCapability(HostCapability_LineHoldState)) return true;
  Clock::SleepFor(std::chrono::milliseconds(kHoldStatePauseMs));
  // The device is tested again because it may have been detached during the pause.
  if (m_device == nullptr) return true;
  IDeviceListener* listener = nullptr;
  if (m_device->getDeviceListener(&listener) != 0 || listener == nullptr) return false;
  // Starts as held, and a failed query also refuses the ending: when the line state can't be read,
  // the call is held rather than ended.
  bool held = true;
  return listener->getHoldState(1, &held) == 0 && !held;
}

// ---- the audio link and the call list ----

// The audio link is gone: the call ends, or is held while the headset still holds its line.
void LyncPluginCore::EndOrHold(const OCCall& call) {
  // The caller must own a CallPtr to this call: RemoveCall drops the list's reference while `call`
  // is still in use. When ending is refused the call stays in the list and just the runtime is
  // told of the hold. The pending hook is cleared on both paths.
  if (EndingAllowed()) {
    m_calls.SendTerminate(call);
    m_calls.RemoveCall(call.callId);
  } else {
    m_calls.SendHold(call);
  }
  m_calls.pendingHook = false;
}

// Brings the call list in line with the audio link, which counts as open while the hook or the
// speaker is on. An open link needs a call that is not held: a missing one is created as outgoing,
// a ringing one is answered. A closed link ends or holds such a call. Display devices are left
// out, since their calls follow the display data.
void LyncPluginCore::UpdateActive() {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::UpdateActive";
  if (m_device != nullptr && IsDisplayDevice()) return;
  if (m_hookState || m_speakerState) {
    const CallPtr call = m_calls.FindCallNotInState(OCCall_Held);
    if (!call) {
      Velmora::LogInfo("UpdateActive creating Outgoing call", kFunction, Velmora::kLogExtra);
      m_calls.MakeOutgoingCall(m_speakerState ? kRouteSpeaker : kRouteHeadset);
      return;
    }
    if (call->state == OCCall_Ringing) {
      Velmora::LogInfo("UpdateActive clearing connected calls", kFunction, Velmora::kLogExtra);
      // Must run before the ringing call becomes Connected, or TerminateConnectedCalls would
      // remove the call being answered as well.
      m_calls.TerminateConnectedCalls();
      m_calls.SendAnswered(*call);
      call->state = OCCall_Connected;
    }
    // With the speaker on, the route is left alone here; process_Speaker_internal sets it to the
    // speaker.
    if (!m_speakerState) {
      Velmora::LogInfo("UpdateActive setting audio route", kFunction, Velmora::kLogExtra);
      call->route = kRouteHeadset;
      m_calls.SendAudioRoute(*call, kRouteHeadset);
    }
    return;
  }
  // From here the link is closed: neither hook nor speaker is on.
  if (const CallPtr call = m_calls.FindCallNotInState(OCCall_Held)) {
    Velmora::LogInfo("UpdateActive Terminating call", kFunction, Velmora::kLogExtra);
    EndOrHold(*call);
    return;
  }
  // No call outside Held is left. A lone held call is taken as ended by the remote side, but not
  // in groups a and b or on devices that report a line hold state. With two held calls nothing is
  // ended, since nothing tells which one is gone.
  if (m_groups.a || m_groups.b || HasCapability(HostCapability_LineHoldState)) return;
  const auto calls = m_calls.Calls();
  if (calls.size() != 1 || calls.front()->state != OCCall_Held) return;
  if (m_mocCommand != nullptr) {
    m_mocCommand->setHold(false);
    m_mocCommand->setHook(false);
  }
  Velmora::LogInfo("UpdateActive Terminating held remote ended call", kFunction, Velmora::kLogExtra);
  // The snapshot in `calls` keeps the record alive after it leaves the queue, so it can still be
  // reported. Remove, unlike RemoveCall, does not let the IM contacts go.
  m_calls.Remove(calls.front());
  m_calls.SendTerminate(*calls.front());
  m_calls.pendingHook = false;
}

void LyncPluginCore::EndCallByHook(int callId) {
  VLM_TRACE_SCOPE();
  // The hook is raised first so that the false below is a real change from true. With the hook
  // down this blocks the worker for at least 250 ms (100 + 50 + 100), with it up for at least 100
  // ms.
  if (!m_hookState) {
    SendForceHook(true);
    Clock::SleepFor(std::chrono::milliseconds(kHookTogglePauseMs));
  }
  SendForceHook(false);
  m_calls.pendingHook = false;
  if (IsDisplayDevice()) {
    // The display data ends the call; calls that came in while it ran forget it.
    for (const CallPtr& call : m_calls.Calls()) {
      if (call->otherCall && call->otherCall->callId == callId) call->otherCall.reset();
    }
    return;
  }
  // Without display data nothing else would take the call off the list. The runtime is not told
  // here, as terminate, which calls this, acts on the runtime's own command.
  m_calls.RemoveCall(callId);
}

void LyncPluginCore::OnImWindowClosed(int callId) {
  VLM_TRACE_SCOPE();
  const CallPtr call = m_calls.FindCallById(callId);
  // A closed IM window ends a held call and no other; an unknown id or -1 finds nothing.
  if (!call || call->state != OCCall_Held) return;
  // While the link is open and another call rings, the held call is kept.
  if ((m_hookState || m_speakerState) && m_ringState) return;
  if (IsDisplayDevice()) return;
  m_calls.SendTerminate(*call);
  m_calls.Remove(call);
}

// ---- the headset's MOC events ----

void LyncPluginCore::OnMOCEvent(const MOCEventArgs& record) {
  VLM_TRACE_SCOPE();
  // With a messenger object but no advanced contact, the headset's events are ignored altogether.
  // Without a messenger object they are handled.
  if (m_messanger && !m_advancedContact) return;
  const bool value = record.value != 0;
  switch (record.event) {
    case MOCEvent_Flag0: m_mocFlag0 = value; break;
    case MOCEvent_Mute: process_Mute(value); break;
    case MOCEvent_Hook: process_Hook(value); break;
    case MOCEvent_Ring: process_Ring(value); break;
    case MOCEvent_Speaker: process_Speaker(value); break;
    case MOCEvent_Flag16:
      // The flag is stored just when it has been passed on, so a change that arrives without a MOC
      // command is not lost: the next event with the same value still counts as new.
      if (value != m_mocFlag16 && m_mocCommand != nullptr) {
        m_mocCommand->setFlag16(value);
        m_mocFlag16 = value;
      }
      break;
    case MOCEvent_Hold: process_Hold(value); break;
    case MOCEvent_Flag64: m_mocFlag64 = value; break;
    case MOCEvent_Flag128: m_mocFlag128 = value; break;
    default: break;
  }
}

void LyncPluginCore::process_Hold(bool value) {
  VLM_TRACE_SCOPE();
  if (value == m_holdState) return;
  m_holdState = value;
  // Goes on only when a hold ends with the hook down, in groups b, c or keyAck. No one has picked
  // the call up again, so the held call is taken as ended by the remote side. The new hold state
  // has been stored before this test, whatever its result.
  if (!(m_groups.b || m_groups.c || m_groups.keyAck) || value || m_hookState) return;
  if (m_mocCommand != nullptr) {
    m_mocCommand->setHold(false);
    m_mocCommand->setHook(false);
  }
  if (const CallPtr held = m_calls.FindCallByState(OCCall_Held)) {
    Velmora::LogInfo("Process_Hold Terminating remote ended call", "Lync2010Plugin::process_Hold", Velmora::kLogExtra);
    // `held` keeps the record alive between leaving the queue and being reported.
    m_calls.Remove(held);
    m_calls.SendTerminate(*held);
    m_calls.pendingHook = false;
  }
}

void LyncPluginCore::process_Hook(bool value) {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::process_Hook";
  LogLine(Velmora::kLogInfo, kFunction) << "MOC Hook: " << OnOff(value);
  // This must come before the duplicate test below. accept calls SendForceHook, which has already
  // set m_hookState to true, so the headset's confirming hook(true) looks like a repeat and would
  // return before the runtime was told.
  if (value && !IsDisplayDevice()) {
    // The headset confirms the hook that a runtime accept forced: the runtime learns that the call
    // it accepted is answered.
    for (const CallPtr& call : m_calls.Calls()) {
      if (call->incoming && call->state == OCCall_Connected && !call->answered) m_calls.SendAnswered(*call);
    }
  }
  const bool hookGroup = m_groups.a || m_groups.b || m_groups.c;
  // Counted before the duplicate test too. In these groups a hook(false) that starts the timer
  // leaves m_hookState true, so a hook(true) during the wait is a repeat that would otherwise go
  // unseen by HookTimerExpired.
  if (value && hookGroup) ++m_hookSeenCount;
  if (value == m_hookState) return;
  if (hookGroup) {
    LogLine(Velmora::kLogInfo, kFunction) << "MOC Hook doing Hook, state = " << OnOff(value);
    if (!value) {
      // A hook(false) is not believed at once in these groups: m_hookState stays true until the
      // timer confirms it. If ending is refused, no timer starts and the runtime is told of a hold
      // instead.
      if (EndingAllowed()) {
        StartHookTimer();
      } else if (const CallPtr call = m_calls.FindCallNotInState(OCCall_Held)) {
        m_calls.SendHold(*call);
      }
      return;
    }
    // Set before the command goes out, so an echo of the forced hook is dropped as a duplicate.
    m_hookState = true;
    if (m_mocCommand != nullptr) m_mocCommand->forceHook(true);
  } else if (m_mocCommand != nullptr) {
    Velmora::LogInfo("MOC Hook doing Hook", kFunction, Velmora::kLogExtra);
    m_hookState = value;
    m_mocCommand->setHook(value);
  }
  UpdateActive();
}

void LyncPluginCore::StartHookTimer() {
  {
    std::lock_guard<std::mutex> guard(m_hookLock);
    // Cleared before the timer is armed, so that a hook(true) seen earlier can't cancel this
    // hang-up. Stopping first makes a repeated hook(false) start the full wait again.
    m_hookSeenCount = 0;
    m_hookTimer.Stop();
    m_hookTimer.StartOnce([this] { hook_TimerCallback(); }, kHookDelayMs);
  }
  Velmora::LogInfo("Starting Hook timer", "Lync2010Plugin::StartHookTimer", Velmora::kLogExtra);
}

// On the hook timer's thread: the expiry is handled on the worker, with the call list.
void LyncPluginCore::hook_TimerCallback() { Post(m_messages.hookTimer); }

void LyncPluginCore::HookTimerExpired() {
  static const char* const kFunction = "Lync2010Plugin::hook_TimerCallback";
  Velmora::LogInfo("Hook timer fired...", kFunction, Velmora::kLogExtra);
  // Reads and clears the count in one step. Example: hook(false) at 0 ms and hook(true) at 400 ms
  // leave the count at 1, so the expiry at 1500 ms does nothing and the call goes on.
  if (m_hookSeenCount.exchange(0) != 0) {
    Velmora::LogInfo("Hook timer fired...hook(true) was seen.", kFunction, Velmora::kLogExtra);
    return;
  }
  DeviceLock guard(m_deviceLock);
  if (m_mocCommand != nullptr) {
    LogLine(Velmora::kLogInfo, kFunction) << "Hook timer: sending Hook(false), Speaker is: " << OnOff(m_speakerState);
    // The hang-up delayed in process_Hook takes effect here. UpdateActive then ends or holds the
    // call, unless the speaker is still on, which keeps the link open.
    m_hookState = false;
    m_mocCommand->setHook(false);
  }
  UpdateActive();
}

void LyncPluginCore::process_Mute(bool value) {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::process_Mute";
  try {
    IHostCommand* host = HostCommand();
    if (host == nullptr) {
      Velmora::LogError("process_Mute: getHostCommand failed.", kFunction, Velmora::kLogExtra);
      return;
    }
    IHostCommandExt* ext = nullptr;
    // The extension is optional; null just rules out setting the mute on the headset directly.
    if (!host->getInterfaces()->getHostCommandExt(&ext)) ext = nullptr;
    if (!value) {
      // An unmute is ignored unless a call is connected and none is ringing, so the headset's mute
      // isn't cleared by an event outside a running call.
      if (!m_calls.FindCallByState(OCCall_Connected) || m_calls.FindCallByState(OCCall_Ringing)) {
        Velmora::LogInfo("process_Mute: No active S4B call and don't clear mute on the device", kFunction, Velmora::kLogExtra);
        return;
      }
      // Outside the keyAck group an unmute event goes no further; a mute event skips this whole
      // block.
      if (!m_groups.keyAck) return;
    }
    if (value == m_muteState) return;
    if (m_mocCommand != nullptr) {
      m_muteState = value;
      // A result other than 0 means the MOC command did not take the mute, so it is set on the
      // headset directly. The return keeps the block below from setting it a second time.
      if (m_mocCommand->setMute(value) != 0 && ext != nullptr) {
        LogLine(Velmora::kLogInfo, kFunction) << "process_Mute: setHeadsetMute " << OnOff(value);
        ext->setMuteHeadset(value);
        return;
      }
    }
    // Reached after a successful setMute, or without a MOC command. With the hook up, a headset
    // that does not handle its own mute has to be set as well.
    if (m_hookState && !host->hasCapability(HostCapability_OwnMute) && ext != nullptr) {
      LogLine(Velmora::kLogInfo, kFunction) << "process_Mute: setHeadsetMute " << OnOff(value);
      ext->setMuteHeadset(value);
    }
  } catch (const std::exception& error) {
    LogLine(Velmora::kLogInfo, kFunction) << "OC Exception: " << error.what();
  }
}

void LyncPluginCore::process_Ring(bool value) {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::process_Ring";
  if (m_ringState && value && m_groups.d) {
    // A second ring while the only call rings: the first ring ends.
    const auto calls = m_calls.Calls();
    if (calls.size() == 1 && calls.front()->state == OCCall_Ringing) {
      // The made-up ring-off goes through OnMOCEvent back into this method, where it clears
      // m_ringState and ends the ringing call. The new ring then passes the duplicate test below
      // and gets its own call. The nesting stops there because the inner value is false.
      MOCEventArgs ringOff{};
      ringOff.event = MOCEvent_Ring;
      OnMOCEvent(ringOff);
    }
  }
  if (value == m_ringState) return;
  if (m_mocCommand != nullptr) {
    LogLine(Velmora::kLogInfo, kFunction) << "Process_Ring Got RING(" << OnOff(value) << ")";
    m_mocCommand->setRing(value);
    m_ringState = value;
  }
  if (IsDisplayDevice()) return;
  if (!value) {
    // A call that was answered is already Connected and is not found here, so the end of its
    // ringing leaves it alone. A call still Ringing was not answered and is ended.
    if (const CallPtr ringing = m_calls.FindCallByState(OCCall_Ringing)) {
      Velmora::LogInfo("Process_Ring Terminating call", kFunction, Velmora::kLogExtra);
      m_calls.SendTerminate(*ringing);
      m_calls.RemoveCall(ringing->callId);
      if (IHostCommand* host = HostCommand()) {
        host->setRing(false);
      } else {
        Velmora::LogError("Process_Ring: getHostCommand failed.", kFunction, Velmora::kLogExtra);
      }
    }
    return;
  }
  // A ring this soon after speaker-off is remembered for DeviceTalkPressed. In group d, a single
  // connected call is also ended first, so that the new call does not join a finished one.
  if (Clock::TickMs() <= m_lastSpeakerOffTick + kRingAfterSpeakerOffMs) {
    m_ringAfterSpeakerOff = true;
    if (m_calls.Count() == 1 && m_groups.d) m_calls.TerminateConnectedCalls();
  }
  // Display devices have returned by now; their incoming calls come from the display data.
  m_calls.NewIncomingCall(m_speakerState ? kRouteSpeaker : kRouteHeadset);
}

void LyncPluginCore::process_Speaker(bool value) {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::process_Speaker";
  if (m_mocCommand != nullptr) {
    // The speaker flag changes at once, even when the handling of the call is delayed below, so
    // other methods already see the new value.
    m_mocCommand->setSpeaker(value);
    m_speakerState = value;
  }
  if (m_device == nullptr || IsDisplayDevice()) return;
  IHostCommand* host = HostCommand();
  if (host == nullptr) {
    Velmora::LogError("process_Speaker: getHostCommand failed.", kFunction, Velmora::kLogExtra);
    return;
  }
  ILyncRunningState* running = nullptr;
  // While Lync runs, a speaker change is turned straight back to off and never reaches the call
  // list.
  if (host->getInterfaces()->getLyncRunningState(&running) && running != nullptr && running->isLyncRunning() &&
      m_mocCommand != nullptr) {
    m_mocCommand->setSpeaker(false);
    m_speakerState = false;
    return;
  }
  // These devices send a short speaker-on and -off of their own: a change is held back for a while
  // and both are dropped when the other follows within it. (The one system version that does not
  // need this does not exist here.)
  if (!(m_groups.b || m_groups.c || m_groups.f)) {
    process_Speaker_internal();
    return;
  }
  if (value) {
    // Example with the 300 ms wait: on at 0 ms and off at 200 ms drops both, so no call is made or
    // ended. With off at 500 ms the wait is over, and the off is handled at once.
    if (m_delayedSpeakerTimer.IsRunning()) {
      process_Speaker_internal();
      return;
    }
    m_delayedSpeakerTimer.Stop();
    m_delayedSpeakerTimer.StartOnce([this] { PostDelayedSpeaker(true); }, kSpeakerDelayMs);
  } else if (m_delayedSpeakerTimer.IsRunning()) {
    // The dropped pair leaves m_speakerState false, as before it, and m_lastSpeakerOffTick
    // untouched, so a following ring is not taken as one after speaker-off.
    m_delayedSpeakerTimer.Stop();
    Velmora::LogInfo("Process_Speaker dropping a short speaker change", kFunction, Velmora::kLogExtra);
  } else {
    process_Speaker_internal();
  }
}

void LyncPluginCore::process_Speaker_internal() {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::process_Speaker_internal";
  CallPtr call;
  if (m_calls.Count() >= 1) {
    // A held call is not touched by the speaker. A call that is dialling, ringing or connected is.
    call = m_calls.FindCallNotInState(OCCall_Held);
    if (call) Velmora::LogInfo("Process_Speaker found non held call", kFunction, Velmora::kLogExtra);
  }
  if (m_speakerState) {
    if (call) {
      call->route = kRouteSpeaker;
      Velmora::LogInfo("Process_Speaker Setting audio route to speaker", kFunction, Velmora::kLogExtra);
      m_calls.SendAudioRoute(*call, kRouteSpeaker);
      if (call->state == OCCall_Ringing) {
        Velmora::LogInfo("Process_Speaker Answering call", kFunction, Velmora::kLogExtra);
        m_calls.SendAnswered(*call);
        call->state = OCCall_Connected;
      }
    }
    // With the speaker on and no call to route, the user is starting one. During a ring nothing is
    // created, since process_Ring makes the incoming call.
    if (!m_ringState && !call) {
      Velmora::LogInfo("Process_Speaker Making outgoing call", kFunction, Velmora::kLogExtra);
      m_calls.MakeOutgoingCall(kRouteSpeaker);
    }
    return;
  }
  // Recorded even without a call, because process_Ring measures the next ring against it.
  m_lastSpeakerOffTick = Clock::TickMs();
  if (!call) return;
  // Speaker off with the hook up moves the audio to the headset; with the hook down it closes the
  // link, and the call ends or is held.
  if (m_hookState) {
    Velmora::LogInfo("Process_Speaker Hook true", kFunction, Velmora::kLogExtra);
    call->route = kRouteHeadset;
    m_calls.SendAudioRoute(*call, kRouteHeadset);
    return;
  }
  Velmora::LogInfo("Process_Speaker Terminating call", kFunction, Velmora::kLogExtra);
  EndOrHold(*call);
}

// ---- commands to the headset ----

void LyncPluginCore::SendForceHook(bool value) {
  DeviceLock guard(m_deviceLock);
  Clock::SleepFor(std::chrono::milliseconds(kForceHookPauseMs));
  // Tested after the pause, under the lock. Without a command m_hookState keeps its value, so the
  // flag doesn't claim a hook that was never sent.
  if (m_mocCommand == nullptr) return;
  LogLine(Velmora::kLogDebug, "Lync2010Plugin::SendForceHook") << "OC: Sending Force Hook: " << OnOff(value);
  // Set before the command, so the event with which the headset confirms it is no change for
  // process_Hook.
  m_hookState = value;
  m_mocCommand->forceHook(value);
}

void LyncPluginCore::SendFlash() {
  if (m_mocCommand == nullptr) return;
  DeviceLock guard(m_deviceLock);
  // Tested again because the command may have gone while this waited for the lock.
  if (m_mocCommand == nullptr) return;
  Velmora::LogInfo("OC: Sending Flash in SendFlash", "Lync2010Plugin::SendFlash", Velmora::kLogExtra);
  m_mocCommand->flash();
  m_calls.pendingHook = false;
  // After a flash the line counts as open, so UpdateActive can answer the ringing call. Callers
  // must first remove the old call or mark it Held: UpdateActive takes the first call that is not
  // held, and the older one comes first in the queue.
  m_hookState = true;
  UpdateActive();
}

// The bare flash: unlike SendFlash it leaves the hook flag, the pending hook and the call list as
// they are.
void LyncPluginCore::OCFlash() {
  if (m_mocCommand == nullptr) return;
  Velmora::LogInfo("OC : Sending Flash for Idle", "Lync2010Plugin::OCFlash", Velmora::kLogExtra);
  m_mocCommand->flash();
}

// Mutes an unmuted headset during a call (the runtime's mute-on).
void LyncPluginCore::MuteOn() {
  if (!(m_hookState || m_speakerState) || m_muteState || m_mocCommand == nullptr) return;
  // Stored before the command, so the headset's own mute event is then a duplicate for
  // process_Mute.
  m_muteState = true;
  IHostCommand* host = HostCommand();
  if (host == nullptr) {
    Velmora::LogError("MuteOn: getHostCommand failed.", "Lync2010Plugin::MuteOn", Velmora::kLogExtra);
    return;
  }
  // A headset that handles its own mute gets no command; just the flag changes.
  if (!host->hasCapability(HostCapability_OwnMute)) m_mocCommand->setMute(true);
}

// The reverse of MuteOn, with the same conditions except that the headset must be muted now.
void LyncPluginCore::MuteOff() {
  if (!(m_hookState || m_speakerState) || !m_muteState || m_mocCommand == nullptr) return;
  m_muteState = false;
  IHostCommand* host = HostCommand();
  if (host == nullptr) {
    Velmora::LogError("MuteOff: getHostCommand failed.", "Lync2010Plugin::MuteOff", Velmora::kLogExtra);
    return;
  }
  if (!host->hasCapability(HostCapability_OwnMute)) m_mocCommand->setMute(false);
}

void LyncPluginCore::DeviceTalkPressed(const DeviceEventArgs&) {
  VLM_TRACE_SCOPE();
  if (IsDisplayDevice()) return;
  if (m_calls.pendingHook || m_groups.b) return;
  // In the keyAck group the press counts only while the headset is on hold, elsewhere only while
  // it is not.
  if (m_holdState != m_groups.keyAck) return;
  // The list being empty is not enough: a call of another softphone in the runtime must not cause
  // a flash.
  if (m_calls.Count() == 0 && OCCallsOnly()) {
    Velmora::LogInfo("OC : Sending Flash for Resume", "Lync2010Plugin::DeviceTalkPressed", Velmora::kLogExtra);
    OCFlash();
  }
  // Used up by one press, so a single ring after speaker-off gives at most one flash here.
  if (m_calls.Count() == 1 && m_groups.d && m_ringAfterSpeakerOff) {
    m_ringAfterSpeakerOff = false;
    OCFlash();
  }
}

bool LyncPluginCore::OCCallsOnly() {
  static const char* const kFunction = "Lync2010Plugin::OCCallsOnly";
  ICallManagerState* state = nullptr;
  if (m_sessionManager == nullptr || m_sessionManager->getCallManagerState(&state) != 0 || state == nullptr) {
    Velmora::LogError("OCCallsOnly: Failed to get CallManager state.", kFunction, Velmora::kLogExtra);
    // A failed query counts as "no other calls", so the talk press still works when the runtime
    // can't be asked. An empty call list gives true as well.
    return true;
  }
  // The state object must be released on every return below; the deleter does that.
  std::unique_ptr<ICallManagerState, void (*)(ICallManagerState*)> owned(state, [](ICallManagerState* s) { s->release(); });
  ICallList* list = nullptr;
  if (!state->getCalls(&list) || list == nullptr) {
    Velmora::LogError("OCCallsOnly: Failed to get call group.", kFunction, Velmora::kLogExtra);
    return true;
  }
  const int count = list->count();
  LogLine(Velmora::kLogDebug, kFunction) << "OCCallsOnly: Number of calls: " << count;
  for (int i = 0; i < count; ++i) {
    ICallInfo* call = list->item(i);
    char16_t source[kCallSourceUnits] = {};
    if (call == nullptr || !call->getCallSource(source, kCallSourceUnits)) source[0] = 0;
    // Ends the text inside the buffer even if the call filled all 256 units, so building the
    // string can't read past it.
    source[kCallSourceUnits - 1] = 0;
    if (std::u16string(source) != m_pluginName) {
      Velmora::LogDebug("There are non-OC calls in Call Manager", kFunction, Velmora::kLogExtra);
      return false;
    }
  }
  return true;
}

// Sends one dial character; other characters are logged and skipped.
bool LyncPluginCore::SendMocKey(char c) {
  const int key = MocKey(c);
  if (key < 0) {
    LogLine(Velmora::kLogInfo, "Lync2010Plugin::SendMocKey") << "not a dial key, skipped: " << static_cast<int>(static_cast<unsigned char>(c));
    return false;
  }
  if (m_mocCommand == nullptr) return false;
  // The signal is cleared before the key goes out. Cleared later, it could wipe out a quick
  // acknowledgement; not cleared, an old one would end the wait at once.
  if (m_groups.keyAck) {
    std::lock_guard<std::mutex> guard(m_signalLock);
    m_mocSignal = false;
  }
  m_mocCommand->sendKey(key);
  if (m_groups.keyAck) {
    std::unique_lock<std::mutex> lock(m_signalLock);
    // The predicate covers an acknowledgement that came before the wait began. A timeout is just
    // logged and the key still counts as sent, so ten unacknowledged digits can block the worker
    // for about ten seconds.
    if (!Clock::WaitFor(lock, m_signalChanged, std::chrono::milliseconds(kKeyAckWaitMs), [this] { return m_mocSignal; })) {
      LogLine(Velmora::kLogDebug, "Lync2010Plugin::SendMocKey") << "no acknowledgement of key " << key;
    }
  }
  return true;
}

// ---- the runtime's call commands ----

void LyncPluginCore::RuntimeCallCommand(const CallStateEventArgs& record) {
  VLM_TRACE_SCOPE();
  switch (record.callState) {
    case CallState_AcceptCall: accept(record.callId); break;
    case CallState_TerminateCall: terminate(record); break;
    case CallState_HoldCall: hold(record.callId); break;
    case CallState_ResumeCall: resume(); break;
    case CallState_TransferToHeadset: TransferToHeadset(); break;
    case CallState_MuteOn: MuteOn(); break;
    case CallState_MuteOff: MuteOff(); break;
    case CallState_DtmfKey: internalDTMFKey(record); break;
    case CallState_RejectCall: reject(record); break;
    default: break;
  }
}

void LyncPluginCore::accept(int callId) {
  VLM_TRACE_SCOPE();
  const CallPtr ringing = m_calls.FindCallByState(OCCall_Ringing);
  // Only the first ringing call can be accepted, and only under its own id; a late command for a
  // call that is gone does nothing.
  if (!ringing || ringing->callId != callId) return;
  if (IsDisplayDevice()) {
    if (m_calls.Count() == 2) {
      const CallPtr dialling = m_calls.FindCallByState(OCCall_Dialling);
      if (dialling && dialling->callId != callId) {
        if (m_mocCommand != nullptr) {
          dialling->state = OCCall_Connected;
          m_mocCommand->flash();
        }
        return;
      }
    }
    // The call came in beside another one, so the line is already open: a flash switches to it,
    // where a forced hook would change nothing.
    if (ringing->otherCall && m_mocCommand != nullptr) {
      ringing->state = OCCall_Connected;
      ringing->otherCall.reset();
      m_mocCommand->flash();
      return;
    }
  }
  // Must be Connected before the hook is forced: process_Hook looks for an incoming, connected,
  // unanswered call when the headset confirms, and then tells the runtime.
  ringing->state = OCCall_Connected;
  SendForceHook(true);
}

void LyncPluginCore::terminate(const CallStateEventArgs& record) {
  VLM_TRACE_SCOPE();
  const CallPtr connected = m_calls.FindCallByState(OCCall_Connected);
  // A connected call takes precedence over the id in the record: if the record names 3 while call
  // 2 is connected, call 2 is ended.
  const int callId = connected ? connected->callId : record.callId;
  if (record.deviceEvent == 1) {
    EndCallByHook(callId);
    return;
  }
  if (m_calls.pendingHook && m_ringState) {
    if (m_groups.nativeLync || m_groups.b || m_groups.c || m_groups.e) {
      // Removed before the flash, so that UpdateActive inside SendFlash finds the ringing call and
      // answers it, rather than the call being ended.
      m_calls.RemoveCall(callId);
      SendFlash();
    } else if (m_groups.d) {
      m_calls.SendMute(false);
      m_calls.RemoveCall(callId);
      SendFlash();
    } else {
      EndCallByHook(callId);
    }
    return;
  }
  // Groups b and c without nativeLync go on to ask whether Lync runs; all others end the call with
  // the hook.
  if (m_groups.nativeLync || !(m_groups.b || m_groups.c)) {
    EndCallByHook(callId);
    return;
  }
  IHostCommand* host = HostCommand();
  if (host == nullptr) {
    Velmora::LogError("terminate: getHostCommand failed.", "Lync2010Plugin::terminate", Velmora::kLogExtra);
    return;
  }
  ILyncRunningState* running = nullptr;
  const bool lyncRunning =
      host->getInterfaces()->getLyncRunningState(&running) && running != nullptr && running->isLyncRunning();
  if (lyncRunning && m_hookState && m_ringState && !m_mocFlag128) {
    const CallPtr call = m_calls.FindCallById(callId);
    // With another call ringing, an outgoing call is ended with the hook. An incoming or unknown
    // one is removed and the flash moves on to the ringing call.
    if (call && !call->incoming) {
      EndCallByHook(callId);
    } else {
      m_calls.RemoveCall(callId);
      SendFlash();
    }
    return;
  }
  EndCallByHook(callId);
}

void LyncPluginCore::hold(int callId) {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::hold";
  CallPtr chosen;
  // The id is used just for display devices and when it is not -1. In other cases, and for an
  // unknown id, the first connected call is held.
  const CallPtr named = IsDisplayDevice() && callId != -1 ? m_calls.FindCallById(callId) : nullptr;
  if (named) {
    if (named->state == OCCall_Connected) {
      chosen = named;
    } else {
      // Not connected here: the runtime's only call is given back to it as resumed.
      ICallManagerState* state = nullptr;
      if (m_sessionManager != nullptr && m_sessionManager->getCallManagerState(&state) == 0 && state != nullptr) {
        ICallList* list = nullptr;
        // The count is read before the state is released, since the list was obtained from it.
        const int count = state->getCalls(&list) && list != nullptr ? list->count() : 0;
        state->release();
        LogLine(Velmora::kLogDebug, kFunction) << "Lync2010Plugin::hold(): Number of calls: " << count;
        if (count == 1) m_calls.SendResumeById(callId);
      }
      return;
    }
  } else {
    chosen = m_calls.FindCallByState(OCCall_Connected);
  }
  if (!chosen) return;
  if ((m_hookState || m_speakerState) && m_ringState) {
    // Marked Held before SendFlash, so that UpdateActive passes over this call and answers the
    // ringing one.
    chosen->state = OCCall_Held;
    SendFlash();
  } else if (m_mocCommand != nullptr) {
    chosen->state = OCCall_Held;
    Velmora::LogInfo("OC: Sending Flash for Hold", kFunction, Velmora::kLogExtra);
    m_mocCommand->flash();
  }
}

void LyncPluginCore::resume() {
  VLM_TRACE_SCOPE();
  // Takes the first held call in queue order. The flash below is sent even when there is none.
  if (const CallPtr held = m_calls.FindCallByState(OCCall_Held)) held->state = OCCall_Connected;
  if (m_mocCommand != nullptr) {
    Velmora::LogInfo("OC : Sending Flash for Resume", "Lync2010Plugin::resume", Velmora::kLogExtra);
    m_mocCommand->flash();
  }
}

void LyncPluginCore::TransferToHeadset() {
  // With the hook already up the audio is on the headset and there is nothing to do.
  if (m_hookState) return;
  SendForceHook(true);
  Clock::SleepFor(std::chrono::milliseconds(kHookTogglePauseMs));
}

void LyncPluginCore::internalDTMFKey(const CallStateEventArgs& record) {
  VLM_TRACE_SCOPE();
  if (m_mocCommand == nullptr) return;
  try {
    // One character per command: the first of the first property. SendMocKey skips it if it is no
    // dial key.
    SendMocKey(record.properties[0].value[0]);
  } catch (const std::exception& error) {
    LogLine(Velmora::kLogInfo, "Lync2010Plugin::internalDTMFKey") << "MOC DTMFKey Exception :" << error.what();
  }
}

void LyncPluginCore::reject(const CallStateEventArgs&) {
  VLM_TRACE_SCOPE();
  const CallPtr ringing = m_calls.FindCallByState(OCCall_Ringing);
  if (!ringing) return;
  if (m_mocCommand != nullptr) m_mocCommand->reject();
  // For a display device the rejected call leaves the list through the display data; removing it
  // here as well would do so too early.
  if (IsDisplayDevice()) return;
  m_calls.SendTerminate(*ringing);
  m_calls.RemoveCall(ringing->callId);
}

// ---- dial requests ----

void LyncPluginCore::internalCallRequest(std::unique_ptr<Velmora::Contact> contact) {
  VLM_TRACE_SCOPE();
  static const char* const kFunction = "Lync2010Plugin::internalCallRequest";
  const std::u16string name = contact->getName();
  // A name takes precedence: the phone number is not looked at when there is one.
  if (!name.empty()) {
    DialThroughMessenger(name);
    return;
  }
  const std::u16string phone = contact->getPhone();
  if (phone.empty()) return;
  std::string shown;
  for (const char16_t c : phone) {
    if (c < 128) shown.push_back(static_cast<char>(c));
  }
  LogLine(Velmora::kLogInfo, kFunction) << "VelmoraQVO OC/Lync placing call to Phone : " << Velmora::PeerText(shown);
  if (m_mocCommand == nullptr) return;
  // A character outside ASCII becomes '?', which is no dial key and is skipped. "+49 30" sends 25,
  // 4, 9, 3, 0; the space is skipped too. The hook is raised after the last key, when the number
  // is complete.
  for (const char16_t c : phone) SendMocKey(c < 128 ? static_cast<char>(c) : '?');
  SendForceHook(true);
}

void LyncPluginCore::DialThroughMessenger(const std::u16string& name) {
  static const char* const kFunction = "Lync2010Plugin::internalCallRequest";
  const std::string prefix = "OC plugin failed: Lync2010Plugin::internalCallRequest: ";
  if (!m_messanger) {
    Velmora::LogError("OC plugin failed: Lync2010Plugin::internalCallRequest: m_messanger is null pointer", kFunction,
                      Velmora::kLogExtra);
    return;
  }
  std::u16string serviceId;
  HRESULT hr = Messenger::GetText(m_messanger.Get(), Messenger::DISPID_MyServiceId, serviceId);
  // Not fatal: the lookup goes on with whatever service id there is, and a failed lookup still
  // leaves the call by name.
  if (FAILED(hr)) LogLine(Velmora::kLogError, kFunction) << prefix << "get_MyServiceId(), hr = " << Velmora::HresultText(hr);
  ComPtr<IDispatch> window;
  hr = Messenger::GetObject(m_messanger.Get(), Messenger::DISPID_Window, DISPATCH_PROPERTYGET, {}, window.Put());
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, kFunction) << prefix << "get_Window(), hr = " << Velmora::HresultText(hr);
    return;
  }
  // A call can succeed and still give no window, so the pointer is tested apart from the result.
  // Without a messenger window no call is started.
  if (!window) {
    LogLine(Velmora::kLogError, kFunction) << prefix << "get_Window() returned NULL for pIDispWindow";
    return;
  }
  ComPtr<IDispatch> messengerWindow;
  hr = window->QueryInterface(Messenger::IMessengerWindow::kIid, messengerWindow.PutVoid());
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, kFunction) << prefix << "QueryInterface(), hr = " << Velmora::HresultText(hr);
    return;
  }
  ComPtr<IDispatch> found;
  hr = Messenger::GetObject(m_messanger.Get(), Messenger::DISPID_GetContact, DISPATCH_METHOD,
                            {Variant::Text(name), Variant::Text(serviceId)}, found.Put());
  if (FAILED(hr)) LogLine(Velmora::kLogError, kFunction) << prefix << "GetContact(), hr = " << Velmora::HresultText(hr);
  ComPtr<IDispatch> contact;
  // No contact found, or one without the expected interface: the name itself is handed to
  // StartVoice.
  if (!found || FAILED(found->QueryInterface(Messenger::IMessengerContact::kIid, contact.PutVoid()))) {
    LogLine(Velmora::kLogInfo, kFunction) << "VelmoraQVO OC/Lync placing call to Name : " << Velmora::PeerText(Velmora::Platform::ToUtf8(name));
    hr = InvokeDispatch(m_messanger.Get(), Messenger::DISPID_StartVoice, DISPATCH_METHOD, {Variant::Text(name)}, nullptr);
    if (FAILED(hr)) LogLine(Velmora::kLogError, kFunction) << prefix << "StartVoice(), hr = " << Velmora::HresultText(hr);
    return;
  }
  bool self = false;
  hr = Messenger::GetBool(contact.Get(), Messenger::DISPID_Contact_IsSelf, self);
  // If it can't be told whether the contact is the user, no call is placed; a call to oneself is
  // dropped below.
  if (FAILED(hr)) {
    LogLine(Velmora::kLogError, kFunction) << prefix << "get_IsSelf(), hr = " << Velmora::HresultText(hr);
    return;
  }
  if (self) return;
  LogLine(Velmora::kLogInfo, kFunction) << "VelmoraQVO OC/Lync placing call to Contact : "
                                        << Velmora::PeerText(Velmora::Platform::ToUtf8(name));
  hr = InvokeDispatch(m_messanger.Get(), Messenger::DISPID_StartVoice, DISPATCH_METHOD, {Variant::Dispatch(contact.Get())}, nullptr);
  if (FAILED(hr)) LogLine(Velmora::kLogInfo, kFunction) << "OC plugin failed: StartVoice(), hr = " << Velmora::HresultText(hr);
}

// ---- the session manager's call events ----

bool LyncPluginCore::PendingHookCondition() {
  IUserPreference* preference = nullptr;
  if (m_sessionManager == nullptr || m_sessionManager->getUserPreference(&preference) != 0 || preference == nullptr) return false;
  const int softphone = preference->getDefaultSoftphone();
  // 2100 and 3800 are the ids of two of the plug-ins in this library. With another default
  // softphone, Teams (4400) included, the hook is never pending.
  if (softphone != 2100 && softphone != 2800 && softphone != 3800) return false;
  IHostCommand* host = HostCommand();
  IAdvanceSettingsExt* settings = nullptr;
  if (host == nullptr || !host->getInterfaces()->getAdvanceSettingsExt(&settings) || settings == nullptr) return false;
  bool on = false;
  // The setting counts only if it could be read; any failure on the way here also answers false.
  return settings->getDialTone(&on) == 0 && on;
}

void LyncPluginCore::internalSMCallStateChanged(const CallStateEventArgs& record) {
  VLM_TRACE_SCOPE();
  try {
    switch (record.callState) {
      case kSmFlash: OCFlash(); break;
      case kSmTalk: {
        if (m_groups.d) OCFlash();
        // Set before process_Hook, whose UpdateActive may clear it again when it ends or holds a
        // call. The hook value is then handled as if the headset had reported it: true for a
        // pending hook, or in group d when a call exists, otherwise false.
        m_calls.pendingHook = !m_holdState && PendingHookCondition();
        process_Hook(m_calls.pendingHook || (m_groups.d && m_calls.Count() >= 1));
        break;
      }
      case kSmActiveDevice: {
        if (m_device == nullptr) break;
        const std::u16string path = FieldText(record.devicePath);
        if (path != m_devicePath) {
          IDevice* device = nullptr;
          if (m_sessionManager->getDevice(path.c_str(), &device) != 0 || device == nullptr) break;
          // Another path can still lead to the bound device. The reference from getDevice is then
          // given back and the binding stays.
          if (device == m_device) {
            device->release();
            break;
          }
          DetachFromDevice(m_device, false);
          // An attached device keeps the reference; a refused one must be released here. The old
          // device is detached first, as one device is bound at a time.
          if (!AttachDevice(device)) device->release();
          SendForceHook(true);
        } else if (m_calls.FindCallByState(OCCall_Connected)) {
          SendForceHook(true);
        }
        break;
      }
      case kSmDeviceGone: {
        // The loss of some other device does not concern this binding.
        if (m_device == nullptr || FieldText(record.devicePath) != m_devicePath) break;
        DetachFromDevice(m_device, false);
        IDevice* device = nullptr;
        // As above, the reference is released only when attaching fails. Without an active device
        // the plug-in stays unbound.
        if (m_session != nullptr && m_session->getActiveDevice(&device) == 0 && device != nullptr && !AttachDevice(device)) {
          device->release();
        }
        break;
      }
      default: break;
    }
  } catch (const std::exception& error) {
    LogLine(Velmora::kLogError, "Lync2010Plugin::internalSMCallStateChanged") << "OC: SM Call State changed Exception: " << error.what();
  }
}

}  // namespace Lync
