/*
 * Answers the web service's call requests: query values become arguments for a call command, or a
 * queue or state is read, and the outcome goes back as a JSON record. The handler table ties
 * resource names to methods, which are mostly thin descriptions. Commands go through RunCommand
 * and polls of one client's queue through PollClient; both find the client from the "name" query
 * value and hold it until the reply is sent. The call-manager state and the plug-in-wide events
 * have bodies of their own, since they need no client. The session manager pointer is static and
 * set by the constructor, so the state resource reports "not available" until a handler has been
 * built with a manager.
 */
#include "rest/CallServicesHandler.h"

#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "foundation/Log.h"
#include "framework/CallValues.h"
#include "rest/PluginInterface.h"
#include "rest/ResourceFrame.h"
#include "rest/RestHelpers.h"
#include "rest/RestResponse.h"
#include "rest/RuntimeReferences.h"
#include "rest/SessionManagerHandler.h"

namespace Velmora::Rest {

// Shared by all instances: the last constructor to run decides which manager
// handleCallManagerState asks. Null is a legal value and is answered as kTrilloNotAvailable.
std::atomic<ISessionManager*> CCallServicesHandler::s_sessionManager{nullptr};

// Resource names are paired with member functions of this class. The row with the empty name and
// null handler closes the table, so new resources go above it.
const HandlerTableEntry CCallServicesHandler::kHandlerTable[] = {
    {"CallManagerState", &CCallServicesHandler::handleCallManagerState},
    {"Events", &CCallServicesHandler::handleEvents},
    {"SessionManagerCallEvents", &CCallServicesHandler::handleSMCallEvents},
    {"CallEvents", &CCallServicesHandler::handleCallEvents},
    {"CallRequests", &CCallServicesHandler::handleCallRequests},
    {"IncomingCall", &CCallServicesHandler::handleIncomingCall},
    {"OutgoingCall", &CCallServicesHandler::handleOutgoingCall},
    {"TerminateCall", &CCallServicesHandler::handleTerminateCall},
    {"AnswerCall", &CCallServicesHandler::handleAnswerCall},
    {"HoldCall", &CCallServicesHandler::handleHoldCall},
    {"ResumeCall", &CCallServicesHandler::handleResumeCall},
    {"MuteCall", &CCallServicesHandler::handleMuteCall},
    {"InsertCall", &CCallServicesHandler::handleInsertCall},
    {"SetAudioRoute", &CCallServicesHandler::handleSetAudioRoute},
    {"SetConferenceId", &CCallServicesHandler::handleSetConferenceId},
    {"MakeCall", &CCallServicesHandler::handleMakeCall},
    {"", nullptr},
};

namespace {

// Failure classes of the error records.
const std::int32_t kErrorRuntime = 2;
// Used when the request cannot be matched to a receiver: no client of that name, or no plug-in
// object in handleEvents.
const std::int32_t kErrorRequest = 5;
// Passed as the code of an error record, not as its class: a missing command or state object is
// answered with class kErrorRuntime and this code.
const std::int32_t kErrorInternal = -1;

// Ends in a space because the name is appended directly. It serves the log lines of commands and
// client polls alike, even where the reply uses the tight form.
const char* const kNoClient = "Couldn't find plugin with the given name of: ";
// The two polls of records name the client right after the colon.
const char* const kNoClientTight = "Couldn't find plugin with the given name of:";
// Default reply text of CommandResource. RunCommand also logs it, with the label in front,
// whatever text the resource gives for its reply.
const char* const kNoCallCommand = "Internal Error(CallCommand): CallCommand is NULL";
const char* const kInvalidParameters = "Invalid parameters";

// The log and error texts of one handler, built once per request.
class HandlerTexts {
 public:
  // For "handleHoldCall" this builds "Into CCallServicesHandler::handleHoldCall() method..." and
  // the matching leave line. Members are initialised in declaration order, not in the order of
  // this list, so function must stay declared first and texts last, as texts is built from the
  // other three.
  HandlerTexts(const char* handler, const char* label)
      : function(std::string("CCallServicesHandler::") + handler),
        into("Into " + function + "() method..."),
        leave("Leave " + function + "() method..."),
        texts{function.c_str(), into.c_str(), leave.c_str(), label, label} {}

