// updates/: the offered updates, the checks before an update, the update run with its progress,
// failure and retry, damaged firmware and its recovery, the settings-archive and soundscape
// theme downloads.
//
// An update runs in steps (RestApi.cpp moves them on): "notstarted", "downloading" 0 to 100 %,
// "inprogress" 0 to 100 %, then "completed" with the reason "succeeded"; a failure asked for by
// the control face ends it at its next step with "failed" or "retry" and an error pair, and
// updates/retry runs it again.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "rest/RestApiInternal.h"
#include "Simulation.h"
#include "rest/SuiteInstallRequest.h"
#include "devices/SettingsFaces.h"
#include "firmware/FirmwareManager.h"
#include "firmware/Package.h"
#include "foundation/Products.h"
#include "foundation/SoftphoneNames.h"

namespace TrilloSim {

namespace {

// A simulated update takes ten steps: one leaves "notstarted", four download (25, 50, 75, 100) and
// five install (20, 40, 60, 80, 100). A retry that goes on at "inprogress" needs just the last
// five.
constexpr int kDownloadStep = 25;  // percent per step
constexpr int kInstallStep = 20;
// A theme download is a plain countdown without a percentage: StepUpdateJobs takes one off at each
// step and settles the download when the count reaches 0, here on the fourth step.
constexpr int kThemeSteps = 4;
// A soft limit on remembered jobs: TrimJobs passes over running jobs and the last update, so the
// map may stay above it.
constexpr std::size_t kMaxJobs = 32;
constexpr const char* kSoftwareName = "Velmora Pivra";

// Error pairs of the pages' error table (type 0).
constexpr int kTooManyDevices = 1;
constexpr int kNoDevice = 3;
constexpr int kLowBattery = 5;
// Covers more than a second update: StartUpdate also answers it while a call is up and when the
// run through a handler library cannot be started.
constexpr int kBusy = 7;
// The one code for a run that a handler library reports as failed and for a settings archive that
// cannot be installed.
constexpr int kTransferError = 9;
constexpr int kUpdateUnavailable = 10;
constexpr int kLowBatteryOverTheAir = 105;

// At least four upper-case digits with leading zeros, so 0x1A2 gives "01A2". The ids built from it
// are read back by SpecialIdProduct, so both must keep the same notation.
std::string Hex(int productId) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(productId));
  return text;
}

// These prefixes make an id carry its own product: getupdate and getcorrupted hand out such ids,
// and StartUpdate resolves them without an offer on the list. Product 0x01A2 has "LANG-01A2" and
// "REC-01A2".
constexpr const char* kLanguagePackPrefix = "LANG-";
constexpr const char* kRecoveryPrefix = "REC-";

std::string LanguagePackId(int productId) { return kLanguagePackPrefix + Hex(productId); }
std::string RecoveryId(int productId) { return kRecoveryPrefix + Hex(productId); }

// The product of a language-pack or recovery id; nullopt for other ids.
std::optional<int> SpecialIdProduct(const std::string& id, bool* recovery) {
  // The loop variable is a std::string, so the comparison with kRecoveryPrefix below compares text
  // and not pointers. When neither prefix fits, *recovery is not written, so the caller must
  // initialize it.
  for (const std::string prefix : {kLanguagePackPrefix, kRecoveryPrefix}) {
    if (id.compare(0, prefix.size(), prefix) != 0) continue;
    *recovery = prefix == kRecoveryPrefix;
    // The first prefix that fits decides: if the rest is not a product id, the result is what
    // ParseProductId makes of it and the other prefix is not tried.
    return ParseProductId(id.substr(prefix.size()));
  }
  return std::nullopt;
}

// The offer as the pages see it. The package is left out on purpose of the reply's shape: "path"
// is the name given by AddOffer, not the place of a file to install.
Json::Value OfferJson(const OfferRecord& offer) {
  Json::Value item(Json::objectValue);
  item["id"] = offer.id;
  item["mode"] = offer.mode;
  item["updateType"] = offer.updateType;
  item["objId"] = offer.productId;
  item["productName"] = offer.productName;
  item["updateVersion"] = offer.version;
  item["notesPath"] = offer.notesPath;
  item["instructions"] = offer.instructions;
  item["description"] = offer.description;
  item["notificationInterval"] = offer.notificationInterval;
  item["path"] = offer.path;
  item["maxDuration"] = offer.maxDuration;
  return item;
}

// A new offer of the update server, with its id, path and product.
OfferRecord& AddOffer(RestState& state, const char* updateType, const char* idPrefix, const char* mode,
                      const Velmora::ProductInfo* product) {
  OfferRecord record;
  // One counter serves all the prefixes, so the numbers do not repeat between kinds of offer: with
  // the counter at 7, a firmware offer becomes "FW-7" with the path "updates/FW-7.zip" and a
  // following software offer "SW-8".
  record.id = std::string(idPrefix) + "-" + std::to_string(state.nextOffer++);
  record.updateType = updateType;
  record.mode = mode;
  if (product != nullptr) {
    record.productId = product->productId;
    record.productName = U8(std::u16string(product->modelName));
    // Products flagged with a fixed duration bring their own value; for the others 0 stands until
    // RestOfferUpdate or the start request gives a duration.
    record.maxDuration = product->has(Velmora::kProductFixedUpdateDuration) ? Velmora::kFixedUpdateDuration : 0;
  } else {
    record.productName = kSoftwareName;
  }
  record.path = "updates/" + record.id + ".zip";
  state.offers.push_back(record);
  NoteRestChange(RestChange::kUpdateListChanged);
  // The reference points into state.offers, so the caller must fill in the remaining fields before
  // another offer is added or removed.
  return state.offers.back();
}

