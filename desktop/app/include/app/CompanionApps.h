// Companion applications: other programs of the maker that installers register under
// HKEY_LOCAL_MACHINE "Software\Velmora\Apps\". DeskConsole starts each when it starts and asks
// them to close at shutdown (AppCloser).
#pragma once

#include <vector>

#include "app/SystemUtils.h"

// Starts every registered companion application once (records of the 32-bit registry view
// first, then those of the 64-bit view; a program registered more than once is started once).
// The caller owns the results; an application that cannot be started adds nothing.
std::vector<Velmora::SystemUtils::Process*> StartCompanionApps();

// Releases the process objects; the processes go on running.
void ReleaseCompanionProcesses(std::vector<Velmora::SystemUtils::Process*>& processes);
