// The communicator's public automation interface as the messenger-double serves it, declared here
// from the communicator's own documentation and nowhere else: its class and interface identities,
// the DISPIDs, names, argument order and types of the members and of the events of
// DMessengerEvents, and the statuses. The plug-in keeps its own declarations; a test compares the
// two, so that a plug-in reading an event the communicator does not send shows.
#pragma once

#include "platform/com/Dispatch.h"

namespace CommunicatorInterface {

using namespace Velmora::Com;

inline constexpr CLSID kMessengerClsid = MakeGuid("8885370D-B33E-44B7-875D-28E403CF9270");
inline constexpr IID kMessengerIid = MakeGuid("D50C3186-0F89-48F8-B204-3604629DEE10");
inline constexpr IID kContactIid = MakeGuid("E7479A0F-BB19-44A5-968F-6F41D93EE0BC");
inline constexpr IID kContactAdvancedIid = MakeGuid("086F69C0-2FBD-46B3-BE50-EC401AB86099");
inline constexpr IID kContactsIid = MakeGuid("E7479A0D-BB19-44A5-968F-6F41D93EE0BC");
inline constexpr IID kConversationWndIid = MakeGuid("7C613A61-0633-4C69-AFF0-5BA9F1D28887");
inline constexpr IID kConversationWndClosedIid = MakeGuid("D6B0E4C9-FAD6-4885-B271-0DC5A584ADF8");
inline constexpr IID kWindowIid = MakeGuid("D6B0E4C8-FAD6-4885-B271-0DC5A584ADF8");
inline constexpr IID kEventsIid = MakeGuid("C9A6A6B6-9BC1-43A5-B06B-E58874EEBC96");

// MISTATUS.
enum MiStatus : LONG {
  MISTATUS_OFFLINE = 1,
  MISTATUS_ONLINE = 2,
  MISTATUS_BUSY = 10,
  MISTATUS_BE_RIGHT_BACK = 14,
  MISTATUS_IDLE = 18,
  MISTATUS_AWAY = 34,
  MISTATUS_ON_THE_PHONE = 50,
  MISTATUS_DO_NOT_DISTURB = 114,
};

// An operation that needs a signed-in user, without one.
inline constexpr HRESULT MSGR_E_NOT_LOGGED_ON = static_cast<HRESULT>(0x8100031E);

// DMessengerEvents' DISPIDs.
enum EventId : DISPID {
  DISPID_ONSIGNIN = 1024,
  DISPID_ONSIGNOUT = 1025,
  DISPID_ONMYSTATUSCHANGE = 1031,
  DISPID_ONIMWINDOWCREATED = 1041,
  DISPID_ONIMWINDOWDESTROYED = 1042,
};

// The members' DISPIDs.
enum MemberId : DISPID {
  DISPID_MYSIGNINNAME = 1,
  DISPID_MYSERVICEID = 2,
  DISPID_MYSTATUS = 3,
  DISPID_GETCONTACT = 4,
  DISPID_WINDOW = 5,
  DISPID_STARTVOICE = 6,
  DISPID_CONTACT_SIGNINNAME = 1,
  DISPID_CONTACT_ISSELF = 2,
  DISPID_CONTACT_FRIENDLYNAME = 3,
  DISPID_CONTACTS_COUNT = 1,
  DISPID_CONTACTS_ITEM = 2,
  DISPID_CONVERSATION_CONTACTS = 1,
};

// The interfaces, parameters in declared order (IDispatch hands them over reversed).
const DispInterface& Messenger();
const DispInterface& Contact();
const DispInterface& Contacts();
const DispInterface& ConversationWnd();
const DispInterface& Events();
// Registers every table with the COM layer (once per process).
void Register();

}  // namespace CommunicatorInterface