bool RemoveOffer(RestState& state, const std::string& id) {
  // The size before and after tells whether the id was there. An unknown id changes nothing and
  // notes no change, which lets Finish call this for language packs and recoveries that were not
  // on the list.
  const auto before = state.offers.size();
  state.offers.erase(std::remove_if(state.offers.begin(), state.offers.end(),
                                    [&id](const OfferRecord& offer) { return offer.id == id; }),
                     state.offers.end());
  if (state.offers.size() == before) return false;
  NoteRestChange(RestChange::kUpdateListChanged);
  return true;
}

// The pointer leads into state.offers and holds until the list changes. StartUpdate therefore
// copies what it needs into the job.
OfferRecord* FindOffer(RestState& state, const std::string& id) {
  for (auto& offer : state.offers) {
    if (offer.id == id) return &offer;
  }
  return nullptr;
}

// With several firmware offers for one product, the one offered first wins. Settings offers carry
// a product id too, hence the check of the type.
const OfferRecord* FirmwareOfferFor(const RestState& state, int productId) {
  for (const auto& offer : state.offers) {
    if (offer.updateType == "utFirmware" && offer.productId == productId) return &offer;
  }
  return nullptr;
}

int DevicesWithProduct(int productId) {
  int count = 0;
  for (const auto& device : RestDevices()) count += device.ProductId() == productId ? 1 : 0;
  return count;
}

bool LowBattery(const SimDevice& device) {
  // A device without a battery record does not count as low, so it can be updated.
  BatteryInfo record{};
  if (!device.BatteryRecord(record)) return false;
  // These charge states outrule the level: even an empty battery passes in them.
  if (record.chargeState >= 3 && record.chargeState <= 5) return false;
  // The order of the checks matters: a record with talk time is judged by its level, 0 or 1 being
  // low, and the battery family is not looked at.
  if (record.hasTalkTime != 0) return record.level <= 1;
  switch (device.product.battery) {
    // 19 percent is low, 20 percent is not.
    case Velmora::BatteryFamily::Percent: return record.percent < 20;
    // Without any steps a step of 0 says nothing about the charge, so it does not count as low.
    case Velmora::BatteryFamily::Tarnok: return record.stepCount > 0 && record.step == 0;
    default: return record.levelIndex == 0;
  }
}

// The first error that keeps an update for the product from starting; 0 when it may start.
int PrerequisiteError(const RestState& state, int productId, bool overTheAir) {
  // The order decides which error the user sees: a running update hides a missing device, and a
  // duplicate device hides a low battery.
  if (!state.runningUpdate.empty()) return kBusy;
  const RestDevice device = FindRestDeviceByProduct(productId);
  if (!device) return kNoDevice;
  // The lookup above yields one device, and with two of the same product attached nothing would
  // tell which one is meant.
  if (DevicesWithProduct(productId) > 1) return kTooManyDevices;
  // The kind of connection does not change the test, just the code: 105 over the air, otherwise 5.
  if (LowBattery(*device.device)) return overTheAir ? kLowBatteryOverTheAir : kLowBattery;
  return 0;
}

Json::Value Outcome(const std::string& status, int errorType, int errorCode) {
  Json::Value reply(Json::objectValue);
  reply["status"] = status;
  reply["ErrorType"] = errorType;
  reply["ErrorCode"] = errorCode;
  return reply;
}

void TrimJobs(RestState& state) {
  // Goes through the map in its own order, not by age, and stops as soon as 32 jobs are left. With
  // 33 jobs the first finished one that is not the last update goes.
  for (auto it = state.jobs.begin(); state.jobs.size() > kMaxJobs && it != state.jobs.end();) {
    // A running job is still being stepped, and updates/retry looks up the last update by its id,
    // so neither may be dropped.
    const bool keep = it->second.active || it->first == state.lastUpdate;
    it = keep ? std::next(it) : state.jobs.erase(it);
  }
}

void PostThemeDownloadState(int stateCode) {
  // Without a running runtime there are no sinks to tell, and the event is dropped. The codes used
  // here are 0 when a download starts, 1 when the theme is cached and 2 when the download failed.
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return;
  const SoundscapeStateEventArgs args{stateCode};
  PostToSinks(nullptr, runtime->soundscapeSinks,
              [args](ISessionManagerIntSoundscapeEvents* sink) { sink->onSoundscapeThemeDownloadState(args); });
}

// Makes `job` the running update (it starts at `phase`).
void Run(RestState& state, UpdateJob& job, const std::string& phase) {
  // Clears what an earlier run left, so that a retried job does not show its old reason and error
  // pair while it runs again. A caller that needs the old reason must read it before this.
  job.phase = phase;
  job.percentage = 0;
  job.reason.clear();
  job.errorType = 0;
  job.errorCode = 0;
  job.active = true;
  // An archive download does not claim runningUpdate, so it runs beside an update without blocking
  // it, and lastUpdate keeps naming the update that can be retried.
  if (job.kind == JobKind::kUpdate) {
    state.runningUpdate = job.id;
    state.lastUpdate = job.id;
    TheWorld().updateRunning = true;
    NoteRestChange(RestChange::kUpdateExecutingChanged);
    // A run through a handler library reports itself (its activity notifier).
    if (job.updateType == "utFirmware" && job.package.empty()) PostFirmwareUpdateEvent(true);
  }
  JournalAdd("update-start " + job.id + " " + ProductIdText(job.productId));
  // Run itself moves nothing on; the first progress of a simulated job comes with the next call of
  // StepUpdateJobs.
  WakeProgress();
}

