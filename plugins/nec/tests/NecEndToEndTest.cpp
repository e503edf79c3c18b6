// NecBridge in the built trillohost with the SP350 softphone's double loaded beside it
// (`--load libNecSp350.so`), both driven through trilloctl: the plug-in finds the installed
// adapter, binds the softphone once it confirms its initialisation (starting over every 3 s until
// then), and maps the softphone's lines to runtime calls and the runtime's call states and dial
// requests to softphone commands, with their requested states confirmed or put back.
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "platform/Registry.h"
#include "platform/Text.h"
#include "trillo/PluginExports.h"

namespace {

using HostTesting::PluginHostTest;

const std::string kSession = "NEC SP350";

class NecEndToEndTest : public PluginHostTest {
 protected:
  NecEndToEndTest() {
    m_necHost = std::make_unique<TrilloSim::Testing::Host>(VLM_TRILLOHOST, m_scratch.PluginFolder(VLM_PLUGIN_LIBRARY),
                                                           std::vector<std::string>{"--load", VLM_NEC_SP350});
  }
  void TearDown() override {
    if (m_started) {
      EXPECT_EQ(m_necHost->Stop(), 0);
    }
  }
  // The host starts once the test has laid out what the plug-in reads at its start.
  void Begin() {
    ASSERT_TRUE(m_necHost->Start());
    m_started = true;
    // The 3000 ms initialisation check passes in a few dozen milliseconds.
    m_ctl.Ok({"clock", "run", "50"});
    Nec({"install"});
  }
  // The softphone starts and confirms its initialisation. The clock stands still meanwhile: a
  // busy machine's confirmation could come after the check's 60 ms, when the plug-in has already
  // decided to start over.
  void Attach() {
    Begin();
    m_ctl.Ok({"clock", "hold"});
    m_ctl.Ok({"process", "start", "ClientPhone32"});
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1700 2")) << m_ctl.Ok({"journal"});
    m_ctl.Ok({"clock", "run", "50"});
  }
  static void SetMachineText(const std::u16string& key, const std::u16string& name, const std::u16string& value) {
    using namespace Velmora::Platform;
    RegistryKey handle;
    ASSERT_EQ(handle.Create(HKEY_LOCAL_MACHINE, key, KEY_ALL_ACCESS), RegistryStatus::Ok);
    ASSERT_EQ(handle.SetValue(name, RegistryValue::String(value)), RegistryStatus::Ok);
  }

  std::string Nec(std::vector<std::string> words) {
    words.insert(words.begin(), "nec");
    return m_ctl.Ok(words);
  }
  bool WaitRequest(const std::string& text) {
    return m_ctl.Run({"nec", "waitrequest", text, std::to_string(TrilloSim::Testing::kGuardMs)}).exitCode == 0;
  }
  // Waits until the requests, in order, read `sequence` ("Start; Initialize").
  bool WaitRequests(const std::string& sequence) {
    return HostTesting::WaitUntil([&] { return Nec({"requests"}).find(sequence) != std::string::npos; });
  }
  void Line(int state, int line) { Nec({"event", "line", std::to_string(state), std::to_string(line)}); }
  void Answer(int command, int result, int line) {
    Nec({"event", "command", std::to_string(command), std::to_string(result), std::to_string(line)});
  }
  void Command(int state, int callId, std::vector<std::string> extra = {}) {
    std::vector<std::string> words{"callstate", kSession, std::to_string(state), std::to_string(callId)};
    words.insert(words.end(), extra.begin(), extra.end());
    m_ctl.Ok(words);
  }
  // Sends a runtime command and waits until the softphone received `request` for it.
  void CommandReaches(int state, int callId, const std::string& request) {
    Nec({"clearrequests"});
    Command(state, callId);
    ASSERT_TRUE(WaitRequest(request)) << Nec({"requests"});
  }
  void Ringing(int line) {
    Line(9, line);
    WaitCallCommand(kSession, "IncomingCall call=" + std::to_string(line));
  }

