// A named pipe that a test writes command lines into, read on the main thread (test hooks only).
// The FIFO is made with mode 0600 and removed when the pipe is closed.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

typedef struct _GSource GSource;

namespace Velmora::Platform {
class MessageQueue;
}

class ControlPipe {
 public:
  using LineHandler = std::function<void(const std::string& line)>;

  ControlPipe() = default;
  ~ControlPipe();
  ControlPipe(const ControlPipe&) = delete;
  ControlPipe& operator=(const ControlPipe&) = delete;

  // Makes the FIFO at `path` (replacing one left by an earlier process) and hands each complete
  // line to `handler` on the queue's thread; a line longer than `longestLine` is dropped. False
  // when the FIFO cannot be made.
  bool Open(const std::string& path, Velmora::Platform::MessageQueue& queue, std::size_t longestLine,
            LineHandler handler);
  bool IsOpen() const { return fd_ >= 0; }

 private:
  void OnReadable();

  std::string path_;
  int fd_ = -1;
  GSource* source_ = nullptr;
  std::string pending_;
  std::size_t longestLine_ = 0;
  bool dropping_ = false;  // inside a line that was too long
  LineHandler handler_;
};
