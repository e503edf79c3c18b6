/*
 * Finds the headset by its USB vendor mark and offers it to the Swyx client as an audio device.
 * GetCount drives the search: it empties the list, opens the first matching HID interface and
 * passes its product string to CreateAudioDevicesByChannels, which looks for a volume control of
 * each direction under that name. When both exist, UpdateComWrapperList builds the device and
 * hands it the controls and the HID handle. Item and CheckNotEmpty answer from the list as the
 * last search left it, so they fail until a search has found something. The handle has one owner
 * at a time, in the end the device, whose destructor closes it.
 */
#include "AudioDevices.h"

#include <cstdio>

#include "foundation/Log.h"
#include "foundation/Products.h"
#include "framework/PluginLog.h"
#include "platform/Text.h"

using Velmora::Com::FAILED;
using Velmora::Com::SUCCEEDED;

namespace SwyxAddIn {

using Velmora::kLogError;
using Velmora::kLogInfo;
using Velmora::LogLine;
using Velmora::Com::E_FAIL;
using Velmora::Com::E_INVALIDARG;
using Velmora::Com::E_OUTOFMEMORY;
using Velmora::Com::E_POINTER;
using Velmora::Com::REFIID;
using Velmora::Com::S_OK;

namespace {

// Origins given to the log lines and the trace. They are plain text, so renaming a method does not
// change them.
constexpr const char* kGetCount = "CVlmAudioDeviceCollection::get_Count";
constexpr const char* kCreateByChannels = "CVlmAudioDeviceCollection::CreateAudioDevicesByChannels";
constexpr const char* kUpdateList = "CVlmAudioDeviceCollection::UpdateComWrapperList";
constexpr const char* kInitialize = "CVlmAudioDeviceCollection::Initialize";

// The product string is read into a buffer of this many bytes.
constexpr std::size_t kProductStringBytes = 512;

// The vendor part of a HID path, in lower case and padded to four digits: an id of 0x1A2 gives
// "vid_01a2". GetCount compares it with lowered paths, so both sides have to stay in lower case.
std::u16string VendorMark() {
  char text[16];
  std::snprintf(text, sizeof text, "vid_%04x", static_cast<unsigned>(VLM_USB_VENDOR_ID));
  return Velmora::Platform::ToUtf16(text);
}

// Lowers A to Z only, by the fixed distance of 32 ('V' 0x56 becomes 'v' 0x76), so the result does
// not depend on a locale. Other characters stay as they are.
std::u16string LowerCase(std::u16string text) {
  for (auto& unit : text) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit + 32);
  }
  return text;
}

const void* AsPointer(Velmora::Platform::HidHandle handle) { return reinterpret_cast<const void*>(handle); }

// A control's name (position 21); empty when it cannot be read.
std::u16string ControlName(Swyx::IAudioVolumeControl* control) {
  if (control == nullptr) return {};
  // Starts as null so that the free below never sees a stray pointer when GetName fails. The text
  // is copied out before the string is freed.
  BSTR name = nullptr;
  std::u16string text;
  if (SUCCEEDED(control->GetName(&name))) text = std::u16string(Velmora::Com::BstrView(name));
  Velmora::Com::SysFreeString(name);
  return text;
}

// The kinds of control that may serve a device. A control of another kind, such as 0 or 2, is
// passed over by CreateAudioDevicesByChannels whatever its direction.
bool IsVolumeKind(std::int32_t kind) { return kind == 1 || kind == 3 || kind == 4 || kind == 5 || kind == 6; }

}  // namespace

// ---- CVlmAudioDevice ----

CVlmAudioDevice::CVlmAudioDevice() { AddConnectionPoint(DIID_IVlmAudioDeviceEvents); }

// Closes the handle taken over in SetUp. A device that was never set up still holds the invalid
// handle and closes nothing.
CVlmAudioDevice::~CVlmAudioDevice() {
  if (m_handle != Velmora::Platform::kInvalidHidHandle) Velmora::Platform::CloseHidInterface(m_handle);
}

const Velmora::Com::DispInterface& CVlmAudioDevice::Description() {
  static const Velmora::Com::DispInterface description{"IAudioDevice", Swyx::IAudioDevice::kIid, {}, "IAudioDeviceLib"};
  return description;
}

