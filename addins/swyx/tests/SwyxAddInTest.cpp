// SwyxAddIn as the Swyx client loads it (the built library, through its registration, in the
// client's double), with a stand-in of the Swyx plug-in's end of the pipe: the client's lines and
// microphone become records, and the plug-in's commands become calls on the client's lines.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "pipe_addin/AddinRecords.h"
#include "platform/Clock.h"
#include "platform/Pipe.h"
#include "swyx/SwyxPipeRecord.h"
#include "swyx_client/SwyxClientDouble.h"
#include "swyxaddin/SwyxAddInIds.h"

namespace {

using Swyx::Double::SwyxClient;
using Velmora::Platform::PipeMode;
using Velmora::Platform::PipeResult;
using Velmora::Platform::PipeServer;
using Velmora::Platform::PipeWait;

constexpr int kGuardMs = 10000;
// Long enough for a record the add-in would send to have arrived.
constexpr int kQuietMs = 300;

std::string Record(int command, int callId, const std::string& name = "", const std::string& number = "") {
  return Velmora::Sdk::Describe(Velmora::Sdk::SwyxAddinEvent(command, callId, name, number));
}

class SwyxAddInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SwyxClient::RegisterAddInClasses(
        VLM_SWYX_ADDIN_LIBRARY, {SwyxAddIn::CLSID_ClientLineMgrEventsImpl, SwyxAddIn::CLSID_VlmAudioDeviceCollection,
                                 SwyxAddIn::CLSID_VlmAudioDevice}));
    ASSERT_EQ(m_server.Create(kSwyxPipeName), 0);
  }
  void TearDown() override {
    m_client.UnloadAddIn();
    m_client.Stop();
  }

  // The client starts and loads the add-in, which reaches the pipe.
  void StartClient(bool withLineManager = true) {
    ASSERT_TRUE(m_client.Start(withLineManager));
    ASSERT_EQ(m_client.LoadAddIn(SwyxAddIn::CLSID_ClientLineMgrEventsImpl), Velmora::Com::S_OK);
    ASSERT_EQ(m_server.WaitForClient(kGuardMs).wait, PipeWait::Done);
    if (withLineManager) AddInListens();
  }
  // The pipe's server has taken the add-in's connection, which the add-in may not have marked
  // yet (until it does, it drops what it would send): a command it carries out shows it has.
  void AddInListens() {
    Command(0, 12, 63);
    ASSERT_TRUE(m_client.WaitFor("select 63"));
  }

  // The next record from the add-in, described; "nothing" when none came.
  std::string NextRecord(int timeoutMs = kGuardMs) {
    std::vector<std::uint8_t> buffer(4096);
    const PipeResult read = m_server.Read(buffer.data(), buffer.size(), timeoutMs);
    if (read.wait != PipeWait::Done) return "nothing";
    if (read.bytes != sizeof(SwyxPipeRecord)) return "a message of " + std::to_string(read.bytes) + " bytes";
    SwyxPipeRecord record{};
    std::memcpy(&record, buffer.data(), sizeof record);
    return Velmora::Sdk::Describe(record);
  }
  std::vector<std::string> Records(std::size_t count) {
    std::vector<std::string> records;
    for (std::size_t i = 0; i < count; ++i) records.push_back(NextRecord());
    return records;
  }

  // A record from the plug-in, of `size` bytes.
  void Command(int kind, int command, int callId, const std::string& number = "",
               std::size_t size = sizeof(SwyxPipeRecord)) {
    SwyxPipeRecord record = Velmora::Sdk::SwyxAddinEvent(command, callId, "", number);
    record.kind = kind;
    std::vector<std::uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), &record, std::min(size, sizeof record));
    ASSERT_EQ(m_server.Write(bytes.data(), bytes.size(), kGuardMs).wait, PipeWait::Done);
  }

  HostTesting::ScratchFolders m_scratch;
  PipeServer m_server{PipeMode::Message};
  SwyxClient m_client;
};

TEST_F(SwyxAddInTest, TheClientLoadsTheAddInWhichReachesThePlugin) {
  StartClient();
  EXPECT_EQ(m_client.AddInName(), "Velmora Plugin");
  EXPECT_EQ(m_client.AddInVersion(), "1.0");
}

