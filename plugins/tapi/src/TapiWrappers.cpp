// The thin wrappers of the TAPI functions that the plug-in does not use: each passes its object's
// handle or device id; an asynchronous one registers its request id with the object's connection,
// an awaited one also waits for the reply (kAwaitMs); a synchronous one answers TAPI's result.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "TapiLayer.h"

namespace TapiBridge {

using namespace Velmora::Platform::Tapi;

namespace {

// The result goes to the connection as it came, an error included, and comes back unchanged. For
// an asynchronous TAPI function a positive value is the request id whose outcome arrives later
// with the reply, and a negative one means that TAPI refused the request at once. Without a
// connection nothing is registered and the caller still gets the result.
LONG Register(CTapiConnection* connection, LONG result) {
  if (connection != nullptr) connection->RegisterRequest(result);
  return result;
}

// Without a connection there is nobody to wait for the reply, so the raw result comes back. A
// started request then answers its positive id rather than 0, and callers that test for 0 leave
// their output parameters alone.
LONG Await(CTapiConnection* connection, LONG result) { return connection != nullptr ? connection->Await(result) : result; }

}  // namespace

LONG CTapiCall::Accept(const char* userUserInfo, DWORD size) {
  return Register(Connection(), lineAccept(m_handle, userUserInfo, size));
}

// This object is the conference call and the argument is the consultation call that joins it, not
// the other way round.
LONG CTapiCall::AddToConference(HCALL consultationCall) {
  return Register(Connection(), lineAddToConference(m_handle, consultationCall));
}

LONG CTapiCall::BlindTransfer(const char16_t* destination, DWORD countryCode) {
  return Register(Connection(), lineBlindTransferW(m_handle, destination, countryCode));
}

// TAPI fills in completionId by the time the reply arrives, not before this returns. The pointer
// must stay valid until then, and the id it receives is what CTapiLine::UncompleteCall takes.
LONG CTapiCall::CompleteCall(DWORD* completionId, DWORD completionMode, DWORD messageId) {
  return Register(Connection(), lineCompleteCall(m_handle, completionId, completionMode, messageId));
}

// The provider may read and write params until the reply arrives, so the caller keeps the buffer
// alive that long. CTapiAddress::DevSpecific comes through here with call 0 and its own address
// id.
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

// Acts on the party that leaves, so this object is that party's call and not the conference call.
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

// The digits arrive after this returns, so the buffer has to outlive the gathering. numDigits
// counts characters, not bytes. Passing null for digits ends a gathering in progress, which is how
// CancelGatherDigits works.
LONG CTapiCall::GatherDigits(DWORD digitModes, char16_t* digits, DWORD numDigits, const char16_t* terminationDigits, DWORD firstDigitTimeout, DWORD interDigitTimeout) {
  return Register(Connection(), lineGatherDigitsW(m_handle, digitModes, digits, numDigits, terminationDigits, firstDigitTimeout, interDigitTimeout));
}

// Null digits stop a generation in progress; CancelGenerateDigits relies on that.
LONG CTapiCall::GenerateDigits(DWORD digitMode, const char16_t* digits, DWORD duration) {
  return Register(Connection(), lineGenerateDigitsW(m_handle, digitMode, digits, duration));
}

LONG CTapiCall::GenerateTone(DWORD toneMode, DWORD duration, DWORD numTones, const void* tones) {
  return Register(Connection(), lineGenerateTone(m_handle, toneMode, duration, numTones, tones));
}

// The modes replace those monitored before, and 0 turns the monitoring off.
LONG CTapiCall::MonitorDigits(DWORD digitModes) {
  return Register(Connection(), lineMonitorDigits(m_handle, digitModes));
}

LONG CTapiCall::MonitorMedia(DWORD mediaModes) {
  return Register(Connection(), lineMonitorMedia(m_handle, mediaModes));
}

LONG CTapiCall::MonitorTones(const void* toneList, DWORD numEntries) {
  return Register(Connection(), lineMonitorTones(m_handle, toneList, numEntries));
}


// Addressed by device id and not by the line handle, so the line need not be open. The bytes are
// the bare configuration, in the form that GetDevConfig copies out.
LONG CTapiLine::SetDevConfig(const void* config, DWORD size, const char16_t* deviceClass) {
  return Register(m_connection, lineSetDevConfigW(m_deviceId, config, size, deviceClass));
}


LONG CTapiLine::UncompleteCall(DWORD completionId) {
  // A closed line is answered here, before TAPI is called, so no request is registered for it.
  if (m_handle == 0) return LINEERR_INVALLINEHANDLE;  // only while open
  return Register(m_connection, lineUncompleteCall(m_handle, completionId));
}

LONG CTapiLine::SetAgentActivity(DWORD addressId, DWORD activityId) {
  return Register(m_connection, lineSetAgentActivity(m_handle, addressId, activityId));
}

LONG CTapiLine::SetAgentState(DWORD addressId, DWORD agentState, DWORD nextAgentState) {
  return Register(m_connection, lineSetAgentState(m_handle, addressId, agentState, nextAgentState));
}







// TAPI fills in the call handle only by the time of the reply, so the request is awaited and the
// handle may be used only after a result of 0. The caller gets a bare handle; CTapiAddress::Pickup
// turns it into a call object.
LONG CTapiLine::Pickup(DWORD addressId, HCALL* call, const char16_t* destination, const char16_t* groupId) {
  return Await(m_connection, linePickupW(m_handle, addressId, call, destination, groupId));
}

// Awaited for the same reason as Pickup: the handle of the retrieved call is there only after a
// reply of 0.
LONG CTapiLine::Unpark(DWORD addressId, HCALL* call, const char16_t* destination) {
  return Await(m_connection, lineUnparkW(m_handle, addressId, call, destination));
}

// Asks by application handle and device id, so it does not depend on an open line. The caller sets
// dwTotalSize in agentCaps to the size of its buffer beforehand, as TAPI requires of its
// variable-size structures.
LONG CTapiLine::GetAgentCaps(DWORD addressId, DWORD apiVersion, VarHeader* agentCaps) {
  return Await(m_connection, lineGetAgentCapsW(m_connection != nullptr ? m_connection->LineApp() : 0, m_deviceId, addressId, apiVersion, agentCaps));
}

// One read into the caller's buffer, which must have its dwTotalSize set. The wait matters because
// the provider fills the structure asynchronously.
LONG CTapiLine::GetAgentStatus(DWORD addressId, VarHeader* agentStatus) {
  return Await(m_connection, lineGetAgentStatusW(m_handle, addressId, agentStatus));
}

// Reads once into a buffer of the caller's size. CTapiAddress::GetAgentGroupList reads through
// ReadGrowing instead and unpacks the entries.
LONG CTapiLine::GetAgentGroupList(DWORD addressId, VarHeader* groupList) {
  return Await(m_connection, lineGetAgentGroupListW(m_handle, addressId, groupList));
}

LONG CTapiLine::GetAgentActivityList(DWORD addressId, VarHeader* activityList) {
  return Await(m_connection, lineGetAgentActivityListW(m_handle, addressId, activityList));
}

// groupList points to a LINEAGENTGROUPLIST with its entries and names in the same block;
// CTapiAddress::SetAgentGroup shows how such a block is laid out.
LONG CTapiLine::SetAgentGroup(DWORD addressId, const void* groupList) {
  return Await(m_connection, lineSetAgentGroup(m_handle, addressId, groupList));
}

// Synchronous, so the result is final and the two masks are filled in on return. On a closed line
// they stay untouched.
LONG CTapiLine::GetStatusMessages(DWORD* lineStates, DWORD* addressStates) {
  if (m_handle == 0) return LINEERR_INVALLINEHANDLE;  // only while open
  return lineGetStatusMessages(m_handle, lineStates, addressStates);
}

LONG CTapiLine::SetStatusMessages(DWORD lineStates, DWORD addressStates) {
  if (m_handle == 0) return LINEERR_INVALLINEHANDLE;  // only while open
  return lineSetStatusMessages(m_handle, lineStates, addressStates);
}

// The dialog belongs to the device and not to an open line, hence the device id.
LONG CTapiLine::ConfigDialog(std::uintptr_t owner, const char16_t* deviceClass) {
  return lineConfigDialogW(m_deviceId, owner, deviceClass);
}

LONG CTapiLine::ConfigDialogEdit(std::uintptr_t owner, const char16_t* deviceClass, const void* configIn, DWORD size, VARSTRING* configOut) {
  return lineConfigDialogEditW(m_deviceId, owner, deviceClass, configIn, size, configOut);
}



// Each list comes with a count of its entries, not of its bytes. The result is final, as this is a
// synchronous function. The call and address objects use this function of TAPI with their own
// selector.
LONG CTapiLine::SetMediaControl(DWORD addressId, HCALL call, DWORD select, const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries, const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries) {
  return lineSetMediaControl(m_handle, addressId, call, select, digitList, digitEntries, mediaList, mediaEntries, toneList, toneEntries, callStateList, callStateEntries);
}

// Works on the application handle and the device id, so an open line is not needed. Without a
// connection the application handle is 0 and TAPI gets to judge it.
LONG CTapiLine::SetTollList(const char16_t* addressIn, DWORD tollListOption) {
  return lineSetTollListW(m_connection != nullptr ? m_connection->LineApp() : 0, m_deviceId, addressIn, tollListOption);
}

// size is in bytes and includes the terminator of the address; GetAddressByDialable shows the
// calculation.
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

// Capabilities belong to the device, so this asks by application handle and device id, while
// GetAddressStatus below asks about the live state and needs the line handle.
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

// Phones have error codes of their own, so a closed phone answers PHONEERR_INVALPHONEHANDLE where
// a closed line answers LINEERR_INVALLINEHANDLE.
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

// Fills the caller's own structure, whose dwTotalSize must be set. The overload with separate
// output pointers manages its buffer itself.
LONG CTapiPhone::GetButtonInfo(DWORD buttonLampId, VarHeader* buttonInfo) {
  return phoneGetButtonInfoW(m_handle, buttonLampId, buttonInfo);
}

LONG CTapiPhone::ConfigDialog(std::uintptr_t owner, const char16_t* deviceClass) {
  return phoneConfigDialogW(m_deviceId, owner, deviceClass);
}

LONG CTapiPhone::GetIcon(const char16_t* deviceClass, std::uintptr_t* icon) {
  return phoneGetIconW(m_deviceId, deviceClass, icon);
}

// As with the line's version, params stays in the provider's hands until the reply.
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

// display holds plain bytes and size counts them; a terminator is not needed.
LONG CTapiPhone::SetDisplay(DWORD row, DWORD column, const char* display, DWORD size) {
  return Register(m_connection, phoneSetDisplay(m_handle, row, column, display, size));
}

// ---- the wrappers with more to them ----

namespace {

// 1048 is the 24 bytes of a VARSTRING head plus 1024 bytes for its data.
constexpr DWORD kIdBufferSize = 1048;
// The total size announced to the provider for a plain id: 24 bytes of head leave 10 for the data,
// enough for the DWORD that IdValue reads.
constexpr DWORD kIdStringSize = 34;
// Exactly a 24 byte VARSTRING head and one DWORD, which is all that ProviderEntry accepts.
constexpr DWORD kProviderIdSize = 28;
// The size of the VARSTRING head, six DWORDs, added to the room the caller wants for the data
// itself.
constexpr DWORD kVarStringExtra = 24;
constexpr DWORD kDeviceClassesLimit = 4096;
constexpr DWORD kTransferModeConference = 0x2;
constexpr DWORD kDigitModeDtmf = 0x2;

// The three hold states count alike, so a call held for a pending conference or transfer is also
// taken as the held one by SwapHold.
bool Held(DWORD state) {
  return state == LINECALLSTATE_ONHOLD || state == LINECALLSTATE_ONHOLDPENDCONF || state == LINECALLSTATE_ONHOLDPENDTRANSFER;
}

// A VARSTRING read into a buffer of `bufferSize` whose total size says `totalSize`.
Snapshot ReadId(DWORD bufferSize, DWORD totalSize, const std::function<LONG(VARSTRING*)>& read) {
  // Zeroed, so that fields the provider leaves alone read as 0 and an unwritten string has size 0.
  // The read is made once and not repeated with a larger buffer.
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(bufferSize, 0);
  auto* id = reinterpret_cast<VARSTRING*>(buffer->data());
  // May be less than the buffer: GetPhoneId allocates 1048 bytes but announces 34. The provider
  // must keep to the announced size, so it must never exceed bufferSize.
  id->dwTotalSize = totalSize;
  if (IsError(read(id))) return nullptr;
  return buffer;
}

// The DWORD a binary VARSTRING carries.
bool IdValue(const Snapshot& id, DWORD* value) {
  // Does not look at the string format; a caller that insists on binary data, as ProviderEntry
  // does, tests it first. On false, *value is left as it was.
  const auto* head = As<VARSTRING>(id);
  if (head == nullptr || head->dwStringSize < sizeof(DWORD)) return false;
  // The provider's own count of used bytes is not taken further than the buffer really reaches.
  const std::size_t filled = std::min<std::size_t>(id->size(), head->dwUsedSize);
  // The offset is compared first because the subtraction is unsigned and would wrap. With 28 bytes
  // filled and offset 24, 4 bytes remain and the DWORD fits; with 24 filled, 0 remain and the id
  // is refused.
  if (head->dwStringOffset > filled || filled - head->dwStringOffset < sizeof(DWORD)) return false;
  // Copied rather than read through a pointer, since the offset comes from the provider and need
  // not be aligned for a DWORD.
  std::memcpy(value, id->data() + head->dwStringOffset, sizeof(DWORD));
  return true;
}

// Copies the string of a VARSTRING (inside what the provider filled) into `out`.
void CopyString(const std::vector<std::uint8_t>& buffer, void* out, DWORD size) {
  const auto* head = reinterpret_cast<const VARSTRING*>(buffer.data());
  const std::size_t filled = std::min<std::size_t>(buffer.size(), head->dwUsedSize);
  // An offset beyond the filled part would make the subtraction below wrap, so nothing is copied
  // then and out keeps its contents.
  if (out == nullptr || size == 0 || head->dwStringOffset > filled) return;
  // The smallest of three limits: the caller's room, the string's stated size and what is really
  // filled. For 16 bytes of room, a string of 8 at offset 24 and 32 bytes used, that is min(16, 8,
  // 8) = 8. A longer string is cut, and no terminator is added.
  const std::size_t count = std::min<std::size_t>({size, head->dwStringSize, filled - head->dwStringOffset});
  std::memcpy(out, buffer.data() + head->dwStringOffset, count);
}

// The entry of TAPI's provider list whose id a "tapi/providerid" VARSTRING carries (a binary
// DWORD); false when the id is 0, malformed or not listed.
bool ProviderEntry(CTapiConnection* connection, const Snapshot& found, DWORD* providerId, std::u16string* fileName) {
  const auto* head = As<VARSTRING>(found);
  DWORD wanted = 0;
  // The string must be exactly one binary DWORD, not merely contain one. The order counts: head is
  // tested before its fields are read, and wanted gets its value from IdValue before it is
  // compared with 0.
  if (head == nullptr || head->dwStringFormat != STRINGFORMAT_BINARY || head->dwStringSize != sizeof(DWORD) ||
      !IdValue(found, &wanted) || wanted == 0 || connection == nullptr) {
    return false;
  }
  DWORD id = 0;
  std::u16string file;
  for (bool more = connection->FirstProvider(&id, &file); more; more = connection->NextProvider(&id, &file)) {
    if (id != wanted) continue;
    // After a match the rest of the list is walked with null outputs, so the enumeration has ended
    // on every return, as it has after a search without a match. id and file keep the matching
    // entry meanwhile.
    while (connection->NextProvider(nullptr, nullptr)) {
    }
    if (providerId != nullptr) *providerId = id;
    if (fileName != nullptr) *fileName = file;
    return true;
  }
  return false;
}

}  // namespace

// Answers the first call, in list order, whose state is in stateMask and, unless featureMask is 0,
// which offers at least one of the wanted features. Null when none fits.
std::shared_ptr<CTapiCall> CTapiLine::FindCallByState(DWORD stateMask, DWORD featureMask) {
  std::vector<std::shared_ptr<CTapiCall>> calls;
  {
    std::lock_guard<std::recursive_mutex> guard(m_callLock);
    // Only the copying is done under the lock. The state and status queries below then run without
    // it, and the shared pointers keep the calls alive even if the line drops them meanwhile.
    calls = m_calls;
  }
  for (const auto& call : calls) {
    if ((call->GetCallState() & stateMask) == 0) continue;
    if (featureMask == 0) return call;
    // The features are asked for only after the state has matched, which saves a status query for
    // the other calls. A call whose status cannot be read is passed over.
    const Snapshot statusSnapshot = call->GetCallStatus();
    const auto* status = As<LINECALLSTATUS>(statusSnapshot);
    if (status != nullptr && (status->dwCallFeatures & featureMask) != 0) return call;
  }
  return nullptr;
}

LONG CTapiLine::SetLineDevStatus(DWORD statusToChange, bool on) {
  // Either all bits or none are passed, so that any nonzero test by the provider sees "on".
  return Register(m_connection, lineSetLineDevStatus(m_handle, statusToChange, on ? 0xFFFFFFFF : 0));
}

// The two calls may be given in either order, since TAPI wants the active one first and the held
// one second. If first is on hold, second is passed as active; otherwise first is, whatever the
// state of second.
LONG CTapiLine::SwapHold(CTapiCall& first, CTapiCall& second) {
  const bool firstHeld = Held(first.GetCallState());
  CTapiCall& active = firstHeld ? second : first;
  CTapiCall& held = firstHeld ? first : second;
  return Register(m_connection, lineSwapHold(active.Handle(), held.Handle()));
}

LONG CTapiLine::Forward(DWORD addressId, const void* forwardList, DWORD numRingsNoAnswer, std::shared_ptr<CTapiCall>* consultation,
                        const LINECALLPARAMS* params) {
  // 0xFFFFFFFF selects all addresses. TAPI then gets the flag 1 with address 0, while address 2,
  // for example, goes out as flag 0 with address 2.
  const bool all = addressId == 0xFFFFFFFF;
  HCALL call = 0;
  const LONG result =
      Await(m_connection, lineForwardW(m_handle, all ? 1 : 0, all ? 0 : addressId, forwardList, numRingsNoAnswer, &call, params));
  // The handle has its value only once the reply has come, so it is looked up after a 0 and
  // otherwise *consultation stays as it was. CTapiLine's conference setup follows the same rule.
  if (result == 0 && consultation != nullptr) *consultation = FindCall(call);
  return result;
}

// A null forward list is TAPI's way to cancel forwarding. The address is chosen as in Forward,
// with 0xFFFFFFFF for all of them.
LONG CTapiLine::CancelForward(DWORD addressId) {
  const bool all = addressId == 0xFFFFFFFF;
  HCALL call = 0;
  return Register(m_connection, lineForwardW(m_handle, all ? 1 : 0, all ? 0 : addressId, nullptr, 0, &call, nullptr));
}

LONG CTapiLine::SetupConference(DWORD numParties, const LINECALLPARAMS* params, std::shared_ptr<CTapiCall>* conference,
                                std::shared_ptr<CTapiCall>* consultation) {
  HCALL conferenceCall = 0, consultationCall = 0;
  // The first argument is 0 because no call exists yet to build the conference on; the line handle
  // says where to create it. CTapiCall::SetupConference starts from an existing call instead.
  const LONG result = Await(m_connection, lineSetupConferenceW(0, m_handle, &conferenceCall, &consultationCall, numParties, params));
  if (result == 0) {
    if (conference != nullptr) *conference = FindCall(conferenceCall);
    if (consultation != nullptr) *consultation = FindCall(consultationCall);
  }
  return result;
}

LONG CTapiLine::GetDevConfig(const char16_t* deviceClass, void* config, DWORD size) {
  // The caller's size covers only the configuration, so the head is added on top: 100 bytes wanted
  // give a buffer of 124. The size is widened first so that the addition is not made in 32 bits
  // where size_t is wider.
  std::vector<std::uint8_t> buffer(std::size_t{size} + kVarStringExtra, 0);
  auto* head = reinterpret_cast<VARSTRING*>(buffer.data());
  head->dwTotalSize = static_cast<DWORD>(buffer.size());
  head->dwStringFormat = STRINGFORMAT_BINARY;
  const LONG result = lineGetDevConfigW(m_deviceId, head, deviceClass);
  // Only the data after the head is handed out. The result does not tell whether it was cut to
  // size.
  if (!IsError(result)) CopyString(buffer, config, size);
  return result;
}

LONG CTapiLine::GetIcon(const char16_t* deviceClass, std::uintptr_t* icon) {
  std::uintptr_t found = 0;
  const LONG result = lineGetIconW(m_deviceId, deviceClass, &found);
  // On an error the caller gets 0 and not whatever the call may have left behind.
  if (icon != nullptr) *icon = IsError(result) ? 0 : found;
  return result;
}

Snapshot CTapiLine::GetID(const char16_t* deviceClass, DWORD select, DWORD addressId, HCALL call) {
  // The handle is copied once, so every read made by ReadGrowing asks about the same line even if
  // the member changes in between.
  const HLINE line = m_handle;
  return ReadGrowing(kIdBufferSize, [&](void* buffer) {
    return lineGetIDW(line, addressId, call, select, static_cast<VARSTRING*>(buffer), deviceClass);
  });
}

CTapiAddress* CTapiLine::GetAddressByDialable(const std::u16string& dialable) {
  DWORD id = 0;
  // TAPI wants bytes with the terminator: "1234" has 4 characters, which gives (4 + 1) * 2 = 10.
  const DWORD size = static_cast<DWORD>((dialable.size() + 1) * sizeof(char16_t));
  // A closed line and an address that TAPI does not know both give null.
  if (m_handle == 0 || IsError(GetAddressID(&id, LINEADDRESSMODE_DIALABLEADDR, dialable.c_str(), size))) return nullptr;
  return GetAddress(id);
}

DWORD CTapiLine::GetPhoneId() {
  const HLINE line = m_handle;
  // 0xFFFFFFFF stands for "no phone", because 0 is a valid device id. It is also the answer when
  // the line has no associated phone or the read fails.
  DWORD id = 0xFFFFFFFF;
  const Snapshot found = ReadId(kIdBufferSize, kIdStringSize, [&](VARSTRING* buffer) {
    return lineGetIDW(line, 0, 0, LINECALLSELECT_LINE, buffer, u"tapi/phone");
  });
  return IdValue(found, &id) ? id : 0xFFFFFFFF;
}

bool CTapiLine::GetProviderEntry(DWORD* providerId, std::u16string* fileName) {
  const HLINE line = m_handle;
  // A 28 byte buffer holds the head and the one DWORD of the provider id; ProviderEntry then finds
  // the name that goes with it.
  const Snapshot found = ReadId(kProviderIdSize, kProviderIdSize, [&](VARSTRING* buffer) {
    return lineGetIDW(line, 0, 0, LINECALLSELECT_LINE, buffer, u"tapi/providerid");
  });
  return ProviderEntry(m_connection, found, providerId, fileName);
}

std::vector<std::u16string> CTapiLine::GetDeviceClasses() {
  const Snapshot caps = GetDevCaps();
  const auto* devCaps = As<LINEDEVCAPS>(caps);
  // The size and offset refer to the whole structure, so the snapshot itself is passed along with
  // them.
  return devCaps != nullptr ? VarTextList(caps, devCaps->dwDeviceClassesSize, devCaps->dwDeviceClassesOffset)
                            : std::vector<std::u16string>();
}

// The address id is read from the call info each time and resolved by the line. Null when the info
// is unavailable or the call has no line.
CTapiAddress* CTapiCall::GetAddress() {
  const Snapshot infoSnapshot = GetCallInfo();
  const auto* info = As<LINECALLINFO>(infoSnapshot);
  return info != nullptr && m_line != nullptr ? m_line->GetAddress(info->dwAddressID) : nullptr;
}

LONG CTapiCall::CompleteTransfer(CTapiCall& consultation, DWORD transferMode, std::shared_ptr<CTapiCall>* conference) {
  HCALL conferenceCall = 0;
  // Only a transfer resolved as a three-way conference creates a new call, so only then does TAPI
  // get a place for its handle. In the other mode *conference is not touched.
  const bool asConference = transferMode == kTransferModeConference;
  const LONG result =
      Await(Connection(), lineCompleteTransfer(m_handle, consultation.Handle(), asConference ? &conferenceCall : nullptr, transferMode));
  // A result of 0 means the transfer succeeded even if no object is handed out because the caller
  // passed null or the call has no line.
  if (result == 0 && asConference && conference != nullptr && m_line != nullptr) *conference = m_line->GetCallFromHandle(conferenceCall);
  return result;
}

// With a directed park the caller names the address. With a nondirected one the provider picks it,
// and it comes back through the VARSTRING into nondirected.
LONG CTapiCall::Park(DWORD parkMode, const char16_t* directedAddress, char* nondirected, DWORD size) {
  std::vector<std::uint8_t> buffer(std::size_t{size} + kVarStringExtra, 0);
  auto* head = reinterpret_cast<VARSTRING*>(buffer.data());
  head->dwTotalSize = static_cast<DWORD>(buffer.size());
  head->dwStringFormat = STRINGFORMAT_ASCII;
  const LONG result = Await(Connection(), lineParkW(m_handle, parkMode, directedAddress, head));
  // Copied only after a reply of 0, as the provider has filled in the address by then. The copy
  // gets no terminator of its own and is cut at size.
  if (result == 0) CopyString(buffer, nondirected, size);
  return result;
}

// Called on the conference call. The new consultation call is the one to pass to AddToConference
// later.
LONG CTapiCall::PrepareAddToConference(std::shared_ptr<CTapiCall>* consultation, const LINECALLPARAMS* params) {
  HCALL call = 0;
  const LONG result = Await(Connection(), linePrepareAddToConferenceW(m_handle, &call, params));
  if (result == 0 && consultation != nullptr && m_line != nullptr) *consultation = m_line->GetCallFromHandle(call);
  return result;
}

LONG CTapiCall::SetupConference(DWORD numParties, const LINECALLPARAMS* params, std::shared_ptr<CTapiCall>* conference,
                                std::shared_ptr<CTapiCall>* consultation) {
  HCALL conferenceCall = 0, consultationCall = 0;
  // The existing call is what TAPI builds the conference on. A call without a line passes 0 for
  // the line handle and cannot turn the new handles into objects, so the outputs stay unchanged.
  const HLINE line = m_line != nullptr ? m_line->Handle() : 0;
  const LONG result = Await(Connection(), lineSetupConferenceW(m_handle, line, &conferenceCall, &consultationCall, numParties, params));
  if (result == 0 && m_line != nullptr) {
    if (conference != nullptr) *conference = m_line->GetCallFromHandle(conferenceCall);
    if (consultation != nullptr) *consultation = m_line->GetCallFromHandle(consultationCall);
  }
  return result;
}

// This call is the one to transfer. The consultation call it yields is where the target is
// dialled, and is then passed to CompleteTransfer on this same call.
LONG CTapiCall::SetupTransfer(std::shared_ptr<CTapiCall>* consultation, const LINECALLPARAMS* params) {
  HCALL call = 0;
  const LONG result = Await(Connection(), lineSetupTransferW(m_handle, &call, params));
  if (result == 0 && consultation != nullptr && m_line != nullptr) *consultation = m_line->GetCallFromHandle(call);
  return result;
}

LONG CTapiCall::CancelGatherDigits() {
  // A null digit buffer makes TAPI cancel the gathering, and the remaining values are then only
  // fillers.
  return Register(Connection(), lineGatherDigitsW(m_handle, kDigitModeDtmf, nullptr, 0, nullptr, 0, 0));
}

// Null digits cancel the generation in progress.
LONG CTapiCall::CancelGenerateDigits() { return Register(Connection(), lineGenerateDigitsW(m_handle, kDigitModeDtmf, nullptr, 0)); }

// Tone mode 0 cancels the tone in progress.
LONG CTapiCall::CancelGenerateTone() { return Register(Connection(), lineGenerateTone(m_handle, 0, 0, 0, nullptr)); }

DWORD CTapiCall::GetDeviceId(const char16_t* deviceClass) {
  const HCALL call = m_handle;
  const std::u16string wanted = deviceClass != nullptr ? deviceClass : u"";
  // The "comm/datamodem" answer carries a device name after its leading value, which the 10 data
  // bytes of the short size might not hold. It is therefore announced with the full 1048; other
  // classes get 34.
  const DWORD total = wanted == u"comm/datamodem" ? kIdBufferSize : kIdStringSize;
  DWORD id = 0;
  const Snapshot found = ReadId(kIdBufferSize, total, [&](VARSTRING* buffer) {
    return lineGetIDW(0, 0, call, LINECALLSELECT_CALL, buffer, wanted.c_str());
  });
  // Answers 0 when no id could be read, unlike GetPhoneId, which answers 0xFFFFFFFF.
  return IdValue(found, &id) ? id : 0;
}

std::u16string CTapiCall::GetCommName() {
  const HCALL call = m_handle;
  // The whole buffer is announced here because the answer is a text of varying length and not a
  // DWORD. The text is empty when the read fails.
  const Snapshot found = ReadId(kIdBufferSize, kIdBufferSize, [&](VARSTRING* buffer) {
    return lineGetIDW(0, 0, call, LINECALLSELECT_CALL, buffer, u"comm");
  });
  const auto* head = As<VARSTRING>(found);
  return head != nullptr ? VarText(found, head->dwStringSize, head->dwStringOffset) : std::u16string();
}

Snapshot CTapiCall::GetID(const char16_t* deviceClass) {
  const HCALL call = m_handle;
  // Selected by the call alone, so line and address are 0.
  return ReadGrowing(kIdBufferSize, [&](void* buffer) {
    return lineGetIDW(0, 0, call, LINECALLSELECT_CALL, static_cast<VARSTRING*>(buffer), deviceClass);
  });
}

LONG CTapiCall::DevSpecific(void* params, DWORD size) {
  const Snapshot infoSnapshot = GetCallInfo();
  const auto* info = As<LINECALLINFO>(infoSnapshot);
  const HLINE line = m_line != nullptr ? m_line->Handle() : 0;
  // lineDevSpecific wants the line and address beside the call, so the address id comes from the
  // call info, with 0 when the info cannot be read.
  return Register(Connection(), lineDevSpecific(line, info != nullptr ? info->dwAddressID : 0, m_handle, params, size));
}

LONG CTapiCall::SetTerminal(DWORD terminalModes, DWORD terminalId, DWORD enable) {
  const HLINE line = m_line != nullptr ? m_line->Handle() : 0;
  // With LINECALLSELECT_CALL the call handle decides, so address 0 is only a filler.
  return Register(Connection(), lineSetTerminal(line, 0, m_handle, LINECALLSELECT_CALL, terminalModes, terminalId, enable));
}

LONG CTapiCall::SetMediaControl(const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries,
                                const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries) {
  const HLINE line = m_line != nullptr ? m_line->Handle() : 0;
  return lineSetMediaControl(line, 0, m_handle, LINECALLSELECT_CALL, digitList, digitEntries, mediaList, mediaEntries, toneList,
                             toneEntries, callStateList, callStateEntries);
}

// ---- addresses ----

LONG CTapiAddress::DevSpecific(void* params, DWORD size) {
  // An address has no handle of its own and acts through its line with its address id. Without a
  // line it answers the same error that a closed line gives, here and in most of the methods
  // below.
  return m_line != nullptr ? m_line->DevSpecific(m_addressId, 0, params, size) : LINEERR_INVALLINEHANDLE;
}

LONG CTapiAddress::GetNumRings(DWORD* numRings) {
  return m_line != nullptr ? m_line->GetNumRings(m_addressId, numRings) : LINEERR_INVALLINEHANDLE;
}

LONG CTapiAddress::SetNumRings(DWORD numRings) {
  return m_line != nullptr ? m_line->SetNumRings(m_addressId, numRings) : LINEERR_INVALLINEHANDLE;
}

LONG CTapiAddress::Pickup(const char16_t* destination, const char16_t* groupId, std::shared_ptr<CTapiCall>* call) {
  if (m_line == nullptr) return LINEERR_INVALLINEHANDLE;
  HCALL handle = 0;
  const LONG result = m_line->Pickup(m_addressId, &handle, destination, groupId);
  // The line has already waited for the reply, so the handle is valid after a 0. The pickup itself
  // succeeds even when the caller passes null and gets no object.
  if (result == 0 && call != nullptr) *call = m_line->GetCallFromHandle(handle);
  return result;
}

LONG CTapiAddress::Unpark(const char16_t* destination, std::shared_ptr<CTapiCall>* call) {
  if (m_line == nullptr) return LINEERR_INVALLINEHANDLE;
  HCALL handle = 0;
  const LONG result = m_line->Unpark(m_addressId, &handle, destination);
  if (result == 0 && call != nullptr) *call = m_line->GetCallFromHandle(handle);
  return result;
}

LONG CTapiAddress::SetMediaControl(const void* digitList, DWORD digitEntries, const void* mediaList, DWORD mediaEntries,
                                   const void* toneList, DWORD toneEntries, const void* callStateList, DWORD callStateEntries) {
  if (m_line == nullptr) return LINEERR_INVALLINEHANDLE;
  // The selector makes the setting apply to the whole address, so the call handle is 0.
  return m_line->SetMediaControl(m_addressId, 0, LINECALLSELECT_ADDRESS, digitList, digitEntries, mediaList, mediaEntries, toneList,
                                 toneEntries, callStateList, callStateEntries);
}

LONG CTapiAddress::SetTerminal(DWORD terminalModes, DWORD terminalId, DWORD enable) {
  if (m_line == nullptr) return LINEERR_INVALLINEHANDLE;
  return m_line->SetTerminal(m_addressId, 0, LINECALLSELECT_ADDRESS, terminalModes, terminalId, enable);
}

LONG CTapiAddress::SetAgentActivity(DWORD activityId) {
  return m_line != nullptr ? m_line->SetAgentActivity(m_addressId, activityId) : LINEERR_INVALLINEHANDLE;
}

LONG CTapiAddress::SetAgentState(DWORD agentState, DWORD nextAgentState) {
  return m_line != nullptr ? m_line->SetAgentState(m_addressId, agentState, nextAgentState) : LINEERR_INVALLINEHANDLE;
}

namespace {

constexpr DWORD kAgentGroupListFirstSize = 3424;
constexpr DWORD kAgentActivityListFirstSize = 2224;
// Room reserved for one group in SetAgentGroup: the 24 byte entry plus 512 bytes for its name.
constexpr DWORD kAgentGroupEntrySize = 536;
// (536 - 24) / 2 = 256 UTF-16 units for a name, its terminator included.
constexpr DWORD kAgentGroupNameUnits = (kAgentGroupEntrySize - sizeof(LINEAGENTGROUPENTRY)) / sizeof(char16_t);
constexpr DWORD kButtonInfoFirstSize = 1064;
constexpr DWORD kAgentStatusFirstSize = 1080;

// The records of a list inside what the provider filled.
template <class Entry>
std::vector<Entry> Entries(const Snapshot& list, DWORD count, DWORD offset) {
  std::vector<Entry> entries;
  // Offset 0 would point at the structure's own head, so it is taken as "no list".
  if (!list || offset == 0) return entries;
  const auto* head = reinterpret_cast<const VarHeader*>(list->data());
  const std::size_t filled = std::min<std::size_t>(list->size(), head->dwUsedSize);
  for (DWORD i = 0; i < count; ++i) {
    // The offset counts from the start of the whole structure. i is widened before it is
    // multiplied so that a large count does not wrap in 32 bits where size_t is wider.
    const std::size_t at = offset + std::size_t{i} * sizeof(Entry);
    // The provider's count is not relied on: reading ends at the first record that does not fit
    // completely. With 60 bytes used, offset 24 and records of 24 bytes, the first ends at 48 and
    // is taken, the second would end at 72 and is not.
    if (at + sizeof(Entry) > filled) break;
    Entry entry{};
    std::memcpy(&entry, list->data() + at, sizeof entry);
    entries.push_back(entry);
  }
  return entries;
}

std::vector<CTapiAddress::AgentGroup> Groups(const Snapshot& list, DWORD count, DWORD offset) {
  std::vector<CTapiAddress::AgentGroup> groups;
  for (const auto& entry : Entries<LINEAGENTGROUPENTRY>(list, count, offset)) {
    CTapiAddress::AgentGroup group;
    group.id[0] = entry.dwGroupID1;
    group.id[1] = entry.dwGroupID2;
    group.id[2] = entry.dwGroupID3;
    group.id[3] = entry.dwGroupID4;
    // The name offset counts from the start of the whole list and not from the entry, so list is
    // passed on. Because of that the copied entries are of use only together with their snapshot.
    group.name = VarText(list, entry.dwNameSize, entry.dwNameOffset);
    groups.push_back(std::move(group));
  }
  return groups;
}

}  // namespace

std::u16string CTapiAddress::GetAddressText() {
  const Snapshot caps = GetAddressCaps();
  const auto* addressCaps = As<LINEADDRESSCAPS>(caps);
  std::u16string text = addressCaps != nullptr ? VarText(caps, addressCaps->dwAddressSize, addressCaps->dwAddressOffset) : u"";
  // The caller always gets text to show: both unreadable capabilities and an empty address give
  // the placeholder.
  return text.empty() ? u"Address unknown" : text;
}

std::vector<std::u16string> CTapiAddress::GetDeviceClasses() {
  const Snapshot caps = GetAddressCaps();
  const auto* addressCaps = As<LINEADDRESSCAPS>(caps);
  return addressCaps != nullptr ? VarTextList(caps, addressCaps->dwDeviceClassesSize, addressCaps->dwDeviceClassesOffset)
                                : std::vector<std::u16string>();
}

LONG CTapiAddress::GetID(const char16_t* deviceClass, Snapshot* id) {
  // This needs an open line and answers LINEERR_NODEVICE otherwise, with *id untouched. Past this
  // point *id is set even when the read fails, so the result has to be checked too.
  if (m_line == nullptr || !m_line->IsOpen()) return LINEERR_NODEVICE;
  const HLINE line = m_line->Handle();
  LONG result = 0;
  const Snapshot found = ReadGrowing(
      kIdBufferSize,
      [&](void* buffer) { return lineGetIDW(line, m_addressId, 0, LINECALLSELECT_ADDRESS, static_cast<VARSTRING*>(buffer), deviceClass); },
      &result);
  if (id != nullptr) *id = found;
  return result;
}

LONG CTapiAddress::GetNewCalls() {
  if (m_line == nullptr) return LINEERR_INVALLINEHANDLE;
  const HLINE line = m_line->Handle();
  LONG result = 0;
  const Snapshot list = ReadGrowing(
      kIdBufferSize,
      [&](void* buffer) { return lineGetNewCalls(line, m_addressId, LINECALLSELECT_ADDRESS, static_cast<LINECALLLIST*>(buffer)); },
      &result);
  if (const auto* head = As<LINECALLLIST>(list)) {
    // Each handle is passed through the line's GetCallFromHandle and the returned object is
    // dropped here. The caller learns only the result and finds the calls through the line.
    for (const HCALL call : Entries<HCALL>(list, head->dwCallsNumEntries, head->dwCallsOffset)) m_line->GetCallFromHandle(call);
  }
  return result;
}

LONG CTapiAddress::GetAgentGroupList(std::vector<AgentGroup>* groups) {
  // The connection is tested as well because the read below calls its Await directly. The line's
  // own GetAgentGroupList does without this test.
  if (m_line == nullptr || m_line->Connection() == nullptr) return LINEERR_INVALLINEHANDLE;
  CTapiConnection* connection = m_line->Connection();
  const HLINE line = m_line->Handle();
  LONG result = 0;
  const Snapshot list = ReadGrowing(
      kAgentGroupListFirstSize,
      [&](void* buffer) { return connection->Await(lineGetAgentGroupListW(line, m_addressId, static_cast<VarHeader*>(buffer))); },
      &result);
  if (const auto* head = As<LINEAGENTGROUPLIST>(list); head != nullptr && groups != nullptr) {
    *groups = Groups(list, head->dwNumEntries, head->dwListOffset);
  }
  return result;
}

LONG CTapiAddress::GetAgentActivityList(std::vector<AgentActivity>* activities) {
  if (m_line == nullptr || m_line->Connection() == nullptr) return LINEERR_INVALLINEHANDLE;
  CTapiConnection* connection = m_line->Connection();
  const HLINE line = m_line->Handle();
  LONG result = 0;
  const Snapshot list = ReadGrowing(
      kAgentActivityListFirstSize,
      [&](void* buffer) { return connection->Await(lineGetAgentActivityListW(line, m_addressId, static_cast<VarHeader*>(buffer))); },
      &result);
  if (const auto* head = As<LINEAGENTACTIVITYLIST>(list); head != nullptr && activities != nullptr) {
    // Cleared only once a list has been read, so a failed read leaves the caller's earlier
    // activities in place.
    activities->clear();
    for (const auto& entry : Entries<LINEAGENTACTIVITYENTRY>(list, head->dwNumEntries, head->dwListOffset)) {
      activities->push_back({entry.dwID, VarText(list, entry.dwNameSize, entry.dwNameOffset)});
    }
  }
  return result;
}

// Builds one block of head, entries and names and waits until the provider has taken it, so the
// local buffer lives through the wait. An empty vector gives a bare head with 0 entries, which
// TAPI takes as logging the agent out.
LONG CTapiAddress::SetAgentGroup(const std::vector<AgentGroup>& groups) {
  if (m_line == nullptr || m_line->Connection() == nullptr) return LINEERR_INVALLINEHANDLE;
  // Two groups need 24 + 2 * 536 = 1096 bytes.
  const std::size_t size = sizeof(LINEAGENTGROUPLIST) + groups.size() * kAgentGroupEntrySize;
  std::vector<std::uint8_t> buffer(size, 0);
  auto* head = reinterpret_cast<LINEAGENTGROUPLIST*>(buffer.data());
  head->dwTotalSize = head->dwNeededSize = head->dwUsedSize = static_cast<DWORD>(size);
  head->dwNumEntries = static_cast<DWORD>(groups.size());
  head->dwListSize = static_cast<DWORD>(groups.size() * sizeof(LINEAGENTGROUPENTRY));
  head->dwListOffset = sizeof(LINEAGENTGROUPLIST);
  // The entries first, then each name in the 512 bytes that belong to its entry.
  const std::size_t names = sizeof(LINEAGENTGROUPLIST) + groups.size() * sizeof(LINEAGENTGROUPENTRY);
  // With two groups the entries lie at 24 and 48 and the names start at 24 + 48 = 72. The second
  // name is at 72 + 512 = 584, and its space ends at 1096, the end of the buffer.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // Cut to 255 units so that the terminator still fits in the 256 and a long name cannot run
    // into the next one.
    const std::u16string name = groups[i].name.substr(0, kAgentGroupNameUnits - 1);
    LINEAGENTGROUPENTRY entry{groups[i].id[0], groups[i].id[1], groups[i].id[2], groups[i].id[3], 0, 0};
    const std::size_t at = names + i * (kAgentGroupEntrySize - sizeof(LINEAGENTGROUPENTRY));
    // In bytes and with the terminator: "Sales" gives (5 + 1) * 2 = 12. The copy below takes the
    // same count, which c_str() covers.
    entry.dwNameSize = static_cast<DWORD>((name.size() + 1) * sizeof(char16_t));
    entry.dwNameOffset = static_cast<DWORD>(at);
    std::memcpy(buffer.data() + at, name.c_str(), entry.dwNameSize);
    std::memcpy(buffer.data() + sizeof(LINEAGENTGROUPLIST) + i * sizeof(LINEAGENTGROUPENTRY), &entry, sizeof entry);
  }
  return m_line->Connection()->Await(lineSetAgentGroup(m_line->Handle(), m_addressId, buffer.data()));
}

