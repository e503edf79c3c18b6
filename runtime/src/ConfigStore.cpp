/*
 * Keeps preferences and configuration entries as text in two layers, an all-users JSON file and a
 * user JSON file, on top of tables of built-in defaults. Load reads both files into memory, passes
 * their values through ValidateValue and sets a damaged file aside. Readers get the effective
 * value, picked from the user layer, the common layer or the default while m_lock is held. Changes
 * go through Apply, which checks the whole batch, saves the user file, swaps the user layer and
 * calls the listeners once m_lock is free. Before Load has run both layers are empty, so readers
 * get the defaults.
 */
#include "ConfigStore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <random>
#include <sstream>

#include "foundation/Log.h"
#include "foundation/Paths.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace TrilloSim {

namespace {

// Counts bytes of UTF-8, not characters: 4096 bytes hold 2048 two-byte letters.
constexpr std::size_t kMaxTextBytes = 4096;
// Far above any real configuration; a larger file is not read into memory.
constexpr off_t kMaxFileBytes = 1024 * 1024;
// Goes into files that carry no version yet. ParseRoot checks that a version is a whole number but
// does not compare it, so a file with another number still loads.
constexpr int kFileVersion = 1;
// Shared by the definition table and Load, because Configuration finds an entry only when its key
// is in the table.
constexpr const char* kSaltKey = "profileSalt";

// The match is case-sensitive. The result points into the table, which is a static that never
// changes, so callers may keep it without holding m_lock.
const ValueDefinition* Find(const std::vector<ValueDefinition>& table, const std::string& key) {
  for (const auto& definition : table) {
    if (key == definition.key) return &definition;
  }
  return nullptr;
}

std::string ErrnoText(int error) { return std::strerror(error); }

// "a.json" gives ".", "/a.json" gives "/", and "/x/y/a.json" gives "/x/y".
std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A rename changes the folder's entries, not the file, so the folder itself has to be flushed for
// the new name to survive a power loss. A failure is ignored: the rename has already taken effect
// for running processes.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string ToLower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The stamp has no colons or spaces, which keeps it usable in a file name. It resolves whole
// seconds, which is why SetAside may have to add a counter.
std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

// Each byte becomes two digits, high half first: 0xA7 gives "a7", and 16 bytes give 32 characters.
std::string RandomHex(std::size_t bytes) {
  std::random_device source;
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const unsigned value = source() & 0xFFu;
    out += digits[value >> 4];
    out += digits[value & 0xFu];
  }
  return out;
}

// A JSON scalar as the text the store keeps; false for other kinds.
bool ScalarText(const Json::Value& value, std::string* text) {
  if (value.isString()) {
    *text = value.asString();
  } else if (value.isBool()) {
    *text = value.asBool() ? "true" : "false";
  } else if (value.isInt64()) {
    *text = std::to_string(value.asInt64());
  } else if (value.isUInt64()) {
    *text = std::to_string(value.asUInt64());
  } else {
    // Null, arrays, objects and fractions such as 3.5 end here. jsoncpp counts 3.0 as an integer,
    // so that one was already stored as "3".
    return false;
  }
  return true;
}

std::string Serialize(const Json::Value& root) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root) + "\n";
}

// There is no "configuration" member yet; jsoncpp's operator[] creates it when Load adds the salt
// or Apply stores the first entry.
Json::Value EmptyRoot() {
  Json::Value root(Json::objectValue);
  root["version"] = kFileVersion;
  root["preferences"] = Json::Value(Json::objectValue);
  return root;
}

// The outcome decides what LoadLayer does: a missing file silently means defaults, an unreadable
// one is reported and not renamed, and a corrupt or non-regular one is renamed and replaced.
enum class ReadOutcome { kMissing, kRead, kUnreadable, kCorrupt, kNotRegular };

