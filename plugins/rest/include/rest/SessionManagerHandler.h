// The "/SessionManager" service: web clients register under a name of their own, report
// themselves active or inactive, and list who is registered.
#pragma once

#include <mutex>
#include <string>

#include "rest/WebServiceHandler.h"

namespace Velmora::Rest {

class CSessionManagerHandler final : public CWebServiceHandler {
 public:
  explicit CSessionManagerHandler(const std::string& resourcePath);

  // Query "name": registers a web client.
  static void handleRegister(const HttpRequest& request, HttpConnection& connection);
  // Query "name": removes a web client.
  static void handleUnRegister(const HttpRequest& request, HttpConnection& connection);
  // Query "name", "active": reports the client to the runtime as attached or detached.
  static void handleIsActive(const HttpRequest& request, HttpConnection& connection);
  // The names of the registered clients.
  static void handlePluginList(const HttpRequest& request, HttpConnection& connection);

  // Held around every look-up of a web client by name, so that no request meets a client that
  // is half added or half removed. Taken before the plug-in object's own locks.
  static std::mutex registrationLock;

 private:
  static const HandlerTableEntry kHandlerTable[];
};

}  // namespace Velmora::Rest
