// The maker's headset as the Swyx client's audio device: the collection the client creates to
// learn which headset can serve as its audio device (the first of the maker's HID headsets present
// whose audio device has both directions), and the device object pairing the headset's two audio
// volume controls with an open handle to its HID interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/DeviceInterfaces.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Runtime.h"
#include "swyx_client/SwyxClient.h"
#include "swyxaddin/SwyxAddInIds.h"

namespace SwyxAddIn {

using Velmora::Com::BSTR;
using Velmora::Com::ComObject;
using Velmora::Com::ComPtr;
using Velmora::Com::HRESULT;
using Velmora::Com::VARIANT;

// The library's own faces of the two classes (nothing beyond IDispatch's members); the device
// object answers the client's face only.
inline constexpr Velmora::Com::IID IID_IVlmAudioDeviceCollection =
    Velmora::Com::MakeGuid("29EF9B41-9B2F-4162-9254-78449AEACDA9");
inline constexpr Velmora::Com::IID IID_IVlmAudioDevice = Velmora::Com::MakeGuid("FE4E36B5-4F72-49D4-B83F-F042EB0AAA75");
// The device's event source; no event is ever raised on it.
inline constexpr Velmora::Com::IID DIID_IVlmAudioDeviceEvents =
    Velmora::Com::MakeGuid("DC9552E4-0948-4D0A-B236-9282DFFD22B1");

// The client calls both classes through their tables of functions; without the client's type
// library their IDispatch knows no member names.
class CVlmAudioDevice final
    : public ComObject<CVlmAudioDevice, Velmora::Com::DispatchImpl<CVlmAudioDevice, Swyx::IAudioDevice>,
                       Velmora::Com::ConnectionPointContainerImpl<CVlmAudioDevice>> {
 public:
  CVlmAudioDevice();
  ~CVlmAudioDevice() override;

  static const Velmora::Com::DispInterface& Description();
  static const Velmora::Com::DispatchMap<CVlmAudioDevice>& Handlers();

  // Set up by the collection that found the headset; takes the handle (closed when the device goes).
  void SetUp(const std::u16string& name, ComPtr<Swyx::IAudioVolumeControl> control0,
             ComPtr<Swyx::IAudioVolumeControl> control1, Velmora::Platform::HidHandle handle);
  std::uint16_t ProductId() const { return m_productId; }
  // 2 for the maker's type-2 headsets, 1 for any other.
  std::int32_t TypeNumber() const;

  HRESULT GetSelected(std::int32_t* selected) override;
  HRESULT Select() override;
  HRESULT Deselect() override;
  HRESULT GetValue10(std::int32_t* out) override;
  HRESULT GetValue11(std::int32_t* out) override;
  HRESULT GetVersion(BSTR* version) override;
  HRESULT GetName(BSTR* name) override;
  HRESULT IsOfType(std::int32_t type, std::int32_t* answer) override;
  HRESULT GetTypes(VARIANT* types) override;
  HRESULT Ignore16(std::int32_t, std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore17(std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore18(std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore19(std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore20(std::int32_t, std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Supports(std::int32_t type, std::int32_t kind, std::int32_t* answer) override;
  HRESULT GetControlName(std::int32_t which, BSTR* name) override;
  HRESULT Ignore23(std::int32_t, std::int32_t, std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore24() override { return Velmora::Com::S_OK; }
  HRESULT SetControlSwitch(std::int32_t which, std::int32_t value) override;
  HRESULT GetValue26(std::int32_t a, std::int32_t* out) override;
  HRESULT GetValue27(std::int32_t a, std::int32_t* out) override;
  HRESULT GetValue28(std::int32_t a, std::int32_t b, std::int32_t* out) override;
  HRESULT GetControlNames(VARIANT* names) override;
  HRESULT Ignore30(std::int32_t, std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore31(std::int32_t, std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore32(std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore33(std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore34(std::int32_t) override { return Velmora::Com::S_OK; }
  HRESULT Ignore35(std::int32_t) override { return Velmora::Com::S_OK; }

 private:
  std::u16string m_name;
  ComPtr<Swyx::IAudioVolumeControl> m_control0;  // direction 0
  ComPtr<Swyx::IAudioVolumeControl> m_control1;  // direction 1
  bool m_selected = false;
  std::uint16_t m_productId = 0;
  Velmora::Platform::HidHandle m_handle = Velmora::Platform::kInvalidHidHandle;
};

class CVlmAudioDeviceCollection final
    : public ComObject<CVlmAudioDeviceCollection,
                       Velmora::Com::DispatchImpl<CVlmAudioDeviceCollection, Swyx::IAudioDeviceCollection>> {
 public:
  static const Velmora::Com::DispInterface& Description();
  static const Velmora::Com::DispatchMap<CVlmAudioDeviceCollection>& Handlers();
  HRESULT QueryOther(Velmora::Com::REFIID iid, void** out);

  HRESULT CheckNotEmpty(std::int32_t* out) override;
  HRESULT Item(VARIANT index, VARIANT* item) override;
  // Looks for the headset afresh: the earlier devices leave the list.
  HRESULT GetCount(std::int32_t* count) override;
  HRESULT GetVersion(BSTR* version) override;
  HRESULT GetName(BSTR* name) override;
  HRESULT Initialize(std::int32_t unused) override;
  HRESULT Start() override;
  HRESULT Clear() override;

  // For the k-th name: the audio device of that name with a control of each direction makes the
  // one device of the list (true at once); false when no name has both.
  bool CreateAudioDevicesByChannels(const std::vector<std::u16string>& names,
                                    const std::vector<std::u16string>& productNames,
                                    Velmora::Platform::HidHandle handle);
  void UpdateComWrapperList(const std::u16string& productName, ComPtr<Swyx::IAudioVolumeControl> control0,
                            ComPtr<Swyx::IAudioVolumeControl> control1, const std::u16string& name,
                            Velmora::Platform::HidHandle handle);

 private:
  std::vector<ComPtr<CVlmAudioDevice>> m_devices;
};

}  // namespace SwyxAddIn
