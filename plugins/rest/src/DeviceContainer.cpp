/*
 * Stands between the device runtime's callbacks and polling clients, turning each headset, base
 * and ATD event into a named, timestamped record in one queue per event type. The callbacks all
 * meet in queueEvent, and clients drain the queues through takeEvents, which applies each queue's
 * age and count limits at that moment. attach has to come first, because it marks the queues
 * present and sets their limits. One lock guards attachment and another guards the queues with
 * their limits. A separate steady-clock timer tells how long the container has been idle.
 */
#include "rest/DeviceContainer.h"

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "rest/ServiceLimits.h"

namespace Velmora::Rest {
namespace {

// Indexed by the button code of the event, so an entry's position is its meaning and an insertion
// would shift the names after it. Key0 is entry 20, so digit key 7 arrives as 27.
const char* const kHeadsetButtonNames[] = {
    "Unknown", "VolumeUp", "VolumeDown", "VolumeUpHeld", "VolumeDownHeld", "Mute", "MuteHeld", "Talk", "Audio",
    "Play", "Pause", "Next", "Previous", "FastForward", "Rewind", "Stop", "Flash", "Smart", "OffHook", "OnHook",
    "Key0", "Key1", "Key2", "Key3", "Key4", "Key5", "Key6", "Key7", "Key8", "Key9", "KeyStar", "KeyPound",
    "Speaker", "Reject"};

// Entries 8, 20 and 21 must stay in step with the kHeadset constants below. Codes 29 and 31 share
// one text, as do 30 and 32, so the text alone does not tell them apart.
const char* const kHeadsetStateNames[] = {"Unknown",
                                          "MonoOn",
                                          "MonoOff",
                                          "StereoOn",
                                          "StereoOff",
                                          "MuteOn",
                                          "MuteOff",
                                          "BatteryLevel",
                                          "InRange",
                                          "OutRange",
                                          "Docked",
                                          "Undocked",
                                          "InConference",
                                          "Don",
                                          "Doff",
                                          "SerialNumber",
                                          "Near",
                                          "Far",
                                          "DockedCharging",
                                          "ProximityUnknown",
                                          "ProximityEnabled",
                                          "ProximityDisabled",
                                          "ProductName",
                                          "AAL Incident Report",
                                          "AAL TWA Report",
                                          "Conversation dynamics",
                                          "Production number is changed",
                                          "Production build is changed",
                                          "Production part number is changed",
                                          "Headset is connected",
                                          "Headset is disconnected",
                                          "Headset is connected",
                                          "Headset is disconnected"};

const char* const kBaseButtonNames[] = {"Unknown",
                                        "PSTNTalk",
                                        "VoipTalk",
                                        "Subscribe",
                                        "PSTNTalkHeld",
                                        "VoipTalkHeld",
                                        "SubscribeHeld",
                                        "PSTNTalkAndSubscribeHeld",
                                        "PSTNTalkAndVoipTalkHeld",
                                        "MakeCall",
                                        "MobileTalk",
                                        "TalkHeld",
                                        "PSTNTalkAndMobileTalkHeld",
                                        "VoipTalkAndMobileTalkHeld",
                                        "DialPad",
                                        "MakeCallFromCallLog"};

const char* const kBaseStateNames[] = {"Unknown",
                                       "PSTNLinkEstablished",
                                       "PSTNLinkDown",
                                       "VoipLinkEstablished",
                                       "VoipLinkDown",
                                       "AudioMixer",
                                       "RFLinkWideBand",
                                       "RFLinkNarrowBand",
                                       "MobileLinkEstablished",
                                       "MobleLinkDown",
                                       "InterfaceStateChanged",
                                       "AudioLocationChanged",
                                       "SerialNumber"};

// ATD states 0 to 7; the ones with a prefix carry the caller id read when the event arrives.
struct AtdName {
  const char* text;
  bool withCallerId;
};
// The prefixes end in "= " because eventName appends the caller id directly. When no id can be
// read, the name is the bare prefix.
const AtdName kAtdStateNames[] = {{"MobileCallEnded, CallerId = ", true},
                                  {"MobileIncoming, CallerId = ", true},
                                  {"MobileOutgoing, MobileCallerId = ", true},
                                  {"MobileOnCall, CallerId = ", true},
                                  {"PSTNIncomingCallRingOn", false},
                                  {"PSTNIncomingCallRingOff", false},
                                  {"DeskphoneHeadset", false},
                                  {"MobileCallerId, CallerId = ", true}};

// queueEvent reacts to these three state codes besides queueing them; they are positions in
// kHeadsetStateNames.
const std::int32_t kHeadsetInRange = 8;
const std::int32_t kHeadsetProximityEnabled = 20;
const std::int32_t kHeadsetProximityDisabled = 21;

// attach marks only these queues present. An id left out here would have its events dropped by
// queueEvent and its queue skipped by takeEvents.
const std::int32_t kQueueIds[] = {kQueueHeadsetButton, kQueueHeadsetState, kQueueBaseButton, kQueueBaseState,
                                  kQueueAtdState};

// The array length is deduced, so the bounds check follows the table when it grows. With the 13
// base state names, 12 gives "SerialNumber" while 13 and -1 give "Unknown".
template <std::size_t N>
const char* NameIn(const char* const (&names)[N], std::int32_t value) {
  return value >= 0 && static_cast<std::size_t>(value) < N ? names[value] : "Unknown";
}

// Bit position of a single-bit queue id.
std::size_t BitIndex(std::int32_t queueId) {
  // Id 4 gives 2, since 1 << 2 is 4. An id that is not a single bit among the low 16 gives 16, so
  // callers must pass one of the queue constants.
  std::size_t index = 0;
  while (index < 16 && (1 << index) != queueId) ++index;
  return index;
}

// The listener of the device, or null when the device offers none.
IDeviceListener* ListenerOf(IDevice* device) {
  IDeviceListener* listener = nullptr;
  if (device == nullptr || device->getDeviceListener(&listener) != kTrilloOk) return nullptr;
  return listener;
}

// A face of the device's host command found by a run-time cast, or null.
template <class Face>
Face* HostCommandFace(IDevice* device) {
  IHostCommand* hostCommand = nullptr;
  if (device == nullptr || device->getHostCommand(&hostCommand) != kTrilloOk || hostCommand == nullptr) return nullptr;
  // The cast yields null when the host command does not implement the requested face, so callers
  // need just one null check for a missing device, a failed call and an unsupported feature.
  return dynamic_cast<Face*>(hostCommand);
}

void Debug(const char* text, const char* function) { LogDebug(text, function, kLogExtra); }

// The entry and leave lines of an operation, logged at debug level.
class OperationLines {
 public:
  // Logs the enter line on construction and the leave line on destruction, so every return path is
  // covered. Declared before a lock guard, it logs the leave line after the lock is released.
  explicit OperationLines(const char* operation)
      : m_operation(operation), m_function(std::string("CDeviceContainer::") + operation) {
    Debug(("Into CDeviceContainer::" + m_operation + "() method...").c_str(), m_function.c_str());
  }
  ~OperationLines() { Debug(("Leave CDeviceContainer::" + m_operation + "() method...").c_str(), m_function.c_str()); }
  // A copy would log a second leave line for one operation.
  OperationLines(const OperationLines&) = delete;
  OperationLines& operator=(const OperationLines&) = delete;

