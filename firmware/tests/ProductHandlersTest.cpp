// Every product of the product table that takes firmware, through the runtime's real
// firmware-update manager and the built handler libraries: the library the manager picks for the
// product updates the product's simulated device from a valid package (the device runs the new
// image afterwards). The simulated device of a product is the kind its handler library updates:
// a TI-chip device, a CSR HID headset or base, a CSR Bluetooth chip, or an over-the-air headset
// on its own cable or behind the adapter or base the product is.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "HandlerRunFixture.h"
#include "foundation/Products.h"
#include "platform/Clock.h"
#include "platform/Folders.h"
#include "platform/Text.h"
#include "trillo_sim/CsrBluetooth.h"
#include "trillo_sim/CsrHid.h"
#include "trillo_sim/Hid.h"
#include "trillo_sim/Ota.h"
#include "trillo_sim/TiChip.h"

namespace TrilloSim::Testing {
namespace {

using Velmora::Platform::Clock;
using Bytes = std::vector<std::uint8_t>;

struct Target {
  int productId;
  std::string library;
};

std::vector<Target> ProductsWithFirmware() {
  std::vector<Target> targets;
  for (const Velmora::ProductInfo& product : Velmora::Products()) {
    const std::string library(Velmora::FirmwareHandlerLibrary(product.productId, "usb"));
    if (!library.empty()) targets.push_back({product.productId, library});
  }
  return targets;
}

std::string Hex(int productId, const char* format = "%04X") {
  char text[8];
  std::snprintf(text, sizeof text, format, static_cast<unsigned>(productId));
  return text;
}

Bytes Pattern(std::size_t size, int seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A TI-chip image whose header carries the version 2.15.
Bytes TiImage(int seed) {
  Bytes image = Pattern(300, seed);
  std::fill(image.begin() + 12, image.begin() + 20, 0);
  image[15] = 0x02;
  image[19] = 0x15;
  return image;
}

bool IsCarrier(int productId) {
  const Velmora::ProductInfo* product = Velmora::FindProduct(productId);
  return product != nullptr && (product->kind == Velmora::ProductKind::BluetoothAdapter ||
                                product->kind == Velmora::ProductKind::BluetoothBase);
}

// The simulated device that stands for a product whose firmware the library updates, as the
// control grammar plugs it in.
std::string SimulatedDevice(int productId, const std::string& library) {
  if (library == "TiChipDfu") return "`attachti pid=<id>`";
  if (library == "ZanthDfu" || library == "KeldorDfu" || library == "MyrixDfu") return "`attachcsr pid=<id>`";
  if (library == "BluetoothDfu") return "`attachcsrbt pid=<id>`";
  // OrvikDfu updates a Zyl adapter itself over its own cable; OverTheAirDfu reaches the headset
  // that a dock carries.
  if (library == "OrvikDfu") return "`attachota usb family=zyl pid=<id>`";
  if (library == "OverTheAirDfu") return IsCarrier(productId) ? "`attachota bt adapter=<id>`" : "`attachota usb pid=<id>`";
  return "none";
}

class DeviceRunTest : public HandlerRunTest {
 protected:
  void TearDown() override {
    Clock::Run(1);
    EXPECT_TRUE(control->WaitForEvents(kWaitMs));
    for (const auto& path : m_paths) TrilloSimHid()->Remove(path);
    HandlerRunTest::TearDown();
  }

  // A package of one component for the product; `extra` goes into the rules as it is, `component`
  // into the component.
  std::string Package(int productId, const std::string& file, const Bytes& content, const std::string& version,
                      const std::string& extra = "", const std::string& component = "") {
    const std::string folder = Scratch().root + "/package" + std::to_string(++m_packages);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + file, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    std::ofstream(folder + "/rules.json")
        << R"({"setid":"s1","releaseDate":"2026-01-01","version":"1","releaseNotes":"n","type":"firmware",)" << extra
        << R"("components":[{"type":"usb","pid":")" << Hex(productId) << R"(","file":")" << file << R"(","version":")"
        << version << R"(","maxDuration":60)" << component << "}]}";
    return folder;
  }

  // A package of an image and language packs (kind "language") for the product; `parameters` is
  // the rules' parameters object.
  std::string LanguagesPackage(int productId, const Bytes& image, const std::string& version,
                               const std::vector<std::pair<int, Bytes>>& packs, const std::string& parameters) {
    const std::string folder = Scratch().root + "/package" + std::to_string(++m_packages);
    std::filesystem::create_directories(folder);
    const auto write = [&](const std::string& name, const Bytes& content) {
      std::ofstream(folder + "/" + name, std::ios::binary)
          .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    };
    write("image.bin", image);
    // A full image: the over-the-air filters keep it whatever stack the headset runs.
    std::string components = R"({"type":"usb","pid":")" + Hex(productId) + R"(","file":"image.bin","version":")" +
                             version + R"(","fullImage":true,"maxDuration":60})";
    for (const auto& [language, content] : packs) {
      const std::string name = "lang" + std::to_string(language) + ".bin";
      write(name, content);
      components += R"(,{"type":"lang","pid":")" + Hex(productId) + R"(","file":")" + name + R"(","kind":"language",)" +
                    R"("language":)" + std::to_string(language) + R"(,"version":")" + version + R"(","maxDuration":60})";
    }
    std::ofstream(folder + "/rules.json") << R"({"type":"firmware","parameters":)" << parameters << R"(,"components":[)"
                                          << components << "]}";
    return folder;
  }

  // Runs the package on the device with the clock held until the run is under way, then `speed`
  // times faster than real time.
  FirmwareRunInfo Run(const std::string& device, const std::string& package, double speed) {
    const std::string id = Start(device, package);
    Clock::Run(speed);
    const FirmwareRunInfo info = FollowRun(id, std::chrono::seconds(50));
    EXPECT_NE(info.state, "running") << "the run " << id << " did not end";
    return info;
  }

  void Keep(const std::string& path) { m_paths.push_back(path); }

  // The run's records, one a line, for a failure's message.
  static std::string All(const FirmwareRunInfo& info) {
    std::string all;
    for (const auto& line : Lines(info)) all += "\n  " + line;
    return all;
  }

  // ---- one kind of simulated device each ----

  void UpdateTiChip(int productId) {
    TiChipSpec spec;
    spec.productId = productId;
    std::string path;
    ASSERT_TRUE(TrilloSimTiChip()->AttachTiChip(spec, &path).ok);
    const Bytes image = TiImage(5);
    // The pipe's answers are awaited on the clock: it stands still until the chip has reset.
    const FirmwareRunInfo info = RunToEnd(Start(path, Package(productId, "image.bin", image, "215")), [&] {
      TiChipState now;
      return TrilloSimTiChip()->GetTiChipState(path, &now).ok && now.resets > 0;
    });
    ASSERT_EQ(info.state, "completed") << info.result << All(info);
    TiChipState state;
    ASSERT_TRUE(TrilloSimTiChip()->GetTiChipState(path, &state).ok);
    Keep(state.path);
    EXPECT_EQ(state.image, image);
    EXPECT_EQ(state.resets, 1);
  }

  void UpdateCsrHid(int productId) {
    CsrHidSpec spec;
    spec.productId = productId;
    std::string path;
    ASSERT_TRUE(TrilloSimCsrHid()->AttachCsrHid(spec, &path, false).ok);
    const Bytes image = Pattern(700, 3);
    const FirmwareRunInfo info = Run(path, Package(productId, "image.bin", image, "1.2"), 50);
    CsrHidState state;
    ASSERT_TRUE(TrilloSimCsrHid()->GetCsrHidState(path, &state).ok);
    Keep(state.path);
    ASSERT_EQ(info.state, "completed") << info.result << All(info);
    EXPECT_EQ(state.image, image);
    EXPECT_TRUE(state.runsNewImage);
  }

  void UpdateCsrBluetooth(int productId) {
    CsrBluetoothSpec spec;
    spec.productId = productId;
    spec.store = {{0x2a0, {0x0407}}, {0x2a1, {0x0001, 0x8000}}, {0x2a2, {0x0001}}, {0x2a3, {0x000a}}, {0x2a4, {0x0001}}};
    spec.defaultStore = {{0x2a0, {0x0409}}, {0x2a1, {0x0000, 0x8000}}, {0x2a2, {0x0001}}, {0x2a3, {0x0005}}, {0x2a4, {0x0000}}};
    spec.keyTables = {{0x2a2}};
    std::string path;
    ASSERT_TRUE(TrilloSimCsrBluetooth()->AttachCsrBluetooth(spec, &path).ok);
    // Firmware 3.00 (its first two bytes), and the key maps of the version the device runs and of
    // the new one, which the package carries for the manager to install.
    Bytes image = Pattern(3000, 1);
    image[0] = 0x03;
    image[1] = 0x00;
    const std::string file = "fw_vid_" + Hex(VLM_USB_VENDOR_ID, "%04x") + "&pid_" + Hex(productId, "%04x") + ".dfu";
    const std::string package = Package(productId, file, image, "300", R"("keyTable":0,"keyMaps":[)" + KeyMaps(productId) + "],");
    const FirmwareRunInfo info = Run(path, package, 50);
    CsrBluetoothState state;
    ASSERT_TRUE(TrilloSimCsrBluetooth()->GetCsrBluetoothState(path, &state).ok);
    Keep(state.path);
    ASSERT_EQ(info.state, "completed") << info.result << All(info);
    EXPECT_EQ(state.firmware, image);
    EXPECT_EQ(state.mode, "hid") << "back in HID mode";
  }

  // Writes the key maps of the product's versions 2.11 and 3.00 into the next package folder;
  // their names for the rules.
  std::string KeyMaps(int productId) {
    const std::string folder = Scratch().root + "/package" + std::to_string(m_packages + 1) + "/maps";
    std::filesystem::create_directories(folder);
    std::string names;
    for (const char* version : {"211", "300"}) {
      std::ifstream in(std::string(VLM_PSMAP_FIXTURES) + "/psmap_a355_" + version + ".xml");
      std::ostringstream map;
      map << in.rdbuf();
      const std::string name = "psmap_" + Hex(productId, "%x") + "_" + version + ".xml";
      std::ofstream(folder + "/" + name) << map.str();
      names += std::string(names.empty() ? "" : ",") + "\"maps/" + name + "\"";
    }
    return names;
  }

  void UpdateOverTheAir(int productId, OtaFamily family) {
    OtaDeviceSpec spec;
    spec.family = family;
    spec.firmwareVersion = 100;
    spec.rebootSeconds = 2;
    // A dock that carries a Vesk headset is updated through it (the headset is the family's
    // default); a Zyl adapter on its own cable as a Zyl headset is.
    spec.throughAdapter = family == OtaFamily::Vesk && IsCarrier(productId);
    (spec.throughAdapter ? spec.adapterProductId : spec.productId) = productId;
    std::string path;
    const ControlResult attached = TrilloSimOta()->AttachOta(spec, &path);
    ASSERT_TRUE(attached.ok) << attached.error;
    Keep(path);
    const Bytes image = Text("VLMFW 412\n" + std::string(1200, 'x'));
    const std::string version = family == OtaFamily::Vesk ? "01 02" : "01";
    // A headset behind an adapter is waited for on the runtime's event thread: a slower clock.
    // A full image: it fits whatever stack the headset runs.
    const FirmwareRunInfo info = Run(path, Package(productId, "image.bin", image, version, "", R"(,"fullImage":true)"),
                                     spec.throughAdapter ? 20 : 200);
    OtaState state;
    ASSERT_TRUE(TrilloSimOta()->GetOtaState(path, &state).ok);
    Keep(state.path);
    ASSERT_EQ(info.state, "completed") << info.result << All(info);
    EXPECT_EQ(state.firmwareVersion, 412);
  }

 private:
  std::vector<std::string> m_paths;
  int m_packages = 0;
};

