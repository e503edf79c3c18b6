// Soak of the REST service: trillohost with libRestBridge.so in a scratch folder, several web
// softphones registered and polling for the whole run while headsets are attached and detached,
// the wearer presses the talk button, and calls come and go. One client never polls except to
// check that its queues stay within their bound, while the runtime floods them.
//
// It fails when a reply is not the one a well-behaved client expects, when the runtime's log
// gets an error line, when a poll returns more entries than a queue may hold, when the host's
// resident memory passes its cap or keeps growing after the warm-up, or when the host does not
// end cleanly.
//
// With --hostile, the host meets hostile load instead: thousands of connections held open without
// a word while a legitimate client must still be answered, and web clients registered past the
// limit and abandoned, whose names must come free again. It reports the host's resident memory
// before and after (goal: back within a few MB) and fails when the legitimate client goes
// unanswered, the host dies, or the log does not show what was dropped.
//
// Usage: rest_soak --trillohost <path> --library <libRestBridge.so> [--seconds 10] [--clients 4]
//                  [--rss-cap-mb 1536] [--rss-growth-mb 96]
//        rest_soak --hostile <connections> --registrations <count> --trillohost <path> --library <path>
#include <curl/curl.h>
#include <fcntl.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rest/ServiceLimits.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Velmora::Rest::kMaxQueuedEvents;

struct Options {
  std::string trillohost;
  std::string library;
  int seconds = 10;
  int clients = 4;
  long rssCapMb = 1536;     // sanitized builds carry their shadow memory
  long rssGrowthMb = 96;    // after the warm-up
  int hostileConnections = 0;  // --hostile: held connections of the flood
  int registrations = 100;     // --hostile: web clients registered and abandoned
  // --hostile goals that fail the run when given (0: only reported): the longest a legitimate
  // probe during the flood may take, and how far the host's resident memory may stay above its
  // start once the floods are over.
  long probeLimitMs = 0;
  long rssBackMb = 0;
};

bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--trillohost") options.trillohost = value;
    else if (key == "--library") options.library = value;
    else if (key == "--seconds") options.seconds = std::atoi(value.c_str());
    else if (key == "--clients") options.clients = std::atoi(value.c_str());
    else if (key == "--rss-cap-mb") options.rssCapMb = std::atol(value.c_str());
    else if (key == "--rss-growth-mb") options.rssGrowthMb = std::atol(value.c_str());
    else if (key == "--hostile") options.hostileConnections = std::atoi(value.c_str());
    else if (key == "--registrations") options.registrations = std::atoi(value.c_str());
    else if (key == "--probe-limit-ms") options.probeLimitMs = std::atol(value.c_str());
    else if (key == "--rss-back-mb") options.rssBackMb = std::atol(value.c_str());
    else return false;
  }
  return argc % 2 == 1 && !options.trillohost.empty() && !options.library.empty() && options.seconds > 0 &&
         options.clients > 0 && options.clients <= 16;
}

// ---- what went wrong, and what was done ----

class Findings {
 public:
  void Problem(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (++m_count <= 30) std::cerr << "PROBLEM " << text << "\n";
  }
  int Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
  }

  std::atomic<long> requests{0};
  std::atomic<long> callsStarted{0};
  std::atomic<long> callsEnded{0};
  std::atomic<long> answeredByHeadset{0};
  std::atomic<long> endedByHeadset{0};
  std::atomic<long> registrations{0};
  std::atomic<long> deviceChanges{0};
  std::atomic<long> talkPresses{0};
  std::atomic<long> floods{0};
  std::atomic<std::size_t> longestPoll{0};

 private:
  std::mutex m_lock;
  int m_count = 0;
};

Findings findings;
std::atomic<bool> stopping{false};
// Held by the wearer while no headset is attached. A client that registers then has no device
// session to open, which the service logs as an error; the clients' page reloads wait.
std::shared_mutex headsetGap;

// ---- the REST service as a client sees it ----

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

class RestClient {
 public:
  RestClient(std::string base, std::string certificate) : m_base(std::move(base)), m_certificate(std::move(certificate)) {}

