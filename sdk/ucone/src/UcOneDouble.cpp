// The double's server: one thread runs every connection asynchronously on one io_context, so the
// connections' state needs no lock; the controls post their work to that thread.
#include "ucone/UcOneDouble.h"

#include <json/json.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "foundation/Strings.h"

namespace Velmora::Sdk {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Yields 32 lower-case hex digits. The engine returns full 64-bit values and 16 divides their
// range evenly, so the modulo favours no digit.
std::string RandomSessionId() {
  static std::mt19937_64 engine{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id.push_back(digits[engine() % 16]);
  return id;
}

// Turns the parsed HTTP message into the record that is both kept for the tests and used for
// routing, so `kind` and `query` decide what HttpSession does with the request.
UcOneRequest Describe(const http::request<http::string_body>& request) {
  UcOneRequest out;
  out.method = std::string(request.method_string());
  std::string target(request.target());
  // An absolute URL: the request came through the double as a proxy.
  const std::size_t scheme = target.find("://");
  if (target.rfind("http", 0) == 0 && scheme != std::string::npos) {
    out.viaProxy = true;
    const std::size_t slash = target.find('/', scheme + 3);
    target = slash == std::string::npos ? "/" : target.substr(slash);
  }
  const std::size_t question = target.find('?');
  out.path = target.substr(0, question);
  if (question != std::string::npos) {
    out.rawQuery = target.substr(question + 1);
    std::size_t start = 0;
    // Pairs are split before they are decoded, so an encoded "&" or "=" stays inside its value.
    // With "cmd=CallHold&hold=1" (19 characters) the first pair ends at 12, the second runs from
    // 13 to 19, and start becomes 20, which ends the loop. Empty pairs are skipped, a name without
    // "=" gets an empty value, and the last of several equal names wins.
    while (start <= out.rawQuery.size()) {
      std::size_t end = out.rawQuery.find('&', start);
      if (end == std::string::npos) end = out.rawQuery.size();
      const std::string pair = out.rawQuery.substr(start, end - start);
      if (!pair.empty()) {
        const std::size_t equals = pair.find('=');
        out.query[Velmora::UrlUnescape(pair.substr(0, equals))] =
            equals == std::string::npos ? std::string() : Velmora::UrlUnescape(pair.substr(equals + 1));
      }
      start = end + 1;
    }
  }
  for (const auto& field : request) {
    std::string name(field.name_string());
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a plain char above 0x7F can be.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out.headers[name] = std::string(field.value());
  }
  out.body = request.body();
  if (out.path == "/connect") {
    out.kind = "connect";
  } else if (out.path == "/api") {
    out.kind = "api";
  } else if (out.path == "/channel") {
    out.kind = "channel";
  } else {
    out.kind = "other";
  }
  return out;
}

std::string Quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

}  // namespace

// Api compares the "cmd" value with these names exactly, case included; a name that is absent here
// is answered with 400.
const std::vector<std::string>& UcOneCommands() {
  static const std::vector<std::string> commands{
      "RequestUCVersion", "SubscribeEvents", "RequestContacts", "ShowClientWindow", "StartCommunication", "SetPresence",
      "CallHold",         "CallAnswer",      "CallHangup",      "CallMute",         "CallSendDTMF"};
  return commands;
}

class ChannelSession;

// State shared by the test's threads and the io thread. The fields under `lock` may be touched
// from either side; `channels` and `parked` have no lock and belong to the io thread while it
// runs. `lock` is not recursive, so a method that takes it must not be called with it held.
struct UcOneDouble::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex lock;
  mutable std::condition_variable changed;
  // Controls and records (under `lock`).
  ConnectReply connectReply = ConnectReply::Session;
  ChannelMode channelMode = ChannelMode::Accept;
  bool registrationAccepted = true;
  std::string nextSessionId;
  int apiDelayMs = 0;
  bool apiSilent = false;
  std::set<std::string> sessions;
  std::string lastSessionId;
  std::vector<UcOneRequest> requests;
  int openChannels = 0;
  bool followCalls = false;
  Json::Value call;  // the parameters of the client's call (null: none)

  // The io thread's own state.
  std::vector<std::weak_ptr<ChannelSession>> channels;
  // Holding the shared_ptr is what keeps a parked connection's socket open: with no asynchronous
  // operation pending, nothing else would own the session. The element type is void because
  // HttpSession is not declared yet at this point.
  std::vector<std::shared_ptr<void>> parked;  // connections left without an answer

