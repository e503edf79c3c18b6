// The device container's event queues (names, ages, order, time-to-live, maximum counts, the
// registry mask, the hard bound), its device commands, and the reading of a device description.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ScriptedDevice.h"
#include "foundation/Products.h"
#include "rest/DeviceContainer.h"
#include "rest/DeviceReading.h"
#include "rest/ServiceLimits.h"
#include "rest/TextSerializer.h"

namespace Velmora::Rest {
namespace {

using Testing::ScriptedDevice;
using std::chrono::milliseconds;

// Listener event kinds as the runtime numbers them.
enum Kind { kHeadsetButton = 0, kHeadsetState = 1, kBaseButton = 2, kBaseState = 3, kAtdState = 4 };

// Each test drives one attached container over a scripted device. Raise sends an event in through
// the device's listener, as the runtime would, and takeEvents polls it out again. Two clocks set
// by hand stand behind the container: the wall clock gives events their age and the steady clock
// measures idleness. Neither moves unless a test moves it, so ages and expiry can be checked to
// the millisecond.
class DeviceContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clocks are read through `this` at each call, so assigning steadyMs or wallMs later
    // changes the time the container sees. The steady clock comes first, the wall clock second.
    container = std::make_shared<CDeviceContainer>(
        AdoptDevice(device.HandOut()), [this] { return steadyStart + milliseconds(steadyMs.load()); },
        [this] { return wallStart + milliseconds(wallMs.load()); });
    ASSERT_EQ(container->attach(), 0);
    // Drops whatever attaching logged, so a test can compare the whole log with the calls it
    // caused itself.
    device.log.Clear();
  }

  void Raise(Kind kind, int value) { device.scriptedListener.Raise(kind, value); }

  // A plain copy of what an event reports, so that a test can check single fields without going
  // through the event pointers.
  struct Seen {
    std::string typeName;
    int typeId;
    std::string name;
    int id;
    int age;
    int order;
  };
  static std::vector<Seen> Describe(const std::shared_ptr<DeviceEventList>& events) {
    std::vector<Seen> seen;
    for (const auto& event : *events) {
      seen.push_back({event->logTypeName(), event->logTypeId(), event->eventName(), event->eventId(), event->age(),
                      event->order()});
    }
    return seen;
  }
  // Reduces a poll to its order numbers and keeps the sequence of the list, which shows merging,
  // dropping and sorting in one comparison.
  static std::vector<int> Orders(const std::shared_ptr<DeviceEventList>& events) {
    std::vector<int> orders;
    for (const auto& event : *events) orders.push_back(event->order());
    return orders;
  }

  // Must stay declared before the container: members are destroyed in reverse, so the container
  // gives its reference back while the device still exists.
  ScriptedDevice device;
  const std::chrono::steady_clock::time_point steadyStart = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point wallStart = std::chrono::system_clock::now();
  // Offsets in milliseconds from the two fixed start points. Tests may also set them back, as the
  // negative age test does with wallMs.
  std::atomic<std::int64_t> steadyMs{0};
  std::atomic<std::int64_t> wallMs{0};
  std::shared_ptr<CDeviceContainer> container;
};

TEST_F(DeviceContainerTest, AFreshSessionThenOneButtonPress) {
  EXPECT_EQ(container->registryMask(), 0xFFFF);
  EXPECT_TRUE(container->takeEvents()->empty());

  Raise(kHeadsetButton, 7);
  // The event was raised at 0 and the clock now stands at 4, which gives the age of 4 expected
  // below.
  wallMs = 4;
  const auto events = container->takeEvents();
  ASSERT_EQ(events->size(), 1u);
  const Seen event = Describe(events)[0];
  EXPECT_EQ(event.typeName, "HeadsetButtonPressed");
  EXPECT_EQ(event.typeId, 4);
  EXPECT_EQ(event.name, "Talk");
  EXPECT_EQ(event.id, 7);
  EXPECT_EQ(event.age, 4);
  // Order numbers start at 0 with the container's first event.
  EXPECT_EQ(event.order, 0);
  // The text is compared whole, so the alphabetical keys, the missing blanks and the final line
  // break are all part of what clients rely on.
  EXPECT_EQ(ToJsonText(*events->front()),
            "{\"Age\":4,\"Event_Id\":7,\"Event_Log_Type_Id\":4,\"Event_Log_Type_Name\":\"HeadsetButtonPressed\","
            "\"Event_Name\":\"Talk\",\"Order\":0}\n");
  EXPECT_TRUE(container->takeEvents()->empty()) << "delivered once";
}

