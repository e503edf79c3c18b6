// CipcBridge in the built trillohost, CiscoHandsetServer in the surrogate host the session bus
// starts, and the softphone double in a process of its own, all on the test's private session bus:
// the softphone's ringer, hook, speaker and mute reach the runtime as calls, and the runtime's
// accept, mute, digits, end and dial requests reach the softphone as button presses.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "DoubleProcess.h"
#include "HostHarness.h"
#include "platform/com/Runtime.h"
#include "platform/com/Types.h"

namespace {

using HostTesting::DoubleProcess;
using HostTesting::PluginHostTest;

const std::string kSession = "Cisco IP Communicator";

class CipcEndToEndTest : public PluginHostTest {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside the test's private bus";
    // The installer's part, in the registry the bus's surrogate host reads: the shared class, and
    // the plug-in's type library.
    for (const char* library : {VLM_HANDSET_SERVER, VLM_PLUGIN_LIBRARY}) {
      const std::string registration = std::string("VLM_REGISTRY_ROOT='") + VLM_CIPC_REGISTRY + "' '" + VLM_REGSVR + "' '" + library + "'";
      ASSERT_EQ(std::system(registration.c_str()), 0) << library;
    }
    ASSERT_TRUE(m_softphone.Ready());
    ASSERT_TRUE(m_host.Start());
    m_ctl.Ok({"clock", "run", "20"});
  }
  // The handset object outlives the test in the bus's surrogate host: the softphone stops it.
  void TearDown() override { m_softphone.Send("stop"); }
  void ExpectCall(const std::string& operation) {
    ASSERT_TRUE(m_ctl.WaitJournal("call-command " + kSession + " " + operation)) << operation << "\n" << m_ctl.Ok({"journal"});
  }
  // The softphone's device manager has had these button presses (in order, among others).
  void ExpectPresses(const std::string& presses) {
    EXPECT_TRUE(HostTesting::WaitUntil([&] { return m_softphone.Send("presses").find(presses) != std::string::npos; }))
        << presses << " in " << m_softphone.Send("presses");
  }
  void Softphone(const std::string& command) { ASSERT_EQ(m_softphone.Send(command), "OK") << command; }
  void Runtime(const std::vector<std::string>& command) { m_ctl.Ok(command); }

  DoubleProcess m_softphone{VLM_CIPC_DOUBLE};
};

