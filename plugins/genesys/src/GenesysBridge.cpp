/*
 * Carries call control between the session and the Genesys add-in over a pipe of JSON messages.
 * Bytes read from the pipe are framed and decoded by the stub, which fires each valid message at
 * the bridge, and the bridge turns it into a call on the session's command interface. In the other
 * direction the session's events become messages that the stub encodes and sends. The two sides
 * name calls differently, so callIds links the add-in's text ids to the session's numbers.
 * Attaching starts the pipe, but it succeeds only after the add-in's Registered message has set
 * the flag that the attach attempts report.
 */
#include "GenesysBridge.h"

#include <array>

#include "foundation/JsonDeSerializer.h"
#include "foundation/SoftphoneNames.h"
#include "framework/CallValues.h"
#include "framework/PluginLog.h"
#include "framework/RecordText.h"
#include "genesys/GenesysPipe.h"
#include "pipeclient/PipeMessages.h"
#include "platform/Text.h"

using Velmora::kLogDebug;
using Velmora::kLogWarning;
using Velmora::LogLine;

namespace {

constexpr const char* kOnSessionCallStateChanged = "CGenesysBridge::OnSessionCallStateChanged";
constexpr const char* kOnSessionCallRequested = "CGenesysBridge::OnSessionCallRequested";
constexpr const char* kHandleGenesysCommand = "CGenesysBridge::HandleGenesysCommand";
constexpr const char* kCreateAndConnectPipe = "CGenesysStub::CreateAndConnectPipe";
constexpr const char* kClosePipe = "CGenesysStub::ClosePipe";
constexpr const char* kDecodeAndFire = "CGenesysStub::DecodeAndFire";

constexpr const char* kRetryVariable = "VLM_GENESYS_RETRY_MS";
// Texts from the add-in in log lines are cut to this many bytes.
constexpr std::size_t kLoggedTextBytes = 64;

// One row serves both directions: WrittenName looks it up by state, ReadState by name.
struct StateName {
  std::int32_t state;
  const char* name;
};

// The names both sides use; "MakeCall" is only written, "Registered" only read.
constexpr std::array<StateName, 10> kStateNames{{
    {GenesysState_MuteOn, "MuteOn"},
    {GenesysState_Alerting, "Alerting"},
    {GenesysState_MuteOff, "MuteOff"},
    {GenesysState_HoldCall, "HoldCall"},
    {GenesysState_ResumeCall, "ResumeCall"},
    {GenesysState_AnswerCall, "AnswerCall"},
    {GenesysState_TerminateCall, "TerminateCall"},
    {GenesysState_OutgoingCall, "OutgoingCall"},
    {GenesysState_MakeCall, "MakeCall"},
    {GenesysState_Registered, "Registered"},
}};

// A state without a row, and Registered, which is only ever read, go out as the fallback text, a
// name that ReadState refuses.
const char* WrittenName(std::int32_t state) {
  for (const auto& entry : kStateNames) {
    if (entry.state == state && state != GenesysState_Registered) return entry.name;
  }
  return "Uknown";
}

// The match is exact, including case. On false, state keeps the value it had.
bool ReadState(const std::string& name, std::int32_t& state) {
  for (const auto& entry : kStateNames) {
    if (name == entry.name && entry.state != GenesysState_MakeCall) {
      state = entry.state;
      return true;
    }
  }
  return false;
}

std::string Logged(const std::string& text) { return std::string(Velmora::Platform::Utf8Prefix(text, kLoggedTextBytes)); }

// A member that may be missing (empty text) but must be a text when present.
bool ReadText(const Json::Value& object, const char* name, std::string& out, std::string& problem) {
  // Cleared first, so a missing member yields an empty text and not what the caller's string held
  // before.
  out.clear();
  if (!object.isMember(name)) return true;
  const Json::Value& member = object[name];
  // A number is not converted: a message with "id": 17 instead of "id": "17" is refused as a
  // whole.
  if (!member.isString()) {
    problem = std::string("the member \"") + name + "\" is not a text";
    return false;
  }
  out = member.asString();
  return true;
}

}  // namespace

// ---- wire form ----

std::string EncodeGenesysMessage(const GenesysPipeMessage& message) {
  // All four members are written even when empty: a hold command carries its id and state, with ""
  // for name and number. The line feed ends the message for the reader.
  Json::Value object(Json::objectValue);
  object["id"] = message.id;
  object["name"] = message.name;
  object["number"] = message.number;
  object["state"] = WrittenName(message.state);
  return Velmora::CompactJson(object) + "\n";
}