const Velmora::Com::DispatchMap<CVlmAudioDevice>& CVlmAudioDevice::Handlers() {
  static const Velmora::Com::DispatchMap<CVlmAudioDevice> handlers;
  return handlers;
}

// Called once per device, by UpdateComWrapperList right after the object is made. From here on the
// handle belongs to the device, so the caller must not close it. The product id is read through
// the handle and stays 0 when the attributes cannot be read.
void CVlmAudioDevice::SetUp(const std::u16string& name, ComPtr<Swyx::IAudioVolumeControl> control0,
                            ComPtr<Swyx::IAudioVolumeControl> control1, Velmora::Platform::HidHandle handle) {
  m_name = name;
  m_control0 = std::move(control0);
  m_control1 = std::move(control1);
  m_selected = false;
  m_handle = handle;
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  m_productId = Velmora::Platform::HidGetAttributes(handle, &vendor, &product) ? product : 0;
}

// Worked out from the product id on each call, so it means something only after SetUp. IsOfType,
// GetTypes and Supports all rest on it and therefore agree with each other.
std::int32_t CVlmAudioDevice::TypeNumber() const {
  return Velmora::IsInProductGroup(Velmora::ProductGroup::Type2Headsets, m_productId) ? 2 : 1;
}

HRESULT CVlmAudioDevice::GetSelected(std::int32_t* selected) {
  if (selected == nullptr) return E_POINTER;
  *selected = m_selected ? 1 : 0;
  return S_OK;
}

// Selecting only sets a flag that GetSelected reports; neither the controls nor the headset are
// touched.
HRESULT CVlmAudioDevice::Select() {
  m_selected = true;
  return S_OK;
}

HRESULT CVlmAudioDevice::Deselect() {
  m_selected = false;
  return S_OK;
}

HRESULT CVlmAudioDevice::GetValue10(std::int32_t* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = 0;
  return S_OK;
}

HRESULT CVlmAudioDevice::GetValue11(std::int32_t* out) { return GetValue10(out); }

HRESULT CVlmAudioDevice::GetVersion(BSTR* version) {
  if (version == nullptr) return E_INVALIDARG;
  *version = Velmora::Com::SysAllocString(u"1.0");
  return S_OK;
}

// Answers the name given to SetUp, which is also the name the volume controls were bound by. The
// string is a new one that the caller has to free.
HRESULT CVlmAudioDevice::GetName(BSTR* name) {
  if (name == nullptr) return E_INVALIDARG;
  *name = Velmora::Com::SysAllocString(m_name);
  return S_OK;
}

HRESULT CVlmAudioDevice::IsOfType(std::int32_t type, std::int32_t* answer) {
  if (answer == nullptr) return E_INVALIDARG;
  *answer = type == TypeNumber() ? 1 : 0;
  return S_OK;
}

// Answers an array holding the single type number, with lower bound 0. The caller's VARIANT is
// written only once the array exists, so running out of memory leaves it untouched; afterwards the
// array belongs to the caller.
HRESULT CVlmAudioDevice::GetTypes(VARIANT* types) {
  if (types == nullptr) return E_INVALIDARG;
  Velmora::Com::SAFEARRAY* array = Velmora::Com::SafeArrayCreateVector(Velmora::Com::VT_I4, 0, 1);
  if (array == nullptr) return E_OUTOFMEMORY;
  const std::int32_t index = 0;
  const std::int32_t type = TypeNumber();
  Velmora::Com::SafeArrayPutElement(array, &index, &type);
  Velmora::Com::VariantInit(types);
  types->vt = Velmora::Com::VT_ARRAY | Velmora::Com::VT_I4;
  types->parray = array;
  return S_OK;
}

// Both parts must match: a type 2 headset answers 1 for type 2 with kind 0, 1 or 3, but 0 for type
// 1 with any kind and for type 2 with kind 2.
HRESULT CVlmAudioDevice::Supports(std::int32_t type, std::int32_t kind, std::int32_t* answer) {
  if (answer == nullptr) return E_INVALIDARG;
  *answer = type == TypeNumber() && (kind == 0 || kind == 1 || kind == 3) ? 1 : 0;
  return S_OK;
}

