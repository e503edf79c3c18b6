// What the files of the request object share: the parsed request, the handler table, the state
// the requests keep between calls, and helpers for devices, product ids and replies.
//
// The state is guarded by ModelMutex(), like the world it describes. Handlers marked as model
// handlers run with ModelMutex held; the others (those that write the configuration store, whose
// listeners take ModelMutex) take it themselves where they need it.
#pragma once

#include <json/value.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devices/Devices.h"
#include "rest/RestApi.h"
#include "Runtime.h"

namespace TrilloSim {

// ---- requests ----

// A bad request: the reply is {"error": message}.
struct RestError {
  std::string message;
};

struct RestRequest {
  std::string family;  // "devices"
  std::string path;    // "getlist"
  // The query's and the body's fields (a JSON body's members, or form fields, bracketed names
  // such as values[0][value] nested), body fields after query fields.
  Json::Value params{Json::objectValue};
  // The names of the query's fields in their order (setpluginstate names plug-ins by them).
  std::vector<std::string> queryNames;

  bool Has(const char* name) const;
  // A field as text (numbers and truth values are written out); throws RestError when it is
  // missing, or is an object or array.
  std::string Text(const char* name) const;
  std::string Text(const char* name, const std::string& fallback) const;
  // A whole decimal number within the bounds; throws RestError otherwise.
  long long Integer(const char* name, long long minimum, long long maximum) const;
  // A product id written in hexadecimal, with or without "0x"; throws RestError otherwise.
  int ProductId(const char* name) const;
  // "true" or "false" (also a JSON truth value); throws RestError otherwise.
  bool Truth(const char* name) const;
  // An object field (a JSON body's member, or bracketed form fields); throws RestError otherwise.
  const Json::Value& Object(const char* name) const;
};

// A field's value as text, or nullopt for objects, arrays and null.
std::optional<std::string> JsonScalarText(const Json::Value& value);
// Parses a product id in hexadecimal ("0xa101", "A101", "a101"); nullopt when it is not one.
std::optional<int> ParseProductId(const std::string& text);
// "0xa101": the form the device records use.
std::string ProductIdText(int productId);

using RestHandler = std::function<Json::Value(const RestRequest&)>;

struct RestRoute {
  std::string path;      // "getlist"
  bool model = true;     // run with ModelMutex held
  RestHandler handler;
};

// The routes of each family, by family name ("devices", "configuration", ...).
using RestRoutes = std::map<std::string, std::vector<RestRoute>>;
void AddDeviceRoutes(RestRoutes& routes);
void AddSettingRoutes(RestRoutes& routes);
void AddUpdateRoutes(RestRoutes& routes);
void AddConfigurationRoutes(RestRoutes& routes);

// ---- state ----

// What devices/status has reported, so that the next reply holds only what changed.
struct StatusTracker {
  bool restarted = true;
  std::map<int, Json::Value> known;  // by device number: the record last reported
};

enum class JobKind { kUpdate, kArchiveDownload };

// A firmware or software update, or a settings-archive download, as updates/status reports it.
struct UpdateJob {
  JobKind kind = JobKind::kUpdate;
  std::string id;
  std::string phase = "notstarted";  // notstarted, downloading, inprogress, completed
  int percentage = 0;
  std::string reason;                // succeeded, failed, retry (when completed)
  int errorType = 0;
  int errorCode = 0;
  int maxDuration = 0;
  std::string updateType = "utFirmware";
  int productId = 0;                 // 0 for software updates
  std::string version;               // installed on success
  std::string language;              // a language pack: the language installed on success
  bool recovery = false;             // repairs damaged firmware
  bool active = false;               // steps still to run
  std::string package;               // installed through a handler library ("" simulated steps)
  std::string firmwareRun;           // the run of the package
  std::string installer;             // a suite update's installer, named to the update service when done
  bool silentInstall = false;        // offered as a silent update
};

// A failure the control face asked for, consumed by the next step of an update.
struct PendingFailure {
  std::string reason;
  int errorType = 0;
  int errorCode = 0;
};

struct OfferRecord {
  std::string id;
  std::string mode;        // dmSilent, ...
  std::string updateType;  // utFirmware, ...
  int productId = 0;
  std::string productName;
  std::string version;
  std::string notesPath;
  std::string instructions;
  std::string description;
  int notificationInterval = 1440;
  std::string path;
  int maxDuration = 0;
  std::string package;     // installed through a handler library ("" simulated)
};

// A read or write of the special (HCI) settings.
struct HciJob {
  bool active = false;
  bool write = false;
  int stepsLeft = 0;
  std::u16string devicePath;
  Json::Value requested{Json::objectValue};  // setting id -> {value}
  // The last outcome, reported until the next job starts.
  bool completed = false;
  bool success = false;
  bool psmapNotFound = false;
  int errorType = 0;
  int errorCode = 0;
  Json::Value settings{Json::objectValue};
};

struct RestState {
  std::array<bool, static_cast<std::size_t>(RestChange::kCount)> changes{};
  bool baseEvent = false;
  bool damagedCheck = false;
  StatusTracker status;