// Fills `content` and answers kRead, or explains any other outcome but kMissing in `why`.
// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, which then
// counts as unreadable.
ReadOutcome ReadFile(const std::string& path, std::string* content, std::string* why) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the start up until someone writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // ENOENT also covers a missing parent folder, the normal state before anything was saved.
    if (errno == ENOENT) return ReadOutcome::kMissing;
    *why = ErrnoText(errno);
    return ReadOutcome::kUnreadable;
  }
  // Closes the descriptor on every return below. unique_ptr needs a pointer to own, so the number
  // sits on the heap and the deleter frees it as well.
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  // Asks about the open descriptor, not the path, so the answer holds for the very file that is
  // read below even if the path is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    *why = ErrnoText(errno);
    return ReadOutcome::kUnreadable;
  }
  if (!S_ISREG(info.st_mode)) {
    *why = "it is not a regular file";
    return ReadOutcome::kNotRegular;
  }
  // Non-blocking mode was needed only for the open; it is cleared so that the reads below behave
  // like ordinary blocking ones.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *why = ErrnoText(errno);
    return ReadOutcome::kUnreadable;
  }
  // Refuses a large file before reading any of it. A file of exactly 1048576 bytes still passes.
  if (info.st_size > kMaxFileBytes) {
    *why = "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
    return ReadOutcome::kCorrupt;
  }
  content->clear();
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; this is no failure of the file, so the
      // read is repeated.
      if (errno == EINTR) continue;
      *why = ErrnoText(errno);
      return ReadOutcome::kUnreadable;
    }
    if (n == 0) break;
    content->append(buffer, static_cast<std::size_t>(n));
    // The size is checked again while reading, because the file may have grown since fstat.
    if (content->size() > static_cast<std::size_t>(kMaxFileBytes)) {
      *why = "it is larger than " + std::to_string(kMaxFileBytes) + " bytes";
      return ReadOutcome::kCorrupt;
    }
  }
  return ReadOutcome::kRead;
}

// Parses the file and checks its shape; members of the wrong kind make the whole file corrupt,
// since guessing what a damaged file meant could silently change a user's choices.
bool ParseRoot(const std::string& content, Json::Value* root, std::string* why) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  // Comments in a hand-edited file are accepted but not kept, so they disappear the next time the
  // file is saved.
  builder["collectComments"] = false;
  // Text after the closing brace makes the file corrupt instead of being ignored.
  builder["failIfExtra"] = true;
  // Without this the last of two equal keys would win unnoticed.
  builder["rejectDupKeys"] = true;
  builder["allowSpecialFloats"] = false;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Stays false when the reader throws, so an exception and a plain parse error take the same path
  // below.
  bool parsed = false;
  try {
    parsed = reader->parse(content.data(), content.data() + content.size(), root, &errors);
  } catch (const std::exception& error) {
    // The reader throws instead of answering false for nesting beyond its depth limit.
    errors = error.what();
  }
  if (!parsed) {
    // jsoncpp spreads an error over several lines; the first is enough for a one-line problem
    // text. Without a line break, find answers npos and substr keeps everything.
    std::string first = errors.substr(0, errors.find('\n'));
    *why = "it is not valid JSON (" + first + ")";
    return false;
  }
  if (!root->isObject()) {
    *why = "its top level is not an object";
    return false;
  }
  // Both sections are optional. isMember has to come first, since operator[] on a non-const value
  // would add the missing member as null.
  for (const char* section : {"preferences", "configuration"}) {
    if (root->isMember(section) && !(*root)[section].isObject()) {
      *why = std::string("its member \"") + section + "\" is not an object";
      return false;
    }
  }
  if (root->isMember("locked")) {
    const Json::Value& locked = (*root)["locked"];
    if (!locked.isArray()) {
      *why = "its member \"locked\" is not an array";
      return false;
    }
    // LoadLayer later calls asString on each item without checking it, so the kinds are settled
    // here.
    for (const auto& item : locked) {
      if (!item.isString()) {
        *why = "its member \"locked\" holds something other than texts";
        return false;
      }
    }
  }
  if (root->isMember("version") && !(*root)["version"].isIntegral()) {
    *why = "its member \"version\" is not a number";
    return false;
  }
  return true;
}

// Renames the file within its own folder, so its content is kept for inspection. Answers the new
// name, or an empty text with the reason in `error`.
std::string SetAside(const std::string& path, std::string* error) {
  const std::string base = path + ".corrupt-" + UtcStamp();
  std::string target = base;
  // rename replaces an existing target, so a second damaged file within the same second must get
  // another name: first the plain stamp, then "-1", "-2" and so on.
  for (int n = 1; ::access(target.c_str(), F_OK) == 0 && n < 1000; ++n) {
    target = base + "-" + std::to_string(n);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) {
    *error = ErrnoText(errno);
    return {};
  }
  SyncFolder(FolderOf(path));
  return target;
}

}  // namespace

