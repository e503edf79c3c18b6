// Feeds the COM layer's bus dispatch random member names and argument lists, as a hostile or
// broken client on the session bus could send them: the input picks the interface, the member
// name, a signature and the serialized body. Every answer must be a reply or an error, never a
// crash, leak or hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "com/TestObjects.h"
#include "platform/com/Bus.h"

using namespace Velmora::Com;

namespace {

std::string g_path;

const char* const kInterfaces[] = {Bus::kObjectInterface, Bus::kDispatchInterface, "Velmora.ITestCalc",
                                   "org.freedesktop.DBus.Properties", Bus::kClassInterface, "Velmora.ITestCalcEvents"};
const char* const kSignatures[] = {"(s)", "(ss)", "(ssv)", "(iqavau)", "(ii)", "(u)", "()", "(v)", "((so))", "(sii)", "(av)"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Never a real bus: the dispatch is what is under test.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  RegisterDispInterface(Testing::TestCalcDescription());
  RegisterDispInterface(Testing::TestCalcEventsDescription());
  RegisterDispInterface(Testing::TestCalcMoreDescription());
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  static ComPtr<Testing::CTestCalc> calc = Testing::CTestCalc::Make();
  g_path = Bus::ExportForTesting(static_cast<Testing::ITestCalc*>(calc.Get()), ":1.7");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const char* interface = kInterfaces[data[0] % (sizeof kInterfaces / sizeof *kInterfaces)];
  std::string signature = kSignatures[data[1] % (sizeof kSignatures / sizeof *kSignatures)];
  std::size_t at = 3;
  const std::size_t nameLength = data[2] % 24;
  std::string member;
  for (; at < size && member.size() < nameLength; ++at) member.push_back(static_cast<char>(data[at]));
  // Now and then a signature from the input itself.
  if (at < size && data[at] == '#') {
    const std::size_t end = std::string(reinterpret_cast<const char*>(data) + at, size - at).find('#', 1);
    if (end != std::string::npos) {
      signature.assign(reinterpret_cast<const char*>(data) + at + 1, end - 1);
      at += end + 1;
    }
  }
  const std::string body(reinterpret_cast<const char*>(data) + at, size - at);
  // Release would end the one object: keep it for the run.
  if (member == "Release") return 0;
  Bus::DispatchSerializedForTesting(":1.7", data[1] & 0x80 ? "/com/velmora/Com/ClassObject" : g_path, interface, member, signature, body);
  return 0;
}
