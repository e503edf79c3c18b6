// The built trillohost, driven by the built trilloctl, with the runtime's test plug-in loaded from
// a folder: the road a softphone integration takes, seen from outside the process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ControlProtocol.h"
#include "ScratchFolders.h"

extern char** environ;

namespace TrilloSim {
namespace {

namespace fs = std::filesystem;

// Guards only: a broken build must fail the test, not hang it. Nothing here measures speed.
constexpr int kGuardMs = 30000;
constexpr int kLogGuardMs = 15000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Spawned {
  pid_t pid = -1;
  int output = -1;  // the child's standard output
};

Spawned Spawn(const std::vector<std::string>& args) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (error != 0) {
    ::close(pipeFds[0]);
    return {};
  }
  return {pid, pipeFds[0]};
}

// Waits for the child; its exit code, or -1 when it had to be killed or died of a signal.
int WaitExit(pid_t pid, int guardMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(guardMs);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct CtlResult {
  int exitCode = -1;
  std::string output;
};

// One trilloctl run with the scratch folders of the test's environment.
CtlResult Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{VLM_TRILLOCTL};
  argv.insert(argv.end(), args.begin(), args.end());
  const Spawned child = Spawn(argv);
  CtlResult result;
  if (child.pid < 0) return result;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(child.output);
  result.exitCode = WaitExit(child.pid, kGuardMs);
  if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result;
}

// The reply detail of a trilloctl run that must succeed.
std::string Ok(const std::vector<std::string>& args) {
  const CtlResult result = Ctl(args);
  std::string line;
  for (const auto& arg : args) line += arg + " ";
  EXPECT_EQ(result.exitCode, 0) << line << "-> " << result.output;
  EXPECT_TRUE(IsControlOk(result.output)) << line << "-> " << result.output;
  return result.output.size() > 3 ? result.output.substr(3) : std::string();
}

class Host {
 public:
  explicit Host(std::vector<std::string> pluginFolders) : m_folders(std::move(pluginFolders)) {}
  ~Host() {
    if (m_child.pid > 0) {
      ::kill(m_child.pid, SIGKILL);
      ::waitpid(m_child.pid, nullptr, 0);
    }
    if (m_child.output >= 0) ::close(m_child.output);
  }

