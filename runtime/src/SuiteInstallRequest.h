// The installation request the runtime leaves for the update service when a suite update is
// installed from the Updates page (see SuiteInstallRequest.cpp).
#pragma once

#include <string>

namespace TrilloSim {

// <common>/Velmora/Trillo3G/MajorUpgrade.config ("" when the all-users folder is unknown).
std::string SuiteInstallRequestPath();

// Writes "<this process's user>|silent|<installer>" (or "normal") there, whole and 0644; false
// (and a log line) when it cannot.
bool WriteSuiteInstallRequest(const std::string& installer, bool silent);

}  // namespace TrilloSim
