/*
 * Answers the web requests that add, remove, activate and list the clients of the plug-in. A
 * handler runs inside Serve, which logs entry and exit and stops exceptions, and finds its client
 * through the CPluginInterface object. registrationLock keeps lookups and changes of the client
 * table from overlapping between these requests. Register, UnRegister and IsActive build their
 * reply under the lock and send it after release.
 */
#include "rest/SessionManagerHandler.h"

#include <exception>
#include <memory>
#include <sstream>

#include "foundation/Log.h"
#include "rest/PluginInterface.h"
#include "rest/RestHelpers.h"
#include "rest/RestResponse.h"
#include "rest/ServiceLimits.h"

namespace Velmora::Rest {

// Static, so handlers of different instances exclude each other too. It must cover a lookup
// together with the change that rests on it; two requests could otherwise both find a name free
// and both add it.
std::mutex CSessionManagerHandler::registrationLock;

// The entry with a null handler stays last; new resources go in before it.
const HandlerTableEntry CSessionManagerHandler::kHandlerTable[] = {
    {"Register", &CSessionManagerHandler::handleRegister},
    {"UnRegister", &CSessionManagerHandler::handleUnRegister},
    {"IsActive", &CSessionManagerHandler::handleIsActive},
    {"PluginList", &CSessionManagerHandler::handlePluginList},
    {"", nullptr},
};

namespace {

// Failure classes of this service's error records.
const std::int32_t kErrorRuntime = 3;
// Goes with refusals decided in this service, which carry code 0. kErrorRuntime goes with a
// nonzero result of a runtime operation, and that result is passed on as the code.
const std::int32_t kErrorRequest = 5;

std::shared_ptr<ITextSerializable> ErrorReply(std::int32_t type, const std::string& description, std::int32_t code) {
  return std::make_shared<CRestResponse<bool>>(std::make_shared<CRestError>(type, description, code), std::string());
}

// The value travels as a pointer, so an answer of false stays distinct from an error reply, which
// has no value at all.
std::shared_ptr<ITextSerializable> BoolReply(bool value, const std::string& description) {
  return std::make_shared<CRestResponse<bool>>(std::make_shared<bool>(value), description);
}

// The plug-in object; a request that arrives while it is being destroyed gets no reply.
CPluginInterface& Plugin() {
  CPluginInterface* plugin = CPluginInterface::getExistingInstance();
  // The exception ends in Serve, so the handlers can use the returned reference without a null
  // check.
  if (plugin == nullptr) throw std::runtime_error("the service is stopping");
  return *plugin;
}

// Runs one handler's work inside the skeleton every resource follows: entry and leave lines,
// and an exception guard that logs and sends no reply.
template <class Work>
void Serve(const char* handler, const char* label, Work&& work) {
  // Work receives a pointer into this string, which is valid until Serve returns and must not be
  // kept longer.
  const std::string function = std::string("CSessionManagerHandler::") + handler;
  LogDebug(("Into " + function + "() method...").c_str(), function.c_str(), kLogExtra);
  try {
    // An early return inside the work leaves just the lambda, so the leave line below is still
    // written, as it is after a caught exception.
    work(function.c_str());
  } catch (const std::exception& error) {
    std::ostringstream line;
    line << "Error occurred while handling " << label << " response: " << error.what();
    LogStreamError(line, function.c_str(), kLogExtra);
  } catch (...) {
    GetLogger()(1, (std::string("Unexpected error while handling ") + label + " response").c_str(), function.c_str(),
                kLogExtra);
  }
  LogDebug(("Leave " + function + "() method...").c_str(), function.c_str(), kLogExtra);
}

// The "name" query value as a client-table key; answers the error and gives false when it is
// empty, or holds a NUL (the runtime would take only the part before it as the session's name).
bool ReadName(const HttpRequest& request, HttpConnection& connection, const char* function, std::u16string& key) {
  const std::string name = getQueryValue(request, "name");
  if (name.empty()) {
    LogError("Plugin name is empty", function, kLogExtra);
    CWebServiceHandler::sendJsonResponse(request, connection, ErrorReply(kErrorRequest, "Plugin name is empty", 0));
    return false;
  }
  // The name reaches registerSession as a null-terminated string. Two names that differ only after
  // a NUL, such as "ab", NUL, "c" and "ab", NUL, "d", would be two keys here but the same session
  // name "ab" there.
  if (name.find('\0') != std::string::npos) {
    LogError("Invalid plugin name", function, kLogExtra);
    CWebServiceHandler::sendJsonResponse(request, connection, ErrorReply(kErrorRequest, "Invalid plugin name", 0));
    return false;
  }
  // handleIsActive widens its name with the same function, so both arrive at the same key for the
  // same bytes.
  key = WidenBytes(name);
  return true;
}

}  // namespace

CSessionManagerHandler::CSessionManagerHandler(const std::string& resourcePath) : CWebServiceHandler(resourcePath) {
  // The base constructor has already run with the resource path, so the suffix is added to the
  // path it set.
  servicePath += "/SessionManager";
  handlerTable = kHandlerTable;
}

void CSessionManagerHandler::handleRegister(const HttpRequest& request, HttpConnection& connection) {
  Serve("handleRegister", "Register Plugin", [&](const char* function) {
    std::u16string key;
    // ReadName has already sent the error reply; going on would answer the request twice.
    if (!ReadName(request, connection, function, key)) return;
    std::shared_ptr<ITextSerializable> reply;
    {
      std::lock_guard<std::mutex> lock(registrationLock);
      CPluginInterface& plugin = Plugin();
      // What a refusal logs: one line for a burst (a page may ask without end), see below.
      std::string refusal;
      // A name in use is refused and the existing client is left as it is, so a page that
      // registers again must unregister first.
      if (plugin.hasPlugin(key)) {
        refusal = "Plugin exists";
        reply = ErrorReply(kErrorRequest, "Plugin exists", 0);
      } else {
        // Added and refused are tested by kind; the remaining outcome is reported as the client
        // limit being reached.
        const CPluginInterface::AddPluginOutcome outcome = plugin.addPlugin(key);
        if (outcome.kind == CPluginInterface::AddPluginOutcome::kAdded) {
          reply = BoolReply(true, "Register Plugin");
        } else if (outcome.kind == CPluginInterface::AddPluginOutcome::kRefused) {
          // The runtime would not give the client a session: it could not take part in calls.
          std::ostringstream text;
          text << "Register Plugin: Executing command returned error code: " << outcome.code;
          refusal = text.str();
          // A runtime code of 7, for instance, appears both at the end of the description and as
          // the error's own code.
          reply = ErrorReply(kErrorRuntime, refusal, outcome.code);
        } else {
          refusal = "Web client " + NarrowLowBytes(key) + " refused: " + std::to_string(kMaxWebClients) +
                    " clients are registered";
          reply = ErrorReply(kErrorRequest, "Too many registered plugins", 0);
        }
      }
      // An empty refusal means the client was added. That ends a burst of refusals, and End()
      // supplies the count for its closing line, with zero meaning there is nothing to report.
      if (refusal.empty()) {
        if (const std::size_t refused = plugin.refusedRegistrations.End()) {
          LogError((std::to_string(refused) + " registrations were refused").c_str(), function, kLogExtra);
        }
      } else if (plugin.refusedRegistrations.Hit()) {
        // The addition about further refusals goes to the log alone; the reply was built before
        // it.
        LogError((refusal + "; further refusals are counted").c_str(), function, kLogExtra);
      }
    }
    // Sent outside the lock, so a slow connection does not hold up the other requests that need
    // the client table.
    sendJsonResponse(request, connection, reply);
  });
}

void CSessionManagerHandler::handleUnRegister(const HttpRequest& request, HttpConnection& connection) {
  Serve("handleUnRegister", "Unregister Plugin", [&](const char* function) {
    std::u16string key;
    if (!ReadName(request, connection, function, key)) return;
    std::shared_ptr<ITextSerializable> reply;
    {
      std::lock_guard<std::mutex> lock(registrationLock);
      CPluginInterface& plugin = Plugin();
      // The looked-up pointer is a temporary that ends with this condition, so it does not keep
      // the client alive while removePlugin runs.
      if (!plugin.getPluginByName(key)) {
        LogError("Invalid plugin name", function, kLogExtra);
        reply = ErrorReply(kErrorRequest, "Invalid plugin name", 0);
      } else {
        plugin.removePlugin(key);
        reply = BoolReply(true, "Unregister Plugin");
      }
    }
    sendJsonResponse(request, connection, reply);
  });
}

void CSessionManagerHandler::handleIsActive(const HttpRequest& request, HttpConnection& connection) {
  Serve("handleIsActive", "Is Active Plugin", [&](const char* function) {
    const std::string name = getQueryValue(request, "name");
    const std::string active = getQueryValue(request, "active");
    // Both values are needed, so they are checked together here instead of through ReadName. A
    // name with a NUL simply finds no client, since handleRegister turns such names away.
    if (name.empty() || active.empty()) {
      LogError("Name or active value is empty", function, kLogExtra);
      sendJsonResponse(request, connection, ErrorReply(kErrorRequest, "Name or active value is empty", 0));
      return;
    }
    std::shared_ptr<ITextSerializable> reply;
    {
      std::lock_guard<std::mutex> lock(registrationLock);
      const bool flag = IsTrueText(active);
      std::shared_ptr<CUserPlugin> client = Plugin().getPluginByName(WidenBytes(name));
      if (!client) {
        LogError("Plugin is not registered", function, kLogExtra);
        reply = ErrorReply(kErrorRequest, "Plugin is not registered", 0);
      } else {
        // Zero is success. A client that has lost its session gives 1 without asking the runtime;
        // other values come from the runtime.
        const std::int32_t result = client->setActive(flag);
        if (result == 0) {
          LogInfo("Is Active: Successful", function, kLogExtra);
          // The reply repeats the requested state, so a successful deactivation answers false and
          // is still no error.
          reply = BoolReply(flag, "Is Active");
        } else {
          std::ostringstream text;
          text << "Is Active: Executing command returned error code: " << result;
          // Taken before the stream is handed to the logger, so the reply does not depend on what
          // the logger does with it.
          const std::string description = text.str();
          LogStreamError(text, function, kLogExtra);
          reply = ErrorReply(kErrorRuntime, description, result);
        }
      }
    }
    sendJsonResponse(request, connection, reply);
  });
}

void CSessionManagerHandler::handlePluginList(const HttpRequest& request, HttpConnection& connection) {
  Serve("handlePluginList", "Plugins List", [&](const char*) {
    std::lock_guard<std::mutex> lock(registrationLock);
    // The lock is held from here until the reply is sent, so the list cannot change through
    // another handler in between.
    std::shared_ptr<TextList> names = Plugin().getPluginNameList();
    sendJsonResponse(request, connection,
                     std::make_shared<CRestResponse<TextList>>(std::move(names), "List of registered plugins"));
  });
}

}  // namespace Velmora::Rest
