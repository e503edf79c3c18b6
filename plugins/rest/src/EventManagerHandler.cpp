/*
 * Answers the EventManager requests that read or change a device session's queue registry, and
 * those that set the time-to-live or maximum count of events for all queues or for some. The
 * handle methods hold little beyond their texts and a small step. The templates above them do the
 * shared work: Manage finds the session and sends the reply, while ChangeRegistry and
 * ChangeSetting run inside it to read the numbers, log them and call the container. Control always
 * passes from session check to parsing to change to reply. The handlers keep no request state of
 * their own: what they change lives in the CDeviceContainer.
 */
#include "rest/EventManagerHandler.h"

#include <memory>
#include <optional>
#include <sstream>

#include "foundation/Log.h"
#include "rest/DeviceContainer.h"
#include "rest/ResourceFrame.h"

namespace Velmora::Rest {

// Pairs the name of each resource with the method that serves it. The entry with the null handler
// closes the table, so new resources go above it.
const HandlerTableEntry CEventManagerHandler::kHandlerTable[] = {
    {"GetRegistry", &CEventManagerHandler::handleGetRegistry},
    {"SetRegistry", &CEventManagerHandler::handleSetRegistry},
    {"AddRegistry", &CEventManagerHandler::handleAddRegistry},
    {"RemoveRegistry", &CEventManagerHandler::handleRemoveRegistry},
    {"GlobalTTL", &CEventManagerHandler::handleGlobalTTL},
    {"GlobalMaxCount", &CEventManagerHandler::handleGlobalMaxCount},
    {"TTL", &CEventManagerHandler::handleTTL},
    {"MaxCount", &CEventManagerHandler::handleMaxCount},
    {"", nullptr},
};

namespace {

// GetRegistry and the three registry changes all answer with this description, because each of
// them replies with a registry mask.
const char* const kRegistryDescription = "Queue's Currently Registered";

// One setting request's number: the whole value as a decimal int32. A value that is not one is
// logged after `prefix` and gives nothing.
std::optional<std::int32_t> ReadNumber(const HttpRequest& request, const char* key, const char* prefix,
                                       const char* function) {
  std::int32_t value = 0;
  std::string problem;
  // The key decides which query value is read, so the same function serves "queue", "ttl" and
  // "max". On failure `problem` supplies the detail for the log line, while the client is only
  // told "Invalid parameters" by Manage.
  if (ParseWholeInt32(getQueryValue(request, key), value, problem)) return value;
  std::ostringstream line;
  line << prefix << problem;
  LogStreamError(line, function, kLogExtra);
  return std::nullopt;
}

// A time-to-live or maximum count must be above 0; anything else is logged after `prefix`.
std::optional<std::int32_t> Positive(std::optional<std::int32_t> value, const char* prefix, const char* function) {
  // A missing value passes through silently because ReadNumber has already logged it, so one bad
  // number gives one log line. With the prefix "TTL: Invalid parameters: ", a value of 0 is logged
  // as "TTL: Invalid parameters: 0".
  if (!value || *value > 0) return value;
  std::ostringstream line;
  line << prefix << *value;
  LogStreamError(line, function, kLogExtra);
  return std::nullopt;
}

void LogSetting(const std::string& text, const char* function) {
  std::ostringstream line;
  line << text;
  LogStreamDebug(line, function, kLogExtra);
}

// The frame of every resource of the service: the session check comes before any number is
// read, so a request with a bad session and a bad number reports the session. `step` does the
// resource's work on the session and answers the result, or nothing for invalid parameters
// (having changed nothing).
template <class Step>
void Manage(const HttpRequest& request, HttpConnection& connection, const ResourceTexts& texts,
            const char* description, Step&& step) {
  // The whole request, sending included, runs inside the callback given to ServeResource.
  // Capturing by reference relies on that callback being run before this function returns.
  ServeResource(texts, [&] {
    std::shared_ptr<ITextSerializable> reply;
    // Holding the shared pointer here keeps the container alive until the reply has been sent,
    // even if the session is dropped elsewhere meanwhile. Without a container, the reply that
    // FindDeviceSession was given to fill is sent as it stands.
    const std::shared_ptr<CDeviceContainer> container =
        FindDeviceSession(getQueryValue(request, "sess"), texts.function, reply);
    if (container) {
      // What counts is whether a result is present, not its value: a registry mask of 0 is a
      // normal answer and must not turn into the error reply.
      const std::optional<std::int32_t> result = step(*container);
      if (result) {
        reply = std::make_shared<CRestResponse<std::int32_t>>(std::make_shared<std::int32_t>(*result), description);
      } else {
        reply = RestErrorReply(2, "Invalid parameters", 0);
      }
    }
    // The single place where a reply is sent, shared by the unknown session, the invalid
    // parameters and the success.
    CWebServiceHandler::sendJsonResponse(request, connection, reply);
  });
}

// The three registry changes: the "queue" mask applied to the session's registry by `change`.
template <class Change>
void ChangeRegistry(const HttpRequest& request, HttpConnection& connection, const ResourceTexts& texts,
                    const char* parsePrefix, Change&& change) {
  Manage(request, connection, texts, kRegistryDescription,
         [&](CDeviceContainer& container) -> std::optional<std::int32_t> {
           // Any int32 is accepted here, 0 and negatives included, since the number is a bit mask:
           // -1, for example, has every bit set. That is why Positive is not applied as it is to
           // the settings.
           const std::optional<std::int32_t> queue = ReadNumber(request, "queue", parsePrefix, texts.function);
           if (!queue) return std::nullopt;
           LogSetting("Registry Queue: " + std::to_string(*queue), texts.function);
           // Reached only once the number has been read, so a request with a bad "queue" does not
           // count as an access to the session.
           container.updateLastAccess();
           // The client gets the number the container returns for the change, not an echo of the
           // mask it sent.
           return change(container, *queue);
         });
}

// The texts of one queue setting: the time-to-live or the maximum count.
struct SettingTexts {
  const char* key;            // "ttl"
  const char* globalPrefix;   // "Global TTL: " (also before the value in the debug line)
  const char* globalInvalid;  // "Global TTL: Invalid parameters: "
  const char* queueParse;     // "HandleTTL: Invalid parameters: "
  const char* queueInvalid;   // "TTL: Invalid parameters: "
  const char* queueLabel;     // ", TTL: "
};

const SettingTexts kTtlTexts{"ttl",
                             "Global TTL: ",
                             "Global TTL: Invalid parameters: ",
                             "HandleTTL: Invalid parameters: ",
                             "TTL: Invalid parameters: ",
                             ", TTL: "};
const SettingTexts kMaxCountTexts{"max",
                                  "Global Max Count: ",
                                  "Global Max Count: Invalid parameters: ",
                                  "HandleMaxCount: Invalid parameters: ",
                                  "Max Count: Invalid parameters: ",
                                  ", MaxCount: "};

// A setting for every queue (`perQueue` false) or for the queues of the "queue" mask; `store`
// writes it to the container.
template <class Store>
void ChangeSetting(const HttpRequest& request, HttpConnection& connection, const ResourceTexts& texts,
                   const char* description, const SettingTexts& setting, bool perQueue, Store&& store) {
  Manage(request, connection, texts, description, [&](CDeviceContainer& container) -> std::optional<std::int32_t> {
    // A global setting takes the same path as one for chosen queues, just with the mask that
    // covers all of them.
    std::int32_t mask = kAllQueueBits;
    if (perQueue) {
      // The queue is read before the value, so when both are bad only the queue is logged.
      const std::optional<std::int32_t> queue = ReadNumber(request, "queue", setting.queueParse, texts.function);
      if (!queue) return std::nullopt;
      mask = *queue;
    }
    // For a single queue setting the log tells the two failures apart: "ttl=abc" is logged after
    // "HandleTTL: Invalid parameters: ", but "ttl=0" after "TTL: Invalid parameters: ". The global
    // settings use one prefix for both.
    const char* const parsePrefix = perQueue ? setting.queueParse : setting.globalInvalid;
    const char* const invalidPrefix = perQueue ? setting.queueInvalid : setting.globalInvalid;
    const std::optional<std::int32_t> value =
        Positive(ReadNumber(request, setting.key, parsePrefix, texts.function), invalidPrefix, texts.function);
    if (!value) return std::nullopt;
    // With queue=3 and ttl=60 this logs "Queue: 3, TTL: 60"; the global form logs "Global TTL:
    // 60".
    LogSetting(perQueue ? "Queue: " + std::to_string(mask) + setting.queueLabel + std::to_string(*value)
                        : setting.globalPrefix + std::to_string(*value),
               texts.function);
    // Nothing is written until both numbers have passed, which keeps the promise Manage relies on:
    // a step that answers nothing has changed nothing.
    store(container, mask, *value);
    container.updateLastAccess();
    // Unlike the registry changes, the reply repeats the requested value rather than something
    // read back from the container.
    return value;
  });
}

void StoreTtl(CDeviceContainer& container, std::int32_t mask, std::int32_t value) {
  container.updateEventTTL(mask, value);
}

void StoreMaxCount(CDeviceContainer& container, std::int32_t mask, std::int32_t value) {
  container.updateEventMaxCount(mask, value);
}

}  // namespace

CEventManagerHandler::CEventManagerHandler(const std::string& resourcePath) : CWebServiceHandler(resourcePath) {
  // Runs after the base constructor, so the suffix extends the path the base class has already set
  // up.
  servicePath += "/EventManager";
  handlerTable = kHandlerTable;
}

void CEventManagerHandler::handleGetRegistry(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CEventManagerHandler::handleGetRegistry",
                                    "Into CEventManagerHandler::handleGetRegistry() method...",
                                    "Leave CEventManagerHandler::handleGetRegistry() method...", "Get Registry",
                                    "Get Registry"};
  // This step always has a result, so the only error reply that can come from here is the one for
  // the session. Merely reading the registry also renews the session's last access.
  Manage(request, connection, kTexts, kRegistryDescription, [](CDeviceContainer& container) {
    container.updateLastAccess();
    return std::optional<std::int32_t>(container.registryMask());
  });
}

