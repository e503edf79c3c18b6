// BluetoothDfu through the runtime's real firmware-update manager, against the runtime's simulated
// CSR Bluetooth devices and the chip maker's kit stand-ins: the settings kept across the update,
// the switch into HCI mode and back, the engine's chain, a device found in HCI mode, and every
// fault ending in one failure record.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "HandlerRunFixture.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "trillo_sim/CsrBluetooth.h"
#include "trillo_sim/Hid.h"
#include "trillo/Firmware.h"

namespace TrilloSim::Testing {
namespace {

using Words = std::vector<std::uint16_t>;

constexpr int kProduct = 0xA355;
// The keys of the fixtures' key maps, and the shadow of 0x2a2 (key table 0, entry 0).
constexpr int kLanguageKey = 0x2a0;
constexpr int kFeaturesKey = 0x2a1;
constexpr int kSensorKey = 0x2a2;
constexpr int kSensorShadow = 1208;
constexpr int kMuteKey = 0x2a3;
constexpr int kA2dpKey = 0x2a4;

// The user's settings before the update, and the firmware's defaults after it.
PsStore UserStore() {
  return {{kLanguageKey, {0x0407}}, {kFeaturesKey, {0x0001, 0x8000}}, {kSensorKey, {0x0001}},
          {kSensorShadow, {0x0000}}, {kMuteKey, {0x000a}},            {kA2dpKey, {0x0001}}};
}
PsStore DefaultStore() {
  return {{kLanguageKey, {0x0409}}, {kFeaturesKey, {0x0000, 0x8000}}, {kSensorKey, {0x0001}},
          {kSensorShadow, {0x0001}}, {kMuteKey, {0x0005}},            {kA2dpKey, {0x0000}}};
}

// Firmware 3.00 (its first two bytes name its version).
std::vector<std::uint8_t> Firmware(std::size_t size = 4000) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 1);
  image[0] = 0x03;
  image[1] = 0x00;
  return image;
}

