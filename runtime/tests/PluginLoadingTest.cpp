// Plug-in libraries loaded by the runtime with dlopen, end to end: the test plug-ins of
// tests/plugins register sessions and receive what the control face makes the headset do.
#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "RuntimeFixture.h"

namespace TrilloSim::Testing {
namespace {

namespace fs = std::filesystem;

const std::string kPluginDir = VLM_TEST_PLUGIN_DIR;

// A function exported by a plug-in library that the runtime has loaded.
template <class Function>
Function Export(const std::string& library, const char* name) {
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so a null result
  // means that the runtime has not loaded it. The handle is closed again before returning, so the
  // function pointer is valid only while something else keeps the library mapped.
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto function = reinterpret_cast<Function>(::dlsym(handle, name));
  ::dlclose(handle);
  return function;
}

class PluginTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and not
    // a pointer to a literal.
    char pattern[] = "/tmp/vlm-plugins.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }

  void TearDown() override {
    // The runtime is shut down before the folder is removed, because it may have loaded libraries
    // from there. The error_code form keeps a failed removal from throwing out of the teardown.
    RuntimeTest::TearDown();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  void Load(const std::string& path) {
    std::vector<std::u16string> folders{Velmora::Platform::ToUtf16(path)};
    ASSERT_EQ(host->loadPlugins(folders), 0);
  }

  // Loads the folder of the test plug-ins, with the test plug-in's records cleared first. The
  // test opens the library itself before the runtime does, so both use the same instance.
  void LoadTestPlugin() {
    // RTLD_NODELETE keeps the library mapped after the dlclose below, so the function pointers
    // remain usable even after the runtime has shut down and let go of it.
    void* handle = ::dlopen((kPluginDir + "/libSimTestPlugin.so").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    waitFor = reinterpret_cast<bool (*)(const char*, int)>(::dlsym(handle, "SimTestPluginWaitFor"));
    count = reinterpret_cast<int (*)(const char*)>(::dlsym(handle, "SimTestPluginCount"));
    live = reinterpret_cast<int (*)()>(::dlsym(handle, "SimTestPluginLiveObjects"));
    auto clear = reinterpret_cast<void (*)()>(::dlsym(handle, "SimTestPluginClear"));
    ::dlclose(handle);
    ASSERT_TRUE(waitFor != nullptr && count != nullptr && live != nullptr && clear != nullptr);
    // The records live in the library and outlast a single test in the same process. They are
    // cleared before the runtime loads the plug-in, so exact counts such as one "init" hold.
    clear();
    Load(kPluginDir);
  }

  // Compares ids only, so it tells whether a plug-in is registered, not what state it is in.
  bool Plugged(int pluginId) {
    for (const auto& plugin : control->Plugins()) {
      if (plugin.pluginId == pluginId) return true;
    }
    return false;
  }

  std::string folder;
  // These stay null until LoadTestPlugin has run; a test that calls only Load must not use them.
  bool (*waitFor)(const char*, int) = nullptr;
  int (*count)(const char*) = nullptr;
  int (*live)() = nullptr;
};

TEST_F(PluginTest, TalkButtonAnswersARingingCallOfThePluginsSoftphone) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  LoadTestPlugin();
  ASSERT_TRUE(waitFor("init", kWaitMs));
  ASSERT_TRUE(Plugged(9100));

  // The plug-in attaches its session only once its softphone process runs, so the test waits for
  // "attached" before it looks at sessions or rings.
  StartProcess("SimPhone");
  ASSERT_TRUE(waitFor("attached", kWaitMs));
  EXPECT_TRUE(control->WaitForJournal("plugin-status 9100 1", kWaitMs));
  EXPECT_TRUE(control->WaitForJournal("plugin-status 9100 2", kWaitMs));
  ASSERT_EQ(control->Sessions().size(), 1u);
  EXPECT_EQ(control->Sessions()[0].name, "SimTest");

  ASSERT_TRUE(control->Ring("SimTest", 5, "Ann", "555").ok);
  EXPECT_TRUE(waitFor("runtime-state 7 call=5", kWaitMs));
  // The empty path names no device, whereas the second press below passes the headset's own path;
  // both must reach the plug-in.
  ASSERT_TRUE(control->PressButton("", Button::Talk).ok);
  EXPECT_TRUE(waitFor("button 7", kWaitMs));
  EXPECT_TRUE(waitFor("session-state 1 call=5 source=SimTest", kWaitMs));
  EXPECT_TRUE(waitFor("answered result=0", kWaitMs)) << "the plug-in answered from inside the callback";
  EXPECT_TRUE(waitFor("runtime-state 6 call=5", kWaitMs));
  ASSERT_EQ(control->Calls().size(), 1u);
  EXPECT_EQ(control->Calls()[0].state, "active");

  // The same button now finds call 5 active instead of ringing, so the plug-in ends it and the
  // list of calls becomes empty.
  ASSERT_TRUE(control->PressButton(path, Button::Talk).ok);
  EXPECT_TRUE(waitFor("terminated result=0", kWaitMs));
  EXPECT_TRUE(waitFor("runtime-state 18", kWaitMs));
  EXPECT_TRUE(control->Calls().empty());
}

TEST_F(PluginTest, DonAndDoffReachThePluginsListenerAndItsSessionManagerSink) {
  Attach(DeviceKind::UsbHeadset);
  LoadTestPlugin();
  StartProcess("SimPhone");
  ASSERT_TRUE(waitFor("attached", kWaitMs));
  ASSERT_TRUE(control->Don("").ok);
  ASSERT_TRUE(control->Doff("").ok);
  // One action is reported on two routes with different numbers: the listener records 13 and 14 as
  // headset states, the session manager sink 16 and 17 as runtime states.
  EXPECT_TRUE(waitFor("headset-state 13", kWaitMs));
  EXPECT_TRUE(waitFor("runtime-state 16", kWaitMs));
  EXPECT_TRUE(waitFor("headset-state 14", kWaitMs));
  EXPECT_TRUE(waitFor("runtime-state 17", kWaitMs));
}

TEST_F(PluginTest, PluginFollowsTheActiveDeviceToABase) {
  Attach(DeviceKind::UsbHeadset);
  LoadTestPlugin();
  StartProcess("SimPhone");
  ASSERT_TRUE(waitFor("attached", kWaitMs));
  const std::string base = Attach(DeviceKind::BaseHeadset);
  ASSERT_TRUE(control->SetActiveDevice(base).ok);
  ASSERT_TRUE(waitFor(("device-state 1 " + base).c_str(), kWaitMs));
  // Lets the events still under way be delivered first, so the plug-in has dealt with the change
  // of device before the base reports something.
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  ASSERT_TRUE(control->SetBaseState(base, BASE_STATE_CHANGE_HEADSET_DISCONNECTED).ok);
  // The base's path in the record shows that the event came from the new device and not from the
  // headset attached first.
  EXPECT_TRUE(waitFor(("base-state 19 " + base).c_str(), kWaitMs));
}

TEST_F(PluginTest, TypeTestingCastsWorkAcrossTheLibraryBoundary) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  LoadTestPlugin();
  StartProcess("SimPhone");
  ASSERT_TRUE(waitFor("attached", kWaitMs));
  // Inside the plug-in, compiled into its own library.
  EXPECT_EQ(count("cast host-command-ext yes"), 1);
  EXPECT_EQ(count("cast device-settings yes"), 1);
  // The failing cast matters as much as the two that succeed: it shows that the casts really test
  // the type.
  EXPECT_EQ(count("cast session no"), 1);
  // And in this program, on objects made by the runtime library.
  IDevice* device = Device(path);
  IHostCommand* hostCommand = nullptr;
  ASSERT_EQ(device->getHostCommand(&hostCommand), 0);
  // dynamic_cast compares type information that may come from two libraries. If the two are not
  // recognised as the same type, the result is null although the object implements the interface.
  EXPECT_NE(dynamic_cast<IHostCommandExt*>(hostCommand), nullptr);
  EXPECT_NE(dynamic_cast<IATDCommand*>(hostCommand), nullptr);
  IDeviceEvents* events = nullptr;
  ASSERT_EQ(device->getDeviceEvents(&events), 0);
  EXPECT_NE(dynamic_cast<IBaseEvents*>(events), nullptr);
  device->release();
}

TEST_F(PluginTest, ShutdownExitsAndReleasesThePluginsAndAStartAfterItLoadsThemAgain) {
  const std::string path = Attach(DeviceKind::UsbHeadset);
  LoadTestPlugin();
  StartProcess("SimPhone");
  ASSERT_TRUE(waitFor("attached", kWaitMs));
  ASSERT_EQ(live(), 1);

  ASSERT_EQ(ShutDownTrilloRuntime(), 0);
  // No waiting here: the exit, the detach and the destruction must be complete when the shutdown
  // returns. The journal check below has a timeout of 0 for the same reason.
  EXPECT_EQ(count("exit"), 1);
  EXPECT_EQ(count("detached"), 1);
  EXPECT_EQ(live(), 0) << "releasePlugin destroyed the plug-in";
  EXPECT_TRUE(control->WaitForJournal("plugin-status 9100 5", 0));
  EXPECT_FALSE(control->IsRunning());

  // A new start in the same process: the device and the softphone process are still there, and
  // the plug-in is told at once that its process runs.
  ASSERT_EQ(InitTrilloRuntime(), 0);
  ASSERT_EQ(InitTrilloSupportModules(), 0);
  // Load goes through host, so the managers are fetched again from the newly started runtime
  // before it is called.
  ASSERT_EQ(getSessionManagerInt(&host), 0);
  ASSERT_EQ(getDeviceManager(&deviceManager), 0);
  Load(kPluginDir);
  EXPECT_EQ(live(), 1);
  EXPECT_TRUE(waitFor("process 0", kWaitMs));
  ASSERT_TRUE(control->WaitForEvents(kWaitMs));
  // Load does not clear the records as LoadTestPlugin does, so the count covers both runs: one
  // attach before the shutdown and one after it.
  EXPECT_EQ(count("attached"), 2);
  ASSERT_TRUE(control->Don(path).ok);
  EXPECT_TRUE(waitFor("runtime-state 16", kWaitMs));
}

TEST_F(PluginTest, LibrariesThatCannotBeUsedAreSkipped) {
  // A file that is no library, a library without the exports, a plug-in that anyone may
  // replace, and a library whose first plug-in fails its init.
  std::ofstream(folder + "/libGarbage.so") << "not a shared object";
  fs::copy_file(kPluginDir + "/libSimNotAPlugin.so", folder + "/libSimNotAPlugin.so");
  // This is the same plug-in library that loads normally from its own folder. Mode 0666 makes the
  // copy writable for everyone, which is the reason for skipping it.
  fs::copy_file(kPluginDir + "/libSimTestPlugin.so", folder + "/libWritable.so");
  ::chmod((folder + "/libWritable.so").c_str(), 0666);
  fs::copy_file(kPluginDir + "/libSimMixedPlugin.so", folder + "/libSimMixedPlugin.so");
  Load(folder);

  EXPECT_TRUE(Plugged(9202));
  EXPECT_FALSE(Plugged(9201)) << "the plug-in whose init failed is dropped";
  EXPECT_FALSE(Plugged(9100)) << "a library others may write is not loaded";
  EXPECT_EQ(control->Plugins().size(), 1u);
  const std::string mixed = folder + "/libSimMixedPlugin.so";
  auto liveMixed = Export<int (*)()>(mixed, "SimMixedPluginLive");
  auto releases = Export<int (*)()>(mixed, "SimMixedPluginReleases");
  auto brokenExits = Export<int (*)()>(mixed, "SimMixedPluginBrokenExits");
  auto goodExits = Export<int (*)()>(mixed, "SimMixedPluginGoodExits");
  // A null pointer here would mean that the runtime never loaded the mixed library, since Export
  // does not load it itself.
  ASSERT_NE(liveMixed, nullptr);
  // Both plug-in objects are still alive although one failed its init. They belong to one library,
  // which is released as a whole, and the working plug-in still needs it.
  EXPECT_EQ(liveMixed(), 2);
  EXPECT_EQ(releases(), 0);

  ASSERT_EQ(ShutDownTrilloRuntime(), 0);
  EXPECT_EQ(goodExits(), 1);
  EXPECT_EQ(brokenExits(), 0) << "a plug-in that failed its init is never exited";
  // One release covers the whole library: it destroys both objects, so the live count falls from 2
  // to 0.
  EXPECT_EQ(releases(), 1);
  EXPECT_EQ(liveMixed(), 0);
}

TEST_F(PluginTest, LibraryWithoutAWorkingPluginIsReleasedAtOnce) {
  const std::string mixed = folder + "/libSimMixedPlugin.so";
  // The copy sits in a folder made for this test, so it is loaded as a library of its own and its
  // counters start afresh.
  fs::copy_file(kPluginDir + "/libSimMixedPlugin.so", mixed);
  // The test holds the library open to switch it to failing before the runtime loads it.
  void* handle = ::dlopen(mixed.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr);
  // The switch is a setting inside the loaded library. It reaches the runtime only because opening
  // the same path again yields the same instance.
  reinterpret_cast<void (*)(bool)>(::dlsym(handle, "SimMixedPluginFailAll"))(true);
  Load(folder);
  EXPECT_TRUE(control->Plugins().empty());
  // Released during loading, with no shutdown needed, as no plug-in is left that uses the library.
  // The test's own handle keeps it mapped so the counters can still be read.
  EXPECT_EQ(reinterpret_cast<int (*)()>(::dlsym(handle, "SimMixedPluginReleases"))(), 1);
  EXPECT_EQ(reinterpret_cast<int (*)()>(::dlsym(handle, "SimMixedPluginLive"))(), 0);
  ::dlclose(handle);
}

TEST_F(PluginTest, ALibraryIsLoadedOnceWhateverFolderNamesIt) {
  LoadTestPlugin();
  fs::create_symlink(kPluginDir + "/libSimTestPlugin.so", folder + "/libAlias.so");
  // The link has another folder and file name but leads to the same file, so recognising a library
  // by the path it was found under would load it twice.
  Load(folder);
  Load(kPluginDir);
  EXPECT_EQ(control->Plugins().size(), 2u) << "the test plug-in and the good mixed plug-in, once each";
  // The records were cleared before the first of the three loads, so a count of 1 shows that
  // neither the link nor the repeated folder initialised the plug-in again.
  EXPECT_EQ(count("init"), 1);
}

}  // namespace
}  // namespace TrilloSim::Testing
