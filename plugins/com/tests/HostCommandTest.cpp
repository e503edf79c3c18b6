// ComBridge's host command object on the simulated runtime in this process. One walk over the
// member table reaches every member through its face's IDispatch, with the device's answers
// scripted: each member must reach its runtime operation (as the device writes it down) with its
// arguments converted, map the device's answer, and write its out values only on success. The
// edge cases of the conversions, the repeats and the checks of arrays and out values follow.
#include <cstring>

#include "HostCommandWalk.h"
#include "TypeLibraryData.h"
// The fixture opens the anonymous namespace.
#include "ComBridgeFixture.h"

using namespace Velmora::ComBridge::HostWalk;
namespace HostWalk = Velmora::ComBridge::HostWalk;

const CLSID kHostCommand = MakeGuid("2C99BD39-2B94-4F6B-90F7-5E4D6B01C5A0");

class HostCommandTest : public ComBridgeFixture {
 protected:
  void SetUp() override {
    ComBridgeFixture::SetUp();
    TrilloSim::DeviceSpec spec;
    spec.kind = TrilloSim::DeviceKind::BaseHeadset;
    ASSERT_TRUE(control->AttachDevice(spec, &base).ok);
    ASSERT_TRUE(control->SetActiveDevice(base).ok);
    host = HostCommandOf(ActiveDevice());
    ASSERT_TRUE(host);
  }
  ComPtr<IDispatch> ActiveDevice() {
    if (!session) session = Register(manager.Get(), u"HostClient");
    Variant device;
    EXPECT_EQ(InvokeByName(session.Get(), u"GetActiveDevice", DISPATCH_METHOD, {}, &device), S_OK);
    return Object(device);
  }
  static ComPtr<IDispatch> HostCommandOf(const ComPtr<IDispatch>& device) {
    return device ? Object(Get(device.Get(), u"HostCommand")) : nullptr;
  }
  ComPtr<IDispatch> Face(HostFace face, IDispatch* on = nullptr) {
    ComPtr<IDispatch> found;
    EXPECT_EQ((on != nullptr ? on : host.Get())->QueryInterface(FaceIid(face), found.PutVoid()), S_OK);
    return found;
  }
  void Script(const std::string& operation, int result, std::vector<long long> outs = {}, int times = 1, const char* text = nullptr) {
    TrilloSim::HostAnswer answer;
    answer.result = result;
    answer.outs = std::move(outs);
    answer.times = times;
    if (text != nullptr) {
      answer.hasText = true;
      answer.text = text;
    }
    ASSERT_TRUE(control->ScriptHostAnswer(base, operation, answer).ok);
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    EXPECT_TRUE(control->HostCalls(base, true, &calls).ok);
    return calls;
  }
  // Calls a member by name on a face; out parameters are written into `outs`.
  HRESULT Call(HostFace face, std::u16string_view name, std::uint16_t kind, std::vector<Variant> args, Variant* result = nullptr) {
    return InvokeByName(Face(face).Get(), name, kind, std::move(args), result);
  }
  std::int32_t GetNumber(HostFace face, std::u16string_view name, std::vector<Variant> args = {}) {
    Variant value;
    EXPECT_EQ(Call(face, name, DISPATCH_PROPERTYGET, std::move(args), &value), S_OK) << std::string(name.begin(), name.end());
    Variant number;
    VariantChangeType(&number, &value, 0, VT_I4);
    return number.lVal;
  }

  std::string base;
  ComPtr<IDispatch> session;
  ComPtr<IDispatch> host;
};

TEST_F(HostCommandTest, EveryMemberReachesItsRuntimeOperation) {
  HostWalk::DeviceRecord device;
  device.script = [this](const std::string& operation, int result, const std::vector<long long>& outs, int times, const char* text) {
    Script(operation, result, outs, times, text);
  };
  device.calls = [this] { return Calls(); };
  HostWalk::WalkEveryMember([this](HostFace face) { return Face(face); }, device, [](bool ok, const std::string& what) { EXPECT_TRUE(ok) << what; });
  EXPECT_TRUE(Logged("COM DeviceSettings::put_VOIPRing RingTone:2"));
  EXPECT_TRUE(Logged("COM HostCommandExt::SetActiveLink lineType: 2 active:True"));
}

