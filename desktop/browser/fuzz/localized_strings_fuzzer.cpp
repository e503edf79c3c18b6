// The pages' texts for DeskConsole: the map the pages post with "localizedstrings" (made from the
// per-language strings file they load), parsed and taken into the table, then every key looked up.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browser/LocalizedStrings.h"
#include "foundation/JsonDeSerializer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::Value map;
  if (!Velmora::ParseJson(std::string_view(reinterpret_cast<const char*>(data), size), map) || !map.isObject()) return 0;
  LocalizedStringTable table;
  table.Set(map);
  if (!table.IsFilled()) __builtin_trap();
  for (const std::string& key : LocalizedStringTable::Keys()) table.Get(key, std::chrono::milliseconds(0));
  return 0;
}
