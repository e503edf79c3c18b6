// Reads what describes a device from the runtime: its names and ids, firmware versions and the
// serial numbers of base and headset, which the device delivers a moment after being asked.
#pragma once

#include <functional>

#include "rest/DeviceRecords.h"
#include "trillo/Device.h"

namespace Velmora::Rest {

// Serial-number reads a description may retry in all, and the pause before each retry.
inline constexpr int kSerialNumberRetries = 30;
inline constexpr int kSerialNumberRetryPauseMs = 10;

// The description of `device`; one of no device (isAttached false) when it is null or detached.
// Runtime failures leave their fields empty. `pause` waits before each serial-number retry
// (10 ms when not given).
DeviceDescription DescribeDevice(IDevice* device, const std::function<void()>& pause = {});

}  // namespace Velmora::Rest