// A call rings on a line, is answered and ended in the client: ringing, then the announcement and
// active (the announcement only once per call), then ended. Answer commands for an announced call
// do nothing.
TEST_F(SwyxAddInTest, ACallThatRingsIsAnsweredAndEndedReachesThePluginInOrder) {
  StartClient();
  m_client.SetLine(3, Swyx::LineState_Ringing, "+49 30 1234", "Zo\xC3\xAB Ng");
  EXPECT_EQ(NextRecord(), Record(0, 3, "Zo\xC3\xAB Ng", "+49 30 1234"));
  m_client.SetLine(3, Swyx::LineState_Active, "+49 30 1234", "Zo\xC3\xAB Ng");
  EXPECT_EQ(Records(2), (std::vector<std::string>{Record(5, 3, "Zo\xC3\xAB Ng", "+49 30 1234"),
                                                  Record(3, 3, "Zo\xC3\xAB Ng", "+49 30 1234")}));
  m_client.SetLine(3, Swyx::LineState_Active, "+49 30 1234", "Zo\xC3\xAB Ng");
  EXPECT_EQ(NextRecord(), Record(3, 3, "Zo\xC3\xAB Ng", "+49 30 1234")) << "announced once";

  m_client.Take();
  Command(SwyxKind_CallCommand, SwyxCommand_CallInProgress, 3);
  Command(SwyxKind_CallCommand, SwyxCommand_AnswerOrResume, 3);
  Command(SwyxKind_CallCommand, SwyxCommand_Terminate, 3);
  ASSERT_TRUE(m_client.WaitFor("hookon 3"));
  EXPECT_EQ(m_client.Take(), std::vector<std::string>{}) << "nothing else after the hang-up";
  // The client ends the line after the hang-up.
  EXPECT_EQ(NextRecord(), Record(1, 3, "Zo\xC3\xAB Ng", "+49 30 1234"));
  EXPECT_EQ(m_client.Line(3).state, Swyx::LineState_Terminated);
}

// Each line state of the client and what the plug-in hears, on a line not announced before.
TEST_F(SwyxAddInTest, EveryLineStateSendsWhatItMeans) {
  StartClient();
  struct Case {
    int state;
    std::vector<int> commands;
  };
  const Case cases[] = {
      {Swyx::LineState_Inactive, {4}},  {Swyx::LineState_HookOffInternal, {5}}, {Swyx::LineState_HookOffExternal, {5}},
      {Swyx::LineState_Ringing, {0}},   {Swyx::LineState_Dialing, {5}},         {Swyx::LineState_Alerting, {5}},
      {Swyx::LineState_Knocking, {5}},  {Swyx::LineState_Busy, {5}},            {Swyx::LineState_Active, {5, 3}},
      {Swyx::LineState_OnHold, {2}},    {Swyx::LineState_ConferenceOnHold, {2}}, {Swyx::LineState_Terminated, {1}},
      {13, {}},                         {-7, {}},
  };
  int line = 20;
  for (const Case& test : cases) {
    m_client.SetLine(line, test.state, "7", "Seven");
    std::vector<std::string> expected;
    for (int command : test.commands) expected.push_back(Record(command, line, "Seven", "7"));
    EXPECT_EQ(Records(test.commands.size()), expected) << "state " << test.state;
    EXPECT_EQ(NextRecord(kQuietMs), "nothing") << "state " << test.state;
    ++line;
  }
  // An alerting line is announced: going active sends no second announcement; a hold clears it.
  m_client.SetLine(40, Swyx::LineState_Alerting, "8");
  m_client.SetLine(40, Swyx::LineState_Active, "8");
  m_client.SetLine(40, Swyx::LineState_OnHold, "8");
  m_client.SetLine(40, Swyx::LineState_Active, "8");
  EXPECT_EQ(Records(5), (std::vector<std::string>{Record(5, 40, "", "8"), Record(3, 40, "", "8"), Record(2, 40, "", "8"),
                                                  Record(5, 40, "", "8"), Record(3, 40, "", "8")}));
  // A line outside 0 to 49 keeps no mark: every activation announces it.
  m_client.SetLine(55, Swyx::LineState_Active, "9");
  m_client.SetLine(55, Swyx::LineState_Active, "9");
  EXPECT_EQ(Records(4), (std::vector<std::string>{Record(5, 55, "", "9"), Record(3, 55, "", "9"),
                                                  Record(5, 55, "", "9"), Record(3, 55, "", "9")}));
  m_client.SetLine(40, Swyx::LineState_Terminated);
  EXPECT_EQ(NextRecord(), Record(1, 40));
}

