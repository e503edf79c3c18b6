// ComBridge's session, call and preference objects on the simulated runtime, both real: the
// runtime runs in this process, the plug-in is loaded as the runtime loads it and initialised with
// the runtime's session manager, and the test is a COM client calling by name through IDispatch.
#include <future>
#include <atomic>
#include "ComBridgeFixture.h"

using SessionObjectsTest = ComBridgeFixture;

Variant NullObject() { return Variant::Dispatch(nullptr); }

TEST_F(SessionObjectsTest, ClientsReportCallsAndEverySinkHearsTheHeadsetsRequests) {
  ComPtr<IDispatch> session = Register(manager.Get(), u"ComClient");
  ASSERT_TRUE(session);
  EXPECT_EQ(Get(session.Get(), u"PluginName").TextValue(), u"ComClient");
  EXPECT_FALSE(Get(session.Get(), u"SessionId").TextValue().empty());
  Variant command;
  ASSERT_EQ(InvokeByName(session.Get(), u"GetCallCommand", DISPATCH_METHOD, {}, &command), S_OK);
  ComPtr<IDispatch> commands = Object(command);
  ASSERT_TRUE(commands);

  // Two clients advised on the session, two on the manager: each one hears every event.
  Listener first(kCallEvents), second(kCallEvents), managerFirst(kSessionManagerEvents), managerSecond(kSessionManagerEvents);
  DWORD cookies[4] = {};
  ASSERT_EQ(AdviseSink(session.Get(), kCallEvents, first.Sink(), &cookies[0]), S_OK);
  ASSERT_EQ(AdviseSink(session.Get(), kCallEvents, second.Sink(), &cookies[1]), S_OK);
  ASSERT_EQ(AdviseSink(manager.Get(), kSessionManagerEvents, managerFirst.Sink(), &cookies[2]), S_OK);
  ASSERT_EQ(AdviseSink(manager.Get(), kSessionManagerEvents, managerSecond.Sink(), &cookies[3]), S_OK);

  // Any ring tone reaches the runtime as 0, a route other than 1 as 0.
  ComPtr<IDispatch> call = NewCall(5);
  ASSERT_EQ(Command(commands.Get(), u"IncomingCall", {Variant::Dispatch(call.Get()), NullObject(), Variant::Int32(2), Variant::Int32(5)}), S_OK);
  EXPECT_TRUE(Journaled("call-command ComClient IncomingCall call=5 tone=0 result=0"));
  for (Listener* listener : {&managerFirst, &managerSecond}) {
    auto [id, args] = listener->Next();
    EXPECT_EQ(id, 2);
    ASSERT_TRUE(args);
    EXPECT_EQ(Get(args.Get(), u"CallState").lVal, 7);  // ringing
    EXPECT_EQ(Get(args.Get(), u"CallSource").TextValue(), u"ComClient");
  }

  // The headset's talk button answers: the session's clients hear the request.
  ASSERT_TRUE(control->PressButton("", TrilloSim::Button::Talk).ok);
  for (Listener* listener : {&first, &second}) {
    auto [id, args] = listener->Next();
    EXPECT_EQ(id, 2);
    ASSERT_TRUE(args);
    EXPECT_EQ(Get(args.Get(), u"CallState").lVal, 1);  // accept
    ComPtr<IDispatch> eventCall = Object(Get(args.Get(), u"call"));
    ASSERT_TRUE(eventCall);
    EXPECT_EQ(Get(eventCall.Get(), u"Id").lVal, 5);
    EXPECT_EQ(Get(eventCall.Get(), u"InConference").boolVal, VARIANT_FALSE);
  }

  // Answered, held, resumed, terminated: each reaches the runtime and its state the manager's clients.
  const std::pair<const char16_t*, int> steps[] = {{u"AnsweredCall", 6}, {u"HoldCall", 3}, {u"ResumeCall", 4}, {u"TerminateCall", 8}};
  for (const auto& [method, state] : steps) {
    ASSERT_EQ(Command(commands.Get(), method, {Variant::Dispatch(call.Get())}), S_OK);
    EXPECT_TRUE(Journaled("call-command ComClient " + std::string(method, method + std::char_traits<char16_t>::length(method)) +
                          " call=5 result=0"));
    for (Listener* listener : {&managerFirst, &managerSecond}) {
      auto [id, args] = listener->Next();
      ASSERT_TRUE(args);
      EXPECT_EQ(Get(args.Get(), u"CallState").lVal, state);
    }
  }

  // An outgoing call to the speaker keeps route 1; a call the runtime does not know is refused.
  ComPtr<IDispatch> outgoing = NewCall(6);
  ASSERT_EQ(Command(commands.Get(), u"OutgoingCall", {Variant::Dispatch(outgoing.Get()), NullObject(), Variant::Int32(1)}), S_OK);
  const auto calls = control->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].callId, 6);
  EXPECT_EQ(calls[0].route, 1);
  EXPECT_EQ(Command(commands.Get(), u"HoldCall", {Variant::Dispatch(NewCall(99).Get())}), E_FAIL);  // runtime 3 maps to E_FAIL
  // No call: E_INVALIDARG and nothing reaches the runtime.
  control->ClearJournal();
  EXPECT_EQ(Command(commands.Get(), u"MuteCall", {NullObject(), Variant::Bool(true)}), E_INVALIDARG);
  EXPECT_EQ(Command(commands.Get(), u"MakeCall", {NullObject()}), E_INVALIDARG);
  EXPECT_TRUE(control->Journal().empty());

  for (int i = 0; i < 2; ++i) EXPECT_EQ(UnadviseSink(session.Get(), kCallEvents, cookies[i]), S_OK);
  for (int i = 2; i < 4; ++i) EXPECT_EQ(UnadviseSink(manager.Get(), kSessionManagerEvents, cookies[i]), S_OK);
  EXPECT_EQ(InvokeByName(manager.Get(), u"Unregister", DISPATCH_METHOD, {Variant::Dispatch(session.Get())}), S_OK);
  EXPECT_TRUE(control->Sessions().empty());
}

