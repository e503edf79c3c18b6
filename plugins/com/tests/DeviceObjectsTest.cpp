// ComBridge's device and device-listener objects on the simulated runtime in this process: the
// headset's events (raised through the runtime's control face) reach every advised sink, and the
// listener's members reach the runtime's listener.
#include "ComBridgeFixture.h"

const CLSID kDevice = MakeGuid("32B2B38C-359B-4F4A-A1D0-960875AD146A");
const CLSID kDeviceListener = MakeGuid("94F76C20-414C-4D97-A7AB-B08B4A423AEC");
const IID kDeviceEvents = MakeGuid("939370E2-16CE-4FCC-8C7D-3E7381B33B6C");
const IID kDeviceEventsExt = MakeGuid("05DD7061-BE22-4803-A3E2-8ABBF0C844C2");
const IID kListenerEvents = MakeGuid("7256493E-AE88-4DFF-B4B1-B9B5ABF4D4AB");
const IID kPresenceEvents = MakeGuid("279E4015-DED8-4D79-A6EF-B40908B3E404");
const IID kBaseEvents = MakeGuid("A423EBC7-B583-4964-9B97-F3F28FD09678");
const IID kAudioEvents = MakeGuid("5EBC5332-4CD3-496A-8892-FAE96AEFEC64");

class DeviceObjectsTest : public ComBridgeFixture {
 protected:
  ComPtr<IDispatch> ActiveDevice() {
    if (!session) session = Register(manager.Get(), u"DeviceClient");
    Variant device;
    EXPECT_EQ(InvokeByName(session.Get(), u"GetActiveDevice", DISPATCH_METHOD, {}, &device), S_OK);
    return Object(device);
  }
  // A headset with its base, made the active device.
  std::string AttachBase() {
    TrilloSim::DeviceSpec spec;
    spec.kind = TrilloSim::DeviceKind::BaseHeadset;
    std::string path;
    EXPECT_TRUE(control->AttachDevice(spec, &path).ok);
    EXPECT_TRUE(control->SetActiveDevice(path).ok);
    return path;
  }
  static HRESULT Call(IDispatch* object, std::u16string_view name, std::vector<Variant> args, Variant* result = nullptr) {
    return InvokeByName(object, name, DISPATCH_METHOD, std::move(args), result);
  }

  ComPtr<IDispatch> session;
};

TEST_F(DeviceObjectsTest, PropertiesAnswerFromTheDevice) {
  ComPtr<IDispatch> device = ActiveDevice();
  ASSERT_TRUE(device);
  const TrilloSim::DeviceInfo info = control->Devices().front();
  EXPECT_EQ(Get(device.Get(), u"ProductId").uiVal, info.productId);
  EXPECT_EQ(Get(device.Get(), u"VendorId").uiVal, info.vendorId);
  EXPECT_EQ(Velmora::Platform::ToUtf8(Get(device.Get(), u"ProductName").TextValue()), info.productName);
  EXPECT_EQ(Velmora::Platform::ToUtf8(Get(device.Get(), u"ManufacturerName").TextValue()), info.manufacturer);
  EXPECT_EQ(Velmora::Platform::ToUtf8(Get(device.Get(), u"SerialNumber").TextValue()), info.serialNumber);
  EXPECT_TRUE(Object(Get(device.Get(), u"DeviceListener")));

  // Unplugged, the object still holds the device and answers from it.
  ASSERT_TRUE(control->DetachDevice(devicePath).ok);
  EXPECT_EQ(Get(device.Get(), u"ProductId").uiVal, info.productId);

  // Made through its class object, a device is bound to nothing.
  ComPtr<IDispatch> unbound = Create(kDevice);
  ASSERT_TRUE(unbound);
  for (const char16_t* name : {u"ProductId", u"InternalName", u"HostCommand", u"DeviceListener"}) Get(unbound.Get(), name, E_FAIL);
}

