/*
 * Holds the simulated world's behaviour: devices are attached and detached, buttons, wear, mute
 * and battery are applied, and calls begin and end, each step changing the model and then posting
 * events to the registered sinks. Functions that can refuse input return an empty string on
 * success and a readable reason otherwise, mostly checking before they change anything. A headset
 * action does not change a call itself; it sends a request to the session that owns the call,
 * whose softphone then reports the new state. Most functions expect ModelMutex to be held, since
 * they use the current runtime and the shared world. Settings come from one process-wide store,
 * whose change listener turns changed keys into events.
 */
#include "Simulation.h"

#include <cstring>

#include <algorithm>
#include <cstdio>

#include "LogWriter.h"
#include "rest/RestApi.h"
#include "foundation/DeviceSettings.h"
#include "foundation/HopTrace.h"

namespace TrilloSim {

namespace {

using Velmora::ProductKind;

// The device path field of the records holds 127 units and its terminator.
constexpr std::size_t kMaxPathUnits = 127;
// The refusal texts in AttachDevice and ConnectHeadset spell out these limits as numbers, so a
// change here needs the same change there.
constexpr std::size_t kMaxNameUnits = 127;
constexpr std::size_t kMaxSerialUnits = 63;

// Pads to at least four digits, so 161 becomes 0x00a1. The buffer also holds the longest case: the
// prefix, eight digits and the terminator take 11 characters.
std::string Hex(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

std::string Quoted(const std::u16string& text) { return "\"" + U8(text) + "\""; }

// Looks at single UTF-16 units: everything below 0x20 and 0x7F counts, so a tab is refused and a
// space is accepted.
bool HasControlCharacters(const std::u16string& text) {
  return std::any_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x20 || unit == 0x7F; });
}

const char* KindName(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::UsbHeadset: return "USB headset";
    case DeviceKind::BaseHeadset: return "headset base";
    case DeviceKind::BluetoothAdapter: return "Bluetooth adapter or base";
  }
  return "device";
}

// Decides whether a product may be attached as a device of this kind. A base headset takes one
// product kind, while a USB headset takes several, among them a Bluetooth headset attached
// directly. A new product kind is refused until it is listed here.
bool Fits(DeviceKind kind, ProductKind product) {
  switch (kind) {
    case DeviceKind::UsbHeadset:
      return product == ProductKind::UsbHeadset || product == ProductKind::Speakerphone ||
             product == ProductKind::AudioProcessor || product == ProductKind::RecordingAdapter ||
             product == ProductKind::Amplifier || product == ProductKind::BluetoothHeadset;
    case DeviceKind::BaseHeadset: return product == ProductKind::DectBase;
    case DeviceKind::BluetoothAdapter:
      return product == ProductKind::BluetoothAdapter || product == ProductKind::BluetoothBase;
  }
  return false;
}

// Returns the first match, so the order of the product table decides which product a device gets
// when its spec names none. Null means the table has no product of that kind.
const Velmora::ProductInfo* FirstOfKind(ProductKind kind) {
  for (const auto& product : Velmora::Products()) {
    if (product.kind == kind) return &product;
  }
  return nullptr;
}

const Velmora::ProductInfo* DefaultProduct(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::UsbHeadset: return FirstOfKind(ProductKind::UsbHeadset);
    case DeviceKind::BaseHeadset: return FirstOfKind(ProductKind::DectBase);
    case DeviceKind::BluetoothAdapter: return FirstOfKind(ProductKind::BluetoothAdapter);
  }
  return nullptr;
}

// Gives a new device the kind of battery values its product reports. A product without a battery
// leaves early, so the battery values stay untouched and hasBattery is false.
void SetDefaultBattery(SimDevice& device) {
  using Velmora::BatteryFamily;
  BatterySpec battery;
  switch (device.product.battery) {
    case BatteryFamily::None: device.hasBattery = false; return;
    case BatteryFamily::TalkTime:
      battery.level = 5;
      battery.talkTimeMinutes = 480;
      battery.hasTalkTime = true;
      break;
    case BatteryFamily::LevelIndex: battery.levelIndex = 4; break;
    case BatteryFamily::Jx9: battery.levelIndex = 2; break;
    case BatteryFamily::Tarnok:
      // Steps count from 0, so step 4 of 5 is the highest that ApplyBattery would accept.
      battery.step = 4;
      battery.stepCount = 5;
      break;
    case BatteryFamily::Percent: battery.percent = 100; break;
  }
  device.hasBattery = true;
  device.battery = battery;
}

// Fills in versions only for the parts a device has; a part without an entry has no version. A
// base headset whose product has the ANC flag gets Usb, Base, Remote and Tuning, but no Bluetooth
// entry.
void SetDefaultFirmware(SimDevice& device) {
  device.firmware[FirmwareVersion_Usb] = u"1.12";
  if (device.kind == DeviceKind::BaseHeadset) {
    device.firmware[FirmwareVersion_Base] = u"3.08";
    device.firmware[FirmwareVersion_Remote] = u"2.41";
  }
  if (device.kind == DeviceKind::BluetoothAdapter || device.product.kind == ProductKind::BluetoothHeadset) {
    device.firmware[FirmwareVersion_Bluetooth] = u"2.50";
  }
  if (device.product.has(Velmora::kProductAnc)) device.firmware[FirmwareVersion_Tuning] = u"1.03";
}

// Pads the number to eight digits: "VLM" and 7 give "VLM00000007". Longer numbers are not cut.
std::string MakeSerial(const char* prefix, int number) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%08d", prefix, number);
  return text;
}

// A MOC headset's softphone button: the device event's code, outside the listener's button list.
constexpr int kHeadsetButtonAction = 34;

int HeadsetButtonCode(Button button) {
  switch (button) {
    case Button::Talk: return HeadsetButton_Talk;
    case Button::Reject: return HeadsetButton_Reject;
    case Button::OffHook: return HeadsetButton_OffHook;
    case Button::OnHook: return HeadsetButton_OnHook;
    case Button::Flash: return HeadsetButton_Flash;
    case Button::VolumeUp: return HeadsetButton_VolumeUp;
    case Button::VolumeDown: return HeadsetButton_VolumeDown;
    case Button::Mute: return HeadsetButton_Mute;
    case Button::Smart: return HeadsetButton_Smart;
    case Button::Action: return kHeadsetButtonAction;
  }
  return HeadsetButton_Unknown;
}

// The calls are kept in the order they began, so this is the oldest call in that phase, in
// whichever session. The pointer is good only until the list of calls changes.
SimCall* FirstCall(SimRuntime& runtime, CallPhase phase) {
  for (auto& call : runtime.calls) {
    if (call.phase == phase) return &call;
  }
  return nullptr;
}

