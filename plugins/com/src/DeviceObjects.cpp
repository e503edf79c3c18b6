/*
 * Wraps a runtime device and its listener as COM objects: calls from clients go down to the
 * runtime, and runtime callbacks come back up as connection point events. A device object is
 * created, then bound once; binding reads the device path and registers the object for callbacks
 * through a fresh lookup by that path. The device object also keeps a hold on its device for
 * property reads, while the listener object keeps just the path and looks the device up for each
 * call. Both store an undo step that unregisters them, which their destructors trigger through
 * Off.
 */
#include "DeviceObjects.h"

#include <algorithm>
#include <sstream>

#include "Converters.h"
#include "EventArgs.h"
#include "HostCommand.h"
#include "Server.h"
#include "foundation/DeviceDecorator.h"

namespace Velmora::ComBridge {

using namespace Com;

// Takes over one reference that the caller already owns, without adding another; the deleter gives
// it back through release. A null device yields an empty hold.
DeviceHold AdoptDevice(IDevice* device) {
  if (device == nullptr) return nullptr;
  return DeviceHold(device, [](IDevice* held) { held->release(); });
}

// Returns an empty string both for a null device and for a failed read, so callers test for empty
// only. The buffer has one element more than the 200 given to the runtime, which leaves a zero at
// the end.
std::u16string DevicePathOf(IDevice* device) {
  if (device == nullptr) return u"";
  char16_t buffer[201] = {};
  if (device->getDevicePath(buffer, 200) != 0) return u"";
  return ReadFieldText(buffer, 200);
}

// Holds the found device for the lifetime of this object. With no session manager, or when the
// lookup fails, Get stays null, so each user must test it before going on.
DeviceLookup::DeviceLookup(const std::u16string& path) {
  ISessionManager* manager = RuntimeSessionManager();
  if (manager == nullptr) return;
  IDevice* device = nullptr;
  if (manager->getDevice(path.c_str(), &device) != 0) return;
  m_device = device;
}

// Gives back the reference that getDevice handed out. Interfaces fetched from the device are used
// only while the lookup is in scope.
DeviceLookup::~DeviceLookup() {
  if (m_device != nullptr) m_device->release();
}

namespace {

std::string Signed(long long value) { return std::to_string(value); }

}  // namespace

// The device reference is consumed on every path: it is adopted before the first check, so early
// returns release it too. A null device still produces an object with S_OK, but its property
// getters then answer E_FAIL.
HRESULT CreateDeviceObject(IDevice* device, IDispatch** out) {
  DeviceHold hold = AdoptDevice(device);
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<CCOMDevice> object = CCOMDevice::Make();
  if (!object) return E_OUTOFMEMORY;
  // Binding comes after creation because it hands the runtime pointers to the finished object.
  object->Bind(std::move(hold));
  *out = static_cast<ICOMDevice*>(object.Detach());
  return S_OK;
}

// ---- CCOMDevice -----------------------------------------------------------------------------------

CCOMDevice::CCOMDevice() {
  // The container lists its points in this order.
  m_presenceEvents = &AddConnectionPoint(IID_ICOMMobilePresenceEvents);
  m_eventsExt = &AddConnectionPoint(IID_ICOMDeviceEventsExt);
  m_events = &AddConnectionPoint(IID_ICOMDeviceEvents);
  m_baseEvents = &AddConnectionPoint(IID_ICOMBaseEvents);
  m_audioEvents = &AddConnectionPoint(IID_ICOMAudioIntelligenceEvents);
}

// Off is called while the object is still whole, since the undo step stored by Bind carries a raw
// pointer to it. m_sinks is empty if the object was never bound or its device had no path.
CCOMDevice::~CCOMDevice() {
  if (m_sinks) m_sinks->Off();
  m_path.clear();
}

// Works once: a later call, or an empty hold, changes nothing. The path must be read before
// Connect, which finds the device by path and not through m_device.
void CCOMDevice::Bind(DeviceHold device) {
  if (m_device || !device) return;
  m_device = std::move(device);
  m_path = DevicePathOf(m_device.get());
  Connect(m_path, this, true);
  // The undo step owns a copy of the path, so it does not depend on m_path. It captures a plain
  // pointer rather than a counted reference, which would keep this object alive and its destructor
  // from running. Without a path there is nothing to look up later, so no step is stored.
  if (!m_path.empty()) m_sinks = RememberRuntimeSink([path = m_path, self = this] { Connect(path, self, false); });
}

// Registers or unregisters by the same walk, so the two directions cover the same callbacks in the
// same order. A new callback added for one direction must be added for the other. If the device
// can no longer be found, nothing is done.
void CCOMDevice::Connect(const std::u16string& path, CCOMDevice* self, bool on) {
  DeviceLookup lookup(path);
  IDevice* device = lookup.Get();
  if (device == nullptr) return;
  // The cast selects the base that this interface expects. Each callback base can have its own
  // address inside the object, so registering and unregistering must cast to the same type for the
  // runtime to see the same pointer.
  if (on) {
    device->registerCallback(static_cast<IDeviceCallback*>(self));
  } else {
    device->unregisterCallback(static_cast<IDeviceCallback*>(self));
  }
  IDeviceEvents* events = nullptr;
  // A device without events ends the walk here and keeps just the callback registered above.
  if (device->getDeviceEvents(&events) != 0 || events == nullptr) return;
  if (on) {
    events->registerCallback(static_cast<IDeviceEventsCallback*>(self));
  } else {
    events->unregisterCallback(static_cast<IDeviceEventsCallback*>(self));
  }
  IDeviceEventsInterfaces* faces = events->getInterfaces();
  if (faces == nullptr) return;
  // Each face the device gives, in this order: extended, base, mobile presence, audio intelligence.
  auto connect = [on](auto* face, auto* sink) {
    // A getter may return true and still leave the pointer null, so both are checked.
    if (face == nullptr) return;
    if (on) {
      face->registerCallback(sink);
    } else {
      face->unregisterCallback(sink);
    }
  };
  IDeviceEventsExt* ext = nullptr;
  // Every face is optional; a missing one is skipped without stopping those after it.
  if (faces->getDeviceEventsExt(&ext)) connect(ext, static_cast<IDeviceEventsExtCallback*>(self));
  IBaseEvents* base = nullptr;
  if (faces->getBaseEvents(&base)) connect(base, static_cast<IBaseEventsCallback*>(self));
  IMobilePresenceEvents* presence = nullptr;
  if (faces->getMobilePresenceEvents(&presence)) connect(presence, static_cast<IMobilePresenceEventsCallback*>(self));
  IAudioIntelligenceEvents* audio = nullptr;
  if (faces->getAudioIntelligenceEvents(&audio)) connect(audio, static_cast<IAudioIntelligenceEventsCallback*>(self));
}

// The null check comes before the bound check, so a null pointer gives E_POINTER even on an
// unbound object. The value is narrowed to 16 bits: 0x10047 would come out as 0x0047.
HRESULT CCOMDevice::get_ProductId(std::uint16_t* value) {
  if (value == nullptr) return E_POINTER;
  if (!m_device) return E_FAIL;
  *value = static_cast<std::uint16_t>(m_device->getProductId());
  return S_OK;
}

HRESULT CCOMDevice::get_VendorId(std::uint16_t* value) {
  if (value == nullptr) return E_POINTER;
  if (!m_device) return E_FAIL;
  *value = static_cast<std::uint16_t>(m_device->getVendorId());
  return S_OK;
}

HRESULT CCOMDevice::get_VersionNumber(std::uint16_t* value) {
  if (value == nullptr) return E_POINTER;
  if (!m_device) return E_FAIL;
  *value = static_cast<std::uint16_t>(m_device->getVersionNumber());
  return S_OK;
}

// Shared body of the four text properties; the member pointer says which device getter to run. On
// failure the output is left as it was. On success the caller receives a new BSTR and has to free
// it.
HRESULT CCOMDevice::ReadText(int (IDevice::*getter)(char16_t*, int), BSTR* out) {
  if (out == nullptr) return E_POINTER;
  if (!m_device) return E_FAIL;
  char16_t buffer[101] = {};
  // The raw pointer is needed because the operator ->* is not offered by the standard smart
  // pointers.
  if ((m_device.get()->*getter)(buffer, 100) != 0) return E_FAIL;
  *out = NewBstr(ReadFieldText(buffer, 100));
  return S_OK;
}

HRESULT CCOMDevice::get_InternalName(BSTR* value) { return ReadText(&IDevice::getInternalName, value); }
HRESULT CCOMDevice::get_ProductName(BSTR* value) { return ReadText(&IDevice::getProductName, value); }
HRESULT CCOMDevice::get_ManufacturerName(BSTR* value) { return ReadText(&IDevice::getManufacturerName, value); }
HRESULT CCOMDevice::get_SerialNumber(BSTR* value) { return ReadText(&IDevice::getSerialNumber, value); }

// The host command fetched here only proves that the device has one, so that a device without it
// fails at once. The new object is built from the device hold, not from this pointer.
HRESULT CCOMDevice::get_HostCommand(IDispatch** value) {
  if (value == nullptr) return E_POINTER;
  if (!m_device) return E_FAIL;
  IHostCommand* hostCommand = nullptr;
  if (m_device->getHostCommand(&hostCommand) != 0 || hostCommand == nullptr) return E_FAIL;
  return CreateHostCommandObject(m_device, value);
}

// As with the host command, the fetched listener is just a test for support. The new object finds
// its own listener in Bind, by the path of the device.
HRESULT CCOMDevice::get_DeviceListener(IDispatch** value) {
  if (value == nullptr) return E_POINTER;
  if (!m_device) return E_FAIL;
  IDeviceListener* listener = nullptr;
  if (m_device->getDeviceListener(&listener) != 0 || listener == nullptr) return E_FAIL;
  ComPtr<CCOMDeviceListener> object = CCOMDeviceListener::Make();
  if (!object) return E_OUTOFMEMORY;
  object->Bind(m_device.get());
  *value = static_cast<ICOMDeviceListener*>(object.Detach());
  return S_OK;
}

// Makes the argument object, copies the record, fires the event to every advised sink and logs
// the outcome; the plug-in keeps no reference to the arguments afterwards.
template <class Args, class Record>
void CCOMDevice::FireArgs(ConnectionPoint& point, DISPID event, const char* name, const Record& record) {
  // The added reference keeps this object alive while clients run their handlers, since one of
  // them may drop the last outside reference. The Release at the end matches it, so every path
  // after this line must reach that call and no member may be used after it.
  if (!TryAddRef()) return;  // going away
  // Each sink gets an argument object of its own: a base event's feature-lock cursor is then
  // every client's own.
  const HRESULT hr = point.FireEach(event, [&record](std::vector<Variant>& args) {
    // A failed allocation is returned to FireEach, whose result decides which of the two log lines
    // is written.
    ComPtr<Args> made = Args::Make();
    if (!made) return E_OUTOFMEMORY;
    made->Copy(record);
    args.push_back(Variant::Dispatch(made.Get()));
    return S_OK;
  });
  const std::string function = std::string("CCOMDevice::") + name;
  if (SUCCEEDED(hr)) {
    LogCom(std::string("COM Fire_") + name + ": SUCCESS", function.c_str());
  } else {
    LogComError(std::string("COM Fire_") + name + ": ERROR", function.c_str());
  }
  Release();
}

// Returns 0 whether the event was fired, failed or was skipped because the object is going away.
// The runtime therefore never learns of a COM failure, which shows up only in the log.
int CCOMDevice::onDataReceived(const DeviceDataReport& report) {
  if (!TryAddRef()) return 0;
  // The record's count is not trusted beyond its bytes.
  const std::size_t length = static_cast<std::size_t>(std::clamp<std::int32_t>(report.length, 0, sizeof report.data));
  Variant bytes;
  HRESULT hr = ByteArray(report.data, length, &bytes);
  // One argument list serves all sinks here, unlike FireArgs, which builds an object for each of
  // them.
  if (SUCCEEDED(hr)) hr = m_events->Fire(7, {bytes});
  if (SUCCEEDED(hr)) {
    LogCom("COM Fire_onDataReceived: SUCCESS", "CCOMDevice::onDataReceived");
  } else {
    LogComError("COM Fire_onDataReceived: ERROR", "CCOMDevice::onDataReceived");
  }
  Release();
  return 0;
}

// Event numbers count within a connection point, not across the object: 1 is this event on
// m_events but onBatteryLevelChanged on m_eventsExt. When adding a handler, choose the point and
// the number together.
void CCOMDevice::onTalkButtonPressed(const DeviceEventArgs& args) {
  FireArgs<CCOMDeviceEventArgs>(*m_events, 1, "onTalkButtonPressed", args);
}
void CCOMDevice::onButtonPressed(const DeviceEventArgs& args) {
  FireArgs<CCOMDeviceEventArgs>(*m_events, 2, "onButtonPressed", args);
}
void CCOMDevice::onMuteStateChanged(const DeviceEventArgs& args) {
  FireArgs<CCOMDeviceEventArgs>(*m_events, 3, "onMuteStateChanged", args);
}
void CCOMDevice::onAudioStateChanged(const DeviceEventArgs& args) {
  FireArgs<CCOMDeviceEventArgs>(*m_events, 4, "onAudioStateChanged", args);
}
void CCOMDevice::onFlashButtonPressed(const DeviceEventArgs& args) {
  FireArgs<CCOMDeviceEventArgs>(*m_events, 5, "onFlashButtonPressed", args);
}
void CCOMDevice::onSmartButtonPressed(const DeviceEventArgs& args) {
  FireArgs<CCOMDeviceEventArgs>(*m_events, 6, "onSmartButtonPressed", args);
}
void CCOMDevice::onBatteryLevelChanged(int level) {
  // This callback delivers a bare number instead of a record, so a local of the type to be copied
  // stands in for one. FireArgs uses it by reference and is done with it before returning.
  const std::int32_t record = level;
  FireArgs<CCOMBatteryLevelEventArgs>(*m_eventsExt, 1, "onBatteryLevelChanged", record);
}
void CCOMDevice::onHeadsetStateChanged(const HeadsetStateEventArgs& args) {
  FireArgs<CCOMHeadsetStateEventArgs>(*m_eventsExt, 2, "onHeadsetStateChanged", args);
}
void CCOMDevice::onBaseEventReceived(const BaseEventArgs& args) {
  FireArgs<CCOMBaseEventArgs>(*m_baseEvents, 1, "onBaseEventReceived", args);
}
void CCOMDevice::onPresenceChanged(const MobilePresenceEventArgs& args) {
  FireArgs<CCOMMobilePresenceEventArgs>(*m_presenceEvents, 1, "onPresenceChanged", args);
}
// The three audio reports share one connection point and differ by number, each with its own
// argument class. The class has to accept the record type in its Copy.
void CCOMDevice::onAALAcousticIncidentReportRecieved(const AALAcousticIncidentReport& report) {
  FireArgs<CCOMAALAcousticIncidentReportEventArgs>(*m_audioEvents, 1, "onAALAcousticIncidentReportRecieved", report);
}
void CCOMDevice::onAALTWAReportRecieved(const AALTWAReport& report) {
  FireArgs<CCOMAALTWAReportEventArgs>(*m_audioEvents, 2, "onAALTWAReportRecieved", report);
}
void CCOMDevice::onConversationDynamicsReportRecieved(const ConversationDynamicsReport& report) {
  FireArgs<CCOMConversationDynamicsReportEventArgs>(*m_audioEvents, 3, "onConversationDynamicsReportRecieved", report);
}

// The description is found by interface name, and the numbers in Handlers have to agree with it.
const DispInterface& CCOMDevice::Description() { return DispatchTable("ICOMDevice"); }
const DispatchMap<CCOMDevice>& CCOMDevice::Handlers() {
  using T = CCOMDevice;
  // Built once, on first use, and shared by all instances. Each key joins a number with the kind
  // of access; only property reads are listed, so this interface has no writable member.
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_PROPERTYGET}, &GetHandler<T, std::uint16_t, &T::get_ProductId>},
      {{2, DISPATCH_PROPERTYGET}, &GetHandler<T, std::uint16_t, &T::get_VendorId>},
      {{3, DISPATCH_PROPERTYGET}, &GetHandler<T, std::uint16_t, &T::get_VersionNumber>},
      {{4, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_InternalName>},
      {{5, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_ProductName>},
      {{6, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_ManufacturerName>},
      {{7, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_SerialNumber>},
      {{8, DISPATCH_PROPERTYGET}, &GetHandler<T, IDispatch*, &T::get_HostCommand>},
      {{9, DISPATCH_PROPERTYGET}, &GetHandler<T, IDispatch*, &T::get_DeviceListener>},
  };
  return handlers;
}

// ---- CCOMDeviceListener ---------------------------------------------------------------------------

namespace {

constexpr char kListener[] = "CCOMDeviceListener::";

// Callers log before any check, so calls that then fail are recorded too. Ring with VARIANT_TRUE
// logs the text "COM CCOMDeviceListener::Ring ring: -1" under the function name
// "CCOMDeviceListener::Ring".
void LogListener(const std::string& member, const std::string& text) {
  LogCom("COM CCOMDeviceListener::" + text, (kListener + member).c_str());
}

// Used for reading and writing alike, so an unknown state such as 7 becomes 0 in both directions.
std::int32_t AudioStateOf(std::int32_t value) { return value >= 1 && value <= 6 ? value : 0; }
// Passes 0 to 2 and turns the rest into 3, so a wrong line number reaches the runtime as 3 and is
// not refused here.
std::int32_t LineOf(std::int32_t value) { return Convert(Converter::LineType, value); }

}  // namespace

CCOMDeviceListener::CCOMDeviceListener() { m_events = &AddConnectionPoint(IID_ICOMDeviceListenerEvents); }

// m_sink is set only if Bind managed to register. Off has to come while the callback base still
// exists, because the stored step points at it.
CCOMDeviceListener::~CCOMDeviceListener() {
  if (m_sink) m_sink->Off();
  m_path.clear();
}

// Keeps the path but no reference to the device. m_bound is set before the lookup, so an object
// whose registration failed still counts as bound: its calls try the lookup again each time, but a
// second Bind will not register it for events.
void CCOMDeviceListener::Bind(IDevice* device) {
  if (m_bound || device == nullptr) return;
  m_bound = true;
  m_path = DevicePathOf(device);
  DeviceLookup lookup(m_path);
  IDeviceListener* listener = nullptr;
  if (lookup.Get() != nullptr && lookup.Get()->getDeviceListener(&listener) == 0 && listener != nullptr) {
    listener->registerCallback(this);
    // Converted to the callback base once, so that the undo step passes the same pointer that was
    // registered.
    IDeviceListenerCallback* sink = this;
    m_sink = RememberRuntimeSink([path = m_path, sink] {
      // The device is looked up again because no reference to it was kept; if it or its listener
      // is gone, there is nothing to unregister.
      DeviceLookup again(path);
      IDeviceListener* found = nullptr;
      if (again.Get() != nullptr && again.Get()->getDeviceListener(&found) == 0 && found != nullptr) found->unregisterCallback(sink);
    });
  }
}

// The listener is found afresh for every call and used while the looked-up device is held.
template <class Call>
HRESULT CCOMDeviceListener::WithListener(Call&& call) {
  if (!m_bound) return E_FAIL;
  DeviceLookup lookup(m_path);
  IDeviceListener* listener = nullptr;
  if (lookup.Get() == nullptr || lookup.Get()->getDeviceListener(&listener) != 0 || listener == nullptr) return E_FAIL;
  // The callable must return a runtime result code, not an HRESULT, as the code is translated
  // here: 3 becomes E_INVALIDARG and 5 becomes CO_E_NOT_SUPPORTED.
  return DeviceResult(call(*listener));
}

// A getter: the runtime writes into a preset local, which goes out converted only on success.
template <class Out, class Raw, class Read, class Convert>
HRESULT CCOMDeviceListener::ReadValue(Out* out, Raw preset, Read read, Convert convert) {
  if (out == nullptr) return E_POINTER;
  return WithListener([&](IDeviceListener& l) {
    // The local has the type the runtime writes, such as bool, which differs from the COM output
    // type, such as VARIANT_BOOL. If the read returns 5, the output keeps its old value and the
    // caller gets CO_E_NOT_SUPPORTED. The preset counts only when a read reports success without
    // writing.
    Raw value = preset;
    const int result = read(l, &value);
    if (result == 0) *out = convert(value);
    return result;
  });
}

HRESULT CCOMDeviceListener::Ring(VARIANT_BOOL enable) {
  LogListener("Ring", "Ring ring: " + Signed(enable));
  // COM booleans are turned into a plain bool before they reach the runtime; the setters below do
  // the same.
  return WithListener([&](IDeviceListener& l) { return l.ring(IsVariantTrue(enable)); });
}

HRESULT CCOMDeviceListener::get_AudioState(LONG* value) {
  LogListener("get_AudioState", "get_AudioState");
  // The preset also fixes the type of the local: int(0) makes it an int, to match the pointer the
  // runtime getter takes.
  return ReadValue(value, int(0), [](IDeviceListener& l, int* v) { return l.getAudioState(v); }, AudioStateOf);
}

HRESULT CCOMDeviceListener::put_AudioState(LONG value) {
  LogListener("put_AudioState", "put_AudioState audioState: " + Signed(value));
  // A state outside 1 to 6 is sent as 0 instead of being rejected.
  return WithListener([&](IDeviceListener& l) { return l.setAudioState(AudioStateOf(value)); });
}

HRESULT CCOMDeviceListener::get_Mute(VARIANT_BOOL* value) {
  LogListener("get_Mute", "get_Mute");
  return ReadValue(value, bool(false), [](IDeviceListener& l, bool* v) { return l.getMute(v); }, ToVariantBool);
}

HRESULT CCOMDeviceListener::put_Mute(VARIANT_BOOL value) {
  LogListener("put_Mute", "put_Mute mute: " + Signed(value));
  return WithListener([&](IDeviceListener& l) { return l.setMute(IsVariantTrue(value)); });
}

HRESULT CCOMDeviceListener::get_Cradix(VARIANT_BOOL* value) {
  LogListener("get_Cradix", "get_Cradix");
  return ReadValue(value, bool(false), [](IDeviceListener& l, bool* v) { return l.getCradix(v); }, ToVariantBool);
}

HRESULT CCOMDeviceListener::put_Cradix(VARIANT_BOOL value) {
  LogListener("put_Cradix", "put_Cradix cradix: " + Signed(value));
  return WithListener([&](IDeviceListener& l) { return l.setCradix(IsVariantTrue(value)); });
}

HRESULT CCOMDeviceListener::get_AudioMixerState(LONG* value) {
  LogListener("get_AudioMixerState", "get_AudioMixerState");
  // The mixer state is the one number passed on without conversion, here and in its setter.
  return ReadValue(value, int(0), [](IDeviceListener& l, int* v) { return l.getAudioMixerState(v); }, [](int v) { return v; });
}

HRESULT CCOMDeviceListener::put_AudioMixerState(LONG value) {
  LogListener("put_AudioMixerState", "put_AudioMixerState mutestate: " + Signed(value));
  return WithListener([&](IDeviceListener& l) { return l.setAudioMixerState(value); });
}

HRESULT CCOMDeviceListener::get_DefaultLine(LONG* value) {
  LogListener("get_DefaultLine", "get_DefaultLine");
  return ReadValue(value, int(3), [](IDeviceListener& l, int* v) { return l.getDefaultLine(v); }, [](int v) { return v == 1 || v == 2 ? v : 0; });
}

HRESULT CCOMDeviceListener::put_DefaultLine(LONG value) {
  LogListener("put_DefaultLine", "put_DefaultLine line: " + Signed(value));
  return WithListener([&](IDeviceListener& l) { return l.setDefaultLine(LineOf(value)); });
}

HRESULT CCOMDeviceListener::InCall(VARIANT_BOOL on) {
  LogListener("InCall", "InCall incall: " + Signed(on));
  return WithListener([&](IDeviceListener& l) { return l.inCall(IsVariantTrue(on)); });
}

HRESULT CCOMDeviceListener::SetActiveLink(LONG lineType, VARIANT_BOOL active) {
  LogListener("SetActiveLink", "SetActiveLink lineType: " + Signed(lineType) + " bActive: " + Signed(active));
  return WithListener([&](IDeviceListener& l) { return l.setActiveLink(LineOf(lineType), IsVariantTrue(active)); });
}

HRESULT CCOMDeviceListener::IsLineActive(LONG lineType, VARIANT_BOOL* active) {
  LogListener("IsLineActive", "IsLineActive lineType: " + Signed(lineType));
  // The lambda captures lineType by reference, which holds because ReadValue runs it before this
  // method returns.
  return ReadValue(active, false, [&](IDeviceListener& l, bool* v) { return l.isLineActive(LineOf(lineType), v); }, ToVariantBool);
}

HRESULT CCOMDeviceListener::Hold(LONG lineType, VARIANT_BOOL hold) {
  LogListener("Hold", "Hold lineType: " + Signed(lineType) + " bHold: " + Signed(hold));
  return WithListener([&](IDeviceListener& l) { return l.hold(LineOf(lineType), IsVariantTrue(hold)); });
}

HRESULT CCOMDeviceListener::GetHoldState(LONG lineType, VARIANT_BOOL* held) {
  LogListener("GetHoldState", "GetHoldState lineType: " + Signed(lineType));
  return ReadValue(held, false, [&](IDeviceListener& l, bool* v) { return l.getHoldState(LineOf(lineType), v); }, ToVariantBool);
}

HRESULT CCOMDeviceListener::get_AudioLinkState(LONG* value) {
  LogListener("get_AudioLinkState", "get_AudioLinkState ");
  // States outside 1 to 5 read as 0.
  return ReadValue(value, int(0), [](IDeviceListener& l, int* v) { return l.getAudioLinkState(v); }, [](int v) { return Convert(Converter::AudioLinkState, v); });
}

HRESULT CCOMDeviceListener::get_AudioLocation(LONG* value) {
  LogListener("get_AudioLocation", "get_AudioLocation ");
  // 1 is the handset, anything else the headset.
  return ReadValue(value, int(2), [](IDeviceListener& l, int* v) { return l.getAudioLocation(v); }, [](int v) { return v == 1 ? 1 : 0; });
}

// Builds a single argument object that all sinks share, unlike FireArgs of CCOMDevice. The
// reference taken first keeps this object alive during the handlers and is given back at the end.
void CCOMDeviceListener::Fire(DISPID event, const char* name, const DeviceListenerEventArgs& record) {
  if (!TryAddRef()) return;
  ComPtr<CCOMDeviceListenerEventArgs> args = CCOMDeviceListenerEventArgs::Make();
  // Preset to the allocation failure, so that a missing argument object ends in the error log
  // without a branch of its own.
  HRESULT hr = E_OUTOFMEMORY;
  if (args) {
    args->Copy(record);
    hr = m_events->Fire(event, {Variant::Dispatch(args.Get())});
  }
  const std::string function = std::string(kListener) + name;
  if (SUCCEEDED(hr)) {
    LogCom(std::string("COM COMDeviceListener Fire_") + name + ": SUCCESS", function.c_str());
  } else {
    LogComError(std::string("COM COMDeviceListener Fire_") + name + ": ERROR", function.c_str());
  }
  Release();
}

// The five events carry the same record type, so one plain Fire serves them and only number and
// name vary.
void CCOMDeviceListener::onHeadsetButtonPressed(const DeviceListenerEventArgs& args) { Fire(1, "onHeadsetButtonPressed", args); }
void CCOMDeviceListener::onHeadsetStateChanged(const DeviceListenerEventArgs& args) { Fire(2, "onHeadsetStateChanged", args); }
void CCOMDeviceListener::onBaseButtonPressed(const DeviceListenerEventArgs& args) { Fire(3, "onBaseButtonPressed", args); }
void CCOMDeviceListener::onBaseStateChanged(const DeviceListenerEventArgs& args) { Fire(4, "onBaseStateChanged", args); }
void CCOMDeviceListener::onATDStateChanged(const DeviceListenerEventArgs& args) { Fire(5, "onATDStateChanged", args); }

const DispInterface& CCOMDeviceListener::Description() { return DispatchTable("ICOMDeviceListener"); }
const DispatchMap<CCOMDeviceListener>& CCOMDeviceListener::Handlers() {
  using T = CCOMDeviceListener;
  // A writable property has two entries under one number, told apart by the access kind; 12 and 13
  // have a read entry only. Methods with arguments need a lambda to unpack them.
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_METHOD}, [](T& self, DispCall& call) { return self.Ring(ArgumentOf<VARIANT_BOOL>(call.args[0])); }},
      {{2, DISPATCH_PROPERTYGET}, &GetHandler<T, LONG, &T::get_AudioState>},
      {{2, DISPATCH_PROPERTYPUT}, &PutHandler<T, LONG, &T::put_AudioState>},
      {{3, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_Mute>},
      {{3, DISPATCH_PROPERTYPUT}, &PutHandler<T, VARIANT_BOOL, &T::put_Mute>},
      {{4, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_Cradix>},
      {{4, DISPATCH_PROPERTYPUT}, &PutHandler<T, VARIANT_BOOL, &T::put_Cradix>},
      {{5, DISPATCH_PROPERTYGET}, &GetHandler<T, LONG, &T::get_AudioMixerState>},
      {{5, DISPATCH_PROPERTYPUT}, &PutHandler<T, LONG, &T::put_AudioMixerState>},
      {{6, DISPATCH_PROPERTYGET}, &GetHandler<T, LONG, &T::get_DefaultLine>},
      {{6, DISPATCH_PROPERTYPUT}, &PutHandler<T, LONG, &T::put_DefaultLine>},
      {{7, DISPATCH_METHOD}, [](T& self, DispCall& call) { return self.InCall(ArgumentOf<VARIANT_BOOL>(call.args[0])); }},
      {{8, DISPATCH_METHOD}, [](T& self, DispCall& call) {
         // Arguments are indexed in declared order: 0 is the line type and 1 the flag.
         return self.SetActiveLink(ArgumentOf<LONG>(call.args[0]), ArgumentOf<VARIANT_BOOL>(call.args[1]));
       }},
      {{9, DISPATCH_METHOD}, [](T& self, DispCall& call) {
         // The result goes through a local so that call.result is filled only on success. VT_BOOL
         // is named explicitly because VARIANT_BOOL is a short, and its C++ type alone would not
         // mark it as a boolean.
         VARIANT_BOOL active = VARIANT_FALSE;
         const HRESULT hr = self.IsLineActive(ArgumentOf<LONG>(call.args[0]), &active);
         if (SUCCEEDED(hr)) call.result = ResultOf(active, VT_BOOL);
         return hr;
       }},
      {{10, DISPATCH_METHOD}, [](T& self, DispCall& call) {
         return self.Hold(ArgumentOf<LONG>(call.args[0]), ArgumentOf<VARIANT_BOOL>(call.args[1]));
       }},
      {{11, DISPATCH_METHOD}, [](T& self, DispCall& call) {
         // Starts as false and, as with IsLineActive, is published only when the call succeeds.
         VARIANT_BOOL held = VARIANT_FALSE;
         const HRESULT hr = self.GetHoldState(ArgumentOf<LONG>(call.args[0]), &held);
         if (SUCCEEDED(hr)) call.result = ResultOf(held, VT_BOOL);
         return hr;
       }},
      {{12, DISPATCH_PROPERTYGET}, &GetHandler<T, LONG, &T::get_AudioLinkState>},
      {{13, DISPATCH_PROPERTYGET}, &GetHandler<T, LONG, &T::get_AudioLocation>},
  };
  return handlers;
}

}  // namespace Velmora::ComBridge
