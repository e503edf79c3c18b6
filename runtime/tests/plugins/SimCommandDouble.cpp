// A double that lives inside trillohost (loaded with --load) and adds its own control commands,
// as an in-process COM server or a telephony provider does: "tally [add <n>]" keeps a count.
// VLM_SIM_COMMAND_USAGE, when set, is its usage text instead.
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "trillo_sim/HostCommands.h"

namespace {

std::mutex g_lock;
long long g_tally = 0;

bool Tally(const std::vector<std::string>& words, std::string* reply) {
  std::lock_guard<std::mutex> guard(g_lock);
  if (words.size() == 3 && words[1] == "add") {
    char* end = nullptr;
    errno = 0;
    const long long step = std::strtoll(words[2].c_str(), &end, 10);
    if (words[2].empty() || *end != '\0' || errno == ERANGE || step < 0 || step > 1000000) {
      *reply = "the step must be a number from 0 to 1000000, not \"" + words[2] + "\"";
      return false;
    }
    g_tally += step;
  } else if (words.size() != 1) {
    *reply = "usage: tally [add <n>]";
    return false;
  }
  *reply = std::to_string(g_tally);
  return true;
}

// VLM_SIM_COMMAND_USAGE replaces the usage text, so that a test can have it refused.
std::string Usage() {
  const char* usage = std::getenv("VLM_SIM_COMMAND_USAGE");
  return usage != nullptr ? usage : "tally [add <n>]";
}

const TrilloSim::HostCommand g_tallyCommand("tally", Usage(), &Tally);

}  // namespace
