/*
 * Answers the web requests for device sessions, device information, queued events and device
 * commands. The handler table leads from a resource name to a handler, which runs its body inside
 * ServeResource, builds one reply and sends it as JSON. Events, caller id and the two reporting
 * switches work on the session named by "sess", while Attach, Info, Ring and AudioState go to the
 * plug-in's active device. A client therefore calls Attach first and passes the returned id in its
 * later session requests, up to Release. Failures become error replies of the same kind as the
 * successful ones, so each handler has a single sending point.
 */
#include "rest/DeviceServicesHandler.h"

#include <iterator>
#include <memory>
#include <sstream>

#include "foundation/Log.h"
#include "rest/DeviceContainer.h"
#include "rest/DeviceReading.h"
#include "rest/ResourceFrame.h"

namespace Velmora::Rest {

// The event resources share events() and differ in the mask they pass: 0 lets the client choose
// the queues by its query, any other value fixes them. The entry with the empty name and the null
// handler closes the table, so new resources go above it.
const HandlerTableEntry CDeviceServicesHandler::kHandlerTable[] = {
    {"Attach", &CDeviceServicesHandler::handleAttach},
    {"Release", &CDeviceServicesHandler::handleRelease},
    {"Info", &CDeviceServicesHandler::handleInfo},
    {"Events", [](const HttpRequest& request, HttpConnection& connection) { events(request, connection, 0); }},
    {"HeadsetEvents",
     [](const HttpRequest& request, HttpConnection& connection) {
       // The masks are joined as bits, so one request collects both the state and the button
       // events of the headset.
       events(request, connection, kQueueHeadsetState | kQueueHeadsetButton);
     }},
    {"BaseEvents",
     [](const HttpRequest& request, HttpConnection& connection) {
       events(request, connection, kQueueBaseState | kQueueBaseButton);
     }},
    {"ATDEvents", [](const HttpRequest& request, HttpConnection& connection) { events(request, connection, kQueueAtdState); }},
    {"Ring", &CDeviceServicesHandler::handleRing},
    {"AudioState", &CDeviceServicesHandler::handleAudioState},
    {"ATDMobileCallerId", &CDeviceServicesHandler::handleATDMobileCallerId},
    {"Proximity", &CDeviceServicesHandler::handleProximityConfiguration},
    {"AudioIntelligence", &CDeviceServicesHandler::handleAudioIntelligenceReports},
    {"", nullptr},
};

namespace {

// Failure classes of this service's error records.
const std::int32_t kErrorRequest = 1;
const std::int32_t kErrorRuntime = 2;
const std::int32_t kErrorDevice = 5;

const char* const kNoDevices = "There are no supported devices";
const char* const kNoListener = "Internal Error(DeviceListener): Cannot get access to Device Listener";

std::shared_ptr<ITextSerializable> BoolReply(bool value, const std::string& description) {
  return std::make_shared<CRestResponse<bool>>(std::make_shared<bool>(value), description);
}

// The type is passed explicitly because the same string payload serves for plain text
// (kTypeString) and for a session id (kTypeSessionHash), which a client could not tell apart
// otherwise.
std::shared_ptr<ITextSerializable> TextReply(std::int32_t type, std::string text, const std::string& description) {
  return std::make_shared<CRestResponse<std::string>>(type, std::make_shared<std::string>(std::move(text)), description);
}

// Logs under the name of the calling handler, so the log shows which request met the missing
// device although the reply is the same for all of them.
std::shared_ptr<ITextSerializable> NoDevicesReply(const char* function) {
  LogError(kNoDevices, function, kLogExtra);
  return RestErrorReply(kErrorDevice, kNoDevices, 0);
}

// The reference is tested before the call, so an empty DeviceRef counts as not attached.
bool IsAttached(const DeviceRef& device) { return device && device->isAttached(); }

// The device session of the "sess" value whose device is still attached; null with the error
// reply in `error` otherwise.
std::shared_ptr<CDeviceContainer> ResolveSession(const HttpRequest& request, const char* function,
                                                 std::shared_ptr<ITextSerializable>& error) {
  // A failed lookup has already put its own reply in `error`. Only a session that was found but
  // whose device is gone gets the no-devices reply here.
  std::shared_ptr<CDeviceContainer> container = FindDeviceSession(getQueryValue(request, "sess"), function, error);
  if (container && !IsAttached(container->device())) {
    error = NoDevicesReply(function);
    return nullptr;
  }
  return container;
}

// The listener of the active device, which stays referenced in `device` while it is used. Null
// with the error reply in `error` when there is no attached device or it has no listener.
IDeviceListener* ActiveListener(const char* function, const char* label, DeviceRef& device,
                                std::shared_ptr<ITextSerializable>& error) {
  // The reference goes to the caller's variable and not to a local one, because the returned
  // listener is a plain pointer that does not keep the device alive by itself.
  device = RunningPlugin().getActiveDevice();
  if (!IsAttached(device)) {
    error = NoDevicesReply(function);
    return nullptr;
  }
  IDeviceListener* listener = nullptr;
  // A success code with a null listener is treated like a failure, so a caller that gets a pointer
  // can use it without another test.
  if (device->getDeviceListener(&listener) != kTrilloOk || listener == nullptr) {
    LogError((std::string(label) + ": " + kNoListener).c_str(), function, kLogExtra);
    error = RestErrorReply(kErrorRuntime, kNoListener, -1);
    return nullptr;
  }
  return listener;
}

// "true" or "false" in any letter case; anything else is no flag.
bool ReadFlag(const std::string& text, bool& flag) {
  // Lowered by hand for A to Z only, so the result does not depend on the locale. "TRUE" becomes
  // "true" and sets the flag, while "1", "yes" and an empty text return false and leave `flag` as
  // it was.
  std::string lower = text;
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower != "true" && lower != "false") return false;
  flag = lower == "true";
  return true;
}

// The texts of one of the two reporting switches (proximity, acoustic reports).
struct SwitchTexts {
  // The texts are plain pointers that are not owned, so they must outlive each request. The
  // handlers meet this with static tables of string literals.
  const char* function;
  const char* invalid;       // "Proximity enabled/disabled: Invalid parameter"
  const char* unable;        // "Proximity Enabled/Disabled: unable to register for proximity"
  const char* notSupported;  // "Proximity Enabled/Disabled: device not supported"
  const char* failedPrefix;  // "Proximity Enabled/Disabled returned error code: "
  const char* enabled;       // "Supported: Proximity Enabled"
  const char* disabled;
};

// Resolves the session, reads "enabled" and runs `registration` with the flag on the session's
// container; the reply for each outcome.
template <class Registration>
std::shared_ptr<ITextSerializable> SwitchReporting(const HttpRequest& request, const SwitchTexts& texts,
                                                   Registration&& registration) {
  // The checks run in a fixed order: session, then flag, then registration. A request with both a
  // bad session and a bad flag is answered with the session error, and the device side is not
  // touched until both are valid.
  std::shared_ptr<ITextSerializable> error;
  const std::shared_ptr<CDeviceContainer> container = ResolveSession(request, texts.function, error);
  if (!container) return error;
  bool flag = false;
  if (!ReadFlag(getQueryValue(request, "enabled"), flag)) {
    LogError(texts.invalid, texts.function, kLogExtra);
    return RestErrorReply(kErrorRuntime, texts.invalid, -1);
  }
  // The container is passed by reference while the local shared pointer holds it, so it stays
  // valid even if another thread releases the session during the call.
  const int result = registration(*container, flag);
  if (result == kTrilloOk) {
    return TextReply(kTypeString, flag ? texts.enabled : texts.disabled, "Proximity Configuration");
  }
  LogError(texts.unable, texts.function, kLogExtra);
  // Both failures share one log line. The reply tells them apart: an unsupported device has its
  // own text, other codes are appended to the prefix, and the number is also passed as the reply's
  // code.
  if (result == kTrilloNotSupported) return RestErrorReply(kErrorRuntime, texts.notSupported, result);
  return RestErrorReply(kErrorRuntime, texts.failedPrefix + std::to_string(result), result);
}

}  // namespace

