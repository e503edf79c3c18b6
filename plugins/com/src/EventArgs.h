// The event-argument objects: each holds a byte copy of the runtime's event record (zeroed when a
// client made it) and converts the record's fields on demand.
#pragma once

#include <atomic>
#include <cstring>
#include <type_traits>

#include "ObjectSupport.h"
#include "trillo/Records.h"

namespace Velmora::ComBridge {

// The record copy of an argument object: N bytes, zeroed at creation.
template <std::size_t N>
class RecordCopy {
 public:
  template <class Record>
  void Copy(const Record& record) {
    static_assert(std::is_trivially_copyable_v<Record>);
    std::memcpy(m_record, &record, sizeof(Record) < N ? sizeof(Record) : N);
  }
  void CopyBytes(const void* bytes, std::size_t size) { std::memcpy(m_record, bytes, size < N ? size : N); }

 protected:
  template <class T>
  T At(std::size_t offset) const {
    return ReadAt<T>(m_record, offset);
  }
  std::uint8_t m_record[N] = {};
};

#define VLM_ARGS_CLASS(Class, Interface, Size)                                                              \
  class Class final : public Com::ComObject<Class, Com::DispatchImpl<Class, Interface>>, public RecordCopy<Size> { \
   public:                                                                                                     \
    static const Com::DispInterface& Description();                                                            \
    static const Com::DispatchMap<Class>& Handlers();

VLM_ARGS_CLASS(CCOMCallEventArgs, ICOMCallEventArgs, sizeof(CallStateEventArgs))
  HRESULT get_CallState(LONG* value) override;
  HRESULT get_DeviceEventKind(LONG* value) override;
  HRESULT GetOptions(BSTR option, BSTR* value) override;
  HRESULT get_call(IDispatch** value) override;
  HRESULT get_CallSource(BSTR* value) override;
  HRESULT get_CallerIdentity(BSTR* value) override;
};

VLM_ARGS_CLASS(CCOMCallRequestEventArgs, ICOMCallRequestEventArgs, sizeof(CallRequestEventArgs))
  HRESULT get_contact(IDispatch** value) override;
};

VLM_ARGS_CLASS(CCOMStateDeviceEventArgs, ICOMStateDeviceEventArgs, sizeof(DeviceStateEventArgs))
  HRESULT get_DeviceState(LONG* value) override;
};

VLM_ARGS_CLASS(CCOMDeviceEventArgs, ICOMDeviceEventArgs, 12)
  HRESULT get_ButtonPressed(LONG* value) override;
  HRESULT get_mute(VARIANT_BOOL* value) override;
  HRESULT get_AudioState(LONG* value) override;
};

VLM_ARGS_CLASS(CCOMBatteryLevelEventArgs, ICOMBatteryLevelEventArgs, 4)
  HRESULT get_BatteryLevel(LONG* value) override;
};

VLM_ARGS_CLASS(CCOMHeadsetStateEventArgs, ICOMHeadsetStateEventArgs, 628)
  HRESULT get_HeadsetState(LONG* value) override;
  HRESULT get_NumHeadsetsInConference(std::int16_t* value) override;
  HRESULT get_Proximity(LONG* value) override;
  HRESULT get_HeadsetName(BSTR* value) override;
  HRESULT get_BatteryInfo(IDispatch** value) override;
  HRESULT get_SerialNumber(VARIANT* value) override;
};

// Record: int32 battery status, int32 charging status, int16 lifetime.
VLM_ARGS_CLASS(CCOMBatteryInfo, ICOMBatteryInfo, 10)
  void Set(std::int32_t batteryStatus, std::int32_t chargingStatus, std::int16_t lifetime);
  HRESULT get_Lifetime(std::int16_t* value) override;
  HRESULT get_BatteryStatus(LONG* value) override;
  HRESULT get_ChargingStatus(LONG* value) override;
};