LONG CTapiAddress::GetCurrentAgentGroups(std::vector<AgentGroup>* groups) {
  const Snapshot status = GetAgentStatus();
  const auto* head = As<LINEAGENTSTATUS>(status);
  // An agent in no group and a status that cannot be read give the same error, and *groups is not
  // changed in either case.
  if (head == nullptr || head->dwNumEntries == 0) return LINEERR_INVALAGENTGROUP;
  if (groups != nullptr) *groups = Groups(status, head->dwNumEntries, head->dwGroupListOffset);
  return 0;
}

DWORD CTapiAddress::GetCurrentAgentState() {
  const Snapshot headSnapshot = GetAgentStatus();
  const auto* head = As<LINEAGENTSTATUS>(headSnapshot);
  // The unknown state also stands for a status that could not be read.
  return head != nullptr ? head->dwState : LINEAGENTSTATE_UNKNOWN;
}

bool CTapiAddress::IsAgentSupported() {
  if (m_line == nullptr || m_line->Connection() == nullptr) return false;
  CTapiConnection* connection = m_line->Connection();
  HLINE line = m_line->Handle();
  HLINE temporary = 0;
  // A closed line is opened just for this question, without any call privilege, so the program
  // becomes neither owner nor monitor of its calls. The object's own handle stays 0.
  if (line == 0) {
    const LONG opened = lineOpenW(connection->LineApp(), m_line->DeviceId(), &temporary, 0x20000, 0, 0, LINECALLPRIVILEGE_NONE,
                                  LINEMEDIAMODE_UNKNOWN, nullptr);
    if (IsError(opened)) return false;
    line = temporary;
  }
  std::vector<std::uint8_t> buffer(kAgentStatusFirstSize, 0);
  reinterpret_cast<VarHeader*>(buffer.data())->dwTotalSize = kAgentStatusFirstSize;
  // A fixed buffer is enough, since only the result code matters and the status itself is never
  // read.
  const LONG result = connection->Await(lineGetAgentStatusW(line, m_addressId, reinterpret_cast<VarHeader*>(buffer.data())));
  // Closed after the reply, as the request needs the handle until then. temporary is nonzero only
  // if it was opened here, so a line that was already open stays open.
  if (temporary != 0) lineClose(temporary);
  // Only the answer "operation unavailable" counts as no support. Any other error still gives
  // true, because it shows the function exists but failed for another reason.
  return result != LINEERR_OPERATIONUNAVAIL;
}

