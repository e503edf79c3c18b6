// ica-double: a stand-in for the receiver's ICA client object, for tests. It serves the client's
// class as a local server on the session bus (the test's own bus) and is driven through its
// standard input, one command a line, each answered by one line on its standard output
// ("OK [<detail>]" or "ERROR <message>"); "ready" is printed once it serves:
//
//   session <name> [refuse]   a session that can be monitored (refuse: the client refuses to)
//   nosessions                no session can be monitored
//   namecount <n>|sessions    the number of names an enumeration answers (the sessions' by default)
//   connected on|off          whether the monitored session is connected
//   strings <server> <user> <domain>   the session strings 0, 1 and 2 ("-" for an empty one)
//   logon | disconnect | windowcreated | windowdestroyed | attach | detach    the client's events
//   monitored                 OK [<the name monitored now>]
//   calls                     OK <each monitoring call so far: enum start:<name> stop:<name> close>
//   forget                    forgets the calls
//   sinks                     OK <number of advised event sinks>
//   quit                      ends the program
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ica_client/IcaClientApi.h"
#include "platform/Text.h"
#include "local_server_double/LocalServerDouble.h"

namespace IcaClient {
namespace {

using LocalServerDouble::Fired;

// What the commands set and the client's methods answer from. Both sides take the lock for each
// access, and it is not recursive, so code that holds it must not call anything that locks the
// model again.
struct ClientModel {
  std::mutex lock;
  std::vector<std::pair<std::string, bool>> sessions;  // name, accepted
  // Empty while no session is monitored.
  std::string monitored;
  bool connected = true;
  std::string strings[3] = {"server.example.test", "ada", "EXAMPLE"};
  // Counts up with each successful enumeration: 100, then 101. Issued handles are not remembered.
  LONG nextHandle = 100;
  LONG nameCount = -1;  // the sessions' when negative
  // Enumerations, handle closings and monitoring calls in the order they came, until "forget"
  // empties the list.
  std::vector<std::string> calls;
};

// One model for the whole process, so all client objects share the same sessions and call log.
ClientModel& Model() {
  static ClientModel model;
  return model;
}

std::u16string U16(const std::string& text) { return Velmora::Platform::ToUtf16(text); }

HRESULT Text(DispCall& call, const char* value) {
  call.result = Variant::Text(U16(value));
  return S_OK;
}

// The client object itself. It keeps nothing but its event connection point; the method handlers
// ignore the object they are given and work on the shared model or return fixed values.
class CICAClient final
    : public ComObject<CICAClient, DispatchImpl<CICAClient, IICAClient>, ConnectionPointContainerImpl<CICAClient>> {
 public:
  // The connection point has to exist before a sink can be advised or an event fired, so it is
  // added at construction; the member only points to it.
  CICAClient() : m_events(&AddConnectionPoint(_IICAClientEvents::kIid)) {}
  ConnectionPoint& Events() { return *m_events; }

  static const DispInterface& Description() { return ClientDescription(); }
  // Maps a DISPID and kind of call to its code. Each pair has to agree with a row of
  // ClientDescription(), so a new method needs an entry in both.
  static const DispatchMap<CICAClient>& Handlers() {
    static const DispatchMap<CICAClient> handlers{
        {{DISPID_IsConnected, DISPATCH_METHOD}, [](CICAClient&, DispCall& call) {
           std::lock_guard<std::mutex> guard(Model().lock);
           call.result = Variant::Bool(Model().connected);
           return S_OK;
         }},
        {{DISPID_ClientName, DISPATCH_PROPERTYGET}, [](CICAClient&, DispCall& call) { return Text(call, "workstation-7"); }},
        {{DISPID_ClientAddress, DISPATCH_PROPERTYGET}, [](CICAClient&, DispCall& call) { return Text(call, "workstation-7.example.test"); }},
        {{DISPID_ServerName, DISPATCH_PROPERTYGET}, [](CICAClient&, DispCall& call) { return Text(call, "desktops.example.test"); }},
        {{DISPID_PublishedName, DISPATCH_PROPERTYGET}, [](CICAClient&, DispCall& call) { return Text(call, "Office Desktop"); }},
        {{DISPID_SessionId, DISPATCH_PROPERTYGET}, [](CICAClient&, DispCall& call) {
           call.result = Variant::Int32(7);
           return S_OK;
         }},
        {{DISPID_GetSessionString, DISPATCH_METHOD}, [](CICAClient&, DispCall& call) {
           const LONG index = call.args[0].lVal;
           // Checked before the index reaches the array of three strings.
           if (index < 0 || index > 2) return E_INVALIDARG;
           std::lock_guard<std::mutex> guard(Model().lock);
           call.result = Variant::Text(U16(Model().strings[index]));
           return S_OK;
         }},
        {{DISPID_EnumerateCCMSessions, DISPATCH_METHOD}, [](CICAClient&, DispCall& call) {
           std::lock_guard<std::mutex> guard(Model().lock);
           // Logged before the outcome is known, so "calls" also shows enumerations that failed.
           Model().calls.push_back("enum");
           // Without sessions the enumeration fails and uses up no handle.
           if (Model().sessions.empty()) return E_FAIL;
           call.result = Variant::Int32(Model().nextHandle++);
           return S_OK;
         }},
        {{DISPID_GetEnumNameCount, DISPATCH_METHOD}, [](CICAClient&, DispCall& call) {
           std::lock_guard<std::mutex> guard(Model().lock);
           const LONG sessions = static_cast<LONG>(Model().sessions.size());
           // The count can be made to disagree with the list: with two sessions and "namecount 5"
           // it answers 5, while indexes 2 to 4 are refused by GetEnumNameByIndex.
           call.result = Variant::Int32(Model().nameCount < 0 ? sessions : Model().nameCount);
           return S_OK;
         }},
        {{DISPID_GetEnumNameByIndex, DISPATCH_METHOD}, [](CICAClient&, DispCall& call) {
           // The first argument is the enumeration handle, which is not compared with the ones
           // issued; the index comes second.
           const LONG index = call.args[1].lVal;
           std::lock_guard<std::mutex> guard(Model().lock);
           if (index < 0 || index >= static_cast<LONG>(Model().sessions.size())) return E_INVALIDARG;
           call.result = Variant::Text(U16(Model().sessions[index].first));
           return S_OK;
         }},
        {{DISPID_CloseEnumHandle, DISPATCH_METHOD}, [](CICAClient&, DispCall& call) {
           std::lock_guard<std::mutex> guard(Model().lock);
           Model().calls.push_back("close");
           call.result = Variant::Int32(0);
           return S_OK;
         }},
        {{DISPID_StartMonitoringCCMSession, DISPATCH_METHOD}, [](CICAClient&, DispCall& call) {
           // The model keeps names in UTF-8, so the BSTR is converted before it is logged and
           // compared.
           const std::string name = Velmora::Platform::ToUtf8(std::u16string(BstrView(call.args[0].bstrVal)));
           std::lock_guard<std::mutex> guard(Model().lock);
           // Logged before the search, so refused and unknown names appear among the calls as
           // well.
           Model().calls.push_back("start:" + name);
           // The search goes on past a refused entry, so a name added first with "refuse" and
           // later without it is accepted.
           for (const auto& [session, accepted] : Model().sessions) {
             if (session == name && accepted) {
               // Replaces a session monitored before, without a stop entry in the log.
               Model().monitored = name;
               return S_OK;
             }
           }
           // An unknown or refused name leaves the monitored session unchanged.
           return E_FAIL;
         }},
        {{DISPID_StopMonitoringCCMSession, DISPATCH_METHOD}, [](CICAClient&, DispCall& call) {
           const std::string name = Velmora::Platform::ToUtf8(std::u16string(BstrView(call.args[0].bstrVal)));
           std::lock_guard<std::mutex> guard(Model().lock);
           Model().calls.push_back("stop:" + name);
           // Stopping another name succeeds too but leaves the monitored session alone.
           if (Model().monitored == name) Model().monitored.clear();
           return S_OK;
         }},
    };
    return handlers;
  }

 private:
  ConnectionPoint* m_events;
};


// Carries out one command line and returns its one-line answer. Each command is matched together
// with its number of arguments, so a known command with the wrong ones falls through to the error
// at the end.
std::string Run(CICAClient& client, const std::string& line) {
  // Words are split at white space, so a session name or string cannot contain a blank.
  std::istringstream words(line);
  std::string command;
  words >> command;
  std::vector<std::string> args;
  for (std::string word; words >> word;) args.push_back(word);
  ClientModel& model = Model();
  if (command == "session" && (args.size() == 1 || (args.size() == 2 && args[1] == "refuse"))) {
    std::lock_guard<std::mutex> guard(model.lock);
    // A session is accepted exactly when the second word, "refuse", is absent.
    model.sessions.emplace_back(args[0], args.size() == 1);
    return "OK";
  }
  if (command == "nosessions" && args.empty()) {
    std::lock_guard<std::mutex> guard(model.lock);
    // Only the list is emptied; the monitored name and the logged calls stay.
    model.sessions.clear();
    return "OK";
  }
  if (command == "namecount" && args.size() == 1) {
    std::lock_guard<std::mutex> guard(model.lock);
    if (args[0] == "sessions") {
      model.nameCount = -1;
      return "OK";
    }
    try {
      const long long count = std::stoll(args[0]);
      // Read as long long so that a count too large for LONG is caught before the cast. Negative
      // counts are refused because a negative nameCount means the number of sessions.
      if (count < 0 || count > 0x7FFFFFFF) return "ERROR the count is from 0 to 2147483647";
      model.nameCount = static_cast<LONG>(count);
      return "OK";
    } catch (const std::exception&) {
      // Reached for text without a leading number and for numbers beyond long long, as std::stoll
      // throws for both.
      return "ERROR the count is a number";
    }
  }
  if (command == "connected" && args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
    std::lock_guard<std::mutex> guard(model.lock);
    model.connected = args[0] == "on";
    return "OK";
  }
  if (command == "strings" && args.size() == 3) {
    std::lock_guard<std::mutex> guard(model.lock);
    // The dash is needed because splitting at white space cannot yield an empty word.
    for (int i = 0; i < 3; ++i) model.strings[i] = args[i] == "-" ? "" : args[i];
    return "OK";
  }
  if (args.empty()) {
    // Events are fired without the model's lock, so a sink that calls back into the client while
    // handling one can still get its answer.
    if (command == "logon") return Fired(client.Events().Fire(DISPID_OnLogon, {}));
    if (command == "disconnect") return Fired(client.Events().Fire(DISPID_OnDisconnect, {}));
    if (command == "windowcreated") {
      // In the order of the event's table row: type 1 at position 0, 0, sized 800 by 600.
      return Fired(client.Events().Fire(DISPID_OnWindowCreated, {Variant::Int32(1), Variant::Int32(0), Variant::Int32(0),
                                                                 Variant::Int32(800), Variant::Int32(600)}));
    }
    if (command == "windowdestroyed") return Fired(client.Events().Fire(DISPID_OnWindowDestroyed, {Variant::Int32(1)}));
    if (command == "attach") return Fired(client.Events().Fire(DISPID_OnSessionAttach, {Variant::Int32(1)}));
    if (command == "detach") return Fired(client.Events().Fire(DISPID_OnSessionDetach, {Variant::Int32(1)}));
    if (command == "monitored") {
      std::lock_guard<std::mutex> guard(model.lock);
      return model.monitored.empty() ? "OK" : "OK " + model.monitored;
    }
    if (command == "calls") {
      std::lock_guard<std::mutex> guard(model.lock);
      std::string calls;
      // Each entry brings its own leading blank, giving "OK enum start:a close", or just "OK" when
      // nothing was called.
      for (const std::string& call : model.calls) calls += " " + call;
      return "OK" + calls;
    }
    if (command == "forget") {
      std::lock_guard<std::mutex> guard(model.lock);
      model.calls.clear();
      return "OK";
    }
    if (command == "sinks") return "OK " + std::to_string(client.Events().ConnectionCount());
  }
  return "ERROR unknown command or wrong arguments: " + line;
}

}  // namespace
}  // namespace IcaClient

int main() {
  using namespace IcaClient;
  // Serve gets the class id and three functions: one registers the interface tables, one makes the
  // client object and one runs a command line against it.
  return LocalServerDouble::Serve<CICAClient>(
      CLSID_ICAClient, [] { RegisterInterfaces(); }, [] { return CICAClient::Make(); },
      [](CICAClient& client, const std::string& line) { return Run(client, line); });
}