// ---- definitions ----

const std::vector<ValueDefinition>& PreferenceDefinitions() {
  // Built on the first call and constant afterwards, so it is read without a lock. Defaults are
  // handed out without passing through ValidateValue, so each must already be in normalised form,
  // such as "true" and not "True".
  static const std::vector<ValueDefinition> table = {
      {"keepLinkUp", "false", ValueKind::kBool, {}},
      {"playGreeting", "false", ValueKind::kBool, {}},
      {"playGreetingFile", "", ValueKind::kText, {}},
      {"vpip", "false", ValueKind::kBool, {}},
      {"logLevel", "low", ValueKind::kChoice, {"low", "medium", "high", "verbose"}},
      {"enableSoundscaping", "true", ValueKind::kBool, {}, 0, 0, true},
      {"auvoraSoundscapingActivation", "false", ValueKind::kBool, {}},
      {"soundscapeAutoPlay", "true", ValueKind::kBool, {}},
      {"defaultSoundscapeTheme", "", ValueKind::kFileName, {}},
      {"ringPCAndHS", "false", ValueKind::kBool, {}},
      {"defaultSoftphone", "0", ValueKind::kInteger, {}, 0, 2147483647},
      {"escalateToVoiceSoftphone", "0", ValueKind::kInteger, {}, 0, 2147483647},
      {"mediaPlayerActionCallIncoming", "Pause", ValueKind::kChoice, {"Pause", "Mute", "DoNothing"}},
      {"mediaPlayerActionCallEnded", "Play", ValueKind::kChoice, {"Play", "UnMute", "DoNothing"}},
      {"autoPresence", "false", ValueKind::kBool, {}},
      {"donAction", "available", ValueKind::kChoice,
       {"available", "beRightBack", "offline", "busy", "doNotDisturb", "none"}},
      {"doffAction", "beRightBack", ValueKind::kChoice,
       {"available", "beRightBack", "offline", "busy", "doNotDisturb", "none"}},
      {"lockHoldAgent", "both", ValueKind::kChoice, {"hold", "lock", "both", "none"}},
      {"doffGuard", "false", ValueKind::kBool, {}, 0, 0, false, true},
      {"callControl", "true", ValueKind::kBool, {}},
  };
  return table;
}

const std::vector<ValueDefinition>& ConfigurationDefinitions() {
  // A key that is not listed here is skipped by LoadLayer and refused by Apply. The salt's empty
  // default is a placeholder that Load replaces. The upper limit of dfuTimeLimitMs is one day: 24
  // * 60 * 60 * 1000 = 86400000.
  static const std::vector<ValueDefinition> table = {
      {"runMode", "0", ValueKind::kInteger, {}, 0, 99},
      {"profileAnonymize", "true", ValueKind::kBool, {}},
      {kSaltKey, "", ValueKind::kText, {}},
      {"profileDetailLevel", "0", ValueKind::kInteger, {}, 0, 1},
      {"profileProcessorInfo", "false", ValueKind::kBool, {}},
      // How the update server manages this client, and where it is.
      {"clientMode", "lite", ValueKind::kChoice, {"lite", "pro", "dfu"}},
      {"tenantId", "", ValueKind::kText, {}},
      {"serverUrl", "", ValueKind::kText, {}},
      {"networkShare", "", ValueKind::kText, {}},
      {"localDfuLocked", "false", ValueKind::kBool, {}},
      {"serverReachable", "true", ValueKind::kBool, {}},
      // How long a firmware-update handler may take (0: as long as the package says).
      {"dfuTimeLimitMs", "0", ValueKind::kInteger, {}, 0, 86400000},
      // The settings archive the update server hands out (a folder or zip of key maps; "": none).
      {"settingsArchive", "", ValueKind::kText, {}},
      // The live calls one session may have; the runtime refuses new ones beyond it.
      {"maxCallsPerSession", "64", ValueKind::kInteger, {}, 1, 100000},
  };
  return table;
}

