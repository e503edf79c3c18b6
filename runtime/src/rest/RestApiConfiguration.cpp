// configuration/, trillo/ and plugins/: user preferences and the client mode, the runtime's
// identity and log, the connection to the update server and its environment test, and the
// softphone plug-ins.
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ConfigStore.h"
#include "rest/RestApiInternal.h"
#include "Simulation.h"
#include "foundation/Paths.h"
#include "foundation/SoftphoneNames.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace TrilloSim {

namespace {

// Sent by trillo/info as JSON text along with the build, so pages receive strings such as "100"
// and not numbers.
constexpr const char* kRuntimeVersion = "3.0.0";
constexpr const char* kRuntimeBuild = "100";
constexpr const char* kTimeFormat = "h:mm:ss tt";
// Polls of the update server, as the connection status shows them.
constexpr long long kPollIntervalSeconds = 4 * 3600;
// A test started with 3 goes to 2, 1 and 0 over three calls of StepServer, and the third call
// delivers the result.
constexpr int kValidationSteps = 3;
// The parameter a browser library adds to keep a GET request out of the cache.
constexpr const char* kCacheBuster = "_";
// A page's log line is cut to this many bytes.
constexpr std::size_t kMaxLogBytes = 8192;

// The account database comes first and the USER variable is only the fallback. With neither, the
// result is an empty string, which connectioninfo passes on as it is.
std::string UserName() {
  if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_name;
  const char* name = std::getenv("USER");
  return name != nullptr ? name : "";
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so the text stays
// terminated even if a long name is cut without a terminator. A failed call gives an empty name.
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Reads the store on every call, so a changed client mode counts from the next request on.
bool ProMode() { return Store().Configuration("clientMode") == "pro"; }

// The match is exact and case-sensitive; -1 marks an unknown word, which trillo/log turns into an
// error. "fatal" shares the error level, so trillo/log keeps the difference by prefixing the
// message.
int LevelOfSeverity(const std::string& severity) {
  if (severity == "trace") return Velmora::kLogTrace;
  if (severity == "debug") return Velmora::kLogDebug;
  if (severity == "info") return Velmora::kLogInfo;
  if (severity == "warn") return Velmora::kLogWarning;
  if (severity == "error" || severity == "fatal") return Velmora::kLogError;
  return -1;
}

// Combines the loaded plug-ins with two maps keyed by plug-in id: the pages' on/off choices and
// the reported status. It walks shared state without locking, so the caller must hold ModelMutex.
Json::Value PluginList(const SimRuntime& runtime, const RestState& state) {
  Json::Value list(Json::arrayValue);
  for (const auto& loaded : runtime.plugins) {
    const std::u16string category = FieldText(loaded.properties.category);
    if (category != Velmora::kCategorySoftphone && category != Velmora::kCategoryMedia) continue;
    const int id = loaded.properties.pluginId;
    const auto enabled = state.pluginEnabled.find(id);
    const auto status = runtime.pluginStatus.find(id);
    Json::Value item(Json::objectValue);
    item["id"] = id;
    // The map holds only explicit choices made through setpluginstate. A plug-in without an entry
    // counts as enabled, so only a stored false turns it off here.
    item["enabled"] = enabled == state.pluginEnabled.end() || enabled->second;
    item["locked"] = false;
    // A plug-in that has not reported a status has no entry and is shown as inactive.
    item["active"] = status != runtime.pluginStatus.end() && status->second == 2;
    item["version"] = U8(FieldText(loaded.properties.versionDigit));
    item["canbedefault"] = category == Velmora::kCategorySoftphone;
    item["canescalatetovoice"] = false;
    list.append(item);
  }
  return list;
}

// The environment test's result file, in a private folder of its own where the program's save
// command takes temporary files from (<temporary folder>VelmoraPivra/<unique name>).
std::string WriteValidationResults(bool hasError, std::string* error) {
  std::string folder;
  if (!Velmora::CreateUniqueTempFolder(folder)) {
    *error = std::string("no private temporary folder: ") + std::strerror(errno);
    return {};
  }
  const std::string path = folder + "/CloudValidationResults.csv";
  // O_EXCL makes the open fail if the name already exists, so nothing is overwritten, and mode
  // 0600 limits the file to its owner.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return {};
  }
  // Both rows come from the one flag, so they always agree: with hasError true the file reads
  // "Server connection,Failed" and "Authentication,Failed" under the header.
  const std::string content = std::string("Test,Result\r\nServer connection,") + (hasError ? "Failed" : "Passed") +
                              "\r\nAuthentication," + (hasError ? "Failed" : "Passed") + "\r\n";
  // A short write counts as a failure just like -1, so a path is returned only when the whole text
  // was accepted.
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!written) {
    *error = "the results could not be written";
    return {};
  }
  return path;
}

