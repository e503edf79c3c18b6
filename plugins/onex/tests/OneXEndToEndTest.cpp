// AvayaOneXBridge in the built trillohost with the one-X client's double loaded beside it
// (`--load libOneXClient.so`), both driven through trilloctl: the plug-ins take turns at the one
// client object as their clients start and end, the client's calls reach the runtime with their
// connection ids, and the runtime's call states and dial requests reach the client. The exports
// are read from the library itself.
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "HostHarness.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "platform/com/Runtime.h"
#include "trillo/PluginExports.h"

namespace {

using HostTesting::PluginHostTest;

const std::string kCommunicator = "Avaya one-X Communicator";
const std::string kAgent = "Avaya one-X Agent";

class OneXEndToEndTest : public PluginHostTest {
 protected:
  OneXEndToEndTest() {
    m_oneXHost = std::make_unique<TrilloSim::Testing::Host>(VLM_TRILLOHOST, m_scratch.PluginFolder(VLM_PLUGIN_LIBRARY),
                                                            std::vector<std::string>{"--load", VLM_ONEX_CLIENT});
  }
  void SetUp() override {
    ASSERT_TRUE(m_oneXHost->Start());
    // The 5000 ms pauses of an attempt and the 500 ms after each call state pass quickly.
    m_ctl.Ok({"clock", "run", "50"});
    OneX({"install"});
  }
  void TearDown() override { EXPECT_EQ(m_oneXHost->Stop(), 0); }

  std::string OneX(std::vector<std::string> words) {
    words.insert(words.begin(), "onex");
    return m_ctl.Ok(words);
  }
  bool WaitRequest(const std::string& text) {
    return m_ctl.Run({"onex", "waitrequest", text, std::to_string(TrilloSim::Testing::kGuardMs)}).exitCode == 0;
  }
  void Attached(int pluginId) {
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status " + std::to_string(pluginId) + " 2")) << m_ctl.Ok({"journal"});
  }
  void Event(const std::string& name, const std::string& value) { OneX({"event", name, value}); }
  void Command(const std::string& session, int state, int callId) {
    m_ctl.Ok({"callstate", session, std::to_string(state), std::to_string(callId)});
  }

