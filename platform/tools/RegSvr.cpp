// vlm-regsvr [--remove] <library>: an installer's registration of an in-process COM server (in place
// of regsvr32): loads the library and runs its DllRegisterServer, or with --remove its
// DllUnregisterServer. Exit code 0 when the export answered success.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>

#include "platform/com/Types.h"

int main(int argc, char** argv) {
  const bool remove = argc == 3 && std::strcmp(argv[1], "--remove") == 0;
  if (argc != 2 && !remove) {
    std::fprintf(stderr, "usage: vlm-regsvr [--remove] <library>\n");
    return 2;
  }
  const char* library = argv[argc - 1];
  void* module = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "vlm-regsvr: %s\n", dlerror());
    return 3;
  }
  const char* name = remove ? "DllUnregisterServer" : "DllRegisterServer";
  auto entry = reinterpret_cast<Velmora::Com::HRESULT (*)()>(dlsym(module, name));
  if (entry == nullptr) {
    std::fprintf(stderr, "vlm-regsvr: %s has no %s\n", library, name);
    return 4;
  }
  const Velmora::Com::HRESULT hr = entry();
  if (Velmora::Com::FAILED(hr)) {
    std::fprintf(stderr, "vlm-regsvr: %s failed: 0x%08X\n", name, static_cast<unsigned>(hr));
    return 1;
  }
  return 0;
}