// The US English language id that the handlers' language parameter also writes as 0x8001.
constexpr std::uint16_t kUsEnglish = 0x0409;
// HandlerLanguage passes this id through unchanged as "32769"; RecordInstalled turns it back into
// 0x0409 before it looks for a language tag.
constexpr unsigned long kUsEnglishAlias = 0x8001;

// The page's language choice ("fr-FR", or a language id in C notation) as the handlers' language
// parameter (a language id in C notation); "" for a language nobody knows.
std::string HandlerLanguage(const std::string& language) {
  // Names come first; an id of 0 means that the name is unknown, and the text is then tried as a
  // number.
  if (const std::uint16_t id = VoicePromptLanguageId(language); id != 0) return std::to_string(id);
  char* end = nullptr;
  // Base 0 accepts C notation, so "0x40C" and "1036" both give "1036". The whole text must be used
  // up and the value fit 16 bits: "12x" and "0x10000" give "".
  const unsigned long number = std::strtoul(language.c_str(), &end, 0);
  if (!language.empty() && end != nullptr && *end == '\0' && number <= 0xFFFF) return std::to_string(number);
  return {};
}

// What a run through a handler library installed, for the device's record: the version only with
// a firmware image, the language only from the language pack written.
void RecordInstalled(SimDevice& target, bool headset, const UpdateJob& job, const FirmwareRunOutcome& outcome) {
  // Tells whether anything besides language packs was written. A run that wrote just a language
  // pack must leave the firmware version and the damaged mark as they are.
  bool image = false;
  for (const InstalledFile& file : outcome.installed) {
    if (!file.languagePack) {
      image = true;
      continue;
    }
    const unsigned long language = static_cast<unsigned long>(file.languageId);
    // The alias has to become the ordinary US English id first, because the tag is looked up by
    // language id. A language without a tag leaves the device's setting alone; with several packs
    // the last known one stays.
    const std::string tag = VoicePromptLanguageTag(language == kUsEnglishAlias ? kUsEnglish : static_cast<std::uint16_t>(language));
    if (!tag.empty()) target.settings[51] = tag;
  }
  // An empty version or "<>" names no version, so the one on record stays.
  if (image && !job.version.empty() && job.version != "<>") {
    target.firmware[headset ? FirmwareVersion_Bluetooth : FirmwareVersion_Usb] = U16(job.version);
  }
  // Needs both: a recovery job that wrote no image leaves the device marked as damaged.
  if (image && job.recovery) target.rest.damaged = false;
}

// Ends the job. `outcome`: what its run through a handler library installed (null for an update
// made of simulated steps, which installs the offered version and the chosen language).
void Finish(RestState& state, UpdateJob& job, const std::string& reason, int errorType, int errorCode,
            const FirmwareRunOutcome* outcome = nullptr) {
  // Clearing this first takes the job out of stepping and out of FollowFirmwareJob, so a job ends
  // once for each run. On a failure the percentage stays where it stopped, for example at 50.
  job.active = false;
  job.phase = "completed";
  job.reason = reason;
  job.errorType = errorType;
  job.errorCode = errorCode;
  if (reason == "succeeded") job.percentage = 100;
  JournalAdd("update-end " + job.id + " " + reason);
  // Returns before the update state below is touched: Run did not claim it for an archive
  // download, and clearing it here would end the mark of an update running alongside.
  if (job.kind == JobKind::kArchiveDownload) {
    if (reason == "succeeded") {
      // With this mark set, getupdate stops proposing the settings archive for the device.
      if (const RestDevice device = FindRestDeviceByProduct(job.productId)) device.device->rest.hciArchive = true;
    }
    return;
  }
  state.runningUpdate.clear();
  TheWorld().updateRunning = false;
  NoteRestChange(RestChange::kUpdateExecutingChanged);
  if (job.updateType == "utFirmware" && job.package.empty()) PostFirmwareUpdateEvent(false);
  // Nothing installed: the offer stays and the device keeps what it had.
  if (reason != "succeeded") return;
  // A suite update hands its installer over at this point, after the simulated steps have
  // succeeded; a failed or interrupted one leaves no request behind.
  if (!job.installer.empty()) WriteSuiteInstallRequest(job.installer, job.silentInstall);
  // Software offers have no product and so no device whose record could change.
  if (job.productId != 0) {
    if (const RestDevice device = FindRestDeviceByProduct(job.productId)) {
      SimDevice& target = *device.device;
      if (outcome != nullptr) {
        RecordInstalled(target, device.IsHeadset(), job, *outcome);
      } else {
        // A language pack or recovery started by its special id has no version, so it changes the
        // language or the damaged mark and keeps the firmware version.
        if (!job.version.empty() && job.version != "<>") {
          target.firmware[device.IsHeadset() ? FirmwareVersion_Bluetooth : FirmwareVersion_Usb] = U16(job.version);
        }
        if (!job.language.empty()) target.settings[51] = job.language;
        if (job.recovery) target.rest.damaged = false;
      }
      NoteRestChange(RestChange::kFirmwareVersionChanged);
    }
  }
  // The offer is used up. For an id that was not on the list this does nothing.
  RemoveOffer(state, job.id);
}

