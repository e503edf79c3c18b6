// The TAPI functions, each handed to the installed telephony service provider.
#include "platform/Tapi.h"

#include <mutex>
#include <utility>

namespace Velmora::Platform::Tapi {

namespace {

// Routes TAPI line and phone calls to one shared provider object, or answers with an error code
// when none is installed. ProviderInstallation puts a provider into the shared pointer below and
// takes it out again on destruction, so an installation has to outlive the calls meant to reach
// its provider. Each free function fetches its own reference through Installed, forwards its
// arguments unchanged and returns the provider's result as it came. TelephonyProvider supplies
// refusing bodies for many operations, so a provider overrides just those it supports. This mutex
// guards the pointer alone, not the calls made through it, so a provider does its own locking.
std::mutex g_lock;
// Null means that no provider is installed. Only the ProviderInstallation constructor and
// destructor change it, and both do so under g_lock; Installed reads it under the same lock.
std::shared_ptr<TelephonyProvider> g_provider;

// Returns a copy of the pointer, not a reference to the global. The copy adds an owner, so a
// provider taken out by another thread stays alive until the caller's copy goes. The lock is
// released on return, before the caller uses the provider; a provider may therefore call back into
// these functions without deadlocking on g_lock. The result may be null and has to be tested.
std::shared_ptr<TelephonyProvider> Installed() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_provider;
}

}  // namespace

// Defined out of line, so the destructor's body is generated in this source file and not in each
// file that includes the header.
TelephonyProvider::~TelephonyProvider() = default;

