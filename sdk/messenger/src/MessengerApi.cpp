/*
 * Holds the automation descriptions of the messenger's interfaces and the helpers that read values
 * through IDispatch. Each description is a function-local static, built on first use and handed
 * out by reference, and RegisterInterfaces passes them on by address, so they have to live until
 * the program ends. Property reads go through GetText, GetLong, GetBool and GetObject, which share
 * one pattern: call InvokeDispatch, check the HRESULT, then insist on the exact variant type.
 * Incoming events take the other path, where EventArgumentOf picks the one argument of interest
 * out of the raw DISPPARAMS.
 */
#include "messenger/MessengerApi.h"

#include <mutex>

namespace Messenger {

const DispInterface& MessengerDescription() {
  // StartVoice takes a VT_VARIANT because its contact may be a name or a contact object, while
  // GetContact accepts text only.
  static const DispInterface description{
      "IMessenger",
      IMessenger::kIid,
      {
          {DISPID_MySigninName, "MySigninName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_MyServiceId, "MyServiceId", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_MyStatus, "MyStatus", DISPATCH_PROPERTYGET, VT_I4, {}},
          {DISPID_GetContact, "GetContact", DISPATCH_METHOD, VT_DISPATCH, {{"signinName", VT_BSTR}, {"serviceId", VT_BSTR}}},
          {DISPID_Window, "Window", DISPATCH_PROPERTYGET, VT_DISPATCH, {}},
          {DISPID_StartVoice, "StartVoice", DISPATCH_METHOD, VT_DISPATCH, {{"contact", VT_VARIANT}}},
      },
      "Communicator", true};
  return description;
}

const DispInterface& ContactDescription() {
  static const DispInterface description{
      "IMessengerContact",
      IMessengerContact::kIid,
      {
          {DISPID_Contact_SigninName, "SigninName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
          {DISPID_Contact_IsSelf, "IsSelf", DISPATCH_PROPERTYGET, VT_BOOL, {}},
          {DISPID_Contact_FriendlyName, "FriendlyName", DISPATCH_PROPERTYGET, VT_BSTR, {}},
      },
      "Communicator", true};
  return description;
}

const DispInterface& ContactsDescription() {
  static const DispInterface description{
      "IMessengerContacts",
      IMessengerContacts::kIid,
      {
          {DISPID_Contacts_Count, "Count", DISPATCH_PROPERTYGET, VT_I4, {}},
          {DISPID_Contacts_Item, "Item", DISPATCH_METHOD, VT_DISPATCH, {{"index", VT_I4}}},
      },
      "Communicator", true};
  return description;
}

const DispInterface& WindowDescription() {
  static const DispInterface description{
      "IMessengerConversationWnd",
      IMessengerConversationWnd::kIid,
      {{DISPID_Window_Contacts, "Contacts", DISPATCH_PROPERTYGET, VT_DISPATCH, {}}},
      "Communicator", true};
  return description;
}

const DispInterface& EventsDescription() {
  // Parameters stand here in declared order, the opposite of their order in DISPPARAMS::rgvarg.
  static const DispInterface description{
      "DMessengerEvents",
      DMessengerEvents::kIid,
      {
          {DISPID_OnSignin, "OnSignin", DISPATCH_METHOD, VT_EMPTY, {{"hr", VT_I4}}},
          {DISPID_OnSignout, "OnSignout", DISPATCH_METHOD, VT_EMPTY, {}},
          {DISPID_OnMyStatusChange, "OnMyStatusChange", DISPATCH_METHOD, VT_EMPTY, {{"hr", VT_I4}, {"status", VT_I4}}},
          {DISPID_OnIMWindowCreated, "OnIMWindowCreated", DISPATCH_METHOD, VT_EMPTY, {{"window", VT_DISPATCH}}},
          {DISPID_OnIMWindowDestroyed, "OnIMWindowDestroyed", DISPATCH_METHOD, VT_EMPTY, {{"window", VT_DISPATCH}}},
      },
      "Communicator", true};
  return description;
}

// Positions index rgvarg, which COM fills last argument first. OnMyStatusChange(hr, status)
// therefore arrives as rgvarg[0] = status and rgvarg[1] = hr, so position 0 is the status. Events
// without an entry, such as OnSignin, yield no argument.
const std::vector<EventArgument>& EventArguments() {
  static const std::vector<EventArgument> arguments{
      {DISPID_OnMyStatusChange, 0, VT_I4},      // the status, after the HRESULT
      {DISPID_OnIMWindowCreated, 0, VT_DISPATCH},
      {DISPID_OnIMWindowDestroyed, 0, VT_DISPATCH},
  };
  return arguments;
}

// The result points into params and is valid only as long as they are. Null stands for an event
// not in the table, too few arguments or an unexpected type.
const VARIANT* EventArgumentOf(DISPID event, const DISPPARAMS* params) {
  if (params == nullptr || params->rgvarg == nullptr) return nullptr;
  for (const EventArgument& argument : EventArguments()) {
    if (argument.event != event) continue;
    if (argument.position >= params->cArgs) return nullptr;
    const VARIANT& value = params->rgvarg[argument.position];
    // An object may arrive as VT_UNKNOWN too, so a caller has to look at vt before it reads
    // pdispVal or punkVal.
    const bool object = argument.type == VT_DISPATCH && (value.vt == VT_DISPATCH || value.vt == VT_UNKNOWN);
    return value.vt == argument.type || object ? &value : nullptr;
  }
  return nullptr;
}

void RegisterInterfaces() {
  // Later calls return without registering again, and concurrent ones wait until the first has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] {
    // The signed-in user's contact face and the closed window's face: no members are used.
    static const DispInterface advanced{"IMessengerContactAdvanced", IMessengerContactAdvanced::kIid, {}, "Communicator", true};
    static const DispInterface closed{"IMessengerConversationWndClosed", IMessengerConversationWndClosed::kIid,
                                      {{DISPID_Window_Contacts, "Contacts", DISPATCH_PROPERTYGET, VT_DISPATCH, {}}},
                                      "Communicator", true};
    // The main window: asked for, no members used.
    static const DispInterface window{"IMessengerWindow", IMessengerWindow::kIid, {}, "Communicator", true};
    for (const DispInterface* description : {&MessengerDescription(), &ContactDescription(), &ContactsDescription(),
                                             &WindowDescription(), &EventsDescription(), &advanced, &closed, &window}) {
      RegisterDispInterface(*description);
    }
  });
}

// On failure out keeps its former value, as it does in GetLong and GetBool.
HRESULT GetText(IDispatch* object, DISPID property, std::u16string& out) {
  if (object == nullptr) return E_POINTER;
  Variant result;
  const HRESULT hr = InvokeDispatch(object, property, DISPATCH_PROPERTYGET, {}, &result);
  if (FAILED(hr)) return hr;
  if (result.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
  out = result.TextValue();
  return hr;
}

HRESULT GetLong(IDispatch* object, DISPID property, LONG& out) {
  if (object == nullptr) return E_POINTER;
  Variant result;
  const HRESULT hr = InvokeDispatch(object, property, DISPATCH_PROPERTYGET, {}, &result);
  if (FAILED(hr)) return hr;
  // There is no coercion: a VT_I2 holding 3 is a type mismatch, not 3.
  if (result.vt != VT_I4) return DISP_E_TYPEMISMATCH;
  out = result.lVal;
  return hr;
}

HRESULT GetBool(IDispatch* object, DISPID property, bool& out) {
  if (object == nullptr) return E_POINTER;
  Variant result;
  const HRESULT hr = InvokeDispatch(object, property, DISPATCH_PROPERTYGET, {}, &result);
  if (FAILED(hr)) return hr;
  if (result.vt != VT_BOOL) return DISP_E_TYPEMISMATCH;
  // VARIANT_TRUE is -1, so the test is against VARIANT_FALSE and not against 1.
  out = result.boolVal != VARIANT_FALSE;
  return hr;
}

// On success the caller owns a reference to *out and must release it. Success may still leave *out
// null when the server answers with an empty VT_DISPATCH, so test the pointer as well as the
// HRESULT.
HRESULT GetObject(IDispatch* object, DISPID member, std::uint16_t flags, std::vector<Variant> args, IDispatch** out) {
  if (object == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  Variant result;
  const HRESULT hr = InvokeDispatch(object, member, flags, std::move(args), &result);
  if (FAILED(hr)) return hr;
  if (result.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  *out = result.pdispVal;
  // The local Variant keeps its own claim on the object, so the caller's pointer needs a separate
  // reference.
  if (*out != nullptr) (*out)->AddRef();
  return hr;
}

}  // namespace Messenger