class BluetoothEndToEndTest : public HandlerRunTest {
 protected:
  void SetUp() override {
    HandlerRunTest::SetUp();
    folder = Velmora::Platform::UserDataFolder() + "/FWUpgrade";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const char* name : {"psmap_a355_211.xml", "psmap_a355_300.xml"}) {
      std::filesystem::copy_file(std::string(VLM_PSMAP_FIXTURES) + "/" + name, folder + "/" + name);
    }
  }
  void TearDown() override {
    Velmora::Platform::Clock::Run(1);
    EXPECT_TRUE(control->WaitForEvents(kWaitMs));
    for (const auto& path : m_paths) TrilloSimHid()->Remove(Chip(path).path);
    HandlerRunTest::TearDown();
  }

  std::string Attach(CsrBluetoothSpec spec = {}) {
    if (spec.store.empty()) spec.store = UserStore();
    if (spec.defaultStore.empty()) spec.defaultStore = DefaultStore();
    if (spec.keyTables.empty()) spec.keyTables = {{kSensorKey}};
    std::string path;
    const ControlResult result = TrilloSimCsrBluetooth()->AttachCsrBluetooth(spec, &path);
    EXPECT_TRUE(result.ok) << result.error;
    m_paths.push_back(path);
    return path;
  }
  CsrBluetoothState Chip(const std::string& path) {
    CsrBluetoothState state;
    EXPECT_TRUE(TrilloSimCsrBluetooth()->GetCsrBluetoothState(path, &state).ok);
    return state;
  }
  // Unplugs the device for good (the next case's device is then the only chip).
  void Unplug(const std::string& path) {
    EXPECT_TRUE(TrilloSimHid()->Remove(Chip(path).path).ok);
    m_paths.erase(std::remove(m_paths.begin(), m_paths.end(), path), m_paths.end());
  }
  void Fault(const std::string& path, const CsrBluetoothFault& fault) {
    ASSERT_TRUE(TrilloSimCsrBluetooth()->SetCsrBluetoothFault(path, fault).ok);
  }

  // A package with the firmware for the product, its file named after the device's ids as the
  // handler's product check asks, and the persistent store's key table 0.
  // A name that is not ASCII by default: the handler and the engine open it as the UTF-8 path it is.
  std::string Package(const Bytes& content = Firmware(), const std::string& parameters = R"({"dfuparamLang":"0x409"})",
                      const std::string& file = "pell30-f\u00e9rmw\u00e4re_vid_1f4b&pid_a355.dfu", int productId = kProduct) {
    const std::string packageFolder = Scratch().root + "/btpackage" + std::to_string(++m_packages);
    std::filesystem::create_directories(packageFolder);
    std::ofstream(packageFolder + "/" + file, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    std::ofstream(packageFolder + "/rules.json")
        << R"({"setid":"s1","releaseDate":"2026-01-01","version":"300","releaseNotes":"n","type":"firmware",)"
        << R"("keyTable":0,"parameters":)" << parameters << R"(,"components":[{"type":"usb","pid":")"
        << std::hex << std::uppercase << productId << R"(","file":")" << file << R"(","version":"300","maxDuration":30}]})";
    return packageFolder;
  }

  FirmwareRunInfo Run(const std::string& path, const std::string& package) {
    return RunToEnd(Start(path, package), [] { return true; });
  }

  std::string SettingsFile() { return folder + "/CSRsettings.json"; }
  bool SettingsFileExists() { return std::filesystem::exists(SettingsFile()); }
  void SaveSettingsFile(const std::string& text) { std::ofstream(SettingsFile()) << text; }

  static ::testing::AssertionResult EndsWithOneFailure(const FirmwareRunInfo& info, const std::string& text) {
    return HandlerRunTest::EndsWithOneFailure(info, text);
  }

  std::string folder;

 private:
  std::vector<std::string> m_paths;
  int m_packages = 0;
};

// The persistent-store writes of a run: (key, store).
std::vector<std::pair<int, int>> Writes(const CsrBluetoothState& chip) { return chip.writes; }

TEST_F(BluetoothEndToEndTest, TheSettingsAreKeptAcrossTheUpdateOfADeviceInHidMode) {
  const std::string path = Attach();
  const FirmwareRunInfo info = Run(path, Package());
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_EQ(Count(info, "completed"), 1);
  EXPECT_TRUE(Has(info, "started Firmware update started. (0xa355, "));
  EXPECT_TRUE(Has(info, "completed Firmware update completed."));

  const CsrBluetoothState chip = Chip(path);
  EXPECT_EQ(chip.mode, "hid");
  EXPECT_EQ(chip.firmware, Firmware());
  EXPECT_EQ(chip.versionNumber, 0x0300);
  EXPECT_EQ(chip.downloads, 1);
  EXPECT_EQ(chip.manifests, 1);
  EXPECT_EQ(chip.toggles, 3) << "read the settings, update, write them back";
  EXPECT_EQ(chip.exits, 2) << "back to HID after reading and after writing";
  // The user's settings are back in place of the firmware's defaults, each in its own key; the
  // shadowed key through its key table, into the shadow store. A setting the product does not save
  // keeps the firmware's default.
  EXPECT_EQ(chip.store.at(kLanguageKey), Words{0x0407});
  EXPECT_EQ(chip.store.at(kFeaturesKey), (Words{0x0001, 0x8000}));
  EXPECT_EQ(chip.store.at(kSensorShadow), Words{0x0000});
  EXPECT_EQ(chip.store.at(kSensorKey), Words{0x0001});
  EXPECT_EQ(chip.store.at(kMuteKey), Words{0x000a});
  EXPECT_EQ(chip.store.at(kA2dpKey), Words{0x0000});
  std::vector<std::pair<int, int>> writes = Writes(chip);
  std::sort(writes.begin(), writes.end());
  const std::vector<std::pair<int, int>> expected = {
      {kLanguageKey, 128}, {kFeaturesKey, 128}, {kMuteKey, 128}, {kSensorShadow, 1}};
  EXPECT_EQ(writes, expected);
  EXPECT_FALSE(SettingsFileExists()) << "removed after the restore";

  // Progress: the download a quarter at most, the checks after it below 100, then 100 once the
  // device is back.
  const std::vector<int> progress = Progress(info);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_LE(progress[i], 99);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), 100), 1);
}

