// BroadsoftConnector end to end: the built library loaded by the communicator's double in this
// process, talking over the real pipe to BroadsoftBridge in the built trillohost, which the tests
// drive with trilloctl (headset buttons, dialling, presence).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ConnectorLogFile.h"
#include "HostHarness.h"
#include "communicator_api/CommunicatorDouble.h"

namespace {

using CommunicatorApi::Double::Communicator;
using HostTesting::kGuardMs;

const std::string kSession = "BroadSoft UC-One";
const std::string kProcess = "Communicator";

class BroadsoftConnectorEndToEndTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(LogFolder());
    ASSERT_TRUE(m_host.Start());
    m_device = m_ctl.Ok({"attach", "usb"});
    m_ctl.Ok({"process", "start", kProcess});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3500 2"));
    ASSERT_TRUE(m_communicator.LoadConnector(VLM_BROADSOFT_CONNECTOR_LIBRARY));
    // The plug-in asks the connector for the user's presence once it has connected.
    ASSERT_TRUE(m_communicator.WaitCall("requestContactPresence 0", kGuardMs));
    m_communicator.ForgetCalls();
  }
  void TearDown() override { m_communicator.UnloadConnector(kGuardMs); }

  std::string LogFolder() const { return ConnectorTesting::LogFolder(m_scratch); }
  std::string ConnectorLog() const { return ConnectorTesting::LogText(m_scratch); }
  // The communicator reports; the runtime has handled it once its journal says so.
  template <typename Report>
  void CommunicatorReports(Report report, const std::string& command) {
    ForgetJournal();
    report();
    WaitCallCommand(kSession, command);
  }
  // A headset button; the communicator is asked for `call`.
  void PressFor(const std::string& button, const std::string& call) {
    m_communicator.ForgetCalls();
    Press(button);
    EXPECT_TRUE(m_communicator.WaitCall(call, kGuardMs)) << button << " should have made " << call;
  }

  Communicator& m_communicator = Communicator::Instance();
  std::string m_device;
};

TEST_F(BroadsoftConnectorEndToEndTest, CallsOfTheCommunicatorAndTheHeadsetsButtonsCrossBothWays) {
  CommunicatorReports([&] { m_communicator.NewCall(5, "sip:zoe@example.test", false); }, "IncomingCall call=5");
  EXPECT_NE(Calls().find(R"("state":"ringing")"), std::string::npos);

  PressFor("talk", "answerCall");
  CommunicatorReports([&] { m_communicator.CallState(5, 2); }, "AnsweredCall call=5");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);
  PressFor("mute", "muteCall 1");
  PressFor("mute", "muteCall 0");
  PressFor("flash", "holdCall 1");
  CommunicatorReports([&] { m_communicator.CallState(5, 3); }, "HoldCall call=5");
  EXPECT_NE(Calls().find(R"("state":"held")"), std::string::npos);
  PressFor("flash", "holdCall 0");
  // The connector took the call as resumed on the headset's word: in progress again, it is answered.
  CommunicatorReports([&] { m_communicator.CallState(5, 2); }, "AnsweredCall call=5");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);
  // Held and resumed in the communicator itself.
  CommunicatorReports([&] { m_communicator.CallState(5, 4); }, "HoldCall call=5");
  CommunicatorReports([&] { m_communicator.CallState(5, 2); }, "ResumeCall call=5");
  // The communicator mutes on its side.
  ForgetJournal();
  m_communicator.MuteState(true);
  ASSERT_TRUE(m_ctl.WaitJournal("call-command " + kSession + " MuteCall mute=on"));
  PressFor("talk", "hangupCall");
  CommunicatorReports([&] { m_communicator.CallState(5, 0); }, "TerminateCall call=5");
  EXPECT_EQ(Calls(), "[]");

  // A call the user places in the communicator, rejected... and one the runtime dials.
  CommunicatorReports([&] { m_communicator.NewCall(6, "sip:ana@example.test", true); }, "OutgoingCall call=6");
  CommunicatorReports([&] { m_communicator.CallTerminated(6); }, "TerminateCall call=6");
  m_communicator.ForgetCalls();
  m_ctl.Ok({"dial", kSession, "0049 30 5550"});
  EXPECT_TRUE(m_communicator.WaitCall("startCommunication 2 0049 30 5550", kGuardMs));

  // The communicator ends in the runtime's view: the plug-in says goodbye, the connector lets the
  // pipe go and keeps serving the communicator until the user signs out.
  m_ctl.Ok({"process", "stop", kProcess});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3500 5"));
  EXPECT_EQ(m_communicator.WaitForExit(500), -1);
  m_communicator.SignOut();
  EXPECT_EQ(m_communicator.WaitForExit(kGuardMs), 0);
  m_communicator.UnloadConnector(kGuardMs);
  EXPECT_EQ(m_host.Stop(), 0);

  const std::string log = ConnectorLog();
  for (const char* line : {"VLM Broadsoft Plugin attached.", "Connected to BTBC.", "Entering BroadsoftConnector::HandleShutDown",
                           "Calling: 0049 30 5550", "The user has signed out. Exiting", "Plugin uninitialized."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(BroadsoftConnectorEndToEndTest, PresenceGoesBothWays) {
  m_ctl.Ok({"pref", "autoPresence", "true"});
  m_ctl.Ok({"pref", "defaultSoftphone", "3500"});
  // The user's presence in the communicator shows on the headset; another contact's does not.
  m_communicator.ContactPresence(0, 6);
  ASSERT_TRUE(m_ctl.WaitJournal("device-status " + m_device + " 16 3")) << m_ctl.Ok({"journal"});
  m_ctl.Ok({"clearjournal"});
  m_communicator.ContactPresence(7, 1);
  m_communicator.ContactPresence(0, 9);
  ASSERT_TRUE(m_ctl.WaitJournal("device-status " + m_device + " 16 6"));
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("device-status " + m_device + " 16 1"), std::string::npos);
  // Putting the headset on and taking it off set the communicator's presence.
  m_communicator.ForgetCalls();
  m_ctl.Ok({"don", "-"});
  EXPECT_TRUE(m_communicator.WaitCall("setPresence 1 ", kGuardMs));
  m_ctl.Ok({"doff", "-"});
  EXPECT_TRUE(m_communicator.WaitCall("setPresence 3 ", kGuardMs));
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