// ---- phones ----

LONG CTapiPhone::GetButtonInfo(DWORD buttonId, DWORD* mode, DWORD* function, DWORD* state, std::u16string* text) {
  const HPHONE phone = m_handle;
  LONG result = 0;
  const Snapshot info = ReadGrowing(
      kButtonInfoFirstSize, [&](void* buffer) { return phoneGetButtonInfoW(phone, buttonId, static_cast<VarHeader*>(buffer)); },
      &result);
  // If the info cannot be read, the outputs keep their values and only the result tells. Each
  // pointer may be null for a value the caller does not need.
  if (const auto* head = As<PHONEBUTTONINFO>(info)) {
    if (mode != nullptr) *mode = head->dwButtonMode;
    if (function != nullptr) *function = head->dwButtonFunction;
    if (state != nullptr) *state = head->dwButtonState;
    if (text != nullptr) *text = VarText(info, head->dwButtonTextSize, head->dwButtonTextOffset);
  }
  return result;
}

DWORD CTapiPhone::GetLampMode(DWORD lampId) {
  const Snapshot status = GetStatus(true);
  const auto* head = As<PHONESTATUS>(status);
  // The modes are an array of DWORDs indexed by lamp id: a size of 12 means 3 lamps, so ids 0 to 2
  // pass. The test also keeps lampId + 1 below from wrapping.
  if (head == nullptr || lampId >= head->dwLampModesSize / sizeof(DWORD)) return PHONELAMPMODE_UNKNOWN;
  const auto modes = Entries<DWORD>(status, lampId + 1, head->dwLampModesOffset);
  // Entries stops early when the data is cut short. Only if all lampId + 1 records came back is
  // the last one the wanted lamp; otherwise it would be another lamp's mode.
  return modes.size() == lampId + 1 ? modes.back() : PHONELAMPMODE_UNKNOWN;
}