// Used for values from files and from callers alike, so both obey the same rules. On success
// `normalized` holds the one spelling the store keeps, which lets later code compare plain texts;
// on failure only `error` is set.
bool ValidateValue(const ValueDefinition& definition, const std::string& value, std::string* normalized,
                   std::string* error) {
  const std::string what = Quoted(definition.key);
  switch (definition.kind) {
    case ValueKind::kBool: {
      // Any mix of upper and lower case is taken: "TRUE" is stored as "true", the spelling
      // BoolValue compares with.
      const std::string lower = ToLower(value);
      if (lower != "true" && lower != "false") {
        *error = what + " must be \"true\" or \"false\", not " + Quoted(value);
        return false;
      }
      *normalized = lower;
      return true;
    }
    case ValueKind::kInteger: {
      // Steps over a leading minus. A lone "-" then has no digits left and is refused, and so is
      // "+5", because '+' is not a digit.
      std::size_t digitsFrom = (!value.empty() && value[0] == '-') ? 1 : 0;
      // At most 18 digits, because the largest such number, 999999999999999999, fits in a long
      // long; std::stoll below therefore cannot throw for being out of range.
      const bool digits = value.size() > digitsFrom && value.size() - digitsFrom <= 18 &&
                          std::all_of(value.begin() + static_cast<long>(digitsFrom), value.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
      const long long number = digits ? std::stoll(value) : 0;
      // `digits` is tested first, since the 0 that stands in for bad text may lie within the
      // allowed range. For good text, to_string then drops leading zeros: "007" is stored as "7"
      // and "-0" as "0".
      if (!digits || number < definition.minimum || number > definition.maximum) {
        *error = what + " must be a whole number from " + std::to_string(definition.minimum) + " to " +
                 std::to_string(definition.maximum) + ", not " + Quoted(value);
        return false;
      }
      *normalized = std::to_string(number);
      return true;
    }
    case ValueKind::kChoice: {
      // Unlike truth values, choices must match in case: "Pause" is accepted, "pause" is not.
      for (const char* choice : definition.choices) {
        if (value == choice) {
          *normalized = value;
          return true;
        }
      }
      std::string list;
      for (const char* choice : definition.choices) list += (list.empty() ? "" : ", ") + std::string(choice);
      *error = what + " must be one of " + list + ", not " + Quoted(value);
      return false;
    }
    case ValueKind::kText:
    case ValueKind::kFileName: {
      if (value.size() > kMaxTextBytes) {
        *error = what + " is longer than " + std::to_string(kMaxTextBytes) + " bytes";
        return false;
      }
      for (const char c : value) {
        // Plain char may be signed; without the cast the bytes of multi-byte characters would be
        // negative and count as control characters.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
          *error = what + " must not contain control characters";
          return false;
        }
      }
      // Text that does not survive the way to UTF-16 and back unchanged is refused, so what is
      // stored can be converted later without loss.
      if (Velmora::Platform::ToUtf8(Velmora::Platform::ToUtf16(value)) != value) {
        *error = what + " is not valid UTF-8 text";
        return false;
      }
      // Both kinds of slash are refused, so the name cannot lead into another folder. An empty
      // name passes: it is the default of defaultSoundscapeTheme.
      if (definition.kind == ValueKind::kFileName &&
          (value == "." || value == ".." || value.find_first_of("/\\") != std::string::npos)) {
        *error = what + " must be a plain file name without folders, not " + Quoted(value);
        return false;
      }
      *normalized = value;
      return true;
    }
  }
  *error = what + " has an unknown kind";
  return false;
}


// ---- ConfigStore ----

ConfigStore::Paths ConfigStore::DefaultPaths() {
  Paths paths;
  paths.userFile = Velmora::Platform::ToUtf8(Velmora::GetUserConfigFilePath());
  paths.commonFile = Velmora::Platform::ToUtf8(Velmora::GetDefaultConfigFilePath());
  return paths;
}

ConfigStore::ConfigStore(Paths paths) : m_paths(std::move(paths)) {
  m_user.root = EmptyRoot();
  m_common.root = EmptyRoot();
}

