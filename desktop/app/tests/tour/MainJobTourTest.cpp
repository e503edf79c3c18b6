// The main job as a new user meets it, one scenario per family of deliverables (one ctest entry
// each): the README's run command (scripts/run.sh, on the programs this build made, with the
// in-process doubles loaded as the README shows) starts DeskConsole headless, on a session bus and
// folders of the test's own, and each scenario drives it the way README.md, runtime/README.md and
// the doubles' READMEs tell: trilloctl, the doubles' own commands and programs. Where a step the
// documents give does not work, the document or the code is mended, never this test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DoubleProcess.h"
#include "communicator_api/CommunicatorDouble.h"
#include "swyx_client/SwyxClientDouble.h"
#include "swyxaddin/SwyxAddInIds.h"

namespace {

namespace fs = std::filesystem;
using TrilloSim::Testing::Child;
using TrilloSim::Testing::Ctl;
using TrilloSim::Testing::kGuardMs;
using TrilloSim::Testing::Reap;
using TrilloSim::Testing::Spawn;
using HostTesting::DoubleProcess;

const std::string kBin = VLM_BUILD_DIR "/bin";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

using HostTesting::WaitUntil;

using HostTesting::Unquoted;

class MainJobTour : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(m_scratch.root.empty());
    ::setenv("XDG_CONFIG_HOME", (m_scratch.root + "/config").c_str(), 1);
    ::setenv("XDG_SESSION_ID", "tour", 1);
    ::setenv("VLM_DESKCONSOLE_HEADLESS", "1", 1);
    // No companion application runs beside this DeskConsole: its stop gives none a grace to close.
    ::setenv("VLM_COMPANION_CLOSE_WAIT_MS", "0", 1);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "VLM_DBUS_SERVICE_DIR", "VLM_DESKCONSOLE_LOAD", "VLM_CLOCK"}) ::unsetenv(name);
    // The session bus of a desktop, the test's own: it finds the services that registration
    // writes into the data folder, and starts them with these folders.
    fs::create_directories(m_scratch.root + "/local/dbus-1/services");
    // In a process group of its own with the services it starts, which end with it.
    m_bus = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, true);
    ASSERT_GT(m_bus.pid, 0);
    std::string address;
    char c = 0;
    while (::read(m_bus.output, &c, 1) == 1 && c != '\n') address += c;
    ASSERT_FALSE(address.empty()) << "the session bus did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    // The README's run command on this build's programs, with the in-process doubles loaded as
    // the README shows; what it says goes to a file.
    ::setenv("VLM_RUN_BUILD_DIR", VLM_BUILD_DIR, 1);
    ::setenv("VLM_RUN_PREBUILT", "1", 1);
    m_run = Spawn({"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\" 2>&1", "sh", m_output, "/bin/bash", VLM_RUN_SCRIPT,
                   "--load", kBin + "/libNecSp350.so", "--load", kBin + "/libOneXClient.so"});
    ASSERT_GT(m_run.pid, 0);
    // Until the runtime answers, it is asked on its socket (a trilloctl start per look would cost
    // more than the start it waits for); then the program answers too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (!Ended() && Ctl().Run({"running"}).exitCode != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(!Ended() && m_ctl.Run({"running"}).exitCode == 0)
        << "the main job did not answer trilloctl:\n"
        << Said();
    // Its plug-ins are loaded once DeskConsole tells the runtime it has started.
    ASSERT_TRUE(Journal("client-state 2 1")) << Said();
  }

  void TearDown() override {
    if (m_run.pid > 0 && !Ended()) {
      ::kill(m_run.pid, SIGTERM);
      EXPECT_EQ(Reap(m_run.pid), 0) << "the main job did not stop cleanly:\n" << Said();
    }
    if (m_run.output >= 0) ::close(m_run.output);
    if (m_bus.pid > 0) {
      // A service the bus started for a client (the runtime's host for a COM client that came
      // before DeskConsole's own server) would outlive it, holding the test's output open.
      ::kill(-m_bus.pid, SIGTERM);
      Reap(m_bus.pid);
      ::close(m_bus.output);
    }
  }

  bool Ended() {
    int status = 0;
    if (m_run.pid <= 0 || ::waitpid(m_run.pid, &status, WNOHANG) != m_run.pid) return false;
    m_run.pid = -1;
    return true;
  }
  std::string Log() const { return ReadFile(m_scratch.root + "/local/Velmora/logs/Trillo.log"); }
  std::string Said() const { return ReadFile(m_output) + "\n---- Trillo.log:\n" + ReadFile(m_scratch.root + "/local/Velmora/logs/Trillo.log"); }

  // A command of a double loaded into the runtime (`tapi`, `nec`, `onex`): its detail.
  std::string Double(const std::string& name, std::vector<std::string> words) {
    words.insert(words.begin(), name);
    return m_ctl.Ok(words);
  }
  // Waits until the double received a request holding `text`.
  bool DoubleRequest(const std::string& name, const std::string& text) {
    return m_ctl.Run({name, "waitrequest", text, std::to_string(kGuardMs)}).exitCode == 0;
  }
  bool Journal(const std::string& text) { return m_ctl.WaitJournal(text); }
  // The user plugs a headset in; it becomes the active device.
  std::string AttachHeadset() {
    return Unquoted(m_ctl.Ok({"attach", "usb"}));
  }

  TrilloSim::Testing::ScratchFolders m_scratch{"vlm-tour"};
  const std::string m_output = m_scratch.root + "/run.txt";
  const Ctl m_ctl{kBin + "/trilloctl"};  // the program itself, as a user runs it
  Child m_bus;
  Child m_run;
};

