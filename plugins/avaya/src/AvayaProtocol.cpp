/*
 * Turns the plug-in's call-control requests into the JSON texts the Avaya client takes, and the
 * client's messages back into commands. A request function builds a body and wraps it under its
 * type text for the pipe client to send. The other way, one framed message is parsed, its call
 * state is mapped to a command and the flag table is updated on the way. That table is the shared
 * state: the plug-in's hold and resume requests write it as well as the decoder, which reads it to
 * tell a resumed call from an answered one.
 */
#include "AvayaProtocol.h"

#include <json/json.h>

#include <chrono>
#include <cwctype>
#include <exception>
#include <memory>
#include <ratio>

#include "avaya/AvayaSdkProtocol.h"
#include "framework/PluginLog.h"
#include "pipeclient/PipeMessages.h"
#include "platform/Sessions.h"
#include "platform/Text.h"

using Velmora::kLogDebug;
using Velmora::kLogError;
using Velmora::kLogWarning;
using Velmora::LogLine;

namespace Velmora::SystemInfo {

bool getCurrentUserId(std::u16string& out) {
  out.clear();
  const std::u16string name = Platform::CurrentUserName();
  if (name.empty()) {
    LogLine(kLogError, "Velmora::SystemInfo::getCurrentUserId") << "Could not retrieve user id from the system";
    return false;
  }
  // Works on single code units: the halves of a surrogate pair pass through unchanged, since
  // towlower knows no case for half a character. The mapping follows the C locale in force.
  for (const char16_t unit : name) {
    const bool surrogate = unit >= 0xD800 && unit <= 0xDFFF;
    out.push_back(surrogate ? unit : static_cast<char16_t>(std::towlower(static_cast<wint_t>(unit))));
  }
  return true;
}

}  // namespace Velmora::SystemInfo

// ---- AvayaCallFlagTable ----

void AvayaCallFlagTable::AddCall(const std::string& callId) {
  // The map is ordered by callId, so the entry pushed out is the one with the smallest callId, not
  // the oldest. With 256 entries a known callId evicts nothing, while a new one replaces an entry
  // and the size stays 256. The evicted call then reads as neither held nor muted.
  std::lock_guard<std::mutex> lock(m_lock);
  // The client names the calls: a client that never ends them must not grow the table without
  // bound, so past the limit a new call pushes out another one.
  if (m_flags.size() >= kMaxCalls && m_flags.count(callId) == 0) m_flags.erase(m_flags.begin());
  m_flags.emplace(callId, AvayaCallFlags{});
}

std::size_t AvayaCallFlagTable::Size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_flags.size();
}

AvayaCallFlags AvayaCallFlagTable::GetCallFlags(const std::string& callId) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_flags.find(callId);
  return found != m_flags.end() ? found->second : AvayaCallFlags{};
}

// Dropping the flag of an unknown call keeps an event that arrives after RemoveCall from bringing
// the entry back.
void AvayaCallFlagTable::SetHeld(const std::string& callId, bool held) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_flags.find(callId);
  if (found != m_flags.end()) found->second.held = held;
}

void AvayaCallFlagTable::SetMuted(const std::string& callId, bool muted) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto found = m_flags.find(callId);
  if (found != m_flags.end()) found->second.muted = muted;
}

void AvayaCallFlagTable::RemoveCall(const std::string& callId) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_flags.erase(callId);
}

bool AvayaCallFlagTable::HasCall(const std::string& callId) {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_flags.count(callId) != 0;
}

// ---- requests ----

namespace {

constexpr const char* kApplicationId = "Velmora";

// Accepting a call, for example, gives
// {"vsdk.call.AcceptRequest.v1":{"callId":...,"transactionId":...}} and a line feed.
std::string Request(std::string_view messageName, const Json::Value& body) {
  Json::Value message(Json::objectValue);
  message[AvayaSdk::TypeText(messageName)] = body;
  return Velmora::CompactJson(message) + "\n";
}

Json::Value CallBody(const std::string& callId, const std::string& transactionId) {
  Json::Value body(Json::objectValue);
  body["callId"] = callId;
  body["transactionId"] = transactionId;
  return body;
}

Json::Value RegistrationBody(const std::string& transactionId) {
  Json::Value body(Json::objectValue);
  body["applicationId"] = kApplicationId;
  body["transactionId"] = transactionId;
  return body;
}

// UTF-16 without the surrogates that have no partner.
std::u16string WholeCharacters(const std::u16string& text) {
  std::u16string whole;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char16_t unit = text[at];
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    // The units D83D DE00 form a pair: both are kept and ++at steps over the second. In D83D 0031
    // the first unit has no partner and is dropped, and the next round keeps the digit.
    if (high && at + 1 < text.size() && text[at + 1] >= 0xDC00 && text[at + 1] <= 0xDFFF) {
      whole.push_back(unit);
      whole.push_back(text[++at]);
    } else if (!high && !low) {
      whole.push_back(unit);
    }
  }
  return whole;
}

}  // namespace

