// The host command object: the COM face of a device's commands and settings, seven dual
// interfaces whose members each reach one operation of the runtime's host command. The members
// are run from one table (HostCommandTable.h); each face dispatches its own DISPIDs.
#pragma once

#include "DeviceObjects.h"
#include "HostCommandTable.h"

#include <vector>

namespace Velmora::ComBridge {


// One face's IDispatch over the member table.
template <class Derived, class Interface, HostFace kFace>
class HostFaceDispatch : public Interface {
 public:
  // Reports that no type information is offered: the count is 0, which under the IDispatch
  // contract tells a client not to ask for any. It agrees with GetTypeInfo below, which fails for
  // each index. A null pointer answers E_POINTER.
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count == nullptr) return Com::E_POINTER;
    *count = 0;
    return Com::S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, Com::LCID, Com::ITypeInfo** out) override {
    // The out pointer is cleared before the failure is returned, so a caller that looks at it
    // anyway finds null and not a stale address. Unlike the count above, a null out pointer still
    // answers E_NOTIMPL.
    if (out != nullptr) *out = nullptr;
    return Com::E_NOTIMPL;
  }
  // The interface id and the locale are ignored. kFace goes along because DISPIDs start again at 1
  // on each face; without it, the number found for a name could belong to another face.
  HRESULT GetIDsOfNames(Com::REFIID, Com::OLECHAR** names, std::uint32_t count, Com::LCID, Com::DISPID* ids) override {
    return Derived::IdsOfNames(kFace, names, count, ids);
  }
  // Late-bound clients come in here. The DISPID alone does not name a member: 1 is SetRing on one
  // face, BatteryLevel on another and VOIPRing on a third, so the face compiled into this base
  // travels with it. EXCEPINFO is dropped, which leaves the HRESULT and argumentError to tell the
  // caller about a failure.
  HRESULT Invoke(Com::DISPID member, Com::REFIID, Com::LCID, std::uint16_t flags, Com::DISPPARAMS* params, VARIANT* result,
                 Com::EXCEPINFO*, std::uint32_t* argumentError) override {
    // Here the pointer refers to one of seven base parts of the object, each at its own address.
    // The static_cast shifts it back to the whole object; a reinterpret_cast would hand Run a
    // wrong address for a base that does not sit at the start.
    return static_cast<Derived*>(this)->Run(kFace, member, flags, params, result, argumentError);
  }
};

