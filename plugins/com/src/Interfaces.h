// The dual interfaces of ComBridge's session, call and event-argument objects, members in slot
// order (their DISPIDs are the type library's, TypeLibrary.cpp). Parameters and results that the
// type library types as one of the library's interfaces are IDispatch here: objects from other
// processes arrive as IDispatch proxies, and the plug-in reads a client's call and contact objects
// through their getters by DISPID.
#pragma once

#include <cstdint>

#include "platform/com/Types.h"

namespace Velmora::ComBridge {

using Com::BSTR;
using Com::HRESULT;
using Com::IDispatch;
using Com::LONG;
using Com::MakeGuid;
using Com::SAFEARRAY;
using Com::VARIANT;
using Com::VARIANT_BOOL;

#define VLM_DUAL(name, iid)                          \
  struct name : IDispatch {                          \
    using Base = IDispatch;                          \
    static constexpr Com::IID kIid = MakeGuid(iid);

VLM_DUAL(ICOMSessionManager, "AFE102BA-4F3E-48D5-9FBF-6C65ECB48E99")
  virtual HRESULT Register(BSTR name, IDispatch** session) = 0;
  virtual HRESULT Unregister(IDispatch* session) = 0;
  virtual HRESULT get_UserPreference(IDispatch** preference) = 0;
  virtual HRESULT get_CallManagerState(IDispatch** state) = 0;
};

VLM_DUAL(ICOMSession, "10DB1846-3397-49B2-BE86-4DCCE5E7B346")
  virtual HRESULT GetCallCommand(IDispatch** command) = 0;
  virtual HRESULT get_SessionId(BSTR* id) = 0;
  virtual HRESULT get_PluginName(BSTR* name) = 0;
  virtual HRESULT GetActiveDevice(IDispatch** device) = 0;
  virtual HRESULT Unregister() = 0;
};

inline constexpr Com::IID IID_ICOMSessionManagerEvents = MakeGuid("8B66F90B-8B79-47F9-9EDE-3E9FCBEB1639");
inline constexpr Com::IID IID_ICOMCallEvents = MakeGuid("9B8AA9B1-8AD6-43E9-B52A-023ED04DD0F1");