TEST_F(HostCommandTest, ValuesAreConvertedBothWays) {
  struct In {
    HostFace face;
    const char16_t* name;
    std::uint16_t kind;
    std::vector<Variant> args;
    std::string line;
  };
  const Variant one = Flag(1);
  const In ins[] = {
      {HostFace::DeviceSettings, u"VOIPRing", DISPATCH_PROPERTYPUT, {Variant::Int32(5)}, "setVOIPRing 0"},
      {HostFace::DeviceSettings, u"VOIPRing", DISPATCH_PROPERTYPUT, {Variant::Int32(0)}, "setVOIPRing 0"},
      {HostFace::DeviceSettings, u"VOIPToneLevel", DISPATCH_PROPERTYPUT, {Variant::Int32(6)}, "setVOIPToneLevel 6"},
      {HostFace::DeviceSettings, u"VOIPToneLevel", DISPATCH_PROPERTYPUT, {Variant::Int32(7)}, "setVOIPToneLevel 0"},
      {HostFace::DeviceSettings, u"TWAPeriod", DISPATCH_PROPERTYPUT, {Variant::Int32(5)}, "setTWAPeriod 0"},
      {HostFace::DeviceSettings, u"PhoneLine", DISPATCH_PROPERTYPUT, {Variant::Int32(7)}, "setPhoneLine 3"},
      {HostFace::AdvanceSettings, u"AutoTransfer", DISPATCH_PROPERTYPUT, {Variant::Int32(9)}, "setAutoTransfer 1"},
      {HostFace::AdvanceSettings, u"AutoTransfer", DISPATCH_PROPERTYPUT, {Variant::Int32(0)}, "setAutoTransfer 0"},
      {HostFace::DeviceSettingsExt, u"HTopSelector", DISPATCH_PROPERTYPUT, {Variant::Int32(2)}, "setHTopSelector 0"},
      {HostFace::DeviceSettingsExt, u"AcousticsReporting", DISPATCH_PROPERTYPUT, {Variant::Int32(-1), Flag(VARIANT_TRUE)}, "setAcousticsReporting 0 true"},
      {HostFace::HostCommand, u"AudioState", DISPATCH_PROPERTYPUT, {Variant::Int32(7)}, "setAudioState 0"},
      {HostFace::HostCommand, u"RegisterCommand", DISPATCH_METHOD, {Variant::Int32(3)}, "RegisterCommand 1"},
      {HostFace::HostCommand, u"SetRing", DISPATCH_PROPERTYPUT, {one}, "setRing false"},
      {HostFace::HostCommandExt, u"SetActiveLink", DISPATCH_METHOD, {Variant::Int32(5), one}, "setActiveLink 3 false"},
      {HostFace::HostCommandExt, u"RequestSerialNumber", DISPATCH_METHOD, {Variant::Int32(0)}, "requestSerialNumber 1"},
      {HostFace::HostCommandExt, u"EnableProximity", DISPATCH_METHOD, {one}, "enableProximity false"},
      {HostFace::ATDCommand, u"MakeMobileCall", DISPATCH_METHOD, {Variant::Text(u"")}, "makeMobileCall \"\" 0"},
  };
  for (const In& in : ins) {
    Calls();
    Script(std::string(in.line.substr(0, in.line.find(' '))), 0);
    EXPECT_EQ(Call(in.face, in.name, in.kind, in.args), S_OK) << in.line;
    EXPECT_EQ(Calls(), std::vector<std::string>{in.line});
  }
  EXPECT_TRUE(Logged("COM HostCommand::put_SetRing:False"));

  struct Out {
    HostFace face;
    const char16_t* name;
    const char* operation;
    long long runtime;
    std::int32_t read;
  };
  const Out outs[] = {
      {HostFace::DeviceSettings, u"PhoneLine", "getPhoneLine", 3, 0},      {HostFace::AdvanceSettings, u"AutoTransfer", "getAutoTransfer", 4, 1},
      {HostFace::AdvanceSettings, u"AutoTransfer", "getAutoTransfer", 3, 3}, {HostFace::HostCommandExt, u"HeadsetType", "getHeadsetType", 12, 0},
      {HostFace::HostCommandExt, u"HeadsetType", "getHeadsetType", 140, 0}, {HostFace::HostCommandExt, u"HeadsetType", "getHeadsetType", 139, 139},
      {HostFace::HostCommand, u"AudioState", "getAudioState", 9, 0},
  };
  for (const Out& out : outs) {
    Script(out.operation, 0, {out.runtime});
    EXPECT_EQ(GetNumber(out.face, out.name), out.read) << out.operation << " " << out.runtime;
  }
  // A signal strength type outside the enumeration reads as unknown; the bytes widen.
  Script("getCurrentSignalStrengthEvents", 0, {300, 17, 7});
  Variant connection, strength;
  Variant references[2];
  for (int i = 0; i < 2; ++i) references[i].vt = VT_BYREF | VT_VARIANT;
  references[0].pvarVal = &connection;
  references[1].pvarVal = &strength;
  EXPECT_EQ(GetNumber(HostFace::DeviceSettingsExt, u"CurrentSignalStrengthEvents", {Variant::Int32(1), references[0], references[1]}), 2);
  EXPECT_EQ(connection.uiVal, 300 & 0xFF);
  EXPECT_EQ(strength.uiVal, 17);
}