TEST_F(DeviceContainerTest, EveryKindIsNamedFromItsTable) {
  // The accented letter is absent from the names expected below while the characters around it
  // stay: a character outside ASCII is left out, not replaced.
  device.host.callerId = u"+41 79\u00e9 555";
  struct Case {
    Kind kind;
    int value;
    std::string typeName;
    int typeId;
    std::string name;
  };
  // Several rows sit on the edges of the name tables: headset button 33 still has a name and 34
  // has none, base button 15 has one and 16 has none. A value without a name, negative ones
  // included, still makes an event, called "Unknown".
  const Case cases[] = {
      {kHeadsetButton, 0, "HeadsetButtonPressed", 4, "Unknown"},
      {kHeadsetButton, 33, "HeadsetButtonPressed", 4, "Reject"},
      {kHeadsetButton, 34, "HeadsetButtonPressed", 4, "Unknown"},
      {kHeadsetState, 13, "HeadsetStateChange", 2, "Don"},
      {kHeadsetState, 14, "HeadsetStateChange", 2, "Doff"},
      {kHeadsetState, 23, "HeadsetStateChange", 2, "AAL Incident Report"},
      {kHeadsetState, 32, "HeadsetStateChange", 2, "Headset is disconnected"},
      {kHeadsetState, 40, "HeadsetStateChange", 2, "Unknown"},
      {kHeadsetState, -3, "HeadsetStateChange", 2, "Unknown"},
      {kBaseButton, 15, "BaseButtonPressed", 16, "MakeCallFromCallLog"},
      {kBaseButton, 16, "BaseButtonPressed", 16, "Unknown"},
      {kBaseState, 9, "BaseStateChange", 8, "MobleLinkDown"},
      {kBaseState, 19, "BaseStateChange", 8, "Unknown"},
      {kAtdState, -1, "ATDStateChange", 64, "Unknown"},
      {kAtdState, -2, "ATDStateChange", 64, "Unknown"},
      {kAtdState, 1, "ATDStateChange", 64, "MobileIncoming, CallerId = +41 79 555"},
      {kAtdState, 2, "ATDStateChange", 64, "MobileOutgoing, MobileCallerId = +41 79 555"},
      {kAtdState, 5, "ATDStateChange", 64, "PSTNIncomingCallRingOff"},
      {kAtdState, 8, "ATDStateChange", 64, "Unknown"},
  };
  for (const Case& c : cases) {
    Raise(c.kind, c.value);
    const auto seen = Describe(container->takeEvents());
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].typeName, c.typeName) << c.value;
    EXPECT_EQ(seen[0].typeId, c.typeId) << c.value;
    EXPECT_EQ(seen[0].name, c.name) << c.value;
    // The id is the raw value from the device even when the name is "Unknown", so a client can
    // still tell such events apart.
    EXPECT_EQ(seen[0].id, c.value) << c.name;
  }
  // Without a caller id the name ends after the prefix; without an ATD face too.
  device.host.callerId.clear();
  Raise(kAtdState, 0);
  EXPECT_EQ(Describe(container->takeEvents())[0].name, "MobileCallEnded, CallerId = ");
  device.hostCommand = nullptr;
  Raise(kAtdState, 7);
  EXPECT_EQ(Describe(container->takeEvents())[0].name, "MobileCallerId, CallerId = ");
}

