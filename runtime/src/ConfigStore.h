// User preferences and configuration of the runtime, kept in two files:
//
//   TrilloUser.config  per user: the user's own choices (written by the runtime)
//   Trillo.config      all users: an administrator's defaults and locks (read by the runtime)
//
// Both files hold one JSON object (format in runtime/README.md, "Configuration files"). A value
// comes from the user file, else from the all-users file, else from the built-in default; a key
// that the all-users file lists under "locked" takes the all-users (or built-in) value and cannot
// be changed by the user.
//
// Every write goes to a temporary file beside the target, is flushed to disk and then renamed
// over the target, so a crash leaves either the old or the new file, never a mixture. A file that
// cannot be read as such an object is renamed to "<name>.corrupt-<UTC time>", reported at level
// 2 and replaced by a file with default content.
#pragma once

#include "platform/AtomicFile.h"

#include <json/value.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace TrilloSim {

// What a value of a preference or a configuration entry may be.
enum class ValueKind {
  kBool,      // "true" or "false" (any letter case on input, stored in lower case)
  kInteger,   // a decimal integer within [minimum, maximum]
  kChoice,    // one of `choices`, exactly
  kText,      // any text without control characters, at most 4096 bytes
  kFileName,  // a text that is a single file name: no "/", no "\", not "." or ".."
};

struct ValueDefinition {
  const char* key;
  const char* defaultValue;
  ValueKind kind;
  std::vector<const char*> choices;  // kChoice only
  long long minimum = 0;             // kInteger only
  long long maximum = 0;
  bool isConstant = false;           // never changed by the user
  bool wireless = false;             // only meaningful for wireless headsets
};

// Preference keys behind the runtime's user-preference object.
namespace PreferenceKey {
inline constexpr const char* kMediaPlayerActionIncomingCall = "mediaPlayerActionCallIncoming";
inline constexpr const char* kMediaPlayerActionEndedCall = "mediaPlayerActionCallEnded";
inline constexpr const char* kRingPCAndHS = "ringPCAndHS";
inline constexpr const char* kDefaultSoftphone = "defaultSoftphone";          // plug-in id
inline constexpr const char* kEscalateToVoiceSoftphone = "escalateToVoiceSoftphone";  // plug-in id
inline constexpr const char* kKeepLinkUp = "keepLinkUp";
inline constexpr const char* kAutoPresence = "autoPresence";
inline constexpr const char* kDonAction = "donAction";
inline constexpr const char* kDoffAction = "doffAction";
// Lock the workstation when the headset is taken away (workstationLock, isScreenLockEnabled).
// An administrator's lock on it also means "lock at once, without the grace period".
inline constexpr const char* kDoffGuard = "doffGuard";
inline constexpr const char* kLockHoldAgent = "lockHoldAgent";
inline constexpr const char* kSoundscapeAutoPlay = "soundscapeAutoPlay";
inline constexpr const char* kSoundscapeTheme = "defaultSoundscapeTheme";
// isSoundscapeEnabled: the user's choice, and the feature offered at all (a constant).
inline constexpr const char* kSoundscapeActivation = "auvoraSoundscapingActivation";
inline constexpr const char* kSoundscapeOffered = "enableSoundscaping";
inline constexpr const char* kCallControl = "callControl";
inline constexpr const char* kLogLevel = "logLevel";
}  // namespace PreferenceKey

// The user preferences the runtime knows, in the order replies list them.
const std::vector<ValueDefinition>& PreferenceDefinitions();
// The configuration entries the runtime knows (run mode, profile settings, ...).
const std::vector<ValueDefinition>& ConfigurationDefinitions();

// Checks `value` against `definition`; on success `normalized` is the text to store.
bool ValidateValue(const ValueDefinition& definition, const std::string& value, std::string* normalized,
                   std::string* error);

struct PreferenceState {
  std::string value;
  bool locked = false;      // set by the all-users file; the user cannot change it
  bool isConstant = false;
  bool wireless = false;
};

// The store writes its files through the platform's atomic writer.
namespace AtomicFile = Velmora::Platform::AtomicFile;

class ConfigStore {
 public:
  struct Paths {
    std::string userFile;    // TrilloUser.config
    std::string commonFile;  // Trillo.config
  };
  // The paths of the foundation's GetUserConfigFilePath and GetDefaultConfigFilePath.
  static Paths DefaultPaths();

  enum class Failure {
    kNone,
    kUnknownKey,    // no such preference or configuration entry
    kInvalidValue,  // a value the entry does not take
    kLocked,        // locked by the administrator, or a constant
    kNotSaved,      // the user file could not be written
  };
  struct Result {
    bool ok = true;
    std::string error;  // a clear sentence when !ok
    Failure failure = Failure::kNone;
  };

  // What loading found; the store works in every case.
  struct LoadReport {
    std::vector<std::string> problems;     // one sentence each (also logged)
    std::vector<std::string> setAsideFiles;  // the new names of corrupt files
  };

  // Change listeners receive the keys whose effective value changed, after the store has been
  // written, outside the store's lock (a listener may call back into the store).
  using Listener = std::function<void(const std::vector<std::string>& changedKeys)>;

  explicit ConfigStore(Paths paths);
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Reads both files. A missing file means no entries of its own. A corrupt file is set aside
  // and replaced by one with default content. Never throws.
  LoadReport Load();

  // Preferences as the runtime hands them out.
  std::map<std::string, PreferenceState> Preferences() const;
  std::optional<PreferenceState> Preference(const std::string& key) const;
  // Effective text of a known preference ("" for an unknown key).
  std::string Value(const std::string& key) const;
  bool BoolValue(const std::string& key) const;
  long long IntegerValue(const std::string& key) const;

  // {"<key>": {"value": "...", "locked": bool, "isConstant": bool, "wireless": bool}, ...}
  Json::Value PreferencesJson() const;

  // Sets several preferences at once: each key must be known, unlocked and not constant and
  // each value valid, else nothing changes and the error names the first offender. The user file
  // is written before the new values take effect; a failed write changes nothing either.
  Result SetPreferences(const std::vector<std::pair<std::string, std::string>>& changes);
  Result SetPreference(const std::string& key, const std::string& value);

  // Configuration entries: same layering (no locks); values are texts.
  std::string Configuration(const std::string& key) const;
  Result SetConfiguration(const std::string& key, const std::string& value);

  int AddListener(Listener listener);
  void RemoveListener(int id);

  const Paths& FilePaths() const { return m_paths; }

 private:
  struct Layer {
    Json::Value root{Json::objectValue};  // the whole file, unknown members kept
    std::map<std::string, std::string> preferences;  // valid known preferences only
    std::map<std::string, std::string> configuration;
    std::vector<std::string> locked;  // all-users file only
  };

  void LoadLayer(const std::string& path, bool common, Layer& layer, LoadReport& report);
  std::string EffectivePreferenceLocked(const ValueDefinition& definition) const;
  std::string EffectiveLocked(const ValueDefinition& definition, bool configuration) const;
  bool IsLockedLocked(const std::string& key) const;
  Result Apply(const std::vector<std::pair<std::string, std::string>>& changes, bool configuration);
  void Notify(const std::vector<std::string>& changed);

  const Paths m_paths;
  mutable std::mutex m_lock;
  Layer m_user;
  Layer m_common;

  std::mutex m_listenerLock;
  int m_nextListenerId = 1;
  std::map<int, Listener> m_listeners;
};

}  // namespace TrilloSim
