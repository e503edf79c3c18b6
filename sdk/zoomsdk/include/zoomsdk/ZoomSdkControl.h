// The test face of the stand-in Zoom client kit (libZoomClientSdk.so): what the Zoom client would
// do (report call events on the kit's own thread) and what the kit was asked.
//
// In the process that loads the kit, call the functions below. From another process (a test that
// drives trillohost), set VLM_ZOOMSDK_CONTROL to a socket path before the process starts: the kit
// then serves one command per connection on that socket (see SendZoomSdkControl), and with
// VLM_ZOOMSDK_JOURNAL set to a file path it also appends every journal line to that file, which
// outlives the process.
//
// Journal lines: "GetSDKAvailableFeatures", "SetAudioCallBack set|none", "RegisterMsg <kind>
// <text|null>", "SetAudioDevice name=<n> vid=<v> pid=<p>", "SetAudioCmd <n>", "AudioEvent <code>
// result=<r>" or "AudioEvent <code> dropped" (no callback registered).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zoomsdk/ZoomClientSdk.h"

namespace ZoomSdkStandIn {

// What GetSDKAvailableFeatures answers (kZoomFeatureAudio by default).
ZOOMSDK_EXPORT void SetFeatures(std::uint64_t features);
// What SetAudioCallBack, RegisterMsg and SetAudioDevice answer (0, 1, 1 by default).
ZOOMSDK_EXPORT void SetResults(int setCallback, int registerMessage, int setDevice);
// The Zoom client reports an audio event: delivered on the kit's own thread. The callback's
// result, or -1 when no callback is registered.
ZOOMSDK_EXPORT int FireAudioEvent(int code);
ZOOMSDK_EXPORT bool HasCallback();
// Whether the Zoom client carries out the audio commands by itself (off at first): once SetAudioCmd
// has been told to end the call (1), connect it (2), mute (3) or unmute (4), the client reports
// that audio event, as FireAudioEvent would. Control command "follow on|off".
ZOOMSDK_EXPORT void FollowAudioCommands(bool follow);
ZOOMSDK_EXPORT std::vector<std::string> Journal();
ZOOMSDK_EXPORT void ClearJournal();
// Waits until a journal line holds `text`.
ZOOMSDK_EXPORT bool WaitJournal(const std::string& text, int timeoutMs);
// Kernel ids of the threads that called the kit's functions.
ZOOMSDK_EXPORT std::set<std::uint32_t> CallingThreads();
// Back to the defaults; the journal and the threads forgotten, the callback kept.
ZOOMSDK_EXPORT void Reset();

// From another process: sends one command to the kit's control socket and returns its reply line
// ("ERROR ..." when it cannot be reached). Commands: "features <n>", "results <a> <b> <c>",
// "fire <code>" (reply "OK <result>"), "callback" (reply "OK set" or "OK none").
std::string SendZoomSdkControl(const std::string& socketPath, const std::string& command, int timeoutMs = 10000);

}  // namespace ZoomSdkStandIn