  std::unique_ptr<TrilloSim::Testing::Host> m_necHost;
  bool m_started = false;
};

TEST_F(NecEndToEndTest, AnIncomingCallIsAnsweredHeldResumedMutedAndEnded) {
  Attach();
  EXPECT_TRUE(WaitRequests("Start; Initialize")) << Nec({"requests"});
  Ringing(2);
  Nec({"event", "cid", "5551234", "2"});
  WaitCallCommand(kSession, "InsertCall call=2");
  EXPECT_NE(Calls().find("5551234"), std::string::npos) << Calls();

  // The runtime accepts: the line key, then the answer button; answered once the softphone confirms.
  CommandReaches(1, 2, "PushVariableFuncBtn 4 2");
  EXPECT_NE(Nec({"requests"}).find("PushVariableFuncBtn 2 2; PushVariableFuncBtn 4 2"), std::string::npos);
  EXPECT_EQ(JournalCount("AnsweredCall call=2"), 0);
  Nec({"clearrequests"});
  Answer(0, 1, 0);  // line 0: the call waiting for its answer
  WaitCallCommand(kSession, "AnsweredCall call=2");
  EXPECT_NE(Nec({"requests"}).find("SetSendVolume 1"), std::string::npos);

  CommandReaches(3, 2, "HoldCall");
  Line(6, 2);
  WaitCallCommand(kSession, "HoldCall call=2");
  CommandReaches(4, 2, "PushVariableFuncBtn 4 2");  // not line 1: line key and answer button
  Answer(0, 1, 2);
  WaitCallCommand(kSession, "ResumeCall call=2");

  ForgetJournal();
  Nec({"event", "string", "301", "1", "0"});
  WaitCallCommand(kSession, "MuteCall mute=on");
  Nec({"event", "string", "301", "1", "2"});  // neither muted nor unmuted
  Nec({"event", "string", "301", "1", "1"});
  WaitCallCommand(kSession, "MuteCall mute=off");
  EXPECT_EQ(JournalCount("MuteCall"), 2);
  CommandReaches(11, 2, "SetSendVolume 0");
  Nec({"clearrequests"});
  Command(22, 2, {"dtmf=5#"});
  ASSERT_TRUE(WaitRequest("SendDigits 5#")) << Nec({"requests"});

  // A call state of another plug-in, even one differing only in letter case, is not the softphone's.
  Nec({"clearrequests"});
  Command(3, 2, {"source=nec sp350"});
  Command(2, 2);
  ASSERT_TRUE(WaitRequest("DropCall")) << Nec({"requests"});
  EXPECT_EQ(Nec({"requests"}).find("HoldCall"), std::string::npos) << Nec({"requests"});
  // The entry went with the runtime's end: the softphone's idle line finds nothing to end.
  ForgetJournal();
  Line(0, 2);
  Ringing(3);
  EXPECT_EQ(JournalCount("TerminateCall"), 0) << m_ctl.Ok({"journal"});
}

TEST_F(NecEndToEndTest, AFailedAnswerPutsTheCallBackAndAsksForTheLine) {
  Attach();
  Ringing(2);
  CommandReaches(1, 2, "PushVariableFuncBtn 4 2");
  Nec({"clearrequests"});
  Answer(0, 0, 2);
  ASSERT_TRUE(WaitRequest("GetLineStatus 2")) << Nec({"requests"});
  // Ringing again: the softphone's connected line is an answer, not a resume.
  Line(5, 2);
  WaitCallCommand(kSession, "AnsweredCall call=2");
  EXPECT_EQ(JournalCount("ResumeCall"), 0);
  // The softphone drops it.
  Answer(3, 0, 2);
  WaitCallCommand(kSession, "TerminateCall call=2");
}

TEST_F(NecEndToEndTest, ASwapResumesTheSecondCallOnceTheFirstIsHeld) {
  Attach();
  Line(5, 1);  // a call the user placed
  WaitCallCommand(kSession, "OutgoingCall call=1");
  Ringing(2);
  Line(5, 2);
  WaitCallCommand(kSession, "AnsweredCall call=2");
  Line(6, 2);
  WaitCallCommand(kSession, "HoldCall call=2");
  Line(5, 1);  // call 1 is the active one again
  WaitCallCommand(kSession, "AnsweredCall call=1");

  // Hold 1 and resume 2 before the softphone confirms the hold: 2 waits.
  CommandReaches(3, 1, "HoldCall");
  Nec({"clearrequests"});
  Command(4, 2);
  Command(12, 2);  // a later command shows the resume was handled
  ASSERT_TRUE(WaitRequest("SetSendVolume 1")) << Nec({"requests"});
  EXPECT_EQ(Nec({"requests"}).find("PushVariableFuncBtn"), std::string::npos) << Nec({"requests"});
  Answer(0, 1, 0);  // the hold of call 1 confirmed
  WaitCallCommand(kSession, "HoldCall call=1");
  ASSERT_TRUE(WaitRequest("PushVariableFuncBtn 4 2")) << Nec({"requests"});
  Answer(0, 1, 0);
  WaitCallCommand(kSession, "ResumeCall call=2");

  // With call 2 gone, resuming call 1 (line 1) retrieves it.
  Line(21, 2);
  WaitCallCommand(kSession, "TerminateCall call=2");
  CommandReaches(4, 1, "RetrieveCall");
  Answer(6, 1, 1);
  WaitCallCommand(kSession, "ResumeCall call=1");
}

TEST_F(NecEndToEndTest, DialRequestsAndTwoSoftphoneProcesses) {
  Attach();
  m_ctl.Ok({"process", "start", "ClientPhone32"});
  m_ctl.Ok({"dial", kSession, "5550100"});
  ASSERT_TRUE(WaitRequest("DialCall 5550100")) << Nec({"requests"});
  ForgetJournal();
  m_ctl.Ok({"process", "stop", "ClientPhone32"});
  m_ctl.Ok({"dial", kSession, "5550101"});
  ASSERT_TRUE(WaitRequest("DialCall 5550101")) << Nec({"requests"});
  EXPECT_EQ(JournalCount("plugin-status 1700 5"), 0);
  m_ctl.Ok({"process", "stop", "ClientPhone32"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1700 5")) << m_ctl.Ok({"journal"});
  EXPECT_TRUE(WaitRequest("End")) << Nec({"requests"});
}

TEST_F(NecEndToEndTest, ASoftphoneThatDoesNotInitialiseIsStartedOverUntilItDoes) {
  Begin();
  Nec({"init", "never"});
  m_ctl.Ok({"process", "start", "ClientPhone32"});
  ASSERT_TRUE(WaitRequests("Initialize; End; Start; Initialize")) << Nec({"requests"});
  EXPECT_TRUE(m_ctl.WaitJournal("plugin-status 1700 5")) << m_ctl.Ok({"journal"});
  Nec({"init", "fail"});
  Nec({"clearrequests"});
  ASSERT_TRUE(WaitRequests("Initialize; End; Start; Initialize")) << Nec({"requests"});
  EXPECT_EQ(JournalCount("plugin-status 1700 2"), 0);
  Nec({"init", "ok"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1700 2")) << m_ctl.Ok({"journal"});
}

TEST_F(NecEndToEndTest, TheInitialisationCheckRunsOnTheSuitesClock) {
  Begin();
  m_ctl.Ok({"clock", "hold"});
  Nec({"init", "never"});
  m_ctl.Ok({"process", "start", "ClientPhone32"});
  ASSERT_TRUE(WaitRequests("Start; Initialize")) << Nec({"requests"});
  // Lets the worker arm its check after Initialize (a settling time of the test).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m_ctl.Ok({"clock", "advance", "2900"});
  EXPECT_EQ(Nec({"requests"}), "Start; Initialize");
  m_ctl.Ok({"clock", "advance", "100"});
  EXPECT_TRUE(WaitRequests("Start; Initialize; End; Start; Initialize")) << Nec({"requests"});
  // Confirmed within the next 3000 ms: the check finds the plug-in initialised and leaves it.
  Nec({"event", "init", "1"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1700 2")) << m_ctl.Ok({"journal"});
  m_ctl.Ok({"clock", "advance", "3000"});
  Nec({"event", "tone", "1"});  // an event the plug-in does not handle changes nothing either
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Nec({"requests"}), "Start; Initialize; End; Start; Initialize");
  m_ctl.Ok({"clock", "run", "50"});
}

TEST_F(NecEndToEndTest, ExitWhileTheSoftphoneIsStillInitialisingEndsAndReleasesIt) {
  Begin();
  m_ctl.Ok({"clock", "hold"});  // the 3 s check never starts it over
  Nec({"init", "never"});
  m_ctl.Ok({"process", "start", "ClientPhone32"});
  ASSERT_TRUE(WaitRequest("Initialize")) << Nec({"requests"});
  EXPECT_EQ(m_necHost->Stop(), 0);
  m_started = false;
  const std::string log = m_scratch.Log();
  EXPECT_NE(log.find("NECReceiver::DetachNEC <> done"), std::string::npos) << log;
}

// The headset's talk and flash buttons round the whole loop: the softphone rings, the button
// answers through the runtime and the plug-in, the softphone confirms by itself and the runtime
// shows the call active; hold and resume the same way; the button ends the call and the
// softphone's line is idle again.
TEST_F(NecEndToEndTest, TheHeadsetsButtonsAnswerHoldResumeAndEndASoftphoneCall) {
  Attach();
  m_ctl.Ok({"attach", "usb"});
  Nec({"ring", "2", "5551234"});
  WaitCallCommand(kSession, "IncomingCall call=2");
  WaitCallCommand(kSession, "InsertCall call=2");
  EXPECT_EQ(Nec({"lines"}), "2=9");

  Press("talk");
  WaitCallCommand(kSession, "AnsweredCall call=2");
  EXPECT_EQ(Nec({"lines"}), "2=5");
  EXPECT_NE(Nec({"requests"}).find("PushVariableFuncBtn 2 2; PushVariableFuncBtn 4 2"), std::string::npos);
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return Calls().find(R"("state":"active")") != std::string::npos; })) << Calls();

  Press("flash");
  WaitCallCommand(kSession, "HoldCall call=2");
  EXPECT_EQ(Nec({"lines"}), "2=6");
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return Calls().find(R"("state":"held")") != std::string::npos; })) << Calls();
  ForgetJournal();
  Press("flash");  // line 2: the line key and the answer button take it back
  WaitCallCommand(kSession, "AnsweredCall call=2");
  EXPECT_EQ(Nec({"lines"}), "2=5");
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return Calls().find(R"("state":"active")") != std::string::npos; })) << Calls();

  Press("talk");
  ASSERT_TRUE(WaitRequest("DropCall")) << Nec({"requests"});
  EXPECT_TRUE(HostTesting::WaitUntil([&] { return Nec({"lines"}) == "idle"; })) << Nec({"lines"});
  // An end the runtime asked for is not reported back to it.
  EXPECT_EQ(JournalCount("TerminateCall"), 0);
}