// The plug-in library is a COM module that serves no class.
TEST(CipcModuleTest, ServesNoClassAndCanBeUnloaded) {
  void* library = dlopen(VLM_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto canUnload = reinterpret_cast<Velmora::Com::DllCanUnloadNowFunction>(dlsym(library, "DllCanUnloadNow"));
  auto classObject = reinterpret_cast<Velmora::Com::DllGetClassObjectFunction>(dlsym(library, "DllGetClassObject"));
  ASSERT_NE(canUnload, nullptr);
  ASSERT_NE(classObject, nullptr);
  EXPECT_EQ(canUnload(), Velmora::Com::S_OK);
  void* factory = &library;
  EXPECT_EQ(classObject(Velmora::Com::MakeGuid("921843A6-46AF-4EF8-8096-BF8F36B15654"), Velmora::Com::IClassFactory::kIid, &factory), Velmora::Com::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
  dlclose(library);
}

TEST_F(CipcEndToEndTest, CallsMuteDigitsAndDiallingCrossBetweenTheSoftphoneAndTheRuntime) {
  Softphone("start");
  Runtime({"process", "start", "communicatork9"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1400 2"));

  // A call rings in the softphone; the runtime answers it: the hook switch goes up in the
  // softphone, which takes the call off hook.
  Softphone("ring on");
  ExpectCall("IncomingCall call=1 tone=0");
  Runtime({"callstate", kSession, "1", "1"});
  ExpectPresses("HookSwitchUp");
  ExpectCall("AnsweredCall call=1");
  // 200 ms after the answer the audio is moved to the headset once more.
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return JournalCount("SetAudioRoute call=1 route=0") == 2; })) << m_ctl.Ok({"journal"});

  // Mute in the softphone reaches the runtime; the runtime's mute reaches the softphone.
  Softphone("mute on");
  ExpectCall("MuteCall mute=on");
  Softphone("clear");
  Runtime({"callstate", kSession, "12", "1"});
  ExpectPresses("MuteOff");
  Runtime({"callstate", kSession, "11", "1"});
  ExpectPresses("MuteOff,MuteOn");
  // Digits from the runtime.
  Runtime({"callstate", kSession, "22", "1", "dtmf=5"});
  ExpectPresses("DtmfKeyDown 5,DtmfKeyUp 5");
  // The runtime ends the call: the softphone hangs up.
  Runtime({"callstate", kSession, "2", "1"});
  ExpectPresses("HookSwitchDown");

  // A dial request types the number and lifts the hook switch; the softphone dials and the
  // outgoing call carries the request's contact.
  Runtime({"dial", kSession, "12#", "Ada L"});
  EXPECT_TRUE(m_softphone.WaitFor("dialled", "OK 12#"));
  ExpectCall("OutgoingCall call=2");
  ExpectCall("SetAudioRoute call=2 route=0");
  Softphone("hook on");
  ExpectCall("TerminateCall call=2");

  // A call placed on the speaker moves to the headset.
  Softphone("speaker on");
  ExpectCall("OutgoingCall call=3");
  ExpectCall("SetAudioRoute call=3 route=0");
  Softphone("hook on");
  ExpectCall("TerminateCall call=3");
  EXPECT_EQ(m_host.Stop(), 0);
}

// The whole loop from the headset's button: the softphone rings, the talk button answers through the
// runtime and the plug-in, the softphone goes off hook by itself and the runtime shows the call
// active; the button ends it and the softphone is on hook again.
TEST_F(CipcEndToEndTest, TheHeadsetsTalkButtonAnswersAndEndsTheSoftphonesCall) {
  Runtime({"attach", "usb"});
  Softphone("start");
  Runtime({"process", "start", "communicatork9"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1400 2"));
  Softphone("ring on");
  ExpectCall("IncomingCall call=1");
  m_ctl.Wait();
  EXPECT_NE(Calls().find(R"("state":"ringing")"), std::string::npos) << Calls();

  Runtime({"press", "-", "talk"});
  ExpectPresses("HookSwitchUp");
  ExpectCall("AnsweredCall call=1");
  EXPECT_TRUE(m_softphone.WaitFor("phone", "OK offhook quiet"));
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return Calls().find(R"("state":"active")") != std::string::npos; })) << Calls();
  // The audio moved to the headset.
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return JournalCount("SetAudioRoute call=1 route=0") == 2; })) << m_ctl.Ok({"journal"});

  // The button ends the call: the softphone hangs up. (The end was the runtime's own request: it is
  // not reported back.)
  Softphone("clear");
  Runtime({"press", "-", "talk"});
  ExpectPresses("HookSwitchDown");
  EXPECT_TRUE(m_softphone.WaitFor("phone", "OK onhook quiet"));
  m_ctl.Wait();
  EXPECT_EQ(JournalCount("OutgoingCall"), 0) << m_ctl.Ok({"journal"});
  EXPECT_EQ(m_host.Stop(), 0);
}