// The numbers here are not directions: 0 names the control of direction 1, while 1 to 3 all name
// the control of direction 0. Any other number gives an empty string and still succeeds.
HRESULT CVlmAudioDevice::GetControlName(std::int32_t which, BSTR* name) {
  if (name == nullptr) return E_POINTER;
  std::u16string text;
  if (which == 0) {
    text = ControlName(m_control1.Get());
  } else if (which >= 1 && which <= 3) {
    text = ControlName(m_control0.Get());
  }
  *name = Velmora::Com::SysAllocString(text);
  return S_OK;
}

// Only number 1 has an effect, on the control of direction 0; other numbers are accepted and
// ignored. Just the low byte of the value counts, so 0x100 switches off and 0x101 switches on. The
// control's own result is dropped.
HRESULT CVlmAudioDevice::SetControlSwitch(std::int32_t which, std::int32_t value) {
  if (which == 1 && m_control0) (void)m_control0->SetSwitch((value & 0xFF) != 0);
  return S_OK;
}

HRESULT CVlmAudioDevice::GetValue26(std::int32_t, std::int32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = 0;
  return S_OK;
}

HRESULT CVlmAudioDevice::GetValue27(std::int32_t a, std::int32_t* out) { return GetValue26(a, out); }

HRESULT CVlmAudioDevice::GetValue28(std::int32_t, std::int32_t, std::int32_t* out) {
  if (out == nullptr) return E_POINTER;
  *out = 1000;
  return S_OK;
}

// The order is by direction: element 0 is the control of direction 0, element 1 that of direction
// 1. A control that is missing or cannot be read gives an empty text, so the array keeps its two
// elements.
HRESULT CVlmAudioDevice::GetControlNames(VARIANT* names) {
  if (names == nullptr) return E_POINTER;
  Velmora::Com::SAFEARRAY* array = Velmora::Com::SafeArrayCreateVector(Velmora::Com::VT_BSTR, 0, 2);
  if (array == nullptr) return E_OUTOFMEMORY;
  const std::u16string texts[2] = {ControlName(m_control0.Get()), ControlName(m_control1.Get())};
  for (std::int32_t index = 0; index < 2; ++index) {
    Velmora::Com::Bstr text(texts[index]);
    BSTR value = text.Get();
    Velmora::Com::SafeArrayPutElement(array, &index, &value);
  }
  Velmora::Com::VariantInit(names);
  names->vt = Velmora::Com::VT_ARRAY | Velmora::Com::VT_BSTR;
  names->parray = array;
  return S_OK;
}

// ---- CVlmAudioDeviceCollection ----

const Velmora::Com::DispInterface& CVlmAudioDeviceCollection::Description() {
  static const Velmora::Com::DispInterface description{"IAudioDeviceCollection", Swyx::IAudioDeviceCollection::kIid,
                                                       {}, "IAudioDeviceLib"};
  return description;
}

const Velmora::Com::DispatchMap<CVlmAudioDeviceCollection>& CVlmAudioDeviceCollection::Handlers() {
  static const Velmora::Com::DispatchMap<CVlmAudioDeviceCollection> handlers;
  return handlers;
}

// The library's own interface adds nothing to the client's, so the same pointer serves for both.
// The reference added here is the caller's to release.
HRESULT CVlmAudioDeviceCollection::QueryOther(REFIID iid, void** out) {
  if (iid != IID_IVlmAudioDeviceCollection) return Velmora::Com::E_NOINTERFACE;
  *out = static_cast<Swyx::IAudioDeviceCollection*>(this);
  AddRef();
  return S_OK;
}

HRESULT CVlmAudioDeviceCollection::CheckNotEmpty(std::int32_t* out) {
  if (out == nullptr) return E_INVALIDARG;
  if (m_devices.empty()) return E_FAIL;
  *out = 0;
  return S_OK;
}

