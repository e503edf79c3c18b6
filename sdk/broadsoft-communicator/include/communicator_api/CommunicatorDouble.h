// The Broadsoft communicator's double, inside libCommunicatorApiV2.so beside the interface it
// serves: a test loads a connector library into it (`connectorMain` runs on a thread of its own,
// as the communicator runs it), plays the communicator's notifications, which reach the connector's
// observer from inside its next `processEvents`, and reads the interface calls the connector made.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "communicator_api/CommunicatorApi.h"

namespace CommunicatorApi::Double {

class VLM_COMMUNICATOR_API Communicator {
 public:
  // The process's one communicator.
  static Communicator& Instance();

  // Loads the connector library and starts its `connectorMain`. False when it cannot be loaded or
  // has no such export, or a connector is loaded already.
  bool LoadConnector(const std::string& library);
  // Waits for `connectorMain` to return: its result, or -1 when it still runs after `timeoutMs`.
  int WaitForExit(int timeoutMs);
  // Once `connectorMain` returned (the user signed out first, when it had not): lets the library go
  // (it stays in the process until it ends) and forgets the calls, the scripted results and the
  // events not delivered.
  void UnloadConnector(int timeoutMs);

  // The next `count` connect calls fail (with 1).
  void RefuseConnects(int count);
  // The result of every later call of `operation` ("answerCall", "setPresence", ...).
  void SetResult(const std::string& operation, ApiResult result);

  // Notifications, delivered in order inside the connector's next processEvents. A successful
  // connect plays 1 (connecting) and then 2 (connected) by itself.
  void ConnectionState(std::int32_t state);
  void SignOut();
  void NewCall(std::int32_t id, const std::string& uri, bool outgoing);
  void CallState(std::int32_t id, std::int32_t state);
  void CallTerminated(std::int32_t id);
  void MuteState(bool muted);
  void ContactPresence(std::int32_t contact, PresenceState state);
  void Notify(std::function<void(ApiObserver&)> notification);
  // Waits until every notification played so far has been delivered.
  bool WaitDelivered(int timeoutMs);

  // The interface calls the connector made, in order: "connect <id> <version> <enabled> <language>
  // <name>|<vendor>|<description>", "receiveEvents 31", "requestContactProperties 0",
  // "requestContactPresence 0", "answerCall", "hangupCall", "holdCall 1", "muteCall 0",
  // "sendDTMF 5", "setPresence 3 <note>", "startCommunication 2 <address>...".
  std::vector<std::string> Calls();
  void ForgetCalls();
  // Waits until `call` is among the calls made.
  bool WaitCall(const std::string& call, int timeoutMs);
  // How often the connector called processEvents.
  std::uint64_t ProcessedEvents();

  // Used by the interface.
  void Attach(Api* api, ApiObserver* observer);
  void Detach(Api* api);
  ApiResult Record(const std::string& operation, const std::string& arguments = {});
  ApiResult Connect(const ConnectionInfo& info);
  ApiResult Deliver(Api* api);

 private:
  Communicator() = default;
  struct State;
  State& state();
};

}  // namespace CommunicatorApi::Double