TEST_F(SessionObjectsTest, CallEventArgumentsConvertTheRuntimesRecord) {
  ComPtr<IDispatch> session = Register(manager.Get(), u"Converted");
  Listener listener(kCallEvents);
  DWORD cookie = 0;
  ASSERT_EQ(AdviseSink(session.Get(), kCallEvents, listener.Sink(), &cookie), S_OK);
  // Runtime 25 and up come out one lower; 24 is unknown; 23 stays.
  const std::pair<int, int> states[] = {{25, 24}, {33, 32}, {24, 0}, {23, 23}, {34, 0}};
  for (const auto& [raw, converted] : states) {
    const TrilloSim::ControlResult raised = control->RaiseCallState("Converted", raw, 11);
    ASSERT_TRUE(raised.ok) << raised.error;
    auto [id, args] = listener.Next();
    ASSERT_TRUE(args) << raw;
    EXPECT_EQ(Get(args.Get(), u"CallState").lVal, converted) << raw;
    EXPECT_EQ(Get(args.Get(), u"DeviceEventKind").lVal, 4);  // the runtime's 0: unknown
    Variant option;
    EXPECT_EQ(InvokeByName(args.Get(), u"GetOptions", DISPATCH_METHOD, {Variant::Text(u"LineType")}, &option), S_OK);
    EXPECT_EQ(option.TextValue(), u"LINE_TYPE_VOIP");
    EXPECT_EQ(InvokeByName(args.Get(), u"GetOptions", DISPATCH_METHOD, {Variant::Text(u"linetype")}, &option), E_FAIL);
  }
  // A dial request: its contact.
  ASSERT_TRUE(control->RequestCall("Converted", "555 0100", "Ada").ok);
  auto [id, args] = listener.Next();
  EXPECT_EQ(id, 1);
  ASSERT_TRUE(args);
  ComPtr<IDispatch> contact = Object(Get(args.Get(), u"contact"));
  ASSERT_TRUE(contact);
  EXPECT_EQ(Get(contact.Get(), u"Phone").TextValue(), u"555 0100");
  EXPECT_EQ(Get(contact.Get(), u"Name").TextValue(), u"Ada");
}