// Positions count from 1: with one device in the list, 1 answers it, while 0 and 2 fail. The
// caller receives a reference of its own, so the device outlives a later clearing of the list.
HRESULT CVlmAudioDeviceCollection::Item(VARIANT index, VARIANT* item) {
  if (item == nullptr) return E_INVALIDARG;
  const VARIANT* value = &index;
  // An index may come wrapped in a VARIANT passed by reference. One level is unwrapped, and the
  // inner value must be a 16-bit or 32-bit integer.
  if (value->vt == (Velmora::Com::VT_BYREF | Velmora::Com::VT_VARIANT)) {
    value = value->pvarVal;
    if (value == nullptr || (value->vt != Velmora::Com::VT_I4 && value->vt != Velmora::Com::VT_I2)) return E_FAIL;
  }
  std::int64_t position = 0;
  switch (value->vt) {
    case Velmora::Com::VT_I4: position = value->lVal; break;
    case Velmora::Com::VT_I2: position = value->iVal; break;
    // Becomes position 0, which the range check below turns down.
    case Velmora::Com::VT_NULL: position = 0; break;
    default: return E_FAIL;
  }
  if (position < 1 || position > static_cast<std::int64_t>(m_devices.size())) return E_FAIL;
  Velmora::Com::VariantInit(item);
  item->vt = Velmora::Com::VT_DISPATCH;
  CVlmAudioDevice* device = m_devices[static_cast<std::size_t>(position - 1)].Get();
  item->pdispVal = static_cast<Swyx::IAudioDevice*>(device);
  device->AddRef();
  return S_OK;
}

HRESULT CVlmAudioDeviceCollection::GetCount(std::int32_t* count) {
  if (count == nullptr) return E_POINTER;
  // Emptied before the search, so a device that nobody else holds closes its handle before the
  // headset is opened again.
  m_devices.clear();
  const std::u16string mark = VendorMark();
  std::u16string path;
  for (const auto& entry : Velmora::Platform::ListDeviceInterfaces(Velmora::Platform::kHidInterfaceClass)) {
    // Entries with any other install state are passed over, even when their path carries the
    // vendor mark.
    if (entry.installState != 0) continue;
    const std::u16string lower = LowerCase(entry.path);
    if (lower.find(mark) != std::u16string::npos) {
      path = lower;
      break;
    }
  }
  // Only the first match is tried. If it cannot be opened or has no usable controls, the count is
  // 0 even when a second headset is present.
  if (!path.empty()) {
    const Velmora::Platform::HidHandle handle = Velmora::Platform::OpenHidInterface(path);
    LogLine(kLogInfo, kGetCount) << "Opened handle: " << AsPointer(handle)
                                 << " for device: " << Velmora::Platform::ToUtf8(path);
    std::u16string name;
    if (handle != Velmora::Platform::kInvalidHidHandle &&
        !Velmora::Platform::HidGetProductString(handle, kProductStringBytes, &name)) {
      name.clear();
    }
    // An empty name is skipped by CreateAudioDevicesByChannels, so an unopened handle or an unread
    // product string ends in false. The handle is closed here only on false; after true it has
    // already been taken over, and closing it again would pull it from under the device.
    if (!CreateAudioDevicesByChannels({name}, {name}, handle) && handle != Velmora::Platform::kInvalidHidHandle) {
      Velmora::Platform::CloseHidInterface(handle);
    }
  }
  *count = static_cast<std::int32_t>(m_devices.size());
  return S_OK;
}

HRESULT CVlmAudioDeviceCollection::GetVersion(BSTR* version) {
  if (version == nullptr) return E_POINTER;
  *version = Velmora::Com::SysAllocString(u"1.0.0.0");
  return S_OK;
}

HRESULT CVlmAudioDeviceCollection::GetName(BSTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = Velmora::Com::SysAllocString(u"Velmora Plugin");
  return S_OK;
}

// There is nothing to prepare, as GetCount looks for the headset each time it is called.
HRESULT CVlmAudioDeviceCollection::Initialize(std::int32_t) {
  Velmora::FunctionTracer trace(kInitialize);
  return S_OK;
}

HRESULT CVlmAudioDeviceCollection::Start() { return S_OK; }

// Releases only the list's references. A device the client still holds lives on, and its HID
// handle stays open until the last reference goes.
HRESULT CVlmAudioDeviceCollection::Clear() {
  m_devices.clear();
  return S_OK;
}

