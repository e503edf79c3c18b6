// CiscoHandsetServer's object in this process: the softphone's IHidHandset calls fired as
// _IVlmHandsetEvents to every subscriber, the device-manager face forwarded to the device manager
// the running object table holds while the softphone has started the device, the ringer's
// 1000 ms on the suite's clock, and the singleton class factory.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "HandsetServer.h"
#include "ScratchFolders.h"
#include "platform/Clock.h"
#include "platform/Registry.h"

extern "C" Cipc::HRESULT DllGetClassObject(Cipc::REFCLSID clsid, Cipc::REFIID iid, void** out);
extern "C" Cipc::HRESULT DllCanUnloadNow();
extern "C" Cipc::HRESULT DllRegisterServer();
extern "C" Cipc::HRESULT DllUnregisterServer();

namespace {

using namespace Cipc;
using Velmora::Platform::Clock;

// A subscriber that keeps the DISPIDs it heard, and whether each came with a sender.
class Listener {
 public:
  Listener() {
    // The handlers capture this, so a listener has to be unsubscribed before it is destroyed. The
    // loop takes the event DISPIDs to be one unbroken range, with both ends included.
    m_sink = DispatchSink::Make(_IVlmHandsetEvents::kIid);
    for (DISPID id = DISPID_OnInitDevice; id <= DISPID_OnDeviceOffHook; ++id) {
      m_sink->On(id, [this, id](std::vector<Variant>& args) {
        // Events can arrive on a thread other than the test's: the ringer test makes its call from
        // a second thread while the main one reads the list.
        std::lock_guard<std::mutex> guard(m_lock);
        // The sign carries the sender check. An event with exactly one non-null dispatch argument
        // is kept as its own DISPID, say 5; the same event with no argument or a null sender is
        // kept as -5, so a comparison with the expected DISPID fails.
        m_heard.push_back(args.size() == 1 && args[0].vt == VT_DISPATCH && args[0].pdispVal != nullptr ? id : -id);
        return S_OK;
      });
    }
  }
  // The cookie written here is the one Unadvise hands back. There is room for one, so a listener
  // holds one subscription at a time.
  HRESULT Advise(IUnknown* handset) { return AdviseSink(handset, _IVlmHandsetEvents::kIid, static_cast<IDispatch*>(m_sink.Get()), &m_cookie); }
  HRESULT Unadvise(IUnknown* handset) { return UnadviseSink(handset, _IVlmHandsetEvents::kIid, m_cookie); }
  std::vector<DISPID> Take() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Taking empties the list, so each expectation sees just the events since the previous Take.
    return std::exchange(m_heard, {});
  }

 private:
  ComPtr<DispatchSink> m_sink;
  DWORD m_cookie = 0;
  std::mutex m_lock;
  std::vector<DISPID> m_heard;
};

class HandsetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The multithreaded apartment lets a second thread that joins it use the same interface
    // pointers without marshalling.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    RegisterHandsetInterfaces();
    ASSERT_EQ(DllGetClassObject(CLSID_VlmHandset, IClassFactory::kIid, m_factory.PutVoid()), S_OK);
    ASSERT_EQ(m_factory->CreateInstance(nullptr, IHidHandset::kIid, m_handset.PutVoid()), S_OK);
    ASSERT_EQ(m_factory->CreateInstance(nullptr, IHidDeviceManager::kIid, m_manager.PutVoid()), S_OK);
    m_softphone = RecordingDeviceManager::Make();
    ASSERT_EQ(m_listener.Advise(m_manager.Get()), S_OK);
  }
  void TearDown() override {
    // The result is ignored because a test may already have unsubscribed this listener itself.
    m_listener.Unadvise(m_manager.Get());
    // The token stays 0 unless the test published the softphone, so there is something to revoke
    // only then.
    if (m_active != 0) RevokeActiveObject(m_active, nullptr);
    // Undoes a clock held by a test, so the next one runs on real time again.
    Clock::Apply("real");
    CoUninitialize();
  }
  // A failed ASSERT here leaves only this helper; the calling test carries on.
  void PublishSoftphone() { ASSERT_EQ(RegisterActiveObject(m_softphone.Get(), CLSID_SoftphoneDeviceManager, 0, &m_active), S_OK); }
  HRESULT Handset(DISPID id) { return InvokeDispatch(m_handset.Get(), id, DISPATCH_METHOD, {}); }
  HRESULT Manager(DISPID id, std::vector<Variant> args = {}) { return InvokeDispatch(m_manager.Get(), id, DISPATCH_METHOD, std::move(args)); }

  ComPtr<IClassFactory> m_factory;
  ComPtr<IDispatch> m_handset;
  ComPtr<IDispatch> m_manager;
  ComPtr<RecordingDeviceManager> m_softphone;
  DWORD m_active = 0;
  Listener m_listener;
};

