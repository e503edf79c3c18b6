// The simulated firmware-update manager: runs a firmware update package on a device through the
// handler library that the product table names for the device's product.
//
// One run at a time, on a thread of its own: the package is read and checked first (nothing is
// loaded for a refused package); then, for each handler library the package's components need,
// in the components' order: load the library from the handler folder, SetLogger, GetDfuHandler
// for the first component's file, subscribe, the product-id filter and acceptsDevice, the
// parameters, setClearTuningFileDirectory, DFUFileDescriptorFilter over the library's files; then
// for each file the filter kept: Start (a device that came back under a new path, with its
// serial number, is followed there), wait for exactly one completed or failed record within the
// time limit, release the handler on the run's thread (never the update thread); at the end
// CanUnload, and the library is unloaded when it answers true. A handler that does not end within
// the time limit fails the run; it is released later, on a thread of its own, when it ends.
//
// A package for the headset that the device (an adapter or base) carries goes to the headset's
// library at the adapter's path. The package's key maps are installed first. A run ends
// "completed" when a handler wrote a file (progress records, or a set-id), "nothingtodo" when the
// filters kept none or no handler wrote one, else "failed".
//
// What a run did is kept as records (the manager's steps, the handler's log lines of level 4 and
// below, the handler's events, the end), read with Follow.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "trillo_sim/Control.h"

namespace TrilloSim {

struct FirmwareRunRequest {
  std::string device;    // the device's path (UTF-8)
  std::string package;   // a package folder or zip (UTF-8, absolute)
  int timeLimitMs = 0;   // for each handler: 0 takes the configuration entry "dfuTimeLimitMs",
                         // else the component's maxDuration, else 30 minutes
  std::string updateId;  // the user interface's update the run serves ("" none)
  // The user's choices for this update ("dfuparamLang" as a language id in C notation,
  // "dfuparamRecovery"): handed to the handlers as parameters, in place of the package's own of
  // the same name.
  std::vector<std::pair<std::string, std::string>> parameters;
};

// A file of the package that a handler installed (it reported writing it, or a set-id).
struct InstalledFile {
  std::string component;  // the rules' component type
  bool languagePack = false;
  int languageId = 0;
  std::string version;
};

// What a run installed, once it has ended: `nothing` when it ended without installing anything
// (the handlers' filters kept no file, or each handler ended without writing).
struct FirmwareRunOutcome {
  std::string state;  // "running", "completed", "nothingtodo", "failed"
  std::vector<InstalledFile> installed;
};

// The folder the handler libraries are loaded from: $VLM_DFU_HANDLER_DIR, else the program's
// "Devices" folder.
std::string FirmwareHandlerFolder();

// Starts a run. "" and its id ("DFU-<n>"), or why it cannot start (another run, no such device,
// a malformed request); a package that is refused makes a run that fails without loading anything.
// May be called with ModelMutex held.
std::string StartFirmwareRun(const FirmwareRunRequest& request, std::string* runId);

// The run's state and its records from `from` on, after waiting up to `timeoutMs` for such a
// record or for the run's end. False for an unknown run.
bool FollowFirmwareRun(const std::string& runId, std::size_t from, int timeoutMs, FirmwareRunInfo& out);

// What the run installed; false for an unknown run.
bool FirmwareRunResult(const std::string& runId, FirmwareRunOutcome& out);

// Called after each change of a run (a record, the end), with no lock held, on the thread that
// made the change. One listener: the user interface's update requests.
void SetFirmwareRunListener(std::function<void(const std::string& runId)> listener);

// Waits up to `timeoutMs` until no run, and no handler that outlived its time limit, is left.
bool WaitForFirmwareRunsIdle(int timeoutMs);

}  // namespace TrilloSim
