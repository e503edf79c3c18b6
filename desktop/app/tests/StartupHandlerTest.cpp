/*
 * Checks which strategy GetStartupHandler picks, what each strategy asks of the runtime, how the
 * tray follows console connects and disconnects, and which plugin folders are listed. The fixture
 * starts a simulated runtime for each case; Sim() sets its run mode, and JournalOf returns the
 * lines one operation adds to its journal. The command line and the tray's owner are process-wide,
 * so cases set them before the call that uses them and clear them afterwards.
 */
#include "app/StartupHandler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <typeinfo>

#include "TestFolders.h"
#include "app/ConsoleSession.h"
#include "app/MainWindow.h"
#include "app/ProgramObjects.h"
#include "app/UiFaces.h"
#include "platform/Text.h"
#include "trillo/Exports.h"
#include "trillo_sim/Control.h"

using namespace DeskConsoleTesting;
using Velmora::Platform::ToUtf16;

namespace {

namespace fs = std::filesystem;

void SetCommandLine(std::vector<std::string> argv) {
  auto commandLine = std::make_shared<Velmora::Platform::CommandLine>();
  commandLine->InitFromArgv(argv);
  SetCommandLineObject(std::move(commandLine));
}

// The simulated runtime in this process, fully started. The runtime keeps the folders of its
// configuration for the whole process, so all cases share one set of folders.
class StartupHandlerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suiteFolders = new TestFolders; }
  static void TearDownTestSuite() {
    delete suiteFolders;
    suiteFolders = nullptr;
  }

  StartupHandlerTest() : folders(*suiteFolders) {
    folders.Use();
    SetCommandLine({"DeskConsole"});
    InitTrilloRuntime();
    // Comes after the runtime it builds on. Without this step GetStartupHandler gives a
    // NullStartupHandler whatever the run mode, as a case below shows.
    InitTrilloSupportModules();
  }
  ~StartupHandlerTest() override {
    // The runtime goes down while the command line is still set, the reverse of the constructor's
    // order.
    ShutDownTrilloRuntime();
    SetCommandLineObject(nullptr);
  }

  static TrilloSim::Control& Sim() { return *TrilloSimControl(); }

  std::unique_ptr<IStartupHandler> HandlerForRunMode(int runMode) {
    // The mode must be set before the next call, which reads it to choose the strategy. That call
    // returns a raw pointer, wrapped at once so that the handler is deleted.
    EXPECT_TRUE(Sim().SetRunMode(runMode).ok);
    return std::unique_ptr<IStartupHandler>(GetStartupHandler());
  }

  // The journal lines an operation causes.
  std::vector<std::string> JournalOf(const std::function<void()>& operation) {
    // Cleared first, so that lines from the fixture's own start or an earlier operation do not
    // count.
    Sim().ClearJournal();
    operation();
    return Sim().Journal();
  }

  static TestFolders* suiteFolders;
  const TestFolders& folders;
};

TestFolders* StartupHandlerTest::suiteFolders = nullptr;

TEST_F(StartupHandlerTest, RunModeChoosesTheStrategy) {
  const struct {
    int runMode;
    const std::type_info& strategy;
  } cases[] = {
      {0, typeid(NormalStartupHandler)}, {1, typeid(NormalStartupHandler)}, {2, typeid(MassDFUStartupHandler)},
      {3, typeid(NullStartupHandler)},   {99, typeid(NullStartupHandler)},
  };
  for (const auto& c : cases) {
    const auto handler = HandlerForRunMode(c.runMode);
    ASSERT_NE(handler, nullptr);
    // typeid of the object gives its dynamic type, so a class derived from the expected one would
    // not pass.
    EXPECT_EQ(typeid(*handler), c.strategy) << "run mode " << c.runMode;
  }
}

TEST_F(StartupHandlerTest, InstallEventsWinOverTheRunMode) {
  SetCommandLine({"DeskConsole", "-installevent"});
  // Without the switch, modes 0 and 2 lead to different strategies, so the same answer for each
  // shows that the mode has no say.
  for (const int runMode : {0, 2, 7}) {
    const auto handler = HandlerForRunMode(runMode);
    EXPECT_EQ(typeid(*handler), typeid(InstallerEventsStartupHandler)) << "run mode " << runMode;
  }
}

TEST_F(StartupHandlerTest, WithoutConfigurationManagerNothingStarts) {
  // The fixture has already started the support modules, so the runtime is taken down and started
  // again without them. The destructor then shuts down this second start.
  ShutDownTrilloRuntime();
  InitTrilloRuntime();  // the support modules (configuration) are not started
  const std::unique_ptr<IStartupHandler> handler(GetStartupHandler());
  EXPECT_EQ(typeid(*handler), typeid(NullStartupHandler));
}

