// The maker's products as every part of the system knows them: one table of models with their
// product ids, and the named product-id sets that the tray, the pages, the archive check, the
// plug-ins and the simulated runtime ask. The sets are derived from the table, so a model changes
// its behaviour everywhere by changing its one row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The maker's USB vendor id: the runtime enumerates the maker's devices by it, and the meeting
// kit is told it with the active device.
#define VLM_USB_VENDOR_ID 0x1F4B
static_assert(VLM_USB_VENDOR_ID > 0 && VLM_USB_VENDOR_ID <= 0xFFFF, "a USB vendor id has 16 bits");

namespace Velmora {

enum class ProductKind {
  UsbHeadset,        // corded USB headset
  Speakerphone,      // USB speakerphone
  DectBase,          // DECT base with its headset; the base reports which headset type is docked
  BluetoothHeadset,  // headset that connects to the PC over Bluetooth, directly or through an adapter or base
  BluetoothAdapter,  // USB dongle that carries a Bluetooth headset
  BluetoothBase,     // desk base or charging dock that carries a Bluetooth headset
  AudioProcessor,    // in-line audio processor between desk phone, PC and a corded headset
  RecordingAdapter,  // call-recording adapter
  Amplifier,         // contact-centre amplifier for corded headsets
};

// How a product reports its battery.
enum class BatteryFamily {
  None,        // no battery
  TalkTime,    // a level from 1 to 5 with the remaining talk time
  LevelIndex,  // a level from 0 to 4
  Jx9,         // three coarse levels: 0 low, 1 medium, 2 high
  Tarnok,      // a step out of a number of steps
  Percent,     // a percentage: the bases and adapters, for the headset they carry
};

enum ProductFlag : std::uint32_t {
  kProductTrayBlacklisted = 1u << 0,      // the tray shows it without battery, soundscape, agent and mute controls
  kProductAgentAudio = 1u << 1,           // the tray offers voice-note and PC-audio controls for it
  kProductNoHeadsetTypeQuery = 1u << 2,   // its host command is never asked for a headset type
  kProductModelMapFirstColumn = 1u << 3,  // names its headset by the first column of the headset-type model map
  kProductModelMapSuffix = 1u << 4,       // its headset's model name gets the suffix "-M"
  kProductFixedUpdateDuration = 1u << 5,  // a firmware update is estimated at kFixedUpdateDuration
  kProductHeadsetSelector = 1u << 6,      // has a headset selector: the About page shows the selected headset
  kProductStereo = 1u << 7,               // two ear pieces
  kProductAnc = 1u << 8,                  // active noise cancelling
};

// The duration estimate of a firmware update for the products flagged kProductFixedUpdateDuration.
inline constexpr int kFixedUpdateDuration = 40;

struct ProductInfo {
  int productId;
  std::u16string_view modelName;
  std::u16string_view series;  // the model line the product belongs to, such as u"Tarnok"
  ProductKind kind;
  BatteryFamily battery;
  std::uint32_t flags;

  bool has(ProductFlag flag) const { return (flags & flag) != 0; }
};

// Every product, ascending by product id; ids are unique.
const std::vector<ProductInfo>& Products();

// The product with that id, or null (also for ids outside 0..0xFFFF).
const ProductInfo* FindProduct(int productId);

// The named product-id sets. Each answers one question the system asks about a product id.
enum class ProductSet {
  // Headsets that can also connect to the PC directly over Bluetooth. While one is connected
  // through a base, its direct appearance is dropped.
  BluetoothHeadsets,
  // Bases and adapters that carry a separately named headset and report its connection; their
  // battery is the carried headset's percentage.
  Bases,
  // Models the tray shows without battery, soundscape, agent and mute controls.
  TrayBlacklist,
  // Devices with voice-note and PC-audio controls in the tray.
  AgentAudio,
  // Devices whose host command is not asked for a headset type.
  HeadsetTypeExclusion,
  // Bases that name their headset from the first column of the headset-type model map.
  ModelMapFirstColumn,
  // Bases whose headset model name gets the suffix "-M".
  ModelMapSuffix,
  // Devices that report three coarse battery levels.
  Jx9,
  // Devices that report their battery as a step out of a number of steps.
  Tarnok,
  // Devices whose firmware update is estimated at a fixed duration.
  FixedUpdateDuration,
  // Devices with a headset selector.
  HeadsetSelector,
  // Devices the pages show with a tab for their connected partner (headset and its adapter).
  TabView,
};

// The ids of a set, ascending.
const std::vector<int>& ProductIds(ProductSet set);
bool IsInProductSet(ProductSet set, int productId);

// The pages' model tests: each request path (such as "isTarnok") tells whether a product id
// belongs to one model, model line or kind of device.
struct ModelTest {
  std::string path;
  std::vector<int> productIds;  // ascending
};

const std::vector<ModelTest>& ModelTests();
// The test with that path (exact letter case), or null.
const ModelTest* FindModelTest(std::string_view path);

// ---- firmware-update handlers ----

// The handler library that updates a component of a product: its name without "lib" and ".so"
// (such as "OverTheAirDfu"), or "" when no handler updates it. `component` is the component type
// of the package's rules ("usb", "base", "headset", "lang", "setid", "tuning", ...): tuning
// components of every product go to the tuning handler; the others by product id.
std::string_view FirmwareHandlerLibrary(int productId, std::string_view component);

}  // namespace Velmora