// The caller holds m_lock. The layer is reset first, so after a second Load a key that has gone
// from the file no longer has a value. An empty path means the layer has no file.
void ConfigStore::LoadLayer(const std::string& path, bool common, Layer& layer, LoadReport& report) {
  layer = Layer{};
  layer.root = EmptyRoot();
  if (path.empty()) return;
  const char* which = common ? "all-users configuration" : "user configuration";

  AtomicFile::RemoveLeftovers(path);
  std::string content;
  std::string why;
  Json::Value root;
  ReadOutcome outcome = ReadFile(path, &content, &why);
  if (outcome == ReadOutcome::kMissing) return;
  if (outcome == ReadOutcome::kUnreadable) {
    report.problems.push_back(std::string("Cannot read the ") + which + " " + path + ": " + why +
                              "; using defaults");
    return;
  }
  // A file that was read but has the wrong shape joins the corrupt path, with ParseRoot's reason
  // in `why`.
  if (outcome == ReadOutcome::kRead && !ParseRoot(content, &root, &why)) outcome = ReadOutcome::kCorrupt;
  if (outcome == ReadOutcome::kCorrupt || outcome == ReadOutcome::kNotRegular) {
    // Something other than a file (a folder, a FIFO) is never read; it is moved out of the way
    // like a corrupt file, so that the preferences can be saved again.
    std::string problem = std::string("The ") + which + " " + path +
                          (outcome == ReadOutcome::kCorrupt ? " is corrupt (" : " is refused (") + why + ")";
    std::string error;
    const std::string asideName = SetAside(path, &error);
    if (asideName.empty()) {
      problem += "; it could not be set aside (" + error + ")";
    } else {
      problem += "; it was renamed to " + asideName;
      report.setAsideFiles.push_back(asideName);
    }
    // layer.root is still the empty root, so the new file holds a version and an empty preferences
    // object; the default values themselves stay in the tables.
    if (!AtomicFile::Write(path, Serialize(layer.root), &error)) {
      problem += "; no file with defaults could be written (" + error + ")";
    } else {
      problem += " and replaced by defaults";
    }
    report.problems.push_back(problem);
    return;
  }

  // The whole document is kept, including unknown keys and rejected values, because Apply saves a
  // changed copy of it and would otherwise delete them from the user's file.
  layer.root = root;
  const auto readSection = [&](const char* section, const std::vector<ValueDefinition>& table,
                               std::map<std::string, std::string>& out) {
    if (!root.isMember(section)) return;
    const Json::Value& values = root[section];
    for (const auto& key : values.getMemberNames()) {
      const ValueDefinition* definition = Find(table, key);
      if (definition == nullptr) continue;  // kept in the file for whoever wrote it
      std::string text;
      std::string normalized;
      std::string error;
      // A bad value costs only itself: it is reported, and the key falls back to the other layer
      // or the default while the rest of the section still loads.
      if (!ScalarText(values[key], &text)) {
        error = Quoted(key) + " is not a text, number or truth value";
      } else if (ValidateValue(*definition, text, &normalized, &error)) {
        out[key] = normalized;
        continue;
      }
      report.problems.push_back(std::string("Ignoring a value in the ") + which + " " + path + ": " + error);
    }
  };
  readSection("preferences", PreferenceDefinitions(), layer.preferences);
  readSection("configuration", ConfigurationDefinitions(), layer.configuration);
  // Locks count only in the all-users file; a "locked" list in the user file has its shape checked
  // but locks nothing.
  if (common && root.isMember("locked")) {
    for (const auto& item : root["locked"]) layer.locked.push_back(item.asString());
  }
}

ConfigStore::LoadReport ConfigStore::Load() {
  LoadReport report;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    LoadLayer(m_paths.commonFile, true, m_common, report);
    LoadLayer(m_paths.userFile, false, m_user, report);

    // The salt that anonymises host names must be stable and private to this installation.
    if (m_user.configuration.count(kSaltKey) == 0 && m_common.configuration.count(kSaltKey) == 0) {
      // Made when neither layer has a salt, so one set for all users is respected. 16 random bytes
      // give 32 hex digits.
      const std::string salt = RandomHex(16);
      Json::Value root = m_user.root;
      root["configuration"][kSaltKey] = salt;
      std::string error;
      // Without a user file nothing is written and the else branch runs, so the salt lasts as long
      // as this object. If writing fails, m_user.root stays as it was loaded.
      if (!m_paths.userFile.empty() && !AtomicFile::Write(m_paths.userFile, Serialize(root), &error)) {
        report.problems.push_back("Cannot store the profile salt in " + m_paths.userFile + ": " + error);
      } else {
        m_user.root = root;
      }
      // Set even when the file could not be written, so that this run still has one steady salt.
      m_user.configuration[kSaltKey] = salt;
    }
  }
  // Logged after m_lock is released, so a slow log does not hold up readers of the store.
  for (const auto& problem : report.problems) {
    Velmora::LogError(problem.c_str(), "TrilloSim::ConfigStore::Load", Velmora::kLogExtra);
  }
  return report;
}