// The path is extended, not replaced, so the service stays below the resource path given to the
// base class. The table is static and shared by all instances.
CDeviceServicesHandler::CDeviceServicesHandler(const std::string& resourcePath) : CWebServiceHandler(resourcePath) {
  servicePath += "/DeviceServices";
  handlerTable = kHandlerTable;
}

// The value is the position in the list plus one: "MonoOn" gives 1 and "StereoOn", at index 2,
// gives 3. The order of the names is thus part of what is sent to the device, and new names can
// only go at the end. The comparison is case-sensitive, and 0 means that no name matched.
std::int32_t CDeviceServicesHandler::AudioStateValue(const std::string& state) {
  static const char* const kStates[] = {"MonoOn", "MonoOff", "StereoOn", "StereoOff", "MonoOnWait", "StereoOnWait"};
  for (std::size_t i = 0; i < std::size(kStates); ++i) {
    if (state == kStates[i]) return static_cast<std::int32_t>(i + 1);
  }
  return 0;
}

// Opens a session under a fresh random id and returns that id to the client. A missing uid is
// refused before the plug-in is asked, so it creates no session.
void CDeviceServicesHandler::handleAttach(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CDeviceServicesHandler::handleAttach",
                                    "Into CDeviceServicesHandler::handleAttach() method...",
                                    "Leave CDeviceServicesHandler::handleAttach() method...", "Attach", "Attach"};
  ServeResource(kTexts, [&] {
    std::shared_ptr<ITextSerializable> reply;
    // The uid a client read from Info is only required, not compared: the session is always
    // opened on the active device.
    if (getQueryValue(request, "uid").empty()) {
      LogError("Empty device uid", kTexts.function, kLogExtra);
      reply = RestErrorReply(kErrorRequest, "Empty device uid", 0);
    } else {
      // An empty id is the failure signal of internalAttach(), given here when there is no active
      // device. The client then gets a device error, not a request error.
      const std::string hash = NarrowLowBytes(RunningPlugin().internalAttach());
      if (hash.empty()) {
        LogError("Session is not created", kTexts.function, kLogExtra);
        reply = RestErrorReply(kErrorDevice, "Session is not created", 0);
      } else {
        reply = TextReply(kTypeSessionHash, hash, "Session ID");
      }
    }
    sendJsonResponse(request, connection, reply);
  });
}

