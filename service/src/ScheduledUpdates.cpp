/*
 * Decides on each pass whether a scheduled update is due, and then starts the desktop program or
 * signals the one already running. ScheduledUpdatePass reads the schedule, parses it and compares
 * its windows with the current UTC time, going no further unless one is open. It reaches the
 * machine only through ScheduledUpdateActions, so the decision can run against other
 * implementations; SystemScheduledUpdateActions is the real one, built on the file reading and
 * process launching of the service.
 */
#include "service/ScheduledUpdates.h"

#include <ctime>
#include <limits>

#include "foundation/JsonDeSerializer.h"
#include "foundation/ProcessUtilities.h"
#include "logwriter/LogWriter.h"
#include "platform/KernelObjects.h"
#include "platform/Text.h"
#include "service/OutsideFiles.h"
#include "service/ProcessLaunch.h"

namespace Velmora::Service {

namespace {
constexpr const char* kJob = "VlmUpdateService::ScheduledUpdateThread";
}

ScheduledUpdate::ScheduledUpdate(const JsonDeSerializer& entry) {
  entry.getValue("archivePath", archivePath);
  entry.getValue("updateID", updateID);
  entry.getValue("clientId", clientId);
  entry.getValue("startDate", startDate);
  entry.getValue("startTime", startTime);
  entry.getValue("endTime", endTime);
}

// Text that cannot be parsed yields a default Schedule, the same as an empty one, so the pass ends
// quietly.
Schedule ParseSchedule(std::string_view text) {
  Schedule schedule;
  Json::Value root;
  // A root that is no object has no members: no updates, and the service does not start DeskConsole.
  if (!ParseJson(text, root) || !root.isObject()) return schedule;
  const JsonDeSerializer reader(root);
  reader.getArray("updates", schedule.updates);
  reader.getValue("serviceExited", schedule.serviceExited);
  return schedule;
}

// Drops everything but digits, so separators do not matter: "2024-03-05" becomes 20240305 and
// "09:30:15" becomes 93015. Text without digits, or a number above the 32-bit maximum, gives
// nullopt.
std::optional<std::int32_t> NumberForm(std::string_view text) {
  std::int64_t value = 0;
  bool digits = false;
  for (const char c : text) {
    if (c < '0' || c > '9') continue;
    digits = true;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value is cut off long before it could overflow.
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  }
  if (!digits) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

bool UpdateWindowOpen(const std::vector<ScheduledUpdate>& updates, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc {};
  if (gmtime_r(&seconds, &utc) == nullptr) return false;
  // Built in the same form as NumberForm's results, so plain integer comparison orders dates and
  // times: 5 March 2024 is 20240305, and 22:15:30 is 221530.
  const std::int32_t today = (utc.tm_year + 1900) * 10000 + (utc.tm_mon + 1) * 100 + utc.tm_mday;
  const std::int32_t timeOfDay = utc.tm_hour * 10000 + utc.tm_min * 100 + utc.tm_sec;
  for (const ScheduledUpdate& update : updates) {
    if (update.startDate.empty() || update.startTime.empty() || update.endTime.empty()) return false;
    const auto startDate = NumberForm(update.startDate);
    const auto start = NumberForm(update.startTime);
    const auto end = NumberForm(update.endTime);
    if (!startDate || !start || !end) continue;
    // The date only sets the first day; from then on the window opens every day.
    if (today < *startDate) continue;
    // A start not before the end means a window across midnight: from 220000 to 060000, both
    // 230000 and 030000 are inside. The bounds themselves are outside.
    const bool open = *start < *end ? (*start < timeOfDay && timeOfDay < *end) : (timeOfDay > *start || timeOfDay < *end);
    if (open) return true;
  }
  return false;
}

std::string ScheduleFilePath() {
  const std::string folder = ServiceDataFolder();
  return folder.empty() ? std::string() : folder + "/ScheduledUpdates.json";
}

void ScheduledUpdatePass(ScheduledUpdateActions& actions, std::chrono::system_clock::time_point now) {
  std::string text;
  if (!actions.ReadScheduleFile(text)) return;
  const Schedule schedule = ParseSchedule(text);
  if (!UpdateWindowOpen(schedule.updates, now)) return;
  const std::optional<std::u16string> user = actions.ConsoleUser();
  if (!actions.DesktopProgramRunning()) {
    // With a user at the console, a program that is not running is started only if the schedule
    // says serviceExited. With nobody there, it is started in the service session whatever that
    // flag says.
    if (!schedule.serviceExited && user) return;
    LogWriter_info("Found update, starting Pivra", kJob, "<>");
    // Always with "-installevent": a DeskConsole the service started ends after the update instead
    // of going on into its normal start.
    if (!actions.StartDesktopProgram({"-scheduled", "-installevent"}, user)) {
      LogWriter_error("Failed to start Pivra.", kJob, "<>");
    }
    return;
  }
  // A running program is left alone when nobody is at the console.
  if (user) actions.SignalDesktopProgram();
}

// ---------------------------------------------------------------------------------------------
// The machine's actions

bool SystemScheduledUpdateActions::ReadScheduleFile(std::string& text) {
  // A missing file and a refused one both count as no schedule; the reasons for a refusal are
  // logged by ReadOutsideFile.
  return ReadOutsideFile(ScheduleFilePath(), ConsoleUserId(), text, kJob) == OutsideRead::Read;
}

bool SystemScheduledUpdateActions::DesktopProgramRunning() {
  return !ProcessUtilities::GetRunningProcessesByName({Platform::ToUtf16(kDesktopProgramName)}).empty();
}

std::optional<std::u16string> SystemScheduledUpdateActions::ConsoleUser() {
  std::u16string name;
  if (!GetActiveSessionUserName(name)) return std::nullopt;
  return name;
}

// The event is kept in the member, so later passes reuse it instead of opening it again.
void SystemScheduledUpdateActions::HoldEvent() {
  // Failures to open the event are of no consequence: the next pass tries again.
  if (!m_event) m_event = Platform::NamedEvent::CreateOrOpen(kScheduledEventName, Platform::NamedEvent::ResetMode::Automatic);
}

void SystemScheduledUpdateActions::SignalDesktopProgram() {
  HoldEvent();
  if (m_event) m_event.Set();
}

bool SystemScheduledUpdateActions::StartDesktopProgram(const std::vector<std::string>& arguments,
                                                       const std::optional<std::u16string>& user) {
  const std::string folder = ServiceFolder();
  if (folder.empty()) return false;
  const std::string program = folder + "/" + kDesktopProgramName;
  // The name is looked up again among the active sessions, so a user who has logged off since the
  // pass began makes the start fail.
  if (user) return StartProcessAsUser(program, arguments, Platform::ToUtf8(*user));
  // The process-id file is optional here: the program starts even if it cannot be written.
  return StartProcessInServiceSession(false, program, arguments);
}

}  // namespace Velmora::Service
