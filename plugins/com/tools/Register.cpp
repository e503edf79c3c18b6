// The installer's part for ComBridge: writes (or with --remove takes away) the registry entries of
// its classes in HKCR and the session-bus service file that starts the host for COMSessionManager.
// Usage: combridge-register [--remove] <ComBridge library> <host command>
#include <cstdio>
#include <cstring>
#include <string>

#include "../src/TypeLibraryData.h"
#include "platform/Text.h"

int main(int argc, char** argv) {
  using namespace Velmora;
  const bool remove = argc > 1 && std::strcmp(argv[1], "--remove") == 0;
  const int first = remove ? 2 : 1;
  if (argc != first + 2) {
    std::fprintf(stderr, "usage: combridge-register [--remove] <ComBridge library> <host command>\n");
    return 2;
  }
  int failed = 0;
  Com::Bus::RegistrationBatch batch;  // every class in one write of the store
  for (const Com::Bus::ClassRegistration& entry :
       ComBridge::RegistrationEntries(Platform::ToUtf16(std::string(argv[first])), Platform::ToUtf16(std::string(argv[first + 1])))) {
    const Com::HRESULT hr = remove ? Com::Bus::UnregisterClass(entry) : Com::Bus::RegisterClass(entry);
    if (Com::FAILED(hr)) {
      std::fprintf(stderr, "combridge-register: %s: 0x%08X\n", Platform::ToUtf8(entry.progId).c_str(), static_cast<unsigned>(hr));
      ++failed;
    }
  }
  if (Com::FAILED(batch.Commit())) {
    std::fprintf(stderr, "combridge-register: the registry could not be written\n");
    ++failed;
  }
  return failed == 0 ? 0 : 1;
}
