// The COM server exports of the built library: class objects for its three classes only, no
// registration of its own (the installer writes it), and unloading only while nothing is alive.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "platform/com/Runtime.h"
#include "swyx_client/SwyxClient.h"
#include "swyxaddin/SwyxAddInIds.h"

namespace {

using Velmora::Com::ComPtr;
using Velmora::Com::HRESULT;
using Velmora::Com::IClassFactory;
using Velmora::Com::REFCLSID;
using Velmora::Com::REFIID;

// Loads the built library as a COM client would and calls its exports through looked-up pointers.
// The tests share one process and the library is never closed, so whatever it counts as alive
// carries over from test to test: a test must release what it creates, or the S_OK expected at the
// start of the class-object test would fail.
class SwyxAddInExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_library = ::dlopen(VLM_SWYX_ADDIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(m_library, nullptr) << ::dlerror();
    // dlsym gives an untyped address, so the signature written in the cast must match the export;
    // the compiler cannot check it.
    m_getClassObject = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(::dlsym(m_library, "DllGetClassObject"));
    m_canUnloadNow = reinterpret_cast<HRESULT (*)()>(::dlsym(m_library, "DllCanUnloadNow"));
    m_register = reinterpret_cast<HRESULT (*)()>(::dlsym(m_library, "DllRegisterServer"));
    m_unregister = reinterpret_cast<HRESULT (*)()>(::dlsym(m_library, "DllUnregisterServer"));
    m_install = reinterpret_cast<HRESULT (*)(bool, const char16_t*)>(::dlsym(m_library, "DllInstall"));
    ASSERT_TRUE(m_getClassObject && m_canUnloadNow && m_register && m_unregister && m_install);
  }
  // The library stays loaded (as COM keeps in-process servers loaded).

  void* m_library = nullptr;
  HRESULT (*m_getClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT (*m_canUnloadNow)() = nullptr;
  HRESULT (*m_register)() = nullptr;
  HRESULT (*m_unregister)() = nullptr;
  HRESULT (*m_install)(bool, const char16_t*) = nullptr;
};

TEST_F(SwyxAddInExportsTest, ClassObjectsServeTheLibrarysClassesOnly) {
  EXPECT_EQ(m_canUnloadNow(), Velmora::Com::S_OK);
  ComPtr<IClassFactory> factory;
  // A class id the library does not serve is refused, even though the rest of the request is
  // valid.
  EXPECT_EQ(m_getClassObject(Swyx::CLSID_ClientLineMgr, IClassFactory::kIid, factory.PutVoid()),
            Velmora::Com::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(m_getClassObject(SwyxAddIn::CLSID_ClientLineMgrEventsImpl, IClassFactory::kIid, nullptr),
            Velmora::Com::E_POINTER);
  for (const auto& clsid : {SwyxAddIn::CLSID_VlmAudioDeviceCollection, SwyxAddIn::CLSID_VlmAudioDevice}) {
    ASSERT_EQ(m_getClassObject(clsid, IClassFactory::kIid, factory.PutVoid()), Velmora::Com::S_OK);
    EXPECT_EQ(m_canUnloadNow(), Velmora::Com::S_FALSE) << "a class object is alive";
    ComPtr<Velmora::Com::IDispatch> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, Velmora::Com::IDispatch::kIid, object.PutVoid()), Velmora::Com::S_OK);
    // The factory goes first, so that the S_FALSE below can come only from the object; with both
    // alive the check would prove nothing about the object.
    factory.Reset();
    EXPECT_EQ(m_canUnloadNow(), Velmora::Com::S_FALSE) << "an object is alive";
    object.Reset();
    EXPECT_EQ(m_canUnloadNow(), Velmora::Com::S_OK);
  }
}

TEST_F(SwyxAddInExportsTest, TheLibraryRegistersNothingItself) {
  // One failing result serves all four calls: neither the install flag, nor the command line's
  // case, nor a null command line changes the answer.
  const HRESULT none = Velmora::Com::MakeHresult(0x80070715);
  EXPECT_EQ(m_register(), none);
  EXPECT_EQ(m_unregister(), none);
  EXPECT_EQ(m_install(true, u"USER"), none);
  EXPECT_EQ(m_install(false, u"user"), none);
  EXPECT_EQ(m_install(true, nullptr), none);
}

}  // namespace
