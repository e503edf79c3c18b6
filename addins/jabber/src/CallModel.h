// The Jabber add-in's events, calls and contacts, and the locked list that carries them between
// the client's threads, the pipe's dispatcher and the worker.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/CallValues.h"
#include "jabber_client/AccessoryApi.h"

namespace Velmora::Jabber {

// A list of shared items under one lock; pop waits for an item.
template <typename T>
class safeQueue {
 public:
  using Item = std::shared_ptr<T>;

  virtual ~safeQueue() = default;

  void push(Item item) {
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_items.push_back(std::move(item));
    }
    m_ready.notify_one();
  }
  // Waits (without time-out) for the first item and takes it.
  Item pop() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_ready.wait(lock, [this] { return !m_items.empty(); });
    Item item = std::move(m_items.front());
    m_items.pop_front();
    return item;
  }
  std::vector<Item> snapshot() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return std::vector<Item>(m_items.begin(), m_items.end());
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_items.size();
  }
  // Removes every entry that holds this object.
  void remove(const Item& item) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.remove(item);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_items.clear();
  }

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_ready;
  std::list<Item> m_items;
};

// The worker's event kinds.
enum EventKind : std::int32_t {
  STOP_EVENT = 1,
  OUTGOING_CALL_EVENT = 2,
  INCOMING_CALL_EVENT = 3,
  CONNECTED_CALL_EVENT = 4,
  TERMINATED_CALL_EVENT = 5,
  MUTEON_CALL_EVENT = 6,
  MUTEOFF_CALL_EVENT = 7,
  TRILLO_CALL_EVENT = 8,
  ON_HOLD_CALL_EVENT = 9,
  VLM_JABBER_MAKE_CALL_EVENT = 11,
};

// The command of events that carry no command from the runtime side.
inline constexpr std::int32_t kNoCommand = 20;
// The call id of events that belong to no call.
inline constexpr std::int32_t kNoCall = -1;

struct VLMJabberEvent {
  std::int32_t kind = 0;
  std::int32_t callId = 0;
  std::int32_t command = kNoCommand;
  std::string textA;   // "phone" in dial requests; the first short text of digit commands
  std::string textB;   // the number to dial, or the digits to send
  std::string device;  // the runtime side's device text
};
using EventPtr = std::shared_ptr<VLMJabberEvent>;

inline EventPtr MakeEvent(std::int32_t kind, std::int32_t callId, std::int32_t command = kNoCommand) {
  auto event = std::make_shared<VLMJabberEvent>();
  event->kind = kind;
  event->callId = callId;
  event->command = command;
  return event;
}

// The other party of a call.
class VLMJabberContact : public Contact {
 public:
  VLMJabberContact() = default;
  // From the client's call information: id, display name and number; the rest empty.
  explicit VLMJabberContact(const JabberClient::CallInformation& information);
  // A copy of any contact, through its getters.
  explicit VLMJabberContact(IContact& other);
  // Deletes the object.
  virtual void release() { delete this; }
};

enum CallState : std::int32_t {
  CALL_OUTGOING = 1,
  CALL_RINGING = 2,
  CALL_CONNECTED = 3,
  CALL_HELD = 4,
  CALL_ENDING = 5,  // ended from the headset, waiting for the client to report it
};

class VLMJabberCall : public CallID {
 public:
  VLMJabberCall(const JabberClient::CallInformation& information, std::int32_t initialState,
                std::shared_ptr<VLMJabberContact> contact)
      : CallID(information.callId), state(initialState), m_contact(std::move(contact)) {
    setInConference(information.conference != 0);
  }

  std::shared_ptr<VLMJabberContact> contact() const { return m_contact; }

  std::atomic<std::int32_t> state;  // changed by the worker, read by the re-announce step too

 private:
  std::shared_ptr<VLMJabberContact> m_contact;
};
using CallPtr = std::shared_ptr<VLMJabberCall>;

}  // namespace Velmora::Jabber
