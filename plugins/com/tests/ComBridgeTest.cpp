// The built libComBridge.so, loaded as the runtime loads it, in this process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "../../../platform/tests/ScratchFolder.h"
#include "TypeLibraryData.h"
#include "platform/Registry.h"
#include "platform/com/Bus.h"
#include "platform/com/Runtime.h"
#include "trillo/PluginExports.h"

namespace {

using namespace Velmora::Com;

// Loads the built plug-in library into the test process and drives it through symbols looked up by
// name: the plug-in entry points, the COM server exports and a few test hooks. The fixture points
// the registry and service folders into a scratch folder, then loads the library, then starts COM.
// The first tests call the exports directly and follow init, the class-object checks and exit in
// that order. The later ones lay out raw event records byte by byte, have a hook turn them into
// argument objects and read these back by name through IDispatch.
class ComBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are set before the library is loaded and COM starts, so a lookup made through
    // them from then on lands in the scratch folder.
    m_environment.Set("VLM_REGISTRY_ROOT", m_scratch / "registry");
    m_environment.Set("VLM_DBUS_SERVICE_DIR", m_scratch / "services");
    // Kept loaded, as the runtime keeps plug-ins (RTLD_NODELETE): its class objects live on.
    m_library = dlopen(VLM_COMBRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(m_library, nullptr) << dlerror();
    // Expects S_OK exactly: COM answers S_FALSE on a thread that is already initialised, so a test
    // that left its initialisation unbalanced would show up here in the next one.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  // Balances SetUp's CoInitializeEx. The library handle stays open, so state inside the library
  // carries over to the next test in this process, and each test has to undo what it set there.
  void TearDown() override {
    CoUninitialize();
  }
  template <class F>
  F Export(const char* name) {
    // The cast checks nothing, so F must match the exported function's real signature. dlsym gives
    // null for a name the library does not export, which is why some callers assert on the result
    // before calling it.
    return reinterpret_cast<F>(dlsym(m_library, name));
  }

  // Members are destroyed in reverse order, so the folder object outlives the environment object
  // whose values point into it.
  Velmora::Testing::ScratchFolder m_scratch;
  Velmora::Testing::ScopedEnvironment m_environment;
  void* m_library = nullptr;
};

const CLSID kSessionManager = MakeGuid("6941A5F3-9F47-4787-9AB1-11CC72204122");
const IID kSessionManagerEvents = MakeGuid("8B66F90B-8B79-47F9-9EDE-3E9FCBEB1639");

TEST_F(ComBridgeTest, PluginRecordAndComExports) {
  auto properties = Export<GetPluginPropertiesFunction>(kGetPluginPropertiesName);
  ASSERT_NE(properties, nullptr);
  PluginProperties record;
  // Filled with a non-zero pattern so that a field the library leaves unwritten fails its check;
  // over zeroed memory the empty strings and zero flags below would pass by accident.
  std::memset(&record, 0xAB, sizeof record);
  EXPECT_EQ(properties(&record, 0), &record);
  EXPECT_EQ(record.pluginId, 2600);
  EXPECT_EQ(std::u16string(record.displayName), u"COM Server");
  EXPECT_EQ(std::u16string(record.key), u"");
  EXPECT_EQ(std::u16string(record.category), u"Service");
  EXPECT_EQ(std::u16string(record.versionDigit), u"1");
  EXPECT_EQ(std::u16string(record.processName), u"");
  EXPECT_EQ(std::vector<int>(record.flags, record.flags + 4), (std::vector<int>{1, 0, 0, 0}));
  EXPECT_EQ(Export<GetPluginCountFunction>(kGetPluginCountName)(), 1);

  auto getPlugin = Export<GetPluginFunction>(kGetPluginName);
  IPlugin* first = nullptr;
  IPlugin* second = nullptr;
  EXPECT_EQ(getPlugin(nullptr, &first), 0);
  EXPECT_EQ(getPlugin(u"ignored", &second), 0);
  // The name argument makes no difference: null and "ignored" both give the one plug-in object.
  EXPECT_EQ(first, second);
  char16_t name[16] = {};
  // "COM Server" is 10 characters and needs 11 with its terminator, so a capacity of 10 is refused
  // with 1 and 11 is just enough.
  EXPECT_EQ(first->getPluginName(name, 10), 1);
  EXPECT_EQ(first->getPluginName(name, 11), 0);
  EXPECT_EQ(std::u16string(name), u"COM Server");
  EXPECT_EQ(Export<ReleasePluginFunction>(kReleasePluginName)(), 0);

  EXPECT_EQ(Export<HRESULT (*)()>("DllRegisterServer")(), E_FAIL);
  EXPECT_EQ(Export<HRESULT (*)()>("DllUnregisterServer")(), E_FAIL);
  EXPECT_EQ(Export<HRESULT (*)(bool, const char16_t*)>("DllInstall")(true, u"user"), E_FAIL);
  Velmora::Platform::RegistryKey key;
  // No CLSID key exists under the classes root, which shows that the three refused registration
  // calls above left nothing behind.
  EXPECT_EQ(key.Open(Velmora::Platform::HKEY_CLASSES_ROOT, u"CLSID", Velmora::Platform::KEY_READ), Velmora::Platform::RegistryStatus::NotFound);
  auto getClassObject = Export<DllGetClassObjectFunction>("DllGetClassObject");
  EXPECT_EQ(getClassObject(kSessionManager, IClassFactory::kIid, nullptr), E_POINTER);
  // Starts as a non-null junk pointer, so the null check after the failed call proves that the
  // export clears the output itself.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClassObject(MakeGuid("00000000-0000-0000-0000-000000000001"), IClassFactory::kIid, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(getClassObject(kSessionManager, IClassFactory::kIid, factory.PutVoid()), S_OK);
  ComPtr<IUnknown> aggregated;
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IUnknown::kIid, aggregated.PutVoid()), CLASS_E_NOAGGREGATION);
  // The factory is still held here, yet the module reports that it can unload: a class factory
  // alone does not count. The manager made next does, and turns the answer into S_FALSE.
  EXPECT_EQ(Export<HRESULT (*)()>("DllCanUnloadNow")(), S_OK);
  ComPtr<IDispatch> manager;
  ASSERT_EQ(factory->CreateInstance(nullptr, IDispatch::kIid, manager.PutVoid()), S_OK);
  EXPECT_EQ(Export<HRESULT (*)()>("DllCanUnloadNow")(), S_FALSE);
}

