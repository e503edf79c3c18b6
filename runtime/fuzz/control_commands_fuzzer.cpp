// Command lines run by a live simulated runtime in this process, through its control socket as
// trilloctl sends them: every line gets one reply line, "OK..." or "ERROR ...", and the runtime
// goes on answering. Each input is a few lines (a small script); between inputs the devices,
// calls and journal are cleared so that one input's world does not grow into the next one's.
//
// The runtime lives in a scratch folder of its own (every folder of the system moved there), so
// no input reaches the user's files; the waits' time-outs are cut to a few milliseconds and the
// process clock is left running (it is the harness's), so no input can hang the fuzzer; a
// firmware run takes its package from the scratch folder only.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "control/ControlProtocol.h"
#include "trillo/Exports.h"
#include "trillo_sim/Control.h"

namespace {

constexpr std::size_t kMaxLines = 8;
constexpr const char* kShortWaitMs = "5";

std::string g_scratch;
int g_socket = -1;

void Fail(const char* what) {
  (void)!::write(2, what, std::strlen(what));
  (void)!::write(2, "\n", 1);
  __builtin_trap();
}

void MoveFolders() {
  const char* parent = std::getenv("VLM_TEST_SCRATCH");
  std::string pattern = std::string(parent != nullptr && parent[0] == '/' ? parent : "/tmp") + "/vlm-fuzz-control.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) Fail("cannot create the scratch folder");
  g_scratch = pattern;
  for (const auto& [variable, folder] : std::vector<std::pair<const char*, const char*>>{
           {"XDG_DATA_HOME", "/local"},
           {"XDG_CONFIG_HOME", "/config"},
           {"XDG_RUNTIME_DIR", "/xdg-run"},
           {"VLM_COMMON_APPDATA", "/common"},
           {"VLM_RUN_DIR", "/run"},
           {"VLM_REGISTRY_ROOT", "/registry"},
           {"VLM_EXECUTABLE_DIR", "/bin"},
           {"TMPDIR", "/tmp"}}) {
    const std::string path = g_scratch + folder;
    ::mkdir(path.c_str(), 0700);
    ::setenv(variable, path.c_str(), 1);
  }
  ::unsetenv("VLM_DEVICE_INTERFACES");
  ::unsetenv("VLM_CLOCK");
}

int Connect() {
  const std::string path = TrilloSim::ControlSocketPath();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || path.empty() || path.size() >= sizeof address.sun_path) Fail("no control socket path");
  std::memcpy(address.sun_path, path.c_str(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) Fail("the control socket is not there");
  return fd;
}

// One line to the runtime, its one reply line back.
std::string Run(const std::string& line) {
  if (!TrilloSim::SendControlLine(g_socket, line)) Fail("the runtime closed the control socket");
  std::string reply;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(g_socket, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) Fail("the runtime closed the control socket without a reply");
    if (byte == '\n') break;
    reply.push_back(byte);
  }
  if (!(reply == "OK" || reply.rfind("OK ", 0) == 0 || reply.rfind("ERROR ", 0) == 0)) Fail("a reply that is neither OK nor ERROR");
  return reply;
}

// The line the harness lets through: the same command with short waits, the clock left running
// and firmware packages only from the scratch folder. Lines that do not split go as they are.
std::string Tamed(const std::string& line) {
  std::vector<std::string> words;
  std::string error;
  if (!TrilloSim::SplitControlLine(line, &words, &error) || words.empty()) return line;
  const std::string& command = words[0];
  // A time-out of at most two digits stays (0-99 ms); any other is cut short.
  auto shortWait = [&words](std::size_t index) {
    if (words.size() <= index) words.resize(index + 1);
    if (words[index].empty() || words[index].size() > 2) words[index] = kShortWaitMs;
  };
  if (command == "wait") {
    shortWait(1);
  } else if (command == "waitjournal" && words.size() >= 2) {
    shortWait(2);
  } else if (command == "dfu" && words.size() >= 3 && words[1] == "follow") {
    if (words.size() < 4) words.push_back("0");
    shortWait(4);
  } else if (command == "dfu" && words.size() >= 4 && words[1] == "run") {
    std::string name;
    for (char c : words[3]) name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '.' ? c : '_');
    words[3] = g_scratch + "/packages/" + name;
  } else if (command == "clock" && words.size() > 1 && words[1] != "advance") {
    words.resize(1);  // hold or a slower run would stretch every wait: the state is read instead
  } else {
    return line;
  }
  return TrilloSim::JoinControlLine(words);
}

void ClearWorld() {
  TrilloSim::Control& control = *TrilloSimControl();
  for (const auto& call : control.Calls()) control.EndCall(call.callId);
  for (const auto& device : control.Devices()) control.DetachDevice(device.path);
  control.ResumeSystem();
  control.WaitForEvents(1000);
  control.ClearJournal();
}

// At exit the runtime stops and its scratch folder goes.
void LeaveScratch() {
  if (g_socket >= 0) ::close(g_socket);
  ShutDownTrilloRuntime();
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MoveFolders();
  if (InitTrilloRuntime() != 0) Fail("the runtime did not start");
  std::atexit(LeaveScratch);
  g_socket = Connect();
  if (Run("running") != "OK true") Fail("the runtime does not say it runs");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  for (std::size_t lines = 0; lines < kMaxLines && start <= input.size(); ++lines) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    start = end + 1;
    // A line feed inside is the next line; a carriage return or NUL stays part of this one.
    if (line.size() > TrilloSim::kMaxControlLine) continue;  // the server refuses it unread
    Run(Tamed(line));
  }
  ClearWorld();
  return 0;
}
