// An in-process server library for the activation tests: serves CLSID_TestCalcInproc.
#include "com/TestObjects.h"

using namespace Velmora::Com;

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (clsid != Testing::CLSID_TestCalcInproc) return CLASS_E_CLASSNOTAVAILABLE;
  static ClassFactory* factory = [] {
    ClassFactory* made = ClassFactory::Make(&CreateObject<Testing::CTestCalc>).Detach();
    return made;
  }();
  return factory->QueryInterface(iid, out);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return ModuleLockCount() <= 1 ? S_OK : S_FALSE;  // the kept class factory is one object
}