  // All waiters are woken, since WaitFor and WaitForOpenChannels share one condition variable and
  // wait for different things.
  void Record(const UcOneRequest& request) {
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back(request);
    changed.notify_all();
  }
  void CountChannel(int delta) {
    std::lock_guard<std::mutex> guard(lock);
    openChannels += delta;
    changed.notify_all();
  }
  // A text to every open channel (io thread); answers how many it went to.
  int SendToChannels(const std::string& text);
  // Remembers the call of a NewCall or CallState notification.
  void NoteCall(const std::string& text) {
    // Text that is not JSON, or is some other notification, leaves the remembered call as it was;
    // Push still sends it.
    Json::Value message;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &message, nullptr) || !message.isObject()) return;
    const Json::Value notification = message.get("notification", Json::Value());
    if (!notification.isObject()) return;
    const std::string event = notification.get("event", "").asString();
    const Json::Value parameters = notification.get("parameters", Json::Value());
    if ((event != "NewCall" && event != "CallState") || !parameters.isObject()) return;
    std::lock_guard<std::mutex> guard(lock);
    // One call at most is remembered. A "closed" state forgets it, and any other notification
    // replaces its parameters as a whole rather than merging them.
    if (parameters.get("state", "").asString() == "closed") {
      call = Json::Value();
      return;
    }
    call = parameters;
    // The state is dropped because Followed sets a new one for each command:
    // {"id":"7","state":"x"} is kept as {"id":"7"}, and CallAnswer then announces
    // {"id":"7","state":"open"}.
    call.removeMember("state");
  }
  // The notification a followed command leads to ("" for none); the call changes with it.
  std::string Followed(const UcOneRequest& request) {
    std::lock_guard<std::mutex> guard(lock);
    const auto command = request.query.find("cmd");
    if (!followCalls || call.isNull() || command == request.query.end()) return {};
    std::string state;
    if (command->second == "CallAnswer") state = "open";
    if (command->second == "CallHold") {
      const auto hold = request.query.find("hold");
      // A CallHold without a "hold" parameter, or with any value but "1", counts as taking the
      // call off hold.
      state = hold != request.query.end() && hold->second == "1" ? "onhold" : "open";
    }
    if (command->second == "CallHangup") state = "closed";
    // Commands that do not change the call's state, such as CallMute, end here and cause no
    // notification.
    if (state.empty()) return {};
    // Works on a copy, so the remembered call stays without a state. After "closed" it is gone,
    // and a second CallHangup yields nothing.
    Json::Value parameters = call;
    parameters["state"] = state;
    if (state == "closed") call = Json::Value();
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return UcOneDouble::Notification("CallState", Json::writeString(writer, parameters));
  }
  // Runs `work` on the io thread and waits for its result.
  template <typename Work>
  auto OnIoThread(Work work) -> decltype(work()) {
    // The caller blocks in get() until the work has produced its result, so `work` may refer to
    // the caller's locals. Never call this from the io thread, which would then wait for itself,
    // nor with `lock` held, since a handler ahead in the queue may need it. An exception thrown by
    // the work comes out of get().
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    net::post(io, [&task] { task(); });
    return result.get();
  }
  void Accept();
};

// One open notification channel, used on the io thread only. Each pending operation's handler
// holds a shared_ptr to the session while `channels` holds just a weak one, so the session ends by
// itself once its last operation completes.
class ChannelSession : public std::enable_shared_from_this<ChannelSession> {
 public:
  ChannelSession(tcp::socket socket, UcOneDouble::Impl& owner) : m_ws(std::move(socket)), m_owner(owner) {}

  void Start(http::request<http::string_body> request, bool greet, bool accepted) {
    m_greet = greet;
    m_accepted = accepted;
    m_request = std::move(request);
    // The upgrade request was already read from the socket by HttpSession, so it is passed in
    // here; the stream would otherwise wait for another one.
    m_ws.async_accept(m_request, [self = shared_from_this()](beast::error_code error) { self->OnAccept(error); });
  }

  void Send(const std::string& text) {
    if (!m_open) return;
    m_outbox.push_back(text);
    // A websocket stream allows one asynchronous write at a time. Size 1 means nothing was being
    // written, so this call starts the write. If "A" and "B" are sent in a row, "B" makes the size
    // 2 and waits until the handler for "A" pops it and writes the next.
    if (m_outbox.size() == 1) WriteNext();
  }

  void Close() {
    if (!m_open) return;
    // Marking first makes the count drop at once, without waiting for the peer's close frame, and
    // stops later sends. Messages queued behind the one being written are not sent.
    MarkClosed();
    m_ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
  }

  bool IsOpen() const { return m_open; }