void Step(RestState& state, UpdateJob& job) {
  // A run through a handler library moves on by itself (FollowFirmwareJob).
  if (!job.package.empty()) return;
  // The requested failure hits the running simulated update and no archive download. It waits,
  // also across updates, until such an update takes a step, since jobs with a package have already
  // returned above.
  if (job.kind == JobKind::kUpdate && job.id == state.runningUpdate && state.pendingFailure) {
    // Copied and cleared before use, so one request fails one update and a retry can succeed.
    const PendingFailure failure = *state.pendingFailure;
    state.pendingFailure.reset();
    Finish(state, job, failure.reason, failure.errorType, failure.errorCode);
    return;
  }
  // This step changes just the phase; the first 25 percent come with the next one.
  if (job.phase == "notstarted") {
    job.phase = "downloading";
    job.percentage = 0;
  } else if (job.phase == "downloading") {
    // The step that reaches 100 also moves the job on, so after a step an update stands at
    // "downloading" with at most 75, then at "inprogress" with 0.
    job.percentage = std::min(100, job.percentage + kDownloadStep);
    if (job.percentage >= 100) {
      if (job.kind == JobKind::kArchiveDownload) {
        // The archive the simulated server hands out (the configuration entry "settingsArchive")
        // brings the key maps that the Bluetooth handler reads.
        const std::string archive = Store().Configuration("settingsArchive");
        std::vector<std::string> installed;
        // Without a configured archive there is nothing to install and the download counts as a
        // success.
        const std::string error = archive.empty() ? std::string() : InstallKeyMapArchive(archive, &installed);
        // Runs before the error check, so key maps reported as installed are journaled even when
        // the archive as a whole ends in an error.
        for (const std::string& name : installed) JournalAdd("keymap-installed " + name);
        if (!error.empty()) {
          VLM_LOG_WARNING("The settings archive of " << job.id << " is not installed: " << error);
          // The device's archive mark stays unset, so getupdate goes on proposing the archive.
          Finish(state, job, "failed", 0, kTransferError);
          return;
        }
        Finish(state, job, "succeeded", 0, 0);
      } else {
        job.phase = "inprogress";
        job.percentage = 0;
      }
    }
  } else if (job.phase == "inprogress") {
    job.percentage = std::min(100, job.percentage + kInstallStep);
    if (job.percentage >= 100) Finish(state, job, "succeeded", 0, 0);
  }
}

// Starts the run that installs the job's package on the device of its product; "" or why not.
std::string StartFirmwareJob(UpdateJob& job) {
  // The device is looked up anew at each start, so a retry uses the path that the device has at
  // that moment.
  const RestDevice device = FindRestDeviceByProduct(job.productId);
  if (!device) return "no device of the product " + ProductIdText(job.productId) + " is attached";
  FirmwareRunRequest request;
  request.device = U8(device.device->path);
  request.package = job.package;
  request.updateId = job.id;
  // The user's choices reach the handlers as their parameters.
  if (!job.language.empty()) {
    const std::string language = HandlerLanguage(job.language);
    // An unknown language does not stop the update: it is logged and the run goes without the
    // parameter.
    if (language.empty()) {
      VLM_LOG_WARNING("The update " << job.id << " passes no language: \"" << job.language << "\" is not one");
    } else {
      request.parameters.emplace_back("dfuparamLang", language);
    }
  }
  if (job.recovery) request.parameters.emplace_back("dfuparamRecovery", "true");
  // The run's id is written into the job, and FollowFirmwareJob finds the job by it. A retry
  // replaces the id, so late reports of the earlier run no longer match.
  return StartFirmwareRun(request, &job.firmwareRun);
}

// Follows a run that installs a package for an update: its progress, and its end as the update's.
void FollowFirmwareJob(const std::string& runId) {
  FirmwareRunInfo info;
  // Both the progress and the result are fetched before the model lock is taken; if either is not
  // to be had, the job stays as it is.
  if (!FollowFirmwareRun(runId, SIZE_MAX, 0, info)) return;
  FirmwareRunOutcome outcome;
  if (!FirmwareRunResult(runId, outcome)) return;
  ModelLock lock(ModelMutex());
  RestState& state = TheRestState();
  for (auto& [id, job] : state.jobs) {
    // Finished jobs are passed over, so a repeated report of the end does nothing. Finish does not
    // add or erase jobs, which keeps this loop's iteration valid.
    if (!job.active || job.firmwareRun != runId) continue;
    // Any state other than the three below just moves the percentage.
    job.percentage = info.percentage;
    if (info.state == "completed") {
      Finish(state, job, "succeeded", 0, 0, &outcome);
    } else if (info.state == "nothingtodo") {
      // Ends the job without a success: the offer stays on the list, nothing is recorded on the
      // device and updates/retry accepts the job.
      Finish(state, job, "nothingtodo", 0, 0, &outcome);
    } else if (info.state == "failed") {
      Finish(state, job, "failed", 0, kTransferError);
    }
  }
}

// The variable exists for its initializer, which registers the listener while the program loads.
// The order of such initializers between source files is not fixed, so the registration must not
// depend on another file's.
const bool g_followsFirmwareRuns = [] {
  SetFirmwareRunListener(FollowFirmwareJob);
  return true;
}();

bool IsOnDisk(const std::string& path) {
  // Only an absolute path that exists counts. The paths made up by AddOffer, such as
  // "updates/FW-7.zip", are relative and so do not pass.
  struct stat info {};
  return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0;
}