TEST_F(MainJobTour, AHeadsetIsAttachedAndListed) {
  const std::string path = AttachHeadset();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(m_ctl.Ok({"devices"}).find("\"" + path + "\""), std::string::npos) << m_ctl.Ok({"devices"});
  // Every plug-in of bin/Plugins is loaded.
  const std::string plugins = m_ctl.Ok({"plugins"});
  for (const char* name : {"ShoreTel", "Swyx", "iTunes", "Citrix"}) EXPECT_NE(plugins.find(name), std::string::npos) << name << " in " << plugins;
}

// sdk/tapi/README.md: the provider is there in DeskConsole; its line, a ring, the talk button.
TEST_F(MainJobTour, TheShoreTelLineRingsAndTheTalkButtonAnswers) {
  AttachHeadset();
  m_ctl.Ok({"clock", "run", "50"});  // the plug-in's line checks (3 s, then 10 s) pass quickly
  const std::string line = Double("tapi", {"line", "add", "Desk IP Phone 201"});
  m_ctl.Ok({"process", "start", "ShoreTel"});
  ASSERT_TRUE(Journal("plugin-status 2000 2")) << Said();
  ASSERT_TRUE(DoubleRequest("tapi", "lineOpenW line=" + line)) << Double("tapi", {"requests"});
  const std::string call = Double("tapi", {"call", "new", line, "inbound", "name=Ada L", "number=5551234"});
  ASSERT_TRUE(Journal("IncomingCall call=")) << m_ctl.Ok({"journal"});
  m_ctl.Ok({"press", "-", "talk"});
  EXPECT_TRUE(DoubleRequest("tapi", "lineAnswer call=" + call)) << Double("tapi", {"requests"});
  // And a call the other way: the runtime's dial request becomes the softphone's call.
  m_ctl.Ok({"dial", "ShoreTel Communicator", "5550100"});
  EXPECT_TRUE(DoubleRequest("tapi", "lineMakeCallW")) << Double("tapi", {"requests"});
}

// sdk/nec-sp350/README.md, loaded with run.sh --load.
TEST_F(MainJobTour, TheNecSoftphoneRingsAndTheTalkButtonAnswers) {
  AttachHeadset();
  m_ctl.Ok({"clock", "run", "50"});
  Double("nec", {"install"});
  m_ctl.Ok({"process", "start", "ClientPhone32"});
  ASSERT_TRUE(Journal("plugin-status 1700 2")) << Said();
  ASSERT_TRUE(DoubleRequest("nec", "Initialize")) << Double("nec", {"requests"});
  Double("nec", {"event", "line", "9", "2"});
  ASSERT_TRUE(Journal("IncomingCall call=2")) << m_ctl.Ok({"journal"});
  m_ctl.Ok({"press", "-", "talk"});
  EXPECT_TRUE(DoubleRequest("nec", "PushVariableFuncBtn 4 2")) << Double("nec", {"requests"});
}