// The key maps shipped with the suite serve every product BluetoothDfu updates, with the keys of
// the simulated devices, when the user's folder holds none.
TEST_F(BluetoothEndToEndTest, TheShippedKeyMapsKeepEachProductsSettings) {
  std::filesystem::remove_all(folder);
  const struct {
    int productId;
    std::map<int, Words> after;  // the keys the product saves hold the user's values, the others the defaults
  } cases[] = {
      {0xA355, {{0x2a0, {0x0407}}, {0x2a1, {0x0001, 0x0000}}, {0x2a2, {0x0000}}, {0x2a3, {0x000a}}, {0x2a4, {0x0001}},
                {0x2a6, {0x0000}}}},
      {0xA356, {{0x2a0, {0x0407}}, {0x2a1, {0x0001, 0x0000}}, {0x2a2, {0x0000}}, {0x2a3, {0x0005}}, {0x2a4, {0x0000}},
                {0x2a6, {0x0000}}}},
      {0xA357, {{0x2a0, {0x0407}}, {0x2a1, {0x0004, 0x0000}}, {0x2a2, {0x0000}}, {0x2a3, {0x000a}}, {0x2a4, {0x0000}},
                {0x2a6, {0x0001}}}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.productId);
    CsrBluetoothSpec spec;
    spec.productId = each.productId;
    spec.store = KeyMapUserStore();
    spec.defaultStore = KeyMapDefaultStore();
    const std::string path = Attach(spec);
    char file[40];
    std::snprintf(file, sizeof file, "pell30_%04x_300.dfu", static_cast<unsigned>(each.productId));
    const FirmwareRunInfo info = Run(path, Package(Firmware(), R"({"dfuparamLang":"0x409"})", file, each.productId));
    ASSERT_EQ(info.state, "completed") << info.result;
    const CsrBluetoothState chip = Chip(path);
    EXPECT_EQ(chip.versionNumber, 0x0300);
    for (const auto& [key, words] : each.after) EXPECT_EQ(chip.store.at(key), words) << "key " << key;
    Unplug(path);
  }
}

TEST_F(BluetoothEndToEndTest, TheFileNameMustNameTheProductByItsFourHexDigits) {
  const struct {
    const char* file;
    const char* failure;  // none: completed
  } cases[] = {
      {"pell30_a355_300.dfu", nullptr},
      {"PELL30-A355.DFU", nullptr},
      {"pell30_300.dfu", "Firmware update failed: SKU Validation failed"},
      {"pell30_a356_300.dfu", "Firmware update failed: SKU Validation failed"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.file);
    const std::string path = Attach();
    const FirmwareRunInfo info = Run(path, Package(Firmware(), R"({"dfuparamLang":"0x409"})", each.file));
    if (each.failure == nullptr) {
      EXPECT_EQ(info.state, "completed") << info.result;
      EXPECT_EQ(Chip(path).firmware, Firmware());
    } else {
      EXPECT_TRUE(EndsWithOneFailure(info, each.failure));
      EXPECT_EQ(Chip(path).toggles, 0) << "refused before the device is touched";
    }
    Unplug(path);
  }
}

