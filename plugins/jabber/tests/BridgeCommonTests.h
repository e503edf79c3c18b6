// What the Jabber and the Webex Teams plug-ins do alike, as type-parameterised tests. Each test
// program instantiates them for its plug-in with a traits type that gives:
//   Plugin            the plug-in class
//   Bridge()          its BridgeUnderTest
//   kFirstDevice      how records name the device "/sim/usb/1" (its path, or its serial "SN-one")
//   kSoftphone        the softphone's name in log texts
//   kLogClass         the class part of its log lines' function names
//   kOtherRecordSize  the record size of the other flavour, which this pipe must drop
#pragma once

#include <string>
#include <vector>

#include "BridgeFixture.h"

namespace BridgeTesting {

using Velmora::Sdk::JabberAddinEvent;
using Velmora::Sdk::JabberDeviceRequest;
using Velmora::Sdk::JabberRestartRequest;

// The fixture depends on a template parameter, so its members are reached through this-> in the
// tests below. Besides the traits listed above, the tests read kHandler, the function name in the
// log lines about add-in messages, and kDevicesBySerial, which tells whether records name a device
// by serial instead of path.
template <typename Traits>
class BridgeCommonTest : public BridgeFixture<typename Traits::Plugin> {
 protected:
  BridgeCommonTest() : BridgeFixture<typename Traits::Plugin>(Traits::Bridge()) {}
  // Builds the function part of a log line, for instance "CJabberBridge<class
  // CJabberBridgePlugin>::OnActiveDeviceChanged" from "OnActiveDeviceChanged" with the Jabber
  // traits.
  static std::string Fn(const std::string& operation) { return std::string(Traits::kLogClass) + "::" + operation; }
};

TYPED_TEST_SUITE_P(BridgeCommonTest);

// Raises session states for call 5 and compares the record that arrives on the pipe, then the log
// line for it. CallState_HoldCall, for example, must arrive as command 9 and be logged as "Hold
// call sent to ...".
TYPED_TEST_P(BridgeCommonTest, SessionStatesBecomeCommandsNamingTheDevice) {
  const std::string device = TypeParam::kFirstDevice;
  struct Case {
    int state;
    int command;  // -1: nothing is sent
    std::string text;
  };
  const std::vector<Case> cases{
      {CallState_CallIdle, 0, "Call idle"},    {CallState_AcceptCall, 6, "Accept call"},
      {CallState_TerminateCall, 7, "Terminate call"}, {CallState_CallEnded, 8, "Call ended"},
      {CallState_HoldCall, 9, "Hold call"},    {CallState_ResumeCall, 10, "Resume call"},
      {CallState_MuteOn, 11, "Mute ON"},       {CallState_MuteOff, 12, "Mute OFF"},
      {CallState_RejectCall, 14, "Reject call"}, {CallState_CallInProgress, -1, ""},
      {CallState_Don, -1, ""},
  };
  for (const auto& c : cases) {
    this->m_runtime.RaiseSessionState(c.state, 5, u"/sim/usb/1");
    // Silence cannot be waited for, so a terminate for call 77 is raised right behind the silent
    // state. Had the silent state sent a record, NextRecord would return that one first and the
    // comparison with command 7, call 77 would fail.
    if (c.command < 0) {
      // Followed by a state that is sent: the add-in must see only that one.
      this->m_runtime.RaiseSessionState(CallState_TerminateCall, 77, u"/sim/usb/1");
      EXPECT_EQ(this->NextRecord(), Record(0, 7, 0, 77, device)) << "state " << c.state;
      continue;
    }
    EXPECT_EQ(this->NextRecord(), Record(0, c.command, 0, 5, device)) << "state " << c.state;
    // The log text ends with the call id, here 5, after "line:".
    EXPECT_TRUE(this->Logged("5 " + this->Fn("OnSessionCallStateChanged") + " " + c.text + " sent to " +
                             TypeParam::kSoftphone + "... line:5"));
  }
  // A DTMF key carries the event's first property.
  this->m_runtime.RaiseSessionState(CallState_DtmfKey, 5, u"/sim/usb/1", "dtmfKey", "7");
  // The event's property name and value travel in the record's property fields; the number field
  // stays empty.
  EXPECT_EQ(this->NextRecord(), Record(0, 13, 0, 5, device, "", "dtmfKey", "7"));
}

// Runtime states take two roads: a device change is sent whichever softphone is the default, a
// hook event only when the default is this plug-in's id.
TYPED_TEST_P(BridgeCommonTest, DeviceChangesAlwaysAndHookEventsForTheDefaultSoftphoneOnly) {
  const std::string device = TypeParam::kFirstDevice;
  this->m_runtime.preferences.defaultSoftphone = 1;  // another softphone
  // This hook event must be suppressed. It is raised before the device change so that, if it did
  // get through, its record would be the next one read and command 19 would not match.
  this->m_runtime.RaiseRuntimeState(CallState_HookIdle, -1, u"/sim/usb/1");
  this->m_runtime.RaiseRuntimeState(CallState_DeviceChange, -1, u"/sim/usb/1");
  // The call id -1 is passed on unchanged, and the property carries the product name that the
  // fixture gave to the device at "/sim/usb/1".
  EXPECT_EQ(this->NextRecord(), Record(0, 19, 0, -1, device, "", "deviceName", "Stavo Desk 40"));
  EXPECT_TRUE(this->Logged("5 " + this->Fn("OnTrilloCallStateChanged") + " Device changed event sent to " +
                           TypeParam::kSoftphone + "... "));

  // From here on the plug-in is the default softphone, so the same kind of hook event must now
  // produce a record.
  this->m_runtime.preferences.defaultSoftphone = this->m_bridge.pluginId;
  const std::vector<std::pair<int, int>> hooks{{CallState_Hook, 5}, {CallState_HookIdle, 3}, {CallState_HookDocked, 2},
                                               {CallState_HookUndocked, 1}, {CallState_BaseEvent, 4}};
  for (const auto& [state, command] : hooks) {
    this->m_runtime.RaiseRuntimeState(state, -1, u"/sim/usb/1");
    EXPECT_EQ(this->NextRecord(), Record(0, command, 0, -1, device)) << "state " << state;
  }
  // A runtime state of a call says nothing to the add-in.
  this->m_runtime.RaiseRuntimeState(CallState_CallRinging, 5, u"/sim/usb/1");
  // A path that matches no device: the record goes without a product name.
  this->m_runtime.RaiseRuntimeState(CallState_DeviceChange, -1, u"/sim/usb/none");
  // A plug-in that names devices by serial has none to give for an unmatched path and sends an
  // empty name; one that names them by path sends the path as it came. The record read next also
  // proves that the ringing state before it sent nothing.
  const std::string unknown = TypeParam::kDevicesBySerial ? "" : "/sim/usb/none";
  EXPECT_EQ(this->NextRecord(), Record(0, 19, 0, -1, unknown, "", "deviceName", ""));
}

// A dial request goes out as kind 1 with the number and no device. Device events go out as kind 2,
// where parameter 0 means added and 1 means removed.
TYPED_TEST_P(BridgeCommonTest, DialRequestsAndDeviceEventsReachTheAddin) {
  this->m_runtime.RequestCall(9, u"+1 555 0100");
  EXPECT_EQ(this->NextRecord(), Record(1, 20, 0, 9, "", "+1 555 0100"));
  this->m_runtime.RaiseDeviceState(DeviceState_Added, u"/sim/usb/1");
  EXPECT_EQ(this->NextRecord(), Record(2, 20, 0, 0, TypeParam::kFirstDevice));
  this->m_runtime.RaiseDeviceState(DeviceState_Removed, u"/sim/usb/1");
  EXPECT_EQ(this->NextRecord(), Record(2, 20, 1, 0, TypeParam::kFirstDevice));
  EXPECT_TRUE(this->Logged("5 " + this->Fn("OnActiveDeviceChanged") + " Device removed sent to " + TypeParam::kSoftphone + "... "));
}

// The opposite direction: each add-in event must become the matching line in the fake runtime's
// journal. NextCall reads the lines in order, so an extra or missing command shifts the following
// comparisons.
TYPED_TEST_P(BridgeCommonTest, AddinEventsBecomeCallCommands) {
  const std::string call = " call=5 conference=0 inconference=0";
  // The record has a single contact name, which must fill both name and friendly. Its accented
  // letter is two UTF-8 bytes, so a wrong conversion shows up here.
  const std::string contact = " name=Ren\xC3\xA9 friendly=Ren\xC3\xA9 phone=42";
  const std::vector<std::pair<int, std::string>> cases{
      {7, "call TerminateCall" + call},
      {9, "call HoldCall" + call},
      {10, "call ResumeCall" + call},
      {11, "call MuteCall mute=on"},
      {12, "call MuteCall mute=off"},
      {15, "call IncomingCall" + call + contact + " tone=0 route=0"},
      {16, "call OutgoingCall" + call + contact + " route=0"},
      {17, "call AnsweredCall" + call},
      {18, "call InsertCall" + call + contact},
      {8, ""},
      {14, ""},
      {0, ""},
  };
  // The same name and number go with each event, yet they may appear only for 15, 16 and 18. The
  // mute commands carry no call id at all.
  for (const auto& [event, expected] : cases) {
    this->Send(JabberAddinEvent(event, 5, "Ren\xC3\xA9", "42"));
    // An event with no command is followed by a hold for call 99; that hold must be the next line,
    // which shows that the event itself caused nothing.
    if (expected.empty()) this->Send(JabberAddinEvent(9, 99));
    EXPECT_EQ(this->NextCall(), expected.empty() ? "call HoldCall call=99 conference=0 inconference=0" : expected)
        << "event " << event;
  }
  // The expected text stops before the accented letter, so the check does not depend on how the
  // log writes it.
  EXPECT_TRUE(this->Logged("5 " + this->Fn(TypeParam::kHandler) + " Incoming call from " + TypeParam::kSoftphone +
                           " - Contact Name: Ren"));
  EXPECT_TRUE(this->Logged("5 " + this->Fn(TypeParam::kHandler) + " Answerd call; signal from " + TypeParam::kSoftphone + " 17"));

  // Messages of another size, the other flavour's record among them, are dropped.
  const JabberPipeRecord incoming = JabberAddinEvent(15, 6, "Nobody", "0");
  // Both messages hold a valid incoming call 6 and differ from a good record only in size. If
  // either were accepted, "call IncomingCall call=6" would come before the terminate of call 7
  // expected below.
  ASSERT_TRUE(this->m_addin.Send(incoming, TypeParam::kOtherRecordSize));
  ASSERT_TRUE(this->m_addin.Send(incoming, 100));
  this->Send(JabberAddinEvent(7, 7));
  EXPECT_EQ(this->NextCall(), "call TerminateCall call=7 conference=0 inconference=0");
}

// The answer to the request has the same form as the record for an added device: kind 2, parameter
// 0.
TYPED_TEST_P(BridgeCommonTest, TheAddinAsksForTheActiveDevice) {
  this->Send(JabberDeviceRequest(JabberDevice_ActiveRequest));
  EXPECT_EQ(this->NextRecord(), Record(2, 20, 0, 0, TypeParam::kFirstDevice));
  EXPECT_TRUE(this->Logged("5 " + this->Fn(TypeParam::kHandler) + " Active device sent to " + TypeParam::kSoftphone + "..."));
  // Without an active device nothing is answered.
  this->m_runtime.SetActiveDevice(nullptr);
  this->Send(JabberDeviceRequest(JabberDevice_ActiveRequest));
  this->Send(JabberDeviceRequest(7));  // an unknown device operation: nothing either
  // The hold for call 3 closes the silent part: it must be the first record after the two
  // unanswered requests. It still names its device, because the event brings its own path and does
  // not rely on the active device.
  this->m_runtime.RaiseSessionState(CallState_HoldCall, 3, u"/sim/usb/1");
  EXPECT_EQ(this->NextRecord(), Record(0, 9, 0, 3, TypeParam::kFirstDevice));
}

// The plug-in must drop the connection and then accept a new one. The disconnect is awaited first,
// so that Connect cannot be confused with the old connection; after it, one message each way shows
// that both directions work again.
TYPED_TEST_P(BridgeCommonTest, ARestartRequestReplacesTheConnection) {
  this->Send(JabberRestartRequest());
  EXPECT_TRUE(this->m_addin.WaitForDisconnect(kGuardMs));
  ASSERT_TRUE(this->m_addin.Connect(kGuardMs));
  this->Send(JabberAddinEvent(17, 4));
  EXPECT_EQ(this->NextCall(), "call AnsweredCall call=4 conference=0 inconference=0");
  this->m_runtime.RaiseSessionState(CallState_MuteOn, 4, u"/sim/usb/1");
  EXPECT_EQ(this->NextRecord(), Record(0, 11, 0, 4, TypeParam::kFirstDevice));
}

TYPED_TEST_P(BridgeCommonTest, TheSoftphoneEndingClosesThePipeAndItsStartOpensIt) {
  this->m_runtime.StopProcess(this->m_bridge.processName);
  // Status 5 is journalled once the plug-in has seen its softphone end; the fixture waits for
  // status 2 after the start in the same way.
  ASSERT_TRUE(this->m_runtime.journal.WaitFor("status " + std::to_string(this->m_bridge.pluginId) + " 5", kGuardMs));
  EXPECT_TRUE(this->m_addin.WaitForDisconnect(kGuardMs));
  this->m_runtime.StartProcess(this->m_bridge.processName);
  // Connect may take up to kGuardMs, which leaves the plug-in time to notice the process and open
  // the pipe again.
  ASSERT_TRUE(this->m_addin.Connect(kGuardMs));
  this->Send(JabberAddinEvent(11, 1));
  EXPECT_EQ(this->NextCall(), "call MuteCall mute=on");
}

// Each TYPED_TEST_P above has to be named here; googletest reports a defined test that is missing
// from the list as an error.
REGISTER_TYPED_TEST_SUITE_P(BridgeCommonTest, SessionStatesBecomeCommandsNamingTheDevice,
                            DeviceChangesAlwaysAndHookEventsForTheDefaultSoftphoneOnly,
                            DialRequestsAndDeviceEventsReachTheAddin, AddinEventsBecomeCallCommands,
                            TheAddinAsksForTheActiveDevice, ARestartRequestReplacesTheConnection,
                            TheSoftphoneEndingClosesThePipeAndItsStartOpensIt);

}  // namespace BridgeTesting
