// A companion application for DeskConsole's tests. It appends "<pid> started", "<pid> waiting"
// and then "<pid> closed" (asked to close through "Global\Trillo_Close_Trillo_Apps") or
// "<pid> gave up" (nobody asked within a minute) to the file named by VLM_TEST_COMPANION_RECORD.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/KernelObjects.h"

namespace {

void Record(const char* file, const std::string& what) {
  const std::string line = std::to_string(getpid()) + " " + what + "\n";
  const int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: lines of several doubles never mix.
  if (write(fd, line.data(), line.size()) < 0) {
  }
  close(fd);
}

}  // namespace

int main() {
  const char* file = std::getenv("VLM_TEST_COMPANION_RECORD");
  if (file == nullptr || *file == '\0') return 2;
  Record(file, "started");
  using Velmora::Platform::NamedEvent;
  NamedEvent closeApps = NamedEvent::CreateOrOpen(u"Global\\Trillo_Close_Trillo_Apps", NamedEvent::ResetMode::Automatic);
  if (!closeApps) return 3;
  Record(file, "waiting");
  const bool asked = closeApps.Wait(std::chrono::minutes(1)) == Velmora::Platform::WaitResult::Signalled;
  Record(file, asked ? "closed" : "gave up");
  return 0;
}
