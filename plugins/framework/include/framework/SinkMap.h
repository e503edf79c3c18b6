// What a plug-in declares of the events it sinks from an outside program: each event's DISPID and
// the types of the arguments it reads, in declared order. The sink coerces each argument to its
// declared type before the plug-in reads it (as a sink map with declared argument types does), so
// that a program sending a narrower or wider type is still read right, and a test can hold the
// declarations against the program's own.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/com/Dispatch.h"

namespace Velmora {

struct SinkEntry {
  Com::DISPID id;
  std::size_t count;  // the arguments read
  Com::VARTYPE types[3];
};

// The arguments of event `id` (in declared order, as the sink gets them) after the first `skipped`,
// each coerced to its declared type; one that is missing or cannot be converted reads as 0 (or
// empty text, or false). Empty for an event the map does not declare.
template <std::size_t N>
std::vector<Com::Variant> DeclaredArguments(const SinkEntry (&map)[N], Com::DISPID id, const std::vector<Com::Variant>& args,
                                            std::size_t skipped) {
  std::vector<Com::Variant> declared;
  for (const SinkEntry& entry : map) {
    if (entry.id != id) continue;
    for (std::size_t i = 0; i < entry.count; ++i) {
      Com::Variant value;
      const std::size_t at = skipped + i;
      if (at >= args.size() || Com::FAILED(Com::VariantChangeType(&value, &args[at], 0, entry.types[i]))) {
        value = entry.types[i] == Com::VT_BSTR   ? Com::Variant::Text(u"")
                : entry.types[i] == Com::VT_BOOL ? Com::Variant::Bool(false)
                                                 : Com::Variant::Int32(0);
      }
      declared.push_back(std::move(value));
    }
  }
  return declared;
}

}  // namespace Velmora
