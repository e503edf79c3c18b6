// The "/EventManager" service: a web client tunes the device-event queues of its own device
// session: which queues a plain poll takes (the registry mask), and for how long and how many
// events a poll still delivers, for every queue or for chosen ones.
#pragma once

#include <string>

#include "rest/WebServiceHandler.h"

namespace Velmora::Rest {

class CEventManagerHandler final : public CWebServiceHandler {
 public:
  explicit CEventManagerHandler(const std::string& resourcePath);

  // Query "sess": the registry mask.
  static void handleGetRegistry(const HttpRequest& request, HttpConnection& connection);
  // Query "queue", "sess": the registry mask set to, widened by, or narrowed by the queue mask.
  static void handleSetRegistry(const HttpRequest& request, HttpConnection& connection);
  static void handleAddRegistry(const HttpRequest& request, HttpConnection& connection);
  static void handleRemoveRegistry(const HttpRequest& request, HttpConnection& connection);
  // Query "ttl" or "max", "sess": the time-to-live or maximum count of every queue.
  static void handleGlobalTTL(const HttpRequest& request, HttpConnection& connection);
  static void handleGlobalMaxCount(const HttpRequest& request, HttpConnection& connection);
  // Query "queue", "ttl" or "max", "sess": the same for the queues of the mask.
  static void handleTTL(const HttpRequest& request, HttpConnection& connection);
  static void handleMaxCount(const HttpRequest& request, HttpConnection& connection);

 private:
  static const HandlerTableEntry kHandlerTable[];
};

}  // namespace Velmora::Rest