// Asks the softphone that owns the call to do something, such as accept or hold it. The call's
// phase is left as it is: it changes when the softphone reports back through its call command.
void RequestFromOwner(const SimCall& call, int state, const std::u16string& devicePath) {
  CallStateEventArgs args = MakeCallState(state, call.id, call.session->name, devicePath);
  args.conferenceId = call.conferenceId;
  args.inConference = call.inConference ? 1 : 0;
  // The number is preferred as caller id; the name stands in only when there is no number.
  // BeginCall applies the same rule.
  SetField(args.callerId, call.contactNumber.empty() ? call.contactName : call.contactNumber);
  PostSessionCallState(call.session, args);
}

// The sinks of the headset connected now, or null. Headset records are never erased, so the
// address stays valid as long as the device.
const SinkSet<IConnectedDeviceCallback>* ConnectedHeadsetSinks(const SimDevice& device) {
  const HeadsetRecord* headset = device.Connected();
  return headset != nullptr ? &headset->sinks : nullptr;
}

// For states that belong to no call: the id is -1 and the source is empty, which lets a sink tell
// them from call events.
void PostRuntimeState(int state, const std::u16string& devicePath) {
  PostSessionManagerCallState(MakeCallState(state, -1, u"", devicePath));
}

// Runs when stored values have changed, with the list of changed keys. The log level and the REST
// notes are handled even when no runtime is running; the sinks are told only when one is. One
// change can raise several events, because a key may be both a preference and something with a
// notification of its own.
void OnStoreChanged(const std::vector<std::string>& keys) {
  const auto has = [&keys](const char* key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); };
  if (has(PreferenceKey::kLogLevel)) SetRuntimeLogLevel(LogLevelForPreference(Store().Value(PreferenceKey::kLogLevel)));

  bool preferences = false;
  // True as soon as one changed key is a user preference. However many of them changed together,
  // the sinks get a single preferences event with the full record.
  for (const auto& definition : PreferenceDefinitions()) preferences = preferences || has(definition.key);
  ModelLock lock(ModelMutex());
  if (preferences) NoteRestChange(RestChange::kUserConfigChanged);
  if (has("clientMode")) {
    const bool pro = Store().Configuration("clientMode") == "pro";
    NoteRestChange(pro ? RestChange::kCloudValidationInitialized : RestChange::kCloudValidationExited);
    NoteRestChange(RestChange::kConnectionInfoChanged);
  }
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return;
  if (preferences) {
    // Built once, so that each sink gets the same values even if the store changes again before
    // the posted job runs.
    const UserPreferencesRecord record = MakePreferencesRecord();
    PostToSinks(nullptr, runtime->configurationSinks,
                [record](IConfigurationChangedListener* sink) { sink->OnUserPreferencesChanged(record); });
  }
  for (const auto& definition : ConfigurationDefinitions()) {
    if (!has(definition.key)) continue;
    // A copy the lambda can own. The sink receives a pointer from c_str(), which must still be
    // valid when the job runs later.
    const std::string key = definition.key;
    PostToSinks(nullptr, runtime->configurationSinks,
                [key](IConfigurationChangedListener* sink) { sink->OnConfigurationChanged(key.c_str()); });
  }
  if (has(PreferenceKey::kCallControl)) {
    const bool enabled = Store().BoolValue(PreferenceKey::kCallControl);
    PostToSinks(nullptr, runtime->extSinks,
                [enabled](ISessionManagerEventsExt* sink) { sink->onCallControlChanged(enabled); });
  }
  if (has(PreferenceKey::kDefaultSoftphone)) {
    const int pluginId = static_cast<int>(Store().IntegerValue(PreferenceKey::kDefaultSoftphone));
    PostToSinks(nullptr, runtime->extSinks,
                [pluginId](ISessionManagerEventsExt* sink) { sink->onDefaultSoftphoneChanged(pluginId); });
  }
  if (has(PreferenceKey::kSoundscapeTheme)) {
    PostToSinks(nullptr, runtime->soundscapeSinks, [](ISessionManagerIntSoundscapeEvents* sink) {
      sink->onSoundscapeThemeChanged(SoundscapeStateEventArgs{0});
    });
  }
}

}  // namespace

// ---- records ----

CallStateEventArgs MakeCallState(int state, int callId, const std::u16string& source,
                                 const std::u16string& devicePath) {
  // The braces zero the record, so fields not set here, such as the caller id and the conference
  // values, are empty until a caller fills them in. The single property is the same for each call
  // state.
  CallStateEventArgs args{};
  args.callState = state;
  args.propertyCount = 1;
  SetField(args.properties[0].name, "LineType");
  SetField(args.properties[0].value, "LINE_TYPE_VOIP");
  args.callId = callId;
  SetField(args.callSource, source);
  SetField(args.devicePath, devicePath);
  return args;
}

// Fills in what the listener events share. The button or headset state that gives the event its
// meaning stays zero, and the caller sets it. The base and ATD states are read now, so a caller
// must store a new value in the device first.
DeviceListenerEventArgs MakeListenerArgs(const SimDevice& device, int eventType) {
  DeviceListenerEventArgs args{};
  args.eventType = eventType;
  args.atdState = device.atdState;
  args.baseState = device.baseState;
  SetField(args.devicePath, device.path);
  return args;
}

HeadsetStateEventArgs MakeHeadsetState(const SimDevice& device, int state) {
  HeadsetStateEventArgs args{};
  args.headsetsInConference = device.headsetsInConference;
  const HeadsetRecord* headset = device.Connected();
  // Names the connected headset if there is one, otherwise the device itself, so an adapter
  // reports the headset the user wears.
  SetField(args.name, U8(headset != nullptr ? headset->name : device.productName));
  args.state = state;
  SetField(args.devicePath, device.path);
  return args;
}

DeviceEventArgs MakeDeviceEvent(const SimDevice& device, int eventType) {
  DeviceEventArgs args{};
  args.eventType = eventType;
  args.value = eventType;
  // Read from the device at this moment. ApplyMute therefore stores the new value before it builds
  // the event.
  args.mute = device.muted ? 1 : 0;
  return args;
}

// ---- posting ----

void PostSessionManagerCallState(const CallStateEventArgs& args) {
  // Without a running runtime there are no sinks to reach, so the event is dropped silently.
  // Looking up the runtime requires ModelMutex.
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return;
  PostToSinks(nullptr, runtime->sessionManagerSinks,
              [args](ISessionManagerEvents* sink) { sink->OnCallStateChanged(args); });
}

