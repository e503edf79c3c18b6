/*
 * Turns plug-in actions into HTTP requests, sent through an adapter the client owns, and tracks
 * the one session they share. A connect first probes a session it already holds and registers anew
 * when that fails; the id from the reply then goes into the query of later commands. The command
 * methods hand sendRequest a name and parameters and reduce its status to a bool. None of them
 * registers by itself, so connect has to succeed before they carry a session id.
 */
#include "BroadsoftHTTPClient.h"

#include <json/json.h>

#include "foundation/JsonDeSerializer.h"
#include "foundation/Log.h"
#include "webcommon/SecretMask.h"

namespace {

constexpr const char* kConnect = "BroadsoftHTTPClient::connect";
constexpr const char* kSendRequest = "BroadsoftHTTPClient::sendRequest";
// Linux libraries carry no string resources, so the version is the one given when there is none.
constexpr const char* kClientVersion = "3.4";

const std::vector<std::string>& ExtraHeaders() {
  static const std::vector<std::string> headers{"Access-Control-Request-Headers: content-type",
                                                "Access-Control-Request-Method: POST"};
  return headers;
}

// Masks the text before it reaches the logger, so a value must be registered with AddSecret before
// a line containing it is logged.
void Log(int level, const std::string& text, const char* function) {
  Velmora::GetLogger()(level, Velmora::MaskSecrets(text).c_str(), function, Velmora::kLogExtra);
}

}  // namespace

std::string BroadsoftRegistrationBody(const std::string& applicationId, const std::string& version) {
  Json::Value english(Json::objectValue);
  english["description"] = "Velmora Pivra Web API Client Plugin";
  english["name"] = "Velmora Web API Client";
  english["vendor"] = "Velmora Inc.";
  Json::Value body(Json::objectValue);
  body["localized_strings"]["en"] = english;
  body["usb_headset"] = true;
  body["uuid"] = applicationId;
  body["version"] = version;
  Json::StreamWriterBuilder writer;
  // An empty indentation puts the whole document on one line; writeString adds no line feed of its
  // own, hence the one appended below.
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, body) + "\n";
}

BroadsoftHTTPClient::BroadsoftHTTPClient(std::unique_ptr<Velmora::IHTTPAdapter> httpAdapter, std::string baseUrl,
                                         std::string applicationId)
    : adapter(std::move(httpAdapter)), m_baseUrl(std::move(baseUrl)), m_applicationId(std::move(applicationId)) {
  // Reads the member, not the parameter, which has already been moved from.
  Velmora::AddSecret(m_applicationId, true);
}

bool BroadsoftHTTPClient::connect() {
  std::lock_guard<std::mutex> once(connecting);
  bool holdsSession = false;
  {
    // Held just for this check: the probe below goes through sendRequest, which takes the same
    // non-recursive mutex and would deadlock if it were still held.
    std::lock_guard<std::mutex> guard(lock);
    holdsSession = !sessionId.empty();
  }
  if (holdsSession && requestUCVersion()) return true;

  // From here the lock stays held through the exchange, so commands from other threads wait and
  // then see either the new id or none. The old id is dropped first, which means every failure
  // return below leaves the client without a session.
  std::lock_guard<std::mutex> guard(lock);
  sessionId.clear();
  Velmora::HTTPRequest request;
  request.method = Velmora::MethodPost;
  request.url = m_baseUrl + "/connect";
  request.body = BroadsoftRegistrationBody(m_applicationId, kClientVersion);
  request.headers = ExtraHeaders();
  // The reply carries the new session id before anyone knows to mask it: its body stays out of the log.
  request.logResponseBody = false;
  Velmora::HTTPResponse response;
  adapter->SendRequest(response, request, true);
  if (response.status != Velmora::RequestSuccess) return false;

  Json::Value reply;
  if (!Velmora::ParseJson(response.body, reply)) {
    Log(Velmora::kLogError, "Cannot parse registration response:" + response.body, kConnect);
    return false;
  }
  const Json::Value& root = reply;
  static constexpr char kSessionIdMember[] = "session_id";
  // Looked up by begin and end pointers; sizeof counts the terminating zero, so 1 is taken off to
  // get the 10 characters of the name. The isObject test comes first because find raises an error
  // on other non-null types.
  const Json::Value* id =
      root.isObject() ? root.find(kSessionIdMember, kSessionIdMember + sizeof kSessionIdMember - 1) : nullptr;
  std::string text;
  // Numbers and booleans are accepted as their text, so 42 becomes "42". A missing id, null, an
  // array, an object or a fractional number leaves the text empty and the registration fails.
  if (id != nullptr && (id->isString() || id->isIntegral() || id->isBool())) text = id->asString();
  if (text.empty()) {
    Log(Velmora::kLogError, "Missing session ID in registration response:" + response.body, kConnect);
    return false;
  }
  // Has to precede the log line below, which contains the id and relies on masking.
  Velmora::AddSecret(text);
  sessionId = text;
  Log(Velmora::kLogInfo, "Broadsoft register returned session_id=" + sessionId, kConnect);
  return true;
}

