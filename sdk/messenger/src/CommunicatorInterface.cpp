/*
 * Builds the descriptions of the communicator's interfaces and events as tables of DISPID, name,
 * kind, result type and parameters, and hands them to the COM layer. Each accessor owns one table,
 * created on first use and shared by all its callers; Register passes these on together with three
 * tables that have no accessor.
 */
#include "messenger_double/CommunicatorInterface.h"

#include <mutex>

namespace CommunicatorInterface {

namespace {
constexpr const char kLibrary[] = "Communicator";
}

// The local static is initialised once, even with concurrent first calls, and the reference stays
// valid until the process ends. Parameters stand in declared order: for GetContact, bstrServiceId
// arrives in rgvarg[0] and bstrSigninName in rgvarg[1].
const DispInterface& Messenger() {
  static const DispInterface description{
      "IMessenger",
      kMessengerIid,
      {
          {DISPID_MYSIGNINNAME, "MySigninName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_MYSERVICEID, "MyServiceId", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_MYSTATUS, "MyStatus", DISPATCH_PROPERTYGET, VT_I4, {}},
          {DISPID_GETCONTACT, "GetContact", DISPATCH_METHOD, VT_DISPATCH, {{"bstrSigninName", VT_BSTR}, {"bstrServiceId", VT_BSTR}}},
          {DISPID_WINDOW, "Window", DISPATCH_PROPERTYGET, VT_DISPATCH, {}},
          {DISPID_STARTVOICE, "StartVoice", DISPATCH_METHOD, VT_DISPATCH, {{"vContact", VT_VARIANT}}},
      },
      kLibrary, true};
  return description;
}

// DISPIDs count anew in each interface: 1 is SigninName here but MySigninName in IMessenger, so an
// id means something only together with its interface.
const DispInterface& Contact() {
  static const DispInterface description{
      "IMessengerContact",
      kContactIid,
      {
          {DISPID_CONTACT_SIGNINNAME, "SigninName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_CONTACT_ISSELF, "IsSelf", DISPATCH_PROPERTYGET, VT_BOOL, {}},
          {DISPID_CONTACT_FRIENDLYNAME, "FriendlyName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
      },
      kLibrary, true};
  return description;
}

const DispInterface& Contacts() {
  static const DispInterface description{
      "IMessengerContacts",
      kContactsIid,
      {
          {DISPID_CONTACTS_COUNT, "Count", DISPATCH_PROPERTYGET, VT_I4, {}},
          {DISPID_CONTACTS_ITEM, "Item", DISPATCH_METHOD, VT_DISPATCH, {{"Index", VT_I4}}},
      },
      kLibrary, true};
  return description;
}

const DispInterface& ConversationWnd() {
  static const DispInterface description{"IMessengerConversationWnd", kConversationWndIid,
                                         {{DISPID_CONVERSATION_CONTACTS, "Contacts", DISPATCH_PROPERTYGET, VT_DISPATCH, {}}},
                                         kLibrary, true};
  return description;
}

// Events return nothing, hence VT_EMPTY. A sink finds OnMyStatusChange's mMyStatus in rgvarg[0]
// and hr in rgvarg[1], so reordering the parameters here changes what it reads.
const DispInterface& Events() {
  static const DispInterface description{
      "DMessengerEvents",
      kEventsIid,
      {
          {DISPID_ONSIGNIN, "OnSignin", DISPATCH_METHOD, VT_EMPTY, {{"hr", VT_I4}}},
          {DISPID_ONSIGNOUT, "OnSignout", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_ONMYSTATUSCHANGE, "OnMyStatusChange", DISPATCH_METHOD, VT_EMPTY, {{"hr", VT_I4}, {"mMyStatus", VT_I4}}},
          {DISPID_ONIMWINDOWCREATED, "OnIMWindowCreated", DISPATCH_METHOD, VT_EMPTY, {{"pIMWindow", VT_DISPATCH}}},
          {DISPID_ONIMWINDOWDESTROYED, "OnIMWindowDestroyed", DISPATCH_METHOD, VT_EMPTY, {{"pIMWindow", VT_DISPATCH}}},
      },
      kLibrary, true};
  return description;
}

// Later calls do nothing, and a concurrent one waits until the first has finished.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static so that the reference given to RegisterDispInterface outlives this lambda. The table
    // has no members and carries only the name and identity.
    static const DispInterface advanced{"IMessengerContactAdvanced", kContactAdvancedIid, {}, kLibrary, true};
    // Has the same Contacts member as ConversationWnd but its own identity, as the destroyed event
    // hands out a different interface from the created one.
    static const DispInterface closed{"IMessengerConversationWndClosed", kConversationWndClosedIid,
                                      {{DISPID_CONVERSATION_CONTACTS, "Contacts", DISPATCH_PROPERTYGET, VT_DISPATCH, {}}},
                                      kLibrary, true};
    static const DispInterface window{"IMessengerWindow", kWindowIid, {}, kLibrary, true};
    // A new interface must be added to this list, or its table is never registered here.
    for (const DispInterface* description :
         {&Messenger(), &Contact(), &Contacts(), &ConversationWnd(), &Events(), &advanced, &closed, &window}) {
      RegisterDispInterface(*description);
    }
  });
}

}  // namespace CommunicatorInterface