  const std::string function;
  const std::string into;
  const std::string leave;
  const ResourceTexts texts;
};

// Runs one handler inside the skeleton every resource of the service follows: entry and leave
// lines, and a guard that logs an exception and sends no reply.
template <class Work>
void Serve(const char* handler, const char* label, Work&& work) {
  // Lives until ServeResource returns. The function name given to the work points into this
  // object, so the work must not keep it beyond the call.
  const HandlerTexts names(handler, label);
  ServeResource(names.texts, [&] { work(names.function.c_str()); });
}

// The value is the constant true; a failed command never comes here but is answered through Fail.
std::shared_ptr<ITextSerializable> BoolReply(const std::string& description) {
  return std::make_shared<CRestResponse<bool>>(std::make_shared<bool>(true), description);
}

// Logs `line` at error level and answers the error record with the same text, or with
// `description` when it is given.
std::shared_ptr<ITextSerializable> Fail(const char* function, const std::string& line, std::int32_t type,
                                        const std::string& description, std::int32_t code) {
  // The line goes to the log only, while the reply carries the description, class and code. A
  // caller that wants the same text in both places passes it twice, as handleEvents does for a
  // missing plug-in object.
  LogError(line.c_str(), function, kLogExtra);
  return RestErrorReply(type, description, code);
}

// The number is appended with nothing between, so the text must bring its own space: "returned
// error code: " and 7 give "returned error code: 7".
std::string WithCode(const std::string& text, int code) { return text + std::to_string(code); }

// The registered web client of that name; none for an empty name or while the plug-in object is
// being destroyed. The look-up holds the registration lock, so it never meets a client half
// added or half removed; the shared reference keeps the client alive for the whole request.
std::shared_ptr<CUserPlugin> FindClient(const std::string& name) {
  // An empty name is settled without touching the lock; callers answer it like an unknown name.
  if (name.empty()) return nullptr;
  // Taken before the plug-in object is fetched, so the fetch and the look-up form one step. It is
  // released on return, so the command or poll that follows does not block registration.
  std::lock_guard<std::mutex> lock(CSessionManagerHandler::registrationLock);
  CPluginInterface* plugin = CPluginInterface::getExistingInstance();
  return plugin != nullptr ? plugin->getPluginByName(WidenBytes(name)) : nullptr;
}

// ---- call commands ----

enum CommandValue : unsigned { kCallValue = 1, kContactValue = 2, kRouteValue = 4, kTonesValue = 8, kMutedValue = 16 };

// Handlers fill this by position, so the order of the fields matters. The bits in values steer
// RunCommand throughout: they decide which query keys are read, which texts are parsed and whether
// the call and contact pointers are set. For example, kCallValue | kRouteValue is 1 + 4 = 5, so
// the contact bit 2 and the tones bit 8 are off and those values are skipped.
struct CommandResource {
  const char* handler;
  const char* label;        // starts its log lines and error texts
  const char* description;  // of a successful reply
  unsigned values;          // the CommandValue bits it reads
  // Kept last with a default, so that only a resource with its own reply text has to name it.
  const char* noCommand = kNoCallCommand;
};

// What a command hands the runtime. The call and contact live as long as the operation.
struct CommandArguments {
  // Null unless the resource asks for a call; the same holds for the contact below. An operation
  // may therefore use only the arguments whose bits its resource sets.
  ICall* call = nullptr;
  IContact* contact = nullptr;
  // This default and the ones below stand when the resource does not read the value.
  int route = kRouteToHeadset;
  int tone = kRingToneUnknown;
  bool muted = false;
};

// Copies field by field, so a field added to the contact record reaches the runtime only with a
// line here. In RunCommand the source is declared before the target and so outlives it, which
// keeps the strings behind these pointers valid during the operation.
void CopyContact(const CRestContact& from, Contact& to) {
  to.setName(from.Name.c_str());
  to.setFriendlyName(from.FriendlyName.c_str());
  to.setId(from.Id);
  to.setSipUri(from.SipUri.c_str());
  to.setPhone(from.Phone.c_str());
  to.setEmail(from.Email.c_str());
  to.setWorkPhone(from.WorkPhone.c_str());
  to.setMobilePhone(from.MobilePhone.c_str());
  to.setHomePhone(from.HomePhone.c_str());
}

// The command road: read the values, find the client and its call command, parse the values in
// order (the first bad one ends the request), run the command, reply.
template <class Operation>
void RunCommand(const HttpRequest& request, HttpConnection& connection, const CommandResource& resource,
                Operation operation) {
  // Each path through this body sends one reply, and the early ones return straight after sending.
  // A new check must do the same, or a second reply would follow the first.
  Serve(resource.handler, resource.label, [&](const char* function) {
    const std::string label = resource.label;
    // Every value is read before anything is examined.
    const std::string name = getQueryValue(request, "name");
    // Gives an empty string for a value the resource does not declare, so a stray key in the query
    // has no effect on the command.
    const auto read = [&](CommandValue value, const char* key) {
      return (resource.values & value) != 0 ? getQueryValue(request, key) : std::string();
    };
    const std::string callText = read(kCallValue, "callID");
    const std::string contactText = read(kContactValue, "contact");
    const std::string routeText = read(kRouteValue, "route");
    const std::string tonesText = read(kTonesValue, "tones");
    const std::string mutedText = read(kMutedValue, "muted");

    CRestCall restCall;
    CRestContact restContact;
    // Looked up before any value is parsed, so a request with both an unknown name and a bad call
    // text is answered with the missing client.
    const std::shared_ptr<CUserPlugin> client = FindClient(name);
    if (!client) {
      CWebServiceHandler::sendJsonResponse(request, connection,
                                           Fail(function, kNoClient + name, kErrorRequest, kNoClient + name, 0));
      return;
    }
    // Checked ahead of the values as well: a client without a call command gets the internal error
    // even if its parameters are also bad.
    const CallCommandRef command = client->getCallCommand();
    if (!command) {
      CWebServiceHandler::sendJsonResponse(
          request, connection, Fail(function, label + ": " + kNoCallCommand, kErrorRuntime, resource.noCommand, kErrorInternal));
      return;
    }

    CommandArguments arguments;
    // Doubles as the stop flag. While it is empty the next value is parsed; once it is set the
    // later steps are skipped and it becomes the reply.
    std::shared_ptr<ITextSerializable> refusal;
    if ((resource.values & kCallValue) != 0) {
      // The detailed parse result goes to the log only. The web client sees "Invalid parameters"
      // with code 0, whichever value was bad.
      const std::int32_t result = restCall.populateCallFromJsonString(callText);
      if (result != kPopulateOk) {
        refusal = Fail(function, WithCode(label + ": Fail to populate call from Json string: ", result), kErrorRuntime,
                       kInvalidParameters, 0);
      }
    }
    if (!refusal && (resource.values & kContactValue) != 0) {
      const std::int32_t result = restContact.populateContactFromJsonString(contactText);
      if (result != kPopulateOk) {
        refusal = Fail(function, WithCode(label + ": Fail to populate contact from Json string: ", result),
                       kErrorRuntime, kInvalidParameters, 0);
      }
    }
    // The order of the conditions matters: getAudioRoute logs an error for text it does not know,
    // so it must not run for a resource without a route, whose text is empty, or after an earlier
    // refusal.
    if (!refusal && (resource.values & kRouteValue) != 0 &&
        CCallServicesHandler::getAudioRoute(routeText, arguments.route) != 0) {
      // Built without Fail because getAudioRoute has already logged the bad text; Fail would log
      // the failure a second time. The tone check below follows the same pattern.
      refusal = RestErrorReply(kErrorRuntime, kInvalidParameters, 0);
    }
    if (!refusal && (resource.values & kTonesValue) != 0 &&
        CCallServicesHandler::getRingTone(tonesText, arguments.tone) != 0) {
      refusal = RestErrorReply(kErrorRuntime, kInvalidParameters, 0);
    }
    if (refusal) {
      CWebServiceHandler::sendJsonResponse(request, connection, refusal);
      return;
    }

    // Built even for resources that take no call, from the record as constructed. Such a call is
    // never handed on, because the pointer below is set only when the bit is.
    CallID call(restCall.getId());
    call.setConferenceId(restCall.getConferenceId());
    call.setInConference(restCall.getInConference());
    Contact contact;
    CopyContact(restContact, contact);
    if ((resource.values & kCallValue) != 0) arguments.call = &call;
    if ((resource.values & kContactValue) != 0) arguments.contact = &contact;
    // This value has no refusal path: text that IsTrueText does not accept counts as not muted.
    // For other resources the text is empty and their operations ignore the flag.
    arguments.muted = IsTrueText(mutedText);

    // Runs on the request's own thread of control and with no registration lock held; client and
    // command are still referenced here.
    const int result = operation(*command, arguments);
    std::shared_ptr<ITextSerializable> reply;
    if (result == kTrilloOk) {
      LogInfo((label + ": Successful").c_str(), function, kLogExtra);
      reply = BoolReply(resource.description);
    } else {
      // The runtime's code appears in the log, in the description and as the record's code. With
      // "Hold Call" and 7, the log reads "Hold Call: Executing command returned error code: 7" and
      // the reply "Executing Hold Call command returned error code: 7".
      reply = Fail(function, WithCode(label + ": Executing command returned error code: ", result), kErrorRuntime,
                   WithCode("Executing " + label + " command returned error code: ", result), result);
    }
    CWebServiceHandler::sendJsonResponse(request, connection, reply);
  });
}

// ---- polling ----

// The queue a poll resource reads and how its failures read.
struct PollResource {
  const char* handler;
  const char* label;
  const char* queue;      // in "Couldn't get <queue> from Trillo3G"
  const char* noClient;   // the description's text before the name
};

// One poll of a web client's queue: `pop` moves the queue into the list, `replyOf` wraps it.
template <class List, class Pop, class ReplyOf>
void PollClient(const HttpRequest& request, HttpConnection& connection, const PollResource& resource, Pop pop,
                ReplyOf replyOf) {
  // Unlike RunCommand, the three outcomes meet in one reply variable and are sent at a single
  // place, so no branch returns early.
  Serve(resource.handler, resource.label, [&](const char* function) {
    const std::string name = getQueryValue(request, "name");
    // Filled by pop and shared with the reply on success. On failure it is dropped, and only the
    // error record is sent.
    auto list = std::make_shared<List>();
    const std::shared_ptr<CUserPlugin> client = FindClient(name);
    std::shared_ptr<ITextSerializable> reply;
    if (!client) {
      // The log and the reply may differ by a space: for "web1" the tight form answers "name
      // of:web1" while the log says "name of: web1".
      reply = Fail(function, kNoClient + name, kErrorRequest, resource.noClient + name, 0);
    } else if (const int result = pop(*client, list); result != kPopDone) {
      // The queue name completes both texts, so "CallEvents" gives "Couldn't get CallEvents from
      // Trillo3G" in the log and "Failed to get CallEvents from Trillo3G" in the reply.
      const std::string queue = resource.queue;
      reply = Fail(function, WithCode("Couldn't get " + queue + " from Trillo3G. Returned error code: ", result),
                   kErrorRuntime, WithCode("Failed to get " + queue + " from Trillo3G. Returned error code: ", result),
                   result);
    } else {
      LogInfo((std::string(resource.label) + ": Successful").c_str(), function, kLogExtra);
      reply = replyOf(list);
    }
    CWebServiceHandler::sendJsonResponse(request, connection, reply);
  });
}

// The runtime's call-manager state as the service reports it. Texts that do not fit the
// runtime's buffers are reported empty.
std::shared_ptr<CRestCallManagerState> ReadCallManagerState(ICallManagerState& state) {
  // Stays an empty list when the runtime gives no calls or the query fails; the active flag and
  // hold count are still reported.
  auto calls = std::make_shared<CallInfoList>();
  ICallList* list = nullptr;
  if (state.getCalls(&list) && list != nullptr) {
    const int count = list->count();
    for (int index = 0; index < count; ++index) {
      ICallInfo* info = list->item(index);
      // A missing entry is skipped, so the reported list can be shorter than count().
      if (info == nullptr) continue;
      // Declared inside the loop and zeroed on each pass, so text from one call cannot show up in
      // the next.
      char sessionId[64] = {};
      char16_t source[128] = {};
      if (!info->getSessionId(sessionId, static_cast<int>(sizeof sessionId))) sessionId[0] = '\0';
      // The size passed is in characters, 128, not in bytes; sizeof would give 256 and let the
      // runtime write past the end.
      if (!info->getCallSource(source, static_cast<int>(std::size(source)))) source[0] = u'\0';
      // Forces an end on both buffers even if the runtime filled them completely. At most 63
      // characters of session id and 127 of source remain.
      sessionId[sizeof sessionId - 1] = '\0';
      source[std::size(source) - 1] = u'\0';
      calls->push_back(std::make_shared<CRestCallInfo>(info->callId(), sessionId, source, info->isCallActive()));
    }
  }
  return std::make_shared<CRestCallManagerState>(state.hasActiveCall(), state.numberOfHoldCalls(), calls);
}

using ManagerStateRef = std::unique_ptr<ICallManagerState, RuntimeRelease>;

}  // namespace

// The base class is set up first, then the path is extended and the table installed. The manager
// is stored as a plain pointer and not deleted here, so it must stay valid as long as state
// requests can arrive.
CCallServicesHandler::CCallServicesHandler(const std::string& resourcePath, ISessionManager* manager)
    : CWebServiceHandler(resourcePath) {
  servicePath += "/CallServices";
  handlerTable = kHandlerTable;
  s_sessionManager = manager;
}

// Returns 0 and sets the route, or returns 2 and leaves it untouched. The match is exact, so
// "toheadset" and an empty text are both refused. Failures are logged here, which lets callers
// reply without logging again.
int CCallServicesHandler::getAudioRoute(const std::string& text, int& route) {
  const char* const function = "CCallServicesHandler::getAudioRoute";
  LogDebug("Into CCallServicesHandler::getAudioRoute() method...", function, kLogExtra);
  if (text == "ToHeadset" || text == "ToSpeaker") {
    route = text == "ToHeadset" ? kRouteToHeadset : kRouteToSpeaker;
    LogDebug("Leave CCallServicesHandler::getAudioRoute() method...", function, kLogExtra);
    return 0;
  }
  LogError(("Audio Route: Invalid parameter: " + text).c_str(), function, kLogExtra);
  LogDebug("Leave CCallServicesHandler::getAudioRoute() method: Invalid parameter...", function, kLogExtra);
  return 2;
}

// Has the same contract as getAudioRoute: 0 with the tone set, or 2 with it unchanged and the
// error logged. "Unknown" is the one text accepted, so an incoming call with any other tones value
// is refused before the runtime is asked.
int CCallServicesHandler::getRingTone(const std::string& text, int& tone) {
  const char* const function = "CCallServicesHandler::getRingTone";
  LogDebug("Into CCallServicesHandler::getRingTone() method...", function, kLogExtra);
  if (text == "Unknown") {
    tone = kRingToneUnknown;
    LogDebug("Leave CCallServicesHandler::getRingTone() method...", function, kLogExtra);
    return 0;
  }
  LogError(("Ring Tone: Invalid parameter: " + text).c_str(), function, kLogExtra);
  LogDebug("Leave CCallServicesHandler::getRingTone() method: Invalid parameter...", function, kLogExtra);
  return 2;
}

// ---- state and polling ----

void CCallServicesHandler::handleCallManagerState(const HttpRequest& request, HttpConnection& connection) {
  Serve("handleCallManagerState", "Call Manager State", [&](const char* function) {
    // Loaded once, so the null test and the call below use the same pointer even if a constructor
    // stores another one in between.
    ISessionManager* manager = s_sessionManager.load();
    ICallManagerState* received = nullptr;
    // A missing manager is turned into a result code, so it shares the failure reply with errors
    // from the runtime itself.
    const int result = manager != nullptr ? manager->getCallManagerState(&received) : kTrilloNotAvailable;
    const ManagerStateRef state(received);  // released after the reply, whatever happens
    std::shared_ptr<ITextSerializable> reply;
    if (result != kTrilloOk) {
      reply = Fail(function,
                   WithCode("Call Manager State: Couldn't get CallManagerState from Trillo3G. Returned error code: ", result),
                   kErrorRuntime, WithCode("Failed to get CallManagerState from Trillo3G. Returned error code: ", result),
                   result);
    } else if (!state) {
      // Covers a runtime that reports success but hands back no object; without this branch the
      // dereference below would hit null.
      const char* const text = "Internal Error(CallManagerState): CallManagerState is NULL";
      reply = Fail(function, text, kErrorRuntime, text, kErrorInternal);
    } else {
      // The record is built while the state reference is still held, since its calls are read
      // through that object.
      auto record = ReadCallManagerState(*state);
      LogInfo("Call Manager State: Successful", function, kLogExtra);
      reply = std::make_shared<CRestResponse<CRestCallManagerState>>(std::move(record), "Call Manager State");
    }
    sendJsonResponse(request, connection, reply);
  });
}

// Reads the queue of the plug-in object itself, so it needs no name; handleSMCallEvents is the
// counterpart for one client's queue.
void CCallServicesHandler::handleEvents(const HttpRequest& request, HttpConnection& connection) {
  Serve("handleEvents", "Session Events", [&](const char* function) {
    auto list = std::make_shared<IntList>();
    CPluginInterface* plugin = CPluginInterface::getExistingInstance();
    std::shared_ptr<ITextSerializable> reply;
    if (plugin == nullptr) {
      const char* const text = "Server wasn't started in plugin mode through pure";
      // Without a plug-in object there is no queue to read, which is answered as a request error
      // with code 0.
      reply = Fail(function, text, kErrorRequest, text, 0);
    } else if (const int result = plugin->popSessionManagerEvents(list); result != 0) {
      reply = Fail(function, WithCode("Couldn't get SessionEvents from Trillo3G. Returned error code: ", result),
                   kErrorRuntime, WithCode("Failed to get SessionEvents from Trillo3G. Returned error code: ", result),
                   result);
    } else {
      LogInfo("Session Events: Successful", function, kLogExtra);
      reply = std::make_shared<CRestResponse<IntList>>(list, "Session Events");
    }
    sendJsonResponse(request, connection, reply);
  });
}

// Each web client has its own queue of these events, so one client's poll does not go through the
// plug-in-wide queue that handleEvents empties.
void CCallServicesHandler::handleSMCallEvents(const HttpRequest& request, HttpConnection& connection) {
  const PollResource resource{"handleSMCallEvents", "Session Call Events", "SessionCallEvents", kNoClient};
  PollClient<IntList>(
      request, connection, resource,
      [](CUserPlugin& client, const std::shared_ptr<IntList>& list) { return client.popSessionManagerEvents(list); },
      [](const std::shared_ptr<IntList>& list) {
        return std::make_shared<CRestResponse<IntList>>(list, "Session Call Events");
      });
}

void CCallServicesHandler::handleCallEvents(const HttpRequest& request, HttpConnection& connection) {
  const PollResource resource{"handleCallEvents", "Call Events", "CallEvents", kNoClientTight};
  PollClient<SerializableList>(
      request, connection, resource,
      [](CUserPlugin& client, const std::shared_ptr<SerializableList>& list) { return client.popCallEvents(list); },
      [](const std::shared_ptr<SerializableList>& list) {
        // Call events and call requests travel in the same list type, so the reply is told
        // explicitly what kind of array it carries.
        return std::make_shared<CRestResponse<SerializableList>>(kTypeCallStateArray, list, "Call Events");
      });
}

// Differs from handleCallEvents in the queue it pops and in the array type, here contacts; the two
// must be changed together when the pairing changes.
void CCallServicesHandler::handleCallRequests(const HttpRequest& request, HttpConnection& connection) {
  const PollResource resource{"handleCallRequests", "Call Requests", "CallRequests", kNoClientTight};
  PollClient<SerializableList>(
      request, connection, resource,
      [](CUserPlugin& client, const std::shared_ptr<SerializableList>& list) { return client.popCallRequests(list); },
      [](const std::shared_ptr<SerializableList>& list) {
        return std::make_shared<CRestResponse<SerializableList>>(kTypeContactArray, list, "Call Requests");
      });
}

// ---- call commands ----

void CCallServicesHandler::handleIncomingCall(const HttpRequest& request, HttpConnection& connection) {
  // Declares four values, 1 + 2 + 4 + 8 = 15. The command takes the tone before the route,
  // although the route is parsed first; both are plain ints, so swapping them would still compile.
  RunCommand(request, connection,
             {"handleIncomingCall", "Incoming Call", "Incoming Call", kCallValue | kContactValue | kRouteValue | kTonesValue},
             [](ICallCommand& command, const CommandArguments& a) {
               return command.IncomingCall(a.call, a.contact, a.tone, a.route);
             });
}

// Takes the same values as an incoming call except the tones, so a tones key in the query is
// ignored.
void CCallServicesHandler::handleOutgoingCall(const HttpRequest& request, HttpConnection& connection) {
  RunCommand(request, connection,
             {"handleOutgoingCall", "Outgoing Call", "Outgoing Call", kCallValue | kContactValue | kRouteValue},
             [](ICallCommand& command, const CommandArguments& a) {
               return command.OutgoingCall(a.call, a.contact, a.route);
             });
}

void CCallServicesHandler::handleTerminateCall(const HttpRequest& request, HttpConnection& connection) {
  RunCommand(request, connection, {"handleTerminateCall", "Terminate Call", "Terminate Call", kCallValue},
             [](ICallCommand& command, const CommandArguments& a) { return command.TerminateCall(a.call); });
}

void CCallServicesHandler::handleAnswerCall(const HttpRequest& request, HttpConnection& connection) {
  // The log lines and the reply say "Answered Call", after the runtime's command, while the
  // resource in the table is "AnswerCall".
  RunCommand(request, connection, {"handleAnswerCall", "Answered Call", "Answered Call", kCallValue},
             [](ICallCommand& command, const CommandArguments& a) { return command.AnsweredCall(a.call); });
}

void CCallServicesHandler::handleHoldCall(const HttpRequest& request, HttpConnection& connection) {
  RunCommand(request, connection, {"handleHoldCall", "Hold Call", "Hold Call", kCallValue},
             [](ICallCommand& command, const CommandArguments& a) { return command.HoldCall(a.call); });
}

void CCallServicesHandler::handleResumeCall(const HttpRequest& request, HttpConnection& connection) {
  RunCommand(request, connection, {"handleResumeCall", "Resume Call", "Resume Call", kCallValue},
             [](ICallCommand& command, const CommandArguments& a) { return command.ResumeCall(a.call); });
}

// Reads no call, only the flag, so the runtime is not told of a particular call. It supplies its
// own reply text for a missing command, while the log keeps the shared one.
void CCallServicesHandler::handleMuteCall(const HttpRequest& request, HttpConnection& connection) {
  RunCommand(request, connection,
             {"handleMuteCall", "Mute Call", "Mute Call", kMutedValue, "Internal Error(CallCommand): CallComand is NULL"},
             [](ICallCommand& command, const CommandArguments& a) { return command.MuteCall(a.muted); });
}

// The call is parsed before the contact, so when both are bad only the call's error is logged.
void CCallServicesHandler::handleInsertCall(const HttpRequest& request, HttpConnection& connection) {
  RunCommand(request, connection, {"handleInsertCall", "Insert Call", "Insert Call", kCallValue | kContactValue},
             [](ICallCommand& command, const CommandArguments& a) { return command.InsertCall(a.call, a.contact); });
}

// The route applies to the call given in the request, so both must parse before the runtime is
// asked.
void CCallServicesHandler::handleSetAudioRoute(const HttpRequest& request, HttpConnection& connection) {
  RunCommand(request, connection, {"handleSetAudioRoute", "Set Audio Route", "Set Audio Route", kCallValue | kRouteValue},
             [](ICallCommand& command, const CommandArguments& a) { return command.SetAudioRoute(a.call, a.route); });
}

// The conference id has no query key of its own: it comes inside the call text, and RunCommand
// copies it into the CallID. The log label "Set ConferenceId" and the reply's "Set Conference Id"
// are separate strings.
void CCallServicesHandler::handleSetConferenceId(const HttpRequest& request, HttpConnection& connection) {
  RunCommand(request, connection, {"handleSetConferenceId", "Set ConferenceId", "Set Conference Id", kCallValue},
             [](ICallCommand& command, const CommandArguments& a) { return command.SetConferenceId(a.call); });
}

// Takes a contact and no call, so the call pointer in the arguments is null here and must not be
// used.
void CCallServicesHandler::handleMakeCall(const HttpRequest& request, HttpConnection& connection) {
  RunCommand(request, connection, {"handleMakeCall", "Make Call", "Make Call", kContactValue},
             [](ICallCommand& command, const CommandArguments& a) { return command.MakeCall(a.contact); });
}

}  // namespace Velmora::Rest