// The caller holds m_lock, as with the other helpers whose names end in Locked. The mutex is not
// recursive, so they must not take it themselves.
bool ConfigStore::IsLockedLocked(const std::string& key) const {
  return std::find(m_common.locked.begin(), m_common.locked.end(), key) != m_common.locked.end();
}

// A constant preference has its default whatever the files say. A locked one skips the user layer;
// the others try user, common, default in that order. With logLevel "high" in the user file and
// "medium" in the common file the answer is "high", or "medium" once it is locked, or the default
// "low" if it is locked and the common file has no value.
std::string ConfigStore::EffectivePreferenceLocked(const ValueDefinition& definition) const {
  const std::string key = definition.key;
  if (!definition.isConstant && !IsLockedLocked(key)) {
    const auto user = m_user.preferences.find(key);
    if (user != m_user.preferences.end()) return user->second;
  }
  const auto common = m_common.preferences.find(key);
  if (!definition.isConstant && common != m_common.preferences.end()) return common->second;
  return definition.defaultValue;
}

std::string ConfigStore::EffectiveLocked(const ValueDefinition& definition, bool configuration) const {
  if (!configuration) return EffectivePreferenceLocked(definition);
  // Configuration entries are looked up without regard to locks, so a user value wins over the
  // common one.
  const auto user = m_user.configuration.find(definition.key);
  if (user != m_user.configuration.end()) return user->second;
  const auto common = m_common.configuration.find(definition.key);
  if (common != m_common.configuration.end()) return common->second;
  return definition.defaultValue;
}

std::map<std::string, PreferenceState> ConfigStore::Preferences() const {
  // One lock covers the whole loop, so the map shows a single moment and never half of an Apply.
  std::lock_guard<std::mutex> guard(m_lock);
  std::map<std::string, PreferenceState> out;
  for (const auto& definition : PreferenceDefinitions()) {
    PreferenceState state;
    state.value = EffectivePreferenceLocked(definition);
    state.locked = IsLockedLocked(definition.key);
    state.isConstant = definition.isConstant;
    state.wireless = definition.wireless;
    out[definition.key] = state;
  }
  return out;
}

std::optional<PreferenceState> ConfigStore::Preference(const std::string& key) const {
  const ValueDefinition* definition = Find(PreferenceDefinitions(), key);
  if (definition == nullptr) return std::nullopt;
  std::lock_guard<std::mutex> guard(m_lock);
  PreferenceState state;
  state.value = EffectivePreferenceLocked(*definition);
  state.locked = IsLockedLocked(key);
  state.isConstant = definition->isConstant;
  state.wireless = definition->wireless;
  return state;
}

// An unknown key and a preference whose value is empty both give an empty text; use Preference to
// tell them apart. Configuration keys are unknown here.
std::string ConfigStore::Value(const std::string& key) const {
  const auto state = Preference(key);
  return state ? state->value : std::string();
}

bool ConfigStore::BoolValue(const std::string& key) const { return Value(key) == "true"; }

long long ConfigStore::IntegerValue(const std::string& key) const {
  const std::string text = Value(key);
  // Preferences that hold words, such as logLevel, make std::stoll throw and give 0, the same
  // answer as for an unknown key.
  try {
    return text.empty() ? 0 : std::stoll(text);
  } catch (...) {
    return 0;
  }
}

Json::Value ConfigStore::PreferencesJson() const {
  Json::Value out(Json::objectValue);
  // Preferences takes m_lock itself, so this method must not hold it.
  for (const auto& [key, state] : Preferences()) {
    Json::Value entry(Json::objectValue);
    entry["value"] = state.value;
    entry["locked"] = state.locked;
    entry["isConstant"] = state.isConstant;
    entry["wireless"] = state.wireless;
    out[key] = entry;
  }
  return out;
}

std::string ConfigStore::Configuration(const std::string& key) const {
  const ValueDefinition* definition = Find(ConfigurationDefinitions(), key);
  if (definition == nullptr) return {};
  std::lock_guard<std::mutex> guard(m_lock);
  return EffectiveLocked(*definition, true);
}

