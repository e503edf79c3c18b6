// The other process of the COM layer's bus tests.
//   com_test_peer serve <registry root>   registers the test class as a local server (its
//                                         registration must exist) and serves until its bus goes
//   com_test_peer register <registry root> <command>
//                                         writes the class's registration, with <command> as the
//                                         local server that D-Bus activation starts
//   com_test_peer leak <registry root>    creates the class, hands it an object of its own,
//                                         advises a sink, says "ready <pid>" and waits to be killed
//   com_test_peer active <registry root>  registers a test object in the running object table under
//                                         the test class, says "ready <pid>" and keeps it there until
//                                         stopped (SIGTERM), then revokes it
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "com/TestObjects.h"
#include "platform/com/Bus.h"

using namespace Velmora::Com;
using namespace Velmora::Com::Testing;

namespace {

std::atomic<bool> g_stop{false};

Bus::ClassRegistration Registration(const std::string& command) {
  return TestRegistration(CLSID_TestCalc, u"TestCalc", std::u16string(command.begin(), command.end()), true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  setenv("VLM_REGISTRY_ROOT", argv[2], 1);
  RegisterDispInterface(TestCalcDescription());
  RegisterDispInterface(TestCalcEventsDescription());
  RegisterDispInterface(TestCalcMoreDescription());
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return 3;
  if (mode == "register" && argc == 4) return SUCCEEDED(Bus::RegisterClass(Registration(argv[3]))) ? 0 : 4;
  if (mode == "serve") {
    signal(SIGTERM, [](int) { g_stop = true; });
    if (!Bus::Available()) return 5;
    auto factory = ClassFactory::Make(&CreateObject<CTestCalc>);
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_TestCalc, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) return 6;
    // Serves until stopped or until its bus ends (the private test bus goes with its test).
    while (!g_stop && Bus::Available()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    CoRevokeClassObject(cookie);
    return 0;
  }
  if (mode == "active") {
    signal(SIGTERM, [](int) { g_stop = true; });
    if (!Bus::Available()) return 5;
    auto calc = CTestCalc::Make();
    DWORD cookie = 0;
    if (FAILED(RegisterActiveObject(static_cast<ITestCalc*>(calc.Get()), CLSID_TestCalc, ACTIVEOBJECT_STRONG, &cookie))) return 6;
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    while (!g_stop && Bus::Available()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return SUCCEEDED(RevokeActiveObject(cookie, nullptr)) ? 0 : 7;
  }
  if (mode == "leak") {
    CLSID clsid{};
    if (FAILED(CLSIDFromProgID(u"Velmora.TestCalcHere", &clsid))) return 7;
    ComPtr<IDispatch> calc;
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IDispatch::kIid, calc.PutVoid()))) return 8;
    auto mine = CTestCalc::Make();
    Variant text;
    if (FAILED(InvokeByName(calc.Get(), u"Describe", DISPATCH_METHOD, {Variant::Dispatch(static_cast<ITestCalc*>(mine.Get()))}, &text))) return 9;
    auto sink = DispatchSink::Make(ITestCalcEvents::kIid);
    DWORD cookie = 0;
    if (FAILED(AdviseSink(calc.Get(), ITestCalcEvents::kIid, static_cast<IDispatch*>(sink.Get()), &cookie))) return 10;
    std::printf("ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (;;) pause();  // killed without Release or Unadvise: the server must notice the client is gone
  }
  return 2;
}
