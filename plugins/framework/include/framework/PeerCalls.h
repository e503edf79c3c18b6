// The calls a softphone names by text, as the plug-in knows them: the runtime call id (the text's
// hash), the text to send back, and the last state the softphone reported. Fed by the peer, so
// bounded: when a new call would pass the capacity, the call entered longest ago is forgotten (a
// softphone that never ends its calls cannot grow the plug-in). Safe to use from several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace Velmora {

class PeerCalls {
 public:
  static constexpr std::size_t kDefaultCapacity = 256;
  static constexpr std::int32_t kNoState = -1;

  explicit PeerCalls(std::size_t capacity = kDefaultCapacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

  // The call id of `text`, entering the call when it is new (`isNew` tells whether it was).
  std::int32_t Enter(const std::string& text, bool* isNew = nullptr);
  // The text of a known call id; "" when unknown.
  std::string TextOf(std::int32_t id);
  // Records the call's new state and answers the one before (kNoState when none or unknown).
  std::int32_t ExchangeState(std::int32_t id, std::int32_t state);
  void Erase(std::int32_t id);
  std::size_t Size();

 private:
  struct Call {
    std::string text;
    std::int32_t state = kNoState;
  };
  const std::size_t m_capacity;
  std::mutex m_lock;
  std::map<std::int32_t, Call> m_calls;
  std::deque<std::int32_t> m_order;  // ids, entered first at the front
};

}  // namespace Velmora
