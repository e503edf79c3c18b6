// The tray following the simulated runtime while devices come and go: the primary device, bases
// and their headsets, charging, mute, the screen-lock warning, firmware updates, console sessions,
// the agent device and the menu's commands.
#include <future>
#include <mutex>

#include "TrayTestSupport.h"
#include "tray/MenuCommands.h"

namespace TrayTesting {
namespace {

using namespace Velmora::Platform;
using Strings = std::vector<std::string>;

constexpr int kArvel3 = 0xA341;
constexpr int kQuill = 0x0C31;  // an amplifier with the agent audio controls

class TrayEventsTest : public TrayControllerTest {
 protected:
  std::vector<TrayBalloon> Balloons() { return Shown().balloons; }

  std::vector<std::string> BalloonTitles() {
    std::vector<std::string> titles;
    for (const auto& balloon : Balloons()) titles.push_back(Title(balloon));
    return titles;
  }

  // Registered once: one mute event, one balloon.
  void ExpectOneReactionToMute(const std::string& path) {
    icon.backend->ClearHistory();
    ASSERT_TRUE(control->SetMute(path, true).ok);
    Settle();
    EXPECT_EQ(Balloons().size(), 1u);
    EXPECT_EQ(Shown().picture, TRAY_ICON_MUTED);
  }

  // A Bluetooth adapter with its headset connected.
  std::string AttachAdapterWithArvel3() {
    TrilloSim::DeviceSpec spec;
    spec.kind = TrilloSim::DeviceKind::BluetoothAdapter;
    spec.headsetProductId = kArvel3;
    spec.headsetName = "Arvel 3";
    return Attach(spec);
  }