// Start of the fallback bodies, which a provider inherits for operations it does not override.
// OPERATIONUNAVAIL tells the caller that a provider is installed but lacks the feature, while the
// NODRIVER codes from the free functions further down mean that there is no provider at all. Keep
// the two apart, since a caller may want to hide one feature in the first case and telephony as a
// whole in the second.
LONG TelephonyProvider::lineAccept(HCALL, const char*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineAddToConference(HCALL, HCALL) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineBlindTransferW(HCALL, const char16_t*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
// The parameters are unnamed because the fallbacks ignore them. An output such as the DWORD
// pointer here is left unwritten, so a caller has to check the result before reading it.
LONG TelephonyProvider::lineCompleteCall(HCALL, DWORD*, DWORD, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineDevSpecific(HLINE, DWORD, HCALL, void*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineDevSpecificFeature(HLINE, DWORD, void*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineDialW(HCALL, const char16_t*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineHandoffW(HCALL, const char16_t*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineRedirectW(HCALL, const char16_t*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineReleaseUserUserInfo(HCALL) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineRemoveFromConference(HCALL) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSecureCall(HCALL) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSendUserUserInfo(HCALL, const char*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetCallData(HCALL, void*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetCallParams(HCALL, DWORD, DWORD, DWORD, const void*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetCallQualityOfService(HCALL, void*, DWORD, void*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetTerminal(HLINE, DWORD, HCALL, DWORD, DWORD, DWORD, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGatherDigitsW(HCALL, DWORD, char16_t*, DWORD, const char16_t*, DWORD, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGenerateDigitsW(HCALL, DWORD, const char16_t*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGenerateTone(HCALL, DWORD, DWORD, DWORD, const void*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineMonitorDigits(HCALL, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineMonitorMedia(HCALL, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineMonitorTones(HCALL, const void*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetLineDevStatus(HLINE, DWORD, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetDevConfigW(DWORD, const void*, DWORD, const char16_t*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSwapHold(HCALL, HCALL) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineUncompleteCall(HLINE, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetAgentActivity(HLINE, DWORD, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetAgentState(HLINE, DWORD, DWORD, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
// The HCALL output is not cleared on refusal. A caller that tests the handle instead of the return
// value would see whatever it held before the call.
LONG TelephonyProvider::lineForwardW(HLINE, DWORD, DWORD, const void*, DWORD, HCALL*, const LINECALLPARAMS*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineCompleteTransfer(HCALL, HCALL, HCALL*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineParkW(HCALL, DWORD, const char16_t*, VARSTRING*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::linePrepareAddToConferenceW(HCALL, HCALL*, const LINECALLPARAMS*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetupConferenceW(HCALL, HLINE, HCALL*, HCALL*, DWORD, const LINECALLPARAMS*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetupTransferW(HCALL, HCALL*, const LINECALLPARAMS*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::linePickupW(HLINE, DWORD, HCALL*, const char16_t*, const char16_t*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineUnparkW(HLINE, DWORD, HCALL*, const char16_t*) { return LINEERR_OPERATIONUNAVAIL; }
// The fallbacks that take a VarHeader do not touch its size fields either, so a retry loop that
// enlarges the buffer according to those fields must stop on this error first.
LONG TelephonyProvider::lineGetAgentCapsW(HLINEAPP, DWORD, DWORD, DWORD, VarHeader*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetAgentStatusW(HLINE, DWORD, VarHeader*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetAgentGroupListW(HLINE, DWORD, VarHeader*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetAgentActivityListW(HLINE, DWORD, VarHeader*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetAgentGroup(HLINE, DWORD, const void*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetStatusMessages(HLINE, DWORD*, DWORD*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetStatusMessages(HLINE, DWORD, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineConfigDialogW(DWORD, std::uintptr_t, const char16_t*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineConfigDialogEditW(DWORD, std::uintptr_t, const char16_t*, const void*, DWORD, VARSTRING*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetDevConfigW(DWORD, VARSTRING*, const char16_t*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetIconW(DWORD, const char16_t*, std::uintptr_t*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetMediaControl(HLINE, DWORD, HCALL, DWORD, const void*, DWORD, const void*, DWORD, const void*, DWORD, const void*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetTollListW(HLINEAPP, DWORD, const char16_t*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetAddressIDW(HLINE, DWORD*, DWORD, const char16_t*, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineTranslateAddressW(HLINEAPP, DWORD, DWORD, const char16_t*, DWORD, DWORD, VarHeader*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineTranslateDialogW(HLINEAPP, DWORD, DWORD, std::uintptr_t, const char16_t*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetAddressCapsW(HLINEAPP, DWORD, DWORD, DWORD, DWORD, VarHeader*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetAddressStatusW(HLINE, DWORD, VarHeader*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineGetNumRings(HLINE, DWORD, DWORD*) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetNumRings(HLINE, DWORD, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetAppSpecific(HCALL, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::lineSetMediaMode(HCALL, DWORD) { return LINEERR_OPERATIONUNAVAIL; }
// From here on the refusals use the PHONEERR family. Phone functions must not return LINEERR
// codes, because TAPI numbers the two families separately and callers compare against the phone
// set.
LONG TelephonyProvider::phoneGetStatusMessages(HPHONE, DWORD*, DWORD*, DWORD*) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneSetStatusMessages(HPHONE, DWORD, DWORD, DWORD) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneGetIDW(HPHONE, VARSTRING*, const char16_t*) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneGetButtonInfoW(HPHONE, DWORD, VarHeader*) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneConfigDialogW(DWORD, std::uintptr_t, const char16_t*) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneGetIconW(DWORD, const char16_t*, std::uintptr_t*) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneDevSpecific(HPHONE, void*, DWORD) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneSetVolume(HPHONE, DWORD, DWORD) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneSetGain(HPHONE, DWORD, DWORD) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneSetHookSwitch(HPHONE, DWORD, DWORD) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneSetRing(HPHONE, DWORD, DWORD) { return PHONEERR_OPERATIONUNAVAIL; }
LONG TelephonyProvider::phoneSetDisplay(HPHONE, DWORD, DWORD, const char*, DWORD) { return PHONEERR_OPERATIONUNAVAIL; }

// Installs a provider for the lifetime of this object. The first one wins: if A is installed and B
// is then constructed, B's provider is dropped and A's stays in use. B is not promoted when A goes
// away later; a new ProviderInstallation has to be made for that.
ProviderInstallation::ProviderInstallation(std::shared_ptr<TelephonyProvider> provider) {
  // A null provider must not count as an installation, or the destructor would later clear a
  // pointer that this object did not set. Returning before the lock is fine because only the
  // parameter has been looked at.
  if (!provider) return;
  std::lock_guard<std::mutex> guard(g_lock);
  // The test and the assignment below share one lock scope, so two threads installing at once
  // cannot both find the slot empty. On this return the guard is destroyed before the parameter,
  // so a refused provider that has no other owner is destroyed after the lock is released.
  if (g_provider) return;
  g_provider = std::move(provider);
  // Set only on the path that filled the slot. The destructor relies on this flag to tell the
  // installation that owns the slot from one that was refused.
  m_installed = true;
}

// Takes the provider out of use. Calls that start after the slot is emptied get the no-provider
// error, while calls that already hold a reference run on to their end. This destructor does not
// wait for them, so provider code may still be running after it returns.
ProviderInstallation::~ProviderInstallation() {
  // A refused installation must leave the slot alone. Without this test, destroying B in the case
  // of A installed and B refused would remove A's provider.
  if (!m_installed) return;
  // Declared outside the inner block so that it outlives the guard. If the last reference were
  // dropped under the lock, a provider destructor that called one of the functions below would try
  // to lock g_lock again on the same thread.
  std::shared_ptr<TelephonyProvider> leaving;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // Moving from a shared_ptr leaves it null, so this one step both takes over the reference and
    // marks the slot free for a later installation. With one call in progress and no other owners,
    // the count stays at 2 here, falls to 1 when leaving goes, and the provider is destroyed on
    // the calling thread when that call returns.
    leaving = std::move(g_provider);
  }
  // Destroyed here, outside the lock, unless a call in progress still holds it.
}

// The provider writes the application handle, device count and version. With no provider these
// outputs keep their old contents and only the return value reports the failure.
LONG lineInitializeExW(HLINEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion, LINEINITIALIZEEXPARAMS* params) {
  // This local keeps the provider alive until the function returns. Calling through g_provider
  // directly would let another thread destroy the object in the middle of the call. The same
  // pattern is repeated in each function below.
  const auto provider = Installed();
  return provider ? provider->lineInitializeExW(app, appName, numDevs, apiVersion, params) : LINEERR_NODRIVER;
}

// Without a provider the answer is an invalid handle and not a missing driver, since an
// application handle is issued by a provider and none is there to recognise it. A caller that
// shuts down after the provider has been removed should expect this code.
LONG lineShutdown(HLINEAPP app) {
  const auto provider = Installed();
  return provider ? provider->lineShutdown(app) : LINEERR_INVALAPPHANDLE;
}

// The wait happens inside the provider with g_lock free, so a long timeout does not hold up other
// threads' calls or the removal of the provider. If it is removed during the wait, the local
// reference puts off its destruction until this call returns. With no provider the function
// returns at once whatever timeoutMs says, so a message loop has to treat the error as its end;
// retrying as after a timeout would spin.
LONG lineGetMessage(HLINEAPP app, LINEMESSAGE* message, DWORD timeoutMs) {
  const auto provider = Installed();
  return provider ? provider->lineGetMessage(app, message, timeoutMs) : LINEERR_INVALAPPHANDLE;
}

// The low and high bounds reach the provider as given, and no ordering check is made here. The
// agreed version it writes is the one to pass on to lineGetDevCapsW and lineOpenW.
LONG lineNegotiateAPIVersion(HLINEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version, LINEEXTENSIONID* extension) {
  const auto provider = Installed();
  return provider ? provider->lineNegotiateAPIVersion(app, deviceId, low, high, version, extension) : LINEERR_NODRIVER;
}

// By TAPI convention the caller sets the total size in the structure before the call, so that the
// provider knows how much it may fill. That field is not set or checked on the way through.
LONG lineGetDevCapsW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, LINEDEVCAPS* caps) {
  const auto provider = Installed();
  return provider ? provider->lineGetDevCapsW(app, deviceId, apiVersion, extVersion, caps) : LINEERR_NODRIVER;
}

LONG lineGetLineDevStatusW(HLINE line, LINEDEVSTATUS* status) {
  const auto provider = Installed();
  return provider ? provider->lineGetLineDevStatusW(line, status) : LINEERR_NODRIVER;
}

// callbackInstance is an opaque integer that is not dereferenced here. TAPI hands it back with the
// messages for this line, so if it carries a pointer, the object behind it has to live as long as
// the line is open.
LONG lineOpenW(HLINEAPP app, DWORD deviceId, HLINE* line, DWORD apiVersion, DWORD extVersion, std::uintptr_t callbackInstance, DWORD privileges, DWORD mediaModes, const LINECALLPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->lineOpenW(app, deviceId, line, apiVersion, extVersion, callbackInstance, privileges, mediaModes, params) : LINEERR_NODRIVER;
}

// Unlike lineShutdown, this reports NODRIVER when the provider is gone, so cleanup code that runs
// late has to accept both codes.
LONG lineClose(HLINE line) {
  const auto provider = Installed();
  return provider ? provider->lineClose(line) : LINEERR_NODRIVER;
}

// In TAPI, select decides which of line, addressId and call identifies the target. All three are
// passed on regardless, and it is left to the provider to ignore the others.
LONG lineGetIDW(HLINE line, DWORD addressId, HCALL call, DWORD select, VARSTRING* id, const char16_t* deviceClass) {
  const auto provider = Installed();
  return provider ? provider->lineGetIDW(line, addressId, call, select, id, deviceClass) : LINEERR_NODRIVER;
}

LONG lineGetNewCalls(HLINE line, DWORD addressId, DWORD select, LINECALLLIST* calls) {
  const auto provider = Installed();
  return provider ? provider->lineGetNewCalls(line, addressId, select, calls) : LINEERR_NODRIVER;
}

LONG lineGetCallInfoW(HCALL call, LINECALLINFO* info) {
  const auto provider = Installed();
  return provider ? provider->lineGetCallInfoW(call, info) : LINEERR_NODRIVER;
}

LONG lineGetCallStatus(HCALL call, LINECALLSTATUS* status) {
  const auto provider = Installed();
  return provider ? provider->lineGetCallStatus(call, status) : LINEERR_NODRIVER;
}

// The user-user data is a counted byte block, not a wide string like the other text in this
// interface. The length comes from size alone; no terminator is looked for here.
LONG lineAnswer(HCALL call, const char* userUserInfo, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->lineAnswer(call, userUserInfo, size) : LINEERR_NODRIVER;
}

// Dropping ends the call but, under TAPI rules, not the handle. The caller still has to hand the
// handle back through lineDeallocateCall.
LONG lineDrop(HCALL call, const char* userUserInfo, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->lineDrop(call, userUserInfo, size) : LINEERR_NODRIVER;
}

LONG lineHold(HCALL call) {
  const auto provider = Installed();
  return provider ? provider->lineHold(call) : LINEERR_NODRIVER;
}

LONG lineUnhold(HCALL call) {
  const auto provider = Installed();
  return provider ? provider->lineUnhold(call) : LINEERR_NODRIVER;
}

// Changes the rights attached to an existing handle. TAPI expects an owner to give up ownership
// this way, or the call to be idle, before lineDeallocateCall is accepted.
LONG lineSetCallPrivilege(HCALL call, DWORD privilege) {
  const auto provider = Installed();
  return provider ? provider->lineSetCallPrivilege(call, privilege) : LINEERR_NODRIVER;
}

LONG lineGetConfRelatedCalls(HCALL call, LINECALLLIST* calls) {
  const auto provider = Installed();
  return provider ? provider->lineGetConfRelatedCalls(call, calls) : LINEERR_NODRIVER;
}

LONG lineDeallocateCall(HCALL call) {
  const auto provider = Installed();
  return provider ? provider->lineDeallocateCall(call) : LINEERR_NODRIVER;
}

// In TAPI this completes asynchronously: a positive result is a request number, and the handle
// written through call counts only once the matching reply message reports success. The number is
// returned untouched, so a caller must not treat only zero as success, and must keep the variable
// behind call alive until the reply arrives.
LONG lineMakeCallW(HLINE line, HCALL* call, const char16_t* destination, DWORD countryCode, const LINECALLPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->lineMakeCallW(line, call, destination, countryCode, params) : LINEERR_NODRIVER;
}

// Needs no application handle, so it can be asked before lineInitializeExW. With no provider
// installed it fails instead of giving an empty list, and the list's count must not be read.
LONG lineGetProviderListW(DWORD apiVersion, LINEPROVIDERLIST* list) {
  const auto provider = Installed();
  return provider ? provider->lineGetProviderListW(apiVersion, list) : LINEERR_NODRIVER;
}

LONG lineGetTranslateCapsW(HLINEAPP app, DWORD apiVersion, LINETRANSLATECAPS* caps) {
  const auto provider = Installed();
  return provider ? provider->lineGetTranslateCapsW(app, apiVersion, caps) : LINEERR_NODRIVER;
}

// Takes effect in whatever provider is installed at the moment of the call. No setting is
// remembered here, so a provider installed later does not inherit the location.
LONG lineSetCurrentLocation(HLINEAPP app, DWORD location) {
  const auto provider = Installed();
  return provider ? provider->lineSetCurrentLocation(app, location) : LINEERR_NODRIVER;
}

// The phone functions use the same installed object as the line functions, so one
// ProviderInstallation serves both. Line and phone handles are still separate, and each side is
// initialised and shut down on its own.
LONG phoneInitializeExW(HPHONEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion, PHONEINITIALIZEEXPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->phoneInitializeExW(app, appName, numDevs, apiVersion, params) : PHONEERR_NODRIVER;
}

// Mirrors lineShutdown: with no provider, the handle is reported as invalid in the phone error
// family.
LONG phoneShutdown(HPHONEAPP app) {
  const auto provider = Installed();
  return provider ? provider->phoneShutdown(app) : PHONEERR_INVALAPPHANDLE;
}

// Follows the same rules as lineGetMessage: the wait runs without g_lock, and a missing provider
// ends the call immediately regardless of timeoutMs.
LONG phoneGetMessage(HPHONEAPP app, PHONEMESSAGE* message, DWORD timeoutMs) {
  const auto provider = Installed();
  return provider ? provider->phoneGetMessage(app, message, timeoutMs) : PHONEERR_INVALAPPHANDLE;
}

// The extension identifier uses the line structure for phones too, so one type serves both
// negotiations. The error family is still the phone one.
LONG phoneNegotiateAPIVersion(HPHONEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version, LINEEXTENSIONID* extension) {
  const auto provider = Installed();
  return provider ? provider->phoneNegotiateAPIVersion(app, deviceId, low, high, version, extension) : PHONEERR_NODRIVER;
}

LONG phoneGetDevCapsW(HPHONEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, PHONECAPS* caps) {
  const auto provider = Installed();
  return provider ? provider->phoneGetDevCapsW(app, deviceId, apiVersion, extVersion, caps) : PHONEERR_NODRIVER;
}

LONG phoneGetStatusW(HPHONE phone, PHONESTATUS* status) {
  const auto provider = Installed();
  return provider ? provider->phoneGetStatusW(phone, status) : PHONEERR_NODRIVER;
}

// There is no text argument here, which is why the name lacks the W ending. As with lineOpenW,
// callbackInstance is carried as a plain integer, and what it refers to has to outlive the open
// phone.
LONG phoneOpen(HPHONEAPP app, DWORD deviceId, HPHONE* phone, DWORD apiVersion, DWORD extVersion, std::uintptr_t callbackInstance, DWORD privilege) {
  const auto provider = Installed();
  return provider ? provider->phoneOpen(app, deviceId, phone, apiVersion, extVersion, callbackInstance, privilege) : PHONEERR_NODRIVER;
}

LONG phoneClose(HPHONE phone) {
  const auto provider = Installed();
  return provider ? provider->phoneClose(phone) : PHONEERR_NODRIVER;
}

// From here to the end, the forwarded operations are those with fallback bodies above. A failure
// can thus come from three places: NODRIVER from this function, OPERATIONUNAVAIL from the
// inherited fallback, or an error of the provider's own. A new operation of this kind needs a
// fallback and a forwarding function, both in the same error family.
LONG lineAccept(HCALL call, const char* userUserInfo, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->lineAccept(call, userUserInfo, size) : LINEERR_NODRIVER;
}

// Both arguments have the same type, so the compiler will not notice if they are swapped. The
// conference comes first and the call being added second.
LONG lineAddToConference(HCALL conferenceCall, HCALL consultationCall) {
  const auto provider = Installed();
  return provider ? provider->lineAddToConference(conferenceCall, consultationCall) : LINEERR_NODRIVER;
}

LONG lineBlindTransferW(HCALL call, const char16_t* destination, DWORD countryCode) {
  const auto provider = Installed();
  return provider ? provider->lineBlindTransferW(call, destination, countryCode) : LINEERR_NODRIVER;
}

// The number written through completionId is what lineUncompleteCall later takes to cancel the
// request, so the caller has to keep it.
LONG lineCompleteCall(HCALL call, DWORD* completionId, DWORD completionMode, DWORD messageId) {
  const auto provider = Installed();
  return provider ? provider->lineCompleteCall(call, completionId, completionMode, messageId) : LINEERR_NODRIVER;
}

// The layout of params is a private matter between application and provider, and it is passed as a
// raw block with its size. The pointer is not const, so the provider may write its answer into the
// same buffer.
LONG lineDevSpecific(HLINE line, DWORD addressId, HCALL call, void* params, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->lineDevSpecific(line, addressId, call, params, size) : LINEERR_NODRIVER;
}

LONG lineDevSpecificFeature(HLINE line, DWORD feature, void* params, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->lineDevSpecificFeature(line, feature, params, size) : LINEERR_NODRIVER;
}

LONG lineDialW(HCALL call, const char16_t* destination, DWORD countryCode) {
  const auto provider = Installed();
  return provider ? provider->lineDialW(call, destination, countryCode) : LINEERR_NODRIVER;
}

LONG lineHandoffW(HCALL call, const char16_t* fileName, DWORD mediaMode) {
  const auto provider = Installed();
  return provider ? provider->lineHandoffW(call, fileName, mediaMode) : LINEERR_NODRIVER;
}

// Has the same signature as lineBlindTransferW but applies at another stage: TAPI redirects a call
// that is still being offered, while a blind transfer moves one that is already connected. Mixing
// them up compiles without complaint.
LONG lineRedirectW(HCALL call, const char16_t* destination, DWORD countryCode) {
  const auto provider = Installed();
  return provider ? provider->lineRedirectW(call, destination, countryCode) : LINEERR_NODRIVER;
}

LONG lineReleaseUserUserInfo(HCALL call) {
  const auto provider = Installed();
  return provider ? provider->lineReleaseUserUserInfo(call) : LINEERR_NODRIVER;
}

LONG lineRemoveFromConference(HCALL call) {
  const auto provider = Installed();
  return provider ? provider->lineRemoveFromConference(call) : LINEERR_NODRIVER;
}

LONG lineSecureCall(HCALL call) {
  const auto provider = Installed();
  return provider ? provider->lineSecureCall(call) : LINEERR_NODRIVER;
}

LONG lineSendUserUserInfo(HCALL call, const char* userUserInfo, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->lineSendUserUserInfo(call, userUserInfo, size) : LINEERR_NODRIVER;
}

LONG lineSetCallData(HCALL call, void* data, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->lineSetCallData(call, data, size) : LINEERR_NODRIVER;
}

// dialParams is untyped, so the compiler cannot check what it points to. The caller has to supply
// the layout that the provider expects.
LONG lineSetCallParams(HCALL call, DWORD bearerMode, DWORD minRate, DWORD maxRate, const void* dialParams) {
  const auto provider = Installed();
  return provider ? provider->lineSetCallParams(call, bearerMode, minRate, maxRate, dialParams) : LINEERR_NODRIVER;
}

// Two buffers, each followed by its own size, with the sending side first. Keep each size next to
// its buffer, because swapped sizes would still compile.
LONG lineSetCallQualityOfService(HCALL call, void* sendingFlowSpec, DWORD sendingSize, void* receivingFlowSpec, DWORD receivingSize) {
  const auto provider = Installed();
  return provider ? provider->lineSetCallQualityOfService(call, sendingFlowSpec, sendingSize, receivingFlowSpec, receivingSize) : LINEERR_NODRIVER;
}

LONG lineSetTerminal(HLINE line, DWORD addressId, HCALL call, DWORD select, DWORD terminalModes, DWORD terminalId, DWORD enable) {
  const auto provider = Installed();
  return provider ? provider->lineSetTerminal(line, addressId, call, select, terminalModes, terminalId, enable) : LINEERR_NODRIVER;
}

// TAPI gathers digits in the background and reports the end by a message, so the digits buffer
// must stay valid after this function returns. A null buffer is TAPI's way to cancel a gathering
// in progress, which is why the pointer is forwarded without a null test.
LONG lineGatherDigitsW(HCALL call, DWORD digitModes, char16_t* digits, DWORD numDigits, const char16_t* terminationDigits, DWORD firstDigitTimeout, DWORD interDigitTimeout) {
  const auto provider = Installed();
  return provider ? provider->lineGatherDigitsW(call, digitModes, digits, numDigits, terminationDigits, firstDigitTimeout, interDigitTimeout) : LINEERR_NODRIVER;
}

LONG lineGenerateDigitsW(HCALL call, DWORD digitMode, const char16_t* digits, DWORD duration) {
  const auto provider = Installed();
  return provider ? provider->lineGenerateDigitsW(call, digitMode, digits, duration) : LINEERR_NODRIVER;
}

// numTones counts the entries behind tones, not bytes. The array is untyped here, so the entry
// size is a matter for caller and provider.
LONG lineGenerateTone(HCALL call, DWORD toneMode, DWORD duration, DWORD numTones, const void* tones) {
  const auto provider = Installed();
  return provider ? provider->lineGenerateTone(call, toneMode, duration, numTones, tones) : LINEERR_NODRIVER;
}

// Under TAPI a zero mode switches monitoring off, so zero is a real request and is forwarded like
// other values.
LONG lineMonitorDigits(HCALL call, DWORD digitModes) {
  const auto provider = Installed();
  return provider ? provider->lineMonitorDigits(call, digitModes) : LINEERR_NODRIVER;
}

LONG lineMonitorMedia(HCALL call, DWORD mediaModes) {
  const auto provider = Installed();
  return provider ? provider->lineMonitorMedia(call, mediaModes) : LINEERR_NODRIVER;
}

LONG lineMonitorTones(HCALL call, const void* toneList, DWORD numEntries) {
  const auto provider = Installed();
  return provider ? provider->lineMonitorTones(call, toneList, numEntries) : LINEERR_NODRIVER;
}

LONG lineSetLineDevStatus(HLINE line, DWORD statusToChange, DWORD onOff) {
  const auto provider = Installed();
  return provider ? provider->lineSetLineDevStatus(line, statusToChange, onOff) : LINEERR_NODRIVER;
}

// Addresses a device by number and not by an open line handle, so no lineOpenW has to come first.
// The block normally comes from lineGetDevConfigW for the same device class and is treated as
// opaque.
LONG lineSetDevConfigW(DWORD deviceId, const void* config, DWORD size, const char16_t* deviceClass) {
  const auto provider = Installed();
  return provider ? provider->lineSetDevConfigW(deviceId, config, size, deviceClass) : LINEERR_NODRIVER;
}

// The active call goes first and the held one second; both are plain HCALL values, so the order is
// up to the caller.
LONG lineSwapHold(HCALL activeCall, HCALL heldCall) {
  const auto provider = Installed();
  return provider ? provider->lineSwapHold(activeCall, heldCall) : LINEERR_NODRIVER;
}

LONG lineUncompleteCall(HLINE line, DWORD completionId) {
  const auto provider = Installed();
  return provider ? provider->lineUncompleteCall(line, completionId) : LINEERR_NODRIVER;
}

LONG lineSetAgentActivity(HLINE line, DWORD addressId, DWORD activityId) {
  const auto provider = Installed();
  return provider ? provider->lineSetAgentActivity(line, addressId, activityId) : LINEERR_NODRIVER;
}

LONG lineSetAgentState(HLINE line, DWORD addressId, DWORD agentState, DWORD nextAgentState) {
  const auto provider = Installed();
  return provider ? provider->lineSetAgentState(line, addressId, agentState, nextAgentState) : LINEERR_NODRIVER;
}

// In TAPI a null forwardList cancels forwarding, so it is passed on and not rejected here. A
// non-zero allAddresses makes addressId irrelevant, yet both are forwarded.
LONG lineForwardW(HLINE line, DWORD allAddresses, DWORD addressId, const void* forwardList, DWORD numRingsNoAnswer, HCALL* consultationCall, const LINECALLPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->lineForwardW(line, allAddresses, addressId, forwardList, numRingsNoAnswer, consultationCall, params) : LINEERR_NODRIVER;
}

// conferenceCall matters only when transferMode asks for the calls to be joined into a conference.
// It may be null otherwise, and it is not dereferenced on the way.
LONG lineCompleteTransfer(HCALL call, HCALL consultationCall, HCALL* conferenceCall, DWORD transferMode) {
  const auto provider = Installed();
  return provider ? provider->lineCompleteTransfer(call, consultationCall, conferenceCall, transferMode) : LINEERR_NODRIVER;
}

// parkMode decides which address is used: directedAddress is read when the caller chooses the
// place, and nondirectedAddress is filled when the switch chooses it. The unused one is forwarded
// all the same.
LONG lineParkW(HCALL call, DWORD parkMode, const char16_t* directedAddress, VARSTRING* nondirectedAddress) {
  const auto provider = Installed();
  return provider ? provider->lineParkW(call, parkMode, directedAddress, nondirectedAddress) : LINEERR_NODRIVER;
}

LONG linePrepareAddToConferenceW(HCALL conferenceCall, HCALL* consultationCall, const LINECALLPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->linePrepareAddToConferenceW(conferenceCall, consultationCall, params) : LINEERR_NODRIVER;
}

// Two output handles of the same type stand side by side, the conference first and the
// consultation call second. Swapping them would go unnoticed until the handles are used.
LONG lineSetupConferenceW(HCALL call, HLINE line, HCALL* conferenceCall, HCALL* consultationCall, DWORD numParties, const LINECALLPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->lineSetupConferenceW(call, line, conferenceCall, consultationCall, numParties, params) : LINEERR_NODRIVER;
}

LONG lineSetupTransferW(HCALL call, HCALL* consultationCall, const LINECALLPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->lineSetupTransferW(call, consultationCall, params) : LINEERR_NODRIVER;
}

LONG linePickupW(HLINE line, DWORD addressId, HCALL* call, const char16_t* destination, const char16_t* groupId) {
  const auto provider = Installed();
  return provider ? provider->linePickupW(line, addressId, call, destination, groupId) : LINEERR_NODRIVER;
}

LONG lineUnparkW(HLINE line, DWORD addressId, HCALL* call, const char16_t* destination) {
  const auto provider = Installed();
  return provider ? provider->lineUnparkW(line, addressId, call, destination) : LINEERR_NODRIVER;
}

// The agent structures are passed by their common VarHeader, so the compiler does not tell agent
// capabilities from, say, an agent group list. Each caller has to pass a buffer of the right kind
// for the function.
LONG lineGetAgentCapsW(HLINEAPP app, DWORD deviceId, DWORD addressId, DWORD apiVersion, VarHeader* agentCaps) {
  const auto provider = Installed();
  return provider ? provider->lineGetAgentCapsW(app, deviceId, addressId, apiVersion, agentCaps) : LINEERR_NODRIVER;
}

LONG lineGetAgentStatusW(HLINE line, DWORD addressId, VarHeader* agentStatus) {
  const auto provider = Installed();
  return provider ? provider->lineGetAgentStatusW(line, addressId, agentStatus) : LINEERR_NODRIVER;
}

LONG lineGetAgentGroupListW(HLINE line, DWORD addressId, VarHeader* groupList) {
  const auto provider = Installed();
  return provider ? provider->lineGetAgentGroupListW(line, addressId, groupList) : LINEERR_NODRIVER;
}

LONG lineGetAgentActivityListW(HLINE line, DWORD addressId, VarHeader* activityList) {
  const auto provider = Installed();
  return provider ? provider->lineGetAgentActivityListW(line, addressId, activityList) : LINEERR_NODRIVER;
}

LONG lineSetAgentGroup(HLINE line, DWORD addressId, const void* groupList) {
  const auto provider = Installed();
  return provider ? provider->lineSetAgentGroup(line, addressId, groupList) : LINEERR_NODRIVER;
}

LONG lineGetStatusMessages(HLINE line, DWORD* lineStates, DWORD* addressStates) {
  const auto provider = Installed();
  return provider ? provider->lineGetStatusMessages(line, lineStates, addressStates) : LINEERR_NODRIVER;
}

LONG lineSetStatusMessages(HLINE line, DWORD lineStates, DWORD addressStates) {
  const auto provider = Installed();
  return provider ? provider->lineSetStatusMessages(line, lineStates, addressStates) : LINEERR_NODRIVER;
}

// owner carries a window handle as an integer, which keeps window system types out of this
// signature. A dialog can stay open for a long time; since g_lock is not held meanwhile, other
// telephony calls go on.
LONG lineConfigDialogW(DWORD deviceId, std::uintptr_t owner, const char16_t* deviceClass) {
  const auto provider = Installed();
  return provider ? provider->lineConfigDialogW(deviceId, owner, deviceClass) : LINEERR_NODRIVER;
}

// Takes one configuration block and returns the edited one in configOut. Under TAPI the edit is
// not applied to the device, so the caller passes the result to lineSetDevConfigW to put it into
// effect.
LONG lineConfigDialogEditW(DWORD deviceId, std::uintptr_t owner, const char16_t* deviceClass, const void* configIn, DWORD size, VARSTRING* configOut) {
  const auto provider = Installed();
  return provider ? provider->lineConfigDialogEditW(deviceId, owner, deviceClass, configIn, size, configOut) : LINEERR_NODRIVER;
}

LONG lineGetDevConfigW(DWORD deviceId, VARSTRING* config, const char16_t* deviceClass) {
  const auto provider = Installed();
  return provider ? provider->lineGetDevConfigW(deviceId, config, deviceClass) : LINEERR_NODRIVER;
}

LONG lineGetIconW(DWORD deviceId, const char16_t* deviceClass, std::uintptr_t* icon) {
  const auto provider = Installed();
  return provider ? provider->lineGetIconW(deviceId, deviceClass, icon) : LINEERR_NODRIVER;
}

// After select come four pairs of list and entry count, in the order digits, media, tones and call
// states. The lists are untyped and the counts share one type, so a misplaced pair would still
// compile.
LONG lineSetMediaControl(HLINE line, DWORD addressId, HCALL call, DWORD select, const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries, const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries) {
  const auto provider = Installed();
  return provider ? provider->lineSetMediaControl(line, addressId, call, select, digitList, digitEntries, mediaList, mediaEntries, toneList, toneEntries, callStateList, callStateEntries) : LINEERR_NODRIVER;
}

LONG lineSetTollListW(HLINEAPP app, DWORD deviceId, const char16_t* addressIn, DWORD tollListOption) {
  const auto provider = Installed();
  return provider ? provider->lineSetTollListW(app, deviceId, addressIn, tollListOption) : LINEERR_NODRIVER;
}

LONG lineGetAddressIDW(HLINE line, DWORD* addressId, DWORD addressMode, const char16_t* address, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->lineGetAddressIDW(line, addressId, addressMode, address, size) : LINEERR_NODRIVER;
}

// The result is a variable-size structure that the provider fills, including the dialable form of
// the address. Its size fields are the caller's to prepare and are not checked here.
LONG lineTranslateAddressW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, const char16_t* addressIn, DWORD card, DWORD translateOptions, VarHeader* translateOutput) {
  const auto provider = Installed();
  return provider ? provider->lineTranslateAddressW(app, deviceId, apiVersion, addressIn, card, translateOptions, translateOutput) : LINEERR_NODRIVER;
}

LONG lineTranslateDialogW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, std::uintptr_t owner, const char16_t* addressIn) {
  const auto provider = Installed();
  return provider ? provider->lineTranslateDialogW(app, deviceId, apiVersion, owner, addressIn) : LINEERR_NODRIVER;
}

LONG lineGetAddressCapsW(HLINEAPP app, DWORD deviceId, DWORD addressId, DWORD apiVersion, DWORD extVersion, VarHeader* addressCaps) {
  const auto provider = Installed();
  return provider ? provider->lineGetAddressCapsW(app, deviceId, addressId, apiVersion, extVersion, addressCaps) : LINEERR_NODRIVER;
}

LONG lineGetAddressStatusW(HLINE line, DWORD addressId, VarHeader* addressStatus) {
  const auto provider = Installed();
  return provider ? provider->lineGetAddressStatusW(line, addressId, addressStatus) : LINEERR_NODRIVER;
}

LONG lineGetNumRings(HLINE line, DWORD addressId, DWORD* numRings) {
  const auto provider = Installed();
  return provider ? provider->lineGetNumRings(line, addressId, numRings) : LINEERR_NODRIVER;
}

LONG lineSetNumRings(HLINE line, DWORD addressId, DWORD numRings) {
  const auto provider = Installed();
  return provider ? provider->lineSetNumRings(line, addressId, numRings) : LINEERR_NODRIVER;
}

LONG lineSetAppSpecific(HCALL call, DWORD appSpecific) {
  const auto provider = Installed();
  return provider ? provider->lineSetAppSpecific(call, appSpecific) : LINEERR_NODRIVER;
}

LONG lineSetMediaMode(HCALL call, DWORD mediaModes) {
  const auto provider = Installed();
  return provider ? provider->lineSetMediaMode(call, mediaModes) : LINEERR_NODRIVER;
}

// Three separate outputs are filled by the provider. On either the missing-provider or the
// fallback error none of them is written.
LONG phoneGetStatusMessages(HPHONE phone, DWORD* phoneStates, DWORD* buttonModes, DWORD* buttonStates) {
  const auto provider = Installed();
  return provider ? provider->phoneGetStatusMessages(phone, phoneStates, buttonModes, buttonStates) : PHONEERR_NODRIVER;
}

LONG phoneSetStatusMessages(HPHONE phone, DWORD phoneStates, DWORD buttonModes, DWORD buttonStates) {
  const auto provider = Installed();
  return provider ? provider->phoneSetStatusMessages(phone, phoneStates, buttonModes, buttonStates) : PHONEERR_NODRIVER;
}

LONG phoneGetIDW(HPHONE phone, VARSTRING* deviceId, const char16_t* deviceClass) {
  const auto provider = Installed();
  return provider ? provider->phoneGetIDW(phone, deviceId, deviceClass) : PHONEERR_NODRIVER;
}

LONG phoneGetButtonInfoW(HPHONE phone, DWORD buttonLampId, VarHeader* buttonInfo) {
  const auto provider = Installed();
  return provider ? provider->phoneGetButtonInfoW(phone, buttonLampId, buttonInfo) : PHONEERR_NODRIVER;
}

LONG phoneConfigDialogW(DWORD deviceId, std::uintptr_t owner, const char16_t* deviceClass) {
  const auto provider = Installed();
  return provider ? provider->phoneConfigDialogW(deviceId, owner, deviceClass) : PHONEERR_NODRIVER;
}

LONG phoneGetIconW(DWORD deviceId, const char16_t* deviceClass, std::uintptr_t* icon) {
  const auto provider = Installed();
  return provider ? provider->phoneGetIconW(deviceId, deviceClass, icon) : PHONEERR_NODRIVER;
}

// Unlike lineDevSpecific there is no address or call to name, just the phone and a raw block that
// the provider may also write to.
LONG phoneDevSpecific(HPHONE phone, void* params, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->phoneDevSpecific(phone, params, size) : PHONEERR_NODRIVER;
}

LONG phoneSetVolume(HPHONE phone, DWORD hookSwitchDevice, DWORD volume) {
  const auto provider = Installed();
  return provider ? provider->phoneSetVolume(phone, hookSwitchDevice, volume) : PHONEERR_NODRIVER;
}

LONG phoneSetGain(HPHONE phone, DWORD hookSwitchDevice, DWORD gain) {
  const auto provider = Installed();
  return provider ? provider->phoneSetGain(phone, hookSwitchDevice, gain) : PHONEERR_NODRIVER;
}

// hookSwitchDevices is a set of flags in TAPI, so one call can change several devices, whereas
// phoneSetVolume and phoneSetGain address a single one.
LONG phoneSetHookSwitch(HPHONE phone, DWORD hookSwitchDevices, DWORD hookSwitchMode) {
  const auto provider = Installed();
  return provider ? provider->phoneSetHookSwitch(phone, hookSwitchDevices, hookSwitchMode) : PHONEERR_NODRIVER;
}

LONG phoneSetRing(HPHONE phone, DWORD ringMode, DWORD volume) {
  const auto provider = Installed();
  return provider ? provider->phoneSetRing(phone, ringMode, volume) : PHONEERR_NODRIVER;
}

// The text is a counted block of bytes, even though other phone functions take wide strings. size
// gives its length, and row and column are passed on without a range check.
LONG phoneSetDisplay(HPHONE phone, DWORD row, DWORD column, const char* display, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->phoneSetDisplay(phone, row, column, display, size) : PHONEERR_NODRIVER;
}

}  // namespace Velmora::Platform::Tapi