 private:
  void OnAccept(beast::error_code error) {
    // A failed handshake is never counted or listed; the session ends with this handler.
    if (error) return;
    m_open = true;
    // A waiting test may wake here, before the channel is listed. Its Push still reaches the
    // channel, because pushes are posted to this thread and run after this handler. For the same
    // reason the registration notification goes out ahead of any pushed text.
    m_owner.CountChannel(1);
    m_owner.channels.push_back(weak_from_this());
    if (m_greet) {
      Send(UcOneDouble::Notification("registration", std::string("{\"accepted\":") + (m_accepted ? "true" : "false") + "}"));
    }
    Read();
  }

  void Read() {
    // A read is kept pending although incoming messages are discarded: the stream handles ping and
    // close frames only while reading, and the read's error is how a client's leaving is noticed.
    m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->MarkClosed();
        return;
      }
      // Each read appends to the buffer, so it would grow without this.
      self->m_buffer.consume(self->m_buffer.size());
      self->Read();
    });
  }

  void WriteNext() {
    m_ws.text(true);
    // The write refers to the front string's memory until it completes. Appending to a deque does
    // not move its elements, so Send may queue more meanwhile.
    m_ws.async_write(net::buffer(m_outbox.front()), [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        self->MarkClosed();
        return;
      }
      self->m_outbox.pop_front();
      if (self->m_open && !self->m_outbox.empty()) self->WriteNext();
    });
  }

  void MarkClosed() {
    // A read error, a write error and Close can all report the same end; this check keeps the
    // channel from being subtracted twice.
    if (!m_open) return;
    // The message being written stays in the outbox until its write completes.
    m_open = false;
    m_owner.CountChannel(-1);
  }

  websocket::stream<beast::tcp_stream> m_ws;
  UcOneDouble::Impl& m_owner;
  http::request<http::string_body> m_request;
  beast::flat_buffer m_buffer;
  std::deque<std::string> m_outbox;
  bool m_open = false;
  bool m_greet = true;
  bool m_accepted = true;
};

