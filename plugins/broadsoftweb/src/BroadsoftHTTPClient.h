// The Broadsoft web plug-in's side of the UC-One client's local web interface: registration as a
// headset client (POST /connect, which hands out a session id) and the commands (GET /api with
// the session id, the command name and its parameters in the query). One client serialises all
// its requests; a registration in progress keeps a second one from starting.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "webcommon/HttpAdapter.h"

enum BroadsoftPresence : std::int32_t {
  Offline = 0,
  Online = 1,
  Chatty = 2,
  Away = 3,
  ExtAway = 4,
  Busy = 5,
};

// The registration body: compact JSON, members in key order, one line feed at the end.
std::string BroadsoftRegistrationBody(const std::string& applicationId, const std::string& version);

class BroadsoftHTTPClient {
 public:
  // `baseUrl`: scheme, host and port, no trailing slash. The application id is a secret: it is
  // masked wherever the library logs.
  BroadsoftHTTPClient(std::unique_ptr<Velmora::IHTTPAdapter> adapter, std::string baseUrl, std::string applicationId);

  // True when the plug-in holds a valid session: the one it had, if it still answers, or a new one.
  bool connect();
  std::string currentSessionId();
  void clearSessionId();

  // The exchange's HTTPRequestStatus: 0 on success.
  std::int32_t sendRequest(const std::string& command, const std::map<std::string, std::string>& parameters);

  bool requestUCVersion();
  bool subscribeEvents();
  bool requestContacts();
  bool showClientWindow();
  bool startCommunication(const std::string& number);
  bool setPresence(BroadsoftPresence presence);
  bool callHold(bool hold);
  bool callAnswer();
  bool callHangup();
  bool callMute(bool mute);
  bool callSendDTMF(const std::string& key);

 private:
  std::unique_ptr<Velmora::IHTTPAdapter> adapter;
  std::string sessionId;
  std::mutex lock;
  std::mutex connecting;  // held for a whole connect, so two threads never register at once
  std::string m_baseUrl;
  std::string m_applicationId;
};