std::string NewTransactionId() {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
  // One second is 10,000,000 ticks, so a time 1.5 s after the epoch gives "15000000".
  return std::to_string(std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string RegisterRequestText(const std::string& transactionId) {
  return Request(AvayaSdk::kRegisterRequest, RegistrationBody(transactionId));
}

std::string UnregisterRequestText(const std::string& transactionId) {
  return Request(AvayaSdk::kUnregisterRequest, RegistrationBody(transactionId));
}

std::string AcceptRequestText(const std::string& callId, const std::string& transactionId) {
  return Request(AvayaSdk::kAcceptRequest, CallBody(callId, transactionId));
}

std::string TerminateRequestText(const std::string& callId, const std::string& transactionId) {
  return Request(AvayaSdk::kTerminateRequest, CallBody(callId, transactionId));
}

// Serves resuming too, which is the same request with held as "false".
std::string HoldRequestText(const std::string& callId, bool held, const std::string& transactionId) {
  Json::Value body = CallBody(callId, transactionId);
  body["held"] = held ? "true" : "false";  // texts, as the Avaya client takes them
  return Request(AvayaSdk::kHoldRequest, body);
}

std::string MuteRequestText(const std::string& callId, bool muted, const std::string& transactionId) {
  Json::Value body = CallBody(callId, transactionId);
  body["muted"] = muted ? "true" : "false";
  return Request(AvayaSdk::kMuteRequest, body);
}

std::string DtmfRequestText(const std::string& callId, const std::string& digits, const std::string& transactionId) {
  Json::Value body = CallBody(callId, transactionId);
  body["dtmfstring"] = digits;
  return Request(AvayaSdk::kDtmfRequest, body);
}

std::string CreateRequestText(const std::u16string& number, const std::string& transactionId) {
  Json::Value body(Json::objectValue);
  body["conferenceId"] = 0;
  body["conferencePasscode"] = "";
  body["lineAppearanceId"] = 0;
  body["lineAppearanceOwner"] = "";
  // A lone surrogate has no UTF-8 form, so it must go before the conversion.
  body["remotePartyNumber"] = Velmora::Platform::ToUtf8(WholeCharacters(number));
  body["subject"] = "";
  body["transactionId"] = transactionId;
  body["video"] = false;
  return Request(AvayaSdk::kCreateRequest, body);
}

// ---- reading ----

namespace {

// One JSON value; comments are allowed and what follows the value is not looked at.
bool ParseMessage(std::string_view text, Json::Value& out) {
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    builder["failIfExtra"] = false;
    // Bounds the parser's recursion: JsonCpp throws on deeper nesting, and the catch below turns
    // that into an ordinary parse failure instead of letting it escape on the pipe's thread.
    builder["stackLimit"] = 64;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// A member of the call object as text: a text as it is, true and false as "true" and "false",
// null or a missing member as the empty text. False for a number, an array or an object.
bool MemberText(const Json::Value& object, const char* name, std::string& out) {
  out.clear();
  // The const operator[] returns a null value for a missing member and inserts nothing, but it
  // requires an object or null; the caller has checked that.
  const Json::Value& member = object[name];
  switch (member.type()) {
    case Json::nullValue: return true;
    case Json::stringValue: out = member.asString(); return true;
    case Json::booleanValue: out = member.asBool() ? "true" : "false"; return true;
    default: return false;
  }
}

}  // namespace

std::vector<AvayaCommand> DecodeAvayaMessage(std::string_view text, AvayaCallFlagTable& calls, const char* function) {
  if (text.empty()) return {};
  Json::Value parsed;
  // The object check must come before the lookups below, because isMember and operator[] throw on
  // an array or a plain value.
  if (!ParseMessage(text, parsed) || !parsed.isObject()) {
    LogLine(kLogWarning, function) << "Message from Avaya Equinox that is not a JSON object dropped, bytes: " << text.size();
    return {};
  }
  const Json::Value& message = parsed;
  // An error is only logged; it makes no command and leaves the flags as they are.
  if (message.isMember(AvayaSdk::TypeText(AvayaSdk::kError))) {
    LogLine(kLogError, function) << "Error message recevied from Avaya Equinox: " << Velmora::PeerText(text);
    return {};
  }
  if (message.isMember(AvayaSdk::TypeText(AvayaSdk::kRegisterResponse))) {
    AvayaCommand registered;
    registered.command = AvayaCommand_Registered;
    return {registered};
  }
  const Json::Value& event = message[AvayaSdk::TypeText(AvayaSdk::kUpdatedEvent)];
  // An event that is not an object cannot be indexed, so the shared null value takes its place and
  // fails the next check. Neither branch copies: call refers into parsed or to that static value.
  const Json::Value& call = event.isObject() ? event[AvayaSdk::TypeText(AvayaSdk::kCall)] : Json::Value::nullSingleton();
  if (!call.isObject()) {
    LogLine(kLogDebug, function) << "Message from Avaya Equinox not handled";
    return {};
  }

  std::string callId;
  std::string callState;
  std::string muted;
  std::string remote;
  // A missing "muted" or "remote" reads as empty text and so counts as false, while a number such
  // as "muted": 1 drops the whole event before any flag changes.
  if (!MemberText(call, "callId", callId) || !MemberText(call, "callState", callState) ||
      !MemberText(call, "muted", muted) || !MemberText(call, "remote", remote)) {
    LogLine(kLogWarning, function) << "Call event from Avaya Equinox with a member of the wrong kind dropped";
    return {};
  }
  AvayaCommand record;
  record.callId = callId;
  record.remote = remote == "true";
  const bool isMuted = muted == "true";
  const bool established = callState == "established";

  // Only "alerting" is an incoming call. A call that goes through "initiating" and then "remote
  // alerting" makes two Outgoing commands; the second AddCall keeps the existing flags.
  if (callState == "alerting" || callState == "remote alerting" || callState == "initiating") {
    const bool outgoing = callState != "alerting";
    LogLine(kLogDebug, function) << (outgoing ? "Remote alerting received from Avaya Equinox. Line: "
                                              : "Alerting received from Avaya Equinox. Line: ")
                                 << callId;
    // Read before AddCall, so that a dropped event leaves no entry behind.
    if (!MemberText(call, "remotePartyName", record.remotePartyName) ||
        !MemberText(call, "remotePartyNumber", record.remotePartyNumber)) {
      LogLine(kLogWarning, function) << "Call event from Avaya Equinox with a member of the wrong kind dropped";
      return {};
    }
    record.command = outgoing ? AvayaCommand_Outgoing : AvayaCommand_Incoming;
    calls.AddCall(callId);
  } else if (callState == "ended") {
    LogLine(kLogDebug, function) << "Ended received from Avaya Equinox. Line: " << callId;
    record.command = AvayaCommand_Ended;
    calls.RemoveCall(callId);
  } else if (callState == "held") {
    LogLine(kLogDebug, function) << "Held received from Avaya Equinox. Line: " << callId;
    record.command = AvayaCommand_Held;
    // This flag is what makes a later "established" count as a resume.
    calls.SetHeld(callId, true);
  } else if (established) {
    LogLine(kLogDebug, function) << "Established received from Avaya Equinox. Line: " << callId;
    if (record.remote) {
      LogLine(kLogDebug, function) << "Established remotely. Ignoring. Line: " << callId;
      // A call the table does not hold was never announced here or is already over, so nothing is
      // fired. For a known call the entry is removed, so a repeated event does not end it twice.
      if (!calls.HasCall(callId)) return {};
      record.command = AvayaCommand_EndedElsewhere;
      calls.RemoveCall(callId);
    } else {
      const AvayaCallFlags flags = calls.GetCallFlags(callId);
      if (flags.muted != isMuted) calls.SetMuted(callId, isMuted);
      // Held then established gives Resumed and clears the flag, so one more established gives
      // Answered. The plug-in's own resume request clears the flag before it is sent, so the
      // established event that follows it also gives Answered.
      if (flags.held) {
        record.command = AvayaCommand_Resumed;
        LogLine(kLogDebug, function) << "Established is Resume call...";
        calls.SetHeld(callId, false);
      } else {
        record.command = AvayaCommand_Answered;
        LogLine(kLogDebug, function) << "Established is Answer call...";
      }
    }
  }

  // A call state matched by no branch leaves the command at AvayaCommand_Unhandled, which the
  // plug-in's switch passes over.
  std::vector<AvayaCommand> commands{record};
  // The mute state follows as a second command, whether or not it changed: established with muted
  // "true" on a call not held gives Answered, then MuteOn. The record was copied into the vector,
  // so it can be reused here.
  if (established && !record.remote) {
    record.command = isMuted ? AvayaCommand_MuteOn : AvayaCommand_MuteOff;
    commands.push_back(record);
  }
  return commands;
}

// ---- the pipe ----

AvayaTimings AvayaTimings::FromEnvironment() {
  AvayaTimings timings;
  timings.pipeRetryMs = Velmora::ShorterWaitFromEnvironment("VLM_AVAYA_PIPE_RETRY_MS", timings.pipeRetryMs);
  timings.attachRetryMs = Velmora::ShorterWaitFromEnvironment("VLM_AVAYA_RETRY_MS", timings.attachRetryMs);
  return timings;
}

std::u16string AvayaPipeName() {
  std::u16string user;
  // StartPipe tests for the empty name and then leaves the pipe unstarted.
  if (!Velmora::SystemInfo::getCurrentUserId(user)) return {};
  return AvayaSdk::kPipeNamePrefix + user;
}
