// The record of "\\.\pipe\vlm_webex_pipe": the Jabber record without its last field (deviceId),
// 1168 bytes. Its `device` field carries a device's serial number instead of its path.
#pragma once

#include <cstddef>

#include "jabber/JabberPipeRecord.h"

using WebexPipeRecord = JabberPipeRecord;

inline constexpr const char16_t* kWebexPipeName = u"\\\\.\\pipe\\vlm_webex_pipe";
inline constexpr std::size_t kWebexRecordSize = offsetof(JabberPipeRecord, deviceId);
static_assert(kWebexRecordSize == 1168, "WebexPipeRecord layout");