VLM_DUAL(ICOMUserPreference, "29E664A8-5F84-4DD4-8181-376D38CC2553")
  virtual HRESULT get_MediaPlayerActionIncomingCall(BSTR* value) = 0;
  virtual HRESULT put_MediaPlayerActionIncomingCall(BSTR value) = 0;
  virtual HRESULT get_MediaPlayerActionEndedCall(BSTR* value) = 0;
  virtual HRESULT put_MediaPlayerActionEndedCall(BSTR value) = 0;
  virtual HRESULT get_RingPCAndHS(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_RingPCAndHS(VARIANT_BOOL value) = 0;
  virtual HRESULT get_DefaultSoftphone(BSTR* value) = 0;
  virtual HRESULT put_DefaultSoftphone(BSTR value) = 0;
  virtual HRESULT get_EscalateToVoiceSoftPhone(BSTR* value) = 0;
  virtual HRESULT put_EscalateToVoiceSoftPhone(BSTR value) = 0;
  virtual HRESULT get_KeepLinkUp(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_KeepLinkUp(VARIANT_BOOL value) = 0;
  virtual HRESULT get_AutoPresence(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_AutoPresence(VARIANT_BOOL value) = 0;
  virtual HRESULT get_DonAction(BSTR* value) = 0;
  virtual HRESULT put_DonAction(BSTR value) = 0;
  virtual HRESULT get_DoffAction(BSTR* value) = 0;
  virtual HRESULT put_DoffAction(BSTR value) = 0;
};

VLM_DUAL(ICOMCallCommand, "44CA80BD-0188-4558-9DE3-4238A0BC33BB")
  virtual HRESULT IncomingCall(IDispatch* call, IDispatch* contact, LONG ringTone, LONG audioRoute) = 0;
  virtual HRESULT OutgoingCall(IDispatch* call, IDispatch* contact, LONG audioRoute) = 0;
  virtual HRESULT TerminateCall(IDispatch* call) = 0;
  virtual HRESULT AnsweredCall(IDispatch* call) = 0;
  virtual HRESULT HoldCall(IDispatch* call) = 0;
  virtual HRESULT ResumeCall(IDispatch* call) = 0;
  virtual HRESULT InsertCall(IDispatch* call, IDispatch* contact) = 0;
  virtual HRESULT MuteCall(IDispatch* call, VARIANT_BOOL mute) = 0;
  virtual HRESULT SetAudioRoute(IDispatch* call, LONG audioRoute) = 0;
  virtual HRESULT MakeCall(IDispatch* contact) = 0;
  virtual HRESULT SetConferenceId(IDispatch* call) = 0;
};

VLM_DUAL(ICOMCall, "B4BD646A-4898-4DD0-B094-DA06046C3F3D")
  virtual HRESULT get_Id(LONG* value) = 0;
  virtual HRESULT put_Id(LONG value) = 0;
  virtual HRESULT get_ConferenceId(LONG* value) = 0;
  virtual HRESULT put_ConferenceId(LONG value) = 0;
  virtual HRESULT get_InConference(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_InConference(VARIANT_BOOL value) = 0;
};

VLM_DUAL(ICOMContact, "02FF2E37-DFA4-4955-85FB-967AFBD687C1")
  virtual HRESULT get_Name(BSTR* value) = 0;
  virtual HRESULT put_Name(BSTR value) = 0;
  virtual HRESULT get_FriendlyName(BSTR* value) = 0;
  virtual HRESULT put_FriendlyName(BSTR value) = 0;
  virtual HRESULT get_Id(LONG* value) = 0;
  virtual HRESULT put_Id(LONG value) = 0;
  virtual HRESULT get_SipUri(BSTR* value) = 0;
  virtual HRESULT put_SipUri(BSTR value) = 0;
  virtual HRESULT get_Phone(BSTR* value) = 0;
  virtual HRESULT put_Phone(BSTR value) = 0;
  virtual HRESULT get_Email(BSTR* value) = 0;
  virtual HRESULT put_Email(BSTR value) = 0;
  virtual HRESULT get_WorkPhone(BSTR* value) = 0;
  virtual HRESULT put_WorkPhone(BSTR value) = 0;
  virtual HRESULT get_MobilePhone(BSTR* value) = 0;
  virtual HRESULT put_MobilePhone(BSTR value) = 0;
  virtual HRESULT get_HomePhone(BSTR* value) = 0;
  virtual HRESULT put_HomePhone(BSTR value) = 0;
};

VLM_DUAL(ICOMCallInfo, "94527CBB-16F0-4F43-B8EA-BD3664779089")
  virtual HRESULT get_CallId(LONG* value) = 0;
  virtual HRESULT get_SessionId(BSTR* value) = 0;
  virtual HRESULT get_CallSource(BSTR* value) = 0;
  virtual HRESULT get_CallActive(VARIANT_BOOL* value) = 0;
};

VLM_DUAL(ICOMCallInfoExt, "6C2CE2CB-BD86-4D19-8023-402378982EF1")
  virtual HRESULT get_RingingDuration(double* value) = 0;
  virtual HRESULT get_AnsweredInSoftphone(VARIANT_BOOL* value) = 0;
  virtual HRESULT get_IncomingCall(VARIANT_BOOL* value) = 0;
  virtual HRESULT get_CallDuration(double* value) = 0;
};

VLM_DUAL(ICOMCallManagerState, "ACA80992-E443-4C29-B018-14C1CE56D9BF")
  virtual HRESULT get_HasActiveCall(VARIANT_BOOL* value) = 0;
  virtual HRESULT get_NumberOfHoldCalls(std::int16_t* value) = 0;
  virtual HRESULT get_Calls(SAFEARRAY** value) = 0;  // of VT_DISPATCH (ICOMCallInfo)
};

