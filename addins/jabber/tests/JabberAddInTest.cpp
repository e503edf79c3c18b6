// The built add-in in the Jabber client's double (a client that lets it change its active device),
// with the test in the runtime side's place on the pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "AddinFixture.h"

namespace JabberAddinTesting {
namespace {

using JabberClient::CallbackTable;
using JabberClient::JabberClientDouble;

// The client's text for one of the maker's headsets, and the runtime's path of it.
const std::string kOwnHeadset = "USB\\VID_1F4B&PID_A101&MI_03\\7&2F1&0&0003";
const std::string kGuardedHeadset = "USB\\VID_1F4B&PID_A351&MI_03\\7&2F1&0&0003";
const std::string kOtherVendor = "USB\\VID_2E6D&PID_0042&MI_00\\7&1&0&0000";
const std::string kPath = "\\\\?\\hid#vid_1f4b&pid_a101#8&1f00a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

class JabberAddInTest : public AddinTest {
 protected:
  // Started, with one of the maker's headsets as the client's active device.
  void StartOnOwnHeadset() {
    Start();
    ASSERT_TRUE(m_client.ActiveDeviceChanged(kOwnHeadset));
    ASSERT_EQ(m_server.Next(), "2 20 3 0 | " + std::to_string(0xA101));
  }
  // An incoming call the client rang and the user answered.
  void ConnectedCall(int id) {
    ASSERT_TRUE(m_client.Offer(id, "Ada", "100"));
    ASSERT_EQ(m_server.Next(), "0 15 0 " + std::to_string(id) + " Ada|100 0");
    ASSERT_TRUE(m_client.Connect(id));
    ASSERT_EQ(m_server.Next(), "0 17 0 " + std::to_string(id) + " | 0");
  }
};

// ---- start and stop ----

TEST_F(JabberAddInTest, ARefusedStartStepGivesMinusOneAndStopsThere) {
  struct Case {
    bool JabberClientDouble::Refusals::*refusal;
    const char* what;
    int unregistrations;  // when uninitialize follows: only a known call-control table is unregistered from
  } cases[] = {
      {&JabberClientDouble::Refusals::callControl, "call control", 0},
      {&JabberClientDouble::Refusals::logger, "logger interface", 1},
      {&JabberClientDouble::Refusals::getLogger, "logger", 1},
      {&JabberClientDouble::Refusals::registration, "registration", 1},
  };
  m_server.Start();
  for (const Case& c : cases) {
    JabberClientDouble::Refusals refusals;
    refusals.*(c.refusal) = true;
    m_client.refuse = refusals;
    const int before = m_client.Unregistrations();
    EXPECT_EQ(m_client.Initialize(), -1) << c.what;
    EXPECT_EQ(m_client.Callbacks(), nullptr) << c.what;
    EXPECT_EQ(m_client.Uninitialize(), 0) << c.what;
    EXPECT_EQ(m_client.Unregistrations() - before, c.unregistrations) << c.what;
  }
  // No worker and no pipe client ever ran.
  EXPECT_EQ(m_server.Next(kQuietMs), "");
  const auto log = m_client.LogLines();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                          [](const std::string& line) { return line.find("1 JabberAddIn v.") == 0 &&
                                                               line.find("Failed to register the AM callbacks") != std::string::npos; }));
}

TEST_F(JabberAddInTest, StartsWithItsVersionAndLeavesAskingTheServerToRestart) {
  Start();
  ASSERT_NE(m_client.Callbacks(), nullptr);
  EXPECT_TRUE(m_client.WaitForLog("4 JabberAddIn v.4.2.0.7: Velmora Jabber Plug-in Version: 4.2.0.7 ", 0));
  EXPECT_TRUE(m_client.WaitForLog("4 JabberAddIn v.4.2.0.7: Connected to Jabber successfully", 0));
  // This client changes devices: nothing is forced on it.
  EXPECT_FALSE(m_client.WaitForLog("does not support changing", 0));
  EXPECT_FALSE(m_client.WaitForLog("change trillo active device by force", 0));
  // A second initialize leaves the running add-in as it is.
  EXPECT_EQ(m_client.Initialize(), 0);
  EXPECT_EQ(m_server.Next(kQuietMs), "");
  Stop();
  EXPECT_EQ(m_server.Next(), kRestartPipe);
  EXPECT_EQ(m_client.Callbacks(), nullptr);
  EXPECT_EQ(m_client.Unregistrations(), 1);

  // A new start makes a new add-in; a refused unregistration is logged and still answers 0.
  Start();
  m_client.refuse.unregistration = true;
  EXPECT_EQ(m_client.Uninitialize(), 0);
  m_started = false;
  EXPECT_TRUE(m_client.WaitForLog("1 JabberAddIn v.4.2.0.7: Failed to unregister callbacks...", 0));
}