// One HTTP connection, handling one request at a time. It lives as long as a handler of a pending
// read, write or timer holds it, or until the double ends if it is parked.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, UcOneDouble::Impl& owner) : m_stream(std::move(socket)), m_owner(owner), m_timer(owner.io) {}

  void Read() {
    // The message is reset for each request on a kept-alive connection, but the buffer is not, as
    // it may already hold the start of the next request.
    m_request = {};
    http::async_read(m_stream, m_buffer, m_request, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error) self->Handle();
    });
  }

 private:
  void Handle() {
    const UcOneRequest request = Describe(m_request);
    // Recording comes before any answer, so a client that has its reply can rely on the request
    // being in Requests(). Refused and unanswered requests are recorded too.
    m_owner.Record(request);
    if (websocket::is_upgrade(m_request)) {
      Upgrade(request);
      return;
    }
    // Other methods on /connect, and /channel without an upgrade, fall through to 404; /api takes
    // any method.
    if (request.kind == "connect" && m_request.method() == http::verb::post) {
      Connect();
    } else if (request.kind == "api") {
      Api(request);
    } else {
      Reply(http::status::not_found, "not found");
    }
  }

  void Upgrade(const UcOneRequest& request) {
    UcOneDouble::ChannelMode mode;
    bool known = false;
    bool accepted = true;
    {
      std::lock_guard<std::mutex> guard(m_owner.lock);
      mode = m_owner.channelMode;
      accepted = m_owner.registrationAccepted;
      const auto id = request.query.find("session_id");
      known = id != request.query.end() && m_owner.sessions.count(id->second) != 0;
    }
    // The order decides which answer wins: another path gets 404 in every mode, Hang and Refuse
    // apply even to a valid session, and only then does an unknown id get 401.
    if (request.kind != "channel") return Reply(http::status::not_found, "not found");
    if (mode == UcOneDouble::ChannelMode::Hang) return Park();
    if (mode == UcOneDouble::ChannelMode::Refuse) return Reply(http::status::forbidden, "channel refused");
    if (!known) return Reply(http::status::unauthorized, "unknown session");
    // The socket moves to the channel session. No operation is started on this HttpSession
    // afterwards, so it ends when the current handler returns.
    auto channel = std::make_shared<ChannelSession>(m_stream.release_socket(), m_owner);
    channel->Start(std::move(m_request), mode == UcOneDouble::ChannelMode::Accept, accepted);
  }

  void Connect() {
    UcOneDouble::ConnectReply reply;
    std::string id;
    {
      std::lock_guard<std::mutex> guard(m_owner.lock);
      reply = m_owner.connectReply;
      // The id is registered before the reply is written, so the client can use it as soon as it
      // arrives. The other modes register nothing and leave a preset id waiting for the next
      // success.
      if (reply == UcOneDouble::ConnectReply::Session) {
        id = m_owner.nextSessionId.empty() ? RandomSessionId() : m_owner.nextSessionId;
        m_owner.nextSessionId.clear();
        m_owner.sessions.insert(id);
        m_owner.lastSessionId = id;
      }
    }
    switch (reply) {
      case UcOneDouble::ConnectReply::Session: return Reply(http::status::ok, "{\"session_id\":" + Quoted(id) + "}");
      case UcOneDouble::ConnectReply::NotJson: return Reply(http::status::ok, "<html>busy</html>");
      case UcOneDouble::ConnectReply::MissingSession: return Reply(http::status::ok, "{\"status\":\"ready\"}");
      case UcOneDouble::ConnectReply::ServerError: return Reply(http::status::internal_server_error, "internal error");
      case UcOneDouble::ConnectReply::Silent: return Park();
    }
  }

  void Api(const UcOneRequest& request) {
    int delayMs = 0;
    bool silent = false;
    bool known = false;
    {
      // The settings and the session are looked up on arrival. DropSessions during the delay
      // therefore does not change the answer to a request already waiting.
      std::lock_guard<std::mutex> guard(m_owner.lock);
      delayMs = m_owner.apiDelayMs;
      silent = m_owner.apiSilent;
      const auto id = request.query.find("session_id");
      known = id != request.query.end() && m_owner.sessions.count(id->second) != 0;
    }
    if (silent) return Park();
    const auto command = request.query.find("cmd");
    const auto& commands = UcOneCommands();
    const bool knownCommand =
        command != request.query.end() && std::find(commands.begin(), commands.end(), command->second) != commands.end();
    // Runs either at once or from the timer, when Api's frame is gone, so it owns copies of what
    // it needs. `version` is computed now because `command` points into the caller's request.
    auto answer = [self = shared_from_this(), known, knownCommand, version = knownCommand && command->second == "RequestUCVersion",
                   request] {
      if (!known) return self->Reply(http::status::unauthorized, "{\"error\":\"unknown session\"}");
      if (!knownCommand) return self->Reply(http::status::bad_request, "{\"error\":\"unknown command\"}");
      if (version) return self->Reply(http::status::ok, "{\"version\":\"22.9.3\"}");
      self->Reply(http::status::no_content, "");
      // The client carries the command out after answering it.
      const std::string followed = self->m_owner.Followed(request);
      if (!followed.empty()) self->m_owner.SendToChannels(followed);
    };
    if (delayMs <= 0) return answer();
    m_timer.expires_after(std::chrono::milliseconds(delayMs));
    m_timer.async_wait([answer](beast::error_code error) {
      if (!error) answer();
    });
  }

  void Reply(http::status status, const std::string& body) {
    // The write refers to the response until it completes, so the handler shares ownership of it.
    auto response = std::make_shared<http::response<http::string_body>>(status, m_request.version());
    response->set(http::field::content_type, "application/json");
    response->keep_alive(m_request.keep_alive());
    response->body() = body;
    // Must follow the setting of the body, from which it derives the Content-Length.
    response->prepare_payload();
    http::async_write(m_stream, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
      if (error) return;
      if (response->keep_alive()) {
        self->Read();
      } else {
        beast::error_code ignored;
        // Ends the sending side once the response is out; the socket closes when the session is
        // released after this handler.
        self->m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      }
    });
  }

  // Keeps the connection open without a word, until the double ends.
  void Park() { m_owner.parked.push_back(shared_from_this()); }

  beast::tcp_stream m_stream;
  UcOneDouble::Impl& m_owner;
  beast::flat_buffer m_buffer;
  http::request<http::string_body> m_request;
  net::steady_timer m_timer;
};

void UcOneDouble::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
    // An error ends accepting for good, since only a successful accept starts the next one.
    if (error) return;
    std::make_shared<HttpSession>(std::move(socket), *this)->Read();
    Accept();
  });
}

UcOneDouble::UcOneDouble() : m_impl(std::make_unique<Impl>()) {
  Impl& impl = *m_impl;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl.acceptor.open(endpoint.protocol());
  impl.acceptor.set_option(net::socket_base::reuse_address(true));
  impl.acceptor.bind(endpoint);
  impl.acceptor.listen();
  // The accept is started before the thread because run() returns at once when there is no work.
  // Binding and listening also come first, so Port() is valid and clients can connect once the
  // constructor returns; a failure there throws before any thread exists.
  impl.Accept();
  impl.thread = std::thread([&impl] { impl.io.run(); });
}

