// vlm-com-surrogate {CLSID}: serves an in-process server library's class to every process of the
// user as one local server (in place of the COM DLL surrogate): loads the library that
// HKCR\CLSID\{clsid}\InprocServer32 names, publishes its class object on the session bus and
// serves until it is stopped (SIGTERM) or the bus ends. D-Bus activation starts it for the first
// client (the class's registration with a surrogate writes the service file).
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/com/Bus.h"
#include "platform/com/Runtime.h"

using namespace Velmora::Com;

namespace {
std::atomic<bool> g_stop{false};
}

int main(int argc, char** argv) {
  CLSID clsid{};
  if (argc != 2 || !GuidFromString(argv[1], clsid)) {
    std::fprintf(stderr, "usage: vlm-com-surrogate {CLSID}\n");
    return 2;
  }
  signal(SIGTERM, [](int) { g_stop = true; });
  signal(SIGINT, [](int) { g_stop = true; });
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
  if (!Bus::Available()) {
    std::fprintf(stderr, "vlm-com-surrogate: no session bus\n");
    return 4;
  }
  ComPtr<IUnknown> classObject;
  HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IUnknown::kIid, classObject.PutVoid());
  if (FAILED(hr)) {
    std::fprintf(stderr, "vlm-com-surrogate: %s cannot be loaded: 0x%08X\n", argv[1], static_cast<unsigned>(hr));
    return 5;
  }
  DWORD cookie = 0;
  hr = CoRegisterClassObject(clsid, classObject.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  if (FAILED(hr)) return 6;
  // Nothing to wait on but a signal or the bus's end: a short poll keeps this simple.
  while (!g_stop && Bus::Available()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  CoRevokeClassObject(cookie);
  CoUninitialize();
  return 0;
}