TEST_F(DeviceContainerTest, APollTakesTheNewestWithinTheMaximumCount) {
  // One hundred events get the orders 0 to 99. With the default maximum count of 64 the poll
  // returns 99 down to 36, which is 99 - 36 + 1 = 64 events.
  for (int i = 0; i < 100; ++i) Raise(kHeadsetState, 13 + i % 2);
  const auto events = container->takeEvents();
  ASSERT_EQ(events->size(), 64u);
  EXPECT_EQ(events->front()->order(), 99);
  EXPECT_EQ(events->back()->order(), 36);
  const auto orders = Orders(events);
  // Ascending when read backwards means the list itself runs from the newest event to the oldest.
  EXPECT_TRUE(std::is_sorted(orders.rbegin(), orders.rend()));
  EXPECT_TRUE(container->takeEvents()->empty()) << "the rest was dropped with the poll";
}

TEST_F(DeviceContainerTest, EventsExpireByTheirQueuesTimeToLive) {
  Raise(kHeadsetState, 13);  // at 0
  wallMs = 10;
  Raise(kBaseState, 1);  // at 10
  // The time-to-live is inclusive: the base state is 30010 - 10 = 30000 ms old and is still
  // delivered, while the headset state at 30010 ms is gone.
  wallMs = 30010;
  // The headset state is 30010 ms old, the base state exactly at its time-to-live.
  const auto seen = Describe(container->takeEvents());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].typeId, 8);
  EXPECT_EQ(seen[0].age, 30000);

  // Per-queue settings: a second for headset states, the others keep theirs.
  container->updateEventTTL(kQueueHeadsetState, 1000);
  Raise(kHeadsetState, 14);
  Raise(kBaseState, 2);
  // Both events are now 1001 ms old, one more than the new limit for headset states and far below
  // the 30000 ms that base states keep.
  wallMs += 1001;
  const auto later = Describe(container->takeEvents());
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].typeId, 8);
}

TEST_F(DeviceContainerTest, AnEventFromAClockSetBackIsDeliveredWithANegativeAge) {
  wallMs = 50;
  Raise(kHeadsetButton, 5);
  // The age is 20 - 50 = -30. It is neither raised to zero nor taken for expired, so an event
  // survives a clock correction.
  wallMs = 20;
  const auto seen = Describe(container->takeEvents());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].age, -30);
}

TEST_F(DeviceContainerTest, KindsMergeByOrderAndUntakenQueuesArePruned) {
  Raise(kBaseState, 1);          // 0
  Raise(kHeadsetButton, 1);      // 1
  Raise(kAtdState, 4);           // 2
  Raise(kHeadsetState, 13);      // 3
  Raise(kBaseButton, 2);         // 4
  // One order counter serves all queues, which is what lets events of different kinds be merged:
  // the headset state (3) comes before the older headset button (1).
  EXPECT_EQ(Orders(container->takeEvents(kQueueHeadsetState | kQueueHeadsetButton)), (std::vector<int>{3, 1}));
  // 24 is 8 + 16, the type ids of base state and base button, which serve as the queue bits of the
  // mask too.
  EXPECT_EQ(Orders(container->takeEvents(24)), (std::vector<int>{4, 0}));
  EXPECT_EQ(Orders(container->takeEvents(64)), (std::vector<int>{2}));
  EXPECT_TRUE(container->takeEvents()->empty());

  // A queue left for later keeps only what a later poll could deliver: its newest maximum count,
  // and nothing past its time-to-live, even when the settings are raised afterwards.
  container->updateEventMaxCount(kQueueBaseState, 2);
  for (int i = 0; i < 5; ++i) Raise(kBaseState, i);  // orders 5..9
  // Polled only for its side effect on the base state queue, which it does not select: that queue
  // is cut to its newest two, 9 and 8. Without this poll the raised maximum would deliver all five
  // events.
  container->takeEvents(kQueueHeadsetState);
  container->updateEventMaxCount(kQueueBaseState, 64);
  EXPECT_EQ(Orders(container->takeEvents(kQueueBaseState)), (std::vector<int>{9, 8}));

  Raise(kAtdState, 6);  // at 0
  wallMs = 20000;
  container->updateEventTTL(kQueueAtdState, 10000);
  // The ATD event is 20000 ms old and past the 10000 ms in force at this moment, so this poll
  // removes it. Under the 30000 ms set next it would have been young enough.
  container->takeEvents(kQueueHeadsetState);
  container->updateEventTTL(kQueueAtdState, 30000);
  EXPECT_TRUE(container->takeEvents(kQueueAtdState)->empty());
}

