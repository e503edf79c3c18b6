// The frame every resource handler of the device and event services runs in: its entry and
// leave lines, and a guard that logs an exception and leaves the request without a reply.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "foundation/Log.h"
#include "rest/PluginInterface.h"
#include "rest/RestHelpers.h"
#include "rest/RestResponse.h"

namespace Velmora::Rest {

// What a handler logs. The texts are given whole: some handlers' lines do not follow the
// pattern of the others, and clients' log readers know them as they are.
struct ResourceTexts {
  const char* function;         // "CDeviceServicesHandler::events"
  const char* into;             // "Into CDeviceServicesHandler::events() method..."
  const char* leave;            // "Leave CDeviceServicesHandler::events() method..."
  const char* errorLabel;       // in "Error occurred while handling <label> response: "
  const char* unexpectedLabel;  // in "Unexpected error while handling <label> response"
};

template <class Work>
void ServeResource(const ResourceTexts& texts, Work&& work) {
  LogDebug(texts.into, texts.function, kLogExtra);
  try {
    work();
  } catch (const std::exception& error) {
    std::ostringstream line;
    line << "Error occurred while handling " << texts.errorLabel << " response: " << error.what();
    LogStreamError(line, texts.function, kLogExtra);
  } catch (...) {
    GetLogger()(1, (std::string("Unexpected error while handling ") + texts.unexpectedLabel + " response").c_str(),
                texts.function, kLogExtra);
  }
  LogDebug(texts.leave, texts.function, kLogExtra);
}

// The plug-in object; a request that arrives while it is being destroyed gets no reply.
inline CPluginInterface& RunningPlugin() {
  CPluginInterface* plugin = CPluginInterface::getExistingInstance();
  if (plugin == nullptr) throw std::runtime_error("the service is stopping");
  return *plugin;
}

// The error envelope with one error record.
inline std::shared_ptr<ITextSerializable> RestErrorReply(std::int32_t type, const std::string& description,
                                                         std::int32_t code) {
  return std::make_shared<CRestResponse<bool>>(std::make_shared<CRestError>(type, description, code), std::string());
}

// The device session a "sess" value names (a session id, or the name of a registered web
// client, whose session is made again when a device change took it). Null, with the error
// reply in `error`, when the value is empty or names no session.
inline std::shared_ptr<CDeviceContainer> FindDeviceSession(const std::string& sess, const char* function,
                                                           std::shared_ptr<ITextSerializable>& error) {
  if (sess.empty()) {
    LogError("Empty session id", function, kLogExtra);
    error = RestErrorReply(1, "Empty session id", 0);
    return nullptr;
  }
  std::shared_ptr<CDeviceContainer> container = RunningPlugin().getDeviceContainerBySession(WidenBytes(sess));
  if (!container) {
    LogError("Invalid session id", function, kLogExtra);
    error = RestErrorReply(1, "Invalid session id", 0);
  }
  return container;
}

}  // namespace Velmora::Rest