  std::string AttachBase() {
    TrilloSim::DeviceSpec spec;
    spec.kind = TrilloSim::DeviceKind::BaseHeadset;
    spec.productId = 0xA201;
    return Attach(spec);
  }
};

TEST_F(TrayEventsTest, TheActiveHeadsetIsShown) {
  CreateMenu();
  AttachUsb(0xA101, "First");
  const std::string second = AttachUsb(0xA102, "Second");
  Settle();
  EXPECT_EQ(U8(Shown().tooltip), "First");
  ASSERT_TRUE(control->SetActiveDevice(second).ok);
  Settle();
  const auto shown = Shown();
  EXPECT_EQ(shown.picture, TRAY_ICON_DEVICE);
  EXPECT_EQ(U8(shown.tooltip), "Second");
  EXPECT_EQ(MenuTexts(shown.menu), (Strings{"Second", "menuMute", "---", "menuQuitApp"}));
}

// When another device becomes primary, the former one (its mute, the headset on its base) no
// longer reaches the tray.
TEST_F(TrayEventsTest, AfterAnotherDeviceBecomesPrimaryTheFormerOneIsNotFollowed) {
  const std::string adapter = AttachAdapterWithArvel3();
  CreateMenu();
  ASSERT_EQ(U8(Shown().tooltip), "Arvel 3");

  const std::string desk = AttachUsb(0xA101, "Desk");
  ASSERT_TRUE(control->SetActiveDevice(desk).ok);
  Settle();
  EXPECT_EQ(U8(Shown().tooltip), "Desk");
  icon.backend->ClearHistory();
  ASSERT_TRUE(control->SetMute(adapter, true).ok);
  Settle();
  EXPECT_TRUE(Balloons().empty());
  EXPECT_EQ(Shown().picture, TRAY_ICON_DEVICE);
  EXPECT_EQ(U8(Shown().tooltip), "Desk");

  // Another base, without a headset, shows itself: not the headset of the former base.
  TrilloSim::DeviceSpec second;
  second.kind = TrilloSim::DeviceKind::BluetoothAdapter;
  second.productName = "Second base";
  const std::string secondBase = Attach(second);
  ASSERT_TRUE(control->SetActiveDevice(secondBase).ok);
  Settle();
  EXPECT_EQ(U8(Shown().tooltip), "Second base");
  EXPECT_EQ(Shown().picture, TRAY_ICON_DEVICE);
}

// A text lookup may wait for the pages (up to ten seconds before they have posted their texts):
// the tray never looks one up while it holds its device lock, which runtime callbacks wait for.
TEST_F(TrayEventsTest, NoTextIsLookedUpWhileTheDeviceLockIsHeld) {
  ASSERT_TRUE(control->SetUserPreference("doffGuard", "true").ok);
  const std::string base = AttachBase();
  struct Found {
    std::mutex lock;
    std::vector<std::string> lockedDuring;
  };
  const auto found = std::make_shared<Found>();
  host->onLookup = [this, found](const std::string& key) {
    SysTrayMenu* tray = menu.get();
    if (tray == nullptr) return;
    auto probe = std::async(std::launch::async, [tray] { return tray->isBlacklisted(); });
    if (probe.wait_for(kWait) != std::future_status::ready) {
      std::lock_guard<std::mutex> guard(found->lock);
      found->lockedDuring.push_back(key);
    }
  };
  CreateMenu();
  ASSERT_TRUE(control->SetBaseState(base, 19).ok);  // the screen-lock countdown
  ASSERT_TRUE(icon.backend->WaitUntil([](const auto& state) {
    return !state.balloons.empty() && Title(state.balloons.back()) == "locking";
  }, 4 * kWait));
  ASSERT_TRUE(control->DetachDevice(base).ok);  // the primary device goes
  Settle();
  EXPECT_EQ(U8(Shown().tooltip), "menuNoHeadset");
  std::lock_guard<std::mutex> guard(found->lock);
  EXPECT_TRUE(found->lockedDuring.empty()) << found->lockedDuring.front();
}

TEST_F(TrayEventsTest, ABaseAndItsBluetoothHeadsetAreShownOnce) {
  const std::string direct = AttachUsb(kArvel3, "Arvel 3");
  CreateMenu();
  EXPECT_EQ(U8(Shown().tooltip), "Arvel 3");

  const std::string adapter = AttachAdapterWithArvel3();
  ASSERT_TRUE(control->SetActiveDevice(adapter).ok);
  Settle();
  // The direct appearance was detached: one entry names the headset.
  EXPECT_EQ(JournalCount("register-command " + direct + " 32"), 1);
  auto shown = Shown();
  EXPECT_EQ(U8(shown.tooltip), "Arvel 3");
  EXPECT_EQ(MenuTexts(shown.menu), (Strings{"Arvel 3", "menuBattery (off)", "menuMute", "---", "menuQuitApp"}));

  // The same model plugged in directly while it is connected through the base is refused.
  control->ClearJournal();
  const std::string again = AttachUsb(kArvel3, "Arvel 3 again");
  Settle();
  EXPECT_EQ(JournalCount("register-command " + again + " 16"), 0);
  EXPECT_EQ(MenuTexts(Shown().menu), MenuTexts(shown.menu));

  // The headset leaves the base: the base shows itself.
  ASSERT_TRUE(control->DisconnectHeadset(adapter).ok);
  Settle();
  EXPECT_EQ(U8(Shown().tooltip), "Linkra U10");
}

TEST_F(TrayEventsTest, DetachingThePrimaryDeviceShowsNoDeviceUntilTheNextIsActive) {
  const std::string only = AttachUsb(0xA101, "Only");
  CreateMenu();
  ASSERT_TRUE(control->DetachDevice(only).ok);
  Settle();
  auto shown = Shown();
  EXPECT_EQ(shown.picture, TRAY_ICON_NO_DEVICE);
  EXPECT_EQ(U8(shown.tooltip), "menuNoHeadset");
  EXPECT_EQ(MenuTexts(shown.menu), (Strings{"menuNoHeadset (off)", "---", "menuOpenClient", "---", "menuQuitApp"}));

  // Two devices: when the primary one goes, the runtime's "added" event names the next, which
  // the tray adopts.
  const std::string first = AttachUsb(0xA101, "First");
  AttachUsb(0xA102, "Second");
  Settle();
  EXPECT_EQ(U8(Shown().tooltip), "First");
  ASSERT_TRUE(control->DetachDevice(first).ok);
  Settle();
  shown = Shown();
  EXPECT_EQ(U8(shown.tooltip), "Second");
  EXPECT_EQ(MenuTexts(shown.menu), (Strings{"Second", "menuMute", "---", "menuQuitApp"}));
}

TEST_F(TrayEventsTest, ChargingThatStartsShowsOneBalloon) {
  const std::string path = AttachUsb(0xA321, "Buds");
  CreateMenu();
  const auto battery = [&](int index, int charge) {
    TrilloSim::BatterySpec spec;
    spec.levelIndex = index;
    spec.chargeState = charge;
    ASSERT_TRUE(control->SetBattery(path, spec).ok);
    Settle();
  };
  battery(2, 0);
  EXPECT_EQ(Shown().picture, TRAY_ICON_BATTERY_MEDIUM);
  EXPECT_TRUE(Balloons().empty());
  battery(2, 4);
  battery(3, 5);  // still charging: no second balloon
  auto balloons = Balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(balloons[0].text, u"battery-Charging");
  EXPECT_EQ(Title(balloons[0]), "Buds");
  EXPECT_EQ(balloons[0].picture, BALLOON_ICON_CHARGING);
  EXPECT_EQ(balloons[0].timeoutMs, 2000);
  EXPECT_EQ(Shown().picture, TRAY_ICON_CHARGING);
  EXPECT_EQ(U8(Shown().tooltip), "Buds\nbattery-Charging");
  battery(4, 0);
  battery(4, 3);  // stops and starts again: a new balloon
  EXPECT_EQ(Balloons().size(), 2u);
}

TEST_F(TrayEventsTest, MuteOnTheHeadsetShowsABalloonMuteFromTheMenuDoesNot) {
  const std::string path = AttachUsb(0xA101, "Desk");
  CreateMenu();
  ASSERT_TRUE(control->SetMute(path, true).ok);
  Settle();
  auto shown = Shown();
  EXPECT_EQ(shown.picture, TRAY_ICON_MUTED);
  EXPECT_EQ(U8(shown.tooltip), "Desk\nmenuMUTEON");
  ASSERT_EQ(shown.balloons.size(), 1u);
  EXPECT_EQ(shown.balloons[0].text, u"menuMUTEON");
  EXPECT_EQ(Title(shown.balloons[0]), "Desk");
  EXPECT_EQ(shown.balloons[0].picture, BALLOON_ICON_MUTED);

  // Unmuted from the menu: the device reports it, the picture follows, no balloon.
  const int unmute = MenuIndex(shown, "menuUnMute");
  ASSERT_GE(unmute, 0);
  icon.backend->ChooseMenuEntry(unmute);
  Settle();
  shown = Shown();
  EXPECT_EQ(JournalCount("mute-headset " + path + " off"), 1);
  EXPECT_EQ(shown.picture, TRAY_ICON_DEVICE);
  EXPECT_EQ(shown.balloons.size(), 1u);

  // The next change on the headset shows its balloon again; a repeated state shows nothing.
  ASSERT_TRUE(control->SetMute(path, true).ok);
  ASSERT_TRUE(control->SetMute(path, true).ok);
  Settle();
  EXPECT_EQ(Shown().balloons.size(), 2u);
}

// The agent device's mute alert comes through the advanced settings (counted 1 or 3 when the
// visible reminder is on): the wearer's voice while muted brings the reminder only then.
TEST_F(TrayEventsTest, TheAgentDevicesMuteAlertDecidesTheMuteReminder) {
  const std::string agent = AttachUsb(kQuill, "Quill");
  CreateMenu();
  ASSERT_TRUE(control->SetMute(agent, true).ok);
  Settle();
  icon.backend->ClearHistory();
  const struct {
    const char* setting;
    bool reminder;
  } cases[] = {{"voiceVisible", true}, {"voiceVisibleAndAudible", true}, {"voiceAudible", false}, {"off", false}};
  for (const auto& testCase : cases) {
    ASSERT_TRUE(control->SetSetting(agent, 43, testCase.setting).ok);
    icon.backend->ClearHistory();
    ASSERT_TRUE(control->DetectVoice(agent).ok);
    Settle();
    EXPECT_EQ(BalloonTitles(), testCase.reminder ? Strings{"Quill"} : Strings{}) << testCase.setting;
  }
}

TEST_F(TrayEventsTest, TheBasesLockStatesCountDownThenLock) {
  ASSERT_TRUE(control->SetUserPreference("doffGuard", "true").ok);
  const std::string base = AttachBase();
  CreateMenu();
  icon.backend->ClearHistory();
  ASSERT_TRUE(control->SetBaseState(base, 19).ok);
  ASSERT_TRUE(icon.backend->WaitUntil([](const auto& state) {
    return !state.balloons.empty() && Title(state.balloons.back()) == "locking";
  }, kWait));
  EXPECT_EQ(BalloonTitles(), (Strings{"screenLock in 5 seconds.", "screenLock in 4 seconds.", "screenLock in 3 seconds.",
                                      "screenLock in 2 seconds.", "screenLock in 1 second.", "locking"}));
  for (const auto& balloon : Balloons()) {
    EXPECT_EQ(balloon.text, u"howToPreventScreenLock");
    EXPECT_EQ(balloon.picture, BALLOON_ICON_LOCK);
  }
  // Back on the base after the countdown ended: nothing changes.
  ASSERT_TRUE(control->SetBaseState(base, 18).ok);
  Settle();
  EXPECT_EQ(Balloons().size(), 6u);
}

TEST_F(TrayEventsTest, TakingTheHeadsetBackCancelsTheWarning) {
  ASSERT_TRUE(control->SetUserPreference("doffGuard", "true").ok);
  const std::string base = AttachBase();
  TrayTimings slow = FastTimings();
  slow.countdownTick = std::chrono::minutes(1);  // the countdown waits while the test acts
  CreateMenu(slow);
  icon.backend->ClearHistory();
  ASSERT_TRUE(control->SetBaseState(base, 19).ok);
  Settle();
  ASSERT_EQ(BalloonTitles(), (Strings{"screenLock in 5 seconds."}));
  ASSERT_TRUE(icon.backend->Snapshot().balloon.has_value());
  ASSERT_TRUE(control->SetBaseState(base, 18).ok);
  Settle();
  EXPECT_FALSE(icon.backend->Snapshot().balloon.has_value());
  // The next removal starts from 5 again.
  ASSERT_TRUE(control->SetBaseState(base, 19).ok);
  Settle();
  EXPECT_EQ(BalloonTitles(), (Strings{"screenLock in 5 seconds.", "screenLock in 5 seconds."}));
  ASSERT_TRUE(control->SetBaseState(base, 18).ok);
  Settle();
}

TEST_F(TrayEventsTest, NoWarningWithoutTheUsersScreenLock) {
  const std::string base = AttachBase();
  CreateMenu();
  icon.backend->ClearHistory();
  ASSERT_TRUE(control->SetBaseState(base, 19).ok);
  Settle();
  EXPECT_TRUE(Balloons().empty());
}

TEST_F(TrayEventsTest, AFirmwareUpdateStopsTheTrayAndItsEndAdoptsTheDevicesAgain) {
  const std::string path = AttachUsb(0xA101, "Desk");
  CreateMenu();
  control->ClearJournal();
  ASSERT_TRUE(control->FirmwareUpdateStarting().ok);
  Settle();
  EXPECT_FALSE(menu->IsRunning());
  EXPECT_EQ(JournalCount("register-command " + path + " 32"), 1);
  EXPECT_EQ(Shown().picture, TRAY_ICON_NO_DEVICE);

  // Nothing the device reports reaches the stopped tray.
  icon.backend->ClearHistory();
  ASSERT_TRUE(control->SetMute(path, true).ok);
  Settle();
  EXPECT_TRUE(Balloons().empty());
  EXPECT_EQ(Shown().picture, TRAY_ICON_NO_DEVICE);

  ASSERT_TRUE(control->FirmwareUpdateEnded().ok);
  Settle();
  EXPECT_TRUE(menu->IsRunning());
  EXPECT_EQ(JournalCount("register-command " + path + " 16"), 1);
  EXPECT_EQ(U8(Shown().tooltip), "Desk\nmenuMUTEON");
  EXPECT_EQ(Shown().picture, TRAY_ICON_MUTED);
  ASSERT_TRUE(control->SetMute(path, false).ok);
  Settle();
  EXPECT_EQ(Balloons().size(), 1u);  // one reaction per event
}

// A page that loads again during the update (a reload, another language) asks for the
// initialisation once more: the tray stays stopped until the update has ended.
TEST_F(TrayEventsTest, APageLoadDuringAFirmwareUpdateDoesNotRestartTheTray) {
  const std::string path = AttachUsb(0xA101, "Desk");
  CreateMenu();
  ASSERT_TRUE(control->FirmwareUpdateStarting().ok);
  Settle();
  ASSERT_FALSE(menu->IsRunning());
  control->ClearJournal();
  InitMenu();
  EXPECT_FALSE(menu->IsRunning());
  EXPECT_EQ(JournalCount("register-command " + path + " 16"), 0);
  EXPECT_EQ(Shown().picture, TRAY_ICON_NO_DEVICE);

  ASSERT_TRUE(control->FirmwareUpdateEnded().ok);
  Settle();
  EXPECT_TRUE(menu->IsRunning());
  EXPECT_EQ(JournalCount("register-command " + path + " 16"), 1);
  EXPECT_EQ(U8(Shown().tooltip), "Desk");
}

TEST_F(TrayEventsTest, ConsoleSessionsRestartTheTrayWithoutDuplicateRegistrations) {
  const std::string path = AttachUsb(0xA101, "Desk");
  control->ClearJournal();
  CreateMenu();
  // Every page load asks for the initialisation again: it happens once per runtime start.
  InitMenu();
  InitMenu();
  EXPECT_EQ(JournalCount("register-command " + path + " 16"), 1);

  // The console is disconnected: the tray stops, the runtime goes.
  menu->Exit();
  menu->Exit();  // the shutdown's second Exit is harmless
  EXPECT_FALSE(menu->IsRunning());
  ShutDownTrilloRuntime();

  // Connected again: a new runtime, the tray follows it.
  StartRuntime();
  menu->SetNotificationManager(Get(&getNotificationManager));
  control->ClearJournal();
  InitMenu();
  InitMenu();
  EXPECT_TRUE(menu->IsRunning());
  EXPECT_EQ(JournalCount("register-command " + path + " 16"), 1);
  EXPECT_EQ(U8(Shown().tooltip), "Desk");

  ExpectOneReactionToMute(path);
}

TEST_F(TrayEventsTest, AnUpdateEndingDoesNotRestartATrayStoppedWithItsConsole) {
  const std::string path = AttachUsb(0xA101, "Desk");
  CreateMenu();
  menu->Exit();
  control->ClearJournal();
  ASSERT_TRUE(control->FirmwareUpdateStarting().ok);
  ASSERT_TRUE(control->FirmwareUpdateEnded().ok);
  Settle();
  EXPECT_FALSE(menu->IsRunning());
  EXPECT_EQ(JournalCount("register-command " + path + " 16"), 0);
}

TEST_F(TrayEventsTest, MenuCommandsOpenPagesAndQuit) {
  AttachUsb(0xA101, "Desk");
  CreateMenu();
  auto shown = Shown();

  // No page while a firmware update runs.
  host->dfuOngoing = true;
  icon.backend->ChooseMenuEntry(0);
  EXPECT_TRUE(host->Calls().empty());
  host->dfuOngoing = false;
  icon.backend->ChooseMenuEntry(0);
  EXPECT_EQ(host->Calls(), (Strings{"main window", "script " + MenuHandler::AboutPageScript(0xA101)}));

  // An update notice: clicking it shows the updates page (a page command run in the page).
  ASSERT_TRUE(control->NotifyUpdate("multiple").ok);
  Settle();
  auto balloons = Balloons();
  ASSERT_EQ(balloons.size(), 1u);
  EXPECT_EQ(Title(balloons[0]), "Velmora");
  EXPECT_EQ(balloons[0].text, u"updatesAvailable");
  EXPECT_EQ(balloons[0].picture, BALLOON_ICON_INFO);
  EXPECT_EQ(balloons[0].timeoutMs, 10000);
  icon.backend->ClickBalloon();
  EXPECT_EQ(host->Calls(), (Strings{"main window", "script " + MenuHandler::AboutPageScript(0xA101), "main window",
                                    "page command 2"}));
  ASSERT_TRUE(control->NotifyUpdate("Desk").ok);
  Settle();
  EXPECT_EQ(Title(Balloons().back()), "Desk");
  EXPECT_EQ(Balloons().back().text, u"updateAvailable");

  icon.backend->ChooseMenuEntry(MenuIndex(Shown(), "menuQuitApp"));
  EXPECT_EQ(host->Calls().back(), "quit");
}

TEST_F(TrayEventsTest, TheAgentDevicesAudioControlsFollowCallsAndMute) {
  const std::string agent = AttachUsb(kQuill, "Quill");
  CreateMenu();
  EXPECT_EQ(MenuTexts(Shown().menu),
            (Strings{"Quill", "voiceNotesOff (off)", "playPCAudioOff (off)", "menuMute", "---", "menuQuitApp"}));

  // A call that ends at the agent device switches its controls off.
  control->ClearJournal();
  ASSERT_TRUE(control->RaiseCallState("", CallState_CallEnded, 7).ok);
  Settle();
  EXPECT_EQ(JournalCount("voice-notes " + agent + " off"), 1);
  EXPECT_EQ(JournalCount("play-pc-audio " + agent + " off"), 1);

  // Voice notes on, then the device is unmuted: they go off again.
  menu->ProcessAgentAudioControls(1);
  EXPECT_EQ(JournalCount("voice-notes " + agent + " on"), 1);
  ASSERT_TRUE(control->SetMute(agent, true).ok);
  Settle();
  control->ClearJournal();
  ASSERT_TRUE(control->SetMute(agent, false).ok);
  Settle();
  EXPECT_EQ(JournalCount("voice-notes " + agent + " off"), 1);
  EXPECT_EQ(JournalCount("third-audio-control " + agent + " off"), 1);

  // A call state of another device is not the agent's business.
  const std::string other = AttachUsb(0xA101, "Other");
  ASSERT_TRUE(control->SetActiveDevice(other).ok);
  Settle();
  control->ClearJournal();
  ASSERT_TRUE(control->RaiseCallState("", CallState_CallEnded, 8).ok);
  Settle();
  EXPECT_EQ(JournalCount("voice-notes"), 0);
}

TEST_F(TrayEventsTest, ResumingAttachesTheDevicesAgainAndAdoptsThePrimaryOne) {
  const std::string path = AttachUsb(0xA101, "Desk");
  CreateMenu();
  ASSERT_TRUE(control->SuspendSystem().ok);
  Settle();
  control->ClearJournal();
  ASSERT_TRUE(control->ResumeSystem().ok);
  Settle();
  EXPECT_EQ(JournalCount("register-command " + path + " 32"), 1);
  EXPECT_EQ(JournalCount("register-command " + path + " 16"), 1);
  EXPECT_EQ(U8(Shown().tooltip), "Desk");
  ExpectOneReactionToMute(path);
}

TEST_F(TrayEventsTest, SwitchingCallControlOffDetachesAndOnAdoptsAgain) {
  const std::string path = AttachUsb(0xA101, "Desk");
  CreateMenu();
  ASSERT_TRUE(control->SetUserPreference("callControl", "false").ok);
  Settle();
  EXPECT_EQ(JournalCount("register-command " + path + " 32"), 1);
  EXPECT_EQ(U8(Shown().tooltip), "menuNoHeadset");
  control->ClearJournal();
  ASSERT_TRUE(control->SetUserPreference("callControl", "true").ok);
  Settle();
  EXPECT_EQ(JournalCount("register-command " + path + " 16"), 1);
  EXPECT_EQ(U8(Shown().tooltip), "Desk");
}

TEST_F(TrayEventsTest, AMutedHeadsetOnABaseRemindsWhenItHearsItsWearer) {
  const std::string adapter = AttachAdapterWithArvel3();
  CreateMenu();
  icon.backend->ClearHistory();
  ASSERT_TRUE(control->DetectVoice(adapter).ok);
  Settle();
  const auto reminded = [](const auto& state) {
    for (const auto& balloon : state.balloons) {
      if (balloon.text == u"muteison" && Title(balloon) == "Arvel 3" && balloon.timeoutMs == 6000) return true;
    }
    return false;
  };
  EXPECT_TRUE(icon.backend->WaitUntil(reminded, kWait));
}

}  // namespace
}  // namespace TrayTesting
