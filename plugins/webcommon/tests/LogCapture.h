// Collects the lines the library logs, as "<level> <function> <text>", while it lives.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Log.h"

// Routes the library's log output into one process-wide list that tests can search. The
// constructor empties the list and installs Sink, which appends each line under the lock; Count,
// Contains and Joined then work on the copy that All takes. List and lock are static because Sink
// is a plain function with no object to reach, so captures alive at the same time share them.
class LogCapture {
 public:
  LogCapture() {
    Lines().clear();
    Velmora::SetLogger(&LogCapture::Sink);
  }
  // Installs a sink that drops lines; a logger set before the capture does not come back.
  ~LogCapture() { Velmora::SetLogger(&LogCapture::Ignore); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Clear() {
    std::lock_guard<std::mutex> guard(Lock());
    Lines().clear();
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> guard(Lock());
    return Lines();
  }
  std::size_t Count(const std::string& text) {
    const auto lines = All();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  bool Contains(const std::string& text) { return Count(text) > 0; }
  std::string Joined() {
    std::string joined;
    for (const auto& line : All()) joined += line + "\n";
    return joined;
  }

 private:
  static int Ignore(int, const char*, const char*, const char*) { return 0; }
  static int Sink(int level, const char* text, const char* function, const char* extra) {
    std::lock_guard<std::mutex> guard(Lock());
    // A null function or text becomes an empty string, since a std::string cannot be built from
    // null.
    Lines().push_back(std::to_string(level) + " " + (function != nullptr ? function : "") + " " + (text != nullptr ? text : ""));
    return 0;
  }
  static std::mutex& Lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
};