  // Starts trillohost and waits for its "ready" line.
  bool Start() {
    std::vector<std::string> argv{VLM_TRILLOHOST};
    for (const auto& folder : m_folders) {
      argv.push_back("--plugins");
      argv.push_back(folder);
    }
    m_child = Spawn(argv);
    if (m_child.pid < 0) return false;
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGuardMs);
    while (seen.find("ready\n") == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{m_child.output, POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(m_child.output, buffer, sizeof buffer);
      if (n <= 0) return false;  // the host ended before it was ready
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // SIGTERM, then the host's exit code.
  int Stop() {
    if (m_child.pid <= 0) return -1;
    ::kill(m_child.pid, SIGTERM);
    const int code = WaitExit(m_child.pid, kGuardMs);
    m_child.pid = -1;
    return code;
  }

 private:
  std::vector<std::string> m_folders;
  Spawned m_child;
};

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
  const std::string m_pluginFolder = m_scratch.root + "/plugins";
  const std::string m_userConfig = m_scratch.root + "/local/Velmora/TrilloUser.config";
};

TEST_F(HostEndToEndTest, APluginFollowsItsSoftphoneProcessCallsAndHeadset) {
  Host host({m_pluginFolder});
  ASSERT_TRUE(host.Start());

  std::vector<std::string> words;
  std::string error;
  ASSERT_TRUE(SplitControlLine(Ok({"attach", "usb"}), &words, &error)) << error;
  ASSERT_EQ(words.size(), 1u);
  const std::string device = words[0];
  EXPECT_EQ(Ok({"sessions"}), "[]");

  // The softphone starts: the plug-in registers its session and attaches.
  Ok({"process", "start", "SimPhone"});
  Ok({"waitjournal", "plugin-status 9100 2", "20000"});
  EXPECT_NE(Ok({"sessions"}).find(R"("name":"SimTest")"), std::string::npos);

  // A call rings; the headset's talk button answers it through the plug-in.
  Ok({"ring", "SimTest", "5", "Ada Lovelace", "123"});
  Ok({"wait"});
  Ok({"press", device, "talk"});
  Ok({"waitjournal", "AnsweredCall", "20000"});
  Ok({"wait"});
  const std::string calls = Ok({"calls"});
  EXPECT_NE(calls.find(R"("callId":5)"), std::string::npos) << calls;
  EXPECT_NE(calls.find(R"("state":"active")"), std::string::npos) << calls;
  EXPECT_TRUE(LogShows("session-state 1 call=5")) << "the plug-in did not receive the accept request";

  // Putting the headset on (a new headset is not worn) and taking it off reaches the plug-in's
  // device sink.
  Ok({"don", device});
  Ok({"doff", device});
  Ok({"wait"});
  EXPECT_TRUE(LogShows("headset-state 13")) << "don did not reach the plug-in; the log:\n" << Log();
  EXPECT_TRUE(LogShows("headset-state 14")) << "doff did not reach the plug-in; the log:\n" << Log();

  // The softphone ends: the plug-in detaches.
  Ok({"process", "stop", "SimPhone"});
  Ok({"wait"});
  EXPECT_TRUE(LogShows("detached"));
  EXPECT_EQ(Ok({"sessions"}), "[]");

  EXPECT_EQ(host.Stop(), 0);
  EXPECT_NE(Log().find("trillohost stopped"), std::string::npos);
  // The plug-in left before the runtime stopped, and the socket is gone with the runtime.
  EXPECT_NE(Log().find("Trillo runtime stopped"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_scratch.root + "/run/trillo-control"));
  EXPECT_NE(Ctl({"running"}).exitCode, 0);
}

TEST_F(HostEndToEndTest, ABadCommandIsAnErrorAndChangesNothing) {
  Host host({m_pluginFolder});
  ASSERT_TRUE(host.Start());
  const std::vector<std::vector<std::string>> bad{
      {"attach", "floppy"}, {"press", "-", "elbow"}, {"ring", "SimTest", "five"}, {"teleport"}, {"don", "/no/such/device"}};
  for (const auto& args : bad) {
    const CtlResult result = Ctl(args);
    EXPECT_EQ(result.exitCode, 1) << args[0];
    EXPECT_EQ(result.output.rfind("ERROR ", 0), 0u) << args[0] << " -> " << result.output;
  }
  EXPECT_EQ(Ok({"devices"}), "[]");

  // Commands from standard input: the good ones are done, the tool reports the bad one.
  const std::string script = m_scratch.root + "/script.txt";
  std::ofstream(script) << "# a comment\nattach usb path=/sim/one\n\nfly\ndevices\n";
  const std::string shell = "exec " + std::string(VLM_TRILLOCTL) + " - < " + script;
  const Spawned child = Spawn({"/bin/sh", "-c", shell});
  ASSERT_GT(child.pid, 0);
  std::string output;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child.output, buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(child.output);
  EXPECT_EQ(WaitExit(child.pid, kGuardMs), 1);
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

TEST_F(HostEndToEndTest, PreferencesSurviveARestartOfTheHost) {
  {
    Host host({m_pluginFolder});
    ASSERT_TRUE(host.Start());
    Ok({"pref", "logLevel", "verbose"});
    Ok({"pref", "doffGuard", "true"});
    const CtlResult refused = Ctl({"pref", "logLevel", "loud"});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.output.find("must be one of low, medium, high, verbose"), std::string::npos) << refused.output;
    EXPECT_EQ(host.Stop(), 0);
  }
  Host host({m_pluginFolder});
  ASSERT_TRUE(host.Start());
  EXPECT_NE(Ok({"prefs", "logLevel"}).find(R"("value":"verbose")"), std::string::npos);
  EXPECT_NE(Ok({"prefs", "doffGuard"}).find(R"("value":"true")"), std::string::npos);
  EXPECT_EQ(host.Stop(), 0);
}

TEST_F(HostEndToEndTest, ACorruptPreferencesFileIsSetAsideAndDefaultsUsed) {
  fs::create_directories(fs::path(m_userConfig).parent_path());
  const std::string garbage = "{\"preferences\": {\"logLevel\": \"verbose\"";  // cut short
  std::ofstream(m_userConfig) << garbage;

  Host host({m_pluginFolder});
  ASSERT_TRUE(host.Start());
  EXPECT_NE(Ok({"prefs", "logLevel"}).find(R"("value":"low")"), std::string::npos);
  Ok({"pref", "keepLinkUp", "true"});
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

}  // namespace
}  // namespace TrilloSim
