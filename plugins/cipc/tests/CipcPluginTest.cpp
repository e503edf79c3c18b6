// CipcBridge in this process with a recording runtime and the handset server's object served here
// as the local server: the test is the softphone (its device manager in the running object table,
// its handset calls fired to the plug-in), and the clock stands still until the test moves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "CipcPlugin.h"
#include "FakeRuntime.h"
#include "HandsetServer.h"
#include "platform/Clock.h"
#include "trillo/PluginExports.h"

extern "C" Cipc::HRESULT DllGetClassObject(Cipc::REFCLSID clsid, Cipc::REFIID iid, void** out);

namespace {

using namespace Cipc;
using FakeTrillo::BlockableRuntime;
using FakeTrillo::LogLines;
using Velmora::Platform::Clock;

class CipcPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    RegisterHandsetInterfaces();
    ComPtr<IUnknown> factory;
    ASSERT_EQ(DllGetClassObject(CLSID_VlmHandset, IClassFactory::kIid, factory.PutVoid()), S_OK);
    ASSERT_EQ(CoRegisterClassObject(CLSID_VlmHandset, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &m_class), S_OK);
    m_softphone = RecordingDeviceManager::Make();
    ASSERT_EQ(RegisterActiveObject(m_softphone.Get(), CLSID_SoftphoneDeviceManager, 0, &m_active), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_VlmHandset, nullptr, CLSCTX_LOCAL_SERVER, IHidHandset::kIid, m_handset.PutVoid()), S_OK);
    IPlugin* plugin = nullptr;
    ASSERT_EQ(getPlugin(nullptr, &plugin), 0);
    m_plugin = plugin;
    ASSERT_EQ(m_plugin->init(&m_runtime, &m_runtime), 0);
  }
  void TearDown() override {
    Clock::Apply("real");
    releasePlugin();
    Handset(DISPID_StopDevice);
    m_handset.Reset();
    RevokeActiveObject(m_active, nullptr);
    CoRevokeClassObject(m_class);
    CoUninitialize();
  }

  // The softphone runs and has started the device; the plug-in is attached; the clock stands.
  void Attach() {
    Handset(DISPID_InitDevice);
    Handset(DISPID_StartDevice);
    m_runtime.StartProcess(u"communicatork9");
    ASSERT_TRUE(m_runtime.journal.WaitFor("status 1400 2"));
    ASSERT_TRUE(WaitLog("attached = 1"));
    Clock::Hold();
    m_softphone->Clear();
    m_runtime.journal.Clear();
  }
  HRESULT Handset(DISPID id) { return m_handset ? InvokeDispatch(m_handset.Get(), id, DISPATCH_METHOD, {}) : E_POINTER; }
  // A handset event, handled by the plug-in's worker when this returns.
  void Event(DISPID id, const std::string& handled) {
    const std::size_t before = LogCount(handled);
    ASSERT_EQ(Handset(id), S_OK);
    ASSERT_TRUE(WaitLog(handled, before + 1)) << handled;
  }
  void Advance(int milliseconds) { Clock::Advance(std::chrono::milliseconds(milliseconds)); }
  std::size_t LogCount(const std::string& text) {
    const auto lines = LogLines::Instance().Lines();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
  }
  bool WaitLog(const std::string& text, std::size_t count = 1) { return LogLines::Instance().WaitForCount(text, count); }
  // The runtime's calls so far ("IncomingCall call=1 ...", "MuteCall mute=off").
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    for (const std::string& line : m_runtime.journal.Matching("call ")) calls.push_back(line.substr(5));
    return calls;
  }
  std::vector<std::string> Presses() { return m_softphone->Calls(); }
  // A call placed off hook, its audio moved to the headset; the runtime's and the softphone's
  // records emptied.
  void OffHookCall() {
    Event(DISPID_SetDeviceOffHook, "OnDeviceOffHook() : Out of");
    Advance(200);
    ASSERT_TRUE(WaitLog("Out TransferAudioToHeadset"));
    m_softphone->Clear();
    m_runtime.journal.Clear();
  }
  bool WaitPresses(std::size_t count) {
    for (int i = 0; i < 2000 && Presses().size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Presses().size() >= count;
  }

  BlockableRuntime m_runtime;
  IPlugin* m_plugin = nullptr;
  ComPtr<RecordingDeviceManager> m_softphone;
  ComPtr<IDispatch> m_handset;
  DWORD m_class = 0;
  DWORD m_active = 0;
};

