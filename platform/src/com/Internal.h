// What the layer's parts share inside libVlmCom.so.
#pragma once

#include <string>
#include <vector>

#include "platform/com/Runtime.h"

namespace Velmora::Com::detail {

void Log(int level, const std::string& text, const char* function);

// The thread a single-threaded apartment runs on, or 0 for the multithreaded apartment.
std::uint32_t CurrentStaThread();

// Runs `call` on the single-threaded apartment's thread `thread` and waits for it, running the
// calling thread's own queued calls meanwhile when it is an apartment thread too. The call's
// result, or RPC_E_DISCONNECTED when the apartment's queue ended before the call ran.
HRESULT CallInApartment(std::uint32_t thread, const std::function<HRESULT()>& call);

// An IDispatch that runs every call of `target` on the apartment thread `thread`.
ComPtr<IDispatch> MakeApartmentProxy(IDispatch* target, std::uint32_t thread);

// Every interface table registered so far.
std::vector<const DispInterface*> AllDispInterfaces();

// A class object this process registered for `context`; REGDB_E_CLASSNOTREG when none.
// `apartment` (when given) gets the single-threaded apartment thread the class object was
// registered from (0: the multithreaded apartment), where its objects are made and called.
HRESULT FindLocalClassObject(REFCLSID clsid, DWORD context, REFIID iid, void** out, std::uint32_t* apartment = nullptr);

// The bus side of activation, present once the transport is loaded (Bus.cpp).
struct Transport {
  // A class object registered as a local server: published on the bus under its ProgID.
  void (*classRegistered)(REFCLSID clsid, IUnknown* classObject, DWORD cookie) = nullptr;
  void (*classRevoked)(DWORD cookie) = nullptr;
  // A local server's class object in another process (a proxy), or an error.
  HRESULT (*remoteClassObject)(REFCLSID clsid, REFIID iid, void** out) = nullptr;
  // The running object table's entries, published and looked up on the bus.
  void (*activeRegistered)(REFCLSID clsid, IUnknown* object, DWORD cookie) = nullptr;
  void (*activeRevoked)(DWORD cookie) = nullptr;
  HRESULT (*remoteActiveObject)(REFCLSID clsid, IUnknown** out) = nullptr;
};
Transport& BusTransport();

}  // namespace Velmora::Com::detail
