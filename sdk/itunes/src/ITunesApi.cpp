/*
 * Holds the dispatch tables of the player's interface and its events, and wraps calls by DISPID in
 * typed functions. RegisterInterfaces hands both tables to the COM layer. The callers go through
 * InvokeDispatch and return its HRESULT; the two readers share GetTyped, which checks the answer's
 * type before they read a field of the Variant.
 */
#include "itunes/ITunesApi.h"

#include <mutex>

namespace ITunes {

const DispInterface& ITunesDescription() {
  // Mute has two rows under one DISPID, told apart by the get or put flag.
  static const DispInterface description{
      "IiTunes",
      IiTunes::kIid,
      {
          {DISPID_Play, "Play", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_Pause, "Pause", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_Stop, "Stop", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_Mute, "Mute", DISPATCH_PROPERTYGET, VT_BOOL, {}},
          {DISPID_Mute, "Mute", DISPATCH_PROPERTYPUT, VT_EMPTY, {{"", VT_BOOL}}},
          {DISPID_PlayerState, "PlayerState", DISPATCH_PROPERTYGET, VT_I4, {}},
          {DISPID_PlayerPosition, "PlayerPosition", DISPATCH_PROPERTYGET, VT_I4, {}},
      },
      "iTunesLib", true};
  return description;
}

const DispInterface& EventsDescription() {
  // These DISPIDs are separate from the player's: 2 is the play event here but Pause there.
  static const DispInterface description{
      "_IiTunesEvents",
      _IiTunesEvents::kIid,
      {
          {DISPID_OnPlayerPlayEvent, "OnPlayerPlayEvent", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_OnPlayerStopEvent, "OnPlayerStopEvent", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_OnAboutToPromptUserToQuitEvent, "OnAboutToPromptUserToQuitEvent", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_OnSoundVolumeChangedEvent, "OnSoundVolumeChangedEvent", DISPATCH_METHOD, VT_EMPTY, {{"volume", VT_I4}}},
      },
      "iTunesLib", true};
  return description;
}

void RegisterInterfaces() {
  static std::once_flag once;
  // A concurrent caller waits here until both tables are registered.
  std::call_once(once, [] {
    RegisterDispInterface(ITunesDescription());
    RegisterDispInterface(EventsDescription());
  });
}

HRESULT Call(IDispatch* player, DISPID method) {
  if (player == nullptr) return E_POINTER;
  return InvokeDispatch(player, method, DISPATCH_METHOD, {}, nullptr);
}

namespace {
// A property read whose answer must be of type `type`.
HRESULT GetTyped(IDispatch* player, DISPID property, VARTYPE type, Variant& result) {
  if (player == nullptr) return E_POINTER;
  const HRESULT hr = InvokeDispatch(player, property, DISPATCH_PROPERTYGET, {}, &result);
  // A failure passes through unchanged; a success of another type, such as VT_I2 where VT_I4 is
  // asked for, becomes DISP_E_TYPEMISMATCH without conversion.
  return FAILED(hr) || result.vt == type ? hr : DISP_E_TYPEMISMATCH;
}
}  // namespace

HRESULT GetLong(IDispatch* player, DISPID property, LONG& out) {
  Variant result;
  const HRESULT hr = GetTyped(player, property, VT_I4, result);
  // On failure `out` keeps the caller's value.
  if (SUCCEEDED(hr)) out = result.lVal;
  return hr;
}

HRESULT GetBool(IDispatch* player, DISPID property, VARIANT_BOOL& out) {
  Variant result;
  const HRESULT hr = GetTyped(player, property, VT_BOOL, result);
  if (SUCCEEDED(hr)) out = result.boolVal;
  return hr;
}

HRESULT PutBool(IDispatch* player, DISPID property, VARIANT_BOOL value) {
  if (player == nullptr) return E_POINTER;
  // Any nonzero value counts as true, so 1 works as well as VARIANT_TRUE (-1).
  return InvokeDispatch(player, property, DISPATCH_PROPERTYPUT, {Variant::Bool(value != VARIANT_FALSE)}, nullptr);
}

}  // namespace ITunes
