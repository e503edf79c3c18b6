// Messages in a byte stream that each end with a terminator byte.
//
// A read of a byte-mode pipe returns whatever the peer has written so far: part of a message,
// or the end of one and the start of the next. The framer keeps the bytes of an unfinished
// message across reads and hands out every message once its terminator has arrived.
//
// A peer that never sends the terminator must not make the framer hold memory without end: a
// message that grows beyond the limit is dropped, and so is the rest of it up to its terminator,
// after which framing goes on with the next message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Velmora {

class MessageFramer {
 public:
  static constexpr std::size_t kDefaultLimit = 1024 * 1024;

  explicit MessageFramer(char terminator, std::size_t limit = kDefaultLimit) : m_terminator(terminator), m_limit(limit) {}

  // Takes the next bytes of the stream. Calls onMessage(std::string_view) for every message
  // completed by them (without its terminator), in order, and onOverflow(std::size_t bytes) once
  // for every message dropped for its size, when it passes the limit.
  template <typename OnMessage, typename OnOverflow>
  void Feed(const std::uint8_t* bytes, std::size_t size, OnMessage&& onMessage, OnOverflow&& onOverflow) {
    if (bytes == nullptr) return;
    std::string_view input(reinterpret_cast<const char*>(bytes), size);
    while (!input.empty()) {
      const std::size_t end = input.find(m_terminator);
      const std::string_view piece = input.substr(0, end);
      if (m_discarding) {
        if (end != std::string_view::npos) m_discarding = false;
      } else if (m_pending.size() + piece.size() > m_limit) {
        onOverflow(m_pending.size() + piece.size());
        m_pending.clear();
        m_discarding = end == std::string_view::npos;
      } else if (end == std::string_view::npos) {
        m_pending.append(piece);
      } else if (m_pending.empty()) {
        onMessage(piece);
      } else {
        m_pending.append(piece);
        const std::string message = std::move(m_pending);
        m_pending.clear();
        onMessage(std::string_view(message));
      }
      if (end == std::string_view::npos) break;
      input.remove_prefix(end + 1);
    }
  }

  // The bytes of the unfinished message.
  std::string_view Pending() const { return m_pending; }
  // Forgets the unfinished message (the stream it belonged to has ended).
  void Reset() {
    m_pending.clear();
    m_discarding = false;
  }

 private:
  char m_terminator;
  std::size_t m_limit;
  std::string m_pending;
  bool m_discarding = false;  // dropping the rest of a message that passed the limit
};

}  // namespace Velmora
