// Commands that a double inside the host adds to the runtime's control socket (runtime/README.md,
// "Commands of doubles"): a double loaded into trillohost or DeskConsole (an in-process COM server,
// a telephony provider, ...) registers its commands while it lives, and tests or a person at the
// keyboard drive it through trilloctl like the simulated world itself.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

extern "C" {

// Runs one command: `words[0]` is the command word, the rest its arguments as the control grammar
// split them. Writes the reply into `reply` (at most `capacity` bytes with the closing NUL): the
// detail after "OK" (may be empty), or the message after "ERROR". Answers 0 for OK, anything else
// for ERROR. A command with bad arguments must refuse them before it changes anything.
typedef int (*TrilloSimCommandHandler)(void* context, int count, const char* const* words, char* reply, int capacity);

// Adds a command. `name`: 1 to 32 lower-case letters, digits and '-', starting with a letter;
// `usage`: its one-line usage for "help", 1 to 400 characters. Answers 0 when added, 1 for a bad
// name, usage or handler, 2 when the name is taken (by the runtime or another double). A refusal
// is also kept, with its reason, for TrilloSimTakeCommandRefusals on the same thread: a host that
// loads a double fails the load when the double's commands were refused (trillo_sim/Host.h).
__attribute__((visibility("default"))) int TrilloSimAddCommand(const char* name, const char* usage,
                                                               TrilloSimCommandHandler handler, void* context);
// The reasons of the additions refused on the calling thread since the last call, "; " between
// them (`reasons` takes at most `capacity` bytes with the closing NUL), which are then forgotten.
// Answers how many there were.
__attribute__((visibility("default"))) int TrilloSimTakeCommandRefusals(char* reasons, int capacity);
// Removes it; a run of it in progress ends first (so never call it from the handler). Answers 0
// when removed, 1 when there was no such command.
__attribute__((visibility("default"))) int TrilloSimRemoveCommand(const char* name);

}  // extern "C"

namespace TrilloSim {

// The longest usage text a command may have.
inline constexpr std::size_t kMaxUsageLength = 400;

// A command for the life of this object. The double does not link libTrillo: the two functions
// are looked up in the process, and outside a host with the simulated runtime nothing is added.
class HostCommand {
 public:
  // Answers true for OK with `reply` as the detail, false for ERROR with `reply` as the message.
  using Handler = std::function<bool(const std::vector<std::string>& words, std::string* reply)>;

  HostCommand(std::string name, const std::string& usage, Handler handler)
      : m_name(std::move(name)), m_handler(std::move(handler)) {
    using Add = int (*)(const char*, const char*, TrilloSimCommandHandler, void*);
    const auto add = reinterpret_cast<Add>(::dlsym(RTLD_DEFAULT, "TrilloSimAddCommand"));
    m_added = add != nullptr && m_handler && add(m_name.c_str(), usage.c_str(), &HostCommand::Run, this) == 0;
  }
  ~HostCommand() {
    if (!m_added) return;
    using Remove = int (*)(const char*);
    const auto remove = reinterpret_cast<Remove>(::dlsym(RTLD_DEFAULT, "TrilloSimRemoveCommand"));
    if (remove != nullptr) remove(m_name.c_str());
  }
  HostCommand(const HostCommand&) = delete;
  HostCommand& operator=(const HostCommand&) = delete;

  // Whether the host took the command.
  bool Added() const { return m_added; }

 private:
  static int Run(void* context, int count, const char* const* words, char* reply, int capacity) {
    auto* self = static_cast<HostCommand*>(context);
    std::vector<std::string> list(words, words + count);
    std::string text;
    bool ok = false;
    try {
      ok = self->m_handler(list, &text);
    } catch (const std::exception& error) {
      text = std::string("the command failed: ") + error.what();
    } catch (...) {
      text = "the command failed";
    }
    if (capacity > 0) {
      const std::size_t length = std::min<std::size_t>(text.size(), static_cast<std::size_t>(capacity) - 1);
      text.copy(reply, length);
      reply[length] = '\0';
    }
    return ok ? 0 : 1;
  }

  std::string m_name;
  Handler m_handler;
  bool m_added = false;
};

}  // namespace TrilloSim
