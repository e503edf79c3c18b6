// A suite update the whole way, as root (the service installs as root): the Updates page's
// requests to the runtime install an offered suite update, the runtime leaves the installation
// request, and the built UpdateWarden checks the signed installer and runs it, which records
// that it ran. Nothing is installed on the machine: the installer is a test program.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "HostProcess.h"
#include "ServiceTestSupport.h"
#include "TrustedSigner.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "service/InstallerJob.h"
#include "service/OutsideFiles.h"
#include "service/ScheduledUpdates.h"
#include "trillo/Trillo.h"
#include "trillo_sim/Control.h"

namespace {

using namespace ServiceTesting;
using Velmora::Platform::WaitResult;

class SuiteUpdateTest : public ServiceFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service installs as root";
    ServiceFixture::SetUp();
    for (const char* folder : {"local", "run", "registry", "global"}) std::filesystem::create_directories(scratch / folder);
    environment.Set("XDG_DATA_HOME", scratch / "local");
    environment.Set("VLM_RUN_DIR", scratch / "run");
    environment.Set("VLM_REGISTRY_ROOT", scratch / "registry");
    environment.Set("VLM_GLOBAL_DIR", scratch / "global");
    PlaceLogConfiguration();
    ASSERT_TRUE(Velmora::Service::PrepareServiceDataFolder());
    trusted.Trust(scratch.Path());
    control = TrilloSimControl();
    ASSERT_EQ(InitTrilloRuntime(), 0);
    started = true;
    api = getTrilloRestAPI();
    ASSERT_NE(api, nullptr);
    ASSERT_TRUE(control->SetProgressPace(0).ok);
  }
  void TearDown() override {
    if (started) ShutDownTrilloRuntime();
    ServiceFixture::TearDown();
  }

  // A request of the page's, as its reply.
  Json::Value Page(const std::string& uri) {
    std::u16string reply(65536, u'\0');
    EXPECT_EQ(api->request(Velmora::Platform::ToUtf16(uri).c_str(), nullptr, reply.data(), static_cast<int>(reply.size())), 0)
        << uri;
    const std::string text = Velmora::Platform::ToUtf8(reply.c_str());
    Json::Value value;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, nullptr)) << uri << " -> " << text;
    return value;
  }

  TrustedSigner trusted;
  TrilloSim::Control* control = nullptr;
  ITrilloRestAPI* api = nullptr;
  bool started = false;
};

TEST_F(SuiteUpdateTest, ASuiteUpdateFromTheUpdatesPageIsInstalledByTheUpdateService) {
  const std::string ran = scratch / "ran";
  const std::string installer = trusted.InstallerFrom(VLM_TEST_INSTALLER_NEW, "TrilloSetup-99.run");
  TrilloSim::UpdateOffer offer;
  offer.type = "software";
  offer.mode = "silent";
  offer.version = "99.0";
  offer.package = installer;
  std::string id;
  ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);

  // The page: the offered update in the list, then installed; the runtime moves it to its end.
  const Json::Value offers = Page("/trilloapi/updates/getupdates");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0]["id"], id);
  ASSERT_EQ(Page("/trilloapi/updates/start?id=" + id + "&next=0&pid=")["status"], "success");
  ASSERT_TRUE(Velmora::Testing::Eventually([&] {
    if (Page("/trilloapi/updates/status?id=" + id)["status"] == "completed") return true;
    control->AdvanceProgress(1);
    return false;
  }));
  EXPECT_EQ(Page("/trilloapi/updates/status?id=" + id)["reason"], "succeeded");
  ASSERT_TRUE(std::filesystem::exists(Velmora::Service::InstallRequestPath()));

  // The service, on a clock of its own that the test moves a poll at a time.
  const std::string socket = scratch / "clock";
  environment.Set("VLM_EXECUTABLE_DIR", std::nullopt);
  environment.Set("VLM_CLOCK", "hold");
  environment.Set("VLM_CLOCK_CONTROL", socket);
  environment.Set("VLM_TEST_INSTALLER_RECORD", ran);
  const auto service = Velmora::Platform::StartProcess(VLM_UPDATE_WARDEN, {});
  ASSERT_TRUE(service);
  const std::shared_ptr<void> stopper(nullptr, [&](void*) {
    if (service->IsRunning()) kill(service->Id(), SIGKILL);
  });
  const TrilloSim::Testing::Ctl ctl(VLM_TRILLOCTL);
  ASSERT_TRUE(Velmora::Testing::Eventually([&] {
    if (!ReadFile(ran).empty()) return true;
    ctl.Run({"--socket", socket, "clock", "advance", "2000"});
    return false;
  })) << ServiceLog();
  EXPECT_EQ(ReadFile(ran), "0 /Quiet /norestart SilentLaunch=1\n");
  EXPECT_FALSE(std::filesystem::exists(Velmora::Service::InstallRequestPath())) << "the request is consumed";

  ASSERT_EQ(kill(service->Id(), SIGTERM), 0);
  ASSERT_EQ(service->Wait(kGuard), WaitResult::Signalled);
  EXPECT_EQ(service->ExitCode(), 0);
}

// The schedule the page's request leaves is the one the service's job reads: its window opens
// and closes where the user put it.
TEST_F(SuiteUpdateTest, AnUpdateScheduledFromThePageOpensTheServicesWindow) {
  TrilloSim::UpdateOffer offer;
  offer.type = "software";
  std::string id;
  ASSERT_TRUE(control->OfferUpdate(offer, &id).ok);
  EXPECT_FALSE(Page("/trilloapi/updates/schedule?updateid=" + id + "&startDate=2026-12-17&startTime=22:00:00&endTime=02:00:00")
                   .isMember("error"));
  std::string text;
  ASSERT_EQ(Velmora::Service::ReadOutsideFile(Velmora::Service::ScheduleFilePath(), std::nullopt, text, "test"),
            Velmora::Service::OutsideRead::Read);
  const Velmora::Service::Schedule schedule = Velmora::Service::ParseSchedule(text);
  ASSERT_EQ(schedule.updates.size(), 1u);
  EXPECT_EQ(schedule.updates[0].updateID, id);
  const auto at = [](const char* when) {
    std::tm utc {};
    strptime(when, "%Y-%m-%d %H:%M:%S", &utc);
    return std::chrono::system_clock::from_time_t(timegm(&utc));
  };
  for (const auto& [when, open] : {std::pair{"2026-12-17 23:30:00", true}, std::pair{"2026-12-18 01:00:00", true},
                                   std::pair{"2026-12-18 12:00:00", false}, std::pair{"2026-12-16 23:30:00", false}}) {
    EXPECT_EQ(Velmora::Service::UpdateWindowOpen(schedule.updates, at(when)), open) << when;
  }
}

}  // namespace