TEST_F(DeviceContainerTest, TheRegistryMaskSelectsThePlainPoll) {
  // Removing bit 4 from the full mask gives 65535 - 4 = 65531, and adding it again restores the
  // mask.
  EXPECT_EQ(container->removeRegistry(4), 65531);
  EXPECT_EQ(container->addRegistry(4), 65535);
  // 6 is 2 + 4, the headset state and headset button queues, so the base state raised below stays
  // out of the next plain poll.
  EXPECT_EQ(container->setRegistryMask(6), 6);
  Raise(kHeadsetButton, 1);
  Raise(kBaseState, 1);
  const auto seen = Describe(container->takeEvents());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].typeId, 4);
  // The mask decides what a poll takes, not what is queued: the base state raised under mask 6 was
  // kept and is delivered now.
  EXPECT_EQ(container->setRegistryMask(-1), -1);
  EXPECT_EQ(Describe(container->takeEvents()).size(), 1u) << "-1 selects every queue";
  EXPECT_EQ(container->setRegistryMask(0), 0);
  Raise(kBaseState, 2);
  EXPECT_TRUE(container->takeEvents()->empty());
}

TEST_F(DeviceContainerTest, AQueueNeverHoldsMoreThanTheHardBound) {
  // Lifts the maximum count out of the way, so that the hard bound is what limits the queue here.
  container->updateEventMaxCount(kAllQueueBits, 5000);
  // Five events more than the bound, so the orders 0 to 4 are pushed out and 5 is the oldest one
  // left.
  const int raised = static_cast<int>(kMaxQueuedEvents) + 5;
  for (int i = 0; i < raised; ++i) Raise(kHeadsetButton, 1);
  const auto events = container->takeEvents();
  ASSERT_EQ(events->size(), kMaxQueuedEvents);
  EXPECT_EQ(events->front()->order(), raised - 1);
  EXPECT_EQ(events->back()->order(), 5) << "the oldest went first";
}

TEST_F(DeviceContainerTest, MaximumCountZeroTakesNothingAndEmptiesTheQueue) {
  container->updateEventMaxCount(kQueueHeadsetButton, 0);
  Raise(kHeadsetButton, 1);
  EXPECT_TRUE(container->takeEvents()->empty());
  // With room again a kept event would appear in the next poll, so the empty result shows that the
  // earlier poll discarded it and did not merely hide it.
  container->updateEventMaxCount(kQueueHeadsetButton, 64);
  EXPECT_TRUE(container->takeEvents()->empty());
}

TEST_F(DeviceContainerTest, ProximityFollowsTheReportedSwitch) {
  Raise(kHeadsetState, 8);
  Raise(kHeadsetState, 21);  // ProximityDisabled
  Raise(kHeadsetState, 8);
  Raise(kHeadsetState, 20);  // ProximityEnabled
  Raise(kHeadsetState, 8);
  // Five reports lead to three pairs of calls, one for each state 8. The reports 21 and 20 only
  // settle whether the following pair switches off or on, and before any such report the switch
  // counts as on.
  EXPECT_EQ(device.log.Lines(),
            (std::vector<std::string>{"proximity on", "request-proximity", "proximity off", "request-proximity",
                                      "proximity on", "request-proximity"}));
  // The container acts on these reports itself and still queues each one for the client.
  EXPECT_EQ(Describe(container->takeEvents()).size(), 5u);

  device.host.enableProximityResult = kTrilloNotSupported;
  device.log.Clear();
  EXPECT_EQ(container->registerForProximity(true), kTrilloNotSupported);
  EXPECT_EQ(device.log.Lines(), (std::vector<std::string>{"proximity on"})) << "no request after a refusal";
  device.host.enableProximityResult = kTrilloOk;
  // Switching succeeds now, so the code of the second step, the request, becomes the result.
  device.host.requestProximityResult = 4;
  EXPECT_EQ(container->registerForProximity(false), 4);
  device.hostCommand = &device.basicHost;
  EXPECT_EQ(container->registerForProximity(true), 1) << "no extended face";
  device.hostCommand = nullptr;
  EXPECT_EQ(container->registerForProximity(true), 1) << "no host command";
}