// Starts an update from the request's parameters, or says why it cannot start.
Json::Value StartUpdate(const RestRequest& request) {
  // Two kinds of refusal: a malformed parameter throws a RestError, while a well-formed request
  // that cannot start now gets the status "failed" with an error pair.
  RestState& state = TheRestState();
  const std::string id = request.Text("id");
  if (id.empty() || !IsPlainText(id, 128)) throw RestError{"an update id has 1 to 128 characters"};
  const std::string path = request.Text("path", "");
  if (!IsPlainText(path, 4096)) throw RestError{"an update path has at most 4096 characters and no control characters"};
  const std::string pidText = request.Text("pid", "");
  const std::optional<int> pidParameter = pidText.empty() ? std::nullopt : ParseProductId(pidText);
  if (!pidText.empty() && !pidParameter) throw RestError{"the parameter \"pid\" must be a product id in hexadecimal"};
  // -1 means that no duration was given. "undefined" is the text a script makes of a missing value
  // and counts as not given, whereas "0" is a value and replaces the offer's duration.
  const int maxDuration = request.Has("maxDuration") && !request.Text("maxDuration").empty() &&
                                  request.Text("maxDuration") != "undefined"
                              ? static_cast<int>(request.Integer("maxDuration", 0, 1440))
                              : -1;
  std::string language = request.Text("dfuparamLang", "");
  if (!language.empty() && !IsPlainText(language, 16)) throw RestError{"\"" + language + "\" is not a language"};
  const bool overTheAir = request.Text("dfuparamIsWireless", "") == "true";

  UpdateJob job;
  job.id = id;
  job.language = language;
  job.recovery = request.Text("dfuparamRecovery", "") == "true";
  bool recovery = false;
  const std::optional<int> special = SpecialIdProduct(id, &recovery);
  // The sources are tried in order: an offer on the list, then an id that carries its product,
  // then a product id with a path. An offer therefore wins over the other parameters.
  if (const OfferRecord* offer = FindOffer(state, id)) {
    job.updateType = offer->updateType;
    job.productId = offer->productId;
    job.version = offer->version;
    job.maxDuration = offer->maxDuration;
    // A suite update's package is its installer, installed by the update service.
    (offer->updateType == "utSoftware" ? job.installer : job.package) = offer->package;
    // Kept with the job because the offer may be withdrawn before the installer is handed over in
    // Finish.
    job.silentInstall = offer->mode == "dmSilent";
  } else if (special) {
    // A language pack, or the recovery of damaged firmware.
    job.productId = *special;
    // Either the parameter or the "REC-" id is enough to make this a recovery.
    job.recovery = job.recovery || recovery;
  } else if (pidParameter && !path.empty()) {
    // An archive the user chose on disk: installed through the product's handler library.
    job.productId = *pidParameter;
    // A path that is not on disk leaves the package empty, and the update then runs in simulated
    // steps.
    if (IsOnDisk(path)) job.package = path;
  } else {
    // Neither an offer, a special id nor a product with a path: nothing says what to install.
    return Outcome("failed", 0, kUpdateUnavailable);
  }
  if (maxDuration >= 0) job.maxDuration = maxDuration;

  // Without a device to write to, the checks of presence, duplicates and battery do not apply;
  // what remains is that one update runs at a time.
  if (job.updateType == "utSoftware" || job.productId == 0) {
    if (!state.runningUpdate.empty()) return Outcome("failed", 0, kBusy);
  } else if (const int error = PrerequisiteError(state, job.productId, overTheAir)) {
    return Outcome("failed", 0, error);
  }
  SimRuntime* runtime = RunningRuntime();
  // A call blocks every kind of update, also a software update that touches no device.
  if (runtime != nullptr && !runtime->calls.empty()) return Outcome("failed", 0, kBusy);

  if (!job.package.empty()) {
    // Started before the job is stored, so a refusal leaves neither a job nor a running update
    // behind. The reason goes to the log; the page gets the busy code whatever it was.
    if (const std::string error = StartFirmwareJob(job); !error.empty()) {
      VLM_LOG_WARNING("The update " << id << " cannot start: " << error);
      return Outcome("failed", 0, kBusy);
    }
  }
  // Starting the same id again replaces its earlier job. Run must get the stored element and not
  // the local copy, because later steps change the one in the map.
  UpdateJob& stored = state.jobs[id] = job;
  Run(state, stored, stored.package.empty() ? "notstarted" : "inprogress");
  if (!path.empty()) JournalAdd("update-archive " + id + " " + path);
  // After Run the new job is active and the last update, so trimming cannot remove it.
  TrimJobs(state);
  return Outcome("success", 0, 0);
}

// Programs that hold the headset and must be closed before its firmware is written (lower case).
const std::vector<std::u16string>& ToxicProcesses() {
  static const std::vector<std::u16string> names{LowerAscii(Velmora::kProcessNameLync),
                                                 LowerAscii(Velmora::kProcessNameCommunicatorLower)};
  return names;
}

}  // namespace

// The complete list of themes that can be downloaded; downloadauvoratheme answers "invalidConfig"
// for other names.
const std::vector<std::string>& SoundscapeThemes() {
  static const std::vector<std::string> themes{"ocean.wav", "forest.flac", "rain.flac", "chime.wav"};
  return themes;
}

void StepUpdateJobs(RestState& state) {
  // Each active job takes one step per call. Step changes jobs in place and does not add or erase
  // any, so the iteration stays valid.
  for (auto& [id, job] : state.jobs) {
    if (job.active) Step(state, job);
  }
  for (auto it = state.themeDownloads.begin(); it != state.themeDownloads.end();) {
    // Counts 4, 3, 2, 1 and settles at 0.
    if (--it->second > 0) {
      ++it;
      continue;
    }
    // The server is asked about when the countdown ends, not when it starts. Only the text "false"
    // means unreachable, so an entry that is not set lets the download succeed.
    if (Store().Configuration("serverReachable") != "false") {
      state.themesCached.insert(it->first);
      NoteRestChange(RestChange::kThemeDownloadDone);
      PostThemeDownloadState(1);
    } else {
      NoteRestChange(RestChange::kThemeDownloadFailed);
      PostThemeDownloadState(2);
    }
    // Removed after success and failure alike, so a failed theme can be requested again. It comes
    // last because the key is still needed above.
    it = state.themeDownloads.erase(it);
  }
}