VLM_DUAL(ICOMCallManagerStateExt, "F5CBBC4B-21D4-4397-BB3E-B8C082CF88F9")
  virtual HRESULT GetCallById(LONG callId, IDispatch** info) = 0;
};

VLM_DUAL(ICOMCallEventArgs, "B3E5BA9B-9849-4D8E-AEDB-4773CF73E552")
  virtual HRESULT get_CallState(LONG* value) = 0;
  virtual HRESULT get_DeviceEventKind(LONG* value) = 0;
  virtual HRESULT GetOptions(BSTR option, BSTR* value) = 0;
  virtual HRESULT get_call(IDispatch** value) = 0;
  virtual HRESULT get_CallSource(BSTR* value) = 0;
  virtual HRESULT get_CallerIdentity(BSTR* value) = 0;
};

VLM_DUAL(ICOMCallRequestEventArgs, "67A02D74-643A-46E0-97B5-2ED6C881B48F")
  virtual HRESULT get_contact(IDispatch** value) = 0;
};

VLM_DUAL(ICOMStateDeviceEventArgs, "1EE11143-7A2D-4F6E-A75B-15058EDA4734")
  virtual HRESULT get_DeviceState(LONG* value) = 0;
};

VLM_DUAL(ICOMDeviceEventArgs, "45B9D1E8-AE53-4C13-8A1F-E6D85EDEF3BC")
  virtual HRESULT get_ButtonPressed(LONG* value) = 0;
  virtual HRESULT get_mute(VARIANT_BOOL* value) = 0;
  virtual HRESULT get_AudioState(LONG* value) = 0;
};

VLM_DUAL(ICOMBatteryLevelEventArgs, "3B666E84-31D8-4ECB-B191-107695FD0777")
  virtual HRESULT get_BatteryLevel(LONG* value) = 0;
};

VLM_DUAL(ICOMHeadsetStateEventArgs, "75944087-9858-43F5-9CAC-2F4BF09A0E35")
  virtual HRESULT get_HeadsetState(LONG* value) = 0;
  virtual HRESULT get_NumHeadsetsInConference(std::int16_t* value) = 0;
  virtual HRESULT get_Proximity(LONG* value) = 0;
  virtual HRESULT get_HeadsetName(BSTR* value) = 0;
  virtual HRESULT get_BatteryInfo(IDispatch** value) = 0;
  virtual HRESULT get_SerialNumber(VARIANT* value) = 0;
};

VLM_DUAL(ICOMBatteryInfo, "00D0267D-68F3-4D02-8A00-D43220ABDAE9")
  virtual HRESULT get_Lifetime(std::int16_t* value) = 0;
  virtual HRESULT get_BatteryStatus(LONG* value) = 0;
  virtual HRESULT get_ChargingStatus(LONG* value) = 0;
};

VLM_DUAL(ICOMMobilePresenceEventArgs, "62C4DD01-D7E8-4F61-9CCA-CD0298538AE7")
  virtual HRESULT get_CallerId(BSTR* value) = 0;
  virtual HRESULT get_MobileCallState(LONG* value) = 0;
};

VLM_DUAL(ICOMBaseEventArgs, "FF180AF1-6DDE-48EF-A93C-AE6F09B0363C")
  virtual HRESULT get_EventType(LONG* value) = 0;
  virtual HRESULT get_FeatureLock(LONG* value) = 0;
  virtual HRESULT get_report(VARIANT* value) = 0;
  virtual HRESULT get_Password(VARIANT* value) = 0;
  virtual HRESULT get_SerialNumber(VARIANT* value) = 0;
};