  // Updates (survive a restart of the runtime: they are the server's).
  std::vector<OfferRecord> offers;
  int nextOffer = 1;
  std::map<std::string, UpdateJob> jobs;  // by update id
  std::string runningUpdate;              // id of the update that runs, "" none
  std::string lastUpdate;                 // id of the last update started (retry)
  std::optional<PendingFailure> pendingFailure;
  int paceMs = 200;

  HciJob hci;

  int toneStepsLeft = 0;

  std::map<std::string, int> themeDownloads;  // theme -> steps left
  std::set<std::string> themesCached;

  // The update server.
  int checkStepsLeft = 0;                      // > 0 while a check runs
  std::optional<bool> authenticated;           // outcome of the last check
  long long lastPollAttempt = 0;               // seconds since 1970
  long long lastPollSuccess = 0;
  long long lastPollSuccessUpdateFound = 0;
  int validationStepsLeft = 0;
  bool validationHasError = false;

  std::map<int, bool> pluginEnabled;  // by plug-in id; missing: enabled
};

RestState& TheRestState();  // ModelMutex held

// Steps of the long operations; each runs one step of its kind (ModelMutex held).
void StepUpdateJobs(RestState& state);
void StepHciJob(RestState& state);
void StepTone(RestState& state);
void StepServer(RestState& state);
// Wakes the thread that runs the steps (after a job was started or the pace changed).
void WakeProgress();

// The session of the user interface starts again (at InitTrilloRuntime): what was reported to
// the last one is forgotten and running operations end (ModelMutex held).
void ResetRestSession(RestState& state);

// ---- devices ----

// A device as the requests name it: a device of the world, or the headset that an adapter
// carries (headset id not 0).
struct RestDevice {
  DevicePtr device;
  int headsetId = 0;

  explicit operator bool() const { return device != nullptr; }
  bool IsHeadset() const { return headsetId != 0; }
  int Number() const;
  int ProductId() const;
  std::u16string ProductName() const;
};

// Every device the requests know, in attach order, each adapter followed by its headset.
std::vector<RestDevice> RestDevices();
RestDevice FindRestDevice(long long number);
// The device with that product id (the first one); none when nothing has it.
RestDevice FindRestDeviceByProduct(int productId);
// The device named by the request field (its number); throws RestError for a malformed or
// unknown number.
RestDevice RequireDevice(const RestRequest& request, const char* field);

// The device record of the pages.
Json::Value DeviceRecord(const RestDevice& device);

// The soundscape themes the update server offers (file names).
const std::vector<std::string>& SoundscapeThemes();

// ---- small things ----

// At most `maxBytes` bytes and no control characters.
bool IsPlainText(const std::string& text, std::size_t maxBytes);
// One of the languages the devices speak ("en-US", "de-DE", ...).
bool IsKnownLanguage(const std::string& text);

long long NowSeconds();
// A compact one-line JSON text.
std::string CompactJson(const Json::Value& value);

}  // namespace TrilloSim