  // The reply's JSON; a transport failure, a status other than 200 or a text that is no JSON is
  // a problem, and so is an error envelope unless `errorExpected`.
  Json::Value Get(const std::string& pathAndQuery, bool errorExpected = false) {
    std::string body;
    long status = 0;
    const CURLcode code = Transfer(pathAndQuery, body, status);
    Json::Value reply;
    if (code != CURLE_OK || status != 200) {
      findings.Problem(pathAndQuery + ": " + curl_easy_strerror(code) + ", status " + std::to_string(status));
      return reply;
    }
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(body);
    if (!Json::parseFromStream(builder, stream, &reply, &errors)) {
      findings.Problem(pathAndQuery + ": no JSON: " + body);
    } else if (reply["isError"].asBool() != errorExpected) {
      findings.Problem(pathAndQuery + ": unexpected reply: " + body);
    }
    return reply;
  }

  // The reply's text, whatever it is ("" when the transfer failed).
  std::string Body(const std::string& pathAndQuery) {
    std::string body;
    long status = 0;
    if (Transfer(pathAndQuery, body, status) != CURLE_OK) body.clear();
    return body;
  }

  // The entries of a poll; more than a queue holds is a problem.
  Json::Value Poll(const std::string& pathAndQuery) {
    const Json::Value reply = Get(pathAndQuery);
    const Json::Value& result = reply["Result"];
    if (!result.isArray()) return Json::Value(Json::arrayValue);  // "" when nothing was queued
    if (result.size() > findings.longestPoll) findings.longestPoll = result.size();
    if (result.size() > kMaxQueuedEvents) {
      findings.Problem(pathAndQuery + ": " + std::to_string(result.size()) + " entries, more than a queue holds");
    }
    return result;
  }

 private:
  CURLcode Transfer(const std::string& pathAndQuery, std::string& body, long& status) {
    ++findings.requests;
    CURL* curl = curl_easy_init();
    const std::string url = m_base + pathAndQuery;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (!m_certificate.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, m_certificate.c_str());
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return code;
  }

  std::string m_base;
  std::string m_certificate;
};

// ---- the runtime's control socket ----

class Control {
 public:
  explicit Control(const std::string& path) {
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      findings.Problem("cannot reach the runtime's control socket " + path);
      Close();
    }
  }
  ~Control() { Close(); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // One command; its reply line ("" when the socket failed).
  std::string Send(const std::string& command) {
    if (m_fd < 0) return std::string();
    const std::string line = command + "\n";
    if (::send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return std::string();
    std::string reply;
    char c = 0;
    while (::read(m_fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }
  // A command that must succeed.
  std::string Ok(const std::string& command) {
    const std::string reply = Send(command);
    if (reply.rfind("OK", 0) != 0) findings.Problem("control \"" + command + "\": " + reply);
    return reply.size() > 3 ? reply.substr(3) : std::string();
  }

 private:
  void Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }
  int m_fd = -1;
};

// ---- the runtime's log ----

// Follows the log file across rotations (the writer renames the file and opens a new one; the
// descriptor held here still reads the renamed file to its end).
class LogFollower {
 public:
  explicit LogFollower(std::string path) : m_path(std::move(path)) {}
  ~LogFollower() {
    if (m_fd >= 0) ::close(m_fd);
  }

  // Reads what was written since the last call; counts the error lines.
  void Poll() {
    if (m_fd < 0) Open();
    if (m_fd < 0) return;
    Drain();
    struct stat current {};
    struct stat held {};
    if (::stat(m_path.c_str(), &current) == 0 && ::fstat(m_fd, &held) == 0 && current.st_ino != held.st_ino) {
      Drain();
      ::close(m_fd);
      m_fd = -1;
      m_partial.clear();
      Open();
      if (m_fd >= 0) Drain();
    }
  }
  long errorLines() const { return m_errors; }
  long lines() const { return m_lines; }
  // Error lines from here on are problems; those before are only counted.
  void StartReporting() {
    m_startupErrors = m_errors;
    m_report = true;
  }
  long startupErrorLines() const { return m_startupErrors; }
  // Lines holding `text` so far.
  long Count(const std::string& text) const {
    long count = 0;
    for (const auto& line : m_kept) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
  }
  void KeepLines() { m_keep = true; }

 private:
  void Open() { m_fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC); }
  void Drain() {
    char buffer[65536];
    for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
      m_partial.append(buffer, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end; (end = m_partial.find('\n', start)) != std::string::npos; start = end + 1) {
        Line(m_partial.substr(start, end - start));
      }
      m_partial.erase(0, start);
    }
  }
  // "2025-01-31 14:02:07.123 [ 4711] ERROR Class::method <> text": level 2 is ERROR, 1 FATAL.
  void Line(const std::string& line) {
    ++m_lines;
    if (m_keep) m_kept.push_back(line);
    const std::size_t bracket = line.find("] ");
    if (bracket == std::string::npos) return;
    const std::string level = line.substr(bracket + 2, 5);
    if (level == "ERROR" || level == "FATAL") {
      ++m_errors;
      if (m_report) findings.Problem("log: " + line);
    }
  }

  std::string m_path;
  int m_fd = -1;
  std::string m_partial;
  long m_errors = 0;
  long m_lines = 0;
  long m_startupErrors = 0;
  bool m_report = false;
  bool m_keep = false;
  std::vector<std::string> m_kept;
};

