// The thin wrappers of the TAPI functions that the plug-in does not use: each passes its object's
// handle or device id; an asynchronous one registers its request id with the object's connection,
// an awaited one also waits for the reply (kAwaitMs); a synchronous one answers TAPI's result.
#include "TapiLayer.h"

namespace TapiBridge {

using namespace Velmora::Platform::Tapi;

namespace {

LONG Register(CTapiConnection* connection, LONG result) {
  if (connection != nullptr) connection->RegisterRequest(result);
  return result;
}

LONG Await(CTapiConnection* connection, LONG result) { return connection != nullptr ? connection->Await(result) : result; }

}  // namespace

LONG CTapiCall::Accept(const char* userUserInfo, DWORD size) {
  return Register(Connection(), lineAccept(m_handle, userUserInfo, size));
}

LONG CTapiCall::AddToConference(HCALL consultationCall) {
  return Register(Connection(), lineAddToConference(m_handle, consultationCall));
}

LONG CTapiCall::BlindTransfer(const char16_t* destination, DWORD countryCode) {
  return Register(Connection(), lineBlindTransferW(m_handle, destination, countryCode));
}

LONG CTapiCall::CompleteCall(DWORD* completionId, DWORD completionMode, DWORD messageId) {
  return Register(Connection(), lineCompleteCall(m_handle, completionId, completionMode, messageId));
}

LONG CTapiLine::DevSpecific(DWORD addressId, HCALL call, void* params, DWORD size) {
  return Register(m_connection, lineDevSpecific(m_handle, addressId, call, params, size));
}

LONG CTapiLine::DevSpecificFeature(DWORD feature, void* params, DWORD size) {
  return Register(m_connection, lineDevSpecificFeature(m_handle, feature, params, size));
}

LONG CTapiCall::Dial(const char16_t* destination, DWORD countryCode) {
  return Register(Connection(), lineDialW(m_handle, destination, countryCode));
}

LONG CTapiCall::Handoff(const char16_t* fileName, DWORD mediaMode) {
  return Register(Connection(), lineHandoffW(m_handle, fileName, mediaMode));
}

LONG CTapiCall::Redirect(const char16_t* destination, DWORD countryCode) {
  return Register(Connection(), lineRedirectW(m_handle, destination, countryCode));
}

LONG CTapiCall::ReleaseUserUserInfo() {
  return Register(Connection(), lineReleaseUserUserInfo(m_handle));
}

LONG CTapiCall::RemoveFromConference() {
  return Register(Connection(), lineRemoveFromConference(m_handle));
}

LONG CTapiCall::SecureCall() {
  return Register(Connection(), lineSecureCall(m_handle));
}

LONG CTapiCall::SendUserUserInfo(const char* userUserInfo, DWORD size) {
  return Register(Connection(), lineSendUserUserInfo(m_handle, userUserInfo, size));
}

LONG CTapiCall::SetCallData(void* data, DWORD size) {
  return Register(Connection(), lineSetCallData(m_handle, data, size));
}

LONG CTapiCall::SetCallParams(DWORD bearerMode, DWORD minRate, DWORD maxRate, const void* dialParams) {
  return Register(Connection(), lineSetCallParams(m_handle, bearerMode, minRate, maxRate, dialParams));
}

LONG CTapiCall::SetCallQualityOfService(void* sendingFlowSpec, DWORD sendingSize, void* receivingFlowSpec, DWORD receivingSize) {
  return Register(Connection(), lineSetCallQualityOfService(m_handle, sendingFlowSpec, sendingSize, receivingFlowSpec, receivingSize));
}

LONG CTapiLine::SetTerminal(DWORD addressId, HCALL call, DWORD select, DWORD terminalModes, DWORD terminalId, DWORD enable) {
  return Register(m_connection, lineSetTerminal(m_handle, addressId, call, select, terminalModes, terminalId, enable));
}

LONG CTapiCall::GatherDigits(DWORD digitModes, char16_t* digits, DWORD numDigits, const char16_t* terminationDigits, DWORD firstDigitTimeout, DWORD interDigitTimeout) {
  return Register(Connection(), lineGatherDigitsW(m_handle, digitModes, digits, numDigits, terminationDigits, firstDigitTimeout, interDigitTimeout));
}

LONG CTapiCall::GenerateDigits(DWORD digitMode, const char16_t* digits, DWORD duration) {
  return Register(Connection(), lineGenerateDigitsW(m_handle, digitMode, digits, duration));
}

LONG CTapiCall::GenerateTone(DWORD toneMode, DWORD duration, DWORD numTones, const void* tones) {
  return Register(Connection(), lineGenerateTone(m_handle, toneMode, duration, numTones, tones));
}

LONG CTapiCall::MonitorDigits(DWORD digitModes) {
  return Register(Connection(), lineMonitorDigits(m_handle, digitModes));
}

LONG CTapiCall::MonitorMedia(DWORD mediaModes) {
  return Register(Connection(), lineMonitorMedia(m_handle, mediaModes));
}

LONG CTapiCall::MonitorTones(const void* toneList, DWORD numEntries) {
  return Register(Connection(), lineMonitorTones(m_handle, toneList, numEntries));
}

LONG CTapiLine::SetLineDevStatus(DWORD statusToChange, DWORD onOff) {
  return Register(m_connection, lineSetLineDevStatus(m_handle, statusToChange, onOff));
}

LONG CTapiLine::SetDevConfig(const void* config, DWORD size, const char16_t* deviceClass) {
  return Register(m_connection, lineSetDevConfigW(m_deviceId, config, size, deviceClass));
}

LONG CTapiCall::SwapHold(HCALL heldCall) {
  return Register(Connection(), lineSwapHold(m_handle, heldCall));
}

LONG CTapiLine::UncompleteCall(DWORD completionId) {
  if (m_handle == 0) return LINEERR_INVALLINEHANDLE;  // only while open
  return Register(m_connection, lineUncompleteCall(m_handle, completionId));
}

LONG CTapiLine::SetAgentActivity(DWORD addressId, DWORD activityId) {
  return Register(m_connection, lineSetAgentActivity(m_handle, addressId, activityId));
}

LONG CTapiLine::SetAgentState(DWORD addressId, DWORD agentState, DWORD nextAgentState) {
  return Register(m_connection, lineSetAgentState(m_handle, addressId, agentState, nextAgentState));
}

LONG CTapiLine::Forward(DWORD allAddresses, DWORD addressId, const void* forwardList, DWORD numRingsNoAnswer, HCALL* consultationCall, const LINECALLPARAMS* params) {
  return Await(m_connection, lineForwardW(m_handle, allAddresses, addressId, forwardList, numRingsNoAnswer, consultationCall, params));
}

LONG CTapiCall::CompleteTransfer(HCALL consultationCall, HCALL* conferenceCall, DWORD transferMode) {
  return Await(Connection(), lineCompleteTransfer(m_handle, consultationCall, conferenceCall, transferMode));
}

LONG CTapiCall::Park(DWORD parkMode, const char16_t* directedAddress, VARSTRING* nondirectedAddress) {
  return Await(Connection(), lineParkW(m_handle, parkMode, directedAddress, nondirectedAddress));
}

LONG CTapiCall::PrepareAddToConference(HCALL* consultationCall, const LINECALLPARAMS* params) {
  return Await(Connection(), linePrepareAddToConferenceW(m_handle, consultationCall, params));
}

LONG CTapiCall::SetupConference(HLINE line, HCALL* conferenceCall, HCALL* consultationCall, DWORD numParties, const LINECALLPARAMS* params) {
  return Await(Connection(), lineSetupConferenceW(m_handle, line, conferenceCall, consultationCall, numParties, params));
}

LONG CTapiCall::SetupTransfer(HCALL* consultationCall, const LINECALLPARAMS* params) {
  return Await(Connection(), lineSetupTransferW(m_handle, consultationCall, params));
}

LONG CTapiLine::Pickup(DWORD addressId, HCALL* call, const char16_t* destination, const char16_t* groupId) {
  return Await(m_connection, linePickupW(m_handle, addressId, call, destination, groupId));
}

LONG CTapiLine::Unpark(DWORD addressId, HCALL* call, const char16_t* destination) {
  return Await(m_connection, lineUnparkW(m_handle, addressId, call, destination));
}

LONG CTapiLine::GetAgentCaps(DWORD addressId, DWORD apiVersion, VarHeader* agentCaps) {
  return Await(m_connection, lineGetAgentCapsW(m_connection != nullptr ? m_connection->LineApp() : 0, m_deviceId, addressId, apiVersion, agentCaps));
}

LONG CTapiLine::GetAgentStatus(DWORD addressId, VarHeader* agentStatus) {
  return Await(m_connection, lineGetAgentStatusW(m_handle, addressId, agentStatus));
}

LONG CTapiLine::GetAgentGroupList(DWORD addressId, VarHeader* groupList) {
  return Await(m_connection, lineGetAgentGroupListW(m_handle, addressId, groupList));
}

LONG CTapiLine::GetAgentActivityList(DWORD addressId, VarHeader* activityList) {
  return Await(m_connection, lineGetAgentActivityListW(m_handle, addressId, activityList));
}

LONG CTapiLine::SetAgentGroup(DWORD addressId, const void* groupList) {
  return Await(m_connection, lineSetAgentGroup(m_handle, addressId, groupList));
}

LONG CTapiLine::GetStatusMessages(DWORD* lineStates, DWORD* addressStates) {
  if (m_handle == 0) return LINEERR_INVALLINEHANDLE;  // only while open
  return lineGetStatusMessages(m_handle, lineStates, addressStates);
}

LONG CTapiLine::SetStatusMessages(DWORD lineStates, DWORD addressStates) {
  if (m_handle == 0) return LINEERR_INVALLINEHANDLE;  // only while open
  return lineSetStatusMessages(m_handle, lineStates, addressStates);
}

LONG CTapiLine::ConfigDialog(std::uintptr_t owner, const char16_t* deviceClass) {
  return lineConfigDialogW(m_deviceId, owner, deviceClass);
}

LONG CTapiLine::ConfigDialogEdit(std::uintptr_t owner, const char16_t* deviceClass, const void* configIn, DWORD size, VARSTRING* configOut) {
  return lineConfigDialogEditW(m_deviceId, owner, deviceClass, configIn, size, configOut);
}

LONG CTapiLine::GetDevConfig(VARSTRING* config, const char16_t* deviceClass) {
  return lineGetDevConfigW(m_deviceId, config, deviceClass);
}

LONG CTapiLine::GetIcon(const char16_t* deviceClass, std::uintptr_t* icon) {
  return lineGetIconW(m_deviceId, deviceClass, icon);
}

LONG CTapiLine::SetMediaControl(DWORD addressId, HCALL call, DWORD select, const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries, const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries) {
  return lineSetMediaControl(m_handle, addressId, call, select, digitList, digitEntries, mediaList, mediaEntries, toneList, toneEntries, callStateList, callStateEntries);
}

LONG CTapiLine::SetTollList(const char16_t* addressIn, DWORD tollListOption) {
  return lineSetTollListW(m_connection != nullptr ? m_connection->LineApp() : 0, m_deviceId, addressIn, tollListOption);
}

LONG CTapiLine::GetAddressID(DWORD* addressId, DWORD addressMode, const char16_t* address, DWORD size) {
  if (m_handle == 0) return LINEERR_INVALLINEHANDLE;  // only while open
  return lineGetAddressIDW(m_handle, addressId, addressMode, address, size);
}

LONG CTapiLine::TranslateAddress(DWORD apiVersion, const char16_t* addressIn, DWORD card, DWORD translateOptions, VarHeader* translateOutput) {
  return lineTranslateAddressW(m_connection != nullptr ? m_connection->LineApp() : 0, m_deviceId, apiVersion, addressIn, card, translateOptions, translateOutput);
}

LONG CTapiLine::TranslateDialog(DWORD apiVersion, std::uintptr_t owner, const char16_t* addressIn) {
  return lineTranslateDialogW(m_connection != nullptr ? m_connection->LineApp() : 0, m_deviceId, apiVersion, owner, addressIn);
}

LONG CTapiLine::GetAddressCaps(DWORD addressId, DWORD apiVersion, DWORD extVersion, VarHeader* addressCaps) {
  return lineGetAddressCapsW(m_connection != nullptr ? m_connection->LineApp() : 0, m_deviceId, addressId, apiVersion, extVersion, addressCaps);
}

LONG CTapiLine::GetAddressStatus(DWORD addressId, VarHeader* addressStatus) {
  return lineGetAddressStatusW(m_handle, addressId, addressStatus);
}

LONG CTapiLine::GetNumRings(DWORD addressId, DWORD* numRings) {
  return lineGetNumRings(m_handle, addressId, numRings);
}

LONG CTapiLine::SetNumRings(DWORD addressId, DWORD numRings) {
  return lineSetNumRings(m_handle, addressId, numRings);
}

LONG CTapiCall::SetAppSpecific(DWORD appSpecific) {
  return lineSetAppSpecific(m_handle, appSpecific);
}

LONG CTapiCall::SetMediaMode(DWORD mediaModes) {
  return lineSetMediaMode(m_handle, mediaModes);
}

LONG CTapiPhone::GetStatusMessages(DWORD* phoneStates, DWORD* buttonModes, DWORD* buttonStates) {
  if (m_handle == 0) return PHONEERR_INVALPHONEHANDLE;  // only while open
  return phoneGetStatusMessages(m_handle, phoneStates, buttonModes, buttonStates);
}

LONG CTapiPhone::SetStatusMessages(DWORD phoneStates, DWORD buttonModes, DWORD buttonStates) {
  if (m_handle == 0) return PHONEERR_INVALPHONEHANDLE;  // only while open
  return phoneSetStatusMessages(m_handle, phoneStates, buttonModes, buttonStates);
}

LONG CTapiPhone::GetID(VARSTRING* deviceId, const char16_t* deviceClass) {
  return phoneGetIDW(m_handle, deviceId, deviceClass);
}

LONG CTapiPhone::GetButtonInfo(DWORD buttonLampId, VarHeader* buttonInfo) {
  return phoneGetButtonInfoW(m_handle, buttonLampId, buttonInfo);
}

LONG CTapiPhone::ConfigDialog(std::uintptr_t owner, const char16_t* deviceClass) {
  return phoneConfigDialogW(m_deviceId, owner, deviceClass);
}

LONG CTapiPhone::GetIcon(const char16_t* deviceClass, std::uintptr_t* icon) {
  return phoneGetIconW(m_deviceId, deviceClass, icon);
}

LONG CTapiPhone::DevSpecific(void* params, DWORD size) {
  return Register(m_connection, phoneDevSpecific(m_handle, params, size));
}

LONG CTapiPhone::SetVolume(DWORD hookSwitchDevice, DWORD volume) {
  return Register(m_connection, phoneSetVolume(m_handle, hookSwitchDevice, volume));
}

LONG CTapiPhone::SetGain(DWORD hookSwitchDevice, DWORD gain) {
  return Register(m_connection, phoneSetGain(m_handle, hookSwitchDevice, gain));
}

LONG CTapiPhone::SetHookSwitch(DWORD hookSwitchDevices, DWORD hookSwitchMode) {
  return Register(m_connection, phoneSetHookSwitch(m_handle, hookSwitchDevices, hookSwitchMode));
}

LONG CTapiPhone::SetRing(DWORD ringMode, DWORD volume) {
  return Register(m_connection, phoneSetRing(m_handle, ringMode, volume));
}

LONG CTapiPhone::SetDisplay(DWORD row, DWORD column, const char* display, DWORD size) {
  return Register(m_connection, phoneSetDisplay(m_handle, row, column, display, size));
}

}  // namespace TapiBridge
