// The connector's log file in a test's scratch folders.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "HostHarness.h"

namespace ConnectorTesting {

inline std::string LogFolder(const HostTesting::ScratchFolders& scratch) { return scratch.root + "/local/Velmora/Logs"; }

inline std::string LogText(const HostTesting::ScratchFolders& scratch) {
  std::ifstream in(LogFolder(scratch) + "/Trillo_Broadsoft.log", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace ConnectorTesting