void CEventManagerHandler::handleSetRegistry(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CEventManagerHandler::handleSetRegistry",
                                    "Into CEventManagerHandler::handleSetRegistry() method...",
                                    "Leave CEventManagerHandler::handleSetRegistry() method...", "Set Registry",
                                    "Set Registry"};
  // The three registry changes differ only in their texts, their log prefix and the container
  // method called; parsing and replying stay in ChangeRegistry.
  ChangeRegistry(request, connection, kTexts, "SetRegistry: Queue: Invalid parameters: ",
                 [](CDeviceContainer& container, std::int32_t queue) { return container.setRegistryMask(queue); });
}

void CEventManagerHandler::handleAddRegistry(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CEventManagerHandler::handleAddRegistry",
                                    "Into CEventManagerHandler::handleAddRegistry() method...",
                                    "Leave CEventManagerHandler::handleAddRegistry() method...", "Add Registry",
                                    "Add Registry"};
  ChangeRegistry(request, connection, kTexts, "AddRegistry: Queue: Invalid parameters: ",
                 [](CDeviceContainer& container, std::int32_t queue) { return container.addRegistry(queue); });
}

void CEventManagerHandler::handleRemoveRegistry(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CEventManagerHandler::handleRemoveRegistry",
                                    "Into CEventManagerHandler::handleRemoveRegistry() method...",
                                    "Leave CEventManagerHandler::handleRemoveRegistry() method...", "Remove Registry",
                                    "Remove Registry"};
  ChangeRegistry(request, connection, kTexts, "RemoveRegistry: Queue: Invalid parameters: ",
                 [](CDeviceContainer& container, std::int32_t queue) { return container.removeRegistry(queue); });
}

