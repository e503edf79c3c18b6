// The communicator's automation interface as the LyncBridge plug-in declares and uses it: the class
// and interface identities, one DISPID table per interface (the plug-in reaches the object over the
// session bus through IDispatch), the events of DMessengerEvents with the argument the plug-in
// reads of each, the statuses and the HRESULT of a user who is not signed in, and small typed
// callers over IDispatch. (The communicator's double declares the interface on its own.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/Runtime.h"

namespace Messenger {

using namespace Velmora::Com;

inline constexpr CLSID CLSID_Messenger = MakeGuid("8885370D-B33E-44B7-875D-28E403CF9270");

// The interfaces are dispinterfaces: their operations are reached through IDispatch by DISPID.
struct IMessenger : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("D50C3186-0F89-48F8-B204-3604629DEE10");
};
struct IMessengerContact : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("E7479A0F-BB19-44A5-968F-6F41D93EE0BC");
};
struct IMessengerContactAdvanced : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("086F69C0-2FBD-46B3-BE50-EC401AB86099");
};
struct IMessengerContacts : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("E7479A0D-BB19-44A5-968F-6F41D93EE0BC");
};
// The IM window as the created event hands it out, and as the destroyed event does.
struct IMessengerConversationWnd : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("7C613A61-0633-4C69-AFF0-5BA9F1D28887");
};
struct IMessengerConversationWndClosed : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("D6B0E4C9-FAD6-4885-B271-0DC5A584ADF8");
};
// The communicator's main window (Window), asked before a call is placed.
struct IMessengerWindow : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("D6B0E4C8-FAD6-4885-B271-0DC5A584ADF8");
};
struct DMessengerEvents : IDispatch {
  using Base = IDispatch;
  static constexpr IID kIid = MakeGuid("C9A6A6B6-9BC1-43A5-B06B-E58874EEBC96");
};

// The HRESULT of an operation that needs a signed-in user.
inline constexpr HRESULT MSGR_E_NOT_LOGGED_ON = static_cast<HRESULT>(0x8100031E);

// The user's own status (MyStatus, OnMyStatusChange).
enum Status : LONG {
  Status_Offline = 1,
  Status_Online = 2,
  Status_Busy = 10,
  Status_BeRightBack = 14,
  Status_Idle = 18,
  Status_Away = 34,
  Status_InACall = 50,
  Status_DoNotDisturb = 114,
};

// DISPIDs.
enum : DISPID {
  DISPID_MySigninName = 1,
  DISPID_MyServiceId = 2,
  DISPID_MyStatus = 3,
  DISPID_GetContact = 4,
  DISPID_Window = 5,
  DISPID_StartVoice = 6,

  DISPID_Contact_SigninName = 1,
  DISPID_Contact_IsSelf = 2,
  DISPID_Contact_FriendlyName = 3,

  DISPID_Contacts_Count = 1,
  DISPID_Contacts_Item = 2,

  DISPID_Window_Contacts = 1,

  DISPID_OnSignin = 1024,
  DISPID_OnSignout = 1025,
  DISPID_OnMyStatusChange = 1031,
  DISPID_OnIMWindowCreated = 1041,
  DISPID_OnIMWindowDestroyed = 1042,
};

const DispInterface& MessengerDescription();
const DispInterface& ContactDescription();
const DispInterface& ContactsDescription();
const DispInterface& WindowDescription();
const DispInterface& EventsDescription();
// The argument the plug-in reads of an event: its place in DISPPARAMS::rgvarg (which holds the
// arguments in reverse, rgvarg[0] being the last declared) and the type it must have.
struct EventArgument {
  DISPID event;
  std::uint32_t position;
  VARTYPE type;
};
const std::vector<EventArgument>& EventArguments();
// That argument of `event` in `params`, or null when the event has no such argument or it has
// another type (or the plug-in reads none of the event's).
const VARIANT* EventArgumentOf(DISPID event, const DISPPARAMS* params);

// Registers every table with the COM layer (once per process; later calls do nothing).
void RegisterInterfaces();

// Typed calls through IDispatch: the HRESULT of the call, the value in `out` on success.
HRESULT GetText(IDispatch* object, DISPID property, std::u16string& out);
HRESULT GetLong(IDispatch* object, DISPID property, LONG& out);
HRESULT GetBool(IDispatch* object, DISPID property, bool& out);
// A property or method answering an object (AddRef'd into `out`; null when the answer is none).
HRESULT GetObject(IDispatch* object, DISPID member, std::uint16_t flags, std::vector<Variant> args, IDispatch** out);

}  // namespace Messenger