const std::string kIncoming1 = "IncomingCall call=1 conference=0 inconference=0 tone=0 route=0";

TEST_F(CipcPluginTest, TheExportsDescribeOnePluginWithAnEmptyKey) {
  EXPECT_EQ(getPluginCount(), 1);
  PluginProperties record{};
  getPluginProperties(&record, 0);
  EXPECT_EQ(record.pluginId, 1400);
  EXPECT_EQ(std::u16string(record.displayName), u"Cisco IP Communicator");
  EXPECT_EQ(std::u16string(record.key), u"");
  EXPECT_EQ(std::u16string(record.category), u"Softphone");
  EXPECT_EQ(std::u16string(record.processName), u"communicatork9");
  IPlugin* again = nullptr;
  EXPECT_EQ(getPlugin(u"anything", &again), 0);
  EXPECT_EQ(again, m_plugin);
  char16_t name[64];
  EXPECT_EQ(m_plugin->getPluginName(name, 64), 0);
  EXPECT_EQ(std::u16string(name), u"Cisco IP Communicator");
  EXPECT_EQ(m_plugin->getPluginName(name, 21), 1);  // no room for the terminator
}

TEST_F(CipcPluginTest, TheSoftphonesProcessAttachesOnceAndDetaches) {
  Attach();
  // The softphone had started the device before: Init repeats the start, which posts nothing.
  EXPECT_EQ(LogCount("ThreadProcessor() : "), 0u);
  // A second start while attached keeps the binding (no second session).
  m_runtime.StartProcess(u"communicatork9", 2);
  ASSERT_TRUE(WaitLog("already attached"));
  m_runtime.StopProcess(u"communicatork9");
  ASSERT_TRUE(m_runtime.journal.WaitFor("callcommand released"));
  EXPECT_EQ((m_runtime.journal.Lines()),
            (std::vector<std::string>{"status 1400 5", "session sink unregistered", "session unregistered", "session released",
                                      "callcommand released"}));
  EXPECT_EQ(m_runtime.sessionReferences, 0);
  // Detached: the handset's events reach the plug-in no more; a second end only logs.
  Handset(DISPID_SetRingerOn);
  m_runtime.StopProcess(u"communicatork9");
  ASSERT_TRUE(WaitLog("attached_= false"));
  EXPECT_EQ(LogCount("Ringer On"), 0u);
  EXPECT_EQ(m_runtime.journal.Lines().size(), 5u);
}

TEST_F(CipcPluginTest, WithoutTheHandsetServerTheSoftphoneCountsAsAttachedWithoutASession) {
  CoRevokeClassObject(m_class);
  m_class = 0;
  m_runtime.StartProcess(u"communicatork9");
  ASSERT_TRUE(WaitLog("attached = 1"));
  EXPECT_EQ(LogCount("a pointer for CIPC Hid Device Manager is empty."), 1u);
  EXPECT_FALSE(m_runtime.journal.Contains("session registered"));
  m_runtime.StopProcess(u"communicatork9");
  ASSERT_TRUE(WaitLog("attached_= true"));
  EXPECT_TRUE(m_runtime.journal.WaitFor("status 1400 5"));
}