TEST_F(HandsetServerTest, EachHandsetCallFiresItsEventWithTheSender) {
  // Every method but StartDevice and StopDevice fires whatever the state.
  const std::vector<std::pair<DISPID, DISPID>> table = {
      {DISPID_InitDevice, DISPID_OnInitDevice},     {DISPID_SetDeviceOnHookOff, DISPID_OnDeviceOnHook},
      {DISPID_SetMuteOff, DISPID_OnMuteOff},         {DISPID_SetMuteOn, DISPID_OnMuteOn},
      {DISPID_SetMsgWaitOff, DISPID_OnMsgWaitOff},   {DISPID_SetMsgWaitOn, DISPID_OnMsgWaitOn},
      {DISPID_SetRingerOn, DISPID_OnRingerOn},       {DISPID_SetRingerOff, DISPID_OnRingerOff},
      {DISPID_SetSpeakerOn, DISPID_OnSpeakerOn},     {DISPID_SetSpeakerOff, DISPID_OnSpeakerOff},
      {DISPID_SetDeviceOffHook, DISPID_OnDeviceOffHook}};
  // The list is compared whole and emptied for each pair, so a call that fired nothing, fired
  // twice or fired a neighbour's event fails. The calls go in through the handset face while the
  // listener sits on the device-manager face.
  for (const auto& [method, event] : table) {
    EXPECT_EQ(Handset(method), S_OK) << method;
    EXPECT_EQ(m_listener.Take(), std::vector<DISPID>{event}) << method;
  }
}

TEST_F(HandsetServerTest, StartAndStopBindTheSoftphonesDeviceManagerOnce) {
  PublishSoftphone();
  // Before the softphone starts the device: Init fires nothing, the buttons reach nobody.
  EXPECT_EQ(Manager(DISPID_Init), S_OK);
  // The softphone is already in the running object table here, yet the call fails: being published
  // is not enough, the start is what binds it.
  EXPECT_EQ(Manager(DISPID_HookSwitchUp), E_POINTER);
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_TRUE(m_softphone->Calls().empty());

  EXPECT_EQ(Handset(DISPID_StartDevice), S_OK);
  EXPECT_EQ(m_listener.Take(), std::vector<DISPID>{DISPID_OnStartDevice});
  // A second start fires nothing and keeps the binding; Init repeats the start for a late subscriber.
  EXPECT_EQ(Handset(DISPID_StartDevice), S_OK);
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_EQ(Manager(DISPID_Init), S_OK);
  EXPECT_EQ(Manager(DISPID_Init), S_OK);
  // One event for each of the two Init calls; the repeated StartDevice added none.
  EXPECT_EQ((m_listener.Take()), (std::vector<DISPID>{DISPID_OnStartDevice, DISPID_OnStartDevice}));

  // Forwarded with their arguments, the HRESULT as the softphone answered.
  EXPECT_EQ(Manager(DISPID_HookSwitchUp), S_OK);
  // The key travels as the character code of '5', not the number 5, and the recorder shows it as
  // "5"; the speed dial's 7 is a plain integer.
  EXPECT_EQ(Manager(DISPID_DtmfKeyDown, {Variant::UInt8('5')}), S_OK);
  EXPECT_EQ(Manager(DISPID_SpeedDial, {Variant::Int32(7)}), S_OK);
  EXPECT_EQ(Manager(DISPID_EndCall), S_OK);
  // Exactly four entries, in call order: the two Init calls made while started do not appear, as
  // the object answers those itself.
  EXPECT_EQ((m_softphone->Calls()), (std::vector<std::string>{"HookSwitchUp", "DtmfKeyDown 5", "SpeedDial 7", "EndCall"}));

  EXPECT_EQ(Handset(DISPID_StopDevice), S_OK);
  EXPECT_EQ(m_listener.Take(), std::vector<DISPID>{DISPID_OnStopDevice});
  EXPECT_EQ(Handset(DISPID_StopDevice), S_OK);
  EXPECT_TRUE(m_listener.Take().empty());
  // Stopped: E_POINTER without a call to the softphone, and Init is quiet again.
  m_softphone->Clear();
  EXPECT_EQ(Manager(DISPID_HookSwitchUp), E_POINTER);
  EXPECT_EQ(Manager(DISPID_Init), S_OK);
  // The recorder was cleared after the stop. Otherwise the four earlier calls would still be
  // listed and hide whether HookSwitchUp got through.
  EXPECT_TRUE(m_softphone->Calls().empty());
  EXPECT_TRUE(m_listener.Take().empty());
}

