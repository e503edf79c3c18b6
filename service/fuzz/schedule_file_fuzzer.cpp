// The schedule file the desktop program leaves for the update service: whatever it holds, it is
// read into entries without a crash, and the update window is decided for any time of day.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "foundation/Log.h"
#include "service/ScheduledUpdates.h"

namespace {
int Quiet(int, const char*, const char*, const char*) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (Velmora::SetLogger(&Quiet), true);
  (void)quiet;
  // The first four bytes choose the moment (seconds after 2020-01-01 UTC), the rest is the file.
  std::uint32_t seconds = 0;
  if (size >= sizeof seconds) {
    std::memcpy(&seconds, data, sizeof seconds);
    data += sizeof seconds;
    size -= sizeof seconds;
  }
  const auto now = std::chrono::system_clock::from_time_t(1577836800) + std::chrono::seconds(seconds);
  const Velmora::Service::Schedule schedule =
      Velmora::Service::ParseSchedule(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)Velmora::Service::UpdateWindowOpen(schedule.updates, now);
  for (const auto& update : schedule.updates) (void)Velmora::Service::NumberForm(update.startDate);
  return 0;
}