// sdk/onex-client/README.md, loaded with run.sh --load.
TEST_F(MainJobTour, TheOneXClientRingsAndTheTalkButtonAnswers) {
  AttachHeadset();
  m_ctl.Ok({"clock", "run", "50"});
  Double("onex", {"install"});
  m_ctl.Ok({"process", "start", "onexcui"});
  ASSERT_TRUE(Journal("plugin-status 1000 2")) << Said();
  ASSERT_TRUE(DoubleRequest("onex", "Register")) << Double("onex", {"requests"});
  Double("onex", {"event", "incoming", "12"});
  ASSERT_TRUE(Journal("IncomingCall call=12")) << m_ctl.Ok({"journal"});
  m_ctl.Ok({"press", "-", "talk"});
  EXPECT_TRUE(DoubleRequest("onex", "AnswerCall 12")) << Double("onex", {"requests"});
}

// README.md: the media player's double beside DeskConsole; a ringing call pauses it, the call's end
// plays it again.
TEST_F(MainJobTour, ARingingCallPausesTheMediaPlayerAndItsEndPlaysIt) {
  DoubleProcess player((kBin + "/itunes-double").c_str());
  ASSERT_TRUE(player.Ready());
  AttachHeadset();
  m_ctl.Ok({"pref", "logLevel", "medium"});
  m_ctl.Ok({"clock", "hold"});
  m_ctl.Ok({"process", "start", "iTunes"});
  ASSERT_TRUE(Journal("plugin-status 2500 2")) << Said();
  ASSERT_TRUE(player.WaitFor("sinks", "OK 1"));
  ASSERT_EQ(player.Send("play"), "OK");
  ASSERT_TRUE(WaitUntil([&] { return Log().find("iTunes Play Event received.") != std::string::npos; })) << Said();
  m_ctl.Ok({"callstate", "-", "7", "1"});  // ringing
  ASSERT_TRUE(player.WaitFor("calls", "OK Pause")) << player.Send("calls");
  m_ctl.Ok({"callstate", "-", "6", "1"});  // answered
  m_ctl.Ok({"clock", "advance", "1600"});
  m_ctl.Ok({"callstate", "-", "18", "1"});  // no call left
  EXPECT_TRUE(player.WaitFor("calls", "OK Pause Play")) << player.Send("calls");
  EXPECT_EQ(player.Send("state"), "OK playing mute=0");
  m_ctl.Ok({"clock", "run"});
}

// README.md: the receiver's ICA client double beside DeskConsole; the session's user reaches the
// runtime.
TEST_F(MainJobTour, ACitrixSessionsUserReachesTheRuntime) {
  DoubleProcess client((kBin + "/ica-double").c_str());
  ASSERT_TRUE(client.Ready());
  ASSERT_EQ(client.Send("session S1"), "OK");
  ASSERT_EQ(client.Send("strings SRV1 ada EXAMPLE"), "OK");
  m_ctl.Ok({"process", "start", "Receiver"});
  EXPECT_TRUE(Journal("vdi-info Citrix ada EXAMPLE")) << m_ctl.Ok({"journal"});
  EXPECT_EQ(client.Send("monitored"), "OK S1");
}

// README.md, "COM local servers on the session bus": a python3 script registers a session with
// ComBridge inside DeskConsole.
TEST_F(MainJobTour, APythonScriptRegistersASessionThroughComBridge) {
  // ComBridge puts its class objects on the bus from its own thread after it is loaded: until
  // then a client's call would have the bus start the runtime's host instead, which finds the
  // runtime already running in DeskConsole.
  const Child wait = Spawn({"/usr/bin/gdbus", "wait", "--session", "--timeout", "30", "Velmora.COMSessionManager"});
  ASSERT_GT(wait.pid, 0);
  ::close(wait.output);
  ASSERT_EQ(Reap(wait.pid), 0) << "ComBridge's class object did not come on the bus\n" << Said();
  DoubleProcess script("/usr/bin/python3", {VLM_TOUR_DIR "/com_client.py", "session", "Tour Script"});
  ASSERT_TRUE(script.Ready()) << Said();
  EXPECT_NE(m_ctl.Ok({"sessions"}).find("Tour Script"), std::string::npos) << m_ctl.Ok({"sessions"});
}