  std::unique_ptr<TrilloSim::Testing::Host> m_oneXHost;
};

TEST_F(OneXEndToEndTest, CallsFlowBothWaysAndTheCommunicatorUnmutesAnEndedCall) {
  m_ctl.Ok({"process", "start", "onexcui"});
  Attached(1000);
  EXPECT_TRUE(WaitRequest("Register")) << OneX({"requests"});
  EXPECT_NE(m_ctl.Ok({"sessions"}).find(kCommunicator), std::string::npos);
  // The plug-in made the client's class single-threaded for this user, keeping its server.
  EXPECT_NE(OneX({"state"}).find("sinks=1"), std::string::npos) << OneX({"state"});

  Event("incoming", "12");
  WaitCallCommand(kCommunicator, "IncomingCall call=12 tone=0");
  WaitCallCommand(kCommunicator, "MuteCall mute=off");
  EXPECT_NE(Calls().find("ringing"), std::string::npos) << Calls();

  Command(kCommunicator, 1, 12);  // the headset answers
  ASSERT_TRUE(WaitRequest("AnswerCall 12")) << OneX({"requests"});
  ForgetJournal();
  Event("established", "12");
  WaitCallCommand(kCommunicator, "AnsweredCall call=12");

  Command(kCommunicator, 3, 12);
  ASSERT_TRUE(WaitRequest("HoldCall 12")) << OneX({"requests"});
  Event("held", "12");
  WaitCallCommand(kCommunicator, "HoldCall call=12");
  Command(kCommunicator, 4, 12);
  ASSERT_TRUE(WaitRequest("UnholdCall 12")) << OneX({"requests"});
  OneX({"clearrequests"});
  Event("unheld", "12");
  WaitCallCommand(kCommunicator, "ResumeCall call=12");
  // The client's mute follows the plug-in's (unmuted) state.
  ASSERT_TRUE(WaitRequest("UnmuteCall 1 0")) << OneX({"requests"});

  Command(kCommunicator, 11, 12);  // the headset mutes
  ASSERT_TRUE(WaitRequest("MuteCall 1 0")) << OneX({"requests"});
  ForgetJournal();
  Event("mute", "2");  // any value but 1 is unmuted
  WaitCallCommand(kCommunicator, "MuteCall mute=off");

  OneX({"clearrequests"});
  Event("ended", "12");
  WaitCallCommand(kCommunicator, "TerminateCall call=12");
  // A call in progress that ends is unmuted in the client by this plug-in only.
  EXPECT_TRUE(WaitRequest("UnmuteCall 1 0")) << OneX({"requests"});
  EXPECT_EQ(Calls().find("\"callId\":12"), std::string::npos) << Calls();

  Command(kCommunicator, 2, 12);
  ASSERT_TRUE(WaitRequest("HangupCall 12")) << OneX({"requests"});
}

TEST_F(OneXEndToEndTest, DialledNumbersBelongToOneOutgoingSession) {
  m_ctl.Ok({"process", "start", "OneXAgentUI"});
  Attached(1100);
  m_ctl.Ok({"dial", kAgent, "5551234"});
  ASSERT_TRUE(WaitRequest("MakeCall 5551234")) << OneX({"requests"});
  m_ctl.Ok({"dial", kAgent, "5550000"});
  ASSERT_TRUE(WaitRequest("MakeCall 5550000")) << OneX({"requests"});

  Event("created", "7");
  WaitCallCommand(kAgent, "OutgoingCall call=7");
  EXPECT_NE(Calls().find("5550000"), std::string::npos) << Calls();
  ASSERT_TRUE(WaitRequest("UnmuteCall 0 0")) << OneX({"requests"});
  // A session the user starts in the client afterwards carries no number of an earlier request.
  Event("created", "8");
  WaitCallCommand(kAgent, "OutgoingCall call=8");
  const std::string calls = Calls();
  EXPECT_EQ(HostTesting::Occurrences(calls, "5550000"), 1) << calls;

  // Not the one-X Communicator: an ended call in progress is not unmuted in the client.
  OneX({"clearrequests"});
  Event("ended", "7");
  WaitCallCommand(kAgent, "TerminateCall call=7");
  Event("ended", "8");
  WaitCallCommand(kAgent, "TerminateCall call=8");
  EXPECT_EQ(OneX({"requests"}).find("UnmuteCall 1 0"), std::string::npos) << OneX({"requests"});
}

TEST_F(OneXEndToEndTest, ConnectionIdsAreSixteenBitsAndExtendedEventsFilterTheirSessions) {
  m_ctl.Ok({"process", "start", "CCAD"});
  Attached(3000);
  Event("incoming", "65535");
  WaitCallCommand("Avaya Aura Agent Desktop", "IncomingCall call=-1");
  Event("established", "70000");  // 70000 arrives as 4464
  WaitCallCommand("Avaya Aura Agent Desktop", "AnsweredCall call=4464");

  // A session the client announces as handled by itself is not reported, once.
  ForgetJournal();
  OneX({"event", "createdex", "5", "true"});
  Event("created", "5");
  OneX({"event", "incomingex", "9", "false"});
  Event("incoming", "9");
  WaitCallCommand("Avaya Aura Agent Desktop", "IncomingCall call=9");
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("OutgoingCall call=5"), std::string::npos);
  Event("created", "5");
  WaitCallCommand("Avaya Aura Agent Desktop", "OutgoingCall call=5");
}

