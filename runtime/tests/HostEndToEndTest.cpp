// The built trillohost, driven by the built trilloctl, with the runtime's test plug-in loaded from
// a folder: the road a softphone integration takes, seen from outside the process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "control/ControlProtocol.h"
#include "HostProcess.h"
#include "ScratchFolders.h"
#include "firmware/FirmwareTestSupport.h"
#include "platform/DeviceInterfaces.h"
#include "platform/Text.h"
#include "foundation/Products.h"

namespace TrilloSim {
namespace {

namespace fs = std::filesystem;

constexpr int kLogGuardMs = 15000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class HostEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(m_pluginFolder);
    fs::copy_file(VLM_SIM_TEST_PLUGIN, m_pluginFolder + "/" + fs::path(VLM_SIM_TEST_PLUGIN).filename().string());
  }

  std::string Log() const { return ReadFile(m_scratch.root + "/local/Velmora/logs/Trillo.log"); }

  // Waits until the runtime's log holds `text` (the test plug-in logs what it receives).
  bool LogShows(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogGuardMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Testing::ScratchFolders m_scratch;
  const Testing::Ctl m_ctl{VLM_TRILLOCTL};
  const std::string m_pluginFolder = m_scratch.root + "/plugins";
  const std::string m_userConfig = m_scratch.root + "/local/Velmora/TrilloUser.config";
};

TEST_F(HostEndToEndTest, APluginFollowsItsSoftphoneProcessCallsAndHeadset) {
  Testing::Host host(VLM_TRILLOHOST, m_pluginFolder);
  ASSERT_TRUE(host.Start());

  std::vector<std::string> words;
  std::string error;
  ASSERT_TRUE(SplitControlLine(m_ctl.Ok({"attach", "usb"}), &words, &error)) << error;
  ASSERT_EQ(words.size(), 1u);
  const std::string device = words[0];
  EXPECT_EQ(m_ctl.Ok({"sessions"}), "[]");

  // The softphone starts: the plug-in registers its session and attaches.
  m_ctl.Ok({"process", "start", "SimPhone"});
  m_ctl.Ok({"waitjournal", "plugin-status 9100 2", "20000"});
  EXPECT_NE(m_ctl.Ok({"sessions"}).find(R"("name":"SimTest")"), std::string::npos);

  // A call rings; the headset's talk button answers it through the plug-in.
  m_ctl.Ok({"ring", "SimTest", "5", "Ada Lovelace", "123"});
  m_ctl.Ok({"wait"});
  m_ctl.Ok({"press", device, "talk"});
  m_ctl.Ok({"waitjournal", "AnsweredCall", "20000"});
  m_ctl.Ok({"wait"});
  const std::string calls = m_ctl.Ok({"calls"});
  EXPECT_NE(calls.find(R"("callId":5)"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("state":"active")"), std::string::npos) << calls;
  EXPECT_TRUE(LogShows("session-state 1 call=5")) << "the plug-in did not receive the accept request";

  // Putting the headset on (a new headset is not worn) and taking it off reaches the plug-in's
  // device sink.
  m_ctl.Ok({"don", device});
  m_ctl.Ok({"doff", device});
  m_ctl.Ok({"wait"});
  EXPECT_TRUE(LogShows("headset-state 13")) << "don did not reach the plug-in; the log:\n" << Log();
  EXPECT_TRUE(LogShows("headset-state 14")) << "doff did not reach the plug-in; the log:\n" << Log();

  // The softphone ends: the plug-in detaches.
  m_ctl.Ok({"process", "stop", "SimPhone"});
  m_ctl.Ok({"wait"});
  EXPECT_TRUE(LogShows("detached"));
  EXPECT_EQ(m_ctl.Ok({"sessions"}), "[]");

  EXPECT_EQ(host.Stop(), 0);
  EXPECT_NE(Log().find("trillohost stopped"), std::string::npos);
  // The plug-in left before the runtime stopped, and the socket is gone with the runtime.
  EXPECT_NE(Log().find("Trillo runtime stopped"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_scratch.root + "/run/trillo-control"));
  EXPECT_NE(m_ctl.Run({"running"}).exitCode, 0);
}

TEST_F(HostEndToEndTest, ABadCommandIsAnErrorAndChangesNothing) {
  Testing::Host host(VLM_TRILLOHOST, m_pluginFolder);
  ASSERT_TRUE(host.Start());
  const std::vector<std::vector<std::string>> bad{
      {"attach", "floppy"}, {"press", "-", "elbow"}, {"ring", "SimTest", "five"}, {"teleport"}, {"don", "/no/such/device"}};
  for (const auto& args : bad) {
    const Testing::Ctl::Reply result = m_ctl.Run(args);
    EXPECT_EQ(result.exitCode, 1) << args[0];
    EXPECT_EQ(result.line.rfind("ERROR ", 0), 0u) << args[0] << " -> " << result.line;
  }
  EXPECT_EQ(m_ctl.Ok({"devices"}), "[]");

  // Commands from standard input: the good ones are done, the tool reports the bad one.
  const std::string script = m_scratch.root + "/script.txt";
  std::ofstream(script) << "# a comment\nattach usb path=/sim/one\n\nfly\ndevices\n";
  const std::string shell = "exec " + std::string(VLM_TRILLOCTL) + " - < " + script;
  const Testing::Child child = Testing::Spawn({"/bin/sh", "-c", shell});
  ASSERT_GT(child.pid, 0);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(child.output);
  EXPECT_EQ(Testing::Reap(child.pid), 1);
  std::istringstream lines(output);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, third);
  EXPECT_EQ(first, "OK /sim/one");
  EXPECT_EQ(second.rfind("ERROR unknown command \"fly\"", 0), 0u) << second;
  EXPECT_NE(third.find(R"("path":"/sim/one")"), std::string::npos) << third;

  EXPECT_EQ(host.Stop(), 0);
}

// The device-interface list as an add-in outside the host reads it, while trilloctl plugs HID
// devices in, makes one leave and come back, and breaks one.
TEST_F(HostEndToEndTest, AnotherProcessReadsTheDeviceInterfacesTheHostPublishes) {
  using Velmora::Platform::ListDeviceInterfaces;
  using Velmora::Platform::ToUtf8;
  namespace P = Velmora::Platform;
  Testing::Host host(VLM_TRILLOHOST, m_pluginFolder);
  ASSERT_TRUE(host.Start());
  EXPECT_EQ(P::DeviceInterfaceListPath(), m_scratch.root + "/run/device-interfaces.json");

  std::vector<std::string> words;
  std::string error;
  ASSERT_TRUE(SplitControlLine(m_ctl.Ok({"attachhid", "pid=0xa105", "name=Desk Headset", "serial=S1",
                                          "usages=0xffa2/0x30/out/5/1/1/64,0xffa2/0x30/in/6/1/1/64"}),
                               &words, &error))
      << error;
  const std::string headset = words.at(0);
  ASSERT_TRUE(SplitControlLine(m_ctl.Ok({"attachhid", "pid=0xffff", "class=bricked"}), &words, &error)) << error;
  const std::string stuck = words.at(0);
  ASSERT_TRUE(SplitControlLine(m_ctl.Ok({"attachhid", "pid=0xa106", "installstate=3"}), &words, &error)) << error;
  const std::string halfInstalled = words.at(0);
  m_ctl.Ok({"attach", "usb", "path=/sim/plain"});

  auto hidList = ListDeviceInterfaces(P::kHidInterfaceClass, &error);
  ASSERT_EQ(hidList.size(), 3u) << error;
  EXPECT_EQ(ToUtf8(hidList[0].path), headset);
  EXPECT_EQ(hidList[0].vendorId, VLM_USB_VENDOR_ID);
  EXPECT_EQ(hidList[0].productId, 0xA105);
  EXPECT_EQ(ToUtf8(hidList[0].product), "Desk Headset");
  EXPECT_EQ(hidList[0].installState, 0u);
  EXPECT_EQ(ToUtf8(hidList[1].path), halfInstalled);
  EXPECT_EQ(hidList[1].installState, 3u);
  EXPECT_EQ(ToUtf8(hidList[2].path), "/sim/plain");
  const auto bricked = ListDeviceInterfaces("{F12D3CF8-B11D-457E-8641-BE2AF2D6D204}");
  ASSERT_EQ(bricked.size(), 1u);
  EXPECT_EQ(ToUtf8(bricked[0].path), stuck);
  EXPECT_EQ(bricked[0].productId, 0xFFFF);

  // The headset reboots and comes back under a new path; the list follows.
  m_ctl.Ok({"leave", headset});
  hidList = ListDeviceInterfaces(P::kHidInterfaceClass);
  ASSERT_EQ(hidList.size(), 2u);
  ASSERT_TRUE(SplitControlLine(m_ctl.Ok({"return", headset}), &words, &error)) << error;
  const std::string returned = words.at(0);
  EXPECT_NE(returned, headset);
  hidList = ListDeviceInterfaces(P::kHidInterfaceClass);
  ASSERT_EQ(hidList.size(), 3u);
  EXPECT_EQ(ToUtf8(hidList[2].path), returned);

  // The device sends a report of its pipe; one it has no report for is refused.
  m_ctl.Ok({"hidinput", returned, "06" + std::string(126, '0')});
  EXPECT_EQ(m_ctl.Run({"hidinput", returned, "07"}).exitCode, 1);
  m_ctl.Ok({"hidfault", returned, "refuse", "at=2", "count=3"});
  EXPECT_EQ(m_ctl.Run({"hidfault", returned, "explode"}).exitCode, 1);
  const std::string interfaces = m_ctl.Ok({"interfaces"});
  EXPECT_NE(interfaces.find(R"("productId":65535)"), std::string::npos) << interfaces;
  EXPECT_NE(interfaces.find(R"("device":false)"), std::string::npos) << interfaces;

  // Nothing is published once the host has stopped.
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_TRUE(ListDeviceInterfaces(P::kHidInterfaceClass, &error).empty());
  EXPECT_NE(error.find("no device-interface list"), std::string::npos) << error;
}

// A double loaded into the host adds its own command; trilloctl drives it like any other, and it
// goes with the double.
TEST_F(HostEndToEndTest, ADoubleInsideTheHostAddsItsOwnCommands) {
  Testing::Host host(VLM_TRILLOHOST, m_pluginFolder, {"--load", VLM_SIM_COMMAND_DOUBLE});
  ASSERT_TRUE(host.Start());
  EXPECT_EQ(m_ctl.Ok({"tally"}), "0");
  EXPECT_EQ(m_ctl.Ok({"tally", "add", "5"}), "5");
  EXPECT_EQ(m_ctl.Ok({"tally", "add", "7"}), "12");
  const auto refused = m_ctl.Run({"tally", "add", "many"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.line, R"(ERROR the step must be a number from 0 to 1000000, not "many")");
  EXPECT_EQ(m_ctl.Ok({"tally"}), "12");
  EXPECT_EQ(m_ctl.Ok({"help", "tally"}), "tally [add <n>]");
  EXPECT_NE(m_ctl.Ok({"help"}).find("tally [add <n>]"), std::string::npos);
  EXPECT_EQ(host.Stop(), 0);

  // A host without the double does not know the command.
  Testing::Host plain(VLM_TRILLOHOST, m_pluginFolder);
  ASSERT_TRUE(plain.Start());
  EXPECT_EQ(m_ctl.Run({"tally"}).line, R"(ERROR unknown command "tally"; "help" lists the commands)");
  EXPECT_EQ(plain.Stop(), 0);
}

// A host that cannot serve the control socket, or load a double it was asked for (or add its
// commands), says why on stderr and ends with 1 instead of running where trilloctl cannot reach it.
TEST_F(HostEndToEndTest, AHostWithoutItsControlSocketOrADoubleSaysSoAndEnds) {
  // Runs a host to its end; its exit code and what it wrote (stderr joins stdout through the shell).
  const auto run = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args{"/bin/sh", "-c", "exec \"$@\" 2>&1", "sh", VLM_TRILLOHOST, "--plugins", m_pluginFolder};
    args.insert(args.end(), extra.begin(), extra.end());
    const Testing::Child child = Testing::Spawn(args);
    std::string said;
    char buffer[512];
    for (ssize_t n; child.pid > 0 && (n = ::read(child.output, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      said.append(buffer, static_cast<std::size_t>(n));
    }
    if (child.output >= 0) ::close(child.output);
    return std::make_pair(child.pid > 0 ? Testing::Reap(child.pid) : -1, said);
  };
  const std::string missing = m_scratch.root + "/missing.so";
  const auto unloadable = run({"--load", missing});
  EXPECT_EQ(unloadable.first, 1) << unloadable.second;
  EXPECT_NE(unloadable.second.find("trillohost: cannot load " + missing), std::string::npos) << unloadable.second;

  // A double whose command the runtime refuses could not be driven: the load fails and says why.
  const std::string copy = m_scratch.root + "/SimCommandDoubleCopy.so";
  std::filesystem::copy_file(VLM_SIM_COMMAND_DOUBLE, copy);
  struct Refused {
    std::string usage;
    std::vector<std::string> load;
    std::string said;
  };
  for (const Refused& each : std::vector<Refused>{
           {std::string(401, 'u'), {"--load", VLM_SIM_COMMAND_DOUBLE},
            std::string("trillohost: cannot load ") + VLM_SIM_COMMAND_DOUBLE +
                ": the command \"tally\" was refused: its usage text has 401 characters, more than 400"},
           {"tally\nadd", {"--load", VLM_SIM_COMMAND_DOUBLE}, "\"tally\" was refused: its usage text has a line break"},
           {"tally", {"--load", VLM_SIM_COMMAND_DOUBLE, "--load", copy},
            "trillohost: cannot load " + copy + ": the command \"tally\" was refused: another double has a command of that name"}}) {
    ::setenv("VLM_SIM_COMMAND_USAGE", each.usage.c_str(), 1);
    const auto refused = run(each.load);
    ::unsetenv("VLM_SIM_COMMAND_USAGE");
    EXPECT_EQ(refused.first, 1) << refused.second;
    EXPECT_NE(refused.second.find(each.said), std::string::npos) << refused.second;
    EXPECT_EQ(("\n" + refused.second).find("\nready\n"), std::string::npos) << refused.second;
  }
  // At the limit the command is added.
  ::setenv("VLM_SIM_COMMAND_USAGE", std::string(400, 'u').c_str(), 1);
  Testing::Host longest(VLM_TRILLOHOST, m_pluginFolder, {"--load", VLM_SIM_COMMAND_DOUBLE});
  const bool started = longest.Start();
  ::unsetenv("VLM_SIM_COMMAND_USAGE");
  ASSERT_TRUE(started);
  EXPECT_EQ(m_ctl.Ok({"help", "tally"}), std::string(400, 'u'));
  EXPECT_EQ(longest.Stop(), 0);

  Testing::Host first(VLM_TRILLOHOST, m_pluginFolder);
  ASSERT_TRUE(first.Start());
  const auto deaf = run({});
  EXPECT_EQ(deaf.first, 1) << deaf.second;
  EXPECT_NE(deaf.second.find("trillohost: the control socket cannot be served: another runtime already serves "),
            std::string::npos)
      << deaf.second;
  EXPECT_EQ(("\n" + deaf.second).find("\nready\n"), std::string::npos) << deaf.second;
  // The first host still serves the socket.
  EXPECT_EQ(m_ctl.Ok({"running"}), "true");
  EXPECT_EQ(first.Stop(), 0);
}

// The host's clock, moved from here: held, a plug-in's timer waits for it (see the doff guard's
// end-to-end test for a plug-in's countdown); the state reads back as set.
TEST_F(HostEndToEndTest, TheHostsClockIsHeldAndMovedFromOutside) {
  Testing::Host host(VLM_TRILLOHOST, m_pluginFolder);
  ASSERT_TRUE(host.Start());
  const std::string held = m_ctl.Ok({"clock", "hold"});
  EXPECT_NE(held.find(R"("mode":"held")"), std::string::npos) << held;
  const std::string moved = m_ctl.Ok({"clock", "advance", "3600000"});
  EXPECT_NE(moved.find(R"("aheadMs":3)"), std::string::npos) << moved;  // an hour ahead, less the real time since
  EXPECT_EQ(m_ctl.Run({"clock", "advance", "-1"}).exitCode, 1);
  EXPECT_NE(m_ctl.Ok({"clock", "run", "10"}).find(R"("mode":"running","factor":10)"), std::string::npos);
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(HostEndToEndTest, PreferencesSurviveARestartOfTheHost) {
  {
    Testing::Host host(VLM_TRILLOHOST, m_pluginFolder);
    ASSERT_TRUE(host.Start());
    m_ctl.Ok({"pref", "logLevel", "verbose"});
    m_ctl.Ok({"pref", "doffGuard", "true"});
    const Testing::Ctl::Reply refused = m_ctl.Run({"pref", "logLevel", "loud"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.line.find("must be one of low, medium, high, verbose"), std::string::npos) << refused.line;
    EXPECT_EQ(host.Stop(), 0);
  }
  Testing::Host host(VLM_TRILLOHOST, m_pluginFolder);
  ASSERT_TRUE(host.Start());
  EXPECT_NE(m_ctl.Ok({"prefs", "logLevel"}).find(R"("value":"verbose")"), std::string::npos);
  EXPECT_NE(m_ctl.Ok({"prefs", "doffGuard"}).find(R"("value":"true")"), std::string::npos);
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(HostEndToEndTest, ACorruptPreferencesFileIsSetAsideAndDefaultsUsed) {
  fs::create_directories(fs::path(m_userConfig).parent_path());
  const std::string garbage = "{\"preferences\": {\"logLevel\": \"verbose\"";  // cut short
  std::ofstream(m_userConfig) << garbage;

  Testing::Host host(VLM_TRILLOHOST, m_pluginFolder);
  ASSERT_TRUE(host.Start());
  EXPECT_NE(m_ctl.Ok({"prefs", "logLevel"}).find(R"("value":"low")"), std::string::npos);
  m_ctl.Ok({"pref", "keepLinkUp", "true"});
  EXPECT_EQ(host.Stop(), 0);

  std::vector<std::string> setAside;
  for (const auto& entry : fs::directory_iterator(fs::path(m_userConfig).parent_path())) {
    const std::string name = entry.path().filename();
    if (name.rfind("TrilloUser.config.corrupt-", 0) == 0) setAside.push_back(entry.path());
  }
  ASSERT_EQ(setAside.size(), 1u);
  EXPECT_EQ(ReadFile(setAside[0]), garbage);
  EXPECT_NE(ReadFile(m_userConfig).find("\"keepLinkUp\" : \"true\""), std::string::npos);
  EXPECT_NE(Log().find("TrilloUser.config is corrupt"), std::string::npos) << "the corrupt file was not reported";
}

TEST_F(HostEndToEndTest, AFirmwarePackageRunsThroughAHandlerAndIsFollowedFromATerminal) {
  Testing::DfuScratch dfu(m_scratch.root);
  const std::string package = dfu.Folder({{"image.bin", "ok"}});
  Testing::Host host(VLM_TRILLOHOST, m_pluginFolder);
  ASSERT_TRUE(host.Start());
  std::vector<std::string> words;
  std::string error;
  ASSERT_TRUE(SplitControlLine(m_ctl.Ok({"attach", "usb", "pid=0xa101"}), &words, &error)) << error;
  ASSERT_EQ(words.size(), 1u);

  const std::string id = m_ctl.Ok({"dfu", "run", words[0], package, "timelimit=20000"});
  EXPECT_EQ(id, "DFU-1");
  // Each follow answers the records after the ones seen, once there are some.
  std::vector<std::string> lines;
  std::string state = "running";
  Json::UInt64 next = 0;
  for (int i = 0; i < 200 && state == "running"; ++i) {
    Json::Value reply;
    std::istringstream text(m_ctl.Ok({"dfu", "follow", id, std::to_string(next), "5000"}));
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), text, &reply, &error)) << error;
    for (const auto& record : reply["records"]) {
      EXPECT_EQ(record["n"].asUInt64(), next++);
      lines.push_back(record["kind"].asString() + " " + record["text"].asString());
    }
    EXPECT_EQ(reply["next"].asUInt64(), next);
    state = reply["state"].asString();
  }
  EXPECT_EQ(state, "completed");
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  for (const char* expected : {"step loaded ", "step SetLogger\n", "log TestDfu::DoUpdateThread: updating with ",
                               "progress Writing\n", "completed Firmware update succeeded.\n", "step release\n",
                               "step CanUnload true\n", "step TiChipDfu unloaded\n", "end Update completed.\n"}) {
    EXPECT_NE(all.find(expected), std::string::npos) << expected << " in:\n" << all;
  }
  EXPECT_TRUE(m_ctl.WaitJournal("dfu-unloaded TiChipDfu"));
  // What the terminal is told when it asks wrongly.
  EXPECT_NE(m_ctl.Run({"dfu", "follow", "DFU-9"}).line.find("there is no firmware update"), std::string::npos);
  EXPECT_NE(m_ctl.Run({"dfu", "run", words[0]}).line.find("needs a device and a package"), std::string::npos);
  EXPECT_EQ(host.Stop(), 0);
}

}  // namespace
}  // namespace TrilloSim