// One object carries the seven faces, each through its own HostFaceDispatch base, so it has seven
// separate IDispatch parts. Late-bound calls go through Invoke into Run, early-bound ones through
// the overrides below into Vtable. Both roads name a member by face, DISPID and kind, and these
// must agree with a row in HostCommandTable.cpp. A new member therefore needs an override here and
// a row there with the same three values.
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
    // A second Bind is ignored, so the object cannot be moved to another device while clients hold
    // it. Bind before the pointer reaches a client, since a call that comes first finds m_device
    // empty.
    if (!m_device) m_device = std::move(device);
  }

  // Target of Invoke on each face. DISPPARAMS holds the arguments last one first, so for
  // SetActiveLink bActive is at index 0 and lineType at index 1. The flags are a bit mask in which
  // a client may set method and property get together, unlike the single kind the overrides pass
  // to Vtable.
  HRESULT Run(HostFace face, Com::DISPID id, std::uint16_t flags, Com::DISPPARAMS* params, VARIANT* result, std::uint32_t* argumentError);
  // Static, so it has no object to read: a name resolves to the same DISPID whether or not a
  // device is bound.
  static HRESULT IdsOfNames(HostFace face, Com::OLECHAR** names, std::uint32_t count, Com::DISPID* ids);

  // The faces' members called through their vtables: each goes the way of its DISPID. Out values
  // that cannot be received (a null pointer, other than a VARIANT's) answer E_POINTER.
  HRESULT put_SetRing(VARIANT_BOOL a0) override {
    // Pattern for the overrides below: face, DISPID, kind, inputs, outputs. Kind is the IDispatch
    // flag: 1 is a method, 2 a property read, 4 a property write. Here HostCommand, 1 and 4 meet
    // the table row Put(1, "SetRing", VT_BOOL), whose operation is setRing. A number that matches
    // no row would compile all the same.
    return Vtable(HostFace::HostCommand, 1, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  // Getter and setter share DISPID 2, so the kind alone tells them apart: 2 here, 4 in the
  // override below.
  HRESULT get_AudioState(LONG* result) override {
    return Vtable(HostFace::HostCommand, 2, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_AudioState(LONG a0) override {
    return Vtable(HostFace::HostCommand, 2, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  // The table spells this property with a small m. That does no harm on this road, because the
  // call passes face, 3 and 2 and no name.
  HRESULT get_Mute(VARIANT_BOOL* result) override {
    return Vtable(HostFace::HostCommand, 3, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  // A method can return a value too: the kind stays 1 and the result is listed as an output. By
  // COM rules the caller frees the BSTR with SysFreeString.
  HRESULT GetFirmwareVersion(LONG a0, BSTR* result) override {
    return Vtable(HostFace::HostCommand, 4, 1, {InNumber(Com::VT_I4, a0)}, {Out(Com::VT_BSTR, result)});
  }
  HRESULT RegisterCommand(LONG a0) override {
    return Vtable(HostFace::HostCommand, 5, 1, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_BatteryLevel(LONG* result) override {
    return Vtable(HostFace::HostCommandExt, 1, 2, {}, {Out(Com::VT_I4, result)});
  }
  // VT_I2 has to go with the 16-bit pointer. The tag VT_I4 used by its neighbours would describe
  // four bytes where the caller supplied two, and the compiler would not object, since Out takes a
  // void pointer.
  HRESULT get_NumHeadsetInConf(std::int16_t* result) override {
    return Vtable(HostFace::HostCommandExt, 2, 2, {}, {Out(Com::VT_I2, result)});
  }
  HRESULT put_MuteHeadset(VARIANT_BOOL a0) override {
    return Vtable(HostFace::HostCommandExt, 3, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_HeadsetType(LONG* result) override {
    return Vtable(HostFace::HostCommandExt, 4, 2, {}, {Out(Com::VT_I4, result)});
  }
  // Inputs are listed left to right as declared, the same order as lineType and bActive in the
  // table row.
  HRESULT SetActiveLink(LONG a0, VARIANT_BOOL a1) override {
    return Vtable(HostFace::HostCommandExt, 5, 1, {InNumber(Com::VT_I4, a0), InNumber(Com::VT_BOOL, a1)}, {});
  }
  HRESULT IsLineActive(LONG a0, VARIANT_BOOL* result) override {
    return Vtable(HostFace::HostCommandExt, 6, 1, {InNumber(Com::VT_I4, a0)}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT SetLinkHoldState(LONG a0, VARIANT_BOOL a1) override {
    return Vtable(HostFace::HostCommandExt, 7, 1, {InNumber(Com::VT_I4, a0), InNumber(Com::VT_BOOL, a1)}, {});
  }
  HRESULT GetLinkHoldState(LONG a0, VARIANT_BOOL* result) override {
    return Vtable(HostFace::HostCommandExt, 8, 1, {InNumber(Com::VT_I4, a0)}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT get_AudioLinkState(LONG* result) override {
    return Vtable(HostFace::HostCommandExt, 9, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT get_HeadsetDocked(VARIANT_BOOL* result) override {
    return Vtable(HostFace::HostCommandExt, 10, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT get_HeadsetProductName(BSTR* result) override {
    return Vtable(HostFace::HostCommandExt, 11, 2, {}, {Out(Com::VT_BSTR, result)});
  }
  HRESULT get_AudioLocation(LONG* result) override {
    return Vtable(HostFace::HostCommandExt, 12, 2, {}, {Out(Com::VT_I4, result)});
  }
  // The output is an interface pointer, tagged VT_DISPATCH. Under COM rules the caller owns the
  // reference it receives and releases it.
  HRESULT get_BatteryInfo(IDispatch** result) override {
    return Vtable(HostFace::HostCommandExt, 13, 2, {}, {Out(Com::VT_DISPATCH, result)});
  }
  // This member has no output. The value is read with a separate one, GetSerialNumber at DISPID
  // 15, which takes a deviceType as well.
  HRESULT RequestSerialNumber(LONG a0) override {
    return Vtable(HostFace::HostCommandExt, 14, 1, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT GetSerialNumber(LONG a0, VARIANT* result) override {
    return Vtable(HostFace::HostCommandExt, 15, 1, {InNumber(Com::VT_I4, a0)}, {Out(Com::VT_VARIANT, result)});
  }
  // Both lists are empty: nothing goes in and only the HRESULT comes back. The empty braces have
  // to stay, as Vtable has no default arguments.
  HRESULT RequestProximity() override {
    return Vtable(HostFace::HostCommandExt, 16, 1, {}, {});
  }
  HRESULT EnableProximity(VARIANT_BOOL a0) override {
    return Vtable(HostFace::HostCommandExt, 17, 1, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_HeadsetState(LONG* result) override {
    return Vtable(HostFace::HostCommandExt, 18, 2, {}, {Out(Com::VT_I4, result)});
  }
  // DISPIDs start again at 1 with this face, so the face argument matters as much as the number.
  // From here to put_PowerMode each DISPID, 1 to 21, has both a getter and a setter.
  HRESULT get_VOIPRing(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 1, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_VOIPRing(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 1, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_VOIPBandwidth(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 2, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_VOIPBandwidth(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 2, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_VOIPRingVolume(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 3, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_VOIPRingVolume(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 3, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_VOIPToneLevel(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 4, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_VOIPToneLevel(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 4, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_PSTNRing(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 5, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_PSTNRing(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 5, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_PSTNBandwidth(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 6, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_PSTNBandwidth(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 6, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_PSTNRingVolume(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 7, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_PSTNRingVolume(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 7, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_PSTNToneLevel(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 8, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_PSTNToneLevel(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 8, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_MobileRing(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 9, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_MobileRing(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 9, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_MobileBandwidth(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 10, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_MobileBandwidth(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 10, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_MobileRingVolume(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 11, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_MobileRingVolume(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 11, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_MuteTone(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 12, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_MuteTone(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 12, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_ToneVolume(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 13, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_ToneVolume(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 13, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_MuteToneVolume(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 14, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_MuteToneVolume(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 14, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_ActiveCallRing(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 15, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_ActiveCallRing(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 15, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_AntiStartleEnabled(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 16, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_AntiStartleEnabled(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettings, 16, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_AudioLimit(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 17, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_AudioLimit(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 17, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_G616Enabled(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 18, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_G616Enabled(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettings, 18, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_OTAEnabled(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 19, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_OTAEnabled(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettings, 19, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_CradixEnabled(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 20, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_CradixEnabled(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettings, 20, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_PowerMode(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 21, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_PowerMode(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 21, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_PasswordProtected(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 22, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  // Read-only, like PasswordProtected above: there is no setter here and no Put row in the table.
  // It travels as a VARIANT_BOOL, not as a number like PowerMode.
  HRESULT get_DECTMode(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 23, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT get_TWAPeriod(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 24, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_TWAPeriod(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 24, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  // The two directions use different converters in the table, ThreeValued for reading and LineType
  // for writing, so a written value need not read back unchanged.
  HRESULT get_PhoneLine(LONG* result) override {
    return Vtable(HostFace::DeviceSettings, 25, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_PhoneLine(LONG a0) override {
    return Vtable(HostFace::DeviceSettings, 25, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_BTInterfaceEnabled(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 26, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_BTInterfaceEnabled(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettings, 26, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_BTAutoConnectEnabled(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 27, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_BTAutoConnectEnabled(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettings, 27, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT RestoreDefaultSettings() override {
    return Vtable(HostFace::DeviceSettings, 28, 1, {}, {});
  }
  HRESULT get_ACLPollingEnabled(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 29, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_ACLPollingEnabled(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettings, 29, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_BTVoiceCommandEnabled(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettings, 30, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_BTVoiceCommandEnabled(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettings, 30, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  // The vtable signature takes a bare SAFEARRAY, whereas the table row declares the buffer as a
  // VARIANT, the form a late-bound caller passes. InArray turns the array into a Variant so that
  // both roads deal in the same form.
  HRESULT SetData(LONG a0, SAFEARRAY* a1) override {
    return Vtable(HostFace::DeviceSettings, 31, 1, {InNumber(Com::VT_I4, a0), InArray(a1)}, {});
  }
  HRESULT get_DialTone(VARIANT_BOOL* result) override {
    return Vtable(HostFace::AdvanceSettings, 1, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_DialTone(VARIANT_BOOL a0) override {
    return Vtable(HostFace::AdvanceSettings, 1, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_AudioSensing(VARIANT_BOOL* result) override {
    return Vtable(HostFace::AdvanceSettings, 2, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_AudioSensing(VARIANT_BOOL a0) override {
    return Vtable(HostFace::AdvanceSettings, 2, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_DialToneActive(VARIANT_BOOL* result) override {
    return Vtable(HostFace::AdvanceSettings, 3, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT get_AnswerOnDon(VARIANT_BOOL* result) override {
    return Vtable(HostFace::AdvanceSettings, 4, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_AnswerOnDon(VARIANT_BOOL a0) override {
    return Vtable(HostFace::AdvanceSettings, 4, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_AutoTransfer(LONG* result) override {
    return Vtable(HostFace::AdvanceSettings, 5, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_AutoTransfer(LONG a0) override {
    return Vtable(HostFace::AdvanceSettings, 5, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_AutoDisconnect(LONG* result) override {
    return Vtable(HostFace::AdvanceSettings, 6, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_AutoDisconnect(LONG a0) override {
    return Vtable(HostFace::AdvanceSettings, 6, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_AutoReject(LONG* result) override {
    return Vtable(HostFace::AdvanceSettings, 7, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_AutoReject(LONG a0) override {
    return Vtable(HostFace::AdvanceSettings, 7, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_LockHookSwitch(LONG* result) override {
    return Vtable(HostFace::AdvanceSettings, 8, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_LockHookSwitch(LONG a0) override {
    return Vtable(HostFace::AdvanceSettings, 8, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_AutoPause(LONG* result) override {
    return Vtable(HostFace::AdvanceSettings, 9, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_AutoPause(LONG a0) override {
    return Vtable(HostFace::AdvanceSettings, 9, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_VoicePrompt(LONG* result) override {
    return Vtable(HostFace::AdvanceSettings, 10, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_VoicePrompt(LONG a0) override {
    return Vtable(HostFace::AdvanceSettings, 10, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT AnswerMobileCall() override {
    return Vtable(HostFace::ATDCommand, 1, 1, {}, {});
  }
  HRESULT EndMobileCall() override {
    return Vtable(HostFace::ATDCommand, 2, 1, {}, {});
  }
  HRESULT Redial() override {
    return Vtable(HostFace::ATDCommand, 3, 1, {}, {});
  }
  // The table names this argument CallerId, the same word as the read-only property at DISPID 7,
  // but here it is an input. As COM asks for in-parameters, the caller keeps ownership of the
  // BSTR.
  HRESULT MakeMobileCall(BSTR a0) override {
    return Vtable(HostFace::ATDCommand, 4, 1, {InText(a0)}, {});
  }
  HRESULT RequestMobileCallStatus() override {
    return Vtable(HostFace::ATDCommand, 5, 1, {}, {});
  }
  HRESULT MuteMobileCall(VARIANT_BOOL a0) override {
    return Vtable(HostFace::ATDCommand, 6, 1, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_CallerId(BSTR* result) override {
    return Vtable(HostFace::ATDCommand, 7, 2, {}, {Out(Com::VT_BSTR, result)});
  }
  HRESULT get_ProductSerialNumber(VARIANT* result) override {
    return Vtable(HostFace::DeviceExtendedInfo, 1, 2, {}, {Out(Com::VT_VARIANT, result)});
  }
  // The VARIANT arrives by value and its contents remain the caller's to clear. It brings its own
  // type tag, which is why InVariant is given none, unlike InNumber.
  HRESULT put_ProductSerialNumber(VARIANT a0) override {
    return Vtable(HostFace::DeviceExtendedInfo, 1, 4, {InVariant(a0)}, {});
  }
  HRESULT get_ProductBuildCode(VARIANT* result) override {
    return Vtable(HostFace::DeviceExtendedInfo, 2, 2, {}, {Out(Com::VT_VARIANT, result)});
  }
  HRESULT put_ProductBuildCode(VARIANT a0) override {
    return Vtable(HostFace::DeviceExtendedInfo, 2, 4, {InVariant(a0)}, {});
  }
  HRESULT get_ModelID(std::uint16_t* result) override {
    return Vtable(HostFace::DeviceExtendedInfo, 3, 2, {}, {Out(Com::VT_UI2, result)});
  }
  // A property with an index: a0 is the reportType of the table row and stays an input although
  // the kind is 2. A late-bound caller sends it as the argument of a property get.
  HRESULT get_AcousticsReporting(LONG a0, VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 1, 2, {InNumber(Com::VT_I4, a0)}, {Out(Com::VT_BOOL, result)});
  }
  // The index comes first and the new value last. Put in HostCommandTable.cpp appends the value in
  // the same place, so the row lists reportType and then an unnamed VT_BOOL.
  HRESULT put_AcousticsReporting(LONG a0, VARIANT_BOOL a1) override {
    return Vtable(HostFace::DeviceSettingsExt, 1, 4, {InNumber(Com::VT_I4, a0), InNumber(Com::VT_BOOL, a1)}, {});
  }
  // VT_VARIANT does not mean that result points at a VARIANT here: it points at a record, and the
  // size says so. Without the sizeof the default 0 would apply, and the record would look like a
  // real VARIANT output.
  HRESULT get_AALReportingThreshold(COMAALReportingThreshold* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 2, 2, {}, {Out(Com::VT_VARIANT, result, sizeof(COMAALReportingThreshold))});
  }
  // The record goes in by pointer and size. A null pointer has no bytes to take, which is the case
  // the missing flag in VtIn stands for.
  HRESULT put_AALReportingThreshold(const COMAALReportingThreshold* a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 2, 4, {InRecord(a0, sizeof(COMAALReportingThreshold))}, {});
  }
  HRESULT get_TWAReportingPeriod(std::uint32_t* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 3, 2, {}, {Out(Com::VT_UI4, result)});
  }
  // InNumber takes a signed 64-bit value, so the whole unsigned range fits: 4294967295 arrives as
  // that number and not as -1.
  HRESULT put_TWAReportingPeriod(std::uint32_t a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 3, 4, {InNumber(Com::VT_UI4, a0)}, {});
  }
  HRESULT get_ConversationDynamicsPeriod(std::uint16_t* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 4, 2, {}, {Out(Com::VT_UI2, result)});
  }
  HRESULT put_ConversationDynamicsPeriod(std::uint16_t a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 4, 4, {InNumber(Com::VT_UI2, a0)}, {});
  }
  // Four outputs and no input: partition, position and version, then the property's own value. The
  // order has to match the table row, where three by-reference params come before the result. A
  // slip would swap numbers without an error, as all four have the same type.
  HRESULT get_PartitionInfo(std::uint16_t* a0, std::uint16_t* a1, std::uint16_t* a2, std::uint16_t* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 5, 2, {}, {Out(Com::VT_UI2, a0), Out(Com::VT_UI2, a1), Out(Com::VT_UI2, a2), Out(Com::VT_UI2, result)});
  }
  // The small first letter is the interface's own spelling; HostMember::Implementation leaves
  // method names unchanged and so gives removePartition too.
  HRESULT removePartition(std::uint16_t a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 6, 1, {InNumber(Com::VT_UI2, a0)}, {});
  }
  // The setter stands before the getter, and the table passes setterFirst for the same property.
  // The order inside this class has no effect on the vtable, which follows the interface's
  // declaration.
  HRESULT put_Language(std::uint16_t a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 7, 4, {InNumber(Com::VT_UI2, a0)}, {});
  }
  HRESULT get_Language(std::uint16_t* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 7, 2, {}, {Out(Com::VT_UI2, result)});
  }
  HRESULT get_AnswerIgnoreVoiceCommand(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 8, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_AnswerIgnoreVoiceCommand(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 8, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_CallerNameAnnouncement(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 9, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_CallerNameAnnouncement(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 9, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_MuteOffVoicePrompt(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 10, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_MuteOffVoicePrompt(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 10, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_MutePromptInterval(std::uint16_t* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 11, 2, {}, {Out(Com::VT_UI2, result)});
  }
  HRESULT put_MutePromptInterval(std::uint16_t a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 11, 4, {InNumber(Com::VT_UI2, a0)}, {});
  }
  HRESULT get_CallButtonLock(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 12, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_CallButtonLock(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 12, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_SupportedLanguages(VARIANT* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 13, 2, {}, {Out(Com::VT_VARIANT, result)});
  }
  // Write-only under DISPID 14. The signal strength members that read have numbers of their own,
  // 17 and 31, so neither is the getter half of this property.
  HRESULT put_SignalStrengthEvents(const COMSignalStrengthParams* a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 14, 4, {InRecord(a0, sizeof(COMSignalStrengthParams))}, {});
  }
  HRESULT put_PairingMode(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 15, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_PairingMode(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 15, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  // The tags follow the pointer types one by one: VT_VARIANT twice, then VT_UI1 for the single
  // byte. The record size stays 0 because a0 and a1 are real VARIANTs.
  HRESULT get_ConnectionStatus(VARIANT* a0, VARIANT* a1, std::uint8_t* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 16, 2, {}, {Out(Com::VT_VARIANT, a0), Out(Com::VT_VARIANT, a1), Out(Com::VT_UI1, result)});
  }
  // An index goes in and a record comes out. As in get_AALReportingThreshold, the size is what
  // marks the output as a record's bytes.
  HRESULT get_SignalStrengthConfiguration(LONG a0, COMSignalStrengthParams* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 17, 2, {InNumber(Com::VT_I4, a0)}, {Out(Com::VT_VARIANT, result, sizeof(COMSignalStrengthParams))});
  }
  HRESULT get_AudioStatus(std::uint16_t* a0, std::uint16_t* a1, std::uint16_t* a2, std::uint16_t* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 18, 2, {}, {Out(Com::VT_UI2, a0), Out(Com::VT_UI2, a1), Out(Com::VT_UI2, a2), Out(Com::VT_UI2, result)});
  }
  HRESULT get_SCOTone(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 19, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_SCOTone(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 19, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT put_FindHeadsetLEDAlert(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 20, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_FindHeadsetLEDAlert(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 20, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_AudioTransmitGain(std::uint16_t a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 21, 4, {InNumber(Com::VT_UI2, a0)}, {});
  }
  // Two inputs for one property write: the action flag is the index part and the volume is the
  // value, which comes last. For VARIANT_TRUE and 5 the list is VT_BOOL -1, then VT_UI2 5.
  HRESULT put_SpeakerVolume(VARIANT_BOOL a0, std::uint16_t a1) override {
    return Vtable(HostFace::DeviceSettingsExt, 22, 4, {InNumber(Com::VT_BOOL, a0), InNumber(Com::VT_UI2, a1)}, {});
  }
  HRESULT get_WearingSensorEnabled(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 23, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_WearingSensorEnabled(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 23, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT put_VRCallRejectAnswer(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 24, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_VRCallRejectAnswer(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 24, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT get_HeadsetConnectedState(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 25, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT get_HTopSelector(LONG* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 26, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_HTopSelector(LONG a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 26, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT put_AutoMuteCall(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 27, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_AutoMuteCall(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 27, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  HRESULT put_MuteAlert(LONG a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 28, 4, {InNumber(Com::VT_I4, a0)}, {});
  }
  HRESULT get_MuteAlert(LONG* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 28, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT get_VoiceSilenceDetectionMode(LONG* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 29, 2, {}, {Out(Com::VT_I4, result)});
  }
  HRESULT put_OLIFeature(VARIANT_BOOL a0) override {
    return Vtable(HostFace::DeviceSettingsExt, 30, 4, {InNumber(Com::VT_BOOL, a0)}, {});
  }
  HRESULT get_OLIFeature(VARIANT_BOOL* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 30, 2, {}, {Out(Com::VT_BOOL, result)});
  }
  // The signature mixes directions. a0 goes to the input list; a1 and a2 are outputs placed before
  // the result, as conId and strength are in the table row.
  HRESULT get_CurrentSignalStrengthEvents(LONG a0, std::uint16_t* a1, std::uint16_t* a2, LONG* result) override {
    return Vtable(HostFace::DeviceSettingsExt, 31, 2, {InNumber(Com::VT_I4, a0)}, {Out(Com::VT_UI2, a1), Out(Com::VT_UI2, a2), Out(Com::VT_I4, result)});
  }

 private:
  // An input of a vtable call, already turned into a Variant. A vector of these lets members with
  // different numbers and types of arguments share one Vtable signature.
  struct VtIn {
    Com::Variant value;
    bool missing = false;  // a record pointer that is null
  };
  // Where one output goes. The pointer is untyped, so the tag has to describe its target
  // correctly: VT_UI2 for a uint16, VT_BOOL for a VARIANT_BOOL, VT_I4 for a LONG.
  struct VtOut {
    Com::VARTYPE type;
    void* pointer;
    std::size_t record = 0;  // a record's size, for a record that travels as its bytes
  };
  // One helper serves the integer and the VARIANT_BOOL inputs, since all of them fit in a signed
  // 64-bit value; type keeps the original width. VARIANT_TRUE arrives as -1 and not as 1, so a
  // truth test has to compare with zero.
  static VtIn InNumber(Com::VARTYPE type, std::int64_t value);
  static VtIn InText(BSTR text);
  static VtIn InVariant(const VARIANT& value);
  static VtIn InArray(SAFEARRAY* array);
  // The size comes along because the pointer is untyped. The bytes are what travels, so the
  // record's layout is part of the call: changing a field changes what goes out.
  static VtIn InRecord(const void* record, std::size_t size);
  // The pointer is only stored here, null or not; nothing is checked or written yet. A record size
  // of 0 marks a plain output.
  static VtOut Out(Com::VARTYPE type, void* pointer, std::size_t record = 0) { return {type, pointer, record}; }
  // The object converts to IDispatch in seven ways, one for each face base, so a plain conversion
  // would be ambiguous. The face says which base is meant.
  Com::IDispatch* FaceDispatch(HostFace face);
  // Common path of the overrides. Both lists are in declaration order with the member's result as
  // the last output; the inputs thus run opposite to DISPPARAMS. The vectors are passed by value,
  // so each call has its own and two calls share none.
  HRESULT Vtable(HostFace face, Com::DISPID id, std::uint16_t kind, std::vector<VtIn> ins, std::vector<VtOut> outs);

 public:

 private:
  // One hold serves all the faces, so whichever interface a client uses, it reaches the same
  // device.
  DeviceHold m_device;
};

// A new COMHostCommand over the device (its ICOMHostCommand face).
Com::HRESULT CreateHostCommandObject(const DeviceHold& device, Com::IDispatch** out);

}  // namespace Velmora::ComBridge
