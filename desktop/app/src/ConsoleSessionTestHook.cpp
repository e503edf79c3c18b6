#include "app/ConsoleSessionTestHook.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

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
    : provider_(std::move(provider)) {}

ConsoleSessionTestHook::~ConsoleSessionTestHook() {
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

std::string ConsoleSessionTestHook::PipePath(long processId) {
  const std::string runFolder = Velmora::Platform::RunFolder();
  if (runFolder.empty()) return {};
  return runFolder + "/console-session-" + std::to_string(processId);
}

bool ConsoleSessionTestHook::Listen(Velmora::Platform::MessageQueue& queue) {
  if (fd_ >= 0) return true;
  const std::string path = PipePath(getpid());
  if (path.empty()) return false;
  unlink(path.c_str());  // left by an earlier process with this id
  if (mkfifo(path.c_str(), 0600) != 0) {
    VLM_LOG_ERROR("Cannot create the console-session control pipe " << path << ": errno " << errno);
    return false;
  }
  path_ = path;
  // Opened for writing too, so that the pipe never reports an end when a writer goes away.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  source_ = g_unix_fd_source_new(fd_, G_IO_IN);
  g_source_set_callback(
      source_,
      G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<ConsoleSessionTestHook*>(data)->OnReadable();
        return G_SOURCE_CONTINUE;
      }),
      this, nullptr);
  g_source_attach(source_, queue.Context());
  return true;
}

void ConsoleSessionTestHook::OnReadable() {
  char buffer[256];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (line == "connect") {
      provider_->Inject(Velmora::Platform::ConsoleSessionChange::Connect);
    } else if (line == "disconnect") {
      provider_->Inject(Velmora::Platform::ConsoleSessionChange::Disconnect);
    } else {
      Velmora::LogWarning("Unknown console-session control line ignored", VLM_FUNC, Velmora::kLogExtra);
    }
  }
  if (pending_.size() > kLongestLine) pending_.clear();
}
