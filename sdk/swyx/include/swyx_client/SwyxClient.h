// The Swyx softphone client's COM interfaces as its add-ins use them: the add-in loader the client
// drives, the line manager with its lines, dial face and line-manager events, and the audio-device
// interfaces through which an add-in offers the client its audio devices, with the client's own
// audio volume controls. Shared by SwyxAddIn and the client's double.
//
// The client calls these faces by their place in the table of functions (counted from 0 with
// IUnknown's three first); the comment on each member gives its place. Dual interfaces have
// IDispatch's four members at 3 to 6.
#pragma once

#include <cstdint>

#include "platform/com/Types.h"

namespace Swyx {

using Velmora::Com::BSTR;
using Velmora::Com::CLSID;
using Velmora::Com::GUID;
using Velmora::Com::HRESULT;
using Velmora::Com::IDispatch;
using Velmora::Com::IID;
using Velmora::Com::IUnknown;
using Velmora::Com::MakeGuid;
using Velmora::Com::SAFEARRAY;
using Velmora::Com::VARIANT;

// ---- identities of the client ----------------------------------------------------------------

// The line manager, a local server of the client.
inline constexpr CLSID CLSID_ClientLineMgr = MakeGuid("F8E552F8-4C00-11D3-80BC-00105A653379");
// The line manager's type library (CLMGRLib 0.0), which describes the events.
inline constexpr GUID LIBID_CLMGRLib = MakeGuid("F8E552F7-4C00-11D3-80BC-00105A653379");
// The line manager's events (a dispinterface): DISPID 1 OnLineMgrNotification(message, parameter).
inline constexpr IID DIID_IClientLineMgrEventsDisp = MakeGuid("F8E55365-4C00-11D3-80BC-00105A653379");
inline constexpr Velmora::Com::DISPID kDispidLineMgrNotification = 1;
// The notifications' messages: a line changed state (parameter: the line), the microphone changed.
inline constexpr std::int32_t kLineMgrMsgLineStateChanged = 0;
inline constexpr std::int32_t kLineMgrMsgMicrophoneChanged = 7;

// The ProgID of the client's audio volume control collection.
inline constexpr char16_t kAudioVolumeControlCollectionProgId[] = u"AudioVolumeControl.Collection";
inline constexpr CLSID CLSID_AudioVolumeControlCollection = MakeGuid("6A1E3B52-9D47-4C8E-A0F3-2B7D5E91C604");
// The client's audio-device type library (IAudioDeviceLib 1.0).
inline constexpr GUID LIBID_IAudioDeviceLib = MakeGuid("578CD024-C15C-4838-9544-D3A41168CE2A");

// Line states (ILine::GetState).
enum LineState : std::int32_t {
  LineState_Inactive = 0,
  LineState_HookOffInternal = 1,
  LineState_HookOffExternal = 2,
  LineState_Ringing = 3,
  LineState_Dialing = 4,
  LineState_Alerting = 5,
  LineState_Knocking = 6,
  LineState_Busy = 7,
  LineState_Active = 8,
  LineState_OnHold = 9,
  LineState_ConferenceActive = 10,
  LineState_ConferenceOnHold = 11,
  LineState_Terminated = 12,
};

// ---- the line manager ------------------------------------------------------------------------

// What ILine::GetPeerData fills: the caller's number and name (the caller frees both).
struct PeerData {
  std::int32_t kind = 0;
  BSTR number = nullptr;
  BSTR name = nullptr;
};

// One line of the client.
struct ILine : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("F8E55369-4C00-11D3-80BC-00105A653379");
  virtual HRESULT HookOff() = 0;                       // 3: answers, resumes, or takes the dial tone
  virtual HRESULT HookOn() = 0;                        // 4: ends or rejects
  virtual HRESULT Unused5() = 0;                       // 5
  virtual HRESULT Unused6() = 0;                       // 6
  virtual HRESULT Hold() = 0;                          // 7
  virtual HRESULT Unused8() = 0;                       // 8
  virtual HRESULT Unused9() = 0;                       // 9
  virtual HRESULT Unused10() = 0;                      // 10
  virtual HRESULT Unused11() = 0;                      // 11
  virtual HRESULT Unused12() = 0;                      // 12
  virtual HRESULT GetState(std::int32_t* state) = 0;   // 13: a LineState
  virtual HRESULT GetPeerData(PeerData* peer) = 0;     // 14
};