// The client calls the add-in on threads of its own; one may be under way while the client
// uninitializes the add-in, which must not go while such a call still uses it.
TEST_F(JabberAddInTest, UninitializeWaitsForTheClientsCallbacksStillUnderWay) {
  Start();
  ASSERT_NE(m_client.Callbacks(), nullptr);
  const JabberClient::CallbackTable table = *m_client.Callbacks();
  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  // A client thread already past its look at the registration, calling again and again.
  std::thread client([&] {
    while (!stop) {
      table.microphoneMuted();
      ++delivered;
    }
  });
  while (delivered < 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Stop();
  const int atStop = delivered;
  // The add-in is gone: calls that come now find nothing to deliver to (and harm nothing).
  while (delivered < atStop + 100) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  client.join();
  // (Under the address sanitizer a delivery into the deleted add-in would have ended the test.)
  EXPECT_EQ(m_client.Callbacks(), nullptr);
  std::string record = m_server.Next();
  while (record == "0 11 0 0 | 0") record = m_server.Next();
  EXPECT_EQ(record, kRestartPipe);
}

TEST_F(JabberAddInTest, StoppingEndsTheCallsItAnnounced) {
  StartOnOwnHeadset();
  ConnectedCall(3);
  Stop();
  EXPECT_EQ(m_server.Next(), "0 7 0 3 | 0");
  EXPECT_EQ(m_server.Next(), kRestartPipe);
}

// ---- the client's calls reach the runtime side ----

TEST_F(JabberAddInTest, TheClientsCallsAreAnnouncedWithTheirContact) {
  StartOnOwnHeadset();
  ASSERT_TRUE(m_client.Offer(5, "Zo\xC3\xAB Ng", "+49 30 1234"));
  EXPECT_EQ(m_server.Next(), "0 15 0 5 Zo\xC3\xAB Ng|+49 30 1234 0");
  // Position 7 for a call already known does nothing; position 8 announces again.
  ASSERT_TRUE(m_client.RingIfNew(5, "Zo\xC3\xAB Ng", "+49 30 1234"));
  ASSERT_TRUE(m_client.Offer(5, "Zo\xC3\xAB Ng", "+49 30 1234"));
  EXPECT_EQ(m_server.Next(), "0 15 0 5 Zo\xC3\xAB Ng|+49 30 1234 0");
  ASSERT_TRUE(m_client.Connect(5));
  EXPECT_EQ(m_server.Next(), "0 17 0 5 | 0");
  ASSERT_TRUE(m_client.Hold(5));
  EXPECT_EQ(m_server.Next(), "0 9 0 5 | 0");
  ASSERT_TRUE(m_client.Hold(5));  // already held
  ASSERT_TRUE(m_client.Connect(5));
  EXPECT_EQ(m_server.Next(), "0 10 0 5 | 0");
  ASSERT_TRUE(m_client.Connect(5));  // connected again: announced as a call in progress
  EXPECT_EQ(m_server.Next(), "0 18 0 5 Zo\xC3\xAB Ng| 0");
  ASSERT_TRUE(m_client.End(5));
  EXPECT_EQ(m_server.Next(), "0 7 0 5 | 0");
  ASSERT_TRUE(m_client.End(5));  // no longer known

  // An outgoing call; a call that the client reports connected first is inserted.
  ASSERT_TRUE(m_client.Place(6, "Bo", "200"));
  EXPECT_EQ(m_server.Next(), "0 16 0 6 Bo|200 0");
  ASSERT_TRUE(m_client.Connect(6));
  ASSERT_TRUE(m_client.Connect(7));
  EXPECT_EQ(m_server.Next(), "0 18 0 7 | 0");
  // Call information the add-in cannot use does no harm.
  EXPECT_TRUE(m_client.Report(&CallbackTable::callOffered, nullptr));
  EXPECT_TRUE(m_client.Report(&CallbackTable::callEnded, nullptr));
  JabberClient::CallInformation full{};
  full.callId = 8;
  std::memset(full.number, '9', sizeof full.number);           // no terminator
  std::memset(full.displayName, 'N', sizeof full.displayName);  // none either
  EXPECT_TRUE(m_client.Report(&CallbackTable::callOffered, &full));
  EXPECT_EQ(m_server.Next(), "0 15 0 8 " + std::string(128, 'N') + "|" + std::string(33, '9') + " 0");
  EXPECT_EQ(m_server.Next(kQuietMs), "");
}

TEST_F(JabberAddInTest, MuteFollowsTheClientAndIsClearedWithTheLastCall) {
  StartOnOwnHeadset();
  ConnectedCall(1);
  ASSERT_TRUE(m_client.MuteChanged(true));
  EXPECT_EQ(m_server.Next(), "0 11 0 0 | 0");
  ASSERT_TRUE(m_client.MuteChanged(true));  // already muted in the add-in's view
  ASSERT_TRUE(m_client.MuteChanged(false));
  EXPECT_EQ(m_server.Next(), "0 12 0 0 | 0");
  ASSERT_TRUE(m_client.MuteChanged(true));
  EXPECT_EQ(m_server.Next(), "0 11 0 0 | 0");
  ASSERT_TRUE(m_client.End(1));
  EXPECT_EQ(m_server.Next(), "0 7 0 1 | 0");
  // The next call starts unmuted: the client's mute is announced again.
  ConnectedCall(2);
  ASSERT_TRUE(m_client.MuteChanged(true));
  EXPECT_EQ(m_server.Next(), "0 11 0 0 | 0");
}

// ---- the runtime side's commands reach the client ----

TEST_F(JabberAddInTest, HeadsetCommandsAreCarriedOutOnTheirDevice) {
  StartOnOwnHeadset();
  ConnectedCall(4);
  m_server.Command(6, 4, kPath);
  m_server.Command(13, 4, kPath, "12#");
  m_server.Command(13, 4, kPath, "255");
  m_server.Command(9, 4, kPath);
  m_server.Command(10, 4, kPath);
  m_server.Command(14, 4, kPath);
  m_server.Command(11, 4, kPath);
  m_server.Command(12, 4, kPath);
  m_server.Command(6, 99, kPath);  // no such call
  m_server.Command(6, 4, "");      // no device
  EXPECT_EQ(Settle(kOwnHeadset),
            (std::vector<std::string>{"answerCall " + kPath, "sendDtmf " + kPath + " 1", "sendDtmf " + kPath + " 2",
                                      "sendDtmf " + kPath + " #", "holdCall " + kPath, "resumeCall " + kPath,
                                      "rejectCall " + kPath, "muteMicrophone " + kPath, "unmuteMicrophone " + kPath}));
  EXPECT_TRUE(m_client.WaitForLog("Fake device, ignore events!", 0));

  // Hold only while one call is known.
  ConnectedCall(5);
  m_server.Command(9, 4, kPath);
  EXPECT_EQ(Settle(kOwnHeadset), std::vector<std::string>{});

  // A dial request; one without a number is ignored.
  m_server.Dial("+1 555 0100");
  m_server.Dial("");
  EXPECT_EQ(Settle(kOwnHeadset), std::vector<std::string>{"makeCall " + kOwnHeadset + " +1 555 0100"});
}

TEST_F(JabberAddInTest, AHeadsetEndIsRepeatedWhenTheClientReportsTheCallConnectedAgain) {
  StartOnOwnHeadset();
  ConnectedCall(4);
  // Muted: the end unmutes first.
  ASSERT_TRUE(m_client.MuteChanged(true));
  ASSERT_EQ(m_server.Next(), "0 11 0 0 | 0");
  m_client.endCallResult = 7;
  m_server.Command(7, 4, kPath);
  m_server.Command(7, -1, kPath);  // belongs to no call
  EXPECT_EQ(Settle(kOwnHeadset), (std::vector<std::string>{"unmuteMicrophone " + kPath, "endCall " + kPath}));
  EXPECT_TRUE(m_client.WaitForLog("CALL_STATE_TERMINATE_CALL: m_gAccessoryProviderAPIs->endCall returns 7", 0));
  // The client kept the call: the end request goes again, on the client's device.
  ASSERT_TRUE(m_client.Connect(4));
  EXPECT_TRUE(m_client.WaitForRequest("endCall " + kOwnHeadset, kGuardMs)) << Requests();
  ASSERT_TRUE(m_client.End(4));
  EXPECT_EQ(m_server.Next(), "0 7 0 4 | 0");
}

TEST_F(JabberAddInTest, ACallOnAnotherVendorsDeviceLeavesTheHeadset) {
  StartOnOwnHeadset();
  ConnectedCall(4);
  // The client moves to another vendor's device: the runtime side hears that the call left.
  ASSERT_TRUE(m_client.ActiveDeviceChanged(kOtherVendor));
  EXPECT_EQ(m_server.Next(), "0 7 0 4 | 0");
  ASSERT_TRUE(m_client.ActiveDeviceChanged(kOtherVendor));  // the same device again: nothing
  m_server.Command(7, 4, kPath);
  EXPECT_EQ(Settle(kOtherVendor), std::vector<std::string>{});
  EXPECT_TRUE(m_client.WaitForLog("CALL_STATE_TERMINATE_CALL is ignored as the call is hadled by other vendor", 0));
  // Connected on the other device: announced as ended first.
  ASSERT_TRUE(m_client.Connect(4));
  EXPECT_EQ(m_server.Next(), "0 7 0 4 | 0");
  EXPECT_EQ(m_server.Next(), "0 18 0 4 Ada| 0");
}

TEST_F(JabberAddInTest, MuteCommandsWithinThreeSecondsOfAResumeOnTheGuardedHeadsetAreAnsweredWithTheActualState) {
  Start();
  // Within the guard of the worker's start... (Start passed it; a new client's start is guarded too)
  ASSERT_TRUE(m_client.ActiveDeviceChanged(kGuardedHeadset));
  ASSERT_EQ(m_server.Next(), "2 20 3 0 | " + std::to_string(0xA351));
  ConnectedCall(4);
  m_server.Command(10, 4, kPath);
  m_client.microphoneMuted = true;
  m_server.Command(11, 4, kPath);
  m_server.Command(12, 4, kPath);
  EXPECT_EQ(Settle(kGuardedHeadset), (std::vector<std::string>{"resumeCall " + kPath, "isMicrophoneMuted",
                                                               "isMicrophoneMuted"}));
  EXPECT_EQ(m_server.Next(), "0 11 0 0 | 0");
  EXPECT_EQ(m_server.Next(), "0 11 0 0 | 0");
  // Three seconds later the headset's mute is carried out.
  PassMuteGuard();
  m_server.Command(11, 4, kPath);
  EXPECT_EQ(Settle(kGuardedHeadset), std::vector<std::string>{"muteMicrophone " + kPath});

  // A resume reported by the client guards as well.
  ASSERT_TRUE(m_client.Hold(4));
  ASSERT_EQ(m_server.Next(), "0 9 0 4 | 0");
  ASSERT_TRUE(m_client.Connect(4));
  ASSERT_EQ(m_server.Next(), "0 10 0 4 | 0");
  m_client.microphoneMuted = false;
  m_server.Command(12, 4, kPath);
  EXPECT_EQ(Settle(kGuardedHeadset), std::vector<std::string>{"isMicrophoneMuted"});
  EXPECT_EQ(m_server.Next(), "0 12 0 0 | 0");

  // Another headset's resume does not guard.
  PassMuteGuard();
  ASSERT_TRUE(m_client.ActiveDeviceChanged(kOwnHeadset));
  ASSERT_EQ(m_server.Next(), "2 20 3 0 | " + std::to_string(0xA101));
  m_server.Command(10, 4, kPath);
  m_server.Command(12, 4, kPath);
  EXPECT_EQ(Settle(kOwnHeadset), (std::vector<std::string>{"resumeCall " + kPath, "unmuteMicrophone " + kPath}));
}

// ---- devices and the pipe's connection ----

TEST_F(JabberAddInTest, TheRuntimesActiveDeviceBecomesTheClientsAndCallsAreAnnouncedAgain) {
  StartOnOwnHeadset();
  ConnectedCall(1);
  ConnectedCall(2);
  ASSERT_TRUE(m_client.Hold(1));
  ASSERT_EQ(m_server.Next(), "0 9 0 1 | 0");
  ASSERT_TRUE(m_client.MuteChanged(true));
  ASSERT_EQ(m_server.Next(), "0 11 0 0 | 0");
  // A call still ringing and one still being placed.
  ASSERT_TRUE(m_client.Offer(3, "Cy", "300"));
  ASSERT_EQ(m_server.Next(), "0 15 0 3 Cy|300 0");
  ASSERT_TRUE(m_client.Place(4, "Di", "400"));
  ASSERT_EQ(m_server.Next(), "0 16 0 4 Di|400 0");

  // The runtime side names its device (a hostile text in it is only a text).
  const std::string device = "\\\\?\\hid#vid_1f4b&pid_a103#%s%n%x";
  m_server.ActiveDevice(device);
  const std::vector<std::string> announced{"0 18 0 1 Ada| 0", "0 9 0 1 | 0",      "0 18 0 2 Ada| 0",
                                           "0 15 0 3 Cy|300 0", "0 16 0 4 Di|400 0", "0 11 0 0 | 0"};
  for (const auto& record : announced) EXPECT_EQ(m_server.Next(), record);
  // The device change: the client leaves its device for the runtime's, and the calls are announced again.
  EXPECT_EQ(Settle(kOwnHeadset), (std::vector<std::string>{"leaveActiveDevice " + kOwnHeadset, "setActiveDevice " + device}));
  for (const auto& record : announced) EXPECT_EQ(m_server.Next(), record);
  EXPECT_TRUE(m_client.WaitForLog("activeDeviceChanged returns '0' for device '" + device + "' ", 0));

  // The runtime side restarts: the add-in connects again, asks for the device and announces its calls.
  m_server.Stop();
  m_server.Start();
  Velmora::Platform::Clock::Advance(std::chrono::milliseconds(2000));  // the add-in's pause before it tries again
  ASSERT_TRUE(m_server.WaitConnected());
  EXPECT_EQ(m_server.Next(), kGetActiveDevice);
  m_server.ActiveDevice(kPath);
  for (const auto& record : announced) EXPECT_EQ(m_server.Next(), record);
}

TEST_F(JabberAddInTest, RecordsOfAnotherSizeOrKindChangeNothing) {
  StartOnOwnHeadset();
  ConnectedCall(4);
  JabberPipeRecord accept{};
  accept.kind = JabberKind_Call;
  accept.command = 6;
  accept.callId = 4;
  Velmora::SetFieldText(accept.device, u"\\\\?\\hid#vid_1f4b&pid_a101");
  std::vector<std::uint8_t> longer(kJabberRecordSize + 1, 0);
  std::memcpy(longer.data(), &accept, kJabberRecordSize);
  m_server.Send(accept, kJabberRecordSize - 1);
  m_server.SendBytes(longer.data(), longer.size());
  JabberPipeRecord unknown = accept;
  unknown.kind = 5;
  m_server.Send(unknown);
  EXPECT_EQ(Settle(kOwnHeadset), std::vector<std::string>{});
  EXPECT_EQ(m_server.Pending(), 0u);
}

}  // namespace
}  // namespace JabberAddinTesting