TEST_F(BluetoothEndToEndTest, AStoreThatCannotBeOpenedSendsTheDeviceBackToHidModeAndFailsTheRun) {
  // Without a language parameter the file filter reads the settings first; neither that read nor
  // the sequence's own may leave the chip in HCI mode to be written without the user's settings.
  for (const char* parameters : {R"({"dfuparamLang":"0x409"})", "{}"}) {
    SCOPED_TRACE(parameters);
    const std::string path = Attach();
    CsrBluetoothFault noStore;
    noStore.openFailures = 1000;  // every open of every read
    Fault(path, noStore);
    const FirmwareRunInfo info = Run(path, Package(Firmware(), parameters));
    EXPECT_TRUE(EndsWithOneFailure(info, "Firmware update failed. Can not read settings."))
        << ::testing::PrintToString(Lines(info));
    const CsrBluetoothState chip = Chip(path);
    EXPECT_EQ(chip.mode, "hid");
    EXPECT_EQ(chip.downloads, 0);
    EXPECT_FALSE(SettingsFileExists());
    Unplug(path);
  }
}

TEST_F(BluetoothEndToEndTest, ADevicePluggedInMidUpdateIsNotTakenForTheOneBeingUpdated) {
  // Plugged in after the settings were read, while the run waits before switching the device
  // into HCI mode: neither another one of the product nor another product is switched, written
  // or given the settings.
  const struct {
    const char* name;
    int productId;
  } intruders[] = {{"another Pell 30", kProduct}, {"a Pell 30 UC", 0xA356}};
  for (const auto& intruder : intruders) {
    SCOPED_TRACE(intruder.name);
    CsrBluetoothSpec spec;
    spec.serialNumber = "UPDATED";
    spec.switchMs = 0;
    spec.restartMs = 0;
    const std::string path = Attach(spec);
    std::string other;
    const std::string id = Start(path, Package());
    const FirmwareRunInfo info = RunToEnd(id, [&] {
      const CsrBluetoothState chip = Chip(path);
      if (chip.toggles == 1 && chip.mode == "hid" && other.empty()) {
        CsrBluetoothSpec otherSpec;
        otherSpec.productId = intruder.productId;
        otherSpec.serialNumber = "INTRUDER";
        other = Attach(otherSpec);
        return true;
      }
      // The run goes on a tenth of a second of the clock at a time.
      Velmora::Platform::Clock::Advance(std::chrono::milliseconds(100));
      return false;
    });
    ASSERT_FALSE(other.empty()) << "the settings were never read";
    ASSERT_EQ(info.state, "completed") << info.result;
    EXPECT_EQ(Chip(path).firmware, Firmware());
    EXPECT_EQ(Chip(path).store.at(kLanguageKey), Words{0x0407});
    const CsrBluetoothState intruderChip = Chip(other);
    EXPECT_EQ(intruderChip.toggles, 0);
    EXPECT_TRUE(intruderChip.firmware.empty());
    EXPECT_TRUE(intruderChip.writes.empty());
    Unplug(other);
    Unplug(path);
  }
}

TEST_F(BluetoothEndToEndTest, ASecondUpdateInTheSameLoadCountsItsChecksFromTheStart) {
  const std::string path = Attach();
  const FirmwareRunInfo first = Run(path, Package());
  ASSERT_EQ(first.state, "completed") << first.result;
  const FirmwareRunInfo second = Run(Chip(path).path, Package());
  ASSERT_EQ(second.state, "completed") << second.result;
  EXPECT_EQ(Progress(first), Progress(second));
}

TEST_F(BluetoothEndToEndTest, TheLanguageOfTheDeviceChoosesTheLanguagePacksWhenThePackageNamesNone) {
  const std::string path = Attach();
  const FirmwareRunInfo info = Run(path, Package(Firmware(), "{}"));
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_TRUE(Has(info, "We got settings"));
  EXPECT_EQ(Chip(path).toggles, 4) << "the filter read the settings too";
}