VLM_DUAL(ICOMAALAcousticIncidentReportEventArgs, "B64313A4-9C60-4064-B977-F0295B46EE65")
  virtual HRESULT get_ActiveLimiters(std::uint16_t* value) = 0;
  virtual HRESULT get_IncidentDuration(std::uint32_t* value) = 0;
  virtual HRESULT get_PreLimiterSPLEstimate(float* value) = 0;
  virtual HRESULT get_GainReduction(float* value) = 0;
  virtual HRESULT get_GainThreshold(float* value) = 0;
  virtual HRESULT get_DurationThreshold(std::uint16_t* value) = 0;
};

VLM_DUAL(ICOMAALTWAReportEventArgs, "B8106608-3950-47AF-A1B5-D1B2520DD794")
  virtual HRESULT get_Periodicity(std::uint32_t* value) = 0;
  virtual HRESULT get_PreLimiterLongTermSPLEstimate(float* value) = 0;
  virtual HRESULT get_PostLimiterLongTermSPLEstimate(float* value) = 0;
  virtual HRESULT get_Duration(std::uint32_t* value) = 0;
  virtual HRESULT get_Threshold(float* value) = 0;
};

VLM_DUAL(ICOMConversationDynamicsReportEventArgs, "3B7564D2-25E6-448B-A873-3A007EB2B1FF")
  virtual HRESULT get_TimePeriod(std::uint16_t* value) = 0;
  virtual HRESULT get_FarEndDuration(std::uint16_t* value) = 0;
  virtual HRESULT get_NearEndDuration(std::uint16_t* value) = 0;
  virtual HRESULT get_CrosstalkDuration(std::uint16_t* value) = 0;
  virtual HRESULT get_TxLevelIn(float* value) = 0;
  virtual HRESULT get_TxLevelOut(float* value) = 0;
  virtual HRESULT get_RxLevelIn(float* value) = 0;
  virtual HRESULT get_RxLevelOut(float* value) = 0;
  virtual HRESULT get_TxNoiseIn(float* value) = 0;
  virtual HRESULT get_TxNoiseOut(float* value) = 0;
  virtual HRESULT get_RxNoiseIn(float* value) = 0;
  virtual HRESULT get_RxNoiseOut(float* value) = 0;
  virtual HRESULT get_TxPeakIn(float* value) = 0;
  virtual HRESULT get_TxPeakOut(float* value) = 0;
  virtual HRESULT get_RxPeakIn(float* value) = 0;
  virtual HRESULT get_RxPeakOut(float* value) = 0;
  virtual HRESULT get_TxVolume(float* value) = 0;
  virtual HRESULT get_RxVolume(float* value) = 0;
  virtual HRESULT get_SideToneVolume(float* value) = 0;
};

VLM_DUAL(ICOMDeviceListenerEventArgs, "29CFEE16-730E-4CA9-9145-D71A7EE5F72F")
  virtual HRESULT get_DeviceEventType(LONG* value) = 0;
  virtual HRESULT get_HeadsetButton(LONG* value) = 0;
  virtual HRESULT get_HeadsetStateChange(LONG* value) = 0;
  virtual HRESULT get_BaseButton(LONG* value) = 0;
  virtual HRESULT get_BaseStateChange(LONG* value) = 0;
  virtual HRESULT get_ATDStateChange(LONG* value) = 0;
  virtual HRESULT get_DialedKey(std::int16_t* value) = 0;
};

VLM_DUAL(ICOMDevice, "7DFADD42-0208-46B3-9617-F219CDB4B56A")
  virtual HRESULT get_ProductId(std::uint16_t* value) = 0;
  virtual HRESULT get_VendorId(std::uint16_t* value) = 0;
  virtual HRESULT get_VersionNumber(std::uint16_t* value) = 0;
  virtual HRESULT get_InternalName(BSTR* value) = 0;
  virtual HRESULT get_ProductName(BSTR* value) = 0;
  virtual HRESULT get_ManufacturerName(BSTR* value) = 0;
  virtual HRESULT get_SerialNumber(BSTR* value) = 0;
  virtual HRESULT get_HostCommand(IDispatch** value) = 0;
  virtual HRESULT get_DeviceListener(IDispatch** value) = 0;
};

