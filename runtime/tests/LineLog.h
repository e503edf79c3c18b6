// Lines that one thread adds and another waits for: what a sink or a test plug-in received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace TrilloSim::Testing {

class LineLog {
 public:
  enum class Match { Whole, Part };

  void Add(const std::string& line) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_lines.push_back(line);
    }
    m_added.notify_all();
  }
  // Waits until a line matches `text`; false after `timeoutMs`.
  bool WaitFor(const std::string& text, int timeoutMs, Match match = Match::Whole) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_added.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return CountLocked(text, match) > 0; });
  }
  int Count(const std::string& text, Match match = Match::Whole) {
    std::lock_guard<std::mutex> lock(m_lock);
    return CountLocked(text, match);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_lines.clear();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_lines;
  }

 private:
  int CountLocked(const std::string& text, Match match) const {
    int count = 0;
    for (const auto& line : m_lines) {
      count += (match == Match::Whole ? line == text : line.find(text) != std::string::npos) ? 1 : 0;
    }
    return count;
  }

  std::mutex m_lock;
  std::condition_variable m_added;
  std::vector<std::string> m_lines;
};

}  // namespace TrilloSim::Testing