UcOneDouble::~UcOneDouble() {
  // The thread must be joined before the lists are cleared: only then can no handler still be
  // using them. Pending operations are abandoned, so clients see no websocket close handshake.
  m_impl->io.stop();
  m_impl->thread.join();
  m_impl->parked.clear();
  m_impl->channels.clear();
}

// Port 0 in the constructor let the system choose; this asks the socket which port it got.
unsigned short UcOneDouble::Port() const { return m_impl->acceptor.local_endpoint().port(); }

// Like the other settings, this affects requests handled from now on; one already parked stays
// unanswered.
void UcOneDouble::SetConnectReply(ConnectReply reply) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  m_impl->connectReply = reply;
}

void UcOneDouble::SetChannelMode(ChannelMode mode) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  m_impl->channelMode = mode;
}

void UcOneDouble::SetRegistrationAccepted(bool accepted) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  m_impl->registrationAccepted = accepted;
}

void UcOneDouble::SetNextSessionId(const std::string& id) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  // An empty id means no preset, so Connect goes back to random ones.
  m_impl->nextSessionId = id;
}

void UcOneDouble::SetApiDelayMs(int delayMs) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  m_impl->apiDelayMs = delayMs;
}

void UcOneDouble::SetApiSilent(bool silent) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  m_impl->apiSilent = silent;
}

void UcOneDouble::DropSessions() {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  // Channels already open stay open, and LastSessionId() keeps its value; use CloseChannels as
  // well to act out a full restart.
  m_impl->sessions.clear();
}

void UcOneDouble::CloseChannels() {
  // On return each listed channel is already out of OpenChannels(), though its close handshake may
  // still be running. A channel whose upgrade completes later is not affected.
  m_impl->OnIoThread([this] {
    for (const auto& weak : m_impl->channels) {
      if (auto channel = weak.lock()) channel->Close();
    }
    m_impl->channels.clear();
    return 0;
  });
}

int UcOneDouble::Impl::SendToChannels(const std::string& text) {
  int sent = 0;
  for (const auto& weak : channels) {
    // Entries of ended sessions stay in the list until CloseChannels and are skipped here. The
    // count is of channels the text was queued on, not of deliveries.
    auto channel = weak.lock();
    if (channel == nullptr || !channel->IsOpen()) continue;
    channel->Send(text);
    ++sent;
  }
  return sent;
}

int UcOneDouble::Push(const std::string& text) {
  // Noted before sending, so that a client answering the notification at once with CallAnswer
  // finds the call. It is noted even when no channel is open and the result is 0.
  m_impl->NoteCall(text);
  return m_impl->OnIoThread([this, &text] { return m_impl->SendToChannels(text); });
}

void UcOneDouble::FollowCalls(bool follow) {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  // Calls are remembered whether or not this is on, so it may be switched on after the NewCall was
  // pushed.
  m_impl->followCalls = follow;
}

int UcOneDouble::OpenChannels() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->openChannels;
}

std::string UcOneDouble::LastSessionId() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  return m_impl->lastSessionId;
}

std::vector<UcOneRequest> UcOneDouble::Requests() const {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  // Returns a copy, which later requests do not change.
  return m_impl->requests;
}

void UcOneDouble::ClearRequests() {
  std::lock_guard<std::mutex> guard(m_impl->lock);
  m_impl->requests.clear();
}

bool UcOneDouble::WaitFor(const std::function<bool(const UcOneRequest&)>& match, std::size_t count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(m_impl->lock);
  // Recounts all records since the last ClearRequests at each wake-up, including those from before
  // this call; a count of 0 succeeds at once. `match` runs with the lock held, so it must not call
  // the double's own methods.
  return m_impl->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<std::size_t>(std::count_if(m_impl->requests.begin(), m_impl->requests.end(), match)) >= count;
  });
}

bool UcOneDouble::WaitForOpenChannels(int count, int timeoutMs) const {
  std::unique_lock<std::mutex> guard(m_impl->lock);
  // Waits for exactly this number, which also serves to wait for channels to close. A value that
  // is passed through quickly can be missed, for instance 1 when two channels open together.
  return m_impl->changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return m_impl->openChannels == count; });
}

std::string UcOneDouble::Notification(const std::string& event, const std::string& parametersJson) {
  // The event is quoted and escaped, but the parameters are inserted as they are and must be valid
  // JSON. "CallState" with {"id":"7"} gives
  // {"notification":{"event":"CallState","parameters":{"id":"7"}}}.
  std::string text = "{\"notification\":{\"event\":" + Quoted(event);
  if (!parametersJson.empty()) text += ",\"parameters\":" + parametersJson;
  return text + "}}";
}

}  // namespace Velmora::Sdk