void PostDeviceState(int state, const std::u16string& path) {
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return;
  DeviceStateEventArgs args{};
  args.state = state;
  SetField(args.devicePath, path);
  PostToSinks(nullptr, runtime->sessionManagerSinks,
              [args](ISessionManagerEvents* sink) { sink->OnDeviceStateChanged(args); });
}

void PostFirmwareUpdateEvent(bool starting) {
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr) return;
  PostToSinks(nullptr, runtime->notificationSinks, [starting](INotificationManagerIntEvents* sink) {
    if (starting) {
      sink->onFirmwareUpdateStarting();
    } else {
      sink->onFirmwareUpdateEnded();
    }
  });
}

// Reaches only the sinks of one session, unlike PostSessionManagerCallState, which addresses the
// runtime-level ones. Requests to a softphone take this path.
void PostSessionCallState(const SessionPtr& session, const CallStateEventArgs& args) {
  PostToSinks(session, session->sinks, [args](ICallEvents* sink) {
    // Marked inside the job, so it records the moment the sink is called and not the moment the
    // event was queued.
    Velmora::MarkHop(Velmora::Hop::RuntimeEvent);
    sink->OnCallStateChanged(args);
  });
}

void PostSessionCallRequest(const SessionPtr& session, const CallRequestEventArgs& args) {
  PostToSinks(session, session->sinks, [args](ICallEvents* sink) { sink->OnCallRequest(args); });
}

void PostListener(const DevicePtr& device, const DeviceListenerEventArgs& args) {
  PostToSinks(device, device->listenerSinks, [args](IDeviceListenerCallback* sink) {
    // The event type selects the callback: 0 headset button, 1 headset state, 2 base button, 3
    // base state, and anything else the ATD callback, for which ApplyAtdState passes 4. An event
    // built with the wrong type would reach the wrong method with its own field still zero.
    switch (args.eventType) {
      case 0: sink->onHeadsetButtonPressed(args); break;
      case 1: sink->onHeadsetStateChanged(args); break;
      case 2: sink->onBaseButtonPressed(args); break;
      case 3: sink->onBaseStateChanged(args); break;
      default: sink->onATDStateChanged(args); break;
    }
  });
}

// Tells the sinks registered on the device and, when a headset is connected through it, those
// registered on that headset. Both get the same record.
void PostHeadsetState(const DevicePtr& device, int state) {
  const HeadsetStateEventArgs args = MakeHeadsetState(*device, state);
  PostToSinks(device, device->eventExtSinks,
              [args](IDeviceEventsExtCallback* sink) { sink->onHeadsetStateChanged(args); });
  if (const auto* headsetSinks = ConnectedHeadsetSinks(*device)) {
    PostToSinks(device, *headsetSinks, [args](IConnectedDeviceCallback* sink) { sink->onHeadsetStateChanged(args); });
  }
}

// Takes the headset's id instead of reading it from the device, because on a disconnection
// connectedHeadset is already 0. The reference is given back through release() by the custom
// deleter. With `only` set, the other sinks skip the event.
void PostConnected(const DevicePtr& device, int headsetId, bool connected, IConnectedDeviceCallback* only) {
  // One reference for all sinks; it goes with the job.
  std::shared_ptr<ConnectedRef> reference(new ConnectedRef(device, headsetId),
                                          [](ConnectedRef* ref) { ref->release(); });
  PostToSinks(device, device->connectedSinks, [reference, connected, only](IConnectedDeviceCallback* sink) {
    if (only != nullptr && sink != only) return;
    // A fresh local pointer for each sink, since its address is passed on. A sink that overwrites
    // it cannot change what the next one receives.
    IConnectedDeviceRef* handed = reference.get();
    if (connected) {
      sink->onConnected(&handed);
    } else {
      sink->onDisconnected(&handed);
    }
  });
}

// ---- the world ----

std::string AttachDevice(const DeviceSpec& spec, std::u16string* path) {
  // Checks the product, the headset product, the path and the texts before a device is created, so
  // a refusal leaves the device list and *path untouched. ModelMutex must be held, as the world
  // and the runtime are used throughout.
  World& world = TheWorld();
  const Velmora::ProductInfo* product = nullptr;
  // Product id 0 means the default for the kind. An explicit id must exist in the product table
  // and, like the default, must then pass the check against the kind.
  if (spec.productId == 0) {
    product = DefaultProduct(spec.kind);
  } else {
    product = Velmora::FindProduct(spec.productId);
    if (product == nullptr) return "there is no product with the id " + Hex(spec.productId);
  }
  if (product == nullptr || !Fits(spec.kind, product->kind)) {
    return "the product " +
           (product != nullptr ? Hex(product->productId) + " (" + U8(std::u16string(product->modelName)) + ")" : "?") +
           " is not a " + KindName(spec.kind);
  }
  const Velmora::ProductInfo* headsetProduct = nullptr;
  // Checked this early because the headset is connected only at the very end, when the device has
  // long been announced. A headset product id of 0 means that none is connected.
  if (spec.headsetProductId != 0) {
    if (spec.kind != DeviceKind::BluetoothAdapter) return "only a Bluetooth adapter carries a connected headset";
    headsetProduct = Velmora::FindProduct(spec.headsetProductId);
    if (headsetProduct == nullptr || headsetProduct->kind != ProductKind::BluetoothHeadset) {
      return "the product " + Hex(spec.headsetProductId) + " is not a Bluetooth headset";
    }
  }

  std::u16string devicePath = U16(spec.path);
  if (devicePath.empty()) {
    // Repeats until the path is free, because an explicit path given earlier may have the same
    // form as a generated one. The numbers come from one counter, so a detached device's generated
    // path is not handed out again.
    do {
      char text[64];
      std::snprintf(text, sizeof text, "/sim/hid/vid_%04x&pid_%04x/%d", VLM_USB_VENDOR_ID,
                    static_cast<unsigned>(product->productId), world.nextDeviceNumber++);
      devicePath = U16(text);
    } while (world.Find(devicePath) != nullptr);
  } else if (devicePath.size() > kMaxPathUnits || HasControlCharacters(devicePath)) {
    return "a device path must have 1 to 127 characters and no control characters";
  } else if (world.Find(devicePath) != nullptr) {
    return "a device with the path " + Quoted(devicePath) + " is already attached";
  }
  const std::u16string name = U16(spec.productName);
  if (name.size() > kMaxNameUnits || HasControlCharacters(name)) {
    return "a product name must have at most 127 characters and no control characters";
  }
  const std::u16string serial = U16(spec.serialNumber);
  if (serial.size() > kMaxSerialUnits || HasControlCharacters(serial)) {
    return "a serial number must have at most 63 characters and no control characters";
  }

  auto device = std::make_shared<SimDevice>(spec.kind, *product, devicePath);
  // Drawn from the same counter as generated paths. If the counter stands at 3, a generated path
  // ends in 3 and the serial becomes VLM00000004; with an explicit path the serial takes the 3.
  const int number = world.nextDeviceNumber++;
  if (!name.empty()) device->productName = name;
  device->serialNumber = serial.empty() ? U16(MakeSerial("VLM", number)) : serial;
  SetDefaultFirmware(*device);
  SetDefaultBattery(*device);
  // The check for an empty table matters: reading through begin() of an empty container is
  // undefined. The first entry becomes the default headset type.
  if (spec.kind == DeviceKind::BaseHeadset && !Velmora::HeadsetTypeModelNames().empty()) {
    device->headsetType = Velmora::HeadsetTypeModelNames().begin()->first;
  }
  InitRestDevice(*device);
  // The device joins the list only when firmware, battery and REST data are set, so a lookup does
  // not find it half prepared.
  world.devices.push_back(device);
  *path = devicePath;

  if (SimRuntime* runtime = RunningRuntime()) {
    PostToSinks(device, runtime->deviceManagerSinks, [device](IDeviceManagerCallback* sink) {
      IDevice* reference;
      {
        // The lock is taken inside the job, because HandOut needs it and the job runs later on the
        // event thread. It is released before the sink is called. Each sink gets a reference of
        // its own.
        ModelLock lock(ModelMutex());
        reference = device->HandOut();
      }
      sink->onDeviceAdded(reference, device->path.c_str());
    });
    PostToSinks(device, runtime->genericDeviceSinks, [device](IGenericDeviceCallback* sink) {
      IDevice* reference;
      {
        ModelLock lock(ModelMutex());
        reference = device->HandOut();
      }
      sink->onDeviceArrived(reference, device->path.c_str());
    });
  }
  // Done after the arrival events are posted, so sinks hear of the device before it is reported as
  // active. Only a device that arrives while none is active takes over; later ones leave the
  // choice alone.
  if (world.Active() == nullptr) MakeActive(device);
  if (headsetProduct != nullptr) ConnectHeadset(device, headsetProduct->productId, U16(spec.headsetName));
  PublishDeviceInterfaces();
  return {};
}

