// The connector's code in this process, on the communicator's double, with a stand-in of the
// Broadsoft plug-in's end of the pipe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BroadsoftConnector.h"
#include "ConnectorLog.h"
#include "ConnectorLogFile.h"
#include "HostHarness.h"
#include "broadsoft_addin/BroadsoftAddin.h"
#include "communicator_api/CommunicatorDouble.h"
#include "foundation/Log.h"
#include "platform/Pipe.h"

namespace {

using Broadsoft::BroadsoftConnector;
using Broadsoft::ConnectorLog;
using CommunicatorApi::Double::Communicator;
using HostTesting::kGuardMs;
using Velmora::Platform::PipeMode;
using Velmora::Platform::PipeResult;
using Velmora::Platform::PipeServer;
using Velmora::Platform::PipeWait;
using Velmora::Sdk::BroadsoftAddinRecord;

// Goes through the same Describe as NextRecord, so an expected and a received record compare as
// plain strings.
std::string Record(int kind, int signal, int callId = 0, const std::string& text = "") {
  return Velmora::Sdk::Describe(BroadsoftAddinRecord(kind, signal, callId, text));
}

// Short pauses keep tests with repeated connection attempts quick. Fields not set here keep their
// defaults.
Broadsoft::ConnectorTimings FastTimings() {
  Broadsoft::ConnectorTimings timings;
  timings.loopPauseMs = 5;
  timings.connectPauseMs = 5;
  timings.sendPauseMs = 0;
  timings.pipeIntervalMs = 50;
  return timings;
}

// The communicator and the log are single objects for the whole process, so whatever a test
// changes in them would reach the next test unless it is put back.
class BroadsoftConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log does not create its folder, so it has to exist before the first line is written.
    std::filesystem::create_directories(LogFolder());
    // A log still initialized by an earlier test would answer Initialize with its warning about a
    // second attempt.
    ConnectorLog::Instance().Uninitialize();
    ConnectorLog::Instance().Initialize();
    Velmora::SetLogger(&ConnectorLog::Sink);  // the pipe client's lines
  }
  void TearDown() override {
    // The future is valid only if Run started the thread and the test has not taken the result
    // with get(). In that case the sign-out is what ends the thread.
    if (m_run.valid()) {
      m_communicator.SignOut();
      EXPECT_EQ(m_run.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
    }
    // Comes after the wait because the thread works on this object.
    m_connector.reset();
    m_communicator.UnloadConnector(kGuardMs);
  }

  std::string LogFolder() const { return ConnectorTesting::LogFolder(m_scratch); }
  std::string Log() const { return ConnectorTesting::LogText(m_scratch); }

  // connectorMain on a thread of its own, with the plug-in's pipe end waiting for it.
  void Run() {
    // The pipe is created before the connector starts, so the connector has something to connect
    // to.
    ASSERT_EQ(m_server.Create(kBroadsoftPipeName), 0);
    m_connector = std::make_unique<BroadsoftConnector>(FastTimings());
    // The thread reaches the connector through this fixture, so m_connector must not be reset or
    // replaced before m_run is ready.
    m_run = std::async(std::launch::async, [this] { return m_connector->Run(); });
    ASSERT_EQ(m_server.WaitForClient(kGuardMs).wait, PipeWait::Done);
    // This is the last of the three start-up calls, so once it has been seen m_firstCalls will
    // hold all of them.
    ASSERT_TRUE(m_communicator.WaitCall("requestContactProperties 0", kGuardMs));
    ASSERT_TRUE(m_communicator.WaitDelivered(kGuardMs));
    // The client may not have marked its connection yet: what the connector writes until then is
    // dropped. A presence report that arrives shows it has.
    bool reached = false;
    // Contact 0 in state 1 arrives as kind 1, signal 0. Each try waits up to 50 ms for it, so 100
    // tries give up after about five seconds.
    for (int attempt = 0; attempt < 100 && !reached; ++attempt) {
      m_communicator.ContactPresence(0, 1);
      reached = NextRecord(50) == Record(1, 0);
    }
    ASSERT_TRUE(reached);
    // The start-up calls are kept aside for the registration test and then forgotten, so that
    // later checks see only what the test itself causes.
    m_firstCalls = m_communicator.Calls();
    m_communicator.ForgetCalls();
  }

  // Every outcome becomes a text, so a time-out, a broken pipe or a wrong size shows up as a
  // failed comparison in the calling test.
  std::string NextRecord(int timeoutMs = kGuardMs) {
    // Larger than a record, so that a message that is too long shows its real size instead of a
    // cut one.
    std::vector<std::uint8_t> buffer(4096);
    const PipeResult read = m_server.Read(buffer.data(), buffer.size(), timeoutMs);
    if (read.wait != PipeWait::Done) return "nothing";
    if (read.bytes != sizeof(BroadsoftPipeRecord)) return "a message of " + std::to_string(read.bytes) + " bytes";
    BroadsoftPipeRecord record{};
    std::memcpy(&record, buffer.data(), sizeof record);
    return Velmora::Sdk::Describe(record);
  }

  // A record from the plug-in, handed to the connector as its pipe client would: the result.
  int Deliver(int kind, int signal, int callId = 0, const std::string& text = "",
              std::size_t size = sizeof(BroadsoftPipeRecord)) {
    // A size below the record's cuts its end off, and a larger one pads it with zero bytes.
    const BroadsoftPipeRecord record = BroadsoftAddinRecord(kind, signal, callId, text);
    std::vector<std::uint8_t> bytes(size, 0);
    std::memcpy(bytes.data(), &record, std::min(size, sizeof record));
    // Runs on the test's own thread and without a pipe, so the result and the communicator's calls
    // are there as soon as it returns.
    return m_connector->DecodeAndFire(bytes.data(), static_cast<int>(bytes.size()));
  }

  // Declared first and so destroyed last, after the connector and the pipe server.
  HostTesting::ScratchFolders m_scratch;
  Communicator& m_communicator = Communicator::Instance();
  PipeServer m_server{PipeMode::Message};
  std::unique_ptr<BroadsoftConnector> m_connector;
  std::future<int> m_run;
  std::vector<std::string> m_firstCalls;
};

