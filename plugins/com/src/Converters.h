// The COM boundary's shared tables: the two result maps (runtime result code to HRESULT) and the
// value converters, each passing a fixed set of values unchanged and turning any other value into
// a fixed default, used in both directions.
#pragma once

#include <cstdint>

#include "platform/com/Types.h"

namespace Velmora::ComBridge {

// Call-command results: 0 S_OK, 2 E_INVALIDARG, 7 CO_E_NOT_SUPPORTED, else E_FAIL.
Com::HRESULT CallCommandResult(int result);
// Device results: 0 S_OK, 3 E_INVALIDARG, 5 CO_E_NOT_SUPPORTED, else E_FAIL.
Com::HRESULT DeviceResult(int result);

enum class Converter {
  AtdState,
  AcousticsReportType,
  ThreeValued,
  AudioLinkState,
  TwoValued,
  AudioStateAndToneLevel,
  BaseButton,
  BaseEventType,
  BaseStateChange,
  ChargingStatus,
  FeatureLock,
  FirmwareVersionType,
  HeadsetButton,
  HeadsetState,
  HeadsetStateChange,
  CustomDataType,
  RegistrationType,
  DeviceType,
  DeviceEventKind,
  HeadsetType,
  LineType,
  FourValued,
  SensorControl,
  SignalStrengthType,
  CallState,
};
inline constexpr int kConverterCount = 25;

std::int32_t Convert(Converter converter, std::int32_t value);

}  // namespace Velmora::ComBridge
