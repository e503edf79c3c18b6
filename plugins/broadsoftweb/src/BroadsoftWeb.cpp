/*
 * Keeps the runtime and the UC-One client in step over two paths. An attach registers over HTTP,
 * then opens the websocket channel with the session id it got; `registered` turns true once the
 * client accepts on that channel, or when a re-attach finds the channel still accepted. From then
 * on the channel's notifications become call commands through `live`, and the runtime's call
 * events go out as HTTP commands. A lost channel clears `registered` and starts a retry chain that
 * ends with a new acceptance or a detach. Presence changes take their own path, driven by the
 * runtime's events and two busy flags.
 */
#include "BroadsoftWeb.h"

#include <cstring>

#include "foundation/SoftphoneNames.h"
#include "foundation/Strings.h"
#include "framework/CallValues.h"
#include "framework/PluginLog.h"
#include "platform/Text.h"
#include "webcommon/SecretMask.h"

using Velmora::kLogDebug;
using Velmora::LogLine;

namespace {

constexpr const char* kConstructor = "CBroadsoftWeb::CBroadsoftWeb";
constexpr const char* kDestructor = "CBroadsoftWeb::~CBroadsoftWeb";
constexpr const char* kOnSoftphoneAttach = "CBroadsoftWeb::OnSoftphoneAttach";
constexpr const char* kOnSoftphoneDetach = "CBroadsoftWeb::OnSoftphoneDetach";
constexpr const char* kHandleBroadsoftCommand = "CBroadsoftWeb::HandleBroadsoftCommand";
constexpr const char* kOnSessionCallStateChanged = "CBroadsoftWeb::OnSessionCallStateChanged";
constexpr const char* kOnSessionCallRequested = "CBroadsoftWeb::OnSessionCallRequested";
constexpr const char* kOnTrilloCallStateChanged = "CBroadsoftWeb::OnTrilloCallStateChanged";
constexpr const char* kUpdatePresence = "CBroadsoftWeb::UpdatePresence";
constexpr const char* kReconnectChannel = "CBroadsoftWeb::ReconnectChannel";

// An adapter handed in wins as it is; the timings from the settings reach only the one built here.
std::unique_ptr<Velmora::IHTTPAdapter> AdapterFor(const BroadsoftWebSettings& settings,
                                                  std::unique_ptr<Velmora::IHTTPAdapter> given) {
  if (given != nullptr) return given;
  Velmora::HTTPAdapterOptions options;
  options.timings = settings.http;
  return std::make_unique<Velmora::CurlHTTPAdapter>(options);
}

// Folds only A to Z, so any other letter has to match exactly, case included.
bool EqualsIgnoringCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Reads a fixed-size field that may be filled to its last unit without a terminator: the length
// stops at N, so nothing behind the array is read.
template <std::size_t N>
std::u16string WideField(const char16_t (&field)[N]) {
  std::size_t length = 0;
  while (length < N && field[length] != 0) ++length;
  return std::u16string(field, length);
}

// The client's UTF-8 text as wide text, cut to at most `maxBytes` bytes at a character boundary.
std::u16string Widened(const std::string& text, std::size_t maxBytes) {
  return Velmora::Platform::ToUtf16(Velmora::Platform::Utf8Prefix(text, maxBytes));
}

}  // namespace

CBroadsoftWeb::CBroadsoftWeb() : CBroadsoftWeb(BroadsoftWebSettings::Load()) {}

// The channel's event loop already runs when the body starts, but no connection exists before the
// first ConnectToClient, so subscribing last misses nothing.
CBroadsoftWeb::CBroadsoftWeb(const BroadsoftWebSettings& settings, std::unique_ptr<Velmora::IHTTPAdapter> adapter)
    : m_settings(settings),
      httpClient(AdapterFor(settings, std::move(adapter)), settings.BaseUrl(), settings.applicationId),
      webSocketClient(settings.handshakeTimeoutMs) {
  Velmora::FunctionTracer trace(kConstructor);
  executables = {Velmora::kProcessNameCommunicator1};
  pluginName = Velmora::kDisplayNameBroadSoftUcOneHttp;
  pluginId = kPluginId;
  watchActiveDevice = false;
  webSocketClient.subscribers.subscribe(this);
}

CBroadsoftWeb::~CBroadsoftWeb() {
  Velmora::FunctionTracer trace(kDestructor);
  // Must happen here and not be left to the members: `live` and `channelTimer` are declared after
  // `webSocketClient`, so they are destroyed before the channel's thread is joined, and a
  // notification delivered in between would use them.
  webSocketClient.subscribers.cancel_subscription(this);
  channelTimer.Stop();
}

