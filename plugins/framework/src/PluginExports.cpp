/*
 * Fills a plug-in's properties record for a caller and compares keys. The record is built in a
 * zeroed local and copied out whole, so a text that did not fit reads as empty.
 */
#include "framework/PluginExports.h"

#include <algorithm>
#include <cstring>

namespace Velmora {

namespace {

template <std::size_t N>
void CopyIfFits(char16_t (&field)[N], const std::u16string& text) {
  // The terminator needs a place too: with N = 4, three units fit and four do not.
  if (text.size() >= N) return;
  std::copy(text.begin(), text.end(), field);
  field[text.size()] = 0;
}

}  // namespace

PluginProperties* FillPluginProperties(PluginProperties* out, const PluginDescription& description) {
  if (out == nullptr) return nullptr;
  PluginProperties record{};
  record.pluginId = description.pluginId;
  CopyIfFits(record.displayName, description.displayName);
  CopyIfFits(record.key, description.key);
  CopyIfFits(record.category, description.category);
  CopyIfFits(record.versionDigit, description.versionDigit);
  CopyIfFits(record.processName, description.processName);
  std::copy(description.flags.begin(), description.flags.end(), record.flags);
  std::memcpy(out, &record, sizeof record);
  return out;
}

bool KeyEquals(const char16_t* key, const std::u16string& expected) { return key != nullptr && key == expected; }

}  // namespace Velmora