// Tries the names in order and stops at the first that yields a pair of controls. On true the
// handle has been passed on; on false it is still the caller's to close.
bool CVlmAudioDeviceCollection::CreateAudioDevicesByChannels(const std::vector<std::u16string>& names,
                                                             const std::vector<std::u16string>& productNames,
                                                             Velmora::Platform::HidHandle handle) {
  m_devices.clear();
  for (std::size_t k = 0; k < names.size(); ++k) {
    const std::u16string& name = names[k];
    if (name.empty()) continue;
    Velmora::Com::CLSID clsid;
    ComPtr<Swyx::IAudioVolumeControlCollection> controls;
    if (FAILED(Velmora::Com::CLSIDFromProgID(Swyx::kAudioVolumeControlCollectionProgId, &clsid)) ||
        FAILED(Velmora::Com::CoCreateInstance(clsid, nullptr, Velmora::Com::CLSCTX_ALL,
                                              Swyx::IAudioVolumeControlCollection::kIid, controls.PutVoid())) ||
        !controls) {
      continue;
    }
    Velmora::Com::Bstr bound(name);
    // A name that cannot be bound is passed over without a log line; the error below is for a
    // device that was bound but lacks a usable pair.
    if (FAILED(controls->BindToDevice(bound.Get()))) continue;
    std::int32_t count = 0;
    // A failed count is treated as no controls, so the name ends in the error below.
    if (FAILED(controls->GetCount(&count))) count = 0;
    ComPtr<Swyx::IAudioVolumeControl> control0;
    ComPtr<Swyx::IAudioVolumeControl> control1;
    for (std::int32_t index = 0; index < count; ++index) {
      ComPtr<Velmora::Com::IUnknown> item;
      if (FAILED(controls->GetItem(index, item.Put())) || !item) continue;
      ComPtr<Swyx::IAudioVolumeControl> control;
      if (FAILED(item->QueryInterface(Swyx::IAudioVolumeControl::kIid, control.PutVoid())) || !control) continue;
      std::int32_t kind = 0;
      std::int32_t direction = 0;
      // Anything but S_OK rules the control out, including success codes such as S_FALSE, since
      // kind and direction would otherwise be taken from their initial 0.
      if (control->GetKind(&kind) != S_OK || control->GetDirection(&direction) != S_OK) continue;
      if (!IsVolumeKind(kind)) continue;
      // When several controls share a direction the last one wins: usable controls with directions
      // 0, 1, 0 leave the third as control0 and the second as control1.
      if (direction == 0) control0 = control;
      if (direction == 1) control1 = control;
    }
    if (control0 && control1) {
      const std::u16string& productName = k < productNames.size() ? productNames[k] : name;
      UpdateComWrapperList(productName, control0, control1, name, handle);
      return true;
    }
    LogLine(kLogError, kCreateByChannels) << "CreateAudioDevicesByChannels - Failed to create audio device.";
  }
  return false;
}

// Takes the handle whatever happens: it goes to the new device, or is closed here when no device
// can be made. CreateAudioDevicesByChannels answers true in both cases, which keeps GetCount from
// closing it a second time; the list is then simply empty.
void CVlmAudioDeviceCollection::UpdateComWrapperList(const std::u16string& productName,
                                                     ComPtr<Swyx::IAudioVolumeControl> control0,
                                                     ComPtr<Swyx::IAudioVolumeControl> control1,
                                                     const std::u16string& name, Velmora::Platform::HidHandle handle) {
  ComPtr<CVlmAudioDevice> device = CVlmAudioDevice::Make();
  if (!device) {
    if (handle != Velmora::Platform::kInvalidHidHandle) {
      LogLine(kLogInfo, kUpdateList) << "Closing handle: " << AsPointer(handle);
      Velmora::Platform::CloseHidInterface(handle);
    }
    return;
  }
  // The list and the local pointer share one object, so the set-up that follows also applies to
  // the device in the list.
  m_devices.push_back(device);
  // The product name is given as well as the name; in every use they are the same text, and the
  // name is what the device answers.
  (void)productName;
  device->SetUp(name, std::move(control0), std::move(control1), handle);
}

}  // namespace SwyxAddIn