TEST_F(BluetoothEndToEndTest, ARetryableEngineFailureIsReportedAsSuchAndTheNextRunRestoresTheSettings) {
  const std::string path = Attach();
  CsrBluetoothFault fault;
  fault.reconfigureResult = 35;
  Fault(path, fault);
  const FirmwareRunInfo failed = Run(path, Package());
  EXPECT_TRUE(EndsWithOneFailure(failed,
                                 "Firmware update failed: We failed to start BT DFU. It was interrupted and can be retried."));
  CsrBluetoothState chip = Chip(path);
  EXPECT_EQ(chip.mode, "hci") << "left in HCI mode for the next run";
  EXPECT_EQ(chip.downloads, 0);
  EXPECT_TRUE(SettingsFileExists()) << "kept for the next run";

  Fault(path, CsrBluetoothFault{});
  const FirmwareRunInfo again = Run(chip.path, Package());
  ASSERT_EQ(again.state, "completed") << again.result;
  EXPECT_TRUE(Has(again, "started Firmware update started. (0x0, "));
  chip = Chip(path);
  EXPECT_EQ(chip.mode, "hid");
  EXPECT_EQ(chip.store.at(kLanguageKey), Words{0x0407}) << "restored from the first run's file";
  EXPECT_EQ(chip.store.at(kSensorShadow), Words{0x0000});
  EXPECT_FALSE(SettingsFileExists());
}

TEST_F(BluetoothEndToEndTest, ADeviceFoundInHciModeWithoutSavedSettingsIsUpdatedAndKeepsTheDefaults) {
  CsrBluetoothSpec spec;
  spec.startInHci = true;
  const std::string path = Attach(spec);
  EXPECT_NE(path.find("pid_0001"), std::string::npos);
  const FirmwareRunInfo info = Run(path, Package());
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_TRUE(Has(info, "started Firmware update started. (0x0, "));
  const CsrBluetoothState chip = Chip(path);
  EXPECT_EQ(chip.mode, "hid");
  EXPECT_EQ(chip.firmware, Firmware());
  EXPECT_TRUE(chip.writes.empty()) << "nothing to restore";
  EXPECT_EQ(chip.store.at(kLanguageKey), Words{0x0409});
}

TEST_F(BluetoothEndToEndTest, SavedSettingsOfAnotherProductAreNotWrittenIntoTheDevice) {
  SaveSettingsFile(R"({"language": "0x0416", "productId": "0xa356"})");
  CsrBluetoothSpec spec;
  spec.startInHci = true;
  const std::string path = Attach(spec);
  const FirmwareRunInfo info = Run(path, Package());
  ASSERT_EQ(info.state, "completed") << info.result;
  EXPECT_TRUE(Chip(path).writes.empty());
  EXPECT_TRUE(SettingsFileExists()) << "left for the device it belongs to";
}

TEST_F(BluetoothEndToEndTest, ASettingsFileIsRestoredSettingBySettingAndOneThatIsNoJsonFailsTheRestore) {
  SaveSettingsFile(R"({"language": "0x0416", "enableDonDoff": 7, "SetMuteOnFrequency": "far too big for a word",)"
                   R"( "enableUnMuteVoicePrompt": "on", "productId": "0xa355"})");
  CsrBluetoothSpec spec;
  spec.startInHci = true;
  const std::string path = Attach(spec);
  const FirmwareRunInfo info = Run(path, Package());
  ASSERT_EQ(info.state, "completed") << info.result;
  const CsrBluetoothState chip = Chip(path);
  EXPECT_EQ(chip.store.at(kLanguageKey), Words{0x0416});
  EXPECT_EQ(chip.store.at(kFeaturesKey), (Words{0x0001, 0x8000}));
  EXPECT_EQ(chip.store.at(kMuteKey), Words{0x0005}) << "a value that is no number is not written";
  EXPECT_EQ(chip.store.at(kSensorShadow), Words{0x0001}) << "a value that is no text is not read";

  Unplug(path);
  SaveSettingsFile("{ not json");
  const std::string another = Attach(spec);
  const FirmwareRunInfo corrupt = Run(another, Package());
  EXPECT_TRUE(EndsWithOneFailure(corrupt, "Firmware update failed. Can not read settings."));
  EXPECT_EQ(Chip(another).firmware, Firmware()) << "written; only the settings could not be restored";
  EXPECT_TRUE(Chip(another).writes.empty());
}