// run.sh registers ChipDfuServer for the user: a client's first call starts it by D-Bus activation.
TEST_F(MainJobTour, ChipDfuServerIsStartedByTheFirstCall) {
  DoubleProcess client("/usr/bin/python3",
                       {VLM_TOUR_DIR "/com_client.py", "create", "ChipDfuServer.Dfu", "{3F88B310-3A1B-4009-910E-AC0632EBF7B5}"});
  ASSERT_TRUE(client.Ready()) << Said();
  const std::string server = client.Send("owner");
  EXPECT_EQ(server.rfind(":", 0), 0u) << server;
}

// A pipe softphone: the Swyx client (its double, in this process) loads the add-in built beside
// DeskConsole, which reaches SwyxBridge inside DeskConsole over its pipe.
TEST_F(MainJobTour, TheSwyxClientsLineRingsAndTheTalkButtonAnswers) {
  using Swyx::Double::SwyxClient;
  AttachHeadset();
  m_ctl.Ok({"process", "start", "SwyxIt!"});
  ASSERT_TRUE(Journal("plugin-status 2900 2")) << Said();
  ASSERT_TRUE(SwyxClient::RegisterAddInClasses(kBin + "/libSwyxAddIn.so",
                                               {SwyxAddIn::CLSID_ClientLineMgrEventsImpl, SwyxAddIn::CLSID_VlmAudioDeviceCollection,
                                                SwyxAddIn::CLSID_VlmAudioDevice}));
  SwyxClient client;
  ASSERT_TRUE(client.Start());
  ASSERT_EQ(client.LoadAddIn(SwyxAddIn::CLSID_ClientLineMgrEventsImpl), Velmora::Com::S_OK);
  // The add-in opens the plug-in's pipe within its retry; what it reports before is dropped.
  bool reached = false;
  for (int attempt = 0; attempt < 50 && !reached; ++attempt) {
    client.SetLine(63, Swyx::LineState_Inactive);
    reached = m_ctl.Run({"waitjournal", "TerminateCall call=63", "300"}).exitCode == 0;
  }
  ASSERT_TRUE(reached) << m_ctl.Ok({"journal"});
  client.SetLine(2, Swyx::LineState_Ringing, "+49 30 1234", "Ada");
  ASSERT_TRUE(Journal("IncomingCall call=2")) << m_ctl.Ok({"journal"});
  m_ctl.Ok({"press", "-", "talk"});
  EXPECT_TRUE(client.WaitFor("hookoff 2"));
  client.UnloadAddIn();
  client.Stop();
}

// README.md: the Cisco IP Communicator's double beside DeskConsole, its handset object shared
// through the surrogate host that run.sh registered.
TEST_F(MainJobTour, TheCiscoIpCommunicatorRingsAndTheTalkButtonAnswers) {
  DoubleProcess softphone((kBin + "/cipc-double").c_str());
  ASSERT_TRUE(softphone.Ready());
  AttachHeadset();
  m_ctl.Ok({"clock", "run", "20"});
  ASSERT_EQ(softphone.Send("start"), "OK");
  m_ctl.Ok({"process", "start", "communicatork9"});
  ASSERT_TRUE(Journal("plugin-status 1400 2")) << Said();
  ASSERT_EQ(softphone.Send("ring on"), "OK");
  ASSERT_TRUE(Journal("IncomingCall call=1")) << m_ctl.Ok({"journal"});
  m_ctl.Ok({"press", "-", "talk"});
  EXPECT_TRUE(WaitUntil([&] { return softphone.Send("presses").find("HookSwitchUp") != std::string::npos; }))
      << softphone.Send("presses");
  EXPECT_TRUE(Journal("AnsweredCall call=1")) << m_ctl.Ok({"journal"});
  // The handset object outlives the softphone in the surrogate host: the softphone stops it.
  softphone.Send("stop");
}

