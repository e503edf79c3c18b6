#include "HostCommand.h"

namespace Velmora::ComBridge {

Com::HRESULT CreateHostCommandObject(const DeviceHold&, Com::IDispatch** out) {
  if (out != nullptr) *out = nullptr;
  return Com::E_NOTIMPL;
}

}  // namespace Velmora::ComBridge