TEST_F(DeviceContainerTest, AcousticReportsAreSwitchedAsAsked) {
  EXPECT_EQ(container->registerForAudioIntelligence(true), 0);
  EXPECT_EQ(container->registerForAudioIntelligence(false), 0);
  EXPECT_EQ(device.log.Lines(), (std::vector<std::string>{"acoustics 1 on", "acoustics 2 on", "acoustics 3 on",
                                                          "acoustics 1 off", "acoustics 2 off", "acoustics 3 off"}));

  struct Case {
    std::map<int, int> results;
    int expected;
  };
  // Kinds missing from the map succeed. A failure of kind 1 is returned as 1 whatever its code (7
  // and 5 both give 1), while codes from kinds 2 and 3 are passed on unchanged.
  for (const Case& c : {Case{{{1, 7}}, 1}, Case{{{1, 5}}, 1}, Case{{{2, 5}}, 5}, Case{{{3, 4}}, 4}}) {
    device.host.acousticsResults = c.results;
    EXPECT_EQ(container->registerForAudioIntelligence(true), c.expected);
  }
  device.hostCommand = &device.basicHost;
  EXPECT_EQ(container->registerForAudioIntelligence(true), 1);
}

TEST_F(DeviceContainerTest, DetachEndsEventsAndTheDeviceIsGivenBack) {
  EXPECT_TRUE(container->isAttached());
  EXPECT_EQ(device.scriptedListener.registrations, 1);
  Raise(kHeadsetButton, 1);
  container->detach();
  // The second call must change nothing: the registration count checked next is 0, so the listener
  // was unregistered exactly once.
  container->detach();
  EXPECT_EQ(device.scriptedListener.registrations, 0);
  EXPECT_FALSE(container->isAttached());
  Raise(kHeadsetButton, 2);
  EXPECT_EQ(Describe(container->takeEvents()).size(), 1u) << "queued events stay, new ones do not come";
  EXPECT_EQ(container->attach(), 1) << "a container is attached once";

  // Detaching ends the events but keeps the reference to the device. Only destroying the container
  // gives it back, so a holder can go on using the device after a detach.
  EXPECT_EQ(device.references, 1);
  container.reset();
  EXPECT_EQ(device.references, 0);
}

TEST_F(DeviceContainerTest, IdlenessCountsFromTheLastAccess) {
  steadyMs = 1500;
  EXPECT_EQ(container->getIdleMilliseconds(), 1500);
  // Restarts the count at 1500, so at 1600 the idle time is 100 and not 1600.
  container->updateLastAccess();
  steadyMs = 1600;
  EXPECT_EQ(container->getIdleMilliseconds(), 100);
}

// ---- the device description ----

TEST(DescribeDevice, NoDeviceOrADetachedOneDescribesNothing) {
  EXPECT_FALSE(DescribeDevice(nullptr).isAttached);
  ScriptedDevice device;
  device.attached = false;
  const DeviceDescription description = DescribeDevice(&device);
  EXPECT_FALSE(description.isAttached);
  EXPECT_TRUE(description.devicePath.empty());
  EXPECT_EQ(description.productId, 0);
  // Serial number requests are logged, so an empty log shows that none was sent to the detached
  // device.
  EXPECT_TRUE(device.log.Lines().empty());
}