// Returns a copy taken under the lock, so it also waits for a request in progress.
std::string BroadsoftHTTPClient::currentSessionId() {
  std::lock_guard<std::mutex> guard(lock);
  return sessionId;
}

// With no id held, the next connect skips the probe and registers straight away.
void BroadsoftHTTPClient::clearSessionId() {
  std::lock_guard<std::mutex> guard(lock);
  sessionId.clear();
}

// Holds the lock for the whole exchange, which is what serialises requests. Parameters follow the
// map's key order and the command comes last: startCommunication yields session_id, addr, type,
// cmd. An empty session id is not refused here; the request goes out with an empty value.
std::int32_t BroadsoftHTTPClient::sendRequest(const std::string& command, const std::map<std::string, std::string>& parameters) {
  std::lock_guard<std::mutex> guard(lock);
  // The session id comes from the peer: escaped, so it cannot add or replace query parameters.
  std::string url = m_baseUrl + "/api?session_id=" + Velmora::escapeURLComponent(sessionId);
  for (const auto& [name, value] : parameters) {
    url += "&" + Velmora::escapeURLComponent(name) + "=" + Velmora::escapeURLComponent(value);
  }
  url += "&cmd=" + command;
  Velmora::HTTPRequest request;
  request.method = Velmora::MethodGet;
  request.url = url;
  request.headers = ExtraHeaders();
  request.logResponseBody = true;
  Velmora::HTTPResponse response;
  adapter->SendRequest(response, request, true);
  if (response.status != Velmora::RequestSuccess) Log(Velmora::kLogError, "Error sending request to Broadsoft: " + command, kSendRequest);
  return response.status;
}

// Doubles as the probe in connect, so it must not call connect itself. The version in the reply is
// not read; just the exchange's status counts.
bool BroadsoftHTTPClient::requestUCVersion() { return sendRequest("RequestUCVersion", {}) == Velmora::RequestSuccess; }

bool BroadsoftHTTPClient::subscribeEvents() {
  return sendRequest("SubscribeEvents", {{"events", "Calls,PresenceChanges,ContactChanges,Settings"}}) == Velmora::RequestSuccess;
}

bool BroadsoftHTTPClient::requestContacts() { return sendRequest("RequestContacts", {}) == Velmora::RequestSuccess; }

bool BroadsoftHTTPClient::showClientWindow() { return sendRequest("ShowClientWindow", {}) == Velmora::RequestSuccess; }

bool BroadsoftHTTPClient::startCommunication(const std::string& number) {
  return sendRequest("StartCommunication", {{"addr", number}, {"type", "VoIPCall"}}) == Velmora::RequestSuccess;
}

bool BroadsoftHTTPClient::setPresence(BroadsoftPresence presence) {
  static const std::map<BroadsoftPresence, std::string> texts{{Offline, "offline"}, {Online, "online"}, {Chatty, "chatty"},
                                                              {Away, "away"},       {ExtAway, "extaway"}, {Busy, "busy"}};
  const auto found = texts.find(presence);
  // A value outside the table, such as 6 cast to the enum, returns false without sending anything.
  if (found == texts.end()) return false;
  return sendRequest("SetPresence", {{"status", found->second}}) == Velmora::RequestSuccess;
}

// Holding and resuming are the same command, told apart by "1" or "0".
bool BroadsoftHTTPClient::callHold(bool hold) { return sendRequest("CallHold", {{"hold", hold ? "1" : "0"}}) == Velmora::RequestSuccess; }
bool BroadsoftHTTPClient::callAnswer() { return sendRequest("CallAnswer", {}) == Velmora::RequestSuccess; }
bool BroadsoftHTTPClient::callHangup() { return sendRequest("CallHangup", {}) == Velmora::RequestSuccess; }
bool BroadsoftHTTPClient::callMute(bool mute) { return sendRequest("CallMute", {{"mute", mute ? "1" : "0"}}) == Velmora::RequestSuccess; }
bool BroadsoftHTTPClient::callSendDTMF(const std::string& key) {
  return sendRequest("CallSendDTMF", {{"dtmf", key}}) == Velmora::RequestSuccess;
}
