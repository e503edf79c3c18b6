/*
 * Sends HTTP requests to the listeners under test and manages the process state a test needs
 * around them: environment variables, scratch folders, file contents and modes. Fetch reports
 * libcurl's result together with status, headers and body, while RawExchange passes its bytes
 * unchecked to a loopback socket. FollowingWebClient builds on Fetch and Encode: a thread of its
 * own polls for call events, answers them and records each answer under a mutex for Done to copy.
 */
#include "TestClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Velmora::Rest::Testing {
namespace {

// Serves as both body and header callback, so the target must be a std::string. libcurl treats a
// returned count other than size * count as a write error and aborts the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Held as a function-local static in Fetch: set up once, before the first handle exists, even when
// several threads fetch at the same time, and cleaned up at process exit.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

Fetched Fetch(const std::string& url, const std::function<void(CURL*)>& configure,
              const std::vector<std::string>& headers) {
  static CurlGlobal global;
  Fetched result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // a proxy in the environment must not take loopback traffic
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &result.headers);
  curl_slist* headerList = nullptr;
  for (const auto& header : headers) headerList = curl_slist_append(headerList, header.c_str());
  if (headerList) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
  // Runs after the defaults, so a test can override them, the 20 second limit included.
  if (configure) configure(curl);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  // The string belongs to the curl handle, so it is copied before the cleanup; it stays null when
  // the reply has no Content-Type.
  char* contentType = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    result.contentType = contentType;
  }
  curl_easy_cleanup(curl);
  // libcurl does not copy the header list, so it may only be freed once the transfer is over.
  curl_slist_free_all(headerList);
  return result;
}

RawReply RawExchange(std::uint16_t port, const std::string& request) {
  RawReply reply;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return reply;
  // The limit applies to each send and recv call, not to the exchange as a whole.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    for (std::size_t sent = 0; sent < request.size();) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test process. A failed send still goes on to reading, since the server may
      // have replied before taking the whole request.
      const ssize_t count = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (count <= 0) break;
      sent += static_cast<std::size_t>(count);
    }
    char buffer[4096];
    // Ends on 0 (end of stream) or -1; a timeout sets neither 0 nor ECONNRESET, so closed stays
    // false.
    for (;;) {
      const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
      if (count > 0) {
        reply.data.append(buffer, static_cast<std::size_t>(count));
        continue;
      }
      // A reset after the reply also means the server closed the connection.
      reply.closed = count == 0 || errno == ECONNRESET;
      break;
    }
  }
  close(fd);
  return reply;
}

unsigned ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  // Drops the file type but keeps setuid, setgid and sticky beside the nine permission bits.
  return info.st_mode & 07777;
}

// A null value unsets the variable. Only the pointer to the name is kept, so the name must outlive
// the object.
ScopedVariable::ScopedVariable(const char* name, const char* value) : m_name(name) {
  if (const char* old = std::getenv(name)) m_old = old;
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedVariable::~ScopedVariable() {
  // An empty optional means the variable did not exist, which differs from one set to an empty
  // string.
  if (m_old) {
    setenv(m_name, m_old->c_str(), 1);
  } else {
    unsetenv(m_name);
  }
}

ScratchFolder::ScratchFolder(const std::string& prefix) {
  const char* parent = std::getenv("VLM_TEST_SCRATCH");
  std::string pattern = std::string(parent != nullptr && parent[0] == '/' ? parent : "/tmp") + "/" + prefix + ".XXXXXX";
  // mkdtemp replaces the X characters in place; on failure m_path stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a scratch folder";
    return;
  }
  m_path = pattern;
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

std::string Encode(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  const std::string out = escaped != nullptr ? escaped : "";
  curl_free(escaped);
  return out;
}

// The thread starts in the initializer list and uses the other members at once, which works
// because m_thread is declared last.
FollowingWebClient::FollowingWebClient(std::string callServices, std::string name)
    : m_callServices(std::move(callServices)), m_name(std::move(name)), m_thread([this] { Run(); }) {}

// The flag is read between polls only, so the join waits for the round in progress to finish.
FollowingWebClient::~FollowingWebClient() {
  m_stop = true;
  m_thread.join();
}

std::vector<std::string> FollowingWebClient::Done() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_done;
}

void FollowingWebClient::Run() {
  Json::CharReaderBuilder builder;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  while (!m_stop) {
    const Fetched events = Fetch(m_callServices + "CallEvents?name=" + Encode(m_name));
    Json::Value reply;
    std::istringstream body(events.body);
    std::string errors;
    // A failed fetch leaves an empty body, which does not parse, so the round is skipped and the
    // poll repeated.
    if (Json::parseFromStream(builder, body, &reply, &errors) && reply["Result"].isArray()) {
      for (const Json::Value& event : reply["Result"]) {
        const int action = event["Action"].asInt();
        const char* resource = action == 1                  ? "AnswerCall"
                               : action == 2 || action == 8 ? "TerminateCall"
                               : action == 3                ? "HoldCall"
                               : action == 4                ? "ResumeCall"
                                                            : nullptr;
        if (resource == nullptr) continue;
        const std::string id = std::to_string(event["CallId"]["Id"].asInt());
        // Every field goes out as a string: id 7 gives
        // {"ConferenceId":"0","Id":"7","InConference":"false"}, on one line because of the empty
        // indentation.
        Json::Value call(Json::objectValue);
        call["Id"] = id;
        call["ConferenceId"] = "0";
        call["InConference"] = "false";
        const Fetched done = Fetch(m_callServices + resource + "?name=" + Encode(m_name) + "&callID=" +
                                   Encode(Json::writeString(writer, call)));
        const bool ok = done.body.find("\"Result\":true") != std::string::npos;
        // Taken only after the request is done, so Done never waits for the network.
        std::lock_guard<std::mutex> lock(m_lock);
        m_done.push_back(std::string(resource) + " " + id + (ok ? " true" : " false"));
      }
    }
    // The page polls again a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace Velmora::Rest::Testing
