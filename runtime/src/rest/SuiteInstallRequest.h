// What the runtime leaves for the update service: the installation request when a suite update is
// installed from the Updates page, and the schedule of updates the user scheduled (see
// SuiteInstallRequest.cpp).
#pragma once

#include <string>

namespace TrilloSim {

// <common>/Velmora/Trillo3G/MajorUpgrade.config ("" when the all-users folder is unknown).
std::string SuiteInstallRequestPath();

// Writes "<this process's user>|silent|<installer>" (or "normal") there, whole and 0644; false
// (and a log line) when it cannot.
bool WriteSuiteInstallRequest(const std::string& installer, bool silent);

// <common>/Velmora/Trillo3G/ScheduledUpdates.json ("" when the all-users folder is unknown).
std::string ScheduleFilePath();

// One entry of the schedule: the update's window, daily from `startDate` ("%Y-%m-%d") between
// `startTime` and `endTime` ("%H:%M:%S", UTC).
struct ScheduleEntry {
  std::string updateId, archivePath, clientId;
  std::string startDate, startTime, endTime;
};

// Puts `entry` into the schedule file in place of the entry with its update id (or at its end),
// or with `remove` takes that entry out; the rest of the file stays. Written whole and 0644. An
// empty message when done, else what went wrong (also logged).
std::string ChangeSchedule(const ScheduleEntry& entry, bool remove);

}  // namespace TrilloSim