TEST_F(SessionObjectsTest, CallCommandLogsWhatItIsGiven) {
  ComPtr<IDispatch> session = Register(manager.Get(), u"Logged");
  EXPECT_TRUE(Logged("CCOMSessionManager::Register <> COM SessionManager Register session: " +
                     Velmora::Platform::ToUtf8(Get(session.Get(), u"SessionId").TextValue())));
  Variant command;
  ASSERT_EQ(InvokeByName(session.Get(), u"GetCallCommand", DISPATCH_METHOD, {}, &command), S_OK);
  ComPtr<IDispatch> call = NewCall(12);
  ASSERT_EQ(Put(call.Get(), u"ConferenceId", Variant::Int32(3)), S_OK);
  // Only VARIANT_TRUE sets the flag.
  Variant one;
  one.vt = VT_BOOL;
  one.boolVal = 1;
  ASSERT_EQ(Put(call.Get(), u"InConference", one), S_OK);
  EXPECT_EQ(Get(call.Get(), u"InConference").boolVal, VARIANT_FALSE);
  ASSERT_EQ(Put(call.Get(), u"InConference", Variant::Bool(true)), S_OK);
  // A call the runtime does not know: its answer 3 is E_FAIL, the line is written before.
  EXPECT_EQ(Command(Object(command).Get(), u"SetConferenceId", {Variant::Dispatch(call.Get())}), E_FAIL);
  EXPECT_TRUE(Logged("CCOMCallCommand::SetConferenceId <> COM CCOMCallCommand::SetConferenceId  <Call:Id: 12 InConf: TRUE ConfID:3>"));
  EXPECT_EQ(Command(Object(command).Get(), u"MuteCall", {Variant::Dispatch(call.Get()), one}), S_OK);
  EXPECT_TRUE(Journaled("call-command Logged MuteCall mute=off result=0"));
  EXPECT_TRUE(Logged("COM CCOMCallCommand::MuteCall mute: FALSE  <Call:Id: 12 InConf: TRUE ConfID:3>"));
  // A contact a client made holds no contact: every label, empty.
  ComPtr<IDispatch> contact = Create(MakeGuid("5364957A-7ABA-4487-A7C7-BC0A3A43DCC0"));
  Get(contact.Get(), u"Name", E_FAIL);
  Command(Object(command).Get(), u"MakeCall", {Variant::Dispatch(contact.Get())});
  EXPECT_TRUE(Logged("COM CCOMCallCommand::MakeCall  <Contact: Email: Friendly Name: Home Phone: Mobile Phone: Name: Phone: SIP: "
                     "Work Phone: Id:0>"));
}

