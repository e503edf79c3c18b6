// Base of the REST services: turns a service's table of resources into registered handlers and
// gives every handler its reply operations.
#pragma once

#include <memory>
#include <string>

#include "rest/HttpRequest.h"
#include "rest/RequestParsing.h"  // getQueryValue, which every handler uses
#include "rest/TextSerializer.h"

namespace Velmora::Rest {

class HttpListener;

// One resource of a service. A table ends with an entry whose name is empty.
struct HandlerTableEntry {
  std::string name;
  ResourceHandler handler;
};

class CWebServiceHandler {
 public:
  // `resourcePath` is the path below which every service lives ("/Trillo"); a derived service
  // appends its own path ("/CallServices") and points `handlerTable` at its table.
  explicit CWebServiceHandler(std::string resourcePath);
  virtual ~CWebServiceHandler() = default;
  CWebServiceHandler(const CWebServiceHandler&) = delete;
  CWebServiceHandler& operator=(const CWebServiceHandler&) = delete;

  // Registers servicePath + "/" + name for every entry of the table.
  virtual void addHandlerToServer(HttpListener& server);

  // Replies with the object's JSON text; a failure to build the text is logged and leaves the
  // request without a reply.
  static void sendJsonResponse(const HttpRequest& request, HttpConnection& connection,
                               std::shared_ptr<ITextSerializable> object);
  // Replies 200 with the text as "application/json; charset=utf-8", wrapped as
  // callback(text) when the request names a safe JSONP callback.
  static void sendResponse(const HttpRequest& request, HttpConnection& connection, const std::string& text);

  const std::string& getServicePath() const { return servicePath; }

 protected:
  std::string servicePath;
  const HandlerTableEntry* handlerTable = nullptr;
};

}  // namespace Velmora::Rest