TEST_F(HostCommandTest, ProductNameAndBatteryInfoAskAgain) {
  Calls();
  Script("getHeadsetProductName", 6, {}, 6);
  Variant name = Variant::Text(u"untouched");
  EXPECT_EQ(Call(HostFace::HostCommandExt, u"HeadsetProductName", DISPATCH_PROPERTYGET, {}, &name), E_FAIL);
  EXPECT_EQ(Calls().size(), 6u);
  EXPECT_EQ(name.TextValue(), u"untouched");
  Script("getHeadsetProductName", 6, {}, 2);
  Script("getHeadsetProductName", 0, {}, 1, "Stavo Base");
  EXPECT_EQ(Call(HostFace::HostCommandExt, u"HeadsetProductName", DISPATCH_PROPERTYGET, {}, &name), S_OK);
  EXPECT_EQ(Calls().size(), 3u);
  EXPECT_EQ(name.TextValue(), u"Stavo Base");

  Script("getBatteryInfo", 6, {}, 2);
  Variant info;
  EXPECT_EQ(Call(HostFace::HostCommandExt, u"BatteryInfo", DISPATCH_PROPERTYGET, {}, &info), E_FAIL);
  EXPECT_EQ(Calls().size(), 2u);
  Script("getBatteryInfo", 6);
  Script("getBatteryInfo", 0, {3, 90, 4});
  ASSERT_EQ(Call(HostFace::HostCommandExt, u"BatteryInfo", DISPATCH_PROPERTYGET, {}, &info), S_OK);
  EXPECT_EQ(Calls().size(), 2u);
  ComPtr<IDispatch> battery = Object(info);
  ASSERT_TRUE(battery);
  EXPECT_EQ(Get(battery.Get(), u"BatteryStatus").lVal, 3);
  EXPECT_EQ(Get(battery.Get(), u"Lifetime").iVal, 90);
  EXPECT_EQ(Get(battery.Get(), u"ChargingStatus").lVal, 4);
}

