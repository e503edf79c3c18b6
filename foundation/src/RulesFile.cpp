/*
 * Fills the rules structures from parsed JSON by key through JsonDeSerializer; ReadRulesFile
 * copies the top-level fields and hands "components" to getArray, while the RulesComponent
 * constructor takes one element's reader and pulls its own four fields.
 */
#include "foundation/RulesFile.h"

namespace Velmora {

RulesComponent::RulesComponent(const JsonDeSerializer& element) {
  element.getValue("type", type);
  element.getValue("pid", pid);
  element.getValue("maxDuration", maxDuration);
  element.getValue("headsetId", headsetId);
}

RulesFile ReadRulesFile(const Json::Value& root) {
  RulesFile rules;
  const JsonDeSerializer reader(root);
  reader.getValue("version", rules.version);
  reader.getValue("releaseNotes", rules.releaseNotes);
  reader.getValue("releaseDate", rules.releaseDate);
  reader.getValue("type", rules.type);
  reader.getValue("setid", rules.setid);
  reader.getArray("components", rules.components);
  return rules;
}

}  // namespace Velmora