int CBroadsoftWeb::init(ISessionManager* manager, ISessionManagerInt* runtimeHost) {
  const int result = TrilloPlugin<CBroadsoftWeb>::init(manager, runtimeHost);
  // The masking sink goes in whatever the template's init returned, and that result is passed on
  // unchanged.
  Velmora::InstallMaskingLogSink();
  return result;
}

void CBroadsoftWeb::ConnectToClient() {
  // Read before connect(), because the check below has to know whether the open channel belongs to
  // the session that connect() ends up with.
  const std::string before = httpClient.currentSessionId();
  if (httpClient.connect()) {
    // After a detach, the channel of this very session is still open and the client accepted the
    // registration on it: it sends no new notice, so the plug-in takes the registration back up.
    if (!registered && channelAccepted && webSocketClient.isBusy() && !before.empty() &&
        httpClient.currentSessionId() == before) {
      AcceptRegistration();
      return;
    }
    // The id becomes a query value, so it is escaped: a character such as '&' would otherwise cut
    // it short. The call changes nothing while a channel is open or opening, and its outcome
    // arrives later on the channel's thread, as a message or as ConnectionLost.
    webSocketClient.connect(m_settings.ChannelUrl() + "?session_id=" + Velmora::escapeURLComponent(httpClient.currentSessionId()));
  } else {
    httpClient.clearSessionId();
  }
}

bool CBroadsoftWeb::OnSoftphoneAttach(int* retryMs) {
  Velmora::FunctionTracer trace(kOnSoftphoneAttach);
  // Set before connecting, since notifications can arrive on the channel's thread before this
  // method returns and they find the call command only through `live`.
  live.Set(session, callCommand);
  ConnectToClient();
  if (retryMs != nullptr) *retryMs = m_settings.retryMs;
  // A fresh registration is accepted later, over the channel, so this can be false although the
  // HTTP part succeeded; `retryMs` gives the runtime the wait before its next attempt.
  return registered;
}

// Leaves the channel open and `channelAccepted` as it is, which lets the next attach resume the
// same session. With `registered` cleared first, a ConnectionLost that arrives afterwards posts no
// reconnect.
void CBroadsoftWeb::OnSoftphoneDetach() {
  Velmora::FunctionTracer trace(kOnSoftphoneDetach);
  registered = false;
  channelTimer.Stop();
  live.Clear();
}

// One step of the retry chain. ConnectToClient usually returns before the client has accepted, so
// the timer is armed anyway; if the acceptance comes in the meantime, the next step sees
// `registered` and ends the chain. With `retryMs` at 5000, a client that stays away is tried about
// every five seconds.
void CBroadsoftWeb::ReconnectChannel() {
  // Nothing to do once detached, or when the client took the registration back meanwhile.
  if (session == nullptr || callCommand == nullptr || registered) return;
  LogLine(kLogDebug, kReconnectChannel) << "Reconnecting to the Broadsoft notification channel";
  ConnectToClient();
  if (registered) return;
  channelTimer.Stop();
  // The timer's callback only posts, so the HTTP work runs where the other posted work runs and
  // not inside the timer. The Stop before it keeps a single retry pending.
  channelTimer.StartOnce([this] { Post([this] { ReconnectChannel(); }); }, m_settings.retryMs);
}

// Reached in two ways: from the channel's thread when the client reports Registered, and from
// ConnectToClient when a re-attach finds the accepted channel still open.
void CBroadsoftWeb::AcceptRegistration() {
  registered = true;
  httpClient.subscribeEvents();
  httpClient.requestContacts();
  LogLine(kLogDebug, kHandleBroadsoftCommand) << "BroadsoftWeb successfuly registered.";
}