// Does not go through ResolveSession: a session whose device is already detached must still be
// releasable. Releasing the same id twice gives true first and then an error, because the first
// call removes the table entry.
void CDeviceServicesHandler::handleRelease(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CDeviceServicesHandler::handleRelease",
                                    "Into CDeviceServicesHandler::handleRelease() method...",
                                    "Leave CDeviceServicesHandler::handleRelease() method...", "Release", "Release"};
  ServeResource(kTexts, [&] {
    std::shared_ptr<ITextSerializable> reply;
    const std::string sess = getQueryValue(request, "sess");
    if (sess.empty()) {
      LogError("Empty session id", kTexts.function, kLogExtra);
      // A missing id is a request error, while an id that the plug-in does not know is answered
      // below as a device error.
      reply = RestErrorReply(kErrorRequest, "Empty session id", 0);
    } else if (RunningPlugin().internalRelease(WidenBytes(sess))) {
      reply = BoolReply(true, "Session is released successfully");
    } else {
      LogError("Session is not released", kTexts.function, kLogExtra);
      reply = RestErrorReply(kErrorDevice, "Session is not released", 0);
    }
    sendJsonResponse(request, connection, reply);
  });
}

// Needs no session, so a client can read the device data before it attaches. The request can take
// longer than the others, because DescribeDevice may pause between its reads of the serial
// numbers.
void CDeviceServicesHandler::handleInfo(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CDeviceServicesHandler::handleInfo",
                                    "Into CDeviceServicesHandler::handleInfo() method...",
                                    "Leave CDeviceServicesHandler::handleInfo() method...", "Device Info", "Device Info"};
  ServeResource(kTexts, [&] {
    std::shared_ptr<ITextSerializable> reply;
    // Held for the whole description: the device may be removed meanwhile.
    const DeviceRef device = RunningPlugin().getActiveDevice();
    if (!IsAttached(device)) {
      reply = NoDevicesReply(kTexts.function);
    } else {
      // The description is a finished copy of the device's data, so the reply can be written out
      // without calling the device again.
      auto info = std::make_shared<CDeviceInfo>(DescribeDevice(device.get()));
      reply = std::make_shared<CRestResponse<CDeviceInfo>>(std::move(info), "Active Device Info");
    }
    sendJsonResponse(request, connection, reply);
  });
}

