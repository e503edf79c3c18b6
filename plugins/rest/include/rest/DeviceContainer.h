// One device session: the container that receives the active device's listener events for one
// client and keeps them in one queue per event kind until the client polls them, the client's
// queue settings (time-to-live, maximum count, the queues a plain poll takes), and the time of
// the client's last request, from which idle sessions expire.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "rest/DeviceRecords.h"
#include "rest/RuntimeReferences.h"
#include "trillo/Device.h"

namespace Velmora::Rest {

// Queue ids: one bit per event kind. A queue mask is their sum.
inline constexpr std::int32_t kQueueHeadsetState = 2;
inline constexpr std::int32_t kQueueHeadsetButton = 4;
inline constexpr std::int32_t kQueueBaseState = 8;
inline constexpr std::int32_t kQueueBaseButton = 16;
inline constexpr std::int32_t kQueueAtdState = 64;
// Every bit a mask may hold; the bits that name no queue keep their settings all the same.
inline constexpr std::int32_t kAllQueueBits = 0xFFFF;
inline constexpr std::int32_t kDefaultEventTtlMs = 30000;
inline constexpr std::int32_t kDefaultEventMaxCount = 64;

using DeviceEventList = std::vector<std::shared_ptr<CDeviceEvent>>;

class CDeviceContainer final : public IDeviceListenerCallback {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The local time the events are stamped with and aged against.
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // The last access is the construction time. `clock` gives the current time for idleness,
  // `wallClock` the time of events (both replaceable so that tests need not wait).
  explicit CDeviceContainer(DeviceRef device, Clock clock = &Platform::Clock::SteadyNow,
                            WallClock wallClock = &Platform::Clock::WallNow);
  // Detaches when nobody did, so the device never calls into a destroyed container.
  virtual ~CDeviceContainer();
  CDeviceContainer(const CDeviceContainer&) = delete;
  CDeviceContainer& operator=(const CDeviceContainer&) = delete;

  // Prepares the five queues with the default settings, registers the container as a callback
  // of the device's listener and switches the device's proximity reporting on. A device without
  // a listener leaves a session that receives no events. Returns 0, or 1 when the registration
  // failed. A container is attached once.
  int attach();
  // Gives the listener registration up; further calls do nothing. The queues stay as they are.
  void detach();

  // The device's listener events, each queued as one CDeviceEvent.
  void onHeadsetButtonPressed(const DeviceListenerEventArgs& args) override;
  void onHeadsetStateChanged(const DeviceListenerEventArgs& args) override;
  void onBaseButtonPressed(const DeviceListenerEventArgs& args) override;
  void onBaseStateChanged(const DeviceListenerEventArgs& args) override;
  void onATDStateChanged(const DeviceListenerEventArgs& args) override;

  // The events of the queues in `mask` that are within their queue's time-to-live, at most the
  // maximum count of the newest per queue, newest first (by Order), each with its age. Those
  // queues are emptied; the others are pruned to what such a poll could still deliver.
  std::shared_ptr<DeviceEventList> takeEvents(std::int32_t mask);
  // The same with the registry mask.
  std::shared_ptr<DeviceEventList> takeEvents();
  // Store the value for every one of the 16 queue bits set in `mask`.
  void updateEventTTL(std::int32_t mask, std::int32_t milliseconds);
  void updateEventMaxCount(std::int32_t mask, std::int32_t count);

  // The queues a poll that names none takes: none before attach, every one after it. Each change
  // is one atomic step, so concurrent changes of one session lose nothing. The change operations
  // answer the new mask.
  std::int32_t registryMask() const { return m_registryMask.load(); }
  std::int32_t setRegistryMask(std::int32_t mask);
  std::int32_t addRegistry(std::int32_t mask);
  std::int32_t removeRegistry(std::int32_t mask);

  // Switches the device's proximity reporting on or off and asks for the present proximity
  // (near or far arrive as headset states). 0, the runtime's failure, or 1 when the device has no
  // extended host command.
  int registerForProximity(bool enable);
  // Switches the headset's three acoustic reports on or off. 0; 1 when the device offers no
  // acoustic reporting or refuses the first report; else the runtime's failure.
  int registerForAudioIntelligence(bool enable);
  // The caller id of the device's mobile call, ASCII only; "" when there is none.
  std::string GetATDCallerId();

  void updateLastAccess();
  // Whole milliseconds since the last access.
  std::int64_t getIdleMilliseconds() const;

  // The device the session was opened for; the container holds a reference of its own.
  const DeviceRef& device() const { return m_device; }
  bool isAttached() const;

 private:
  struct Queue {
    bool present = false;  // one of the five event kinds
    bool overflowLogged = false;
    std::deque<std::shared_ptr<CDeviceEvent>> events;
  };

  std::int64_t nowTicks() const;
  // Names the event, stamps it with the next Order and appends it to its queue.
  void queueEvent(const char* callback, std::int32_t queueId, const char* logTypeName, std::int32_t value);
  std::string eventName(std::int32_t queueId, std::int32_t value);

  DeviceRef m_device;
  Clock m_clock;
  WallClock m_wallClock;
  // Written by request threads, read by the dead-session timer's thread.
  std::atomic<std::int64_t> m_lastAccess;
  std::atomic<std::int32_t> m_registryMask{0};
  // The value attach and the in-range state pass to registerForProximity.
  std::atomic<bool> m_proximityEnabled{true};

  mutable std::mutex m_attachLock;
  bool m_attached = false;
  bool m_everAttached = false;

  // Guards the queues, their settings and the Order counter.
  std::mutex m_queueLock;
  std::array<Queue, 16> m_queues;  // by bit position of the queue id
  std::array<std::int32_t, 16> m_ttl{};
  std::array<std::int32_t, 16> m_maxCount{};
  std::uint32_t m_eventOrder = 0;  // wraps like the 32-bit Order it becomes
};

}  // namespace Velmora::Rest
