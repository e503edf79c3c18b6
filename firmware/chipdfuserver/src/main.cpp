// ChipDfuServer: the local server of the CDfu class.
//   ChipDfuServer /RegServer | /UnregServer       registers or removes the server for the machine
//   ChipDfuServer /RegServerPerUser | /UnregServerPerUser   (or /RegServer /PerUser) for the user
//   ChipDfuServer                                  serves CDfu on the session bus (D-Bus activation
//                                                  starts it so) until its last object is gone
// Switches start with "/" or "-", in any case. VLM_CLOCK_CONTROL names a socket on which the
// server's clock can be moved (tests).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "CDfu.h"
#include "Registration.h"
#include "platform/ClockControl.h"
#include "platform/com/Bus.h"

using namespace Velmora;
using namespace Velmora::ChipDfu;

namespace {

std::atomic<bool> g_stop{false};

std::string OwnPath() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int Serve() {
  if (Com::CoInitializeEx(nullptr, Com::COINIT_APARTMENTTHREADED) != Com::S_OK) return 3;
  RegisterInterfaces();
  Platform::ThreadMessageQueue queue;
  std::unique_ptr<Platform::ClockControl::Server> clockControl;
  if (const char* path = std::getenv("VLM_CLOCK_CONTROL"); path != nullptr && *path != '\0') {
    std::string error;
    clockControl = Platform::ClockControl::Server::Start(path, &error);
    if (!clockControl) std::fprintf(stderr, "ChipDfuServer: VLM_CLOCK_CONTROL: %s\n", error.c_str());
  }
  if (!Com::Bus::Available()) {
    std::fprintf(stderr, "ChipDfuServer: no session bus\n");
    Com::CoUninitialize();
    return 4;
  }
  auto factory = Com::ClassFactory::Make(&Com::CreateObject<CDfu>);
  Com::DWORD cookie = 0;
  if (Com::FAILED(Com::CoRegisterClassObject(CLSID_CDfu, factory.Get(), Com::CLSCTX_LOCAL_SERVER, Com::REGCLS_MULTIPLEUSE,
                                             &cookie))) {
    std::fprintf(stderr, "ChipDfuServer: the class cannot be registered\n");
    Com::CoUninitialize();
    return 5;
  }
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGINT, [](int) { g_stop = true; });
  // The apartment's loop: the class object itself is the one module object left when the last
  // CDfu and lock have gone.
  while (!g_stop && Com::Bus::Available() && !(CDfu::AnyMade() && Com::ModuleLockCount() <= 1)) {
    if (!queue.WaitMessage(std::chrono::milliseconds(200))) continue;
    Platform::ThreadMessage message;
    while (queue.PeekMessage(message, Platform::PM_REMOVE)) {
      if (!CDfu::HandleThreadMessage(message)) Platform::DispatchMessage(message);
    }
  }
  Com::CoRevokeClassObject(cookie);
  factory.Reset();
  Com::CoUninitialize();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool registering = false, unregistering = false, perUser = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.size() < 2 || (word[0] != '/' && word[0] != '-')) continue;
    const std::string name = Lower(word.substr(word[1] == '-' ? 2 : 1));
    if (name == "regserver") registering = true;
    if (name == "unregserver") unregistering = true;
    if (name == "regserverperuser") registering = perUser = true;
    if (name == "unregserverperuser") unregistering = perUser = true;
    if (name == "peruser") perUser = true;
  }
  if (registering || unregistering) {
    const std::string server = OwnPath();
    const auto scope = perUser ? Com::Bus::ClassRegistration::Scope::User : Com::Bus::ClassRegistration::Scope::Machine;
    const Com::HRESULT hr = unregistering ? UnregisterServer(server, scope) : RegisterServer(server, scope);
    if (Com::FAILED(hr)) std::fprintf(stderr, "ChipDfuServer: registration failed: 0x%08X\n", static_cast<unsigned>(hr));
    return Com::FAILED(hr) ? 1 : 0;
  }
  return Serve();
}