std::string RestOfferUpdate(const UpdateOffer& offer, std::string* id) {
  static const std::map<std::string, std::pair<const char*, const char*>> types{
      {"firmware", {"utFirmware", "FW"}},          {"software", {"utSoftware", "SW"}},
      {"settings", {"utDeviceSettings", "DS"}},    {"adminconfig", {"utAdminClientConfig", "AC"}},
      {"softwaresettings", {"utSoftwareSettings", "SS"}},
  };
  static const std::map<std::string, const char*> modes{
      {"silent", "dmSilent"}, {"advertise", "dmAdvertise"}, {"local", "dmLocal"}, {"forced", "dmForced"}};
  // All checks of the text, ranges and package come before the lock and before AddOffer, so a
  // refused offer leaves no trace in the state. The result is "" on success, otherwise the reason.
  const auto type = types.find(offer.type);
  if (type == types.end()) return "an update is firmware, software, settings, adminconfig or softwaresettings";
  const auto mode = modes.find(offer.mode);
  if (mode == modes.end()) return "an update's mode is silent, advertise, local or forced";
  if (!IsPlainText(offer.version, 24)) return "an update version has at most 24 characters";
  if (!IsPlainText(offer.notesPath, 512) || !IsPlainText(offer.description, 1024) || !IsPlainText(offer.instructions, 1024)) {
    return "release notes address (512), description and instructions (1024) are too long or hold control characters";
  }
  if (offer.notificationInterval < 0 || offer.notificationInterval > 10080) return "a reminder interval is 0 to 10080 minutes";
  if (offer.maxDuration < 0 || offer.maxDuration > 1440) return "a duration is 0 to 1440 minutes";
  // The package is optional; the test for an empty one comes first because front() needs a
  // character.
  if (!offer.package.empty() && ((offer.type != "firmware" && offer.type != "software") || offer.package.front() != '/' ||
                                 !IsPlainText(offer.package, 4096))) {
    return "a package is an absolute path of at most 4096 characters, offered with a firmware or software update";
  }

  ModelLock lock(ModelMutex());
  const Velmora::ProductInfo* product = nullptr;
  // The other types keep a null product, for which AddOffer uses the software's name.
  if (offer.type == "firmware" || offer.type == "settings") {
    int productId = offer.productId;
    // A product id given outright wins and needs no attached device. With 0 the product comes from
    // the named device, or from the active one when no path is given.
    if (productId == 0) {
      const DevicePtr device = offer.device.empty() ? TheWorld().Active() : TheWorld().Find(U16(offer.device));
      if (device == nullptr) {
        return offer.device.empty() ? "no device is active" : "no device with the path \"" + offer.device + "\" is attached";
      }
      productId = device->product.productId;
    }
    product = Velmora::FindProduct(productId);
    if (product == nullptr) return "there is no product with the id " + ProductIdText(productId);
  }
  // The record is already on the list while its fields are filled in; the model lock is held until
  // it is complete.
  OfferRecord& record = AddOffer(TheRestState(), type->second.first, type->second.second, mode->second, product);
  record.version = offer.version;
  record.notesPath = offer.notesPath;
  record.description = offer.description;
  record.instructions = offer.instructions;
  record.notificationInterval = offer.notificationInterval;
  record.package = offer.package;
  // 0 means not given and keeps the duration that AddOffer took from the product.
  if (offer.maxDuration > 0) record.maxDuration = offer.maxDuration;
  if (id != nullptr) *id = record.id;
  return {};
}

std::string RestWithdrawUpdate(const std::string& id) {
  ModelLock lock(ModelMutex());
  // Takes away the offer alone. An update already started from it runs on, since its job holds its
  // own copy of the data.
  if (!RemoveOffer(TheRestState(), id)) return "no update with the id \"" + id + "\" is offered";
  return {};
}

std::string RestFailUpdate(const std::string& reason, int errorType, int errorCode) {
  if (reason != "failed" && reason != "retry") return "an update ends with the reason failed or retry";
  if (errorType < 0 || errorType > 3) return "an error type is 0 to 3";
  if (errorCode < 0 || errorCode > 999) return "an error code is 0 to 999";
  ModelLock lock(ModelMutex());
  // Just stored here; Step applies it to the next simulated update that moves. A second request
  // before that replaces the first.
  TheRestState().pendingFailure = PendingFailure{reason, errorType, errorCode};
  return {};
}

