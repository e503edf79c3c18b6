// SwyxBridge in the built trillohost, driven by trilloctl, with the add-in double on its pipe.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "HostHarness.h"
#include "pipe_addin/AddinRecords.h"

namespace {

using HostTesting::kGuardMs;
using Velmora::Sdk::PipeAddin;
using Velmora::Sdk::SwyxAddinEvent;

const std::string kSession = "Swyx plugin";

class SwyxEndToEndTest : public HostTesting::PluginHostTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_host.Start());
    m_device = m_ctl.Ok({"attach", "usb"});
    m_ctl.Ok({"process", "start", "SwyxIt!"});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2900 2"));
    ASSERT_TRUE(m_addin.Connect(kGuardMs));
  }

  std::string NextRecord() { return Velmora::Sdk::NextSwyxRecord(m_addin, kGuardMs); }
  // The softphone reports through the add-in; the runtime has handled it once the journal says so.
  void AddinReports(int event, int callId, const std::string& operation, const std::string& name = "",
                    const std::string& number = "") {
    ForgetJournal();
    ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(event, callId, name, number)));
    WaitCallCommand(kSession, operation + " call=" + std::to_string(callId));
  }

  PipeAddin m_addin{kSwyxPipeName};
  std::string m_device;
};

TEST_F(SwyxEndToEndTest, CallControlRunsBothWaysAndSurvivesARestartOfTheSoftphone) {
  // A call rung in the softphone reaches the runtime as an incoming call, caller and all.
  AddinReports(SwyxEvent_Ringing, 5, "IncomingCall", "Zo\xC3\xAB Ng", "+49 30 1234");
  std::string calls = Calls();
  EXPECT_NE(calls.find(R"("callId":5)"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("state":"ringing")"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("contactNumber":"+49 30 1234")"), std::string::npos) << calls;
  EXPECT_NE(calls.find("\"contactName\":\"Zo\xC3\xAB Ng\""), std::string::npos) << "the name arrives whole: " << calls;

  // The talk button answers the call in the softphone, which announces it and reports it active.
  Press("talk");
  EXPECT_EQ(NextRecord(), "kind=0 command=10 call=5 name=\"\" number=\"\"");
  ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(SwyxEvent_Alerting, 5)));
  AddinReports(SwyxEvent_Active, 5, "AnsweredCall");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);
  // Held in the softphone; the flash button takes it back.
  AddinReports(SwyxEvent_Held, 5, "HoldCall");
  Press("flash");
  EXPECT_EQ(NextRecord(), "kind=0 command=10 call=5 name=\"\" number=\"\"");
  AddinReports(SwyxEvent_Active, 5, "ResumeCall");
  EXPECT_NE(Calls().find(R"("state":"active")"), std::string::npos);

  // Mute, unmute and hold from the headset arrive as the Swyx commands, and nothing before them.
  Press("mute");
  EXPECT_EQ(NextRecord(), "kind=0 command=7 call=5 name=\"\" number=\"\"");
  Press("mute");
  EXPECT_EQ(NextRecord(), "kind=0 command=8 call=5 name=\"\" number=\"\"");
  Press("flash");
  EXPECT_EQ(NextRecord(), "kind=0 command=2 call=5 name=\"\" number=\"\"");
  AddinReports(SwyxEvent_Held, 5, "HoldCall");
  AddinReports(SwyxEvent_Active, 5, "ResumeCall");
  // Hang-up.
  Press("talk");
  EXPECT_EQ(NextRecord(), "kind=0 command=1 call=5 name=\"\" number=\"\"");
  AddinReports(SwyxEvent_Terminated, 5, "TerminateCall");
  EXPECT_EQ(Calls(), "[]");

  // A record of the wrong size and an unknown event are dropped; the next good one is handled.
  const SwyxPipeRecord ringing = SwyxAddinEvent(SwyxEvent_Ringing, 6, "Bad", "1");
  ASSERT_TRUE(m_addin.Send(ringing, 779));
  ASSERT_TRUE(m_addin.Send(SwyxAddinEvent(6, 6)));
  AddinReports(SwyxEvent_Ringing, 7, "IncomingCall", "Good", "2");
  EXPECT_EQ(Calls().find(R"("callId":6)"), std::string::npos);

  // The softphone ends: the pipe closes. It starts again: the pipe reopens and call control resumes.
  m_ctl.Ok({"process", "stop", "SwyxIt!"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2900 5"));
  EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
  m_ctl.Ok({"clearjournal"});
  m_ctl.Ok({"process", "start", "SwyxIt!"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2900 2"));
  ASSERT_TRUE(m_addin.Connect(kGuardMs));
  AddinReports(SwyxEvent_Ringing, 8, "IncomingCall", "Again", "3");
  Press("reject");
  EXPECT_EQ(NextRecord(), "kind=0 command=11 call=8 name=\"\" number=\"\"");
  EXPECT_EQ(m_addin.Pending(), 0u);

  EXPECT_EQ(m_host.Stop(), 0);
  EXPECT_TRUE(m_addin.WaitForDisconnect(kGuardMs));
}

// The whole loop from the headset's buttons, with an add-in whose softphone carries out the
// commands and reports them by itself: the talk button answers, the flash button holds and resumes,
// the talk button ends; the runtime follows each step.
TEST_F(SwyxEndToEndTest, TheHeadsetsButtonsAnswerHoldAndEndACallTheSoftphoneConfirmsByItself) {
  m_addin.Respond(Velmora::Sdk::SwyxCallFollower());
  AddinReports(SwyxEvent_Ringing, 5, "IncomingCall", "Ida Moss", "+49 30 555");
  const Velmora::Sdk::ButtonHost host{[&](const std::string& button) { ForgetJournal(), Press(button); },
                                      [&](const std::string& command) { return m_ctl.WaitJournal("call-command " + kSession + " " + command); },
                                      [&] { return Calls(); }};
  EXPECT_EQ(Velmora::Sdk::RunAnswerHoldResumeEnd(host, "5"), "");
  // What the softphone was asked: answer, hold, resume (the same command as the answer), end.
  for (const int command : {10, 2, 10, 1}) {
    EXPECT_EQ(NextRecord(), "kind=0 command=" + std::to_string(command) + " call=5 name=\"\" number=\"\"");
  }
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(SwyxEndToEndTest, ADialRequestAndTheDialToneReachTheAddin) {
  m_ctl.Ok({"dial", kSession, "0049 30 5550"});
  EXPECT_EQ(NextRecord(), "kind=1 command=13 call=0 name=\"\" number=\"0049 30 5550\"");
  m_ctl.Ok({"pref", "defaultSoftphone", "2900"});
  Press("talk");  // no call: the hook goes idle
  EXPECT_EQ(NextRecord(), "kind=0 command=9 call=-1 name=\"\" number=\"\"");
  EXPECT_EQ(m_host.Stop(), 0);
}

// Run as root only: a process of another user that reaches the pipe is dropped and logged, and
// its record never reaches the runtime.
TEST_F(SwyxEndToEndTest, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  m_addin.Disconnect();
  m_ctl.Ok({"process", "stop", "SwyxIt!"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 2900 5"));
  // The socket to open to others is the listener of the softphone's next start: the one the
  // add-in's leaving started may still be on its way out.
  const auto listeners = [&] { return HostTesting::Occurrences(m_scratch.Log(), "Server pipe created"); };
  const int before = listeners();
  m_ctl.Ok({"process", "start", "SwyxIt!"});
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return listeners() > before; }));
  const std::string socket = m_scratch.RunFolder() + "/vlm_swyx_pipe";
  struct stat info {};
  for (int i = 0; i < kGuardMs && ::stat(socket.c_str(), &info) != 0; ++i) ::usleep(1000);
  // Only the peer check stands in the way: the folders and the socket are opened to others.
  ASSERT_EQ(::chmod(m_scratch.root.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(m_scratch.RunFolder().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    const SwyxPipeRecord ringing = SwyxAddinEvent(SwyxEvent_Ringing, 66, "Intruder", "666");
    (void)!::send(fd, &ringing, sizeof ringing, MSG_NOSIGNAL);
    char byte = 0;
    // The server hangs up without a word (a reset when it left the record unread).
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 12);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(::chmod(m_scratch.RunFolder().c_str(), 0700), 0);

  // The instance still waits for the add-in of the right user.
  ASSERT_TRUE(m_addin.Connect(kGuardMs));
  AddinReports(SwyxEvent_Ringing, 9, "IncomingCall", "Friend", "9");
  EXPECT_EQ(Calls().find(R"("callId":66)"), std::string::npos);
  EXPECT_EQ(m_host.Stop(), 0);
  EXPECT_NE(m_scratch.Log().find("Server Pipe refused a client of another user, uid 65534"), std::string::npos)
      << m_scratch.Log();
}

}  // namespace