// The softphone refuses a request: the plug-in puts the call's state back, asks the softphone for
// the line and follows what it reports; the same request goes through when it is made again.
struct RefusalCase {
  const char* name;
  const char* refused;
  int line;
  std::vector<int> before;  // runtime commands that bring the call where the refused one acts
  int command;              // the refused runtime command
  const char* request;      // what the softphone received for it
  const char* lineState;    // the softphone's line after the refusal
  const char* confirmed;    // what the runtime hears when the request is made again
};

class NecRefusalTest : public NecEndToEndTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(NecRefusalTest, ARefusedRequestIsPutBackAndGoesThroughAgain) {
  const RefusalCase& refusal = GetParam();
  Attach();
  const std::string line = std::to_string(refusal.line);
  Nec({"ring", line});
  WaitCallCommand(kSession, "IncomingCall call=" + line);
  for (int command : refusal.before) {
    ForgetJournal();
    Command(command, refusal.line);
    WaitCallCommand(kSession, (command == 1 ? "AnsweredCall call=" : "HoldCall call=") + line);
  }
  Nec({"refuse", refusal.refused, "1"});
  ForgetJournal();
  CommandReaches(refusal.command, refusal.line, refusal.request);
  ASSERT_TRUE(WaitRequest("GetLineStatus " + line)) << Nec({"requests"});
  EXPECT_EQ(Nec({"lines"}), line + "=" + refusal.lineState);
  CommandReaches(refusal.command, refusal.line, refusal.request);
  WaitCallCommand(kSession, std::string(refusal.confirmed) + " call=" + line);
  // The far end hangs up: the call ends in the runtime too.
  Nec({"hangup", line});
  WaitCallCommand(kSession, "TerminateCall call=" + line);
  EXPECT_EQ(Nec({"lines"}), "idle");
}