// Empties the current log in place and deletes its numbered backups. Problems are ignored: without
// a log folder nothing happens, and a file that is missing is simply passed over.
void ClearLogFiles() {
  const std::string folder = Velmora::Platform::UserLogFolder();
  if (folder.empty()) return;
  const std::string current = folder + "/Trillo.log";
  // The writer appends, so it goes on at the new end of the emptied file.
  const int fd = ::open(current.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  // The open has no O_CREAT, so a log that does not exist is not created, and O_NOFOLLOW refuses a
  // symbolic link in its place. Either case leaves fd negative.
  if (fd >= 0) ::close(fd);
  // Covers Trillo.log.1 to Trillo.log.5. A writer that kept more backups would need this bound
  // raised too.
  for (int backup = 1; backup <= 5; ++backup) ::unlink((current + "." + std::to_string(backup)).c_str());
}

}  // namespace

// Moves the server check and the environment test on by one step each; the two countdowns are
// independent and may end in the same call. ModelMutex must be held, as NoteRestChange demands it
// and the routes read the same state.
void StepServer(RestState& state) {
  // Only the exact text "false" makes the server unreachable; an unset or different value counts
  // as reachable.
  const bool reachable = Store().Configuration("serverReachable") != "false";
  // The test for > 0 comes before the decrement, so an idle counter stays at 0. The body runs
  // once, on the step from 1 to 0.
  if (state.checkStepsLeft > 0 && --state.checkStepsLeft == 0) {
    // The attempt is stamped even when the server is unreachable, while the success times keep
    // their older values. A failed check at 1000 thus leaves lastPollAttempt at 1000 and
    // lastPollSuccess unchanged.
    state.lastPollAttempt = NowSeconds();
    if (reachable) {
      state.lastPollSuccess = state.lastPollAttempt;
      // Moves only when a successful check finds at least one offer waiting, so it can lag behind
      // lastPollSuccess.
      if (!state.offers.empty()) state.lastPollSuccessUpdateFound = state.lastPollAttempt;
    }
    // Gives the optional a value, true or false; from then on connectioninfo and serverresponse
    // include authenticationSucceeded.
    state.authenticated = reachable;
    NoteRestChange(RestChange::kConnectionInfoChanged);
    NoteRestChange(RestChange::kUpdateListChanged);
  }
  if (state.validationStepsLeft > 0 && --state.validationStepsLeft == 0) {
    // Stored before the flag is raised, so a page that learns of the finished test reads the new
    // result.
    state.validationHasError = !reachable;
    NoteRestChange(RestChange::kCloudValidationFinished);
  }
}

