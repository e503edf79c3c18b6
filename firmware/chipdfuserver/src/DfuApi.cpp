#include "chipdfuserver/DfuApi.h"

#include <cstring>

namespace Velmora::ChipDfu {

const DispInterface& DfuDescription() {
  static const DispInterface description = [] {
    DispInterface d{"IDfu",
                    IDfu::kIid,
                    {
                        {DISPID_SetMode, "SetMode", DISPATCH_METHOD, VT_EMPTY, {{"Mode", VT_I4}}},
                        {DISPID_SetPath, "SetPath", DISPATCH_METHOD, VT_EMPTY, {{"Path", VT_BSTR}}},
                        {DISPID_SetFile, "SetFile", DISPATCH_METHOD, VT_EMPTY, {{"Path", VT_BSTR}}},
                        {DISPID_GetFileSuffix, "GetFileSuffix", DISPATCH_METHOD, VT_EMPTY, {{"Info", VT_BYREF | VT_VARIANT}}},
                        {DISPID_GetDfuDevice, "GetDfuDevice", DISPATCH_METHOD, VT_EMPTY, {{"Info", VT_BYREF | VT_VARIANT}}},
                        {DISPID_GetDfuFunctional, "GetDfuFunctional", DISPATCH_METHOD, VT_EMPTY, {{"Info", VT_BYREF | VT_VARIANT}}},
                        {DISPID_GetDfuStatus, "GetDfuStatus", DISPATCH_METHOD, VT_EMPTY, {{"Info", VT_BYREF | VT_VARIANT}}},
                        {DISPID_GetDfuVersion, "GetDfuVersion", DISPATCH_METHOD, VT_EMPTY, {{"Info", VT_BYREF | VT_VARIANT}}},
                        {DISPID_RxMessage, "RxMessage", DISPATCH_METHOD, VT_EMPTY, {{"Message", VT_VARIANT}}},
                    }};
    d.library = "ChipDfuServer";
    return d;
  }();
  return description;
}

const DispInterface& DfuEventsDescription() {
  static const DispInterface description = [] {
    DispInterface d{"_IDfuEvents",
                    IDfuEvents::kIid,
                    {
                        {DISPID_Progress, "Progress", DISPATCH_METHOD, VT_EMPTY,
                         {{"Progress", VT_I4}, {"Status", VT_I4}, {"Percentage", VT_UI4}}},
                        {DISPID_TxMessage, "TxMessage", DISPATCH_METHOD, VT_EMPTY, {{"Message", VT_VARIANT}}},
                    }};
    d.library = "ChipDfuServer";
    d.dispatchOnly = true;
    return d;
  }();
  return description;
}

void RegisterInterfaces() {
  RegisterDispInterface(DfuDescription());
  RegisterDispInterface(DfuEventsDescription());
}

Variant ByteArray(const std::uint8_t* bytes, std::size_t length) {
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<std::uint32_t>(length));
  if (array == nullptr) return Variant();
  void* data = nullptr;
  if (length > 0 && SUCCEEDED(SafeArrayAccessData(array, &data))) {
    std::memcpy(data, bytes, length);
    SafeArrayUnaccessData(array);
  }
  return Variant::Array(array);
}

bool BytesOf(const VARIANT& value, std::vector<std::uint8_t>& out) {
  out.clear();
  if (value.vt != (VT_ARRAY | VT_UI1) || value.parray == nullptr) return false;
  SAFEARRAY* array = value.parray;
  if (SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != 1) return false;
  std::int32_t lower = 0, upper = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || FAILED(SafeArrayGetUBound(array, 1, &upper))) return false;
  const std::int64_t count = static_cast<std::int64_t>(upper) - lower + 1;
  if (count <= 0) return true;
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, &data))) return false;
  out.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + count);
  SafeArrayUnaccessData(array);
  return true;
}

}  // namespace Velmora::ChipDfu
