/*
 * Answers web requests that read or write the user preferences the runtime keeps. A request
 * reaches a lambda in kHandlerTable, which binds a handler name, a preference member and, for
 * writes, a query key to one of six generic functions such as GetText or SetPlugin. These run
 * inside Serve, fetch the shared preference object first and answer through Reply. The handlers
 * have no object of their own: the constructor stores the host and the preference object in two
 * static atomics, and until it has done so requests are answered with an error. Registration of
 * the table is left to the base class.
 */
#include "rest/UserPreferenceHandler.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/Log.h"
#include "platform/Text.h"
#include "rest/ResourceFrame.h"
#include "rest/RestResponse.h"

namespace Velmora::Rest {
namespace {

// Used when the runtime itself refused a write; the reply then also carries the runtime's own
// result.
const std::int32_t kErrorRuntime = 2;
// Used when a request cannot be carried out at all: no preference object, a missing query key, or
// a plug-in id or name that cannot be resolved. These replies carry 0 as the result.
const std::int32_t kErrorRequest = 5;
// The runtime's plug-in names fit this buffer with their terminator.
const int kPluginNameLength = 512;

// A preference naming a plug-in: the runtime keeps its id, clients see and give its name.
struct PluginPreference {
  // The tables below fill these fields by position, and the first nine have the same type. A
  // swapped pair compiles without complaint and shows up only in replies or logs.
  const char* getter;             // handler names
  const char* setter;
  const char* getDescription;     // of a successful read
  const char* getSuccess;         // logged after a successful read
  const char* goneLine;           // logged when no plug-in has the stored id
  const char* setDescription;     // of a successful write, also logged with ": Successful"
  const char* unknownLine;        // logged when no plug-in has the given name
  const char* unknownDescription;
  const char* setterLeave;        // logged after the reply of a write, when given
  int (IUserPreference::*get)();
  int (IUserPreference::*set)(int);
};

// The descriptions are part of the replies and differ by direction: a read answers with "Default
// Softphone", a write with "setDefaultSoftphone". The null setterLeave makes SetPlugin skip its
// last debug line.
const PluginPreference kDefaultSoftphone{
    "getDefaultSoftPhone",
    "setDefaultSoftPhone",
    "Default Softphone",
    "GetDefaultSoftphone: Successful",
    "Plugin set to be default no longer exists",
    "setDefaultSoftphone",
    "Plugin to be set as default doesn't exist",
    "Error setting DeafultSoftPhone",
    nullptr,
    &IUserPreference::getDefaultSoftphone,
    &IUserPreference::setDefaultSoftphone};

// Here setterLeave is given, so a write to this preference logs one more line than a write to the
// default softphone.
const PluginPreference kEscalateToVoice{
    "getEscalateToVoiceSoftPhone",
    "setEscalateToVoiceSoftPhone",
    "EscalateToVoiceSoftPhone",
    "getEscalateToVoiceSoftPhone: Successful",
    "Plugin set to escalate voice no longer exists",
    "setEscalateToVoiceSoftPhone",
    "Plugin to be set as EscalateToVoiceSoftPhone doesn't exist",
    "Error setting EscalateToVoiceSoftPhone",
    "Leave CUserPreferenceHandler::setEscalateToVoiceSoftPhone() method...",
    &IUserPreference::getEscalateToVoiceSoftPhone,
    &IUserPreference::setEscalateToVoiceSoftPhone};

// Runs one handler: the entry and exit trace, and a guard that no exception leaves. An
// exception is logged and the request gets no reply, like every other resource's.
template <class Work>
void Serve(const char* handler, Work&& work) {
  // Built outside the try block so that the catch blocks can still name the function. For
  // "getDoffAction" it becomes "CUserPreferenceHandler::getDoffAction", and the pointer handed to
  // work stays valid for the whole call.
  const std::string function = std::string("CUserPreferenceHandler::") + handler;
  try {
    // Lives inside the try block, so on an exception it is destroyed before the catch body runs:
    // the exit trace comes ahead of the error line.
    FunctionTracer trace(function.c_str());
    work(function.c_str());
  } catch (const std::exception& error) {
    std::ostringstream line;
    line << "Error occurred while handling " << handler << " response: " << error.what();
    LogStreamError(line, function.c_str(), kLogExtra);
  } catch (...) {
    GetLogger()(1, (std::string("Unexpected error while handling ") + handler + " response").c_str(), function.c_str(),
                kLogExtra);
  }
}

// sendJsonResponse catches what goes wrong while a reply is built into text or sent. A failed send
// therefore does not surface in Serve, and a preference that was written before it stays written.
void Reply(const HttpRequest& request, HttpConnection& connection, std::shared_ptr<ITextSerializable> reply) {
  CWebServiceHandler::sendJsonResponse(request, connection, std::move(reply));
}

// The runtime's preference object; null, with the error answered, when there is none.
IUserPreference* Preferences(const HttpRequest& request, HttpConnection& connection) {
  IUserPreference* preference = CUserPreferenceHandler::userPreference();
  if (preference == nullptr) {
    // The error reply goes out here, so a caller that gets null must return at once; answering
    // again would send a second reply to the same request.
    LogError("Error getting UserPreference", "CUserPreferenceHandler::isUserPrefNullptr", kLogExtra);
    Reply(request, connection, RestErrorReply(kErrorRequest, "Error getting UserPreference", 0));
  }
  return preference;
}

// A setter's value. An absent key is answered with the error and gives false; a key with an
// empty value is a value.
bool ReadValue(const HttpRequest& request, HttpConnection& connection, const char* key, std::string& value) {
  // Looking for the key itself is what tells absent from empty. SetDoffAction without doffAction
  // ends here with "Invalid Parameters", while "doffAction=" goes on and hands the runtime an
  // empty text. On false the caller's value is left untouched and the reply has already been sent.
  if (request.query.find(key) == request.query.end()) {
    LogError("Invalid Parameters", "CUserPreferenceHandler::CreateInvalidArgError", kLogExtra);
    Reply(request, connection, RestErrorReply(kErrorRequest, "Invalid Parameters", 0));
    return false;
  }
  value = getQueryValue(request, key);
  return true;
}

std::shared_ptr<ITextSerializable> TextReply(const std::string& text, const std::string& description) {
  return std::make_shared<CRestResponse<std::string>>(kTypeString, std::make_shared<std::string>(text), description);
}

std::shared_ptr<ITextSerializable> BoolReply(bool value, const std::string& description) {
  return std::make_shared<CRestResponse<bool>>(std::make_shared<bool>(value), description);
}

// The reply to a write. The store refuses values it does not take and preferences an
// administrator locked; such a write is reported, not answered as done.
std::shared_ptr<ITextSerializable> Written(const char* handler, const char* function, const std::string& description,
                                           int result) {
  // With result 3 from setDoffAction the client gets error 2, the text "Executing setDoffAction
  // command returned error code: 3" and 3 again as the result, so it can tell a refusal by the
  // runtime from a bad request. With kTrilloOk it gets true and the description.
  if (result == kTrilloOk) {
    LogInfo((description + ": Successful").c_str(), function, kLogExtra);
    return BoolReply(true, description);
  }
  const std::string code = std::to_string(result);
  LogError((std::string(handler) + ": Executing command returned error code: " + code).c_str(), function, kLogExtra);
  return RestErrorReply(kErrorRuntime, std::string("Executing ") + handler + " command returned error code: " + code,
                        result);
}

void GetText(const HttpRequest& request, HttpConnection& connection, const char* handler,
             const char16_t* (IUserPreference::*get)()) {
  Serve(handler, [&](const char* function) {
    IUserPreference* preference = Preferences(request, connection);
    if (preference == nullptr) return;
    const char16_t* text = (preference->*get)();
    // A null text is read as empty, so the client gets an empty string and not an error. The text
    // is copied into value here, and nothing later uses the runtime's pointer.
    const std::string value = Platform::ToUtf8(text != nullptr ? text : u"");
    LogInfo((std::string(handler) + ": Successful").c_str(), function, kLogExtra);
    Reply(request, connection, TextReply(value, handler));
  });
}

void GetBool(const HttpRequest& request, HttpConnection& connection, const char* handler,
             bool (IUserPreference::*get)()) {
  Serve(handler, [&](const char* function) {
    IUserPreference* preference = Preferences(request, connection);
    if (preference == nullptr) return;
    const bool value = (preference->*get)();
    LogInfo((std::string(handler) + ": Successful").c_str(), function, kLogExtra);
    Reply(request, connection, BoolReply(value, handler));
  });
}

void GetPlugin(const HttpRequest& request, HttpConnection& connection, const PluginPreference& plugin) {
  Serve(plugin.getter, [&](const char* function) {
    IUserPreference* preference = Preferences(request, connection);
    if (preference == nullptr) return;
    char16_t name[kPluginNameLength] = {};
    const int id = (preference->*plugin.get)();
    ISessionManagerInt* host = CUserPreferenceHandler::host();
    // A missing host is handled like an id without a plug-in: both take the error path below, and
    // the client cannot tell them apart.
    const int result = host != nullptr ? host->getPluginNameById(id, name, kPluginNameLength) : kTrilloNotAvailable;
    // The last unit is set to zero whatever the runtime wrote, so ToUtf8 finds an end even if all
    // 512 units were filled. At most 511 units of a name reach the client.
    name[kPluginNameLength - 1] = u'\0';
    if (result != kTrilloOk) {
      LogError(plugin.goneLine, function, kLogExtra);
      Reply(request, connection, RestErrorReply(kErrorRequest, "Plugin doesn't exsist any more", 0));
      return;
    }
    LogInfo(plugin.getSuccess, function, kLogExtra);
    Reply(request, connection, TextReply(Platform::ToUtf8(name), plugin.getDescription));
  });
}

void SetText(const HttpRequest& request, HttpConnection& connection, const char* handler, const char* key,
             int (IUserPreference::*set)(const char16_t*)) {
  Serve(handler, [&](const char* function) {
    IUserPreference* preference = Preferences(request, connection);
    std::string value;
    // The order of the two tests matters. Without a preference object ReadValue is not called, so
    // a request that also lacks its key gets one error reply and not two.
    if (preference == nullptr || !ReadValue(request, connection, key, value)) return;
    // Clients send UTF-8: decoded, texts with non-ASCII characters reach the store whole.
    const std::u16string text = Platform::ToUtf16(value);
    // The runtime is called while Written's arguments are evaluated, before anything is logged or
    // sent, so the reply tells the real outcome. The pointer from text is good only as long as
    // this lambda runs.
    Reply(request, connection, Written(handler, function, handler, (preference->*set)(text.c_str())));
  });
}

void SetBool(const HttpRequest& request, HttpConnection& connection, const char* handler, const char* key,
             int (IUserPreference::*set)(bool)) {
  Serve(handler, [&](const char* function) {
    IUserPreference* preference = Preferences(request, connection);
    std::string value;
    if (preference == nullptr || !ReadValue(request, connection, key, value)) return;
    // A value that IsTrueText does not accept is written as false. Unlike an absent key, an odd
    // spelling is not reported to the client.
    Reply(request, connection, Written(handler, function, handler, (preference->*set)(IsTrueText(value))));
  });
}

// Clients give a plug-in's name but the preference holds its id, so the name is resolved first. If
// that fails the stored preference is left as it was.
void SetPlugin(const HttpRequest& request, HttpConnection& connection, const PluginPreference& plugin) {
  Serve(plugin.setter, [&](const char* function) {
    IUserPreference* preference = Preferences(request, connection);
    std::string value;
    if (preference == nullptr || !ReadValue(request, connection, "name", value)) return;
    const std::u16string name = Platform::ToUtf16(value);
    ISessionManagerInt* host = CUserPreferenceHandler::host();
    int id = 0;
    const int result = host != nullptr ? host->getPluginIdByName(&id, name.c_str()) : kTrilloNotAvailable;
    if (result != kTrilloOk) {
      LogError(plugin.unknownLine, function, kLogExtra);
      Reply(request, connection, RestErrorReply(kErrorRequest, plugin.unknownDescription, 0));
    } else {
      Reply(request, connection, Written(plugin.setter, function, plugin.setDescription, (preference->*plugin.set)(id)));
    }
    // Reached after the success and the error reply alike, but not after the early return for a
    // missing preference object or name.
    if (plugin.setterLeave != nullptr) LogDebug(plugin.setterLeave, function, kLogExtra);
  });
}

}  // namespace

// Static because the handlers in the table are called without an object. They are atomic so that
// requests on other threads can read them while a constructor stores new values. Constructing
// another handler replaces both for all requests.
std::atomic<ISessionManagerInt*> CUserPreferenceHandler::s_host{nullptr};
std::atomic<IUserPreference*> CUserPreferenceHandler::s_userPreference{nullptr};

using Request = const HttpRequest&;
using Connection = HttpConnection&;

// The first text is the last part of the address, so "GetDoffAction" is served under servicePath +
// "/GetDoffAction". The text passed on to the generic function is a separate name that appears in
// logs and replies. The entry with the empty name ends the table: addHandlerToServer has no other
// bound and would run past the array without it. New entries must go before it.
const HandlerTableEntry CUserPreferenceHandler::kHandlerTable[] = {
    {"GetDefaultSoftPhone", [](Request r, Connection c) { GetPlugin(r, c, kDefaultSoftphone); }},
    {"GetMediaPlayerActionIncomingCall",
     [](Request r, Connection c) {
       GetText(r, c, "getMediaPlayerActionIncomingCall", &IUserPreference::getMediaPlayerActionIncomingCall);
     }},
    {"GetAutoPresence", [](Request r, Connection c) { GetBool(r, c, "getAutoPresence", &IUserPreference::getAutoPresence); }},
    {"GetDoffAction", [](Request r, Connection c) { GetText(r, c, "getDoffAction", &IUserPreference::getDoffAction); }},
    {"GetDonAction", [](Request r, Connection c) { GetText(r, c, "getDonAction", &IUserPreference::getDonAction); }},
    {"GetEscalateToVoiceSoftPhone", [](Request r, Connection c) { GetPlugin(r, c, kEscalateToVoice); }},
    {"GetKeepLinkUp", [](Request r, Connection c) { GetBool(r, c, "getKeepLinkUp", &IUserPreference::getKeepLinkUp); }},
    {"GetMediaPlayerActionEndedCall",
     [](Request r, Connection c) {
       GetText(r, c, "getMediaPlayerActionEndedCall", &IUserPreference::getMediaPlayerActionEndedCall);
     }},
    {"GetRingPCAndHS", [](Request r, Connection c) { GetBool(r, c, "getRingPCAndHS", &IUserPreference::getRingPCAndHS); }},
    {"SetDefaultSoftPhone", [](Request r, Connection c) { SetPlugin(r, c, kDefaultSoftphone); }},
    {"SetMediaPlayerActionIncomingCall",
     [](Request r, Connection c) {
       // The query key is chosen per preference and need not resemble the address: here it is
       // "actionIncoming", and "actionEnded" for the ended call. Changing one breaks clients that
       // send it.
       SetText(r, c, "setMediaPlayerActionIncomingCall", "actionIncoming",
               &IUserPreference::setMediaPlayerActionIncomingCall);
     }},
    {"SetAutoPresence",
     [](Request r, Connection c) { SetBool(r, c, "setAutoPresence", "autoPresence", &IUserPreference::setAutoPresence); }},
    {"SetDoffAction",
     [](Request r, Connection c) { SetText(r, c, "setDoffAction", "doffAction", &IUserPreference::setDoffAction); }},
    {"SetDonAction",
     [](Request r, Connection c) { SetText(r, c, "setDonAction", "donAction", &IUserPreference::setDonAction); }},
    {"SetEscalateToVoiceSoftPhone", [](Request r, Connection c) { SetPlugin(r, c, kEscalateToVoice); }},
    {"SetKeepLinkUp",
     [](Request r, Connection c) { SetBool(r, c, "setKeepLinkUp", "keepLinkUp", &IUserPreference::setKeepLinkUp); }},
    {"SetMediaPlayerActionEndedCall",
     [](Request r, Connection c) {
       SetText(r, c, "setMediaPlayerActionEndedCall", "actionEnded", &IUserPreference::setMediaPlayerActionEndedCall);
     }},
    {"SetRingPCAndHS",
     [](Request r, Connection c) { SetBool(r, c, "setRingPCAndHS", "ringPcAndHS", &IUserPreference::setRingPCAndHS); }},
    {"", nullptr},
};

// Extends the path before registration, because addHandlerToServer reads servicePath and
// handlerTable when it is called. It must therefore run after this constructor.
CUserPreferenceHandler::CUserPreferenceHandler(const std::string& resourcePath, ISessionManager* sessionManager,
                                               ISessionManagerInt* host)
    : CWebServiceHandler(resourcePath) {
  servicePath += "/UserPreference";
  handlerTable = kHandlerTable;
  IUserPreference* preference = nullptr;
  // Without a session manager the preference stays null and nothing is logged here. If the call
  // fails, the pointer is reset, so whatever the runtime may have left in it is not used.
  // Construction goes on in both cases, and the handlers answer with the error.
  if (sessionManager != nullptr && sessionManager->getUserPreference(&preference) != kTrilloOk) {
    LogError("Error getting UserPreference", "CUserPreferenceHandler::CUserPreferenceHandler", kLogExtra);
    preference = nullptr;
  }
  // The host is stored ahead of the preference object, and the plug-in handlers fetch them in the
  // opposite order: they ask for the host only after they got a preference object.
  s_host = host;
  s_userPreference = preference;
}

}  // namespace Velmora::Rest