TEST_F(SwyxAddInTest, AConferenceIsAnnouncedAsConferenceWithoutNumber) {
  StartClient();
  m_client.SetLine(4, Swyx::LineState_ConferenceActive, "123", "Someone");
  EXPECT_EQ(Records(2), (std::vector<std::string>{Record(5, 4, "Conference"), Record(3, 4, "Conference")}));
  m_client.SetLine(4, Swyx::LineState_Terminated);
  EXPECT_EQ(NextRecord(), Record(1, 4));
}

TEST_F(SwyxAddInTest, TheMicrophoneOfTheClientIsReportedAsMute) {
  StartClient();
  m_client.SetMicrophoneByUser(false);
  EXPECT_EQ(NextRecord(), Record(7, 0));
  m_client.SetMicrophoneByUser(true);
  EXPECT_EQ(NextRecord(), Record(8, 0));
}

// Each command of the plug-in and what the add-in does to the client's lines (lines not announced).
TEST_F(SwyxAddInTest, ThePluginsCommandsActOnTheSelectedLine) {
  StartClient();
  struct Case {
    int kind;
    int command;
    int callId;
    std::string number;
    std::vector<std::string> journal;
  };
  const Case cases[] = {
      {0, SwyxCommand_Terminate, 2, "", {"select 2", "hookon 2"}},
      {0, SwyxCommand_Hold, 2, "", {"select 2", "hold 2"}},
      {0, SwyxCommand_MuteOn, 2, "", {"microphone 0"}},
      {0, SwyxCommand_MuteOff, 9, "", {"microphone 1"}},
      {0, SwyxCommand_Reject, 6, "", {"select 6", "hookon 6"}},
      {0, SwyxCommand_AnswerOrResume, 7, "", {"select 7", "hookoff 7"}},
      {0, SwyxCommand_CallInProgress, 8, "", {"select 8", "hookoff 8"}},
      // Above 50: the dial tone on the selected line; 50 itself is a line without a mark.
      {0, SwyxCommand_CallInProgress, 51, "", {"select 51", "hookoff 51"}},
      {0, SwyxCommand_CallInProgress, 50, "", {"select 50", "hookoff 50"}},
      {0, 12, 5, "", {"select 5"}},
      {1, SwyxCommand_DialOut, 17, "0049 30 5550", {"dial 17 0049 30 5550 1 \"\""}},
  };
  for (const Case& test : cases) {
    m_client.Take();
    Command(test.kind, test.command, test.callId, test.number);
    // A command of no meaning on line 63 marks the end: what came before it is the case's doing.
    Command(0, 12, 63);
    std::vector<std::string> journal;
    ASSERT_TRUE(m_client.WaitFor("select 63", kGuardMs, &journal)) << test.journal.back();
    journal.pop_back();
    EXPECT_EQ(journal, test.journal);
  }
}

TEST_F(SwyxAddInTest, AHoldSettlesBeforeTheNextCommandRuns) {
  StartClient();
  m_client.SetLine(1, Swyx::LineState_Active, "5");
  Records(2);
  const auto start = Velmora::Platform::Clock::now();
  Command(0, SwyxCommand_Hold, 1);
  Command(0, SwyxCommand_Terminate, 1);
  ASSERT_TRUE(m_client.WaitFor("hookon 1"));
  EXPECT_GE(Velmora::Platform::Clock::now() - start, std::chrono::milliseconds(700));
  EXPECT_EQ(Records(2), (std::vector<std::string>{Record(2, 1, "", "5"), Record(1, 1, "", "5")}));
}

// What does not fit the record is dropped, and the next record is still carried out.
TEST_F(SwyxAddInTest, RecordsOfAnotherKindOrSizeChangeNothing) {
  StartClient();
  Command(2, SwyxCommand_Terminate, 3);
  Command(0, SwyxCommand_Terminate, 3, "", sizeof(SwyxPipeRecord) - 1);
  Command(0, SwyxCommand_Terminate, 3, "", sizeof(SwyxPipeRecord) + 1);
  Command(0, SwyxCommand_Terminate, 3, "", 2 * sizeof(SwyxPipeRecord));
  Command(0, SwyxCommand_Reject, 4);
  ASSERT_TRUE(m_client.WaitFor("hookon 4"));
  EXPECT_EQ(m_client.Take(), std::vector<std::string>{});
  EXPECT_FALSE(m_client.WaitFor("hookon 3", kQuietMs));
}

