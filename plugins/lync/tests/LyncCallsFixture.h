// The fixture of LyncBridge's call tests in the built trillohost with the simulated MOC headset.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "HostHarness.h"

namespace LyncTesting {

using HostTesting::PluginHostTest;

inline const std::string kSession = "Microsoft Lync & Skype for Business";

class LyncCallsTest : public PluginHostTest {
 protected:
  // trillohost with one headset (`attach` arguments after "attach") whose MOC properties are set,
  // and the Lync process running, its plug-in bound to the headset. The clock runs 50 times
  // faster, unless `hold`: then it stands still after the binding and tests move it.
  void Start(const std::vector<std::string>& attach, const std::vector<std::pair<std::string, std::string>>& properties,
             bool hold = false, const std::string& process = "lync") {
    ASSERT_TRUE(m_host.Start());
    std::vector<std::string> command{"attach"};
    command.insert(command.end(), attach.begin(), attach.end());
    m_path = m_ctl.Ok(command);
    for (const auto& [key, value] : properties) m_ctl.Ok({"property", m_path, key, value});
    m_ctl.Ok({"clock", "run", "50"});
    m_ctl.Ok({"process", "start", process});
    Bound();
    if (hold) m_ctl.Ok({"clock", "hold"});
  }
  // Waits until the plug-in has bound a headset (its MOC sinks are registered by then).
  void Bound() {
    ASSERT_TRUE(m_ctl.WaitJournal("client-state 1 0")) << m_ctl.Ok({"journal"});
    ForgetJournal();
  }

  void Moc(const std::string& event, bool on) { m_ctl.Ok({"moc", "-", event, on ? "on" : "off"}); }
  void Display(const std::string& kind, const std::vector<std::string>& records) {
    std::vector<std::string> command{"mocdisplay", "-", kind};
    command.insert(command.end(), records.begin(), records.end());
    m_ctl.Ok(command);
  }
  // A runtime call command to the plug-in's session.
  void Command(int state, int callId, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> command{"callstate", kSession, std::to_string(state), std::to_string(callId)};
    command.insert(command.end(), extra.begin(), extra.end());
    m_ctl.Ok(command);
  }
  // The runtime got the call command "<operation> call=<id>" from the plug-in (`times` of them).
  void ExpectCall(const std::string& operation, int times = 1) {
    const std::string text = "call-command " + kSession + " " + operation + " ";
    EXPECT_TRUE(HostTesting::WaitUntil([&] { return JournalCount(text) >= times; })) << text << "\n" << m_ctl.Ok({"journal"});
    EXPECT_EQ(JournalCount(text), times) << text;
  }
  // The headset got the MOC command "<operation>" (`times` of them).
  void ExpectMoc(const std::string& operation, int times = 1) {
    const std::string text = "moc-command " + m_path + " " + operation + "\"";
    EXPECT_TRUE(HostTesting::WaitUntil([&] { return JournalCount(text) >= times; })) << text << "\n" << m_ctl.Ok({"journal"});
    EXPECT_EQ(JournalCount(text), times) << text;
  }
  // Everything sent to the plug-in before has been handled: a MOC event that it answers, queued
  // behind them.
  void Settle() {
    m_flag16 = !m_flag16;
    Moc("flag16", m_flag16);
    ExpectMoc(std::string("setFlag16 ") + (m_flag16 ? "on" : "off"), ++m_settles[m_flag16]);
  }
  void Advance(int milliseconds) { m_ctl.Ok({"clock", "advance", std::to_string(milliseconds)}); }
  // Ends the host with the clock running (the plug-ins' exit waits on it).
  void Stop() {
    m_ctl.Ok({"clock", "run", "50"});
    EXPECT_EQ(m_host.Stop(), 0);
  }

  std::string m_path;
  bool m_flag16 = false;
  int m_settles[2] = {0, 0};
};

}  // namespace LyncTesting