// Runs on the channel's thread. Registration and channel events are dealt with first; call events
// then update `lines` before the matching runtime command is issued, because the choice between
// some commands depends on what the line reported before.
void CBroadsoftWeb::HandleBroadsoftCommand(const BroadsoftNotification& notification) {
  if (notification.kind == Registered) {
    channelAccepted = true;
    AcceptRegistration();
    return;
  }
  if (notification.kind == RegistrationRefused) channelAccepted = false;
  if (notification.kind == ConnectionLost) channelAccepted = false;
  // A loss while not registered posts nothing: the attach retries or the running timer chain
  // already try again, and after a detach there is nothing to restore. The flag has to be cleared
  // before posting, as ReconnectChannel returns at once when it is set.
  if (notification.kind == ConnectionLost && registered) {
    registered = false;
    // Call control would stay dead until the softphone restarts: register and open the channel again.
    Post([this] { ReconnectChannel(); });
    return;
  }

  bool isNew = false;
  const std::int32_t id = lines.Enter(notification.line, &isNew);
  // Stores this notification's kind for the line and hands back the one before it, which the
  // CallOpen case needs to tell a resume from an answer.
  const std::int32_t previous = lines.ExchangeState(id, notification.kind);
  Velmora::CallID call(id);
  auto contact = std::make_unique<Velmora::Contact>();
  // The limits count UTF-8 bytes. A name of 200 letters "ü" takes 400 bytes and is cut to 127
  // letters, 254 bytes, because byte 255 would split the next one.
  contact->setName(Widened(notification.name, 255).c_str());
  contact->setPhone(Widened(notification.number, 127).c_str());

  // Goes through `live` and not through `callCommand`, because a detach on another thread may take
  // the command away while this one is working.
  live.With([&](ISession*, ICallCommand* command) {
    switch (notification.kind) {
      case MuteOn:
        command->MuteCall(true);
        LogLine(kLogDebug, kHandleBroadsoftCommand) << "Mute ON from BroadsoftWeb";
        break;
      case MuteOff:
        command->MuteCall(false);
        LogLine(kLogDebug, kHandleBroadsoftCommand) << "Mute OFF from BroadsoftWeb";
        break;
      case IncomingCall:
        command->IncomingCall(&call, contact.get(), 0, 0);
        LogLine(kLogDebug, kHandleBroadsoftCommand) << "Incoming call from BroadsoftWeb. Line: " << id;
        break;
      case OutgoingCall:
        command->OutgoingCall(&call, contact.get(), 0);
        LogLine(kLogDebug, kHandleBroadsoftCommand) << "Outgoing call from BroadsoftWeb. Line: " << id;
        break;
      case CallRinging:
        // Only when the client reported no "NewCall" for it first.
        if (!isNew) break;
        command->IncomingCall(&call, contact.get(), 0, 0);
        LogLine(kLogDebug, kHandleBroadsoftCommand) << "Incoming call from BroadsoftWeb. Line: " << id;
        break;
      case CallOpen:
        // The previous kind decides. A line that reports IncomingCall, CallOpen, CallHeld,
        // CallOpen yields IncomingCall, AnsweredCall, HoldCall and ResumeCall.
        if (previous == CallHeld) {
          command->ResumeCall(&call);
          LogLine(kLogDebug, kHandleBroadsoftCommand) << "Resume call from BroadsoftWeb. Line: " << id;
        } else {
          command->AnsweredCall(&call);
          LogLine(kLogDebug, kHandleBroadsoftCommand) << "Answer call from BroadsoftWeb. Line: " << id;
        }
        break;
      case CallClosed: {
        command->TerminateCall(&call);
        LogLine(kLogDebug, kHandleBroadsoftCommand) << "Terminate call from BroadsoftWeb. Line: " << id;
        // Forgetting the line makes its next call new again; otherwise a later CallRinging without
        // a "NewCall" would find `isNew` false and raise no incoming call.
        lines.Erase(id);
        break;
      }
      case CallHeld:
        command->HoldCall(&call);
        LogLine(kLogDebug, kHandleBroadsoftCommand) << "Hold call from BroadsoftWeb. Line: " << id;
        break;
      default: break;
    }
  });
}

// Sends the headset's action to the client and leaves the runtime's call state alone: the client
// reports the new state on its channel, and HandleBroadsoftCommand passes it on. An accepted call,
// for example, goes out as callAnswer and comes back as CallOpen. The commands carry no line; the
// call id serves only to name the line in the log.
void CBroadsoftWeb::OnSessionCallStateChanged(const CallStateEventArgs& args) {
  if (!registered) return;
  const std::string line = Velmora::PeerText(lines.TextOf(args.callId));
  switch (args.callState) {
    case CallState_AcceptCall:
      httpClient.callAnswer();
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Accept call sent to Broadsoft. Line: " << line;
      break;
    case CallState_TerminateCall:
      httpClient.callHangup();
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Terminate call sent to Broadsoft. Line: " << line;
      break;
    case CallState_HoldCall:
      httpClient.callHold(true);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Hold call sent to Broadsoft. Line: " << line;
      break;
    case CallState_ResumeCall:
      httpClient.callHold(false);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Resume call sent to Broadsoft. Line: " << line;
      break;
    case CallState_MuteOn:
      httpClient.callMute(true);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Mute ON sent to Broadsoft. Line: " << line;
      break;
    case CallState_MuteOff:
      httpClient.callMute(false);
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Mute OFF call sent to Broadsoft. Line: " << line;
      break;
    case CallState_DtmfKey: {
      const char* value = args.properties[0].value;
      // The length is bounded by the field's size, because the value may fill it without a
      // terminator.
      httpClient.callSendDTMF(std::string(value, strnlen(value, sizeof args.properties[0].value)));
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "DTMF key sent to Broadsoft. Line: " << line;
      break;
    }
    case CallState_RejectCall:
      httpClient.callHangup();
      LogLine(kLogDebug, kOnSessionCallStateChanged) << "Reject call sent to Broadsoft. Line: " << line;
      break;
    default: break;
  }
}

