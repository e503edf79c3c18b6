// A registered web client as the runtime sees it: a runtime session of its own under the
// client's name, with the runtime's call events and call requests for it kept until the client
// polls them.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "rest/RuntimeReferences.h"
#include "rest/TextSerializer.h"
#include "trillo/Records.h"
#include "trillo/Session.h"

namespace Velmora::Rest {

class CPluginInterface;

// Results of the pop operations.
inline constexpr std::uint8_t kPopDone = 0;
inline constexpr std::uint8_t kPopNoQueues = 1;
inline constexpr std::uint8_t kPopNullList = 2;

class CUserPlugin {
 public:
  // Registers a runtime session under `name` on `sessionManager`, registers the sinks and, when
  // the runtime has an active device, opens a device session under the name through `owner`.
  // Never throws: a refusal or a failure leaves an unregistered object (registrationResult()).
  CUserPlugin(std::u16string name, ISessionManager* sessionManager, CPluginInterface& owner);
  // Unregisters when still registered.
  virtual ~CUserPlugin();
  CUserPlugin(const CUserPlugin&) = delete;
  CUserPlugin& operator=(const CUserPlugin&) = delete;

  // Gives the runtime session, the sinks, the queues and the device session up. False when there
  // was no session (nothing to do).
  bool unregister();

  // Reports the client to the runtime as attached (status 2) or detached (5); the runtime's
  // result, or 1 when the client has no runtime session.
  std::int32_t setActive(bool active);

  // The session's call command, a reference the caller holds; empty without a session or when
  // the runtime refuses it (logged).
  CallCommandRef getCallCommand();

  // Move one queue, oldest first, into `list` (emptied first): kPopDone, kPopNoQueues when the
  // client is not registered, kPopNullList for a null list.
  std::uint8_t popCallRequests(const std::shared_ptr<SerializableList>& list);
  std::uint8_t popCallEvents(const std::shared_ptr<SerializableList>& list);
  std::uint8_t popSessionManagerEvents(const std::shared_ptr<IntList>& list);

  const std::u16string& getName() const { return name; }
  bool isRegistered() const { return registered; }
  // 0 when the runtime accepted the session; the runtime's code when it refused it; 1 when the
  // registration failed otherwise.
  int registrationResult() const { return m_registrationResult; }
  // The plug-in id the runtime gave the session, -1 until known.
  std::int32_t getPluginId() const;

 private:
  class CallEvents final : public ICallEvents {
   public:
    explicit CallEvents(CUserPlugin& owner) : m_owner(owner) {}
    bool OnCallStateChanged(const CallStateEventArgs& args) override;
    bool OnCallRequest(const CallRequestEventArgs& args) override;

   private:
    CUserPlugin& m_owner;
  };

  class SMEvents final : public ISessionManagerEvents {
   public:
    explicit SMEvents(CUserPlugin& owner) : m_owner(owner) {}
    bool OnCallStateChanged(const CallStateEventArgs& args) override;
    bool OnDeviceStateChanged(const DeviceStateEventArgs& args) override;

   private:
    CUserPlugin& m_owner;
  };

  void registerWithRuntime();
  // Appends to a queue when it exists; logs what the bound dropped.
  template <class Queue, class Value>
  void enqueue(std::unique_ptr<Queue>& queue, Value&& value, const char* what);

  CPluginInterface& m_owner;

  // Guards sessionManager, session and pluginId: requests may use the session while another
  // thread unregisters the client.
  mutable std::mutex m_sessionLock;
  ISessionManager* sessionManager;
  SessionRef session;
  std::int32_t pluginId = -1;
  std::u16string name;

  // Guards the three queues; they exist only while the client is registered.
  std::mutex queueLock;
  std::unique_ptr<std::deque<std::int32_t>> callStateQueue;
  std::unique_ptr<std::deque<CallRequestEventArgs>> callRequestQueue;
  std::unique_ptr<std::deque<CallStateEventArgs>> callEventQueue;

  std::unique_ptr<CallEvents> callEventsSink;
  std::unique_ptr<SMEvents> smEventsSink;
  std::atomic<bool> registered{false};
  int m_registrationResult = 1;
};

}  // namespace Velmora::Rest