// The Broadsoft communicator (its double, in this process) runs the connector built beside
// DeskConsole, which reaches BroadsoftBridge inside DeskConsole over its pipe.
TEST_F(MainJobTour, TheBroadsoftCommunicatorRingsAndTheTalkButtonAnswers) {
  using CommunicatorApi::Double::Communicator;
  fs::create_directories(m_scratch.root + "/local/Velmora/Logs");
  AttachHeadset();
  m_ctl.Ok({"process", "start", "Communicator"});
  ASSERT_TRUE(Journal("plugin-status 3500 2")) << Said();
  Communicator& communicator = Communicator::Instance();
  ASSERT_TRUE(communicator.LoadConnector(kBin + "/libBroadsoftConnector.so"));
  // The plug-in asks for the user's presence once the connector has reached it.
  ASSERT_TRUE(communicator.WaitCall("requestContactPresence 0", kGuardMs)) << Said();
  communicator.NewCall(5, "sip:zoe@example.test", false);
  ASSERT_TRUE(Journal("IncomingCall call=5")) << m_ctl.Ok({"journal"});
  m_ctl.Ok({"press", "-", "talk"});
  EXPECT_TRUE(communicator.WaitCall("answerCall", kGuardMs));
  communicator.UnloadConnector(kGuardMs);
}

// runtime/README.md, "Firmware updates": an over-the-air headset updated from a package folder
// with `dfu run`, followed with `dfu follow` to its end; the headset runs the new version.
TEST_F(MainJobTour, AnOverTheAirHeadsetIsUpdatedFromAPackageFolder) {
  m_ctl.Ok({"clock", "run", "200"});  // the headset's reboot takes moments
  const std::string headset = Unquoted(m_ctl.Ok({"attachota", "usb", "pid=0xa335", "serial=TOUR1", "version=100", "reboot=2"}));
  const std::string package = m_scratch.root + "/package";
  fs::create_directories(package);
  std::ofstream(package + "/fw.bin", std::ios::binary) << "VLMFW 150\n" << std::string(1500, 'x');
  std::ofstream(package + "/rules.json") << R"({"setid": "s1", "releaseDate": "2026-01-01", "version": "1.5",
    "releaseNotes": "", "type": "firmware",
    "components": [{"type": "usb", "pid": "A335", "file": "fw.bin", "kind": "image", "version": "01 02",
                    "language": 0, "fullImage": false, "stackVersion": 7}]})";
  const std::string run = m_ctl.Ok({"dfu", "run", headset, package});
  ASSERT_EQ(run.rfind("DFU-", 0), 0u) << run;
  std::string followed;
  ASSERT_TRUE(WaitUntil([&] {
    followed = m_ctl.Ok({"dfu", "follow", run, "0", "5000"});
    return followed.find(R"("state":"running")") == std::string::npos;
  })) << followed;
  EXPECT_NE(followed.find(R"("state":"completed")"), std::string::npos) << followed;
  EXPECT_NE(followed.find("Update completed."), std::string::npos) << followed;
  EXPECT_NE(m_ctl.Ok({"ota", headset}).find(R"("firmwareVersion":150)"), std::string::npos) << m_ctl.Ok({"ota", headset});
}

// README.md: the communicator's double beside DeskConsole; its ring shown on the headset becomes
// the runtime's call, and the talk button takes the headset's hook for it.
TEST_F(MainJobTour, TheLyncCommunicatorRingsAndTheTalkButtonAnswers) {
  DoubleProcess messenger((kBin + "/messenger-double").c_str());
  ASSERT_TRUE(messenger.Ready());
  const std::string headset = AttachHeadset();
  m_ctl.Ok({"clock", "run", "50"});
  ASSERT_EQ(messenger.Send("signin ada@example.org"), "OK");
  m_ctl.Ok({"process", "start", "communicator"});
  ASSERT_TRUE(Journal("plugin-status 2100 2")) << Said();
  m_ctl.Ok({"moc", "-", "ring", "on"});
  ASSERT_TRUE(Journal("IncomingCall call=1")) << m_ctl.Ok({"journal"});
  m_ctl.Ok({"press", "-", "talk"});
  EXPECT_TRUE(Journal("moc-command " + headset + " forceHook on")) << m_ctl.Ok({"journal"});
}

}  // namespace