// The headset's buttons round the whole loop: the client rings, the talk button answers through
// the runtime and the plug-in, the client confirms by itself and the runtime shows the call active;
// hold, resume and mute the same way; the talk button ends the call and the client shows it ended.
TEST_F(OneXEndToEndTest, TheHeadsetsButtonsAnswerHoldResumeMuteAndEndAClientCall) {
  m_ctl.Ok({"attach", "usb"});
  m_ctl.Ok({"process", "start", "onexcui"});
  Attached(1000);
  OneX({"ring", "12"});
  WaitCallCommand(kCommunicator, "IncomingCall call=12 tone=0");
  EXPECT_EQ(OneX({"sessions"}), "12=ringing");

  Press("talk");
  WaitCallCommand(kCommunicator, "AnsweredCall call=12");
  EXPECT_EQ(OneX({"sessions"}), "12=established");
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return Calls().find(R"("state":"active")") != std::string::npos; })) << Calls();

  Press("flash");
  WaitCallCommand(kCommunicator, "HoldCall call=12");
  EXPECT_EQ(OneX({"sessions"}), "12=held");
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return Calls().find(R"("state":"held")") != std::string::npos; })) << Calls();
  Press("flash");
  WaitCallCommand(kCommunicator, "ResumeCall call=12");
  EXPECT_EQ(OneX({"sessions"}), "12=established");

  ForgetJournal();
  Press("mute");
  WaitCallCommand(kCommunicator, "MuteCall mute=on");
  EXPECT_EQ(OneX({"sessions"}), "12=established muted");

  Press("talk");
  WaitCallCommand(kCommunicator, "TerminateCall call=12");
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return Calls() == "[]"; })) << Calls();
  // The one-X Communicator's plug-in unmutes the ended call in the client.
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return OneX({"sessions"}) == "none"; })) << OneX({"sessions"});
}

// A call the client refuses changes nothing: the runtime hears nothing, and the call made again
// goes through; a dial the client refuses places no session.
TEST_F(OneXEndToEndTest, ACallTheClientRefusesChangesNothingUntilItGoesThrough) {
  m_ctl.Ok({"process", "start", "OneXAgentUI"});
  Attached(1100);
  OneX({"refuse", "makecall", "1"});
  m_ctl.Ok({"dial", kAgent, "5551234"});
  ASSERT_TRUE(WaitRequest("MakeCall 5551234")) << OneX({"requests"});
  m_ctl.Ok({"dial", kAgent, "5550000"});
  WaitCallCommand(kAgent, "OutgoingCall call=1");
  EXPECT_EQ(OneX({"sessions"}), "1=established");

  OneX({"refuse", "hold", "1"});
  OneX({"clearrequests"});
  Command(kAgent, 3, 1);
  ASSERT_TRUE(WaitRequest("HoldCall 1")) << OneX({"requests"});
  EXPECT_EQ(OneX({"sessions"}), "1=established");
  Command(kAgent, 3, 1);
  WaitCallCommand(kAgent, "HoldCall call=1");
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("HoldCall call=1"), m_ctl.Ok({"journal"}).rfind("HoldCall call=1"));

  OneX({"refuse", "hangup"});
  OneX({"clearrequests"});
  Command(kAgent, 2, 1);
  ASSERT_TRUE(WaitRequest("HangupCall 1")) << OneX({"requests"});
  EXPECT_EQ(OneX({"sessions"}), "1=held");
  OneX({"refuse", "hangup", "off"});
  Command(kAgent, 2, 1);
  WaitCallCommand(kAgent, "TerminateCall call=1");
  EXPECT_EQ(OneX({"sessions"}), "none");
}

