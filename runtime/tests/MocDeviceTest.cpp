// The MOC side of a simulated headset through the runtime's real objects: the command face and
// what it journals, the capabilities and faces the device properties switch, the softphone
// presence, and MOC events and display data reaching the registered sinks.
#include <gtest/gtest.h>

#include <algorithm>

#include "RuntimeFixture.h"

namespace TrilloSim::Testing {
namespace {

// Turns each callback into one text line whose first word tells which method was called, so a test
// can check the routing as well as the content. One object implements both callback interfaces and
// can be registered with both event faces.
class MocSink : public IMOCEventsCallback, public IMOCEventsExtCallback {
 public:
  void onMOCEvent(const MOCEventArgs& args) override { Add("event", args); }
  void onMOCStateEvent(const MOCEventArgs& args) override { Add("state", args); }
  void onMOCKeyEvent(const MOCEventArgs& args) override { Add("key", args); }
  void onMOCDisplayData(const MOCDisplayData& data) override {
    std::string line = "display " + std::to_string(data.kind) + " " + std::to_string(data.count);
    // The loop is bounded by the array's capacity as well as by the reported count, so a count
    // that is too large shows in the line without reading past the calls.
    for (int i = 0; i < data.count && i < kMaxMOCDisplayCalls; ++i) {
      line += " " + std::to_string(data.calls[i].callId) + ":" + std::to_string(data.calls[i].state) + ":" +
              Utf8(data.calls[i].callerId);
    }
    log.Add(line);
  }
  void Add(const char* kind, const MOCEventArgs& args) {
    log.Add(std::string(kind) + " " + std::to_string(args.event) + " " + std::to_string(args.value));
  }
  EventLog log;
};

// Looks for the whole line, not a part of it, and does not wait. It suits commands that have been
// journalled by the time they return.
bool Journalled(Control* control, const std::string& line) {
  const auto journal = control->Journal();
  return std::find(journal.begin(), journal.end(), line) != journal.end();
}

using MocDeviceTest = RuntimeTest;

TEST_F(MocDeviceTest, CommandsAreJournalledAndPropertiesSwitchFacesAndCapabilities) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  IDevice* device = Device(path);
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->isReady());
  EXPECT_TRUE(device->hasFeature(DeviceFeature_Moc));
  EXPECT_FALSE(device->hasFeature(211));
  IHostCommand* host = nullptr;
  ASSERT_EQ(device->getHostCommand(&host), 0);
  IMOCCommand* moc = nullptr;
  ASSERT_TRUE(host->getInterfaces()->getMOCCommand(&moc));
  ILyncRunningState* running = nullptr;
  // The refused request must also leave the pointer null, so a caller that checks only the pointer
  // is not misled.
  EXPECT_FALSE(host->getInterfaces()->getLyncRunningState(&running));
  EXPECT_EQ(running, nullptr);

  EXPECT_EQ(moc->setHook(true), 0);
  EXPECT_TRUE(moc->getHook());
  EXPECT_EQ(moc->sendKey('5'), 0);
  EXPECT_EQ(moc->setMute(true), 1);  // no mute of its own: the caller mutes the headset too
  EXPECT_TRUE(Journalled(control, "moc-command " + path + " setHook on"));
  // The key is journalled as its character code: '5' is 53.
  EXPECT_TRUE(Journalled(control, "moc-command " + path + " sendKey 53"));

  for (const char* key : {"display", "keyack", "ownmute", "holdstate"}) {
    ASSERT_TRUE(control->SetDeviceProperty(path, key, "true").ok) << key;
  }
  ASSERT_TRUE(control->SetDeviceProperty(path, "lyncrunning", "true").ok);
  for (int capability : {HostCapability_LineHoldState, HostCapability_OwnMute, HostCapability_Display,
                         HostCapability_MocKeyAck}) {
    // The host pointer was fetched before the properties changed, so these answers must be looked
    // up at each call and not fixed when the object was handed out.
    EXPECT_TRUE(host->hasCapability(capability)) << capability;
  }
  // With "ownmute" set the result changes from 1 to 0: the caller no longer has to mute the
  // headset as well.
  EXPECT_EQ(moc->setMute(false), 0);
  ASSERT_TRUE(host->getInterfaces()->getLyncRunningState(&running));
  EXPECT_TRUE(running->isLyncRunning());
  // "yes" is refused instead of being read as false, so a mistyped value cannot quietly switch a
  // face off.
  EXPECT_FALSE(control->SetDeviceProperty(path, "display", "yes").ok);

  IDeviceListener* listener = nullptr;
  ASSERT_EQ(device->getDeviceListener(&listener), 0);
  ISoftphonePresence* presence = nullptr;
  ASSERT_TRUE(listener->getInterfaces()->getSoftphonePresence(&presence));
  EXPECT_EQ(presence->setSoftphonePresence(1, 3), 0);
  EXPECT_TRUE(Journalled(control, "softphone-presence " + path + " 1 3"));
  // The held state set through the control face comes back through the listener, a different
  // object from the one that takes the commands.
  ASSERT_TRUE(control->SetDeviceProperty(path, "lineheld", "true").ok);
  bool held = false;
  EXPECT_EQ(listener->getHoldState(1, &held), 0);
  EXPECT_TRUE(held);

  ASSERT_TRUE(control->SetDeviceProperty(path, "moc", "false").ok);
  ASSERT_TRUE(control->SetDeviceProperty(path, "ready", "false").ok);
  EXPECT_FALSE(device->hasFeature(DeviceFeature_Moc));
  EXPECT_FALSE(device->isReady());
  // Switching "moc" off withdraws the command face as well as the feature, even from a host object
  // that handed it out earlier.
  EXPECT_FALSE(host->getInterfaces()->getMOCCommand(&moc));
  device->release();
}

