// LyncBridge in the built trillohost with the communicator double in a process of its own, on the
// test's private session bus: the plug-ins follow their softphones' processes, bind the Messenger
// object over the COM layer's bus transport, register their sessions, report their status, and
// show the user's presence on the headset; Teams gives the headset to Lync and takes it back.
#include <algorithm>

#include "HostHarness.h"
#include "MessengerProcess.h"

namespace {

using HostTesting::PluginHostTest;
using LyncTesting::MessengerDouble;

class LyncEndToEndTest : public PluginHostTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside the test's private bus";
    ASSERT_TRUE(m_messenger.Ready());
    ASSERT_TRUE(m_host.Start());
    m_path = m_ctl.Ok({"attach", "usb"});
    // The attach timer's 3000 ms pass in a few dozen milliseconds.
    m_ctl.Ok({"clock", "run", "50"});
  }

  MessengerDouble m_messenger;
  std::string m_path;
};

TEST_F(LyncEndToEndTest, TheCommunicatorBindsOverTheBusAndItsPresenceReachesTheHeadset) {
  m_ctl.Ok({"pref", "autoPresence", "true"});
  m_ctl.Ok({"pref", "defaultSoftphone", "2100"});
  m_ctl.Ok({"pref", "logLevel", "medium"});
  m_ctl.Ok({"process", "start", "communicator"});
  // Not signed in: the attach is tried again every 3000 ms, and nothing is registered.
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return m_scratch.Log().find("User not signed in, reconnecting") != std::string::npos; }))
      << m_scratch.Log();
  EXPECT_EQ(JournalCount("plugin-status 2100 2"), 0);

  ASSERT_EQ(m_messenger.Send("signin ada@example.org"), "OK");
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2100 2"));
  ASSERT_TRUE(m_ctl.WaitJournal("softphone-presence " + m_path + " 1 1"));  // online, shown at the attach
  ASSERT_TRUE(m_messenger.WaitFor("sinks", "OK 1"));

  for (const auto& [status, code] : std::vector<std::pair<int, int>>{{10, 3}, {114, 4}, {34, 2}}) {
    ASSERT_EQ(m_messenger.Send("status " + std::to_string(status)), "OK");
    ASSERT_TRUE(m_ctl.WaitJournal("softphone-presence " + m_path + " 1 " + std::to_string(code))) << status;
  }
  // A status without a presence code shows nothing.
  ASSERT_EQ(m_messenger.Send("status 77"), "OK");
  ASSERT_EQ(m_messenger.Send("imopen w1 bob@example.org"), "OK");
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return m_scratch.Log().find("IM window with bob@example.org") != std::string::npos; }));
  ASSERT_EQ(m_messenger.Send("imclose w1"), "OK");
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return m_scratch.Log().find("IM window with bob@example.org closed") != std::string::npos; }));

  ASSERT_EQ(m_messenger.Send("signout"), "OK");
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2100 4"));
  ASSERT_TRUE(m_ctl.WaitJournal("softphone-presence " + m_path + " 1 6"));
  ASSERT_EQ(m_messenger.Send("signin ada@example.org"), "OK");
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2100 3"));
  EXPECT_EQ(m_scratch.Log().find("QueryInterface(), hr"), std::string::npos);  // the user's contact face was found
  EXPECT_EQ(JournalCount("softphone-presence " + m_path + " 1 0"), 0);

  m_ctl.Ok({"process", "stop", "communicator"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2100 5"));
  // The plug-in let the Messenger object and its sink go.
  EXPECT_TRUE(m_messenger.WaitFor("sinks", "OK 0"));
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(LyncEndToEndTest, TeamsDetachesWhileLyncRunsAndAttachesAgainWhenItEnds) {
  m_ctl.Ok({"process", "start", "Teams"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4400 2"));
  m_ctl.Ok({"process", "start", "lync"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4400 5"));
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2100 2"));
  m_ctl.Ok({"process", "stop", "lync"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2100 5"));
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return JournalCount("plugin-status 4400 2") == 2; }));
  // Lync ran without the communicator: no Messenger object was made.
  EXPECT_EQ(m_messenger.Send("sinks"), "OK 0");
  // The VDI plug-in follows its media engine.
  m_ctl.Ok({"process", "start", "MediaEngineService"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3800 2"));
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