// Returns the queued events of a session, for all of the event resources. A non-zero fixedMask
// wins and the "queue" value is then not read; with 0 the client's "queue" number is the mask.
void CDeviceServicesHandler::events(const HttpRequest& request, HttpConnection& connection, std::int32_t fixedMask) {
  static const ResourceTexts kTexts{"CDeviceServicesHandler::events", "Into CDeviceServicesHandler::events() method...",
                                    "Leave CDeviceServicesHandler::events() method...", "Events", "Events"};
  ServeResource(kTexts, [&] {
    std::int32_t mask = fixedMask;
    if (fixedMask == 0) {
      // Read as the C library reads a number: text that does not start with one is 0.
      std::string problem;
      // The reset covers a failed parse whatever it left in `mask`. A missing or unreadable
      // "queue" is thus no error but selects the call without a mask below, just as "queue=0"
      // does.
      if (!ParseLeadingInt32(getQueryValue(request, "queue"), mask, problem)) mask = 0;
    }
    std::shared_ptr<ITextSerializable> reply;
    // `reply` doubles as the error slot: without a session it already holds the answer, and the
    // block below is skipped.
    const std::shared_ptr<CDeviceContainer> container = ResolveSession(request, kTexts.function, reply);
    if (container) {
      // Polling is what keeps a session alive.
      container->updateLastAccess();
      // Zero must take the overload without a mask, since a mask with no bits set names no queue.
      // The events are then copied into a list of the general serializable type, which the reply
      // template expects.
      const std::shared_ptr<DeviceEventList> taken = mask == 0 ? container->takeEvents() : container->takeEvents(mask);
      auto result = std::make_shared<SerializableList>(taken->begin(), taken->end());
      reply = std::make_shared<CRestResponse<SerializableList>>(kTypeDeviceEventArray, std::move(result), "Device Events");
    }
    sendJsonResponse(request, connection, reply);
  });
}

// The caller id comes from the session's container and not from a listener of the active device,
// which is why this request needs "sess" while Ring and AudioState do not.
void CDeviceServicesHandler::handleATDMobileCallerId(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CDeviceServicesHandler::handleATDMobileCallerId",
                                    "Into CDeviceServicesHandler::handleATDMobileCallerId() method...",
                                    "Leave CDeviceServicesHandler::handleATDMobileCallerId method...",
                                    "ATD Mobile Caller Id", "ATD Mobile Caller Id"};
  ServeResource(kTexts, [&] {
    std::shared_ptr<ITextSerializable> reply;
    const std::shared_ptr<CDeviceContainer> container = ResolveSession(request, kTexts.function, reply);
    if (container) reply = TextReply(kTypeString, container->GetATDCallerId(), "ATD Mobile Caller ID");
    sendJsonResponse(request, connection, reply);
  });
}

void CDeviceServicesHandler::handleRing(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CDeviceServicesHandler::handleRing",
                                    "Into CDeviceServicesHandler::handleRing() method...",
                                    "Leave CDeviceServicesHandler::handleRing() method...", "Ring", "Ring"};
  ServeResource(kTexts, [&] {
    // Unlike the reporting switches, this request has no invalid-parameter reply: a value that
    // IsTrueText does not accept, whatever it is, means that the ring is switched off.
    const bool ring = IsTrueText(getQueryValue(request, "enabled"));
    std::shared_ptr<ITextSerializable> reply;
    // Declared outside the `if` so that the reference lasts until the reply has been sent, beyond
    // the last use of the listener.
    DeviceRef device;
    if (IDeviceListener* listener = ActiveListener(kTexts.function, "Ring", device, reply)) {
      const int result = listener->ring(ring);
      LogInfo("Ring: Successful", kTexts.function, kLogExtra);
      // A refusal by the device is an answer, not a failure of the request.
      reply = BoolReply(result == kTrilloOk, "Ring");
    }
    sendJsonResponse(request, connection, reply);
  });
}

