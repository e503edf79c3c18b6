// The COM layer across processes on a private session bus (ctest runs this program inside
// dbus-run-session with a configuration that lists VLM_DBUS_SERVICE_DIR as its service folder).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "ScratchFolder.h"
#include "com/TestObjects.h"
#include "platform/ThreadMessages.h"
#include "platform/com/Bus.h"

namespace {

using namespace Velmora::Com;
using namespace Velmora::Com::Testing;

// Served by this process itself, in the test where the client dies, and so kept apart from the
// peer's CLSID_TestCalc.
constexpr CLSID CLSID_TestCalcHere = MakeGuid("5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A03");
constexpr auto kLimit = std::chrono::seconds(20);

// Gives each test an empty registry folder of its own and a multithreaded apartment. The interface
// tables are registered once for the whole suite.
class ComBusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The registry every process on this bus sees (the bus's own environment names it).
    if (const char* root = std::getenv("VLM_REGISTRY_ROOT")) BusRegistry() = root;
    RegisterDispInterface(TestCalcDescription());
    RegisterDispInterface(TestCalcEventsDescription());
    // Known here as a dispinterface: a proxy may stand for it.
    static const DispInterface more = [] {
      DispInterface table = TestCalcMoreDescription();
      // With this flag the table describes a face reached through IDispatch calls alone, which is
      // what a proxy can offer.
      table.dispatchOnly = true;
      return table;
    }();
    RegisterDispInterface(more);
  }
  void SetUp() override {
    ASSERT_NE(std::getenv("VLM_DBUS_SERVICE_DIR"), nullptr) << "run inside the test's private bus";
    // Has to come before the first COM call that looks up a class, so that the lookup finds this
    // test's folder and not the shared one.
    m_environment.Set("VLM_REGISTRY_ROOT", m_scratch / "registry");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_TRUE(Bus::Available());
  }
  void TearDown() override { CoUninitialize(); }

  static std::string NameOwner(const std::string& name) { return Bus::NameOwner(name); }

  // Waits (with a generous limit) until `done` holds.
  template <class Condition>
  static bool WaitFor(Condition done) {
    const auto end = std::chrono::steady_clock::now() + kLimit;
    // The condition is tried before the time is checked, so it runs at least once, and a true
    // result returns without sleeping.
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  static std::string& BusRegistry() {
    // Made on first use, and handed out by reference so that SetUpTestSuite can fill it.
    static std::string root;
    return root;
  }

  // Declared before m_environment and therefore destroyed after it: the folder outlasts the
  // setting that names it.
  Velmora::Testing::ScratchFolder m_scratch;
  Velmora::Testing::ScopedEnvironment m_environment;
};

TEST_F(ComBusTest, TheSurrogateHostServesAnInProcessServerToEveryProcess) {
  ASSERT_FALSE(BusRegistry().empty());
  // The bus starts the surrogate with the bus's environment, not this test's, so the class must be
  // registered where that process will look. SetUp had chosen the scratch folder.
  m_environment.Set("VLM_REGISTRY_ROOT", BusRegistry());
  Bus::ClassRegistration registration = TestRegistration(CLSID_TestCalcInproc, u"TestCalcShared", u"" VLM_COM_TEST_SERVER, false);
  // The class itself is a library; naming a surrogate is what lets CLSCTX_LOCAL_SERVER find a
  // process to load it.
  registration.surrogate = u"" VLM_COM_SURROGATE;
  ASSERT_EQ(Bus::RegisterClass(registration), S_OK);
  // Two clients' objects, both in the one surrogate process the bus started.
  ComPtr<IDispatch> first, second;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalcInproc, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, first.PutVoid()), S_OK);
  const std::string host = NameOwner("Velmora.TestCalcShared");
  EXPECT_FALSE(host.empty());
  // The owner is another connection than ours, so the object does not live in this process.
  EXPECT_NE(host, Bus::UniqueName());
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalcInproc, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, second.PutVoid()), S_OK);
  // The same owner as before: the second creation reached the running host and started no other.
  EXPECT_EQ(NameOwner("Velmora.TestCalcShared"), host);
  Variant result;
  ASSERT_EQ(InvokeByName(second.Get(), u"Add", DISPATCH_METHOD, {Variant::Int32(1), Variant::Int32(2)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 3);
  // In-process creation still loads the library here.
  ComPtr<IDispatch> local;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalcInproc, nullptr, CLSCTX_INPROC_SERVER, IDispatch::kIid, local.PutVoid()), S_OK);
  // The bus's registry is shared and outlives this test, unlike the scratch folder, so the class
  // is taken out by hand.
  EXPECT_EQ(Bus::UnregisterClass(registration), S_OK);
}