// Removes the device from the world and always succeeds. References already handed out may outlive
// this, so the object is marked as not attached and not open instead of being left looking usable.
std::string DetachDevice(const DevicePtr& device) {
  World& world = TheWorld();
  // The headset goes first, so that its disconnection events are posted ahead of the removal of
  // the device that carried it.
  if (device->connectedHeadset != 0) DisconnectHeadset(device);
  device->attached = false;
  device->opened = false;
  device->ringing = false;
  const bool wasActive = world.activePath == device->path;
  world.devices.erase(std::remove(world.devices.begin(), world.devices.end(), device), world.devices.end());
  if (SimRuntime* runtime = RunningRuntime()) {
    // The sinks get only the path and no reference. The lambda holds the device pointer, which
    // keeps the path text alive until the job has run.
    PostToSinks(device, runtime->deviceManagerSinks,
                [device](IDeviceManagerCallback* sink) { sink->onDeviceRemoved(device->path.c_str()); });
    PostToSinks(device, runtime->genericDeviceSinks,
                [device](IGenericDeviceCallback* sink) { sink->onDeviceDeparted(device->path.c_str()); });
  }
  PostDeviceState(DeviceState_Removed, device->path);
  // If the active device went, the one attached longest takes over. With A, B and C attached and B
  // active, detaching B makes A active. If none is left, the active path stays empty. The removal
  // is posted before the successor's events.
  if (wasActive) {
    world.activePath.clear();
    if (!world.devices.empty()) MakeActive(world.devices.front());
  }
  PublishDeviceInterfaces();
  return {};
}

// Switches by path and announces the change twice: as a device state and as a call state without a
// call. It does not check whether the device is active already, so calling it again repeats the
// events.
void MakeActive(const DevicePtr& device) {
  TheWorld().activePath = device->path;
  NoteRestChange(RestChange::kActiveDeviceChanged);
  PostDeviceState(DeviceState_Added, device->path);
  PostRuntimeState(CallState_DeviceChange, device->path);
}

// Sets the mute state, whether it came from the headset or from a softphone. `origin` is the
// session that asked for it, or null when the headset did.
void ApplyMute(const DevicePtr& device, bool muted, const SimSession* origin) {
  // Stops repeated events and also ends the exchange when a softphone answers a mute request by
  // setting the same state again.
  if (device->muted == muted) return;
  device->muted = muted;
  const DeviceEventArgs event = MakeDeviceEvent(*device, HeadsetButton_Mute);
  PostToSinks(device, device->eventSinks, [event](IDeviceEventsCallback* sink) { sink->onMuteStateChanged(event); });
  if (const auto* headsetSinks = ConnectedHeadsetSinks(*device)) {
    PostToSinks(device, *headsetSinks, [event](IConnectedDeviceCallback* sink) { sink->onMuteStateChanged(event); });
  }
  DeviceListenerEventArgs args = MakeListenerArgs(*device, 1);
  args.headsetState = muted ? ListenerHeadsetState_MuteOn : ListenerHeadsetState_MuteOff;
  PostListener(device, args);

  SimRuntime* runtime = RunningRuntime();
  // Only the active device acts on calls. Another device changes its own mute state and tells its
  // own sinks, but no softphone hears of it.
  if (runtime == nullptr || TheWorld().activePath != device->path) return;
  // An active call is preferred to a held one, and a ringing or dialing call is not considered.
  // The owner is skipped when it is the origin, since it knows already; a null origin never
  // matches, so a press on the headset reaches the owner.
  SimCall* call = FirstCall(*runtime, CallPhase::Active);
  if (call == nullptr) call = FirstCall(*runtime, CallPhase::Held);
  if (call != nullptr && call->session.get() != origin) {
    RequestFromOwner(*call, muted ? CallState_MuteOn : CallState_MuteOff, device->path);
  }
}