// Without Initialize (or after UnInitialize) the add-in leaves the client alone: commands are
// dropped and the client's events no longer reach it; the pipe runs on.
TEST_F(SwyxAddInTest, WithoutInitializeCommandsAreDropped) {
  StartClient();
  ASSERT_EQ(m_client.UnInitializeAddIn(), Velmora::Com::S_OK);
  Command(0, SwyxCommand_Terminate, 2);
  Command(1, SwyxCommand_DialOut, 2, "110");
  m_client.SetLine(2, Swyx::LineState_Ringing, "1");
  EXPECT_EQ(NextRecord(kQuietMs), "nothing");
  EXPECT_EQ(m_client.Take(), std::vector<std::string>{});
  EXPECT_EQ(m_client.UnInitializeAddIn(), Velmora::Com::S_OK) << "again: nothing to undo";
}

TEST_F(SwyxAddInTest, AClientWithoutLineManagerStillLoadsTheAddIn) {
  StartClient(false);
  Command(0, SwyxCommand_Terminate, 2);
  Command(0, SwyxCommand_MuteOn, 0);
  EXPECT_FALSE(m_client.WaitFor("microphone 0", kQuietMs));
  EXPECT_EQ(m_client.Take(), std::vector<std::string>{});
}

// A line the client cannot give: the event and the command are dropped, nothing breaks.
TEST_F(SwyxAddInTest, ALineTheClientCannotGiveDropsTheEventAndTheCommand) {
  StartClient();
  m_client.FailLineLookups(true);
  m_client.SetLine(6, Swyx::LineState_Ringing, "6");
  Command(0, SwyxCommand_Terminate, 6);
  ASSERT_TRUE(m_client.WaitFor("select 6"));
  EXPECT_EQ(NextRecord(kQuietMs), "nothing");
  EXPECT_EQ(m_client.Take(), std::vector<std::string>{});
  m_client.FailLineLookups(false);
  m_client.SetLine(6, Swyx::LineState_Terminated, "6");
  EXPECT_EQ(NextRecord(), Record(1, 6, "", "6"));
}

// Texts longer than the record's fields are cut to fit with their terminator.
TEST_F(SwyxAddInTest, LongTextsAreCutToTheirFields) {
  StartClient();
  const std::string name(300, 'n');
  const std::string number(200, '5');
  m_client.SetLine(7, Swyx::LineState_Ringing, number, name);
  EXPECT_EQ(NextRecord(), Record(0, 7, name.substr(0, 255), number.substr(0, 127)));
  m_client.SetLine(7, Swyx::LineState_Inactive);
  EXPECT_EQ(NextRecord(), Record(4, 7));
}

// The plug-in's pipe goes and comes back: the add-in opens it again and carries on.
TEST_F(SwyxAddInTest, TheAddInReconnectsWhenThePluginComesBack) {
  StartClient();
  m_server.Close();
  ASSERT_EQ(m_server.Create(kSwyxPipeName), 0);
  ASSERT_EQ(m_server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  AddInListens();
  m_client.SetLine(8, Swyx::LineState_Ringing, "8");
  EXPECT_EQ(NextRecord(), Record(0, 8, "", "8"));
  Command(0, SwyxCommand_Reject, 8);
  EXPECT_TRUE(m_client.WaitFor("hookon 8"));
  EXPECT_EQ(NextRecord(), Record(1, 8, "", "8"));
}

// Run as root only: a process of another user that holds the pipe's name is never taken for the
// plug-in: the add-in hangs up on it at once, every time it tries.
TEST_F(SwyxAddInTest, APipeServerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  m_server.Close();
  const std::string path = Velmora::Platform::PipePath(kSwyxPipeName);
  ASSERT_FALSE(path.empty());
  const std::string folder = path.substr(0, path.rfind('/'));
  ASSERT_EQ(::chmod(m_scratch.root.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
      ::_exit(11);
    }
    (void)!::write(ready[1], "r", 1);
    // Two attempts of the add-in, each dropped at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
      pollfd waiting{listener, POLLIN, 0};
      if (::poll(&waiting, 1, 8000) != 1) ::_exit(12);
      const int connection = ::accept(listener, nullptr, nullptr);
      pollfd reading{connection, POLLIN, 0};
      char byte = 0;
      if (::poll(&reading, 1, 1000) != 1 || ::recv(connection, &byte, 1, 0) != 0) ::_exit(13);
      ::close(connection);
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  ASSERT_TRUE(m_client.Start());
  ASSERT_EQ(m_client.LoadAddIn(SwyxAddIn::CLSID_ClientLineMgrEventsImpl), Velmora::Com::S_OK);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the add-in kept a peer of another user: " << status;
}

}  // namespace