TEST_F(HostCommandTest, ArraysAndOutValuesAreChecked) {
  Calls();
  // SetData: one dimension of one-byte elements, a data type of the enumeration.
  SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
  Variant twoDimensions = Variant::Array(SafeArrayCreate(VT_UI1, 2, square));
  Variant shorts = Variant::Array(SafeArrayCreateVector(VT_UI2, 0, 4));
  for (Variant* buffer : {&twoDimensions, &shorts}) {
    EXPECT_EQ(Call(HostFace::DeviceSettings, u"SetData", DISPATCH_METHOD, {Variant::Int32(2), *buffer}), E_INVALIDARG);
  }
  for (std::int32_t kind : {0, 10, -1}) {
    EXPECT_EQ(Call(HostFace::DeviceSettings, u"SetData", DISPATCH_METHOD, {Variant::Int32(kind), ByteArrayOf({1, 2})}), E_INVALIDARG);
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(Call(HostFace::DeviceSettings, u"SetData", DISPATCH_METHOD, {Variant::Int32(3), ByteArrayOf({1, 2, 3, 4, 5}, 5)}), S_OK);
  EXPECT_EQ(Call(HostFace::DeviceSettings, u"SetData", DISPATCH_METHOD, {Variant::Int32(1), ByteArrayOf({9})}), S_OK);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"setData 3 5", "setData 1 1"}));

  // The tattoo setters: empty, up to 256 bytes of a one-dimensional byte array.
  Script("setTattooSerialNumber", 0, {}, -1);
  Script("setTattooBuildCode", 0, {}, -1);
  EXPECT_EQ(Call(HostFace::DeviceExtendedInfo, u"ProductSerialNumber", DISPATCH_PROPERTYPUT, {Variant()}), S_OK);
  EXPECT_EQ(Call(HostFace::DeviceExtendedInfo, u"ProductBuildCode", DISPATCH_PROPERTYPUT, {ByteArrayOf(std::vector<std::uint8_t>(10, 0xAB))}), S_OK);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"setTattooSerialNumber 1 - 0", "setTattooBuildCode 1 abababababababababab 10"}));
  EXPECT_EQ(Call(HostFace::DeviceExtendedInfo, u"ProductSerialNumber", DISPATCH_PROPERTYPUT, {ByteArrayOf(std::vector<std::uint8_t>(257, 1))}), E_INVALIDARG);
  EXPECT_EQ(Call(HostFace::DeviceExtendedInfo, u"ProductSerialNumber", DISPATCH_PROPERTYPUT, {Variant::Int32(7)}), E_INVALIDARG);
  EXPECT_EQ(Call(HostFace::DeviceExtendedInfo, u"ProductSerialNumber", DISPATCH_PROPERTYPUT, {shorts}), E_INVALIDARG);
  EXPECT_TRUE(Calls().empty());

  // Counts from the device are cut to the buffer.
  struct Count {
    long long reported;
    std::size_t read;
  };
  for (const Count& count : {Count{3, 3}, Count{0, 0}, Count{300, 256}, Count{-5, 0}}) {
    Script("getSupportedLanguages", 0, {count.reported});
    Variant languages;
    ASSERT_EQ(Call(HostFace::DeviceSettingsExt, u"SupportedLanguages", DISPATCH_PROPERTYGET, {}, &languages), S_OK);
    ASSERT_EQ(languages.vt, VT_ARRAY | VT_UI2);
    std::int32_t high = -1;
    SafeArrayGetUBound(languages.parray, 1, &high);
    EXPECT_EQ(static_cast<std::size_t>(high + 1), count.read) << count.reported;
    Script("getTattooSerialNumber", 0, {count.reported});
    Variant serial;
    ASSERT_EQ(Call(HostFace::DeviceExtendedInfo, u"ProductSerialNumber", DISPATCH_PROPERTYGET, {}, &serial), S_OK);
    EXPECT_EQ(BytesOf(serial).size(), count.read);
  }
  Script("getConnectionStatus", 0, {300, 2, 9});
  Variant down, connected, original;
  Variant downRef, connectedRef;
  downRef.vt = connectedRef.vt = VT_BYREF | VT_VARIANT;
  downRef.pvarVal = &down;
  connectedRef.pvarVal = &connected;
  ASSERT_EQ(Call(HostFace::DeviceSettingsExt, u"ConnectionStatus", DISPATCH_PROPERTYGET, {downRef, connectedRef}, &original), S_OK);
  EXPECT_EQ(BytesOf(down).size(), 256u);
  EXPECT_EQ(BytesOf(connected), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(original.bVal, 9);
  Calls();

  // Out values nobody can receive are refused before the device is asked; a byte-array VARIANT
  // may be left out.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(Face(HostFace::DeviceSettings)->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr), E_POINTER);
  Variant empty;
  EXPECT_EQ(Call(HostFace::DeviceSettingsExt, u"AudioStatus", DISPATCH_PROPERTYGET, {empty, empty, empty}, &original), E_POINTER);
  EXPECT_TRUE(Calls().empty());
  Script("getSerialNumber", 0);
  Variant headset = Variant::Int32(2);
  DISPPARAMS serialParams{&headset, nullptr, 1, 0};
  EXPECT_EQ(Face(HostFace::HostCommandExt)->Invoke(15, IID_NULL, 0, DISPATCH_METHOD, &serialParams, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(Calls(), std::vector<std::string>{"getSerialNumber 2 16"});

  // A null number is refused before anything is logged or asked.
  Variant nullNumber;
  nullNumber.vt = VT_BSTR;
  nullNumber.bstrVal = nullptr;
  EXPECT_EQ(Call(HostFace::ATDCommand, u"MakeMobileCall", DISPATCH_METHOD, {nullNumber}), E_INVALIDARG);
  EXPECT_TRUE(Calls().empty());
  // The caller id: a null text is S_OK and a null BSTR.
  Script("getCallerId", 0);
  Variant callerId = Variant::Int32(1);
  EXPECT_EQ(Call(HostFace::ATDCommand, u"CallerId", DISPATCH_PROPERTYGET, {}, &callerId), S_OK);
  EXPECT_EQ(callerId.vt, VT_BSTR);
  EXPECT_EQ(callerId.bstrVal, nullptr);
}

TEST_F(HostCommandTest, RecordsRoundTrip) {
  // The threshold and the signal-strength configuration travel as their records' bytes.
  Script("getSignalStrengthConfiguration", 0, {44, 1, 0, 1, 0, 1, 0, 200, 9, 500});
  Variant record;
  ASSERT_EQ(Call(HostFace::DeviceSettingsExt, u"SignalStrengthConfiguration", DISPATCH_PROPERTYGET, {Variant::Int32(44)}, &record), S_OK);
  std::vector<std::uint8_t> bytes = BytesOf(record);
  ASSERT_EQ(bytes.size(), 20u);
  Velmora::ComBridge::COMSignalStrengthParams params{};
  std::memcpy(&params, bytes.data(), sizeof params);
  EXPECT_EQ(params.Id, 44);
  EXPECT_EQ(params.enable, VARIANT_TRUE);
  EXPECT_EQ(params.dononly, VARIANT_FALSE);
  EXPECT_EQ(params.sensitiviy, 200);
  EXPECT_EQ(params.max_timeout, 500);
  Calls();
  // Set again unchanged, the same flags reach the device.
  Script("setSignalStrengthEvents", 0);
  ASSERT_EQ(Call(HostFace::DeviceSettingsExt, u"SignalStrengthEvents", DISPATCH_PROPERTYPUT, {record}), S_OK);
  EXPECT_EQ(Calls(), std::vector<std::string>{"setSignalStrengthEvents 44 1 0 1 0 1 0 200 9 500"});
  // A record of the wrong size is refused.
  EXPECT_EQ(Call(HostFace::DeviceSettingsExt, u"AALReportingThreshold", DISPATCH_PROPERTYPUT, {ByteArrayOf({1, 2, 3})}), E_INVALIDARG);
  EXPECT_TRUE(Calls().empty());
}

TEST_F(HostCommandTest, VtableMembersGoTheWayOfTheirDispids) {
  using namespace Velmora::ComBridge;
  ComPtr<ICOMDeviceSettings> settings;
  ComPtr<ICOMDeviceSettingsExt> ext;
  ComPtr<ICOMHostCommandExt> hostExt;
  ComPtr<ICOMATDCommand> atd;
  ASSERT_EQ(host->QueryInterface(ICOMDeviceSettings::kIid, settings.PutVoid()), S_OK);
  ASSERT_EQ(host->QueryInterface(ICOMDeviceSettingsExt::kIid, ext.PutVoid()), S_OK);
  ASSERT_EQ(host->QueryInterface(ICOMHostCommandExt::kIid, hostExt.PutVoid()), S_OK);
  ASSERT_EQ(host->QueryInterface(ICOMATDCommand::kIid, atd.PutVoid()), S_OK);
  Calls();

  Script("setVOIPRing", 0);
  EXPECT_EQ(settings->put_VOIPRing(5), S_OK);
  LONG ring = 42;
  Script("getVOIPRing", 4, {2});
  EXPECT_EQ(settings->get_VOIPRing(&ring), E_FAIL);
  EXPECT_EQ(ring, 42);
  Script("getVOIPRing", 0, {2});
  EXPECT_EQ(settings->get_VOIPRing(&ring), S_OK);
  EXPECT_EQ(ring, 2);
  EXPECT_EQ(settings->get_VOIPRing(nullptr), E_POINTER);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"setVOIPRing 0", "getVOIPRing", "getVOIPRing"}));

  // Several out values; records by pointer.
  Script("getPartitionInfo", 0, {1, 2, 3, 4});
  std::uint16_t partition = 0, position = 0, version = 0, number = 0;
  ASSERT_EQ(ext->get_PartitionInfo(&partition, &position, &version, &number), S_OK);
  EXPECT_EQ(std::vector<int>({partition, position, version, number}), std::vector<int>({1, 2, 3, 4}));
  Script("setAALReportingThreshold", 0);
  const COMAALReportingThreshold threshold{5, 300};
  EXPECT_EQ(ext->put_AALReportingThreshold(&threshold), S_OK);
  EXPECT_EQ(ext->put_AALReportingThreshold(nullptr), E_POINTER);
  Script("getSignalStrengthConfiguration", 0, {44, 1, 0, 0, 0, 0, 1, 7, 8, 900});
  COMSignalStrengthParams params{};
  ASSERT_EQ(ext->get_SignalStrengthConfiguration(44, &params), S_OK);
  EXPECT_EQ(params.Id, 44);
  EXPECT_EQ(params.enable, VARIANT_TRUE);
  EXPECT_EQ(params.report_near_far_base, VARIANT_TRUE);
  EXPECT_EQ(params.max_timeout, 900);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"getPartitionInfo", "setAALReportingThreshold 5 300", "getSignalStrengthConfiguration 44"}));

  // SetData's array as it comes; a byte-array VARIANT may be left out; the caller id's null text.
  SAFEARRAYBOUND square[2] = {{2, 0}, {2, 0}};
  SAFEARRAY* twoDimensions = SafeArrayCreate(VT_UI1, 2, square);
  EXPECT_EQ(settings->SetData(2, twoDimensions), E_INVALIDARG);
  SafeArrayDestroy(twoDimensions);
  Script("getSerialNumber", 0);
  EXPECT_EQ(hostExt->GetSerialNumber(2, nullptr), S_OK);
  Script("getCallerId", 0);
  BSTR callerId = SysAllocString(u"x");
  BSTR given = callerId;
  EXPECT_EQ(atd->get_CallerId(&callerId), S_OK);
  EXPECT_EQ(callerId, nullptr);
  SysFreeString(given);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"getSerialNumber 2 16", "getCallerId"}));
}

