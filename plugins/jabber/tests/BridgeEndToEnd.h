// A bridge library (Jabber or Webex Teams) in the built trillohost, driven by trilloctl, with the
// add-in double on its pipe. The road of a call is the same for both; they differ in the pipe,
// the record size and how records name the device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "ExpectedRecord.h"
#include "HostHarness.h"
#include "jabber/JabberPipeRecord.h"
#include "pipe_addin/AddinRecords.h"

namespace BridgeTesting {

using HostTesting::kGuardMs;

struct HostedBridge {
  std::u16string pipeName;
  std::size_t recordSize;
  std::size_t otherRecordSize;  // the other flavour's record, which this pipe drops
  std::string processName;
  std::string session;          // the plug-in's session name
  int pluginId;
  bool devicesBySerial;
};

class BridgeEndToEnd : public HostTesting::PluginHostTest {
 protected:
  explicit BridgeEndToEnd(HostedBridge bridge) : m_bridge(std::move(bridge)), m_addin(m_bridge.pipeName) {}

  // The host runs, a headset is attached and active, the softphone runs and its add-in is connected.
  void SetUp() override {
    ASSERT_TRUE(m_host.Start());
    m_first = m_ctl.Ok({"attach", "usb", "pid=0xA101", "serial=SN-One"});
    m_ctl.Ok({"process", "start", m_bridge.processName});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status " + std::to_string(m_bridge.pluginId) + " 2"));
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
  }

  // How records name the first headset.
  std::string FirstDevice() const { return m_bridge.devicesBySerial ? "SN-One" : m_first; }

  std::string NextRecord() { return Velmora::Sdk::NextJabberRecord(m_addin, m_bridge.recordSize, kGuardMs); }
  void Send(const JabberPipeRecord& record) { ASSERT_TRUE(m_addin.Send(record, m_bridge.recordSize)); }
  // The softphone reports through the add-in; the runtime has handled it once its journal says so.
  void AddinReports(int event, int callId, const std::string& operation, const std::string& name = "",
                    const std::string& number = "") {
    ForgetJournal();
    Send(Velmora::Sdk::JabberAddinEvent(event, callId, name, number));
    WaitCallCommand(m_bridge.session, operation + " call=" + std::to_string(callId));
  }

  // A call from ringing to hang-up, both ways, then bad records, then a restart of the softphone.
  void RunCallControl() {
    const std::string device = FirstDevice();
    // The add-in asks which headset is active.
    Send(Velmora::Sdk::JabberDeviceRequest(JabberDevice_ActiveRequest));
    EXPECT_EQ(NextRecord(), Record(2, 20, 0, 0, device));

    // A call rung in the softphone reaches the runtime as an incoming call.
    AddinReports(JabberEvent_Incoming, 5, "IncomingCall", "Zo\xC3\xAB Ng", "+49 30 1234");
    std::string calls = Calls();
    EXPECT_NE(calls.find(R"("state":"ringing")"), std::string::npos) << calls;
    EXPECT_NE(calls.find(R"("contactNumber":"+49 30 1234")"), std::string::npos) << calls;
    EXPECT_NE(calls.find("\"contactName\":\"Zo\xC3\xAB Ng\""), std::string::npos) << "the name arrives whole: " << calls;

    // The headset's buttons reach the add-in as the commands of the record; the softphone answers.
    Press("talk");
    EXPECT_EQ(NextRecord(), Record(0, 6, 0, 5, device));
    AddinReports(JabberEvent_Answered, 5, "AnsweredCall");
    EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);
    Press("mute");
    EXPECT_EQ(NextRecord(), Record(0, 11, 0, 5, device));
    Press("mute");
    EXPECT_EQ(NextRecord(), Record(0, 12, 0, 5, device));
    Press("flash");
    EXPECT_EQ(NextRecord(), Record(0, 9, 0, 5, device));
    AddinReports(JabberEvent_Hold, 5, "HoldCall");
    Press("flash");
    EXPECT_EQ(NextRecord(), Record(0, 10, 0, 5, device));
    AddinReports(JabberEvent_Resume, 5, "ResumeCall");
    Press("talk");
    EXPECT_EQ(NextRecord(), Record(0, 7, 0, 5, device));
    AddinReports(JabberEvent_Terminate, 5, "TerminateCall");
    EXPECT_EQ(Calls(), "[]");