TEST_F(BluetoothEndToEndTest, AKeyMapThatDoesNotFitIsRefusedSettingBySetting) {
  // The old firmware's map describes the language key with more words than a key holds and the
  // sensor key's bit field past its word: those are neither read nor saved; the others are.
  std::ifstream in(folder + "/psmap_a355_211.xml");
  std::stringstream text;
  text << in.rdbuf();
  std::string map = text.str();
  map.replace(map.find(R"(address="0x2a0" nWords="1")"), 26, R"(address="0x2a0" nWords="999")");
  map.replace(map.find(R"(address="0x2a2" nWords="1" storageFormat="word")"), 47,
              R"(address="0x2a2" nWords="1" storageFormat="float")");
  std::ofstream(folder + "/psmap_a355_211.xml") << map;
  const std::string path = Attach();
  const FirmwareRunInfo info = Run(path, Package());
  ASSERT_EQ(info.state, "completed") << info.result;
  const CsrBluetoothState chip = Chip(path);
  EXPECT_EQ(chip.store.at(kLanguageKey), Words{0x0409}) << "not saved: the default stays";
  EXPECT_EQ(chip.store.at(kSensorShadow), Words{0x0001});
  EXPECT_EQ(chip.store.at(kMuteKey), Words{0x000a});
  EXPECT_EQ(chip.store.at(kFeaturesKey), (Words{0x0001, 0x8000}));
}

TEST_F(BluetoothEndToEndTest, ASettingWhoseKeyCannotBeReadIsNotWrittenBack) {
  const std::string path = Attach();
  CsrBluetoothFault fault;
  fault.failReadKey = kMuteKey;
  Fault(path, fault);
  const FirmwareRunInfo info = Run(path, Package());
  ASSERT_EQ(info.state, "completed") << info.result;
  const CsrBluetoothState chip = Chip(path);
  EXPECT_EQ(chip.store.at(kMuteKey), Words{0x0005}) << "the default, not an empty value written as 0";
  EXPECT_EQ(chip.store.at(kLanguageKey), Words{0x0407});
}

TEST_F(BluetoothEndToEndTest, EachFaultEndsTheRunWithOneFailure) {
  struct Case {
    const char* name;
    CsrBluetoothFault fault;
    CsrBluetoothSpec spec;
    std::string failure;
  };
  CsrBluetoothFault ignored;
  ignored.toggleIgnored = true;
  CsrBluetoothFault neverShows;
  neverShows.hciNeverShows = true;
  CsrBluetoothFault downloadFinal;
  downloadFinal.downloadResult = 7;
  CsrBluetoothFault manifestFails;
  manifestFails.manifestResult = 4;
  CsrBluetoothFault noStore;
  noStore.openFailures = 60;
  CsrBluetoothFault hidGoneAfterManifest;
  hidGoneAfterManifest.hidNeverReturns = true;
  CsrBluetoothSpec hid2;
  hid2.hid2Usage = true;
  const std::string cannotRead = "Firmware update failed. Can not read settings.";
  const Case cases[] = {
      {"toggle ignored", ignored, {}, cannotRead},
      {"HCI never shows", neverShows, {}, cannotRead},
      {"HID 2.0 device", {}, hid2, cannotRead},
      {"store cannot be opened", noStore, {}, cannotRead},
      {"download fails for good", downloadFinal, {}, "Firmware update failed: We failed to start BT DFU."},
      {"manifest fails", manifestFails, {}, "Firmware update failed: We failed to start BT DFU."},
      {"HID device never back", hidGoneAfterManifest, {}, "Firmware update failed: We failed to start BT DFU."},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string path = Attach(each.spec);
    Fault(path, each.fault);
    const FirmwareRunInfo info = Run(path, Package());
    EXPECT_TRUE(EndsWithOneFailure(info, each.failure));
    Unplug(path);
    std::filesystem::remove(SettingsFile());
  }
}