// First reports the raw press to the sinks, whichever device it is, then works out what it means
// for the calls. That second part applies only to the active device, apart from Mute, which
// ApplyMute handles for each device.
void ApplyButton(const DevicePtr& device, Button button) {
  const int code = HeadsetButtonCode(button);
  DeviceListenerEventArgs args = MakeListenerArgs(*device, 0);
  args.headsetButton = code;
  PostListener(device, args);
  const DeviceEventArgs event = MakeDeviceEvent(*device, code);
  PostToSinks(device, device->eventSinks, [event, button](IDeviceEventsCallback* sink) {
    switch (button) {
      case Button::Talk: sink->onTalkButtonPressed(event); break;
      case Button::Flash: sink->onFlashButtonPressed(event); break;
      case Button::Smart: sink->onSmartButtonPressed(event); break;
      default: sink->onButtonPressed(event); break;
    }
  });
  if (const auto* headsetSinks = ConnectedHeadsetSinks(*device)) {
    PostToSinks(device, *headsetSinks, [event](IConnectedDeviceCallback* sink) { sink->onButtonPressed(event); });
  }

  if (button == Button::Mute) {
    // The button toggles, so the new value is the opposite of the current one. The null origin
    // makes sure the call's owner is asked to follow.
    ApplyMute(device, !device->muted, nullptr);
    return;
  }
  SimRuntime* runtime = RunningRuntime();
  if (runtime == nullptr || TheWorld().activePath != device->path) return;
  // All three are looked up before anything is posted. The pointers stay good because posting a
  // request does not change the list of calls.
  SimCall* ringing = FirstCall(*runtime, CallPhase::Ringing);
  SimCall* active = FirstCall(*runtime, CallPhase::Active);
  SimCall* held = FirstCall(*runtime, CallPhase::Held);
  switch (button) {
    // A ringing call wins over an active one, and that over a held one. With call 8 ringing and
    // call 5 active, Talk accepts 8 and leaves 5 to its softphone, while Flash would hold 5.
    // Without any of them only an idle hook state is reported.
    case Button::Talk:
      if (ringing != nullptr) {
        RequestFromOwner(*ringing, CallState_AcceptCall, device->path);
      } else if (active != nullptr) {
        RequestFromOwner(*active, CallState_TerminateCall, device->path);
      } else if (held != nullptr) {
        RequestFromOwner(*held, CallState_ResumeCall, device->path);
      } else {
        PostRuntimeState(CallState_HookIdle, device->path);
      }
      break;
    case Button::Reject:
      if (ringing != nullptr) RequestFromOwner(*ringing, CallState_RejectCall, device->path);
      break;
    // Lifting accepts a ringing call but never ends one; OnHook below is the counterpart and ends
    // only an active call. Without a ringing call the lift is reported as a plain hook state.
    case Button::OffHook:
      if (ringing != nullptr) {
        RequestFromOwner(*ringing, CallState_AcceptCall, device->path);
      } else {
        PostRuntimeState(CallState_Hook, device->path);
      }
      break;
    case Button::OnHook:
      if (active != nullptr) RequestFromOwner(*active, CallState_TerminateCall, device->path);
      break;
    case Button::Flash:
      if (active != nullptr) {
        RequestFromOwner(*active, CallState_HoldCall, device->path);
      } else if (held != nullptr) {
        RequestFromOwner(*held, CallState_ResumeCall, device->path);
      }
      break;
    // The remaining buttons, such as the volume keys, have no effect on calls. The events posted
    // above are all they cause.
    default: break;
  }
}

// Putting the headset on or off is reported to the listener sinks, then to the headset-state sinks
// and, for the active device only, to the session manager. An unchanged state posts nothing.
void ApplyWear(const DevicePtr& device, bool worn) {
  if (device->worn == worn) return;
  device->worn = worn;
  DeviceListenerEventArgs args = MakeListenerArgs(*device, 1);
  args.headsetState = worn ? ListenerHeadsetState_Don : ListenerHeadsetState_Doff;
  PostListener(device, args);
  PostHeadsetState(device, worn ? HeadsetState_Don : HeadsetState_Doff);
  if (TheWorld().activePath == device->path) PostRuntimeState(worn ? CallState_Don : CallState_Doff, device->path);
}

std::string ApplyBaseState(const DevicePtr& device, int state) {
  if (!device->HasBaseLink()) return "the device " + Quoted(device->path) + " has no base";
  // Accepts the continuous range of base states and the two separate headset connection codes. The
  // numbers in the refusal text below repeat this condition.
  const bool known = (state >= BaseState_Unknown && state <= BaseState_SerialNumber) ||
                     state == BASE_STATE_CHANGE_HEADSET_CONNECTED || state == BASE_STATE_CHANGE_HEADSET_DISCONNECTED;
  if (!known) return "a base state must be 0 to 12, 18 or 19";
  device->baseState = state;
  NoteBaseEvent();
  DeviceListenerEventArgs args = MakeListenerArgs(*device, 3);
  args.baseState = state;
  PostListener(device, args);
  return {};
}

// All ranges are checked before the value is stored, so a refused report leaves the previous
// battery in place. An accepted one replaces the whole record, including the fields the caller
// left at their defaults.
std::string ApplyBattery(const DevicePtr& device, const BatterySpec& battery) {
  if (battery.level < 0 || battery.level > 5) return "a battery level must be 0 to 5";
  if (battery.chargeState < 0 || battery.chargeState > 6) return "a charge state must be 0 to 6";
  if (battery.levelIndex < 0 || battery.levelIndex > 4) return "a level index must be 0 to 4";
  if (battery.percent < 0 || battery.percent > 100) return "a battery percentage must be 0 to 100";
  if (battery.talkTimeMinutes < 0) return "a talk time cannot be negative";
  // A step count of 0 means no steps are used, and then any step from 0 up passes. Otherwise the
  // step must lie below the count: 4 of 5 is accepted, 5 of 5 is refused.
  if (battery.stepCount < 0 || battery.step < 0 || (battery.stepCount > 0 && battery.step >= battery.stepCount)) {
    return "a battery step must be at least 0 and below the step count";
  }
  device->battery = battery;
  device->hasBattery = true;
  // The event carries a single number, so hasTalkTime picks its source. A talk-time battery with
  // level 5 reports 5; one with level index 4 and no talk time reports 4.
  const int level = battery.hasTalkTime ? battery.level : battery.levelIndex;
  PostToSinks(device, device->eventExtSinks,
              [level](IDeviceEventsExtCallback* sink) { sink->onBatteryLevelChanged(level); });
  if (const auto* headsetSinks = ConnectedHeadsetSinks(*device)) {
    PostToSinks(device, *headsetSinks, [level](IConnectedDeviceCallback* sink) { sink->onBatteryLevelChanged(level); });
  }
  if (SimRuntime* runtime = RunningRuntime()) {
    // This event carries no values, so a watcher has to query the battery itself to learn what
    // changed.
    PostToSinks(nullptr, runtime->batterySinks, [](IBatteryWatcherListener* sink) { sink->OnBatteryEvent(); });
  }
  DeviceListenerEventArgs args = MakeListenerArgs(*device, 1);
  args.headsetState = ListenerHeadsetState_BatteryLevel;
  PostListener(device, args);
  return {};
}