TEST_F(ComBridgeTest, InitRegistersTheClassObjectsAndExitRevokesThem) {
  // The installer's entries, so the ProgID resolves.
  for (const auto& entry : Velmora::ComBridge::RegistrationEntries(u"" VLM_COMBRIDGE_LIBRARY, u"/bin/false")) {
    ASSERT_EQ(Bus::RegisterClass(entry), S_OK);
  }
  auto getPlugin = Export<GetPluginFunction>(kGetPluginName);
  IPlugin* plugin = nullptr;
  getPlugin(nullptr, &plugin);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->init(nullptr, nullptr), 0);
  // Drained before the class checks, with a limit of 20000 ms; init returning 0 is not taken as
  // proof that the class objects are already registered.
  ASSERT_EQ(Export<int (*)(int)>("VlmComBridgeDrain")(20000), 1);
  EXPECT_TRUE(IsClassObjectRegistered(kSessionManager, CLSCTX_LOCAL_SERVER));
  // The classes are registered for the local-server context alone, even though client and server
  // share this process, so clients must ask for CLSCTX_LOCAL_SERVER.
  EXPECT_FALSE(IsClassObjectRegistered(kSessionManager, CLSCTX_INPROC_SERVER));

  CLSID byProgId{};
  ASSERT_EQ(CLSIDFromProgID(u"Velmora.COMSessionManager", &byProgId), S_OK);
  EXPECT_EQ(byProgId, kSessionManager);
  // Both identifiers are equal by now, so this runs the whole client round twice against one
  // registration, with the first manager released before the second is made.
  for (const CLSID& clsid : {kSessionManager, byProgId}) {
    ComPtr<IDispatch> manager;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, manager.PutVoid()), S_OK);
    // Written in lower case to show that member names are matched without regard to case. It is an
    // array because GetIDsOfNames takes pointers to writable characters.
    OLECHAR name[] = u"callmanagerstate";
    OLECHAR* names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(manager->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 4);
    // Initialised without a runtime session manager: no call-manager state to give.
    EXPECT_EQ(InvokeDispatch(manager.Get(), 4, DISPATCH_PROPERTYGET, {}), E_FAIL);
    // Member 2 does not take a number. The answer is the type mismatch and not the E_FAIL of a
    // missing runtime manager, so arguments are checked first.
    EXPECT_EQ(InvokeDispatch(manager.Get(), 2, DISPATCH_METHOD, {Variant::Int32(1)}), DISP_E_TYPEMISMATCH);
    auto sink = DispatchSink::Make(kSessionManagerEvents);
    DWORD cookie = 0;
    EXPECT_EQ(AdviseSink(manager.Get(), kSessionManagerEvents, static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
    EXPECT_EQ(UnadviseSink(manager.Get(), kSessionManagerEvents, cookie), S_OK);
  }

  EXPECT_EQ(plugin->exit(), 0);
  EXPECT_FALSE(IsClassObjectRegistered(kSessionManager, CLSCTX_ALL));
  ComPtr<IDispatch> none;
  EXPECT_EQ(CoCreateInstance(kSessionManager, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, none.PutVoid()), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(Export<ReleasePluginFunction>(kReleasePluginName)(), 0);
}

TEST_F(ComBridgeTest, AClassThatCannotBeRegisteredLeavesTheOthersRegistered) {
  const CLSID kCall = MakeGuid("CA082AD5-8FF7-4BB4-B5C5-329E7EABC6B0");
  const CLSID kUserPreference = MakeGuid("74D8D331-9098-4CFF-9B08-8052E13E2D97");
  auto refuse = Export<void (*)(const char*)>("VlmComBridgeRefuseClass");
  ASSERT_NE(refuse, nullptr);
  refuse("COMCall");  // sixth in the map, before the session manager and the user preference
  IPlugin* plugin = nullptr;
  Export<GetPluginFunction>(kGetPluginName)(nullptr, &plugin);
  ASSERT_NE(plugin, nullptr);
  // init still answers 0 with one class refused, so a caller can't learn of a partial registration
  // from its result.
  EXPECT_EQ(plugin->init(nullptr, nullptr), 0);
  ASSERT_EQ(Export<int (*)(int)>("VlmComBridgeDrain")(20000), 1);
  EXPECT_FALSE(IsClassObjectRegistered(kCall, CLSCTX_ALL));
  EXPECT_TRUE(IsClassObjectRegistered(kSessionManager, CLSCTX_LOCAL_SERVER));
  EXPECT_TRUE(IsClassObjectRegistered(kUserPreference, CLSCTX_LOCAL_SERVER));
  EXPECT_EQ(plugin->exit(), 0);
  EXPECT_FALSE(IsClassObjectRegistered(kSessionManager, CLSCTX_ALL));
  EXPECT_EQ(Export<ReleasePluginFunction>(kReleasePluginName)(), 0);
  // The library and its state outlive this test, so a refusal left in place would carry over to a
  // later init in the same process.
  refuse(nullptr);
}

}  // namespace

