// The user-preference object: the runtime's user preferences, softphones named on the COM side
// and identified by plug-in id on the runtime's.
#pragma once

#include "ObjectSupport.h"

namespace Velmora::ComBridge {

// Both runtime objects are borrowed, so their owner has to keep them alive for as long as a
// property of this object can still be called.
class CCOMUserPreference final
    : public Com::ComObject<CCOMUserPreference, Com::DispatchImpl<CCOMUserPreference, ICOMUserPreference>> {
 public:
  CCOMUserPreference() = default;  // a client's: holds neither runtime object, answers E_FAIL
  // Null is accepted for either pointer. Without preferences every property answers E_FAIL;
  // without a host only the two softphone properties do.
  CCOMUserPreference(IUserPreference* preferences, ISessionManagerInt* host) : m_preferences(preferences), m_host(host) {}

  // Throughout these pairs, a getter writes through value only when it answers S_OK, so callers
  // should not read it after a failure.
  HRESULT get_MediaPlayerActionIncomingCall(BSTR* value) override;
  HRESULT put_MediaPlayerActionIncomingCall(BSTR value) override;
  HRESULT get_MediaPlayerActionEndedCall(BSTR* value) override;
  HRESULT put_MediaPlayerActionEndedCall(BSTR value) override;
  HRESULT get_RingPCAndHS(VARIANT_BOOL* value) override;
  HRESULT put_RingPCAndHS(VARIANT_BOOL value) override;
  HRESULT get_DefaultSoftphone(BSTR* value) override;
  HRESULT put_DefaultSoftphone(BSTR value) override;
  HRESULT get_EscalateToVoiceSoftPhone(BSTR* value) override;
  HRESULT put_EscalateToVoiceSoftPhone(BSTR value) override;
  HRESULT get_KeepLinkUp(VARIANT_BOOL* value) override;
  HRESULT put_KeepLinkUp(VARIANT_BOOL value) override;
  HRESULT get_AutoPresence(VARIANT_BOOL* value) override;
  HRESULT put_AutoPresence(VARIANT_BOOL value) override;
  HRESULT get_DonAction(BSTR* value) override;
  HRESULT put_DonAction(BSTR value) override;
  HRESULT get_DoffAction(BSTR* value) override;
  HRESULT put_DoffAction(BSTR value) override;

  static const Com::DispInterface& Description();
  static const Com::DispatchMap<CCOMUserPreference>& Handlers();

 private:
  // The helpers take pointers to members so that the checks and conversions exist once per value
  // type. A runtime setter reports through its int answer, which becomes an HRESULT.
  HRESULT GetText(const char16_t* (IUserPreference::*getter)(), BSTR* value);
  HRESULT SetText(int (IUserPreference::*setter)(const char16_t*), BSTR value);
  HRESULT GetBool(bool (IUserPreference::*getter)(), VARIANT_BOOL* value);
  HRESULT SetBool(int (IUserPreference::*setter)(bool), VARIANT_BOOL value);
  HRESULT GetSoftphone(int (IUserPreference::*getter)(), BSTR* value);
  HRESULT SetSoftphone(int (IUserPreference::*setter)(int), BSTR value);

  IUserPreference* m_preferences = nullptr;  // the runtime's, never released
  // Needed only to turn plug-in ids into names and back; not released here either.
  ISessionManagerInt* m_host = nullptr;
};

}  // namespace Velmora::ComBridge