VLM_ARGS_CLASS(CCOMMobilePresenceEventArgs, ICOMMobilePresenceEventArgs, 68)
  HRESULT get_CallerId(BSTR* value) override;
  HRESULT get_MobileCallState(LONG* value) override;
};

// 0 int32 count of feature-lock values; 4 report[64]; 68 password[30]; 98 serial number[16];
// 116 int32 event type; 120 int32 feature-lock values[32]. Each FeatureLock read gives the next.
VLM_ARGS_CLASS(CCOMBaseEventArgs, ICOMBaseEventArgs, 248)
  HRESULT get_EventType(LONG* value) override;
  HRESULT get_FeatureLock(LONG* value) override;
  HRESULT get_report(VARIANT* value) override;
  HRESULT get_Password(VARIANT* value) override;
  HRESULT get_SerialNumber(VARIANT* value) override;

 private:
  std::atomic<int> m_cursor{0};
};

VLM_ARGS_CLASS(CCOMAALAcousticIncidentReportEventArgs, ICOMAALAcousticIncidentReportEventArgs, 20)
  HRESULT get_ActiveLimiters(std::uint16_t* value) override;
  HRESULT get_IncidentDuration(std::uint32_t* value) override;
  HRESULT get_PreLimiterSPLEstimate(float* value) override;
  HRESULT get_GainReduction(float* value) override;
  HRESULT get_GainThreshold(float* value) override;
  HRESULT get_DurationThreshold(std::uint16_t* value) override;
};

VLM_ARGS_CLASS(CCOMAALTWAReportEventArgs, ICOMAALTWAReportEventArgs, 20)
  HRESULT get_Periodicity(std::uint32_t* value) override;
  HRESULT get_PreLimiterLongTermSPLEstimate(float* value) override;
  HRESULT get_PostLimiterLongTermSPLEstimate(float* value) override;
  HRESULT get_Duration(std::uint32_t* value) override;
  HRESULT get_Threshold(float* value) override;
};

VLM_ARGS_CLASS(CCOMConversationDynamicsReportEventArgs, ICOMConversationDynamicsReportEventArgs, 68)
  HRESULT get_TimePeriod(std::uint16_t* value) override;
  HRESULT get_FarEndDuration(std::uint16_t* value) override;
  HRESULT get_NearEndDuration(std::uint16_t* value) override;
  HRESULT get_CrosstalkDuration(std::uint16_t* value) override;
  HRESULT get_TxLevelIn(float* value) override;
  HRESULT get_TxLevelOut(float* value) override;
  HRESULT get_RxLevelIn(float* value) override;
  HRESULT get_RxLevelOut(float* value) override;
  HRESULT get_TxNoiseIn(float* value) override;
  HRESULT get_TxNoiseOut(float* value) override;
  HRESULT get_RxNoiseIn(float* value) override;
  HRESULT get_RxNoiseOut(float* value) override;
  HRESULT get_TxPeakIn(float* value) override;
  HRESULT get_TxPeakOut(float* value) override;
  HRESULT get_RxPeakIn(float* value) override;
  HRESULT get_RxPeakOut(float* value) override;
  HRESULT get_TxVolume(float* value) override;
  HRESULT get_RxVolume(float* value) override;
  HRESULT get_SideToneVolume(float* value) override;
};

VLM_ARGS_CLASS(CCOMDeviceListenerEventArgs, ICOMDeviceListenerEventArgs, 540)
  HRESULT get_DeviceEventType(LONG* value) override;
  HRESULT get_HeadsetButton(LONG* value) override;
  HRESULT get_HeadsetStateChange(LONG* value) override;
  HRESULT get_BaseButton(LONG* value) override;
  HRESULT get_BaseStateChange(LONG* value) override;
  HRESULT get_ATDStateChange(LONG* value) override;
  HRESULT get_DialedKey(std::int16_t* value) override;
};

#undef VLM_ARGS_CLASS

}  // namespace Velmora::ComBridge
