// The local JSON interface of the Avaya client SDK as the Avaya plug-ins speak it, shared with the
// double of the Avaya client.
//
// The Avaya client serves one byte-stream pipe per user, "\\.\pipe\AvayaCSDK-<user name in lower
// case>". Every message is one JSON object with one member whose key is a type text (the SDK's
// message namespace prefix followed by the message name) and whose value is the body; it is
// written compactly, ended by a line feed and a NUL byte.
#pragma once

#include <string>
#include <string_view>

namespace AvayaSdk {

inline constexpr const char16_t* kPipeNamePrefix = u"\\\\.\\pipe\\AvayaCSDK-";
inline constexpr std::string_view kNamespacePrefix = "vsdk.";
inline constexpr char kMessageEnd = '\0';

// Requests of the plug-ins.
inline constexpr std::string_view kRegisterRequest = "RegisterRequest.v1";
inline constexpr std::string_view kUnregisterRequest = "UnregisterRequest.v1";
inline constexpr std::string_view kAcceptRequest = "call.AcceptRequest.v1";
inline constexpr std::string_view kTerminateRequest = "call.TerminateRequest.v1";
inline constexpr std::string_view kHoldRequest = "call.HoldRequest.v1";
inline constexpr std::string_view kMuteRequest = "call.MuteRequest.v1";
inline constexpr std::string_view kDtmfRequest = "call.DTMFRequest.v1";
inline constexpr std::string_view kCreateRequest = "call.CreateRequest.v1";

// Messages of the Avaya client that the plug-ins read.
inline constexpr std::string_view kError = "Error.v1";
inline constexpr std::string_view kRegisterResponse = "RegisterResponse.v1";
inline constexpr std::string_view kUpdatedEvent = "call.UpdatedEvent.v1";
inline constexpr std::string_view kCall = "Call.v1";

// The type text of a message name.
inline std::string TypeText(std::string_view messageName) {
  return std::string(kNamespacePrefix) + std::string(messageName);
}

}  // namespace AvayaSdk