TEST_F(StartupHandlerTest, EachStrategyAsksTheRuntimeForItsPart) {
  const std::string pluginLine = "load-plugins " + folders.root + "/bin/Plugins " + folders.root;
  // The folder must exist for pluginLine to hold; otherwise the current folder would take its
  // place in the list.
  fs::create_directories(folders.root + "/bin/Plugins");
  const struct {
    int runMode;
    std::vector<std::string> start, exit, delayed;
  } cases[] = {
      {0,
       {"configuration start", pluginLine, "client-state 2 1", "configuration start-completed"},
       {"enterprise-connector exit", "configuration exit"},
       {"enterprise-connector start"}},
      {2, {}, {"enterprise-connector exit"}, {"enterprise-connector start"}},
      {5, {}, {}, {}},
  };
  // The lists are compared whole, so an extra, missing or reordered line fails. For mode 0 the
  // connector starts last, in the delayed step, and exits first, before the configuration. Mode 5
  // leaves no line at all.
  for (const auto& c : cases) {
    const auto handler = HandlerForRunMode(c.runMode);
    EXPECT_EQ(JournalOf([&] { handler->Start(); }), c.start) << "run mode " << c.runMode;
    EXPECT_EQ(JournalOf([&] { handler->StartDelayedComponents(); }), c.delayed) << "run mode " << c.runMode;
    EXPECT_EQ(JournalOf([&] { handler->Exit(); }), c.exit) << "run mode " << c.runMode;
  }

  SetCommandLine({"DeskConsole", "--installevent"});
  const std::unique_ptr<IStartupHandler> installer(GetStartupHandler());
  EXPECT_EQ(JournalOf([&] { installer->Start(); }),
            (std::vector<std::string>{"configuration start", "enterprise-connector start"}));
  // This strategy already started the connector in Start, so nothing is left for the delayed step.
  EXPECT_TRUE(JournalOf([&] { installer->StartDelayedComponents(); }).empty());
  EXPECT_EQ(JournalOf([&] { installer->Exit(); }),
            (std::vector<std::string>{"enterprise-connector exit", "configuration exit"}));
}

// Records what the console-session handlers and the start-up ask of the tray menu.
class RecordingTrayMenu : public ITrayMenu {
 public:
  void ShowTray() override {}
  void SetNotificationManager(INotificationManager*) override {}
  void Init(IDeviceManager*, ISessionManager*, ISessionManagerInt*, IConfigurationManager*, IUpdateNotifier*) override {
    Note("init");
  }
  void Exit() override { Note("exit"); }
  // Calls may be noted on the worker's thread while the test reads them here, hence the lock. The
  // copy stays valid after it is released.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_calls;
  }

 private:
  void Note(const std::string& call) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_calls.push_back(call);
  }
  std::mutex m_lock;
  std::vector<std::string> m_calls;
};

// A page load queues the tray's initialisation; when the console is disconnected before it ran,
// it must not run after the tray's Exit with the objects of the runtime that was shut down.
TEST_F(StartupHandlerTest, AConsoleDisconnectDropsTrayInitialisationsQueuedBeforeIt) {
  ASSERT_TRUE(Sim().SetRunMode(5).ok);  // a strategy that starts nothing of its own
  auto owned = std::make_unique<RecordingTrayMenu>();
  // The owner takes the object on the next line; this plain pointer is good until the reset at the
  // end of the case.
  RecordingTrayMenu* tray = owned.get();
  TrayMenuOwner() = std::move(owned);
  std::promise<void> release;
  std::shared_future<void> released(release.get_future());
  // Holds the worker until release is set, so the initialisation queued next cannot run before the
  // disconnect. Without it the outcome would depend on timing.
  ApplicationWorker().Send([released] { released.wait(); });  // the worker is still busy
  QueueTrayMenuInit(tray);
  OnConsoleDisconnect();
  // Set only after OnConsoleDisconnect has returned, so that call must not wait for the worker's
  // queue, or this case would hang.
  release.set_value();
  // Lets everything queued run, so an initialisation that was not dropped would show up as "init"
  // after "exit".
  DrainApplicationWorker();
  EXPECT_EQ(tray->Calls(), (std::vector<std::string>{"exit"}));

  // Nothing queues an initialisation by hand this time; the single "init" comes from the connect
  // itself.
  OnConsoleConnect();
  DrainApplicationWorker();
  EXPECT_EQ(tray->Calls(), (std::vector<std::string>{"exit", "init"})) << "the new runtime is followed";
  TrayMenuOwner().reset();
}

class PluginFolderListTest : public ::testing::Test {
 protected:
  PluginFolderListTest() : previous(fs::current_path()) { fs::current_path(folders.root + "/bin"); }
  // Runs before the members are destroyed, so the process has left the test folder by the time
  // folders goes.
  ~PluginFolderListTest() override { fs::current_path(previous); }

  TestFolders folders;
  fs::path previous;
};

TEST_F(PluginFolderListTest, PluginsFolderBesideTheProgramThenTheProgramFoldersParent) {
  fs::create_directories(folders.root + "/bin/Plugins");
  // The program's folder is bin, so its parent is the root itself. The order of the two entries
  // counts as well.
  EXPECT_EQ(GetPluginFolderList(),
            (std::vector<std::u16string>{ToUtf16(folders.root + "/bin/Plugins"), ToUtf16(folders.root)}));
}

TEST_F(PluginFolderListTest, WithoutPluginsFolderTheCurrentFolderStandsIn) {
  const std::vector<std::u16string> expected{ToUtf16(folders.root + "/bin"), ToUtf16(folders.root)};
  EXPECT_EQ(GetPluginFolderList(), expected);
  // The name now exists but is no folder, so a check for mere existence would give the wrong first
  // entry.
  WriteFile(folders.root + "/bin/Plugins", "a file, not a folder");
  EXPECT_EQ(GetPluginFolderList(), expected);
}

}  // namespace