// Connects a headset to an adapter that carries none; an adapter holds one at a time. All checks
// come before an id is drawn, so a refusal uses up no id and creates no record.
std::string ConnectHeadset(const DevicePtr& device, int productId, const std::u16string& name) {
  if (!device->IsBase()) return "the device " + Quoted(device->path) + " is not a Bluetooth adapter";
  if (device->Connected() != nullptr) return "the adapter " + Quoted(device->path) + " already carries a headset";
  const Velmora::ProductInfo* product = Velmora::FindProduct(productId);
  if (product == nullptr || product->kind != ProductKind::BluetoothHeadset) {
    return "the product " + Hex(productId) + " is not a Bluetooth headset";
  }
  if (name.size() > kMaxNameUnits || HasControlCharacters(name)) {
    return "a headset name must have at most 127 characters and no control characters";
  }
  // Each connection gets a new id and record, even for the same product, and the record remains
  // after a disconnection. 0 is kept free, because connectedHeadset uses it for "none".
  const int id = device->nextHeadsetId++;
  HeadsetRecord& record = device->headsets[id];
  record.productId = productId;
  record.name = name.empty() ? std::u16string(product->modelName) : name;
  record.serial = MakeSerial("VLMH", id);
  InitRestHeadset(record);
  // Set only when the record is complete, and before the events are posted, as Connected() and the
  // sinks of the headset are found through it.
  device->connectedHeadset = id;
  NoteRestChange(RestChange::kHeadsetStateChanged);
  PostConnected(device, id, true);
  DeviceListenerEventArgs args = MakeListenerArgs(*device, 1);
  args.headsetState = ListenerHeadsetState_HeadsetConnected;
  PostListener(device, args);
  return {};
}

std::string DisconnectHeadset(const DevicePtr& device) {
  if (!device->IsBase()) return "the device " + Quoted(device->path) + " is not a Bluetooth adapter";
  if (device->Connected() == nullptr) return "no headset is connected through " + Quoted(device->path);
  // Saved before it is cleared, because the event still has to name the headset that went.
  // Clearing comes first so that the model already shows no headset when the events are posted.
  const int id = device->connectedHeadset;
  device->connectedHeadset = 0;
  NoteRestChange(RestChange::kHeadsetStateChanged);
  PostConnected(device, id, false);
  DeviceListenerEventArgs args = MakeListenerArgs(*device, 1);
  args.headsetState = ListenerHeadsetState_HeadsetDisconnected;
  PostListener(device, args);
  return {};
}

// Reports the current value of `near` and does not compare it with an earlier one, so the caller
// sets the field first and decides whether a report is due.
void ReportProximity(const DevicePtr& device) {
  DeviceListenerEventArgs args = MakeListenerArgs(*device, 1);
  args.headsetState = device->near ? ListenerHeadsetState_Near : ListenerHeadsetState_Far;
  PostListener(device, args);
}

// Stores and reports the state of a mobile line on the device. The listener sinks always hear of
// an accepted state, but only the active device passes it on as a call state.
std::string ApplyAtdState(const DevicePtr& device, int state) {
  if (state < AtdState_Unknown || state > AtdState_MobileCallerId) return "an ATD state must be -1 to 7";
  device->atdState = state;
  NoteBaseEvent();
  PostListener(device, MakeListenerArgs(*device, 4));
  if (TheWorld().activePath != device->path) return {};
  // Three of the states have a matching mobile call event for the session manager. The others end
  // with the listener event.
  switch (state) {
    case AtdState_MobileIncoming: PostRuntimeState(CallState_MobileCallRinging, device->path); break;
    case AtdState_MobileOnCall: PostRuntimeState(CallState_MobileCallInProgress, device->path); break;
    case AtdState_MobileCallEnded: PostRuntimeState(CallState_MobileCallEnded, device->path); break;
    default: break;
  }
  return {};
}

