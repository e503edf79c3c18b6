/*
 * Turns the headset's base states into session locks. A disconnect passes through the user's
 * preference first and then the administrator's mark, which is read from the runtime's JSON reply;
 * the outcome is an immediate lock or a one-shot timer that a reconnect stops. The timer is shared
 * by the event handler and the destructor, so both touch it under m_timerLock. The request to the
 * runtime and the immediate lock run without that mutex.
 */
#include "lockhold/LockHoldAgent.h"

#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/Log.h"
#include "platform/Text.h"
#include "trillo/Exports.h"

namespace {

constexpr const char* kLockedPreference = "doffGuard";

// Reads a JSON value of whatever type as yes or no. 0, "" and [] are false, while the text "false"
// is true because it is not empty.
bool TruthValue(const Json::Value& value) {
  switch (value.type()) {
    case Json::booleanValue: return value.asBool();
    case Json::intValue: return value.asLargestInt() != 0;
    case Json::uintValue: return value.asLargestUInt() != 0;
    case Json::realValue: return value.asDouble() != 0.0;
    case Json::stringValue: return !value.asString().empty();
    case Json::arrayValue:
    case Json::objectValue: return value.size() > 0;
    case Json::nullValue:
    default: return false;
  }
}

}  // namespace

LockHoldAgent::Environment LockHoldAgent::Environment::Default() {
  return Environment();
}

LockHoldAgent::LockHoldAgent() : LockHoldAgent(Environment::Default()) {}

// Fills the gaps in the environment, so the other methods can use sessionLock and restApi without
// testing them for null.
LockHoldAgent::LockHoldAgent(Environment environment)
    : m_environment(std::move(environment)), m_doffGuarder("DoffGuarder") {
  if (m_environment.sessionLock == nullptr) {
    m_environment.sessionLock = std::make_shared<Velmora::Platform::LogindSessionLock>();
  }
  if (!m_environment.restApi) m_environment.restApi = [] { return getTrilloRestAPI(); };
  // No softphone stands behind this plug-in: the runtime reports the empty process name as
  // always running, so the template attaches at once and watches the active device.
  executables = {u""};
  pluginName = kPluginName;
  pluginId = kPluginId;
  watchActiveDevice = true;
}

// The timer's callback holds `this`, so a pending lock is cancelled before the members go. The
// callback does not take m_timerLock, and must not start to, since Stop is called with it held.
LockHoldAgent::~LockHoldAgent() {
  std::lock_guard<std::mutex> guard(m_timerLock);
  m_doffGuarder.Stop();
}

void LockHoldAgent::onBaseStateChanged(const DeviceListenerEventArgs& args) {
  if (args.baseState == BASE_STATE_CHANGE_HEADSET_CONNECTED) {
    std::lock_guard<std::mutex> guard(m_timerLock);
    if (m_doffGuarder.IsRunning()) {
      m_doffGuarder.Stop();
      Velmora::LogInfo("Headset back: lock countdown stopped", "LockHoldAgent::onBaseStateChanged", Velmora::kLogExtra);
    }
    return;
  }
  if (args.baseState != BASE_STATE_CHANGE_HEADSET_DISCONNECTED) return;

  // Without a session manager or a preference object nothing is locked: the user's wish must be
  // known before the session is touched.
  ISessionManager* manager = sessionManager;
  IUserPreference* preference = nullptr;
  if (manager != nullptr) manager->getUserPreference(&preference);
  if (preference == nullptr || !preference->workstationLock()) return;

  // Also true when the mark cannot be read, so in doubt the session is locked at once instead of
  // after the grace period.
  if (IsPreferenceLocked(kLockedPreference)) {
    LockUserStation();
    return;
  }
  std::lock_guard<std::mutex> guard(m_timerLock);
  // A second report while the lock is pending keeps the first deadline.
  if (!m_doffGuarder.IsRunning()) {
    m_doffGuarder.StartOnce([this] { LockUserStation(); }, m_environment.gracePeriodMs);
    const std::string line = "Headset gone: lock countdown of " + std::to_string(m_environment.gracePeriodMs) + " ms started";
    Velmora::LogInfo(line.c_str(), "LockHoldAgent::onBaseStateChanged", Velmora::kLogExtra);
  }
}

bool LockHoldAgent::IsPreferenceLocked(std::string name) {
  ITrilloRestAPI* api = m_environment.restApi();
  if (api == nullptr) return true;
  // The buffer starts as zeros, so a request that writes nothing leaves an empty text, which fails
  // to parse and counts as locked.
  std::vector<char16_t> reply(kReplyLength, u'\0');
  api->request(kPreferencesRequest, nullptr, reply.data(), kReplyLength);
  reply.back() = u'\0';  // a reply that filled the buffer is cut, never read past its end
  return IsPreferenceLockedInReply(Velmora::Platform::ToUtf8(reply.data()), name);
}

// Called from the event handler and, after the grace period, by the timer. Zero from Lock means
// success.
void LockHoldAgent::LockUserStation() {
  const int error = m_environment.sessionLock->Lock();
  if (error != 0) {
    const std::string line = "LockWorkStation failed with " + std::to_string(error);
    Velmora::LogError(line.c_str(), "LockHoldAgent::LockUserStation", Velmora::kLogExtra);
  }
}

bool IsPreferenceLockedInReply(const std::string& reply, const std::string& name) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // The root must be an object before it is indexed by name. For
  // {"preferences":{"doffGuard":{"locked":false}}} the function returns false, and for
  // {"preferences":{}} it returns true.
  if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors) || !root.isObject()) return true;
  const Json::Value& preferences = root["preferences"];
  if (!preferences.isObject()) return true;
  const Json::Value& entry = preferences[name];
  // No entry, or one that says nothing readable: locked, so the lock comes at once.
  if (!entry.isObject()) return true;
  // An entry without "locked" yields a JSON null here, which reads as not locked.
  return TruthValue(entry["locked"]);
}