TEST_F(HandsetServerTest, AStartWithoutTheSoftphonesDeviceManagerFiresButBindsNothing) {
  EXPECT_EQ(Handset(DISPID_StartDevice), S_OK);
  EXPECT_EQ(m_listener.Take(), std::vector<DISPID>{DISPID_OnStartDevice});
  // Published later: not bound until the next stopped-to-started change.
  PublishSoftphone();
  // The device counts as started, but the lookup found nothing at that time and is not repeated
  // for each call.
  EXPECT_EQ(Manager(DISPID_MuteOn), E_POINTER);
  // The stop is needed: a start while already started changes nothing, so it would not look up the
  // softphone again.
  EXPECT_EQ(Handset(DISPID_StopDevice), S_OK);
  EXPECT_EQ(Handset(DISPID_StartDevice), S_OK);
  EXPECT_EQ(Manager(DISPID_MuteOn), S_OK);
  EXPECT_EQ(m_softphone->Calls(), std::vector<std::string>{"MuteOn"});
  // Drops the binding before TearDown revokes the softphone's registration.
  Handset(DISPID_StopDevice);
}

TEST_F(HandsetServerTest, TheRingerOnTakesASecondOfTheClockAndReachesTheCallersOwnSubscription) {
  // The clock is held before the thread exists, so no part of the ringer's wait can pass in real
  // time.
  Clock::Hold();
  // The call blocks until the clock has moved a full second, so it needs its own thread while this
  // one advances the clock.
  auto ringer = std::async(std::launch::async, [&] {
    // Joins the same multithreaded apartment as the fixture, which is what allows m_manager to be
    // used here directly.
    Velmora::Com::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const HRESULT hr = Manager(DISPID_SetHandsetRingerOn);
    CoUninitialize();
    return hr;
  });
  // These 100 ms are real time, not the held clock's. They show that the call blocks, and give the
  // thread time to begin its wait before the clock moves; a wait begun after the advance would end
  // later than the test expects.
  EXPECT_EQ(ringer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  Clock::Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(ringer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // At 999 ms the event has not fired either: it follows the wait rather than preceding it.
  EXPECT_TRUE(m_listener.Take().empty());
  // 999 + 1 reaches the 1000 ms at which the call may finish.
  Clock::Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(ringer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ringer.get(), S_OK);
  EXPECT_EQ(m_listener.Take(), std::vector<DISPID>{DISPID_OnRingerOn});
}

TEST_F(HandsetServerTest, EverySubscriberHearsEachEventUntilItLeaves) {
  Listener second;
  // Subscribes through the handset face, while the fixture's listener used the other one; both
  // must hear the same event.
  ASSERT_EQ(second.Advise(m_handset.Get()), S_OK);
  EXPECT_EQ(Handset(DISPID_SetRingerOn), S_OK);
  EXPECT_EQ(m_listener.Take(), std::vector<DISPID>{DISPID_OnRingerOn});
  EXPECT_EQ(second.Take(), std::vector<DISPID>{DISPID_OnRingerOn});
  ASSERT_EQ(m_listener.Unadvise(m_manager.Get()), S_OK);
  EXPECT_EQ(Handset(DISPID_SetRingerOff), S_OK);
  EXPECT_TRUE(m_listener.Take().empty());
  EXPECT_EQ(second.Take(), std::vector<DISPID>{DISPID_OnRingerOff});
  ASSERT_EQ(second.Unadvise(m_handset.Get()), S_OK);
  // Nobody listens: still S_OK.
  EXPECT_EQ(Handset(DISPID_SetMuteOn), S_OK);
  // The property-change point accepts subscribers of its own interface only.
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(m_handset->QueryInterface(IConnectionPointContainer::kIid, container.PutVoid()), S_OK);
  ComPtr<IConnectionPoint> point;
  EXPECT_EQ(container->FindConnectionPoint(IID_IPropertyNotifySink, point.Put()), S_OK);
}

TEST_F(HandsetServerTest, TheFactoryHandsEveryClientTheOneObject) {
  ComPtr<IUnknown> again;
  ASSERT_EQ(m_factory->CreateInstance(nullptr, IUnknown::kIid, again.PutVoid()), S_OK);
  ComPtr<IUnknown> first;
  ASSERT_EQ(m_handset->QueryInterface(IUnknown::kIid, first.PutVoid()), S_OK);
  // COM promises a stable pointer per object only for IUnknown, so identity is compared on that
  // interface and not on the faces.
  EXPECT_EQ(again.Get(), first.Get());
  // The device-manager face shares the handset's state and events.
  ComPtr<IDispatch> handsetOfFace;
  ASSERT_EQ(m_manager->QueryInterface(IHidHandset::kIid, handsetOfFace.PutVoid()), S_OK);
  // No query for IUnknown this time: the handset pointer reached from the device-manager face must
  // itself equal the identity pointer.
  EXPECT_EQ(static_cast<IUnknown*>(handsetOfFace.Get()), first.Get());

  ComPtr<IUnknown> refused;
  // A non-null outer object asks for aggregation, which the factory refuses even though the
  // interface requested is IUnknown.
  EXPECT_EQ(m_factory->CreateInstance(first.Get(), IUnknown::kIid, refused.PutVoid()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(m_factory->CreateInstance(nullptr, IUnknown::kIid, nullptr), E_POINTER);
  EXPECT_EQ(m_factory->CreateInstance(nullptr, IConnectionPoint::kIid, refused.PutVoid()), E_NOINTERFACE);
  // A refused interface is not remembered as a failed creation.
  EXPECT_EQ(m_factory->CreateInstance(nullptr, IHidHandset::kIid, again.PutVoid()), S_OK);
  ComPtr<IUnknown> other;
  EXPECT_EQ(DllGetClassObject(CLSID_SoftphoneDeviceManager, IClassFactory::kIid, other.PutVoid()), CLASS_E_CLASSNOTAVAILABLE);
  // Clients hold the object: the module stays.
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
}

}  // namespace

// ---- the installer's part ----

namespace {

using Velmora::Platform::RegistryKey;
using Velmora::Platform::RegistryStatus;
using Velmora::Platform::RegistryValue;

// A text value of a key below HKCR, or "<missing>".
std::u16string ClassesValue(const std::u16string& key, const std::u16string& name) {
  RegistryKey opened;
  RegistryValue value;
  // A key that cannot be opened and a value that cannot be read give the same marker, so one
  // comparison covers both after unregistration.
  if (opened.Open(Velmora::Platform::HKEY_CLASSES_ROOT, key, Velmora::Platform::KEY_READ) != RegistryStatus::Ok ||
      opened.QueryValue(name, value) != RegistryStatus::Ok) {
    return u"<missing>";
  }
  return value.text;
}

TEST(HandsetServerRegistrationTest, TheSharedClassItsAppIdAndTypeLibraryAreWrittenAndTakenAway) {
  // Must exist before registration, because the service file is later read from below its root.
  TrilloSim::Testing::ScratchFolders scratch("vlm-cipc-registration");
  ::unsetenv("VLM_DBUS_SERVICE_DIR");
  ASSERT_EQ(DllRegisterServer(), S_OK);
  const std::u16string clsid = u"CLSID\\{921843A6-46AF-4EF8-8096-BF8F36B15654}";
  // One GUID serves as both the AppID and the type library's identifier, hence its use under both
  // keys below.
  const std::u16string appId = u"{27488DC0-3224-4837-B77B-E33339C0D49C}";
  EXPECT_EQ(ClassesValue(clsid, u""), u"CVlmHandset Object");
  EXPECT_EQ(ClassesValue(clsid + u"\\InprocServer32", u"ThreadingModel"), u"apartment");
  EXPECT_EQ(ClassesValue(clsid, u"AppID"), appId);
  EXPECT_EQ(ClassesValue(clsid + u"\\TypeLib", u""), appId);
  EXPECT_EQ(ClassesValue(u"CiscoHandsetServer.VlmHandset\\CurVer", u""), u"CiscoHandsetServer.VlmHandset.1");
  EXPECT_EQ(ClassesValue(u"AppID\\" + appId, u""), u"CiscoHandsetServer");
  EXPECT_EQ(ClassesValue(u"AppID\\" + appId, u"DllSurrogate"), u"");
  EXPECT_EQ(ClassesValue(u"AppID\\CiscoHandsetServer.DLL", u"AppID"), appId);
  EXPECT_EQ(ClassesValue(u"TypeLib\\" + appId + u"\\1.0", u""), u"Cisco-to-Vlm Interface 1.0 Type Library");
  // The session bus starts the surrogate host with the class for a client.
  std::ifstream service(scratch.root + "/local/dbus-1/services/com.velmora.Com.Clsid.C921843A646AF4EF88096BF8F36B15654.service");
  // The file is named after the class id without braces and hyphens, with a C in front, since an
  // element of a bus name may not begin with a digit. If the file is absent the text stays empty
  // and the search below fails.
  const std::string text((std::istreambuf_iterator<char>(service)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("vlm-com-surrogate {921843A6-46AF-4EF8-8096-BF8F36B15654}"), std::string::npos) << text;

  ASSERT_EQ(DllUnregisterServer(), S_OK);
  EXPECT_EQ(ClassesValue(clsid, u""), u"<missing>");
  EXPECT_EQ(ClassesValue(u"AppID\\" + appId, u""), u"<missing>");
  EXPECT_EQ(ClassesValue(u"TypeLib\\" + appId + u"\\1.0", u""), u"<missing>");
  RegistryKey appIds;
  // Unregistering takes away the server's own entries but must leave the AppID parent key, which
  // other classes share.
  EXPECT_EQ(appIds.Open(Velmora::Platform::HKEY_CLASSES_ROOT, u"AppID", Velmora::Platform::KEY_READ), RegistryStatus::Ok);
}

}  // namespace
