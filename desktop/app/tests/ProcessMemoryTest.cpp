#include "app/ProcessMemory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The script engine's options are in the environment while the web process starts, then leave it;
// an option the user set stays, with the user's value, before and after.
TEST(ProcessMemory, ScriptEngineOptionsLeaveTheEnvironmentAndTheUsersStay) {
  const std::optional<std::string> jit = Variable("JSC_useJIT");
  const std::optional<std::string> markers = Variable("JSC_numberOfGCMarkers");
  unsetenv("JSC_useJIT");
  setenv("JSC_numberOfGCMarkers", "4", 1);

  LimitPageScriptEngine();
  EXPECT_EQ(Variable("JSC_useJIT"), "false");
  EXPECT_EQ(Variable("JSC_numberOfGCMarkers"), "4");

  EndPageScriptEngineLimits();
  EXPECT_EQ(Variable("JSC_useJIT"), std::nullopt);
  EXPECT_EQ(Variable("JSC_numberOfGCMarkers"), "4");
  // Ended once, a second end leaves the environment alone.
  setenv("JSC_useJIT", "true", 1);
  EndPageScriptEngineLimits();
  EXPECT_EQ(Variable("JSC_useJIT"), "true");

  for (const auto& [name, value] : {std::pair{"JSC_useJIT", jit}, std::pair{"JSC_numberOfGCMarkers", markers}}) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
}

}  // namespace