inline constexpr Com::IID IID_ICOMDeviceEvents = MakeGuid("939370E2-16CE-4FCC-8C7D-3E7381B33B6C");
inline constexpr Com::IID IID_ICOMDeviceEventsExt = MakeGuid("05DD7061-BE22-4803-A3E2-8ABBF0C844C2");
inline constexpr Com::IID IID_ICOMMobilePresenceEvents = MakeGuid("279E4015-DED8-4D79-A6EF-B40908B3E404");
inline constexpr Com::IID IID_ICOMBaseEvents = MakeGuid("A423EBC7-B583-4964-9B97-F3F28FD09678");
inline constexpr Com::IID IID_ICOMAudioIntelligenceEvents = MakeGuid("5EBC5332-4CD3-496A-8892-FAE96AEFEC64");
inline constexpr Com::IID IID_ICOMDeviceListenerEvents = MakeGuid("7256493E-AE88-4DFF-B4B1-B9B5ABF4D4AB");

VLM_DUAL(ICOMDeviceListener, "F8A8713D-512C-4327-B9B1-A734B7B40B0C")
  virtual HRESULT Ring(VARIANT_BOOL enable) = 0;
  virtual HRESULT get_AudioState(LONG* value) = 0;
  virtual HRESULT put_AudioState(LONG value) = 0;
  virtual HRESULT get_Mute(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Mute(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Cradix(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Cradix(VARIANT_BOOL value) = 0;
  virtual HRESULT get_AudioMixerState(LONG* value) = 0;
  virtual HRESULT put_AudioMixerState(LONG value) = 0;
  virtual HRESULT get_DefaultLine(LONG* value) = 0;
  virtual HRESULT put_DefaultLine(LONG value) = 0;
  virtual HRESULT InCall(VARIANT_BOOL on) = 0;
  virtual HRESULT SetActiveLink(LONG lineType, VARIANT_BOOL active) = 0;
  virtual HRESULT IsLineActive(LONG lineType, VARIANT_BOOL* active) = 0;
  virtual HRESULT Hold(LONG lineType, VARIANT_BOOL hold) = 0;
  virtual HRESULT GetHoldState(LONG lineType, VARIANT_BOOL* held) = 0;
  virtual HRESULT get_AudioLinkState(LONG* value) = 0;
  virtual HRESULT get_AudioLocation(LONG* value) = 0;
};

// The host command's seven faces, members in slot order. Each member is also answered through the
// face's IDispatch by DISPID, both run from the member table (HostCommandTable.h). Records pass by
// pointer here and as their bytes through IDispatch.
struct COMAALReportingThreshold;
struct COMSignalStrengthParams;
VLM_DUAL(ICOMHostCommand, "E0297419-31FA-4D32-ABD9-9DF0060DA40B")
  virtual HRESULT put_SetRing(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_AudioState(LONG* result) = 0;
  virtual HRESULT put_AudioState(LONG a0) = 0;
  virtual HRESULT get_Mute(VARIANT_BOOL* result) = 0;
  virtual HRESULT GetFirmwareVersion(LONG a0, BSTR* result) = 0;
  virtual HRESULT RegisterCommand(LONG a0) = 0;
};
VLM_DUAL(ICOMHostCommandExt, "055CD687-A242-4BC2-BC48-107114586455")
  virtual HRESULT get_BatteryLevel(LONG* result) = 0;
  virtual HRESULT get_NumHeadsetInConf(std::int16_t* result) = 0;
  virtual HRESULT put_MuteHeadset(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_HeadsetType(LONG* result) = 0;
  virtual HRESULT SetActiveLink(LONG a0, VARIANT_BOOL a1) = 0;
  virtual HRESULT IsLineActive(LONG a0, VARIANT_BOOL* result) = 0;
  virtual HRESULT SetLinkHoldState(LONG a0, VARIANT_BOOL a1) = 0;
  virtual HRESULT GetLinkHoldState(LONG a0, VARIANT_BOOL* result) = 0;
  virtual HRESULT get_AudioLinkState(LONG* result) = 0;
  virtual HRESULT get_HeadsetDocked(VARIANT_BOOL* result) = 0;
  virtual HRESULT get_HeadsetProductName(BSTR* result) = 0;
  virtual HRESULT get_AudioLocation(LONG* result) = 0;
  virtual HRESULT get_BatteryInfo(IDispatch** result) = 0;
  virtual HRESULT RequestSerialNumber(LONG a0) = 0;
  virtual HRESULT GetSerialNumber(LONG a0, VARIANT* result) = 0;
  virtual HRESULT RequestProximity() = 0;
  virtual HRESULT EnableProximity(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_HeadsetState(LONG* result) = 0;
};
VLM_DUAL(ICOMDeviceSettings, "945EB89D-4C5B-4397-8373-D3AC482D1E8D")
  virtual HRESULT get_VOIPRing(LONG* result) = 0;
  virtual HRESULT put_VOIPRing(LONG a0) = 0;
  virtual HRESULT get_VOIPBandwidth(LONG* result) = 0;
  virtual HRESULT put_VOIPBandwidth(LONG a0) = 0;
  virtual HRESULT get_VOIPRingVolume(LONG* result) = 0;
  virtual HRESULT put_VOIPRingVolume(LONG a0) = 0;
  virtual HRESULT get_VOIPToneLevel(LONG* result) = 0;
  virtual HRESULT put_VOIPToneLevel(LONG a0) = 0;
  virtual HRESULT get_PSTNRing(LONG* result) = 0;
  virtual HRESULT put_PSTNRing(LONG a0) = 0;
  virtual HRESULT get_PSTNBandwidth(LONG* result) = 0;
  virtual HRESULT put_PSTNBandwidth(LONG a0) = 0;
  virtual HRESULT get_PSTNRingVolume(LONG* result) = 0;
  virtual HRESULT put_PSTNRingVolume(LONG a0) = 0;
  virtual HRESULT get_PSTNToneLevel(LONG* result) = 0;
  virtual HRESULT put_PSTNToneLevel(LONG a0) = 0;
  virtual HRESULT get_MobileRing(LONG* result) = 0;
  virtual HRESULT put_MobileRing(LONG a0) = 0;
  virtual HRESULT get_MobileBandwidth(LONG* result) = 0;
  virtual HRESULT put_MobileBandwidth(LONG a0) = 0;
  virtual HRESULT get_MobileRingVolume(LONG* result) = 0;
  virtual HRESULT put_MobileRingVolume(LONG a0) = 0;
  virtual HRESULT get_MuteTone(LONG* result) = 0;
  virtual HRESULT put_MuteTone(LONG a0) = 0;
  virtual HRESULT get_ToneVolume(LONG* result) = 0;
  virtual HRESULT put_ToneVolume(LONG a0) = 0;
  virtual HRESULT get_MuteToneVolume(LONG* result) = 0;
  virtual HRESULT put_MuteToneVolume(LONG a0) = 0;
  virtual HRESULT get_ActiveCallRing(LONG* result) = 0;
  virtual HRESULT put_ActiveCallRing(LONG a0) = 0;
  virtual HRESULT get_AntiStartleEnabled(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_AntiStartleEnabled(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_AudioLimit(LONG* result) = 0;
  virtual HRESULT put_AudioLimit(LONG a0) = 0;
  virtual HRESULT get_G616Enabled(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_G616Enabled(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_OTAEnabled(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_OTAEnabled(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_CradixEnabled(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_CradixEnabled(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_PowerMode(LONG* result) = 0;
  virtual HRESULT put_PowerMode(LONG a0) = 0;
  virtual HRESULT get_PasswordProtected(VARIANT_BOOL* result) = 0;
  virtual HRESULT get_DECTMode(VARIANT_BOOL* result) = 0;
  virtual HRESULT get_TWAPeriod(LONG* result) = 0;
  virtual HRESULT put_TWAPeriod(LONG a0) = 0;
  virtual HRESULT get_PhoneLine(LONG* result) = 0;
  virtual HRESULT put_PhoneLine(LONG a0) = 0;
  virtual HRESULT get_BTInterfaceEnabled(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_BTInterfaceEnabled(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_BTAutoConnectEnabled(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_BTAutoConnectEnabled(VARIANT_BOOL a0) = 0;
  virtual HRESULT RestoreDefaultSettings() = 0;
  virtual HRESULT get_ACLPollingEnabled(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_ACLPollingEnabled(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_BTVoiceCommandEnabled(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_BTVoiceCommandEnabled(VARIANT_BOOL a0) = 0;
  virtual HRESULT SetData(LONG a0, SAFEARRAY* a1) = 0;
};
VLM_DUAL(ICOMAdvanceSettings, "C0951795-9697-4B7D-BA3F-F4B744C2102B")
  virtual HRESULT get_DialTone(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_DialTone(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_AudioSensing(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_AudioSensing(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_DialToneActive(VARIANT_BOOL* result) = 0;
  virtual HRESULT get_AnswerOnDon(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_AnswerOnDon(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_AutoTransfer(LONG* result) = 0;
  virtual HRESULT put_AutoTransfer(LONG a0) = 0;
  virtual HRESULT get_AutoDisconnect(LONG* result) = 0;
  virtual HRESULT put_AutoDisconnect(LONG a0) = 0;
  virtual HRESULT get_AutoReject(LONG* result) = 0;
  virtual HRESULT put_AutoReject(LONG a0) = 0;
  virtual HRESULT get_LockHookSwitch(LONG* result) = 0;
  virtual HRESULT put_LockHookSwitch(LONG a0) = 0;
  virtual HRESULT get_AutoPause(LONG* result) = 0;
  virtual HRESULT put_AutoPause(LONG a0) = 0;
  virtual HRESULT get_VoicePrompt(LONG* result) = 0;
  virtual HRESULT put_VoicePrompt(LONG a0) = 0;
};
VLM_DUAL(ICOMATDCommand, "AA74CF53-10A3-46F4-9F66-E62746865000")
  virtual HRESULT AnswerMobileCall() = 0;
  virtual HRESULT EndMobileCall() = 0;
  virtual HRESULT Redial() = 0;
  virtual HRESULT MakeMobileCall(BSTR a0) = 0;
  virtual HRESULT RequestMobileCallStatus() = 0;
  virtual HRESULT MuteMobileCall(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_CallerId(BSTR* result) = 0;
};
VLM_DUAL(ICOMDeviceExtendedInfo, "E7CCC8DB-AC17-4E8D-8345-E9B382B1E957")
  virtual HRESULT get_ProductSerialNumber(VARIANT* result) = 0;
  virtual HRESULT put_ProductSerialNumber(VARIANT a0) = 0;
  virtual HRESULT get_ProductBuildCode(VARIANT* result) = 0;
  virtual HRESULT put_ProductBuildCode(VARIANT a0) = 0;
  virtual HRESULT get_ModelID(std::uint16_t* result) = 0;
};
VLM_DUAL(ICOMDeviceSettingsExt, "F9B8B405-651F-499E-A9A7-08472973E900")
  virtual HRESULT get_AcousticsReporting(LONG a0, VARIANT_BOOL* result) = 0;
  virtual HRESULT put_AcousticsReporting(LONG a0, VARIANT_BOOL a1) = 0;
  virtual HRESULT get_AALReportingThreshold(COMAALReportingThreshold* result) = 0;
  virtual HRESULT put_AALReportingThreshold(const COMAALReportingThreshold* a0) = 0;
  virtual HRESULT get_TWAReportingPeriod(std::uint32_t* result) = 0;
  virtual HRESULT put_TWAReportingPeriod(std::uint32_t a0) = 0;
  virtual HRESULT get_ConversationDynamicsPeriod(std::uint16_t* result) = 0;
  virtual HRESULT put_ConversationDynamicsPeriod(std::uint16_t a0) = 0;
  virtual HRESULT get_PartitionInfo(std::uint16_t* a0, std::uint16_t* a1, std::uint16_t* a2, std::uint16_t* result) = 0;
  virtual HRESULT removePartition(std::uint16_t a0) = 0;
  virtual HRESULT put_Language(std::uint16_t a0) = 0;
  virtual HRESULT get_Language(std::uint16_t* result) = 0;
  virtual HRESULT get_AnswerIgnoreVoiceCommand(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_AnswerIgnoreVoiceCommand(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_CallerNameAnnouncement(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_CallerNameAnnouncement(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_MuteOffVoicePrompt(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_MuteOffVoicePrompt(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_MutePromptInterval(std::uint16_t* result) = 0;
  virtual HRESULT put_MutePromptInterval(std::uint16_t a0) = 0;
  virtual HRESULT get_CallButtonLock(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_CallButtonLock(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_SupportedLanguages(VARIANT* result) = 0;
  virtual HRESULT put_SignalStrengthEvents(const COMSignalStrengthParams* a0) = 0;
  virtual HRESULT put_PairingMode(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_PairingMode(VARIANT_BOOL* result) = 0;
  virtual HRESULT get_ConnectionStatus(VARIANT* a0, VARIANT* a1, std::uint8_t* result) = 0;
  virtual HRESULT get_SignalStrengthConfiguration(LONG a0, COMSignalStrengthParams* result) = 0;
  virtual HRESULT get_AudioStatus(std::uint16_t* a0, std::uint16_t* a1, std::uint16_t* a2, std::uint16_t* result) = 0;
  virtual HRESULT get_SCOTone(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_SCOTone(VARIANT_BOOL a0) = 0;
  virtual HRESULT put_FindHeadsetLEDAlert(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_FindHeadsetLEDAlert(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_AudioTransmitGain(std::uint16_t a0) = 0;
  virtual HRESULT put_SpeakerVolume(VARIANT_BOOL a0, std::uint16_t a1) = 0;
  virtual HRESULT get_WearingSensorEnabled(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_WearingSensorEnabled(VARIANT_BOOL a0) = 0;
  virtual HRESULT put_VRCallRejectAnswer(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_VRCallRejectAnswer(VARIANT_BOOL* result) = 0;
  virtual HRESULT get_HeadsetConnectedState(VARIANT_BOOL* result) = 0;
  virtual HRESULT get_HTopSelector(LONG* result) = 0;
  virtual HRESULT put_HTopSelector(LONG a0) = 0;
  virtual HRESULT put_AutoMuteCall(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_AutoMuteCall(VARIANT_BOOL* result) = 0;
  virtual HRESULT put_MuteAlert(LONG a0) = 0;
  virtual HRESULT get_MuteAlert(LONG* result) = 0;
  virtual HRESULT get_VoiceSilenceDetectionMode(LONG* result) = 0;
  virtual HRESULT put_OLIFeature(VARIANT_BOOL a0) = 0;
  virtual HRESULT get_OLIFeature(VARIANT_BOOL* result) = 0;
  virtual HRESULT get_CurrentSignalStrengthEvents(LONG a0, std::uint16_t* a1, std::uint16_t* a2, LONG* result) = 0;
};

#undef VLM_DUAL

}  // namespace Velmora::ComBridge
