/*
 * Tests the device decorators against hand-written fakes of the runtime's interfaces. FakeDevice
 * answers with texts, objects and result codes that a test sets through its public fields, and
 * notes its release in calls. FakeEvents writes to the same list, so the order of withdrawal and
 * release can be checked. DeviceDecorator borrows its device and turns results into texts or
 * DevMgrExc, while OwnedDeviceDecorator does its work on destruction. Tests of the latter
 * therefore end a scope before they look at calls.
 */
#include "foundation/DeviceDecorator.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace Velmora {
namespace {

// A host command with or without the settings face.
class PlainHostCommand : public IHostCommand {
 public:
  IHostCommandInterfaces* getInterfaces() override { return nullptr; }
  int setRing(bool) override { return 0; }
  int getAudioState(int*) override { return 0; }
  int setAudioState(int) override { return 0; }
  int getMute(bool*) override { return 0; }
  int RegisterCommand(int) override { return 0; }
  int getFirmwareVersion(int, char16_t*, int) override { return 5; }
};

// Joins two interfaces on one object, so code holding the IHostCommand pointer can find the
// settings face with a dynamic_cast. PlainHostCommand is the case where that search fails.
class SettingsHostCommand : public PlainHostCommand, public IDeviceSettings {};

class FakeEvents : public IDeviceEvents, public IBaseEvents {
 public:
  // Answers null, so the IBaseEvents face can be found only on the object itself, not through this
  // call.
  IDeviceEventsInterfaces* getInterfaces() override { return nullptr; }
  int registerCallback(IDeviceEventsCallback*) override { return 0; }
  int unregisterCallback(IDeviceEventsCallback*) override { return 0; }
  // Unlike the matching unregister, this leaves no entry in calls, so the expected lists below
  // hold the withdrawal alone.
  int registerCallback(IBaseEventsCallback*) override { return 0; }
  int unregisterCallback(IBaseEventsCallback* sink) override {
    calls->push_back("unregister-base");
    unregistered = sink;
    return 0;
  }
  // Points to the list of the owning FakeDevice and must be set before a receiver is withdrawn, as
  // the call writes through it unchecked.
  std::vector<std::string>* calls = nullptr;
  IBaseEventsCallback* unregistered = nullptr;
};

class FakeDevice : public IDevice {
 public:
  // Both members exist by the time the body runs, though calls is declared after events. A copied
  // FakeDevice would still write events to the list of the original.
  FakeDevice() { events.calls = &calls; }

  // Only records the call and frees nothing, since the tests keep the device on the stack.
  int release() override {
    calls.push_back("release");
    return 0;
  }
  int getProductId() override { return 0xA105; }
  int getVendorId() override { return 0x1F4B; }
  int getVersionNumber() override { return 1; }
  int getDevicePath(char16_t* buffer, int length) override { return Text(path, buffer, length); }
  int getInternalName(char16_t* buffer, int length) override { return Text(u"", buffer, length); }
  int getProductName(char16_t* buffer, int length) override { return Text(productName, buffer, length); }
  int getManufacturerName(char16_t* buffer, int length) override { return Text(u"Velmora", buffer, length); }
  int getSerialNumber(char16_t* buffer, int length) override { return Text(serial, buffer, length); }
  bool isAttached() override { return true; }
  int open() override { return 0; }
  int close() override { return 0; }
  bool hasCapability(int) override { return false; }
  int getDeviceAttributes(IDeviceAttributes** out) override {
    *out = nullptr;
    return attributesResult;
  }
  int getHostCommand(IHostCommand** out) override {
    *out = hostCommand;
    return hostCommandResult;
  }
  // Fills the pointer even when eventsResult reports a failure, so a caller must go by the result
  // and not by the pointer.
  int getDeviceEvents(IDeviceEvents** out) override {
    *out = &events;
    return eventsResult;
  }
  int getDeviceListener(IDeviceListener** out) override {
    *out = nullptr;
    return listenerResult;
  }
  bool isAvailable() override { return true; }
  IDeviceExtensionProvider* getExtensionProvider() override { return nullptr; }
  int registerCallback(IDeviceCallback*) override { return kTrilloNotSupported; }
  int unregisterCallback(IDeviceCallback*) override { return kTrilloNotSupported; }