// The handlers take no ModelLock themselves, unlike the offer, withdraw and fail functions above,
// which lock before they touch the same state.
void AddUpdateRoutes(RestRoutes& routes) {
  auto& updates = routes["updates"];
  updates.push_back({"candoupdate", true, [](const RestRequest&) {
                       SimRuntime* runtime = RunningRuntime();
                       Json::Value reply(Json::objectValue);
                       reply["candoupdate"] = runtime != nullptr && runtime->calls.empty() &&
                                              TheRestState().runningUpdate.empty();
                       return reply;
                     }});
  updates.push_back({"getupdates", true, [](const RestRequest&) {
                       Json::Value list(Json::arrayValue);
                       for (const auto& offer : TheRestState().offers) list.append(OfferJson(offer));
                       return list;
                     }});
  updates.push_back({"getupdate", true, [](const RestRequest& request) {
                       const int productId = request.ProductId("pid");
                       Json::Value reply(Json::objectValue);
                       reply["objId"] = productId;
                       reply["ErrorType"] = 0;
                       reply["ErrorCode"] = 0;
                       // The answer follows a fixed preference: an offered firmware update, then
                       // the settings archive, then a language pack, then nothing. Only the first
                       // sets isUpdateValid to true.
                       if (const OfferRecord* offer = FirmwareOfferFor(TheRestState(), productId)) {
                         reply["id"] = offer->id;
                         reply["isUpdateValid"] = true;
                         reply["path"] = offer->path;
                         reply["updateType"] = offer->updateType;
                         return reply;
                       }
                       const RestDevice device = FindRestDeviceByProduct(productId);
                       reply["isUpdateValid"] = false;
                       reply["path"] = "";
                       // Applies until the archive has been downloaded: downloadhciarchive sets
                       // the mark on success, and the same question then falls through to the
                       // language pack or to the error 10.
                       if (device && !device.IsHeadset() && !device.device->rest.hciArchive) {
                         // The settings archive of the special settings.
                         reply["id"] = "SET-" + Hex(productId);
                         reply["updateType"] = "utDeviceSettings";
                       } else if (device && (device.IsHeadset() || device.device->rest.dfuLanguage)) {
                         // Language packs are always available for headsets that take their
                         // language with their firmware.
                         reply["id"] = LanguagePackId(productId);
                         reply["updateType"] = "utFirmware";
                       } else {
                         reply["id"] = "";
                         reply["updateType"] = "";
                         reply["ErrorCode"] = kUpdateUnavailable;
                       }
                       return reply;
                     }});
  updates.push_back({"checkPrerequisites", true, [](const RestRequest& request) {
                       // Runs the same check as StartUpdate but as not wireless, so a low battery
                       // gives 5 here. It does not look at calls, which StartUpdate does in
                       // addition.
                       const int error = PrerequisiteError(TheRestState(), request.ProductId("pid"), false);
                       return Outcome(error == 0 ? "ok" : "failed", 0, error);
                     }});
  updates.push_back({"start", true, StartUpdate});
  updates.push_back({"status", true, [](const RestRequest& request) {
                       const std::string id = request.Text("id");
                       const auto& jobs = TheRestState().jobs;
                       const auto found = jobs.find(id);
                       // An id that is unknown or already trimmed is answered with the values of a
                       // new job, not with an error.
                       const UpdateJob job = found != jobs.end() ? found->second : UpdateJob{};
                       Json::Value reply(Json::objectValue);
                       reply["status"] = job.phase;
                       reply["percentage"] = job.percentage;
                       reply["reason"] = job.reason;
                       reply["ErrorType"] = job.errorType;
                       reply["ErrorCode"] = job.errorCode;
                       reply["maxDuration"] = job.maxDuration;
                       return reply;
                     }});
  updates.push_back({"retry", true, [](const RestRequest&) {
                       RestState& state = TheRestState();
                       const auto found = state.jobs.find(state.lastUpdate);
                       // Whatever ended without success may be retried, "nothingtodo" included.
                       // Archive downloads cannot get here, as Run does not enter them as the last
                       // update.
                       if (found == state.jobs.end() || found->second.active || found->second.phase != "completed" ||
                           found->second.reason == "succeeded") {
                         throw RestError{"there is no interrupted update to retry"};
                       }
                       if (!state.runningUpdate.empty()) throw RestError{"another update runs"};
                       UpdateJob& job = found->second;
                       if (!job.package.empty()) {
                         // A package is installed again from its start.
                         if (const std::string error = StartFirmwareJob(job); !error.empty()) throw RestError{error};
                         // Begins at "inprogress" as in StartUpdate, because a package has no
                         // download phase.
                         Run(state, job, "inprogress");
                         return Json::Value(Json::objectValue);
                       }
                       // An update that was only interrupted goes on installing; a failed one starts again.
                       Run(state, job, job.reason == "retry" ? "inprogress" : "notstarted");
                       return Json::Value(Json::objectValue);
                     }});
  updates.push_back({"toxicapps", true, [](const RestRequest& request) {
                       request.ProductId("pid");
                       bool toxic = false;
                       // The product plays no part: the answer depends on the running programs
                       // alone.
                       for (const auto& name : ToxicProcesses()) toxic = toxic || TheWorld().IsRunning(name);
                       Json::Value reply(Json::objectValue);
                       reply["result"] = toxic ? 1 : 0;
                       return reply;
                     }});
  updates.push_back({"getcorrupted", true, [](const RestRequest&) {
                       Json::Value devices(Json::arrayValue);
                       for (const auto& device : TheWorld().devices) {
                         if (!device->rest.damaged) continue;
                         const int productId = device->product.productId;
                         Json::Value item(Json::objectValue);
                         item["pid"] = productId;
                         // Passing this id to updates/start leads to the recovery branch; its
                         // success clears the damaged mark, and the device drops out of this list.
                         item["updateid"] = RecoveryId(productId);
                         item["filepath"] = "recovery/" + Hex(productId) + ".zip";
                         item["nextComponent"] = 0;
                         // The language is given just for devices whose language can be changed.
                         if (device->rest.dfuLanguage || device->rest.languageChange) item["langId"] = device->settings[51];
                         item["productname"] = U8(device->productName);
                         item["ErrorType"] = 2;
                         item["ErrorCode"] = 3;
                         devices.append(item);
                       }
                       Json::Value reply(Json::objectValue);
                       reply["devices"] = devices;
                       return reply;
                     }});
  updates.push_back({"setnotifyinterval", true, [](const RestRequest& request) {
                       OfferRecord* offer = FindOffer(TheRestState(), request.Text("updateid"));
                       // The same range as in RestOfferUpdate: up to 10080 minutes, which is seven
                       // days.
                       const int interval = static_cast<int>(request.Integer("interval", 0, 10080));
                       if (offer == nullptr) throw RestError{"no update with that id is offered"};
                       offer->notificationInterval = interval;
                       return Json::Value(Json::objectValue);
                     }});
  // The user's schedule of an offered update, which the update service carries out in its window.
  updates.push_back({"schedule", true, [](const RestRequest& request) {
                       const OfferRecord* offer = FindOffer(TheRestState(), request.Text("updateid"));
                       if (offer == nullptr) throw RestError{"no update with that id is offered"};
                       const std::string client = request.Text("clientId", "");
                       if (!IsPlainText(client, 256)) throw RestError{"a client id is plain text of at most 256 characters"};
                       // The final argument false enters the schedule, true removes it as in
                       // unschedule below. The package is passed as offered and may be empty.
                       const std::string error = ChangeSchedule({offer->id, offer->package, client, request.Text("startDate"),
                                                                 request.Text("startTime"), request.Text("endTime")}, false);
                       if (!error.empty()) throw RestError{error};
                       return Json::Value(Json::objectValue);
                     }});
  updates.push_back({"unschedule", true, [](const RestRequest& request) {
                       // The id is enough, and it is not looked up among the offers, so the
                       // schedule of an offer withdrawn meanwhile can still be removed.
                       ScheduleEntry entry;
                       entry.updateId = request.Text("updateid");
                       const std::string error = ChangeSchedule(entry, true);
                       if (!error.empty()) throw RestError{error};
                       return Json::Value(Json::objectValue);
                     }});
  updates.push_back({"checkforupdates", true, [](const RestRequest&) {
                       RestState& state = TheRestState();
                       // Raised from 0 only, so asking again does not change a check that is under
                       // way.
                       if (state.checkStepsLeft == 0) state.checkStepsLeft = 1;
                       state.authenticated.reset();
                       JournalAdd("check-for-updates");
                       WakeProgress();
                       return Json::Value(Json::objectValue);
                     }});
  updates.push_back({"checkforupdateswithPID", true, [](const RestRequest& request) {
                       const int productId = request.ProductId("pid");
                       if (Velmora::FindProduct(productId) == nullptr) {
                         throw RestError{"there is no product with the id " + ProductIdText(productId)};
                       }
                       RestState& state = TheRestState();
                       // Asking repeatedly does not pile up offers: an existing firmware offer for
                       // the product is left as it is.
                       if (FirmwareOfferFor(state, productId) == nullptr) {
                         AddOffer(state, "utFirmware", "FW", "dmAdvertise", Velmora::FindProduct(productId));
                       }
                       JournalAdd("check-for-updates " + ProductIdText(productId));
                       return Json::Value(Json::objectValue);
                     }});
  updates.push_back({"isPowerReplugNeeded", true, [](const RestRequest& request) {
                       const RestDevice device = FindRestDeviceByProduct(request.ProductId("pid"));
                       Json::Value reply(Json::objectValue);
                       // The device is tested first, so a product that is not attached answers
                       // false.
                       reply["value"] = device && !device.IsHeadset() && device.device->rest.powerReplug;
                       return reply;
                     }});
  updates.push_back({"downloadhciarchive", true, [](const RestRequest& request) {
                       const std::string id = request.Text("id");
                       const int productId = request.ProductId("pid");
                       // One character less than StartUpdate allows, because the "1" appended
                       // below brings the longest id to 128.
                       if (id.empty() || !IsPlainText(id, 127)) throw RestError{"an update id has 1 to 127 characters"};
                       const RestDevice device = FindRestDeviceByProduct(productId);
                       Json::Value reply(Json::objectValue);
                       if (!device || device.IsHeadset()) {
                         reply["status"] = "fail";
                         return reply;
                       }
                       RestState& state = TheRestState();
                       UpdateJob job;
                       job.kind = JobKind::kArchiveDownload;
                       // The job is stored under the longer id, so "SET-01A2" is followed in
                       // updates/status as "SET-01A21".
                       job.id = id + "1";
                       job.updateType = "utDeviceSettings";
                       job.productId = productId;
                       UpdateJob& stored = state.jobs[job.id] = job;
                       // Skips "notstarted", so the archive is there after four steps.
                       Run(state, stored, "downloading");
                       TrimJobs(state);
                       reply["status"] = "success";
                       return reply;
                     }});
  updates.push_back({"downloadauvoratheme", true, [](const RestRequest& request) {
                       request.Text("id");
                       const std::string theme = request.Text("theme");
                       RestState& state = TheRestState();
                       Json::Value reply(Json::objectValue);
                       const auto& themes = SoundscapeThemes();
                       if (std::find(themes.begin(), themes.end(), theme) == themes.end()) {
                         reply["status"] = "invalidConfig";
                       } else if (state.themesCached.count(theme) != 0) {
                         reply["status"] = "themeCached";
                       } else {
                         // A request for a theme already on its way gets "inProgress" too, but
                         // neither restarts the countdown nor posts the start event again.
                         if (state.themeDownloads.count(theme) == 0) {
                           state.themeDownloads[theme] = kThemeSteps;
                           PostThemeDownloadState(0);
                           WakeProgress();
                         }
                         reply["status"] = "inProgress";
                       }
                       return reply;
                     }});
  updates.push_back({"isAuvoraThemeDownloaded", true, [](const RestRequest& request) {
                       Json::Value reply(Json::objectValue);
                       // The result is the text "true" or "false", not a JSON boolean.
                       reply["result"] = TheRestState().themesCached.count(request.Text("theme")) != 0 ? "true" : "false";
                       return reply;
                     }});
}

}  // namespace TrilloSim
