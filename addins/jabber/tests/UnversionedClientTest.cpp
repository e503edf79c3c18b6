// The built add-in in a client whose file carries no version: the add-in cannot tell that the
// client changes devices, so it takes the runtime's device as the client's, and says nothing of a
// version.
#include <gtest/gtest.h>

#include "AddinFixture.h"

namespace JabberAddinTesting {
namespace {

class UnversionedClientTest : public AddinTest {};

TEST_F(UnversionedClientTest, AClientWithoutAVersionIsTreatedAsOneThatKeepsItsDevice) {
  Start();
  EXPECT_TRUE(m_client.WaitForLog("5 JabberAddIn v.4.2.0.7: change trillo active device by force returns '-1'", 0));
  EXPECT_FALSE(m_client.WaitForLog("Jabber version", 0));
  const std::string path = "\\\\?\\hid#vid_1f4b&pid_a101#8&1f00a2b&0&0000";
  m_server.ActiveDevice(path);
  EXPECT_EQ(Settle(path), std::vector<std::string>{});
}

}  // namespace
}  // namespace JabberAddinTesting