TEST_F(OneXEndToEndTest, PluginsTakeTurnsAtTheClient) {
  m_ctl.Ok({"process", "start", "onexcui"});
  Attached(1000);
  ForgetJournal();
  m_ctl.Ok({"process", "start", "OneXAgentUI"});
  // The agent plug-in is refused while the communicator holds the client, and keeps trying.
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1100 5")) << m_ctl.Ok({"journal"});
  ForgetJournal();
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1100 5")) << m_ctl.Ok({"journal"});
  // A second start report of the communicator's client keeps its binding.
  m_ctl.Ok({"process", "start", "onexcui"});
  Event("incoming", "3");
  WaitCallCommand(kCommunicator, "IncomingCall call=3");
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("plugin-status 1000 5"), std::string::npos) << m_ctl.Ok({"journal"});

  // Both of its processes must end before the communicator lets go; then the agent's next try binds.
  m_ctl.Ok({"process", "stop", "onexcui"});
  m_ctl.Ok({"process", "stop", "onexcui"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1000 5")) << m_ctl.Ok({"journal"});
  Attached(1100);
  Event("incoming", "4");
  WaitCallCommand(kAgent, "IncomingCall call=4");
  EXPECT_NE(OneX({"requests"}).find("Unregister"), std::string::npos);
}

TEST_F(OneXEndToEndTest, RefusedRegistrationLeavesThePluginDetachedAndRetrying) {
  OneX({"register", "fail", "2"});
  m_ctl.Ok({"process", "start", "AvayaCommunicator"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3200 5")) << m_ctl.Ok({"journal"});
  EXPECT_EQ(m_ctl.Ok({"sessions"}).find("Avaya Communicator"), std::string::npos);
  Attached(3200);
  const std::string requests = OneX({"requests"});
  EXPECT_EQ(HostTesting::Occurrences(requests, "Register refused"), 2) << requests;
  EXPECT_NE(m_ctl.Ok({"sessions"}).find("Avaya Communicator"), std::string::npos);
}

TEST_F(OneXEndToEndTest, TheLyncClientsPluginCountsItsFourProcesses) {
  m_ctl.Ok({"process", "start", "CommunicatorForLync2013"});
  Attached(3400);
  m_ctl.Ok({"process", "start", "LyncAddin"});
  m_ctl.Ok({"process", "stop", "LyncAddin"});
  Event("incoming", "21");
  WaitCallCommand("Avaya Communicator for Microsoft Lync", "IncomingCall call=21");
  EXPECT_EQ(m_ctl.Ok({"journal"}).find("plugin-status 3400 5"), std::string::npos);
  m_ctl.Ok({"process", "stop", "CommunicatorForLync2013"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 3400 5")) << m_ctl.Ok({"journal"});
}

// The client's class as the user's registry shows it after an attach.
std::u16string UserThreadingModel(std::u16string* server) {
  using namespace Velmora::Platform;
  RegistryKey key;
  RegistryValue value;
  if (key.Open(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{DBF9752A-B1DA-40D4-9C8D-C7CC9D4196E1}\\InprocServer32", KEY_READ) !=
      RegistryStatus::Ok) {
    return u"(no key)";
  }
  if (key.QueryValue(u"", value) == RegistryStatus::Ok) *server = value.text;
  return key.QueryValue(u"ThreadingModel", value) == RegistryStatus::Ok ? value.text : u"(no value)";
}

TEST_F(OneXEndToEndTest, TheClassIsMadeSingleThreadedForTheUser) {
  // Installed for the machine ("Both"): the user's volatile key says "Apartment" and keeps the server.
  m_ctl.Ok({"process", "start", "onexcui"});
  Attached(1000);
  std::u16string server;
  EXPECT_EQ(UserThreadingModel(&server), u"Apartment");
  EXPECT_EQ(Velmora::Platform::ToUtf8(server), std::string(VLM_ONEX_CLIENT));
}

TEST_F(OneXEndToEndTest, AUserInstallationsThreadingModelIsCorrectedByCase) {
  OneX({"uninstall"});
  OneX({"install", "user"});
  using namespace Velmora::Platform;
  RegistryKey key;
  ASSERT_EQ(key.Open(HKEY_CURRENT_USER, u"Software\\Classes\\CLSID\\{DBF9752A-B1DA-40D4-9C8D-C7CC9D4196E1}\\InprocServer32",
                     KEY_ALL_ACCESS),
            RegistryStatus::Ok);
  ASSERT_EQ(key.SetValue(u"ThreadingModel", RegistryValue::String(u"apartment")), RegistryStatus::Ok);
  m_ctl.Ok({"process", "start", "onexcui"});
  Attached(1000);
  std::u16string server;
  EXPECT_EQ(UserThreadingModel(&server), u"Apartment");
  EXPECT_EQ(Velmora::Platform::ToUtf8(server), std::string(VLM_ONEX_CLIENT));
}

TEST_F(OneXEndToEndTest, AClientThatIsNotInstalledIsTriedAgain) {
  OneX({"uninstall"});
  m_ctl.Ok({"process", "start", "onexcui"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1000 5")) << m_ctl.Ok({"journal"});
  OneX({"install"});
  Attached(1000);
}

// The pauses run on the suite's clock, held here and moved by hand: an attempt binds 5000 ms after
// the start report, a refused plug-in tries again 10000 ms after its attempt, and the worker waits
// 500 ms after each runtime call state.
class OneXClockTest : public OneXEndToEndTest {
 protected:
  // Lets the worker reach its wait on the held clock (a settling time of the test, not a pause of
  // the system), then moves the clock.
  void Advance(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_ctl.Ok({"clock", "advance", std::to_string(ms)});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool Seen(const std::string& text) { return m_ctl.Ok({"journal"}).find(text) != std::string::npos; }
  // A worker still waiting for its next attempt makes the exit wait for it, on a running clock.
  void TearDown() override {
    m_ctl.Ok({"clock", "run", "50"});
    OneXEndToEndTest::TearDown();
  }
};

TEST_F(OneXClockTest, PausesOfAttemptsAndCallStates) {
  m_ctl.Ok({"clock", "hold"});
  m_ctl.Ok({"process", "start", "onexcui"});
  m_ctl.Wait();
  Advance(4900);
  EXPECT_EQ(OneX({"requests"}), "") << "bound before 5000 ms";
  Advance(100);
  Attached(1000);

  // Two call states queued together: the second reaches the client 500 ms after the first.
  Command(kCommunicator, 3, 12);
  Command(kCommunicator, 4, 12);
  ASSERT_TRUE(WaitRequest("HoldCall 12")) << OneX({"requests"});
  Advance(400);
  EXPECT_EQ(OneX({"requests"}).find("UnholdCall"), std::string::npos) << OneX({"requests"});
  Advance(100);
  EXPECT_TRUE(WaitRequest("UnholdCall 12")) << OneX({"requests"});

  // A plug-in refused while the client is held elsewhere: refused after 5000 ms, detached 5000 ms
  // later, and its next attempt comes another 5000 ms on.
  ForgetJournal();
  m_ctl.Ok({"process", "start", "OneXAgentUI"});
  m_ctl.Wait();
  Advance(5000);
  Advance(4900);
  EXPECT_FALSE(Seen("plugin-status 1100 5"));
  Advance(100);
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1100 5")) << m_ctl.Ok({"journal"});
  ForgetJournal();
  Advance(5000);
  Advance(4900);
  EXPECT_FALSE(Seen("plugin-status 1100 5"));
  Advance(100);
  EXPECT_TRUE(m_ctl.WaitJournal("plugin-status 1100 5")) << m_ctl.Ok({"journal"});
}

// ---- the exports, read from the library itself ------------------------------------------------

class OneXExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept mapped, as the runtime keeps its plug-in libraries, so its statics outlive the test.
    m_library = ::dlopen(VLM_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(m_library, nullptr) << ::dlerror();
  }
  void TearDown() override {
    if (m_library != nullptr) ::dlclose(m_library);
  }
  template <class F>
  F Export(const char* name) {
    return reinterpret_cast<F>(::dlsym(m_library, name));
  }
  void* m_library = nullptr;
};

TEST_F(OneXExportsTest, FiveRecordsByIndexAndPluginsByExactKey) {
  ASSERT_EQ(Export<int (*)()>("getPluginCount")(), 5);
  auto properties = Export<PluginProperties* (*)(PluginProperties*, int)>("getPluginProperties");
  auto get = Export<int (*)(const char16_t*, IPlugin**)>("getPlugin");
  auto release = Export<int (*)()>("releasePlugin");
  ASSERT_NE(properties, nullptr);
  struct Row {
    int index, id;
    std::u16string name, key, process;
  };
  const Row rows[] = {{0, 1100, u"Avaya one-X Agent", u"CAvayaOneXAgent", u"OneXAgentUI"},
                      {1, 1000, u"Avaya one-X Communicator", u"CAvayaOneXCommunicator", u"onexcui"},
                      {2, 3000, u"Avaya Aura Agent Desktop", u"CAvayaAuraAgent", u"CCAD"},
                      {3, 3200, u"Avaya Communicator", u"CAvayaCommunicator", u"AvayaCommunicator"},
                      {4, 3400, u"Avaya Communicator for Microsoft Lync", u"CAvayaACA", u"CommunicatorForLync2013"}};
  for (const Row& row : rows) {
    PluginProperties record{};
    properties(&record, row.index);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
    std::int32_t id = 0;
    std::memcpy(&id, bytes, 4);
    EXPECT_EQ(id, row.id);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 4)), row.name);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 132)), row.key);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 260)), u"Softphone");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 324)), u"3");
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 388)), row.process);
    EXPECT_EQ(bytes[516], 1);
    EXPECT_EQ(bytes[517], 0);
    EXPECT_EQ(bytes[518], 1);
    EXPECT_EQ(bytes[519], 0);

    IPlugin* first = nullptr;
    IPlugin* again = nullptr;
    ASSERT_EQ(get(row.key.c_str(), &first), 0);
    ASSERT_EQ(get(row.key.c_str(), &again), 0);
    EXPECT_EQ(first, again);
    char16_t name[64];
    ASSERT_EQ(first->getPluginName(name, 64), 0);
    EXPECT_EQ(std::u16string(name), row.name);
    EXPECT_EQ(first->getPluginName(name, static_cast<int>(row.name.size())), 1);  // no room for the terminator
  }
  PluginProperties zero;
  std::memset(static_cast<void*>(&zero), 0x5A, sizeof zero);
  properties(&zero, 5);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&zero);
  for (std::size_t i = 0; i < sizeof zero; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

  IPlugin* none = reinterpret_cast<IPlugin*>(&zero);
  EXPECT_EQ(get(u"cavayaacA", &none), 1);  // keys compare exactly
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(release(), 0);
  EXPECT_EQ(Export<Velmora::Com::HRESULT (*)()>("DllCanUnloadNow")(), Velmora::Com::S_OK);
  Velmora::Com::IClassFactory* factory = nullptr;
  EXPECT_EQ(Export<Velmora::Com::DllGetClassObjectFunction>("DllGetClassObject")(Velmora::Com::MakeGuid("DBF9752A-B1DA-40D4-9C8D-C7CC9D4196E1"),
                                                                                Velmora::Com::IClassFactory::kIid,
                                                                                reinterpret_cast<void**>(&factory)),
            Velmora::Com::CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(factory, nullptr);
}

TEST_F(OneXExportsTest, RegistersItsTypeLibraryAndRemovesIt) {
  using namespace Velmora::Platform;
  TrilloSim::Testing::ScratchFolders folders("vlm-onex");
  const std::u16string key = u"TypeLib\\{1B5CB799-4349-4B7D-8C89-D73CDA5D1CD6}\\1.0";
  RegistryKey registry;
  RegistryValue value;
  ASSERT_EQ(Export<Velmora::Com::HRESULT (*)()>("DllRegisterServer")(), Velmora::Com::S_OK);
  ASSERT_EQ(registry.Open(HKEY_CLASSES_ROOT, key, KEY_READ), RegistryStatus::Ok);
  ASSERT_EQ(registry.QueryValue(u"", value), RegistryStatus::Ok);
  EXPECT_EQ(value.text, u"Avaya Plug-in Library");
  ASSERT_EQ(registry.Open(HKEY_CLASSES_ROOT, key + u"\\0\\linux64", KEY_READ), RegistryStatus::Ok);
  ASSERT_EQ(registry.QueryValue(u"", value), RegistryStatus::Ok);
  EXPECT_EQ(ToUtf8(value.text), std::string(VLM_PLUGIN_LIBRARY));
  EXPECT_EQ(Export<Velmora::Com::HRESULT (*)()>("DllUnregisterServer")(), Velmora::Com::S_OK);
  EXPECT_EQ(registry.Open(HKEY_CLASSES_ROOT, key, KEY_READ), RegistryStatus::NotFound);
}

}  // namespace
