/*
 * Holds a logind inhibitor lock, or writes the hold and release to a file instead, behind one
 * interface. A second Hold while holding succeeds without looking at its request, and Release
 * without a hold does nothing. MakeSessionInhibitor picks the file version only when the
 * environment gives an absolute path.
 */
#include "platform/SessionInhibitor.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Velmora::Platform {

LogindInhibitor::~LogindInhibitor() { Release(); }

bool LogindInhibitor::Hold(const InhibitRequest& request) {
  if (m_fd >= 0) return true;
  sd_bus* bus = nullptr;
  int result = sd_bus_open_system(&bus);
  if (result < 0) {
    m_error = std::string("cannot reach logind: ") + std::strerror(-result);
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                              "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                              request.what.c_str(), request.who.c_str(), request.why.c_str(), request.mode.c_str());
  // logind keeps the lock while a copy of this descriptor is open, so owning m_fd is holding the
  // lock. The minimum of 3 below keeps the copy off the standard streams.
  int fd = -1;
  if (result >= 0) result = sd_bus_message_read(reply, "h", &fd);
  // The descriptor belongs to the reply: a copy of our own is kept.
  if (result >= 0) m_fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (result < 0 || m_fd < 0) {
    m_error = std::string("logind refused: ") +
              (error.message != nullptr ? error.message : std::strerror(result < 0 ? -result : errno));
  }
  // Freed only after the error text was copied into m_error.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return m_fd >= 0;
}

void LogindInhibitor::Release() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
}

bool RecordingInhibitor::Append(const std::string& line) {
  std::ofstream out(m_file, std::ios::app);
  out << line << "\n";
  return static_cast<bool>(out.flush());
}

bool RecordingInhibitor::Hold(const InhibitRequest& request) {
  if (m_held) return true;
  // Stays false when the write fails, so Hold can be tried again and Release adds no unmatched
  // line.
  m_held = Append("hold " + request.what + " " + request.mode + " " + request.who + ": " + request.why);
  return m_held;
}

void RecordingInhibitor::Release() {
  if (!m_held) return;
  Append("release");
  m_held = false;
}

std::unique_ptr<SessionInhibitor> MakeSessionInhibitor() {
  const char* record = std::getenv("VLM_TEST_INHIBITOR_RECORD");
  if (record != nullptr && record[0] == '/') return std::make_unique<RecordingInhibitor>(record);
  return std::make_unique<LogindInhibitor>();
}

}  // namespace Velmora::Platform