TEST_F(ComBusTest, AnotherProcessServesByActivationCallsEventsAndObjectsOfTheClient) {
  // The installer's part: the class's keys and its service file; nothing runs it yet.
  const std::string command = std::string(VLM_COM_TEST_PEER) + " serve " + (m_scratch / "registry");
  ASSERT_EQ(std::system((std::string(VLM_COM_TEST_PEER) + " register " + (m_scratch / "registry") + " '" + command + "'").c_str()), 0);
  // Registering wrote the keys only: with no owner for the name, the creation further down is what
  // starts the server.
  EXPECT_EQ(NameOwner("Velmora.TestCalc"), "");

  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(u"Velmora.TestCalc", &clsid), S_OK);
  ComPtr<IDispatch> calc;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, calc.PutVoid()), S_OK);
  const std::string server = NameOwner("Velmora.TestCalc");
  EXPECT_FALSE(server.empty());
  // The server owns two names, one from the ProgID and one from the CLSID, on the same connection.
  EXPECT_EQ(NameOwner(Bus::ClsidBusName(CLSID_TestCalc)), server);
  // A typed vtable cannot cross: the proxy answers IDispatch only.
  ComPtr<ITestCalc> typed;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, ITestCalc::kIid, typed.PutVoid()), E_NOINTERFACE);

  // By name and by DISPID, a property, an out parameter, and wrong argument types.
  Variant result;
  ASSERT_EQ(InvokeByName(calc.Get(), u"Add", DISPATCH_METHOD, {Variant::Int32(40), Variant::Int32(2)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 42);
  // The arguments are converted to the method's types: the Int16 -1 and the text "5" add up to 4.
  ASSERT_EQ(InvokeDispatch(calc.Get(), 1, DISPATCH_METHOD, {Variant::Int16(-1), Variant::Text(u"5")}, &result), S_OK);
  EXPECT_EQ(result.lVal, 4);
  ASSERT_EQ(InvokeDispatch(calc.Get(), 2, DISPATCH_PROPERTYPUT, {Variant::Text(u"remote")}), S_OK);
  ASSERT_EQ(InvokeByName(calc.Get(), u"Name", DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(result.TextValue(), u"remote");
  BSTR rest = nullptr;
  Variant restSlot;
  // An out argument: the slot holds the address of rest, and the call stores the new string there.
  restSlot.vt = VT_BYREF | VT_BSTR;
  restSlot.pbstrVal = &rest;
  ASSERT_EQ(InvokeDispatch(calc.Get(), 5, DISPATCH_METHOD, {Variant::Text(u"one two"), restSlot}, &result), S_OK);
  // Emptied so that the slot no longer refers to rest, which is freed by hand below. The result 3
  // is the length of "one", the part before the space.
  restSlot.vt = VT_EMPTY;
  EXPECT_EQ(result.lVal, 3);
  EXPECT_EQ(BstrView(rest), u"two");
  SysFreeString(rest);
  // Three different failures keep their own codes across the bus: a text that is no number, an
  // unknown DISPID and an unknown name.
  EXPECT_EQ(InvokeByName(calc.Get(), u"Add", DISPATCH_METHOD, {Variant::Text(u"x"), Variant::Int32(1)}), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(InvokeDispatch(calc.Get(), 77, DISPATCH_METHOD, {}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(InvokeByName(calc.Get(), u"Nothing", DISPATCH_METHOD, {}), DISP_E_UNKNOWNNAME);

  // Another face of the object, a dispinterface here: its names and DISPIDs reach its own members,
  // never the default face's of the same DISPID (1 is Add there, 2 the Name).
  ComPtr<IDispatch> more;
  ASSERT_EQ(calc->QueryInterface(ITestCalcMore::kIid, more.PutVoid()), S_OK);
  // Scale multiplies by ten, so 4 gives 40. On the default face DISPID 1 is Add, which would
  // refuse a single argument.
  ASSERT_EQ(InvokeDispatch(more.Get(), 1, DISPATCH_METHOD, {Variant::Int32(4)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 40);
  ASSERT_EQ(InvokeByName(more.Get(), u"Scale", DISPATCH_METHOD, {Variant::Int32(5)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 50);
  EXPECT_EQ(InvokeByName(more.Get(), u"Add", DISPATCH_METHOD, {Variant::Int32(1), Variant::Int32(2)}), DISP_E_UNKNOWNNAME);
  // A property with an index: the index 3 comes first and the new value 99 last.
  ASSERT_EQ(InvokeDispatch(more.Get(), 2, DISPATCH_PROPERTYPUT, {Variant::Int32(3), Variant::Int32(99)}), S_OK);
  ASSERT_EQ(InvokeDispatch(more.Get(), 2, DISPATCH_PROPERTYGET, {Variant::Int32(3)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 99);
  // The put to DISPID 2 above went to the other face's item, so the Name behind the same number
  // here is unchanged.
  ASSERT_EQ(InvokeByName(calc.Get(), u"Name", DISPATCH_PROPERTYGET, {}, &result), S_OK);
  EXPECT_EQ(result.TextValue(), u"remote");
  // One object: the face's identity is the proxy's, and the face gives back the default one.
  ComPtr<IUnknown> identity, faceIdentity;
  // COM's identity rule: two interfaces belong to one object exactly when both answer IUnknown
  // with the same pointer.
  ASSERT_EQ(calc->QueryInterface(IUnknown::kIid, identity.PutVoid()), S_OK);
  ASSERT_EQ(more->QueryInterface(IUnknown::kIid, faceIdentity.PutVoid()), S_OK);
  EXPECT_EQ(identity.Get(), faceIdentity.Get());
  ComPtr<IDispatch> back;
  ASSERT_EQ(more->QueryInterface(IDispatch::kIid, back.PutVoid()), S_OK);
  ASSERT_EQ(InvokeDispatch(back.Get(), 1, DISPATCH_METHOD, {Variant::Int32(1), Variant::Int32(2)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 3);
  more.Reset();
  back.Reset();

  // An object of the client's own, read back by the server through the bus.
  auto mine = CTestCalc::Make();
  mine->put_Name(Bstr(u"mine").Get());
  // Now the server is the caller: it gets a proxy for an object living here and asks it for its
  // name. "mine" can come from no other place, since the server's own object is named "remote".
  ASSERT_EQ(InvokeByName(calc.Get(), u"Describe", DISPATCH_METHOD, {Variant::Dispatch(static_cast<ITestCalc*>(mine.Get()))}, &result), S_OK);
  EXPECT_EQ(result.TextValue(), u"mine/5");
  // The release arrives as a message of its own, perhaps after the reply to Describe, so the count
  // is polled.
  EXPECT_TRUE(WaitFor([] { return Bus::ExportedObjectCount() == 0; }));  // the server released it when done

  // A sink of the client hears the server's events.
  std::mutex lock;
  std::condition_variable heard;
  std::vector<std::int32_t> ticks;
  auto sink = DispatchSink::Make(ITestCalcEvents::kIid);
  sink->On(1, [&](std::vector<Variant>& args) {
    // The handler may run on another thread than the test, so ticks is filled under the lock that
    // the wait below uses.
    std::lock_guard<std::mutex> guard(lock);
    ticks.push_back(args.at(0).lVal);
    heard.notify_all();
    return S_OK;
  });
  DWORD cookie = 0;
  ASSERT_EQ(AdviseSink(calc.Get(), ITestCalcEvents::kIid, static_cast<IDispatch*>(sink.Get()), &cookie), S_OK);
  ASSERT_EQ(InvokeByName(calc.Get(), u"Fire", DISPATCH_METHOD, {Variant::Int32(7)}), S_OK);
  {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate also covers a tick that came before the wait began; a bare wait would miss
    // that notification.
    EXPECT_TRUE(heard.wait_for(guard, kLimit, [&] { return !ticks.empty(); }));
  }
  EXPECT_EQ(ticks, std::vector<std::int32_t>{7});
  ASSERT_EQ(UnadviseSink(calc.Get(), ITestCalcEvents::kIid, cookie), S_OK);
  ASSERT_EQ(InvokeByName(calc.Get(), u"Fire", DISPATCH_METHOD, {Variant::Int32(8)}), S_OK);
  // Gives a stray tick from Fire(8) the time of one more call to show up before ticks is compared
  // again.
  ASSERT_EQ(InvokeByName(calc.Get(), u"Add", DISPATCH_METHOD, {Variant::Int32(0), Variant::Int32(0)}), S_OK);  // a round trip after
  EXPECT_EQ(ticks, std::vector<std::int32_t>{7});
}

TEST_F(ComBusTest, AClientThatDiesWithoutReleasingLeavesNoObjectBehind) {
  // /bin/false exits at once, so the bus cannot start this class by itself. It works only while
  // the factory below is registered.
  const Bus::ClassRegistration registration = TestRegistration(CLSID_TestCalcHere, u"TestCalcHere", u"/bin/false", true);
  ASSERT_EQ(Bus::RegisterClass(registration), S_OK);
  auto factory = ClassFactory::Make(&CreateObject<CTestCalc>);
  DWORD classCookie = 0;
  // The count is compared with this value later, because the process may hold other locks already.
  const long before = ModuleLockCount();
  ASSERT_EQ(CoRegisterClassObject(CLSID_TestCalcHere, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &classCookie), S_OK);
  // The names are owned by this very process, which makes it the server and the child below the
  // client.
  EXPECT_EQ(NameOwner("Velmora.TestCalcHere"), Bus::UniqueName());

  FILE* child = popen((std::string(VLM_COM_TEST_PEER) + " leak " + (m_scratch / "registry")).c_str(), "r");
  ASSERT_NE(child, nullptr);
  int pid = 0;
  // Reading the line blocks until the child has its objects. The child prints its own pid because
  // popen returns only a stream.
  ASSERT_EQ(std::fscanf(child, "ready %d", &pid), 1);
  EXPECT_EQ(Bus::ExportedObjectCount(), 1u);  // the object the client holds
  EXPECT_GT(ModuleLockCount(), before);
  // SIGKILL cannot be caught, so the child gets no chance to release anything itself.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  pclose(child);
  // Gone from the bus: its object, its sink and the proxy of its own object go with it.
  EXPECT_TRUE(WaitFor([] { return Bus::ExportedObjectCount() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return ModuleLockCount() == before; }));

  // Revoking the factory gives up both bus names, as the next two lines check.
  ASSERT_EQ(CoRevokeClassObject(classCookie), S_OK);
  EXPECT_EQ(NameOwner("Velmora.TestCalcHere"), "");
  EXPECT_EQ(NameOwner(Bus::ClsidBusName(CLSID_TestCalcHere)), "");
  ComPtr<IDispatch> none;
  // Registered but not running, and its service cannot start: creation fails.
  EXPECT_TRUE(FAILED(CoCreateInstance(CLSID_TestCalcHere, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, none.PutVoid())));
}

TEST_F(ComBusTest, AClassRegisteredFromAnApartmentMakesAndServesItsObjectsOnItsThread) {
  constexpr CLSID clsid = MakeGuid("5B0D7C1E-3A52-4F0B-9D1C-6E2A4B7F8A04");
  // Zero stands for "not ready yet" in apartment and for "no object made" in madeOn.
  std::atomic<std::uint32_t> apartment{0}, madeOn{0};
  std::atomic<bool> stop{false};
  std::thread server([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      // The inner block ends the queue and the factory before CoUninitialize closes the apartment.
      Velmora::Platform::ThreadMessageQueue queue;
      auto factory = ClassFactory::Make([&](REFIID iid, void** out) {
        // Notes which thread the factory really runs on, to be compared with the apartment's own.
        madeOn = Velmora::Platform::CurrentThreadId();
        return CreateObject<CTestCalc>(iid, out);
      });
      DWORD cookie = 0;
      ASSERT_EQ(CoRegisterClassObject(clsid, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
      // Set after the class is registered, so the test thread's wait for a value also waits for
      // the class.
      apartment = Velmora::Platform::CurrentThreadId();
      while (!stop) {
        // The short wait bounds how long a stop can go unnoticed; without messages the loop just
        // looks at the flag again.
        if (!queue.WaitMessage(std::chrono::milliseconds(10))) continue;
        Velmora::Platform::ThreadMessage message;
        while (queue.PeekMessage(message, Velmora::Platform::PM_REMOVE)) Velmora::Platform::DispatchMessage(message);
      }
      // Done on the thread that registered the class, while its apartment still exists.
      CoRevokeClassObject(cookie);
    }
    CoUninitialize();
  });
  ASSERT_TRUE(WaitFor([&] { return apartment != 0; }));
  // Plays a call from a peer named ":1.997". It is made on the test's thread, yet the object has
  // to be made on the apartment's, whose loop must be running for an answer to come.
  const std::string made = Bus::DispatchForTesting(":1.997", Bus::kClassObjectPath, Bus::kClassInterface, "CreateInstance",
                                                   "('" + GuidToString(clsid) + "', '" + GuidToString(IDispatch::kIid) + "')");
  EXPECT_EQ(madeOn.load(), apartment.load());
  const std::size_t quote = made.find('\'');
  ASSERT_NE(quote, std::string::npos) << made;
  // Takes what stands between the first two single quotes of the reply, which is the new object's
  // path.
  const std::string path = made.substr(quote + 1, made.find('\'', quote + 1) - quote - 1);
  // Arguments of Invoke are the DISPID, the flags (1 is a method call), the values and the
  // positions of out arguments. Here 3 + 4 gives 7, with no out values.
  EXPECT_EQ(Bus::DispatchForTesting(":1.997", path, Bus::kDispatchInterface, "Invoke", "(1, uint16 1, [<3>, <4>], @au [])"),
            "(<7>, @av [])");
  EXPECT_EQ(Bus::DispatchForTesting(":1.997", path, Bus::kObjectInterface, "Release", "()"), "()");
  // The peer held the only export, so its release leaves none behind.
  EXPECT_EQ(Bus::ExportedObjectCount(), 0u);
  // Must come before the join, or the server's loop would not end.
  stop = true;
  server.join();
}

TEST_F(ComBusTest, AnObjectInAnotherProcesssRunningObjectTableIsFoundUntilItIsRevoked) {
  ComPtr<IUnknown> active;
  // Nothing is registered as active yet, so the object found later can only be the child's.
  EXPECT_EQ(GetActiveObject(CLSID_TestCalc, nullptr, active.Put()), MK_E_UNAVAILABLE);
  FILE* child = popen((std::string(VLM_COM_TEST_PEER) + " active " + (m_scratch / "registry")).c_str(), "r");
  ASSERT_NE(child, nullptr);
  int pid = 0;
  // Waits for the child to report itself ready; asking earlier could still find nothing.
  ASSERT_EQ(std::fscanf(child, "ready %d", &pid), 1);
  ASSERT_EQ(GetActiveObject(CLSID_TestCalc, nullptr, active.Put()), S_OK);
  ComPtr<IDispatch> calc;
  ASSERT_EQ(active.As(calc), S_OK);
  Variant result;
  ASSERT_EQ(InvokeByName(calc.Get(), u"Add", DISPATCH_METHOD, {Variant::Int32(20), Variant::Int32(22)}, &result), S_OK);
  EXPECT_EQ(result.lVal, 42);
  // Both references are dropped while the process that owns the object is still there to take the
  // releases.
  calc.Reset();
  active.Reset();
  // Revoked when the other process stops: no longer found.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // SIGTERM, unlike SIGKILL, lets the child tidy up, and the exit status 0 shows that it ended in
  // the ordinary way.
  EXPECT_EQ(pclose(child), 0);
  EXPECT_TRUE(WaitFor([] {
    // A fresh pointer for each try, released again at once if the object is still found.
    ComPtr<IUnknown> gone;
    return GetActiveObject(CLSID_TestCalc, nullptr, gone.Put()) == MK_E_UNAVAILABLE;
  }));
}

TEST_F(ComBusTest, ObjectsIntrospectFromTheirTablesAndRefuseBadCalls) {
  auto calc = CTestCalc::Make();
  // Hands the object to a made-up peer. Until that peer releases it, the path stays valid and the
  // object counts as exported.
  const std::string path = Bus::ExportForTesting(static_cast<ITestCalc*>(calc.Get()), ":1.999");
  // Handed out again (to this peer or another), the object keeps its path.
  EXPECT_EQ(Bus::ExportForTesting(static_cast<ITestCalc*>(calc.Get()), ":1.998"), path);
  EXPECT_EQ(path.rfind(Bus::kObjectRoot, 0), 0u) << path;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Goes over the real bus to this process's own name. This thread is blocked until the reply
  // comes, so another one has to answer.
  GVariant* reply = g_dbus_connection_call_sync(bus, Bus::UniqueName().c_str(), path.c_str(), "org.freedesktop.DBus.Introspectable",
                                                "Introspect", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  const char* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  // "&s" only borrows the string from the reply, so it is copied before the reply is freed.
  const std::string text = xml;
  g_variant_unref(reply);
  for (const char* part : {"<interface name=\"Velmora.ITestCalc\">", "<method name=\"Add\">", "<arg type=\"i\" name=\"a\" direction=\"in\">",
                           "<property type=\"s\" name=\"Name\" access=\"readwrite\">", "<signal name=\"Ticked\">",
                           "<interface name=\"com.velmora.Com.Dispatch\">"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // The typed member, called as a script would, and a call with the wrong shape.
  reply = g_dbus_connection_call_sync(bus, Bus::UniqueName().c_str(), path.c_str(), "Velmora.ITestCalc", "Split",
                                      g_variant_new("(s)", "a b"), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(reply, nullptr);
  gchar* printed = g_variant_print(reply, FALSE);
  // The return value comes first and the out argument after it: "a b" splits after one character
  // and leaves 'b'.
  EXPECT_STREQ(printed, "(1, 'b')");
  g_free(printed);
  g_variant_unref(reply);
  g_object_unref(bus);
  // Wrong argument types and shapes answer the automation errors.
  const std::string dispatch = Bus::kDispatchInterface;
  EXPECT_EQ(Bus::DispatchForTesting(":1.999", path, dispatch, "Invoke", "(1, uint16 1, [<'x'>, <'y'>], @au [])"),
            "HRESULT 0x80020005");
  // 0x8002000E is the code for a wrong number of arguments and 0x80020005, just above, the one for
  // a wrong type. Add takes exactly two numbers.
  EXPECT_EQ(Bus::DispatchForTesting(":1.999", path, dispatch, "Invoke", "(1, uint16 1, [<3>], @au [])"), "HRESULT 0x8002000E");
  EXPECT_EQ(Bus::DispatchForTesting(":1.999", path, dispatch, "Invoke", "(1, uint16 1, [<3>, <4>], @au [])"), "(<7>, @av [])");
  // The final list names the arguments to send back: position 1, counted from 0, is the second
  // one. It returns as 'q' beside the result 1.
  EXPECT_EQ(Bus::DispatchForTesting(":1.999", path, dispatch, "Invoke", "(5, uint16 1, [<'p q'>, <''>], [uint32 1])"),
            "(<1>, [<'q'>])");
  // Position 9 with a single argument is refused before it could be used as an index.
  EXPECT_EQ(Bus::DispatchForTesting(":1.999", path, dispatch, "Invoke", "(5, uint16 1, [<'p q'>], [uint32 9])"),
            "HRESULT 0x8002000E: out position beyond the arguments");
  // The typed interface gives the same codes as the generic Invoke.
  EXPECT_EQ(Bus::DispatchForTesting(":1.999", path, "Velmora.ITestCalc", "Add", "('x', 'y')"), "HRESULT 0x80020005");
  EXPECT_EQ(Bus::DispatchForTesting(":1.999", path, "Velmora.ITestCalc", "Add", "(1,)"), "HRESULT 0x8002000E: too few arguments");
  EXPECT_EQ(Bus::DispatchForTesting(":1.999", "/com/velmora/Com/obj/none", dispatch, "GetIDsOfNames", "('Add',)"),
            "HRESULT 0x80010108: no such object");
  // Each peer it was handed to holds it until that peer lets it go.
  EXPECT_EQ(Bus::DispatchForTesting(":1.999", path, Bus::kObjectInterface, "Release", "()"), "()");
  // ":1.998" was handed the object too, so one release is not enough to end the export.
  EXPECT_EQ(Bus::ExportedObjectCount(), 1u);
  EXPECT_EQ(Bus::DispatchForTesting(":1.998", path, Bus::kObjectInterface, "Release", "()"), "()");
  EXPECT_EQ(Bus::ExportedObjectCount(), 0u);
}

TEST_F(ComBusTest, EachFaceAnswersOnTheBusWithItsOwnMembers) {
  auto calc = CTestCalc::Make();
  const std::string peer = ":1.994";
  const std::string path = Bus::ExportForTesting(static_cast<ITestCalc*>(calc.Get()), peer);
  const std::string more = GuidToString(ITestCalcMore::kIid);
  const std::string dispatch = Bus::kDispatchInterface;
  struct Case {
    const char* member;
    std::string body;
    const char* answer;
  };
  // Flags 1, 2 and 4 are a call, a property read and a property write. DISPID 1 means Scale on the
  // named face (4 gives 40) and Add on the default one, where a lone argument is the wrong count.
  // Names match without regard to case, as 'scale' shows. The GUID starting 00020400 is IDispatch
  // and selects the default face; the one starting 00000000 is IUnknown, which has no members to
  // invoke.
  const Case cases[] = {
      // The generic calls: InvokeOn and GetIDsOfNamesOn on the face named, the others on the default one.
      {"InvokeOn", "('" + more + "', 1, uint16 1, [<4>], @au [])", "(<40>, @av [])"},
      {"Invoke", "(1, uint16 1, [<4>], @au [])", "HRESULT 0x8002000E"},
      {"InvokeOn", "('" + more + "', 2, uint16 4, [<3>, <99>], @au [])", "(<@a{sv} {}>, @av [])"},
      {"InvokeOn", "('" + more + "', 2, uint16 2, [<3>], @au [])", "(<99>, @av [])"},
      {"InvokeOn", "('{00020400-0000-0000-C000-000000000046}', 1, uint16 1, [<1>, <2>], @au [])", "(<3>, @av [])"},
      {"GetIDsOfNamesOn", "('" + more + "', 'scale')", "(1,)"},
      {"GetIDsOfNamesOn", "('" + more + "', 'Add')", "HRESULT 0x80020006: unknown name"},
      {"GetIDsOfNames", "('Scale',)", "HRESULT 0x80020006: unknown name"},
      // A face the object does not have, or no face at all.
      {"InvokeOn", "('" + GuidToString(ITestCalcEvents::kIid) + "', 1, uint16 1, @av [], @au [])", "HRESULT 0x80004002"},
      {"InvokeOn", "('{00000000-0000-0000-C000-000000000046}', 1, uint16 1, @av [], @au [])",
       "HRESULT 0x80004002: not a dispatch interface"},
      {"InvokeOn", "('not a guid', 1, uint16 1, @av [], @au [])", "HRESULT 0x80070057: not a GUID"},
      {"InvokeOn", "(1, uint16 1, @av [], @au [])", "HRESULT 0x80020003: no such member"},
  };
  for (const Case& each : cases) {
    EXPECT_EQ(Bus::DispatchForTesting(peer, path, dispatch, each.member, each.body), each.answer) << each.member << " " << each.body;
  }
  // The face's typed interface: a property with an index is get_<Name> / put_<Name>, not a D-Bus
  // property.
  EXPECT_EQ(Bus::DispatchForTesting(peer, path, "Velmora.ITestCalcMore", "put_Item", "(7, 70)"), "()");
  // Reads back what put_Item stored under index 7 in the line before.
  EXPECT_EQ(Bus::DispatchForTesting(peer, path, "Velmora.ITestCalcMore", "get_Item", "(7,)"), "(70,)");
  EXPECT_EQ(Bus::DispatchForTesting(peer, path, "Velmora.ITestCalcMore", "Scale", "(2,)"), "(20,)");
  // D-Bus properties cannot take an index, so Item is not offered as one.
  EXPECT_EQ(Bus::DispatchForTesting(peer, path, "org.freedesktop.DBus.Properties", "Get", "('Velmora.ITestCalcMore', 'Item')"),
            "HRESULT 0x80020003: no such property");
  // Looks at the object itself, to show that the put reached it and not some copy kept by the bus
  // layer.
  EXPECT_EQ(calc->items[7], 70);
  const std::string xml = Bus::IntrospectionXml(TestCalcMoreDescription(), false);
  for (const char* part : {"<method name='get_Item'><arg name='index' type='i' direction='in'/><arg name='result' type='i' direction='out'/>",
                           "<method name='put_Item'><arg name='index' type='i' direction='in'/><arg name='value2' type='i' direction='in'/>"}) {
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  }
  // Item is the face's property, and it appears as the two methods above alone.
  EXPECT_EQ(xml.find("<property"), std::string::npos) << xml;
  EXPECT_EQ(Bus::DispatchForTesting(peer, path, Bus::kObjectInterface, "Release", "()"), "()");
}

TEST_F(ComBusTest, EventArgumentObjectsAClientLeavesUntouchedAreBounded) {
  // The limit belongs to the whole process, not to this object, so the test has to put it back to
  // 1024 later.
  Bus::SetArgumentObjectLimit(8);
  auto calc = CTestCalc::Make();
  const std::string peer = ":1.993";
  const std::string path = Bus::ExportForTesting(static_cast<ITestCalc*>(calc.Get()), peer);
  const std::string root = std::string(Bus::kObjectRoot) + "/o";
  // Paths end in "/o" and a running number. The number of this object plus one is therefore the
  // next to be given out, and nth(0) names the first object from HandOut.
  const long first = std::stol(path.substr(root.size())) + 1;  // the next objects handed out
  const auto nth = [&](long n) { return root + std::to_string(first + n); };
  // The peer must listen for the events first, since the objects counted below are handed out as
  // event arguments.
  const std::string advised = Bus::DispatchForTesting(peer, path, Bus::kObjectInterface, "Advise", "('" + GuidToString(ITestCalcEvents::kIid) + "',)");
  ASSERT_NE(advised.find("Velmora.ITestCalcEvents"), std::string::npos) << advised;
  const auto handOut = [&](int count) {
    return Bus::DispatchForTesting(peer, path, "Velmora.ITestCalcMore", "HandOut", "(" + std::to_string(count) + ",)");
  };
  ASSERT_EQ(handOut(8), "()");
  // Eight arguments, exactly the limit, and the calculator itself.
  EXPECT_EQ(Bus::ExportedObjectCount(), 9u);
  // The client calls the oldest: it is the client's now, whatever comes after.
  EXPECT_EQ(Bus::DispatchForTesting(peer, nth(0), Bus::kDispatchInterface, "GetIDsOfNames", "('Add',)"), "(1,)");
  ASSERT_EQ(handOut(4), "()");
  // nth(0) no longer counts against the limit, so 7 untouched ones and 4 new ones make 11. Three
  // have to go to get back to 8; with nth(0) and the calculator that makes 10.
  EXPECT_EQ(Bus::ExportedObjectCount(), 10u);
  // The oldest untouched ones went; the touched one and the newest stay.
  for (long n = 1; n <= 3; ++n) {
    // Numbers 1 to 3 were the oldest untouched ones. A release for them finds no object, which is
    // an error and not a quiet success.
    EXPECT_EQ(Bus::DispatchForTesting(peer, nth(n), Bus::kObjectInterface, "Release", "()"), "HRESULT 0x80010108: no such object") << n;
  }
  // Releasing the touched object and the eight that stayed leaves just the calculator, so the next
  // counts start from 1.
  for (long n : {0L, 4L, 5L, 6L, 7L, 8L, 9L, 10L, 11L}) {
    EXPECT_EQ(Bus::DispatchForTesting(peer, nth(n), Bus::kObjectInterface, "Release", "()"), "()") << n;
  }
  // Many more: never more than the limit held (10,000 events at the setting's own 1,024).
  ASSERT_EQ(handOut(200), "()");
  // The newest 8 of the 200 and the calculator.
  EXPECT_EQ(Bus::ExportedObjectCount(), 9u);
  Bus::SetArgumentObjectLimit(1024);
  ASSERT_EQ(handOut(10000), "()");
  // The raised limit applies to new hand-outs: 1024 arguments and the calculator.
  EXPECT_EQ(Bus::ExportedObjectCount(), 1025u);
  Bus::SetArgumentObjectLimit(1);
  ASSERT_EQ(handOut(1), "()");
  // Lowering the limit takes effect with the next object: of more than a thousand, only the newest
  // is kept, beside the calculator.
  EXPECT_EQ(Bus::ExportedObjectCount(), 2u);
  Bus::SetArgumentObjectLimit(1024);
  // 8 + 4 + 200 + 10000 objects came before, numbers 0 to 10211, so the last one handed out is
  // number 10212.
  EXPECT_EQ(Bus::DispatchForTesting(peer, nth(10212), Bus::kObjectInterface, "Release", "()"), "()");
  EXPECT_EQ(Bus::DispatchForTesting(peer, path, Bus::kObjectInterface, "Release", "()"), "()");
  EXPECT_EQ(Bus::ExportedObjectCount(), 0u);
}

// Answers its first argument as the result (keeping how many dimensions it came with), or
// `answer` when called without one.
class Echo final : public ComObject<Echo, WithoutTypeInfo<IDispatch>> {
 public:
  // Has no names at all; the test reaches it by DISPID, and Invoke ignores which one.
  HRESULT GetIDsOfNames(REFIID, OLECHAR**, std::uint32_t, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT Invoke(DISPID, REFIID, LCID, std::uint16_t, DISPPARAMS* params, VARIANT* result, EXCEPINFO*, std::uint32_t*) override {
    // A copy, so the caller can clear its result while answer stays usable for another call.
    if (params->cArgs == 0) return VariantCopy(result, &answer);
    // COM passes arguments in reverse order, so the first one stands at the end of rgvarg.
    const VARIANT& argument = params->rgvarg[params->cArgs - 1];
    // Anything that is not an array, or an array slot without an array, counts as 0 dimensions.
    dims = (argument.vt & VT_ARRAY) != 0 && argument.parray != nullptr ? SafeArrayGetDim(argument.parray) : 0;
    return VariantCopy(result, &argument);
  }
  std::uint32_t dims = 0;
  Variant answer;
};

TEST_F(ComBusTest, ArraysOfOneAndTwoDimensionsCrossTheBus) {
  auto echo = Echo::Make();
  const std::string path = Bus::ExportForTesting(echo.Get(), ":1.996");
  struct Case {
    const char* sent;
    const char* answer;
    std::uint32_t dims;
  };
  // An empty "@aai []" still arrives with two dimensions, taken from its type. The three refused
  // values fail while the arguments are read, so Echo is not called and its count stays 0.
  const Case cases[] = {
      {"[byte 1, 2, 3]", "(<[byte 0x01, 0x02, 0x03]>, @av [])", 1},
      {"[[byte 1, 2, 3], [4, 5, 6]]", "(<[[byte 0x01, 0x02, 0x03], [0x04, 0x05, 0x06]]>, @av [])", 2},
      {"[['a'], ['b']]", "(<[['a'], ['b']]>, @av [])", 2},
      {"[[<1>, <'x'>]]", "(<[[<1>, <'x'>]]>, @av [])", 2},
      {"@aai []", "(<@aai []>, @av [])", 2},
      {"[[1, 2], [3]]", "HRESULT 0x80020005: an argument cannot be read", 0},      // rows of different lengths
      {"[[[1]]]", "HRESULT 0x80020005: an argument cannot be read", 0},            // three dimensions
      {"[{'k': <1>}]", "HRESULT 0x80020005: an argument cannot be read", 0},       // no element type of COM's
  };
  for (const Case& each : cases) {
    // Cleared for each case, or a refused call would show the count left by the one before.
    echo->dims = 0;
    const std::string body = std::string("(0, uint16 1, [<") + each.sent + ">], @au [])";
    EXPECT_EQ(Bus::DispatchForTesting(":1.996", path, Bus::kDispatchInterface, "Invoke", body), each.answer) << each.sent;
    EXPECT_EQ(echo->dims, each.dims) << each.sent;
  }
  // The first dimension is the outer array: element (i, j) of a 2 x 3 array is row i, column j.
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 0}};
  // Each bound gives the number of elements and then the lowest index: rows 1 to 2 and columns 0
  // to 2. The uneven lower bounds would expose an index that is not shifted properly.
  SAFEARRAY* array = SafeArrayCreate(VT_I4, 2, bounds);
  ASSERT_NE(array, nullptr);
  for (std::int32_t i = 1; i <= 2; ++i) {
    for (std::int32_t j = 0; j < 3; ++j) {
      const std::int32_t at[2] = {i, j};
      // The value spells its own place: row 2, column 1 holds 21, so swapped dimensions would show
      // in the reply.
      const std::int32_t value = i * 10 + j;
      ASSERT_EQ(SafeArrayPutElement(array, at, &value), S_OK);
    }
  }
  echo->answer = Variant::Array(array);
  // Called without arguments, Echo answers with the array stored above.
  EXPECT_EQ(Bus::DispatchForTesting(":1.996", path, Bus::kDispatchInterface, "Invoke", "(0, uint16 1, @av [], @au [])"),
            "(<[[10, 11, 12], [20, 21, 22]]>, @av [])");
  // And back: row i, column j arrives as element (i, j).
  auto sink = DispatchSink::Make(ITestCalcEvents::kIid);
  Variant heard;
  sink->On(1, [&](std::vector<Variant>& args) {
    // Copied out, because the arguments belong to the call and the checks come after it.
    heard = args.at(0);
    return S_OK;
  });
  const std::string sinkPath = Bus::ExportForTesting(static_cast<IDispatch*>(sink.Get()), ":1.996");
  EXPECT_EQ(Bus::DispatchForTesting(":1.996", sinkPath, Bus::kDispatchInterface, "Invoke",
                                    "(1, uint16 1, [<[[10, 11, 12], [20, 21, 22]]>], @au [])"),
            "(<@a{sv} {}>, @av [])");
  ASSERT_EQ(heard.vt, VT_ARRAY | VT_I4);
  ASSERT_EQ(SafeArrayGetDim(heard.parray), 2u);
  for (std::int32_t i = 0; i < 2; ++i) {
    for (std::int32_t j = 0; j < 3; ++j) {
      // An array read from the bus counts from 0 in both dimensions, since the message carries no
      // lower bounds. Hence the i + 1: element (1, 2) is 22.
      const std::int32_t at[2] = {i, j};
      std::int32_t got = 0;
      ASSERT_EQ(SafeArrayGetElement(heard.parray, at, &got), S_OK);
      EXPECT_EQ(got, (i + 1) * 10 + j) << i << "," << j;
    }
  }
  // Each exported object is released under the peer name it was given to, so that none is left for
  // a later test's count.
  EXPECT_EQ(Bus::DispatchForTesting(":1.996", path, Bus::kObjectInterface, "Release", "()"), "()");
  EXPECT_EQ(Bus::DispatchForTesting(":1.996", sinkPath, Bus::kObjectInterface, "Release", "()"), "()");
}

}  // namespace