// Registers the handlers of three path groups. Each entry holds the request name, whether the
// handler runs with ModelMutex held, and the handler itself, which returns the reply or throws
// RestError. A handler marked false must take the lock itself if it touches the model.
void AddConfigurationRoutes(RestRoutes& routes) {
  auto& configuration = routes["configuration"];
  configuration.push_back({"getuserpreferences", true, [](const RestRequest&) {
                             Json::Value reply(Json::objectValue);
                             reply["preferences"] = Store().PreferencesJson();
                             return reply;
                           }});
  // Writes the store, whose listeners take ModelMutex: runs without it.
  configuration.push_back({"setuserpreferences", false, [](const RestRequest& request) {
                             // The changes are gathered first and handed over in one call, so a
                             // value that is not a single scalar rejects the request before the
                             // store is touched.
                             std::vector<std::pair<std::string, std::string>> changes;
                             for (const auto& name : request.params.getMemberNames()) {
                               if (name == kCacheBuster) continue;
                               const auto value = JsonScalarText(request.params[name]);
                               if (!value) throw RestError{"the preference \"" + name + "\" must be a single value"};
                               changes.emplace_back(name, *value);
                             }
                             // A request carrying nothing but the cache parameter skips the store
                             // and still succeeds with an empty object.
                             if (!changes.empty()) {
                               const ConfigStore::Result result = Store().SetPreferences(changes);
                               if (!result.ok) throw RestError{result.error};
                             }
                             return Json::Value(Json::objectValue);
                           }});
  configuration.push_back({"getclientmode", true, [](const RestRequest&) {
                             Json::Value reply(Json::objectValue);
                             // This answer derives from "runMode", not from the "clientMode"
                             // setting that connectioninfo reports and ProMode tests. The two
                             // share a name in the replies but are separate values.
                             reply["clientMode"] = Store().Configuration("runMode") == "2" ? "massdfu" : "normal";
                             return reply;
                           }});
  configuration.push_back({"isLocalDFULocked", true, [](const RestRequest&) {
                             Json::Value reply(Json::objectValue);
                             reply["locked"] = Store().Configuration("localDfuLocked") == "true";
                             return reply;
                           }});
  configuration.push_back({"getthemes", true, [](const RestRequest&) {
                             Json::Value list(Json::arrayValue);
                             for (const auto& theme : SoundscapeThemes()) list.append(theme);
                             return list;
                           }});

  auto& trillo = routes["trillo"];
  trillo.push_back({"info", true, [](const RestRequest&) {
                      Json::Value reply(Json::objectValue);
                      reply["version"] = kRuntimeVersion;
                      reply["build"] = kRuntimeBuild;
                      return reply;
                    }});
  trillo.push_back({"connectioninfo", true, [](const RestRequest&) {
                      const RestState& state = TheRestState();
                      Json::Value reply(Json::objectValue);
                      reply["clientMode"] = Store().Configuration("clientMode");
                      reply["tenantid"] = Store().Configuration("tenantId");
                      // Three states reach the page: no field before the first finished check, "1"
                      // for success and an empty string for failure.
                      if (state.authenticated) reply["authenticationSucceeded"] = *state.authenticated ? "1" : "";
                      reply["authenticationUrl"] = Store().Configuration("serverUrl");
                      reply["networkShare"] = Store().Configuration("networkShare");
                      reply["clientUsername"] = UserName();
                      reply["clientHostname"] = HostName();
                      reply["groupMemberships"] = "";
                      reply["lastPollSuccessUpdtFound"] = static_cast<Json::Int64>(state.lastPollSuccessUpdateFound);
                      reply["lastPollSuccess"] = static_cast<Json::Int64>(state.lastPollSuccess);
                      reply["lastPollAttempt"] = static_cast<Json::Int64>(state.lastPollAttempt);
                      // Stays 0 until a check has been attempted. Afterwards it is the attempt
                      // plus 14400 seconds, so an attempt at 1000 gives 15400, whether or not that
                      // attempt succeeded.
                      reply["nextPollAttempt"] = static_cast<Json::Int64>(
                          state.lastPollAttempt != 0 ? state.lastPollAttempt + kPollIntervalSeconds : 0);
                      reply["formatString"] = kTimeFormat;
                      return reply;
                    }});
  trillo.push_back({"serverresponse", true, [](const RestRequest&) {
                      const RestState& state = TheRestState();
                      Json::Value reply(Json::objectValue);
                      // Absent while the answer is outstanding.
                      if (state.authenticated) reply["authenticationSucceeded"] = *state.authenticated ? "1" : "";
                      return reply;
                    }});
  // Writes the log, which needs no lock of the model.
  trillo.push_back({"log", false, [](const RestRequest& request) {
                      const std::string severity = request.Text("severity", "info");
                      const int level = LevelOfSeverity(severity);
                      if (level < 0) throw RestError{"the severity must be info, trace, debug, warn, error or fatal"};
                      const std::string message = std::string(Velmora::Platform::Utf8Prefix(request.Text("message"), kMaxLogBytes));
                      const std::string file = std::string(Velmora::Platform::Utf8Prefix(request.Text("filename", "<>"), 256));
                      const std::string line = std::string(Velmora::Platform::Utf8Prefix(request.Text("line", "<>"), 32));
                      // File "main.js" with line "42" gives "UI::main.js:42"; when the page sends
                      // neither, the text is "UI::<>:<>".
                      const std::string where = "UI::" + file + ":" + line;
                      // Without an installed logger the line is dropped and the page still gets a
                      // normal reply.
                      if (LogCallback logger = Velmora::GetLogger()) {
                        // A fatal "disk full" is logged at the error level as "FATAL disk full".
                        // The temporary string behind c_str() lives only until this call returns.
                        logger(level, (severity == "fatal" ? "FATAL " + message : message).c_str(), where.c_str(),
                               Velmora::kLogExtra);
                      }
                      return Json::Value(Json::objectValue);
                    }});
  trillo.push_back({"clearLogs", false, [](const RestRequest&) {
                      ClearLogFiles();
                      JournalAdd("clear-logs");
                      return Json::Value(Json::objectValue);
                    }});
  trillo.push_back({"validation", true, [](const RestRequest&) {
                      // Checked before anything changes, so a refused request neither starts a
                      // countdown nor leaves a journal entry.
                      if (!ProMode()) throw RestError{"the environment test needs the client mode pro"};
                      RestState& state = TheRestState();
                      // A request during a running test does not restart the countdown; it joins
                      // the test already under way, though it is journalled again.
                      if (state.validationStepsLeft == 0) state.validationStepsLeft = kValidationSteps;
                      JournalAdd("cloud-validation");
                      WakeProgress();
                      return Json::Value(Json::objectValue);
                    }});
  trillo.push_back({"getCloudValidationOverallResult", true, [](const RestRequest&) {
                      Json::Value reply(Json::objectValue);
                      // Starting a test does not reset this flag, so until StepServer finishes the
                      // new run the reply still carries the earlier result.
                      reply["hasError"] = TheRestState().validationHasError;
                      return reply;
                    }});
  trillo.push_back({"createCSVTempFile", false, [](const RestRequest&) {
                      bool hasError;
                      {
                        // The route runs without ModelMutex, so the lock is taken just long enough
                        // to copy the flag. The file is written after its release, keeping disk
                        // work from holding up the model.
                        ModelLock lock(ModelMutex());
                        hasError = TheRestState().validationHasError;
                      }
                      std::string error;
                      const std::string path = WriteValidationResults(hasError, &error);
                      // An empty path is the only sign of failure; the reason is in error.
                      if (path.empty()) throw RestError{"the results file cannot be written: " + error};
                      Json::Value reply(Json::objectValue);
                      reply["TempCSVFilePath"] = path;
                      return reply;
                    }});

  auto& plugins = routes["plugins"];
  plugins.push_back({"getsoftphonelist", true, [](const RestRequest&) {
                       return PluginList(*RunningRuntime(), TheRestState());
                     }});
  plugins.push_back({"setpluginstate", true, [](const RestRequest& request) {
                       const SimRuntime& runtime = *RunningRuntime();
                       // All names are checked before any is applied. If 12 is loaded and 999 is
                       // not, a request naming both throws and plug-in 12 keeps its setting.
                       std::vector<std::pair<int, bool>> changes;
                       for (const auto& name : request.queryNames) {
                         if (name == kCacheBuster) continue;
                         // Nine digits at most keep the number within int (999999999), so
                         // std::stoi cannot throw for range. Signs, blanks and empty names fail
                         // the digit test.
                         const bool digits = !name.empty() && name.size() <= 9 &&
                                             std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
                         const int id = digits ? std::stoi(name) : -1;
                         // Any loaded plug-in is accepted, including those of categories that
                         // getsoftphonelist leaves out. A name that is not a number arrives as -1
                         // and is expected to match none.
                         const bool loaded = std::any_of(runtime.plugins.begin(), runtime.plugins.end(),
                                                         [id](const LoadedPlugin& p) { return p.properties.pluginId == id; });
                         if (!loaded) throw RestError{"there is no plug-in \"" + name + "\""};
                         changes.emplace_back(id, request.Truth(name.c_str()));
                       }
                       RestState& state = TheRestState();
                       for (const auto& [id, enabled] : changes) {
                         state.pluginEnabled[id] = enabled;
                         JournalAdd("plugin-enabled " + std::to_string(id) + (enabled ? " true" : " false"));
                       }
                       // Raised once for the whole request, after all entries are stored, even if
                       // a value equals the one before. A request that names no plug-in raises
                       // nothing.
                       if (!changes.empty()) NoteRestChange(RestChange::kPluginConfigChanged);
                       return Json::Value(Json::objectValue);
                     }});
  plugins.push_back({"GetThirdPartyAppPluginName", true, [](const RestRequest&) {
                       Json::Value list(Json::arrayValue);
                       for (const auto& session : RunningRuntime()->sessions) {
                         // Lists only registered sessions whose plug-in id is 0, leaving out those
                         // tied to a plug-in.
                         if (session->pluginId != 0 || !session->registered) continue;
                         Json::Value item(Json::objectValue);
                         // The "pluginId" of this reply is the session's own id, since the plug-in
                         // id of every listed session is 0.
                         item["pluginId"] = session->id;
                         item["name"] = U8(session->name);
                         list.append(item);
                       }
                       return list;
                     }});
}

}  // namespace TrilloSim
