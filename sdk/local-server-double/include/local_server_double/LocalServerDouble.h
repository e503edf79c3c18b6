// What the doubles of outside programs' local COM servers share: serving one object as their class
// on the session bus and reading their test's commands from standard input, one a line, each
// answered by one line on standard output ("ready" once the class is served).
#pragma once

#include <cstdint>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/com/Bus.h"
#include "platform/com/Runtime.h"

namespace LocalServerDouble {

using namespace Velmora::Com;

// "OK" for an event every sink took, else the error.
inline std::string Fired(HRESULT hr) {
  if (SUCCEEDED(hr)) return "OK";
  std::ostringstream text;
  text << "ERROR an event sink failed: 0x" << std::hex << static_cast<std::uint32_t>(hr);
  return text.str();
}

// The program's main: serves the object `make` answers as `clsid` until "quit" or the end of the
// input; `run` answers each other line. `events` is the object's connection point, cleared at the end.
template <class Object>
int Serve(const CLSID& clsid, const std::function<void()>& registerInterfaces, const std::function<ComPtr<Object>()>& make,
          const std::function<std::string(Object&, const std::string&)>& run) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  registerInterfaces();
  if (!Bus::Available()) {
    std::cout << "ERROR no session bus" << std::endl;
    return 1;
  }
  ComPtr<Object> object = make();
  auto factory = ClassFactory::Make([object](REFIID iid, void** out) { return object->QueryInterface(iid, out); });
  DWORD cookie = 0;
  if (FAILED(CoRegisterClassObject(clsid, factory.Get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) {
    std::cout << "ERROR the class object could not be registered" << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line.empty()) continue;
    std::cout << run(*object.Get(), line) << std::endl;
  }
  CoRevokeClassObject(cookie);
  object->Events().Clear();
  factory.Reset();
  object.Reset();
  CoUninitialize();
  return 0;
}

}  // namespace LocalServerDouble
