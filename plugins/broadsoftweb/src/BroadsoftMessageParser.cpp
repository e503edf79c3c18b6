/*
 * Decodes one JSON message per call: the envelope is checked, the event name is mapped to an enum,
 * and a handler for that event fills the record. Contact messages fill a shared cache instead of
 * the record, and call messages read it, so a call shows a contact's stored name only if that
 * contact's properties arrived earlier. Malformed input ends in an exception, while events without
 * a handler come back as Ignored.
 */
#include "BroadsoftMessageParser.h"

#include <json/json.h>

#include "foundation/JsonDeSerializer.h"
#include "foundation/Log.h"

namespace {

constexpr const char* kParseContactProperties = "BroadsoftMessageParser::parseContactProperties";

// The match is exact and case-sensitive; an unlisted name becomes EventOther, which parse ignores
// instead of rejecting.
BroadsoftEvent EventOf(const std::string& name) {
  static const std::map<std::string, BroadsoftEvent> events{
      {"registration", EventRegistration},   {"APIVersion", EventAPIVersion},   {"SubscribedEvents", EventSubscribedEvents},
      {"SignedOut", EventSignedOut},         {"Presence", EventPresence},       {"NewCall", EventNewCall},
      {"CallState", EventCallState},         {"CallMuteState", EventCallMuteState},
      {"ApplicationData", EventApplicationData}, {"UCVersion", EventUCVersion},
      {"ContactProperties", EventContactProperties}};
  const auto found = events.find(name);
  return found != events.end() ? found->second : EventOther;
}

// The number of a SIP address "sip:[+]digits-and-dashes@...", searched anywhere in the text; ""
// when there is none. A plain scan rather than a regular expression, whose backtracking would
// recurse once per character of a long address from the peer.
std::string NumberOfSipAddress(const std::string& address) {
  // A candidate that fails does not end the search; it resumes one character further on.
  for (std::size_t at = address.find("sip:"); at != std::string::npos; at = address.find("sip:", at + 1)) {
    std::size_t end = at + 4;
    if (end < address.size() && address[end] == '+') ++end;
    const std::size_t digits = end;
    while (end < address.size() && ((address[end] >= '0' && address[end] <= '9') || address[end] == '-')) ++end;
    // Needs at least one digit or dash and then '@', so "sip:bob@host" and "sip:+@host" give
    // nothing. For "sip:+49-30@host", at is 0 and end is 10, so six characters from index 4 are
    // returned: "+49-30", plus sign and dashes included.
    if (end > digits && end < address.size() && address[end] == '@') return address.substr(at + 4, end - at - 4);
  }
  return {};
}

// Name and number are taken from the cache as a pair, so a cached contact without a number leaves
// the number empty even when the address holds one. For an unknown contact the decimal id serves
// as the name and the number comes from the address. The key must be formed as in
// parseContactProperties or lookups would miss.
void resolveContact(BroadsoftNotification& notification, const Json::Value& contactId, const std::string& address) {
  const std::string id = std::to_string(contactId.asInt());
  const ContactCache::Entry entry = ContactCache::Instance().lookup(id);
  if (!entry.name.empty() || !entry.number.empty()) {
    notification.name = entry.name;
    notification.number = entry.number;
    return;
  }
  notification.name = id;
  notification.number = NumberOfSipAddress(address);
}

void parseRegistration(BroadsoftNotification& notification, const Json::Value& parameters) {
  if (parameters.isNull()) throw ParsingException("Registration message missing 'parameters' object.");
  const Json::Value& accepted = parameters["accepted"];
  // A missing member reads as null through const access, so this one test covers both an absent
  // value and an explicit null.
  if (accepted.isNull()) throw ParsingException("Registration message missing 'accepted' value.");
  // asString turns a JSON true into "true", so the boolean and the string are both accepted; any
  // other convertible value counts as a refusal.
  notification.kind = accepted.asString() == "true" ? Registered : RegistrationRefused;
}

void parseNewCall(BroadsoftNotification& notification, const Json::Value& parameters) {
  if (parameters.isNull()) throw ParsingException("NewCall message missing 'parameters' object.");
  // All four must be present, although "type" is not used afterwards.
  for (const char* name : {"address", "type", "direction", "contact_id"}) {
    if (parameters[name].isNull()) throw ParsingException("NewCall message missing required parameter.");
  }
  // Any direction other than "incoming" is reported as an outgoing call.
  notification.kind = parameters["direction"].asString() == "incoming" ? IncomingCall : OutgoingCall;
  notification.line = parameters["address"].asString();
  resolveContact(notification, parameters["contact_id"], notification.line);
}

void parseCallState(BroadsoftNotification& notification, const Json::Value& parameters) {
  if (parameters.isNull()) throw ParsingException("CallState message missing 'parameters' object.");
  for (const char* name : {"address", "type", "direction", "contact_id", "state"}) {
    if (parameters[name].isNull()) throw ParsingException("CallState message missing required parameter.");
  }
  // Holding by either side maps to CallHeld, so the record does not tell who put the call on hold.
  static const std::map<std::string, BroadsoftNotificationKind> states{
      {"ringing", CallRinging}, {"open", CallOpen}, {"closed", CallClosed}, {"onhold", CallHeld}, {"onholdbypeer", CallHeld}};
  const std::string state = parameters["state"].asString();
  const auto found = states.find(state);
  if (found == states.end()) throw ParsingException("CallState message has invalid state: " + state);
  notification.kind = found->second;
  notification.line = parameters["address"].asString();
  resolveContact(notification, parameters["contact_id"], notification.line);
}

// Stricter than the registration handler: text other than "true" or "false" throws instead of
// falling back to one of the two kinds.
void parseCallMuteState(BroadsoftNotification& notification, const Json::Value& parameters) {
  if (parameters.isNull()) throw ParsingException("CallMuteState message missing 'parameters' object.");
  const Json::Value& muted = parameters["muted"];
  if (muted.isNull()) throw ParsingException("CallMuteState message missing 'muted' value.");
  const std::string text = muted.asString();
  if (text == "true") {
    notification.kind = MuteOn;
  } else if (text == "false") {
    notification.kind = MuteOff;
  } else {
    throw ParsingException("CallMuteState message has invalid muted state: " + text);
  }
}

// Takes no notification because its result goes into the cache; parse then returns the default
// kind, Ignored.
void parseContactProperties(const Json::Value& parameters) {
  if (parameters.isNull()) throw ParsingException("ContactProperties message missing 'parameters' object.");
  if (parameters["id"].isNull()) throw ParsingException("ContactProperties message missing 'id' value.");
  const std::string id = std::to_string(parameters["id"].asInt());
  std::map<std::string, std::string> values;
  const Json::Value& properties = parameters["properties"];
  if (properties.isArray() || properties.isObject()) {
    // Works for an array or an object, whose member values are visited. Each element wraps its
    // pair as {"property": {"key": ..., "value": ...}}; if a key repeats, the last value wins.
    for (const Json::Value& element : properties) {
      const Json::Value& property = element["property"];
      const std::string key = property["key"].asString();
      if (key == "DisplayName" || key == "FirstName" || key == "LastName" || key == "ExtensionNumber" ||
          key == "WorkPhone" || key == "BwUserDn") {
        values[key] = property["value"].asString();
      }
    }
  }
  // Indexing the map yields an empty text for a property that was not sent, so absent and empty
  // are treated alike here and below. With no name at all, contact 17 becomes "ID17".
  std::string name = values["DisplayName"];
  if (name.empty()) {
    name = !values["FirstName"].empty() || !values["LastName"].empty() ? values["FirstName"] + " " + values["LastName"] : "ID" + id;
  }
  // The first non-empty one wins: extension, then work phone, then BwUserDn. An empty extension
  // with work phone "555" gives "555".
  std::string number = !values["ExtensionNumber"].empty() ? values["ExtensionNumber"]
                       : !values["WorkPhone"].empty()     ? values["WorkPhone"]
                                                          : values["BwUserDn"];
  // Having no number is just logged; the contact is still stored for its name.
  if (number.empty()) Velmora::LogInfo(("Cannot find number for contact id=" + id).c_str(), kParseContactProperties, Velmora::kLogExtra);
  ContactCache::Instance().store(id, name, number);
}

}  // namespace