TEST_F(SessionObjectsTest, RegistrationEdges) {
  // No name: refused before the runtime is asked.
  Variant holder;
  Variant out;
  out.vt = VT_BYREF | VT_VARIANT;
  out.pvarVal = &holder;
  Variant noName;
  noName.vt = VT_BSTR;
  noName.bstrVal = nullptr;
  EXPECT_EQ(InvokeByName(manager.Get(), u"Register", DISPATCH_METHOD, {noName, out}), E_FAIL);
  EXPECT_TRUE(control->Sessions().empty());
  EXPECT_EQ(InvokeByName(manager.Get(), u"Unregister", DISPATCH_METHOD, {NullObject()}), E_INVALIDARG);

  // Two sessions of one name are two sessions: unregistering the second leaves the first.
  ComPtr<IDispatch> one = Register(manager.Get(), u"Twice");
  ComPtr<IDispatch> two = Register(manager.Get(), u"Twice");
  ASSERT_EQ(control->Sessions().size(), 2u);
  const std::u16string firstId = Get(one.Get(), u"SessionId").TextValue();
  EXPECT_EQ(InvokeByName(manager.Get(), u"Unregister", DISPATCH_METHOD, {Variant::Dispatch(two.Get())}), S_OK);
  ASSERT_EQ(control->Sessions().size(), 1u);
  EXPECT_EQ(Get(one.Get(), u"SessionId").TextValue(), firstId);
  // Again, or an object this manager did not make: E_FAIL, nothing changes.
  EXPECT_EQ(InvokeByName(manager.Get(), u"Unregister", DISPATCH_METHOD, {Variant::Dispatch(two.Get())}), E_FAIL);
  EXPECT_EQ(InvokeByName(manager.Get(), u"Unregister", DISPATCH_METHOD, {Variant::Dispatch(NewCall(1).Get())}), E_FAIL);
  ComPtr<IDispatch> otherManager = Create(kSessionManager);
  EXPECT_EQ(InvokeByName(otherManager.Get(), u"Unregister", DISPATCH_METHOD, {Variant::Dispatch(one.Get())}), E_FAIL);
  EXPECT_EQ(control->Sessions().size(), 1u);
  // An unregistered session object answers E_FAIL to its getters.
  Get(two.Get(), u"SessionId", E_FAIL);
  Variant command;
  EXPECT_EQ(InvokeByName(two.Get(), u"GetCallCommand", DISPATCH_METHOD, {}, &command), E_FAIL);

  // The manager's end unregisters what is left.
  manager.Reset();
  EXPECT_TRUE(control->Sessions().empty());
}

TEST_F(SessionObjectsTest, ActiveDeviceNeedsADevice) {
  ComPtr<IDispatch> session = Register(manager.Get(), u"Devices");
  ASSERT_TRUE(control->DetachDevice(devicePath).ok);
  Variant device;
  EXPECT_EQ(InvokeByName(session.Get(), u"GetActiveDevice", DISPATCH_METHOD, {}, &device), E_NOINTERFACE);
}