TEST_F(DeviceObjectsTest, EveryAdvisedClientHearsEachDeviceEvent) {
  ComPtr<IDispatch> device = ActiveDevice();
  ASSERT_TRUE(device);
  Listener first(kDeviceEvents, {1, 2, 3, 4, 5, 6, 7}), second(kDeviceEvents, {1, 2, 3, 4, 5, 6, 7});
  Listener ext(kDeviceEventsExt);
  DWORD cookies[3] = {};
  ASSERT_EQ(AdviseSink(device.Get(), kDeviceEvents, first.Sink(), &cookies[0]), S_OK);
  ASSERT_EQ(AdviseSink(device.Get(), kDeviceEvents, second.Sink(), &cookies[1]), S_OK);
  ASSERT_EQ(AdviseSink(device.Get(), kDeviceEventsExt, ext.Sink(), &cookies[2]), S_OK);

  const struct {
    TrilloSim::Button button;
    DISPID event;
  } presses[] = {{TrilloSim::Button::Talk, 1}, {TrilloSim::Button::VolumeUp, 2}, {TrilloSim::Button::Flash, 5}, {TrilloSim::Button::Smart, 6}};
  for (const auto& press : presses) {
    ASSERT_TRUE(control->PressButton("", press.button).ok);
    for (Listener* listener : {&first, &second}) {
      auto [id, args] = listener->Next();
      EXPECT_EQ(id, press.event);
      ASSERT_TRUE(args);
      EXPECT_NE(Get(args.Get(), u"ButtonPressed").lVal, 0);
    }
  }
  EXPECT_TRUE(Logged("COM Fire_onTalkButtonPressed: SUCCESS"));

  // The mute button: a button event, then the mute change.
  ASSERT_TRUE(control->PressButton("", TrilloSim::Button::Mute).ok);
  for (Listener* listener : {&first, &second}) {
    EXPECT_EQ(listener->Next().first, 2);
    auto [id, args] = listener->Next();
    EXPECT_EQ(id, 3);
    ASSERT_TRUE(args);
    EXPECT_EQ(Get(args.Get(), u"mute").boolVal, VARIANT_TRUE);
  }

  TrilloSim::BatterySpec battery;
  battery.levelIndex = 3;
  ASSERT_TRUE(control->SetBattery("", battery).ok);
  auto [id, args] = ext.Next();
  EXPECT_EQ(id, 1);
  ASSERT_TRUE(args);
  EXPECT_EQ(Get(args.Get(), u"BatteryLevel").lVal, 3);

  // An unadvised client hears nothing more; the other still does.
  ASSERT_TRUE(control->WaitForEvents(kLimitMs));
  const std::size_t heard = first.Count();
  ASSERT_EQ(UnadviseSink(device.Get(), kDeviceEvents, cookies[0]), S_OK);
  ASSERT_TRUE(control->PressButton("", TrilloSim::Button::Talk).ok);
  EXPECT_EQ(second.Next().first, 1);
  ASSERT_TRUE(control->WaitForEvents(kLimitMs));
  EXPECT_EQ(first.Count(), heard);
}

