// The descriptor "rules.json" of a firmware update package, as the local archive check reads it.
#pragma once

#include "foundation/JsonDeSerializer.h"

#include <string>
#include <vector>

namespace Velmora {

// One element of the descriptor's "components" array.
struct RulesComponent {
  RulesComponent() = default;
  // Reads "type", "pid", "maxDuration" and "headsetId"; each missing or mistyped member stays
  // empty (and is logged).
  explicit RulesComponent(const JsonDeSerializer& element);

  std::string type;
  std::string pid;
  int maxDuration = 0;
  int headsetId = 0;
};

struct RulesFile {
  std::string setid;
  std::string releaseDate;
  std::string version;
  std::string releaseNotes;
  std::string pid;  // not in the file: the archive check sets it
  std::string type;
  int duration = 0;  // not in the file: the archive check sets it
  std::vector<RulesComponent> components;
};

// The record of a parsed descriptor. Any root (null, a number, an object with missing or
// mistyped members) gives a record; the fields it cannot read stay empty.
RulesFile ReadRulesFile(const Json::Value& root);

}  // namespace Velmora