std::u16string CTapiPhone::GetDisplay() {
  const Snapshot status = GetStatus(true);
  const auto* head = As<PHONESTATUS>(status);
  return head != nullptr ? VarText(status, head->dwDisplaySize, head->dwDisplayOffset) : std::u16string();
}

DWORD CTapiPhone::GetLineId() {
  const HPHONE phone = m_handle;
  // 0 is a valid line device id, so 0xFFFFFFFF says that no line belongs to the phone or that it
  // could not be read.
  DWORD id = 0xFFFFFFFF;
  const Snapshot found = ReadId(kIdBufferSize, kIdStringSize, [&](VARSTRING* buffer) { return phoneGetIDW(phone, buffer, u"tapi/line"); });
  return IdValue(found, &id) ? id : 0xFFFFFFFF;
}

bool CTapiPhone::GetProviderEntry(DWORD* providerId, std::u16string* fileName) {
  const HPHONE phone = m_handle;
  const Snapshot found =
      ReadId(kProviderIdSize, kProviderIdSize, [&](VARSTRING* buffer) { return phoneGetIDW(phone, buffer, u"tapi/providerid"); });
  // Uses the same provider search as the line, through the phone's own connection.
  return ProviderEntry(m_connection, found, providerId, fileName);
}

std::vector<std::u16string> CTapiPhone::GetDeviceClasses() {
  const Snapshot caps = GetCaps();
  const auto* phoneCaps = As<PHONECAPS>(caps);
  return phoneCaps != nullptr ? VarTextList(caps, phoneCaps->dwDeviceClassesSize, phoneCaps->dwDeviceClassesOffset)
                              : std::vector<std::u16string>();
}

LONG CTapiPhone::SetDisplayText(const std::string& text) {
  // Written from row 0, column 0, with the length in bytes and no terminator. Nothing here clears
  // the display, so what lies beyond the new text is not addressed.
  return Register(m_connection, phoneSetDisplay(m_handle, 0, 0, text.c_str(), static_cast<DWORD>(text.size())));
}

}  // namespace TapiBridge
