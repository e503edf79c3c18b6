// The descriptor "rules.json" of a firmware update package as the archive check reads it: the
// JSON text, the record, the product id and the estimated duration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browser/LocalArchive.h"
#include "foundation/JsonDeSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json::Value root;
  Velmora::ParseJson(text, root);
  const Velmora::RulesFile rules = Velmora::ReadRulesFile(root);
  if (!rules.components.empty()) {
    ParseHexNumber(rules.components.front().pid);
    if (EstimateUpdateDuration(rules.components) % 5 != 0) __builtin_trap();
  }
  ParseHexNumber(std::string(text));
  return 0;
}
