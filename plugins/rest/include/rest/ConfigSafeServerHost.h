// The listener settings face of the REST plug-in, which the runtime obtains through the export
// getConfigSafeServerHost to move or restart a listener.
#pragma once

#include <cstdint>

#include "trillo/Interface.h"

// Which listener a setting is for: 1 HTTPS, any other value plain HTTP.
enum RestServiceType : std::int32_t {
  kRestServiceHttp = 0,
  kRestServiceHttps = 1,
};

class TRILLO_INTERFACE IConfigSafeServerHost {
 public:
  // Starts the listener of `protocol` on ip:port serving the resources below `path`, or restarts
  // it there. Wide texts, zero-terminated. 0 running; 1 the listener could not be started (an
  // address that is no loopback literal included); 2 invalid port; 3 the running listener could
  // not be stopped.
  virtual int setSettings(const char16_t* path, const char16_t* ip, const char16_t* port, std::int32_t protocol) = 0;  // 0
  // Copies the texts the last successful setSettings stored for `protocol`; each buffer must be
  // at least one character longer than its text. 0 copied; 2 unknown protocol, a null buffer or
  // a buffer too small (nothing written).
  virtual int getSettings(char16_t* path, char16_t* ip, char16_t* port, std::int32_t pathLength,
                          std::int32_t ipLength, std::int32_t portLength, std::int32_t protocol) = 0;  // 1

 protected:
  ~IConfigSafeServerHost() = default;
};

extern "C" {
// The REST plug-in object's settings face into *out (the object is created when there is none); 0.
typedef int (*GetConfigSafeServerHostFunction)(IConfigSafeServerHost** out);
TRILLO_EXPORT int getConfigSafeServerHost(IConfigSafeServerHost** out);
}

inline constexpr const char* kGetConfigSafeServerHostName = "getConfigSafeServerHost";