// The line manager (dual).
struct IClientLineMgr : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("F8E55367-4C00-11D3-80BC-00105A653379");
  virtual HRESULT Unused7() = 0;                                   // 7
  virtual HRESULT GetLine(std::int32_t line, ILine** out) = 0;     // 8
  virtual HRESULT Unused9() = 0;                                   // 9
  virtual HRESULT SelectLine(std::int32_t line) = 0;               // 10
  virtual HRESULT GetSelectedLine(ILine** out) = 0;                // 11
  virtual HRESULT Unused12() = 0;                                  // 12
  virtual HRESULT Unused13() = 0;                                  // 13
  virtual HRESULT Unused14() = 0;                                  // 14
  virtual HRESULT GetMicrophoneState(std::int32_t* on) = 0;        // 15: non-zero: the microphone is on
  virtual HRESULT SetMicrophone(std::int32_t on) = 0;              // 16: 0 off (muted), 1 on
};

// The line manager's dial face.
struct IClientLineMgrDial : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("F8E5543C-4C00-11D3-80BC-00105A653379");
  // 3: dials `number` on the line `callId`; the add-ins pass 1 and an empty text.
  virtual HRESULT Dial(BSTR number, std::int32_t callId, std::int32_t flags, const char16_t* extra) = 0;
};

// ---- add-ins ---------------------------------------------------------------------------------

// What the client drives in an add-in.
struct IClientAddInLoader : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIid = MakeGuid("F8E55372-4C00-11D3-80BC-00105A653379");
  virtual HRESULT Initialize(IUnknown* client) = 0;  // 3: the argument is not used
  virtual HRESULT GetName(BSTR* name) = 0;           // 4
  virtual HRESULT GetVersion(BSTR* version) = 0;     // 5
  virtual HRESULT UnInitialize(IUnknown* client) = 0;  // 6: the argument is not used
};

// ---- audio devices ---------------------------------------------------------------------------

// One of the client's audio volume controls (a direction of a Windows audio device).
struct IAudioVolumeControl : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("B3C537B0-CAEC-4B75-8C84-7EDE19085EF9");
  virtual HRESULT Unused7() = 0;                              // 7
  virtual HRESULT Unused8() = 0;                              // 8
  virtual HRESULT GetKind(std::int32_t* kind) = 0;            // 9
  virtual HRESULT Unused10() = 0;                             // 10
  virtual HRESULT GetDirection(std::int32_t* direction) = 0;  // 11: 0 or 1
  virtual HRESULT Unused12() = 0;                             // 12
  virtual HRESULT Unused13() = 0;                             // 13
  virtual HRESULT SetSwitch(bool value) = 0;                  // 14
  virtual HRESULT Unused15() = 0;                             // 15
  virtual HRESULT Unused16() = 0;                             // 16
  virtual HRESULT Unused17() = 0;                             // 17
  virtual HRESULT Unused18() = 0;                             // 18
  virtual HRESULT Unused19() = 0;                             // 19
  virtual HRESULT Unused20() = 0;                             // 20
  virtual HRESULT GetName(BSTR* name) = 0;                    // 21
};

// "AudioVolumeControl.Collection": the controls of one audio device, found by its name.
struct IAudioVolumeControlCollection : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("6A1E3B53-9D47-4C8E-A0F3-2B7D5E91C604");
  virtual HRESULT BindToDevice(BSTR deviceName) = 0;                           // 7
  virtual HRESULT Unused8() = 0;                                               // 8
  virtual HRESULT GetCount(std::int32_t* count) = 0;                           // 9
  virtual HRESULT GetItem(std::int32_t index, IUnknown** control) = 0;         // 10
};

