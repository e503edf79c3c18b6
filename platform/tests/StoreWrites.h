// Counts how often a file of a folder is replaced whole (written to a temporary file and renamed
// into place, as the registry store and the other atomic writers do), from inotify's IN_MOVED_TO
// events: the kernel queues them with each rename, so every replacement a finished writer made is
// counted, without timing.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <string>

namespace Velmora::Testing {

class StoreWrites {
 public:
  explicit StoreWrites(const std::string& folder) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd >= 0 && ::inotify_add_watch(m_fd, folder.c_str(), IN_MOVED_TO) < 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }
  ~StoreWrites() {
    if (m_fd >= 0) ::close(m_fd);
  }
  StoreWrites(const StoreWrites&) = delete;
  StoreWrites& operator=(const StoreWrites&) = delete;

  bool Watching() const { return m_fd >= 0; }

  // The replacements of `name` since the watch began.
  int Of(const std::string& name) {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0) ++m_counts[event->name];
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return m_counts[name];
  }

 private:
  int m_fd;
  std::map<std::string, int> m_counts;
};

}  // namespace Velmora::Testing
