// A double of the UC-One client's local web interface, for tests: an HTTP and websocket server on
// 127.0.0.1 at a port of the system's choosing. It hands out session ids at POST /connect,
// answers the commands of GET /api, opens the notification channel at GET /channel (websocket)
// and pushes notifications on it. Every request is recorded. Test controls make it fail in each
// way the real client can: replies that are not JSON or lack the session id, HTTP 500, silence,
// a refused or unanswered websocket upgrade, a channel that stays silent or is closed, and a
// restart that forgets every session.
//
// It also serves as an HTTP proxy for such requests (a request whose target is an absolute URL is
// handled as if it were sent to the double directly, and recorded as having come through a proxy).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Velmora::Sdk {

struct UcOneRequest {
  std::string kind;    // "connect", "api", "channel" or "other"
  std::string method;  // "GET", "POST", ...
  std::string path;
  std::string rawQuery;                       // as received, without "?"
  std::map<std::string, std::string> query;   // names and values percent-decoded
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  bool viaProxy = false;
};

class UcOneDouble {
 public:
  // How POST /connect is answered.
  enum class ConnectReply { Session, NotJson, MissingSession, ServerError, Silent };
  // How GET /channel is answered: open with the registration notification, refuse the upgrade
  // (403), open without a word, or never answer at all.
  enum class ChannelMode { Accept, Refuse, Silent, Hang };

  UcOneDouble();
  ~UcOneDouble();
  UcOneDouble(const UcOneDouble&) = delete;
  UcOneDouble& operator=(const UcOneDouble&) = delete;

  unsigned short Port() const;

  void SetConnectReply(ConnectReply reply);
  void SetChannelMode(ChannelMode mode);
  // The "accepted" value of the registration notification a new channel gets.
  void SetRegistrationAccepted(bool accepted);
  // The id the next successful registration hands out (then random ids again).
  void SetNextSessionId(const std::string& id);
  // GET /api waits this long before it answers; with `silent` it never answers.
  void SetApiDelayMs(int delayMs);
  void SetApiSilent(bool silent);

  // The UC-One client restarted: every session id is unknown from now on.
  void DropSessions();
  // Closes every open channel (a websocket close from the server's side).
  void CloseChannels();
  // Sends a text message on every open channel; answers how many channels it went to. A NewCall or
  // CallState notification also tells the client of its call (the parameters but the state).
  int Push(const std::string& text);
  // Whether the client carries out the call commands of GET /api by itself (off at first): once a
  // command is answered, the client's call changes and a CallState notification goes out on every
  // channel: CallAnswer -> "open", CallHold with hold=1 -> "onhold" (0 -> "open"), CallHangup ->
  // "closed" (the call is gone).
  void FollowCalls(bool follow);
  int OpenChannels() const;

  // The id of the last successful registration ("" before any).
  std::string LastSessionId() const;
  std::vector<UcOneRequest> Requests() const;
  void ClearRequests();
  // Waits until at least `count` recorded requests satisfy `match`.
  bool WaitFor(const std::function<bool(const UcOneRequest&)>& match, std::size_t count, int timeoutMs) const;
  bool WaitForOpenChannels(int count, int timeoutMs) const;

  // A notification message: {"notification":{"event":<event>,"parameters":<parametersJson>}}; an
  // empty `parametersJson` leaves "parameters" out.
  static std::string Notification(const std::string& event, const std::string& parametersJson);

  struct Impl;  // the server, in the .cpp

 private:
  std::unique_ptr<Impl> m_impl;
};

// The commands GET /api knows.
const std::vector<std::string>& UcOneCommands();

}  // namespace Velmora::Sdk
