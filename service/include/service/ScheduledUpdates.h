// The scheduled-update job: once a minute it reads the schedule file that the desktop program
// writes, and while a scheduled update's daily window (UTC) is open it has the desktop program
// carry the update out: a running DeskConsole is signalled through the named event its runtime
// waits on; when none runs, DeskConsole is started with "-scheduled -installevent".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/KernelObjects.h"

namespace Velmora {
class JsonDeSerializer;
}

namespace Velmora::Service {

inline constexpr const char16_t* kScheduledEventName = u"Global\\Trillo_Scheduled_Event";
inline constexpr const char* kDesktopProgramName = "DeskConsole";

// One entry of the schedule file's "updates"; a member that is missing or no string is "".
struct ScheduledUpdate {
  ScheduledUpdate() = default;
  explicit ScheduledUpdate(const JsonDeSerializer& entry);
  std::string archivePath, updateID, clientId;
  std::string startDate;  // "%Y-%m-%d", the first day of the window
  std::string startTime;  // "%H:%M:%S", UTC
  std::string endTime;    // "%H:%M:%S", UTC
};

// What the schedule file's text says: its updates (none when it does not parse or "updates" is no
// array) and "serviceExited" (false unless a JSON true).
struct Schedule {
  std::vector<ScheduledUpdate> updates;
  bool serviceExited = false;
};
Schedule ParseSchedule(std::string_view text);

// The digits of `text` read as a signed 32-bit number ("2026-12-17" -> 20261217); nullopt when
// there is no digit or the number does not fit.
std::optional<std::int32_t> NumberForm(std::string_view text);

// True when one entry's window is open at `now`: entries are looked at in order, and the first
// with an empty date or time ends the walk (closed). An entry applies from its start date on; a
// window whose start is not before its end runs across midnight. An entry whose date or time has
// no number form is left out.
bool UpdateWindowOpen(const std::vector<ScheduledUpdate>& updates, std::chrono::system_clock::time_point now);

// What the job does to the machine; the service's own acts on it, tests record.
class ScheduledUpdateActions {
 public:
  virtual ~ScheduledUpdateActions() = default;
  // The schedule file's text; false when there is none or it is refused.
  virtual bool ReadScheduleFile(std::string& text) = 0;
  virtual bool DesktopProgramRunning() = 0;
  // The console session's user, nullopt when nobody is logged on.
  virtual std::optional<std::u16string> ConsoleUser() = 0;
  // Sets the named event (opened or created when needed).
  virtual void SignalDesktopProgram() = 0;
  // Starts the desktop program with `arguments`: as `user` in that user's session, or in the
  // service's own session when nobody is logged on. True when it started.
  virtual bool StartDesktopProgram(const std::vector<std::string>& arguments,
                                   const std::optional<std::u16string>& user) = 0;
};

// The machine's: the schedule file in the service's folder (read as ReadOutsideFile reads),
// DeskConsole among the running processes, the console user, the named event, and DeskConsole in
// the service program's folder. The event is held open from the first pass on while the service
// runs: only root can make it, so a runtime of another user finds it only then.
class SystemScheduledUpdateActions : public ScheduledUpdateActions {
 public:
  void HoldEvent();
  bool ReadScheduleFile(std::string& text) override;
  bool DesktopProgramRunning() override;
  std::optional<std::u16string> ConsoleUser() override;
  void SignalDesktopProgram() override;
  bool StartDesktopProgram(const std::vector<std::string>& arguments,
                           const std::optional<std::u16string>& user) override;

 private:
  Platform::NamedEvent m_event;
};

// <service data folder>/ScheduledUpdates.json
std::string ScheduleFilePath();

// One pass of the job at `now` (the wall time of the process's clock in the service).
void ScheduledUpdatePass(ScheduledUpdateActions& actions, std::chrono::system_clock::time_point now);

}  // namespace Velmora::Service
