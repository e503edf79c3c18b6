// The media player's automation interface as ITunesBridge and the player's double share it: the
// application class and interface identities, the DISPID tables (the plug-in reaches the object over
// the session bus through IDispatch), the player events and small typed callers.
#pragma once

#include "platform/com/Runtime.h"

namespace ITunes {

using namespace Velmora::Com;

inline constexpr CLSID CLSID_iTunesApp = MakeGuid("DC0C2640-1415-4644-875C-6F4D769839BA");
inline constexpr GUID LIBID_iTunesLib = MakeGuid("9E93C96F-CF0D-43F6-8BA8-B807A3370712");

struct IiTunes : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("9DD6680B-3EDC-40DB-A771-E6FE4832E34A");
};
struct _IiTunesEvents : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("5846EB78-317E-4B6F-B0C3-11EE8C8FEEF2");
};

// The player state: stopped (also when paused, with a position) or playing.
enum PlayerState : LONG { PlayerState_Stopped = 0, PlayerState_Playing = 1 };

enum : DISPID {
  DISPID_Play = 1,
  DISPID_Pause = 2,
  DISPID_Stop = 3,
  DISPID_Mute = 4,
  DISPID_PlayerState = 5,
  DISPID_PlayerPosition = 6,

  DISPID_OnPlayerPlayEvent = 2,
  DISPID_OnPlayerStopEvent = 3,
  DISPID_OnAboutToPromptUserToQuitEvent = 9,
  DISPID_OnSoundVolumeChangedEvent = 10,
};

const DispInterface& ITunesDescription();
const DispInterface& EventsDescription();
// Registers both tables with the COM layer (once per process).
void RegisterInterfaces();

// Typed calls through IDispatch: the HRESULT, the value in `out` on success.
HRESULT Call(IDispatch* player, DISPID method);
HRESULT GetLong(IDispatch* player, DISPID property, LONG& out);
HRESULT GetBool(IDispatch* player, DISPID property, VARIANT_BOOL& out);
HRESULT PutBool(IDispatch* player, DISPID property, VARIANT_BOOL value);

}  // namespace ITunes