// The plug-in's timings on the held clock, each at its boundary: the ringer counts as a call after
// 100 ms, the audio moves to the headset 200 ms after the answer, the runtime's digits are keyed
// 50 ms after they came, a hang-up waits 2500 ms after a runtime mute-off, and an unanswered
// ringer's call ends 3000 ms after it stopped. (Each wait counts from the moment the plug-in's
// worker handled what started it, which its log tells.)
TEST_F(CipcEndToEndTest, TheTimingsHoldToTheMillisecond) {
  Runtime({"clock", "hold"});
  Runtime({"pref", "logLevel", "medium"});
  Softphone("start");
  Runtime({"process", "start", "communicatork9"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1400 2"));
  const auto logged = [&](const std::string& line) { return HostTesting::Occurrences(m_scratch.Log(), line); };
  const auto handled = [&](const std::string& line, int count) {
    ASSERT_TRUE(HostTesting::WaitUntil([&] { return logged(line) >= count; })) << line;
  };
  const auto advance = [&](int ms) {
    Runtime({"clock", "advance", std::to_string(ms)});
    m_ctl.Wait();
  };

  Softphone("ring on");
  handled("OnRingerOn() : Out of", 1);
  advance(99);
  EXPECT_EQ(JournalCount("IncomingCall"), 0);
  advance(1);
  ExpectCall("IncomingCall call=1");

  Softphone("hook off");
  ExpectCall("AnsweredCall call=1");
  handled("OnDeviceOffHook() : Out of", 1);
  advance(199);
  EXPECT_EQ(JournalCount("SetAudioRoute call=1 route=0"), 1);
  EXPECT_EQ(m_softphone.Send("presses").find("HookSwitchUp"), std::string::npos);
  advance(1);
  ExpectPresses("HookSwitchUp");
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return JournalCount("SetAudioRoute call=1 route=0") == 2; })) << m_ctl.Ok({"journal"});

  // Digits from the runtime: the keys go to the softphone 50 ms after the worker took them. An
  // unmute sent behind them tells when the worker took them, another one after the clock moved
  // that the worker has handled whatever the timer had posted by then.
  Softphone("clear");
  Runtime({"callstate", kSession, "22", "1", "dtmf=5"});
  Runtime({"callstate", kSession, "12", "1"});
  handled("Call State-Mute Off", 1);
  advance(49);
  Runtime({"callstate", kSession, "12", "1"});
  handled("Call State-Mute Off", 2);
  EXPECT_EQ(logged("start dialing"), 0);
  EXPECT_EQ(m_softphone.Send("presses").find("DtmfKey"), std::string::npos) << m_softphone.Send("presses");
  advance(1);
  ExpectPresses("DtmfKeyDown 5,DtmfKeyUp 5");

  // The runtime unmutes, then ends the call (the runtime's end is not reported back to it).
  Softphone("clear");
  Runtime({"callstate", kSession, "12", "1"});
  Runtime({"callstate", kSession, "2", "1"});
  handled("Call State-Terminate Call", 1);
  advance(2499);
  EXPECT_EQ(m_softphone.Send("presses").find("HookSwitchDown"), std::string::npos) << m_softphone.Send("presses");
  advance(1);
  ExpectPresses("HookSwitchDown");
  EXPECT_TRUE(m_softphone.WaitFor("phone", "OK onhook quiet"));
  // The softphone reports its hook after its state changed: a report still on its way would meet
  // the next call and end it as a call with nobody off hook.
  handled("OnDeviceOnHook() : Out of", 1);

  Softphone("ring on");
  handled("OnRingerOn() : Out of", 2);
  advance(100);
  ExpectCall("IncomingCall call=2");
  Softphone("ring off");
  handled("OnRingerOff() : Out of", 1);
  advance(2999);
  EXPECT_EQ(JournalCount("TerminateCall call=2"), 0);
  advance(1);
  ExpectCall("TerminateCall call=2");
  EXPECT_EQ(m_host.Stop(), 0);
}

TEST_F(CipcEndToEndTest, TheSoftphoneEndingAndStartingAgainDetachesAndAttachesOnceEach) {
  Softphone("start");
  Runtime({"process", "start", "communicatork9"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1400 2"));
  Runtime({"process", "stop", "communicatork9"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1400 5"));
  // Detached: the softphone's ringer reaches no session.
  Softphone("ring on");
  Softphone("ring off");
  Runtime({"process", "start", "communicatork9"});
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return JournalCount("plugin-status 1400 2") == 2; }));
  EXPECT_EQ(JournalCount("plugin-status 1400 5"), 1);
  EXPECT_EQ(JournalCount("IncomingCall"), 0);
  // Bound again: the ringer rings.
  Softphone("ring on");
  ExpectCall("IncomingCall call=1");
  // The softphone stops its device: the plug-in's presses find no softphone, and nothing breaks.
  Softphone("stop");
  Runtime({"callstate", kSession, "1", "1"});
  ASSERT_TRUE(HostTesting::WaitUntil([&] { return m_scratch.Log().find("CIPC_manager.HookSwitchUp()") != std::string::npos; }));
  EXPECT_EQ(m_softphone.Send("presses"), "OK");
  EXPECT_EQ(m_host.Stop(), 0);
}

}  // namespace