// All or nothing: one bad change refuses the batch, and a failed save leaves memory as it was.
// m_lock is held during the write too, so two callers cannot save in one order and update memory
// in the other.
ConfigStore::Result ConfigStore::Apply(const std::vector<std::pair<std::string, std::string>>& changes,
                                       bool configuration) {
  const auto& table = configuration ? ConfigurationDefinitions() : PreferenceDefinitions();
  const char* noun = configuration ? "configuration entry " : "preference ";
  const char* section = configuration ? "configuration" : "preferences";
  Result result;
  std::vector<std::string> changed;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    // Everything is checked before anything changes.
    std::vector<std::pair<std::string, std::string>> accepted;
    for (const auto& [key, value] : changes) {
      const ValueDefinition* definition = Find(table, key);
      if (definition == nullptr) {
        return {false, std::string("unknown ") + noun + Quoted(key), Failure::kUnknownKey};
      }
      if (definition->isConstant) {
        return {false, std::string(noun) + Quoted(key) + " cannot be changed", Failure::kLocked};
      }
      if (!configuration && IsLockedLocked(key)) {
        return {false, std::string(noun) + Quoted(key) + " is locked by the administrator", Failure::kLocked};
      }
      std::string normalized;
      std::string error;
      if (!ValidateValue(*definition, value, &normalized, &error)) {
        return {false, std::string(noun) + error, Failure::kInvalidValue};
      }
      accepted.emplace_back(key, normalized);
    }

    // Works on a copy, so each return before the swap leaves m_user untouched. If a key occurs
    // twice in `changes`, the later value wins.
    Layer next = m_user;
    for (const auto& [key, value] : accepted) {
      // Values are saved as JSON texts, even numbers and truth values; ScalarText accepts both
      // forms when the file is read again.
      next.root[section][key] = value;
      (configuration ? next.configuration : next.preferences)[key] = value;
    }
    if (!next.root.isMember("version")) next.root["version"] = kFileVersion;
    if (!m_paths.userFile.empty()) {
      std::string error;
      if (!AtomicFile::Write(m_paths.userFile, Serialize(next.root), &error)) {
        return {false, "the user configuration could not be saved: " + error, Failure::kNotSaved};
      }
    }

    std::map<std::string, std::string> before;
    // Must run before the swap, while m_user still holds the old values. The map also reduces a
    // repeated key to one entry, so listeners hear of it once.
    for (const auto& [key, value] : accepted) before[key] = EffectiveLocked(*Find(table, key), configuration);
    m_user = std::move(next);
    for (const auto& [key, value] : before) {
      // Compares effective values, not stored ones: setting logLevel to "low" when that is already
      // its default is saved but not announced.
      if (value != EffectiveLocked(*Find(table, key), configuration)) changed.push_back(key);
    }
  }
  // Runs after the block has released m_lock, so a listener may read the store or change it again
  // without a deadlock.
  if (!changed.empty()) Notify(changed);
  return result;
}

ConfigStore::Result ConfigStore::SetPreferences(const std::vector<std::pair<std::string, std::string>>& changes) {
  return Apply(changes, false);
}

ConfigStore::Result ConfigStore::SetPreference(const std::string& key, const std::string& value) {
  return Apply({{key, value}}, false);
}

ConfigStore::Result ConfigStore::SetConfiguration(const std::string& key, const std::string& value) {
  return Apply({{key, value}}, true);
}

int ConfigStore::AddListener(Listener listener) {
  std::lock_guard<std::mutex> guard(m_listenerLock);
  const int id = m_nextListenerId++;
  m_listeners[id] = std::move(listener);
  return id;
}

// An unknown id is ignored. A Notify already under way on another thread works on its own copy and
// may still call the listener after this returns, so what the listener uses must outlive that
// call.
void ConfigStore::RemoveListener(int id) {
  std::lock_guard<std::mutex> guard(m_listenerLock);
  m_listeners.erase(id);
}

void ConfigStore::Notify(const std::vector<std::string>& changed) {
  // The listeners are copied and called without m_listenerLock, so one of them may add or remove
  // listeners. They run on the thread that made the change, before Apply returns.
  std::vector<Listener> listeners;
  {
    std::lock_guard<std::mutex> guard(m_listenerLock);
    for (const auto& [id, listener] : m_listeners) listeners.push_back(listener);
  }
  for (const auto& listener : listeners) listener(changed);
}

}  // namespace TrilloSim