TEST_F(BluetoothEndToEndTest, TwoChipsInHciModeLeaveTheEngineNoUniqueDeviceToUpdate) {
  CsrBluetoothSpec spec;
  spec.startInHci = true;
  spec.serialNumber = "CSRONE";
  const std::string first = Attach(spec);
  spec.serialNumber = "CSRTWO";
  Attach(spec);
  const FirmwareRunInfo info = Run(first, Package());
  EXPECT_TRUE(EndsWithOneFailure(info, "Firmware update failed: We failed to start BT DFU."));
  EXPECT_TRUE(Has(info, "FAIL: not found CSR USB device"));
  EXPECT_EQ(Chip(first).reconfigures, 0);
}

TEST_F(BluetoothEndToEndTest, AFileOrDeviceThatDoesNotFitIsRefusedBeforeTheDeviceIsTouched) {
  // No map for the device's firmware, neither the user's nor a shipped one: its settings cannot be
  // kept.
  CsrBluetoothSpec spec;
  spec.versionNumber = 0x0299;
  const std::string path = Attach(spec);
  const FirmwareRunInfo noMap = Run(path, Package());
  EXPECT_TRUE(EndsWithOneFailure(noMap, "Firmware update failed. Can not read settings."));
  EXPECT_EQ(Chip(path).toggles, 0);
}

// The package's language packs that the device needs: the one the package's language parameter
// names (hexadecimal or decimal), with the files of no language; a parameter that is no number
// keeps only the latter.
TEST(BluetoothFilterTest, TheLanguageParameterChoosesTheLanguagePacks) {
  void* library = ::dlopen(VLM_DFU_HANDLER_DIR_PATH "/libBluetoothDfu.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto getHandler = reinterpret_cast<GetDfuHandlerFunction>(::dlsym(library, kGetDfuHandlerName));
  const auto canUnload = reinterpret_cast<CanUnloadFunction>(::dlsym(library, kCanUnloadName));
  ASSERT_NE(getHandler, nullptr);
  const auto files = [] {
    std::vector<FileDescriptor> list(4);
    const int languages[] = {0, 1033, 1031, 0};
    for (std::size_t i = 0; i < list.size(); ++i) {
      list[i].fileName = u"file" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      list[i].languageId = languages[i];
    }
    return list;
  };
  const auto kept = [](const std::vector<FileDescriptor>& list) {
    std::vector<std::u16string> names;
    for (const auto& file : list) names.push_back(file.fileName);
    return names;
  };
  const struct {
    std::u16string language;
    std::vector<std::u16string> kept;
  } cases[] = {{u"0x409", {u"file0", u"file1", u"file3"}},
               {u"1031", {u"file0", u"file2", u"file3"}},
               {u"abc", {u"file0", u"file3"}}};
  DfuDeviceInfo info{};
  info.productId = 0xA355;
  for (const auto& each : cases) {
    IFWUpdate* handler = getHandler(nullptr, nullptr, u"", u"", &info);
    ASSERT_NE(handler, nullptr);
    DfuParameter parameter{};
    std::copy_n(u"dfuparamLang", 12, parameter.name);
    std::copy(each.language.begin(), each.language.end(), parameter.value);
    std::vector<FileDescriptor> list = files();
    handler->DFUFileDescriptorFilter(list, {parameter});
    EXPECT_EQ(kept(list), each.kept);
    handler->release();
  }
  EXPECT_TRUE(canUnload());
  ::dlclose(library);
}

}  // namespace
}  // namespace TrilloSim::Testing
