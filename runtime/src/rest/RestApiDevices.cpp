// devices/: the device records, the status and battery polls, the per-product questions, the
// model tests and the ringtone preview. Settings are in RestApiSettings.cpp.
#include <algorithm>
#include <cstdio>

#include "rest/RestApiInternal.h"
#include "Simulation.h"
#include "foundation/DeviceSettings.h"
#include "foundation/Products.h"

namespace TrilloSim {

namespace {

using Velmora::ProductKind;
using Velmora::ProductSet;

// Key of the language in a device's settings map. ApplyDeviceProperty writes the entry and
// DeviceRecord reads it, so both must use this constant.
constexpr int kLanguageSetting = 51;
// A preview tone plays for this many steps.
constexpr int kToneSteps = 3;

// These names are the keys of "hidversion" in DeviceRecord, and getfirmwareversions looks the
// versions up by the same names. Renaming one here changes both replies.
const char* ComponentName(int kind) {
  switch (kind) {
    case FirmwareVersion_Usb: return "usb";
    case FirmwareVersion_Base: return "base";
    case FirmwareVersion_Remote: return "headset";
    case FirmwareVersion_Bluetooth: return "bluetooth";
    case FirmwareVersion_Tuning: return "tuning";
    default: return "other";
  }
}

// A product kind not listed here counts as cordless. Besides the "isCorded" field, this decides
// whether InitRestDevice gives the device a build code.
bool IsCorded(const Velmora::ProductInfo& product) {
  switch (product.kind) {
    case ProductKind::UsbHeadset:
    case ProductKind::Speakerphone:
    case ProductKind::AudioProcessor:
    case ProductKind::RecordingAdapter:
    case ProductKind::Amplifier: return true;
    default: return false;
  }
}

// Gives nullptr for a device that is not a carried headset, and also when the adapter no longer
// has a record under that id. Callers then fall back to the adapter's own values. The pointer
// refers to the entry in the adapter's container, so it must not be kept after that entry is
// removed. The device must not be empty if the headset id is set.
const HeadsetRecord* HeadsetOf(const RestDevice& device) {
  if (!device.IsHeadset()) return nullptr;
  const auto it = device.device->headsets.find(device.headsetId);
  return it == device.device->headsets.end() ? nullptr : &it->second;
}

// Pads the number to at least four digits: "BC" and 7 give "BC0007", while 12345 gives "BC12345".
// snprintf cuts anything longer than 31 characters.
std::string BuildLabel(const char* prefix, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%04d", prefix, number);
  return text;
}

// The battery reply for a device's battery record, read the way its product reports it.
Json::Value BatteryReply(const RestDevice& device) {
  // The fields get their defaults first, so that the early returns below still send the full set
  // of fields and differ mainly in "status".
  Json::Value reply(Json::objectValue);
  reply["fromInfo"] = false;
  reply["batteryPercent"] = 0;
  reply["talkTimeH"] = 0;
  reply["talkTimeMin"] = 0;
  reply["batteryLevel"] = 0;
  reply["batteryLevelSpecific"] = 0;
  reply["isCharging"] = false;
  if (!device) {
    reply["status"] = "nodevice";
    return reply;
  }
  BatteryInfo record{};
  // The record is asked of the attached device, so an adapter and the headset it carries give the
  // same battery reply.
  if (!device.device->BatteryRecord(record)) {
    // "nobattery" needs a product without a battery family that is not a base either. A base
    // without a record answers "unknown", as does a battery product that has not reported yet.
    const bool none = device.device->product.battery == Velmora::BatteryFamily::None && !device.device->IsBase();
    reply["status"] = none ? "nobattery" : "unknown";
    return reply;
  }
  reply["status"] = "success";
  reply["isCharging"] = record.chargeState >= 3 && record.chargeState <= 5;
  // A record with a talk time is complete in itself and skips the product families below. Level 4
  // with 135 minutes gives 80 percent, 2 hours and 15 minutes; "batteryLevelSpecific" stays 0
  // here.
  if (record.hasTalkTime != 0) {
    reply["fromInfo"] = true;
    reply["batteryPercent"] = record.level * 20;
    reply["talkTimeH"] = record.talkTimeMinutes / 60;
    reply["talkTimeMin"] = record.talkTimeMinutes % 60;
    reply["batteryLevel"] = record.level;
    return reply;
  }
  using Velmora::BatteryFamily;
  int level = 0;
  int specific = 0;
  switch (device.device->product.battery) {
    case BatteryFamily::Jx9:
      level = record.levelIndex;
      // Index 0, 1 and 2 give 0, 50 and 100 percent. A higher index is held at 2 for the
      // percentage, while "batteryLevel" still carries the index as reported.
      specific = std::min(record.levelIndex, 2) * 50;
      break;
    case BatteryFamily::Tarnok:
      level = record.step;
      // One step, or none, gives no percentage rather than a division by zero.
      specific = record.stepCount >= 2 ? record.step * 100 / (record.stepCount - 1) : 0;
      break;
    case BatteryFamily::Percent:
      level = record.percent;
      specific = record.percent;
      break;
    default:
      level = record.levelIndex;
      // Five levels, 0 to 4, spread over 0 to 100 percent: index 3 gives 75. An index of 5 would
      // give 125, which the clamp below brings back to 100.
      specific = record.levelIndex * 25;
      break;
  }
  reply["batteryLevel"] = level;
  reply["batteryLevelSpecific"] = std::clamp(specific, 0, 100);
  reply["batteryPercent"] = std::clamp(specific, 0, 100);
  return reply;
}

// The one-field reply shared by the product set questions and the model tests.
Json::Value Value(bool value) {
  Json::Value reply(Json::objectValue);
  reply["value"] = value;
  return reply;
}

// The words are matched exactly, so "True" or "ON" is refused. On a false return *out is left as
// it was.
bool ParseSwitchWord(const std::string& value, bool* out) {
  if (value == "true" || value == "on" || value == "1") {
    *out = true;
  } else if (value == "false" || value == "off" || value == "0") {
    *out = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// ---- RestDevice ----

int RestDevice::Number() const {
  // A carried headset has a number of its own, distinct from its adapter's. Like ProductId and
  // ProductName, this reads through the device pointer and must not be called on an empty
  // RestDevice.
  if (const HeadsetRecord* headset = HeadsetOf(*this)) return headset->number;
  return device->rest.number;
}

int RestDevice::ProductId() const {
  if (const HeadsetRecord* headset = HeadsetOf(*this)) return headset->productId;
  return device->product.productId;
}

std::u16string RestDevice::ProductName() const {
  if (const HeadsetRecord* headset = HeadsetOf(*this)) return headset->name;
  return device->productName;
}

// The list is built anew from the world on each call, so it reflects what is attached at that
// moment. ModelMutex must be held while it is built.
std::vector<RestDevice> RestDevices() {
  std::vector<RestDevice> devices;
  for (const auto& device : TheWorld().devices) {
    devices.push_back({device, 0});
    // Only the headset connected now gets an entry; others that the adapter has records of are
    // left out. The id stored here is the key HeadsetOf looks up.
    if (device->Connected() != nullptr) devices.push_back({device, device->connectedHeadset});
  }
  return devices;
}

// A miss returns an empty RestDevice, which tests false. Callers that need an error instead use
// RequireDevice.
RestDevice FindRestDevice(long long number) {
  for (const auto& device : RestDevices()) {
    if (device.Number() == number) return device;
  }
  return {};
}

// The result may be a carried headset, as these have product ids too. Callers that read the
// properties of the attached device therefore check IsHeadset first.
RestDevice FindRestDeviceByProduct(int productId) {
  for (const auto& device : RestDevices()) {
    if (device.ProductId() == productId) return device;
  }
  return {};
}

RestDevice RequireDevice(const RestRequest& request, const char* field) {
  // The upper bound is the largest 32-bit signed value, since device numbers are ints. A malformed
  // number throws in Integer, an unknown one two lines below.
  const long long number = request.Integer(field, 0, 0x7FFFFFFF);
  RestDevice device = FindRestDevice(number);
  if (!device) throw RestError{"no device with the id " + std::to_string(number) + " is attached"};
  return device;
}

// Gives a device its number and the properties that follow from its product kind; those not set
// here keep their defaults. Each call takes a new number, so a second call for the same device
// would make devices/status report it as unplugged and plugged in again.
void InitRestDevice(SimDevice& device) {
  RestProperties& rest = device.rest;
  rest.number = TheWorld().nextRestNumber++;
  const Velmora::ProductInfo& product = device.product;
  switch (product.kind) {
    case ProductKind::DectBase:
      rest.wearingSensor = true;
      rest.doffGuardSensor = true;
      rest.languageChange = true;
      rest.powerReplug = true;
      break;
    case ProductKind::BluetoothHeadset:
      rest.wearingSensor = true;
      rest.dfuLanguage = true;
      // 0 means that no mobile phone is connected, so the record carries "mobileConnected" as
      // false. A negative value would leave the field out.
      rest.mobile = 0;
      break;
    case ProductKind::BluetoothAdapter:
    case ProductKind::BluetoothBase:
      // The adapter and the base share this case, but only the base gets the sensor.
      rest.doffGuardSensor = product.kind == ProductKind::BluetoothBase;
      break;
    default: break;
  }
  // Starts from what the product can have; the property "htop" can switch it later. The htopstate
  // request checks both the flag and the product.
  rest.hTop = product.has(Velmora::kProductHeadsetSelector);
  // The build code follows from the number just assigned, so number 12 gives "BC0012". This line
  // must stay after the assignment of rest.number.
  if (!IsCorded(product)) rest.buildCode = U16(BuildLabel("BC", rest.number));
}

// Headsets draw from the same counter as devices. That keeps the numbers distinct across both,
// which FindRestDevice relies on when it searches them as one list.
void InitRestHeadset(HeadsetRecord& headset) { headset.number = TheWorld().nextRestNumber++; }

Json::Value DeviceRecord(const RestDevice& device) {
  Json::Value record(Json::objectValue);
  const SimDevice& base = *device.device;
  const RestProperties& rest = base.rest;
  const HeadsetRecord* headset = HeadsetOf(device);
  // At most one of the two pointers is set: `headset` when the record describes a carried headset,
  // `carried` when it describes an adapter that has one. Both are null for a device without a
  // carried headset.
  const HeadsetRecord* carried = device.IsHeadset() ? nullptr : base.Connected();
  record["id"] = device.Number();
  record["pid"] = ProductIdText(device.ProductId());
  record["productname"] = U8(device.ProductName());
  record["manufacturer"] = U8(base.manufacturer);
  record["supported"] = headset != nullptr || rest.supported;
  // A carried headset is not shown as active even when its adapter is, because the world's active
  // path names attached devices.
  record["active"] = headset == nullptr && TheWorld().activePath == base.path;
  record["canactivate"] = headset == nullptr && rest.canActivate;
  // The two records point at each other, with 0 for no link. If adapter 3 carries headset 4,
  // record 3 has childDevice 4 and record 4 has parentDevice 3.
  record["parentDevice"] = headset != nullptr ? rest.number : 0;
  record["childDevice"] = carried != nullptr ? carried->number : 0;

  std::string headsetName;
  std::string headsetType;
  std::string headsetProduct;
  // The names come from one of three places: the carried headset, the headset type a base reports,
  // or the device itself. A headset missing from the product table uses its own name as its model.
  // A base with an unknown headset type leaves the three texts empty.
  if (headset != nullptr || carried != nullptr) {
    const HeadsetRecord& connected = headset != nullptr ? *headset : *carried;
    headsetName = U8(connected.name);
    const Velmora::ProductInfo* model = Velmora::FindProduct(connected.productId);
    headsetProduct = model != nullptr ? U8(std::u16string(model->modelName)) : headsetName;
    headsetType = headsetProduct;
  } else if (base.kind == DeviceKind::BaseHeadset) {
    const auto& models = Velmora::HeadsetTypeModelNames();
    const auto it = models.find(base.headsetType);
    if (it != models.end()) {
      headsetName = U8(it->second.second);
      headsetType = U8(it->second.first);
      headsetProduct = headsetName;
    }
  } else {
    headsetName = U8(base.productName);
    headsetProduct = U8(std::u16string(base.product.modelName));
  }
  record["headsetName"] = headsetName;
  record["headsettypename"] = headsetType;
  record["headsetproductname"] = headsetProduct;
  if (base.kind == DeviceKind::BaseHeadset && headset == nullptr) record["headsetsInConference"] = base.headsetsInConference;

  Json::Value versions(Json::objectValue);
  for (const auto& [kind, version] : base.firmware) {
    // A carried headset reports its own radio firmware; the adapter all of its components.
    if (headset != nullptr && kind != FirmwareVersion_Bluetooth) continue;
    // The headset's radio version goes under "headset", not "bluetooth". For a carried headset
    // getfirmwareversions therefore fills "headset" and answers "ff.ff" for the other components.
    versions[headset != nullptr ? "headset" : ComponentName(kind)] = U8(version);
  }
  record["hidversion"] = versions;

  record["serialnumber"] = headset != nullptr ? headset->serial : U8(base.serialNumber);
  record["serialnumber_headset"] = carried != nullptr ? carried->serial : "";
  // The headset's build code is stored with the adapter. It appears as "buildCode" in the
  // headset's record and as "buildCodeHeadset" in the adapter's.
  record["buildCode"] = headset != nullptr ? U8(rest.headsetBuildCode) : U8(rest.buildCode);
  record["buildCodeHeadset"] = headset != nullptr ? "" : U8(rest.headsetBuildCode);
  record["isCorded"] = headset == nullptr && IsCorded(base.product);
  const bool dfuLanguage = headset != nullptr || rest.dfuLanguage;
  record["isDfuLanguage"] = dfuLanguage;
  // The language field is left out for devices that support neither kind of language change. A
  // carried headset shows the language set on its adapter, and a language that was not set yet is
  // an empty text.
  if (dfuLanguage || rest.languageChange) {
    const auto language = base.settings.find(kLanguageSetting);
    record["language"] = language != base.settings.end() ? language->second : "";
  }
  // A carried headset counts as not connected to a mobile phone, so its record has the field as
  // false. For a device, a negative state means the question does not apply and the field is
  // missing.
  const int mobile = headset != nullptr ? 0 : rest.mobile;
  if (mobile >= 0) record["mobileConnected"] = mobile == 1;
  record["wearingsensor"] = headset != nullptr || rest.wearingSensor;
  record["doffGuardSensor"] = headset == nullptr && rest.doffGuardSensor;
  record["invalid"] = false;
  return record;
}

// Returns an empty text on success and a message for the user otherwise. A refused value leaves
// the properties handled here unchanged.
std::string ApplyDeviceProperty(SimDevice& device, const std::string& key, const std::string& value) {
  std::string mocError;
  // A true result means the key was dealt with there, so its message, empty or not, is the answer
  // and the keys below are not tried.
  if (ApplyMocProperty(device, key, value, mocError)) return mocError;
  RestProperties& rest = device.rest;
  // Pointers to members let one block below serve the plain true or false properties. A new one
  // needs an entry here and its name in the message at the end.
  const std::map<std::string, bool RestProperties::*> switches{
      {"supported", &RestProperties::supported},     {"canactivate", &RestProperties::canActivate},
      {"updatable", &RestProperties::updatable},     {"dfuallowed", &RestProperties::dfuAllowed},
      {"dfulanguage", &RestProperties::dfuLanguage}, {"languagechange", &RestProperties::languageChange},
      {"wearingsensor", &RestProperties::wearingSensor}, {"doffguard", &RestProperties::doffGuardSensor},
      {"damaged", &RestProperties::damaged},         {"htop", &RestProperties::hTop},
      {"hciarchive", &RestProperties::hciArchive},   {"powerreplug", &RestProperties::powerReplug},
  };
  const auto flag = switches.find(key);
  if (flag != switches.end()) {
    bool on = false;
    if (!ParseSwitchWord(value, &on)) return "the property " + key + " is true or false, not \"" + value + "\"";
    // The old value is kept because the effects below depend on a change. Setting "damaged" on
    // again while it is on does not raise the check a second time, and an unchanged "htop"
    // announces nothing.
    const bool was = rest.*(flag->second);
    rest.*(flag->second) = on;
    if (key == "damaged" && on && !was) TheRestState().damagedCheck = true;
    if (key == "htop" && on != was) NoteRestChange(RestChange::kHeadsetStateChanged);
    return {};
  }
  if (key == "mobile") {
    // -1 is a real state, "none", so -2 marks a word that is not known.
    const int state = value == "connected" ? 1 : value == "disconnected" ? 0 : value == "none" ? -1 : -2;
    if (state == -2) return "the property mobile is connected, disconnected or none, not \"" + value + "\"";
    // The comparison has to come before the assignment, or no change would be seen.
    if (state != rest.mobile) NoteBaseEvent();
    rest.mobile = state;
    return {};
  }
  if (key == "language") {
    if (!IsKnownLanguage(value)) return "a language is written like en-US, not \"" + value + "\"";
    device.settings[kLanguageSetting] = value;
    // Announced for each accepted language, even when it equals the current one.
    NoteRestChange(RestChange::kDeviceSettingChanged);
    return {};
  }
  if (key == "buildcode" || key == "headsetbuildcode") {
    if (!IsPlainText(value, 32)) return "a build code has at most 32 characters and no control characters";
    (key == "buildcode" ? rest.buildCode : rest.headsetBuildCode) = U16(value);
    return {};
  }
  if (key == "conference") {
    if (device.kind != DeviceKind::BaseHeadset) return "only a headset base has conferenced headsets";
    // One or two digits and nothing else, so the std::stoi below cannot throw: "7" and "07" both
    // give 7, while "-1", "100" and an empty text are refused.
    if (value.empty() || value.size() > 2 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "the number of conferenced headsets must be 0 to 99";
    }
    device.headsetsInConference = std::stoi(value);
    NoteRestChange(RestChange::kHeadsetStateChanged);
    return {};
  }
  return "there is no device property \"" + key +
         "\" (properties: supported, canactivate, updatable, dfuallowed, dfulanguage, languagechange, mobile, "
         "wearingsensor, doffguard, damaged, htop, hciarchive, powerreplug, language, buildcode, headsetbuildcode, "
         "conference, moc, ready, display, keyack, ownmute, holdstate, lineheld, lyncrunning)";
}

void StepTone(RestState& state) {
  if (state.toneStepsLeft <= 0) return;
  // The change is announced once, when the count reaches 0. The check above keeps later steps from
  // announcing it again or counting below 0.
  if (--state.toneStepsLeft == 0) NoteRestChange(RestChange::kTonePlayingChanged);
}

// The fixed routes are marked as model handlers because they use the world or the kept state, or
// simply run alongside those that do; the model tests at the end are not. Requests that ask by
// product id mostly answer false for an unknown product rather than throwing.
void AddDeviceRoutes(RestRoutes& routes) {
  auto& devices = routes["devices"];
  devices.push_back({"getlist", true, [](const RestRequest&) {
                       Json::Value list(Json::arrayValue);
                       for (const auto& device : RestDevices()) list.append(DeviceRecord(device));
                       return list;
                     }});
  devices.push_back({"getactive", true, [](const RestRequest&) {
                       const DevicePtr active = TheWorld().Active();
                       // Having no active device is a normal answer, not an error: id 0 with
                       // "invalid" set, the same mark getdevice uses for an unknown number.
                       if (active == nullptr) {
                         Json::Value none(Json::objectValue);
                         none["id"] = 0;
                         none["invalid"] = true;
                         return none;
                       }
                       return DeviceRecord({active, 0});
                     }});
  devices.push_back({"setactive", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "id");
                       if (device.IsHeadset() || !device.device->rest.canActivate) {
                         throw RestError{"the device " + std::to_string(device.Number()) + " cannot be the primary device"};
                       }
                       // Asking for the device that is already active succeeds without switching
                       // or adding a journal entry.
                       if (TheWorld().activePath != device.device->path) {
                         MakeActive(device.device);
                         JournalAdd("active-device-request " + U8(device.device->path));
                       }
                       return Json::Value(Json::objectValue);
                     }});
  devices.push_back({"getdevice", true, [](const RestRequest& request) {
                       const long long number = request.Integer("id", 0, 0x7FFFFFFF);
                       const RestDevice device = FindRestDevice(number);
                       if (device) return DeviceRecord(device);
                       Json::Value invalid(Json::objectValue);
                       // The cast picks one exact constructor of Json::Value. Where Json::Int64 is
                       // a long, a plain long long would be ambiguous.
                       invalid["id"] = static_cast<Json::Int64>(number);
                       invalid["invalid"] = true;
                       return invalid;
                     }});
  devices.push_back({"getheadset", true, [](const RestRequest& request) {
                       const Json::Value record = DeviceRecord(RequireDevice(request, "id"));
                       Json::Value reply(Json::objectValue);
                       reply["name"] = record["headsetName"];
                       reply["pid"] = record["pid"];
                       reply["productname"] = record["headsetproductname"];
                       // DeviceRecord writes this field for bases only, so other devices answer 0
                       // here.
                       reply["headsetsInConference"] =
                           record.isMember("headsetsInConference") ? record["headsetsInConference"] : Json::Value(0);
                       return reply;
                     }});
  devices.push_back({"getdeviceidfrompidandpath", true, [](const RestRequest& request) {
                       const int productId = request.ProductId("pid");
                       const std::string path = request.Text("path", "");
                       int number = 0;
                       for (const auto& device : RestDevices()) {
                         if (device.ProductId() != productId) continue;
                         // Without a path the first device with the product id wins, carried
                         // headsets included. With a path, headsets are passed over because they
                         // have none of their own. If nothing matches, the id stays 0.
                         if (!path.empty() && (device.IsHeadset() || U8(device.device->path) != path)) continue;
                         number = device.Number();
                         break;
                       }
                       Json::Value reply(Json::objectValue);
                       reply["id"] = number;
                       return reply;
                     }});
  devices.push_back({"getfirmwareversions", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "id");
                       const Json::Value known = DeviceRecord(device)["hidversion"];
                       Json::Value reply(Json::objectValue);
                       // Every component, "ff.ff" where the device has none.
                       for (int kind = FirmwareVersion_Usb; kind <= FirmwareVersion_Tuning; ++kind) {
                         const char* name = ComponentName(kind);
                         reply[name] = known.isMember(name) ? known[name] : Json::Value("ff.ff");
                       }
                       return reply;
                     }});
  // Compares the devices present now with those of the last reply, by number. If 1 and 2 were
  // known and 2 and 3 are present, 3 is plugged and 1 is unplugged. A device present both times is
  // not listed, even if its record changed. Each call moves the baseline, so a change is reported
  // once.
  devices.push_back({"status", true, [](const RestRequest&) {
                       StatusTracker& tracker = TheRestState().status;
                       std::map<int, Json::Value> now;
                       for (const auto& device : RestDevices()) now[device.Number()] = DeviceRecord(device);
                       Json::Value plugged(Json::arrayValue);
                       Json::Value unplugged(Json::arrayValue);
                       for (const auto& [number, record] : now) {
                         if (tracker.known.count(number) == 0) plugged.append(record);
                       }
                       for (const auto& [number, record] : tracker.known) {
                         // The record comes from the tracker, since a detached device is no longer
                         // in the world to build one from. This is why whole records are kept and
                         // not just numbers.
                         if (now.count(number) == 0) unplugged.append(record);
                       }
                       Json::Value reply(Json::objectValue);
                       reply["plugged"] = plugged;
                       reply["unplugged"] = unplugged;
                       reply["sessionrestarted"] = tracker.restarted;
                       tracker.restarted = false;
                       // Moved only after both loops have read `now` and the old records have been
                       // copied into the reply.
                       tracker.known = std::move(now);
                       return reply;
                     }});
  devices.push_back({"battery", true, [](const RestRequest& request) {
                       // An unknown number is not an error here; the empty device gives the status
                       // "nodevice".
                       return BatteryReply(FindRestDevice(request.Integer("id", 0, 0x7FFFFFFF)));
                     }});
  devices.push_back({"getcorrupteddevcheckneeded", true, [](const RestRequest&) {
                       RestState& state = TheRestState();
                       Json::Value reply(Json::objectValue);
                       reply["checkneeded"] = state.damagedCheck;
                       // Reading the flag clears it, so one damaged device prompts one check. The
                       // reply must take the value before this line.
                       state.damagedCheck = false;
                       return reply;
                     }});
  devices.push_back({"baseevent", true, [](const RestRequest&) {
                       RestState& state = TheRestState();
                       Json::Value reply(Json::objectValue);
                       reply["baseEventReceived"] = state.baseEvent;
                       // Cleared on reading as well, so several events between two polls are
                       // reported as one.
                       state.baseEvent = false;
                       return reply;
                     }});
  devices.push_back({"getnoupdatelist", true, [](const RestRequest&) {
                       Json::Value list(Json::arrayValue);
                       for (const auto& device : RestDevices()) {
                         // Carried headsets are listed whatever their adapter's flag says; an
                         // attached device is listed only when it is not updatable.
                         if (!device.IsHeadset() && device.device->rest.updatable) continue;
                         Json::Value item(Json::objectValue);
                         item["pid"] = ProductIdText(device.ProductId());
                         item["productname"] = U8(device.ProductName());
                         list.append(item);
                       }
                       return list;
                     }});
  devices.push_back({"enablelanguagedropdownonui", true, [](const RestRequest& request) {
                       const RestDevice device = FindRestDeviceByProduct(request.ProductId("pid"));
                       Json::Value reply(Json::objectValue);
                       // The order of the tests matters: an empty device must stop the expression
                       // before its pointer is read.
                       reply["deviceHasLanguageChangeSupport"] =
                           device && !device.IsHeadset() && device.device->rest.languageChange;
                       return reply;
                     }});
  devices.push_back({"getisdevicepluggedin", true, [](const RestRequest& request) {
                       const int productId = request.ProductId("pid");
                       bool plugged = false;
                       // Looks at attached devices only, so the product id of a carried headset
                       // alone answers false.
                       for (const auto& device : TheWorld().devices) plugged = plugged || device->product.productId == productId;
                       Json::Value reply(Json::objectValue);
                       reply["plugged"] = plugged;
                       return reply;
                     }});
  devices.push_back({"isdfuallowed", true, [](const RestRequest& request) {
                       const RestDevice device = FindRestDeviceByProduct(request.ProductId("pid"));
                       Json::Value reply(Json::objectValue);
                       reply["allowed"] = device && !device.IsHeadset() && device.device->rest.dfuAllowed;
                       return reply;
                     }});
  devices.push_back({"isdevicesupportedforotarepair", true, [](const RestRequest& request) {
                       const int productId = request.ProductId("pid");
                       bool available = false;
                       for (const auto& device : TheWorld().devices) available = available || device->product.productId == productId;
                       Json::Value reply(Json::objectValue);
                       // Supported means that the product table knows the id, available that such
                       // a device is attached. Either can be true without the other being asked.
                       reply["isSupported"] = Velmora::FindProduct(productId) != nullptr;
                       reply["isAvailable"] = available;
                       return reply;
                     }});
  devices.push_back({"correctheadsetname", true, [](const RestRequest& request) {
                       Json::Value reply(Json::objectValue);
                       reply["productNameWithM"] =
                           Velmora::IsInProductSet(ProductSet::ModelMapSuffix, request.ProductId("pid")) ? "-M" : "";
                       return reply;
                     }});
  devices.push_back({"htopstate", true, [](const RestRequest& request) {
                       // The headset by its device number, or by its product id.
                       const std::string named = request.Text("activeHeadset");
                       // Up to nine digits are read as a device number, which also keeps
                       // std::stoll in range. A product id made of digits alone needs its prefix:
                       // "1234" is device 1234, "0x1234" is a product.
                       const bool number = !named.empty() && named.size() <= 9 &&
                                           std::all_of(named.begin(), named.end(), [](char c) { return c >= '0' && c <= '9'; });
                       RestDevice device;
                       if (number) {
                         device = FindRestDevice(std::stoll(named));
                       } else if (const auto productId = ParseProductId(named)) {
                         device = FindRestDeviceByProduct(*productId);
                       } else {
                         throw RestError{"the parameter \"activeHeadset\" must be a device id or a product id"};
                       }
                       const bool attached = device && !device.IsHeadset() && device.device->rest.hTop &&
                                             device.device->product.has(Velmora::kProductHeadsetSelector);
                       Json::Value reply(Json::objectValue);
                       // The answer is the text "true" or "false", unlike the truth values of the
                       // neighbouring replies.
                       reply["hTopAttached"] = attached ? "true" : "false";
                       return reply;
                     }});
  devices.push_back({"isdevicefortabview", true, [](const RestRequest& request) {
                       return Value(Velmora::IsInProductSet(ProductSet::TabView, request.ProductId("pid")));
                     }});
  devices.push_back({"isDeviceWithHTop", true, [](const RestRequest& request) {
                       return Value(Velmora::IsInProductSet(ProductSet::HeadsetSelector, request.ProductId("pid")));
                     }});
  devices.push_back({"playtone", true, [](const RestRequest& request) {
                       const RestDevice device = RequireDevice(request, "id");
                       const std::string name = request.Text("name");
                       if (name != "ringToneVoip" && name != "ringToneMobile" && name != "ringTonePstn") {
                         throw RestError{"the tone name must be ringToneVoip, ringToneMobile or ringTonePstn"};
                       }
                       const std::string tone = request.Text("val");
                       const std::string volume = request.Text("volume");
                       if (tone.empty() || !IsPlainText(tone, 32) || volume.empty() || !IsPlainText(volume, 32)) {
                         throw RestError{"a tone and a volume of 1 to 32 characters are needed"};
                       }
                       RestState& state = TheRestState();
                       // A tone started while another plays sets the count back to 3, so the
                       // playing time starts over. StepTone counts it down and announces the end.
                       state.toneStepsLeft = kToneSteps;
                       NoteRestChange(RestChange::kTonePlayingChanged);
                       JournalAdd("play-tone " + U8(device.device->path) + " " + name + " " + tone + " " + volume);
                       // Called once the count is set, so that the thread it wakes finds a step to
                       // run.
                       WakeProgress();
                       return Json::Value(Json::objectValue);
                     }});
  devices.push_back({"getplaying", true, [](const RestRequest&) {
                       Json::Value reply(Json::objectValue);
                       reply["toneplaying"] = TheRestState().toneStepsLeft > 0;
                       return reply;
                     }});
  for (const auto& test : Velmora::ModelTests()) {
    // The handler keeps its own copy of the ids, as it outlives this loop. It touches nothing but
    // that copy and the request, so the route is marked to run without ModelMutex.
    const std::vector<int> ids = test.productIds;
    devices.push_back({test.path, false, [ids](const RestRequest& request) {
                         // The binary search needs the ids in ascending order; in an unsorted list
                         // it could miss one that is there.
                         return Value(std::binary_search(ids.begin(), ids.end(), request.ProductId("pid")));
                       }});
  }
}

}  // namespace TrilloSim
