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

class ComBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_environment.Set("VLM_REGISTRY_ROOT", m_scratch / "registry");
    m_environment.Set("VLM_DBUS_SERVICE_DIR", m_scratch / "services");
    // Kept loaded, as the runtime keeps plug-ins (RTLD_NODELETE): its class objects live on.
    m_library = dlopen(VLM_COMBRIDGE_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(m_library, nullptr) << dlerror();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  }
  void TearDown() override {
    CoUninitialize();
  }
  template <class F>
  F Export(const char* name) {
    return reinterpret_cast<F>(dlsym(m_library, name));
  }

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
  EXPECT_EQ(first, second);
  char16_t name[16] = {};
  EXPECT_EQ(first->getPluginName(name, 10), 1);
  EXPECT_EQ(first->getPluginName(name, 11), 0);
  EXPECT_EQ(std::u16string(name), u"COM Server");
  EXPECT_EQ(Export<ReleasePluginFunction>(kReleasePluginName)(), 0);

  EXPECT_EQ(Export<HRESULT (*)()>("DllRegisterServer")(), E_FAIL);
  EXPECT_EQ(Export<HRESULT (*)()>("DllUnregisterServer")(), E_FAIL);
  EXPECT_EQ(Export<HRESULT (*)(bool, const char16_t*)>("DllInstall")(true, u"user"), E_FAIL);
  Velmora::Platform::RegistryKey key;
  EXPECT_EQ(key.Open(Velmora::Platform::HKEY_CLASSES_ROOT, u"CLSID", Velmora::Platform::KEY_READ), Velmora::Platform::RegistryStatus::NotFound);
  auto getClassObject = Export<DllGetClassObjectFunction>("DllGetClassObject");
  EXPECT_EQ(getClassObject(kSessionManager, IClassFactory::kIid, nullptr), E_POINTER);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(getClassObject(MakeGuid("00000000-0000-0000-0000-000000000001"), IClassFactory::kIid, &out), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(out, nullptr);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(getClassObject(kSessionManager, IClassFactory::kIid, factory.PutVoid()), S_OK);
  ComPtr<IUnknown> aggregated;
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IUnknown::kIid, aggregated.PutVoid()), CLASS_E_NOAGGREGATION);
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
  ASSERT_EQ(Export<int (*)(int)>("VlmComBridgeDrain")(20000), 1);
  EXPECT_TRUE(IsClassObjectRegistered(kSessionManager, CLSCTX_LOCAL_SERVER));
  EXPECT_FALSE(IsClassObjectRegistered(kSessionManager, CLSCTX_INPROC_SERVER));

  CLSID byProgId{};
  ASSERT_EQ(CLSIDFromProgID(u"Velmora.COMSessionManager", &byProgId), S_OK);
  EXPECT_EQ(byProgId, kSessionManager);
  for (const CLSID& clsid : {kSessionManager, byProgId}) {
    ComPtr<IDispatch> manager;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, manager.PutVoid()), S_OK);
    OLECHAR name[] = u"callmanagerstate";
    OLECHAR* names[] = {name};
    DISPID id = 0;
    EXPECT_EQ(manager->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    EXPECT_EQ(id, 4);
    // Initialised without a runtime session manager: no call-manager state to give.
    EXPECT_EQ(InvokeDispatch(manager.Get(), 4, DISPATCH_PROPERTYGET, {}), E_FAIL);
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

}  // namespace
