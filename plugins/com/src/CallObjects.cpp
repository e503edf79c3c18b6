/*
 * Gives COM clients their view of calls, contacts, call information and the call-manager state.
 * Each class pairs typed getters and setters, which answer with an HRESULT and pass values through
 * an out pointer, with a table that maps a member id and access kind to one of them for late-bound
 * calls. The call object stores its own values, while the others forward to a contact or to
 * runtime objects and answer E_FAIL when they hold none. The state object makes the
 * call-information objects and gives each a share of the runtime state, so that state is released
 * only after its last view is gone.
 */
#include "CallObjects.h"

#include <sstream>

namespace Velmora::ComBridge {

using namespace Com;

// ---- CCOMCall -------------------------------------------------------------------------------------

HRESULT CCOMCall::get_Id(LONG* value) {
  // The fields of this class are atomic, so no lock is taken. Each value is whole on its own, but
  // a client that reads two properties in turn may see them from before and after another client's
  // write.
  if (value == nullptr) return E_POINTER;
  *value = m_id;
  return S_OK;
}
HRESULT CCOMCall::put_Id(LONG value) {
  m_id = value;
  return S_OK;
}
HRESULT CCOMCall::get_ConferenceId(LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = m_conferenceId;
  return S_OK;
}
HRESULT CCOMCall::put_ConferenceId(LONG value) {
  m_conferenceId = value;
  return S_OK;
}
HRESULT CCOMCall::get_InConference(VARIANT_BOOL* value) {
  if (value == nullptr) return E_POINTER;
  *value = ToVariantBool(m_inConference);
  return S_OK;
}
HRESULT CCOMCall::put_InConference(VARIANT_BOOL value) {
  // Kept as a plain bool, so a later read returns what ToVariantBool makes of it and not the exact
  // number the client wrote.
  m_inConference = IsVariantTrue(value);
  return S_OK;
}

const DispInterface& CCOMCall::Description() { return DispatchTable("ICOMCall"); }
const DispatchMap<CCOMCall>& CCOMCall::Handlers() {
  using T = CCOMCall;
  // The key is the member id together with the access kind, so id 1 has two entries: a read goes
  // to get_Id, a write to put_Id. Clients call by these ids, so renumbering one breaks them. The
  // table is built once, on first use.
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_PROPERTYGET}, &GetHandler<T, LONG, &T::get_Id>},
      {{1, DISPATCH_PROPERTYPUT}, &PutHandler<T, LONG, &T::put_Id>},
      {{2, DISPATCH_PROPERTYGET}, &GetHandler<T, LONG, &T::get_ConferenceId>},
      {{2, DISPATCH_PROPERTYPUT}, &PutHandler<T, LONG, &T::put_ConferenceId>},
      {{3, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_InConference>},
      {{3, DISPATCH_PROPERTYPUT}, &PutHandler<T, VARIANT_BOOL, &T::put_InConference>},
  };
  return handlers;
}

// ---- CCOMContact ----------------------------------------------------------------------------------

HRESULT CCOMContact::GetText(const char16_t* (Contact::*getter)(), BSTR* value) {
  // Held until the text has been copied: the getter returns a bare pointer, and a setter running
  // on another thread could change what it points to before NewBstr has read it.
  std::lock_guard<std::mutex> guard(m_lock);
  // Tested before the out pointer, so an object without a contact answers E_FAIL even when the
  // pointer is null too.
  if (!m_contact) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  *value = NewBstr(((*m_contact).*getter)());
  // The new string belongs to the caller, who must free it.
  return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Shared body of the text setters; the member pointer picks the field. The setter gets a pointer
// meant for the length of the call only, so it must copy the text if it keeps it.
HRESULT CCOMContact::SetText(void (Contact::*setter)(const char16_t*), BSTR value) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_contact) return E_FAIL;
  // Up to the first zero; a null BSTR is the empty text.
  ((*m_contact).*setter)(BstrText(value).c_str());
  // The setters return nothing, so success means only that there was a contact to pass the text
  // to.
  return S_OK;
}