TEST_F(SessionObjectsTest, UserPreferencesAndCallManagerState) {
  ComPtr<IDispatch> preferences = Object(Get(manager.Get(), u"UserPreference"));
  ASSERT_TRUE(preferences);
  EXPECT_EQ(Put(preferences.Get(), u"DonAction", Variant::Text(u"busy")), S_OK);
  EXPECT_EQ(Get(preferences.Get(), u"DonAction").TextValue(), u"busy");
  // A value the runtime refuses is not stored, and the client hears so.
  for (const char16_t* name : {u"DonAction", u"MediaPlayerActionIncomingCall"}) {
    const Variant before = Get(preferences.Get(), name);
    EXPECT_EQ(Put(preferences.Get(), name, Variant::Text(u"sideways")), E_INVALIDARG);
    EXPECT_EQ(Get(preferences.Get(), name).TextValue(), before.TextValue());
  }
  // Only VARIANT_TRUE is true.
  Variant one;
  one.vt = VT_BOOL;
  one.boolVal = 1;
  EXPECT_EQ(Put(preferences.Get(), u"RingPCAndHS", Variant::Bool(true)), S_OK);
  EXPECT_EQ(Get(preferences.Get(), u"RingPCAndHS").boolVal, VARIANT_TRUE);
  EXPECT_EQ(Put(preferences.Get(), u"RingPCAndHS", one), S_OK);
  EXPECT_EQ(Get(preferences.Get(), u"RingPCAndHS").boolVal, VARIANT_FALSE);

  // Softphones by name: a known one is stored by its id, an unknown one refused and nothing stored.
  const int pluginId = 4242;
  ISession* softphone = nullptr;
  ASSERT_EQ(host->registerSession(u"Softphone", pluginId, &softphone), 0);
  EXPECT_EQ(Put(preferences.Get(), u"DefaultSoftphone", Variant::Text(u"Softphone")), S_OK);
  IUserPreference* runtime = nullptr;
  ASSERT_EQ(runtimeManager->getUserPreference(&runtime), 0);
  EXPECT_EQ(runtime->getDefaultSoftphone(), pluginId);
  EXPECT_EQ(Put(preferences.Get(), u"DefaultSoftphone", Variant::Text(u"NoSuchSoftphone")), E_INVALIDARG);
  EXPECT_EQ(runtime->getDefaultSoftphone(), pluginId);
  runtime->setEscalateToVoiceSoftPhone(4711);  // an id nobody has
  EXPECT_EQ(Get(preferences.Get(), u"EscalateToVoiceSoftPhone").TextValue(), u"");

  host->unregisterSession(softphone);
  softphone->release();

  // The call-manager state lists the calls with their sources.
  ComPtr<IDispatch> session = Register(manager.Get(), u"Softphone");
  Variant command;
  ASSERT_EQ(InvokeByName(session.Get(), u"GetCallCommand", DISPATCH_METHOD, {}, &command), S_OK);
  for (int id : {21, 22}) {
    ASSERT_EQ(Command(Object(command).Get(), u"IncomingCall", {Variant::Dispatch(NewCall(id).Get()), NullObject(), Variant::Int32(0), Variant::Int32(0)}), S_OK);
  }
  ComPtr<IDispatch> state = Object(Get(manager.Get(), u"CallManagerState"));
  ASSERT_TRUE(state);
  EXPECT_EQ(Get(state.Get(), u"HasActiveCall").boolVal, VARIANT_FALSE);
  Variant calls = Get(state.Get(), u"Calls");
  ASSERT_EQ(calls.vt, VT_ARRAY | VT_DISPATCH);
  std::int32_t low = 0, high = -1;
  SafeArrayGetLBound(calls.parray, 1, &low);
  SafeArrayGetUBound(calls.parray, 1, &high);
  ASSERT_EQ(high - low + 1, 2);
  for (std::int32_t i = 0; i <= high; ++i) {
    IDispatch* element = nullptr;
    ASSERT_EQ(SafeArrayGetElement(calls.parray, &i, &element), S_OK);
    ComPtr<IDispatch> info = ComPtr<IDispatch>::Attach(element);
    EXPECT_EQ(Get(info.Get(), u"CallId").lVal, 21 + i);
    EXPECT_EQ(Get(info.Get(), u"CallSource").TextValue(), u"Softphone");
    EXPECT_FALSE(Get(info.Get(), u"SessionId").TextValue().empty());
    // The second face answers its own DISPIDs; the runtime's calls keep no durations.
    ComPtr<IDispatch> ext;
    ASSERT_EQ(info->QueryInterface(kCallInfoExt, ext.PutVoid()), S_OK);
    EXPECT_EQ(InvokeDispatch(ext.Get(), 5, DISPATCH_PROPERTYGET, {}), E_FAIL);
    EXPECT_EQ(InvokeDispatch(info.Get(), 5, DISPATCH_PROPERTYGET, {}), DISP_E_MEMBERNOTFOUND);
  }
  // By id, on the second face: an unknown id is no call.
  ComPtr<IDispatch> ext;
  ASSERT_EQ(state->QueryInterface(kCallManagerStateExt, ext.PutVoid()), S_OK);
  Variant found;
  ASSERT_EQ(InvokeDispatch(ext.Get(), 1, DISPATCH_METHOD, {Variant::Int32(22)}, &found), S_OK);
  ASSERT_TRUE(Object(found));
  EXPECT_EQ(Get(Object(found).Get(), u"CallId").lVal, 22);
  ASSERT_EQ(InvokeDispatch(ext.Get(), 1, DISPATCH_METHOD, {Variant::Int32(99)}, &found), S_OK);
  EXPECT_FALSE(Object(found));
}

