// The chip maker's HID firmware-update kit as the CSR HID handlers call it: ten C entry points of
// libhidDfu.so, found by name at run time. Results are 32-bit; 0 is success unless said.
//
// The stand-in in this folder updates a device in its chip's update mode through the Trillo
// runtime's device manager (the process's export getDeviceManager): it connects to the device of
// the given vendor and product id, downloads an image on a thread of its own, lets the device
// verify it and resets it.
#pragma once

#include <cstdint>

extern "C" {

// The kit's version (major in the high, minor in the low 16 bits).
typedef std::int32_t (*HidDfuGetVersionFunction)();
// Connects to the device of that vendor and product id (usage page and usage 0: the chip's own).
typedef std::int32_t (*HidDfuConnectFunction)(std::uint16_t vendorId, std::uint16_t productId, std::uint16_t usagePage,
                                              std::uint16_t usage);
typedef std::int32_t (*HidDfuDisconnectFunction)();
// Reads the device's image into a file (not offered by the stand-in: answers kHidDfuNotSupported).
typedef std::int32_t (*HidDfuBackupFunction)(const char* path, std::uint32_t flags);
// Starts the download of the image file (a UTF-8 path); the download goes on in the background.
typedef std::int32_t (*HidDfuUpgradeFunction)(const char* path);
// Resets the connected device into its new image.
typedef std::int32_t (*HidDfuResetDeviceFunction)();
// The download's progress: percent 0 to 100 in the low byte (100: the device has taken the image).
typedef std::uint32_t (*HidDfuGetProgressFunction)();
// The download's result: 0 done (or nothing started), kHidDfuBusy while it runs, another negative
// number when it failed.
typedef std::int32_t (*HidDfuGetResultFunction)();
// The text of the last error; valid until the next call.
typedef const char* (*HidDfuGetLastErrorFunction)();
// Sends a raw command to the device (not offered by the stand-in).
typedef std::int32_t (*HidDfuSendCommandFunction)(std::uint32_t command, std::uint32_t argument);

}  // extern "C"

inline constexpr std::int32_t kHidDfuBusy = -14;
inline constexpr std::int32_t kHidDfuNotConnected = -1;
inline constexpr std::int32_t kHidDfuFileError = -2;
inline constexpr std::int32_t kHidDfuDeviceRefused = -3;
inline constexpr std::int32_t kHidDfuImageRejected = -4;
inline constexpr std::int32_t kHidDfuNotSupported = -5;

// The chip's update mode as the stand-in speaks it (the simulated devices answer it): vendor page
// 0xFF00; commands in output report kHidDfuCommandReport ([id][command][length][data...], 64
// bytes); the device's state in feature report kHidDfuStatusReport ([id][state][error][bytes
// taken, 4 bytes LE]).
inline constexpr int kHidDfuUsagePage = 0xFF00;
inline constexpr int kHidDfuCommandUsage = 0x01;
inline constexpr int kHidDfuStateUsage = 0x02;
inline constexpr int kHidDfuErrorUsage = 0x03;
inline constexpr int kHidDfuTakenUsage = 0x04;
inline constexpr int kHidDfuCommandReport = 0x10;
inline constexpr int kHidDfuStatusReport = 0x11;
inline constexpr int kHidDfuReportLength = 64;
inline constexpr int kHidDfuBlockBytes = kHidDfuReportLength - 3;
// Commands: begin (data: the image's size, 4 bytes LE), a block of the image, end (the device
// verifies what it took), reset.
inline constexpr std::uint8_t kHidDfuBegin = 0x01;
inline constexpr std::uint8_t kHidDfuBlock = 0x02;
inline constexpr std::uint8_t kHidDfuEnd = 0x03;
inline constexpr std::uint8_t kHidDfuReset = 0x04;
// States.
inline constexpr int kHidDfuIdle = 0;
inline constexpr int kHidDfuTaking = 1;
inline constexpr int kHidDfuVerifying = 2;
inline constexpr int kHidDfuVerified = 3;
inline constexpr int kHidDfuFailed = 4;
