/*
 * Gives the texts of calls numeric ids and remembers a state for each, for a bounded number of
 * calls. m_calls holds the entries and m_order their ids, oldest first; both change together under
 * m_lock. Beyond m_capacity the oldest entry goes, and its id then yields an empty text and
 * kNoState.
 */
#include "framework/PeerCalls.h"

#include <algorithm>
#include <utility>

#include "framework/CallIdHash.h"

namespace Velmora {

std::int32_t PeerCalls::Enter(const std::string& text, bool* isNew) {
  const std::int32_t id = CallIdOfText(text);
  std::lock_guard<std::mutex> guard(m_lock);
  // emplace leaves an existing entry alone, so a repeated text keeps its state and its place in
  // the order.
  const bool entered = m_calls.emplace(id, Call{text, kNoState}).second;
  if (entered) {
    m_order.push_back(id);
    while (m_calls.size() > m_capacity) {
      m_calls.erase(m_order.front());
      m_order.pop_front();
    }
  }
  if (isNew != nullptr) *isNew = entered;
  return id;
}

std::string PeerCalls::TextOf(std::int32_t id) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_calls.find(id);
  return found != m_calls.end() ? found->second.text : std::string();
}

std::int32_t PeerCalls::ExchangeState(std::int32_t id, std::int32_t state) {
  std::lock_guard<std::mutex> guard(m_lock);
  const auto found = m_calls.find(id);
  if (found == m_calls.end()) return kNoState;
  return std::exchange(found->second.state, state);
}

void PeerCalls::Erase(std::int32_t id) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_calls.erase(id) == 0) return;
  m_order.erase(std::find(m_order.begin(), m_order.end(), id));
}

std::size_t PeerCalls::Size() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_calls.size();
}

}  // namespace Velmora