HRESULT CCOMContact::get_Name(BSTR* value) { return GetText(&Contact::getName, value); }
HRESULT CCOMContact::put_Name(BSTR value) { return SetText(&Contact::setName, value); }
HRESULT CCOMContact::get_FriendlyName(BSTR* value) { return GetText(&Contact::getFriendlyName, value); }
HRESULT CCOMContact::put_FriendlyName(BSTR value) { return SetText(&Contact::setFriendlyName, value); }
// The id is a number, so it can't go through GetText and repeats the same lock and the same order
// of checks.
HRESULT CCOMContact::get_Id(LONG* value) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_contact) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  *value = m_contact->getId();
  return S_OK;
}
HRESULT CCOMContact::put_Id(LONG value) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (!m_contact) return E_FAIL;
  m_contact->setId(value);
  return S_OK;
}
HRESULT CCOMContact::get_SipUri(BSTR* value) { return GetText(&Contact::getSipUri, value); }
HRESULT CCOMContact::put_SipUri(BSTR value) { return SetText(&Contact::setSipUri, value); }
HRESULT CCOMContact::get_Phone(BSTR* value) { return GetText(&Contact::getPhone, value); }
HRESULT CCOMContact::put_Phone(BSTR value) { return SetText(&Contact::setPhone, value); }
HRESULT CCOMContact::get_Email(BSTR* value) { return GetText(&Contact::getEmail, value); }
HRESULT CCOMContact::put_Email(BSTR value) { return SetText(&Contact::setEmail, value); }
HRESULT CCOMContact::get_WorkPhone(BSTR* value) { return GetText(&Contact::getWorkPhone, value); }
HRESULT CCOMContact::put_WorkPhone(BSTR value) { return SetText(&Contact::setWorkPhone, value); }
HRESULT CCOMContact::get_MobilePhone(BSTR* value) { return GetText(&Contact::getMobilePhone, value); }
HRESULT CCOMContact::put_MobilePhone(BSTR value) { return SetText(&Contact::setMobilePhone, value); }
HRESULT CCOMContact::get_HomePhone(BSTR* value) { return GetText(&Contact::getHomePhone, value); }
HRESULT CCOMContact::put_HomePhone(BSTR value) { return SetText(&Contact::setHomePhone, value); }