INSTANTIATE_TEST_SUITE_P(Requests, NecRefusalTest,
                         ::testing::Values(RefusalCase{"Answer", "answer", 2, {}, 1, "PushVariableFuncBtn 4 2", "9", "AnsweredCall"},
                                           RefusalCase{"Hold", "hold", 2, {1}, 3, "HoldCall", "5", "HoldCall"},
                                           RefusalCase{"Retrieve", "retrieve", 1, {1, 3}, 4, "RetrieveCall", "6", "ResumeCall"}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST_F(NecEndToEndTest, ASecondInitialisationAnswerRegistersNoSecondSession) {
  Attach();
  Nec({"event", "init", "1"});
  Nec({"ring", "3"});  // handled after the answer
  WaitCallCommand(kSession, "IncomingCall call=3");
  EXPECT_EQ(JournalCount("session-registered"), 1) << m_ctl.Ok({"journal"});
  // The one session goes with the softphone.
  m_ctl.Ok({"process", "stop", "ClientPhone32"});
  // The plug-in reports its status before it unregisters its session: wait for the last step.
  ASSERT_TRUE(m_ctl.WaitJournal("session-unregistered NEC SP350")) << m_ctl.Ok({"journal"});
  EXPECT_EQ(JournalCount("session-unregistered"), 1) << m_ctl.Ok({"journal"});
}

// The installed-adapter test, read once at the start: (uninstall key's display name or none,
// driver in the softphone's folder, attaches).
struct AdapterCase {
  const char* name;
  const char16_t* displayName;
  bool driver;
  bool attaches;
};

class NecAdapterTest : public NecEndToEndTest, public ::testing::WithParamInterface<AdapterCase> {};

TEST_P(NecAdapterTest, TheAdapterOrTheDriverKeepsThePluginAway) {
  const AdapterCase& adapter = GetParam();
  if (adapter.displayName != nullptr) {
    SetMachineText(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{7748E64B-AC71-466E-B728-6CAE76741E3A}", u"DisplayName",
                   adapter.displayName);
  }
  const std::string folder = m_scratch.root + "/nec";
  std::filesystem::create_directories(folder);
  SetMachineText(u"SOFTWARE\\NEC\\SP350\\Env", u"InstallDir", Velmora::Platform::ToUtf16(folder));
  if (adapter.driver) std::ofstream(folder + "/libVelmoraDriver.so") << "driver";
  Begin();
  m_ctl.Ok({"process", "start", "ClientPhone32"});
  if (adapter.attaches) {
    ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1700 2")) << m_ctl.Ok({"journal"});
    return;
  }
  // Refused for good: no object, no session; the end of the softphone still detaches.
  m_ctl.Ok({"process", "stop", "ClientPhone32"});
  ASSERT_TRUE(m_ctl.WaitJournal("plugin-status 1700 5")) << m_ctl.Ok({"journal"});
  EXPECT_EQ(Nec({"requests"}), "");
  EXPECT_EQ(JournalCount("session-registered"), 0);
}

INSTANTIATE_TEST_SUITE_P(Installations, NecAdapterTest,
                         ::testing::Values(AdapterCase{"Adapter", u"NEC Softphone Headset Adapters", false, false},
                                           AdapterCase{"AnotherProduct", u"NEC Softphone Headset Adapters (old)", false, true},
                                           AdapterCase{"NameInOtherCase", u"nec softphone headset adapters", false, true},
                                           AdapterCase{"Driver", nullptr, true, false}, AdapterCase{"Neither", nullptr, false, true}),
                         [](const ::testing::TestParamInfo<AdapterCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The exports, read from the library itself (kept mapped, as the runtime keeps its plug-ins).
TEST(NecExportsTest, OnePluginWhateverTheKeyAndItsNameCutToTheBuffer) {
  void* library = ::dlopen(VLM_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  ASSERT_NE(library, nullptr) << ::dlerror();
  const auto count = reinterpret_cast<int (*)()>(::dlsym(library, "getPluginCount"));
  const auto properties = reinterpret_cast<PluginProperties* (*)(PluginProperties*, int)>(::dlsym(library, "getPluginProperties"));
  const auto get = reinterpret_cast<int (*)(const char16_t*, IPlugin**)>(::dlsym(library, "getPlugin"));
  const auto release = reinterpret_cast<int (*)()>(::dlsym(library, "releasePlugin"));
  ASSERT_TRUE(count && properties && get && release);
  EXPECT_EQ(count(), 1);
  PluginProperties record{};
  properties(&record, 0);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&record);
  std::int32_t id = 0;
  std::memcpy(&id, bytes, 4);
  EXPECT_EQ(id, 1700);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 4)), u"NEC SP350");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 132)), u"");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 260)), u"Softphone");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 324)), u"3");
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(bytes + 388)), u"clientphone32");
  EXPECT_EQ(std::vector<std::uint8_t>(bytes + 516, bytes + 520), (std::vector<std::uint8_t>{1, 0, 1, 0}));

  IPlugin* first = nullptr;
  IPlugin* second = nullptr;
  ASSERT_EQ(get(u"anything", &first), 0);
  ASSERT_EQ(get(nullptr, &second), 0);
  EXPECT_EQ(first, second);
  char16_t name[16];
  EXPECT_EQ(first->getPluginName(name, 5), 0);
  EXPECT_EQ(std::u16string(name), u"NEC ");
  EXPECT_EQ(first->getPluginName(name, 16), 0);
  EXPECT_EQ(std::u16string(name), u"NEC SP350");
  EXPECT_EQ(release(), 0);
}

}  // namespace
