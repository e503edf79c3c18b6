// The host command object: the COM face of a device's commands and settings, seven dual
// interfaces whose members each reach one operation of the runtime's host command. The members
// are run from one table (HostCommandTable.h); each face dispatches its own DISPIDs.
#pragma once

#include "DeviceObjects.h"
#include "HostCommandTable.h"

namespace Velmora::ComBridge {


// One face's IDispatch over the member table.
template <class Derived, class Interface, HostFace kFace>
class HostFaceDispatch : public Interface {
 public:
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count == nullptr) return Com::E_POINTER;
    *count = 0;
    return Com::S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, Com::LCID, Com::ITypeInfo** out) override {
    if (out != nullptr) *out = nullptr;
    return Com::E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(Com::REFIID, Com::OLECHAR** names, std::uint32_t count, Com::LCID, Com::DISPID* ids) override {
    return Derived::IdsOfNames(kFace, names, count, ids);
  }
  HRESULT Invoke(Com::DISPID member, Com::REFIID, Com::LCID, std::uint16_t flags, Com::DISPPARAMS* params, VARIANT* result,
                 Com::EXCEPINFO*, std::uint32_t* argumentError) override {
    return static_cast<Derived*>(this)->Run(kFace, member, flags, params, result, argumentError);
  }
};

class CCOMHostCommand final
    : public Com::ComObject<CCOMHostCommand, HostFaceDispatch<CCOMHostCommand, ICOMHostCommand, HostFace::HostCommand>,
                            HostFaceDispatch<CCOMHostCommand, ICOMHostCommandExt, HostFace::HostCommandExt>,
                            HostFaceDispatch<CCOMHostCommand, ICOMDeviceSettings, HostFace::DeviceSettings>,
                            HostFaceDispatch<CCOMHostCommand, ICOMAdvanceSettings, HostFace::AdvanceSettings>,
                            HostFaceDispatch<CCOMHostCommand, ICOMATDCommand, HostFace::ATDCommand>,
                            HostFaceDispatch<CCOMHostCommand, ICOMDeviceExtendedInfo, HostFace::DeviceExtendedInfo>,
                            HostFaceDispatch<CCOMHostCommand, ICOMDeviceSettingsExt, HostFace::DeviceSettingsExt>> {
 public:
  // Set once, right after creation; an object made through the class object has no device and
  // answers E_FAIL to every member after logging it.
  void Bind(DeviceHold device) {
    if (!m_device) m_device = std::move(device);
  }

  HRESULT Run(HostFace face, Com::DISPID id, std::uint16_t flags, Com::DISPPARAMS* params, VARIANT* result, std::uint32_t* argumentError);
  static HRESULT IdsOfNames(HostFace face, Com::OLECHAR** names, std::uint32_t count, Com::DISPID* ids);

 private:
  DeviceHold m_device;
};

// A new COMHostCommand over the device (its ICOMHostCommand face).
Com::HRESULT CreateHostCommandObject(const DeviceHold& device, Com::IDispatch** out);

}  // namespace Velmora::ComBridge
