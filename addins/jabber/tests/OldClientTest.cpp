// The built add-in in a client of version 9.5, which keeps its active device to itself: the add-in
// takes the runtime's device as the client's.
#include <gtest/gtest.h>

#include "AddinFixture.h"

namespace JabberAddinTesting {
namespace {

const std::string kPath = "\\\\?\\hid#vid_1f4b&pid_a101#8&1f00a2b&0&0000";

class OldClientTest : public AddinTest {};

TEST_F(OldClientTest, TheRuntimesDeviceIsTakenAsTheClientsWithoutAskingTheClient) {
  Start();
  EXPECT_TRUE(m_client.WaitForLog(
      "5 JabberAddIn v.4.2.0.7: Jabber does not support changing of activeDevice from plugin side. Jabber version '9.5.0.0'", 0));
  // No device known from the runtime yet: marked as the maker's all the same.
  EXPECT_TRUE(m_client.WaitForLog("5 JabberAddIn v.4.2.0.7: change trillo active device by force returns '-1'", 0));

  // A call on it is announced without being ended first.
  ASSERT_TRUE(m_client.Offer(2, "Ada", "100"));
  ASSERT_EQ(m_server.Next(), "0 15 0 2 Ada|100 0");
  ASSERT_TRUE(m_client.Connect(2));
  ASSERT_EQ(m_server.Next(), "0 17 0 2 | 0");

  // The runtime names its device: it becomes the add-in's view of the client's device, and the
  // client is not asked to change.
  m_server.ActiveDevice(kPath);
  EXPECT_EQ(Settle(kPath), std::vector<std::string>{});
  EXPECT_TRUE(m_client.WaitForLog("CALL_STATE_DEVICE_CHANGE is gotten but jabber client does not support changing", 0));
  // The calls are announced when the device is named, and again after the device change.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(m_server.Next(), "0 18 0 2 Ada| 0");
    EXPECT_EQ(m_server.Next(), "0 12 0 0 | 0");
  }

  // Headset commands act on the call.
  m_server.Command(7, 2, kPath);
  EXPECT_EQ(Settle(kPath), std::vector<std::string>{"endCall " + kPath});
}

}  // namespace
}  // namespace JabberAddinTesting