TEST_F(BroadsoftConnectorTest, RegistersWithTheCommunicatorAndEndsWhenTheUserSignsOut) {
  Run();
  ASSERT_GE(m_firstCalls.size(), 3u);
  EXPECT_EQ(m_firstCalls[0], std::string("connect ") + Broadsoft::kConnectorId +
                                 " 1.0 1 en Velmora Add-in|Velmora Inc.|Add-in to interface with Velmora Pivra software and headsets.");
  EXPECT_EQ(m_firstCalls[1], "receiveEvents 31");
  EXPECT_EQ(m_firstCalls[2], "requestContactProperties 0");
  m_communicator.SignOut();
  ASSERT_EQ(m_run.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  // get() leaves m_run invalid, so TearDown does not sign out a second time.
  EXPECT_EQ(m_run.get(), 0);
  const std::string log = Log();
  EXPECT_NE(log.find("Connected to BTBC."), std::string::npos);
  EXPECT_NE(log.find("BroadsoftConnector::connectionStateChange, Connected"), std::string::npos);
  EXPECT_NE(log.find("The user has signed out. Exiting"), std::string::npos);
  EXPECT_NE(log.find("Plugin uninitialized."), std::string::npos);
  // The plug-in's end sees the connection go.
  std::uint8_t buffer[256];
  // A connection that is gone reads as Failed, while a silent one would read as TimedOut.
  EXPECT_EQ(m_server.Read(buffer, sizeof buffer, kGuardMs).wait, PipeWait::Failed);
}

TEST_F(BroadsoftConnectorTest, ACommunicatorThatRefusesSixTimesEndsTheConnectorWithOne) {
  m_communicator.RefuseConnects(6);
  m_connector = std::make_unique<BroadsoftConnector>(FastTimings());
  // Run can be called on the test's thread here because it returns by itself after the sixth
  // refusal.
  EXPECT_EQ(m_connector->Run(), 1);
  EXPECT_EQ(m_communicator.Calls().size(), 6u);
  const std::string log = Log();
  std::size_t at = 0;
  // Each search starts at the previous hit, so the lines must appear in the order 5, 4, 3, 2, 1,
  // 0.
  for (int left = 5; left >= 0; --left) {
    at = log.find("Could not connect to BTBC. Tries left: " + std::to_string(left), at);
    ASSERT_NE(at, std::string::npos) << left;
  }
  EXPECT_NE(log.find("Could not initialize plugin.", at), std::string::npos);
  // A fifth refusal still leaves the sixth attempt, which succeeds.
  m_communicator.RefuseConnects(5);
  // Replaces the first connector, which is no longer running. The assertions inside Run fail
  // unless the sixth attempt gets through.
  Run();
}

TEST_F(BroadsoftConnectorTest, TheCommunicatorsCallsReachThePlugin) {
  Run();
  m_communicator.NewCall(5, "sip:zoe@example.test", false);
  // A new incoming call is signal 0 and an outgoing one signal 1, both with the URI as text.
  EXPECT_EQ(NextRecord(), Record(0, 0, 5, "sip:zoe@example.test"));
  ASSERT_TRUE(m_communicator.WaitCall("setPresence 5 ", kGuardMs)) << "busy while in a call";
  m_communicator.CallState(5, 2);
  EXPECT_EQ(NextRecord(), Record(0, 3, 5)) << "accepted";
  m_communicator.CallState(5, 3);
  EXPECT_EQ(NextRecord(), Record(0, 6, 5)) << "held";
  // State 2 has two meanings: signal 3 for a call that is not held, signal 7 for a held one. The
  // order of these steps therefore matters.
  m_communicator.CallState(5, 2);
  EXPECT_EQ(NextRecord(), Record(0, 7, 5)) << "a held call in progress again is resumed";
  m_communicator.CallState(5, 4);
  EXPECT_EQ(NextRecord(), Record(0, 6, 5)) << "held by the other party";
  // Records arrive in the order they were written, so a record for state 1 would be read in place
  // of the mute's.
  m_communicator.CallState(5, 1);
  m_communicator.MuteState(true);
  EXPECT_EQ(NextRecord(), Record(0, 8, 0)) << "state 1 sends nothing; mute carries no call";
  m_communicator.MuteState(false);
  EXPECT_EQ(NextRecord(), Record(0, 9, 0));
  // Without this the check below could be met by a presence call made earlier in the test.
  m_communicator.ForgetCalls();
  m_communicator.CallState(5, 0);
  EXPECT_EQ(NextRecord(), Record(0, 5, 5));
  ASSERT_TRUE(m_communicator.WaitCall("setPresence 1 ", kGuardMs)) << "online again";
  // State 0 and the termination each report signal 5, so the plug-in gets the end of this call
  // twice.
  m_communicator.CallTerminated(5);
  EXPECT_EQ(NextRecord(), Record(0, 5, 5));

  // An outgoing call to a URI longer than the record's text: cut to 127 bytes.
  const std::string uri = "sip:" + std::string(200, 'a') + "@example.test";
  m_communicator.NewCall(6, uri, true);
  EXPECT_EQ(NextRecord(), Record(0, 1, 6, uri.substr(0, 127)));
  // A state 2 of a call the connector has not seen is an accept.
  m_communicator.CallState(8, 2);
  EXPECT_EQ(NextRecord(), Record(0, 3, 8));
}

TEST_F(BroadsoftConnectorTest, OnlyTheLocalUsersPresenceIsReported) {
  Run();
  struct Case {
    int state;
    int signal;
  };
  // States 1 and 2 give signal 0, 3 and 4 give 2, and 5 to 7 give 3. The values 0, 8 and -1 lie
  // outside that range and give 1.
  const Case cases[] = {{1, 0}, {2, 0}, {3, 2}, {4, 2}, {5, 3}, {6, 3}, {7, 3}, {0, 1}, {8, 1}, {-1, 1}};
  for (const auto& c : cases) {
    // Contact 7 reports the same state, so a record of its own would look just like the expected
    // one. It would show as a surplus record, at the latest in the read after the loop.
    m_communicator.ContactPresence(7, c.state);
    m_communicator.ContactPresence(0, c.state);
    EXPECT_EQ(NextRecord(), Record(1, c.signal)) << c.state;
  }
  EXPECT_EQ(NextRecord(300), "nothing") << "contact 7 wrote nothing";
}

TEST_F(BroadsoftConnectorTest, ThePluginsRecordsBecomeCallsOfTheCommunicator) {
  // No Run here: the records are decoded directly, without registration or pipe.
  m_connector = std::make_unique<BroadsoftConnector>(FastTimings());
  struct Case {
    int kind;
    int signal;
    std::string text;
    std::string call;  // "" for none
  };
  // A digit command sends only the first character, so "7#" becomes "sendDTMF 7". The presence
  // states chosen for signals 0 to 3 are 1, 0, 3 and 5, which the communicator's reports turn back
  // into the same signals. Signal 11 and kind 9 cause no call but still count as handled.
  const Case cases[] = {
      {0, 3, "", "answerCall"},        {0, 4, "", "hangupCall"},         {0, 5, "", "hangupCall"},
      {0, 6, "", "holdCall 1"},        {0, 7, "", "holdCall 0"},         {0, 8, "", "muteCall 1"},
      {0, 9, "", "muteCall 0"},        {0, 10, "7#", "sendDTMF 7"},      {0, 11, "", ""},
      {1, 0, "", "setPresence 1 "},    {1, 1, "", "setPresence 0 "},     {1, 2, "", "setPresence 3 "},
      {1, 3, "", "setPresence 5 "},    {2, 0, "", "requestContactPresence 0"},
      {3, 0, "0049 30 5550", "startCommunication 2 0049 30 5550"},       {9, 0, "", ""},
  };
  for (const auto& c : cases) {
    m_communicator.ForgetCalls();
    EXPECT_EQ(Deliver(c.kind, c.signal, 4, c.text), 0) << c.kind << "/" << c.signal;
    // Compares the whole list, so an additional call fails the test as well as a missing one.
    EXPECT_EQ(m_communicator.Calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.kind << "/" << c.signal;
  }
  EXPECT_NE(Log().find("Did not handle received signal: 11"), std::string::npos);

  // Hold and resume from the plug-in follow the call's mark: a later state 2 after a resume accepts.
  Deliver(0, 6, 12);
  EXPECT_TRUE(m_connector->IsHeld(12));
  Deliver(0, 7, 12);
  EXPECT_FALSE(m_connector->IsHeld(12));
  Deliver(0, 6, 12);
  // Answering clears the mark just as resuming does.
  Deliver(0, 3, 12);
  EXPECT_FALSE(m_connector->IsHeld(12)) << "answered";
}

// The result tells the cases apart: 1 for a message of the wrong size, 2 for a record that was
// understood but could not be carried out.
TEST_F(BroadsoftConnectorTest, RecordsThatCannotBeCarriedOutAreRefused) {
  m_connector = std::make_unique<BroadsoftConnector>(FastTimings());
  EXPECT_EQ(Deliver(0, 3, 4, "", 139), 1);
  m_communicator.ForgetCalls();
  EXPECT_EQ(Deliver(3, 0, 0, ""), 2);
  EXPECT_EQ(Deliver(1, 4, 0, ""), 2);
  EXPECT_EQ(Deliver(0, 10, 4, ""), 2) << "no digit to send";
  // The three refusals above are decided before the communicator is called.
  EXPECT_EQ(m_communicator.Calls(), std::vector<std::string>{});
  // From here on the communicator itself refuses, which must give the same result 2 as a bad
  // record.
  m_communicator.SetResult("holdCall", 17);
  m_communicator.SetResult("startCommunication", 3);
  m_communicator.SetResult("setPresence", 4);
  EXPECT_EQ(Deliver(0, 6, 4), 2);
  EXPECT_FALSE(m_connector->IsHeld(4)) << "a hold the communicator refused marks nothing";
  EXPECT_EQ(Deliver(3, 0, 0, "0049 30 5550"), 2);
  EXPECT_EQ(Deliver(1, 0), 2);
  const std::string log = Log();
  // Gathers the messages of both groups of refusals, so the log is read only once, after the last
  // of them.
  for (const char* line : {"Error handling DialOut", "Error handling PresenceEvent", "Error handling CallEvent",
                           "Invalide presence state.", "API function returned error: 17",
                           "Could not make call to 0049 30 5550"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // The double is shared with the other tests and would go on refusing there.
  m_communicator.SetResult("holdCall", 0);
  m_communicator.SetResult("startCommunication", 0);
  m_communicator.SetResult("setPresence", 0);
}

TEST_F(BroadsoftConnectorTest, AShutDownStopsOnlyThePipe) {
  Run();
  const BroadsoftPipeRecord shutDown = BroadsoftAddinRecord(BroadsoftKind_ShutDown, 0);
  // Written to the real pipe rather than through Deliver, because the test is about the connector
  // letting go of its connection.
  ASSERT_EQ(m_server.Write(&shutDown, sizeof shutDown, kGuardMs).wait, PipeWait::Done);
  std::uint8_t buffer[256];
  EXPECT_EQ(m_server.Read(buffer, sizeof buffer, kGuardMs).wait, PipeWait::Failed) << "the connector lets go";
  // It keeps serving the communicator, without a pipe: the call goes nowhere but is logged.
  ASSERT_EQ(m_server.Create(kBroadsoftPipeName), 0);
  m_communicator.NewCall(3, "sip:ana@example.test", false);
  // Shows that the connector has taken up the call although it has no pipe.
  ASSERT_TRUE(m_communicator.WaitCall("setPresence 5 ", kGuardMs));
  // 300 ms is six times the pipeIntervalMs of FastTimings, which leaves room for an attempt to
  // reconnect if there were one.
  EXPECT_EQ(m_server.WaitForClient(300).wait, PipeWait::TimedOut) << "no reconnection";
  EXPECT_NE(Log().find("CClientPipe::Send, Could not write to pipe."), std::string::npos);
  // A wait of zero only asks for the state: the connector's thread must still be running.
  EXPECT_EQ(m_run.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // A dropped connection ends Run with 0, just as a sign-out does.
  m_communicator.ConnectionState(0);
  ASSERT_EQ(m_run.wait_for(std::chrono::milliseconds(kGuardMs)), std::future_status::ready);
  EXPECT_EQ(m_run.get(), 0) << "the connection dropped";
}

TEST_F(BroadsoftConnectorTest, ThePluginGoingAwayIsFollowedByAReconnection) {
  Run();
  // The name is free again once the old end is closed, and the connector has to find the new pipe
  // without help from the test.
  m_server.Close();
  ASSERT_EQ(m_server.Create(kBroadsoftPipeName), 0);
  ASSERT_EQ(m_server.WaitForClient(kGuardMs).wait, PipeWait::Done);
  EXPECT_NE(Log().find("CClientPipe::Receive, Client Pipe in Receive error"), std::string::npos) << Log();
  m_communicator.MuteState(true);
  EXPECT_EQ(NextRecord(), Record(0, 8, 0));
}

TEST_F(BroadsoftConnectorTest, TheLogWritesDatedLinesAndCutsLongOnes) {
  ConnectorLog& log = ConnectorLog::Instance();
  // SetUp has initialized the log already, so this second call produces the warning looked for
  // below.
  log.Initialize();
  log.Warning("%s and %i", "text", 7);
  log.Info("%s", std::string(3000, 'x').c_str());
  const std::string text = Log();
  EXPECT_NE(text.find("[INFO]    0x"), std::string::npos);
  EXPECT_NE(text.find("Attempt to initialize the logger twice"), std::string::npos);
  const std::regex warning(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[WARNING\] 0x[0-9a-f]{8} text and 7\r\n)");
  EXPECT_TRUE(std::regex_search(text, warning)) << text;
  const std::size_t longLine = text.find("xxxx");
  ASSERT_NE(longLine, std::string::npos);
  // For the first line of the file rfind finds nothing, and npos + 1 wraps to 0, the start of the
  // text.
  const std::size_t lineStart = text.rfind('\n', longLine) + 1;
  // Date, level and number count towards the capacity, so fewer than kLineCapacity - 1 of the 3000
  // characters remain.
  EXPECT_EQ(text.find("\r\n", longLine) - lineStart, ConnectorLog::kLineCapacity - 1);

  // Without the folder only the debug output gets the lines.
  std::filesystem::remove_all(LogFolder());
  // The debug output goes to the standard error stream here, where the test can capture it.
  testing::internal::CaptureStderr();
  log.Info("nowhere");
  const std::string output = testing::internal::GetCapturedStderr();
  EXPECT_NE(output.find("[INFO]    "), std::string::npos);
  EXPECT_NE(output.find("nowhere\r\nFailed to open the log file\r\n"), std::string::npos) << output;
  EXPECT_FALSE(std::filesystem::exists(LogFolder()));
}

// The disk fills up in the middle of a line (a file size limit stands in for it): the line's start
// is taken back, so no later line is glued to it, and the lines that could not be written leave a
// counted mark before the next one that can.
TEST_F(BroadsoftConnectorTest, AFullDiskWritesWholeLinesOrNoneAndMarksTheGap) {
  ConnectorLog& log = ConnectorLog::Instance();
  log.Info("before");
  const std::string file = LogFolder() + "/Trillo_Broadsoft.log";
  // Taken after "before" is written, so it marks the end of the last whole line.
  const auto size = std::filesystem::file_size(file);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error instead.
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit full = saved;
  // Leaves room for 40 bytes. Date and time take 24, the level 10 and the number 11, so even the
  // 45 bytes before a line's text do not fit. Only the soft limit is lowered, so it can be raised
  // again.
  full.rlim_cur = static_cast<rlim_t>(size + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  log.Info("%s", std::string(200, 'c').c_str());
  log.Info("lost too");
  // Measured before the limit is lifted, while nothing could have been added.
  const auto sizeWhileFull = std::filesystem::file_size(file);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  ::signal(SIGXFSZ, previous);
  EXPECT_EQ(sizeWhileFull, size) << "the cut line was taken back";

  log.Info("after");
  // Skips everything up to and including "before".
  std::istringstream text(Log().substr(size));
  std::vector<std::string> lines;
  // getline removes the "\n" but leaves the "\r", which is why the checks below expect it at the
  // end.
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  // The mark and "after". The two lost lines share a single mark, which carries their count.
  ASSERT_EQ(lines.size(), 2u) << Log();
  const std::regex mark(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[WARNING\] 0x[0-9a-f]{8} 2 log lines are missing here: they could not be written\r)");
  EXPECT_TRUE(std::regex_match(lines[0], mark)) << lines[0];
  EXPECT_NE(lines[1].find("[INFO]    0x"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].substr(lines[1].size() - 6), "after\r");
}

}  // namespace
