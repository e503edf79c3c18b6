// CitrixBridge in the built trillohost with the ICA client's double in a process of its own, on the
// test's private session bus: the plug-in follows the receiver's processes, binds the client object
// over the COM layer's bus transport, has it monitor a session and tells the runtime the session's
// user (VDI information), on the host's clock, which the tests hold and move.
#include <fstream>
#include <sstream>
#include <string>

#include "DoubleProcess.h"
#include "HostHarness.h"
#include "PluginLibrary.h"
#include "framework/RecordText.h"

namespace {

using HostTesting::PluginHostTest;

const std::string kVdi = "vdi-info Citrix ada EXAMPLE";

class CitrixEndToEndTest : public PluginHostTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside the test's private bus";
    ASSERT_TRUE(m_client.Ready());
    ASSERT_TRUE(m_host.Start());
    m_ctl.Ok({"pref", "logLevel", "medium"});
    m_ctl.Ok({"clock", "hold"});
  }
  std::string StartReceiver() {
    ForgetJournal();
    return m_ctl.Ok({"process", "start", "Receiver"});
  }
  // The client does something; the runtime hears `line` of it.
  void ClientDoes(const std::string& command, const std::string& line) {
    ForgetJournal();
    ASSERT_EQ(m_client.Send(command), "OK");
    ASSERT_TRUE(m_ctl.WaitJournal(line)) << command << "\n" << m_ctl.Ok({"journal"});
  }
  void Advance(int ms) { m_ctl.Ok({"clock", "advance", std::to_string(ms)}); }
  std::string Calls() {
    const std::string calls = m_client.Send("calls");
    m_client.Send("forget");
    return calls;
  }

  HostTesting::DoubleProcess m_client{VLM_ICA_DOUBLE};
};

TEST_F(CitrixEndToEndTest, TheMonitoredSessionsUserReachesTheRuntimeAndFollowsTheClientsEvents) {
  ASSERT_EQ(m_client.Send("session S0 refuse"), "OK");
  ASSERT_EQ(m_client.Send("session S1"), "OK");
  StartReceiver();
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4000 1"));
  ASSERT_TRUE(m_ctl.WaitJournal("session-registered Citrix Receiver (VDI) 4000"));
  ASSERT_TRUE(m_ctl.WaitJournal(kVdi)) << m_ctl.Ok({"journal"});
  EXPECT_EQ(m_client.Send("monitored"), "OK S1");
  EXPECT_EQ(m_client.Send("sinks"), "OK 1");
  EXPECT_EQ(Calls(), "OK enum start:S0 start:S1") << "the first session the client accepts";

  // The session detaches and attaches again; a window created asks again too.
  ClientDoes("detach", "vdi-info none");
  EXPECT_EQ(Calls(), "OK stop:S1 close");
  ClientDoes("attach", kVdi);
  ClientDoes("windowdestroyed", "vdi-info none");
  ClientDoes("windowcreated", kVdi);
  ASSERT_EQ(m_client.Send("logon"), "OK");
  ASSERT_TRUE(HostTesting::WaitUntil(
      [&] { return m_scratch.Log().find("Received OnLogOn from CitrixReceiver.") != std::string::npos; }));

  // A disconnect empties the record and looks again 60000 ms later, each time.
  for (int round = 0; round < 2; ++round) {
    ClientDoes("disconnect", "vdi-info none");
    ForgetJournal();
    Advance(59000);
    m_ctl.Wait();
    EXPECT_EQ(m_ctl.Ok({"journal"}).find("vdi-info"), std::string::npos) << round;
    Advance(1000);
    ASSERT_TRUE(m_ctl.WaitJournal(kVdi)) << round;
  }
  // A client that answers not connected hands nothing over.
  ASSERT_EQ(m_client.Send("connected off"), "OK");
  ClientDoes("detach", "vdi-info none");
  ForgetJournal();
  ASSERT_EQ(m_client.Send("attach"), "OK");
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return m_scratch.Log().find("ICAClient not connected") != std::string::npos; }));
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("vdi-info Citrix"), std::string::npos);
  EXPECT_EQ(m_host.Stop(), 0);

  // Live monitoring is switched on for the client by the administrator (its input simulation is
  // left alone); anyone else writes nothing and says why. (The switch itself, with the answer of the
  // administrator check chosen, is CitrixPluginTest's.)
  std::ifstream store(m_scratch.root + "/registry/HKLM.json");
  std::ostringstream text;
  text << store.rdbuf();
  if (::geteuid() == 0) {
    EXPECT_NE(text.str().find("AllowLiveMonitoring"), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find("AllowSimulationAPI"), std::string::npos) << text.str();
  } else {
    EXPECT_NE(m_scratch.Log().find("Unable to write Citrix Registry keys..Not running as administrator"), std::string::npos);
    EXPECT_EQ(text.str().find("CCM"), std::string::npos) << text.str();
  }
}