TEST_F(CipcPluginTest, ARingerOfLessThan100MsReportsNoCall) {
  Attach();
  Event(DISPID_SetRingerOn, "OnRingerOn() : Out of");
  Advance(99);
  Event(DISPID_SetRingerOff, "OnRingerOff() : Out of");
  Advance(3000);
  ASSERT_TRUE(WaitLog("internalRingerOff() : StateString"));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(CipcPluginTest, ARingingCallNobodyTakesEnds3000MsAfterTheRinger) {
  Attach();
  Event(DISPID_SetRingerOn, "OnRingerOn() : Out of");
  Advance(100);
  ASSERT_TRUE(m_runtime.journal.WaitFor("MuteCall mute=off"));
  EXPECT_EQ((Calls()), (std::vector<std::string>{kIncoming1, "MuteCall mute=off"}));
  Event(DISPID_SetRingerOff, "OnRingerOff() : Out of");
  Advance(2999);
  EXPECT_EQ(Calls().size(), 2u);
  Advance(1);
  ASSERT_TRUE(m_runtime.journal.WaitFor("TerminateCall call=1"));
  EXPECT_EQ(Calls().size(), 3u);
}

TEST_F(CipcPluginTest, AnsweringOffHookMovesTheAudioToTheHeadset200MsLater) {
  Attach();
  Event(DISPID_SetRingerOn, "OnRingerOn() : Out of");
  Advance(100);
  ASSERT_TRUE(m_runtime.journal.WaitFor("MuteCall mute=off"));
  Event(DISPID_SetDeviceOffHook, "OnDeviceOffHook() : Out of");
  EXPECT_EQ((Calls()), (std::vector<std::string>{kIncoming1, "MuteCall mute=off", "MuteCall mute=off",
                                                 "AnsweredCall call=1 conference=0 inconference=0",
                                                 "SetAudioRoute call=1 conference=0 inconference=0 route=0"}));
  Advance(199);
  EXPECT_TRUE(Presses().empty());
  Advance(1);
  ASSERT_TRUE(WaitLog("Out TransferAudioToHeadset"));
  EXPECT_EQ(Presses(), std::vector<std::string>{"HookSwitchUp"});
  EXPECT_EQ(Calls().back(), "SetAudioRoute call=1 conference=0 inconference=0 route=0");
  EXPECT_EQ(Calls().size(), 6u);
  // The ringer-off that follows changes nothing.
  Event(DISPID_SetRingerOff, "OnRingerOff() : Out of");
  Advance(3000);
  ASSERT_TRUE(WaitLog("internalRingerOff() : StateString"));
  EXPECT_EQ(Calls().size(), 6u);
}

TEST_F(CipcPluginTest, AnsweringOnTheSpeakerEndsOnTheHeadset) {
  Attach();
  Event(DISPID_SetRingerOn, "OnRingerOn() : Out of");
  Advance(100);
  ASSERT_TRUE(m_runtime.journal.WaitFor("MuteCall mute=off"));
  Event(DISPID_SetSpeakerOn, "OnSpeakerOn() : Out of");
  EXPECT_EQ((Calls()), (std::vector<std::string>{kIncoming1, "MuteCall mute=off",
                                                 "SetAudioRoute call=1 conference=0 inconference=0 route=1",
                                                 "AnsweredCall call=1 conference=0 inconference=0"}));
  Advance(200);
  ASSERT_TRUE(WaitLog("Out TransferAudioToHeadset"));
  EXPECT_EQ(Presses(), std::vector<std::string>{"HookSwitchUp"});
  EXPECT_EQ(Calls().back(), "SetAudioRoute call=1 conference=0 inconference=0 route=0");
}

TEST_F(CipcPluginTest, TheSpeakerTwiceHangsUpAndStartsANewCallOnTheSpeaker) {
  Attach();
  Event(DISPID_SetSpeakerOn, "OnSpeakerOn() : Out of");
  EXPECT_EQ((Calls()), (std::vector<std::string>{"OutgoingCall call=1 conference=0 inconference=0 route=1", "MuteCall mute=off"}));
  Event(DISPID_SetSpeakerOn, "OnSpeakerOn() : Out of");
  EXPECT_EQ(Presses(), std::vector<std::string>{"HookSwitchDown"});
  EXPECT_EQ((Calls()), (std::vector<std::string>{"OutgoingCall call=1 conference=0 inconference=0 route=1", "MuteCall mute=off",
                                                 "TerminateCall call=1 conference=0 inconference=0",
                                                 "OutgoingCall call=2 conference=0 inconference=0 route=1", "MuteCall mute=off"}));
}

TEST_F(CipcPluginTest, ASecondRingingCallEndsTheConnectedOne) {
  Attach();
  Event(DISPID_SetDeviceOffHook, "OnDeviceOffHook() : Out of");
  Event(DISPID_SetRingerOn, "OnRingerOn() : Out of");
  EXPECT_EQ(Presses(), std::vector<std::string>{"HookSwitchDown"});
  EXPECT_EQ(Calls().back(), "TerminateCall call=1 conference=0 inconference=0");
  Advance(100);
  ASSERT_TRUE(m_runtime.journal.WaitFor("IncomingCall call=2"));
}

TEST_F(CipcPluginTest, ADialRequestTypesTheNumberAndTheOutgoingCallCarriesItsContact) {
  Attach();
  m_runtime.RequestCall(7, u"1A2#", u"Ada L");
  // The runtime's accept presses the hook switch at once: the request was taken before it.
  m_runtime.RaiseSessionState(1, 7);
  ASSERT_TRUE(WaitPresses(1));
  EXPECT_EQ(LogCount("Unexpected DTMF character: A"), 1u);
  Advance(49);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Presses().size(), 1u);
  Advance(1);
  ASSERT_TRUE(WaitLog("end dialing"));
  EXPECT_EQ((Presses()), (std::vector<std::string>{"HookSwitchUp", "DtmfKeyDown 1", "DtmfKeyUp 1", "DtmfKeyDown 2", "DtmfKeyUp 2",
                                                   "DtmfKeyDown #", "DtmfKeyUp #", "HookSwitchUp"}));
  // The softphone goes off hook: the outgoing call carries the request's contact, once.
  Event(DISPID_SetDeviceOffHook, "OnDeviceOffHook() : Out of");
  EXPECT_EQ(m_runtime.journal.Matching("call OutgoingCall").at(0),
            "call OutgoingCall call=1 conference=0 inconference=0 name=Ada L friendly= phone=1A2# route=0");
  Event(DISPID_SetDeviceOnHookOff, "OnDeviceOnHook() : Out of");
  Event(DISPID_SetDeviceOffHook, "OnDeviceOffHook() : Out of");
  EXPECT_EQ(m_runtime.journal.Matching("call OutgoingCall").at(1), "call OutgoingCall call=2 conference=0 inconference=0 route=0");
}