 private:
  std::string m_operation;
  std::string m_function;
};

// Whole milliseconds from `then` to `now`, truncated toward zero.
std::int64_t AgeMs(std::chrono::system_clock::time_point then, std::chrono::system_clock::time_point now) {
  // Truncation favours the event at the limit: one that is 1000.9 ms old counts as 1000 and still
  // passes a limit of 1000.
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

}  // namespace

CDeviceContainer::CDeviceContainer(DeviceRef device, Clock clock, WallClock wallClock)
    : m_device(std::move(device)), m_clock(std::move(clock)), m_wallClock(std::move(wallClock)), m_lastAccess(0) {
  // Empty clocks are replaced before nowTicks runs below, because it calls m_clock. Passing clocks
  // in lets a caller control both time sources.
  if (!m_clock) m_clock = &Platform::Clock::SteadyNow;
  if (!m_wallClock) m_wallClock = &Platform::Clock::WallNow;
  // Idle time counts from construction until the first updateLastAccess.
  m_lastAccess = nowTicks();
}

// The runtime holds a raw pointer to this object while attached, so it must be unregistered before
// the members go away.
CDeviceContainer::~CDeviceContainer() { detach(); }

std::int64_t CDeviceContainer::nowTicks() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(m_clock().time_since_epoch()).count();
}

// Returns 0 when the callback was registered and 1 otherwise. The object can be attached once: a
// second call returns 1 at once, even after a detach or a failed first try.
int CDeviceContainer::attach() {
  OperationLines lines("attach");
  {
    std::lock_guard<std::mutex> lock(m_attachLock);
    if (m_everAttached) return 1;
    m_everAttached = true;
  }
  // The mask, queues and limits are set before the callback is registered, because events may
  // arrive from that point on and queueEvent drops those whose queue is not present.
  m_registryMask = kAllQueueBits;
  {
    std::lock_guard<std::mutex> lock(m_queueLock);
    for (Queue& queue : m_queues) queue = Queue();
    for (const std::int32_t id : kQueueIds) m_queues[BitIndex(id)].present = true;
  }
  updateEventMaxCount(kAllQueueBits, kDefaultEventMaxCount);
  updateEventTTL(kAllQueueBits, kDefaultEventTtlMs);

  int result = 1;
  {
    std::lock_guard<std::mutex> lock(m_attachLock);
    IDeviceListener* listener = ListenerOf(m_device.get());
    // The lock is held across registration so that detach and isAttached see the runtime's state
    // and m_attached change together.
    if (listener != nullptr && listener->registerCallback(this) == kTrilloOk) {
      m_attached = true;
      result = 0;
    }
  }
  // Proximity is optional: a failure is logged and leaves the result of attach unchanged.
  const int proximity = registerForProximity(m_proximityEnabled);
  if (proximity != 0) {
    std::ostringstream line;
    line << "Failed to register for proximity events. Returned error code: " << proximity;
    LogStreamDebug(line, "CDeviceContainer::attach", kLogExtra);
  }
  return result;
}

void CDeviceContainer::detach() {
  std::lock_guard<std::mutex> lock(m_attachLock);
  // Makes repeated calls harmless, including the one from the destructor after an explicit detach.
  if (!m_attached) return;
  OperationLines lines("detach");
  if (IDeviceListener* listener = ListenerOf(m_device.get())) listener->unregisterCallback(this);
  m_attached = false;
}

bool CDeviceContainer::isAttached() const {
  std::lock_guard<std::mutex> lock(m_attachLock);
  return m_attached;
}

// Queue ids other than the four in the switch are treated as ATD. For ATD states with a caller id
// this calls into the device, so it must run while the event is current and without the queue
// lock.
std::string CDeviceContainer::eventName(std::int32_t queueId, std::int32_t value) {
  switch (queueId) {
    case kQueueHeadsetButton: return NameIn(kHeadsetButtonNames, value);
    case kQueueHeadsetState: return NameIn(kHeadsetStateNames, value);
    case kQueueBaseButton: return NameIn(kBaseButtonNames, value);
    case kQueueBaseState: return NameIn(kBaseStateNames, value);
    default: break;
  }
  if (value < 0 || value >= static_cast<std::int32_t>(std::size(kAtdStateNames))) return "Unknown";
  const AtdName& name = kAtdStateNames[value];
  return name.withCallerId ? name.text + GetATDCallerId() : std::string(name.text);
}

void CDeviceContainer::queueEvent(const char* callback, std::int32_t queueId, const char* logTypeName,
                                  std::int32_t value) {
  OperationLines lines(callback);
  // The runtime is asked (caller id, proximity) before the queue is locked: a poll never waits
  // for the device.
  if (queueId == kQueueHeadsetState) {
    // A headset coming back into range is given the last known proximity setting again. The two
    // lines below keep that setting in step with what the device reports.
    if (value == kHeadsetInRange) registerForProximity(m_proximityEnabled);
    if (value == kHeadsetProximityEnabled) m_proximityEnabled = true;
    if (value == kHeadsetProximityDisabled) m_proximityEnabled = false;
  }
  std::string name = eventName(queueId, value);
  const auto timestamp = m_wallClock();

  // From here on the lock covers the presence check, the order number and the append, so order
  // numbers rise in the sequence in which events enter the queues.
  std::lock_guard<std::mutex> lock(m_queueLock);
  Queue& queue = m_queues[BitIndex(queueId)];
  // True before attach has set up the queues; the event is then dropped and uses no order number.
  if (!queue.present) return;
  auto event = std::make_shared<CDeviceEvent>(logTypeName, queueId, std::move(name), value, timestamp, -1,
                                              static_cast<std::int32_t>(m_eventOrder));
  ++m_eventOrder;
  // A client that never polls must not grow the queue without end.
  if (AppendBounded(queue.events, std::move(event)) > 0 && !queue.overflowLogged) {
    // One warning is logged per overflow period; takeEvents clears the flag, so a queue that fills
    // again after a poll warns again.
    queue.overflowLogged = true;
    std::ostringstream line;
    line << logTypeName << " queue is full: the oldest events are dropped";
    LogStreamWarning(line, "CDeviceContainer::queueEvent", kLogExtra);
  }
}

void CDeviceContainer::onHeadsetButtonPressed(const DeviceListenerEventArgs& args) {
  queueEvent("onHeadsetButtonPressed", kQueueHeadsetButton, "HeadsetButtonPressed", args.headsetButton);
}

void CDeviceContainer::onHeadsetStateChanged(const DeviceListenerEventArgs& args) {
  queueEvent("onHeadsetStateChanged", kQueueHeadsetState, "HeadsetStateChange", args.headsetState);
}

void CDeviceContainer::onBaseButtonPressed(const DeviceListenerEventArgs& args) {
  queueEvent("onBaseButtonPressed", kQueueBaseButton, "BaseButtonPressed", args.baseButton);
}

void CDeviceContainer::onBaseStateChanged(const DeviceListenerEventArgs& args) {
  queueEvent("onBaseStateChanged", kQueueBaseState, "BaseStateChange", args.baseState);
}

void CDeviceContainer::onATDStateChanged(const DeviceListenerEventArgs& args) {
  queueEvent("onATDStateChanged", kQueueAtdState, "ATDStateChange", args.atdState);
}

// Uses the registered mask. Events are queued whatever that mask says, so it only selects what
// this call hands out.
std::shared_ptr<DeviceEventList> CDeviceContainer::takeEvents() { return takeEvents(m_registryMask); }

// Removes and returns the events of the queues in the mask, newest first. Queues outside the mask
// are not returned but are still trimmed to their limits, so any poll discards expired and surplus
// events everywhere.
std::shared_ptr<DeviceEventList> CDeviceContainer::takeEvents(std::int32_t mask) {
  OperationLines lines("takeEvents");
  auto result = std::make_shared<DeviceEventList>();
  const auto now = m_wallClock();
  std::lock_guard<std::mutex> lock(m_queueLock);
  for (std::size_t bit = 0; bit < m_queues.size(); ++bit) {
    Queue& queue = m_queues[bit];
    if (!queue.present) continue;
    const std::int64_t ttl = m_ttl[bit];
    const std::int64_t max = m_maxCount[bit];
    const auto fresh = [&](const CDeviceEvent& event) {
      // An event stamped after now (the clock was set back) counts as fresh.
      return event.timestamp() > now || AgeMs(event.timestamp(), now) <= ttl;
    };
    const bool take = (mask & (1 << bit)) != 0;
    std::deque<std::shared_ptr<CDeviceEvent>> kept;
    std::int64_t count = 0;
    // Walks from newest to oldest so that the count limit drops the oldest. With a limit of 2 and
    // fresh events aged 5, 10 and 20 ms, the first two stay and the third is lost. Expired events
    // are skipped without using up the limit.
    for (auto it = queue.events.rbegin(); it != queue.events.rend() && count < max; ++it) {
      if (!fresh(**it)) continue;
      ++count;
      // The age is fixed at the moment of the poll. An event stamped 5 ms after now gets -5.
      if (take) {
        (*it)->setAge(static_cast<std::int32_t>(static_cast<std::uint32_t>(AgeMs((*it)->timestamp(), now))));
        result->push_back(*it);
      } else {
        // Pushing to the front undoes the backward walk, so the queue stays oldest first, as the
        // next walk expects.
        kept.push_front(*it);
      }
    }
    // Replaces the whole queue: for a taken queue kept is empty, which is how handed-out events
    // are removed.
    queue.events = std::move(kept);
    queue.overflowLogged = false;
  }
  // Events were collected queue by queue, so sorting is needed to interleave them. It uses the
  // order number because timestamps can tie or run backwards when the wall clock is set.
  std::sort(result->begin(), result->end(),
            [](const std::shared_ptr<CDeviceEvent>& a, const std::shared_ptr<CDeviceEvent>& b) {
              return a->order() > b->order();
            });
  return result;
}

// Sets the limit for each queue whose bit is in the mask; a mask of 5 changes bits 0 and 2. Limits
// are read when events are taken, so a change also affects events already queued.
void CDeviceContainer::updateEventTTL(std::int32_t mask, std::int32_t milliseconds) {
  OperationLines lines("updateEventTTL");
  std::lock_guard<std::mutex> lock(m_queueLock);
  for (std::size_t bit = 0; bit < m_ttl.size(); ++bit) {
    if ((mask & (1 << bit)) != 0) m_ttl[bit] = milliseconds;
  }
}

// Works like updateEventTTL. A count of 0 makes the next takeEvents empty those queues without
// returning anything from them.
void CDeviceContainer::updateEventMaxCount(std::int32_t mask, std::int32_t count) {
  OperationLines lines("updateEventMaxCount");
  std::lock_guard<std::mutex> lock(m_queueLock);
  for (std::size_t bit = 0; bit < m_maxCount.size(); ++bit) {
    if ((mask & (1 << bit)) != 0) m_maxCount[bit] = count;
  }
}

std::int32_t CDeviceContainer::setRegistryMask(std::int32_t mask) {
  m_registryMask = mask;
  return mask;
}

// fetch_or returns the mask from before the change, so the bits are applied again to return the
// new one: 1 with 4 added gives 5. The update is one atomic step, so concurrent changes are not
// lost.
std::int32_t CDeviceContainer::addRegistry(std::int32_t mask) { return m_registryMask.fetch_or(mask) | mask; }

// The same pattern with the bits cleared: 5 with 4 removed gives 1. Events of a removed type go on
// being queued.
std::int32_t CDeviceContainer::removeRegistry(std::int32_t mask) { return m_registryMask.fetch_and(~mask) & ~mask; }

// Returns 1 when the device has no extended host command, otherwise the code of the enabling call
// if it failed, else that of the request. The request is sent for both values of enable.
int CDeviceContainer::registerForProximity(bool enable) {
  const char* const function = "CDeviceContainer::registerForProximity";
  IHostCommandExt* extended = HostCommandFace<IHostCommandExt>(m_device.get());
  if (extended == nullptr) return 1;
  Debug("Enable proximity reporting for a device.", function);
  const int result = extended->enableProximity(enable);
  if (result != kTrilloOk) return result;
  Debug("Request for near/far proximity event to HeadsetStateChanged event.", function);
  return extended->requestProximity();
}

int CDeviceContainer::registerForAudioIntelligence(bool enable) {
  const char* const function = "CDeviceContainer::registerForAudioIntelligence";
  IDeviceSettingsExt* settings = HostCommandFace<IDeviceSettingsExt>(m_device.get());
  if (settings == nullptr) return 1;
  // Each report is switched as asked: a client that turns the reports off must not get them on.
  const char* const verb = enable ? "Enable" : "Disable";
  const struct {
    int kind;
    const char* name;
  } reports[] = {{1, "ACOUSTICS_REPORT_AAL_TWA"},
                 {2, "ACOUSTICS_REPORT_AAL_INCIDENT"},
                 {3, "ACOUSTICS_REPORT_CONVERSATION_DYNAMICS"}};
  for (const auto& report : reports) {
    std::ostringstream line;
    line << verb << " acoustic " << report.name << " reporting";
    LogStreamInfo(line, function, kLogExtra);
    const int result = settings->setAcousticsReporting(report.kind, enable);
    // Stops at the first failure and leaves the reports already switched as they are. A failure of
    // the first report returns 1; a later one returns the runtime's own code.
    if (result != kTrilloOk) return report.kind == 1 ? 1 : result;
  }
  Debug(enable ? " Registered and enabled all three audio intelligence reports"
               : " Registered and disabled all three audio intelligence reports",
        function);
  return 0;
}

// Reads the id the device holds at this moment, not one tied to a given event. A missing ATD
// command, a null pointer and an empty text all give an empty string.
std::string CDeviceContainer::GetATDCallerId() {
  IATDCommand* atd = HostCommandFace<IATDCommand>(m_device.get());
  if (atd == nullptr) return std::string();
  const char16_t* wide = atd->getCallerId();
  if (wide == nullptr || wide[0] == u'\0') return std::string();
  std::string callerId = ToAsciiString(std::u16string(wide));
  std::ostringstream line;
  line << "ATD CallerId = " << callerId;
  LogStreamDebug(line, "CDeviceContainer::GetATDCallerId", kLogExtra);
  return callerId;
}

void CDeviceContainer::updateLastAccess() { m_lastAccess = nowTicks(); }

// Both readings come from m_clock, which is steady by default, so setting the system time does not
// make a session look idle. A last access at 5000 read at 8000 gives 3000.
std::int64_t CDeviceContainer::getIdleMilliseconds() const { return nowTicks() - m_lastAccess; }

}  // namespace Velmora::Rest