// Runs every row through the same steps: attach by product id, compare the first answers, flip two
// properties, compare again and detach.
TEST_F(MocDeviceTest, TheProductTableGivesTheFirstAnswersAndPropertiesChangeThem) {
  struct Case {
    DeviceKind kind;
    int productId;
    bool moc;
    std::vector<int> capabilities;  // of 13, 17, 18 and 19
  };
  const Case cases[] = {
      {DeviceKind::UsbHeadset, 0xA101, true, {}},
      {DeviceKind::UsbHeadset, 0xA302, true, {HostCapability_MocKeyAck}},
      {DeviceKind::UsbHeadset, 0xA503, true, {HostCapability_OwnMute, HostCapability_MocKeyAck}},
      {DeviceKind::BaseHeadset, 0xA204, true, {HostCapability_LineHoldState}},
      {DeviceKind::BluetoothAdapter, 0xA414, true,
       {HostCapability_LineHoldState, HostCapability_Display, HostCapability_MocKeyAck}},
      {DeviceKind::UsbHeadset, 0x0C31, false, {}},
  };
  const int all[] = {HostCapability_LineHoldState, HostCapability_OwnMute, HostCapability_Display,
                     HostCapability_MocKeyAck};
  for (const Case& c : cases) {
    const std::string path = Attach(c.kind, c.productId);
    IDevice* device = Device(path);
    ASSERT_NE(device, nullptr) << c.productId;
    EXPECT_EQ(device->hasFeature(DeviceFeature_Moc), c.moc) << c.productId;
    EXPECT_TRUE(device->isReady()) << c.productId;
    IHostCommand* host = nullptr;
    ASSERT_EQ(device->getHostCommand(&host), 0);
    // All four capabilities are asked for, not just those in the row, so one that a product should
    // not have fails the test too.
    for (int capability : all) {
      const bool expected = std::find(c.capabilities.begin(), c.capabilities.end(), capability) != c.capabilities.end();
      EXPECT_EQ(host->hasCapability(capability), expected) << c.productId << " capability " << capability;
    }
    // A device property overrides the table, both ways.
    ASSERT_TRUE(control->SetDeviceProperty(path, "display", c.productId == 0xA414 ? "false" : "true").ok);
    // Only 0xA414 starts with a display, so its property is set to false and the others' to true.
    // Each row thereby sees a real change and not a repeat of the table's answer.
    EXPECT_EQ(host->hasCapability(HostCapability_Display), c.productId != 0xA414) << c.productId;
    ASSERT_TRUE(control->SetDeviceProperty(path, "moc", c.moc ? "false" : "true").ok);
    EXPECT_EQ(device->hasFeature(DeviceFeature_Moc), !c.moc) << c.productId;
    device->release();
    // Detaching here leaves one device attached at a time, so no row is influenced by the one
    // before it.
    control->DetachDevice(path);
  }
}

TEST_F(MocDeviceTest, EventsAndDisplayDataReachTheRegisteredSinks) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  IDevice* device = Device(path);
  ASSERT_NE(device, nullptr);
  IDeviceEvents* events = nullptr;
  ASSERT_EQ(device->getDeviceEvents(&events), 0);
  IMOCEvents* mocEvents = nullptr;
  IMOCEventsExt* display = nullptr;
  ASSERT_TRUE(events->getInterfaces()->getMOCEvents(&mocEvents));
  EXPECT_FALSE(events->getInterfaces()->getMOCEventsExt(&display));  // not a display device
  ASSERT_TRUE(control->SetDeviceProperty(path, "display", "true").ok);
  ASSERT_TRUE(events->getInterfaces()->getMOCEventsExt(&display));
  MocSink sink;
  // The same sink is registered twice, once per interface. It lives on the stack, so both
  // registrations must be undone before the test returns.
  ASSERT_EQ(mocEvents->registerCallback(&sink), 0);
  ASSERT_EQ(display->registerCallback(&sink), 0);

  ASSERT_TRUE(control->RaiseMocEvent(path, MOCEvent_Hook, true).ok);
  ASSERT_TRUE(control->RaiseMocEvent(path, MOCEvent_KeyAck, true).ok);
  ASSERT_TRUE(control->RaiseMocDisplay(path, MOCDisplay_CallStates, {{7, MOCCall_IncomingRinging, "sip:ada@example.org", "Ada"}}).ok);
  // Delivery happens on the runtime's own thread, hence the waits. "event 2 1" is the hook event
  // with true as 1, while the key acknowledgement must arrive through onMOCKeyEvent and so starts
  // with "key".
  EXPECT_TRUE(sink.log.WaitFor("event 2 1"));
  EXPECT_TRUE(sink.log.WaitFor("key 4096 1"));
  // Reads as kind 1, one call, then call id 7 in state 2 with its caller id. The display name
  // "Ada" is not part of the line.
  EXPECT_TRUE(sink.log.WaitFor("display 1 1 7:2:sip:ada@example.org"));
  EXPECT_FALSE(control->RaiseMocDisplay(path, 4, {}).ok);
  // Kind 1 was accepted above, so this refusal is due to the list of five calls and not to the
  // kind.
  EXPECT_FALSE(control->RaiseMocDisplay(path, 1, std::vector<MocCallSpec>(5)).ok);

  ASSERT_EQ(mocEvents->unregisterCallback(&sink), 0);
  ASSERT_EQ(display->unregisterCallback(&sink), 0);
  device->release();
}

}  // namespace
}  // namespace TrilloSim::Testing