ContactCache& ContactCache::Instance() {
  // Allocated once and never deleted, so no destructor runs at process exit while another thread
  // might still use it.
  static auto* cache = new ContactCache();
  return *cache;
}

ContactCache::Entry ContactCache::lookup(const std::string& id) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_entries.find(id);
  // Returns a copy, because a reference into the map could be changed or erased by another thread
  // once the lock is released.
  return found != m_entries.end() ? found->second : Entry();
}

void ContactCache::store(const std::string& id, const std::string& name, const std::string& number) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_entries.find(id);
  if (found != m_entries.end()) {
    // An update keeps the id's place in m_order. Adding it again would list the id twice and break
    // the rule that map and queue hold the same ids, each once.
    found->second = Entry{name, number};
    return;
  }
  // Makes room before inserting: with 4096 contacts held, a new id evicts the one at the front, so
  // the limit is not exceeded. Updates have returned above and evict nothing.
  if (m_entries.size() >= kMaxEntries && !m_order.empty()) {
    m_entries.erase(m_order.front());
    m_order.pop_front();
  }
  m_entries.emplace(id, Entry{name, number});
  m_order.push_back(id);
}

void ContactCache::clear() {
  std::lock_guard<std::mutex> guard(m_lock);
  // Both are emptied together; ids left in the queue would make later evictions erase nothing and
  // let the map outgrow its limit.
  m_entries.clear();
  m_order.clear();
}

BroadsoftNotification BroadsoftMessageParser::parse(const std::string& message) {
  Json::Value parsed;
  if (!Velmora::ParseJson(message, parsed)) throw ParsingException("Cannot parse JSON message.");
  const Json::Value& root = parsed;  // const access: a missing member is not added
  const Json::Value& notificationObject = root["notification"];
  if (notificationObject.isNull()) throw ParsingException("Message missing 'notification' object.");
  const Json::Value& event = notificationObject["event"];
  if (event.isNull()) throw ParsingException("Message missing 'event' value.");
  // May be null at this point; handlers that need parameters check for it themselves, so events
  // that are ignored may omit them.
  const Json::Value& parameters = notificationObject["parameters"];
  BroadsoftNotification notification;
  switch (EventOf(event.asString())) {
    case EventRegistration:
      notification.kind = RegistrationRefused;
      parseRegistration(notification, parameters);
      break;
    case EventNewCall: parseNewCall(notification, parameters); break;
    case EventCallState: parseCallState(notification, parameters); break;
    case EventCallMuteState: parseCallMuteState(notification, parameters); break;
    case EventContactProperties: parseContactProperties(parameters); break;
    // Recognised events without a handler, such as Presence or UCVersion, end here along with
    // EventOther; their parameters are not examined.
    default: break;
  }
  return notification;
}
