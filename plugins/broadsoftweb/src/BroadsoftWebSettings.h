// Where the UC-One client's local web interface is and who this client is, read from the machine's
// settings (the registry store), with the waits that tests shorten from the environment.
//
// HKEY_LOCAL_MACHINE\Software\Velmora\Trillo3G\BroadsoftWeb:
//   "Host"           REG_SZ    the UC-One client's loopback alias (default "localhost")
//   "Port"           REG_DWORD its port (default 5505)
//   "ApplicationId"  REG_SZ    the id this client registers with (never logged)
// Environment (milliseconds above 0): VLM_BROADSOFTWEB_RETRY_MS (attach retries, 5000),
// VLM_BROADSOFTWEB_STALL_MS (an HTTP transfer without data, 60000),
// VLM_BROADSOFTWEB_HANDSHAKE_MS (the websocket's opening handshake, 5000).
#pragma once

#include <string>

#include "webcommon/HttpAdapter.h"

struct BroadsoftWebSettings {
  std::string host = "localhost";
  int port = 5505;
  std::string applicationId;
  int retryMs = 5000;
  Velmora::HTTPTimings http;
  long handshakeTimeoutMs = 5000;

  // "http://host:port" (an IPv6 literal in brackets), no trailing slash.
  std::string BaseUrl() const;
  // "ws://host:port/channel".
  std::string ChannelUrl() const;

  // The defaults, with what the registry store and the environment say. A value that does not fit
  // (a host holding more than a host name, a port outside 1..65535) is logged and ignored.
  static BroadsoftWebSettings Load();
  // The defaults only.
  static BroadsoftWebSettings Defaults();
};
