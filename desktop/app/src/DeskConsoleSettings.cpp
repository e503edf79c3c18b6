/*
 * Reads the program's settings from environment variables and hands every caller the same constant
 * object. Settings() builds it through FromEnvironment on the first call. A wait or process name
 * that is missing or rejected keeps its default, and a rejected one is logged; the three switches
 * are on only for the exact text "1".
 */
#include "app/DeskConsoleSettings.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "foundation/Log.h"
#include "platform/Text.h"

namespace {

constexpr long long kLongestWaitMs = 600000;

void ReadWait(const char* variable, std::chrono::milliseconds& wait) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return;
  if (!ParseWaitMilliseconds(text, wait)) {
    VLM_LOG_WARNING("Ignoring " << variable << ": not a number of milliseconds from 0 to " << kLongestWaitMs);
  }
}

// A process name is compared with the program file names of running processes: one path
// component, without the extension that the comparison cuts off.
bool IsProcessName(const std::string& name) {
  return !name.empty() && name.size() <= 255 && name.find_first_of("/.") == std::string::npos;
}

}  // namespace

bool ParseWaitMilliseconds(const char* text, std::chrono::milliseconds& wait) {
  // Six digits at most keep value below 1000000, so it cannot overflow. The text "600001" passes
  // here and fails the range check below, while "0000500" fails here for its seven characters.
  // wait is written only on success, which is how ReadWait leaves a default in place.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 6) return false;
  long long value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
  }
  if (value > kLongestWaitMs) return false;
  wait = std::chrono::milliseconds(value);
  return true;
}

DeskConsoleSettings DeskConsoleSettings::FromEnvironment() {
  DeskConsoleSettings settings;
  ReadWait("VLM_COMPANION_CLOSE_WAIT_MS", settings.companionCloseWait);
  ReadWait("VLM_INSTANCE_CLOSE_WAIT_MS", settings.instanceCloseWait);
  ReadWait("VLM_INSTANCE_TERMINATE_WAIT_MS", settings.instanceTerminateWait);
  if (const char* name = std::getenv("VLM_DESKCONSOLE_PROCESS_NAME")) {
    if (IsProcessName(name)) {
      settings.instanceProcessName = Velmora::Platform::ToUtf16(name);
    } else {
      Velmora::LogWarning("Ignoring VLM_DESKCONSOLE_PROCESS_NAME: not a program file name", VLM_FUNC,
                          Velmora::kLogExtra);
    }
  }
  const char* control = std::getenv("VLM_TEST_SESSION_CONTROL");
  settings.sessionTestControl = control != nullptr && std::strcmp(control, "1") == 0;
  const char* headless = std::getenv("VLM_DESKCONSOLE_HEADLESS");
  settings.headless = headless != nullptr && std::strcmp(headless, "1") == 0;
  const char* pageControl = std::getenv("VLM_TEST_PAGE_CONTROL");
  settings.pageTestControl = pageControl != nullptr && std::strcmp(pageControl, "1") == 0;
  if (const char* doubles = std::getenv("VLM_DESKCONSOLE_LOAD")) {
    std::istringstream list(doubles);
    std::string library;
    // Empty parts are dropped: "a.so::b.so" gives two entries, in the order written.
    while (std::getline(list, library, ':')) {
      if (!library.empty()) settings.doubles.push_back(library);
    }
  }
  return settings;
}

const DeskConsoleSettings& Settings() {
  // Changes made to the environment after the first call are not seen.
  static const DeskConsoleSettings settings = DeskConsoleSettings::FromEnvironment();
  return settings;
}