TEST_F(HostCommandTest, TheSimulatedDeviceAnswers) {
  // Without scripts, the device's own settings: a setting written through one face reads back.
  ASSERT_EQ(Call(HostFace::DeviceSettingsExt, u"WearingSensorEnabled", DISPATCH_PROPERTYPUT, {Flag(VARIANT_TRUE)}), S_OK);
  EXPECT_EQ(GetNumber(HostFace::DeviceSettingsExt, u"WearingSensorEnabled"), VARIANT_TRUE);
  ASSERT_EQ(Call(HostFace::DeviceSettingsExt, u"WearingSensorEnabled", DISPATCH_PROPERTYPUT, {Flag(VARIANT_FALSE)}), S_OK);
  EXPECT_EQ(GetNumber(HostFace::DeviceSettingsExt, u"WearingSensorEnabled"), VARIANT_FALSE);
  // What the device does not offer answers CO_E_NOT_SUPPORTED.
  EXPECT_EQ(Call(HostFace::ATDCommand, u"Redial", DISPATCH_METHOD, {}), CO_E_NOT_SUPPORTED);

  // A USB headset has no advanced settings: E_FAIL, the device not asked.
  ASSERT_TRUE(control->SetActiveDevice(devicePath).ok);
  ComPtr<IDispatch> usb = HostCommandOf(ActiveDevice());
  ASSERT_TRUE(usb);
  ComPtr<IDispatch> advance = Face(HostFace::AdvanceSettings, usb.Get());
  Variant value;
  EXPECT_EQ(InvokeByName(advance.Get(), u"DialTone", DISPATCH_PROPERTYGET, {}, &value), E_FAIL);

  // Made through its class object, bound to no device: every member fails after logging.
  ComPtr<IDispatch> unbound = Create(kHostCommand);
  ASSERT_TRUE(unbound);
  EXPECT_EQ(InvokeByName(unbound.Get(), u"AudioState", DISPATCH_PROPERTYGET, {}, &value), E_FAIL);
  // SetData's arguments are checked before the device is looked for.
  ComPtr<IDispatch> settings = Face(HostFace::DeviceSettings, unbound.Get());
  EXPECT_EQ(InvokeByName(settings.Get(), u"SetData", DISPATCH_METHOD, {Variant::Int32(0), ByteArrayOf({1})}), E_INVALIDARG);
  EXPECT_EQ(InvokeByName(settings.Get(), u"SetData", DISPATCH_METHOD, {Variant::Int32(2), ByteArrayOf({1})}), E_FAIL);
  EXPECT_TRUE(Logged("COM HostCommand::get_AudioState:"));
}

}  // namespace
