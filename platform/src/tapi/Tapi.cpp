// The TAPI functions, each handed to the installed telephony service provider.
#include "platform/Tapi.h"

#include <mutex>
#include <utility>

namespace Velmora::Platform::Tapi {

namespace {

std::mutex g_lock;
std::shared_ptr<TelephonyProvider> g_provider;

std::shared_ptr<TelephonyProvider> Installed() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_provider;
}

}  // namespace

TelephonyProvider::~TelephonyProvider() = default;

ProviderInstallation::ProviderInstallation(std::shared_ptr<TelephonyProvider> provider) {
  if (!provider) return;
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_provider) return;
  g_provider = std::move(provider);
  m_installed = true;
}

ProviderInstallation::~ProviderInstallation() {
  if (!m_installed) return;
  std::shared_ptr<TelephonyProvider> leaving;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    leaving = std::move(g_provider);
  }
  // Destroyed here, outside the lock, unless a call in progress still holds it.
}

LONG lineInitializeExW(HLINEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion, LINEINITIALIZEEXPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->lineInitializeExW(app, appName, numDevs, apiVersion, params) : LINEERR_NODRIVER;
}

LONG lineShutdown(HLINEAPP app) {
  const auto provider = Installed();
  return provider ? provider->lineShutdown(app) : LINEERR_INVALAPPHANDLE;
}

LONG lineGetMessage(HLINEAPP app, LINEMESSAGE* message, DWORD timeoutMs) {
  const auto provider = Installed();
  return provider ? provider->lineGetMessage(app, message, timeoutMs) : LINEERR_INVALAPPHANDLE;
}

LONG lineNegotiateAPIVersion(HLINEAPP app, DWORD deviceId, DWORD low, DWORD high, DWORD* version, LINEEXTENSIONID* extension) {
  const auto provider = Installed();
  return provider ? provider->lineNegotiateAPIVersion(app, deviceId, low, high, version, extension) : LINEERR_NODRIVER;
}

LONG lineGetDevCapsW(HLINEAPP app, DWORD deviceId, DWORD apiVersion, DWORD extVersion, LINEDEVCAPS* caps) {
  const auto provider = Installed();
  return provider ? provider->lineGetDevCapsW(app, deviceId, apiVersion, extVersion, caps) : LINEERR_NODRIVER;
}

LONG lineGetLineDevStatusW(HLINE line, LINEDEVSTATUS* status) {
  const auto provider = Installed();
  return provider ? provider->lineGetLineDevStatusW(line, status) : LINEERR_NODRIVER;
}

LONG lineOpenW(HLINEAPP app, DWORD deviceId, HLINE* line, DWORD apiVersion, DWORD extVersion, std::uintptr_t callbackInstance, DWORD privileges, DWORD mediaModes, const LINECALLPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->lineOpenW(app, deviceId, line, apiVersion, extVersion, callbackInstance, privileges, mediaModes, params) : LINEERR_NODRIVER;
}

LONG lineClose(HLINE line) {
  const auto provider = Installed();
  return provider ? provider->lineClose(line) : LINEERR_NODRIVER;
}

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

LONG lineAnswer(HCALL call, const char* userUserInfo, DWORD size) {
  const auto provider = Installed();
  return provider ? provider->lineAnswer(call, userUserInfo, size) : LINEERR_NODRIVER;
}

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

LONG lineMakeCallW(HLINE line, HCALL* call, const char16_t* destination, DWORD countryCode, const LINECALLPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->lineMakeCallW(line, call, destination, countryCode, params) : LINEERR_NODRIVER;
}

LONG lineGetProviderListW(DWORD apiVersion, LINEPROVIDERLIST* list) {
  const auto provider = Installed();
  return provider ? provider->lineGetProviderListW(apiVersion, list) : LINEERR_NODRIVER;
}

LONG lineGetTranslateCapsW(HLINEAPP app, DWORD apiVersion, LINETRANSLATECAPS* caps) {
  const auto provider = Installed();
  return provider ? provider->lineGetTranslateCapsW(app, apiVersion, caps) : LINEERR_NODRIVER;
}

LONG lineSetCurrentLocation(HLINEAPP app, DWORD location) {
  const auto provider = Installed();
  return provider ? provider->lineSetCurrentLocation(app, location) : LINEERR_NODRIVER;
}

LONG phoneInitializeExW(HPHONEAPP* app, const char16_t* appName, DWORD* numDevs, DWORD* apiVersion, PHONEINITIALIZEEXPARAMS* params) {
  const auto provider = Installed();
  return provider ? provider->phoneInitializeExW(app, appName, numDevs, apiVersion, params) : PHONEERR_NODRIVER;
}

LONG phoneShutdown(HPHONEAPP app) {
  const auto provider = Installed();
  return provider ? provider->phoneShutdown(app) : PHONEERR_INVALAPPHANDLE;
}

LONG phoneGetMessage(HPHONEAPP app, PHONEMESSAGE* message, DWORD timeoutMs) {
  const auto provider = Installed();
  return provider ? provider->phoneGetMessage(app, message, timeoutMs) : PHONEERR_INVALAPPHANDLE;
}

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

LONG phoneOpen(HPHONEAPP app, DWORD deviceId, HPHONE* phone, DWORD apiVersion, DWORD extVersion, std::uintptr_t callbackInstance, DWORD privilege) {
  const auto provider = Installed();
  return provider ? provider->phoneOpen(app, deviceId, phone, apiVersion, extVersion, callbackInstance, privilege) : PHONEERR_NODRIVER;
}

LONG phoneClose(HPHONE phone) {
  const auto provider = Installed();
  return provider ? provider->phoneClose(phone) : PHONEERR_NODRIVER;
}

}  // namespace Velmora::Platform::Tapi
