#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include "HostProcess.h"
#include "ServiceTestSupport.h"
#include "platform/Process.h"

namespace {

using namespace ServiceTesting;
using Velmora::Platform::StartProcess;
using Velmora::Platform::WaitResult;

// trilloctl, the program itself, on the service's clock socket: its reply line and exit status.
std::pair<std::string, int> Trilloctl(const std::string& socket, const std::string& command) {
  std::vector<std::string> args{"--socket", socket};
  std::istringstream words(command);
  for (std::string word; words >> word;) args.push_back(word);
  const auto reply = TrilloSim::Testing::Ctl(VLM_TRILLOCTL).Run(args);
  return {reply.line, reply.exitCode};
}

// The clock's state in an "OK <state>" reply (null for anything else).
Json::Value State(const std::string& reply) {
  Json::Value state;
  if (reply.rfind("OK ", 0) != 0) return state;
  Json::CharReaderBuilder builder;
  std::string error;
  std::istringstream text(reply.substr(3));
  if (!Json::parseFromStream(builder, text, &state, &error)) return Json::Value();
  return state;
}

// Tests move the service's clock from outside, as they move the runtime host's: the built
// program started held serves its clock on the socket VLM_CLOCK_CONTROL names.
TEST(ServiceClockTest, TrilloctlMovesTheRunningServicesClock) {
  Velmora::Testing::ScratchFolder scratch;
  Velmora::Testing::ScopedEnvironment environment;
  environment.Set("VLM_COMMON_APPDATA", scratch / "common");
  environment.Set("VLM_CLOCK", "hold");
  const std::string socket = scratch / "clock";
  environment.Set("VLM_CLOCK_CONTROL", socket);
  const auto service = StartProcess(VLM_UPDATE_WARDEN, {});
  ASSERT_TRUE(service);
  // A failed step must not leave the service running.
  const std::shared_ptr<void> stopper(nullptr, [&](void*) {
    if (service->IsRunning()) kill(service->Id(), SIGKILL);
  });
  ASSERT_TRUE(Eventually([&] { return Trilloctl(socket, "clock").second == 0; }));

  struct stat info{};
  ASSERT_EQ(lstat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const Json::Value held = State(Trilloctl(socket, "clock").first);
  EXPECT_EQ(held["mode"].asString(), "held");
  const auto moved = Trilloctl(socket, "clock advance 3600000");
  ASSERT_EQ(moved.second, 0) << moved.first;
  EXPECT_EQ(State(moved.first)["nowMs"].asInt64(), held["nowMs"].asInt64() + 3600000);

  // Refusals leave the clock as it was; the socket knows nothing but the clock.
  for (const char* bad : {"clock advance -5", "clock run 0", "clock fast", "attach usb"}) {
    const auto refused = Trilloctl(socket, bad);
    EXPECT_EQ(refused.second, 1) << bad;
    EXPECT_THAT(refused.first, ::testing::HasSubstr("ERROR")) << bad;
  }
  EXPECT_EQ(State(Trilloctl(socket, "clock").first)["nowMs"], State(moved.first)["nowMs"]);
  EXPECT_EQ(State(Trilloctl(socket, "clock run 50").first)["factor"].asDouble(), 50.0);

  ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
  ASSERT_EQ(service->Wait(kGuard), WaitResult::Signalled);
  EXPECT_EQ(service->ExitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket)) << "the socket goes with the service";
}

}  // namespace