namespace {

// A record of `size` zero bytes with values written at their offsets.
struct Record {
  explicit Record(std::size_t size) : bytes(size, 0) {}
  template <class T>
  Record& At(std::size_t offset, T value) {
    // Copied bytewise, so the offset need not be aligned. Nothing checks the bounds: offset plus
    // the size of T must stay within the record. T sets the width, so callers name it: a plain 90
    // would write four bytes where a 16-bit field wants two.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
    return *this;
  }
  std::vector<std::uint8_t> bytes;
};

Variant Read(IDispatch* object, std::u16string_view name, HRESULT expected = S_OK) {
  Variant value;
  // A mismatch is recorded without stopping the test and the variant is returned as it stands, so
  // callers check its type before following a pointer in it.
  EXPECT_EQ(InvokeByName(object, name, DISPATCH_PROPERTYGET, {}, &value), expected) << std::string(name.begin(), name.end());
  return value;
}

std::size_t ArrayLength(const Variant& value) {
  // Zero stands for an empty array, for a value that is not a byte array and for a lower bound
  // other than 0. Bounds 0 to 15 give 16; an empty array's 0 to -1 gives 0.
  if (value.vt != (VT_ARRAY | VT_UI1)) return 0;
  std::int32_t low = 0, high = -1;
  SafeArrayGetLBound(value.parray, 1, &low);
  SafeArrayGetUBound(value.parray, 1, &high);
  return low == 0 ? static_cast<std::size_t>(high + 1) : 0;
}

TEST_F(ComBridgeTest, EventArgumentsConvertTheCopiedRecords) {
  auto make = Export<HRESULT (*)(const char*, const void*, std::size_t, IDispatch**)>("VlmComBridgeEventArgs");
  ASSERT_NE(make, nullptr);
  auto args = [&](const char* coclass, const Record& record) {
    IDispatch* object = nullptr;
    EXPECT_EQ(make(coclass, record.bytes.data(), record.bytes.size(), &object), S_OK) << coclass;
    // Attach takes over the reference the hook hands out; adding another one would leak the
    // object.
    return ComPtr<IDispatch>::Attach(object);
  };

  // Base events: each FeatureLock read gives the next of the count, two flags together read as
  // none; then E_FAIL. Byte arrays of their fields' widths.
  Record base(248);
  // The count 3 sits at offset 0, the event type at 116 and the three flags from 120 on. The
  // middle flag, 3, has two bits set and reads as 0, while 0x3FFFFFF has 26 bits set and still
  // comes back whole, as a value of its own.
  base.At<std::int32_t>(0, 3).At<std::int32_t>(116, 5).At<std::int32_t>(120, 4).At<std::int32_t>(124, 3).At<std::int32_t>(128, 0x3FFFFFF);
  base.At<std::uint8_t>(98, 0xAB);
  ComPtr<IDispatch> baseArgs = args("COMBaseEventArgs", base);
  EXPECT_EQ(Read(baseArgs.Get(), u"EventType").lVal, 5);
  for (std::int32_t expected : {4, 0, 0x3FFFFFF}) EXPECT_EQ(Read(baseArgs.Get(), u"FeatureLock").lVal, expected);
  // The three reads above used up the count, so reading this property changes the object and the
  // order of the reads matters.
  Read(baseArgs.Get(), u"FeatureLock", E_FAIL);
  EXPECT_EQ(ArrayLength(Read(baseArgs.Get(), u"report")), 64u);
  EXPECT_EQ(ArrayLength(Read(baseArgs.Get(), u"Password")), 30u);
  Variant serial = Read(baseArgs.Get(), u"SerialNumber");
  ASSERT_EQ(ArrayLength(serial), 16u);
  std::uint8_t first = 0;
  std::int32_t index = 0;
  SafeArrayGetElement(serial.parray, &index, &first);
  EXPECT_EQ(first, 0xAB);

  // Listener events: ATD 9 is unknown (-1), 0 stays; an event type beyond 6 is unknown.
  ComPtr<IDispatch> listener = args("COMDeviceListenerEventArgs", Record(540).At<std::int32_t>(0, 7).At<std::int32_t>(24, 9).At<std::int16_t>(16, 42));
  EXPECT_EQ(Read(listener.Get(), u"ATDStateChange").lVal, -1);
  // The 7 at offset 0 is past the last known type. Unknown reads as 0 here, unlike the ATD state,
  // where it is -1 because 0 is a real value.
  EXPECT_EQ(Read(listener.Get(), u"DeviceEventType").lVal, 0);
  EXPECT_EQ(Read(listener.Get(), u"DialedKey").iVal, 42);
  EXPECT_EQ(Read(args("COMDeviceListenerEventArgs", Record(540)).Get(), u"ATDStateChange").lVal, 0);

  // Headset states: a name filling its 64 bytes without a terminator, a zero serial number of 16
  // bytes, charging status 1 read as connected-not-charging.
  Record headset(628);
  // The name occupies offsets 4 to 67 and the next field starts at 68 with a non-zero value, so a
  // reader that looked for a terminator would run on into it.
  std::memset(headset.bytes.data() + 4, 'N', 64);
  headset.At<std::int32_t>(68, 22).At<std::int32_t>(72, 2).At<std::int32_t>(76, 7).At<std::int32_t>(80, 1).At<std::int16_t>(84, 90);
  ComPtr<IDispatch> state = args("COMHeadsetStateEventArgs", headset);
  EXPECT_EQ(Read(state.Get(), u"HeadsetName").TextValue(), std::u16string(64, u'N'));
  EXPECT_EQ(Read(state.Get(), u"HeadsetState").lVal, 0);
  EXPECT_EQ(Read(state.Get(), u"Proximity").lVal, 2);
  EXPECT_EQ(ArrayLength(Read(state.Get(), u"SerialNumber")), 16u);
  Variant battery = Read(state.Get(), u"BatteryInfo");
  // Stops the test here because the reads below follow pdispVal, which means nothing for another
  // type.
  ASSERT_EQ(battery.vt, VT_DISPATCH);
  EXPECT_EQ(Read(battery.pdispVal, u"ChargingStatus").lVal, 2);
  EXPECT_EQ(Read(battery.pdispVal, u"BatteryStatus").lVal, 0);
  EXPECT_EQ(Read(battery.pdispVal, u"Lifetime").iVal, 90);

  // Call states and kinds, device states, mobile presence, audio intelligence.
  ComPtr<IDispatch> call = args("COMCallEventArgs", Record(5160).At<std::int32_t>(0, 26).At<std::int32_t>(4, 7));
  // The record's 26 and 7 come back as 25 and 4: these numbers are mapped to the interface's own
  // values, not copied.
  EXPECT_EQ(Read(call.Get(), u"CallState").lVal, 25);
  EXPECT_EQ(Read(call.Get(), u"DeviceEventKind").lVal, 4);
  EXPECT_EQ(Read(args("COMStateDeviceEventArgs", Record(264).At<std::int32_t>(0, 2)).Get(), u"DeviceState").lVal, 2);
  // A 2 comes through unchanged, but 3 is not a known state and falls back to 0.
  EXPECT_EQ(Read(args("COMStateDeviceEventArgs", Record(264).At<std::int32_t>(0, 3)).Get(), u"DeviceState").lVal, 0);
  Record mobile(68);
  // Copies the 8 characters without a terminator; the record's zero bytes behind them end the
  // text.
  std::memcpy(mobile.bytes.data(), "+45 1234", 8);
  mobile.At<std::int32_t>(64, 5);
  ComPtr<IDispatch> presence = args("COMMobilePresenceEventArgs", mobile);
  EXPECT_EQ(Read(presence.Get(), u"CallerId").TextValue(), u"+45 1234");
  EXPECT_EQ(Read(presence.Get(), u"MobileCallState").lVal, 0);
  ComPtr<IDispatch> twa = args("COMAALTWAReportEventArgs", Record(20).At<std::uint32_t>(0, 7).At<float>(16, 81.5f));
  EXPECT_EQ(Read(twa.Get(), u"Periodicity").ulVal, 7u);
  // 81.5, like 0.25 below, is exact in binary floating point, so plain equality is enough.
  EXPECT_EQ(Read(twa.Get(), u"PostLimiterLongTermSPLEstimate").fltVal, 81.5f);
  ComPtr<IDispatch> dynamics = args("COMConversationDynamicsReportEventArgs", Record(68).At<std::uint16_t>(6, 9).At<float>(64, 0.25f));
  EXPECT_EQ(Read(dynamics.Get(), u"CrosstalkDuration").uiVal, 9);
  EXPECT_EQ(Read(dynamics.Get(), u"SideToneVolume").fltVal, 0.25f);
}

// Objects a client makes through the class objects hold no runtime object: every member E_FAIL.
TEST_F(ComBridgeTest, ObjectsMadeByAClientHoldNoRuntimeObject) {
  auto getClassObject = Export<DllGetClassObjectFunction>("DllGetClassObject");
  auto create = [&](const char* clsid) {
    GUID id{};
    EXPECT_TRUE(GuidFromString(clsid, id));
    ComPtr<IClassFactory> factory;
    EXPECT_EQ(getClassObject(id, IClassFactory::kIid, factory.PutVoid()), S_OK);
    ComPtr<IDispatch> object;
    // Guarded because EXPECT does not stop on failure, and ASSERT can't be used in a lambda that
    // returns a value.
    if (factory) {
      EXPECT_EQ(factory->CreateInstance(nullptr, IDispatch::kIid, object.PutVoid()), S_OK);
    }
    return object;
  };
  ComPtr<IDispatch> preference = create("74D8D331-9098-4CFF-9B08-8052E13E2D97");
  Read(preference.Get(), u"DonAction", E_FAIL);
  EXPECT_EQ(InvokeByName(preference.Get(), u"RingPCAndHS", DISPATCH_PROPERTYPUT, {Variant::Bool(true)}), E_FAIL);
  ComPtr<IDispatch> command = create("F15B816F-111A-45A7-A96F-8D384E8BAA5B");
  ComPtr<IDispatch> call = create("CA082AD5-8FF7-4BB4-B5C5-329E7EABC6B0");
  // A call object answers from values of its own, which start as 0, 0 and false, so these reads
  // succeed without a runtime object.
  EXPECT_EQ(Read(call.Get(), u"Id").lVal, 0);
  EXPECT_EQ(Read(call.Get(), u"ConferenceId").lVal, 0);
  EXPECT_EQ(Read(call.Get(), u"InConference").boolVal, VARIANT_FALSE);
  // The argument is a proper call object, so the failure comes from the command having nothing
  // behind it.
  EXPECT_EQ(InvokeByName(command.Get(), u"TerminateCall", DISPATCH_METHOD, {Variant::Dispatch(call.Get())}), E_FAIL);
  Read(create("481FC357-1652-4FC8-9EAD-1C1AE344251D").Get(), u"CallId", E_FAIL);
  Read(create("82B611D0-C90E-4A0C-9025-115A3C0D71BF").Get(), u"Calls", E_FAIL);
  ComPtr<IDispatch> session = create("C204A478-19F3-403C-A0DA-A1854D47A5EE");
  Read(session.Get(), u"SessionId", E_FAIL);
  // Unregistering succeeds even though the session is bound to nothing, so a client can call it
  // without checking first.
  EXPECT_EQ(InvokeByName(session.Get(), u"Unregister", DISPATCH_METHOD, {}), S_OK);
  // The session manager without a runtime session manager: nothing to register with.
  ComPtr<IDispatch> manager = create("6941A5F3-9F47-4787-9AB1-11CC72204122");
  Variant holder;
  Variant out;
  // An out parameter travels as a by-reference variant pointing at the caller's holder, which must
  // live until the call returns.
  out.vt = VT_BYREF | VT_VARIANT;
  out.pvarVal = &holder;
  EXPECT_EQ(InvokeByName(manager.Get(), u"Register", DISPATCH_METHOD, {Variant::Text(u"Nobody"), out}), E_FAIL);
  Read(manager.Get(), u"UserPreference", E_FAIL);
}

}  // namespace