    // A record of the other size and an event the plug-in does not know are dropped.
    const JabberPipeRecord dropped = Velmora::Sdk::JabberAddinEvent(JabberEvent_Incoming, 6, "Dropped", "6");
    ASSERT_TRUE(m_addin.Send(dropped, m_bridge.otherRecordSize));
    Send(Velmora::Sdk::JabberAddinEvent(14, 6, "Unknown", "6"));
    AddinReports(JabberEvent_Incoming, 7, "IncomingCall", "Good", "7");
    EXPECT_EQ(Calls().find(R"("callId":6)"), std::string::npos);
    Press("reject");
    EXPECT_EQ(NextRecord(), Record(0, 14, 0, 7, device));
    AddinReports(JabberEvent_Terminate, 7, "TerminateCall");

    // The softphone ends and starts again: the pipe reopens and call control resumes.
    m_ctl.Ok({"process", "stop", m_bridge.processName});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status " + std::to_string(m_bridge.pluginId) + " 5"));
    EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
    m_ctl.Ok({"clearjournal"});
    m_ctl.Ok({"process", "start", m_bridge.processName});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status " + std::to_string(m_bridge.pluginId) + " 2"));
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
    AddinReports(JabberEvent_Incoming, 8, "IncomingCall", "Again", "8");
    Press("talk");
    EXPECT_EQ(NextRecord(), Record(0, 6, 0, 8, device));
    EXPECT_EQ(m_addin.Pending(), 0u);

    EXPECT_EQ(m_host.Stop(), 0);
    EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
  }

  // The whole loop from the headset's buttons, with an add-in whose softphone carries out the
  // commands and reports them by itself: the talk button answers, the flash button holds and
  // resumes, the talk button ends; the runtime follows each step.
  void RunButtonLoop() {
    const std::string device = FirstDevice();
    m_addin.Respond(Velmora::Sdk::JabberCallFollower(m_bridge.recordSize));
    AddinReports(JabberEvent_Incoming, 5, "IncomingCall", "Ida Moss", "+49 30 555");
    const Velmora::Sdk::ButtonHost host{[&](const std::string& button) { ForgetJournal(), Press(button); },
                                        [&](const std::string& command) { return m_ctl.WaitJournal("call-command " + m_bridge.session + " " + command); },
                                        [&] { return Calls(); }};
    EXPECT_EQ(Velmora::Sdk::RunAnswerHoldResumeEnd(host, "5"), "");
    // What the softphone was asked: answer, hold, resume, end.
    for (const int command : {6, 9, 10, 7}) EXPECT_EQ(NextRecord(), Record(0, command, 0, 5, device));
    EXPECT_EQ(m_host.Stop(), 0);
  }

  // The add-in restarts its pipe and then makes the second headset the active one.
  // The second headset has the product id 0xA103 (41219) and the serial "SN-Two".
  void RunRestartAndDeviceChoice(const std::string& deviceChoice, int deviceId) {
    const std::string second = m_ctl.Ok({"attach", "usb", "pid=0xA103", "serial=SN-Two", "name=Second"});
    Send(Velmora::Sdk::JabberRestartRequest());
    EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
    Send(Velmora::Sdk::JabberDeviceRequest(JabberDevice_SetActive, deviceId, deviceChoice));
    ASSERT_TRUE(m_ctl.WaitJournal("set-active-device 41219 result=0"));
    m_ctl.Wait();
    const std::string named = m_bridge.devicesBySerial ? "SN-Two" : second;
    // The runtime reports the new active device, and the add-in hears of it.
    std::vector<std::string> records{NextRecord(), NextRecord()};
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::string>{Record(0, 19, 0, -1, named, "", "deviceName", "Second"),
                                                 Record(2, 20, 0, 0, named)}));
    EXPECT_EQ(m_host.Stop(), 0);
  }

 private:
  HostedBridge m_bridge;
  Velmora::Sdk::PipeAddin m_addin;
  std::string m_first;
};

}  // namespace BridgeTesting