TEST(DescribeDevice, ReadsNamesFirmwareAndSerialNumbers) {
  ScriptedDevice device(u"/dev/hidraw3");
  // The keys select the version: 1 is USB, 2 the base, 3 the remote and 4 Bluetooth, as the checks
  // below show.
  device.host.firmware = {{1, u"1.2.3"}, {2, u"B-44"}, {3, u"R-7"}, {4, u"BT-9"}};
  // Only two bytes are given. The text form is always 16 bytes in lower-case hex, so the rest is
  // filled with zeros: "ab01" and 28 zeros.
  device.host.serials[1] = {0xAB, 0x01};
  device.host.serials[2] = std::vector<std::uint8_t>(16, 0xFF);
  // The callback stands in for the wait between two attempts. It counts instead of sleeping, and
  // no answer is pending here, so it must not run.
  int pauses = 0;
  const DeviceDescription description = DescribeDevice(&device, [&] { ++pauses; });
  EXPECT_TRUE(description.isAttached);
  EXPECT_EQ(description.devicePath, u"/dev/hidraw3");
  EXPECT_EQ(description.productName, u"Test Headset");
  EXPECT_EQ(description.manufacturerName, u"Velmora");
  EXPECT_EQ(description.serialNumber, u"SN-1");
  EXPECT_EQ(description.productId, 0xAC01);
  EXPECT_EQ(description.vendorId, VLM_USB_VENDOR_ID);
  EXPECT_EQ(description.usbVersionNumber, u"1.2.3");
  EXPECT_EQ(description.baseFirmwareVersion, u"B-44");
  EXPECT_EQ(description.remoteFirmwareVersion, u"R-7");
  EXPECT_EQ(description.bluetoothFirmwareVersion, u"BT-9");
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(device.log.Lines(), (std::vector<std::string>{"request-serial 1", "request-serial 2"}));

  const CDeviceInfo info(description);
  EXPECT_EQ(info.BaseSerialNumber, u"ab010000000000000000000000000000");
  EXPECT_EQ(info.HeadsetSerialNumber, u"ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(info.Uid.size(), 32u);
}

TEST(DescribeDevice, SerialNumberRetriesShareOneBudget) {
  struct Case {
    std::deque<int> kind1;
    std::deque<int> kind2;
    int pauses;
    bool base;
    bool headset;
  };
  // Forty pending answers outlast the budget of 30 retries, so the script cannot run out and turn
  // into a success first.
  const std::deque<int> never(40, kTrilloPending);
  // Each pending answer costs one pause, from a budget that both kinds share. In the first row the
  // base uses all of it. In the third, 2 + 28 pauses spend exactly 30, and the answer after the
  // last pause still counts.
  const Case cases[] = {
      {never, never, kSerialNumberRetries, false, false},
      {{6, 6}, never, kSerialNumberRetries, true, false},  // 2 for the base, 28 left for the headset
      {{6, 6}, std::deque<int>(28, 6), kSerialNumberRetries, true, true},
      {{6}, {4}, 1, true, false},                            // a failure other than pending ends that kind
  };
  for (const Case& c : cases) {
    ScriptedDevice device;
    device.host.serialAnswers[1] = c.kind1;
    device.host.serialAnswers[2] = c.kind2;
    int pauses = 0;
    const DeviceDescription description = DescribeDevice(&device, [&] { ++pauses; });
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(description.baseSerialNumber.has_value(), c.base);
    EXPECT_EQ(description.headsetSerialNumber.has_value(), c.headset);
  }
}

TEST(DescribeDevice, WithoutHostCommandOnlyTheDeviceTexts) {
  ScriptedDevice device;
  device.hostCommand = nullptr;
  const DeviceDescription description = DescribeDevice(&device, [] {});
  EXPECT_EQ(description.productName, u"Test Headset");
  EXPECT_TRUE(description.usbVersionNumber.empty());
  EXPECT_FALSE(description.baseSerialNumber);
  // This host command offers only the basic face, which is enough for firmware versions but not
  // for serial numbers.
  device.hostCommand = &device.basicHost;
  device.basicHost.firmware = {{1, u"9.9"}};
  const DeviceDescription basic = DescribeDevice(&device, [] {});
  EXPECT_EQ(basic.usbVersionNumber, u"9.9");
  EXPECT_FALSE(basic.headsetSerialNumber) << "no extended face, no serial numbers";
}

}  // namespace
}  // namespace Velmora::Rest
