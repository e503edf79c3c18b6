// The runtime's side of the update service's installer job: when the Updates page has a suite
// update installed, the runtime (as the vendor runtime does on Windows) leaves the service its
// installation request "user|mode|path" in <common>/Velmora/Trillo3G/MajorUpgrade.config, naming
// the user it runs as, "silent" for a silent update offer ("normal" otherwise) and the installer.
#include "rest/SuiteInstallRequest.h"

#include <pwd.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <vector>

#include "Model.h"
#include "foundation/Log.h"
#include "platform/AtomicFile.h"
#include "platform/Folders.h"

namespace TrilloSim {

namespace {

// Goes in two steps: the content is written to a temporary file, which Commit then puts in the
// place of `path`, so a reader of `path` does not meet half-written content. `error` must not be
// null, as the empty-path case writes through it.
bool WriteForService(const std::string& path, const std::string& content, std::string* error) {
  if (path.empty()) {
    *error = "the all-users folder is unknown";
    return false;
  }
  const std::string temporary = Velmora::Platform::AtomicFile::WriteTemporary(path, content, error, 0644);
  // An empty name means the temporary file could not be written; Commit is then skipped and the
  // caller gets the error of the first step.
  return !temporary.empty() && Velmora::Platform::AtomicFile::Commit(temporary, path, error);
}

}  // namespace

std::string SuiteInstallRequestPath() {
  const std::string folder = Velmora::Platform::CommonDataFolder();
  // The empty folder is passed on as an empty path, since adding the name to it would give
  // "/MajorUpgrade.config" in the root folder. WriteForService refuses the empty path.
  return folder.empty() ? std::string() : folder + "/MajorUpgrade.config";
}

// The user is looked up before anything is written, so a failed lookup leaves an earlier request
// as it was.
bool WriteSuiteInstallRequest(const std::string& installer, bool silent) {
  passwd entry {};
  passwd* found = nullptr;
  // getpwuid_r puts the strings of the entry into this buffer and `pw_name` points into it, so the
  // buffer must live until the request's text is built.
  std::vector<char> buffer(16384);
  // A user id without an entry is reported as 0 with a null result, so both have to be tested.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    VLM_LOG_WARNING("The installation request cannot name this process's user");
    return false;
  }
  const std::string path = SuiteInstallRequestPath();
  std::string error;
  if (!WriteForService(path, std::string(found->pw_name) + "|" + (silent ? "silent" : "normal") + "|" + installer, &error)) {
    VLM_LOG_WARNING("The installation request for " << installer << " cannot be written to " << path << ": " << error);
    return false;
  }
  VLM_LOG_INFO("The update service is asked to install " << installer);
  JournalAdd("install-request " + installer);
  return true;
}

std::string ScheduleFilePath() {
  const std::string folder = Velmora::Platform::CommonDataFolder();
  return folder.empty() ? std::string() : folder + "/ScheduledUpdates.json";
}

namespace {

// "%Y-%m-%d" (`date`) or "%H:%M:%S": two-digit fields within their bounds.
bool IsScheduleField(const std::string& text, bool date) {
  const char* form = date ? "dddd-dd-dd" : "dd:dd:dd";
  // The equal length is what keeps `form[i]` and the substr calls below in range; "7:30:00" with
  // its 7 characters ends here.
  if (text.size() != std::char_traits<char>::length(form)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Refuses a digit where the form has a separator and the reverse. In "2024/01/05" the slash
    // passes this test, being no digit, and is refused by the next one.
    if ((form[i] == 'd') != (text[i] >= '0' && text[i] <= '9')) return false;
    if (form[i] != 'd' && text[i] != form[i]) return false;
  }
  // Only digits are left at these places, so stoi cannot throw. "2024-03-09" gives 3 and 9, and
  // "23:59:60" gives 23 and 59 and fails on its last field.
  const int first = std::stoi(text.substr(date ? 5 : 0, 2));
  const int second = std::stoi(text.substr(date ? 8 : 3, 2));
  if (date) return first >= 1 && first <= 12 && second >= 1 && second <= 31;
  return first <= 23 && second <= 59 && std::stoi(text.substr(6, 2)) <= 59;
}

}  // namespace

// Reads the file, changes the list in memory and writes the whole file back. A removal goes by the
// update id alone, so the dates and times of `entry` are not checked for it.
std::string ChangeSchedule(const ScheduleEntry& entry, bool remove) {
  if (!remove && (!IsScheduleField(entry.startDate, true) || !IsScheduleField(entry.startTime, false) ||
                  !IsScheduleField(entry.endTime, false))) {
    return "a schedule is a start date (YYYY-MM-DD) and a daily start and end time (HH:MM:SS, UTC)";
  }
  const std::string path = ScheduleFilePath();
  // What the file holds beside our entries stays; a file that is no JSON object is started afresh.
  Json::Value root(Json::objectValue);
  if (std::ifstream file{path}; file) {
    const std::string text{std::istreambuf_iterator<char>(file), {}};
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    // Parsing goes into a value of its own, so text that fails halfway leaves `root` an empty
    // object; the member access below needs an object.
    if (reader->parse(text.data(), text.data() + text.size(), &parsed, nullptr) && parsed.isObject()) root = parsed;
  }
  Json::Value updates(Json::arrayValue);
  bool found = false;
  // An absent "updates" reads as null and counts as an empty list; so does one of another type,
  // which is replaced when the file is written.
  if (root["updates"].isArray()) {
    for (const Json::Value& item : root["updates"]) {
      // The type tests come first because asString throws on an array or object. Entries that do
      // not match, even malformed ones, are copied as they are.
      if (item.isObject() && item["updateID"].isString() && item["updateID"].asString() == entry.updateId) {
        found = true;  // taken out, or put in anew at the end
        continue;
      }
      updates.append(item);
    }
  }
  // Returns before the write, so removing an unknown id does not touch the file.
  if (remove && !found) return "no update with that id is scheduled";
  if (!remove) {
    Json::Value item(Json::objectValue);
    item["archivePath"] = entry.archivePath;
    item["updateID"] = entry.updateId;
    item["clientId"] = entry.clientId;
    item["startDate"] = entry.startDate;
    item["startTime"] = entry.startTime;
    item["endTime"] = entry.endTime;
    updates.append(item);
  }
  root["updates"] = updates;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "  ";
  std::string error;
  if (!WriteForService(path, Json::writeString(writer, root), &error)) {
    VLM_LOG_WARNING("The schedule of updates cannot be written to " << path << ": " << error);
    return "the schedule cannot be written: " + error;
  }
  VLM_LOG_INFO((remove ? "Unscheduled update " : "Scheduled update ") << entry.updateId);
  JournalAdd((remove ? "unschedule " : "schedule ") + entry.updateId);
  return {};
}

}  // namespace TrilloSim