// The result is usable only when true is returned. On false, out may be partly filled: with a good
// state and id but a number in "name", state and id are already set. Missing id, name or number
// are accepted as empty texts; only the state is required.
bool DecodeGenesysMessage(const Json::Value& value, GenesysPipeMessage& out, std::string& problem) {
  if (!value.isObject()) {
    problem = "not a JSON object";
    return false;
  }
  // Tested separately because ReadText accepts a missing member, which would then be reported as
  // an unknown empty state.
  if (!value.isMember("state")) {
    problem = "no state";
    return false;
  }
  std::string state;
  if (!ReadText(value, "state", state, problem)) return false;
  if (!ReadState(state, out.state)) {
    problem = "the unknown state \"" + Logged(state) + "\"";
    return false;
  }
  return ReadText(value, "id", out.id, problem) && ReadText(value, "name", out.name, problem) &&
         ReadText(value, "number", out.number, problem);
}

// Only the attach retry can be changed this way; the pipe's own timings keep their defaults.
GenesysTimings GenesysTimings::FromEnvironment() {
  GenesysTimings timings;
  timings.attachRetryMs = Velmora::ShorterWaitFromEnvironment(kRetryVariable, timings.attachRetryMs);
  return timings;
}

// ---- CGenesysStub ----

CGenesysStub::CGenesysStub(Velmora::PipeTimings timings)
    : m_pipe(
          kGenesysPipeName, [this](const std::uint8_t* bytes, int size) { return DecodeAndFire(bytes, size); },
          // Also called when a wait for a client is stopped; only a connection counts.
          [this] {
            if (m_pipe.IsConnected()) m_clientSeen = true;
          },
          timings) {
  // An add-in that leaves while the pipe runs (reloaded, reconnecting) is listened for again; a
  // message it left unfinished never ends (the dispatcher thread, as every decoding).
  m_pipe.OnClientLeft([this] {
    // Reset before listening again, or the first bytes of the next client would be joined to the
    // rest of the old one's message.
    m_framer.Reset();
    m_pipe.RestartConnect();
  });
}

void CGenesysStub::CreateAndConnectPipe() {
  m_pipe.Stop();
  m_framer.Reset();  // a message the last connection left unfinished never ends
  // Cleared before Start: a client may connect at once, and clearing afterwards could wipe out the
  // mark its connection has just set.
  m_clientSeen = false;
  m_started = true;
  m_pipe.Start();
  LogLine(kLogDebug, kCreateAndConnectPipe) << "Genesys pipe started (trillo side).";
}

// With m_started false, NeedsStart answers true whatever m_clientSeen still holds, so the next
// attach attempt starts the pipe again.
void CGenesysStub::ClosePipe() {
  m_pipe.Stop();
  m_started = false;
  LogLine(kLogDebug, kClosePipe) << "Genesys pipe stopped (trillo side).";
}

// A started pipe that has seen no client is still waiting and answers false, as does one with a
// client connected. True means never started, closed, or a client was seen and is gone.
bool CGenesysStub::NeedsStart() const { return !m_started || (m_clientSeen && !m_pipe.IsConnected()); }

void CGenesysStub::Send(const GenesysPipeMessage& message) {
  const std::string text = EncodeGenesysMessage(message);
  m_pipe.Send(text.data(), static_cast<int>(text.size()));
}

