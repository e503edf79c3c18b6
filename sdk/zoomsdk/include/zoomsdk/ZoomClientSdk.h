// The five functions of the Zoom client kit for device makers that the Zoom plug-in calls, and the
// event record its audio callback receives. The kit itself is outside the system; this library
// stands in for it (see ZoomSdkControl.h for what tests can do with it).
#pragma once

#include <cstddef>
#include <cstdint>

#define ZOOMSDK_EXPORT __attribute__((visibility("default")))

extern "C" {

// An event of the kit; the audio event code is the int32 at byte 8.
struct ZoomSdkEvent {
  std::int32_t kind;        // 1: an audio event
  std::int32_t size;        // the record's size in bytes
  std::int32_t audioEvent;  // 1 call ended, 2 connected, 3 muted, 4 unmuted, 5 incoming call
  std::int32_t reserved;
};
static_assert(offsetof(ZoomSdkEvent, audioEvent) == 8, "the audio event code is at byte 8");

// Called on the kit's own thread with the kit's event record; its result goes back to the kit.
typedef int (*ZoomAudioCallback)(const ZoomSdkEvent* event);

// Bit 2: the kit offers the audio feature.
inline constexpr std::uint64_t kZoomFeatureAudio = 2;

ZOOMSDK_EXPORT std::uint64_t GetSDKAvailableFeatures();
// 0 on success. Null unregisters: when it returns, no callback runs any more.
ZOOMSDK_EXPORT int SetAudioCallBack(ZoomAudioCallback callback);
// Not 0 on success.
ZOOMSDK_EXPORT int RegisterMsg(int kind, const char16_t* text);
// Not 0 when the kit accepted the device. Texts are UTF-16: the product name, "0x" and the vendor
// id in four lower-case hexadecimal digits, the product id in upper-case hexadecimal digits.
ZOOMSDK_EXPORT int SetAudioDevice(const char16_t* productName, const char16_t* vendorId, const char16_t* productId);
// 1 end or reject the call, 2 call in progress, 3 mute, 4 unmute.
ZOOMSDK_EXPORT void SetAudioCmd(int command);

}  // extern "C"
