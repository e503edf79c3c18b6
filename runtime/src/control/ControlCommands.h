// The command language of the control socket (runtime/README.md, "Control grammar"): turns one
// text line into calls on the control API and one reply line.
#pragma once

#include <string>
#include <vector>

#include "trillo_sim/Control.h"

namespace TrilloSim {

class ConfigStore;

// Runs one command line against `control` and returns the reply: "OK" or "OK <detail>", or
// "ERROR <message>". A line with an unknown command, a wrong number of arguments or a malformed
// argument is refused before the control API is called, so it changes nothing. `preferences`,
// when given, answers the read-only "prefs" command.
std::string ExecuteControlCommand(Control& control, const std::string& line,
                                  const ConfigStore* preferences = nullptr);

// True for a command line that may wait long: `wait`, `waitjournal`, `dfu follow` and the
// doubles' commands. The socket runs these on a thread of their own, so other clients go on.
bool ControlCommandMayWait(const std::string& line);

// The command words, in the order "help" lists them.
std::vector<std::string> ControlCommandNames();

// Starts the control socket of the running runtime (<run folder>/trillo-control) over `control`
// (and `preferences` for "prefs"). False, with the reason logged, when the socket cannot be
// opened; the runtime works on without, and TrilloSimControlSocketProblem (trillo_sim/Host.h)
// tells its host, which ends rather than run unreachable.
bool StartRuntimeControl(Control& control, const ConfigStore* preferences = nullptr);
// Closes it; waits for a command in progress. Idempotent.
void StopRuntimeControl();

}  // namespace TrilloSim
