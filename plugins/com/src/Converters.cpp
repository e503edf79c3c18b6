/*
 * Stateless lookups that translate numbers at the COM boundary: two switches turn runtime result
 * codes into HRESULTs, and Convert picks a value table by enumerator. Nothing is stored, so calls
 * may come in any order. An unlisted input is not reported as an error; it becomes the table's
 * fallback.
 */
#include "Converters.h"

namespace Velmora::ComBridge {

using namespace Com;

HRESULT CallCommandResult(int result) {
  switch (result) {
    case 0: return S_OK;
    case 2: return E_INVALIDARG;
    case 7: return CO_E_NOT_SUPPORTED;
    default: return E_FAIL;
  }
}

// Not interchangeable with CallCommandResult: 3 is E_INVALIDARG here but E_FAIL there.
HRESULT DeviceResult(int result) {
  switch (result) {
    case 0: return S_OK;
    case 3: return E_INVALIDARG;
    case 5: return CO_E_NOT_SUPPORTED;
    default: return E_FAIL;
  }
}

namespace {

bool Within(std::int32_t value, std::int32_t low, std::int32_t high) { return value >= low && value <= high; }

// A single flag of DeviceFeatureLock (1 .. 0x2000000).
bool SingleFeatureFlag(std::int32_t value) { return value > 0 && value <= 0x2000000 && (value & (value - 1)) == 0; }

}  // namespace

// The fallback differs by table. AtdState uses -1 because 0 is one of its own values.
std::int32_t Convert(Converter converter, std::int32_t v) {
  switch (converter) {
    case Converter::AtdState: return Within(v, 0, 7) ? v : -1;
    case Converter::AcousticsReportType: return Within(v, 1, 3) ? v : 0;
    case Converter::ThreeValued: return Within(v, 1, 2) ? v : 0;
    case Converter::AudioLinkState: return Within(v, 1, 5) ? v : 0;
    case Converter::TwoValued: return v == 1 ? v : 0;
    case Converter::AudioStateAndToneLevel: return Within(v, 1, 6) ? v : 0;
    case Converter::BaseButton: return Within(v, 1, 15) ? v : 0;
    case Converter::BaseEventType: return Within(v, 1, 31) ? v : 0;
    case Converter::BaseStateChange: return Within(v, 1, 12) ? v : 0;
    // 1 (not connected) reads as connected-not-charging, as the event arguments give it.
    case Converter::ChargingStatus: return Within(v, 2, 6) ? v : v == 1 ? 2 : 0;
    // 0x3FFFFFF is all 26 single flags together. Other combinations are refused, so 3 (1 and 2)
    // gives 0.
    case Converter::FeatureLock: return v == 0 || v == 0x3FFFFFF || SingleFeatureFlag(v) ? v : 0;
    case Converter::FirmwareVersionType: return Within(v, 2, 4) ? v : 1;
    case Converter::HeadsetButton: return Within(v, 1, 33) ? v : 0;
    case Converter::HeadsetState: return Within(v, 1, 21) ? v : 0;
    case Converter::HeadsetStateChange: return Within(v, 1, 32) ? v : 0;
    case Converter::CustomDataType: return Within(v, 2, 9) ? v : 1;
    case Converter::RegistrationType:
      return v == 2 || v == 4 || v == 8 || v == 16 || v == 32 || v == 64 ? v : 1;
    case Converter::DeviceType: return v == 2 ? v : 1;
    case Converter::DeviceEventKind: return Within(v, 1, 3) ? v : 4;
    // The gaps 12 and 18 to 127 give 0.
    case Converter::HeadsetType: return Within(v, 1, 11) || Within(v, 13, 17) || Within(v, 128, 139) ? v : 0;
    case Converter::LineType: return Within(v, 0, 2) ? v : 3;
    case Converter::FourValued: return Within(v, 1, 4) ? v : 0;
    case Converter::SensorControl: return v == 0 || v == 2 || v == 3 ? v : 1;
    case Converter::SignalStrengthType: return Within(v, 0, 1) ? v : 2;
    // 24 gives 0 and later values close up by one: 25 becomes 24, 33 becomes 32. Convert once
    // only, as a second pass turns that 24 into 0.
    case Converter::CallState: return Within(v, 1, 23) ? v : Within(v, 25, 33) ? v - 1 : 0;
  }
  // Reached only when converter holds no listed enumerator.
  return 0;
}

}  // namespace Velmora::ComBridge
