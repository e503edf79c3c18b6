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
// The USB vendor id of the partner firm for whose editions some of the maker's devices are made:
// such a device enumerates under this vendor id with the maker's product id.
#define PARTNER_USB_VENDOR_ID 0x2E6D
static_assert(PARTNER_USB_VENDOR_ID > 0 && PARTNER_USB_VENDOR_ID <= 0xFFFF && PARTNER_USB_VENDOR_ID != VLM_USB_VENDOR_ID,
              "the partner's vendor id has 16 bits and is not the maker's");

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
  // What a communicator softphone finds on the device (IDevice::hasFeature, IHostCommand::hasCapability):
  kProductMoc = 1u << 9,                  // the communicator's MOC faces (feature 210)
  kProductLineHoldState = 1u << 10,       // reports a line hold state (capability 13)
  kProductOwnMute = 1u << 11,             // keeps its own mute (capability 17)
  kProductDisplay = 1u << 12,             // has a display for the softphone's calls (capability 18)
  kProductMocKeyAck = 1u << 13,           // acknowledges MOC keys (capability 19)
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
// components of every product go to the tuning handler; the others by product id, one library per
// product: the product-id groups below decide for the products they hold (the ZanthDfu families,
// the Vesk family included, before the over-the-air handler's USB list), the model line for the
// others.
std::string_view FirmwareHandlerLibrary(int productId, std::string_view component);
// ---- product-id groups of the firmware-update handlers and the softphone plug-ins ----

// Fixed groups of products that a handler or plug-in treats alike. Unlike the sets above they
// are not derived from the models' attributes: each lists its products, and the groups' sizes and
// overlaps are part of the handlers' and plug-ins' behaviour.
enum class ProductGroup {
  // The over-the-air handler: Vesk headsets it reaches over their own USB connection (20; any
  // other product it reaches through a Bluetooth adapter), and the groups of them it tells apart:
  // A (4), B (3), C (2), D (5) and the six it tests one by one. The groups split VeskUsb.
  VeskUsb,
  VeskUsbGroupA,
  VeskUsbGroupB,
  VeskUsbGroupC,
  VeskUsbGroupD,
  VeskUsbSingles,
  // The Orvik handler: Zyl headsets over USB (19), split into two groups (11 and 6) and two
  // single products; and the Zyl Bluetooth adapters (4), in the order they are searched.
  ZylUsb,
  ZylGroup1,
  ZylGroup2,
  ZylSingles,
  ZylAdapters,
  // The CSR HID handlers' device families (7, 8, 4, 2 and 11; none shares a product with
  // another; the Vesk family lies inside VeskUsb: groups A and C and five of the singles).
  KeldorFamily,
  ZanthFamily,
  EbrinFamily,
  TolanFamily,
  VeskFamily,
  // The TI-chip handler: products whose device must pass its device check (6).
  TiChipChecked,
  // The Lync plug-in's device groups: A (2), B (11), C (4), D (2) and E (19) share no product;
  // the native devices (58) hold all of A and all of F (4).
  LyncGroupA,
  LyncGroupB,
  LyncGroupC,
  LyncGroupD,
  LyncGroupE,
  LyncGroupF,
  LyncNative,
  // Headsets that the IP communicator's device collection reports as type 2 (4).
  Type2Headsets,
};

// The group's product ids: ZylAdapters in search order, the others ascending.
const std::vector<int>& ProductGroupIds(ProductGroup group);
bool IsInProductGroup(ProductGroup group, int productId);

// The Zyl headset the Orvik handler looks for behind a Zyl adapter (in ZylGroup1).
inline constexpr int kZylAdapterHeadsetProductId = 0xA328;
// The product a Zyl headset of ZylGroup1 updates as (four of them update as another product of
// the group); 0 for the others.
int ZylDfuProductIdFor(int productId);
// The TI-chip product whose device check also asks for a usage (in TiChipChecked).
inline constexpr int kTiChipUsageCheckProductId = 0xA101;
// The Jabber add-in guards the mute state of this product after a resume.
inline constexpr int kMuteGuardProductId = 0xA351;
// A CSR HID device in its driverless update mode enumerates with this product id under its own
// vendor id.
inline constexpr int kDfuModeProductId = 0xFFFE;

}  // namespace Velmora