namespace {

// Whether every value fits the record's fields: whole numbers of 0 to `most` at the positions
// `whole` names, finite numbers a float holds elsewhere.
bool ValuesFit(const std::vector<double>& values, const std::vector<std::size_t>& whole, double most) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double value = values[i];
    if (std::find(whole.begin(), whole.end(), i) != whole.end()) {
      // The comparison is negated so that NaN, for which every comparison is false, is refused.
      // The range is tested before the cast, because casting a double that long long cannot hold
      // is undefined. With a limit of 65535, 12 passes, while 12.5 fails as its cast gives 12.
      if (!(value >= 0 && value <= most) || value != static_cast<double>(static_cast<long long>(value))) return false;
    } else if (!(value >= -3.0e38 && value <= 3.0e38)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RaiseDeviceEvent(const DevicePtr& device, const DeviceEventSpec& event) {
  // Each case checks the number of values and their ranges first, because the indexing and the
  // narrowing casts that follow rely on both. The event is only passed to the sinks; no field of
  // the device changes.
  const auto& v = event.values;
  switch (event.kind) {
    case DeviceEventKind::Base: {
      if (event.number < 0 || event.number > 31) return "a base event type must be 0 to 31";
      if (v.size() > 32) return "a base event holds at most 32 feature-lock values";
      // Lists every position, so that ValuesFit treats all the values as whole numbers. An empty
      // list of values passes and gives an event with count 0.
      std::vector<std::size_t> all(v.size());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
      if (!ValuesFit(v, all, 4294967295.0)) {
        return "feature-lock values are whole numbers of 0 to 4294967295";
      }
      BaseEventArgs args{};
      args.count = static_cast<std::int32_t>(v.size());
      args.kind = event.number;
      for (std::size_t i = 0; i < v.size(); ++i) args.commandIds[i] = static_cast<std::uint32_t>(v[i]);
      PostToSinks(device, device->baseSinks, [args](IBaseEventsCallback* sink) { sink->onBaseEventReceived(args); });
      return {};
    }
    case DeviceEventKind::Presence: {
      if (event.number < 0 || event.number > 4) return "a mobile call state must be 0 to 4";
      // The limit keeps the last of the 64 bytes free. string::copy writes no terminator, so the
      // text relies on the zeroed record for its end.
      if (event.text.size() >= 64) return "a caller id has at most 63 bytes";
      MobilePresenceEventArgs args{};
      args.mobileCallState = event.number;
      event.text.copy(args.callerId, event.text.size());
      PostToSinks(device, device->presenceSinks, [args](IMobilePresenceEventsCallback* sink) { sink->onPresenceChanged(args); });
      return {};
    }
    case DeviceEventKind::Incident: {
      if (v.size() != 6) return "an incident report has 6 values";
      // The fields differ in width, so the values are checked in groups, with positions counted
      // anew from 0 in each. A v[1] of 70000 fails the first group, although the last check, which
      // covers the remaining float values, would let it pass.
      if (!ValuesFit({v[1], v[2]}, {0, 1}, 65535) || !ValuesFit({v[3]}, {0}, 4294967295.0) || !ValuesFit(v, {1, 2, 3}, 4294967295.0)) {
        return "the report's durations and counts are whole numbers in their fields' range";
      }
      AALAcousticIncidentReport report{};
      report.gainThreshold = static_cast<float>(v[0]);
      report.durationThreshold = static_cast<std::uint16_t>(v[1]);
      report.activeLimiters = static_cast<std::uint16_t>(v[2]);
      report.incidentDuration = static_cast<std::uint32_t>(v[3]);
      report.preLimiterSplEstimate = static_cast<float>(v[4]);
      report.gainReduction = static_cast<float>(v[5]);
      PostToSinks(device, device->audioSinks,
                  [report](IAudioIntelligenceEventsCallback* sink) { sink->onAALAcousticIncidentReportRecieved(report); });
      return {};
    }
    case DeviceEventKind::TwaReport: {
      if (v.size() != 5) return "a TWA report has 5 values";
      if (!ValuesFit(v, {0, 1}, 4294967295.0)) return "the report's periodicity and duration are whole numbers in their fields' range";
      AALTWAReport report{};
      report.periodicity = static_cast<std::uint32_t>(v[0]);
      report.duration = static_cast<std::uint32_t>(v[1]);
      report.threshold = static_cast<float>(v[2]);
      report.preLimiterLongTermSplEstimate = static_cast<float>(v[3]);
      report.postLimiterLongTermSplEstimate = static_cast<float>(v[4]);
      PostToSinks(device, device->audioSinks, [report](IAudioIntelligenceEventsCallback* sink) { sink->onAALTWAReportRecieved(report); });
      return {};
    }
    case DeviceEventKind::Dynamics: {
      if (v.size() != 19) return "a conversation dynamics report has 19 values";
      if (!ValuesFit(v, {0, 1, 2, 3}, 65535)) return "the report's durations are whole numbers of 0 to 65535";
      ConversationDynamicsReport report{};
      // The pointer lists put the fields in the order of the incoming values: v[0] to v[3] are the
      // durations, and v[4] to v[18] the 15 levels, so v[4] goes to txLevelIn and v[18] to
      // sideToneVolume. Reordering an entry would silently change the meaning of the input.
      std::uint16_t* durations[] = {&report.timePeriod, &report.farEndDuration, &report.nearEndDuration, &report.crosstalkDuration};
      for (int i = 0; i < 4; ++i) *durations[i] = static_cast<std::uint16_t>(v[i]);
      float* levels[] = {&report.txLevelIn, &report.txLevelOut, &report.rxLevelIn, &report.rxLevelOut, &report.txNoiseIn,
                         &report.txNoiseOut, &report.rxNoiseIn, &report.rxNoiseOut, &report.txPeakIn, &report.txPeakOut,
                         &report.rxPeakIn, &report.rxPeakOut, &report.txVolume, &report.rxVolume, &report.sideToneVolume};
      for (int i = 0; i < 15; ++i) *levels[i] = static_cast<float>(v[4 + i]);
      PostToSinks(device, device->audioSinks,
                  [report](IAudioIntelligenceEventsCallback* sink) { sink->onConversationDynamicsReportRecieved(report); });
      return {};
    }
  }
  return "unknown device event";
}

// ---- calls ----

SimCall* FindCall(SimRuntime& runtime, const SimSession* session, int callId) {
  // With a null session it returns the oldest call with that id in any session; otherwise only
  // that session's own call matches. The pointer is good until a call is added or removed, since
  // both can move the elements.
  for (auto& call : runtime.calls) {
    if (call.id == callId && (session == nullptr || call.session.get() == session)) return &call;
  }
  return nullptr;
}

std::string BeginCall(SimRuntime& runtime, const SessionPtr& session, int callId, CallPhase phase,
                      const std::u16string& name, const std::u16string& number, int route) {
  // Ids must be unique within a session, because later commands find their call by session and id
  // alone.
  if (FindCall(runtime, session.get(), callId) != nullptr) {
    return "the session " + Quoted(session->name) + " already has a call with the id " + std::to_string(callId);
  }
  // Read for each new call, so a changed setting applies to the next one. Calls above a lowered
  // limit are not ended.
  const std::size_t limit = MaxCallsPerSession();
  const auto live = static_cast<std::size_t>(std::count_if(
      runtime.calls.begin(), runtime.calls.end(), [&](const SimCall& call) { return call.session == session; }));
  // Calls in any phase count as live. With a limit of 2, one held and one ringing call are enough
  // to have the third refused.
  if (live >= limit) {
    // A softphone (or whatever feeds its plug-in) that floods new calls gets one line per burst.
    if (session->refusedCalls.Hit()) {
      VLM_LOG_WARNING("The session " << U8(session->name) << " has " << live
                                     << " live calls, the most a session may have: new calls are refused");
    }
    return "the session " + Quoted(session->name) + " has " + std::to_string(live) + " live calls, the most allowed";
  }
  // The first accepted call closes a burst of refusals and logs how many there were. Without
  // refusals the count is 0 and nothing is logged.
  if (const std::size_t refused = session->refusedCalls.End()) {
    VLM_LOG_WARNING("The session " << U8(session->name) << " was refused " << refused << " new calls");
  }
  SimCall call;
  call.session = session;
  call.id = callId;
  call.phase = phase;
  call.contactName = name;
  call.contactNumber = number;
  call.route = route;
  runtime.calls.push_back(call);

  const DevicePtr device = TheWorld().Active();
  const std::u16string devicePath = device != nullptr ? device->path : std::u16string();
  // A call that begins in progress, as InsertCall reports it, keeps this default. A ringing call
  // also makes the active device ring; a dialing one does not.
  int state = CallState_CallInProgress;
  if (phase == CallPhase::Ringing) {
    state = CallState_CallRinging;
    if (device != nullptr) device->ringing = true;
  } else if (phase == CallPhase::Dialing) {
    state = CallState_CallOutgoing;
  }
  CallStateEventArgs args = MakeCallState(state, callId, session->name, devicePath);
  SetField(args.callerId, number.empty() ? name : number);
  PostSessionManagerCallState(args);
  return {};
}

namespace {

// Reports the end of calls already taken out of the list.
void ReportEndedCalls(SimRuntime& runtime, const std::vector<SimCall>& ended) {
  // Without this check, ending a session that has no calls would still post an idle state whenever
  // the list is empty.
  if (ended.empty()) return;
  const DevicePtr device = TheWorld().Active();
  const std::u16string devicePath = device != nullptr ? device->path : std::u16string();
  const bool endedRinging = std::any_of(ended.begin(), ended.end(),
                                        [](const SimCall& call) { return call.phase == CallPhase::Ringing; });
  // The ended calls are already out of the list, so the search sees only those that remain. The
  // device falls silent only if a ringing call ended and no other is ringing, in whichever
  // session.
  if (device != nullptr && endedRinging && FirstCall(runtime, CallPhase::Ringing) == nullptr) device->ringing = false;
  for (const SimCall& call : ended) {
    PostSessionManagerCallState(MakeCallState(CallState_CallEnded, call.id, call.session->name, devicePath));
  }
  // Posted once, after all the single endings, and only when no session has a call left.
  if (runtime.calls.empty()) PostRuntimeState(CallState_CallIdle, devicePath);
}

}  // namespace

std::size_t MaxCallsPerSession() {
  const std::string configured = Store().Configuration(kMaxCallsPerSessionKey);
  // std::stoll throws on text without a leading number and on values out of range; both give the
  // default, as do an empty text, 0 and negative values. "12" gives 12, "-3" and "many" give the
  // default.
  try {
    const long long value = configured.empty() ? 0 : std::stoll(configured);
    if (value > 0) return static_cast<std::size_t>(value);
  } catch (...) {
  }
  return kDefaultMaxCallsPerSession;
}

void EndCall(SimRuntime& runtime, SimCall* call) {
  // `call` must point into runtime.calls. Its contents are taken out first, because the erase
  // shifts the later calls down and leaves the pointer on another call or past the end. Its index
  // is its distance from data(): the third call gives 2.
  std::vector<SimCall> ended{std::move(*call)};
  runtime.calls.erase(runtime.calls.begin() + (call - runtime.calls.data()));
  ReportEndedCalls(runtime, ended);
}

void EndSessionCalls(SimRuntime& runtime, const SimSession* session) {
  // One pass that keeps the order of both parts: ending them one by one would move the rest of the
  // list for each call.
  std::vector<SimCall> ended;
  std::vector<SimCall> kept;
  kept.reserve(runtime.calls.size());
  // With the calls a1, b1, a2 and the session of a ending, `ended` becomes a1, a2 and `kept`
  // becomes b1. The reversal below then reports a2 before a1. The list is replaced before
  // reporting, as ReportEndedCalls looks at what remains.
  for (SimCall& call : runtime.calls) (call.session.get() == session ? ended : kept).push_back(std::move(call));
  runtime.calls = std::move(kept);
  // Reported newest first, as they were before.
  std::reverse(ended.begin(), ended.end());
  ReportEndedCalls(runtime, ended);
}

// Chooses the softphone that is asked to dial. The preferred plug-in wins wherever its session
// stands in the list; otherwise the first suitable session is taken. Null means that no session
// but the caller's could take the call.
SessionPtr DialTarget(SimRuntime& runtime, const SimSession* caller) {
  const int preferred = static_cast<int>(Store().IntegerValue(PreferenceKey::kDefaultSoftphone));
  SessionPtr fallback;
  for (const auto& session : runtime.sessions) {
    // Leaves out the caller, sessions already unregistered and those with plug-in id 0. If
    // plug-ins 0, 3 and 5 have sessions and 5 is preferred, 3 is noted as the fallback and 5 is
    // returned.
    if (session.get() == caller || !session->registered || session->pluginId == 0) continue;
    if (session->pluginId == preferred) return session;
    if (fallback == nullptr) fallback = session;
  }
  return fallback;
}

// ---- configuration ----

ConfigStore& Store() {
  // Created on first use; C++ makes other threads wait until this initialisation has finished. The
  // store is never deleted, so it stays usable while other static objects are destroyed at exit.
  static ConfigStore* store = [] {
    auto* created = new ConfigStore(ConfigStore::DefaultPaths());
    created->Load();
    // Added after Load, so that reading the stored values at the start does not raise change
    // events.
    created->AddListener(OnStoreChanged);
    return created;
  }();
  return *store;
}

// Two settings decide together: the guard must be on and the mode must be "lock" or "both". Any
// other mode leaves the lock off even with the guard on.
bool ScreenLockEnabled(const ConfigStore& store) {
  const std::string mode = store.Value(PreferenceKey::kLockHoldAgent);
  return store.BoolValue(PreferenceKey::kDoffGuard) && (mode == "lock" || mode == "both");
}

// It must be both offered and activated; switching on the activation alone has no effect.
bool SoundscapeEnabled(const ConfigStore& store) {
  return store.BoolValue(PreferenceKey::kSoundscapeOffered) && store.BoolValue(PreferenceKey::kSoundscapeActivation);
}

// Gathers the current preferences into the fixed record the configuration sinks receive, with
// flags stored as 1 or 0. The values are read one by one, so the record is a copy that does not
// follow later changes.
UserPreferencesRecord MakePreferencesRecord() {
  ConfigStore& store = Store();
  UserPreferencesRecord record{};
  record.defaultSoftphone = static_cast<std::int32_t>(store.IntegerValue(PreferenceKey::kDefaultSoftphone));
  record.escalateToVoiceSoftphone =
      static_cast<std::int32_t>(store.IntegerValue(PreferenceKey::kEscalateToVoiceSoftphone));
  record.ringPcAndHeadset = store.BoolValue(PreferenceKey::kRingPCAndHS) ? 1 : 0;
  record.keepLinkUp = store.BoolValue(PreferenceKey::kKeepLinkUp) ? 1 : 0;
  record.autoPresence = store.BoolValue(PreferenceKey::kAutoPresence) ? 1 : 0;
  // Evaluated once and written to both workstationLock and screenLockEnabled, so the two fields
  // cannot disagree within one record.
  const bool screenLock = ScreenLockEnabled(store);
  record.workstationLock = screenLock ? 1 : 0;
  SetField(record.donAction, U16(store.Value(PreferenceKey::kDonAction)));
  SetField(record.doffAction, U16(store.Value(PreferenceKey::kDoffAction)));
  record.soundscapeAutoPlay = store.BoolValue(PreferenceKey::kSoundscapeAutoPlay) ? 1 : 0;
  record.soundscapeEnabled = SoundscapeEnabled(store) ? 1 : 0;
  record.screenLockEnabled = screenLock ? 1 : 0;
  record.callControlEnabled = store.BoolValue(PreferenceKey::kCallControl) ? 1 : 0;
  return record;
}

}  // namespace TrilloSim