  // Writes as much of the text as the length allows (without terminator when it fills the
  // length, as a device may) and answers `textResult`.
  int Text(const std::u16string& text, char16_t* buffer, int length) {
    // Stops at the shorter of text and length and adds no terminator, so a reader finds the end of
    // a short text only if it cleared the buffer beforehand.
    for (int i = 0; i < length && i < static_cast<int>(text.size()); ++i) buffer[i] = text[static_cast<std::size_t>(i)];
    return textResult;
  }

  std::u16string path = u"/sim/hid/1";
  std::u16string productName = u"Corvin 300 UC";
  std::u16string serial = u"SN1";
  int textResult = 0;
  // Attributes fail unless a test changes this, whereas the other results start as success.
  int attributesResult = 5;
  int hostCommandResult = 0;
  int eventsResult = 0;
  int listenerResult = 0;
  IHostCommand* hostCommand = nullptr;
  FakeEvents events;
  std::vector<std::string> calls;
};

TEST(DeviceDecorator, ReadsTheDeviceTexts) {
  FakeDevice device;
  DeviceDecorator decorator(&device);
  EXPECT_EQ(decorator.getDevicePath(), u"/sim/hid/1");
  EXPECT_EQ(decorator.getProductName(), u"Corvin 300 UC");
  EXPECT_EQ(decorator.getManufacturerName(), u"Velmora");
  EXPECT_EQ(decorator.getSerialNumber(), u"SN1");
  EXPECT_TRUE(device.calls.empty()) << "a borrowed device is not released";
}

TEST(DeviceDecorator, ResultOneMeansNoTextAndOtherResultsKeepWhatWasWritten) {
  FakeDevice device;
  DeviceDecorator decorator(&device);
  // The fake still writes the full name here, so the empty answer comes from the result 1 and not
  // from an empty buffer. With 7 the same written text is kept.
  device.textResult = 1;
  EXPECT_EQ(decorator.getProductName(), u"");
  device.textResult = 7;
  EXPECT_EQ(decorator.getProductName(), u"Corvin 300 UC");
}

TEST(DeviceDecorator, ATextOfTwoHundredUnitsIsReadWhole) {
  FakeDevice device;
  // Longer than the 200 units the decorator reads. The fake then fills the whole buffer without a
  // terminator, so the text must be cut by length: 200 units come back and 50 are dropped.
  device.productName = std::u16string(250, u'x');
  EXPECT_EQ(DeviceDecorator(&device).getProductName(), std::u16string(200, u'x'));
}

TEST(DeviceDecorator, ObjectGettersThrowWithTheirText) {
  FakeDevice device;
  DeviceDecorator decorator(&device);
  // The device reports different failures, 2, 1, 3 and the default 5 for attributes, yet each
  // exception carries code 1. The device's own result is not passed on.
  device.hostCommandResult = 2;
  device.eventsResult = 1;
  device.listenerResult = 3;
  const struct {
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {[&] { decorator.getHostCommand(); }, "Failed to get Host Command"},
      {[&] { decorator.getDeviceEvents(); }, "Failed to get Device Events"},
      {[&] { decorator.getDeviceListener(); }, "Failed to get Device Listener"},
      {[&] { decorator.getDeviceAttributes(); }, "Failed to get Device Attributes"},
  };
  for (const auto& testCase : cases) {
    try {
      testCase.call();
      // Reached only when the call returns normally. An exception of another type is not caught
      // here and fails the test through the framework.
      ADD_FAILURE() << "no exception for " << testCase.text;
    } catch (const DevMgrExc& error) {
      EXPECT_STREQ(error.what(), testCase.text);
      EXPECT_EQ(error.code(), 1);
    }
  }
}

TEST(DeviceDecorator, ObjectGettersAnswerTheDevicesObjects) {
  FakeDevice device;
  PlainHostCommand hostCommand;
  device.hostCommand = &hostCommand;
  DeviceDecorator decorator(&device);
  // Compares addresses: the getters hand out the device's own object, not a wrapper or a copy.
  EXPECT_EQ(decorator.getHostCommand(), &hostCommand);
  EXPECT_EQ(decorator.getDeviceEvents(), &device.events);
}

TEST(DeviceDecorator, ADecoratorWithoutDeviceGivesNoTextsAndThrowsForObjects) {
  // A null device counts as a failed read: an empty text, or an exception where an object is asked
  // for.
  DeviceDecorator decorator(nullptr);
  EXPECT_EQ(decorator.getSerialNumber(), u"");
  EXPECT_THROW(decorator.getHostCommand(), DevMgrExc);
}

TEST(OwnedDeviceDecorator, WithdrawsItsReceiverThenReleasesTheDevice) {
  FakeDevice device;
  SettingsHostCommand hostCommand;
  device.hostCommand = &hostCommand;
  const IBaseEventsCallback* receiver = nullptr;
  {
    OwnedDeviceDecorator owned(&device);
    // Kept past the end of the scope for comparison with what the fake recorded; it must not be
    // dereferenced once the decorator is gone.
    receiver = owned.receiver();
    EXPECT_EQ(owned.receiver()->owner(), &owned);
  }
  // The order matters: the receiver is withdrawn while the device is still held, and only then is
  // the device released.
  EXPECT_EQ(device.calls, (std::vector<std::string>{"unregister-base", "release"}));
  EXPECT_EQ(device.events.unregistered, receiver);
}

TEST(OwnedDeviceDecorator, ADeviceWithoutSettingsFaceIsOnlyReleased) {
  FakeDevice device;
  // Without the settings face there is no withdrawal, although the events object is available and
  // would have recorded one.
  PlainHostCommand hostCommand;
  device.hostCommand = &hostCommand;
  { OwnedDeviceDecorator owned(&device); }
  EXPECT_EQ(device.calls, std::vector<std::string>{"release"});
}

TEST(OwnedDeviceDecorator, FailuresWhileWithdrawingDoNotStopTheRelease) {
  FakeDevice device;
  SettingsHostCommand hostCommand;
  device.hostCommand = &hostCommand;
  // The settings face is present, so withdrawal is attempted and fails on the events object. The
  // failure must stay inside the destructor, since an exception leaving it would end the program.
  device.eventsResult = 4;
  { OwnedDeviceDecorator owned(&device); }
  EXPECT_EQ(device.calls, std::vector<std::string>{"release"});

  FakeDevice noHostCommand;
  // Here the host command itself cannot be had, so the settings face is never reached; release
  // must still follow.
  noHostCommand.hostCommandResult = 2;
  { OwnedDeviceDecorator owned(&noHostCommand); }
  EXPECT_EQ(noHostCommand.calls, std::vector<std::string>{"release"});
}

TEST(OwnedDeviceDecorator, ANullDeviceReleasesNothing) {
  // Covers construction and destruction together, so neither may call through the null pointer.
  EXPECT_NO_THROW({ OwnedDeviceDecorator owned(nullptr); });
}

TEST(BatteryWatcher, ChargingStatesAreThreeToFive) {
  // Runs past both ends of the range: 2 and 6 are the nearest states that do not count as
  // charging, and -1 checks a negative one.
  for (int state = -1; state <= 7; ++state) {
    EXPECT_EQ(BatteryWatcher::isCharging(state), state >= 3 && state <= 5) << state;
  }
}

}  // namespace
}  // namespace Velmora
