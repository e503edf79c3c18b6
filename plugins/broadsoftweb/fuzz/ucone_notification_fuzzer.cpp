// The UC-One client's notifications, as the websocket channel hands each text message to the
// parser: a message is decoded or refused with an exception, never more.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "BroadsoftMessageParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The contact cache keeps what earlier messages stored; bounded, as in a long-running plug-in.
  try {
    const BroadsoftNotification notification =
        BroadsoftMessageParser::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (notification.kind < MuteOn || notification.kind > CallHeld) __builtin_trap();
  } catch (const std::exception&) {
  }
  return 0;
}