void CBroadsoftWeb::OnSessionCallRequested(const CallRequestEventArgs& args) {
  const std::string number = Velmora::Platform::ToUtf8(WideField(args.phone));
  httpClient.startCommunication(number);
  LogLine(kLogDebug, kOnSessionCallRequested) << "Make call sent to Broadsoft. Phone: " << Velmora::PeerText(number);
}

// An idle hook acts as a request for a dial tone: the client's window comes up, provided this is
// the default softphone. That state ends here, and the others go on to the presence logic.
void CBroadsoftWeb::OnTrilloCallStateChanged(const CallStateEventArgs& args) {
  if (args.callState == CallState_HookIdle) {
    if (IsDefaultSoftphone()) {
      httpClient.showClientWindow();
      LogLine(kLogDebug, kOnTrilloCallStateChanged) << "Dial tone sent to Broadsoft...";
    }
    return;
  }
  UpdatePresence(args);
}

void CBroadsoftWeb::SetPresence(BroadsoftPresence presence) { httpClient.setPresence(presence); }

// The two flags record why presence was set to Busy, so Online returns only when the last reason
// ends. Another softphone's call sets Busy, then a mobile call sets it again; when the mobile call
// ends, `busyOnOtherCall` still holds and presence stays, and the following CallIdle sets Online.
void CBroadsoftWeb::UpdatePresence(const CallStateEventArgs& args) {
  IUserPreference* preference = nullptr;
  ISessionManager* manager = sessionManager;
  if (manager == nullptr || manager->getUserPreference(&preference) != 0 || preference == nullptr) return;
  if (!preference->getAutoPresence()) return;
  switch (args.callState) {
    case CallState_CallInProgress: {
      // A call of this softphone, under either of its names, is not another softphone's call.
      const std::u16string source = WideField(args.callSource);
      if (!EqualsIgnoringCase(source, Velmora::kDisplayNameBroadSoftUcOne) && !EqualsIgnoringCase(source, pluginName)) {
        SetPresence(Busy);
        busyOnOtherCall = true;
      }
      break;
    }
    case CallState_MobileCallInProgress:
      SetPresence(Busy);
      busyOnMobile = true;
      break;
    case CallState_MobileCallEnded:
      if (busyOnMobile && !busyOnOtherCall) SetPresence(Online);
      busyOnMobile = false;
      break;
    case CallState_Don:
    case CallState_Doff: {
      const char16_t* text = args.callState == CallState_Don ? preference->getDonAction() : preference->getDoffAction();
      // A missing action becomes empty text, which matches none of the names below, so presence
      // stays as it is; an unknown name has the same effect.
      const std::u16string action = text != nullptr ? text : u"";
      LogLine(kLogDebug, kUpdatePresence) << "Don/Doff action: " << Velmora::ToAsciiString(action);
      if (EqualsIgnoringCase(action, u"available")) {
        SetPresence(Online);
      } else if (EqualsIgnoringCase(action, u"beRightBack")) {
        SetPresence(Away);
      } else if (EqualsIgnoringCase(action, u"offline")) {
        SetPresence(Offline);
      } else if (EqualsIgnoringCase(action, u"busy") || EqualsIgnoringCase(action, u"doNotDisturb")) {
        SetPresence(Busy);
      }
      break;
    }
    case CallState_CallIdle:
      // Without the flag, a softphone going idle changes nothing, so the end of a UC-One call does
      // not override the presence its user has.
      if (busyOnOtherCall && !busyOnMobile) SetPresence(Online);
      busyOnOtherCall = false;
      break;
    default: break;
  }
}