TEST_F(DeviceObjectsTest, DataReportsArriveAsByteArraysCutToTheRecord) {
  ComPtr<IDispatch> device = ActiveDevice();
  ASSERT_TRUE(device);
  Listener data(kDeviceEvents, {7});
  DWORD cookie = 0;
  ASSERT_EQ(AdviseSink(device.Get(), kDeviceEvents, data.Sink(), &cookie), S_OK);
  auto report = Export<HRESULT (*)(IDispatch*, std::int32_t, const std::uint8_t*, std::size_t)>("VlmComBridgeDeviceData");
  ASSERT_NE(report, nullptr);
  std::vector<std::uint8_t> bytes(128);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  // The record's count is trusted only within its 128 bytes.
  const std::pair<std::int32_t, std::size_t> counts[] = {{3, 3}, {0, 0}, {128, 128}, {500, 128}, {-5, 0}};
  for (const auto& [count, delivered] : counts) {
    ASSERT_EQ(report(device.Get(), count, bytes.data(), bytes.size()), S_OK);
    EXPECT_EQ(data.Next().first, 7) << count;
    const Variant value = data.LastValue();
    ASSERT_EQ(value.vt, VT_ARRAY | VT_UI1) << count;
    std::int32_t low = -1, high = -2;
    SafeArrayGetLBound(value.parray, 1, &low);
    SafeArrayGetUBound(value.parray, 1, &high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(static_cast<std::size_t>(high - low + 1), delivered) << count;
    if (delivered > 0) {
      std::uint8_t last = 0;
      const std::int32_t at[1] = {high};
      SafeArrayGetElement(value.parray, at, &last);
      EXPECT_EQ(last, delivered) << count;
    }
  }
  EXPECT_TRUE(Logged("COM Fire_onDataReceived: SUCCESS"));
  EXPECT_EQ(report(manager.Get(), 1, bytes.data(), bytes.size()), E_INVALIDARG);
}

TEST_F(DeviceObjectsTest, BasePresenceAndAudioEventsReachEveryClient) {
  ComPtr<IDispatch> device = ActiveDevice();
  ASSERT_TRUE(device);
  struct Source {
    IID iid;
    std::vector<DISPID> events;
  };
  const Source sources[] = {{kBaseEvents, {1}}, {kPresenceEvents, {1}}, {kAudioEvents, {1, 2, 3}}};
  std::vector<std::unique_ptr<Listener>> clients;  // two per source
  for (const Source& source : sources) {
    for (int i = 0; i < 2; ++i) {
      clients.push_back(std::make_unique<Listener>(source.iid, source.events));
      DWORD cookie = 0;
      ASSERT_EQ(AdviseSink(device.Get(), source.iid, clients.back()->Sink(), &cookie), S_OK);
    }
  }
  auto event = [](TrilloSim::DeviceEventKind kind, int number, std::string text, std::vector<double> values) {
    TrilloSim::DeviceEventSpec spec;
    spec.kind = kind;
    spec.number = number;
    spec.text = std::move(text);
    spec.values = std::move(values);
    return spec;
  };
  ASSERT_TRUE(control->RaiseDeviceEvent("", event(TrilloSim::DeviceEventKind::Base, 3, "", {8, 3})).ok);
  ASSERT_TRUE(control->RaiseDeviceEvent("", event(TrilloSim::DeviceEventKind::Presence, 1, "5550123", {})).ok);
  ASSERT_TRUE(control->RaiseDeviceEvent("", event(TrilloSim::DeviceEventKind::Incident, 0, "", {6, 300, 2, 1500, 91.5, 3})).ok);
  ASSERT_TRUE(control->RaiseDeviceEvent("", event(TrilloSim::DeviceEventKind::TwaReport, 0, "", {60, 3600, 85, 80.5, 79})).ok);
  std::vector<double> dynamics(19, 1.5);  // the four durations whole numbers, the levels not
  dynamics[0] = 30;
  dynamics[1] = dynamics[2] = 12;
  dynamics[3] = 2;
  ASSERT_TRUE(control->RaiseDeviceEvent("", event(TrilloSim::DeviceEventKind::Dynamics, 0, "", dynamics)).ok);
  for (int i = 0; i < 2; ++i) {
    auto [baseId, base] = clients[i]->Next();
    EXPECT_EQ(baseId, 1);
    ASSERT_TRUE(base);
    EXPECT_EQ(Get(base.Get(), u"EventType").lVal, 3);
    EXPECT_EQ(Get(base.Get(), u"FeatureLock").lVal, 8);
    EXPECT_EQ(Get(base.Get(), u"FeatureLock").lVal, 0);  // two bits: none
    auto [presenceId, presence] = clients[2 + i]->Next();
    EXPECT_EQ(presenceId, 1);
    ASSERT_TRUE(presence);
    EXPECT_EQ(Velmora::Platform::ToUtf8(Get(presence.Get(), u"CallerId").TextValue()), "5550123");
    EXPECT_EQ(Get(presence.Get(), u"MobileCallState").lVal, 1);
    auto [incidentId, incident] = clients[4 + i]->Next();
    EXPECT_EQ(incidentId, 1);
    ASSERT_TRUE(incident);
    EXPECT_EQ(Get(incident.Get(), u"IncidentDuration").ulVal, 1500u);
    EXPECT_FLOAT_EQ(Get(incident.Get(), u"PreLimiterSPLEstimate").fltVal, 91.5f);
    auto [twaId, twa] = clients[4 + i]->Next();
    EXPECT_EQ(twaId, 2);
    ASSERT_TRUE(twa);
    EXPECT_EQ(Get(twa.Get(), u"Duration").ulVal, 3600u);
    auto [dynamicsId, report] = clients[4 + i]->Next();
    EXPECT_EQ(dynamicsId, 3);
    ASSERT_TRUE(report);
    EXPECT_EQ(Get(report.Get(), u"TimePeriod").uiVal, 30);
  }
  EXPECT_TRUE(Logged("COM Fire_onPresenceChanged: SUCCESS"));
  EXPECT_TRUE(Logged("COM Fire_onConversationDynamicsReportRecieved: SUCCESS"));
}

TEST_F(DeviceObjectsTest, ListenerEventsReachEveryClient) {
  AttachBase();
  ComPtr<IDispatch> device = ActiveDevice();
  ASSERT_TRUE(device);
  ComPtr<IDispatch> listener = Object(Get(device.Get(), u"DeviceListener"));
  ASSERT_TRUE(listener);
  Listener first(kListenerEvents, {1, 2, 3, 4, 5}), second(kListenerEvents, {1, 2, 3, 4, 5});
  DWORD cookies[2] = {};
  ASSERT_EQ(AdviseSink(listener.Get(), kListenerEvents, first.Sink(), &cookies[0]), S_OK);
  ASSERT_EQ(AdviseSink(listener.Get(), kListenerEvents, second.Sink(), &cookies[1]), S_OK);

  ASSERT_TRUE(control->PressButton("", TrilloSim::Button::VolumeUp).ok);
  ASSERT_TRUE(control->SetBaseState("", 5).ok);
  ASSERT_TRUE(control->SetAtdState("", 1).ok);
  for (Listener* sink : {&first, &second}) {
    auto [button, buttonArgs] = sink->Next();
    EXPECT_EQ(button, 1);
    ASSERT_TRUE(buttonArgs);
    EXPECT_NE(Get(buttonArgs.Get(), u"HeadsetButton").lVal, 0);
    auto [base, baseArgs] = sink->Next();
    EXPECT_EQ(base, 4);
    ASSERT_TRUE(baseArgs);
    EXPECT_EQ(Get(baseArgs.Get(), u"BaseStateChange").lVal, 5);
    EXPECT_EQ(sink->Next().first, 5);
  }
  EXPECT_TRUE(Logged("COM COMDeviceListener Fire_onBaseStateChanged: SUCCESS"));
}

TEST_F(DeviceObjectsTest, ListenerMembersReachTheRuntimesListener) {
  const std::string base = AttachBase();
  ComPtr<IDispatch> device = ActiveDevice();
  ASSERT_TRUE(device);
  ComPtr<IDispatch> listener = Object(Get(device.Get(), u"DeviceListener"));
  ASSERT_TRUE(listener);

  // Only VARIANT_TRUE rings; the log writes the flag as the number it holds.
  ASSERT_EQ(Call(listener.Get(), u"Ring", {Variant::Bool(true)}), S_OK);
  EXPECT_TRUE(Journaled("ring " + base + " on"));
  EXPECT_TRUE(Logged("COM CCOMDeviceListener::Ring ring: -1"));
  Variant one;
  one.vt = VT_BOOL;
  one.boolVal = 1;
  ASSERT_EQ(Call(listener.Get(), u"Ring", {one}), S_OK);
  EXPECT_TRUE(Journaled("ring " + base + " off"));

  // An audio state outside 1..6 reaches the runtime as 0.
  ASSERT_EQ(Put(listener.Get(), u"AudioState", Variant::Int32(3)), S_OK);
  EXPECT_EQ(Get(listener.Get(), u"AudioState").lVal, 3);
  ASSERT_EQ(Put(listener.Get(), u"AudioState", Variant::Int32(9)), S_OK);
  EXPECT_EQ(Get(listener.Get(), u"AudioState").lVal, 0);

  // What the device does not offer answers CO_E_NOT_SUPPORTED, and an out value is not written.
  EXPECT_EQ(Put(listener.Get(), u"Cradix", Variant::Bool(true)), CO_E_NOT_SUPPORTED);
  Variant untouched = Variant::Int32(42);
  EXPECT_EQ(InvokeByName(listener.Get(), u"AudioMixerState", DISPATCH_PROPERTYGET, {}, &untouched), CO_E_NOT_SUPPORTED);
  EXPECT_EQ(untouched.lVal, 42);

  // A device the runtime no longer knows: every member fails and is still logged.
  ASSERT_TRUE(control->DetachDevice(base).ok);
  EXPECT_EQ(Call(listener.Get(), u"Hold", {Variant::Int32(1), Variant::Bool(true)}), E_FAIL);
  EXPECT_EQ(Call(listener.Get(), u"IsLineActive", {Variant::Int32(7)}), E_FAIL);
  EXPECT_TRUE(Logged("COM CCOMDeviceListener::IsLineActive lineType: 7"));

  ComPtr<IDispatch> unbound = Create(kDeviceListener);
  ASSERT_TRUE(unbound);
  EXPECT_EQ(Call(unbound.Get(), u"InCall", {Variant::Bool(true)}), E_FAIL);
}

}  // namespace