void CEventManagerHandler::handleGlobalTTL(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CEventManagerHandler::handleGlobalTTL",
                                    "Into CEventManagerHandler::handleGlobalTtl() method...",
                                    "Leave CEventManagerHandler::handleGlobalTtl() method...", "GlobalTTL", "GlobalTTL"};
  // With `perQueue` false the "queue" parameter is never read, so one sent by the client has no
  // effect.
  ChangeSetting(request, connection, kTexts, "Current TTL", kTtlTexts, false, &StoreTtl);
}

void CEventManagerHandler::handleGlobalMaxCount(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CEventManagerHandler::handleGlobalMaxCount",
                                    "Into CEventManagerHandler::handleGlobalMaxCount() method...",
                                    "Leave CEventManagerHandler::handleGlobalMaxCount() method...", "GlobalMaxCount",
                                    "GlobalMaxCount"};
  // The texts and the store function must be chosen as a pair: kMaxCountTexts makes the value come
  // from "max", and StoreMaxCount decides which container setting it reaches.
  ChangeSetting(request, connection, kTexts, "Current Max Events", kMaxCountTexts, false, &StoreMaxCount);
}

void CEventManagerHandler::handleTTL(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CEventManagerHandler::handleTTL", "Into CEventManagerHandler::handleTTL() method...",
                                    "Leave CEventManagerHandler::handleTTL() method...", "TTL", "TTL"};
  // With `perQueue` true an unreadable "queue" rejects the request; it does not fall back to all
  // queues.
  ChangeSetting(request, connection, kTexts, "Current TTL Per Queue", kTtlTexts, true, &StoreTtl);
}

void CEventManagerHandler::handleMaxCount(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CEventManagerHandler::handleMaxCount",
                                    "Into CEventManagerHandler::handleMaxCount() method...",
                                    "Leave CEventManagerHandler::handleMaxCount() method...", "MaxCount", "MaxCount"};
  ChangeSetting(request, connection, kTexts, "Max Events Per Queue", kMaxCountTexts, true, &StoreMaxCount);
}

}  // namespace Velmora::Rest