// An audio device an add-in offers (dual).
struct IAudioDevice : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("C0A4F40B-66E5-4C45-9706-CA629A1701F7");
  virtual HRESULT GetSelected(std::int32_t* selected) = 0;                       // 7
  virtual HRESULT Select() = 0;                                                  // 8
  virtual HRESULT Deselect() = 0;                                                // 9
  virtual HRESULT GetValue10(std::int32_t* out) = 0;                             // 10
  virtual HRESULT GetValue11(std::int32_t* out) = 0;                             // 11
  virtual HRESULT GetVersion(BSTR* version) = 0;                                 // 12
  virtual HRESULT GetName(BSTR* name) = 0;                                       // 13
  virtual HRESULT IsOfType(std::int32_t type, std::int32_t* answer) = 0;         // 14
  virtual HRESULT GetTypes(VARIANT* types) = 0;                                  // 15
  virtual HRESULT Ignore16(std::int32_t a, std::int32_t b) = 0;                  // 16
  virtual HRESULT Ignore17(std::int32_t a) = 0;                                  // 17
  virtual HRESULT Ignore18(std::int32_t a) = 0;                                  // 18
  virtual HRESULT Ignore19(std::int32_t a) = 0;                                  // 19
  virtual HRESULT Ignore20(std::int32_t a, std::int32_t b) = 0;                  // 20
  virtual HRESULT Supports(std::int32_t type, std::int32_t kind, std::int32_t* answer) = 0;  // 21
  virtual HRESULT GetControlName(std::int32_t which, BSTR* name) = 0;            // 22
  virtual HRESULT Ignore23(std::int32_t a, std::int32_t b, std::int32_t c) = 0;  // 23
  virtual HRESULT Ignore24() = 0;                                                // 24
  virtual HRESULT SetControlSwitch(std::int32_t which, std::int32_t value) = 0;  // 25
  virtual HRESULT GetValue26(std::int32_t a, std::int32_t* out) = 0;             // 26
  virtual HRESULT GetValue27(std::int32_t a, std::int32_t* out) = 0;             // 27
  virtual HRESULT GetValue28(std::int32_t a, std::int32_t b, std::int32_t* out) = 0;  // 28
  virtual HRESULT GetControlNames(VARIANT* names) = 0;                           // 29
  virtual HRESULT Ignore30(std::int32_t a, std::int32_t b) = 0;                  // 30
  virtual HRESULT Ignore31(std::int32_t a, std::int32_t b) = 0;                  // 31
  virtual HRESULT Ignore32(std::int32_t a) = 0;                                  // 32
  virtual HRESULT Ignore33(std::int32_t a) = 0;                                  // 33
  virtual HRESULT Ignore34(std::int32_t a) = 0;                                  // 34
  virtual HRESULT Ignore35(std::int32_t a) = 0;                                  // 35
};

// The audio devices an add-in offers (dual).
struct IAudioDeviceCollection : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("B9F64F33-029D-46C2-B605-E59DC0B73C9F");
  virtual HRESULT CheckNotEmpty(std::int32_t* out) = 0;            // 7
  virtual HRESULT Item(VARIANT index, VARIANT* item) = 0;          // 8: 1-based
  virtual HRESULT GetCount(std::int32_t* count) = 0;               // 9: looks for the devices afresh
  virtual HRESULT GetVersion(BSTR* version) = 0;                   // 10
  virtual HRESULT GetName(BSTR* name) = 0;                         // 11
  virtual HRESULT Initialize(std::int32_t unused) = 0;             // 12
  virtual HRESULT Start() = 0;                                     // 13
  virtual HRESULT Clear() = 0;                                     // 14
};

}  // namespace Swyx
