/*
 * Builds the dead-session timing policy, letting two environment variables override the tick and
 * idle limit that a default-constructed policy already holds.
 */
#include <cstdlib>
#include <string>

#include "rest/PluginInterface.h"
#include "rest/RequestParsing.h"

namespace Velmora::Rest {
namespace {

// A whole number of milliseconds above 0 from the environment, else `fallback`.
std::int64_t MillisecondsFrom(const char* variable, std::int64_t fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return fallback;
  std::int32_t value = 0;
  std::string problem;
  // Text that fails to parse, zero and negative numbers all give the fallback, so "0" cannot
  // switch a time off.
  return ParseWholeInt32(text, value, problem) && value > 0 ? value : fallback;
}

}  // namespace

DeadSessionPolicy DeadSessionPolicy::FromEnvironment() {
  DeadSessionPolicy policy;
  policy.tickMs = MillisecondsFrom(kDeadSessionTickVariable, policy.tickMs);
  policy.idleLimitMs = MillisecondsFrom(kDeadSessionIdleVariable, policy.idleLimitMs);
  return policy;
}

}  // namespace Velmora::Rest