// ---- the host ----

struct Host {
  pid_t pid = -1;
  int output = -1;
};

Host StartHost(const std::string& program, const std::string& plugins) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<std::string> args{program, "--plugins", plugins};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  Host host;
  const int failed = ::posix_spawn(&host.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (failed != 0) {
    ::close(fds[0]);
    return {};
  }
  host.output = fds[0];
  std::string seen;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (seen.find("ready\n") == std::string::npos && Clock::now() < deadline) {
    pollfd fd{host.output, POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(host.output, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  if (seen.find("ready\n") == std::string::npos) {
    ::kill(host.pid, SIGKILL);
    ::waitpid(host.pid, nullptr, 0);
    ::close(host.output);
    return {};
  }
  return host;
}

// The exit code after SIGTERM; -1 when it died of a signal or had to be killed after 60 s.
int StopHost(Host& host) {
  ::kill(host.pid, SIGTERM);
  int status = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (::waitpid(host.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(host.pid, SIGKILL);
      ::waitpid(host.pid, &status, 0);
      status = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(host.output);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long ResidentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- the actors ----

std::string Encode(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  const std::string out = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return out;
}

std::string CallQuery(int id) { return "&callID=" + Encode(R"({"Id":")" + std::to_string(id) + R"("})"); }

void Pause(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// A web softphone: reports calls of its own, answers them when the headset asks (or by itself,
// as its user would with the mouse), holds, mutes, routes and ends them, and reads the call
// manager and the preferences now and then. It acts only on events of its current call, so it
// never asks the runtime about a call that has already gone.
void Softphone(RestClient client, int index) {
  const std::string name = "soak" + std::to_string(index);
  const std::string me = "?name=" + name;
  std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1u);
  enum class State { None, Ringing, Active, Held } state = State::None;
  int callId = 0;
  int nextId = index * 1000000;
  int age = 0;
  client.Get("/SessionManager/Register" + me);
  ++findings.registrations;
  const auto command = [&](const std::string& resource, const std::string& query) {
    client.Get("/CallServices/" + resource + me + query);
  };
  const auto end = [&] {
    command("TerminateCall", CallQuery(callId));
    state = State::None;
    ++findings.callsEnded;
  };
  for (long tick = 0; !stopping; ++tick, ++age) {
    for (const auto& event : client.Poll("/CallServices/CallEvents" + me)) {
      if (event["CallId"]["Id"].asInt() != callId) continue;
      const int action = event["Action"].asInt();
      if (action == 1 && state == State::Ringing) {
        command("AnswerCall", CallQuery(callId));
        state = State::Active;
        age = 0;
        ++findings.answeredByHeadset;
      } else if (action == 2 && state == State::Active) {
        end();
        ++findings.endedByHeadset;
      } else if (action == 4 && state == State::Held) {
        command("ResumeCall", CallQuery(callId));
        state = State::Active;
      }
    }
    client.Poll("/CallServices/SessionManagerCallEvents" + me);
    client.Poll("/CallServices/CallRequests" + me);

    switch (state) {
      case State::None:
        if (random() % 4 == 0) {
          callId = ++nextId;
          const std::string contact = "&contact=" + Encode(R"({"Name":"Zoë )" + std::to_string(callId) + R"(","Phone":"0123"})");
          if (random() % 3 == 0) {
            command("OutgoingCall", CallQuery(callId) + contact + "&route=ToHeadset");
          } else {
            command("IncomingCall", CallQuery(callId) + contact + "&route=ToHeadset&tones=Unknown");
          }
          state = State::Ringing;
          age = 0;
          ++findings.callsStarted;
        } else if (tick % 150 == 0 && tick > 0) {
          // The page reloads: the client leaves and comes back.
          std::shared_lock<std::shared_mutex> gap(headsetGap);
          client.Get("/SessionManager/UnRegister" + me);
          client.Get("/SessionManager/Register" + me);
          ++findings.registrations;
        }
        break;
      case State::Ringing:
        if (age > 40) {  // nobody pressed the talk button: the user answers on the screen
          command("AnswerCall", CallQuery(callId));
          state = State::Active;
          age = 0;
        }
        break;
      case State::Active:
        if (age == 5) command("MuteCall", "&muted=true");
        if (age == 8) command("MuteCall", "&muted=false");
        if (age == 10) command("SetAudioRoute", CallQuery(callId) + "&route=ToSpeaker");
        if (age == 12) {
          command("SetConferenceId", "&callID=" + Encode(R"({"Id":)" + std::to_string(callId) +
                                                          R"(,"ConferenceId":7,"InConference":"true"})"));
        }
        if (age == 15) {
          command("HoldCall", CallQuery(callId));
          state = State::Held;
        }
        if (age > 40) end();
        break;
      case State::Held:
        if (age > 20) {
          command("ResumeCall", CallQuery(callId));
          state = State::Active;
        }
        break;
    }
    if (tick % 25 == 0) {
      client.Get("/CallServices/CallManagerState");
      client.Poll("/CallServices/Events");
      client.Get("/SessionManager/PluginList");
      client.Get("/UserPreference/GetDonAction");
      client.Get("/UserPreference/GetDefaultSoftPhone");
    }
    if (tick % 100 == 0) client.Get(std::string("/UserPreference/SetKeepLinkUp?keepLinkUp=") + (tick % 200 ? "true" : "false"));
    Pause(15);
  }
  if (state != State::None) end();
  client.Get("/SessionManager/UnRegister" + me);
}

// A client that registered and went quiet: the runtime floods its session, and a poll now and
// then must never return more than a queue holds.
void QuietClient(RestClient client, const std::string& controlPath) {
  Control control(controlPath);
  const std::string me = "?name=soak-quiet";
  client.Get("/SessionManager/Register" + me);
  ++findings.registrations;
  while (!stopping) {
    const int flood = static_cast<int>(kMaxQueuedEvents) + 200;
    for (int i = 0; i < flood && !stopping; ++i) control.Ok("callstate soak-quiet 0 " + std::to_string(i));
    control.Ok("wait 30000");
    const std::size_t polled = client.Poll("/CallServices/CallEvents" + me).size();
    if (!stopping && polled != kMaxQueuedEvents) {
      findings.Problem("a flooded queue returned " + std::to_string(polled) + " entries, not its bound");
    }
    client.Poll("/CallServices/SessionManagerCallEvents" + me);
    ++findings.floods;
    for (int i = 0; i < 100 && !stopping; ++i) Pause(20);
  }
  client.Get("/SessionManager/UnRegister" + me);
}

// Headsets come and go, one or two at a time, now and then all of them; the wearer presses the
// talk button. `attached` holds the headset attached before the clients came.
void Wearer(const std::string& controlPath, std::vector<std::string> attached) {
  Control control(controlPath);
  std::mt19937 random(42);
  const char* const kinds[] = {"usb", "base", "bt"};
  const auto attach = [&](long round) {
    std::string path = control.Ok(std::string("attach ") + kinds[round % 3]);
    if (path.size() >= 2 && path.front() == '"') path = path.substr(1, path.size() - 2);
    if (!path.empty()) attached.push_back(path);
    ++findings.deviceChanges;
  };
  // One at a time, at a person's pace: the runtime's report that the other headset became the
  // active one is handled before that one goes too (when it has gone already, the service logs
  // the missing device as an error).
  const auto detachOldest = [&] {
    control.Ok("detach \"" + attached.front() + "\"");
    control.Ok("wait 30000");
    attached.erase(attached.begin());
    ++findings.deviceChanges;
  };
  for (long round = 0; !stopping; ++round) {
    if (attached.size() < 2) attach(round);
    for (int press = 0; press < 4 && !stopping; ++press) {
      Pause(100 + static_cast<int>(random() % 200));
      control.Ok("press - talk");
      ++findings.talkPresses;
    }
    if (round % 5 == 4) {
      std::unique_lock<std::shared_mutex> gap(headsetGap);
      while (!attached.empty()) detachOldest();
      Pause(50);
      attach(round);
      control.Ok("wait 30000");
    } else if (attached.size() > 1) {
      detachOldest();
    }
  }
  while (!attached.empty()) detachOldest();
}

// ---- hostile load ----

// A loopback connection to `port` that says nothing; -1 when none could be made.
int SilentConnection(unsigned port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Waits up to `seconds` for `done`, looking every 50 ms.
template <class Condition>
bool WaitUntil(int seconds, Condition done) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (Clock::now() > deadline) return false;
    Pause(50);
  }
  return true;
}

void HostileLoad(const Options& options, const std::string& plain, unsigned port, pid_t host, LogFollower& log) {
  RestClient client(plain, "");
  const long beforeKb = ResidentKb(host);

  // A flood of connections held open without a word, far past what the listener keeps: the
  // legitimate client is answered all the same.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  // A legitimate client asks every 20 ms for as long as the flood lasts; each answer's time counts.
  std::atomic<bool> floodOver{false};
  std::vector<double> probeMs;
  std::thread prober([&] {
    RestClient probe(plain, "");
    auto next = Clock::now();
    while (!floodOver) {
      const auto start = Clock::now();
      probe.Get("/SessionManager/PluginList");
      probeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(std::max(next, Clock::now()));
    }
  });
  std::vector<int> held;
  long refusedConnects = 0;
  for (int i = 0; i < options.hostileConnections; ++i) {
    const int fd = SilentConnection(port);
    if (fd < 0) {
      ++refusedConnects;
    } else {
      held.push_back(fd);
    }
    if (i % 250 == 0) {
      client.Get("/SessionManager/PluginList");
      log.Poll();
    }
  }
  for (int i = 0; i < 20; ++i) {
    client.Get("/SessionManager/Register?name=legitimate");
    client.Get("/SessionManager/PluginList");
    client.Get("/SessionManager/UnRegister?name=legitimate");
  }
  const long floodKb = ResidentKb(host);
  floodOver = true;
  prober.join();
  for (const int fd : held) ::close(fd);
  std::sort(probeMs.begin(), probeMs.end());
  const double probeMedian = probeMs.empty() ? 0 : probeMs[probeMs.size() / 2];
  const double probeWorst = probeMs.empty() ? 0 : probeMs.back();
  const long probeLimit = options.probeLimitMs > 0 ? options.probeLimitMs : 1000;
  const bool probesMet = !probeMs.empty() && probeWorst <= static_cast<double>(probeLimit);
  std::cout << "legitimate probes every 20 ms during the flood: " << probeMs.size() << ", median " << probeMedian << " ms, longest "
            << probeWorst << " ms (goal: none over " << probeLimit << " ms): " << (probesMet ? "GOAL MET" : "GOAL MISSED") << "\n";
  if (options.probeLimitMs > 0 && !probesMet) findings.Problem("a legitimate request during the flood took longer than the goal");

  // Web clients registered past the limit and abandoned: refused past it, free again once the
  // abandoned ones have been idle for the limit.
  long refusedRegistrations = 0;
  for (int i = 0; i < options.registrations; ++i) {
    const std::string body = client.Body("/SessionManager/Register?name=abandoned" + std::to_string(i));
    if (body.find("Too many registered plugins") != std::string::npos) ++refusedRegistrations;
    if (body.empty()) findings.Problem("a registration went unanswered");
  }
  const bool freeAgain = WaitUntil(60, [&] {
    log.Poll();
    return client.Body("/SessionManager/Register?name=newcomer").find("\"isError\":false") != std::string::npos;
  });
  if (!freeAgain) findings.Problem("a new client stayed locked out after the abandoned ones expired");
  client.Get("/SessionManager/UnRegister?name=newcomer");
  // The host settles: the connections are gone, the clients have expired.
  Pause(1000);
  log.Poll();
  const long afterKb = ResidentKb(host);

  const long backMb = options.rssBackMb > 0 ? options.rssBackMb : 8;
  const bool memoryMet = afterKb - beforeKb <= backMb * 1024;
  const long evictions = log.Count("the idle ones that waited longest are closed");
  const long expired = log.Count("Web clients that stopped polling ended");
  std::cout << "held connections " << held.size() << " (refused by the kernel " << refusedConnects << "), legitimate requests "
            << findings.requests << "\n"
            << "registrations refused past the limit " << refusedRegistrations << "\n"
            << "log: eviction bursts " << evictions << ", expired-client lines " << expired << "\n"
            << "host resident memory: before " << beforeKb / 1024.0 << " MB, during the flood " << floodKb / 1024.0
            << " MB, after " << afterKb / 1024.0 << " MB (goal: back within " << backMb << " MB): "
            << (memoryMet ? "GOAL MET" : "GOAL MISSED") << "\n";
  if (options.rssBackMb > 0 && !memoryMet) findings.Problem("the host's memory did not come back after the floods");
  if (held.size() > 512 && evictions == 0) findings.Problem("the flood left no eviction in the log");
  if (options.registrations > static_cast<int>(Velmora::Rest::kMaxWebClients) && refusedRegistrations == 0) {
    findings.Problem("no registration was refused past the limit");
  }
  if (expired == 0) findings.Problem("the abandoned clients' expiry is not in the log");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::cerr << "usage: rest_soak --trillohost <path> --library <libRestBridge.so> [--seconds 10] [--clients 4] "
                 "[--rss-cap-mb 1536] [--rss-growth-mb 96]\n";
    return 2;
  }
  const char* parentVariable = std::getenv("VLM_TEST_SCRATCH");
  std::string pattern = std::string(parentVariable != nullptr && parentVariable[0] == '/' ? parentVariable : "/tmp") +
                        "/rest-soak.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "cannot create a scratch folder\n";
    return 1;
  }
  const std::string scratch = pattern;
  const std::string certificate = scratch + "/keys/vlmlocalcert.pem";
  ::setenv("XDG_DATA_HOME", (scratch + "/local").c_str(), 1);
  ::setenv("VLM_COMMON_APPDATA", (scratch + "/common").c_str(), 1);
  ::setenv("VLM_RUN_DIR", (scratch + "/run").c_str(), 1);
  ::setenv("VLM_REGISTRY_ROOT", (scratch + "/registry").c_str(), 1);
  ::setenv("VLM_REST_CERT", certificate.c_str(), 1);
  ::setenv("VLM_REST_HTTP_PORT", "0", 1);
  ::setenv("VLM_REST_HTTPS_PORT", "0", 1);
  if (options.hostileConnections > 0) {
    // Abandoned clients expire within seconds here, not after a minute.
    ::setenv("VLM_REST_SESSION_TICK_MS", "200", 1);
    ::setenv("VLM_REST_SESSION_IDLE_MS", "3000", 1);
  }
  // A sanitized host keeps freed memory in quarantine; a small one keeps its resident size about
  // what the program itself holds.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  ::setenv("ASAN_OPTIONS",
           ((sanitizer != nullptr && sanitizer[0] != '\0' ? std::string(sanitizer) + ":" : std::string()) +
            "quarantine_size_mb=16")
               .c_str(),
           1);
  const std::string plugins = scratch + "/plugins";
  std::filesystem::create_directories(plugins);
  std::filesystem::create_symlink(std::filesystem::absolute(options.library), plugins + "/libRestBridge.so");
  curl_global_init(CURL_GLOBAL_DEFAULT);

  int result = 1;
  Host host = StartHost(options.trillohost, plugins);
  if (host.pid <= 0) {
    std::cerr << "trillohost with the service did not start\n";
  } else {
    const std::string ports = ReadFile(scratch + "/run/RestBridge.ports");
    unsigned http = 0;
    unsigned https = 0;
    if (std::sscanf(ports.c_str(), "http=%u\nhttps=%u", &http, &https) != 2) findings.Problem("no ports file: " + ports);
    const std::string plain = "http://127.0.0.1:" + std::to_string(http) + "/Trillo";
    const std::string secure = "https://127.0.0.1:" + std::to_string(https) + "/Trillo";
    const std::string controlPath = scratch + "/run/trillo-control";
    LogFollower log(scratch + "/local/Velmora/logs/Trillo.log");

    // The softphones read the default softphone: there must be one. They come when a headset is
    // there.
    RestClient(plain, "").Get("/UserPreference/SetDefaultSoftPhone?name=Rest");
    std::vector<std::string> headsets;
    {
      Control control(controlPath);
      headsets.push_back(control.Ok("attach usb"));
      control.Ok("wait 30000");
    }
    // The service logs the start without a headset as an error (it looks for the active device
    // then); what the soak checks begins here.
    log.Poll();

    if (options.hostileConnections > 0) {
      log.KeepLines();
      HostileLoad(options, plain, http, host.pid, log);
      const int exitCode = StopHost(host);
      if (exitCode != 0) findings.Problem("the host ended with " + std::to_string(exitCode));
      result = findings.Count() == 0 ? 0 : 1;
      std::cout << (result == 0 ? "hostile load passed" : "hostile load FAILED: " + std::to_string(findings.Count()) + " problem(s)")
                << "\n";
    } else {
    log.StartReporting();
    std::vector<std::thread> actors;
    for (int i = 0; i < options.clients; ++i) {
      // One softphone talks HTTPS, the others plain HTTP.
      actors.emplace_back(Softphone, i == 0 ? RestClient(secure, certificate) : RestClient(plain, ""), i);
    }
    actors.emplace_back(QuietClient, RestClient(plain, ""), controlPath);
    actors.emplace_back(Wearer, controlPath, headsets);

    const auto start = Clock::now();
    const auto warmUp = start + std::chrono::milliseconds(options.seconds * 1000L / 5 + 1000);
    const auto deadline = start + std::chrono::seconds(options.seconds);
    long baselineKb = -1;
    long peakKb = 0;
    long lastKb = 0;
    auto nextReport = start + std::chrono::seconds(60);
    while (Clock::now() < deadline) {
      Pause(500);
      log.Poll();
      lastKb = ResidentKb(host.pid);
      if (lastKb < 0) {
        findings.Problem("the host went away");
        break;
      }
      peakKb = std::max(peakKb, lastKb);
      if (baselineKb < 0 && Clock::now() >= warmUp) baselineKb = lastKb;
      if (lastKb > options.rssCapMb * 1024) findings.Problem("resident size " + std::to_string(lastKb) + " kB over the cap");
      if (Clock::now() >= nextReport) {  // a profile of long runs
        nextReport += std::chrono::seconds(60);
        std::cout << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count() << " s: resident "
                  << lastKb << " kB, " << findings.requests << " requests, " << findings.callsEnded << " calls"
                  << std::endl;
      }
    }
    stopping = true;
    for (auto& actor : actors) actor.join();

    // Every client is gone again.
    RestClient check(plain, "");
    const Json::Value list = check.Get("/SessionManager/PluginList");
    if (!list["Result"].isString()) findings.Problem("clients left registered: " + list.toStyledString());
    if (baselineKb > 0 && peakKb - baselineKb > options.rssGrowthMb * 1024) {
      findings.Problem("resident size grew from " + std::to_string(baselineKb) + " kB after the warm-up to " +
                       std::to_string(peakKb) + " kB");
    }

    const int exitCode = StopHost(host);
    if (exitCode != 0) findings.Problem("the host ended with " + std::to_string(exitCode));
    log.Poll();

    std::cout << "seconds " << options.seconds << ", clients " << options.clients << "\n"
              << "requests " << findings.requests << ", registrations " << findings.registrations << "\n"
              << "calls started " << findings.callsStarted << ", ended " << findings.callsEnded
              << ", answered by the headset " << findings.answeredByHeadset << ", ended by the headset "
              << findings.endedByHeadset << "\n"
              << "device changes " << findings.deviceChanges << ", talk presses " << findings.talkPresses
              << ", queue floods " << findings.floods << ", longest poll " << findings.longestPoll << "\n"
              << "resident kB: after warm-up " << baselineKb << ", peak " << peakKb << ", last " << lastKb << "\n"
              << "log lines " << log.lines() << ", error lines " << log.errorLines() - log.startupErrorLines()
              << " (before the soak began: " << log.startupErrorLines() << ")\n";
    if (findings.callsStarted == 0 || findings.answeredByHeadset == 0 || findings.floods == 0 ||
        findings.deviceChanges == 0) {
      findings.Problem("the soak did too little to mean anything");
    }
    result = findings.Count() == 0 ? 0 : 1;
    std::cout << (result == 0 ? "soak passed" : "soak FAILED: " + std::to_string(findings.Count()) + " problem(s)") << "\n";
    }
  }
  curl_global_cleanup();
  if (result == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
  } else {
    std::cout << "the host's folders, its log among them, are kept in " << scratch << "\n";
  }
  return result;
}