// Sends a named audio state to the listener of the active device. The name is not checked here: an
// unknown one becomes 0 in AudioStateValue and is passed on, and the result of setAudioState
// decides about the reply.
void CDeviceServicesHandler::handleAudioState(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CDeviceServicesHandler::handleAudioState",
                                    "Into CDeviceServicesHandler::handleAudioState() method...",
                                    "Leave CDeviceServicesHandler::handleAudioState() method...", "Audio State",
                                    "Audio State"};
  ServeResource(kTexts, [&] {
    const std::string state = getQueryValue(request, "state");
    std::shared_ptr<ITextSerializable> reply;
    DeviceRef device;
    if (IDeviceListener* listener = ActiveListener(kTexts.function, "Audio State", device, reply)) {
      // Logged before the command with the text as received, because the numeric value no longer
      // shows which name the client sent.
      std::ostringstream received;
      received << "Audio State: " << state;
      LogStreamDebug(received, kTexts.function, kLogExtra);
      const int result = listener->setAudioState(AudioStateValue(state));
      if (result == kTrilloOk) {
        LogInfo("Audio State: Successful", kTexts.function, kLogExtra);
        reply = BoolReply(true, "Audio State");
      } else {
        std::ostringstream line;
        line << "Audio State: Executing command returned error code: " << result;
        LogStreamError(line, kTexts.function, kLogExtra);
        // Here a refusal is an error reply with the result code, while Ring answers a refusal with
        // false. A client has to handle the two commands differently.
        reply = result == kTrilloNotSupported
                    ? RestErrorReply(kErrorRuntime, "Executing Audio State command: device not supported", result)
                    : RestErrorReply(kErrorRuntime,
                                     "Executing Audio State command returned error code: " + std::to_string(result),
                                     result);
      }
    }
    sendJsonResponse(request, connection, reply);
  });
}

void CDeviceServicesHandler::handleProximityConfiguration(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CDeviceServicesHandler::handleProximityConfiguration",
                                    "Into CDeviceServicesHandler::handleProximityConfiguration() method...",
                                    "Leave CDeviceServicesHandler::handsleProximityConfiguration method...",
                                    "Proximity Configuration", "Proximity Configuration"};
  // Uses kTexts.function, so it must stay below kTexts: function-local statics are initialized in
  // the order in which control reaches them.
  static const SwitchTexts kSwitch{kTexts.function,
                                   "Proximity enabled/disabled: Invalid parameter",
                                   "Proximity Enabled/Disabled: unable to register for proximity",
                                   "Proximity Enabled/Disabled: device not supported",
                                   "Proximity Enabled/Disabled returned error code: ",
                                   "Supported: Proximity Enabled",
                                   "Supported: Proximity Disabled"};
  ServeResource(kTexts, [&] {
    // The lambda is the only step specific to proximity. SwitchReporting calls it at most once,
    // after the session and the flag have been accepted, and turns its result code into the reply.
    sendJsonResponse(request, connection, SwitchReporting(request, kSwitch, [](CDeviceContainer& container, bool flag) {
                       return container.registerForProximity(flag);
                     }));
  });
}

void CDeviceServicesHandler::handleAudioIntelligenceReports(const HttpRequest& request, HttpConnection& connection) {
  static const ResourceTexts kTexts{"CDeviceServicesHandler::handleAudioIntelligenceReports",
                                    "Into CDeviceServicesHandler::registerForAudioIntelligence() method...",
                                    "Leave CDeviceServicesHandler::handleAudioIntelligenceReports method...",
                                    "audioIntelligence reports", "audioIntelligence Reports"};
  // These texts and the registration call below are what separates this switch from the proximity
  // one, so a change to the checks in SwitchReporting affects both resources.
  static const SwitchTexts kSwitch{kTexts.function,
                                   "audioIntelligence enabled/disabled: Invalid parameter",
                                   "audioIntelligence Enabled/Disabled: unable to register for audioIntelligence",
                                   "audioIntelligence Enabled/Disabled: device not supported",
                                   "audioIntelligence Enabled/Disabled returned error code: ",
                                   "Supported: audioIntelligence Enabled",
                                   "Supported: audioIntelligence Disabled"};
  ServeResource(kTexts, [&] {
    // The reply is built completely before sendJsonResponse is entered, because it is one of the
    // arguments. The session's container is therefore no longer held by this request while the
    // answer is written.
    sendJsonResponse(request, connection, SwitchReporting(request, kSwitch, [](CDeviceContainer& container, bool flag) {
                       return container.registerForAudioIntelligence(flag);
                     }));
  });
}

}  // namespace Velmora::Rest