TEST_F(CipcPluginTest, DigitsArrivingWithin50MsGoOutInOneSend) {
  Attach();
  m_runtime.RaiseSessionState(22, 1, u"", "DTMFKey", "12");
  m_runtime.RaiseSessionState(22, 1, u"", "DTMFKey", "*");
  // The runtime's accept presses the hook switch at once: the digits were taken before it.
  m_runtime.RaiseSessionState(1, 1);
  ASSERT_TRUE(WaitPresses(1));
  Advance(50);
  ASSERT_TRUE(WaitLog("end dialing"));
  EXPECT_EQ((Presses()), (std::vector<std::string>{"HookSwitchUp", "DtmfKeyDown 1", "DtmfKeyUp 1", "DtmfKeyDown 2",
                                                   "DtmfKeyUp 2", "DtmfKeyDown *", "DtmfKeyUp *"}));
  EXPECT_EQ(LogCount("start dialing"), 1u);
}

TEST_F(CipcPluginTest, MuteCrossesBothWaysAndARuntimeChangeIsNotUndoneByTheSoftphonesEcho) {
  Attach();
  OffHookCall();
  // The runtime mutes: the softphone's mute is pressed; its echo within 1000 ms changes nothing.
  m_runtime.RaiseSessionState(11, 1);
  ASSERT_TRUE(WaitPresses(1));
  EXPECT_EQ(Presses(), std::vector<std::string>{"MuteOn"});
  Event(DISPID_SetMuteOn, "OnMuteOn() : Out of");
  EXPECT_TRUE(Calls().empty());
  // The runtime unmutes and the softphone reports a mute within 1000 ms: unmuted again.
  m_runtime.RaiseSessionState(12, 1);
  ASSERT_TRUE(WaitPresses(2));
  Advance(999);
  Event(DISPID_SetMuteOn, "sent MUTEOFF event as from Trillo");
  ASSERT_TRUE(WaitPresses(3));
  EXPECT_EQ((Presses()), (std::vector<std::string>{"MuteOn", "MuteOff", "MuteOff"}));
  EXPECT_TRUE(Calls().empty());
  // Later the user mutes in the softphone: the runtime is told.
  Advance(1000);
  Event(DISPID_SetMuteOn, "OnMuteOn() : Out of");
  EXPECT_EQ(Calls(), std::vector<std::string>{"MuteCall mute=on"});
  Event(DISPID_SetMuteOff, "OnMuteOff() : Out of");
  EXPECT_EQ((Calls()), (std::vector<std::string>{"MuteCall mute=on", "MuteCall mute=off"}));
  // On the speaker only there is no call to mute.
  Event(DISPID_SetSpeakerOn, "OnSpeakerOn() : Out of");
  Event(DISPID_SetMuteOn, "UpdateMute() : No call");
}