// Takes one read from the pipe, which may hold a whole message or a piece of one. The result is 1
// only for null or empty input; a message that is dropped later still gives 0.
int CGenesysStub::DecodeAndFire(const std::uint8_t* bytes, int size) {
  Velmora::FunctionTracer trace(kDecodeAndFire);
  if (bytes == nullptr || size <= 0) return 1;
  std::string_view whole(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
  if (whole.back() == '\n') whole.remove_suffix(1);
  Json::Value value;
  // A read that is a complete object is handled at once, even without its line feed. The object
  // test matters because a piece can be valid JSON by itself: a read of just 7 from the middle of
  // a phone number parses, but belongs to the message being collected.
  if (Velmora::ParseJson(whole, value) && value.isObject()) {
    if (!m_framer.Pending().empty()) {
      LogLine(kLogWarning, kDecodeAndFire) << "Unfinished message from Genesys dropped, bytes: " << m_framer.Pending().size();
    }
    m_framer.Reset();
    Fire(value);
    return 0;
  }
  // Pieces are collected here. {"state":"Mu followed by teOn"} and a line feed fails the parse
  // above both times, and is decoded as one MuteOn message once the line feed arrives.
  m_framer.Feed(
      bytes, static_cast<std::size_t>(size), [this](std::string_view text) { DecodeText(text); },
      [](std::size_t dropped) {
        LogLine(kLogWarning, kDecodeAndFire) << "Message from Genesys without its end dropped after " << dropped << " bytes";
      });
  return 0;
}

// Empty lines are skipped silently. For text that does not parse, only the length is logged, so
// names and phone numbers in it stay out of the log.
void CGenesysStub::DecodeText(std::string_view text) {
  if (text.empty()) return;
  Json::Value value;
  std::string error;
  if (!Velmora::ParseJson(text, value, &error)) {
    LogLine(kLogWarning, kDecodeAndFire) << "Message from Genesys that is not JSON dropped, bytes: " << text.size();
    return;
  }
  Fire(value);
}

// JSON that is not an object can still arrive here through DecodeText; DecodeGenesysMessage
// refuses it.
void CGenesysStub::Fire(const Json::Value& value) {
  GenesysPipeMessage message;
  std::string problem;
  if (!DecodeGenesysMessage(value, message, problem)) {
    LogLine(kLogWarning, kDecodeAndFire) << "Message from Genesys dropped: " << problem;
    return;
  }
  fire(&CGenesysBridge::HandleGenesysCommand, message);
}

// ---- CGenesysBridge ----

CGenesysBridge::CGenesysBridge(GenesysTimings pluginTimings)
    : stub(std::make_unique<CGenesysStub>(pluginTimings.pipe)), timings(pluginTimings) {
  executables = {Velmora::kProcessNameInteractionWorkspace};
  pluginName = Velmora::kDisplayNameGenesys;
  pluginId = kPluginId;
  watchActiveDevice = false;
  // From here on decoded messages reach HandleGenesysCommand, but none arrive until
  // OnSoftphoneAttach starts the pipe.
  stub->subscribe(this);
}

CGenesysBridge::~CGenesysBridge() {
  // The pipe is closed first so that it stops delivering, then the subscription is withdrawn. The
  // stub is destroyed last because both calls go through it.
  stub->ClosePipe();
  stub->cancel_subscription(this);
  stub.reset();
}

// The flag is set by HandleGenesysCommand, not here, so the attempt that starts the pipe normally
// returns false and a later one, after the Registered message, returns true.
bool CGenesysBridge::OnSoftphoneAttach(int* retryMs) {
  // Until the add-in registers the attempts repeat. A pipe that waits for its add-in, or has one
  // (about to register, or just registered), is kept: restarting it would drop that add-in. It is
  // started the first time, and again after its add-in has left.
  if (!registered && stub->NeedsStart()) stub->CreateAndConnectPipe();
  if (retryMs != nullptr) *retryMs = timings.attachRetryMs;
  return registered;
}

// The pipe is closed before the flag is cleared, since a Registered message handled afterwards
// would set it again. The entries in callIds are kept.
void CGenesysBridge::OnSoftphoneDetach() {
  stub->ClosePipe();
  registered = false;
}

void CGenesysBridge::OnSessionCallStateChanged(const CallStateEventArgs& args) {
  Velmora::FunctionTracer trace(kOnSessionCallStateChanged);
  if (!registered) return;
  GenesysPipeMessage message;
  const char* text = nullptr;
  // Each case sets the state to send and its log text together. Other call states return before
  // anything is sent, so text is not null below.
  switch (args.callState) {
    case CallState_AcceptCall: message.state = GenesysState_AnswerCall, text = "Accept call sent to Genesys. Line: "; break;
    case CallState_TerminateCall: message.state = GenesysState_TerminateCall, text = "Terminate call sent to Genesys. Line: "; break;
    case CallState_HoldCall: message.state = GenesysState_HoldCall, text = "Hold call sent to Genesys. Line: "; break;
    case CallState_ResumeCall: message.state = GenesysState_ResumeCall, text = "Resume call sent to Genesys. Line: "; break;
    case CallState_MuteOn: message.state = GenesysState_MuteOn, text = "Mute ON sent to Genesys. Line: "; break;
    case CallState_MuteOff: message.state = GenesysState_MuteOff, text = "Mute OFF call sent to Genesys. Line: "; break;
    default: return;
  }
  // The add-in knows the call by its own text, so the session's number is translated back.
  message.id = GetGenesysId(args.callId);
  stub->Send(message);
  LogLine(kLogDebug, kOnSessionCallStateChanged) << text << args.callId;
}

void CGenesysBridge::OnSessionCallRequested(const CallRequestEventArgs& args) {
  Velmora::FunctionTracer trace(kOnSessionCallRequested);
  GenesysPipeMessage message;
  message.state = GenesysState_MakeCall;
  // The request's number is written in decimal, 12 as "12", and is not entered in callIds.
  message.id = std::to_string(args.id);
  message.name = Velmora::Platform::ToUtf8(Velmora::FieldText(args.name));
  message.number = Velmora::Platform::ToUtf8(Velmora::FieldText(args.phone));
  stub->Send(message);
  LogLine(kLogDebug, kOnSessionCallRequested) << "Make call sent to Genesys. Phone: " << Velmora::PeerText(message.number);
}

void CGenesysBridge::HandleGenesysCommand(const GenesysPipeMessage& message) {
  // Handled before the session is looked for, so the add-in can register while callCommand is
  // still null.
  if (message.state == GenesysState_Registered) {
    registered = true;
    LogLine(kLogDebug, kHandleGenesysCommand) << "Genesys successfuly registered.";
    return;
  }
  ICallCommand* command = callCommand;
  if (command == nullptr) {
    LogLine(kLogWarning, kHandleGenesysCommand) << "Message from Genesys without a session dropped";
    return;
  }
  const std::int32_t id = GetCallId(message.id);
  Velmora::CallID call(id);
  // The add-in's texts are UTF-8.
  IContact* contact = new Velmora::Contact();
  contact->setFriendlyName(Velmora::Platform::ToUtf16(message.name).c_str());
  contact->setPhone(Velmora::Platform::ToUtf16(message.number).c_str());
  // The contact is made for every state, but only Alerting and OutgoingCall pass it on. Cases must
  // leave with break, not return, to reach the delete below.
  switch (message.state) {
    case GenesysState_MuteOn:
      command->MuteCall(true);
      LogLine(kLogDebug, kHandleGenesysCommand) << "Mute ON from Genesys";
      break;
    case GenesysState_Alerting:
      command->IncomingCall(&call, contact, 0, 0);
      LogLine(kLogDebug, kHandleGenesysCommand) << "Incoming call from Genesys. Line: " << id;
      break;
    case GenesysState_MuteOff:
      command->MuteCall(false);
      LogLine(kLogDebug, kHandleGenesysCommand) << "Mute OFF from Genesys";
      break;
    case GenesysState_HoldCall:
      command->HoldCall(&call);
      LogLine(kLogDebug, kHandleGenesysCommand) << "Hold call from Genesys. Line: " << id;
      break;
    case GenesysState_ResumeCall:
      command->ResumeCall(&call);
      LogLine(kLogDebug, kHandleGenesysCommand) << "Resume call from Genesys. Line: " << id;
      break;
    case GenesysState_AnswerCall:
      command->AnsweredCall(&call);
      LogLine(kLogDebug, kHandleGenesysCommand) << "Answer call from Genesys. Line: " << id;
      break;
    case GenesysState_TerminateCall: {
      command->TerminateCall(&call);
      // Erased only after the command, so the id can still be translated while TerminateCall runs.
      callIds.Erase(id);
      LogLine(kLogDebug, kHandleGenesysCommand) << "Terminate call from Genesys. Line: " << id;
      break;
    }
    case GenesysState_OutgoingCall:
      command->OutgoingCall(&call, contact, 0);
      LogLine(kLogDebug, kHandleGenesysCommand) << "Outgoing call from Genesys. Line: " << id;
      break;
    // Decoded messages do not get here: ReadState refuses MakeCall, and Registered returned above.
    default: break;
  }
  delete contact;
}

// Used for incoming messages; GetGenesysId reads the same table the other way for commands going
// out.
std::int32_t CGenesysBridge::GetCallId(const std::string& genesysId) { return callIds.Enter(genesysId); }

std::string CGenesysBridge::GetGenesysId(std::int32_t callId) { return callIds.TextOf(callId); }