// Two clients registering, calling and unregistering at once from several threads while the
// headset raises events.
TEST_F(SessionObjectsTest, ClientsOnSeveralThreadsAtOnce) {
  ComPtr<IDispatch> otherManager = Create(kSessionManager);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    IDispatch* on = (t % 2 == 0 ? manager : otherManager).Get();
    threads.emplace_back([&, on, t] {
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      for (int round = 0; round < 10; ++round) {
        ComPtr<IDispatch> session = Register(on, u"Busy" + std::u16string(1, static_cast<char16_t>(u'0' + t)));
        Listener listener(kCallEvents);
        DWORD cookie = 0;
        if (!session || FAILED(AdviseSink(session.Get(), kCallEvents, listener.Sink(), &cookie))) {
          ++failures;
          continue;
        }
        Variant command;
        if (FAILED(InvokeByName(session.Get(), u"GetCallCommand", DISPATCH_METHOD, {}, &command))) ++failures;
        ComPtr<IDispatch> call = NewCall(1000 * (t + 1) + round);
        if (FAILED(Command(Object(command).Get(), u"IncomingCall", {Variant::Dispatch(call.Get()), NullObject(), Variant::Int32(0), Variant::Int32(0)}))) ++failures;
        control->PressButton("", TrilloSim::Button::Talk);
        Command(Object(command).Get(), u"TerminateCall", {Variant::Dispatch(call.Get())});
        UnadviseSink(session.Get(), kCallEvents, cookie);
        if (FAILED(InvokeByName(on, u"Unregister", DISPATCH_METHOD, {Variant::Dispatch(session.Get())}))) ++failures;
      }
      CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(control->WaitForEvents(kLimitMs));
  EXPECT_EQ(Drain(), 1);
  EXPECT_TRUE(control->Sessions().empty());
}

// The active object's queue as the runtime's events fill it: an empty job, one that throws, and
// jobs of the test's own (kind 2: `run(context)`).
using QueueFunction = int (*)(int, void (*)(void*), void*);

// A job that waits (at most the test's limit) until the test lets it go.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> open = opened.get_future().share();
  std::atomic<bool> entered{false};
  static void Wait(void* self) {
    auto* gate = static_cast<Gate*>(self);
    gate->entered = true;
    gate->open.wait_for(std::chrono::milliseconds(kLimitMs));
  }
};

TEST_F(SessionObjectsTest, AJobThatFailsOrHoldsNothingLeavesTheQueueRunning) {
  auto queue = Export<QueueFunction>("VlmComBridgeQueue");
  ASSERT_NE(queue, nullptr);
  std::atomic<int> ran{0};
  EXPECT_EQ(queue(0, nullptr, nullptr), 1);
  EXPECT_EQ(queue(1, nullptr, nullptr), 1);
  EXPECT_EQ(queue(2, [](void* count) { ++*static_cast<std::atomic<int>*>(count); }, &ran), 1);
  EXPECT_EQ(Drain(), 1);
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(Logged("COM an empty job was skipped"));
  EXPECT_TRUE(Logged("COM a job failed: a job that fails"));
}

TEST_F(SessionObjectsTest, ExitRevokesAtOnceAndTakesEverySinkOffTheRuntime) {
  ComPtr<IDispatch> session = Register(manager.Get(), u"ExitClient");
  ASSERT_TRUE(session);
  Variant device;
  ASSERT_EQ(InvokeByName(session.Get(), u"GetActiveDevice", DISPATCH_METHOD, {}, &device), S_OK);
  const IID deviceEvents = MakeGuid("939370E2-16CE-4FCC-8C7D-3E7381B33B6C");
  Listener heard(deviceEvents, {1, 2, 3, 4, 5, 6, 7});
  DWORD cookie = 0;
  ASSERT_EQ(AdviseSink(Object(device).Get(), deviceEvents, heard.Sink(), &cookie), S_OK);
  ASSERT_TRUE(control->PressButton(devicePath, TrilloSim::Button::Talk).ok);
  ASSERT_NE(heard.Next().first, 0);
  ASSERT_TRUE(control->WaitForEvents(kLimitMs));
  const std::size_t before = heard.Count();

  // The active object is held up by a job, with 1,000 events' jobs behind it.
  auto queue = Export<QueueFunction>("VlmComBridgeQueue");
  Gate gate;
  ASSERT_EQ(queue(2, &Gate::Wait, &gate), 1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) queue(2, [](void* count) { ++*static_cast<std::atomic<int>*>(count); }, &ran);
  while (!gate.entered) std::this_thread::yield();
  ASSERT_EQ(plugin->exit(), 0);
  // Revoked before exit returned: no creation reaches this process any more.
  EXPECT_FALSE(IsClassObjectRegistered(kSessionManager, CLSCTX_ALL));
  ComPtr<IDispatch> none;
  EXPECT_EQ(CoCreateInstance(kSessionManager, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, none.PutVoid()), REGDB_E_CLASSNOTREG);
  // The device's callbacks are off the runtime: its events reach nobody.
  ASSERT_TRUE(control->PressButton(devicePath, TrilloSim::Button::Talk).ok);
  EXPECT_TRUE(control->WaitForEvents(kLimitMs));
  EXPECT_EQ(heard.Count(), before);
  // The queued jobs still run, then the thread ends; no new job is taken.
  gate.opened.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLimitMs);
  while (ran < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(ran, 1000);
  EXPECT_EQ(queue(2, [](void* count) { ++*static_cast<std::atomic<int>*>(count); }, &ran), 0);
  // The objects clients hold keep answering from the runtime.
  EXPECT_EQ(Get(session.Get(), u"PluginName").TextValue(), u"ExitClient");
}

TEST_F(SessionObjectsTest, ReleaseWhileAJobRunsAndWhileTheRuntimeReportsIsClean) {
  auto getPlugin = Export<GetPluginFunction>(kGetPluginName);
  auto release = Export<ReleasePluginFunction>(kReleasePluginName);
  auto queue = Export<QueueFunction>("VlmComBridgeQueue");
  // Destroyed while a job runs: the release waits a bounded time, the job finishes on its own.
  Gate gate;  // outlives the job
  {
    ASSERT_EQ(queue(2, &Gate::Wait, &gate), 1);
    while (!gate.entered) std::this_thread::yield();
    manager.Reset();
    plugin->exit();
    EXPECT_EQ(release(), 0);
    plugin = nullptr;
    EXPECT_TRUE(Logged("COM the active object's thread is still busy: the library stays loaded"));
    gate.opened.set_value();
  }
  // Released again and again while the runtime reports call states to the session managers.
  for (int round = 0; round < 20; ++round) {
    getPlugin(nullptr, &plugin);
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(plugin->init(runtimeManager, host), 0);
    ASSERT_EQ(Drain(), 1);
    ComPtr<IDispatch> made = Create(kSessionManager);
    ASSERT_TRUE(made);
    std::atomic<bool> stop{false};
    std::atomic<int> reported{0};
    std::thread reporter([&] {
      for (int call = 1; !stop; ++call) {
        control->RaiseCallState("", 1, call);
        ++reported;
      }
    });
    while (reported < 5) std::this_thread::yield();
    made.Reset();
    plugin->exit();
    EXPECT_EQ(release(), 0);
    plugin = nullptr;
    stop = true;
    reporter.join();
  }
  EXPECT_TRUE(control->WaitForEvents(kLimitMs));
  // A plug-in again for the fixture's end.
  getPlugin(nullptr, &plugin);
  ASSERT_EQ(plugin->init(runtimeManager, host), 0);
}

}  // namespace
