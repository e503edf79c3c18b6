/*
 * Replaces the source of console-session changes with a fake one that a test drives through a
 * named pipe. Install puts the fake provider in place, Listen later opens the pipe on a message
 * queue, and OnLine turns each line read there into a connect or disconnect injected into the
 * provider.
 */
#include "app/ConsoleSessionTestHook.h"

#include <unistd.h>

#include "ControlPipe.h"
#include "foundation/Log.h"
#include "platform/Folders.h"
#include "platform/Sessions.h"
#include "platform/WindowMessages.h"

namespace {

// A line longer than this is no command: it is dropped rather than kept growing.
constexpr std::size_t kLongestLine = 64;

}  // namespace

std::unique_ptr<ConsoleSessionTestHook> ConsoleSessionTestHook::Install() {
  auto provider = std::make_shared<Velmora::Platform::FakeSessionProvider>();
  Velmora::Platform::SetConsoleSessionProvider(provider);
  Velmora::LogWarning("Console-session changes come from the test control pipe", VLM_FUNC, Velmora::kLogExtra);
  return std::unique_ptr<ConsoleSessionTestHook>(new ConsoleSessionTestHook(std::move(provider)));
}

ConsoleSessionTestHook::ConsoleSessionTestHook(std::shared_ptr<Velmora::Platform::FakeSessionProvider> provider)
    : provider_(std::move(provider)), pipe_(std::make_unique<ControlPipe>()) {}

ConsoleSessionTestHook::~ConsoleSessionTestHook() = default;

std::string ConsoleSessionTestHook::PipePath(long processId) {
  const std::string runFolder = Velmora::Platform::RunFolder();
  // Without a run folder the path is empty, which ControlPipe::Open refuses, so Listen returns
  // false.
  if (runFolder.empty()) return {};
  return runFolder + "/console-session-" + std::to_string(processId);
}

bool ConsoleSessionTestHook::Listen(Velmora::Platform::MessageQueue& queue) {
  // The handler keeps a bare pointer to this hook. That holds because the hook owns the pipe,
  // whose destructor removes the event source.
  return pipe_->Open(PipePath(getpid()), queue, kLongestLine, [this](const std::string& line) { OnLine(line); });
}

void ConsoleSessionTestHook::OnLine(const std::string& line) {
  if (line == "connect") {
    provider_->Inject(Velmora::Platform::ConsoleSessionChange::Connect);
  } else if (line == "disconnect") {
    provider_->Inject(Velmora::Platform::ConsoleSessionChange::Disconnect);
  } else {
    Velmora::LogWarning("Unknown console-session control line ignored", VLM_FUNC, Velmora::kLogExtra);
  }
}