class ProductHandlersTest : public DeviceRunTest, public ::testing::WithParamInterface<Target> {};

TEST_P(ProductHandlersTest, TheHandlerTheManagerPicksUpdatesTheProductsDevice) {
  const Target& target = GetParam();
  SCOPED_TRACE(Hex(target.productId) + " " + target.library);
  if (target.library == "TiChipDfu") return UpdateTiChip(target.productId);
  if (target.library == "ZanthDfu" || target.library == "KeldorDfu" || target.library == "MyrixDfu") {
    return UpdateCsrHid(target.productId);
  }
  if (target.library == "BluetoothDfu") return UpdateCsrBluetooth(target.productId);
  if (target.library == "OverTheAirDfu") return UpdateOverTheAir(target.productId, OtaFamily::Vesk);
  if (target.library == "OrvikDfu") return UpdateOverTheAir(target.productId, OtaFamily::Zyl);
  ADD_FAILURE() << "no simulated device for the library " << target.library;
}

// Any kind but the image (8) and a dropped kind (0) is a language pack, the manager's 9 too: the
// TI and Vesk filters keep the image and the pack of the chosen language, and the device ends with
// that language's pack, not with whichever came last.
TEST_F(DeviceRunTest, TheTiAndVeskFiltersKeepOnlyTheChosenLanguagePack) {
  {
    TiChipSpec spec;
    std::string path;
    ASSERT_TRUE(TrilloSimTiChip()->AttachTiChip(spec, &path).ok);
    const Bytes chosen = TiImage(33);
    const std::string package = LanguagesPackage(
        Velmora::ProductGroupIds(Velmora::ProductGroup::TiChipChecked).front(), TiImage(5), "215",
        {{1031, TiImage(31)}, {1033, chosen}, {1036, TiImage(36)}}, R"({"dfuparamLang":"0x409"})");
    // Slowly: the pipe's answers are awaited on the clock.
    const FirmwareRunInfo info = Run(path, package, 5);
    TiChipState state;
    ASSERT_TRUE(TrilloSimTiChip()->GetTiChipState(path, &state).ok);
    Keep(state.path);
    ASSERT_EQ(info.state, "completed") << info.result << All(info);
    EXPECT_TRUE(Has(info, "DFUFileDescriptorFilter kept 2 of 4 files"));
    EXPECT_EQ(Count(info, "completed"), 2);
    EXPECT_EQ(state.image, chosen) << "the chosen language's pack was written last";
  }
  {
    constexpr int kVesk = 0xA331;
    ASSERT_EQ(Velmora::FirmwareHandlerLibrary(kVesk, "usb"), "ZanthDfu");
    CsrHidSpec spec;
    spec.productId = kVesk;
    std::string path;
    ASSERT_TRUE(TrilloSimCsrHid()->AttachCsrHid(spec, &path, false).ok);
    const Bytes chosen = Pattern(300, 36);
    const std::string package = LanguagesPackage(kVesk, Pattern(500, 1), "1.2",
                                                 {{1031, Pattern(300, 31)}, {1036, chosen}, {1033, Pattern(300, 33)}},
                                                 R"({"dfuparamLang":"1036"})");
    const FirmwareRunInfo info = Run(path, package, 50);
    CsrHidState state;
    ASSERT_TRUE(TrilloSimCsrHid()->GetCsrHidState(path, &state).ok);
    Keep(state.path);
    ASSERT_EQ(info.state, "completed") << info.result << All(info);
    EXPECT_TRUE(Has(info, "DFUFileDescriptorFilter kept 2 of 4 files"));
    EXPECT_EQ(Count(info, "completed"), 2);
    EXPECT_EQ(state.image, chosen);
  }
}