const DispInterface& CCOMContact::Description() { return DispatchTable("ICOMContact"); }
const DispatchMap<CCOMContact>& CCOMContact::Handlers() {
  using T = CCOMContact;
  // Id 3 is the numeric member among text ones, hence LONG in its two entries; the type named here
  // must match the parameter of the method beside it.
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_Name>},
      {{1, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_Name>},
      {{2, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_FriendlyName>},
      {{2, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_FriendlyName>},
      {{3, DISPATCH_PROPERTYGET}, &GetHandler<T, LONG, &T::get_Id>},
      {{3, DISPATCH_PROPERTYPUT}, &PutHandler<T, LONG, &T::put_Id>},
      {{4, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_SipUri>},
      {{4, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_SipUri>},
      {{5, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_Phone>},
      {{5, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_Phone>},
      {{6, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_Email>},
      {{6, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_Email>},
      {{7, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_WorkPhone>},
      {{7, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_WorkPhone>},
      {{8, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_MobilePhone>},
      {{8, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_MobilePhone>},
      {{9, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_HomePhone>},
      {{9, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_HomePhone>},
  };
  return handlers;
}

// ---- CCOMCallInfo ---------------------------------------------------------------------------------

RuntimeCallState AdoptCallState(ICallManagerState* state) {
  // A shared_ptr built from a null pointer with a deleter still runs that deleter, which would
  // call release() on null. Returning an empty one avoids this.
  if (state == nullptr) return nullptr;
  // Takes over the caller's hold on the state. Adopt a given pointer once and copy the result from
  // then on: a second adoption would count separately and release the state twice.
  return RuntimeCallState(state, [](ICallManagerState* held) { held->release(); });
}

// A dynamic_cast of null yields null, so one test in the callers covers both an object with no
// call information and a runtime object without the extended interface.
ICallInfoExt* CCOMCallInfo::Ext() const { return dynamic_cast<ICallInfoExt*>(m_info); }

HRESULT CCOMCallInfo::get_CallId(LONG* value) {
  // A default-constructed object has no call information and ends here. Otherwise this bare
  // pointer stays usable because m_owner keeps the state it belongs to.
  if (m_info == nullptr) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  *value = m_info->callId();
  return S_OK;
}

HRESULT CCOMCallInfo::get_SessionId(BSTR* value) {
  if (m_info == nullptr) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  char buffer[100] = {};
  // The size goes along with the buffer both here and when it is read back, so reading stays
  // within the 100 bytes.
  if (!m_info->getSessionId(buffer, sizeof buffer)) return E_FAIL;
  *value = NewBstrFromNarrow(ReadFieldText(buffer, sizeof buffer));
  return S_OK;
}

HRESULT CCOMCallInfo::get_CallSource(BSTR* value) {
  if (m_info == nullptr) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  char16_t buffer[100] = {};
  // The length is 100 elements, not bytes: sizeof buffer would be 200 here, as each char16_t takes
  // two.
  if (!m_info->getCallSource(buffer, 100)) return E_FAIL;
  *value = NewBstr(ReadFieldText(buffer, 100));
  return S_OK;
}

HRESULT CCOMCallInfo::get_CallActive(VARIANT_BOOL* value) {
  if (m_info == nullptr) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  *value = ToVariantBool(m_info->isCallActive());
  return S_OK;
}

HRESULT CCOMCallInfo::get_RingingDuration(double* value) {
  ICallInfoExt* ext = Ext();
  if (ext == nullptr) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  // The runtime writes straight into the client's variable; its false becomes E_FAIL.
  return ext->getRingingDuration(value) ? S_OK : E_FAIL;
}

HRESULT CCOMCallInfo::get_AnsweredInSoftphone(VARIANT_BOOL* value) {
  ICallInfoExt* ext = Ext();
  if (ext == nullptr) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  *value = ToVariantBool(ext->isAnsweredInSoftphone());
  return S_OK;
}

HRESULT CCOMCallInfo::get_IncomingCall(VARIANT_BOOL* value) {
  ICallInfoExt* ext = Ext();
  if (ext == nullptr) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  *value = ToVariantBool(ext->isIncomingCall());
  return S_OK;
}

HRESULT CCOMCallInfo::get_CallDuration(double* value) {
  ICallInfoExt* ext = Ext();
  if (ext == nullptr) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  return ext->getCallDuration(value) ? S_OK : E_FAIL;
}

const DispInterface& CCOMCallInfo::Description() { return DispatchTable("ICOMCallInfo"); }
const DispatchMap<CCOMCallInfo>& CCOMCallInfo::Handlers() {
  using T = CCOMCallInfo;
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_PROPERTYGET}, &GetHandler<T, LONG, &T::get_CallId>},
      {{2, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_SessionId>},
      {{3, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_CallSource>},
      {{4, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_CallActive>},
  };
  return handlers;
}

// One class can have only one static Description and Handlers, so the second interface of
// CCOMCallInfo takes its tables from this struct.
const DispInterface& CallInfoExtTables::Description() { return DispatchTable("ICOMCallInfoExt"); }
const DispatchMap<CCOMCallInfo>& CallInfoExtTables::Handlers() {
  using T = CCOMCallInfo;
  // The ids go on from the base interface's 1 to 4, though they sit in a table of their own.
  static const DispatchMap<T> handlers{
      {{5, DISPATCH_PROPERTYGET}, &GetHandler<T, double, &T::get_RingingDuration>},
      {{6, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_AnsweredInSoftphone>},
      {{7, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_IncomingCall>},
      {{8, DISPATCH_PROPERTYGET}, &GetHandler<T, double, &T::get_CallDuration>},
  };
  return handlers;
}

// ---- CCOMCallManagerState -------------------------------------------------------------------------

HRESULT CCOMCallManagerState::get_HasActiveCall(VARIANT_BOOL* value) {
  if (!m_state) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  *value = ToVariantBool(m_state->hasActiveCall());
  return S_OK;
}

HRESULT CCOMCallManagerState::get_NumberOfHoldCalls(std::int16_t* value) {
  if (!m_state) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  *value = static_cast<std::int16_t>(m_state->numberOfHoldCalls());
  return S_OK;
}

HRESULT CCOMCallManagerState::get_Calls(SAFEARRAY** value) {
  static const char kFunction[] = "CCOMCallManagerState::get_Calls";
  LogCom("COM CCOMCallManagerState::get_Calls ", kFunction);
  if (!m_state) return E_FAIL;
  if (value == nullptr) return E_POINTER;
  ICallList* list = nullptr;
  // A list with no calls is not a failure: the loop below does nothing and the client gets an
  // array of length zero.
  if (!m_state->getCalls(&list) || list == nullptr) return E_FAIL;
  // Collected first because the count may change during the loop, so the array's size is known
  // only afterwards. The pointers also free the objects on an early return.
  std::vector<ComPtr<IDispatch>> calls;
  // The count is read again after each element, as the list may change while it is read.
  for (int index = 0; index < list->count(); ++index) {
    ComPtr<CCOMCallInfo> info = CCOMCallInfo::Make(list->item(index), m_state);
    // Used for the log line only. An object that can't be made leaves a null element at its index,
    // and the call as a whole still succeeds.
    const HRESULT hr = info ? S_OK : E_OUTOFMEMORY;
    std::ostringstream line;
    // The index is written before std::hex and so stays decimal; E_OUTOFMEMORY shows as 8007000e.
    // A new stream for each call keeps hex from carrying over to the next index.
    line << "COM CCOMCallManagerState found call: " << index << " hr: " << std::hex << static_cast<std::uint32_t>(hr);
    LogCom(line.str(), kFunction);
    // The cast chooses which of the object's two interfaces goes out: the one with ids 1 to 4. For
    // 5 to 8 a client has to query for the extended one.
    calls.emplace_back(info ? static_cast<ICOMCallInfo*>(info.Get()) : nullptr);
  }
  SAFEARRAY* array = SafeArrayCreateVector(VT_DISPATCH, 0, static_cast<std::uint32_t>(calls.size()));
  if (array == nullptr) return E_OUTOFMEMORY;
  for (std::int32_t i = 0; i < static_cast<std::int32_t>(calls.size()); ++i) {
    IDispatch* element = calls[static_cast<std::size_t>(i)].Get();
    SafeArrayPutElement(array, &i, &element);  // the array holds the only reference
  }
  *value = array;
  // The out pointer is written only once the array is filled, so a failure leaves it as it was.
  // The caller now owns the array and must destroy it.
  return S_OK;
}

HRESULT CCOMCallManagerState::GetCallById(LONG callId, IDispatch** info) {
  LogCom("COM CCOMCallManagerState::GetCallById ", "CCOMCallManagerState::GetCallById");
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // Null both for an object without a state and for a runtime state that lacks the extended
  // interface.
  auto* ext = dynamic_cast<ICallManagerStateExt*>(m_state.get());
  if (ext == nullptr) return E_FAIL;
  ICallInfo* found = nullptr;
  // An unknown id is not an error: the client gets S_OK with a null object, so it must test the
  // pointer as well as the result.
  if (!ext->getCallById(callId, &found)) return S_OK;
  ComPtr<CCOMCallInfo> object = CCOMCallInfo::Make(found, m_state);
  if (!object) return E_FAIL;
  *info = static_cast<ICOMCallInfo*>(object.Detach());
  // Detach has passed the object's reference to the caller, who must release it.
  return S_OK;
}

const DispInterface& CCOMCallManagerState::Description() { return DispatchTable("ICOMCallManagerState"); }
const DispatchMap<CCOMCallManagerState>& CCOMCallManagerState::Handlers() {
  using T = CCOMCallManagerState;
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_HasActiveCall>},
      {{2, DISPATCH_PROPERTYGET}, &GetHandler<T, std::int16_t, &T::get_NumberOfHoldCalls>},
      {{3, DISPATCH_PROPERTYGET}, &GetHandler<T, SAFEARRAY*, &T::get_Calls>},
  };
  return handlers;
}

const DispInterface& CallManagerStateExtTables::Description() { return DispatchTable("ICOMCallManagerStateExt"); }
const DispatchMap<CCOMCallManagerState>& CallManagerStateExtTables::Handlers() {
  using T = CCOMCallManagerState;
  // Ids start at 1 again because this table is separate: id 1 is GetCallById here and
  // get_HasActiveCall in the base interface.
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_METHOD}, [](T& self, DispCall& call) {
         IDispatch* info = nullptr;
         // The argument is read directly as a LONG, so its presence and type must be settled
         // before the handler runs.
         const HRESULT hr = self.GetCallById(call.args[0].lVal, &info);
         // The result takes over the reference from GetCallById. For an unknown id it is a
         // VT_DISPATCH holding null; after a failure it is left alone.
         if (SUCCEEDED(hr)) call.result = ResultOf(info, VT_DISPATCH);
         return hr;
       }},
  };
  return handlers;
}

}  // namespace Velmora::ComBridge
