/*
 * Base of the web resources: it registers a derived class's handler table with the server and
 * turns reply objects into HTTP replies. A derived class fills servicePath and handlerTable before
 * addHandlerToServer is called. Replies run from sendJsonResponse, which makes the JSON text, to
 * sendResponse, which adds the JSONP form on request.
 */
#include "rest/WebServiceHandler.h"

#include <exception>
#include <stdexcept>
#include <sstream>

#include "foundation/Log.h"
#include "rest/HttpListener.h"
#include "rest/RequestParsing.h"

namespace Velmora::Rest {

CWebServiceHandler::CWebServiceHandler(std::string resourcePath) : servicePath(std::move(resourcePath)) {}

void CWebServiceHandler::addHandlerToServer(HttpListener& server) {
  const char* const function = "CWebServiceHandler::addHandlerToServer";
  LogDebug("Into CWebServiceHandler::addHandlerToServer() method...", function, kLogExtra);
  if (handlerTable) {
    // Stops at the entry with the empty name, so a table must end with one. A null table registers
    // nothing.
    for (const HandlerTableEntry* entry = handlerTable; !entry->name.empty(); ++entry) {
      server.addResource(servicePath + "/" + entry->name, entry->handler);
    }
  }
  LogDebug("Leave CWebServiceHandler::addHandlerToServer() method...", function, kLogExtra);
}

void CWebServiceHandler::sendJsonResponse(const HttpRequest& request, HttpConnection& connection,
                                          std::shared_ptr<ITextSerializable> object) {
  const char* const function = "CWebServiceHandler::sendJsonResponse";
  try {
    if (!object) throw std::invalid_argument("no reply object");
    // The whole text is made before anything is sent, so an object that fails to serialise leaves
    // the connection without a reply, not with half of one.
    const std::string text = ToJsonText(*object);
    sendResponse(request, connection, text);
  } catch (const std::exception& error) {
    std::ostringstream line;
    line << "Error occurred while handling response: " << error.what();
    LogStreamError(line, function, kLogExtra);
  } catch (...) {
    LogError("Unexpected error while handling response", function, kLogExtra);
  }
}

void CWebServiceHandler::sendResponse(const HttpRequest& request, HttpConnection& connection, const std::string& text) {
  const char* const function = "CWebServiceHandler::sendResponse";
  LogDebug("Into CWebServiceHandler::sendResponse() method...", function, kLogExtra);
  // The status is 200 for error objects too; clients have to look into the body to see a failure.
  HttpResponse response{200, "OK", "application/json; charset=utf-8", text};
  // Any page may load a JSONP reply as a script; only a plain function name may stand in front
  // of it, never script text of the page's choosing.
  const std::string callback = getQueryValue(request, "callback");
  if (!callback.empty()) {
    response.body = WrapJsonp(callback, text);
    if (!IsSafeJsonpCallback(callback)) {
      LogWarning("JSONP callback refused: not a plain function name; replying plain JSON", function, kLogExtra);
    }
  }
  connection.send(std::move(response));
  LogDebug("Leave CWebServiceHandler::sendResponse() method...", function, kLogExtra);
}

}  // namespace Velmora::Rest