// A Zanth headset that does not take the file ends the handler's run without writing: the run says
// nothing was installed, and the handler's log says why.
TEST_F(DeviceRunTest, AZanthHeadsetThatTakesNothingEndsWithNothingToDoAndItsReason) {
  struct Case {
    int language;
    std::string reason;
  };
  const Case cases[] = {
      {1033, "ZanthDFU::is_update_acceptable: The language 1033 is at version 256 already; the file's version is 5."},
      {1036, "ZanthDFU::is_update_acceptable: No partition holds the language 1036."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    CsrHidSpec spec;
    spec.productId = Velmora::ProductGroupIds(Velmora::ProductGroup::ZanthFamily).front();
    spec.partitions = {{1031, 0x0900}, {1033, 0x0100}, {1040, 1}, {1041, 1}, {1042, 1}, {1043, 1}, {1044, 1}};
    std::string path;
    ASSERT_TRUE(TrilloSimCsrHid()->AttachCsrHid(spec, &path, false).ok);
    const std::string package = Package(spec.productId, "lang.bin", Pattern(200, 9), "0.5", "",
                                        R"(,"kind":"language","language":)" + std::to_string(c.language));
    const FirmwareRunInfo info = Run(path, package, 50);
    CsrHidState state;
    ASSERT_TRUE(TrilloSimCsrHid()->GetCsrHidState(path, &state).ok);
    Keep(state.path);
    EXPECT_EQ(info.state, "nothingtodo") << info.result << All(info);
    EXPECT_TRUE(Has(info, c.reason)) << All(info);
    EXPECT_TRUE(Has(info, "The device does not take this update; there is nothing to do."));
    EXPECT_TRUE(state.image.empty());
    TrilloSimHid()->Remove(state.path);
  }
}

// A package for the headset behind an adapter, through the manager: the headset's handler reaches
// it over the adapter and it runs the new image (a Vesk headset also takes the language pack).
TEST_F(DeviceRunTest, AHeadsetBehindAnAdapterIsUpdatedFromItsOwnPackage) {
  struct Case {
    OtaFamily family;
    int headset;
    const char* version;
  };
  for (const Case& c : {Case{OtaFamily::Zyl, 0xA321, "01"}, Case{OtaFamily::Vesk, 0xA335, "01 02"}}) {
    SCOPED_TRACE(Hex(c.headset));
    OtaDeviceSpec spec;
    spec.family = c.family;
    spec.productId = c.headset;
    spec.throughAdapter = true;
    spec.firmwareVersion = 100;
    spec.rebootSeconds = 2;
    std::string path;
    ASSERT_TRUE(TrilloSimOta()->AttachOta(spec, &path).ok);
    Keep(path);
    const Bytes image = Text("VLMFW 530\n" + std::string(900, 'y'));
    const bool vesk = c.family == OtaFamily::Vesk;
    const std::string package =
        vesk ? LanguagesPackage(c.headset, image, c.version, {{1031, Pattern(400, 4)}}, R"({"dfuparamLang":"1031"})")
             : Package(c.headset, "image.bin", image, c.version, "", R"(,"fullImage":true)");
    const FirmwareRunInfo info = Run(path, package, 20);
    OtaState state;
    ASSERT_TRUE(TrilloSimOta()->GetOtaState(path, &state).ok);
    ASSERT_EQ(info.state, "completed") << info.result << All(info);
    EXPECT_TRUE(Has(info, "the package is for the headset 0x" + Hex(c.headset, "%04x") + " behind the adapter"));
    EXPECT_EQ(state.path, path) << "the adapter stays";
    EXPECT_EQ(state.firmwareVersion, 530);
    if (vesk) {
      EXPECT_TRUE(Has(info, "DFUFileDescriptorFilter kept 2 of 2 files"));
      EXPECT_EQ(state.language, 1031);
    }
    TrilloSimHid()->Remove(path);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryProduct, ProductHandlersTest, ::testing::ValuesIn(ProductsWithFirmware()),
                         [](const ::testing::TestParamInfo<Target>& info) {
                           return "pid" + Hex(info.param.productId) + "_" + info.param.library;
                         });

// ---- the table of runtime/README.md ----

constexpr const char* kTableBegin = "<!-- handler table begin -->\n";
constexpr const char* kTableEnd = "<!-- handler table end -->\n";

// Consecutive products of one model line that reach the same library through the same kind of
// simulated device share a row.
std::string HandlerTable() {
  struct Row {
    int first = 0, last = 0;
    std::u16string series;
    std::string library, device, models;
  };
  std::vector<Row> rows;
  for (const Velmora::ProductInfo& product : Velmora::Products()) {
    const std::string library(Velmora::FirmwareHandlerLibrary(product.productId, "usb"));
    const std::string device = SimulatedDevice(product.productId, library);
    const std::string model = Velmora::Platform::ToUtf8(product.modelName);
    if (!rows.empty() && rows.back().series == product.series && rows.back().library == library &&
        rows.back().device == device) {
      rows.back().last = product.productId;
      rows.back().models += ", " + model;
      continue;
    }
    rows.push_back({product.productId, product.productId, std::u16string(product.series), library, device, model});
  }
  std::string table = "| product ids | models | handler library | simulated device |\n|---|---|---|---|\n";
  for (const Row& row : rows) {
    const std::string ids = "`0x" + Hex(row.first) + "`" + (row.last != row.first ? " to `0x" + Hex(row.last) + "`" : "");
    table += "| " + ids + " | " + row.models + " | " + (row.library.empty() ? "none" : "`" + row.library + "`") + " | " +
             row.device + " |\n";
  }
  return table;
}

TEST(HandlerTable, TheReadmeShowsWhichProductReachesWhichHandler) {
  std::ifstream in(VLM_RUNTIME_README);
  std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t begin = readme.find(kTableBegin);
  const std::size_t end = readme.find(kTableEnd);
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  ASSERT_LT(begin, end);
  const std::size_t from = begin + std::string(kTableBegin).size();
  const std::string generated = HandlerTable();
  if (std::getenv("VLM_WRITE_HANDLER_TABLE") != nullptr) {
    readme.replace(from, end - from, generated);
    std::ofstream(VLM_RUNTIME_README, std::ios::trunc) << readme;
    return;
  }
  EXPECT_EQ(readme.substr(from, end - from), generated)
      << "regenerate it: VLM_WRITE_HANDLER_TABLE=1 dfu_product_handlers_tests --gtest_filter='HandlerTable.*'";
}

}  // namespace
}  // namespace TrilloSim::Testing
