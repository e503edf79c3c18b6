// Counts the events of a burst (messages dropped, connections refused, accepts failed) so that a
// burst is logged with one line when it begins and one when it is over, however long it lasts.
#pragma once

#include <atomic>
#include <cstddef>

namespace Velmora {

class BurstCounter {
 public:
  // Counts one event; true for the first of a burst (the moment to log that it began).
  bool Hit() { return m_count.fetch_add(1) == 0; }
  // Ends the burst: the number of its events (0 when none came since the last end).
  std::size_t End() { return m_count.exchange(0); }
  std::size_t Count() const { return m_count.load(); }

 private:
  std::atomic<std::size_t> m_count{0};
};

}  // namespace Velmora
