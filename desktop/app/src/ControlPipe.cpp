/*
 * Reads command lines from a FIFO inside a GLib main loop. Open makes the FIFO and attaches a
 * source to the queue's context; when bytes arrive, OnReadable gathers them, cuts them at newlines
 * and passes on the lines within the limit. The source holds a bare pointer to the object, so it
 * must be destroyed before the object goes.
 */
#include "ControlPipe.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "foundation/Log.h"
#include "platform/WindowMessages.h"

ControlPipe::~ControlPipe() {
  if (source_ != nullptr) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

bool ControlPipe::Open(const std::string& path, Velmora::Platform::MessageQueue& queue, std::size_t longestLine,
                       LineHandler handler) {
  if (fd_ >= 0) return true;
  if (path.empty()) return false;
  unlink(path.c_str());  // left by an earlier process with this id
  if (mkfifo(path.c_str(), 0600) != 0) {
    VLM_LOG_ERROR("Cannot create the control pipe " << path << ": errno " << errno);
    return false;
  }
  // Recorded before the open, so that the destructor removes the FIFO even when opening it fails.
  path_ = path;
  // Opened for writing too, so that the pipe never reports an end when a writer goes away.
  fd_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  longestLine_ = longestLine;
  handler_ = std::move(handler);
  source_ = g_unix_fd_source_new(fd_, G_IO_IN);
  g_source_set_callback(
      source_,
      G_SOURCE_FUNC(+[](gint, GIOCondition, gpointer data) -> gboolean {
        static_cast<ControlPipe*>(data)->OnReadable();
        return G_SOURCE_CONTINUE;
      }),
      this, nullptr);
  g_source_attach(source_, queue.Context());
  return true;
}

void ControlPipe::OnReadable() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd_, buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    // The descriptor does not block: an empty pipe ends the loop with an error instead of stalling
    // the main thread.
    if (got <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    const std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (dropping_) {
      dropping_ = false;  // the rest of a line that was too long
      continue;
    }
    if (line.size() <= longestLine_ && handler_) handler_(line);
  }
  // An unfinished line is given up as soon as it passes the limit, so the buffer cannot grow
  // without end. With a limit of 64, 70 bytes without a newline followed by "x\nconnect\n" deliver
  // only "connect".
  if (pending_.size() > longestLine_) {
    pending_.clear();
    dropping_ = true;
  }
}
