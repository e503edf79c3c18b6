// Bounds that keep one web client, or many, from growing the service without limit. A client
// that registers and never polls must not take the machine's memory with it.
#pragma once

#include <cstddef>
#include <utility>

namespace Velmora::Rest {

// Entries one event queue holds, whatever maximum count a client asks for: past it the oldest
// entry is dropped.
inline constexpr std::size_t kMaxQueuedEvents = 1000;
// Registered web clients; each holds a runtime session of its own.
inline constexpr std::size_t kMaxWebClients = 32;
// Device sessions, those of registered web clients included.
inline constexpr std::size_t kMaxDeviceSessions = 256;

// Appends to a queue held to `limit` entries, dropping the oldest ones past it. Returns the
// number of entries dropped.
template <class Queue, class Value>
std::size_t AppendBounded(Queue& queue, Value&& value, std::size_t limit = kMaxQueuedEvents) {
  queue.push_back(std::forward<Value>(value));
  std::size_t dropped = 0;
  while (queue.size() > limit) {
    queue.pop_front();
    ++dropped;
  }
  return dropped;
}

}  // namespace Velmora::Rest