TEST_F(CitrixEndToEndTest, ReceiverInstancesAttachOnceAndTheLastOneDetaches) {
  ASSERT_EQ(m_client.Send("session S1"), "OK");
  const std::string first = StartReceiver();
  ASSERT_TRUE(m_ctl.WaitJournal(kVdi));
  const std::string second = StartReceiver();
  ASSERT_TRUE(HostTesting::WaitUntil([&] {
    return m_scratch.Log().find("Detected additional Receiver instance started, do not re-attach.") != std::string::npos;
  }));
  ForgetJournal();
  m_ctl.Ok({"process", "stop", "pid=" + first});
  ASSERT_TRUE(m_ctl.WaitJournal("vdi-info none"));
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("plugin-status 4000 5"), std::string::npos);
  m_ctl.Ok({"process", "stop", "pid=" + second});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 4000 5"));
  ASSERT_TRUE(m_client.WaitFor("sinks", "OK 0"));
  EXPECT_EQ(m_client.Send("monitored"), "OK");

  // The receiver starts again: a new client object, monitored and reported.
  StartReceiver();
  ASSERT_TRUE(m_ctl.WaitJournal(kVdi));
  EXPECT_EQ(m_client.Send("sinks"), "OK 1");
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(CitrixEndToEndTest, WithoutASessionTheClientIsAskedOnceMoreAMinuteLater) {
  StartReceiver();
  ASSERT_TRUE(m_client.WaitFor("calls", "OK enum"));
  m_client.Send("forget");
  // A minute later it looks again. The minute counts from when the plug-in armed its timer, just
  // after the look the client saw: the clock moves on a second at a time until the look comes.
  Advance(59000);
  ASSERT_TRUE(HostTesting::WaitUntil([&] {
    if (m_client.Send("calls") == "OK enum") return true;
    Advance(1000);
    return false;
  }));
  m_client.Send("forget");
  // No second look by itself; a client event finds the session that has come meanwhile.
  ASSERT_EQ(m_client.Send("session S1"), "OK");
  Advance(120000);
  m_ctl.Wait();
  EXPECT_EQ(m_client.Send("calls"), "OK");
  ClientDoes("windowcreated", kVdi);
  EXPECT_EQ(m_host.Stop(), 0);
}

// A client that counts far more names than it has: the plug-in reads the first 1024, closes the
// enumeration and goes on taking the client's events.
TEST_F(CitrixEndToEndTest, AnEnumerationCountOfBillionsIsReadOnlyAsFarAsTheFirstNames) {
  ASSERT_EQ(m_client.Send("session S0 refuse"), "OK");
  ASSERT_EQ(m_client.Send("namecount 2147483647"), "OK");
  StartReceiver();
  ASSERT_TRUE(m_client.WaitFor("calls", "OK enum start:S0 close"));
  ASSERT_TRUE(HostTesting::WaitUntil([&] {
    return m_scratch.Log().find("The client counts 2147483647 Citrix Sessions: only the first 1024 are read") != std::string::npos;
  }));
  m_client.Send("forget");
  ASSERT_EQ(m_client.Send("session S1"), "OK");
  ClientDoes("attach", kVdi);
  EXPECT_EQ(Calls(), "OK enum start:S0 start:S1");
  EXPECT_EQ(m_host.Stop(), 0);
}

// The library's record, and its plug-in's name refused to a buffer one unit too short.
TEST(CitrixExportsTest, TheRecordAndThePluginsName) {
  HostTesting::PluginLibrary library(VLM_PLUGIN_LIBRARY);
  ASSERT_TRUE(library.Loaded()) << dlerror();
  EXPECT_EQ(library.count(), 1);
  PluginProperties record;
  ASSERT_EQ(library.properties(&record, 0), &record);
  EXPECT_EQ(record.pluginId, 4000);
  EXPECT_EQ(Velmora::FieldText(record.displayName), u"Citrix Receiver (VDI)");
  EXPECT_EQ(Velmora::FieldText(record.key), u"");
  EXPECT_EQ(Velmora::FieldText(record.category), u"Service");
  EXPECT_EQ(Velmora::FieldText(record.versionDigit), u"2");
  EXPECT_EQ(Velmora::FieldText(record.processName), u"Receiver");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(record.flags), 4), std::string("\x01\0\0\0", 4));
  IPlugin* plugin = nullptr;
  ASSERT_EQ(library.plugin(u"any", &plugin), 0);
  ASSERT_NE(plugin, nullptr);
  char16_t name[22];
  EXPECT_EQ(plugin->getPluginName(name, 21), 1);
  EXPECT_EQ(plugin->getPluginName(name, 22), 0);
  EXPECT_EQ(std::u16string(name), u"Citrix Receiver (VDI)");
  EXPECT_EQ(library.release(), 0);
}

}  // namespace