TEST_F(CipcPluginTest, AHangUpComesNoSoonerThan2500MsAfterTheRuntimesUnmute) {
  Attach();
  OffHookCall();
  m_runtime.RaiseSessionState(12, 1);
  m_runtime.RaiseSessionState(2, 1);
  ASSERT_TRUE(WaitLog("Terminate() : In StateString"));
  Advance(2499);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(Presses().empty());
  Advance(1);
  ASSERT_TRUE(WaitPresses(1));
  EXPECT_EQ(Presses(), std::vector<std::string>{"HookSwitchDown"});
  // The runtime asked for the end: it is not told of it again.
  EXPECT_FALSE(m_runtime.journal.Contains("TerminateCall"));
  // With no call left the next terminate only clears the flags.
  m_runtime.RaiseSessionState(8, 1);
  ASSERT_TRUE(WaitLog("Terminate() : Out of", 2));
  EXPECT_EQ(Presses().size(), 1u);
}

TEST_F(CipcPluginTest, AHandlersExceptionDoesNotEndTheWorker) {
  Handset(DISPID_InitDevice);
  Handset(DISPID_StartDevice);
  m_runtime.throwOnce = true;
  m_runtime.StartProcess(u"communicatork9");
  ASSERT_TRUE(WaitLog("the runtime failed"));
  m_runtime.StopProcess(u"communicatork9");
  m_runtime.StartProcess(u"communicatork9");
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 1400 2"));
}

TEST_F(CipcPluginTest, AStuckWorkerHoldsExitOnlyForItsWaitAndKeepsThePluginUntilItEnds) {
  Handset(DISPID_InitDevice);
  Handset(DISPID_StartDevice);
  m_runtime.Block();
  m_runtime.StartProcess(u"communicatork9");
  ASSERT_TRUE(m_runtime.WaitBlocked());
  Clock::Hold();
  auto exited = std::async(std::launch::async, [this] { return m_plugin->exit(); });
  // The wait ends when the clock has moved its 10000 ms on, however long the job still takes.
  while (exited.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) Advance(1000);
  EXPECT_EQ(exited.get(), 0);
  EXPECT_TRUE(WaitLog("did not end within 10000 ms"));
  releasePlugin();  // the worker still runs: it keeps the plug-in
  EXPECT_EQ(CCipcPlugin::LiveCount(), 1);
  m_runtime.Unblock();
  // The worker finishes its attach, takes the exit message, detaches and deletes the plug-in.
  ASSERT_TRUE(m_runtime.journal.WaitFor("status 1400 5"));
  for (int i = 0; i < 2000 && CCipcPlugin::LiveCount() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(CCipcPlugin::LiveCount(), 0);
  EXPECT_TRUE(m_runtime.journal.Contains("status 1400 2"));
}

TEST_F(CipcPluginTest, ExitWithoutASoftphoneEndsTheWorkerAndLeavesNoCallback) {
  EXPECT_EQ(m_plugin->exit(), 0);
  EXPECT_EQ(m_runtime.WatcherCount(), 0);
  // A start after exit reaches nobody.
  m_runtime.StartProcess(u"communicatork9");
  EXPECT_EQ(LogCount("CCipcPlugin::attach()"), 0u);
}

}  // namespace
