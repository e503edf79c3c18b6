/*
 * Carries preference reads and writes from COM callers to the runtime's preference object,
 * converting strings, booleans and result codes on the way. Each property method hands a pointer
 * to the matching IUserPreference member to a shared helper, which checks the pointers, makes the
 * call and converts the value. Softphone properties take an extra step through the host, which
 * translates between plug-in names and ids. The table in Handlers pairs DISPIDs 1 to 9 with the
 * same property methods. Nothing is cached here, so a read asks the runtime each time.
 */
#include "UserPreference.h"

namespace Velmora::ComBridge {

using namespace Com;

// Object state is checked before the argument, so without preferences even a null value answers
// E_FAIL. Both early returns leave *value untouched.
HRESULT CCOMUserPreference::GetText(const char16_t* (IUserPreference::*getter)(), BSTR* value) {
  if (m_preferences == nullptr) return E_FAIL;
  if (value == nullptr) return E_INVALIDARG;
  // The runtime may answer null. That becomes an empty view, because building a u16string_view
  // from a null pointer is undefined behaviour. By COM convention the caller owns the returned
  // BSTR and frees it.
  const char16_t* text = (m_preferences->*getter)();
  *value = NewBstr(text != nullptr ? std::u16string_view(text) : std::u16string_view());
  return S_OK;
}

namespace {

// What the runtime's setter answered: a value it refused (out of range) is E_INVALIDARG, as an
// unknown softphone name is, any other refusal (a locked preference) E_FAIL; never S_OK for a
// value that was not stored.
HRESULT SetterResult(int answer) {
  // Zero is the one answer that counts as stored; positive and negative answers alike are
  // refusals.
  if (answer == 0) return S_OK;
  return answer == kTrilloInvalidArgument ? E_INVALIDARG : E_FAIL;
}

}  // namespace

// A null BSTR is refused before the runtime is asked, so a caller that wants to store empty text
// has to pass an allocated BSTR of length zero.
HRESULT CCOMUserPreference::SetText(int (IUserPreference::*setter)(const char16_t*), BSTR value) {
  if (m_preferences == nullptr) return E_FAIL;
  if (value == nullptr) return E_INVALIDARG;
  // The pointer from c_str() is lent for the length of this call; a setter that keeps the text has
  // to copy it.
  return SetterResult((m_preferences->*setter)(BstrText(value).c_str()));
}

// The conversion matters because VARIANT_TRUE is -1: a plain cast of true would hand out 1, which
// fails a caller's comparison with VARIANT_TRUE.
HRESULT CCOMUserPreference::GetBool(bool (IUserPreference::*getter)(), VARIANT_BOOL* value) {
  if (m_preferences == nullptr) return E_FAIL;
  if (value == nullptr) return E_INVALIDARG;
  *value = ToVariantBool((m_preferences->*getter)());
  return S_OK;
}

// The value comes in directly rather than through a pointer, so E_INVALIDARG can arise here only
// from the runtime's own answer.
HRESULT CCOMUserPreference::SetBool(int (IUserPreference::*setter)(bool), VARIANT_BOOL value) {
  if (m_preferences == nullptr) return E_FAIL;
  return SetterResult((m_preferences->*setter)(IsVariantTrue(value)));
}

HRESULT CCOMUserPreference::GetSoftphone(int (IUserPreference::*getter)(), BSTR* value) {
  if (m_preferences == nullptr || m_host == nullptr) return E_FAIL;
  if (value == nullptr) return E_INVALIDARG;
  const int pluginId = (m_preferences->*getter)();
  // The size counts char16_t units, not bytes, and is repeated in the two calls below; change all
  // three together.
  char16_t name[512] = {};
  // An id the host does not know (4) reads as the empty name.
  const bool known = m_host->getPluginNameById(pluginId, name, 512) == 0;
  *value = NewBstr(known ? ReadFieldText(name, 512) : std::u16string());
  // Still S_OK for an unknown id. Writing the empty name back succeeds only if the host's lookup
  // in SetSoftphone finds an id for it.
  return S_OK;
}

// An unknown softphone name stores nothing and answers E_INVALIDARG: storing plug-in id 0 would
// clear the user's choice while reporting success.
HRESULT CCOMUserPreference::SetSoftphone(int (IUserPreference::*setter)(int), BSTR value) {
  if (m_preferences == nullptr || m_host == nullptr) return E_FAIL;
  if (value == nullptr) return E_INVALIDARG;
  const std::u16string name = BstrText(value);
  int pluginId = 0;
  // Any nonzero host answer is taken as an unknown name. Returning before the setter runs keeps
  // the stored choice as it was.
  if (m_host->getPluginIdByName(&pluginId, name.c_str()) != 0) return E_INVALIDARG;
  // A name the host knows can still fail here: a setter answer other than 0 and
  // kTrilloInvalidArgument gives E_FAIL.
  return SetterResult((m_preferences->*setter)(pluginId));
}

// The property methods from here on only choose a helper and a member pointer. The compiler
// rejects a pointer of the wrong signature, but not a mix-up of two alike, such as getDonAction
// for getDoffAction.
HRESULT CCOMUserPreference::get_MediaPlayerActionIncomingCall(BSTR* value) {
  return GetText(&IUserPreference::getMediaPlayerActionIncomingCall, value);
}
HRESULT CCOMUserPreference::put_MediaPlayerActionIncomingCall(BSTR value) {
  return SetText(&IUserPreference::setMediaPlayerActionIncomingCall, value);
}
HRESULT CCOMUserPreference::get_MediaPlayerActionEndedCall(BSTR* value) {
  return GetText(&IUserPreference::getMediaPlayerActionEndedCall, value);
}
HRESULT CCOMUserPreference::put_MediaPlayerActionEndedCall(BSTR value) {
  return SetText(&IUserPreference::setMediaPlayerActionEndedCall, value);
}
HRESULT CCOMUserPreference::get_RingPCAndHS(VARIANT_BOOL* value) { return GetBool(&IUserPreference::getRingPCAndHS, value); }
HRESULT CCOMUserPreference::put_RingPCAndHS(VARIANT_BOOL value) { return SetBool(&IUserPreference::setRingPCAndHS, value); }
HRESULT CCOMUserPreference::get_DefaultSoftphone(BSTR* value) { return GetSoftphone(&IUserPreference::getDefaultSoftphone, value); }
HRESULT CCOMUserPreference::put_DefaultSoftphone(BSTR value) { return SetSoftphone(&IUserPreference::setDefaultSoftphone, value); }
HRESULT CCOMUserPreference::get_EscalateToVoiceSoftPhone(BSTR* value) {
  return GetSoftphone(&IUserPreference::getEscalateToVoiceSoftPhone, value);
}
HRESULT CCOMUserPreference::put_EscalateToVoiceSoftPhone(BSTR value) {
  return SetSoftphone(&IUserPreference::setEscalateToVoiceSoftPhone, value);
}
HRESULT CCOMUserPreference::get_KeepLinkUp(VARIANT_BOOL* value) { return GetBool(&IUserPreference::getKeepLinkUp, value); }
HRESULT CCOMUserPreference::put_KeepLinkUp(VARIANT_BOOL value) { return SetBool(&IUserPreference::setKeepLinkUp, value); }
HRESULT CCOMUserPreference::get_AutoPresence(VARIANT_BOOL* value) { return GetBool(&IUserPreference::getAutoPresence, value); }
HRESULT CCOMUserPreference::put_AutoPresence(VARIANT_BOOL value) { return SetBool(&IUserPreference::setAutoPresence, value); }
HRESULT CCOMUserPreference::get_DonAction(BSTR* value) { return GetText(&IUserPreference::getDonAction, value); }
HRESULT CCOMUserPreference::put_DonAction(BSTR value) { return SetText(&IUserPreference::setDonAction, value); }
HRESULT CCOMUserPreference::get_DoffAction(BSTR* value) { return GetText(&IUserPreference::getDoffAction, value); }
HRESULT CCOMUserPreference::put_DoffAction(BSTR value) { return SetText(&IUserPreference::setDoffAction, value); }

const DispInterface& CCOMUserPreference::Description() { return DispatchTable("ICOMUserPreference"); }

const DispatchMap<CCOMUserPreference>& CCOMUserPreference::Handlers() {
  using T = CCOMUserPreference;
  // The key is the DISPID plus the kind of access, so each property needs two entries: 3 with
  // DISPATCH_PROPERTYGET runs get_RingPCAndHS, 3 with DISPATCH_PROPERTYPUT runs put_RingPCAndHS.
  // Clients may have DISPIDs compiled in, so existing numbers must not move. The map is built
  // once, on the first call, and shared by all objects.
  static const DispatchMap<T> handlers{
      {{1, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_MediaPlayerActionIncomingCall>},
      {{1, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_MediaPlayerActionIncomingCall>},
      {{2, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_MediaPlayerActionEndedCall>},
      {{2, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_MediaPlayerActionEndedCall>},
      {{3, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_RingPCAndHS>},
      {{3, DISPATCH_PROPERTYPUT}, &PutHandler<T, VARIANT_BOOL, &T::put_RingPCAndHS>},
      {{4, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_DefaultSoftphone>},
      {{4, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_DefaultSoftphone>},
      {{5, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_EscalateToVoiceSoftPhone>},
      {{5, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_EscalateToVoiceSoftPhone>},
      {{6, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_KeepLinkUp>},
      {{6, DISPATCH_PROPERTYPUT}, &PutHandler<T, VARIANT_BOOL, &T::put_KeepLinkUp>},
      {{7, DISPATCH_PROPERTYGET}, &GetHandler<T, VARIANT_BOOL, &T::get_AutoPresence>},
      {{7, DISPATCH_PROPERTYPUT}, &PutHandler<T, VARIANT_BOOL, &T::put_AutoPresence>},
      {{8, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_DonAction>},
      {{8, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_DonAction>},
      {{9, DISPATCH_PROPERTYGET}, &GetHandler<T, BSTR, &T::get_DoffAction>},
      {{9, DISPATCH_PROPERTYPUT}, &PutHandler<T, BSTR, &T::put_DoffAction>},
  };
  return handlers;
}

}  // namespace Velmora::ComBridge
