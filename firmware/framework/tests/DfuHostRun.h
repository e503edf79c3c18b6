// A firmware update run in a built trillohost from the terminal: "dfu run" of a package on a
// device, followed with "dfu follow" to its end.
#pragma once

#include <string>
#include <vector>

#include "HostProcess.h"
#include "JsonText.h"

namespace TrilloSim::Testing {

// The run's lines ("<kind> <text>") and, in `state`, how it ended ("running" when it did not).
inline std::vector<std::string> RunDfuPackage(const Ctl& ctl, const std::string& device, const std::string& package,
                                              std::string* state) {
  const std::string id = ctl.Ok({"dfu", "run", device, package});
  std::vector<std::string> lines;
  Json::UInt64 next = 0;
  *state = "running";
  for (int i = 0; i < 100 && *state == "running"; ++i) {
    const Json::Value reply = ParseJsonText(ctl.Ok({"dfu", "follow", id, std::to_string(next), "5000"}));
    next = reply["next"].asUInt64();
    *state = reply["state"].asString();
    for (const auto& record : reply["records"]) lines.push_back(record["kind"].asString() + " " + record["text"].asString());
  }
  return lines;
}

}  // namespace TrilloSim::Testing
